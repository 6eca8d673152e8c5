// Entry of the updater: reads the command line, decides which request this process serves and
// serves it.
#include "updater/run/updater.h"

#include <getopt.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <iterator>

#include "core/kvfile.h"
#include "core/proc.h"
#include "core/vlog.h"
#include "core/volume.h"
#include "enclosure/fw_record.h"
#include "enclosure/fw_update.h"
#include "hardware/sysquery.h"
#include "updater/boot/bios_update.h"
#include "updater/boot/boot_install.h"
#include "updater/precheck/ccc.h"
#include "updater/precheck/precheck.h"
#include "updater/boot/factory_update.h"
#include "updater/hooks/hook_tables.h"
#include "updater/run/progress.h"
#include "updater/run/run_end.h"
#include "updater/run/run_settings.h"
#include "updater/run/staging.h"
#include "updater/run/version.h"

#ifndef UPDATER_BUILD_DATE
#define UPDATER_BUILD_DATE "0000-00-00"
#endif

namespace {

// Options by POSIX rules: the first argument that is not an option ends them (no reordering).
constexpr const char* kOptions = "+hgxspv:ir:d:a:f:b:k:l:";
constexpr const char* kInitrd = "/initrd";
constexpr const char* kNcqScript = "/usr/vexo/etc/rc.d/J30DisableNCQ.sh";
constexpr const char* kDefaultVolume = "/volume1";
constexpr const char* kDefaultLanguage = "enu";
constexpr const char* kGroupVolumeEmmc = "/tmp";

// Progress value of a rejected command line, and the exit status of a rejected request.
constexpr int kProgressBadOption = -21;
constexpr int kExitBadRequest = -1;
// Exit statuses of the update run and the single operations.
constexpr int kExitNoCurrentDir = 1;
constexpr int kExitNoUpdateDir = 3;
constexpr int kExitBootMedia = 21;
constexpr int kExitStaging = 26;
constexpr int kExitMigrationBackup = 61;
constexpr int kExitExpansion = 66;

// Files of the update directory.
constexpr const char* kManutil = "updater_manutil";
constexpr const char* kNoFlashTag = "noflashupdate";
constexpr const char* kBootLoaderScript = "uboot_do_upd.sh";
// The release's folder of expansion-unit images and tools, the SAS tool in it, and the tag left in
// the volume once every unit runs its target firmware.
constexpr const char* kExpansionImageDir = "vexo_sas_exp_fw";
constexpr const char* kSgVpd = "sg_vpd";
constexpr const char* kToolTmpSuffix = ".updt-tmp";
constexpr const char* kExpansionDoneTag = "vexo_exp_fw_updated";
// Tool archives of older releases that no longer belong on the boot partition.
constexpr std::array<const char*, 3> kObsoleteBootFiles = {"i211Tools.tgz", "i211-tools.txz",
                                                           "realtek-r8168-pg-tools.txz"};
// Seconds the run waits after the BIOS was flashed.
constexpr int kBiosSettleSeconds = 5;

constexpr const char* kSh = "/bin/sh";
constexpr const char* kCp = "/bin/cp";
constexpr const char* kRm = "/bin/rm";

constexpr std::array<std::string_view, 9> kUsage = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VexoUpgrade.tar, default to mv hda1.tgz to VexoUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

// The banner is kept scrambled in the program: the characters at even positions in one table,
// those at odd positions in another, each table with its own offset. The build year follows it.
constexpr unsigned char kEvenShift = 3;
constexpr unsigned char kOddShift = 5;

template <std::size_t N>
struct ScrambledText {
    std::array<unsigned char, (N + 1) / 2> even{};
    std::array<unsigned char, N / 2> odd{};
};

template <std::size_t N>
consteval ScrambledText<N - 1> Scramble(const char (&text)[N]) {
    ScrambledText<N - 1> s;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (i % 2 == 0) {
            s.even[i / 2] = static_cast<unsigned char>(c + kEvenShift);
        } else {
            s.odd[i / 2] = static_cast<unsigned char>(c + kOddShift);
        }
    }
    return s;
}

template <std::size_t N>
std::string Unscramble(const ScrambledText<N>& s) {
    std::string text(N, '\0');
    for (std::size_t i = 0; i < N; ++i) {
        text[i] =
            static_cast<char>(i % 2 == 0 ? s.even[i / 2] - kEvenShift : s.odd[i / 2] - kOddShift);
    }
    return text;
}

constexpr auto kBanner = Scramble("Corvanta ZEM updater, build year ");

