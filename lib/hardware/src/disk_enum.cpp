// Disks by port kind: the kind of a block device name (port masks of the settings file, expansion
// units behind eSATA ports, SAS paths, M.2 adapter cards), the names of one kind, the disk records
// of several kinds in their fixed order and the hardware daemon's cached list of them. Log lines
// name the part they come from: the port check, the port enumeration or the disk enumeration.
#define VLOG_SOURCE "disk_info_enum"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/proc.h"
#include "core/szlist.h"
#include "core/unique_fd.h"
#include "core/vlog.h"
#include "core/volume.h"
#include "enclosure/devname.h"
#include "enclosure/enc_cache.h"
#include "hardware/disk.h"

namespace {

using SzList = vexo::SzBlock<VLIBSZLIST, VLIBCSzListFree>;
using SzHash = vexo::SzBlock<VLIBSZHASH, VLIBCSzHashFree>;

// Root of the lookups by name: the glob patterns, the size and the vendor and model files are all
// found below it, so a disk the kernel has dropped is simply not found.
constexpr const char* kSysBlock = "/sys/block";
constexpr const char* kScsiHostDir = "/sys/class/scsi_host";
// Just the existence of this file is tested, its content is not read. While it exists, a disk with
// vendor "ATA" is reported with protocol 2 instead of 1.
constexpr const char* kSata2SasMarker = "/tmp/.vexo.sata2sas";
constexpr const char* kBiosDevice = "/dev/bios";
constexpr unsigned long kBiosEUnitRequest = 0x80044b29UL;
constexpr uint32_t kErrTextTooLong = 0xBE00;
// The text has to stay below this size, so it holds at most 1023 bytes, the blank after each name
// included.
constexpr size_t kEUnitTextMax = 1024;

// The kinds that can be enumerated, in enumeration order, with their mask bits.
struct KindBit {
    int kind;
    uint32_t bit;
};
// The order here is the order of the records DiskInfoEnum returns. A kind missing from this table
// is never enumerated by it and gets mask 0 from MaskOfKind.
constexpr std::array<KindBit, 6> kEnumOrder{{{VEXO_DISK_PORT_INTERNAL, VEXO_DISK_MASK_INTERNAL},
                                             {VEXO_DISK_PORT_EUNIT, VEXO_DISK_MASK_EUNIT},
                                             {VEXO_DISK_PORT_CACHE, VEXO_DISK_MASK_CACHE},
                                             {VEXO_DISK_PORT_USB, VEXO_DISK_MASK_USB},
                                             {VEXO_DISK_PORT_ESATA, VEXO_DISK_MASK_ESATA},
                                             {VEXO_DISK_PORT_SYSTEM, VEXO_DISK_MASK_SYSTEM}}};
// Stands in for a null or zero mask of the caller. It has to name the same bits as kEnumOrder, or
// a new kind would be left out of the default enumeration.
constexpr uint32_t kAllKinds = VEXO_DISK_MASK_INTERNAL | VEXO_DISK_MASK_EUNIT |
                               VEXO_DISK_MASK_USB | VEXO_DISK_MASK_ESATA | VEXO_DISK_MASK_CACHE |
                               VEXO_DISK_MASK_SYSTEM;

// Kinds outside the table, such as boot or iSCSI, give 0. A record with mask 0 matches no request
// when the cached list is filtered.
[[nodiscard]] uint32_t MaskOfKind(int kind) {
    for (const KindBit& k : kEnumOrder)
        if (k.kind == kind) return k.bit;
    return 0;
}

[[nodiscard]] bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The result is a view into the caller's text and must not outlive it. One leading prefix is
// removed, so "/dev/sda" and "sda" both give "sda".
[[nodiscard]] std::string_view WithoutDevPrefix(std::string_view name) {
    if (name.starts_with("/dev/")) name.remove_prefix(5);
    return name;
}

#undef VLOG_SOURCE
#define VLOG_SOURCE "external_disk_port_check"

// Port masks of the settings file, read on first use and kept once the USB mask is non-zero.
struct PortMasks {
    // For a one-letter disk, bit n stands for letter index n, so bit 2 is sdc. For longer names
    // the eSATA mask is read by expansion unit instead, see SdPortType.
    uint32_t usb = 0, esata = 0, internal = 0, cache = 0;
};

// The value is parsed as hexadecimal. A missing or empty key gives 0, which means that no port is
// of this kind and is not an error.
[[nodiscard]] uint32_t ReadMask(const char* key) {
    char value[65] = {};
    if (VLIBCFileGetKeyValue(VLIBC_CONF_DEFAULTS, key, value, sizeof value, 0) <= 0) return 0;
    return static_cast<uint32_t>(std::strtoul(value, nullptr, 16));
}

// Fails only when the USB key cannot be read. The other three masks fall back to 0 through
// ReadMask.
[[nodiscard]] std::optional<PortMasks> PortMasksGet() {
    static PortMasks kept;
    static bool isKept = false;
    if (isKept) return kept;
    char value[65] = {};
    if (VLIBCFileGetKeyValue(VLIBC_CONF_DEFAULTS, "usbportcfg", value, sizeof value, 0) <= 0) {
        VLOG_ERR("Get %s key from %s Error", "usbportcfg", VLIBC_CONF_DEFAULTS);
        return std::nullopt;
    }
    PortMasks m;
    m.usb = static_cast<uint32_t>(std::strtoul(value, nullptr, 16));
    m.esata = ReadMask("esataportcfg");
    m.internal = ReadMask("internalportcfg");
    m.cache = ReadMask("cacheportcfg");
    // A zero USB mask is returned but not kept, so the next call reads the file again. Once kept,
    // later changes of the settings file are not seen by this process.
    if (m.usb != 0) {
        kept = m;
        isKept = true;
    }
    return m;
}

// Names of the entries of DIR matching PATTERN, in byte order; nothing when DIR cannot be listed.
[[nodiscard]] std::optional<std::vector<std::string>> DirEntries(const char* dir,
                                                                 const char* pattern) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir), ::closedir);
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d.get()))
        if (::fnmatch(pattern, e->d_name, 0) == 0) names.emplace_back(e->d_name);
    // readdir gives no defined order, so sorting makes the result repeatable. Byte order puts
    // "host10" before "host2".
    std::sort(names.begin(), names.end());
    return names;
}

