// Factory partition update, the special update of a group update, and the BIOS update.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/boot_lock.h"
#include "hw_test_support.h"
#include "testbed/appliance.h"
#include "testbed/sample_appliance.h"
#include "testbed/trap.h"
#include "updater/boot/bios_update.h"
#include "updater/boot/boot_install.h"
#include "updater/boot/factory_update.h"
#include "updater/run/run_settings.h"
#include "updater/tests/log_match.h"
#include "updater/tests/version_testbed.h"

namespace {

namespace fs = std::filesystem;

using version_test::ApplianceSuite;

constexpr const char* kRelease = "/volume1/upd@te";

// Runs fn inside the appliance root with the release folder as working directory and returns the
// text it produced; a body that died is a test failure.
std::string InRelease(testbed::Appliance& app, const std::function<std::string()>& fn) {
    testbed::RunOptions ro;
    ro.cwd = kRelease;
    const testbed::RunResult r = app.RunBody(
        [&fn] {
            const std::string text = fn();
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
            return 0;
        },
        ro);
    EXPECT_EQ(r.exitCode(), 0) << "body failed: " << r.err;
    return r.out;
}

// The texts of the caught "updater:<line> <text>" lines, with their priorities, in order.
struct Line {
    int priority;
    std::string text;
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << "[" << l.priority << "] " << l.text;
}

std::vector<Line> UpdaterLines(testbed::Appliance& app) {
    constexpr std::string_view kSource = "updater:";
    std::vector<Line> lines;
    for (const auto& l : app.Logs()) {
        std::string_view t = l.text;
        if (t.substr(0, kSource.size()) != kSource) continue;
        t.remove_prefix(kSource.size());
        std::size_t digits = 0;
        while (digits < t.size() && std::isdigit(static_cast<unsigned char>(t[digits]))) ++digits;
        if (digits == 0 || digits >= t.size() || t[digits] != ' ') continue;
        lines.push_back({l.priority, std::string(t.substr(digits + 1))});
    }
    return lines;
}

std::vector<Line> Errors(std::initializer_list<const char*> texts) {
    std::vector<Line> lines;
    for (const char* t : texts) lines.push_back({LOG_ERR, t});
    return lines;
}

// Inside the root: "free" when the boot lock can be taken at once and nothing is mounted at the
// boot mount point, else what is wrong.
std::string BootLockState() {
    std::string state;
    int semId = -1;
    if (!VEXOBootSemGet(&semId)) return "no semaphore";
    if (int v = ::semctl(semId, 0, GETVAL); v != 1) state += "semaphore " + std::to_string(v);
    std::ifstream mounts("/proc/mounts");
    std::string dev, dir, rest;
    while (mounts >> dev >> dir && std::getline(mounts, rest)) {
        if (dir == VEXO_BOOT_MOUNT_POINT) state += " mounted " + dev;
    }
    return state.empty() ? "free" : state;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---- Factory partition update ----

constexpr const char* kOldFactorySet = "old ramdisk|old kernel|old boot configuration|";
constexpr const char* kNewFactorySet = "new ramdisk|new kernel|new boot configuration|";

// Inside the root: the factory partition as shipped, with old boot files and the boot
// configuration's folder. 0, or what failed.
int PutOldFactorySet() {
    if (VEXOFactoryPartitionUnlock() != 0) return 90;
    const std::string root = VEXO_BOOT_MOUNT_POINT;
    std::error_code ec;
    fs::remove_all(root + "/EFI", ec);
    fs::create_directories(root + "/EFI/boot", ec);
    const bool ok = testbed::WriteWholeFile(root + "/rd.gz", "old ramdisk") &&
                    testbed::WriteWholeFile(root + "/zImage", "old kernel") &&
                    testbed::WriteWholeFile(root + "/EFI/boot/grub.conf", "old boot configuration");
    return VEXOFactoryPartitionLock() == 0 && ok ? 0 : 91;
}

// Inside the root: the three boot files of the factory partition mounted at ROOT, then the
// temporary files of unfinished copies and the old files' second names (relative to ROOT,
// sorted), as
// "ramdisk|kernel|configuration|temporaries".
std::string FactorySetAt(const std::string& root) {
    std::vector<std::string> temps;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (UPDTBootIsLeftover(e.path().filename().string()))
            temps.push_back(fs::relative(e.path(), root).string());
    }
    std::sort(temps.begin(), temps.end());
    std::string text = Slurp(root + "/rd.gz") + "|" + Slurp(root + "/zImage") + "|" +
                       Slurp(root + "/EFI/boot/grub.conf") + "|";
    for (const std::string& t : temps) text += t + " ";
    return text;
}

class FactoryUpdate : public ApplianceSuite {
  protected:
    static void SetUpTestSuite() { StartAppliance({}); }

