// The whole update run of the real program inside the appliance: every stage in its order, the
// successful ending, the rollback and the failed ending, and the single operations.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/boot_lock.h"
#include "hardware/sysquery.h"
#include "hw_test_support.h"
#include "testbed/appliance.h"
#include "updater/precheck/ccc.h"
#include "updater/tests/log_match.h"
#include "updater/tests/planted.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

constexpr const char* kUpd = "/volume1/upd@te";
constexpr const char* kUpdater = "/volume1/upd@te/updater";
constexpr const char* kBackup = "/volume1/vexob@ckup";
constexpr const char* kBootView = "/tmp/bootview";
constexpr const char* kProgress = "/tmp/update.progress";
constexpr const char* kUpdateLog = "/var/log/vexoupdate.log";
constexpr const char* kSfdiskLine = "/dev/sda1 2048 4982783 4980736 83\n";
constexpr const char* kUnique = "vexo_x86_tb1200";
constexpr const char* kSuccess =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

std::string KeyFile(const Files& kv) {
    std::string text;
    for (const auto& [k, v] : kv) text += k + "=\"" + v + "\"\n";
    return text;
}

std::string RunningVersion(int build) {
    return KeyFile({{"majorversion", "6"},
                    {"minorversion", "2"},
                    {"buildphase", "3"},
                    {"productversion", "6.2"},
                    {"buildnumber", std::to_string(build)}});
}

std::string ReleaseVersion(int build) {
    return KeyFile({{"unique", kUnique},
                    {"majorversion", "6"},
                    {"minorversion", "2"},
                    {"buildphase", "1"},
                    {"productversion", "6.2.1"},
                    {"buildnumber", std::to_string(build)},
                    {"extractsize", "100"},
                    {"packageextractsize", "20"},
                    {"indexdbextractsize", "30"},
                    {"vexohdpackimgextractsize", "40"}});
}

