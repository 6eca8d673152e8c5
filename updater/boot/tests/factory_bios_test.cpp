// Factory partition update, the special update of a group update, and the BIOS update.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/boot_lock.h"
#include "testbed/appliance.h"
#include "updater/boot/bios_update.h"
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
        // The factory partition as shipped: old boot files and the boot configuration's folder.
        const std::string out = InRelease(App(), [] {
            if (VEXOFactoryPartitionUnlock() != 0) return std::string("no mount");
            std::error_code ec;
            fs::remove_all("/tmp/bootmnt/EFI", ec);
            fs::create_directories("/tmp/bootmnt/EFI/boot");
            std::ofstream("/tmp/bootmnt/rd.gz") << "old ramdisk";
            std::ofstream("/tmp/bootmnt/zImage") << "old kernel";
            std::ofstream("/tmp/bootmnt/EFI/boot/grub.conf") << "old boot configuration";
            (void)VEXOFactoryPartitionLock();
            return std::string("ok");
        });
        ASSERT_EQ(out, "ok");
        App().ClearLogs();
    }

    // The three boot files on the factory partition, then the names of leftovers of unfinished
    // copies, then the lock state.
    static std::string FactoryContent() {
        return InRelease(App(), [] {
            if (VEXOFactoryPartitionUnlock() != 0) return std::string("no mount");
            std::string text = Slurp("/tmp/bootmnt/rd.gz") + "|" + Slurp("/tmp/bootmnt/zImage") +
                               "|" + Slurp("/tmp/bootmnt/EFI/boot/grub.conf") + "|";
            for (const auto& e : fs::recursive_directory_iterator("/tmp/bootmnt")) {
                if (e.path().string().ends_with(".updating")) text += e.path().string() + " ";
            }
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
    EXPECT_EQ(FactoryContent(), "new ramdisk|new kernel|new boot configuration||free");
}

TEST_F(FactoryUpdate, SpecialUpdateWithoutBootConfigurationFailsAfterFiveAttempts) {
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
    // The copies before the failing one are complete; the boot configuration is the old one.
    EXPECT_EQ(FactoryContent(), "new ramdisk|new kernel|old boot configuration||free");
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
