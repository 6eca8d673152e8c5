// The boot partition's images: init, backup, install, verify, restore, removal of obsolete files,
// the sync with status dumps, the install sequence with its retries, and what an installer killed
// at any point leaves on the boot partition and in the backup folder.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/boot_lock.h"
#include "hardware/cksum.h"
#include "hardware/sysquery.h"
#include "hw_test_support.h"
#include "testbed/appliance.h"
#include "updater/boot_install.h"
#include "updater/progress.h"
#include "updater/run_settings.h"
#include "updater/tests/log_match.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;

// EnterRelease makes this directory the working directory, which is why the expected grep commands
// name the release's list simply as "checksum.vexo". The tests also spell this path and the backup
// path out inside expected log texts, so a change here has to be repeated there.
constexpr const char* kUpd = "/volume1/upd@te";
constexpr const char* kBackup = "/volume1/vexob@ckup";
constexpr const char* kBootView = "/tmp/bootview";
// The dump tool's script below spells out this path, the next one and /tmp/bootmnt literally,
// because a shell text cannot use these constants. Change them together.
constexpr const char* kDumpCalls = "/tmp/dump.calls";
// With 2 in this file, calls 2 and 4 append an X to the installed kernel, while call 6 does not,
// since 6 / 2 = 3 is above 2. Without the file the count is 0 and no install is spoiled.
constexpr const char* kDumpCorrupt = "/tmp/dump.corrupt";

// The status dump tool: records its calls; after each of the first N installs (N in
// /tmp/dump.corrupt, read on the second call of an install) it spoils the installed kernel.
constexpr const char* kDumpTool = R"(#!/bin/sh
echo "$*" >> /tmp/dump.calls
n=$(wc -l < /tmp/dump.calls)
c=$(cat /tmp/dump.corrupt 2>/dev/null || echo 0)
if [ $((n % 2)) -eq 0 ] && [ $((n / 2)) -le $c ]; then printf X >> /tmp/bootmnt/zImage; fi
exit 0
)";

// Deterministic bytes of a file of the fixtures.
std::string Blob(const std::string& tag, size_t n) {
    std::string s(n, '\0');
    // The tag is the only seed, so the same tag and size give the same bytes in every process, and
    // different tags keep old and new files apart. The arithmetic relies on unsigned wrap-around.
    unsigned x = 2166136261u;
    for (char c : tag) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The byte comes from bits 16 to 23 of the state, because the low bits of such a generator
        // repeat after very few steps.
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// Names, sizes and hashes of a set of files: compared instead of the contents, so that a failure
// stays readable.
std::string Describe(const Files& files) {
    std::string text;
    // The map is sorted by name, so two equal sets give the same text whatever order they were
    // built in. Size and hash stand for the content, so a mismatch prints one short item per file
    // instead of kilobytes of binary data.
    for (const auto& [name, content] : files) {
        unsigned x = 2166136261u;
        for (char c : content) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
        text += name + ":" + std::to_string(content.size()) + ":" + std::to_string(x) + " ";
    }
    return text;
}

std::string KeyFile(const Files& kv) {
    std::string text;
    // Keys come out in alphabetical order, not in the order of the initializer. Values are written
    // without any escaping, so a value must not contain a double quote or a line break.
    for (const auto& [k, v] : kv) text += k + "=\"" + v + "\"\n";
    return text;
}

// UPDTSysInfoGet accepts this record: 6 * 100 + 2 gives version code 602, which is above 99, and
// the build number is not 0. There is no "unique" key here because that reader takes it from the
// model settings, which Fixture writes separately.
const std::string kSysVersion = KeyFile({{"majorversion", "6"},
                                         {"minorversion", "2"},
                                         {"buildphase", "3"},
                                         {"productversion", "6.2"},
                                         {"buildnumber", "7400"}});
// UPDTPatchInfoGet refuses a record that lacks any of these keys except productversion, so the
// size keys have to stay even though no test looks at their values. The "unique" value is the same
// as the one Fixture gives the running system.
const std::string kPatchVersion = KeyFile({{"unique", "vexo_x86_tb1200"},
                                           {"majorversion", "6"},
                                           {"minorversion", "2"},
                                           {"buildphase", "1"},
                                           {"productversion", "6.2.1"},
                                           {"buildnumber", "7500"},
                                           {"extractsize", "500"},
                                           {"packageextractsize", "20"},
                                           {"indexdbextractsize", "30"},
                                           {"vexohdpackimgextractsize", "40"}});

// By default the kernel has 3000 bytes and the ramdisk 3017, against 3005 and 3033 in NewRelease,
// so old and new files differ in size as well as in content. The set has no VERSION and no
// "vender" file, which makes those two the rows without a counterpart on the partition.
Files OldSet(size_t big = 3000) {
    return {{"zImage", Blob("old-zImage", big)},
            {"rd.gz", Blob("old-rd", big + 17)},
            {"grub_cksum.vexo", Blob("old-grub", 64)},
            {"hda1.tgz", Blob("old-hda1", 900)},
            {"updater", Blob("old-updater", 300)}};
}

// The release also carries hda1.tgz, updater and VERSION, although an install on a disk model
// leaves none of them on the partition. The tests use this to tell the rows that are copied from
// those that are removed.
Files NewRelease(size_t big = 3000) {
    return {{"zImage", Blob("new-zImage", big + 5)},   {"rd.gz", Blob("new-rd", big + 33)},
            {"grub_cksum.vexo", Blob("new-grub", 70)}, {"hda1.tgz", Blob("new-hda1", 800)},
            {"updater", Blob("new-updater", 200)},     {"VERSION", kPatchVersion}};
}

// ---- inside the appliance ---------------------------------------------------------------------

// Takes away a mount that a killed installer left at the mount point.
void DropStaleMounts() {
    // Mounts can be stacked, so the call is repeated until it fails, which it does once nothing is
    // mounted there. MNT_DETACH takes a mount away even while it is still busy.
    while (::umount2(VEXO_BOOT_MOUNT_POINT, MNT_DETACH) == 0) {
    }
}

// Runs the operations in the update directory with the run settings of a normal update.
void EnterRelease(bool isEmmc = false) {
    // A failed chdir is only printed, and the body goes on. The update operations then work in the
    // wrong directory, so the message in the body's error output is the hint to look for when a
    // test fails oddly.
    if (::chdir(kUpd) != 0) std::perror("chdir");
    // The run settings are global state of the process, so a body has to call this before the
    // update operations that depend on them. isGroupUpdate is reset here, which is why
    // RunSequenceWatched sets it only afterwards.
    UPDTCopyCut(g_updtRun.szUpdateDir, kUpd);
    UPDTCopyCut(g_updtRun.szVolumePath, "/volume1");
    g_updtRun.isEmmcBoot = isEmmc;
    g_updtRun.isGroupUpdate = false;
}

// The boot partition holds exactly these files and their checksum file.
int WriteBootSet(const Files& files) {
    // An earlier body may have been killed with the partition mounted, so leftovers go before the
    // unlock. The codes 90 to 93 tell which step failed and stay clear of the small codes that the
    // test bodies return themselves.
    DropStaleMounts();
    if (VEXOBootPartitionUnlock() != 0) return 90;
    for (const auto& e : fs::directory_iterator(VEXO_BOOT_MOUNT_POINT)) {
        // The directory lost+found belongs to the file system itself and is left alone. Everything
        // else goes, temporary files of a killed install included, so that no test inherits files
        // from the one before.
        if (e.path().filename() != "lost+found") fs::remove_all(e.path());
    }
    std::string list;
    for (const auto& [name, content] : files) {
        if (!testbed::WriteWholeFile(std::string(VEXO_BOOT_MOUNT_POINT) + "/" + name, content))
            return 91;
        // The line is computed from the file as it now lies on the partition. The list therefore
        // matches the set by construction, and a fresh partition verifies even when a test leaves
        // a file out of it.
        list += hwtest::ChecksumLine(VEXO_BOOT_MOUNT_POINT, name);
    }
    if (!testbed::WriteWholeFile(std::string(VEXO_BOOT_MOUNT_POINT) + "/checksum.vexo", list))
        return 92;
    return VEXOBootPartitionLock() == 0 ? 0 : 93;
}

// Copies the boot partition's files to /tmp/bootview, where the test reads them.
int SnapshotBoot() {
    DropStaleMounts();
    // The view is emptied first. Otherwise a file that has since been removed from the partition
    // would still show up from an earlier snapshot.
    fs::remove_all(kBootView);
    fs::create_directories(kBootView);
    if (VEXOBootPartitionUnlock() != 0) return 90;
    for (const auto& e : fs::directory_iterator(VEXO_BOOT_MOUNT_POINT)) {
        // Directories such as lost+found are skipped, so a test can compare the result with a
        // plain set of names. The checksum file is copied like any other, which is why expected
        // sets have to contain it.
        if (e.is_regular_file()) fs::copy_file(e.path(), fs::path(kBootView) / e.path().filename());
    }
    return VEXOBootPartitionLock() == 0 ? 0 : 93;
}

// ---- on the host ------------------------------------------------------------------------------

// Regular files of a directory inside the root, by name.
Files ReadDir(testbed::Appliance& a, const std::string& inside) {
    Files files;
    const std::string host = a.HostPath(inside);
    // A missing directory gives an empty set rather than a failure. A test that needs to know that
    // the directory does not exist has to ask Exists as well.
    if (!fs::is_directory(host)) return files;
    for (const auto& e : fs::directory_iterator(host)) {
        if (e.is_regular_file()) files[e.path().filename()] = testbed::ReadWholeFile(e.path());
    }
    return files;
}

Files BootFiles(testbed::Appliance& a) {
    // The partition is mounted only inside a body, so its files reach the test in two steps: the
    // body copies them to the view, then the host reads the view. A failed snapshot marks the test
    // as failed but still returns whatever is there.
    testbed::RunResult r = a.RunBody(SnapshotBoot);
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    return ReadDir(a, kBootView);
}

// The lines of the release's checksum file that name the file.
std::string ReleaseLines(testbed::Appliance& a, const std::string& name) {
    std::istringstream in(a.ReadFile(std::string(kUpd) + "/checksum.vexo"));
    std::string picked;
    for (std::string line; std::getline(in, line);) {
        // This is a plain, case-sensitive substring search, so a name contained in another file's
        // name would pick up both lines. The lines are complete and in the order of the list,
        // ready to be compared with what the installer collects through grep.
        if (line.find(name) != std::string::npos) picked += line + "\n";
    }
    return picked;
}

std::string Logs(testbed::Appliance& a) {
    return updater_test::DumpLogs(a);
}

// One caught "updater:<line> <text>" line at error priority.
bool HasUpdaterLog(testbed::Appliance& a, const std::string& text, const char* source = "updater") {
    // Only the first match has its priority checked. The installer writes its ordinary progress
    // lines at error priority too, so a true result does not mean that something went wrong.
    const auto found = updater_test::FindSourceLogs(a, source, text);
    return !found.empty() && found.front().priority == LOG_ERR;
}

// Lines of every priority count here, unlike in HasUpdaterLog, so a count of 0 proves that the
// text was not logged at all.
size_t CountUpdaterLog(testbed::Appliance& a, const std::string& text) {
    return updater_test::FindSourceLogs(a, "updater", text).size();
}

size_t DumpCalls(testbed::Appliance& a) {
    // The tool creates the file with its first call, so no file means no calls. Every full install
    // makes two calls, so half of this number is the number of installs.
    if (!a.Exists(kDumpCalls)) return 0;
    const std::string calls = a.ReadFile(kDumpCalls);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), '\n'));
}