    void SetUp() override {
        ApplianceSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        App().Remove(kRelease);
        App().MkdirP(kRelease);
        App().WriteFile(std::string(kRelease) + "/rd.gz", "new ramdisk");
        App().WriteFile(std::string(kRelease) + "/zImage", "new kernel");
        App().WriteFile(std::string(kRelease) + "/grub.conf", "new boot configuration");
        const std::string out = InRelease(App(), [] { return std::to_string(PutOldFactorySet()); });
        ASSERT_EQ(out, "0");
        App().ClearLogs();
    }

    // The factory partition's set (see FactorySetAt), then the lock state.
    static std::string FactoryContent() {
        return InRelease(App(), [] {
            if (VEXOFactoryPartitionUnlock() != 0) return std::string("no mount");
            const std::string text = FactorySetAt(VEXO_BOOT_MOUNT_POINT);
            (void)VEXOFactoryPartitionLock();
            return text + "|" + BootLockState();
        });
    }
};

TEST_F(FactoryUpdate, NoModelNeedsItTheFlagIsClearedAndNothingIsHeld) {
    const std::string out = InRelease(App(), [] {
        int isReboot = 7;
        const int ret = UPDTFactoryUpdate(&isReboot);
        return std::to_string(ret) + " " + std::to_string(isReboot) + " " + BootLockState();
    });
    EXPECT_EQ(out, "0 0 free");
    EXPECT_EQ(UpdaterLines(App()), Errors({"This model VX-TB1 needs no factory upgrade"}));
}

TEST_F(FactoryUpdate, NullFlagIsRefusedWith21) {
    const std::string out = InRelease(App(), [] {
        const int ret = UPDTFactoryUpdate(nullptr);
        return std::to_string(ret) + " " + BootLockState();
    });
    EXPECT_EQ(out, "21 free");
    EXPECT_EQ(UpdaterLines(App()), Errors({"Error parameter"}));
}

TEST_F(FactoryUpdate, UnknownHardwareVersionStillNeedsNoUpdate) {
    const std::string hwFile = "/proc/sys/kernel/vexo_hw_version";
    App().Remove(hwFile);
    const std::string out = InRelease(App(), [] {
        int isReboot = 1;
        const int ret = UPDTFactoryUpdate(&isReboot);
        return std::to_string(ret) + " " + std::to_string(isReboot);
    });
    App().WriteFile(hwFile, "VX-TB1\n");
    EXPECT_EQ(out, "0 0");
    EXPECT_EQ(UpdaterLines(App()), Errors({"Failed to get HW version"}));
}

TEST_F(FactoryUpdate, SpecialUpdateOnlyInAGroupUpdateWithTheTag) {
    struct Case {
        bool isGroup;
        bool hasTag;
        const char* expected;
    };
    for (const Case& c : {Case{true, true, "1"}, Case{true, false, "0"}, Case{false, true, "0"},
                          Case{false, false, "0"}}) {
        SCOPED_TRACE(testing::Message() << "group " << c.isGroup << " tag " << c.hasTag);
        const std::string tag = std::string(kRelease) + "/" + UPDT_FACTORY_TAG;
        if (c.hasTag) {
            App().WriteFile(tag, "");
        } else {
            App().Remove(tag);
        }
        const std::string out = InRelease(App(), [&c] {
            g_updtRun.isGroupUpdate = c.isGroup;
            UPDTCopyCut(g_updtRun.szUpdateDir, kRelease);
            return std::string(UPDTFactorySpecialUpdateRequested() ? "1" : "0");
        });
        EXPECT_EQ(out, c.expected);
    }
}

TEST_F(FactoryUpdate, SpecialUpdatePutsTheReleaseFilesOnThePartition) {
    const std::string out =
        InRelease(App(), [] { return std::to_string(UPDTFactorySpecialUpdate()); });
    EXPECT_EQ(out, "0");
    EXPECT_EQ(UpdaterLines(App()), std::vector<Line>{}) << version_test::Logs(App());
    EXPECT_EQ(FactoryContent(), std::string(kNewFactorySet) + "|free");
}

TEST_F(FactoryUpdate, SpecialUpdateWithoutBootConfigurationKeepsTheOldSetWhole) {
    App().Remove(std::string(kRelease) + "/grub.conf");
    const std::string out = InRelease(App(), [] {
        const int ret = UPDTFactorySpecialUpdate();
        return std::to_string(ret) + " " + BootLockState();
    });
    EXPECT_EQ(out, "-1 free");
    std::vector<Line> expected;
    for (int attempt = 0; attempt < 5; ++attempt) {
        expected.push_back({LOG_ERR, "Failed to update grub.conf on vexoboot1"});
        expected.push_back({LOG_INFO, "failed to specially update factory partition, retry " +
                                          std::to_string(attempt)});
    }
    expected.push_back({LOG_ERR, "fail to specially upgrade factory partition"});
    EXPECT_EQ(UpdaterLines(App()), expected);
    // Nothing of the release took the place of an old file, and no copy is left behind.
    EXPECT_EQ(FactoryContent(), std::string(kOldFactorySet) + "|free");
}

TEST_F(FactoryUpdate, SpecialUpdateFailsWhenTheTargetFolderIsMissing) {
    const std::string prepared = InRelease(App(), [] {
        if (VEXOFactoryPartitionUnlock() != 0) return std::string("no mount");
        std::error_code ec;
        fs::remove_all("/tmp/bootmnt/EFI", ec);
        (void)VEXOFactoryPartitionLock();
        return std::string("ok");
    });
    ASSERT_EQ(prepared, "ok");
    App().ClearLogs();
    const std::string out =
        InRelease(App(), [] { return std::to_string(UPDTFactorySpecialUpdate()); });
    EXPECT_EQ(out, "-1");
    const auto lines = UpdaterLines(App());
    ASSERT_EQ(lines.size(), 11u) << version_test::Logs(App());
    EXPECT_EQ(lines[8], (Line{LOG_ERR, "Failed to update grub.conf on vexoboot1"}));
    EXPECT_EQ(lines[10], (Line{LOG_ERR, "fail to specially upgrade factory partition"}));
    // The kernel and ramdisk stay the old ones: the configuration could not join them.
    EXPECT_EQ(FactoryContent(), "old ramdisk|old kernel|<missing>||free");
}

// A factory partition without a file system: no attempt can mount it.
class FactoryUnmountable : public ApplianceSuite {
  protected:
    static void SetUpTestSuite() {
        testbed::Options opts;
        opts.bootFs[1] = "none";
        StartAppliance(opts);
    }
};

TEST_F(FactoryUnmountable, EveryAttemptFailsToMountAndTheLockIsBalanced) {
    App().MkdirP(kRelease);
    const std::string out = InRelease(App(), [] {
        const int ret = UPDTFactorySpecialUpdate();
        return std::to_string(ret) + " " + BootLockState();
    });
    EXPECT_EQ(out, "-1 free");
    std::vector<Line> expected;
    for (int attempt = 0; attempt < 5; ++attempt) {
        expected.push_back({LOG_ERR, "Failed to mount factory partition"});
        expected.push_back({LOG_INFO, "failed to specially update factory partition, retry " +
                                          std::to_string(attempt)});
    }
    expected.push_back({LOG_ERR, "fail to specially upgrade factory partition"});
    EXPECT_EQ(UpdaterLines(App()), expected) << version_test::Logs(App());
}

// ---- The special update in the update run of the real program ----

// A group update of the sample appliance whose release asks for the special update. Its factory
// partition holds the old set; the release carries the new one (without a boot configuration
// when told).
struct FactoryRun {
    static testbed::Options Opts() {
        testbed::Options o;
        o.volumeSize = "128m";
        o.disks.push_back({"sda1", 64u << 20, "ext2"});
        return o;
    }
    explicit FactoryRun(bool hasBootConfiguration) : app(Opts()) {
        testbed::SampleSizes sizes;
        sizes.rootfsPayload = 1u << 20;
        testbed::AssembleSampleAppliance(app, sizes);
        testbed::GenerateSampleRelease(app, sizes);
        const std::string dir = testbed::kSampleUpdateDir;
        app.WriteFile(dir + "/" + UPDT_FACTORY_TAG, "");
        app.WriteFile(dir + "/rd.gz", "new ramdisk");
        app.WriteFile(dir + "/zImage", "new kernel");
        if (hasBootConfiguration) app.WriteFile(dir + "/grub.conf", "new boot configuration");
        // The release's checksum file lists every file at its top as it is now.
        const testbed::RunResult put = app.RunBody([dir] {
            std::string list;
            for (const auto& e : fs::directory_iterator(dir)) {
                const std::string name = e.path().filename();
                if (e.is_regular_file() && name != "checksum.vexo")
                    list += hwtest::ChecksumLine(dir, name);
            }
            return testbed::WriteWholeFile(dir + "/checksum.vexo", list) ? PutOldFactorySet() : 80;
        });
        EXPECT_EQ(put.exitCode(), 0) << put.err;
        app.ClearLogs();
    }
    // The group update, started as the upgrade service starts it, with FAULTS on its write side.
    testbed::RunResult Update(testbed::FaultInjector& faults) {
        testbed::Trap trap({.answerSleeps = true, .faults = &faults});
        testbed::RunOptions ro;
        ro.cwd = testbed::kSampleUpdateDir;
        ro.timeout = std::chrono::minutes(3);
        trap.Apply(ro);
        return app.Run({std::string(testbed::kSampleUpdateDir) + "/updater", "-g"}, ro);
    }
    // The factory partition's set (FactorySetAt), read from a mount of its own: a killed run may
    // have left it mounted at the boot mount point.
    std::string FactorySet() {
        const testbed::RunResult r = app.RunBody([] {
            constexpr const char* kView = "/tmp/factoryview";
            fs::create_directories(kView);
            // Not read-only: the partition may still be mounted for writing.
            if (::mount(VEXO_FACTORY_DEVICE, kView, "ext2", 0, nullptr) != 0) return 90;
            const std::string text = FactorySetAt(kView);
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
            return ::umount(kView) == 0 ? 0 : 93;
        });
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        return r.out;
    }
    int CountUpdaterLines(const Line& line) {
        const auto lines = UpdaterLines(app);
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    testbed::Appliance app;
};

struct FactoryRunCase {
    const char* name;
    bool hasBootConfiguration;
    // The write-side call that fails (nullptr: none): its name, the end of its path, and the
    // errno (0: the run is killed at it).
    const char* faultCall;
    const char* faultPath;
    int faultErr;
    int exitCode;  // -1: killed
    int failedAttempts;
    std::string factoryAfter;  // the factory partition's set after the run
};

// The temporary name of the boot configuration's copy, relative to the partition.
const std::string kConfigurationCopy = std::string("EFI/boot/.grub.conf") + UPDT_BOOT_TEMP_SUFFIX;

const FactoryRunCase kFactoryRunCases[] = {
    {"AllThreeReplaced", true, nullptr, "", 0, 0, 0, kNewFactorySet},
    // Five attempts, then the run fails with 21: the kernel and ramdisk of the release were
    // copied every time, but never took the place of the old ones.
    {"NoBootConfigurationKeepsTheOldSet", false, nullptr, "", 0, 21, 5, kOldFactorySet},
    // The flush of the last copy fails once: the next attempt puts the whole set in place.
    {"FailedFlushIsRetried", true, "fsync", "/EFI/boot/.grub.conf.updt-tmp", EIO, 0, 1,
     kNewFactorySet},
    // Killed after every copy is made, before the first rename: the old set stays whole beside
    // the copies.
    {"KilledBeforeTheRenamesKeepsTheOldSet", true, "fsync", "/EFI/boot/.grub.conf.updt-tmp", 0, -1,
     0,
     std::string(kOldFactorySet) + ".rd.gz" + UPDT_BOOT_TEMP_SUFFIX + " .zImage" +
         UPDT_BOOT_TEMP_SUFFIX + " " + kConfigurationCopy + " "},
};

void PrintTo(const FactoryRunCase& c, std::ostream* os) {
    *os << c.name;
}

class FactorySpecialUpdateRun : public testing::TestWithParam<FactoryRunCase> {};

TEST_P(FactorySpecialUpdateRun, LeavesTheOldSetOrTheNewOneWhole) {
    TESTBED_REQUIRE();
    const FactoryRunCase& c = GetParam();
    FactoryRun run(c.hasBootConfiguration);
    testbed::FaultInjector faults;
    if (c.faultCall != nullptr) faults.FailMatching(c.faultCall, c.faultPath, 1, c.faultErr);
    const testbed::RunResult r = run.Update(faults);
    if (c.faultCall != nullptr) {
        EXPECT_TRUE(faults.Fired()) << faults.Tsv();
    }
    EXPECT_EQ(r.exitCode(), c.exitCode) << r.out << r.err << version_test::Logs(run.app);
    EXPECT_EQ(run.CountUpdaterLines({LOG_ERR, "Failed to update grub.conf on vexoboot1"}),
              c.failedAttempts)
        << version_test::Logs(run.app);
    for (int attempt = 0; attempt < c.failedAttempts; ++attempt) {
        EXPECT_EQ(run.CountUpdaterLines(
                      {LOG_INFO, "failed to specially update factory partition, retry " +
                                     std::to_string(attempt)}),
                  1);
    }
    EXPECT_EQ(run.CountUpdaterLines({LOG_ERR, "fail to specially upgrade factory partition"}),
              c.failedAttempts == 5 ? 1 : 0);
    EXPECT_EQ(run.FactorySet(), c.factoryAfter);

    // After a kill, the next run completes the set and leaves no copy behind.
    if (c.exitCode == -1) {
        testbed::FaultInjector none;
        const testbed::RunResult again = run.Update(none);
        EXPECT_EQ(again.exitCode(), 0) << again.out << again.err << version_test::Logs(run.app);
        EXPECT_EQ(run.FactorySet(), kNewFactorySet);
    }
}

INSTANTIATE_TEST_SUITE_P(Releases, FactorySpecialUpdateRun, testing::ValuesIn(kFactoryRunCases),
                         [](const testing::TestParamInfo<FactoryRunCase>& info) {
                             return info.param.name;
                         });

// ---- BIOS version numbers ----

TEST(BiosVersionNumber, DigitsFromTheSixthCharacterOfTheFirstLine) {
    struct Case {
        std::string_view text;
        uint32_t expected;
    };
    for (const Case& c : {
             Case{"BIOS-12", 12}, Case{"BIOS-13\nBIOS-99\n", 13}, Case{"VXB10013abc", 13},
             Case{"BIOS- 42", 42},                    // leading blanks are skipped
             Case{"BIOS-", 0},                        // nothing after the fifth character
             Case{"BIOS", 0},                         // shorter than five characters
             Case{"", 0},                             //
             Case{"BIOS-x12", 0},                     // no digits at the sixth character
             Case{"BIOS-1234567890123", 1234567890},  // only 15 characters count
             Case{"BIOS--1", 0xFFFFFFFFu},            // a sign is read, then taken as unsigned
             Case{"BIOS-9999999999", 1410065407u},    // wider values keep their low 32 bits
         }) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(UPDTBiosVersionNumber(c.text), c.expected);
    }
}

// ---- BIOS update ----

class BiosUpdate : public ApplianceSuite {
  protected:
    static void SetUpTestSuite() { StartAppliance({}, {{"get_key_value", UPDT_KEY_VALUE_READER}}); }

