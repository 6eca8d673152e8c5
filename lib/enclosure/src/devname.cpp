// Device lookups: partition numbers, device-mapper devices and their slaves, physical disks and
// the M.2 adapter card a drive or network port sits on.
#include "enclosure/devname.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/volume.h"

#define VLOG_SOURCE "devname"
#include "core/vlog.h"

namespace {

constexpr std::string_view kDevPrefix = "/dev/";
// Attempts, not pauses: no pause follows the last one, so the default pause of 1000 ms gives a
// wait of about 21 seconds at most.
constexpr int kDmTries = 22;
constexpr int kDmSlavesMax = 64;
constexpr int kSlaveListSize = 1024;
// Bounds the whole path, not just the name, because VEXODevNameGet compares the buffer with the
// unstripped length. A path including "/dev/" may have 31 characters.
constexpr int kDevNameSize = 32;

int g_dmRetryPauseMs = 1000;

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

// An argument check that logs the failed condition in the library's usual text.
#define DEVNAME_CHECK_ARG(ok, text, ret)                            \
    do {                                                            \
        if (!(ok)) {                                                \
            VLIBC_ERR_SET(ERR_BAD_PARAMETERS);                      \
            VLOG_ERR("Invaild Argument (%s)=[%d]\n", (text), 0);    \
            return (ret);                                           \
        }                                                           \
    } while (0)

[[nodiscard]] std::string_view StripDev(std::string_view path) {
    if (path.starts_with(kDevPrefix)) path.remove_prefix(kDevPrefix.size());
    return path;
}

// stat follows symbolic links, so a /sys/block entry that is a link counts by its target.
[[nodiscard]] bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Major number of "device-mapper" from /proc/devices, read once per process; -1 when unknown.
[[nodiscard]] int DmMajor() {
    // -2 means not read yet. If /proc/devices cannot be opened the value stays -2 and the next
    // call tries again, whereas a file without the entry stores -1 for the life of the process.
    static int major = -2;
    if (major != -2) return major;
    File f(std::fopen("/proc/devices", "r"));
    if (!f) {
        VLOG_ERR("fopen %s failed", "/proc/devices");
        return -1;
    }
    major = -1;
    char line[512];
    while (std::fgets(line, sizeof(line), f.get()) != nullptr) {
        int num = 0;
        char name[256];
        // Heading lines such as "Block devices:" fail the number conversion and are passed over.
        if (std::sscanf(line, "%d %255s\n", &num, name) == 2 && std::strcmp(name, "device-mapper") == 0) {
            major = num;
            break;
        }
    }
    return major;
}

// The device name of szPath (32 bytes at most), or nothing.
[[nodiscard]] std::optional<std::string> DevName(const char* szPath) {
    char name[kDevNameSize];
    if (VEXODevNameGet(szPath, name, sizeof(name)) != 0) return std::nullopt;
    return std::string(name);
}

// ---------------------------------------------------------------------------------------------
// M.2 adapter cards.

struct CardRow {
    int id;
    const char* name;
    int depthSata;  // "sata" / "nvc" devices
    int depthNvme;
    int depthEth;
    const char* vendor;
    const char* device;
    const char* subVendor;  // none: the configuration space word decides
    const char* subDevice;
    long configOffset;
    uint32_t configValue;
};

constexpr uint32_t kConfigMask = 0x780;
constexpr int kConfigShift = 7;

// Rows must stand in the order of their model IDs, starting at 0, because VEXOM2CardModelNameGet
// uses the ID as an index. NVA10 and NVA11 share vendor and device, so only the configuration word
// tells them apart.
constexpr CardRow kCards[] = {
    {VEXO_M2_CARD_NVA10, "NVA10", 8, 5, -1, "0x111d", "0x806e", nullptr, nullptr, 1056, 0},
    {VEXO_M2_CARD_NVA11, "NVA11", 8, 5, -1, "0x111d", "0x806e", nullptr, nullptr, 1056, 1},
    {VEXO_M2_CARD_NXC7, "NXC7", 8, 5, 2, "0x1b21", "0x2824", "0x1d1d", "0x0c71", 0, 0},
    {VEXO_M2_CARD_NVA12, "NVA12", -1, 5, -1, "0x1b21", "0x2824", "0x1d1d", "0x0c72", 0, 0},
};

enum class DevKind { kSata, kNvme, kEth, kOther };

// Searches the whole string for a substring, so a path with or without "/dev/" works. Names such
// as "sda" match nothing and become kOther.
[[nodiscard]] DevKind KindOf(std::string_view name) {
    if (name.find("nvme") != std::string_view::npos) return DevKind::kNvme;
    if (name.find("eth") != std::string_view::npos) return DevKind::kEth;
    if (name.find("nvc") != std::string_view::npos || name.find("sata") != std::string_view::npos)
        return DevKind::kSata;
    return DevKind::kOther;
}

[[nodiscard]] int DepthOf(const CardRow& row, DevKind kind) {
    switch (kind) {
        case DevKind::kSata: return row.depthSata;
        case DevKind::kNvme: return row.depthNvme;
        case DevKind::kEth: return row.depthEth;
        case DevKind::kOther: break;
    }
    return -1;
}

// The attribute's first word begins with `expect`.
[[nodiscard]] bool AttrBeginsWith(const std::string& dir, const char* attr, const char* expect) {
    const std::string path = dir + "/" + attr;
    File f(std::fopen(path.c_str(), "r"));
    if (!f) {
        VLOG_ERR("%s could not be opened", path.c_str());
        return false;
    }
    char word[64];
    if (std::fscanf(f.get(), "%63s", word) != 1) {
        VLOG_ERR("fscanf failed");
        return false;
    }
    // Compares only the length of `expect`, so a longer attribute value with the same beginning
    // also matches.
    return std::strncmp(word, expect, std::strlen(expect)) == 0;
}

[[nodiscard]] bool ConfigWordMatches(const std::string& dir, const CardRow& row) {
    const std::string path = dir + "/config";
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        VLOG_ERR("%s could not be opened", path.c_str());
        return false;
    }
    // Offset 1056 lies beyond the first 256 bytes, in PCI Express extended configuration space.
    // When the file yields fewer bytes than that, the read below fails and the row does not match.
    if (std::fseek(f.get(), row.configOffset, SEEK_SET) != 0) {
        VLOG_ERR("fseek failed");
        return false;
    }
    uint32_t word = 0;
    if (std::fread(&word, sizeof(word), 1, f.get()) != 1) {
        VLOG_ERR("fscanf failed");
        return false;
    }
    // Keeps bits 7 to 10 and shifts them down: a word of 0x80 gives 1, which is NVA11, and a word
    // with those bits clear gives 0, which is NVA10.
    return ((word & kConfigMask) >> kConfigShift) == row.configValue;
}

