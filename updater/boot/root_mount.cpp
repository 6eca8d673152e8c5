// Mount and unmount of the system disk's root partition at "/tmpRoot". The programs run from
// their path with an argument vector, so a device name is always one argument.
#define VLOG_SOURCE "updater_util"

#include <cerrno>
#include <cstring>

#include "core/proc.h"
#include "core/vlog.h"
#include "core/volume.h"
#include "updater/run/run_settings.h"
#include "updater/run/version.h"

namespace {

constexpr const char* kMkdir = "/bin/mkdir";
constexpr const char* kMount = "/bin/mount";
constexpr const char* kUmount = "/bin/umount";

// The file-system record of a mount point, freed when the owner goes.
class MountedFs {
  public:
    explicit MountedFs(const char* szMountPoint) {
        if (VLIBCFSInfoGet(szMountPoint, &info_) != 1) info_ = nullptr;
    }
    MountedFs(const MountedFs&) = delete;
    MountedFs& operator=(const MountedFs&) = delete;
    ~MountedFs() {
        if (info_ != nullptr) VLIBCFSInfoFree(info_);
    }
    [[nodiscard]] bool IsDevice(const char* szDevice) const {
        return info_ != nullptr && std::strcmp(info_->szDevice, szDevice) == 0;
    }

  private:
    FS_INFO* info_ = nullptr;
};

}  // namespace

int UPDTRootMount(const char* szDevice) {
    if (szDevice == nullptr) {
        VLOG_ERR("bad parameters");
        return -1;
    }

    errno = 0;
    const int mkdirRet = VLIBCExecl(kMkdir, VLIBC_FORK_TOOL, "-p", UPDT_ROOT_MOUNT_POINT, nullptr);
    if (mkdirRet != 0 && errno != EEXIST) {
        VLOG_ERR("fail to make directory :%s", UPDT_ROOT_MOUNT_POINT);
        return mkdirRet;
    }

    if (MountedFs(UPDT_ROOT_MOUNT_POINT).IsDevice(szDevice)) {
        VLOG_ERR("already mounted. dev=%s, path=%s", szDevice, UPDT_ROOT_MOUNT_POINT);
        return 0;
    }

    const int mountRet =
        VLIBCExecl(kMount, VLIBC_FORK_TOOL, szDevice, UPDT_ROOT_MOUNT_POINT, nullptr);
    if (mountRet != 0) {
        VLOG_ERR("mount root partition failed. devPath=%s, path=%s", szDevice,
                 UPDT_ROOT_MOUNT_POINT);
    }
    return mountRet;
}

int UPDTUmount(const char* szMountPoint) {
    if (szMountPoint == nullptr) {
        VLOG_ERR("bad parameters");
        return -1;
    }
    // The installer's own mounts may be busy; on the installed system nested mounts go too.
    const char* szOption = g_updtRun.isNetworkInstall ? "-f" : "-R";
    return VLIBCExecl(kUmount, VLIBC_FORK_TOOL, szOption, szMountPoint, nullptr);
}
