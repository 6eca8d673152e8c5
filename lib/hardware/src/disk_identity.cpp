// Who made a disk and what it runs: the vendor (storage service cache, kernel vendor file, ATA
// model table), the model, and the firmware revision and serial number read from the drive over
// SG_IO (SCSI inquiry for SAS disks, ATA IDENTIFY DEVICE through the SCSI-ATA translation
// otherwise), with the credentials switched to root around the device access.
#define VLOG_SOURCE "disk_identity"

#include <fcntl.h>
#include <regex.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/unique_fd.h"
#include "core/vlog.h"
#include "hardware/disk.h"

// "function(line) text" lines of the drive access layer.
#define VLOG_AT_FUNC(fmt, ...) LogAtFunc(__func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kStorageCacheDir = "/run/vexostorage/disks/";
constexpr unsigned kSgTimeoutMs = 10000;
constexpr size_t kIdentifySize = VEXO_ATA_IDENTIFY_SIZE;

[[gnu::format(printf, 3, 4)]] void LogAtFunc(const char* func, int line, const char* fmt, ...) {
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "%s(%d) ", func, line);
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    vexo::log::Line(LOG_ERR, std::string(prefix) + text);
}

// The disk name of a device path: after "/dev/", else after the last "/".
[[nodiscard]] std::string DiskName(std::string_view devPath) {
    // "/dev/sda" gives "sda" and "/dev/mapper/x" gives "mapper/x", since the prefix alone is
    // dropped; "/a/b/sdb" and a bare "sdb" both give "sdb".
    if (devPath.starts_with("/dev/")) return std::string(devPath.substr(5));
    const size_t slash = devPath.rfind('/');
    return std::string(slash == std::string_view::npos ? devPath : devPath.substr(slash + 1));
}

