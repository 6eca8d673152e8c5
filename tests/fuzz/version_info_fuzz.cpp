// Version records and the upgrade gate: the running system's model file and VERSION under a root
// directory and the release's VERSION in an update directory are made from the input, both are
// read as the update run reads them, and the gate is applied to what was read (a release image or
// a damaged system partition can hold any bytes there).
//
// Input: the mode byte (fuzz::TakeMode). Structured: a flag byte (bit 0: network install, bit 1:
// allow same, bit 2: the release's VERSION is a directory, bits 3-7: depth of the root directory,
// for long paths), then the model file, the running VERSION and the release's VERSION, separated
// by NUL bytes (the last keeps the rest). Raw: the rest is the file the choice picks (choice % 3,
// in that order), the others are kBaseline's (an upgrade from 7400 to 7500 of one model); the
// choice's bits 2-3 are the flag byte's bits 0-1.
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "updater/run/progress.h"
#include "updater/run/version.h"

namespace {
constexpr const char* kTop = "/fuzzroot";
constexpr const char* kUpdDir = "/volume1/upd@te";
// The raw mode's other files: model file, running VERSION, release's VERSION.
constexpr const char* kBaseline[] = {
    "unique=\"vexo_x86_tb1200\"\nos_name=\"ZEM\"\n",
    ("majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\nproductversion=\"6.2\"\n"
     "buildnumber=\"7400\"\n"),
    ("unique=\"vexo_x86_tb1200\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"1\"\n"
     "productversion=\"6.2.1\"\nbuildnumber=\"7500\"\nextractsize=\"5000000000\"\n"
     "packageextractsize=\"2048\"\nindexdbextractsize=\"300\"\n"
     "vexohdpackimgextractsize=\"40\"\n")};
}  // namespace

FUZZ_INIT(version_info) { fuzz::EnterSandbox(); }

FUZZ_TARGET(version_info) {
    fuzz::Reader in(data);
    const fuzz::Mode mode = fuzz::TakeMode(in);
    uint8_t flags = 0;
    std::vector<std::string> parts;
    if (mode.raw) {
        flags = (mode.choice >> 2) & 3;
        parts.assign(std::begin(kBaseline), std::end(kBaseline));
        parts[mode.choice % 3] = in.RestString();
    } else {
        flags = in.Byte();
        parts = fuzz::Split(in.Rest(), '\0', 3);
    }
    std::string root = kTop;
    for (int i = 0; i < (flags >> 3); ++i) root += "/dir-of-some-length";
    fuzz::PutFile(root + UPDT_SYS_MODEL_FILE, parts[0]);
    fuzz::PutFile(root + UPDT_SYS_VERSION_FILE, parts.size() > 1 ? parts[1] : std::string());
    const std::string patchVersion = std::string(kUpdDir) + "/" + UPDT_PATCH_VERSION_NAME;
    if (flags & 4) {
        fuzz::MakeDirs(patchVersion);
    } else {
        fuzz::PutFile(patchVersion, parts.size() > 2 ? parts[2] : std::string());
    }

    UPDT_SYS_INFO sys{};
    UPDT_PATCH_INFO patch{};
    int sysErr = 0;
    int patchErr = 0;
    const int sysRet = UPDTSysInfoGet(root.c_str(), &sys, &sysErr);
    const int patchRet = UPDTPatchInfoGet(kUpdDir, &patch, &patchErr);
    // Text fields always end within their arrays.
    if (sys.productversion[UPDT_PRODUCT_VERSION_MAX] != '\0' || sys.unique[UPDT_UNIQUE_MAX] != '\0' ||
        sys.osName[UPDT_OS_NAME_MAX] != '\0' || patch.unique[UPDT_UNIQUE_MAX] != '\0' ||
        patch.productversion[UPDT_PRODUCT_VERSION_MAX] != '\0') {
        __builtin_trap();
    }
    // A record read without error is a valid one.
    if ((sysRet == 0 && (sys.buildnumber == 0 || sys.versionCode <= 99)) ||
        (patchRet == 0 && (patch.buildnumber == 0 || patch.versionCode <= 99))) {
        __builtin_trap();
    }
    int gateErr = 0;
    (void)UPDTVersionGate(&sys, &patch, flags & 1, (flags >> 1) & 1, &gateErr);
    (void)UPDTIsRecordFile(patchVersion.c_str());

    fuzz::RemoveTree(kTop);
    fuzz::RemoveTree("/volume1");
    fuzz::RemoveTree(UPDT_MESSAGE_FILE);
    fuzz::RemoveTree(UPDT_LOG_FILE);
}