// Vendor and device must match first. A row with a subsystem vendor is then decided by the two
// subsystem attributes, and a row without one by the configuration word.
[[nodiscard]] bool CardTest(const std::string& dir, const CardRow& row) {
    if (!AttrBeginsWith(dir, "vendor", row.vendor) || !AttrBeginsWith(dir, "device", row.device))
        return false;
    if (row.subVendor != nullptr)
        return AttrBeginsWith(dir, "subsystem_vendor", row.subVendor) &&
               AttrBeginsWith(dir, "subsystem_device", row.subDevice);
    return ConfigWordMatches(dir, row);
}

// The path without its last `depth` components, or nothing when it has too few.
[[nodiscard]] std::optional<std::string> DropComponents(std::string path, int depth) {
    for (int i = 0; i < depth; ++i) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return std::nullopt;
        path.resize(slash);
    }
    return path;
}

}  // namespace

// Applies to the whole process and to pauses that start after the call; 0 retries without waiting.
void VEXODiskDmRetryPauseSet(int ms) { g_dmRetryPauseMs = ms; }

int VEXODevPartitionGet(const char* szPath, char* szName, int cbName) {
    DEVNAME_CHECK_ARG(szPath != nullptr, "((void *)0) != szPath", -1);
    DEVNAME_CHECK_ARG(szName != nullptr, "((void *)0) != szName", -1);
    // The scan width is cbName - 1, and scanf does not accept a width of 0.
    DEVNAME_CHECK_ARG(1 < cbName, "1 < cbName", -1);
    const std::string name(StripDev(szPath));
    // These names put the partition number straight after the letters; other names separate it
    // with a "p".
    const bool isSd = name.starts_with("sd") || name.starts_with("isd");
    char format[32];
    // With cbName 32, "sda10" is scanned by "%31[^1-9]%d" into "sda" and 10, and "nvme0n1p2" by
    // "%31[^p]p%d" into "nvme0n1" and 2. The width keeps one byte for the terminator.
    std::snprintf(format, sizeof(format), isSd ? "%%%d[^1-9]%%d" : "%%%d[^p]p%%d", cbName - 1);
    int part = 0;
    const int n = std::sscanf(name.c_str(), format, szName, &part);
    if (n == 2) return part;
    // Only the name was converted, as with "sda" or "nvme0n1": a whole disk, reported as partition
    // 0.
    if (n == 1) return 0;
    VLOG_ERR("Failed to scanf partition number from %s", szPath);
    return -1;
}

