// The updater's side of the virtual machine cluster's upgrade protocol: whether the new release is
// compatible with the cluster, the checks before an update, the preparation of the cluster and
// its rollback. The work on the cluster itself is done by the virtual machine package's tools;
// these operations run them and interpret their exit statuses.
#pragma once

// Settings and markers.
inline constexpr const char* UPDT_CCC_INFO_FILE = "/usr/vexo/etc/ccc/cccinfo.conf";
inline constexpr const char* UPDT_CCC_UPGRADING_MARKER = "/usr/vexo/etc/ccc/incompatible.upgrading";
inline constexpr const char* UPDT_CCC_FORCE_MARKER = "/tmp/.ccc.force.incompatible.upgrade";
inline constexpr const char* UPDT_CCC_RECORD_OVERRIDE =
    "/tmp/ccc.compatibility.record.overwrite.qc";

// Tools of the virtual machine package.
inline constexpr const char* UPDT_CCC_TOOL = "/var/packages/Guestara/target/bin/vexoccctool";
inline constexpr const char* UPDT_CCC_PREPARE_TOOL_SYSTEM = "/usr/vexo/bin/vexocccupgradeprepare";
inline constexpr const char* UPDT_CCC_PREPARE_TOOL_PACKAGE =
    "/var/packages/Guestara/target/bin/vexocccupgradeprepare";
inline constexpr const char* UPDT_CCC_GUEST_TOOL = "/var/packages/Guestara/target/bin/vexocccguest";

// Compatibility record used when no complete override is present.
inline constexpr int UPDT_CCC_VERNUM_COMPATIBLE = 23527;
inline constexpr int UPDT_CCC_CRITNUM_COMPATIBLE = 0;

// Results of UPDTCccCompareVersion.
inline constexpr int UPDT_CCC_COMPATIBLE = 0;
inline constexpr int UPDT_CCC_UNREADABLE = 1;
inline constexpr int UPDT_CCC_INCOMPATIBLE = 2;

// Update errors of the virtual machine cluster stage of the update run.
inline constexpr int UPDT_ERR_CCC_VM_RUNNING = 56;  // preparation answered 2
inline constexpr int UPDT_ERR_CCC_OTHER = 57;       // any other failing answer
inline constexpr int UPDT_ERR_CCC_PREPARE = 58;     // preparation answered 3

// 1 when this appliance takes part in a virtual machine cluster (runccc = "yes"), else 0.
[[nodiscard]] int UPDTCccIsEnabled();
// 1 when the cluster is already in an incompatible upgrade, else 0.
[[nodiscard]] int UPDTCccIsUpgrading();
// 0 compatible, 2 incompatible, 1 when the running version could not be read.
[[nodiscard]] int UPDTCccCompareVersion();
// 0 pass, 1 cluster not healthy, 2 virtual machines still running, -1 error.
[[nodiscard]] int UPDTCccHardCheck();
// 0 nothing to say, 1 warn, -1 error.
[[nodiscard]] int UPDTCccSoftCheck();
// 0 done or not needed, 1 already upgrading (the marker), 4 no prepare tool or the tool did not
// run, -1 error (a prepare tool that answers 1 included), or the prepare tool's other non-zero
// exit status.
[[nodiscard]] int UPDTCccUpgradePrepare();
// 0 when the rollback tool ran (whatever it answered), -1 otherwise.
int UPDTCccPrepareRollback();
// Asks the guest tool to shut the guests down; the outcome is only logged.
void UPDTCccShutdownGuests();

// Maps a result of UPDTCccUpgradePrepare to the update run's code: 0 for 0 and 1, 56 for 2, 58 for
// 3, 57 for anything else.
[[nodiscard]] int UPDTCccPrepareResultToError(int prepareResult);
// Stage of the update run: when the virtual machine cluster runs here and the high-availability
// cluster does not, prepares the cluster and returns 0 or the update error (56, 57, 58), logged
// as "fail to analyze ccc, error = %d". Returns 0 without doing anything otherwise.
[[nodiscard]] int UPDTVmClusterStage();
