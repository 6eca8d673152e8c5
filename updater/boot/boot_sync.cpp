// Flushing the file systems after the boot images were written, with system status dumps around
// the flush.
#define VLOG_SOURCE "updater_util"

#include "core/proc.h"
#include "core/vlog.h"
#include "hardware/sysquery.h"
#include "updater/boot/boot_install.h"

namespace {

constexpr const char* kSync = "/bin/sync";

}  // namespace

int VEXOSyncCmd(int isStatusDump) {
    if (isStatusDump) {
        if (const int ret = VEXOSysStatusDump(); ret < 0) {
            VLOG_ERR("VEXOSysStatusDump() failed");
            return ret;
        }
    }
    if (const int ret = VLIBCExecl(kSync, VLIBC_FORK_TOOL, nullptr); ret < 0) {
        VLOG_ERR("VLIBCExecl(%s)i failed", kSync);
        return ret;
    }
    if (isStatusDump) {
        if (const int ret = VEXOSysStatusDump(); ret < 0) {
            VLOG_ERR("VEXOSysStatusDump() failed");
            return ret;
        }
    }
    return 0;
}