const Files kOldBoot = {
    {"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}, {"grub_cksum.vexo", "old grub"}};
const Files kNewBoot = {{"zImage", "new kernel image"},
                        {"rd.gz", "new ramdisk image"},
                        {"grub_cksum.vexo", "new grub checksum"}};

// ---- inside the appliance ---------------------------------------------------------------------

// Checksum lines of every regular file of the directory (the checksum file itself excluded).
std::string DirChecksumLines(const std::string& dir) {
    std::string list;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        if (e.is_regular_file() && name != "checksum.vexo") list += hwtest::ChecksumLine(dir, name);
    }
    return list;
}

// The boot partition holds exactly these files and their checksum file.
int WriteBootSet(const Files& files) {
    if (VEXOBootPartitionUnlock() != 0) return 90;
    for (const auto& [name, content] : files) {
        if (!testbed::WriteWholeFile(std::string(VEXO_BOOT_MOUNT_POINT) + "/" + name, content))
            return 91;
    }
    if (!testbed::WriteWholeFile(std::string(VEXO_BOOT_MOUNT_POINT) + "/checksum.vexo",
                                 DirChecksumLines(VEXO_BOOT_MOUNT_POINT)))
        return 92;
    return VEXOBootPartitionLock() == 0 ? 0 : 93;
}

// Copies the boot partition's files, mounted read-only, to /tmp/bootview.
int SnapshotBoot() {
    fs::remove_all(kBootView);
    fs::create_directories(kBootView);
    fs::create_directories("/tmp/bootro");
    if (::mount(VEXO_BOOT_DEVICE, "/tmp/bootro", "ext2", MS_RDONLY, nullptr) != 0) return 90;
    for (const auto& e : fs::directory_iterator("/tmp/bootro")) {
        if (e.is_regular_file()) fs::copy_file(e.path(), fs::path(kBootView) / e.path().filename());
    }
    return ::umount("/tmp/bootro") == 0 ? 0 : 93;
}

// ---- on the host ------------------------------------------------------------------------------

std::string Logs(testbed::Appliance& a) {
    return updater_test::DumpLogs(a);
}

bool HasUpdaterLog(testbed::Appliance& a, const std::string& text) {
    const auto found = updater_test::FindSourceLogs(a, "updater", text);
    return !found.empty() && found.front().priority == LOG_ERR;
}

// The boot files named in `expect`, as they are on the boot partition now.
Files BootFiles(testbed::Appliance& a, const Files& expect) {
    const testbed::RunResult r = a.RunBody(SnapshotBoot);
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    Files files;
    for (const auto& [name, content] : expect) {
        const std::string path = std::string(kBootView) + "/" + name;
        files[name] = a.Exists(path) ? a.ReadFile(path) : "<missing>";
    }
    return files;
}

std::string ProgressHead(testbed::Appliance& a) {
    return updater_test::ProgressRecordHead(a.Exists(kProgress) ? a.ReadFile(kProgress) : "");
}

std::string LastUpdateLogEntry(testbed::Appliance& a) {
    std::istringstream in(a.ReadFile(kUpdateLog));
    std::string last;
    for (std::string line; std::getline(in, line);) last = line;
    const auto tab = last.find('\t');
    return tab == std::string::npos ? last : last.substr(tab + 1);
}

// How many caught log lines contain TEXT.
int CountLogs(testbed::Appliance& a, std::string_view text) {
    int n = 0;
    for (const auto& l : a.Logs()) n += l.text.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Staged files that an earlier run left on the volume.
void PlaceEarlierStagedFiles(testbed::Appliance& a) {
    a.WriteFile("/volume1/VexoUpgrade.tar.gz", "earlier archive");
    a.WriteFile("/volume1/VexoUpgradePackages/old.spk", "earlier package");
    a.WriteFile("/volume1/sas_fw_upgrade_tool/tool", "earlier sas tool");
}

struct Setup {
    int runningBuild = 7400;
    int releaseBuild = 7500;
    bool supportSas = false;
    bool noFlash = false;
    bool withKernel = true;
    bool realSleeps = false;  // the run's pauses take their time (a test acts during them)
};

// An installed appliance with an old boot partition, and a release in "/volume1/upd@te" with
// its checksum file, a small archive, packages, the SAS tool folder and an up-to-date BIOS.
struct Fixture {
    static testbed::Options Opts(bool realSleeps) {
        testbed::Options o;
        o.answerSleeps = !realSleeps;  // else the pauses between verification passes pass at once
        // The release carries the program itself, which the install puts on the boot partition.
        o.bootImageBytes = 128u << 20;
        o.volumeSize = "192m";
        o.disks.push_back({"sda1", 16u << 20, "ext2"});
        return o;
    }

    explicit Fixture(const Setup& s = {}) : app(Opts(s.realSleeps)) {
        hwtest::InstallCksumTool(app);
        app.InstallStandin("sfdisk", "/usr/sbin/sfdisk");
        app.SetStandinOutput("sfdisk", kSfdiskLine);
        app.InstallStandin("generic", VEXO_SYSTEM_DUMP_PATH);
        app.InstallStandin("get_key_value", "/bin/get_key_value");
        app.WriteFile("/etc.defaults/VERSION", RunningVersion(s.runningBuild));
        Files model = {{"unique", kUnique}};
        if (s.supportSas) model["supportsas"] = "yes";
        app.WriteFile("/etc.defaults/vexoinfo.conf", KeyFile(model));
        app.MkdirP("/var/log");

        app.MkdirP(kUpd);
        app.InstallUpdater(kUpdater);
        for (const auto& [name, content] : kNewBoot) {
            if (name == "zImage" && !s.withKernel) continue;
            app.WriteFile(std::string(kUpd) + "/" + name, content);
        }
        app.WriteFile(std::string(kUpd) + "/VERSION", ReleaseVersion(s.releaseBuild));
        app.MkdirP(std::string(kUpd) + "/packages");
        app.WriteFile(std::string(kUpd) + "/packages/pkg.spk", "package");
        app.MkdirP(std::string(kUpd) + "/sas_fw_upgrade_tool");
        app.WriteFile(std::string(kUpd) + "/sas_fw_upgrade_tool/tool", "sas tool");
        if (s.noFlash) app.WriteFile(std::string(kUpd) + "/noflashupdate", "");
        // BIOS image, tool and module; the image is not newer than the running BIOS.
        app.WriteFile(std::string(kUpd) + "/bios.ROM", "image");
        app.WriteFile(std::string(kUpd) + "/amifldrv_mod.o", "module");
        app.InstallStandin("afulnx_64", std::string(kUpd) + "/afulnx_64");
        app.WriteFile("/sys/class/dmi/id/bios_version", "BIOS-13\n");
        app.SetStandinOutput("afulnx_64", "- ROM File ROM ID = BIOS-13\n");
        const testbed::RunResult xz =
            app.Run({"/bin/sh", "-c",
                     "printf 'root file system' | /usr/bin/xz -c > /volume1/upd@te/hda1.tgz"});
        EXPECT_EQ(xz.exitCode(), 0) << xz.err;

        const testbed::RunResult r = app.RunBody([] {
            if (!testbed::WriteWholeFile(std::string(kUpd) + "/checksum.vexo",
                                         DirChecksumLines(kUpd)))
                return 80;
            return WriteBootSet(kOldBoot);
        });
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        app.ClearLogs();
    }

    testbed::RunResult Update(std::vector<std::string> args = {}, const char* cwd = "/tmp") {
        args.insert(args.begin(), kUpdater);
        testbed::RunOptions ro;
        ro.cwd = cwd;
        ro.timeout = std::chrono::milliseconds(120000);
        return app.Run(args, ro);
    }

    testbed::Appliance app;
};

// The release's maintenance program and boot loader script, both recording how they were run.
void AddReleaseScripts(testbed::Appliance& a) {
    a.InstallStandin("generic", std::string(kUpd) + "/updater_manutil");
    a.WriteFile(std::string(kUpd) + "/uboot_do_upd.sh", "echo \"[$*]\" > /tmp/uboot.args\nexit 3\n",
                0755);
}

// ---- successful runs ---------------------------------------------------------------------------

TEST(UpdateRun, InstallsBootFilesStagesThePayloadAndEndsWithR) {
    TESTBED_REQUIRE();
    Fixture f;
    const testbed::RunResult r = f.Update();
    EXPECT_EQ(r.exitCode(), 0) << Logs(f.app);
    EXPECT_EQ(ProgressHead(f.app), "R:0:");
    EXPECT_EQ(LastUpdateLogEntry(f.app), kSuccess);
    EXPECT_TRUE(HasUpdaterLog(f.app, "==== Finish flash update ====")) << Logs(f.app);
    EXPECT_TRUE(HasUpdaterLog(f.app, kSuccess));
    EXPECT_EQ(BootFiles(f.app, kNewBoot), kNewBoot);
    EXPECT_TRUE(f.app.Exists("/volume1/VexoUpgrade.tar") ||
                f.app.Exists("/volume1/VexoUpgrade.tar.gz"));
    EXPECT_TRUE(f.app.Exists("/volume1/checksum.vexo"));
    EXPECT_TRUE(f.app.Exists("/volume1/VexoUpgradePackages"));
    EXPECT_FALSE(f.app.Exists(kBackup));
    // A running build above 5873 needs no database dump.
    EXPECT_FALSE(f.app.Exists("/tmp/.@DDPGDUMP.sh"));
}

TEST(UpdateRun, FinalLetterSOnRequest) {
    TESTBED_REQUIRE();
    Fixture f;
    AddReleaseScripts(f.app);
    const testbed::RunResult r = f.Update({"-s"});
    EXPECT_EQ(r.exitCode(), 0) << Logs(f.app);
    EXPECT_EQ(ProgressHead(f.app), "S:0:");
    EXPECT_EQ(LastUpdateLogEntry(f.app), kSuccess);
    // The maintenance program gets the update directory and the volume; the boot loader script's
    // own exit status does not matter.
    EXPECT_EQ(f.app.StandinCalls("updater_manutil"),
              (std::vector<std::vector<std::string>>{{kUpd, "/volume1"}}));
    EXPECT_TRUE(HasUpdaterLog(f.app, "updater_manutil exist, execute updater_manutil"));
    EXPECT_EQ(f.app.ReadFile("/tmp/uboot.args"), "[]\n");
}

TEST(UpdateRun, GroupUpdateSkipsAnalysisAndStaging) {
    TESTBED_REQUIRE();
    // The same build would be refused by the analysis; a group update does none.
    Fixture f({.runningBuild = 7500});
    AddReleaseScripts(f.app);
    const testbed::RunResult r = f.Update({"-g"});
    EXPECT_EQ(r.exitCode(), 0) << Logs(f.app);
    EXPECT_EQ(ProgressHead(f.app), "R:0:");
    EXPECT_EQ(BootFiles(f.app, kNewBoot), kNewBoot);
    EXPECT_FALSE(f.app.Exists("/volume1/VexoUpgrade.tar"));
    EXPECT_FALSE(f.app.Exists("/volume1/VexoUpgrade.tar.gz"));
    EXPECT_FALSE(f.app.Exists("/volume1/sas_fw_upgrade_tool"));
    EXPECT_EQ(f.app.ReadFile("/tmp/uboot.args"), "[-g]\n");
}

TEST(UpdateRun, SmallUpdateInstallsBootFilesAndCopiesTheSasTool) {
    TESTBED_REQUIRE();
    Fixture f({.runningBuild = 7500});
    const testbed::RunResult r = f.Update({"-r", "/volume1"});
    EXPECT_EQ(r.exitCode(), 0) << Logs(f.app);
    EXPECT_EQ(ProgressHead(f.app), "R:0:");
    EXPECT_EQ(BootFiles(f.app, kNewBoot), kNewBoot);
    EXPECT_FALSE(f.app.Exists("/volume1/VexoUpgrade.tar"));
    EXPECT_FALSE(f.app.Exists("/volume1/VexoUpgrade.tar.gz"));
    EXPECT_EQ(f.app.ReadFile("/volume1/sas_fw_upgrade_tool/tool"), "sas tool");
}

// Old running builds dump their database before the new release starts; the dump's own failure
// never fails the run.
TEST(UpdateRun, OldRunningBuildDumpsTheDatabase) {
    TESTBED_REQUIRE();
    Fixture f({.runningBuild = 5800});
    f.app.MkdirP("/volume1/@database/pgsql");
    f.app.MkdirP("/var/services");
    ASSERT_EQ(::symlink("/volume1/@database/pgsql", f.app.HostPath("/var/services/pgsql").c_str()),
              0);
    f.app.InstallStandin("generic", "/usr/vexo/etc.defaults/rc.sysv/S20pgsql.sh");
    f.app.InstallStandin("generic", "/usr/bin/pg_dumpall");
    f.app.SetStandinOutput("pg_dumpall", "-- dump of every database\n");
    f.app.SetStandinOutput("S20pgsql.sh", "database service\n");

    const testbed::RunResult r = f.Update({"-r", "/volume1"});
    EXPECT_EQ(r.exitCode(), 0) << Logs(f.app);
    EXPECT_EQ(ProgressHead(f.app), "R:0:");
    EXPECT_EQ(f.app.StandinCalls("S20pgsql.sh"),
              (std::vector<std::vector<std::string>>{{"start"}, {"stop"}}));
    EXPECT_EQ(f.app.StandinCalls("pg_dumpall"),
              (std::vector<std::vector<std::string>>{{"-U", "postgres", "--disable-triggers"}}));
    EXPECT_EQ(f.app.ReadFile("/volume1/@database/pgsql/pgsql-32bit.sql"),
              "-- dump of every database\n");
    // The dump alone goes to the dump file; what the steps print goes to the log.
    EXPECT_EQ(f.app.ReadFile("/volume1/@database/pgsql/pg_upgrade_dump.log"),
              "database service\ndatabase service\n");
    EXPECT_FALSE(f.app.Exists("/tmp/.@DDPGDUMP.sh"));
    EXPECT_FALSE(HasUpdaterLog(f.app, "Failed to dump pgsql database.")) << Logs(f.app);
}

// ---- failures ----------------------------------------------------------------------------------

struct EarlyFailure {
    const char* name;
    Setup setup;
    int code;
    const char* progress;
    const char* log;
};

TEST(UpdateRun, EarlyFailuresLeaveTheBootPartitionAlone) {
    TESTBED_REQUIRE();
    const std::vector<EarlyFailure> cases = {
        {"equal build", {.runningBuild = 7500}, 10, "A:-10:", "fail to analyze, error = 10, "},
        {"no kernel", {.withKernel = false}, 19, "P:-19:", "fail to initialize patch info"},
        // No boot media stage, so the later failure has nothing to roll back.
        // The release lacks the SCSI tool that the expansion stage needs.
        {"no flash, expansion units",
         {.supportSas = true, .noFlash = true},
         66,
         "A:-66:",
         "Failed to copy /volume1/upd@te/vexo_sas_exp_fw/sg_vpd to /usr/vexo/sbin/sg_vpd"},
    };
    for (const EarlyFailure& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.setup);
        const testbed::RunResult r = f.Update();
        EXPECT_EQ(r.exitCode(), c.code) << Logs(f.app);
        EXPECT_EQ(ProgressHead(f.app), c.progress);
        EXPECT_EQ(LastUpdateLogEntry(f.app),
                  "Failed to accomplish the update! (errno = " + std::to_string(c.code) + ")");
        bool logged = false;
        for (const auto& l : f.app.Logs()) logged |= l.text.find(c.log) != std::string::npos;
        EXPECT_TRUE(logged) << Logs(f.app);
        EXPECT_EQ(BootFiles(f.app, kOldBoot), kOldBoot);
        EXPECT_FALSE(f.app.Exists(kBackup));
        EXPECT_FALSE(HasUpdaterLog(f.app, "fail to rollback flash (mount)"));
        EXPECT_EQ(CountLogs(f.app, "estoring ["), 0) << "nothing to roll back";
        EXPECT_TRUE(HasUpdaterLog(
            f.app, "No need to reset reason for v." + std::to_string(c.setup.runningBuild) + " "));
    }
}

// A service definition that the service store accepts.
std::string ServiceDefinition(const std::string& name, bool isPackage) {
    return R"({
  "service_name": ")" +
           name + R"(",
  "auto_start": "yes",
  "display_name": "Defined",
  "init_job_map": { "upstart": [ "job" ], "sysv": [ "init" ] },
  "required_resource": { "volume": [ "volume1" ], "share": [ "homes" ] },
  "required_vexoservice": [ "network" ])" +
           (isPackage ? R"(, "is_package": "yes")" : "") + "\n}\n";
}

