// Space checks of the analysis: the system partition must hold the extracted root file system,
// and on old running releases an internal volume must hold the release's packages twice.
#define VLOG_SOURCE "updater"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "core/errslot.h"
#include "core/szlist.h"
#include "core/vlog.h"
#include "core/volume.h"
#include "hardware/sysquery.h"
#include "updater/run/progress.h"
#include "updater/run/version.h"

namespace {

constexpr const char* kRaidDevice = "/dev/md0";
constexpr const char* kSystemDisk = "/dev/sda";
// Head room kept on the system partition beyond the extracted archive, in KiB.
constexpr int64_t kSystemReserveKiB = 10240;
// Capacity of a system partition that the new release grows, in KiB.
constexpr uint64_t kResizedCapacityKiB = 361431;
// The partition after the system partition starts beyond this sector on a disk whose system
// partition can grow; the two sector counts are the layouts that grow.
constexpr unsigned long long kResizableStartAfter = 1333331;
constexpr uint64_t kResizableSectorsA = 530082;
constexpr uint64_t kResizableSectorsB = 273042;

constexpr const char* kInsufficientFormat =
    "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
    "available.";

// A read-only descriptor closed when the owner goes.
class ReadOnlyFd {
  public:
    explicit ReadOnlyFd(const char* szPath) : fd_(::open(szPath, O_RDONLY | O_CLOEXEC)) {}
    ReadOnlyFd(const ReadOnlyFd&) = delete;
    ReadOnlyFd& operator=(const ReadOnlyFd&) = delete;
    ~ReadOnlyFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

  private:
    int fd_;
};

// Size of the RAID system device in KiB; false when it cannot be measured.
[[nodiscard]] bool RaidCapacityKiB(uint64_t& kib) {
    const ReadOnlyFd dev(kRaidDevice);
    if (dev.get() < 0) {
        VLOG_ERR("Failed to open [%s]", kRaidDevice);
        return false;
    }
    uint64_t bytes = 0;
    if (::ioctl(dev.get(), BLKGETSIZE64, &bytes) != 0) {
        VLOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
        return false;
    }
    kib = bytes / 1024;
    return true;
}

// Partition numbers of the system disk: the system partition, and the partition whose start
// tells whether the system partition is laid out to grow.
[[nodiscard]] int SystemPartitionNumber() {
    return VLIBCConfIsAliZem() ? 5 : 1;
}
[[nodiscard]] int FollowingPartitionNumber() {
    return VLIBCConfIsAliZem() ? 7 : 3;
}

// Capacity of the plain system partition in KiB; false when it cannot be queried.
[[nodiscard]] bool PartitionCapacityKiB(uint64_t& kib) {
    const int part = SystemPartitionNumber();
    const long long sectors = RCPartitionConfigs(part, kSystemDisk, nullptr, nullptr);
    if (sectors < 0) {
        VLOG_ERR("RCPartitionConfigs(/dev/sda%d) failed", part);
        return false;
    }
    const auto count = static_cast<uint64_t>(sectors);
    kib = UPDTSystemPartitionResizable(count) ? kResizedCapacityKiB : count / 2;
    return true;
}

// The user's explanation of a refusal; a failed write is only logged.
void ExplainRefusal(const char* szMessage) {
    if (UPDTMessageSet(szMessage) < 0) {
        VLOG_ERR("Failed to VLIBCFileSetKeyValue" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    }
}

// Outcome of the walk over the mounted volumes.
struct VolumeWalk {
    bool isPassed = false;
    int nPaths = 0;
    int nExternal = 0;
};

// Walks the read-write volumes in order; passes at the first internal volume with more than
// needKiB KiB available (no volume passes without a need). Paths that are not internal volumes
// count as external.
[[nodiscard]] VolumeWalk WalkVolumes(const VLIBSZLIST& list, std::optional<int64_t> needKiB) {
    VolumeWalk walk;
    walk.nPaths = list.nItem;
    for (int i = 0; i < list.nItem; ++i) {
        const char* szPath = VLIBCSzListGet(&list, i);
        VOL_PATH vol{};
        if (VLIBCVolumePathParse(szPath, &vol) != 1 || vol.location != VOL_LOC_INTERNAL) {
            ++walk.nExternal;
            continue;
        }
        if (!needKiB) continue;
        const uint64_t availKiB = VLIBCFSGetFSAvailSize(szPath) / 1024;
        if (*needKiB < 0 || availKiB > static_cast<uint64_t>(*needKiB)) {
            walk.isPassed = true;
            return walk;
        }
    }
    return walk;
}

void LogVolumeCounts(const VolumeWalk& walk) {
    VLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", "CheckPackageSize",
             walk.nPaths, walk.nExternal);
}

// The package check without its closing line: 0 or -1.
[[nodiscard]] int PackageSpaceCheck(int64_t llPackageKiB) {
    vexo::SzList list(VLIBCSzListAlloc(1024));
    if (!list) return -1;
    const FS_PATH_FILTER filter{"/volume", FS_PATH_RW};
    if (VLIBCFSPathEnum(&filter, list.addr()) < 0) {
        VLOG_ERR("Failed to enumerate file system path, errno=%d \n", VLIBCErrGet());
        return -1;
    }

    // Twice the packages; a size whose double leaves the 64-bit range is no real size and fails
    // the check whatever the volumes hold.
    std::optional<int64_t> needKiB;
    if (int64_t twice = 0; !__builtin_mul_overflow(llPackageKiB, int64_t{2}, &twice))
        needKiB = twice;
    const VolumeWalk walk = WalkVolumes(*list.get(), needKiB);
    if (walk.isPassed) {
        if (walk.nPaths != walk.nExternal) LogVolumeCounts(walk);
        return 0;
    }
    // Nothing to stage on when there is no internal volume at all: the check does not apply.
    if (needKiB && walk.nExternal == walk.nPaths) return 0;

    LogVolumeCounts(walk);
    char szMessage[256];
    std::snprintf(szMessage, sizeof szMessage, kInsufficientFormat,
                  2.0 * static_cast<double>(llPackageKiB) / 1024.0 + 1.0);
    ExplainRefusal(szMessage);
    return -1;
}

}  // namespace