    void SetUp() override {
        ApplianceSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Reset();
    }

    // A release folder with image, tool and module, the versions 12 (running) and 13 (image),
    // no installed module and no calls or logs yet.
    static void Reset() {
        App().Remove(kRelease);
        App().MkdirP(kRelease);
        App().WriteFile(Rel(UPDT_BIOS_IMAGE), "image");
        App().WriteFile(Rel(UPDT_BIOS_MODULE), "release module");
        App().InstallStandin("afulnx_64", Rel(UPDT_BIOS_TOOL));
        App().Remove(kInstalledModule);
        App().Remove(UPDT_BIOS_MEM_DEVICE);
        App().Remove("/var/testbed/calls");
        App().SetStandinExit("afulnx_64", -1);
        App().SetStandinExit("afulnx_64.flash", -1);
        SetVersions("BIOS-12", "BIOS-13");
        App().ClearLogs();
    }

    static std::string Rel(std::string_view name) {
        return std::string(kRelease) + "/" + std::string(name);
    }

    // The running BIOS's version and the image's version in the tool's report.
    static void SetVersions(std::string_view running, std::string_view image) {
        App().WriteFile(UPDT_BIOS_VERSION_FILE, std::string(running) + "\n");
        App().SetStandinOutput("afulnx_64", "Reading flash ...... done\n- ROM File ROM ID = " +
                                                std::string(image) + "\n- ROM File Size = 16MB\n");
    }