// An appliance with the running system's version record, the checksum and dump tools, a release
// in "/volume1/upd@te" with its checksum file (without lines for the names in noLine) and an
// installed boot partition.
struct Fixture {
    // Inside the constructor the names release and boot mean the parameters, which hide the
    // members of the same name. The bodies below capture them by reference, which works because
    // the parameters live until the constructor returns.
    explicit Fixture(const Files& release = NewRelease(), const Files& boot = OldSet(),
                     const std::vector<std::string>& noLine = {}, testbed::Options opts = {})
        : app(std::move(opts)), release(release), boot(boot) {
        hwtest::InstallCksumTool(app);
        app.WriteFile("/etc.defaults/VERSION", kSysVersion);
        app.WriteFile("/etc.defaults/vexoinfo.conf", KeyFile({{"unique", "vexo_x86_tb1200"}}));
        app.WriteFile(VEXO_SYSTEM_DUMP_PATH, kDumpTool, 0755);
        app.MkdirP(kUpd);
        for (const auto& [name, content] : release)
            app.WriteFile(std::string(kUpd) + "/" + name, content);
        // The list is computed in a body because the lines are made from paths inside the
        // appliance. A file named in noLine is still in the release but has no line, so the
        // installer's grep for it finds nothing. Code 80 marks a failure of this list, apart from
        // the 90s of WriteBootSet.
        testbed::RunResult r = app.RunBody([&] {
            std::string list;
            for (const auto& [name, content] : release) {
                bool skip = false;
                for (const auto& n : noLine) skip |= n == name;
                if (!skip) list += hwtest::ChecksumLine(kUpd, name);
            }
            if (!testbed::WriteWholeFile(std::string(kUpd) + "/checksum.vexo", list)) return 80;
            return WriteBootSet(boot);
        });
        // A constructor cannot use the ASSERT macros, since they return from the function. A
        // failed setup is therefore reported here, and the test still runs on.
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        // The list is read back from the partition instead of being built a second time, so later
        // comparisons use the exact bytes that were installed.
        oldChecksum = BootFiles(app)["checksum.vexo"];
        // Setting up uses the partition as well. Clearing the logs last makes sure that what a
        // test finds comes from its own run.
        app.ClearLogs();
    }
    testbed::Appliance app;
    Files release, boot;
    std::string oldChecksum;
};