void PrintUsage() {
    const std::string_view date = UPDATER_BUILD_DATE;
    std::printf("%s%.*s\n", Unscramble(kBanner).c_str(), 4, date.data());
    for (std::string_view line : kUsage) {
        std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
    }
    std::fflush(stdout);
}

enum class HookKind { kPost = 0, kPre = 1 };

// What the command line asked for, besides the process-wide run settings.
struct Request {
    bool isSmallUpdate = false;       // -r
    bool isMigrationBackup = false;   // -i
    bool isAlwaysDecompress = false;  // -x
    bool isFinalS = false;            // -s
    bool isPreCheck = false;          // -p
    bool isHookPre = false;           // -k pre
    bool isHookPost = false;          // -k post
    bool isDiskCheck = false;         // -d
    bool isRecoverCheck = false;      // -a
};

[[nodiscard]] bool PathExists(const char* szPath) {
    return access(szPath, F_OK) == 0;
}

[[nodiscard]] int RejectCommandLine() {
    UPDTProgressSet(UPDT_STAGE_ANALYSIS, kProgressBadOption);
    return kExitBadRequest;
}

// Changes into the folder of a single operation, which becomes the update directory.
[[nodiscard]] bool EnterOperationDir(const char* szDir) {
    UPDTCopyCut(g_updtRun.szUpdateDir, szDir);
    if (chdir(g_updtRun.szUpdateDir) != 0) {
        const int err = errno;
        VLOG_ERR("fail to chdir, errno = %d, %s", err, std::strerror(err));
        return false;
    }
    return true;
}

// -b: BIOS update alone, from the given folder.
[[nodiscard]] int RunBiosOnly(const char* szDir) {
    if (!EnterOperationDir(szDir)) return kExitNoUpdateDir;
    if (UPDTBiosUpdate() == UPDT_BIOS_FAILED) {
        VLOG_ERR("fail to upgrade BIOS");
        return kExitBootMedia;
    }
    return 0;
}

// -f: factory partition update alone, from the given folder.
[[nodiscard]] int RunFactoryOnly(const char* szDir) {
    if (!EnterOperationDir(szDir)) return kExitNoUpdateDir;
    int isRebootNeeded = 0;
    return UPDTFactoryUpdate(&isRebootNeeded);
}

// -d in a network install: the version of the system on the disk against the release in the
// volume.
[[nodiscard]] int RunDiskCheck() {
    char szDevice[32] = {};
    if (VEXODiskSysDevicePathGet(szDevice, sizeof szDevice) != 0 || UPDTRootMount(szDevice) != 0) {
        VLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        return UPDT_ERR_ROOT_MOUNT;
    }
    int result = 0;
    UPDT_SYS_INFO sys{};
    int err = 0;
    if (UPDTSysInfoGet(UPDT_ROOT_MOUNT_POINT, &sys, &err) == 0) {
        UPDT_PATCH_INFO patch{};
        if (UPDTPatchInfoGet(g_updtRun.szVolumePath, &patch, &err) != 0) {
            result = err;
        } else if (UPDTVersionGate(&sys, &patch, 1, 1, &err) != 0) {
            result = err;
        }
    }
    UPDTUmount(UPDT_ROOT_MOUNT_POINT);
    return result;
}

// -a: verification of the recovery patch under g_updtRun.szRecoverRoot.
[[nodiscard]] int RunRecoverCheck() {
    char szPatchDir[4096];
    std::snprintf(szPatchDir, sizeof szPatchDir, "%s%s", g_updtRun.szRecoverRoot,
                  UPDT_RECOVERY_DIR);
    if (VEXOBootVerifyPatch(szPatchDir) == 0) return 0;
    VLOG_ERR("fail to verify recover patch at %s", szPatchDir);
    return kExitBadRequest;
}

// -p: the pre-update check, with the program path and language of the command line.
[[nodiscard]] int RunPreCheck() {
    return UPDTPreCheck();
}

// -k pre / -k post: the version hook tables.
[[nodiscard]] int RunHooks(HookKind kind) {
    return UPDTHookRunAll(kind == HookKind::kPre ? UPDT_HOOK_KIND_PRE : UPDT_HOOK_KIND_POST);
}

// ---- The update run ----

// One update run: the request, the release record of the analysis and the state the endings use.
struct UpdateRun {
    const Request& req;
    const char* szArgv0;
    UPDT_RUN_STATE st;
    UPDT_PATCH_INFO patch{};