// Build 7135 holds its package services stopped for the upgrade; a failed run releases them.
TEST(UpdateRun, FailedRunOnBuild7135ReleasesThePackageServices) {
    TESTBED_REQUIRE();
    // The gate refuses this running build as too old (20).
    Fixture f({.runningBuild = 7135});
    const std::string defDir = "/usr/vexo/etc/vexoservice.d/";
    const std::string runDir = "/run/vexoservice/service/";
    f.app.WriteFile(defDir + "pkg.cfg", ServiceDefinition("pkg", true));
    f.app.WriteFile(defDir + "builtin.cfg", ServiceDefinition("builtin", false));
    f.app.WriteFile(runDir + "pkg.cfg", R"({"custom": ["user", "zem-upgrade"]})");
    f.app.WriteFile(runDir + "builtin.cfg", R"({"custom": ["zem-upgrade"]})");

    const testbed::RunResult r = f.Update();
    EXPECT_EQ(r.exitCode(), 20) << Logs(f.app);
    EXPECT_EQ(ProgressHead(f.app), "A:-20:");
    EXPECT_TRUE(HasUpdaterLog(f.app, "Start reset reason for v.7135 ")) << Logs(f.app);
    const std::string pkg = f.app.ReadFile(runDir + "pkg.cfg");
    EXPECT_EQ(pkg.find("zem-upgrade"), std::string::npos) << pkg;
    EXPECT_NE(pkg.find("user"), std::string::npos) << pkg;
    EXPECT_NE(f.app.ReadFile(runDir + "builtin.cfg").find("zem-upgrade"), std::string::npos);
}