int UPDTSystemPartitionCheck(int64_t llExtractKiB) {
    // An archive size so large that the reserve cannot be added is no real size: no partition
    // holds it, and the line names the largest requirement that can be written.
    long long required = 0;
    const bool isImpossible = __builtin_add_overflow(llExtractKiB, kSystemReserveKiB, &required);
    if (isImpossible) required = LLONG_MAX;
    uint64_t capacity = 0;
    const bool isMeasured =
        VLIBCConfSupportRaid() ? RaidCapacityKiB(capacity) : PartitionCapacityKiB(capacity);
    if (!isMeasured) return 0;
    if (isImpossible || (required > 0 && capacity < static_cast<uint64_t>(required))) {
        VLOG_ERR("System Partition is not sufficient. (%lu < %lld)",
                 static_cast<unsigned long>(capacity), required);
        return 0;
    }
    return 1;
}

int UPDTSystemPartitionResizable(uint64_t ullSectors) {
    const int part = FollowingPartitionNumber();
    unsigned long long start = 0;
    if (RCPartitionConfigs(part, kSystemDisk, &start, nullptr) < 0) {
        VLOG_ERR("RCPartitionConfigs(/dev/sda%d) failed", part);
        return 0;
    }
    if (start > kResizableStartAfter) {
        return ullSectors == kResizableSectorsA || ullSectors == kResizableSectorsB ? 1 : 0;
    }
    VLOG_ERR("System Partition is not resizeable. (%llu)", start);
    return 0;
}

int CheckPackageSize(int64_t llPackageKiB) {
    const int ret = PackageSpaceCheck(llPackageKiB);
    VLOG_ERR("%s, err=%d", "CheckPackageSize", ret);
    return ret;
}