    [[nodiscard]] bool IsSmall() const { return req.isSmallUpdate; }
};

// A stage's outcome: go on, or end the run through the given ending.
enum class Next { kGoOn, kFail, kRollback };

[[nodiscard]] Next Fail(UpdateRun& run, int code) {
    run.st.result = code;
    return Next::kFail;
}

[[nodiscard]] Next FailRollback(UpdateRun& run, int code) {
    run.st.result = code;
    return Next::kRollback;
}

// The folder of the program, else "upd@te" of the volume; entered, and kept as absolute path.
[[nodiscard]] Next EnterUpdateDir(UpdateRun& run) {
    char szDir[256];
    UPDTCopyCut(szDir, run.szArgv0 != nullptr ? run.szArgv0 : "");
    if (char* pSlash = std::strrchr(szDir, '/'); pSlash != nullptr) {
        *pSlash = '\0';
    } else {
        std::snprintf(szDir, sizeof szDir, "%s/upd@te", g_updtRun.szVolumePath);
    }
    UPDTCopyCut(g_updtRun.szUpdateDir, szDir);
    // A program at the root of the file system leaves an empty folder name.
    const char* szEnter = g_updtRun.szUpdateDir[0] != '\0' ? g_updtRun.szUpdateDir : "/";
    if (chdir(szEnter) != 0) {
        const int err = errno;
        VLOG_ERR("fail to chdir, errno = %d, %s", err, std::strerror(err));
        return Fail(run, kExitNoUpdateDir);
    }
    char szCwd[4096];
    if (getcwd(szCwd, sizeof szCwd) != nullptr) UPDTCopyCut(g_updtRun.szUpdateDir, szCwd);
    return Next::kGoOn;
}

[[nodiscard]] Next SaveWorkingDir(UpdateRun& run) {
    if (run.st.savedDir.Save()) return Next::kGoOn;
    const int err = errno;
    VLOG_ERR("fail to open current directory. errno=%d, %s", err, std::strerror(err));
    return Fail(run, kExitNoCurrentDir);
}

[[nodiscard]] Next AnalyzeStage(UpdateRun& run) {
    if (run.IsSmall()) {
        if (UPDTSmallUpdateCheck(g_updtRun.szUpdateDir) == 0) return Next::kGoOn;
        VLOG_ERR("fail to analyze smallupdate Unique");
        return Fail(run, UPDT_ERR_MODEL_MISMATCH);
    }
    if (g_updtRun.isGroupUpdate) return Next::kGoOn;
    errno = 0;
    const int ret = UPDTUpgradeAnalyze(g_updtRun.isNetworkInstall ? 1 : 0, &run.patch);
    if (ret == 0) return Next::kGoOn;
    const int err = errno;
    VLOG_ERR("fail to analyze, error = %d, %s", ret, std::strerror(err));
    return Fail(run, ret);
}

[[nodiscard]] Next VmClusterStage(UpdateRun& run) {
    const int ret = UPDTVmClusterStage();
    return ret == 0 ? Next::kGoOn : Fail(run, ret);
}

// The release's optional maintenance program; its failure does not end the run.
void MaintenanceStage() {
    if (!PathExists(kManutil)) return;
    VLOG_ERR("%s exist, execute %s", kManutil, kManutil);
    const std::string path = std::string(g_updtRun.szUpdateDir) + "/" + kManutil;
    if (VLIBCExecl(path.c_str(), VLIBC_FORK_TOOL_CWD, g_updtRun.szUpdateDir, g_updtRun.szVolumePath,
                   nullptr) != 0) {
        VLOG_ERR("Fail to execute %s", path.c_str());
    }
}

// The release's boot loader script: only a shell that cannot be started counts as a failure.
[[nodiscard]] Next BootLoaderScript(UpdateRun& run) {
    constexpr const char* kFunc = "VEXORedBootUpdCheckAndApply";
    if (!PathExists(kBootLoaderScript)) {
        vexo::log::Fn(LOG_ERR, kFunc, __LINE__, "Skip bootloader update, no %s exists",
                      kBootLoaderScript);
        return Next::kGoOn;
    }
    const int ret = g_updtRun.isGroupUpdate
                        ? VLIBCExecl(kSh, VLIBC_FORK_TOOL_CWD, kBootLoaderScript, "-g", nullptr)
                        : VLIBCExecl(kSh, VLIBC_FORK_TOOL_CWD, kBootLoaderScript, nullptr);
    if (ret >= 0) return Next::kGoOn;
    char szCommand[1024];
    std::snprintf(szCommand, sizeof szCommand,
                  g_updtRun.isGroupUpdate ? "/bin/sh %s -g" : "/bin/sh %s", kBootLoaderScript);
    char szLine[1200];
    std::snprintf(szLine, sizeof szLine, "%s(%d):Execute %s Error", kFunc, __LINE__, szCommand);
    vexo::log::Line(LOG_ERR, szLine);
    VLOG_ERR("fail to check if the uboot update is needed");
    return Fail(run, UPDT_ERR_BOOT_TABLE);
}