// A SAS model whose release lacks the SCSI tool of the expansion stage.
TEST(UpdateRun, ExpansionStageOnSasModelRollsTheBootPartitionBack) {
    TESTBED_REQUIRE();
    Fixture f({.supportSas = true});
    const testbed::RunResult r = f.Update();
    EXPECT_EQ(r.exitCode(), 66) << Logs(f.app);
    EXPECT_EQ(ProgressHead(f.app), "P:-66:");
    EXPECT_EQ(LastUpdateLogEntry(f.app), "Failed to accomplish the update! (errno = 66)");
    EXPECT_TRUE(HasUpdaterLog(
        f.app, "Failed to copy /volume1/upd@te/vexo_sas_exp_fw/sg_vpd to /usr/vexo/sbin/sg_vpd"));
    EXPECT_EQ(BootFiles(f.app, kOldBoot), kOldBoot);
    EXPECT_FALSE(f.app.Exists(kBackup));
    EXPECT_FALSE(f.app.Exists("/volume1/VexoUpgrade.tar"));
}

// Verification reads the installed kernel wrongly twice: three installs, then success.
TEST(UpdateRun, VerificationFailingTwiceInstallsThreeTimes) {
    TESTBED_REQUIRE();
    Fixture f;
    hwtest::MisreadChecksum(f.app, "zImage", 2);
    const testbed::RunResult r = f.Update();
    EXPECT_EQ(r.exitCode(), 0) << Logs(f.app);
    EXPECT_EQ(ProgressHead(f.app), "R:0:");
    EXPECT_EQ(LastUpdateLogEntry(f.app), kSuccess);
    EXPECT_TRUE(HasUpdaterLog(f.app, "failed to verify images, retry 0"));
    EXPECT_TRUE(HasUpdaterLog(f.app, "failed to verify images, retry 1"));
    EXPECT_EQ(CountLogs(f.app, "failed to verify images, retry"), 2) << Logs(f.app);
    EXPECT_EQ(CountLogs(f.app, "file [zImage] is being copied to [/tmp/bootmnt]"), 3);
    EXPECT_EQ(BootFiles(f.app, kNewBoot), kNewBoot);
    EXPECT_FALSE(f.app.Exists(kBackup));
}

