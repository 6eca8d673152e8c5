// Entry of the updater: reads the command line, decides which request this process serves and
// serves it.
#include "updater/updater.h"

#include <getopt.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/vlog.h"
#include "core/volume.h"
#include "updater/progress.h"
#include "updater/run_settings.h"

#ifndef UPDATER_BUILD_DATE
#define UPDATER_BUILD_DATE "0000-00-00"
#endif

namespace {

constexpr const char* kOptions = "hgxspv:ir:d:a:f:b:k:l:";
constexpr const char* kInitrd = "/initrd";
constexpr const char* kNcqScript = "/usr/vexo/etc/rc.d/J30DisableNCQ.sh";
constexpr const char* kDefaultVolume = "/volume1";
constexpr const char* kDefaultLanguage = "enu";
constexpr const char* kGroupVolumeEmmc = "/tmp";

// Progress value of a rejected command line, and the exit status of a rejected request.
constexpr int kProgressBadOption = -21;
constexpr int kExitBadRequest = -1;
// Exit status of a request this build cannot serve.
constexpr int kExitNotAvailable = -1;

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

// A request of the command line that this build does not serve: it ends the process with a
// failure status and leaves the system untouched.
[[nodiscard]] int NotAvailable(const char* szWhat) {
    VLOG_ERR("updater: %s is not available in this build", szWhat);
    return kExitNotAvailable;
}

[[nodiscard]] int RejectCommandLine() {
    UPDTProgressSet(UPDT_STAGE_ANALYSIS, kProgressBadOption);
    return kExitBadRequest;
}

// -b: BIOS update alone, from the given folder.
[[nodiscard]] int RunBiosOnly(const char* /*szDir*/) {
    return NotAvailable("-b");
}

// -f: factory partition update alone, from the given folder.
[[nodiscard]] int RunFactoryOnly(const char* /*szDir*/) {
    return NotAvailable("-f");
}

// -d in a network install: the version of the system on the disk against the release.
[[nodiscard]] int RunDiskCheck() {
    return NotAvailable("-d");
}

// -a: verification of the recovery patch under g_updtRun.szRecoverRoot.
[[nodiscard]] int RunRecoverCheck() {
    return NotAvailable("-a");
}

// -p: the pre-update check.
[[nodiscard]] int RunPreCheck() {
    return NotAvailable("-p");
}

// -k pre / -k post: the version hook tables.
[[nodiscard]] int RunHooks(HookKind kind) {
    return NotAvailable(kind == HookKind::kPre ? "-k pre" : "-k post");
}

// The update run.
[[nodiscard]] int RunUpdate(const Request& /*req*/) {
    return NotAvailable("the update run");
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
    return RunUpdate(req);
}
