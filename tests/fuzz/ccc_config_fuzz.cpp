// The virtual machine cluster's compatibility check: the running VERSION and the compatibility
// record's override are made from the input, the cluster tool is a stand-in whose exit statuses
// the input chooses, and the comparison and both pre-update checks run on them (the override
// file is a hand-placed file and the VERSION a damaged partition's, so either can hold anything).
//
// Input: the mode byte (fuzz::TakeMode). Structured: a flag byte (bit 0: the force marker is
// there, bit 1: the cluster tool is there, bit 2: no override file), the tool's exit statuses for
// the cluster size and for the virtual machines' state (a byte each), then the VERSION file and the
// override file, separated by a NUL byte. Raw (no tool, no force marker): the choice's bit 0 picks
// the file the rest is: the VERSION (no override file), or the override (next to kVersion).
#include <string>

#include "fuzz_target.h"
#include "updater/precheck/ccc.h"
#include "updater/run/version.h"

namespace {

constexpr const char* kAnswers = "/tmp/ccc-tool-answers";
// The running VERSION next to a raw override: a release the built-in record finds incompatible.
constexpr const char* kVersion = "buildnumber=\"23000\"\nsmallfixnumber=\"2\"\n";

// The stand-in answers each option with the exit status kept for it.
constexpr const char* kTool =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "--cluster-size) exit $(sed -n 1p /tmp/ccc-tool-answers) ;;\n"
    "*) exit $(sed -n 2p /tmp/ccc-tool-answers) ;;\n"
    "esac\n";

}  // namespace

FUZZ_INIT(ccc_config) { fuzz::EnterSandbox(); }

FUZZ_TARGET(ccc_config) {
    fuzz::Reader in(data);
    const fuzz::Mode mode = fuzz::TakeMode(in);
    if (mode.raw) {
        const bool isOverride = (mode.choice & 1) != 0;
        fuzz::PutFile(isOverride ? UPDT_CCC_RECORD_OVERRIDE : UPDT_SYS_VERSION_FILE, in.Rest());
        if (isOverride) fuzz::PutFile(UPDT_SYS_VERSION_FILE, kVersion);
    } else {
        const uint8_t flags = in.Byte();
        const int sizeExit = in.Byte();
        const int stopExit = in.Byte();
        const auto parts = fuzz::Split(in.Rest(), '\0', 2);
        fuzz::PutFile(UPDT_SYS_VERSION_FILE, parts[0]);
        if (!(flags & 4)) fuzz::PutFile(UPDT_CCC_RECORD_OVERRIDE, parts.size() > 1 ? parts[1] : "");
        if (flags & 1) fuzz::PutFile(UPDT_CCC_FORCE_MARKER, "");
        if (flags & 2) {
            fuzz::PutFile(kAnswers, std::to_string(sizeExit) + "\n" + std::to_string(stopExit) + "\n");
            fuzz::PutFile(UPDT_CCC_TOOL, kTool, 0755);
        }
    }

    const int compare = UPDTCccCompareVersion();
    if (compare != UPDT_CCC_COMPATIBLE && compare != UPDT_CCC_UNREADABLE &&
        compare != UPDT_CCC_INCOMPATIBLE) {
        __builtin_trap();
    }
    const int hard = UPDTCccHardCheck();
    if (hard < -1 || hard > 2) __builtin_trap();
    const int soft = UPDTCccSoftCheck();
    if (soft < -1 || soft > 1) __builtin_trap();

    fuzz::RemoveTree("/etc.defaults");
    fuzz::RemoveTree("/var/packages");
    fuzz::RemoveTree(UPDT_CCC_RECORD_OVERRIDE);
    fuzz::RemoveTree(UPDT_CCC_FORCE_MARKER);
    fuzz::RemoveTree(kAnswers);
}