// Factory partition, the special factory update of a group update, and the BIOS.
[[nodiscard]] Next FactoryAndBios(UpdateRun& run) {
    UPDTProgressSet(UPDT_STAGE_FLASH, 80);
    int isRebootNeeded = 0;
    if (UPDTFactoryUpdate(&isRebootNeeded) != 0) {
        VLOG_ERR("fail to upgrade factory partition");
        return FailRollback(run, kExitBootMedia);
    }
    if (UPDTFactorySpecialUpdateRequested() && UPDTFactorySpecialUpdate() != 0) {
        return FailRollback(run, kExitBootMedia);
    }
    const int bios = UPDTBiosUpdate();
    if (bios == UPDT_BIOS_FAILED) {
        VLOG_ERR("fail to upgrade BIOS");
        return FailRollback(run, kExitBootMedia);
    }
    if (bios == UPDT_BIOS_FLASHED) {
        UPDTProgressSet(UPDT_STAGE_FLASH, 90);
        sleep(kBiosSettleSeconds);
    }
    UPDTProgressSet(UPDT_STAGE_FLASH, 100);
    return Next::kGoOn;
}

[[nodiscard]] Next BootMediaStage(UpdateRun& run) {
    if (PathExists(kNoFlashTag)) {
        VLOG_ERR("==== Skip flash update ====");
        run.st.isFlashSkipped = true;
        return Next::kGoOn;
    }
    VLOG_ERR("==== Start flash update ====");
    VLOG_ERR("This is X86 platform");
    for (const char* szName : kObsoleteBootFiles) {
        if (UPDTBootFileRemove(szName) == -1) return Fail(run, kExitBootMedia);
    }
    std::copy(std::begin(UPDTBootTable), std::end(UPDTBootTable), run.st.bootTable);
    VLOG_ERR("The VexoBoot partitions exist.");

    if (const Next next = SaveWorkingDir(run); next != Next::kGoOn) return next;
    if (const Next next = EnterUpdateDir(run); next != Next::kGoOn) return next;

    UPDTProgressSet(UPDT_STAGE_ANALYSIS, 10);
    UPDTProgressSet(UPDT_STAGE_FLASH, 0);
    run.st.stage = UPDT_STAGE_FLASH;

    if (const Next next = BootLoaderScript(run); next != Next::kGoOn) return next;

    int isRollback = 0;
    const int ret =
        UPDTBootInstallRun(run.st.bootTable, UPDT_BOOT_TABLE_ROWS, run.IsSmall() ? 1 : 0,
                           g_updtRun.isGroupUpdate ? 1 : 0, &isRollback);
    if (ret != 0) return isRollback != 0 ? FailRollback(run, ret) : Fail(run, ret);

    if (const Next next = FactoryAndBios(run); next != Next::kGoOn) return next;
    VLOG_ERR("==== Finish flash update ====");
    run.st.isFlashSkipped = false;
    return Next::kGoOn;
}