int VEXODevNameGet(const char* szPath, char* szName, int cbName) {
    DEVNAME_CHECK_ARG(szPath != nullptr, "((void *)0) != szPath", -1);
    DEVNAME_CHECK_ARG(szName != nullptr, "((void *)0) != szName", -1);
    // Measured against the full path, prefix included, so the shorter stripped name is sure to fit
    // without being cut by the scan width.
    if (cbName <= static_cast<int>(std::strlen(szPath))) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        VLOG_ERR("cbDevName should be longer than string length of szPath");
        return -1;
    }
    const std::string name(StripDev(szPath));
    if (VEXODevPartitionGet(name.c_str(), szName, cbName) < 0) {
        VLOG_ERR("Failed to remove the partion number of %s", szPath);
        return -1;
    }
    return 0;
}

// Failures also answer 0, so a caller cannot tell "not device-mapper" from "could not find out".
int VEXODiskIsDm(const char* szPath) {
    DEVNAME_CHECK_ARG(szPath != nullptr, "((void *)0) != szPath", 0);
    const auto name = DevName(szPath);
    if (!name) {
        VLOG_ERR("Failed to get device name of %s", szPath);
        return 0;
    }
    const std::string devFile = "/sys/block/" + *name + "/dev";
    if (!Exists(devFile)) return 0;
    File f(std::fopen(devFile.c_str(), "r"));
    if (!f) return 0;
    char line[64] = {};
    if (std::fgets(line, sizeof(line), f.get()) == nullptr) line[0] = '\0';
    int major = 0;
    int minor = 0;
    // The file holds a pair such as "253:0"; only the major number is compared with the one
    // registered for device-mapper.
    if (std::sscanf(line, "%d:%d", &major, &minor) != 2) {
        VLOG_ERR("content is not major:minor : %s", line);
        return 0;
    }
    const int dm = DmMajor();
    return dm >= 0 && dm == major ? 1 : 0;
}

int VEXODiskDmSlaveListGet(const char* szPath, VLIBSZLIST** ppList) {
    DEVNAME_CHECK_ARG(szPath != nullptr, "((void *)0) != szPath", -1);
    DEVNAME_CHECK_ARG(ppList != nullptr, "((void *)0) != ppList", -1);
    vexo::SzList list(VLIBCSzListAlloc(kSlaveListSize));
    if (!list) {
        VLOG_ERR("Failed to alloc disk list");
        return -1;
    }
    const auto name = DevName(szPath);
    if (!name) {
        VLOG_ERR("Can't get the device name %s", szPath);
        return -1;
    }
    // A disk that is not device-mapper is its own only entry, so callers can treat both cases
    // alike.
    if (VEXODiskIsDm(szPath) != 1) {
        if (VLIBCSzListPush(list.addr(), name->c_str()) < 0) return -1;
        *ppList = list.release();
        return 0;
    }
    const std::string slaves = "/sys/block/" + *name + "/slaves/";
    if (!Exists(slaves)) {
        VLIBC_ERR_SET(ERR_NOT_EXIST);
        VLOG_ERR("slave path is not existed: %s", slaves.c_str());
        return -1;
    }
    for (int attempt = 1; attempt <= kDmTries; ++attempt) {
        // The same list serves every attempt, so it is reset before each enumeration.
        VLIBCSzListReset(list.get());
        const int count = VLIBCFileEnumDir(slaves.c_str(), nullptr, list.addr(), VLIBC_ENUM_DIR);
        // Only one or two slaves count as a finished answer. An empty directory, an enumeration
        // error or a larger count leads to another attempt until the tries run out.
        if (count >= 1 && count <= 2) {
            *ppList = list.release();
            return 0;
        }
        if (count > kDmSlavesMax) VLIBCSzListReset(list.get());
        if (attempt < kDmTries) ::usleep(static_cast<useconds_t>(g_dmRetryPauseMs) * 1000U);
    }
    VLIBC_ERR_SET(ERR_OPEN_FAILED);
    VLOG_ERR("Failed to opendir %s", slaves.c_str());
    return -1;
}