// Returns a view into s, so the text behind s must outlive the result. For "  ab \n" the first
// kept index is 2 and the last is 3, a length of 2; blank or empty input gives an empty view.
[[nodiscard]] std::string_view TrimSpace(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Copies at most cb - 1 characters and terminates them, cutting the rest without notice: 8
// characters into cb 8 leave the first 7. cb must be at least 1, because 0 would wrap the bound to
// a huge size; the public functions reject such sizes first.
void CopyOut(std::string_view src, char* dst, int cb) {
    const size_t n = std::min(src.size(), static_cast<size_t>(cb - 1));
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// First line of a file, line end removed; nothing when it cannot be opened or read.
[[nodiscard]] std::optional<std::string> FirstLine(const std::string& path, bool* pOpened) {
    std::unique_ptr<std::FILE, vexo::FileCloser> f(std::fopen(path.c_str(), "r"));
    if (pOpened) *pOpened = f != nullptr;
    if (!f) return std::nullopt;
    char buf[256] = {};
    // An empty file gives nothing, while a file that starts with a line end gives an empty string.
    // A line longer than 255 characters is cut there.
    if (std::fgets(buf, sizeof buf, f.get()) == nullptr) return std::nullopt;
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Vendors of disks behind the ATA translation, told by their model.
struct ModelVendor {
    const char* pattern;
    const char* vendor;
};
// KernelVendor walks the rows from the top and takes the first match, so their order decides
// between overlapping patterns. The array size has to follow the rows: a size too large would
// leave rows with null patterns at the end.
constexpr std::array<ModelVendor, 17> kAtaVendors{{
    {"^ST.+", "Seagate"},         {"^D...-.+", "IBM"},          {"^IBM.+", "IBM"},
    {"^HITACHI.+", "Hitachi"},    {"^IC.+", "Hitachi"},         {"^HTS.+", "Hitachi"},
    {"^FUJITSU.+", "Fujitsu"},    {"^MP.+", "Fujitsu"},         {"^TOSHIBA.+", "Toshiba"},
    {"^MK.+", "Toshiba"},         {"^MAXTOR.+", "Maxtor"},      {"^Pioneer.+", "Pioneer"},
    {"^PHILIPS.+", "Philips"},    {"^QUANTUM.+", "Quantum"},    {"FIREBALL.+", "Quantum"},
    {"^WDC.+", "Western Digital"}, {"WD.+", "Western Digital"},
}};

// The first source VEXODiskVendorGet asks. Up to 255 bytes are handed over as they stand, and an
// empty file counts as an answer with an empty vendor, so the kernel is not asked then.
[[nodiscard]] bool CacheVendor(const std::string& name, char* szVendor, int cbVendor) {
    char path[512];
    std::snprintf(path, sizeof path, "%s/%s/%s", kStorageCacheDir, name.c_str(), "vendor");
    if (VLIBCFileIsRegular(path) != 1) return false;
    vexo::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[256] = {};
    const ssize_t n = ::read(fd.get(), buf, 255);
    if (n < 0) return false;
    CopyOut(std::string_view(buf, static_cast<size_t>(n)), szVendor, cbVendor);
    return true;
}

// Takes the kernel's vendor text and, when it starts with "ATA", replaces it with the maker found
// from the model: "ST3500" matches "^ST.+" and gives "Seagate". Without a model or a matching row
// the kernel's text is kept, and the call still succeeds.
[[nodiscard]] bool KernelVendor(const std::string& devPath, const std::string& name,
                                char* szVendor, int cbVendor) {
    char path[512];
    std::snprintf(path, sizeof path, "/sys/block/%s/device/vendor", name.c_str());
    const std::optional<std::string> line = FirstLine(path, nullptr);
    if (!line) {
        VLIBC_ERR_SET(ERR_READ_FAILED);
        return false;
    }
    std::string vendor = *line;
    char model[128] = {};
    // A prefix test, since the field may be padded with spaces that FirstLine leaves in.
    if (vendor.starts_with("ATA") &&
        VEXODiskModelGet(devPath.c_str(), model, sizeof model) == 0) {
        for (const ModelVendor& mv : kAtaVendors) {
            if (VEXORegexMatch(model, mv.pattern, REG_EXTENDED | REG_ICASE, 0, 0) == 1) {
                vendor = mv.vendor;
                break;
            }
        }
    }
    CopyOut(vendor, szVendor, cbVendor);
    return true;
}

// ---------------------------------------------------------------------------------------------
// SG_IO requests.

[[nodiscard]] bool SgRead(int fd, std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    std::array<uint8_t, 32> sense{};
    // The command is copied into a 16-byte buffer, so cdb may hold at most 16 bytes; cmd_len still
    // carries its real length.
    std::array<uint8_t, 16> cmd{};
    std::copy(cdb.begin(), cdb.end(), cmd.begin());
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = static_cast<unsigned char>(cdb.size());
    io.cmdp = cmd.data();
    io.dxfer_len = static_cast<unsigned>(data.size());
    io.dxferp = data.data();
    io.mx_sb_len = sense.size();
    io.sbp = sense.data();
    io.timeout = kSgTimeoutMs;
    if (::ioctl(fd, SG_IO, &io) < 0) return false;
    // A successful ioctl says only that the request was carried out by the driver. The drive's
    // status and the host adapter's are reported in the header, and both must be zero before the
    // data counts as read.
    return io.status == 0 && io.host_status == 0;
}

// raw need not be terminated: strnlen stops at the first zero byte or at its end. Outer white
// space goes before inner spaces become underscores, so " AB 12 " gives "AB_12" and not "_AB_12_".
[[nodiscard]] std::string Cleaned(std::string_view raw) {
    std::string s(TrimSpace(std::string_view(raw.data(), strnlen(raw.data(), raw.size()))));
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
}

struct Identity {
    std::string firmware;
    std::string serial;
};

// Firmware revision from the standard INQUIRY data, serial number from the unit serial number
// page (its length byte bounded by the page).
[[nodiscard]] Identity ScsiDecode(std::span<const uint8_t, VEXO_SCSI_INQUIRY_SIZE> inquiry,
                                  std::span<const uint8_t, VEXO_SCSI_SERIAL_PAGE_SIZE> serialPage) {
    // Byte 3 holds the length of the number, which starts at byte 4: a length of 8 takes bytes 4
    // to 11. The bound keeps a larger claim from the drive inside the page.
    const size_t serialLen = std::min<size_t>(serialPage[3], serialPage.size() - 4);
    Identity id;
    id.firmware = TrimSpace(std::string_view(reinterpret_cast<const char*>(&inquiry[32]), 4));
    id.serial = Cleaned(std::string_view(reinterpret_cast<const char*>(&serialPage[4]), serialLen));
    return id;
}

[[nodiscard]] std::optional<Identity> ScsiIdentity(int fd) {
    std::array<uint8_t, VEXO_SCSI_INQUIRY_SIZE> inquiry{};
    constexpr std::array<uint8_t, 6> kInquiry{0x12, 0, 0, 0, 96, 0};
    std::array<uint8_t, VEXO_SCSI_SERIAL_PAGE_SIZE> serialPage{};
    // Bit 0 of byte 1 asks for a vital product data page instead of the standard data, and 0x80
    // selects the unit serial number page.
    constexpr std::array<uint8_t, 6> kSerialPage{0x12, 0x01, 0x80, 0, 255, 0};
    // Both answers are needed, so the second command is not sent when the first fails.
    if (!SgRead(fd, kInquiry, inquiry) || !SgRead(fd, kSerialPage, serialPage)) {
        VLOG_ERR("sas_command_interface get temp failed.");
        return std::nullopt;
    }
    return ScsiDecode(inquiry, serialPage);
}

// A text field of the identify data: byte pairs swapped, white space around removed.
[[nodiscard]] std::string IdentifyText(std::span<const uint8_t> data, size_t from, size_t to) {
    std::string s;
    // Identify strings hold two characters per 16-bit word, the first in the high byte, which
    // comes second in memory: bytes "BADC" give "ABCD". The byte at to is included, so 20 to 39
    // reads ten pairs.
    for (size_t i = from; i + 1 <= to; i += 2) {
        s.push_back(static_cast<char>(data[i + 1]));
        s.push_back(static_cast<char>(data[i]));
    }
    return std::string(TrimSpace(std::string_view(s.c_str())));
}

[[nodiscard]] bool IdentifyChecksumGood(std::span<const uint8_t> data) {
    // Without the signature byte there is no checksum to test, and the data is accepted.
    if (data[510] != 0xA5) return true;
    unsigned sum = 0;
    for (uint8_t b : data) sum += b;
    // The checksum byte makes all 512 bytes add up to a multiple of 256: a sum of 0x3F00 passes,
    // 0x3F01 does not.
    return (sum & 0xFF) == 0;
}

// Serial number (words 10-19) and firmware revision (words 23-26) of the identify data; nothing
// when its checksum signature is there and the sum is wrong.
[[nodiscard]] std::optional<Identity> AtaDecode(std::span<const uint8_t, kIdentifySize> data) {
    if (!IdentifyChecksumGood(data)) return std::nullopt;
    Identity id;
    // Word n starts at byte 2n, so words 10-19 are bytes 20-39 and words 23-26 are bytes 46-53.
    id.serial = Cleaned(IdentifyText(data, 20, 39));
    id.firmware = IdentifyText(data, 46, 53);
    return id;
}

// Tries the 16-byte command first, then the 12-byte one. The fallback answers a failed command,
// not a bad checksum: data that arrived but is refused by AtaDecode gives nothing, without another
// try.
[[nodiscard]] std::optional<Identity> AtaIdentity(int fd) {
    // ATA PASS-THROUGH, PIO data-in, one 512-byte block, IDENTIFY DEVICE.
    constexpr std::array<uint8_t, 16> kIdentify16{0x85, 0x08, 0x0e, 0, 0, 0, 1, 0,
                                                  0,    0,    0,    0, 0, 0, 0xEC, 0};
    constexpr std::array<uint8_t, 12> kIdentify12{0xA1, 0x08, 0x0e, 0, 1, 0,
                                                  0,    0,    0,    0xEC, 0, 0};
    std::array<uint8_t, kIdentifySize> data{};
    bool ok = SgRead(fd, kIdentify16, data);
    if (!ok) {
        // A failed transfer may have left part of a block behind, so the second try starts from
        // zeros.
        data.fill(0);
        ok = SgRead(fd, kIdentify12, data);
    }
    std::optional<Identity> id;
    if (ok) id = AtaDecode(data);
    if (!id) vexo::log::Line(LOG_ERR, "Read identify failed\n");
    return id;
}

// Hands the values read out to the caller: 0, or -1 when none could be read.
[[nodiscard]] int IdentityOut(const std::optional<Identity>& id, char* szFirm, int cbFirm,
                              char* szSerial, int cbSerial) {
    if (!id) {
        VLIBC_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    CopyOut(id->firmware, szFirm, cbFirm);
    CopyOut(id->serial, szSerial, cbSerial);
    return 0;
}

// Credentials held at root for a scope.
class RootScope {
  public:
    explicit RootScope(bool isReal) { entered_ = VEXODiskCriticalSectionEnter(&saved_, isReal) == 0; }
    RootScope(const RootScope&) = delete;
    RootScope& operator=(const RootScope&) = delete;
    ~RootScope() {
        // Leave runs only after a successful Enter, because a failed Enter has already tried to
        // put the ids back itself.
        if (entered_) (void)VEXODiskCriticalSectionLeave(&saved_);
    }
    [[nodiscard]] bool entered() const { return entered_; }

  private:
    VEXO_DISK_CREDENTIALS saved_{};
    bool entered_ = false;
};

// setresuid/setresgid with the check of what the ids became.
[[nodiscard]] bool SetIds(bool isUser, unsigned r, unsigned e, unsigned s) {
    const char* which = isUser ? "resuid" : "resgid";
    const int rc = isUser ? ::setresuid(r, e, s) : ::setresgid(r, e, s);
    if (rc != 0) {
        VLOG_ERR("ERROR: set%s(%d, %d, %d) [%s]", which, static_cast<int>(r), static_cast<int>(e),
                 static_cast<int>(s), std::strerror(errno));
        return false;
    }
    unsigned nr = 0, ne = 0, ns = 0;
    if (isUser) {
        uid_t a, b, c;
        (void)::getresuid(&a, &b, &c);
        nr = a, ne = b, ns = c;
    } else {
        gid_t a, b, c;
        (void)::getresgid(&a, &b, &c);
        nr = a, ne = b, ns = c;
    }
    // The value -1 tells the kernel to leave an id unchanged, so whatever is read back in that
    // position is accepted.
    auto wanted = [](unsigned want, unsigned got) { return want == static_cast<unsigned>(-1) || want == got; };
    if (!wanted(r, nr) || !wanted(e, ne) || !wanted(s, ns)) {
        VLOG(LOG_WARNING, "WARNING: set%s(%d, %d, %d)", which, static_cast<int>(r),
             static_cast<int>(e), static_cast<int>(s));
        return false;
    }
    return true;
}

}  // namespace

// Saves the present ids, then sets the effective user and group to 0, and the real and saved ones
// too when isReal is set. A success has to be paired with a Leave on the same pSaved.
int VEXODiskCriticalSectionEnter(VEXO_DISK_CREDENTIALS* pSaved, int isReal) {
    if (!pSaved) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    *pSaved = VEXO_DISK_CREDENTIALS{};
    // Stored before the ids change, because Leave reads it, in the failure path below as well, to
    // know which ids to put back.
    pSaved->isReal = isReal ? 1 : 0;
    (void)::getresuid(&pSaved->ruid, &pSaved->euid, &pSaved->suid);
    (void)::getresgid(&pSaved->rgid, &pSaved->egid, &pSaved->sgid);
    const unsigned keep = static_cast<unsigned>(-1);
    const unsigned real = isReal ? 0U : keep;
    // The user comes first: with effective uid 0 the process may then change its group ids. With
    // isReal 0 the calls are setresuid(-1, 0, -1) and setresgid(-1, 0, -1).
    if (!SetIds(true, real, 0, real) || !SetIds(false, real, 0, real)) {
        VLOG_ERR("ERROR: ENTERCriticalSection");
        (void)VEXODiskCriticalSectionLeave(pSaved);
        VLIBC_ERR_SET(ERR_SYSTEM_CALL);
        return -1;
    }
    pSaved->isEntered = 1;
    return 0;
}

int VEXODiskCriticalSectionLeave(VEXO_DISK_CREDENTIALS* pSaved) {
    if (!pSaved) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const bool real = pSaved->isReal != 0;
    const unsigned keep = static_cast<unsigned>(-1);
    // The reverse order of Enter: groups go back while the effective uid is still 0, since giving
    // up root first could take away the right to change them. Ids that Enter left alone are passed
    // as -1.
    const bool ok = SetIds(false, real ? pSaved->rgid : keep, pSaved->egid, real ? pSaved->sgid : keep) &&
                    SetIds(true, real ? pSaved->ruid : keep, pSaved->euid, real ? pSaved->suid : keep);
    pSaved->isEntered = 0;
    if (!ok) {
        VLOG_ERR("ERROR: LEAVECriticalSection");
        VLIBC_ERR_SET(ERR_SYSTEM_CALL);
        return -1;
    }
    return 0;
}

int VEXODiskModelGet(const char* szDevPath, char* szModel, int cbModel) {
    if (!szDevPath || !szModel || cbModel <= 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    char path[512];
    std::snprintf(path, sizeof path, "/sys/block/%s/device/model", DiskName(szDevPath).c_str());
    bool opened = false;
    const std::optional<std::string> line = FirstLine(path, &opened);
    if (!opened) {
        VLOG_ERR("Failed to open %s", path);
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    if (!line) {
        VLOG_ERR("Failed get disk model");
        VLIBC_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    // Measured before trimming, so padding counts: a 16-character line needs a cbModel of at least
    // 17 even when the trimmed model is shorter. A model that does not fit is an error here, not
    // cut.
    if (static_cast<int>(line->size()) >= cbModel) {
        VLOG_ERR("Failed to trim model %s.", line->c_str());
        VLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    CopyOut(TrimSpace(*line), szModel, cbModel);
    return 0;
}

int VEXODiskVendorGet(const char* szDevPath, char* szVendor, int cbVendor) {
    if (!szDevPath || !szVendor || cbVendor <= 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::string name = DiskName(szDevPath);
    if (CacheVendor(name, szVendor, cbVendor)) return 0;
    if (KernelVendor(szDevPath, name, szVendor, cbVendor)) return 0;
    VLOG(LOG_DEBUG, "Fail to get disk vendor, err=[0x%d]", static_cast<int>(VLIBCErrGet()));
    return -1;
}

int VEXODiskFirmAndSerialGet(const char* szDevPath, char* szFirm, int cbFirm, char* szSerial,
                             int cbSerial) {
    if (!szDevPath || !szFirm || !szSerial || cbFirm < 8 || cbSerial < 20) {
        VLOG_AT_FUNC("bad parameter");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Passing false leaves the real and saved ids alone. Declared before fd, the scope covers the
    // open and the commands, and ends after the descriptor is closed on every return below.
    const RootScope root(false);
    vexo::UniqueFd fd(::open(szDevPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        VLOG_AT_FUNC("open device %s fail", szDevPath);
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    std::optional<Identity> id;
    // Protocol 2 takes the SCSI inquiry; any other result, a failure of this query included, takes
    // the ATA path.
    if (VEXODiskScsiProtocolGet(szDevPath) == 2) {
        id = ScsiIdentity(fd.get());
        if (!id) VLOG_AT_FUNC("ScsiSmartFirmAndSerialRead fail");
    } else {
        id = AtaIdentity(fd.get());
        if (!id) VLOG_AT_FUNC("AtaSmartFirmAndSerialRead fail");
    }
    return IdentityOut(id, szFirm, cbFirm, szSerial, cbSerial);
}

// Decodes a block the caller already holds, through the same AtaDecode as the device read.
// pIdentify must point to kIdentifySize readable bytes, since a bare pointer carries no length.
int VEXODiskAtaIdentifyDecode(const uint8_t* pIdentify, char* szFirm, int cbFirm, char* szSerial,
                              int cbSerial) {
    if (!pIdentify || !szFirm || !szSerial || cbFirm < 8 || cbSerial < 20) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::optional<Identity> id =
        AtaDecode(std::span<const uint8_t, kIdentifySize>(pIdentify, kIdentifySize));
    return IdentityOut(id, szFirm, cbFirm, szSerial, cbSerial);
}

// Both buffers must have their full fixed size. ScsiDecode has no failing case, so -1 comes from
// the parameter check alone.
int VEXODiskScsiInquiryDecode(const uint8_t* pInquiry, const uint8_t* pSerialPage, char* szFirm,
                              int cbFirm, char* szSerial, int cbSerial) {
    if (!pInquiry || !pSerialPage || !szFirm || !szSerial || cbFirm < 8 || cbSerial < 20) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::optional<Identity> id = ScsiDecode(
        std::span<const uint8_t, VEXO_SCSI_INQUIRY_SIZE>(pInquiry, VEXO_SCSI_INQUIRY_SIZE),
        std::span<const uint8_t, VEXO_SCSI_SERIAL_PAGE_SIZE>(pSerialPage,
                                                             VEXO_SCSI_SERIAL_PAGE_SIZE));
    return IdentityOut(id, szFirm, cbFirm, szSerial, cbSerial);
}
