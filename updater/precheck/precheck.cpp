// The pre-update check run: skipped on the passive node of a cluster; otherwise the hard rules in
// order (the first that blocks ends the run), then the soft rules, whose paragraphs are joined into
// the verdict for the user.
#define VLOG_SOURCE "updater_util"

#include "updater/precheck/precheck.h"

#include <libgen.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/vlog.h"
#include "core/volume.h"
#include "ha/ha.h"
#include "updater/precheck/ccc.h"
#include "updater/run/run_settings.h"

namespace updt::precheck {

namespace {

constexpr std::size_t kReasonMax = 8192;
constexpr std::size_t kLeadingNoteMax = 1024;
constexpr std::size_t kStringsPathMax = 1024;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// The soft paragraphs by slot, filled while the soft rules run.
struct Slots {
    std::string driveFirmware;
    std::string expansionFirmware;
    std::string packages;
    std::string fullVolume;
    std::string documentSuite;
    std::string vmCluster;

    // Joined in the order the user reads them, which is not the order the rules run in.
    [[nodiscard]] std::string Reason() const {
        std::string reason = expansionFirmware + packages + fullVolume + documentSuite +
                             driveFirmware + vmCluster;
        if (reason.size() >= kReasonMax) reason.resize(kReasonMax - 1);
        return reason;
    }
};

using HardRule = Hard (*)(const Context&);

// The hard rules in the order they run; a rule whose condition does not hold passes at once.
[[nodiscard]] Hard RunHardRules(const Context& ctx) {
    const bool isHaRunning = VEXOHAIsRunning() == 1;
    struct Row {
        bool applies;
        HardRule rule;
    };
    const std::array<Row, 8> rows = {{
        {UPDTCccIsEnabled() == 1, CheckVmClusterHard},
        {true, CheckMinimumVersion},
        {true, CheckLunVolumeSpace},
        {isHaRunning, CheckDirectoryServerWithCluster},
        {isHaRunning, CheckClusterPackages},
        {true, CheckDisasterRecovery},
        {true, CheckContainerInstances},
        {true, CheckVideoPackage},
    }};
    for (const Row& row : rows) {
        if (row.applies && row.rule(ctx) == Hard::kStop) return Hard::kStop;
    }
    return Hard::kPass;
}

// The soft rules and the closing verdict; 0 when there is nothing to tell the user.
[[nodiscard]] int RunSoftRules(const Context& ctx) {
    // The soft part keeps a copy of the program path of its own.
    CString path(::strdup(g_updtRun.szProgramPath));
    if (!path) {
        VLOG_ERR("Failed to strdup, err=%m");
        VLOG_ERR("soft check failed");
        return UPDT_PRECHECK_INFORM;
    }
    Slots slots;
    if (!CheckPackages(ctx, slots.packages)) {
        VLOG_ERR("soft check failed");
        return UPDT_PRECHECK_INFORM;
    }
    UPDT_PATCH_INFO patch{};
    int err = 0;
    if (UPDTPatchInfoGet(ctx.dir.c_str(), &patch, &err) != 0) {
        VLOG_ERR("Failed to get patch info, errorNum = %d", err);
        VLOG_ERR("soft check failed");
        return UPDT_PRECHECK_INFORM;
    }
    if (!CheckPackageSizeFullVolume(ctx, patch, slots.fullVolume)) {
        VLOG_ERR("soft check failed");
        return UPDT_PRECHECK_INFORM;
    }
    slots.documentSuite = CheckDocumentSuite(ctx);
    if (UPDTCccIsEnabled() == 1) slots.vmCluster = CheckVmClusterSoft(ctx);
    RefreshDiskCompatibilityDb(ctx);
    slots.driveFirmware = CheckDriveFirmware(ctx, patch);
    if (VLIBCConfSupportSas() == 1) slots.expansionFirmware = CheckExpansionFirmware(ctx);

    const std::string reason = slots.Reason();
    SetResult("leading_note", Text(ctx, "must_read_description_short", kLeadingNoteMax));
    SetResult("can_continue", "yes");
    SetResult("reason", reason);
    if (reason.empty()) return 0;
    VLOG_ERR("Inform user or block update flow");
    return UPDT_PRECHECK_INFORM;
}

}  // namespace

}  // namespace updt::precheck

int UPDTPreCheck() {
    using namespace updt::precheck;
    // The check belongs to the active node; the passive one leaves everything as it is.
    if (VEXOHAIsRunning() == 1 && VEXOHAIsActiveNode() != 1) return 0;

    CString dirCopy(::strdup(g_updtRun.szProgramPath));
    CString pathCopy(::strdup(g_updtRun.szProgramPath));
    if (!dirCopy || !pathCopy) {
        VLOG_ERR("Failed to strdup, err=%m");
        return UPDT_PRECHECK_INFORM;
    }
    Context ctx;
    ctx.dir = ::dirname(dirCopy.get());
    ctx.strings = ctx.dir + "/texts/" + g_updtRun.szLanguage + "/strings";
    if (ctx.strings.size() >= kStringsPathMax) ctx.strings.resize(kStringsPathMax - 1);

    // A verdict of an earlier run must never pass for this one.
    ::unlink(UPDT_PRECHECK_RESULT);
    if (VLIBCFileIsRegular(ctx.strings.c_str()) != 1) {
        VLOG_ERR("Failed to get strings! %s" VLIBC_ERR_FMT, ctx.strings.c_str(), VLIBC_ERR_ARGS);
        return UPDT_PRECHECK_INFORM;
    }
    if (RunHardRules(ctx) == Hard::kStop) return UPDT_PRECHECK_INFORM;
    return RunSoftRules(ctx);
}