    static std::string Update(bool isGroup = false) {
        return InRelease(App(), [isGroup] {
            g_updtRun.isGroupUpdate = isGroup;
            return std::to_string(UPDTBiosUpdate());
        });
    }

    static std::vector<std::vector<std::string>> Calls(std::string_view name) {
        return App().StandinCalls(name);
    }

    static inline const std::string kInstalledModule =
        std::string(UPDT_BIOS_MODULE_DIR) + "/" + UPDT_BIOS_MODULE;
    static inline const std::vector<std::string> kReportCall = {"bios.ROM", "/u"};
    static inline const std::vector<std::string> kFlashCall = {"bios.ROM", "/p", "/b",
                                                               "/n",       "/k", "/l"};
    static inline const std::vector<std::string> kReadCall = {"new_bios_ver", "- ROM File ROM ID"};
};

TEST_F(BiosUpdate, FlashesOnlyANewerImageOrInAGroupUpdate) {
    struct Case {
        const char* name;
        const char* running;
        const char* image;
        bool isGroup;
        int reportExit;  // -1: the tool reports normally
        int flashExit;   // -1: the flash succeeds
        const char* result;
        const char* log;
        bool flashed;
    };
    const Case cases[] = {
        {"older", "BIOS-12", "BIOS-13", false, -1, -1, "1", "BIOS upgrade finished!", true},
        {"equal", "BIOS-13", "BIOS-13", false, -1, -1, "0", "BIOS is up to date", false},
        {"newer", "BIOS-14", "BIOS-13", false, -1, -1, "0", "BIOS is up to date", false},
        {"equal group", "BIOS-13", "BIOS-13", true, -1, -1, "1", "BIOS upgrade finished!", true},
        {"newer group", "BIOS-14", "BIOS-13", true, -1, -1, "1", "BIOS upgrade finished!", true},
        {"wide numbers", "VXB100099", "VXB100100", false, -1, -1, "1", "BIOS upgrade finished!",
         true},
        {"no digits in image", "BIOS-0", "BIOS-x", false, -1, -1, "0", "BIOS is up to date", false},
        {"flash fails", "BIOS-12", "BIOS-13", false, -1, 1, "-1", "fail execute afulnx_64 bios.ROM",
         true},
        {"report fails", "BIOS-12", "BIOS-13", false, 1, -1, "-1", "failed to get new BIOS version",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        SetVersions(c.running, c.image);
        App().SetStandinExit("afulnx_64", c.reportExit);
        App().SetStandinExit("afulnx_64.flash", c.flashExit);
        EXPECT_EQ(Update(c.isGroup), c.result);
        EXPECT_EQ(UpdaterLines(App()), Errors({c.log})) << version_test::Logs(App());
        std::vector<std::vector<std::string>> toolCalls = {kReportCall};
        if (c.flashed) toolCalls.push_back(kFlashCall);
        EXPECT_EQ(Calls("afulnx_64"), toolCalls);
        std::vector<std::vector<std::string>> readCalls;
        if (c.reportExit < 0) readCalls.push_back(kReadCall);
        EXPECT_EQ(Calls("get_key_value"), readCalls);
        EXPECT_FALSE(App().Exists(Rel(UPDT_BIOS_REPORT)));
    }
}

TEST_F(BiosUpdate, MissingPiecesFailBeforeTheToolRuns) {
    struct Case {
        std::string remove;
        const char* log;
    };
    const Case cases[] = {
        {Rel(UPDT_BIOS_IMAGE), "Bios upgrade needed file is not exist"},
        {Rel(UPDT_BIOS_TOOL), "Bios upgrade needed file is not exist"},
        {Rel(UPDT_BIOS_MODULE), "Bios upgrade needed kernel module is not exist"},
        {UPDT_BIOS_VERSION_FILE, "failed to get old BIOS version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remove);
        Reset();
        App().Remove(c.remove);
        // A report left behind by an earlier run goes too.
        App().WriteFile(Rel(UPDT_BIOS_REPORT), "stale report");
        EXPECT_EQ(Update(true), "-1");
        EXPECT_EQ(UpdaterLines(App()), Errors({c.log})) << version_test::Logs(App());
        EXPECT_TRUE(Calls("afulnx_64").empty());
        EXPECT_FALSE(App().Exists(Rel(UPDT_BIOS_REPORT)));
    }
}

TEST_F(BiosUpdate, InstalledModuleReplacesTheReleaseCopyAndMemDeviceIsMade) {
    App().WriteFile(kInstalledModule, "installed module");
    const std::string out = InRelease(App(), [] {
        g_updtRun.isGroupUpdate = false;
        // Twice: the device node and the link of the first run are in place for the second.
        std::string text = std::to_string(UPDTBiosUpdate());
        text += " " + std::to_string(UPDTBiosUpdate());
        struct stat st {};
        if (::stat(UPDT_BIOS_MEM_DEVICE, &st) == 0) {
            text += S_ISCHR(st.st_mode) ? " chr " : " other ";
            text += std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
            char mode[8];
            std::snprintf(mode, sizeof mode, " %04o", st.st_mode & 07777);
            text += mode;
        }
        std::error_code ec;
        text += " -> " + fs::read_symlink(UPDT_BIOS_MODULE, ec).string();
        return text;
    });
    EXPECT_EQ(out, "1 1 chr 1:1 0640 -> /lib/modules/amifldrv_mod.o");
    EXPECT_EQ(Calls("afulnx_64").size(), 4u);
}

TEST_F(BiosUpdate, ModuleThatCannotBeReplacedFails) {
    App().WriteFile(kInstalledModule, "installed module");
    App().Remove(Rel(UPDT_BIOS_MODULE));
    App().WriteFile(Rel(UPDT_BIOS_MODULE) + "/inside", "a folder in the module's place");
    EXPECT_EQ(Update(), "-1");
    EXPECT_EQ(UpdaterLines(App()), Errors({"cannot unlink amifldrv_mod.o"}));
    EXPECT_TRUE(Calls("afulnx_64").empty());
}

}  // namespace
