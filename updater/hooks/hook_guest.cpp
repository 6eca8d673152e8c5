// Hook actions around the virtual machine cluster (its upgrade prepare before the update and the
// rollback of that prepare after it) and the copy of the peer's disk information.
#include <syslog.h>
#include <unistd.h>

#include "core/proc.h"
#include "core/vlog.h"
#include "ha/ha.h"
#include "updater/hooks/hook_actions.h"
#include "updater/precheck/ccc.h"

namespace {

// Pre-hook actions and post-hook actions keep the names of their libraries in log lines.
constexpr const char* kPreSource = "updater_hook_pre_lib";
constexpr const char* kPostSource = "updater_hook_post_lib";

constexpr const char* kRemoteDiskInfo = "/tmp/ha/info_hd.remote";
constexpr const char* kLocalDiskInfoCopy = "/var/lib/ha/info_hd.remote";

}  // namespace

int UPDTHookGuestClusterPrepare() {
    if (!UPDTCccIsEnabled()) return 0;
    // The active node of a high-availability pair prepares the cluster for both.
    if (VEXOHAIsRunning() && !VEXOHAIsActiveNode()) {
        vexo::log::At(LOG_ERR, kPreSource, __LINE__, "Passvie node for VHA, skip guestara analyze");
        return 0;
    }
    return UPDTCccPrepareResultToError(UPDTCccUpgradePrepare());
}

int UPDTHookGuestClusterRollback() {
    if (!UPDTCccIsEnabled()) return 0;
    const int ret = UPDTCccPrepareRollback();
    if (ret != 0) {
        vexo::log::At(LOG_ERR, kPostSource, __LINE__, "Failed to rollback upgrade prepare, ret: %d",
                      ret);
        return -1;
    }
    return 0;
}

int UPDTHookHaRemoteDiskInfo() {
    if (!VEXOHAIsRunning()) return 0;
    if (VLIBCExecl("/bin/cp", VLIBC_FORK_TOOL, kRemoteDiskInfo, kLocalDiskInfoCopy, nullptr) != 0) {
        vexo::log::At(LOG_ERR, kPreSource, __LINE__, "Failed to copy %s", kRemoteDiskInfo);
    }
    return 0;
}

bool UPDTHookIsHaPackageLayout() {
    return ::access(UPDT_HA_PACKAGE_INFO, F_OK) == 0;
}