// The names of the disks behind expansion-unit ports, each followed by one blank. Nothing when
// the host list cannot be read or the text would pass its limit (error slot 0xBE00).
[[nodiscard]] std::optional<std::string> EUnitDeviceText() {
    auto hosts = DirEntries(kScsiHostDir, "host*");
    if (!hosts) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return std::nullopt;
    }
    std::string text;
    for (const std::string& host : *hosts) {
        const std::string path = std::string(kScsiHostDir) + "/" + host + "/vexo_pm_info";
        char list[256] = {};
        // A host without the file or the key has no expansion unit to report and is passed over;
        // it does not fail the whole text.
        if (VLIBCFileGetKeyValue(path.c_str(), "vexo_device_list", list, sizeof list, 0) <= 0)
            continue;
        const char* cursor = list;
        for (;;) {
            char name[256] = {};
            int used = 0;
            // The letter set ends the name at the comma, and %n stores the length consumed without
            // counting as a conversion, hence the test for 1. From "/dev/sdaa,/dev/sdab" the first
            // pass takes "sdaa" with used 9, finds the comma at 9 and moves on by 10; the second
            // takes "sdab" and stops at the end. The text is then "sdaa sdab ".
            if (std::sscanf(cursor, "/dev/%255[a-zA-Z]%n", name, &used) != 1) break;
            // The 1 is for the blank. Passing the limit fails the whole text, since a shortened
            // one would make a disk of a unit look like a plain eSATA disk.
            if (text.size() + std::strlen(name) + 1 >= kEUnitTextMax) {
                VLIBC_ERR_SET(kErrTextTooLong);
                return std::nullopt;
            }
            text.append(name).push_back(' ');
            if (cursor[used] != ',') break;
            cursor += used + 1;
        }
    }
    return text;
}

// Matches whole names only, relying on the blank after each name, the last one included. In "sdaa
// sdb " the name "sda" is found at 0 but followed by "a", so it does not count; "sdb" at 5 has a
// blank on both sides and does.
[[nodiscard]] bool InEUnitText(std::string_view text, std::string_view name) {
    for (size_t pos = text.find(name); pos != std::string_view::npos;
         pos = text.find(name, pos + 1)) {
        const bool startsWord = pos == 0 || text[pos - 1] == ' ';
        const size_t end = pos + name.size();
        if (startsWord && end < text.size() && text[end] == ' ') return true;
    }
    return false;
}

// The adapter-card check of an M.2 SATA drive ("nvc" name) that the card lookup places on card
// CARD. A drive in an M.2 slot of the main board, or one the lookup cannot place, is not on a card
// and is not checked here. A drive on a card is refused unless the model's adapter-card
// configuration has the card (an unknown card is refused) and marks M.2 SATA drives on it as
// supported (any other combination is refused).
[[nodiscard]] bool AdapterRejects(int card) {
    // A range test: the ids from NVA10 to NVA12 count as adapter cards, and an id outside the
    // range passes unchecked. A new card needs an id inside the range or a change here.
    if (card < VEXO_M2_CARD_NVA10 || card > VEXO_M2_CARD_NVA12) return false;
    const char* cardName = VEXOM2CardModelNameGet(card);
    if (!cardName) return true;
    SzHash entries(VLIBCSzHashAlloc(1024));
    if (!entries) return true;
    if (VLIBCFileGetSection(VEXO_M2_ADAPTER_CONF, cardName, entries.addr()) < 1) return true;
    const char* support = VLIBCSzHashGetValue(entries.get(), VEXO_M2_ADAPTER_SATA_KEY);
    // The value has to be exactly "yes", in lower case; a missing key is refused as well.
    return support == nullptr || std::string_view(support) != "yes";
}

