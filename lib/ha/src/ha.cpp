// Whether the cluster runs here, this node's role and the cluster's overall status.
#include "core/kvfile.h"
#include "core/proc.h"
#include "core/root_file.h"
#include "ha/ha.h"

namespace {

constexpr const char* kRunningMarker = "/tmp/.ha.running";
constexpr const char* kNotRunningMarker = "/tmp/.ha.not.running";
constexpr const char* kRoleActiveMarker = "/tmp/ha_role_active";
constexpr const char* kModelSettings = "/etc.defaults/vexoinfo.conf";
constexpr const char* kSettings = "/etc/vexoinfo.conf";
constexpr const char* kCorosyncPidFile = "/var/run/corosync.pid";
constexpr const char* kPacemakerPidFile = "/var/run/pacemaker.pid";

// A marker counts only as the cluster package or this library makes it: a file of root's that no
// one else can write. Anybody can create a name in "/tmp"; such a name is ignored, and the
// settings decide as if it were not there.
[[nodiscard]] bool IsRootMarker(const char* szPath) {
    const vexo::RootFileState state = vexo::ProbeRootOwnedFile(szPath);
    if (state == vexo::RootFileState::kUntrusted)
        VEXOHA_LOG(LOG_WARNING, "Ignored %s: not a file of root's alone", szPath);
    return state == vexo::RootFileState::kTrusted;
}

}  // namespace

int VEXOHAIsRunning() {
    if (IsRootMarker(kRunningMarker)) return 1;
    if (IsRootMarker(kNotRunningMarker)) return 0;
    // Decided by the settings; a negative answer is remembered in the marker, a positive one is
    // asked again until the cluster package creates its own marker.
    if (VLIBCFileCheckKeyValue(kModelSettings, "support_ha", "yes", 0) == 1 &&
        VLIBCFileCheckKeyValue(kSettings, "runha", "yes", 0) == 1)
        return 1;
    VLIBCFileTouch(kNotRunningMarker);
    return 0;
}

int VEXOHAIsActiveNode() {
    return VEXOHAIsRunning() == 1 && IsRootMarker(kRoleActiveMarker) ? 1 : 0;
}

int VEXOHAServicesRunning() {
    int corosync = VLIBCProcAliveByPidFile(kCorosyncPidFile) == 1 ? 1 : 0;
    int pacemaker = VLIBCProcAliveByPidFile(kPacemakerPidFile) == 1 ? 1 : 0;
    if (corosync != pacemaker)
        VEXOHA_LOG(LOG_ERR, "ERROR. corosync:%d. pcmk:%d.", corosync, pacemaker);
    return corosync && pacemaker ? 1 : 0;
}

int VEXOHAClusterStatusGet() {
    if (!VEXOHAIsRunning() || !VEXOHAServicesRunning()) return HA_CLUSTER_NOT_RUNNING;
    int a = VEXOHANodeStatusGet(HA_NODE_HOST0);
    int b = VEXOHANodeStatusGet(HA_NODE_HOST1);
    if (a == HA_NODE_NOT_RUNNING || b == HA_NODE_NOT_RUNNING) return HA_CLUSTER_NOT_RUNNING;
    if (a == HA_NODE_ONLINE && b == HA_NODE_ONLINE) return HA_CLUSTER_ALL_ONLINE;
    if (a == HA_NODE_FAILED || b == HA_NODE_FAILED) return HA_CLUSTER_NODE_FAILED;
    if ((a == HA_NODE_NONE && b == HA_NODE_ONLINE) || (a == HA_NODE_ONLINE && b == HA_NODE_NONE))
        return HA_CLUSTER_SINGLE_NODE;
    return HA_CLUSTER_DEGRADED;
}

int VEXOHAHasPassiveServer() {
    switch (VEXOHAClusterStatusGet()) {
        case HA_CLUSTER_ALL_ONLINE:
        case HA_CLUSTER_DEGRADED:
            return 1;
        case HA_CLUSTER_SINGLE_NODE:
            return 0;
        default:
            return -1;
    }
}