// The old set as it is on the partition, with its checksum file.
Files WithChecksum(Files files, const std::string& checksum) {
    // The set is taken by value, so the caller's copy stays without the checksum file and can be
    // passed to WriteBootSet again.
    files["checksum.vexo"] = checksum;
    return files;
}

UPDT_BOOT_FILE* WorkTable() {
    // One static table serves all calls in a process, and each call overwrites it with the
    // pristine rows, so marks from an earlier step do not carry over. A pointer from an earlier
    // call sees the reset too, so take the table once per sequence.
    static UPDT_BOOT_FILE table[UPDT_BOOT_TABLE_ROWS];
    std::copy(std::begin(UPDTBootTable), std::end(UPDTBootTable), table);
    return table;
}

// Runs fn with the boot partition unlocked; fn's result is the exit status.
template <typename Fn>
int Unlocked(Fn fn) {
    DropStaleMounts();
    if (VEXOBootPartitionUnlock() != 0) return 90;
    // The partition is locked again even when fn reports an error, so a failed step does not leave
    // it mounted for the next body. The result of the lock is dropped to keep fn's code as the
    // exit status.
    const int rc = fn();
    (void)VEXOBootPartitionLock();
    return rc;
}

// ---- init --------------------------------------------------------------------------------------

TEST(BootInit, MarksPresentRowsOfTheRelease) {
    TESTBED_REQUIRE();
    Fixture f;
    // Each row prints one digit, so the output is the table read from top to bottom. The 0 in
    // third place is the row "vender", and the other seven are the six files of the release plus
    // its checksum file.
    testbed::RunResult r = f.app.RunBody([] {
        EnterRelease();
        return Unlocked([] {
            UPDT_BOOT_FILE* t = WorkTable();
            if (VEXOBootInitPatch(t, UPDT_BOOT_TABLE_ROWS) != 0) return 1;
            for (int i = 0; i < UPDT_BOOT_TABLE_ROWS; ++i) std::printf("%d", t[i].present);
            return 0;
        });
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // "vender" is the only file the release lacks.
    EXPECT_EQ(r.out, "11011111");
}

// Runs the install sequence of the update run over the release: "result rollback-requested".
testbed::RunResult RunInstallSequence(testbed::Appliance& a, bool isSmallUpdate = false) {
    // The results travel through the output because the exit status stays 0. rollback starts at
    // -1, so a printed 0 or 1 proves that the run set it. There is no Unlocked around the call,
    // since the run unlocks and locks the partition itself.
    return a.RunBody([isSmallUpdate] {
        EnterRelease();
        int rollback = -1;
        const int ret = UPDTBootInstallRun(WorkTable(), UPDT_BOOT_TABLE_ROWS, isSmallUpdate ? 1 : 0,
                                           0, &rollback);
        std::printf("%d %d", ret, rollback);
        return 0;
    });
}

// The kernel is erased before the fixture is built, so the release's list has no line for it
// either. The result is 19 without a rollback request; the missing backup folder and the progress
// record still at 10 show that the run ended before the backup.
TEST(BootInit, MissingKernelStopsTheRunBeforeAnythingIsWritten) {
    TESTBED_REQUIRE();
    Files release = NewRelease();
    release.erase("zImage");
    Fixture f(release);
    testbed::RunResult r = RunInstallSequence(f.app);
    EXPECT_EQ(r.out, "19 0") << r.err;
    EXPECT_TRUE(HasUpdaterLog(f.app, "Lake of zImage for upgrade")) << Logs(f.app);
    EXPECT_TRUE(HasUpdaterLog(f.app, "fail to initialize patch info")) << Logs(f.app);
    EXPECT_EQ(Describe(BootFiles(f.app)), Describe(WithChecksum(f.boot, f.oldChecksum)));
    EXPECT_FALSE(f.app.Exists(kBackup));
    EXPECT_EQ(f.app.ReadFile(UPDT_PROGRESS_FILE).substr(0, 5), "P:10:");
}

// ---- backup ------------------------------------------------------------------------------------

TEST(BootBackup, CopiesThePartitionsFilesAndTheirChecksumFile) {
    TESTBED_REQUIRE();
    Files release = NewRelease();
    release["vender"] = "vendor data";  // optional, and not on the partition: no backup
    Fixture f(release);
    testbed::RunResult r = f.app.RunBody([] {
        EnterRelease();
        return Unlocked([] {
            UPDT_BOOT_FILE* t = WorkTable();
            if (VEXOBootInitPatch(t, UPDT_BOOT_TABLE_ROWS) != 0) return 1;
            if (VEXOBootBackupPatch(t, UPDT_BOOT_TABLE_ROWS) != 0) return 2;
            // The backup is checked against its own copied checksum file, so it has to be a set
            // that verifies by itself. The rollback depends on exactly that.
            return VEXOCksumCheckDir(kBackup) == VEXO_CKSUM_OK ? 0 : 3;
        });
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << Logs(f.app);
    EXPECT_EQ(Describe(ReadDir(f.app, kBackup)), Describe(WithChecksum(f.boot, f.oldChecksum)));
}

// WriteBootSet lists only the files it is given, so this partition verifies although the ramdisk
// is missing. The failure therefore comes from copying a file that is not there, not from the
// verification.
TEST(BootBackup, RequiredFileMissingOnThePartitionFails) {
    TESTBED_REQUIRE();
    Files boot = OldSet();
    boot.erase("rd.gz");
    Fixture f(NewRelease(), boot);
    testbed::RunResult r = f.app.RunBody([] {
        EnterRelease();
        return Unlocked([] {
            UPDT_BOOT_FILE* t = WorkTable();
            if (VEXOBootInitPatch(t, UPDT_BOOT_TABLE_ROWS) != 0) return 1;
            // The exit status is turned round: 0 means that the backup failed with -1 as expected,
            // and 2 means that it wrongly succeeded.
            return VEXOBootBackupPatch(t, UPDT_BOOT_TABLE_ROWS) == -1 ? 0 : 2;
        });
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(
        HasUpdaterLog(f.app, "fail to backup images. cp -f /tmp/bootmnt/rd.gz /volume1/vexob@ckup"))
        << Logs(f.app);
    // The rows before it were copied; the run fails with 15 without touching the partition.
    EXPECT_TRUE(f.app.Exists(std::string(kBackup) + "/zImage"));
    // The first attempt left a partial backup behind. Since the partition still verifies, the run
    // takes the backup again instead of keeping that one, and it fails at the same file.
    r = RunInstallSequence(f.app);
    EXPECT_EQ(r.out, "15 0") << r.err;
    EXPECT_TRUE(HasUpdaterLog(f.app, "failed to backup images")) << Logs(f.app);
    EXPECT_EQ(Describe(BootFiles(f.app)), Describe(WithChecksum(boot, f.oldChecksum)));
}

TEST(BootBackup, EarlierBackupIsKeptOnlyWhileThePartitionDoesNotVerify) {
    TESTBED_REQUIRE();
    Fixture f;
    f.app.MkdirP(kBackup);
    f.app.WriteFile(std::string(kBackup) + "/zImage", "backup of an interrupted update");
    auto backup = [&f] {
        return f.app
            .RunBody([] {
                EnterRelease();
                return Unlocked([] {
                    UPDT_BOOT_FILE* t = WorkTable();
                    if (VEXOBootInitPatch(t, UPDT_BOOT_TABLE_ROWS) != 0) return 1;
                    return VEXOBootBackupPatch(t, UPDT_BOOT_TABLE_ROWS) == 0 ? 0 : 2;
                });
            })
            .exitCode();
    };
    // A spoiled partition: the earlier backup stays as it is.
    f.app.RunBody([] {
        // Only the ramdisk is changed while the checksum file stays, so the partition no longer
        // matches its own list. This is the state that an interrupted install leaves behind.
        return Unlocked(
            [] { return testbed::WriteWholeFile("/tmp/bootmnt/rd.gz", "torn") ? 0 : 1; });
    });
    // Keeping the earlier backup counts as success, so the caller goes on. Copying the spoiled
    // partition over it would destroy the only good set.
    EXPECT_EQ(backup(), 0);
    EXPECT_EQ(f.app.ReadFile(std::string(kBackup) + "/zImage"), "backup of an interrupted update");
    EXPECT_TRUE(HasUpdaterLog(f.app,
                              "boot partition does not verify, keep the backup "
                              "/volume1/vexob@ckup of an earlier update"))
        << Logs(f.app);
    // A partition that verifies is backed up over the earlier backup.
    ASSERT_EQ(f.app.RunBody([&f] { return WriteBootSet(f.boot); }).exitCode(), 0);
    // The snapshot is taken before the backup runs, so the comparison shows that the earlier
    // kernel text was replaced and that nothing else remained in the folder.
    const Files verified = BootFiles(f.app);
    EXPECT_EQ(backup(), 0);
    EXPECT_EQ(Describe(ReadDir(f.app, kBackup)), Describe(verified));
}

// ---- install -----------------------------------------------------------------------------------

struct InstallCase {
    // isEmmc is the input and hda1Installed the expected outcome: with the eMMC setting hda1.tgz
    // is copied to the partition, without it the old copy is removed.
    bool isEmmc;
    bool hda1Installed;
};

class BootInstall : public testing::TestWithParam<InstallCase> {};

TEST_P(BootInstall, CopiesTheSetRemovesTheRestAndRebuildsTheChecksumFile) {
    TESTBED_REQUIRE();
    const InstallCase c = GetParam();
    Fixture f;
    testbed::RunResult r = f.app.RunBody([c] {
        EnterRelease(c.isEmmc);
        return Unlocked([] {
            UPDT_BOOT_FILE* t = WorkTable();
            if (VEXOBootInitPatch(t, UPDT_BOOT_TABLE_ROWS) != 0) return 1;
            if (VEXOBootInstallPatch(t, UPDT_BOOT_TABLE_ROWS, 0) != 0) return 2;
            // The verification runs against the list that the install has just rebuilt, so a line
            // missing or left over there shows up as code 3.
            return VEXOBootVerifyPatch(VEXO_BOOT_MOUNT_POINT) == 0 ? 0 : 3;
        });
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << Logs(f.app);

    Files expected = {{"zImage", f.release["zImage"]},
                      {"rd.gz", f.release["rd.gz"]},
                      {"grub_cksum.vexo", f.release["grub_cksum.vexo"]}};
    // The order matters, because the rebuilt list is compared byte for byte. The installer appends
    // one line per copied file: kernel, ramdisk, grub checksum and then, on eMMC, hda1.tgz.
    std::string lines = ReleaseLines(f.app, "zImage") + ReleaseLines(f.app, "rd.gz") +
                        ReleaseLines(f.app, "grub_cksum.vexo");
    if (c.hda1Installed) {
        expected["hda1.tgz"] = f.release["hda1.tgz"];
        lines += ReleaseLines(f.app, "hda1.tgz");
    }
    expected["checksum.vexo"] = lines;
    EXPECT_EQ(Describe(BootFiles(f.app)), Describe(expected));
    // The list is collected in a temporary file and copied to the partition at the end, and the
    // temporary file stays behind with the same lines.
    EXPECT_EQ(f.app.ReadFile(UPDT_BOOT_CKSUM_TMP), lines);

    EXPECT_TRUE(HasUpdaterLog(
        f.app,
        "checksum generated by [/bin/grep -i rd.gz checksum.vexo >> /tmp/checksum.vexo.tmp]"))
        << Logs(f.app);
    EXPECT_TRUE(HasUpdaterLog(f.app, "file [zImage] is being copied to [/tmp/bootmnt]"));
    EXPECT_TRUE(HasUpdaterLog(f.app, "file [/tmp/bootmnt/zImage] process done."));
    EXPECT_TRUE(HasUpdaterLog(f.app, "file [/tmp/bootmnt/updater] is being removed"));
    // The partition never held a VERSION file, yet its row is logged as done. Removing a file that
    // is not there is no failure.
    EXPECT_TRUE(HasUpdaterLog(f.app, "file [/tmp/bootmnt/VERSION] process done."));
    EXPECT_EQ(HasUpdaterLog(f.app, "file [/tmp/bootmnt/hda1.tgz] is being removed"),
              !c.hda1Installed);
    EXPECT_TRUE(HasUpdaterLog(f.app,
                              "checksum file updated by [/bin/cp -f /tmp/checksum.vexo.tmp "
                              "/tmp/bootmnt/checksum.vexo]"));
    // Status dumps around the sync.
    EXPECT_EQ(f.app.ReadFile(kDumpCalls), "DState\nDState\n");
}

INSTANTIATE_TEST_SUITE_P(Models, BootInstall,
                         testing::Values(InstallCase{false, false}, InstallCase{true, true}),
                         [](const auto& info) {
                             return std::string(info.param.isEmmc ? "Emmc" : "Disk");
                         });

// The kernel is copied first and has its line; the ramdisk's grep then finds none, and the install
// stops half-way. The result is 16 with no rollback request, because the run has already restored
// the old files itself.
TEST(BootInstallRun, MissingChecksumLineRestoresTheOldFilesWith16) {
    TESTBED_REQUIRE();
    Fixture f(NewRelease(), OldSet(), {"rd.gz"});
    testbed::RunResult r = RunInstallSequence(f.app);
    EXPECT_EQ(r.out, "16 0") << r.err;
    EXPECT_TRUE(HasUpdaterLog(
        f.app,
        "Fail to get checksum. [/bin/grep -i rd.gz checksum.vexo >> /tmp/checksum.vexo.tmp]"))
        << Logs(f.app);
    EXPECT_TRUE(HasUpdaterLog(f.app, "failed to install images"));
    // zImage had been installed already: the restore put the old one back.
    EXPECT_TRUE(HasUpdaterLog(f.app, "file [/tmp/bootmnt/zImage] process done."));
    EXPECT_TRUE(HasUpdaterLog(f.app, "Restoring [zImage]"));
    EXPECT_EQ(Describe(BootFiles(f.app)), Describe(WithChecksum(f.boot, f.oldChecksum)));
    EXPECT_EQ(f.app.ReadFile(UPDT_PROGRESS_FILE).substr(0, 5), "P:40:");
}

TEST(BootInstallRun, SmallUpdateKeepsTheChecksumFileAndSkipsTheVerification) {
    TESTBED_REQUIRE();
    Fixture f;
    const auto start = std::chrono::steady_clock::now();
    testbed::RunResult r = RunInstallSequence(f.app, true);
    // A full run keeps the partition released for five seconds before it verifies. Ending in under
    // four seconds shows that this wait, and with it the verification, was left out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(r.out, "0 0") << r.err;
    const Files boot = BootFiles(f.app);
    EXPECT_EQ(boot.at("zImage"), f.release["zImage"]);
    EXPECT_EQ(boot.at("rd.gz"), f.release["rd.gz"]);
    EXPECT_EQ(boot.count("updater"), 0u);
    // The kept list still describes the old kernel and ramdisk, so the new files do not match it.
    // A verification at this point could not pass.
    EXPECT_EQ(boot.at("checksum.vexo"), f.oldChecksum);
    EXPECT_FALSE(f.app.Exists(UPDT_BOOT_CKSUM_TMP));
    EXPECT_EQ(CountUpdaterLog(f.app,
                              "checksum generated by [/bin/grep -i zImage checksum.vexo >> "
                              "/tmp/checksum.vexo.tmp]"),
              0u);
    EXPECT_EQ(f.app.ReadFile(UPDT_PROGRESS_FILE).substr(0, 5), "P:70:");
}

// The model settings are still there, so the reader gets past "unique" and fails at majorversion
// with UPDT_ERR_SYS_VERSION. The install hands that code on as its own result, 6, and the
// untouched partition shows that the record is read before any file is written.
TEST(BootInstallRun, UnreadableRunningVersionRecordIsTheReadersCode) {
    TESTBED_REQUIRE();
    Fixture f;
    f.app.Remove("/etc.defaults/VERSION");
    testbed::RunResult r = f.app.RunBody([] {
        EnterRelease();
        return Unlocked([] {
            UPDT_BOOT_FILE* t = WorkTable();
            if (VEXOBootInitPatch(t, UPDT_BOOT_TABLE_ROWS) != 0) return 1;
            std::printf("%d", VEXOBootInstallPatch(t, UPDT_BOOT_TABLE_ROWS, 0));
            return 0;
        });
    });
    EXPECT_EQ(r.out, "6") << r.err;
    EXPECT_TRUE(HasUpdaterLog(f.app, "Failed to get sys (/) info")) << Logs(f.app);
    EXPECT_EQ(Describe(BootFiles(f.app)), Describe(WithChecksum(f.boot, f.oldChecksum)));
}

// ---- verify, restore, removal, sync
// --------------------------------------------------------------

TEST(BootVerify, ChecksTheDirectoryAgainstItsChecksumFile) {
    TESTBED_REQUIRE();
    Fixture f;
    testbed::RunResult r = f.app.RunBody([] {
        return Unlocked([] {
            // The two calls may run in either order, which does not matter since neither changes
            // anything. The intact partition gives 0, the empty path -1, and the changed grub
            // checksum file below gives the second -1.
            std::printf("%d %d ", VEXOBootVerifyPatch(VEXO_BOOT_MOUNT_POINT),
                        VEXOBootVerifyPatch(""));
            if (!testbed::WriteWholeFile("/tmp/bootmnt/grub_cksum.vexo", "changed")) return 60;
            std::printf("%d", VEXOBootVerifyPatch(VEXO_BOOT_MOUNT_POINT));
            return 0;
        });
    });
    EXPECT_EQ(r.out, "0 -1 -1") << r.err;
    size_t n = 0;
    for (const auto& l : f.app.Logs()) {
        // Each of the two failures leaves one such line and the successful check leaves none,
        // hence the expected count of 2.
        n += updater_test::MatchDigits(l.text,
                                       "VEXOBootVerifyPatch(*): fail to copy checksum file.");
    }
    EXPECT_EQ(n, 2u) << Logs(f.app);
}

TEST(BootRestore, PutsBackupsBackDeletesRowsWithoutOneAndGoesOnAfterAFailure) {
    TESTBED_REQUIRE();
    Fixture f;
    // Backups of the kernel and the checksum file; the ramdisk's backup cannot be read as a file.
    f.app.MkdirP(kBackup);
    f.app.WriteFile(std::string(kBackup) + "/zImage", "backup kernel");
    f.app.WriteFile(std::string(kBackup) + "/checksum.vexo", "backup list");
    // A directory in place of the file makes the copy fail whatever rights the installer has,
    // while missing permissions would not stop root.
    f.app.MkdirP(std::string(kBackup) + "/rd.gz");
    testbed::RunResult r = f.app.RunBody([] {
        EnterRelease();
        return Unlocked([] {
            UPDT_BOOT_FILE t[UPDT_BOOT_TABLE_ROWS];
            std::copy(std::begin(UPDTBootTable), std::end(UPDTBootTable), t);
            // Init is not run here, so the rows are marked by hand. The marks decide what the
            // restore touches: a marked row without a backup is deleted from the partition, and an
            // unmarked one is skipped.
            for (auto& row : t) row.present = 1;
            t[2].present = 0;  // vendor
            return VEXOBootRestorePatch(t, UPDT_BOOT_TABLE_ROWS) == -1 ? 0 : 1;
        });
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // The ramdisk is still the file that was on the partition, since the failed copy did not
    // damage it. The files without a backup, such as hda1.tgz and updater, are gone.
    Files expected = {
        {"zImage", "backup kernel"}, {"rd.gz", f.boot["rd.gz"]}, {"checksum.vexo", "backup list"}};
    EXPECT_EQ(Describe(BootFiles(f.app)), Describe(expected));
    EXPECT_TRUE(HasUpdaterLog(f.app, "Skip restoring [vendor]")) << Logs(f.app);
    EXPECT_TRUE(HasUpdaterLog(f.app,
                              "Copying file [/volume1/vexob@ckup/zImage] as "
                              "[/tmp/bootmnt/zImage], result[0]"));
    EXPECT_TRUE(HasUpdaterLog(f.app,
                              "Copying file [/volume1/vexob@ckup/rd.gz] as "
                              "[/tmp/bootmnt/rd.gz], result[-1]"));
    EXPECT_TRUE(HasUpdaterLog(f.app, "Restore [rd.gz] fail, remove it from vexoboot"));
    EXPECT_TRUE(HasUpdaterLog(f.app, "Removing file [/tmp/bootmnt/grub_cksum.vexo], result[0]"));
    // VERSION was never on the partition, so result 0 shows that removing an absent file counts as
    // success.
    EXPECT_TRUE(HasUpdaterLog(f.app, "Removing file [/tmp/bootmnt/VERSION], result[0]"));
    // The checksum file is the last row restored.
    std::vector<std::string> restoring;
    for (const auto& l : f.app.Logs()) {
        // The leading blank and the capital letter keep the "Skip restoring" line out, so only
        // rows that were really handled are collected. Eight rows less the skipped one give the 7
        // expected below.
        const auto at = l.text.find(" Restoring [");
        if (at != std::string::npos) restoring.push_back(l.text.substr(at + 1));
    }
    ASSERT_FALSE(restoring.empty());
    EXPECT_EQ(restoring.back(), "Restoring [checksum.vexo]");
    EXPECT_EQ(restoring.size(), 7u);
}

TEST(BootFileRemove, RemovesObsoleteFilesAndReportsFailures) {
    TESTBED_REQUIRE();
    Files boot = OldSet();
    boot["i211Tools.tgz"] = "old tools";
    Fixture f(NewRelease(), boot);
    // The directory needs a file inside it, written by the next body, so that the removal of
    // dir.tgz fails.
    f.app.RunBody([] { return Unlocked([] { return ::mkdir("/tmp/bootmnt/dir.tgz", 0755); }); });
    f.app.RunBody([] {
        return Unlocked(
            [] { return testbed::WriteWholeFile("/tmp/bootmnt/dir.tgz/x", "x") ? 0 : 1; });
    });
    testbed::RunResult r = f.app.RunBody([] {
        // An existing file gives 0, a file that is not there gives 0 as well, and the directory
        // gives 256. That is the wait status of a command that ended with exit code 1 (1 * 256),
        // which the log line shows as Err[1].
        std::printf("%d %d %d", UPDTBootFileRemove("i211Tools.tgz"),
                    UPDTBootFileRemove("realtek-r8168-pg-tools.txz"),
                    UPDTBootFileRemove("dir.tgz"));
        return 0;
    });
    EXPECT_EQ(r.out, "0 0 256") << r.err;
    EXPECT_TRUE(HasUpdaterLog(f.app, "Failed to remove file:/tmp/bootmnt/dir.tgz, Err[1]"))
        << Logs(f.app);
    EXPECT_EQ(BootFiles(f.app).count("i211Tools.tgz"), 0u);
    // The partition is free again.
    EXPECT_EQ(f.app.ReadFile(VEXO_INSTALL_FLAG_PATH).substr(0, 1), "0");
}

// Fixture cannot be used, because its own setup writes to the boot partition. The run gives 21
// here, the same code as for a failed verification, so the code alone does not tell the two apart.
TEST(BootFileRemove, PartitionThatCannotBeMountedFailsTheRemovalAndTheRun) {
    TESTBED_REQUIRE();
    testbed::Options o;
    o.bootFs[2] = "none";
    testbed::Appliance a(o);
    a.MkdirP(kUpd);
    testbed::RunResult r = a.RunBody([] {
        EnterRelease();
        int rollback = -1;
        const int remove = UPDTBootFileRemove("i211Tools.tgz");
        const int run = UPDTBootInstallRun(WorkTable(), UPDT_BOOT_TABLE_ROWS, 0, 0, &rollback);
        std::printf("%d %d %d", remove, run, rollback);
        return 0;
    });
    EXPECT_EQ(r.out, "-1 21 0") << r.err;
    EXPECT_TRUE(HasUpdaterLog(a, "Failed to mount boot partition")) << Logs(a);
    EXPECT_TRUE(HasUpdaterLog(a, "fail to unlock boot partition")) << Logs(a);
}

TEST(BootSync, StatusDumpsAroundTheSyncOnlyWhenAsked) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    a.InstallStandin("generic", "/usr/vexo/sbin/vexo_system_dump");
    testbed::RunResult r = a.RunBody([] {
        // The two calls together leave exactly two dump records. A dump in the call with 0 would
        // add to them, so both records belong to the call with 1, one before the sync and one
        // after it.
        std::printf("%d %d", VEXOSyncCmd(0), VEXOSyncCmd(1));
        return 0;
    });
    EXPECT_EQ(r.out, "0 0") << r.err;
    const auto calls = a.StandinCalls("vexo_system_dump");
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"DState"}, {"DState"}}));
    EXPECT_TRUE(a.Logs().empty()) << Logs(a);
}

// ---- the install sequence with its verification
// ---------------------------------------------------

// Runs the install sequence with the progress records it writes collected: "ret rollback
// record,record,...".
int RunSequenceWatched(int isGroupUpdate) {
    EnterRelease();
    g_updtRun.isGroupUpdate = isGroupUpdate != 0;
    // The file has to exist before a watch can be put on it. It is written before the watch
    // starts, so this empty content does not appear among the records.
    if (!testbed::WriteWholeFile(UPDT_PROGRESS_FILE, "")) return 71;
    const int ino = ::inotify_init1(IN_CLOEXEC);
    // The event comes when a writer closes the file, so the record read afterwards is complete and
    // not half written.
    if (ino < 0 || ::inotify_add_watch(ino, UPDT_PROGRESS_FILE, IN_CLOSE_WRITE) < 0) return 70;
    std::atomic<bool> stop{false};
    std::vector<std::string> records;
    std::thread watcher([&] {
        while (!stop) {
            pollfd p{ino, POLLIN, 0};
            // The timeout lets the thread look at the stop flag at least every 50 ms, even when no
            // more records are written.
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(ino, buf, sizeof buf);
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                const std::string rec = testbed::ReadWholeFile(UPDT_PROGRESS_FILE);
                // The search starts at index 2 to pass the colon after the P, so "P:60:..." is cut
                // to "P:60". A record without a second colon is kept whole.
                records.push_back(rec.substr(0, rec.find(':', 2)));
                // Events have a variable length: the fixed part plus ev->len bytes of name.
                // Stepping by anything else would read the next event from the wrong place.
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    });
    int rollback = -1;
    const int ret =
        UPDTBootInstallRun(WorkTable(), UPDT_BOOT_TABLE_ROWS, 0, isGroupUpdate, &rollback);
    // The pause gives the watcher time to pick up the last record before it is told to stop. The
    // join has to come before the records are printed, because the vector has no lock of its own.
    std::this_thread::sleep_for(200ms);
    stop = true;
    watcher.join();
    std::printf("%d %d ", ret, rollback);
    for (const auto& rec : records) std::printf("%s,", rec.c_str());
    return 0;
}

size_t CountOf(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// Each scenario has its own appliance; they run side by side, since every install is followed
// by five seconds with the partition released.
TEST(BootInstallRun, VerificationRetriesRollbackRequestAndGroupUpdate) {
    TESTBED_REQUIRE();
    // The members are destroyed in reverse order, so the process handle goes before the appliance
    // it runs in. The fixture sits behind a pointer, so the scenario can be moved into the vector
    // without moving an appliance.
    struct Scenario {
        const char* name;
        int corruptInstalls;
        int isGroupUpdate;
        std::unique_ptr<Fixture> f;
        std::optional<testbed::Process> p;
    };
    std::vector<Scenario> s;
    s.push_back({"fails twice", 2, 0, nullptr, std::nullopt});
    s.push_back({"always fails", 99, 0, nullptr, std::nullopt});
    s.push_back({"group update", 99, 1, nullptr, std::nullopt});
    // All fixtures are built before the first run starts, so setting up one scenario does not use
    // up time that another is already being given.
    for (auto& sc : s) {
        sc.f = std::make_unique<Fixture>();
        sc.f->app.WriteFile(kDumpCorrupt, std::to_string(sc.corruptInstalls));
    }
    for (auto& sc : s) {
        const int group = sc.isGroupUpdate;
        sc.p.emplace(sc.f->app.StartBody([group] { return RunSequenceWatched(group); }));
    }
    std::vector<testbed::RunResult> res;
    // The longest scenario makes five installs with five seconds each, about 25 seconds, so the
    // limit of 60 leaves room for slow machines.
    for (auto& sc : s) res.push_back(sc.p->Wait(60s));

    {  // Verification failing twice, then passing: three installs.
        SCOPED_TRACE(s[0].name);
        testbed::Appliance& a = s[0].f->app;
        const std::string& out = res[0].out;
        EXPECT_EQ(out.substr(0, 4), "0 0 ") << res[0].err;
        // Each install writes one record at 60. The tool spoils the installs that end with calls 2
        // and 4, and the third ends with call 6 and is left intact, which gives three records and
        // six calls.
        EXPECT_EQ(CountOf(out, "P:60,"), 3u) << out;
        EXPECT_EQ(out.substr(out.size() - 5), "P:70,") << out;
        EXPECT_EQ(DumpCalls(a), 6u);
        EXPECT_TRUE(HasUpdaterLog(a, "failed to verify images, retry 0")) << Logs(a);
        EXPECT_TRUE(HasUpdaterLog(a, "failed to verify images, retry 1")) << Logs(a);
        EXPECT_EQ(CountUpdaterLog(a, "failed to verify images, retry 2"), 0u);
        // The reinstall replaced the kernel as a whole, so the bytes that the tool had appended
        // are gone.
        EXPECT_TRUE(BootFiles(a).at("zImage") == s[0].f->release["zImage"]);
        EXPECT_EQ(a.ReadFile(VEXO_INSTALL_FLAG_PATH).substr(0, 1), "0");
    }
    {  // Five failed verifications: code 21 with the rollback request.
        SCOPED_TRACE(s[1].name);
        testbed::Appliance& a = s[1].f->app;
        EXPECT_EQ(res[1].out.substr(0, 5), "21 1 ") << res[1].err;
        EXPECT_EQ(CountOf(res[1].out, "P:60,"), 5u) << res[1].out;
        // Five installs with two dumps each make 10 calls. The retry number in the log starts at
        // 0, so the fifth and last failure is "retry 4".
        EXPECT_EQ(DumpCalls(a), 10u);
        EXPECT_TRUE(HasUpdaterLog(a, "failed to verify images, retry 4")) << Logs(a);
        EXPECT_EQ(CountUpdaterLog(a, "failed to verify images, retry 5"), 0u);
        // The backup is there for the rollback.
        EXPECT_EQ(Describe(ReadDir(a, kBackup)),
                  Describe(WithChecksum(s[1].f->boot, s[1].f->oldChecksum)));
    }
    {  // Group update: no backup, the first failed verification ends the run, nothing restored.
        SCOPED_TRACE(s[2].name);
        testbed::Appliance& a = s[2].f->app;
        EXPECT_EQ(res[2].out.substr(0, 5), "21 0 ") << res[2].err;
        EXPECT_EQ(DumpCalls(a), 2u);
        EXPECT_FALSE(a.Exists(kBackup));
        EXPECT_TRUE(HasUpdaterLog(a, "failed to verify images, retry 0")) << Logs(a);
        EXPECT_EQ(CountUpdaterLog(a, "Restoring [zImage]"), 0u);
        EXPECT_EQ(a.ReadFile(VEXO_INSTALL_FLAG_PATH).substr(0, 1), "0");
    }
}

// ---- an installer killed at any point ----------------------------------------------------------

// The writing part of the sequence: init, backup, install.
int InstallOnce() {
    // The exit code names the step that failed. The order is part of what is tested: the backup
    // has to be complete before the install writes its first file.
    EnterRelease();
    return Unlocked([] {
        UPDT_BOOT_FILE* t = WorkTable();
        if (VEXOBootInitPatch(t, UPDT_BOOT_TABLE_ROWS) != 0) return 1;
        if (VEXOBootBackupPatch(t, UPDT_BOOT_TABLE_ROWS) != 0) return 2;
        return VEXOBootInstallPatch(t, UPDT_BOOT_TABLE_ROWS, 0) == 0 ? 0 : 3;
    });
}

// The rollback after an interrupted run: backup (kept when the partition does not verify), then
// restore from it. The backup must verify.
int BackupAndRestore() {
    EnterRelease();
    return Unlocked([] {
        UPDT_BOOT_FILE* t = WorkTable();
        if (VEXOBootInitPatch(t, UPDT_BOOT_TABLE_ROWS) != 0) return 1;
        if (VEXOBootBackupPatch(t, UPDT_BOOT_TABLE_ROWS) != 0) return 2;
        // The backup is checked before it is used. Restoring from an incomplete one would delete
        // the files that it lacks from the partition.
        if (VEXOCksumCheckDir(kBackup) != VEXO_CKSUM_OK) return 3;
        return VEXOBootRestorePatch(t, UPDT_BOOT_TABLE_ROWS) == 0 ? 0 : 4;
    });
}

bool IsTempName(const std::string& name) {
    // A copy in progress has the name of its target with a dot in front and the suffix behind.
    // Such files may be incomplete after a kill, so the checks for whole files pass over them.
    return name.size() > 1 && name[0] == '.' && name.ends_with(UPDT_BOOT_TEMP_SUFFIX);
}

// Every file of the partition is complete: the old or the new version.
void ExpectOldOrNew(const Files& now, const Files& old, const Files& fresh, const std::string& at) {
    for (const auto& [name, content] : now) {
        if (IsTempName(name)) continue;
        const auto o = old.find(name);
        const auto n = fresh.find(name);
        // Each file is judged by itself, so a mixture of old and new files passes. A file whose
        // bytes match neither version fails, and so does one that belongs to neither set.
        const bool ok =
            (o != old.end() && o->second == content) || (n != fresh.end() && n->second == content);
        EXPECT_TRUE(ok) << name << " is torn after " << at;
    }
    // These four are in the old set and in the new one, so no moment of an install may be without
    // them. hda1.tgz and updater are not asked for, because an install on a disk model removes
    // them.
    for (const char* name : {"zImage", "rd.gz", "grub_cksum.vexo", "checksum.vexo"}) {
        EXPECT_EQ(now.count(name), 1u) << name << " missing after " << at;
    }
}

TEST(BootFaultSafety, KilledInstallLeavesWholeFilesAndABackupThatRestores) {
    TESTBED_REQUIRE();
    testbed::Options o;
    o.volumeSize = "96m";
    // Kernel and ramdisk get about 384 KiB each instead of 3000 bytes, so that the copying takes a
    // larger share of the run and more of the kills can fall into it.
    constexpr size_t kBig = 384u << 10;
    Fixture f(NewRelease(kBig), OldSet(kBig), {}, o);
    testbed::Appliance& a = f.app;

    // The files of a complete install.
    auto reset = [&] {
        // The backup goes too, so each round starts like a first update and has to take its own. A
        // failing ASSERT in here leaves only this lambda, not the whole test.
        a.Remove(kBackup);
        ASSERT_EQ(a.RunBody([&f] { return WriteBootSet(f.boot); }).exitCode(), 0);
    };
    reset();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(a.RunBody(InstallOnce).exitCode(), 0);
    const auto full = std::chrono::steady_clock::now() - start;
    const Files fresh = BootFiles(a);

    int mixed = 0;
    for (int k = 0; k < 6; ++k) {
        reset();
        const Files before = BootFiles(a);
        // The first part of a run starts the process; the kills fall in the rest.
        const auto delay = full * (2 + k) / 8;
        testbed::Process p = a.StartBody(InstallOnce);
        std::this_thread::sleep_for(delay);
        // SIGKILL cannot be caught, so the installer gets no chance to tidy up or unmount.
        // BootFiles and the next body deal with the mount that may be left.
        p.Kill(SIGKILL);
        (void)p.Wait(10s);
        const std::string at = "kill " + std::to_string(k);
        const Files now = BootFiles(a);
        ExpectOldOrNew(now, before, fresh, at);
        const bool isFresh = now == fresh;
        // This counts the rounds in which the new kernel was in place but the set was not
        // complete. The timing varies from machine to machine, so the number is only recorded and
        // no minimum is demanded.
        if (now.count("zImage") && now.at("zImage") != before.at("zImage") && !isFresh) ++mixed;
        // Every backup file is a whole copy of the partition's old file.
        for (const auto& [name, content] : ReadDir(a, kBackup)) {
            if (IsTempName(name)) continue;
            EXPECT_TRUE(before.count(name) && content == before.at(name)) << name << " " << at;
        }
        // The next run keeps or retakes a complete backup, and the rollback restores the old set.
        a.ClearLogs();
        // A kill before the first replaced file leaves a partition that verifies, so the backup is
        // simply taken again. A half-installed one does not verify and keeps the earlier backup.
        // Both ways lead back to the old set.
        testbed::RunResult r = a.RunBody(BackupAndRestore);
        EXPECT_EQ(r.exitCode(), 0) << at << r.err << Logs(a);
        // A partition that was already complete and verified is the set backed up and restored.
        EXPECT_EQ(Describe(BootFiles(a)), Describe(isFresh ? fresh : before)) << at;
    }
    RecordProperty("mid_install_kills", mixed);
}

// A kill while a file is being written, at a chosen point: one of the release's files is a pipe
// that the test fills only partly, so the install stops inside that file's copy.
class BootKillDuringCopy : public testing::TestWithParam<int> {};

TEST_P(BootKillDuringCopy, LeavesTheOldFileAndABackupThatRestores) {
    TESTBED_REQUIRE();
    // The list is in the order in which the install copies the files, and the parameter is an
    // index into it. The files before that index have to be new after the kill, and the rest old.
    const std::vector<std::string> copied = {"zImage", "rd.gz", "grub_cksum.vexo"};
    const std::string piped = copied[static_cast<size_t>(GetParam())];
    Fixture f;
    testbed::Appliance& a = f.app;
    const Files before = BootFiles(a);
    const std::string content = f.release[piped];
    const std::string pipePath = std::string(kUpd) + "/" + piped;
    a.Remove(pipePath);
    // The pipe takes the name of the real file, and the release's checksum list still has the line
    // of the real content, so the install gets as far as the copy.
    ASSERT_EQ(::mkfifo(a.HostPath(pipePath).c_str(), 0644), 0);

    testbed::Process p = a.StartBody(InstallOnce);
    // The pipe opens once the install reads it, after the files before it went in.
    int fd = -1;
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Opening a pipe for writing with O_NONBLOCK fails as long as nobody reads it. The first
    // success is therefore the signal that the installer has reached this file.
    while ((fd = ::open(a.HostPath(pipePath).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(fd, 0);
    // Half of the largest file is 1516 bytes, which fits into a pipe's buffer, so one write takes
    // it all. The descriptor stays open, and the reader waits for the rest instead of seeing the
    // end of the file.
    ASSERT_EQ(::write(fd, content.data(), content.size() / 2),
              static_cast<ssize_t>(content.size() / 2));
    std::this_thread::sleep_for(200ms);
    // The kill has to come before the close. Closing first would look like the end of the file,
    // and the installer could go on with half an image.
    p.Kill(SIGKILL);
    (void)p.Wait(10s);
    ::close(fd);

    const Files now = BootFiles(a);
    for (size_t i = 0; i < copied.size(); ++i) {
        const std::string& name = copied[i];
        // With parameter 2, for example, the kernel and the ramdisk are new while the grub
        // checksum file is still the old one, because its copy was cut off in the temporary file.
        const bool isNew = static_cast<int>(i) < GetParam();
        EXPECT_TRUE(now.at(name) == (isNew ? f.release[name] : before.at(name)))
            << name << (isNew ? " should be new" : " should be old");
    }
    EXPECT_EQ(Describe({{"checksum.vexo", now.at("checksum.vexo")},
                        {"hda1.tgz", now.at("hda1.tgz")},
                        {"updater", now.at("updater")}}),
              Describe({{"checksum.vexo", before.at("checksum.vexo")},
                        {"hda1.tgz", before.at("hda1.tgz")},
                        {"updater", before.at("updater")}}));
    // The partial copy lies under the temporary name, which shows why the old file is whole: the
    // target is replaced only after its copy is complete.
    EXPECT_EQ(now.count("." + piped + UPDT_BOOT_TEMP_SUFFIX), 1u);
    EXPECT_EQ(Describe(ReadDir(a, kBackup)), Describe(before));

    // The next run keeps the backup when the partition is half-installed, and the rollback
    // restores the old set, without temporary files.
    a.Remove(pipePath);
    // The release gets its regular file back, since opening a pipe that has no writer would block
    // the next run.
    a.WriteFile(pipePath, content);
    a.ClearLogs();
    testbed::RunResult r = a.RunBody(BackupAndRestore);
    EXPECT_EQ(r.exitCode(), 0) << r.err << Logs(a);
    // With parameter 0 only a temporary file was added, which the old list does not name, so the
    // partition verifies and is backed up again. From 1 on the new kernel contradicts the old
    // list, and the earlier backup is kept.
    EXPECT_EQ(HasUpdaterLog(a,
                            "boot partition does not verify, keep the backup "
                            "/volume1/vexob@ckup of an earlier update"),
              GetParam() > 0)
        << Logs(a);
    EXPECT_EQ(Describe(BootFiles(a)), Describe(before));
}

// The values are indexes into the list of copied files in the test, so a file added there needs
// its index here.
INSTANTIATE_TEST_SUITE_P(Files, BootKillDuringCopy, testing::Values(0, 1, 2));

}  // namespace