// Kind of a name on a model with SAS paths; nothing when the path cannot be told.
[[nodiscard]] std::optional<int> SasPortType(std::string_view name) {
    name = WithoutDevPrefix(name);
    if (name.starts_with("vexoboot")) return VEXO_DISK_PORT_BOOT;
    if (name.starts_with("usb")) return VEXO_DISK_PORT_USB;
    if (name.starts_with("iscsi")) return VEXO_DISK_PORT_ISCSI;
    if (!name.starts_with("sas")) return std::nullopt;
    const std::string dev = "/dev/" + std::string(name);
    int isInternal = 0;
    // A "sas" name alone does not tell a bay of the main unit from one of an expansion unit, so
    // the enclosure lookup decides. When it fails the kind stays open and the caller reports the
    // disk as unknown.
    if (VEXOEnclosureIsInternalByDev(dev.c_str(), &isInternal) < 0) return std::nullopt;
    return isInternal ? VEXO_DISK_PORT_INTERNAL : VEXO_DISK_PORT_EUNIT;
}

// Expects the name without "/dev/", because the expansion-unit text holds bare names. The eSATA
// mask is tested first, then internal, USB and cache; the first mask with the bit set decides, so
// the order matters when masks overlap.
[[nodiscard]] int SdPortType(std::string_view name) {
    const std::optional<PortMasks> masks = PortMasksGet();
    if (!masks) return VEXO_DISK_PORT_UNKNOWN;
    const std::string full(name);
    const int index = VEXODiskLetterIndexGet(full.c_str());
    if (index < 0) {
        VLOG_ERR("error or not supported disk path %s.", full.c_str());
        return VEXO_DISK_PORT_UNKNOWN;
    }
    // The modulo keeps the shift within the 32 bits of the mask, as a wider shift is undefined.
    // Index 33 (sdah) therefore tests bit 1.
    const uint32_t portBit = 1U << (index % 32);
    if (masks->esata != 0) {
        if (index > 25) {
            // Names of two letters are grouped by their first letter, 26 disks to a unit. sdaa to
            // sdaz are 26 to 51, unit 1, eSATA bit 0; sdba is 52, unit 2, bit 1. If the unit's bit
            // is clear, the masks below are still tried.
            const int unit = index / 26;
            if (unit - 1 < 32 && (masks->esata & (1U << (unit - 1))) != 0)
                return VEXO_DISK_PORT_EUNIT;
        } else if ((masks->esata & portBit) != 0) {
            // A one-letter disk on an eSATA port is either directly attached or the member of an
            // expansion unit there; the port lists of the hosts tell which. Without that text it
            // counts as an eSATA disk.
            const std::optional<std::string> text = EUnitDeviceText();
            if (text && InEUnitText(*text, name)) return VEXO_DISK_PORT_EUNIT;
            return VEXO_DISK_PORT_ESATA;
        }
    }
    if ((masks->internal & portBit) != 0) return VEXO_DISK_PORT_INTERNAL;
    if ((masks->usb & portBit) != 0) return VEXO_DISK_PORT_USB;
    if ((masks->cache & portBit) != 0) return VEXO_DISK_PORT_CACHE;
    // The name was a valid disk letter but no mask has its bit, which is kept apart from a name
    // that could not be parsed.
    return VEXO_DISK_PORT_UNLISTED;
}

#undef VLOG_SOURCE
#define VLOG_SOURCE "external_disk_port_enum"

// Glob patterns of one kind; nothing for a kind that cannot be enumerated.
[[nodiscard]] std::optional<std::vector<std::string>> KindPatterns(int kind) {
    // Turns a name prefix into a pattern, for example "sd" into "/sys/block/sd*".
    auto prefixed = [](std::initializer_list<const char*> prefixes) {
        std::vector<std::string> out;
        for (const char* p : prefixes) out.push_back(std::string(kSysBlock) + "/" + p + "*");
        return out;
    };
    if (kind == VEXO_DISK_PORT_BOOT) return std::vector<std::string>{"/sys/block/vexoboot"};
    const bool sas = VLIBCConfSupportSas() == 1;
    const char* bay = sas ? "sas" : "sd";
    switch (kind) {
        case VEXO_DISK_PORT_INTERNAL:
        case VEXO_DISK_PORT_EUNIT:
            // Both kinds share one pattern, and so do the "sd" kinds below. The patterns only
            // narrow the search; VEXODiskPathGlobAndPortCheck picks the kind name by name.
            return prefixed({bay});
        case VEXO_DISK_PORT_ESATA:
            // An empty vector is not the same as nothing: the kind is valid but has no disks on
            // SAS models, so VEXODiskPortEnum succeeds without names.
            return sas ? std::vector<std::string>{} : prefixed({"sd"});
        case VEXO_DISK_PORT_USB:
            return prefixed({sas ? "usb" : "sd"});
        case VEXO_DISK_PORT_ISCSI:
            return prefixed({sas ? "iscsi" : "isd"});
        case VEXO_DISK_PORT_CACHE:
            // Cache disks can sit in a bay or be M.2 SATA drives. When the model blocks the
            // latter, their names are not even searched for.
            return VLIBCConfBlockM2Sata() == 1 ? prefixed({bay}) : prefixed({bay, "nvc"});
        case VEXO_DISK_PORT_SYSTEM:
            return prefixed({"sysd"});
        default:
            return std::nullopt;
    }
}

