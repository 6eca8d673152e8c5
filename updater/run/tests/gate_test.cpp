// The upgrade gate, the analysis of a normal update run and the model check of a small update.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "updater/run/progress.h"
#include "updater/run/run_settings.h"
#include "updater/tests/version_testbed.h"
#include "updater/run/version.h"

namespace {
// A namespace of its own: the test files of a program compile as one unit.
namespace gate_test {

using version_test::Extramsg;
using version_test::HasSourceLog;
using version_test::InRoot;
using version_test::KeyFile;
using version_test::Logs;

// The gate puts its explanation to the user here. Tests remove it before a run, so its absence
// afterwards proves that the run wrote none.
constexpr const char* kMessageFile = "/tmp/update.message";
// Each entry read here is a time stamp, a tab and the text. LastUpdateLogEntry relies on that tab.
constexpr const char* kUpdateLog = "/var/log/vexoupdate.log";
// A path inside the appliance's root. Analyze passes it through g_updtRun, while the small update
// check gets it as an argument.
constexpr const char* kUpdDir = "/volume1/upd@te";

// ---- The gate on records made in the test ----

struct Build {
    int major;
    int minor;
    int build;
    // An empty string stands for a record without a product version; the version line then falls
    // back on numbers.
    const char* product;
};

// The record starts zeroed, so fields not set here are 0. The build phase is 3 here and 1 in
// PatchRecord, which lets a log line show whose phase was used.
UPDT_SYS_INFO SysRecord(const Build& b) {
    UPDT_SYS_INFO s{};
    s.major = b.major;
    s.minor = b.minor;
    // Two decimal digits hold the minor: 6.2 gives 602 and 4.99 gives 499, the codes that the
    // table expects after "orgZEMVersion=". A minor of 100 or more would lose its hundreds.
    s.versionCode = b.major * 100 + b.minor % 100;
    s.buildnumber = b.build;
    s.buildphase = 3;
    std::snprintf(s.productversion, sizeof s.productversion, "%s", b.product);
    std::snprintf(s.unique, sizeof s.unique, "vexo_x86_tb1200");
    return s;
}

// The counterpart of SysRecord for the release. Both carry the same unique, so no refusal in the
// gate tests comes from a difference of model.
UPDT_PATCH_INFO PatchRecord(const Build& b) {
    UPDT_PATCH_INFO p{};
    p.major = b.major;
    p.minor = b.minor;
    p.versionCode = b.major * 100 + b.minor % 100;
    p.buildnumber = b.build;
    p.buildphase = 1;
    std::snprintf(p.productversion, sizeof p.productversion, "%s", b.product);
    std::snprintf(p.unique, sizeof p.unique, "vexo_x86_tb1200");
    return p;
}

// One row of the table: the two builds and the two flags go in, and the other fields are what the
// gate must return, store, write and log for them.
struct GateCase {
    const char* name;
    Build running;
    Build release;
    int isNetworkInstall;
    int isAllowSame;
    int ret;
    int err;              // -77: untouched
    std::string message;  // value written under "extramsg", empty when nothing is written
    std::string log;      // one expected "updater" line
};

// The appliance is started once for the suite and all rows run on it, so a row must clear what an
// earlier one may have left behind.
class Gate : public version_test::ApplianceSuite, public testing::WithParamInterface<GateCase> {
  protected:
    static void SetUpTestSuite() { StartAppliance({}); }
};

TEST_P(Gate, DecidesAsTheTableSays) {
    const GateCase& c = GetParam();
    // A refusal in an earlier row can leave this file on the shared appliance, and the check for
    // its absence below would then fail.
    App().Remove(kMessageFile);
    // The code inside the root hands its result back as text, so the return value and the error
    // code are joined with a space, as in "-1 20".
    const std::string out = InRoot(App(), [&c] {
        const UPDT_SYS_INFO sys = SysRecord(c.running);
        const UPDT_PATCH_INFO patch = PatchRecord(c.release);
        // No row expects the gate to store -77, so finding it afterwards means that the gate did
        // not write through the pointer.
        int err = -77;
        const int ret = UPDTVersionGate(&sys, &patch, c.isNetworkInstall, c.isAllowSame, &err);
        return std::to_string(ret) + " " + std::to_string(err);
    });
    EXPECT_EQ(out, std::to_string(c.ret) + " " + std::to_string(c.err));
    // An empty message means that the file must not exist at all; a file with an empty "extramsg"
    // would fail here.
    if (c.message.empty()) {
        EXPECT_FALSE(App().Exists(kMessageFile));
    } else {
        EXPECT_EQ(App().ReadFile(kMessageFile), Extramsg(c.message));
    }
    EXPECT_TRUE(HasSourceLog(App(), "updater", c.log)) << Logs(App());
}

// The release of nearly all rows: code 602, build 7500. Its product version differs from the
// running "6.2", so the two sides of a version line can be told apart.
constexpr Build kNew{6, 2, 7500, "6.2.1"};

// Rows sit on both sides of each limit: 5564 and 5565, 7320 and 7321, 7500 and 7501. The rows with
// codes 200 to 499 all use build 7000, above 5565, so there the version code picks the release
// named in the message; from code 500 on the build picks it.
INSTANTIATE_TEST_SUITE_P(Cases, Gate,
                         testing::Values(
                             // Minimum running release, one row per intermediate release.
                             GateCase{"Code200",
                                      {2, 0, 7000, ""},
                                      kNew,
                                      0,
                                      0,
                                      -1,
                                      20,
                                      "Please upgrade to ZEM 2.1 first.",
                                      "orgZEMVersion=200"},
                             GateCase{"Code201",
                                      {2, 1, 7000, ""},
                                      kNew,
                                      0,
                                      0,
                                      -1,
                                      20,
                                      "Please upgrade to ZEM 4.3 first.",
                                      "orgZEMVersion=201"},
                             GateCase{"Code402",
                                      {4, 2, 7000, ""},
                                      kNew,
                                      0,
                                      0,
                                      -1,
                                      20,
                                      "Please upgrade to ZEM 4.3 first.",
                                      "orgZEMVersion=402"},
                             GateCase{"Code403",
                                      {4, 3, 7000, ""},
                                      kNew,
                                      0,
                                      0,
                                      -1,
                                      20,
                                      "Please upgrade to ZEM 5.0 first.",
                                      "orgZEMVersion=403"},
                             GateCase{"Code499",
                                      {4, 99, 7000, ""},
                                      kNew,
                                      0,
                                      0,
                                      -1,
                                      20,
                                      "Please upgrade to ZEM 5.0 first.",
                                      "orgZEMVersion=499"},
                             GateCase{"Code500Build5564",
                                      {5, 0, 5564, ""},
                                      kNew,
                                      0,
                                      0,
                                      -1,
                                      20,
                                      "Please upgrade to ZEM 5.2-5565 first.",
                                      "orgZEMVersion=500"},
                             GateCase{"Code502Build5564",
                                      {5, 2, 5564, ""},
                                      kNew,
                                      0,
                                      0,
                                      -1,
                                      20,
                                      "Please upgrade to ZEM 5.2-5565 first.",
                                      "orgZEMVersion=502"},
                             GateCase{"Code500Build5565",
                                      {5, 0, 5565, ""},
                                      kNew,
                                      0,
                                      0,
                                      -1,
                                      20,
                                      "Please upgrade to ZEM 6.0-7321 first.",
                                      "orgZEMVersion=500"},
                             GateCase{"Build7320",
                                      {6, 2, 7320, "6.2"},
                                      kNew,
                                      0,
                                      0,
                                      -1,
                                      20,
                                      "Please upgrade to ZEM 6.0-7321 first.",
                                      "orgZEMVersion=602"},
                             GateCase{"Build7321",
                                      {6, 2, 7321, "6.2"},
                                      kNew,
                                      0,
                                      0,
                                      0,
                                      -77,
                                      "",
                                      "orgBuildNumber = 7321, newBuildNumber=7500"},
                             // In a network install the running release is not held to the minimum.
                             GateCase{"OldBuildNetworkInstall",
                                      {5, 0, 5000, ""},
                                      kNew,
                                      1,
                                      0,
                                      0,
                                      -77,
                                      "",
                                      "orgBuildNumber = 5000, newBuildNumber=7500"},
                             // Build order.
                             GateCase{"EqualBuildNormalRun",
                                      {6, 2, 7500, "6.2"},
                                      kNew,
                                      0,
                                      0,
                                      -1,
                                      10,
                                      "",
                                      "orgBuildNumber = 7500, newBuildNumber=7500"},
                             GateCase{"EqualBuildNetworkInstall",
                                      {6, 2, 7500, "6.2"},
                                      kNew,
                                      1,
                                      0,
                                      0,
                                      -77,
                                      "",
                                      "orgBuildNumber = 7500, newBuildNumber=7500"},
                             GateCase{"EqualBuildAllowed",
                                      {6, 2, 7500, "6.2"},
                                      kNew,
                                      0,
                                      1,
                                      0,
                                      -77,
                                      "",
                                      "orgBuildNumber = 7500, newBuildNumber=7500"},
                             GateCase{"OlderReleaseNetworkInstall",
                                      {6, 2, 7501, "6.2"},
                                      kNew,
                                      1,
                                      1,
                                      -1,
                                      10,
                                      "",
                                      "orgBuildNumber = 7501, newBuildNumber=7500"},
                             // Majors.
                             GateCase{"RunningMajorOne",
                                      {1, 9, 7400, ""},
                                      kNew,
                                      0,
                                      0,
                                      -1,
                                      13,
                                      "",
                                      "orgMajorVersion=1, patch version: 6"},
                             GateCase{"ReleaseMajorOne",
                                      {6, 2, 7400, ""},
                                      {1, 0, 7500, ""},
                                      1,
                                      1,
                                      -1,
                                      13,
                                      "",
                                      "orgMajorVersion=6, patch version: 1"}),
                         [](const testing::TestParamInfo<GateCase>& info) {
                             // The row's name becomes the end of the test name, as in
                             // "DecidesAsTheTableSays/Build7320". GoogleTest requires these names
                             // to be unique and free of spaces and punctuation.
                             return std::string(info.param.name);
                         });

// These tests take no row, so they have a fixture apart from Gate. They share one appliance, and
// each must allow for log entries and message files left by the others.
class GateLog : public version_test::ApplianceSuite {
  protected:
    static void SetUpTestSuite() { StartAppliance({}); }
};

// The last line of the update log, without its time stamp.
std::string LastUpdateLogEntry(testbed::Appliance& app) {
    // Reading on to the end keeps the newest entry, so entries of earlier tests in the same log do
    // no harm.
    std::istringstream in(app.ReadFile(kUpdateLog));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    // The first tab ends the time stamp. A line without one is returned with a marker in front, so
    // the comparison fails and still shows the raw line.
    const auto tab = last.find('\t');
    return tab == std::string::npos ? "<no tab>" + last : last.substr(tab + 1);
}

// With a product version the line joins it to the build number: "6.2" and 7400 give "6.2.7400",
// and the build phase does not appear.
TEST_F(GateLog, VersionLineUsesTheProductVersionWhenTheSystemHasOne) {
    const std::string out = InRoot(App(), [] {
        const UPDT_SYS_INFO sys = SysRecord({6, 2, 7400, "6.2"});
        const UPDT_PATCH_INFO patch = PatchRecord(kNew);
        int err = -77;
        return std::to_string(UPDTVersionGate(&sys, &patch, 0, 0, &err));
    });
    EXPECT_EQ(out, "0");
    EXPECT_EQ(LastUpdateLogEntry(App()), "Upgrade from version 6.2.7400 to version 6.2.1.7500");
}

// The running side becomes major, minor, phase and build, where the 3 is the phase set by
// SysRecord. The release still has its product version, so the form is chosen for each side
// separately.
TEST_F(GateLog, VersionLineUsesFourNumbersWithoutAProductVersion) {
    const std::string out = InRoot(App(), [] {
        const UPDT_SYS_INFO sys = SysRecord({6, 1, 7400, ""});
        const UPDT_PATCH_INFO patch = PatchRecord(kNew);
        int err = -77;
        return std::to_string(UPDTVersionGate(&sys, &patch, 0, 0, &err));
    });
    EXPECT_EQ(out, "0");
    EXPECT_EQ(LastUpdateLogEntry(App()), "Upgrade from version 6.1.3.7400 to version 6.2.1.7500");
}

TEST_F(GateLog, RefusalWritesNoVersionLine) {
    // The log must be gone beforehand, since an entry of another test would hide whether this run
    // wrote one. Equal builds with both flags at 0 then give the refusal with code 10.
    App().Remove(kUpdateLog);
    const std::string out = InRoot(App(), [] {
        const UPDT_SYS_INFO sys = SysRecord({6, 2, 7500, "6.2"});
        const UPDT_PATCH_INFO patch = PatchRecord(kNew);
        int err = -77;
        const int ret = UPDTVersionGate(&sys, &patch, 0, 0, &err);
        return std::to_string(ret) + " " + std::to_string(err);
    });
    EXPECT_EQ(out, "-1 10");
    EXPECT_FALSE(App().Exists(kUpdateLog));
}

TEST_F(GateLog, MessageFileKeepsOtherKeysAndAFailedWriteIsLogged) {
    // The file starts with a foreign key and an old message. The gate has to replace the value of
    // "extramsg" and leave the other line alone, so the file must not simply be written anew.
    App().WriteFile(kMessageFile, "other=\"kept\"\nextramsg=\"old\"\n");
    // Build 7000 is below 7321, so this call is refused with code 20 and has a message to write.
    // It is run twice, first with a writable message file and then with one that cannot be
    // written.
    const auto refuse = [] {
        const UPDT_SYS_INFO sys = SysRecord({6, 2, 7000, "6.2"});
        const UPDT_PATCH_INFO patch = PatchRecord(kNew);
        int err = -77;
        const int ret = UPDTVersionGate(&sys, &patch, 0, 0, &err);
        return std::to_string(ret) + " " + std::to_string(err);
    };
    EXPECT_EQ(InRoot(App(), refuse), "-1 20");
    EXPECT_EQ(App().ReadFile(kMessageFile),
              "other=\"kept\"\nextramsg=\"Please upgrade to ZEM 6.0-7321 first.\"\n");

    // A message file that cannot be written leaves the refusal as it was.
    App().Remove(kMessageFile);
    // A directory in the file's place makes opening it for writing fail even for root, which
    // permission bits would not do.
    App().MkdirP(kMessageFile);
    // The search below must find the line of the second run, so the lines of the first are
    // dropped.
    App().ClearLogs();
    // The message is an extra: the result and the error code are the same as when the write
    // succeeded.
    EXPECT_EQ(InRoot(App(), refuse), "-1 20");
    bool logged = false;
    for (const auto& l : App().Logs()) {
        // The number after "[0x" is left out of the comparison. The search from position 0 with
        // rfind matches at the start of the text alone, so the line has to come from "updater"
        // itself.
        logged |= l.text.find(" Failed to VLIBCFileSetKeyValue[0x") != std::string::npos &&
                  l.text.rfind("updater:", 0) == 0;
    }
    EXPECT_TRUE(logged) << Logs(App());
    // The directory would block the message file for later tests on this appliance.
    App().Remove(kMessageFile);
}

// Each of the three calls has one null pointer. In the first two the error pointer is valid, yet
// -77 must survive, so a caller cannot learn the reason from the code.
TEST_F(GateLog, NullArgumentsAreRefusedWithoutAnErrorCode) {
    const std::string out = InRoot(App(), [] {
        const UPDT_SYS_INFO sys = SysRecord({6, 2, 7400, "6.2"});
        const UPDT_PATCH_INFO patch = PatchRecord(kNew);
        int err = -77;
        const int r1 = UPDTVersionGate(nullptr, &patch, 0, 0, &err);
        const int r2 = UPDTVersionGate(&sys, nullptr, 0, 0, &err);
        const int r3 = UPDTVersionGate(&sys, &patch, 0, 0, nullptr);
        return std::to_string(r1) + std::to_string(r2) + std::to_string(r3) + " " +
               std::to_string(err);
    });
    // The three results are joined without separators, followed by the untouched error value.
    EXPECT_EQ(out, "-1-1-1 -77");
    // Each call has to log its own line, hence three.
    EXPECT_EQ(updater_test::FindSourceLogs(App(), "updater", "bad parameters").size(), 3u)
        << Logs(App());
}

// ---- The analysis of a normal update run ----

// The system partition as the partitioning tool lists it: 4980736 sectors (2490368 KiB) starting
// at sector 2048, so the layout does not grow.
constexpr const char* kSfdiskLine = "/dev/sda1 2048 4982783 4980736 83\n";
// The system partition passes while the extract size plus 10240 KiB is no more than this, so
// 2480128 is the largest extract size that fits.
constexpr int64_t kPartitionKiB = 2490368;

// The running system's VERSION, in which the tests vary nothing but the build. It has no "unique":
// the running model comes from vexoinfo.conf, while a release carries its own in VERSION.
std::string RunningVersion(int build) {
    return KeyFile({{"majorversion", "6"},
                    {"minorversion", "2"},
                    {"buildphase", "3"},
                    {"productversion", "6.2"},
                    {"buildnumber", std::to_string(build)}});
}

// The sizes are in KiB. The extract size is measured against the system partition and the package
// size against the volume, so a test can make one check fail while the other passes.
std::string ReleaseVersion(const std::string& unique, int64_t extractKiB, int64_t packageKiB) {
    return KeyFile({{"unique", unique},
                    {"majorversion", "6"},
                    {"minorversion", "2"},
                    {"buildphase", "1"},
                    {"productversion", "6.2.1"},
                    {"buildnumber", "7500"},
                    {"extractsize", std::to_string(extractKiB)},
                    {"packageextractsize", std::to_string(packageKiB)},
                    {"indexdbextractsize", "300"},
                    {"vexohdpackimgextractsize", "40"}});
}

// Whether anything is mounted at "/tmpRoot" (read inside the root).
bool RootPartitionMounted() {
    // The kernel lists mount points as the reading process sees them from its own root, so
    // "/tmpRoot" matches when this runs inside the appliance's root.
    std::ifstream in("/proc/mounts");
    std::string dev, dir, rest;
    // The first two fields are the device and the mount point. Reading the rest of the line moves
    // on to the next entry, so a later field is never taken for a directory.
    while (in >> dev >> dir && std::getline(in, rest)) {
        if (dir == UPDT_ROOT_MOUNT_POINT) return true;
    }
    return false;
}

// Runs the analysis as the update run does and reports its result, the release record's build
// and extract size, and whether "/tmpRoot" is still mounted afterwards.
std::string Analyze(int isNetworkInstall) {
    // UPDTUpgradeAnalyze gets no directory as an argument, so the run settings must hold it before
    // the call.
    UPDTCopyCut(g_updtRun.szUpdateDir, kUpdDir);
    // The flag goes both into the run settings and to the call below, and the two have to agree.
    g_updtRun.isNetworkInstall = isNetworkInstall != 0;
    // Zeroed, so a release record that was never read shows up as "build=0 extract=0".
    UPDT_PATCH_INFO patch{};
    const int ret = UPDTUpgradeAnalyze(isNetworkInstall, &patch);
    char sz[128];
    // The mount table is read after the analysis has returned, so every expected "mounted=0" also
    // proves that this way out left nothing mounted, refusals included.
    std::snprintf(sz, sizeof sz, "ret=%d build=%d extract=%" PRId64 " mounted=%d", ret,
                  patch.buildnumber, patch.extractsize, RootPartitionMounted() ? 1 : 0);
    return sz;
}

// Puts a system record on the disk's root partition (or leaves it empty with build 0).
bool WriteDiskSystem(int build) {
    ::mkdir("/mnt", 0755);
    // The directory remains from an earlier call in the same test, so finding it there is no
    // failure. A missing "/mnt" also shows up here, which is why the first result can be ignored.
    if (::mkdir("/mnt/disk", 0755) != 0 && errno != EEXIST) return false;
    if (::mount("/dev/sda1", "/mnt/disk", "ext2", 0, nullptr) != 0) return false;
    ::mkdir("/mnt/disk/etc.defaults", 0755);
    // The unnamed stream is closed at the end of the statement. A file still open on the partition
    // would make the unmount below fail as busy. With build 0 the file exists but is empty.
    std::ofstream("/mnt/disk/etc.defaults/VERSION") << (build ? RunningVersion(build) : "");
    std::ofstream("/mnt/disk/etc.defaults/vexoinfo.conf")
        << (build ? KeyFile({{"unique", "vexo_x86_tb1200"}}) : "");
    // The partition is given up again before the analysis mounts it at "/tmpRoot". A false result
    // makes the caller return "no disk", which matches no expected text.
    return ::umount("/mnt/disk") == 0;
}

class Analysis : public version_test::ApplianceSuite {
  protected:
    static void SetUpTestSuite() {
        testbed::Options opts;
        // A small real ext2 partition, needed for mounting. The size that the analysis compares is
        // taken from the sfdisk text instead, which is how 2490368 KiB can be tested without such
        // a disk.
        opts.disks.push_back({"sda1", 8u << 20, "ext2"});
        StartAppliance(opts, {{"sfdisk", "/usr/sbin/sfdisk"}});
    }
    // Puts the appliance into a state in which the analysis passes: build 7400 to 7500, the same
    // model, and sizes that fit. Each test then changes the one thing it is about.
    void SetUp() override {
        ApplianceSuite::SetUp();
        // A skip or a fatal failure in the base class ends that function alone, so without this
        // check the lines below would go on with an appliance that may not be running.
        if (IsSkipped() || HasFatalFailure()) return;
        App().SetStandinOutput("sfdisk", kSfdiskLine);
        App().WriteFile("/etc.defaults/vexoinfo.conf", KeyFile({{"unique", "vexo_x86_tb1200"}}));
        App().WriteFile("/etc.defaults/VERSION", RunningVersion(7400));
        App().MkdirP(kUpdDir);
        App().WriteFile(std::string(kUpdDir) + "/VERSION",
                        ReleaseVersion("vexo_x86_tb1200", 100000, 1024));
        App().Remove(kMessageFile);
    }
};

TEST_F(Analysis, PassesAndKeepsTheReleaseRecord) {
    // The build and the extract size in the result come from the caller's record, so the analysis
    // must fill it and not just return 0.
    EXPECT_EQ(InRoot(App(), [] { return Analyze(0); }),
              "ret=0 build=7500 extract=100000 mounted=0");
    EXPECT_FALSE(App().Exists(kMessageFile));
    EXPECT_EQ(LastUpdateLogEntry(App()), "Upgrade from version 6.2.7400 to version 6.2.1.7500");
    // The package check is only for old running releases.
    EXPECT_TRUE(updater_test::FindSourceLogs(App(), "updater", "CheckPackageSize, err=0").empty());
}

TEST_F(Analysis, SmallSystemPartitionIsSixteenWithItsExplanation) {
    // One KiB too much: 2480129 plus 10240 is 2490369, against a partition of 2490368.
    App().WriteFile(std::string(kUpdDir) + "/VERSION",
                    ReleaseVersion("vexo_x86_tb1200", kPartitionKiB - 10240 + 1, 1024));
    EXPECT_EQ(InRoot(App(), [] { return Analyze(0); }),
              "ret=16 build=7500 extract=2480129 mounted=0");
    EXPECT_EQ(App().ReadFile(kMessageFile),
              Extramsg("System volume is insufficient to extract upgrade patch, please backup all "
                       "files and restore to factory default."));
    EXPECT_TRUE(HasSourceLog(App(), "updater",
                             "System Partition is not sufficient. (2490368 < "
                             "2490369)"))
        << Logs(App());
}

// The release record with the value of one size key given as text.
std::string ReleaseWithSizeText(const std::string& key, const std::string& text) {
    // Starts from a release that passes, so the replaced size is the one cause of a refusal. The
    // text is put in as it is, which allows values that no int64_t can hold.
    std::string version = ReleaseVersion("vexo_x86_tb1200", 100000, 1024);
    // The line break in front keeps "extractsize" from matching inside "packageextractsize". It
    // also means that the key must not be on the first line of the file, where "unique" stands.
    const std::string head = "\n" + key + "=\"";
    const std::size_t at = version.find(head) + head.size();
    // The value from its first character to the closing quote is replaced, so 100000 and a text of
    // twenty digits can be exchanged although their lengths differ. The key must be present.
    return version.replace(at, version.find('"', at) - at, text);
}

// The twenty digits exceed the largest int64_t, and the size is held at 9223372036854775807.
// Adding the 10240 KiB must not wrap to a negative need that would pass, so the log shows the need
// at that same limit.
TEST_F(Analysis, SizesBeyondTheRangeAreSixteen) {
    struct Case {
        const char* key;
        int runningBuild;
        int isNetworkInstall;  // an old running release reaches the package check this way
        const char* out;
        const char* message;
        const char* log;
    };
    // In the package row the doubled size is about 2^64 KiB, which is 2^54 or 18014398509481984
    // MB. In signed 64-bit arithmetic the doubling would overflow, so this number shows that it is
    // done in a wider range.
    const Case cases[] = {
        {"extractsize", 7400, 0, "ret=16 build=7500 extract=9223372036854775807 mounted=0",
         "System volume is insufficient to extract upgrade patch, please backup all files and "
         "restore to factory default.",
         "System Partition is not sufficient. (2490368 < 9223372036854775807)"},
        {"packageextractsize", 7000, 1, "ret=16 build=7500 extract=100000 mounted=0",
         "Insufficient capacity for update. Please make sure the volume has at least "
         "18014398509481984.00 MB available.",
         "CheckPackageSize, err=-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Restores the passing state for each row, since the row before has changed both VERSION
        // files and left a message.
        SetUp();
        App().WriteFile("/etc.defaults/VERSION", RunningVersion(c.runningBuild));
        App().WriteFile(std::string(kUpdDir) + "/VERSION",
                        ReleaseWithSizeText(c.key, "99999999999999999999"));
        const int isNetworkInstall = c.isNetworkInstall;
        EXPECT_EQ(InRoot(App(), [isNetworkInstall] { return Analyze(isNetworkInstall); }), c.out);
        EXPECT_EQ(App().ReadFile(kMessageFile), Extramsg(c.message));
        EXPECT_TRUE(HasSourceLog(App(), "updater", c.log)) << Logs(App());
    }
}

// 2480128 plus 10240 is exactly 2490368, and equality is enough. Together with the refusal at one
// KiB more, this fixes the limit.
TEST_F(Analysis, SystemPartitionJustLargeEnoughPasses) {
    App().WriteFile(std::string(kUpdDir) + "/VERSION",
                    ReleaseVersion("vexo_x86_tb1200", kPartitionKiB - 10240, 1024));
    EXPECT_EQ(InRoot(App(), [] { return Analyze(0); }),
              "ret=0 build=7500 extract=2480128 mounted=0");
}

TEST_F(Analysis, UniqueMismatchIsTwelve) {
    // Build and sizes stay acceptable, so the model alone decides.
    App().WriteFile(std::string(kUpdDir) + "/VERSION",
                    ReleaseVersion("vexo_x86_tb1600", 100000, 1024));
    EXPECT_EQ(InRoot(App(), [] { return Analyze(0); }),
              "ret=12 build=7500 extract=100000 mounted=0");
    EXPECT_TRUE(HasSourceLog(App(), "updater",
                             "Org Unique = [vexo_x86_tb1200], New Unique=[vexo_x86_tb1600]"))
        << Logs(App());
}

TEST_F(Analysis, ReaderAndGateCodesEndTheAnalysis) {
    // Build 7500 equals the release's, which a normal run refuses with the gate's code 10. The
    // analysis returns the gate's code as its own result.
    App().WriteFile("/etc.defaults/VERSION", RunningVersion(7500));
    EXPECT_EQ(InRoot(App(), [] { return Analyze(0); }),
              "ret=10 build=7500 extract=100000 mounted=0");

    App().WriteFile("/etc.defaults/VERSION", RunningVersion(7000));
    EXPECT_EQ(InRoot(App(), [] { return Analyze(0); }),
              "ret=20 build=7500 extract=100000 mounted=0");
    EXPECT_EQ(App().ReadFile(kMessageFile), Extramsg("Please upgrade to ZEM 6.0-7321 first."));

    // The faults are left in place and pile up, which shows the order of the steps. Build 7000
    // would still give 20, but the missing "unique" gives 8, so the running record is read before
    // the gate is asked.
    App().WriteFile("/etc.defaults/vexoinfo.conf", "os_name=\"ZEM\"\n");
    EXPECT_EQ(InRoot(App(), [] { return Analyze(0); }),
              "ret=8 build=7500 extract=100000 mounted=0");

    // With both earlier faults still present the result is 7 and the record stays zero, so the
    // release's VERSION is read first of all.
    App().Remove(std::string(kUpdDir) + "/VERSION");
    EXPECT_EQ(InRoot(App(), [] { return Analyze(0); }), "ret=7 build=0 extract=0 mounted=0");
}

// ---- The analysis in a network install ----

TEST_F(Analysis, NetworkInstallChecksTheDiskSystemAndUnmountsIt) {
    // A normal run would refuse build 7000 with code 20, but a network install lets it through. It
    // is also low enough to bring in the package check.
    App().WriteFile("/etc.defaults/VERSION", RunningVersion(7000));
    struct DiskCase {
        int diskBuild;  // 0: the disk holds no system
        const char* result;
    };
    // The builds are below, equal to and above the release's 7500. An equal build passes, as
    // network installs allow it, and 7600 is refused as a step back. A disk without a system gives
    // nothing to compare and passes.
    for (const DiskCase& c : {DiskCase{0, "ret=0 build=7500 extract=100000 mounted=0"},
                              DiskCase{7400, "ret=0 build=7500 extract=100000 mounted=0"},
                              DiskCase{7500, "ret=0 build=7500 extract=100000 mounted=0"},
                              DiskCase{7600, "ret=10 build=7500 extract=100000 mounted=0"}}) {
        SCOPED_TRACE(c.diskBuild);
        App().ClearLogs();
        EXPECT_EQ(InRoot(App(),
                         [&c] {
                             // The disk is prepared inside the root and before the analysis, which
                             // looks for the system on it.
                             if (!WriteDiskSystem(c.diskBuild)) return std::string("no disk");
                             return Analyze(1);
                         }),
                  c.result);
        // The running build 7000 is at most 7277, so the package check ran and passed.
        EXPECT_TRUE(HasSourceLog(App(), "updater", "CheckPackageSize, err=0")) << Logs(App());
        // The running build is 7000, so a line with 7600 proves that the gate was also asked about
        // the system on the disk.
        if (c.diskBuild == 7600) {
            EXPECT_TRUE(
                HasSourceLog(App(), "updater", "orgBuildNumber = 7600, newBuildNumber=7500"))
                << Logs(App());
        }
    }
}

TEST_F(Analysis, NetworkInstallWithoutRoomForThePackagesIsSixteen) {
    App().WriteFile("/etc.defaults/VERSION", RunningVersion(7000));
    // Twice 40960 KiB does not fit the 64 MiB volume.
    App().WriteFile(std::string(kUpdDir) + "/VERSION",
                    ReleaseVersion("vexo_x86_tb1200", 100000, 40960));
    EXPECT_EQ(InRoot(App(), [] { return Analyze(1); }),
              "ret=16 build=7500 extract=100000 mounted=0");
    // A system partition that is too small gives 16 as well, so the message has to tell the two
    // apart. Twice 40960 KiB is 80 MB, and the space asked for is more than that.
    EXPECT_EQ(App().ReadFile(kMessageFile),
              Extramsg("Insufficient capacity for update. Please make sure the volume has at "
                       "least 81.00 MB available."));
    EXPECT_TRUE(HasSourceLog(App(), "updater", "CheckPackageSize, err=-1")) << Logs(App());
}

TEST_F(Analysis, NetworkInstallWhoseDiskCannotBeMountedIsFive) {
    App().WriteFile("/etc.defaults/VERSION", RunningVersion(7000));
    // Both renames are done within one run, so the device is back before any other test needs it.
    // The sfdisk output is fixed text, so the partition size is still known and the analysis gets
    // as far as the mount.
    const std::string out = InRoot(App(), [] {
        // The system disk's partition is gone for the time of the analysis.
        if (::rename("/dev/sda1", "/dev/sda1.away") != 0) return std::string("no disk");
        std::string result = Analyze(1);
        // Later tests share this disk, so a failed restore is added to the result and makes this
        // test fail instead of leaving them a puzzling error.
        if (::rename("/dev/sda1.away", "/dev/sda1") != 0) result += " (disk not restored)";
        return result;
    });
    EXPECT_EQ(out, "ret=5 build=7500 extract=100000 mounted=0");
    EXPECT_TRUE(HasSourceLog(App(), "updater", "fail to mount root partition at /tmpRoot"))
        << Logs(App());
    // The mount helper logs the device and the path under its own source name, in addition to the
    // line of the analysis above.
    EXPECT_TRUE(HasSourceLog(App(), "updater_util",
                             "mount root partition failed. devPath=/dev/sda1, path=/tmpRoot"))
        << Logs(App());
}

// ---- The model check of a small update ----

TEST_F(Analysis, SmallUpdateChecksOnlyTheModel) {
    struct SmallCase {
        const char* name;
        std::string version;  // the release's VERSION, empty: no file
        int ret;
        std::string log;  // expected "updater" line, empty: none
    };
    // Used both for writing the file and in the expected log line, so the two cannot drift apart.
    const std::string path = std::string(kUpdDir) + "/VERSION";
    const SmallCase cases[] = {
        {"same model", ReleaseVersion("vexo_x86_tb1200", 1, 1), 0, ""},
        // The builds are not compared: an older release of the same model passes.
        {"older build", KeyFile({{"unique", "vexo_x86_tb1200"}, {"buildnumber", "10"}}), 0, ""},
        {"no file", "", -1, "the file [" + path + "] is not exist"},
        {"no unique", KeyFile({{"buildnumber", "7500"}}), -1, "Fail to Read Patch Unique"},
        {"other model", ReleaseVersion("vexo_x86_tb1600", 1, 1), -1,
         "Org Unique = [vexo_x86_tb1200], New Unique=[vexo_x86_tb1600]"},
    };
    for (const SmallCase& c : cases) {
        SCOPED_TRACE(c.name);
        App().ClearLogs();
        // SetUp and the row before leave a release file here. It has to go, or the "no file" row
        // would find one.
        App().Remove(path);
        if (!c.version.empty()) App().WriteFile(path, c.version);
        // Every refusal gives the same -1, so the log line is what tells the reasons apart.
        EXPECT_EQ(InRoot(App(), [] { return std::to_string(UPDTSmallUpdateCheck(kUpdDir)); }),
                  std::to_string(c.ret));
        // A pass must be silent for all sources, which is stricter than looking for one line and
        // works because the logs were cleared for this row.
        if (c.log.empty()) {
            EXPECT_TRUE(App().Logs().empty()) << Logs(App());
        } else {
            EXPECT_TRUE(HasSourceLog(App(), "updater", c.log)) << Logs(App());
        }
    }
}

TEST_F(Analysis, SmallUpdateFailsWhenTheRunningRecordCannotBeRead) {
    // The model in vexoinfo.conf and the release file are still in place, so the failure comes
    // from the missing VERSION alone: the whole running record must be readable, although just the
    // model is compared.
    App().Remove("/etc.defaults/VERSION");
    EXPECT_EQ(InRoot(App(), [] { return std::to_string(UPDTSmallUpdateCheck(kUpdDir)); }), "-1");
}

}  // namespace gate_test
}  // namespace