// Expansion units of SAS models (not in a small update): every unit brought to its model's
// target firmware; a unit that failed in this run, or a walk that may have missed one, fails it.
[[nodiscard]] Next ExpansionStage(UpdateRun& run) {
    if (VLIBCConfSupportSas() != 1 || run.IsSmall()) return Next::kGoOn;
    if (!PathExists(VEXO_SG_VPD)) {
        char szSource[4096];
        std::snprintf(szSource, sizeof szSource, "%s/%s/%s", g_updtRun.szUpdateDir,
                      kExpansionImageDir, kSgVpd);
        // Copied beside its place and renamed into it, so that a copy cut short never leaves a
        // partial tool that a later run would take for whole.
        const std::string temporary = std::string(VEXO_SG_VPD) + kToolTmpSuffix;
        (void)::unlink(temporary.c_str());
        if (VLIBCExecl(kCp, VLIBC_FORK_TOOL, "-f", szSource, temporary.c_str(), nullptr) != 0 ||
            ::rename(temporary.c_str(), VEXO_SG_VPD) != 0) {
            VLOG_ERR("Failed to copy %s to %s", szSource, VEXO_SG_VPD);
            (void)::unlink(temporary.c_str());
            return FailRollback(run, kExitExpansion);
        }
    }
    const std::string imageDir = std::string(g_updtRun.szUpdateDir) + "/" + kExpansionImageDir;
    ENC_FW_UPDATE_RESULT result{};
    if (VEXOEnclosureFirmwareAutoUpdateAll(imageDir.c_str(), &result) != 0) {
        VLOG_ERR("Internal function error when updating enclosure's firmware");
        return FailRollback(run, kExitExpansion);
    }
    // Judged on the units of this run: a unit that failed now fails the stage whether or not the
    // fail list could record it, and sections left from earlier runs of units not seen now do
    // not. A walk over an incomplete enclosure list may have missed a unit.
    bool isFailed = false;
    if (result.nFailed > 0) {
        VLOG_ERR("List of update failed expansions is found");
        isFailed = true;
    }
    if (result.isIncomplete != 0) {
        VLOG_ERR("Enclosure list is incomplete, not every expansion unit could be checked");
        isFailed = true;
    }
    if (isFailed) return FailRollback(run, kExitExpansion);
    const std::string tag = std::string(g_updtRun.szVolumePath) + "/" + kExpansionDoneTag;
    VLOG_ERR("Create a file tag: %s", tag.c_str());
    if (VLIBCFileTouch(tag.c_str()) != 0) {
        VLOG_ERR("Fail to touch file for indicating firmware has been updated");
        return FailRollback(run, kExitExpansion);
    }
    return Next::kGoOn;
}

// Copies the release's SAS tool folder onto the volume; failures stay log entries.
void ToolCopy() {
    const std::string source = std::string(g_updtRun.szUpdateDir) + "/" + UPDT_PATCH_SAS_TOOL;
    if (!PathExists(source.c_str())) return;
    const std::string target = std::string(g_updtRun.szVolumePath) + "/" + UPDT_STAGED_SAS_TOOL;
    if (PathExists(target.c_str()) &&
        VLIBCExecl(kRm, VLIBC_FORK_TOOL, "-rf", target.c_str(), nullptr) != 0) {
        VLOG_ERR("remove %s fail [%m]", target.c_str());
    }
    if (const int ret =
            VLIBCExecl(kCp, VLIBC_FORK_TOOL, "-rf", source.c_str(), target.c_str(), nullptr);
        ret != 0) {
        const std::string command = "/bin/cp -rf " + source + " " + target;
        UPDTExecuteFailureLog(command.c_str(), ret);
        VLOG_ERR("%s fail.", command.c_str());
    }
}

// Migration backup and payload staging; with the tool copy of small and group updates.
[[nodiscard]] Next StagingStage(UpdateRun& run) {
    if (g_updtRun.isGroupUpdate) {
        if (run.IsSmall()) ToolCopy();
        return Next::kGoOn;
    }
    if ((run.req.isMigrationBackup || !run.IsSmall()) && VLIBCConfIsUsbStation() != 1) {
        if (UPDTRecoveryPatchBackup() != 0 && VLIBCConfSupportDualHead() == 1) {
            VLOG_ERR("Failed to backup image");
            return FailRollback(run, kExitMigrationBackup);
        }
    }
    if (run.IsSmall()) {
        ToolCopy();
        return Next::kGoOn;
    }
    if (UPDTPayloadStage(&run.patch, run.req.isAlwaysDecompress ? 1 : 0) < 0) {
        VLOG_ERR("Fail to move/extract hda1 and packages!!");
        return FailRollback(run, kExitStaging);
    }
    return Next::kGoOn;
}

// Walks the stages in their order; the first that does not go on chooses the ending.
[[nodiscard]] int RunUpdate(const Request& req, const char* szArgv0) {
    UpdateRun run{.req = req, .szArgv0 = szArgv0, .st = {}};
    run.st.isFinalS = req.isFinalS;

    const auto walk = [&run]() -> Next {
        if (const Next n = SaveWorkingDir(run); n != Next::kGoOn) return n;
        if (const Next n = EnterUpdateDir(run); n != Next::kGoOn) return n;
        if (const Next n = AnalyzeStage(run); n != Next::kGoOn) return n;
        if (const Next n = VmClusterStage(run); n != Next::kGoOn) return n;
        MaintenanceStage();
        if (const Next n = BootMediaStage(run); n != Next::kGoOn) return n;
        if (const Next n = ExpansionStage(run); n != Next::kGoOn) return n;
        UPDTProgressSet(UPDT_STAGE_COPY, 0);
        run.st.stage = UPDT_STAGE_COPY;
        return StagingStage(run);
    };
    switch (walk()) {
        case Next::kGoOn:
            return UPDTRunSucceed(run.st);
        case Next::kRollback:
            return UPDTRunRollback(run.st);
        case Next::kFail:
            break;
    }
    return UPDTRunFail(run.st);
}

