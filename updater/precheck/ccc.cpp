// Virtual machine cluster upgrade checks, preparation and rollback. The cluster tools are started
// from their paths with an argument vector; their exit statuses carry the answers.
#include "updater/precheck/ccc.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/proc.h"
#include "core/root_file.h"
#include "core/vlog.h"
#include "ha/ha.h"
#include "updater/run/version.h"

namespace {

// Answers of the cluster tool.
constexpr int kToolTooOld = 255;  // option unknown to the installed package (or tool not started)
constexpr int kSizeUnknown = 0;
constexpr int kSingleHost = 1;
constexpr int kAllVmStopped = 0;
constexpr int kClusterUnhealthy = 1;
constexpr int kVmRunning = 2;

// Prepare results that callers take as success.
constexpr int kPrepareDone = 0;
constexpr int kPrepareAlreadyUpgrading = 1;
// Prepare result when no prepare tool could be run.
constexpr int kPrepareNoTool = 4;

constexpr int kBuildNumberSize = 64;
constexpr int kSmallFixSize = 16;
constexpr int kRecordValueSize = 32;

// Effective ids saved by ENTERCriticalSection for LEAVECriticalSection.
struct CRITICAL_SECTION_IDS {
    uid_t euid;
    gid_t egid;
};

// Sets one effective id ("resuid" or "resgid") and logs the change to the authentication facility.
bool SetEffectiveId(bool isUser, unsigned id) {
    const char* szWhich = isUser ? "resuid" : "resgid";
    const int ret = isUser ? ::setresuid(static_cast<uid_t>(-1), id, static_cast<uid_t>(-1))
                           : ::setresgid(static_cast<gid_t>(-1), id, static_cast<gid_t>(-1));
    if (ret == 0) {
        VLOG(LOG_AUTH | LOG_INFO, "WARNING: set%s(%d, %d, %d)", szWhich, -1, static_cast<int>(id),
             -1);
        return true;
    }
    VLOG(LOG_AUTH | LOG_ERR, "ERROR: set%s(%d, %d, %d) [%s]", szWhich, -1, static_cast<int>(id), -1,
         std::strerror(errno));
    return false;
}

// Takes root's effective ids for a file access, keeping the real and saved ids.
void ENTERCriticalSection(CRITICAL_SECTION_IDS& saved) {
    saved.euid = ::geteuid();
    saved.egid = ::getegid();
    bool ok = true;
    if (saved.egid != 0) ok = SetEffectiveId(false, 0);
    if (ok && saved.euid != 0) ok = SetEffectiveId(true, 0);
    if (!ok) VLOG(LOG_AUTH | LOG_ERR, "ERROR: ENTERCriticalSection");
    errno = ok ? 0 : 1;
}

// Gives back the effective ids saved by ENTERCriticalSection. The group can only be changed while
// the effective user is root, so the user goes back last.
void LEAVECriticalSection(const CRITICAL_SECTION_IDS& saved) {
    bool ok = true;
    if (::geteuid() != saved.euid) ok = SetEffectiveId(true, 0) && ok;
    if (::getegid() != saved.egid) ok = SetEffectiveId(false, saved.egid) && ok;
    if (::geteuid() != saved.euid) ok = SetEffectiveId(true, saved.euid) && ok;
    if (!ok) VLOG(LOG_AUTH | LOG_ERR, "ERROR: LEAVECriticalSection");
    errno = ok ? 0 : 1;
}

// Root's effective ids for the lifetime of the object.
class CriticalSection {
  public:
    CriticalSection() { ENTERCriticalSection(saved_); }
    ~CriticalSection() { LEAVECriticalSection(saved_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

  private:
    CRITICAL_SECTION_IDS saved_{};
};

[[nodiscard]] bool Exists(const char* szPath) {
    return VLIBCFileIsRegular(szPath) == 1;
}

// The test aids (the force marker and the override file) live in "/tmp", where any user can
// create a name: they count only as files of root's alone, anything else there is ignored.
[[nodiscard]] bool IsTestAid(const char* szPath) {
    const vexo::RootFileState state = vexo::ProbeRootOwnedFile(szPath);
    if (state == vexo::RootFileState::kUntrusted)
        VLOG_ERR("Ignored %s: not a file of root's alone", szPath);
    return state == vexo::RootFileState::kTrusted;
}

[[nodiscard]] bool IsForcedIncompatible() {
    return IsTestAid(UPDT_CCC_FORCE_MARKER);
}

// A number of a settings file, read base 10 into a signed 32-bit value.
[[nodiscard]] int32_t ParseNumber(const char* szValue) {
    return static_cast<int32_t>(std::strtol(szValue, nullptr, 10));
}

// Runs a package tool with at most one option and returns its exit status (255 when it could not
// be started, negative when it could not be waited for).
[[nodiscard]] int RunTool(const char* szPath, const char* szOption = nullptr) {
    return VLIBCExec(szPath, szOption, nullptr, nullptr, nullptr);
}

struct COMPAT_RECORD {
    int32_t vernum;   // lowest running build that joins the cluster without preparation
    int32_t critnum;  // lowest small-fix number within that build
};

// The compatibility record: the override file's when it holds both keys, else the built-in one.
[[nodiscard]] COMPAT_RECORD CompatRecordGet() {
    COMPAT_RECORD record{UPDT_CCC_VERNUM_COMPATIBLE, UPDT_CCC_CRITNUM_COMPATIBLE};
    if (!IsTestAid(UPDT_CCC_RECORD_OVERRIDE)) return record;
    char szVernum[kRecordValueSize] = "";
    char szCritnum[kRecordValueSize] = "";
    if (VLIBCFileGetKeyValue(UPDT_CCC_RECORD_OVERRIDE, "vernum_compatible", szVernum,
                             sizeof szVernum, 0) <= 0 ||
        VLIBCFileGetKeyValue(UPDT_CCC_RECORD_OVERRIDE, "critnum_compatible", szCritnum,
                             sizeof szCritnum, 0) <= 0) {
        return record;
    }
    record.vernum = ParseNumber(szVernum);
    record.critnum = ParseNumber(szCritnum);
    VLOG_ERR("use compatibility.record.overwrite.qc %d:%d", record.vernum, record.critnum);
    return record;
}

// The answer of the comparison as the checks and the preparation see it: the force marker turns
// every answer into "incompatible".
[[nodiscard]] int EffectiveCompatibility() {
    const int compare = UPDTCccCompareVersion();
    return IsForcedIncompatible() ? UPDT_CCC_INCOMPATIBLE : compare;
}

}  // namespace

int UPDTCccIsEnabled() {
    const CriticalSection root;
    return VLIBCFileCheckKeyValue(UPDT_CCC_INFO_FILE, "runccc", "yes", 0) == 1 ? 1 : 0;
}

int UPDTCccIsUpgrading() {
    const CriticalSection root;
    return Exists(UPDT_CCC_UPGRADING_MARKER) ? 1 : 0;
}

int UPDTCccCompareVersion() {
    char szBuild[kBuildNumberSize] = "";
    if (VLIBCFileGetKeyValue(UPDT_SYS_VERSION_FILE, "buildnumber", szBuild, sizeof szBuild, 0) <=
        0) {
        VLOG_ERR("Get buildnumber fail" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return UPDT_CCC_UNREADABLE;
    }
    const int32_t build = ParseNumber(szBuild);

    char szSmallFix[kSmallFixSize] = "";
    int32_t smallFix = 0;
    if (VLIBCFileGetKeyValue(UPDT_SYS_VERSION_FILE, "smallfixnumber", szSmallFix, sizeof szSmallFix,
                             0) <= 0) {
        VLOG_ERR("Get smallfixnumber fail" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    } else {
        smallFix = ParseNumber(szSmallFix);
    }

    const COMPAT_RECORD record = CompatRecordGet();
    if (build < record.vernum) return UPDT_CCC_INCOMPATIBLE;
    if (build == record.vernum && smallFix < record.critnum) return UPDT_CCC_INCOMPATIBLE;
    return UPDT_CCC_COMPATIBLE;
}

namespace {

// Start of both checks: nothing to check while an incompatible upgrade is already under way or
// when the new release is compatible (0); -1 when the versions cannot be compared. Empty when the
// release is incompatible and the cluster has to be looked at.
[[nodiscard]] std::optional<int> CheckNeeded(const char* szCheck) {
    if (UPDTCccIsUpgrading()) {
        VLOG_ERR("Cluster is already under incompatible upgrading during %s", szCheck);
        return 0;
    }
    const int compare = EffectiveCompatibility();
    if (compare == UPDT_CCC_COMPATIBLE) return 0;
    if (compare != UPDT_CCC_INCOMPATIBLE) {
        VLOG_ERR("Failed to check compatible version [%d]", compare);
        return -1;
    }
    return std::nullopt;
}

}  // namespace

int UPDTCccHardCheck() {
    VLOG_ERR("CCC host upgrade pre-hardchecking...");
    if (const auto done = CheckNeeded("pre-hardcheck")) return *done;
    VLOG_ERR("New version ZEM is INCOMPATIBLE");

    if (Exists(UPDT_CCC_TOOL)) {
        const int size = RunTool(UPDT_CCC_TOOL, "--cluster-size");
        if (size == kSingleHost) return 0;
        if (size == kToolTooOld) {
            VLOG_ERR("Old package version, skip check cluster size");
            return 0;
        }
        if (size == kSizeUnknown) {
            VLOG_ERR("Failed to check cluster size");
            return -1;
        }
        VLOG_ERR("Cluster has %d member, need to check all vm stop", size);
    }

    if (!Exists(UPDT_CCC_TOOL)) return -1;
    const int stop = RunTool(UPDT_CCC_TOOL, "--is-all-vm-stop-in-cluster");
    switch (stop) {
        case kAllVmStopped:
            return 0;
        case kClusterUnhealthy:
            VLOG_ERR("Cluster is not health during precheck");
            return 1;
        case kVmRunning:
            VLOG_ERR("Some vm are still running during precheck");
            return 2;
        case kToolTooOld:
            VLOG_ERR("Old package version, skip check all vm stop");
            return 0;
        default:
            VLOG_ERR("Unknown error %d during precheck vm stop", stop);
            return -1;
    }
}

int UPDTCccSoftCheck() {
    VLOG_ERR("CCC host upgrade pre-softchecking...");
    if (const auto done = CheckNeeded("pre-softcheck")) return *done;

    if (!Exists(UPDT_CCC_TOOL)) return -1;
    const int size = RunTool(UPDT_CCC_TOOL, "--cluster-size");
    if (size == kSingleHost) return 0;
    if (size == kToolTooOld) {
        VLOG_ERR("Old package version, skip softcheck cluster size");
        return -1;
    }
    if (size == kSizeUnknown) {
        VLOG_ERR("Failed to softcheck cluster size");
        return 1;
    }
    VLOG_ERR("Cluster has %d member, need to softcheck", size);
    return 1;
}

int UPDTCccUpgradePrepare() {
    VLOG_ERR("CCC host upgrade preparing...");
    if (UPDTCccIsUpgrading()) {
        VLOG_ERR("Cluster is already under incompatible upgrading...");
        return kPrepareAlreadyUpgrading;
    }

    const int compare = EffectiveCompatibility();
    if (compare == UPDT_CCC_COMPATIBLE) {
        VLOG_ERR("New version ZEM is compatible with current cluster");
        UPDTCccShutdownGuests();
        return kPrepareDone;
    }
    if (compare != UPDT_CCC_INCOMPATIBLE) {
        VLOG_ERR("Failed to check compatible version");
        return -1;
    }
    VLOG_ERR("New version ZEM is INCOMPATIBLE");

    if (Exists(UPDT_CCC_TOOL)) {
        const int size = RunTool(UPDT_CCC_TOOL, "--cluster-size");
        if (size == kSingleHost) {
            VLOG_ERR("New version ZEM is incompatible but is in single host mode");
            UPDTCccShutdownGuests();
            return kPrepareDone;
        }
        if (size == kToolTooOld) {
            VLOG_ERR("Old package version, skip check cluster size");
        } else if (size == kSizeUnknown) {
            VLOG_ERR("Failed to check cluster size");
            return -1;
        } else {
            VLOG_ERR("Cluster has %d member, need to do upgrade prepare", size);
        }
    }

    // The dedicated prepare tools take no option; the cluster tool needs one.
    const char* szPath = nullptr;
    const char* szOption = nullptr;
    if (Exists(UPDT_CCC_PREPARE_TOOL_SYSTEM)) {
        szPath = UPDT_CCC_PREPARE_TOOL_SYSTEM;
    } else if (Exists(UPDT_CCC_PREPARE_TOOL_PACKAGE)) {
        szPath = UPDT_CCC_PREPARE_TOOL_PACKAGE;
    } else if (Exists(UPDT_CCC_TOOL)) {
        szPath = UPDT_CCC_TOOL;
        szOption = "--zem-upgrade-prepare";
    } else {
        VLOG_ERR("Failed to find upgrade prepare binary");
        VLOG_ERR("CCC upgrade prepare failed");
        return kPrepareNoTool;
    }

    const int status = RunTool(szPath, szOption);
    if (status < 0) {
        VLOG_ERR("CCC upgrade prepare failed");
        return kPrepareNoTool;
    }
    if (status == 0) {
        VLOG_ERR("CCC upgrade prepare success");
        return kPrepareDone;
    }
    VLOG_ERR("CCC upgrade prepare result[%d]", status);
    // The tool's own 1 is a failure; passed on as it is, it would read as "already upgrading",
    // which the callers take as success.
    return status == kPrepareAlreadyUpgrading ? -1 : status;
}

void UPDTCccShutdownGuests() {
    VLOG_ERR("Start to shutdown guests before upgrading");
    if (!Exists(UPDT_CCC_GUEST_TOOL)) {
        VLOG_ERR("Failed to exec /var/packages/Guestara/target/bin/vexocccguest, file not exist");
        return;
    }
    if (RunTool(UPDT_CCC_GUEST_TOOL, "-S") < 0) {
        VLOG_ERR("Failed to shutdown guests before upgrading");
    }
}

int UPDTCccPrepareRollback() {
    if (!Exists(UPDT_CCC_TOOL)) {
        VLOG_ERR("Failed to exec %s, file not exist", UPDT_CCC_TOOL);
        return -1;
    }
    const int status = RunTool(UPDT_CCC_TOOL, "--zem-upgrade-prepare-rollback");
    if (status < 0) {
        VLOG_ERR("CCC upgrade prepare rollback failed");
        return -1;
    }
    VLOG_ERR("CCC upgrade prepare rollback result[%d]", status);
    return 0;
}

int UPDTCccPrepareResultToError(int prepareResult) {
    switch (prepareResult) {
        case kPrepareDone:
        case kPrepareAlreadyUpgrading:
            return 0;
        case 2:
            return UPDT_ERR_CCC_VM_RUNNING;
        case 3:
            return UPDT_ERR_CCC_PREPARE;
        default:
            return UPDT_ERR_CCC_OTHER;
    }
}

int UPDTVmClusterStage() {
    if (!UPDTCccIsEnabled() || VEXOHAIsRunning()) return 0;
    const int error = UPDTCccPrepareResultToError(UPDTCccUpgradePrepare());
    if (error != 0) {
        // A line of the update run, under its source name.
        ::vexo::log::At(LOG_ERR, "updater", __LINE__, "fail to analyze ccc, error = %d", error);
    }
    return error;
}