[[nodiscard]] bool ReadFirstLine(const std::string& path, std::string& line) {
    std::unique_ptr<std::FILE, vexo::FileCloser> f(std::fopen(path.c_str(), "r"));
    if (!f) return false;
    char buf[256] = {};
    // An empty file counts as a failure, like a missing one. A line longer than 255 bytes is cut
    // at the buffer.
    if (std::fgets(buf, sizeof buf, f.get()) == nullptr) return false;
    line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return true;
}

// Needed because sysfs vendor and model texts are padded with blanks: "ATA     " has to become
// "ATA" before it is compared. A text of blanks alone becomes empty.
[[nodiscard]] std::string Trimmed(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

template <size_t N>
void CopyText(char (&dst)[N], std::string_view src) {
    // One byte is held back for the terminator, so a longer text is cut and the field always ends
    // in a zero byte.
    const size_t n = std::min(src.size(), N - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Owner of a disk list under construction; appends at the tail.
class DiskList {
  public:
    DiskList() = default;
    // Copying would give two owners of the same nodes, and tail_ may point into the object itself,
    // so a copied one would point into the wrong list.
    DiskList(const DiskList&) = delete;
    DiskList& operator=(const DiskList&) = delete;
    ~DiskList() { VEXODiskInfoListFree(head_); }

    // Copies DISK into a node of its own. On failure the list is unchanged, and whichever of the
    // two allocations succeeded is freed. The zeroed node has a null next, which keeps the list
    // terminated.
    bool Append(const DISK_INFO& disk) {
        auto* node = static_cast<DISK_INFO_LIST*>(std::calloc(1, sizeof(DISK_INFO_LIST)));
        auto* record = static_cast<DISK_INFO*>(std::malloc(sizeof(DISK_INFO)));
        if (!node || !record) {
            std::free(node);
            std::free(record);
            VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return false;
        }
        *record = disk;
        node->pDisk = record;
        *tail_ = node;
        tail_ = &node->next;
        ++count_;
        return true;
    }
    // Moves the list of OTHER to the end of this one.
    void Splice(DiskList& other) {
        // An empty OTHER has its tail_ on its own head_; taking that over would leave this list
        // appending into a different object.
        if (!other.head_) return;
        *tail_ = other.head_;
        tail_ = other.tail_;
        count_ += other.count_;
        // OTHER is reset to an empty list, so its destructor does not free the nodes now owned
        // here.
        other.head_ = nullptr;
        other.tail_ = &other.head_;
        other.count_ = 0;
    }
    [[nodiscard]] int count() const { return count_; }
    // Hands ownership to the caller, who frees the list with VEXODiskInfoListFree. An empty list
    // gives null.
    [[nodiscard]] DISK_INFO_LIST* release() {
        DISK_INFO_LIST* h = head_;
        head_ = nullptr;
        tail_ = &head_;
        count_ = 0;
        return h;
    }

  private:
    DISK_INFO_LIST* head_ = nullptr;
    // Address of the pointer that receives the next node: head_ while the list is empty, the last
    // node's next afterwards. This makes appending free of a walk and of a special case for the
    // first node.
    DISK_INFO_LIST** tail_ = &head_;
    int count_ = 0;
};

#undef VLOG_SOURCE
#define VLOG_SOURCE "disk_info_enum"

// Disks of one kind appended to OUT; false when the kind fails.
[[nodiscard]] bool DisksOfKind(int kind, DiskList& out) {
    const bool sas = VLIBCConfSupportSas() == 1;
    // A model without SAS whose BIOS device reports no expansion unit support has none of these
    // disks. That is an empty success, so the other kinds are still enumerated.
    if (kind == VEXO_DISK_PORT_EUNIT && !sas && VEXOEUnitSupported() == 0) return true;
    SzList names(VLIBCSzListAlloc(1024));
    if (!names || VEXODiskPortEnum(kind, names.addr()) < 0) {
        VLOG_ERR("unable to enum internal sata devices, errno=0x%X", VLIBCErrGet());
        return false;
    }
    // No internal disk at all fails the kind, and with it the whole of DiskInfoEnum, unless the
    // configuration names a model that may run without one.
    if (kind == VEXO_DISK_PORT_INTERNAL && names->nItem == 0) {
        return VLIBCConfRootOnIsolatedDisk() == 1 || VLIBCConfKeyIsYes("usbstation") == 1 ||
               VLIBCConfSupportDualHead() == 1;
    }
    const bool dualHeadSas = sas && VLIBCConfSupportDualHead() == 1;
    for (int i = 0; i < names->nItem; ++i) {
        const char* name = VLIBCSzListGet(names.get(), i);
        DISK_INFO disk{};
        const int got = VEXODiskInfoGet(name, &disk);
        // A disk that cannot be read is logged and left out; it does not fail the kind.
        if (got < 0) {
            VLOG_ERR("Failed to get disk information %s", name);
            continue;
        }
        // The disk went away between the listing of the names and this lookup.
        if (got == 0) continue;
        // The drive temperature needs SMART access, which this library does not carry.
        disk.temperature = 0;
        disk.scsiProtocol = VEXODiskScsiProtocolGet(disk.szDevPath);
        // On dual-head SAS models, disks reported with protocol 1 are left out of the list.
        if (dualHeadSas && disk.scsiProtocol == 1) continue;
        if (!out.Append(disk)) return false;
    }
    return true;
}

// The record of the daemon's cached list.
struct EnumDetailRecord {
    // These structures are written to the file as raw bytes, so the order and width of the fields
    // are the file format. The fields before cbSize take 64+32+4+4+64+128 = 296 bytes, a multiple
    // of 8, so no padding is needed in front of it; the whole record comes to 320.
    char szDevPath[64];
    char szName[32];
    uint32_t kindMask;
    int32_t portType;
    char szVendor[64];
    char szModel[128];
    uint64_t cbSize;
    int32_t temperature;
    int32_t scsiProtocol;
    uint8_t reserved[8];
};
// Catches a change of size only. Swapping two fields of equal size would pass and still make older
// files unreadable.
static_assert(sizeof(EnumDetailRecord) == VEXO_DISK_ENUM_DETAIL_RECORD_SIZE);

[[nodiscard]] EnumDetailRecord RecordOf(const DISK_INFO& d) {
    // Zeroing first means that the unused ends of the texts and the reserved bytes reach the file
    // as zeros.
    EnumDetailRecord r{};
    CopyText(r.szDevPath, d.szDevPath);
    CopyText(r.szName, d.szName);
    r.kindMask = d.kindMask;
    r.portType = d.portType;
    CopyText(r.szVendor, d.szVendor);
    CopyText(r.szModel, d.szModel);
    r.cbSize = d.cbSize;
    r.temperature = d.temperature;
    r.scsiProtocol = d.scsiProtocol;
    return r;
}

[[nodiscard]] DISK_INFO DiskOf(const EnumDetailRecord& r) {
    DISK_INFO d{};
    // The bytes come from a file and may lack a terminator, so strnlen keeps the read inside the
    // field.
    CopyText(d.szDevPath, std::string_view(r.szDevPath, strnlen(r.szDevPath, sizeof r.szDevPath)));
    CopyText(d.szName, std::string_view(r.szName, strnlen(r.szName, sizeof r.szName)));
    d.kindMask = r.kindMask;
    d.portType = r.portType;
    CopyText(d.szVendor, std::string_view(r.szVendor, strnlen(r.szVendor, sizeof r.szVendor)));
    CopyText(d.szModel, std::string_view(r.szModel, strnlen(r.szModel, sizeof r.szModel)));
    d.cbSize = r.cbSize;
    d.temperature = r.temperature;
    d.scsiProtocol = r.scsiProtocol;
    return d;
}

// The file at PATH opened for reading when it is a regular file: never through a link, and
// without waiting on a FIFO or a device planted at the name.
[[nodiscard]] vexo::UniqueFd OpenRegularForReading(const char* path) {
    vexo::UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The type is checked on the open descriptor, so it belongs to the very file that is read
    // later. On refusal the local descriptor is closed on return.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return vexo::UniqueFd();
    return fd;
}

// Reads until BUF is full or the end of the file; the bytes read, or -1 on a read error.
[[nodiscard]] ssize_t ReadFull(int fd, std::span<std::byte> buf) {
    // A single read may deliver less than asked for. After this loop a short result can only mean
    // the end of the file, which lets the caller recognise a cut record.
    size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

[[nodiscard]] bool WriteFull(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure, because the loop would otherwise make no
        // progress.
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

// The caller's mask is passed on as it came, so null or zero still means all kinds. The message is
// logged only when the direct enumeration fails too.
[[nodiscard]] int FallBackToDirect(const uint32_t* pMask, DISK_INFO_LIST** ppList,
                                   const char* failMessage) {
    const int n = DiskInfoEnum(pMask, ppList);
    if (n < 0) VLOG_ERR("%s", failMessage);
    return n;
}

}  // namespace

void VEXODiskInfoListFree(DISK_INFO_LIST* pList) {
    while (pList) {
        // The successor has to be read before the node is freed. A null list is accepted and does
        // nothing.
        DISK_INFO_LIST* next = pList->next;
        std::free(pList->pDisk);
        std::free(pList);
        pList = next;
    }
}

// Gives the zero-based disk number from the letters after "sd", or -1 for null, another prefix or
// no letters.
int VEXODiskLetterIndexGet(const char* szName) {
    if (!szName) return -1;
    std::string_view name = WithoutDevPrefix(szName);
    if (!name.starts_with("sd")) return -1;
    name.remove_prefix(2);
    int index = -1;
    for (char c : name) {
        if (c < 'a' || c > 'z') break;
        // Counts in base 26 without a zero digit, which the +1 provides: "a" gives 0, "z" 25, and
        // "aa" (0+1)*26+0 = 26. The loop stops at the first other character, so "sda1" gives 0
        // like "sda".
        index = (index + 1) * 26 + (c - 'a');
    }
    return index;
}

int VEXOEUnitSupported() {
    // Only a yes is remembered. After a no or a failure the device is asked again on the next
    // call.
    static bool isYes = false;
    if (isYes) return 1;
    vexo::UniqueFd fd(::open(kBiosDevice, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        VLOG_ERR("Failed to open %s", kBiosDevice);
        return 0;
    }
    uint32_t answer = 0;
    if (::ioctl(fd.get(), kBiosEUnitRequest, &answer) < 0) {
        VLOG_ERR("Failed to ask %s for expansion unit support", kBiosDevice);
        return 0;
    }
    // Answers 0 and 3 both count as no support; any other value is a yes.
    isYes = answer != 0 && answer != 3;
    return isYes ? 1 : 0;
}

#undef VLOG_SOURCE
#define VLOG_SOURCE "external_disk_port_check"

// The order of the tests matters. The M.2 check comes first so that a refused drive is blocked
// before it can count as a cache disk, and the "nvc", "mmcblk" and "sysd" tests look anywhere in
// the name, ahead of the prefix tests.
int VEXODiskPortTypeGet(const char* szName) {
    if (!szName) return VEXO_DISK_PORT_UNKNOWN;
    const std::string_view name(szName);
    const bool isM2Sata = Contains(name, "nvc");
    const std::string dev = "/dev/" + std::string(WithoutDevPrefix(name));
    // The card is looked up for M.2 SATA names alone; for other names the unknown id is a
    // placeholder that is not used.
    const int card = isM2Sata ? VEXOM2CardModelIDGetByDev(dev.c_str()) : VEXO_M2_CARD_UNKNOWN;
    if (isM2Sata && AdapterRejects(card)) {
        VLOG(LOG_INFO, "The device %s is blocked", szName);
        return VEXO_DISK_PORT_BLOCKED;
    }
    if (Contains(name, "mmcblk")) return VEXO_DISK_PORT_MMC;
    if (isM2Sata) {
        if (card == VEXO_M2_CARD_UNKNOWN) {
            VLOG_ERR("Unkonwn port location of M.2 SATA device: %s", szName);
            return VEXO_DISK_PORT_UNKNOWN;
        }
        return VEXO_DISK_PORT_CACHE;
    }
    // Has to precede the SAS branch, since SasPortType does not know this prefix and would leave
    // the disk unknown.
    if (Contains(name, "sysd")) return VEXO_DISK_PORT_SYSTEM;
    // On SAS models the answer is final here: the port masks of the settings file are not
    // consulted.
    if (VLIBCConfSupportSas() == 1) {
        const std::optional<int> kind = SasPortType(name);
        if (!kind) {
            VLOG_ERR("failed to parse sas disk: %s", szName);
            return VEXO_DISK_PORT_UNKNOWN;
        }
        return *kind;
    }
    const std::string_view bare = WithoutDevPrefix(name);
    if (bare.starts_with("vexoboot")) return VEXO_DISK_PORT_BOOT;
    if (bare.starts_with("isd")) return VEXO_DISK_PORT_ISCSI;
    if (!bare.starts_with("sd")) {
        VLOG(LOG_DEBUG, "expected sdx or /dev/sdx, not %s, not match any port type", szName);
        return VEXO_DISK_PORT_UNKNOWN;
    }
    return SdPortType(bare);
}

// Appends the matching names to *ppNames, allocating the list when it is null; the caller owns it
// even after a failure, when it may hold part of the names. Without kinds, every kind but the
// blocked one is taken. pKinds must be null exactly when nKinds is 0.
int VEXODiskPathGlobAndPortCheck(const VLIBSZLIST* pPatterns, const int* pKinds, int nKinds,
                                 VLIBSZLIST** ppNames) {
    if (!pPatterns || !ppNames || nKinds < 0 || (pKinds == nullptr) != (nKinds == 0)) {
        VLOG_ERR("Bad parameter");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!*ppNames && !(*ppNames = VLIBCSzListAlloc(1024))) return -1;
    const std::span<const int> kinds(pKinds, static_cast<size_t>(nKinds));
    for (int i = 0; i < pPatterns->nItem; ++i) {
        const char* pattern = VLIBCSzListGet(pPatterns, i);
        glob_t found{};
        const int rc = ::glob(pattern, 0, nullptr, &found);
        // Set up before the result code is examined, so that the glob memory is released on each
        // continue and return below.
        std::unique_ptr<glob_t, void (*)(glob_t*)> owner(&found, ::globfree);
        // A pattern without a match only means there is no such disk, so the remaining patterns
        // are still tried.
        if (rc == GLOB_NOMATCH) continue;
        if (rc == GLOB_ABORTED) {
            VLOG_ERR("read error :%s", pattern);
            VLIBC_ERR_SET(ERR_READ_FAILED);
            return -1;
        }
        if (rc == GLOB_NOSPACE) {
            VLOG_ERR("out of memory to alloc glob function when looking for:%s", pattern);
            VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        for (size_t m = 0; m < found.gl_pathc; ++m) {
            // The port check wants the bare name, so "/sys/block/sda" is reduced to "sda".
            const char* slash = std::strrchr(found.gl_pathv[m], '/');
            const char* name = slash ? slash + 1 : found.gl_pathv[m];
            const int kind = VEXODiskPortTypeGet(name);
            const bool wanted = kinds.empty()
                                    ? kind != VEXO_DISK_PORT_BLOCKED
                                    : std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
            if (wanted && VLIBCSzListPush(ppNames, name) < 0) return -1;
        }
    }
    return 0;
}

#undef VLOG_SOURCE
#define VLOG_SOURCE "external_disk_port_enum"

int VEXODiskPortEnum(int kind, VLIBSZLIST** ppNames) {
    // Unknown kind, null output and a kind without patterns all end in the same bad-parameter
    // error.
    const std::optional<std::vector<std::string>> patterns =
        (kind == VEXO_DISK_PORT_UNKNOWN || !ppNames) ? std::nullopt : KindPatterns(kind);
    if (!patterns) {
        VLOG_ERR("disk port type doesn't exist");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // *ppNames is left as it was here, so a caller that passed a null list still has a null list
    // after this success.
    if (patterns->empty()) return 0;
    SzList list(VLIBCSzListAlloc(512));
    if (!list) return -1;
    for (const std::string& p : *patterns)
        if (VLIBCSzListPush(list.addr(), p.c_str()) < 0) return -1;
    if (VEXODiskPathGlobAndPortCheck(list.get(), &kind, 1, ppNames) < 0) {
        VLOG_ERR("VEXODiskPathGlobAndPortCheck fail!");
        return -1;
    }
    // Sorts the whole list, including names the caller had in it before. This merges the results
    // of several patterns; in byte order "sdaa" comes before "sdb".
    return VLIBCSzListSort(*ppNames, VLIBSZLIST_SORT_BYTE) < 0 ? -1 : 0;
}

#undef VLOG_SOURCE
#define VLOG_SOURCE "disk_info_enum"

// Gives 1 for a disk treated as ATA, 2 for one treated as SCSI and 0 when it cannot be told. A
// virtual platform answers 2 whatever the disk.
int VEXODiskScsiProtocolGet(const char* szDevPath) {
    if (!szDevPath) return 0;
    if (VLIBCConfIsVirtualPlatform() == 1) return 2;
    const std::string_view name = WithoutDevPrefix(szDevPath);
    // These names are decided without reading the vendor file, so the marker file has no effect on
    // them.
    if (Contains(name, "nvc") || Contains(name, "sysd")) return 1;
    // Disks behind the ATA translation report the vendor "ATA"; any other vendor is a SCSI disk.
    std::string vendor;
    const std::string vendorFile = std::string(kSysBlock) + "/" + std::string(name) + "/device/vendor";
    // Without a vendor line the name decides: "sas" disks still count as SCSI, others stay
    // undetermined.
    if (!ReadFirstLine(vendorFile, vendor)) return name.starts_with("sas") ? 2 : 0;
    if (Trimmed(vendor) != "ATA") return 2;
    return ::access(kSata2SasMarker, F_OK) == 0 ? 2 : 1;
}

// Gives 1 with the record filled, 0 when there is no such block device and -1 on an error. *pDisk
// is not touched until the size has been read, so it keeps its content in the last two cases.
int VEXODiskInfoGet(const char* szName, DISK_INFO* pDisk) {
    if (!szName || !pDisk) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::string name(WithoutDevPrefix(szName));
    const std::string dir = std::string(kSysBlock) + "/" + name;
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return 0;
    std::string sectors;
    if (!ReadFirstLine(dir + "/size", sectors)) {
        VLIBC_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    *pDisk = DISK_INFO{};
    CopyText(pDisk->szDevPath, "/dev/" + name);
    CopyText(pDisk->szName, name);
    pDisk->portType = VEXODiskPortTypeGet(name.c_str());
    pDisk->kindMask = MaskOfKind(pDisk->portType);
    // The kernel gives this size in units of 512 bytes whatever the sector size of the disk:
    // 1953525168 becomes 1000204886016 bytes.
    pDisk->cbSize = std::strtoull(sectors.c_str(), nullptr, 10) * 512ULL;
    std::string line;
    // Vendor and model are optional. Without their files the fields stay empty and the call still
    // succeeds.
    if (ReadFirstLine(dir + "/device/vendor", line)) CopyText(pDisk->szVendor, Trimmed(line));
    if (ReadFirstLine(dir + "/device/model", line)) CopyText(pDisk->szModel, Trimmed(line));
    return 1;
}

// Returns the number of disks and hands the list to the caller. One failing kind fails the whole
// call; *ppList is then unchanged and the disks gathered so far are freed by the DiskList
// destructors.
int DiskInfoEnum(const uint32_t* pMask, DISK_INFO_LIST** ppList) {
    if (!ppList) {
        VLOG_ERR("bad parameters");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const uint32_t mask = (pMask && *pMask) ? *pMask : kAllKinds;
    DiskList all;
    for (const KindBit& k : kEnumOrder) {
        if ((mask & k.bit) == 0) continue;
        DiskList ofKind;
        if (!DisksOfKind(k.kind, ofKind)) return -1;
        all.Splice(ofKind);
    }
    // The count has to be taken before release, which resets it to 0.
    const int n = all.count();
    *ppList = all.release();
    return n;
}

// Answers from the cached list when it can and enumerates directly otherwise. The result is owned
// by the caller in both cases, but its order differs: a cached answer follows the order of the
// file, a direct one that of kEnumOrder.
int VEXODiskInfoEnum(const uint32_t* pMask, DISK_INFO_LIST** ppList) {
    if (!ppList) {
        VLOG_ERR("Bad parameters");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The cached list is used only while the daemon runs; without it the file could describe disks
    // that have since changed.
    if (!VLIBCProcIsProcAlive("pmxd"))
        return FallBackToDirect(pMask, ppList, "DiskInfoEnum failed");
    const vexo::UniqueFd fd = OpenRegularForReading(VEXO_DISK_ENUM_DETAIL_LIST);
    if (!fd)
        return FallBackToDirect(pMask, ppList, "can't find enumlist_det, try to diskInfoEnum failed");
    constexpr const char* kEmpty =
        "SZF_ENUM_DETAIL_LIST disk count is 0, and try to diskInfoEnum failed";
    struct stat st{};
    // The division drops an incomplete record at the end: with records of 320 bytes, 700 bytes
    // count as 2. A failed fstat counts as no records.
    const long records =
        ::fstat(fd.get(), &st) == 0 ? st.st_size / VEXO_DISK_ENUM_DETAIL_RECORD_SIZE : 0;
    if (records <= 0) return FallBackToDirect(pMask, ppList, kEmpty);
    const uint32_t mask = (pMask && *pMask) ? *pMask : kAllKinds;
    DiskList kept;
    for (long i = 0; i < records; ++i) {
        EnumDetailRecord r{};
        const ssize_t got = ReadFull(fd.get(), std::as_writable_bytes(std::span(&r, 1)));
        // A read error ends the call; there is no direct enumeration in this case, unlike for a
        // missing or empty list.
        if (got < 0) {
            VLOG_ERR("fread fail");
            VLIBC_ERR_SET(ERR_READ_FAILED);
            return -1;
        }
        // The file turned out shorter than fstat reported. The records read completely so far are
        // still used.
        if (got != static_cast<ssize_t>(sizeof r)) break;
        if ((r.kindMask & mask) != 0 && !kept.Append(DiskOf(r))) return -1;
    }
    // Also reached when the file has records but none of the requested kinds, so a kind absent
    // from the cache is looked for directly before the answer is none.
    if (kept.count() == 0) return FallBackToDirect(pMask, ppList, kEmpty);
    const int n = kept.count();
    *ppList = kept.release();
    return n;
}

// Collects all records first, writes them to a temporary file and renames it over the list. A
// reader thus opens either the old list or the complete new one, and any failure before the rename
// leaves the old list in place. Returns the number of records written.
int VEXODiskEnumDetailListWrite() {
    // The file's own order, with system disks ahead of USB and eSATA, unlike kEnumOrder. Readers
    // get the records in this order.
    constexpr std::array<uint32_t, 6> kWriteOrder{VEXO_DISK_MASK_INTERNAL, VEXO_DISK_MASK_EUNIT,
                                                  VEXO_DISK_MASK_CACHE,    VEXO_DISK_MASK_SYSTEM,
                                                  VEXO_DISK_MASK_USB,      VEXO_DISK_MASK_ESATA};
    std::vector<EnumDetailRecord> records;
    for (uint32_t bit : kWriteOrder) {
        DISK_INFO_LIST* list = nullptr;
        // The mask holds a single bit, so each pass fetches one kind and the order of the array
        // becomes the order of the file.
        if (DiskInfoEnum(&bit, &list) < 0) return -1;
        for (const DISK_INFO_LIST* n = list; n; n = n->next) records.push_back(RecordOf(*n->pDisk));
        VEXODiskInfoListFree(list);
    }
    {
        // Made afresh: whatever was left at the name (a file, or a link planted there) is removed
        // and the new file is created exclusively, never through a link.
        if (::unlink(VEXO_DISK_ENUM_DETAIL_LIST_TMP) != 0 && errno != ENOENT) {
            VLOG_ERR("Failed to open %s", VEXO_DISK_ENUM_DETAIL_LIST_TMP);
            VLIBC_ERR_SET(ERR_OPEN_FAILED);
            return -1;
        }
        vexo::UniqueFd fd(::open(VEXO_DISK_ENUM_DETAIL_LIST_TMP,
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) {
            VLOG_ERR("Failed to open %s", VEXO_DISK_ENUM_DETAIL_LIST_TMP);
            VLIBC_ERR_SET(ERR_OPEN_FAILED);
            return -1;
        }
        // With no records an empty file is written, which VEXODiskInfoEnum treats as a reason to
        // enumerate directly.
        const std::span<const std::byte> bytes = std::as_bytes(std::span(records));
        // close is called by hand because it can report a late write error; release keeps the
        // destructor from closing the same descriptor twice. If the write itself fails, the
        // descriptor is still owned and closed on return.
        if (!WriteFull(fd.get(), bytes) || ::close(fd.release()) != 0) {
            VLOG_ERR("Failed to write %s", VEXO_DISK_ENUM_DETAIL_LIST_TMP);
            VLIBC_ERR_SET(ERR_WRITE_FAILED);
            ::unlink(VEXO_DISK_ENUM_DETAIL_LIST_TMP);
            return -1;
        }
    }
    // The rename replaces whatever entry holds the list's name; a link there is not followed.
    if (::rename(VEXO_DISK_ENUM_DETAIL_LIST_TMP, VEXO_DISK_ENUM_DETAIL_LIST) != 0) {
        VLOG_ERR("Failed to rename %s", VEXO_DISK_ENUM_DETAIL_LIST_TMP);
        VLIBC_ERR_SET(ERR_RENAME_FAILED);
        return -1;
    }
    return static_cast<int>(records.size());
}