// In a network install an optional script of the installer turns NCQ off before the disks are
// touched; its outcome changes nothing else.
void DisableNcq() {
    if (!PathExists(kNcqScript)) return;
    const std::string command = std::string("/bin/sh ") + kNcqScript;
    if (std::system(command.c_str()) == 0) VLOG_ERR("Disable NCQ done");
}

}  // namespace

int UPDTMain(int argc, char** argv) {
    // The caller may have left SIGCHLD ignored, which the program inherits across exec: children
    // would then be reaped by the system and no exit status of theirs could be read.
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGCHLD, &sa, nullptr);

    VLOG_ERR("Start of the updater...");
    UPDTLogWrite("Start of the update...");
    g_updtRun.isEmmcBoot = VLIBCConfKeyIsYes("support_emmc_boot") == 1;
    UPDTCopyCut(g_updtRun.szVolumePath, kDefaultVolume);
    UPDTCopyCut(g_updtRun.szLanguage, kDefaultLanguage);

    Request req;
    int opt;
    while ((opt = getopt(argc, argv, kOptions)) != -1) {
        switch (opt) {
            case 'h':
                PrintUsage();
                return 0;
            case 'g':
                g_updtRun.isGroupUpdate = true;
                if (g_updtRun.isEmmcBoot) UPDTCopyCut(g_updtRun.szVolumePath, kGroupVolumeEmmc);
                break;
            case 'x':
                req.isAlwaysDecompress = true;
                break;
            case 's':
                req.isFinalS = true;
                break;
            case 'p':
                req.isPreCheck = true;
                if (argc > 0 && argv[0] != nullptr) UPDTCopyCut(g_updtRun.szProgramPath, argv[0]);
                break;
            case 'v':
                UPDTCopyCut(g_updtRun.szVolumePath, optarg);
                break;
            case 'i':
                req.isMigrationBackup = true;
                break;
            case 'r':
                req.isSmallUpdate = true;
                UPDTCopyCut(g_updtRun.szVolumePath, optarg);
                break;
            case 'd':
                req.isDiskCheck = true;
                UPDTCopyCut(g_updtRun.szVolumePath, optarg);
                break;
            case 'a':
                req.isRecoverCheck = true;
                UPDTCopyCut(g_updtRun.szRecoverRoot, optarg);
                break;
            case 'f':
                return RunFactoryOnly(optarg);
            case 'b':
                return RunBiosOnly(optarg);
            case 'k':
                if (std::strcmp(optarg, "pre") == 0) {
                    req.isHookPre = true;
                } else if (std::strcmp(optarg, "post") == 0) {
                    req.isHookPost = true;
                } else {
                    VLOG_ERR("updater: invalid option for -k [pre/post]");
                    return RejectCommandLine();
                }
                break;
            case 'l':
                if (optarg[0] != '\0') UPDTCopyCut(g_updtRun.szLanguage, optarg);
                break;
            default:
                VLOG_ERR("updater: invalid option [%c]", opt);
                return RejectCommandLine();
        }
    }

    g_updtRun.isNetworkInstall = !PathExists(kInitrd);
    if (g_updtRun.isNetworkInstall) DisableNcq();

    if (req.isDiskCheck) {
        if (!g_updtRun.isNetworkInstall) {
            VLOG_ERR("Bad parameters: is network install: %d", g_updtRun.isNetworkInstall ? 1 : 0);
            return kExitBadRequest;
        }
        return RunDiskCheck();
    }
    if (req.isRecoverCheck) return RunRecoverCheck();

    // The installer has no pre-check and no hooks to run: there they fall through to the run.
    if (!g_updtRun.isNetworkInstall) {
        if (req.isPreCheck) return RunPreCheck();
        if (req.isHookPre) return RunHooks(HookKind::kPre);
        if (req.isHookPost) return RunHooks(HookKind::kPost);
    }
    return RunUpdate(req, argc > 0 ? argv[0] : nullptr);
}