// Failures of the boot media stage and after it, through the real program: what the partition, the
// backup and the staged files of an earlier run look like afterwards.
struct BootStageFailure {
    const char* name;
    std::function<void(testbed::Appliance&)> prepare;
    std::vector<std::string> args;
    int code;
    const char* log;
    bool restored;       // the old boot files are back (or were never touched)
    bool backupLeft;     // the backup folder is still in the volume
    bool stagedRemoved;  // the staged files of an earlier run are gone (rollback)
    char letter = 'P';   // of the final progress record
};

const BootStageFailure kBootStageFailures[] = {
    // Nothing is written yet when the backup fails.
    {"backup folder cannot be made",
     [](testbed::Appliance& a) { a.WriteFile(kBackup, "a file in the way"); },
     {},
     15,
     "fail to create vexob@ckup.",
     true,
     false,
     false},
    // The install fails on the second image: the backup comes back at once and stays.
    {"release checksum file without the ramdisk",
     [](testbed::Appliance& a) {
         std::istringstream in(a.ReadFile(std::string(kUpd) + "/checksum.vexo"));
         std::string kept;
         for (std::string line; std::getline(in, line);)
             if (line.find("rd.gz") == std::string::npos) kept += line + "\n";
         a.WriteFile(std::string(kUpd) + "/checksum.vexo", kept);
     },
     {},
     16,
     "Fail to get checksum. [/bin/grep -i rd.gz checksum.vexo >> /tmp/checksum.vexo.tmp]",
     true,
     true,
     false},
    // Five installs that never verify: rollback of the partition and of the staged files.
    {"verification failing five times",
     [](testbed::Appliance& a) { hwtest::MisreadChecksum(a, "zImage", 5); },
     {},
     21,
     "failed to verify images, retry 4",
     true,
     false,
     true},
    // Staging fails after a complete boot media stage: the rollback puts the old files back.
    {"corrupt root file system archive",
     [](testbed::Appliance& a) { a.WriteFile(std::string(kUpd) + "/hda1.tgz", "not xz data"); },
     {"-x"},
     26,
     "Fail to move/extract hda1 and packages!!",
     true,
     false,
     true,
     'C'},
    // A group update gives up at the first failed verification and restores nothing.
    {"group update, verification failing once",
     [](testbed::Appliance& a) { hwtest::MisreadChecksum(a, "zImage", 1); },
     {"-g"},
     21,
     "failed to verify images, retry 0",
     false,
     false,
     false},
};

void PrintTo(const BootStageFailure& c, std::ostream* os) {
    *os << c.name;
}

class BootStage : public testing::TestWithParam<BootStageFailure> {};

TEST_P(BootStage, FailureEndsAsItShould) {
    TESTBED_REQUIRE();
    const BootStageFailure& c = GetParam();
    Fixture f;
    PlaceEarlierStagedFiles(f.app);
    c.prepare(f.app);
    const testbed::RunResult r = f.Update(c.args);
    EXPECT_EQ(r.exitCode(), c.code) << Logs(f.app);
    EXPECT_EQ(ProgressHead(f.app), c.letter + (":-" + std::to_string(c.code) + ":"));
    EXPECT_EQ(LastUpdateLogEntry(f.app),
              "Failed to accomplish the update! (errno = " + std::to_string(c.code) + ")");
    EXPECT_TRUE(HasUpdaterLog(f.app, c.log)) << Logs(f.app);
    EXPECT_EQ(BootFiles(f.app, kOldBoot), c.restored ? kOldBoot : kNewBoot);
    EXPECT_EQ(f.app.Exists(std::string(kBackup) + "/zImage"), c.backupLeft);
    EXPECT_FALSE(f.app.Exists("/volume1/VexoUpgrade.tar"));
    EXPECT_EQ(!f.app.Exists("/volume1/VexoUpgrade.tar.gz"), c.stagedRemoved);
    EXPECT_EQ(!f.app.Exists("/volume1/VexoUpgradePackages"), c.stagedRemoved);
    EXPECT_EQ(!f.app.Exists("/volume1/sas_fw_upgrade_tool"), c.stagedRemoved);
    EXPECT_EQ(f.app.RunBody([] { return SnapshotBoot(); }).exitCode(), 0)
        << "the boot partition was left mounted";
}