int VEXODiskListGet(const char* szPath, VLIBSZLIST** ppList) {
    DEVNAME_CHECK_ARG(szPath != nullptr, "((void *)0) != szPath", -1);
    DEVNAME_CHECK_ARG(ppList != nullptr, "((void *)0) != ppList", -1);
    // With multipath support this call can block for the slave retries; without it the name comes
    // from the path alone.
    if (VLIBCConfSupportMultipath()) {
        if (VEXODiskDmSlaveListGet(szPath, ppList) != 0) {
            VLOG_ERR("Failed to disk list from multipath device %s", szPath);
            return -1;
        }
        return 0;
    }
    const auto name = DevName(szPath);
    if (!name) {
        VLOG_ERR("Can't get the device name %s", szPath);
        return -1;
    }
    vexo::SzList list(VLIBCSzListAlloc(kSlaveListSize));
    if (!list || VLIBCSzListPush(list.addr(), name->c_str()) < 0) {
        VLOG_ERR("Failed to alloc disk list");
        return -1;
    }
    *ppList = list.release();
    return 0;
}

int VEXODiskPhysicalNameGet(const char* szPath, char* szName, int cbName) {
    DEVNAME_CHECK_ARG(szPath != nullptr, "((void *)0) != szPath", -1);
    DEVNAME_CHECK_ARG(szName != nullptr, "((void *)0) != szName", -1);
    DEVNAME_CHECK_ARG(0 < cbName, "0 < cbName", -1);
    std::string disk;
    if (VLIBCConfSupportMultipath()) {
        vexo::SzList list;
        if (VEXODiskDmSlaveListGet(szPath, list.addr()) != 0 || list->nItem < 1) {
            VLOG_ERR("Failed to disk list from multipath device %s", szPath);
            return -1;
        }
        // Of two slaves, the first one enumerated is taken.
        disk = VLIBCSzListGet(list.get(), 0);
    } else {
        const auto name = DevName(szPath);
        if (!name) {
            VLOG_ERR("Can't get the device name %s", szPath);
            return -1;
        }
        disk = *name;
    }
    // Equal length is refused too, because the copy below includes the terminator: "sda" needs a
    // cbName of 4.
    if (static_cast<int>(disk.size()) >= cbName) {
        VLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    std::memcpy(szName, disk.c_str(), disk.size() + 1);
    return 0;
}

int VEXOM2CardModelIDGetByDev(const char* szDevPath) {
    if (szDevPath == nullptr) {
        VLOG_ERR("Bad Parameters");
        return VEXO_M2_CARD_UNKNOWN;
    }
    const DevKind kind = KindOf(szDevPath);
    if (kind == DevKind::kOther) return VEXO_M2_CARD_UNKNOWN;
    std::string name(StripDev(szDevPath));
    // Removes a partition suffix, so "nvme0n1p1" becomes "nvme0n1", the name that /sys/block
    // lists.
    if (name.find('p') != std::string::npos) {
        char part[256];
        if (std::sscanf(name.c_str(), "%255[^p]p*", part) != 1) {
            VLOG_ERR("Failed to parse device name from %s", szDevPath);
            return VEXO_M2_CARD_ON_BOARD;
        }
        name = part;
    }
    // Network ports are resolved through their "device" link, disks through their block entry; the
    // depths in kCards count from these resolved paths.
    const std::string node = kind == DevKind::kEth ? "/sys/class/net/" + name + "/device" : "/sys/block/" + name;
    for (const auto& row : kCards) {
        char real[PATH_MAX];
        if (::realpath(node.c_str(), real) == nullptr) {
            VLOG_ERR("Fail to get real path of %s", node.c_str());
            continue;
        }
        const int depth = DepthOf(row, kind);
        if (depth < 0) continue;
        const auto pci = DropComponents(real, depth);
        if (pci && CardTest(*pci, row)) return row.id;
    }
    // Reached when no row matched, which includes a node that could not be resolved and attributes
    // that could not be read.
    return VEXO_M2_CARD_ON_BOARD;
}

// Expects the card's own PCI directory, since no components are dropped here as they are for a
// device path.
int VEXOM2CardModelIDGetByPath(const char* szPciPath) {
    if (szPciPath == nullptr || !Exists(szPciPath)) {
        VLOG_ERR("Bad Parameters");
        return VEXO_M2_CARD_UNKNOWN;
    }
    for (const auto& row : kCards)
        if (CardTest(szPciPath, row)) return row.id;
    return VEXO_M2_CARD_ON_BOARD;
}

const char* VEXOM2CardModelNameGet(int modelID) {
    if (modelID < 0 || modelID > VEXO_M2_CARD_ON_BOARD) {
        VLOG_ERR("Bad Parameter m2cModelID: %d", modelID);
        return nullptr;
    }
    // Must come before the table access, because this ID has no row in kCards.
    if (modelID == VEXO_M2_CARD_ON_BOARD) return "ON-BOARD";
    return kCards[modelID].name;
}
