// The factory partition update and the special update of a group update.
#define VLOG_SOURCE "updater"

#include "updater/boot/factory_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/errslot.h"
#include "core/proc.h"
#include "core/unique_fd.h"
#include "core/vlog.h"
#include "hardware/boot_lock.h"
#include "hardware/sysquery.h"
#include "updater/run/run_settings.h"

namespace {

using vexo::UniqueFd;

constexpr const char* kCopyTool = "/bin/cp";
// Suffix of the name a file is written under before it replaces its target.
constexpr std::string_view kTempSuffix = ".updating";

// One file of the special update: its name in the update directory and the target's folder on
// the factory partition (below the mount point, with its trailing "/").
struct FactoryFile {
    const char* source;
    const char* folder;
};

constexpr FactoryFile kSpecialFiles[] = {
    {"rd.gz", ""},
    {"zImage", ""},
    {"grub.conf", "EFI/boot/"},
};

// The factory partition mounted at the boot mount point under the boot lock, held by this
// process. Only what was taken here is given back, so a release never drops a lock or a mount
// that belongs to someone else.
class FactoryPartition {
  public:
    FactoryPartition() = default;
    FactoryPartition(const FactoryPartition&) = delete;
    FactoryPartition& operator=(const FactoryPartition&) = delete;
    ~FactoryPartition() { (void)Release(); }

    // Takes the lock and mounts the partition: true when it is now held.
    [[nodiscard]] bool Take() {
        if (!held_) held_ = VEXOFactoryPartitionUnlock() == 0;
        return held_;
    }
    // Unmounts the partition and gives the lock back: 0, or the failure of the release. Nothing
    // to do (0) when the partition is not held.
    int Release() {
        if (!held_) return 0;
        held_ = false;
        return VEXOFactoryPartitionLock();
    }

  private:
    bool held_ = false;
};

// Flushes one file of the factory partition to the device. A symbolic link has no data of its
// own: its entry is flushed with the folder.
[[nodiscard]] bool FlushFile(const char* szPath) {
    UniqueFd fd(::open(szPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno == ELOOP;
    return ::fsync(fd.get()) == 0;
}

[[nodiscard]] bool FlushFolder(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder(slash == std::string_view::npos ? "." : path.substr(0, slash + 1));
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

// Copies the release file onto the factory partition. The copy is made under a temporary name
// beside the target, flushed and renamed over the target, so that the target is always either
// the old or the new file, whenever the run is stopped.
[[nodiscard]] bool CopyToFactory(const FactoryFile& file) {
    char szTarget[128];
    std::snprintf(szTarget, sizeof szTarget, "%s/%s%s", VEXO_BOOT_MOUNT_POINT, file.folder,
                  file.source);
    const std::string temp = std::string(szTarget) + std::string(kTempSuffix);
    (void)::unlink(temp.c_str());  // left over by a run that was stopped

    // The child keeps the update directory as its working directory: the source is a bare name.
    bool ok = VLIBCExecl(kCopyTool, VLIBC_FORK_TOOL_CWD, "-af", file.source, temp.c_str(),
                         static_cast<const char*>(nullptr)) == 0;
    ok = ok && FlushFile(temp.c_str()) && ::rename(temp.c_str(), szTarget) == 0 &&
         FlushFolder(szTarget);
    if (!ok) (void)::unlink(temp.c_str());
    return ok;
}

// One attempt of the special update on the mounted partition; the first failed copy ends it.
[[nodiscard]] bool CopyAllToFactory() {
    for (const FactoryFile& file : kSpecialFiles) {
        if (!CopyToFactory(file)) {
            VLOG_ERR("Failed to update %s on vexoboot1", file.source);
            return false;
        }
    }
    return true;
}

}  // namespace

int UPDTFactoryUpdateNeeded() {
    char szHwVersion[32] = {};
    if (VEXOHwVersionGet(szHwVersion, sizeof szHwVersion) != 0) {
        VLOG_ERR("Failed to get HW version");
    } else {
        VLOG_ERR("This model %s needs no factory upgrade", szHwVersion);
    }
    return 0;
}

int UPDTFactoryUpdate(int* pisRebootNeeded) {
    // The factory partition is given back when this scope ends, on every path. A model that
    // needed a factory update would take it here; no model of this system does, so nothing is
    // taken and nothing is released (a release of a lock this process does not hold would let
    // another process mount the boot device at the same time).
    FactoryPartition partition;
    if (pisRebootNeeded == nullptr) {
        VLOG_ERR("Error parameter");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return UPDT_FACTORY_ERR_PARAM;
    }
    *pisRebootNeeded = 0;
    (void)UPDTFactoryUpdateNeeded();
    return 0;
}

bool UPDTFactorySpecialUpdateRequested() {
    if (!g_updtRun.isGroupUpdate) return false;
    const std::string tag = std::string(g_updtRun.szUpdateDir) + "/" + UPDT_FACTORY_TAG;
    return ::access(tag.c_str(), F_OK) == 0;
}

int UPDTFactorySpecialUpdate() {
    for (int attempt = 0; attempt < UPDT_FACTORY_ATTEMPTS; ++attempt) {
        FactoryPartition partition;
        bool ok = false;
        if (!partition.Take()) {
            VLOG_ERR("Failed to mount factory partition");
        } else {
            ok = CopyAllToFactory();
        }
        // Released after every attempt: no attempt starts with the partition still mounted.
        if (partition.Release() != 0) VLOG_ERR("Failed to unlock factory partition");
        if (ok) return 0;
        VLOG(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
    }
    VLOG_ERR("fail to specially upgrade factory partition");
    VLIBC_ERR_SET(ERR_EXEC_FAILED);
    return -1;
}