INSTANTIATE_TEST_SUITE_P(UpdateRun, BootStage, testing::ValuesIn(kBootStageFailures),
                         [](const testing::TestParamInfo<BootStageFailure>& info) {
                             std::string name;
                             for (const char ch : std::string_view(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                             return name;
                         });

// The virtual machine cluster's preparation refuses the update: the run ends before the boot media
// stage with the mapped status. A prepare tool's own 1 is a refusal (not the "already upgrading"
// of the cluster's marker). A "cluster running" marker that a local user planted in /tmp does not
// skip the preparation.
TEST(UpdateRun, VmClusterRefusalStopsTheRun) {
    TESTBED_REQUIRE();
    struct Case {
        int prepareExit;
        int code;
        bool plantedHaMarker;
    };
    const Case cases[] = {
        {1, 57, false}, {2, 56, false}, {3, 58, false}, {5, 57, false}, {2, 56, true}};
    for (const auto& [prepareExit, code, plantedHaMarker] : cases) {
        SCOPED_TRACE(std::to_string(prepareExit) +
                     (plantedHaMarker ? " with a planted marker" : ""));
        Fixture f;
        if (plantedHaMarker) {
            ASSERT_TRUE(updater_test::PlantAsUser(f.app, "/tmp/.ha.running",
                                                  updater_test::Plant::kUserFile));
        }
        f.app.WriteFile(UPDT_CCC_INFO_FILE, "runccc=\"yes\"\n");
        f.app.InstallStandin("vexoccctool", UPDT_CCC_TOOL);
        f.app.InstallStandin("vexocccguest", UPDT_CCC_GUEST_TOOL);
        f.app.InstallStandin("vexocccupgradeprepare", UPDT_CCC_PREPARE_TOOL_PACKAGE);
        f.app.SetStandinExit("vexoccctool.cluster-size", 2);
        f.app.SetStandinExit("vexocccupgradeprepare", prepareExit);
        const testbed::RunResult r = f.Update();
        EXPECT_EQ(r.exitCode(), code) << Logs(f.app);
        EXPECT_EQ(ProgressHead(f.app), "A:-" + std::to_string(code) + ":");
        EXPECT_TRUE(HasUpdaterLog(f.app, "fail to analyze ccc, error = " + std::to_string(code)));
        EXPECT_EQ(LastUpdateLogEntry(f.app),
                  "Failed to accomplish the update! (errno = " + std::to_string(code) + ")");
        EXPECT_EQ(BootFiles(f.app, kOldBoot), kOldBoot);
        EXPECT_FALSE(f.app.Exists(kBackup));
    }
}

// A group small update: no analysis, no staging, but the expansion-unit tool is copied.
TEST(UpdateRun, GroupSmallUpdateCopiesTheSasTool) {
    TESTBED_REQUIRE();
    Fixture f({.runningBuild = 7500});
    const testbed::RunResult r = f.Update({"-g", "-r", "/volume1"});
    EXPECT_EQ(r.exitCode(), 0) << Logs(f.app);
    EXPECT_EQ(ProgressHead(f.app), "R:0:");
    EXPECT_EQ(BootFiles(f.app, kNewBoot), kNewBoot);
    EXPECT_FALSE(HasUpdaterLog(f.app, "fail to analyze"));
    EXPECT_FALSE(f.app.Exists("/volume1/VexoUpgrade.tar"));
    EXPECT_FALSE(f.app.Exists("/volume1/VexoUpgrade.tar.gz"));
    EXPECT_EQ(f.app.ReadFile("/volume1/sas_fw_upgrade_tool/tool"), "sas tool");
}

// The directory the run started in is removed during the run (here by the release's maintenance
// program): the run cannot go back into it and ends with 2, after all its work is done.
TEST(UpdateRun, RemovedStartDirectoryEndsWith2) {
    TESTBED_REQUIRE();
    Fixture f({.noFlash = true});
    f.app.MkdirP("/tmp/work");
    f.app.WriteFile(std::string(kUpd) + "/updater_manutil", "#!/bin/sh\nrm -rf /tmp/work\n", 0755);
    const testbed::RunResult r = f.Update({}, "/tmp/work");
    EXPECT_EQ(r.exitCode(), 2) << Logs(f.app);
    EXPECT_FALSE(f.app.Exists("/tmp/work"));
    EXPECT_EQ(ProgressHead(f.app), "R:-2:");
    EXPECT_EQ(LastUpdateLogEntry(f.app), "Failed to accomplish the update! (errno = 2)");
    EXPECT_TRUE(HasUpdaterLog(f.app, kSuccess));
    EXPECT_TRUE(f.app.Exists("/volume1/checksum.vexo"));
    EXPECT_EQ(BootFiles(f.app, kOldBoot), kOldBoot);
}

// The rollback cannot put one file back (its backup was spoiled while the run went on): the run
// ends with 21 and keeps the backup folder, the only whole copy of the old boot files; the next run
// installs over it and completes the update.
TEST(UpdateRun, FailedRestoreKeepsTheBackupForTheNextRun) {
    TESTBED_REQUIRE();
    // The backup is spoiled while the run pauses between its verification passes.
    Fixture f({.realSleeps = true});
    hwtest::MisreadChecksum(f.app, "zImage", 5);
    testbed::RunOptions ro;
    ro.cwd = "/tmp";
    ro.timeout = std::chrono::milliseconds(120000);
    testbed::Process p = f.app.Start({kUpdater}, ro);
    // The backup is complete once the install has begun (progress "P" 40).
    const std::string spoiled = f.app.HostPath(std::string(kBackup) + "/rd.gz");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ProgressHead(f.app) != "P:40:" && ProgressHead(f.app) != "P:60:" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(spoiled)) << Logs(f.app);
    fs::remove(spoiled);
    fs::create_directory(spoiled);  // a folder where the ramdisk's backup was

    const testbed::RunResult r = p.Wait();
    EXPECT_EQ(r.exitCode(), 21) << Logs(f.app);
    EXPECT_EQ(ProgressHead(f.app), "P:-21:");
    EXPECT_TRUE(HasUpdaterLog(f.app, "Restore [rd.gz] fail, remove it from vexoboot"))
        << Logs(f.app);
    EXPECT_TRUE(HasUpdaterLog(f.app, "fail to rollback flash (restore)"));
    EXPECT_TRUE(HasUpdaterLog(
        f.app, "keep /volume1/vexob@ckup, the boot partition was not fully restored"));
    EXPECT_EQ(f.app.ReadFile(std::string(kBackup) + "/zImage"), kOldBoot.at("zImage"));
    EXPECT_EQ(BootFiles(f.app, kOldBoot).at("zImage"), kOldBoot.at("zImage"));

    f.app.ClearLogs();
    const testbed::RunResult again = f.Update();
    EXPECT_EQ(again.exitCode(), 0) << Logs(f.app);
    EXPECT_EQ(ProgressHead(f.app), "R:0:");
    EXPECT_EQ(BootFiles(f.app, kNewBoot), kNewBoot);
    EXPECT_FALSE(f.app.Exists(kBackup));
}

// The upgrade service may start the program with SIGCHLD ignored, which survives exec: the
// program's children must still report their exit statuses, so failing commands fail.
TEST(UpdateRun, IgnoredSigchldStillSeesFailingCommands) {
    TESTBED_REQUIRE();
    Fixture f;
    f.app.InstallStandin("generic", std::string(kUpd) + "/updater_manutil");
    f.app.SetStandinExit("updater_manutil", 1);
    f.app.WriteFile(kBackup, "a file in the way");  // "/bin/mkdir -p" of the backup folder fails
    testbed::RunOptions ro;
    ro.cwd = "/tmp";
    ro.timeout = std::chrono::milliseconds(120000);
    const testbed::RunResult r = f.app.RunBody(
        [] {
            ::signal(SIGCHLD, SIG_IGN);
            char* const argv[] = {const_cast<char*>(kUpdater), nullptr};
            ::execv(kUpdater, argv);
            return 127;
        },
        ro);
    EXPECT_EQ(r.exitCode(), 15) << Logs(f.app);
    EXPECT_TRUE(HasUpdaterLog(f.app, "Fail to execute /volume1/upd@te/updater_manutil"))
        << Logs(f.app);
    EXPECT_TRUE(HasUpdaterLog(f.app, "fail to create vexob@ckup.")) << Logs(f.app);
    EXPECT_EQ(BootFiles(f.app, kOldBoot), kOldBoot);
}

// Fixed names in the world-writable /tmp with links planted at them, pointing out of /tmp: the
// progress record, the new checksum list of the boot partition, the database dump script and the
// libraries' marker files. The run completes and nothing outside /tmp is written.
TEST(UpdateRun, LinksPlantedInTmpAreNotFollowed) {
    TESTBED_REQUIRE();
    Fixture f({.runningBuild = 5800});
    // A virtual machine cluster runs, so the run asks whether the high-availability cluster does.
    f.app.WriteFile(UPDT_CCC_INFO_FILE, "runccc=\"yes\"\n");
    f.app.InstallStandin("vexoccctool", UPDT_CCC_TOOL);
    f.app.InstallStandin("vexocccguest", UPDT_CCC_GUEST_TOOL);
    f.app.InstallStandin("vexocccupgradeprepare", UPDT_CCC_PREPARE_TOOL_PACKAGE);
    f.app.MkdirP("/var/victim");
    f.app.WriteFile("/var/victim/precious", "precious\n");
    const std::vector<std::pair<std::string, std::string>> links = {
        {"/tmp/update.progress", "/var/victim/progress"},
        {"/tmp/checksum.vexo.tmp", "/var/victim/precious"},
        {"/tmp/.@DDPGDUMP.sh", "/var/victim/dump.sh"},
        {"/tmp/.ha.not.running", "/var/victim/ha"},
    };
    for (const auto& [name, target] : links) {
        ASSERT_EQ(::symlink(target.c_str(), f.app.HostPath(name).c_str()), 0) << name;
    }
    // A group update lets an old running build through, which dumps its database.
    const testbed::RunResult r = f.Update({"-g"});
    EXPECT_EQ(r.exitCode(), 0) << Logs(f.app);
    EXPECT_EQ(LastUpdateLogEntry(f.app), kSuccess);
    EXPECT_EQ(BootFiles(f.app, kNewBoot), kNewBoot);
    EXPECT_FALSE(f.app.Exists("/tmp/.@DDPGDUMP.sh"));
    std::vector<std::string> victims;
    for (const auto& e : fs::directory_iterator(f.app.HostPath("/var/victim")))
        victims.push_back(e.path().filename());
    EXPECT_EQ(victims, std::vector<std::string>{"precious"});
    EXPECT_EQ(f.app.ReadFile("/var/victim/precious"), "precious\n");
    // The run reached the cluster marker, and refused its link.
    EXPECT_GT(CountLogs(f.app, "file exist: /tmp/.ha.not.running"), 0) << Logs(f.app);
    // The planted progress link was left alone, never written through.
    EXPECT_TRUE(fs::is_symlink(f.app.HostPath("/tmp/update.progress")));
}

// ---- single operations -------------------------------------------------------------------------

TEST(SingleOperation, BiosAndFactoryResults) {
    TESTBED_REQUIRE();
    testbed::Appliance app;
    app.InstallUpdater("/opt/updater");
    app.InstallStandin("get_key_value", "/bin/get_key_value");
    app.MkdirP("/var/log");
    app.MkdirP("/rel/empty");
    app.MkdirP("/rel/bios");
    app.WriteFile("/rel/bios/bios.ROM", "image");
    app.WriteFile("/rel/bios/amifldrv_mod.o", "module");
    app.InstallStandin("afulnx_64", "/rel/bios/afulnx_64");
    app.WriteFile("/sys/class/dmi/id/bios_version", "BIOS-13\n");
    app.SetStandinOutput("afulnx_64", "- ROM File ROM ID = BIOS-13\n");

    struct Case {
        std::vector<std::string> args;
        int code;
        const char* log;
    };
    const std::vector<Case> cases = {
        {{"-b", "/rel/none"}, 3, "fail to chdir, errno = 2, No such file or directory"},
        {{"-b", "/rel/empty"}, 21, "fail to upgrade BIOS"},
        {{"-b", "/rel/bios", "-z"}, 0, "BIOS is up to date"},
        {{"-f", "/rel/none"}, 3, "fail to chdir, errno = 2, No such file or directory"},
        {{"-f", "/rel/empty"}, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        app.ClearLogs();
        std::vector<std::string> argv = {"/opt/updater"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const testbed::RunResult r = app.Run(argv);
        EXPECT_EQ(r.exitCode(), c.code) << Logs(app);
        if (c.log != nullptr) {
            EXPECT_TRUE(HasUpdaterLog(app, c.log)) << Logs(app);
        }
        EXPECT_FALSE(app.Exists(kProgress));
    }
}

TEST(SingleOperation, RecoveryPatchCheck) {
    TESTBED_REQUIRE();
    testbed::Appliance app;
    hwtest::InstallCksumTool(app);
    app.InstallUpdater("/opt/updater");
    app.MkdirP("/var/log");
    app.MkdirP("/rec/.vexo/patch");
    app.WriteFile("/rec/.vexo/patch/zImage", "kernel");
    app.WriteFile("/rec/.vexo/patch/rd.gz", "ramdisk");
    const testbed::RunResult w = app.RunBody([] {
        return testbed::WriteWholeFile("/rec/.vexo/patch/checksum.vexo",
                                       DirChecksumLines("/rec/.vexo/patch"))
                   ? 0
                   : 1;
    });
    ASSERT_EQ(w.exitCode(), 0) << w.err;

    testbed::RunResult r = app.Run({"/opt/updater", "-a", "/rec"});
    EXPECT_EQ(r.exitCode(), 0) << Logs(app);

    app.WriteFile("/rec/.vexo/patch/zImage", "kernel, changed");
    app.ClearLogs();
    r = app.Run({"/opt/updater", "-a", "/rec"});
    EXPECT_EQ(r.exitCode(), 255) << Logs(app);
    EXPECT_TRUE(HasUpdaterLog(app, "fail to verify recover patch at /rec/.vexo/patch"))
        << Logs(app);
    EXPECT_FALSE(app.Exists(kProgress));
}

// Puts a system record with the build on the disk's root partition (none for build 0).
int WriteDiskSystem(int build) {
    fs::create_directories("/mnt/disk");
    if (::mount("/dev/sda1", "/mnt/disk", "ext2", 0, nullptr) != 0) return 90;
    fs::remove_all("/mnt/disk/etc.defaults");
    if (build != 0) {
        fs::create_directories("/mnt/disk/etc.defaults");
        if (!testbed::WriteWholeFile("/mnt/disk/etc.defaults/VERSION", RunningVersion(build)) ||
            !testbed::WriteWholeFile("/mnt/disk/etc.defaults/vexoinfo.conf",
                                     KeyFile({{"unique", kUnique}})))
            return 92;
    }
    return ::umount("/mnt/disk") == 0 ? 0 : 91;
}

TEST(SingleOperation, DiskCheckInTheInstaller) {
    TESTBED_REQUIRE();
    testbed::Options opts;
    opts.answerSleeps = true;
    opts.initrd = false;
    opts.disks.push_back({"sda1", 32u << 20, "ext2"});
    testbed::Appliance app(opts);
    app.InstallUpdater("/opt/updater");
    app.MkdirP("/var/log");
    app.WriteFile("/etc.defaults/vexoinfo.conf", KeyFile({{"unique", kUnique}}));

    struct Case {
        const char* name;
        int diskBuild;     // 0: no system on the disk
        int releaseBuild;  // 0: no release record in the volume
        int code;
    };
    const std::vector<Case> cases = {
        {"newer release", 7400, 7500, 0},  {"same build", 7500, 7500, 0},
        {"older release", 7600, 7500, 10}, {"no system on the disk", 0, 7500, 0},
        {"no release record", 7400, 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testbed::RunResult w = app.RunBody([&c] { return WriteDiskSystem(c.diskBuild); });
        ASSERT_EQ(w.exitCode(), 0) << w.err;
        if (c.releaseBuild != 0) {
            app.WriteFile("/volume1/VERSION", ReleaseVersion(c.releaseBuild));
        } else {
            app.Remove("/volume1/VERSION");
        }
        app.ClearLogs();
        const testbed::RunResult r = app.Run({"/opt/updater", "-d", "/volume1"});
        EXPECT_EQ(r.exitCode(), c.code) << Logs(app);
        EXPECT_FALSE(app.Exists(kProgress));
    }
}

}  // namespace
