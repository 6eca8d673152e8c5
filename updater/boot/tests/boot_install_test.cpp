// The boot partition's images: init, backup, install, verify, restore, removal of obsolete files,
// the sync with status dumps, the install sequence with its retries, and what an installer killed
// at any point leaves on the boot partition and in the backup folder.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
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
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/boot_lock.h"
#include "hardware/cksum.h"
#include "hardware/sysquery.h"
#include "hw_test_support.h"
#include "testbed/appliance.h"
#include "testbed/sample_appliance.h"
#include "testbed/trap.h"
#include "updater/boot/boot_install.h"
#include "updater/run/progress.h"
#include "updater/run/run_end.h"
#include "updater/run/run_settings.h"
#include "updater/tests/log_match.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;

constexpr const char* kUpd = "/volume1/upd@te";
constexpr const char* kBackup = "/volume1/vexob@ckup";
constexpr const char* kBootView = "/tmp/bootview";
constexpr const char* kDumpCalls = "/tmp/dump.calls";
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
    unsigned x = 2166136261u;
    for (char c : tag) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// Names, sizes and hashes of a set of files: compared instead of the contents, so that a failure
// stays readable.
std::string Describe(const Files& files) {
    std::string text;
    for (const auto& [name, content] : files) {
        unsigned x = 2166136261u;
        for (char c : content) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
        text += name + ":" + std::to_string(content.size()) + ":" + std::to_string(x) + " ";
    }
    return text;
}

std::string KeyFile(const Files& kv) {
    std::string text;
    for (const auto& [k, v] : kv) text += k + "=\"" + v + "\"\n";
    return text;
}

const std::string kSysVersion = KeyFile({{"majorversion", "6"},
                                         {"minorversion", "2"},
                                         {"buildphase", "3"},
                                         {"productversion", "6.2"},
                                         {"buildnumber", "7400"}});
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

Files OldSet(size_t big = 3000) {
    return {{"zImage", Blob("old-zImage", big)},
            {"rd.gz", Blob("old-rd", big + 17)},
            {"grub_cksum.vexo", Blob("old-grub", 64)},
            {"hda1.tgz", Blob("old-hda1", 900)},
            {"updater", Blob("old-updater", 300)}};
}

Files NewRelease(size_t big = 3000) {
    return {{"zImage", Blob("new-zImage", big + 5)},   {"rd.gz", Blob("new-rd", big + 33)},
            {"grub_cksum.vexo", Blob("new-grub", 70)}, {"hda1.tgz", Blob("new-hda1", 800)},
            {"updater", Blob("new-updater", 200)},     {"VERSION", kPatchVersion}};
}

// ---- inside the appliance ---------------------------------------------------------------------

// Takes away a mount that a killed installer left at the mount point.
void DropStaleMounts() {
    while (::umount2(VEXO_BOOT_MOUNT_POINT, MNT_DETACH) == 0) {
    }
}

// Runs the operations in the update directory with the run settings of a normal update.
void EnterRelease(bool isEmmc = false) {
    if (::chdir(kUpd) != 0) std::perror("chdir");
    UPDTCopyCut(g_updtRun.szUpdateDir, kUpd);
    UPDTCopyCut(g_updtRun.szVolumePath, "/volume1");
    g_updtRun.isEmmcBoot = isEmmc;
    g_updtRun.isGroupUpdate = false;
}

// The boot partition holds exactly these files and their checksum file.
int WriteBootSet(const Files& files) {
    DropStaleMounts();
    if (VEXOBootPartitionUnlock() != 0) return 90;
    for (const auto& e : fs::directory_iterator(VEXO_BOOT_MOUNT_POINT)) {
        if (e.path().filename() != "lost+found") fs::remove_all(e.path());
    }
    std::string list;
    for (const auto& [name, content] : files) {
        if (!testbed::WriteWholeFile(std::string(VEXO_BOOT_MOUNT_POINT) + "/" + name, content))
            return 91;
        list += hwtest::ChecksumLine(VEXO_BOOT_MOUNT_POINT, name);
    }
    if (!testbed::WriteWholeFile(std::string(VEXO_BOOT_MOUNT_POINT) + "/checksum.vexo", list))
        return 92;
    return VEXOBootPartitionLock() == 0 ? 0 : 93;
}

// Copies the boot partition's files to /tmp/bootview, where the test reads them.
int SnapshotBoot() {
    DropStaleMounts();
    fs::remove_all(kBootView);
    fs::create_directories(kBootView);
    if (VEXOBootPartitionUnlock() != 0) return 90;
    for (const auto& e : fs::directory_iterator(VEXO_BOOT_MOUNT_POINT)) {
        if (e.is_regular_file()) fs::copy_file(e.path(), fs::path(kBootView) / e.path().filename());
    }
    return VEXOBootPartitionLock() == 0 ? 0 : 93;
}

// ---- on the host ------------------------------------------------------------------------------

// Regular files of a directory inside the root, by name.
Files ReadDir(testbed::Appliance& a, const std::string& inside) {
    Files files;
    const std::string host = a.HostPath(inside);
    if (!fs::is_directory(host)) return files;
    for (const auto& e : fs::directory_iterator(host)) {
        if (e.is_regular_file()) files[e.path().filename()] = testbed::ReadWholeFile(e.path());
    }
    return files;
}

Files BootFiles(testbed::Appliance& a) {
    testbed::RunResult r = a.RunBody(SnapshotBoot);
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    return ReadDir(a, kBootView);
}

// The lines of the release's checksum file that name the file.
std::string ReleaseLines(testbed::Appliance& a, const std::string& name) {
    std::istringstream in(a.ReadFile(std::string(kUpd) + "/checksum.vexo"));
    std::string picked;
    for (std::string line; std::getline(in, line);) {
        if (line.find(name) != std::string::npos) picked += line + "\n";
    }
    return picked;
}

std::string Logs(testbed::Appliance& a) {
    return updater_test::DumpLogs(a);
}

// One caught "updater:<line> <text>" line at error priority.
bool HasUpdaterLog(testbed::Appliance& a, const std::string& text, const char* source = "updater") {
    const auto found = updater_test::FindSourceLogs(a, source, text);
    return !found.empty() && found.front().priority == LOG_ERR;
}

size_t CountUpdaterLog(testbed::Appliance& a, const std::string& text) {
    return updater_test::FindSourceLogs(a, "updater", text).size();
}

// The texts of the caught "updater:<line> <text>" lines, the last n of them.
std::vector<std::string> LastUpdaterTexts(testbed::Appliance& a, size_t n) {
    std::vector<std::string> texts;
    for (const auto& l : a.Logs()) {
        const auto space = l.text.find(' ');
        if (l.text.starts_with("updater:") && space != std::string::npos)
            texts.push_back(l.text.substr(space + 1));
    }
    if (texts.size() > n) texts.erase(texts.begin(), texts.end() - static_cast<ptrdiff_t>(n));
    return texts;
}

size_t DumpCalls(testbed::Appliance& a) {
    if (!a.Exists(kDumpCalls)) return 0;
    const std::string calls = a.ReadFile(kDumpCalls);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), '\n'));
}

// The options with the runs' sleeps answered at once: the pauses between verification passes
// pass without waiting.
testbed::Options Sleepless(testbed::Options o) {
    o.answerSleeps = true;
    return o;
}

// An appliance with the running system's version record, the checksum and dump tools, a release
// in "/volume1/upd@te" with its checksum file (without lines for the names in noLine) and an
// installed boot partition.
struct Fixture {
    explicit Fixture(const Files& release = NewRelease(), const Files& boot = OldSet(),
                     const std::vector<std::string>& noLine = {}, testbed::Options opts = {})
        : app(Sleepless(std::move(opts))), release(release), boot(boot) {
        hwtest::InstallCksumTool(app);
        app.WriteFile("/etc.defaults/VERSION", kSysVersion);
        app.WriteFile("/etc.defaults/vexoinfo.conf", KeyFile({{"unique", "vexo_x86_tb1200"}}));
        app.WriteFile(VEXO_SYSTEM_DUMP_PATH, kDumpTool, 0755);
        app.MkdirP(kUpd);
        for (const auto& [name, content] : release)
            app.WriteFile(std::string(kUpd) + "/" + name, content);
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
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        oldChecksum = BootFiles(app)["checksum.vexo"];
        app.ClearLogs();
    }
    testbed::Appliance app;
    Files release, boot;
    std::string oldChecksum;
};

// The old set as it is on the partition, with its checksum file.
Files WithChecksum(Files files, const std::string& checksum) {
    files["checksum.vexo"] = checksum;
    return files;
}

UPDT_BOOT_FILE* WorkTable() {
    static UPDT_BOOT_FILE table[UPDT_BOOT_TABLE_ROWS];
    std::copy(std::begin(UPDTBootTable), std::end(UPDTBootTable), table);
    return table;
}

// Runs fn with the boot partition unlocked; fn's result is the exit status.
template <typename Fn>
int Unlocked(Fn fn) {
    DropStaleMounts();
    if (VEXOBootPartitionUnlock() != 0) return 90;
    const int rc = fn();
    (void)VEXOBootPartitionLock();
    return rc;
}

// Init and install in the update directory, printing the install's result.
int InitAndInstallPrinting() {
    EnterRelease();
    return Unlocked([] {
        UPDT_BOOT_FILE* t = WorkTable();
        if (VEXOBootInitPatch(t, UPDT_BOOT_TABLE_ROWS) != 0) return 1;
        std::printf("%d", VEXOBootInstallPatch(t, UPDT_BOOT_TABLE_ROWS, 0));
        return 0;
    });
}

// A release file replaced by a pipe, so that the install stops inside that file's copy, after the
// rows before it, until the test feeds and closes the pipe.
class ReleasePipe {
  public:
    ReleasePipe(testbed::Appliance& a, const std::string& name)
        : host_(a.HostPath(std::string(kUpd) + "/" + name)) {
        a.Remove(std::string(kUpd) + "/" + name);
        made_ = ::mkfifo(host_.c_str(), 0644) == 0;
    }
    ReleasePipe(const ReleasePipe&) = delete;
    ReleasePipe& operator=(const ReleasePipe&) = delete;
    ~ReleasePipe() { Close(); }

    // Waits until the install opens the pipe: true when it did.
    [[nodiscard]] bool WaitForReader() {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (made_ && (fd_ = ::open(host_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
        return fd_ >= 0;
    }
    // Feeds the install (less than a pipe holds).
    [[nodiscard]] bool Feed(std::string_view part) {
        return fd_ >= 0 &&
               ::write(fd_, part.data(), part.size()) == static_cast<ssize_t>(part.size());
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    std::string host_;
    bool made_ = false;
    int fd_ = -1;
};

// Runs fn with the boot partition unlocked and prints fn's result and the changes of the
// partition's directory in their order: "W:name" for a file written and closed, "M:name" for a
// file renamed into the directory, "D:name" for a file removed.
template <typename Fn>
int WatchingBoot(Fn fn) {
    return Unlocked([&fn] {
        const int ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (ino < 0 || ::inotify_add_watch(ino, VEXO_BOOT_MOUNT_POINT,
                                           IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE) < 0)
            return 70;
        std::printf("%d", fn());
        alignas(inotify_event) char buf[8192];
        for (ssize_t n; (n = ::read(ino, buf, sizeof buf)) > 0;) {
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                const char kind = (ev->mask & IN_CLOSE_WRITE) ? 'W'
                                  : (ev->mask & IN_MOVED_TO)  ? 'M'
                                                              : 'D';
                std::printf(" %c:%s", kind, ev->name);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        ::close(ino);
        return 0;
    });
}

// Another holder's mount at the boot mount point: a tmpfs with a marker file.
bool MountOtherHolders() {
    ::mkdir(VEXO_BOOT_MOUNT_POINT, 0755);
    return ::mount("holder", VEXO_BOOT_MOUNT_POINT, "tmpfs", 0, nullptr) == 0 &&
           testbed::WriteWholeFile(std::string(VEXO_BOOT_MOUNT_POINT) + "/holder", "");
}

bool IsBootMounted() {
    struct stat mnt {
    }, tmp{};
    return ::stat(VEXO_BOOT_MOUNT_POINT, &mnt) == 0 && ::stat("/tmp", &tmp) == 0 &&
           mnt.st_dev != tmp.st_dev;
}

// Runs fn with the install flag replaced by a pipe that keeps what is written to it, and prints
// after it " sem=<value of the boot semaphore> flag=<the characters written to the install flag>
// holder=<kept|gone>": whether another holder's mount at the boot mount point is still there.
template <typename Fn>
void PrintingLockUse(Fn fn) {
    ::unlink(VEXO_INSTALL_FLAG_PATH);
    if (::mkfifo(VEXO_INSTALL_FLAG_PATH, 0644) != 0) std::perror("mkfifo");
    const int keep = ::open(VEXO_INSTALL_FLAG_PATH, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    fn();
    char written[64] = "";
    const ssize_t n = keep >= 0 ? ::read(keep, written, sizeof written - 1) : -1;
    written[n > 0 ? n : 0] = '\0';
    const int id = ::semget(VEXO_BOOT_SEM_KEY, 1, 0);
    const bool kept = ::access("/tmp/bootmnt/holder", F_OK) == 0;
    std::printf(" sem=%d flag=%s holder=%s", id >= 0 ? ::semctl(id, 0, GETVAL) : -1, written,
                kept ? "kept" : "gone");
    if (keep >= 0) ::close(keep);
}

// Runs the install sequence of the update run over the release and prints "result
// rollback-requested".
void PrintInstallRun(bool isSmallUpdate = false) {
    int rollback = -1;
    const int ret =
        UPDTBootInstallRun(WorkTable(), UPDT_BOOT_TABLE_ROWS, isSmallUpdate ? 1 : 0, 0, &rollback);
    std::printf("%d %d", ret, rollback);
}

// ---- init --------------------------------------------------------------------------------------

TEST(BootInit, MarksPresentRowsOfTheRelease) {
    TESTBED_REQUIRE();
    Fixture f;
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
    return a.RunBody([isSmallUpdate] {
        EnterRelease();
        PrintInstallRun(isSmallUpdate);
        return 0;
    });
}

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
            return VEXOCksumCheckDir(kBackup) == VEXO_CKSUM_OK ? 0 : 3;
        });
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << Logs(f.app);
    EXPECT_EQ(Describe(ReadDir(f.app, kBackup)), Describe(WithChecksum(f.boot, f.oldChecksum)));
}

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
            return VEXOBootBackupPatch(t, UPDT_BOOT_TABLE_ROWS) == -1 ? 0 : 2;
        });
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(
        HasUpdaterLog(f.app, "fail to backup images. cp -f /tmp/bootmnt/rd.gz /volume1/vexob@ckup"))
        << Logs(f.app);
    // The rows before it were copied; the run fails with 15 without touching the partition.
    EXPECT_TRUE(f.app.Exists(std::string(kBackup) + "/zImage"));
    r = RunInstallSequence(f.app);
    EXPECT_EQ(r.out, "15 0") << r.err;
    EXPECT_TRUE(HasUpdaterLog(f.app, "failed to backup images")) << Logs(f.app);
    EXPECT_EQ(Describe(BootFiles(f.app)), Describe(WithChecksum(boot, f.oldChecksum)));
}

// An optional file that is on the partition but cannot be copied fails the backup like a required
// one: a missing backup would later be taken for a file the partition never had. A folder in the
// place of its temporary copy makes every copy of the checksum file fail.
TEST(BootBackup, OptionalFileOnThePartitionThatCannotBeCopiedFailsWith15) {
    TESTBED_REQUIRE();
    Fixture f;
    const std::string blocker =
        std::string(kBackup) + "/.checksum.vexo" + UPDT_BOOT_TEMP_SUFFIX + "/x";
    f.app.WriteFile(blocker, "x");
    testbed::RunResult r = f.app.RunBody([] {
        EnterRelease();
        return Unlocked([] {
            UPDT_BOOT_FILE* t = WorkTable();
            if (VEXOBootInitPatch(t, UPDT_BOOT_TABLE_ROWS) != 0) return 1;
            return VEXOBootBackupPatch(t, UPDT_BOOT_TABLE_ROWS) == -1 ? 0 : 2;
        });
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << Logs(f.app);
    EXPECT_TRUE(HasUpdaterLog(
        f.app, "fail to backup images. cp -f /tmp/bootmnt/checksum.vexo /volume1/vexob@ckup"))
        << Logs(f.app);
    r = RunInstallSequence(f.app);
    EXPECT_EQ(r.out, "15 0") << r.err;
    EXPECT_TRUE(HasUpdaterLog(f.app, "failed to backup images")) << Logs(f.app);
    EXPECT_EQ(Describe(BootFiles(f.app)), Describe(WithChecksum(f.boot, f.oldChecksum)));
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
        return Unlocked(
            [] { return testbed::WriteWholeFile("/tmp/bootmnt/rd.gz", "torn") ? 0 : 1; });
    });
    EXPECT_EQ(backup(), 0);
    EXPECT_EQ(f.app.ReadFile(std::string(kBackup) + "/zImage"), "backup of an interrupted update");
    EXPECT_TRUE(HasUpdaterLog(f.app,
                              "boot partition does not verify, keep the backup "
                              "/volume1/vexob@ckup of an earlier update"))
        << Logs(f.app);
    // A partition that verifies is backed up over the earlier backup.
    ASSERT_EQ(f.app.RunBody([&f] { return WriteBootSet(f.boot); }).exitCode(), 0);
    const Files verified = BootFiles(f.app);
    EXPECT_EQ(backup(), 0);
    EXPECT_EQ(Describe(ReadDir(f.app, kBackup)), Describe(verified));
}

// ---- install -----------------------------------------------------------------------------------

struct InstallCase {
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
            return VEXOBootVerifyPatch(VEXO_BOOT_MOUNT_POINT) == 0 ? 0 : 3;
        });
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << Logs(f.app);

    Files expected = {{"zImage", f.release["zImage"]},
                      {"rd.gz", f.release["rd.gz"]},
                      {"grub_cksum.vexo", f.release["grub_cksum.vexo"]}};
    std::string lines = ReleaseLines(f.app, "zImage") + ReleaseLines(f.app, "rd.gz") +
                        ReleaseLines(f.app, "grub_cksum.vexo");
    if (c.hda1Installed) {
        expected["hda1.tgz"] = f.release["hda1.tgz"];
        lines += ReleaseLines(f.app, "hda1.tgz");
    }
    expected["checksum.vexo"] = lines;
    EXPECT_EQ(Describe(BootFiles(f.app)), Describe(expected));
    EXPECT_EQ(f.app.ReadFile(UPDT_BOOT_CKSUM_TMP), lines);

    EXPECT_TRUE(HasUpdaterLog(
        f.app,
        "checksum generated by [/bin/grep -i rd.gz checksum.vexo >> /tmp/checksum.vexo.tmp]"))
        << Logs(f.app);
    EXPECT_TRUE(HasUpdaterLog(f.app, "file [zImage] is being copied to [/tmp/bootmnt]"));
    EXPECT_TRUE(HasUpdaterLog(f.app, "file [/tmp/bootmnt/zImage] process done."));
    EXPECT_TRUE(HasUpdaterLog(f.app, "file [/tmp/bootmnt/updater] is being removed"));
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

// ---- one switch of the whole set ---------------------------------------------------------------

// The cases of the table tests show and name themselves by their name.
template <typename Case>
requires std::is_same_v<decltype(Case::name), const char*>
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

constexpr auto CaseName = [](const auto& info) { return std::string(info.param.name); };

// The install, watched: every new file and the checksum file are written before the first rename.
int InstallWatched() {
    EnterRelease();
    return WatchingBoot([] {
        UPDT_BOOT_FILE* t = WorkTable();
        if (VEXOBootInitPatch(t, UPDT_BOOT_TABLE_ROWS) != 0) return 1;
        return VEXOBootInstallPatch(t, UPDT_BOOT_TABLE_ROWS, 0);
    });
}

// The restore after an install, watched, with a file on the partition that it did not have
// before the update.
int RestoreWatched() {
    EnterRelease();
    UPDT_BOOT_FILE* t = WorkTable();
    const int setup = Unlocked([t] {
        if (VEXOBootInitPatch(t, UPDT_BOOT_TABLE_ROWS) != 0 ||
            VEXOBootBackupPatch(t, UPDT_BOOT_TABLE_ROWS) != 0 ||
            VEXOBootInstallPatch(t, UPDT_BOOT_TABLE_ROWS, 0) != 0)
            return 1;
        return testbed::WriteWholeFile("/tmp/bootmnt/VERSION", "stray") ? 0 : 2;
    });
    if (setup != 0) return 60 + setup;
    return WatchingBoot([t] { return VEXOBootRestorePatch(t, UPDT_BOOT_TABLE_ROWS); });
}

struct SwitchCase {
    const char* name;
    int (*body)();
    std::string changes;            // the partition's changes, as WatchingBoot prints them
    std::vector<std::string> logs;  // the operation's log lines, in order
};

class BootSwitch : public testing::TestWithParam<SwitchCase> {};

// Only renames stand between the first new file and the checksum file; the removals follow it,
// then the old files' second names go.
TEST_P(BootSwitch, WritesEveryFileFirstThenSwitchesThemWithTheChecksumFileLast) {
    TESTBED_REQUIRE();
    const SwitchCase& c = GetParam();
    Fixture f;
    testbed::RunResult r = f.app.RunBody(c.body);
    EXPECT_EQ(r.exitCode(), 0) << r.err << Logs(f.app);
    EXPECT_EQ(r.out, c.changes);
    EXPECT_EQ(LastUpdaterTexts(f.app, c.logs.size()), c.logs);
}

const std::string kGrep = " checksum.vexo >> /tmp/checksum.vexo.tmp]";

// After the switch is on the device, the old files that kept a second name through it (the ones
// replaced or removed) are emptied and their second names go, in the order of the set.
std::string OldNamesReleased(std::initializer_list<const char*> names) {
    std::string changes;
    for (const char* name : names) {
        const std::string old = std::string(".") + name + UPDT_BOOT_OLD_SUFFIX;
        changes += " W:" + old + " D:" + old;
    }
    return changes;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, BootSwitch,
    testing::Values(
        SwitchCase{"Install",
                   InstallWatched,
                   "0 W:.zImage.updt-tmp W:.rd.gz.updt-tmp W:.grub_cksum.vexo.updt-tmp "
                   "W:.checksum.vexo.updt-tmp M:zImage M:rd.gz M:grub_cksum.vexo "
                   "M:checksum.vexo D:hda1.tgz D:updater" +
                       OldNamesReleased({"zImage", "rd.gz", "grub_cksum.vexo", "hda1.tgz",
                                         "updater", "checksum.vexo"}),
                   {"checksum generated by [/bin/grep -i zImage" + kGrep,
                    "file [zImage] is being copied to [/tmp/bootmnt]",
                    "file [/tmp/bootmnt/zImage] process done.",
                    "checksum generated by [/bin/grep -i rd.gz" + kGrep,
                    "file [rd.gz] is being copied to [/tmp/bootmnt]",
                    "file [/tmp/bootmnt/rd.gz] process done.",
                    "checksum generated by [/bin/grep -i grub_cksum.vexo" + kGrep,
                    "file [grub_cksum.vexo] is being copied to [/tmp/bootmnt]",
                    "file [/tmp/bootmnt/grub_cksum.vexo] process done.",
                    "file [/tmp/bootmnt/hda1.tgz] is being removed",
                    "file [/tmp/bootmnt/hda1.tgz] process done.",
                    "file [/tmp/bootmnt/updater] is being removed",
                    "file [/tmp/bootmnt/updater] process done.",
                    "file [/tmp/bootmnt/VERSION] is being removed",
                    "file [/tmp/bootmnt/VERSION] process done.",
                    "checksum file updated by [/bin/cp -f /tmp/checksum.vexo.tmp "
                    "/tmp/bootmnt/checksum.vexo]"}},
        SwitchCase{"Restore",
                   RestoreWatched,
                   "0 W:.zImage.updt-tmp W:.rd.gz.updt-tmp W:.grub_cksum.vexo.updt-tmp "
                   "W:.hda1.tgz.updt-tmp W:.updater.updt-tmp W:.checksum.vexo.updt-tmp M:zImage "
                   "M:rd.gz M:grub_cksum.vexo M:hda1.tgz M:updater M:checksum.vexo D:VERSION" +
                       OldNamesReleased({"zImage", "rd.gz", "grub_cksum.vexo", "VERSION",
                                         "checksum.vexo"}),
                   {"Restoring [zImage]",
                    "Copying file [/volume1/vexob@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]",
                    "Restoring [rd.gz]",
                    "Copying file [/volume1/vexob@ckup/rd.gz] as [/tmp/bootmnt/rd.gz], result[0]",
                    "Skip restoring [vendor]", "Restoring [grub_cksum.vexo]",
                    "Copying file [/volume1/vexob@ckup/grub_cksum.vexo] as "
                    "[/tmp/bootmnt/grub_cksum.vexo], result[0]",
                    "Restoring [hda1.tgz]",
                    "Copying file [/volume1/vexob@ckup/hda1.tgz] as [/tmp/bootmnt/hda1.tgz], "
                    "result[0]",
                    "Restoring [updater]",
                    "Copying file [/volume1/vexob@ckup/updater] as [/tmp/bootmnt/updater], "
                    "result[0]",
                    "Restoring [VERSION]", "Removing file [/tmp/bootmnt/VERSION], result[0]",
                    "Restoring [checksum.vexo]",
                    "Copying file [/volume1/vexob@ckup/checksum.vexo] as "
                    "[/tmp/bootmnt/checksum.vexo], result[0]"}}),
    CaseName);

// A link planted at the fixed name of the new checksum list in /tmp, after the install removed
// the old list, while the install is inside the copy of one file. The list is neither written nor
// read through the link: the install fails before anything on the partition changes.
struct PlantedListCase {
    const char* name;
    const char* piped;              // the link is planted while the install copies this file
    bool victimExists;              // the link points to an existing file, or to none
    std::vector<std::string> logs;  // the failure's last log lines (updater_util's with '*')
};

class BootChecksumListLink : public testing::TestWithParam<PlantedListCase> {};

TEST_P(BootChecksumListLink, IsNotFollowedAndFailsTheInstall) {
    TESTBED_REQUIRE();
    const PlantedListCase& c = GetParam();
    Fixture f;
    testbed::Appliance& a = f.app;
    constexpr const char* kVictim = "/var/victim/list";
    a.MkdirP("/var/victim");
    if (c.victimExists) a.WriteFile(kVictim, "precious\n");
    ReleasePipe pipe(a, c.piped);
    testbed::Process p = a.StartBody(InitAndInstallPrinting);
    ASSERT_TRUE(pipe.WaitForReader());
    const std::string link = a.HostPath(UPDT_BOOT_CKSUM_TMP);
    ASSERT_TRUE(fs::is_regular_file(link));  // the list of the rows before
    fs::remove(link);
    ASSERT_EQ(::symlink(kVictim, link.c_str()), 0);
    ASSERT_TRUE(pipe.Feed(f.release[c.piped]));
    pipe.Close();
    testbed::RunResult r = p.Wait(30s);
    EXPECT_EQ(r.out, "-1") << r.err << Logs(a);

    std::vector<std::string> logs;
    for (const auto& l : a.Logs()) {
        if (l.text.starts_with("updater")) logs.push_back(l.text);
    }
    ASSERT_GE(logs.size(), c.logs.size()) << Logs(a);
    logs.erase(logs.begin(), logs.end() - static_cast<ptrdiff_t>(c.logs.size()));
    for (size_t i = 0; i < c.logs.size(); ++i)
        EXPECT_TRUE(updater_test::MatchDigits(logs[i], c.logs[i])) << logs[i] << "\n" << c.logs[i];

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(a.Exists(kVictim), c.victimExists);
    if (c.victimExists) {
        EXPECT_EQ(a.ReadFile(kVictim), "precious\n");
    }
    // The old set with its checksum file, and no temporary file.
    EXPECT_EQ(Describe(BootFiles(a)), Describe(WithChecksum(f.boot, f.oldChecksum)));
}

const std::string kCopyList = "/bin/cp -f /tmp/checksum.vexo.tmp /tmp/bootmnt/checksum.vexo";

INSTANTIATE_TEST_SUITE_P(
    Planted, BootChecksumListLink,
    testing::Values(
        PlantedListCase{"AppendToAFile",
                        "zImage",
                        true,
                        {"updater:* Fail to get checksum. [/bin/grep -i rd.gz" + kGrep}},
        PlantedListCase{"AppendCreatingAFile",
                        "zImage",
                        false,
                        {"updater:* Fail to get checksum. [/bin/grep -i rd.gz" + kGrep}},
        PlantedListCase{
            "ReadForTheChecksumFile",
            "grub_cksum.vexo",
            true,
            {"updater:* file [/tmp/bootmnt/VERSION] process done.",
             "updater_util:* UPDTExecute(*): failed to execute cmd=[" + kCopyList + "], ret = 1",
             "updater:* Cmd [" + kCopyList +
                 "] fail, ret = -1 [Too many levels of symbolic links]"}}),
    CaseName);

// Something else planted at the list's name while the install is inside the copy of one file: a
// pipe, or a file of another's. The install neither writes to it nor waits on it nor takes it for
// the list: the append or the read after the plant fails the install, before anything on the
// partition changes, and the planted entry is left as it was.
struct PlantedEntryCase {
    const char* name;
    const char* piped;              // planted while the install copies this file
    bool isPipe;                    // a pipe, or a regular file
    std::vector<std::string> logs;  // the failure's last log lines (updater_util's with '*')
};

class BootChecksumListPlanted : public testing::TestWithParam<PlantedEntryCase> {};

TEST_P(BootChecksumListPlanted, IsNeitherWrittenNorWaitedOn) {
    TESTBED_REQUIRE();
    const PlantedEntryCase& c = GetParam();
    Fixture f;
    testbed::Appliance& a = f.app;
    ReleasePipe pipe(a, c.piped);
    testbed::Process p = a.StartBody(InitAndInstallPrinting);
    ASSERT_TRUE(pipe.WaitForReader());
    const std::string planted = a.HostPath(UPDT_BOOT_CKSUM_TMP);
    ASSERT_TRUE(fs::is_regular_file(planted));  // the list of the rows before
    fs::remove(planted);
    if (c.isPipe) {
        ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
    } else {
        ASSERT_TRUE(testbed::WriteWholeFile(planted, "planted\n"));
    }
    ASSERT_TRUE(pipe.Feed(f.release[c.piped]));
    pipe.Close();
    testbed::RunResult r = p.Wait(30s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "-1") << r.err << Logs(a);

    std::vector<std::string> logs;
    for (const auto& l : a.Logs()) {
        if (l.text.starts_with("updater")) logs.push_back(l.text);
    }
    ASSERT_GE(logs.size(), c.logs.size()) << Logs(a);
    logs.erase(logs.begin(), logs.end() - static_cast<ptrdiff_t>(c.logs.size()));
    for (size_t i = 0; i < c.logs.size(); ++i)
        EXPECT_TRUE(updater_test::MatchDigits(logs[i], c.logs[i])) << logs[i] << "\n" << c.logs[i];

    if (c.isPipe) {
        EXPECT_TRUE(fs::is_fifo(planted));
    } else {
        EXPECT_EQ(testbed::ReadWholeFile(planted), "planted\n");
    }
    EXPECT_EQ(Describe(BootFiles(a)), Describe(WithChecksum(f.boot, f.oldChecksum)));
}

INSTANTIATE_TEST_SUITE_P(
    Planted, BootChecksumListPlanted,
    testing::Values(
        PlantedEntryCase{"PipeForTheAppend",
                         "zImage",
                         true,
                         {"updater:* Fail to get checksum. [/bin/grep -i rd.gz" + kGrep}},
        PlantedEntryCase{"FileForTheAppend",
                         "zImage",
                         false,
                         {"updater:* Fail to get checksum. [/bin/grep -i rd.gz" + kGrep}},
        PlantedEntryCase{
            "PipeForTheRead",
            "grub_cksum.vexo",
            true,
            {"updater:* file [/tmp/bootmnt/VERSION] process done.",
             "updater_util:* UPDTExecute(*): failed to execute cmd=[" + kCopyList + "], ret = 1",
             "updater:* Cmd [" + kCopyList + "] fail, ret = -1 [Invalid argument]"}},
        PlantedEntryCase{
            "FileForTheRead",
            "grub_cksum.vexo",
            false,
            {"updater:* file [/tmp/bootmnt/VERSION] process done.",
             "updater_util:* UPDTExecute(*): failed to execute cmd=[" + kCopyList + "], ret = 1",
             "updater:* Cmd [" + kCopyList + "] fail, ret = -1 [Stale file handle]"}}),
    CaseName);

// An entry found at the list's name when the install starts (a link to a file or to none, a pipe,
// a file of another user) is removed, and the list is made afresh by the install: the install
// works, its list holds exactly the release's lines, and no link is followed. A directory there
// cannot be removed: the install fails with the checksum line's failure and the run with 16, the
// old files restored.
struct EntryBeforeCase {
    const char* name;
    const char* kind;  // "link", "dangling", "pipe", "file", "directory"
    const char* out;   // the install sequence's "result rollback-requested"
};

class BootChecksumListBefore : public testing::TestWithParam<EntryBeforeCase> {};

TEST_P(BootChecksumListBefore, IsNeverTakenForTheList) {
    TESTBED_REQUIRE();
    const EntryBeforeCase& c = GetParam();
    Fixture f;
    testbed::Appliance& a = f.app;
    constexpr const char* kVictim = "/var/victim/list";
    a.MkdirP("/var/victim");
    a.WriteFile(kVictim, "precious\n");
    const std::string kind = c.kind;
    const std::string entry = a.HostPath(UPDT_BOOT_CKSUM_TMP);
    if (kind == "link") {
        ASSERT_EQ(::symlink(kVictim, entry.c_str()), 0);
    } else if (kind == "dangling") {
        ASSERT_EQ(::symlink("/var/victim/none", entry.c_str()), 0);
    } else if (kind == "pipe") {
        ASSERT_EQ(::mkfifo(entry.c_str(), 0666), 0);
    } else if (kind == "file") {
        ASSERT_TRUE(testbed::WriteWholeFile(entry, "planted line\n"));
        ASSERT_EQ(::chown(entry.c_str(), 1000, 1000), 0);
    } else {
        fs::create_directories(entry + "/inside");
    }
    testbed::RunResult r = a.RunBody(
        [] {
            EnterRelease();
            PrintInstallRun();
            return 0;
        },
        testbed::RunOptions{.timeout = 40s});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, c.out) << r.err << Logs(a);
    EXPECT_EQ(a.ReadFile(kVictim), "precious\n");
    EXPECT_FALSE(a.Exists("/var/victim/none"));

    const Files boot = BootFiles(a);
    if (kind == "directory") {
        EXPECT_TRUE(HasUpdaterLog(a,
                                  "Fail to get checksum. [/bin/grep -i zImage checksum.vexo >> "
                                  "/tmp/checksum.vexo.tmp]"))
            << Logs(a);
        EXPECT_TRUE(fs::is_directory(entry + "/inside"));
        EXPECT_EQ(Describe(boot), Describe(WithChecksum(f.boot, f.oldChecksum)));
        return;
    }
    const std::string lines =
        ReleaseLines(a, "zImage") + ReleaseLines(a, "rd.gz") + ReleaseLines(a, "grub_cksum.vexo");
    EXPECT_EQ(Describe(boot), Describe({{"zImage", f.release["zImage"]},
                                        {"rd.gz", f.release["rd.gz"]},
                                        {"grub_cksum.vexo", f.release["grub_cksum.vexo"]},
                                        {"checksum.vexo", lines}}));
    struct stat st {};
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(testbed::ReadWholeFile(entry), lines);
}

INSTANTIATE_TEST_SUITE_P(Planted, BootChecksumListBefore,
                         testing::Values(EntryBeforeCase{"LinkToAFile", "link", "0 0"},
                                         EntryBeforeCase{"LinkToNone", "dangling", "0 0"},
                                         EntryBeforeCase{"Pipe", "pipe", "0 0"},
                                         EntryBeforeCase{"FileOfAnother", "file", "0 0"},
                                         EntryBeforeCase{"Directory", "directory", "16 0"}),
                         CaseName);

// ---- the new checksum list in the update run of the real program ----------------------------

// The sample appliance with the sample release unpacked in its update directory.
struct SampleUpdate {
    static testbed::Options Opts() {
        testbed::Options o;
        o.answerSleeps = true;  // the pauses between verification passes pass at once
        o.volumeSize = "128m";
        o.disks.push_back({"sda1", 64u << 20, "ext2"});
        return o;
    }
    SampleUpdate() : app(Opts()) {
        testbed::SampleSizes sizes;
        sizes.rootfsPayload = 1u << 20;
        testbed::AssembleSampleAppliance(app, sizes);
        testbed::GenerateSampleRelease(app, sizes);
        oldBoot = BootFiles(app);
        app.ClearLogs();
    }
    // The update run, started as the upgrade service starts it.
    testbed::Process Start() {
        testbed::RunOptions ro;
        ro.cwd = testbed::kSampleUpdateDir;
        ro.timeout = std::chrono::minutes(3);
        return app.Start({std::string(testbed::kSampleUpdateDir) + "/updater"}, ro);
    }
    testbed::Appliance app;
    Files oldBoot;
};

// A link planted at the list's name before the update run is not followed: the run makes the list
// afresh and completes the update.
TEST(BootChecksumListUpdateRun, LinkPlantedBeforeTheRunIsNotFollowed) {
    TESTBED_REQUIRE();
    SampleUpdate u;
    testbed::Appliance& a = u.app;
    a.MkdirP("/var/victim");
    a.WriteFile("/var/victim/list", "precious\n");
    const std::string entry = a.HostPath(UPDT_BOOT_CKSUM_TMP);
    ASSERT_EQ(::symlink("/var/victim/list", entry.c_str()), 0);
    const std::string kernel = a.ReadFile(std::string(testbed::kSampleUpdateDir) + "/zImage");

    testbed::RunResult r = u.Start().Wait(std::chrono::minutes(3));
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err << Logs(a);
    EXPECT_EQ(a.ReadFile("/var/victim/list"), "precious\n");
    EXPECT_FALSE(fs::is_symlink(entry));
    EXPECT_TRUE(HasUpdaterLog(a,
                              "checksum file updated by [/bin/cp -f /tmp/checksum.vexo.tmp "
                              "/tmp/bootmnt/checksum.vexo]"))
        << Logs(a);
    const Files boot = BootFiles(a);
    ASSERT_TRUE(boot.contains("zImage"));
    EXPECT_EQ(boot.at("zImage"), kernel);
    EXPECT_EQ(boot.at("checksum.vexo"), testbed::ReadWholeFile(entry));
}

// A pipe planted at the list's name while the update run copies the kernel is neither written to
// nor waited on: the next checksum line fails the install, the run ends with 16 and the old files
// are back on the boot partition.
TEST(BootChecksumListUpdateRun, PipePlantedDuringTheInstallFailsTheRunWith16) {
    TESTBED_REQUIRE();
    SampleUpdate u;
    testbed::Appliance& a = u.app;
    const std::string kernelPath = std::string(testbed::kSampleUpdateDir) + "/zImage";
    const std::string kernel = a.ReadFile(kernelPath);
    ReleasePipe pipe(a, "zImage");
    testbed::Process p = u.Start();
    ASSERT_TRUE(pipe.WaitForReader()) << Logs(a);
    const std::string entry = a.HostPath(UPDT_BOOT_CKSUM_TMP);
    ASSERT_TRUE(fs::is_regular_file(entry));
    fs::remove(entry);
    ASSERT_EQ(::mkfifo(entry.c_str(), 0666), 0);
    ASSERT_TRUE(pipe.Feed(kernel.substr(0, 4096)));
    // The rest of the kernel, in pieces a pipe holds.
    for (size_t done = 4096; done < kernel.size();) {
        const size_t n = std::min<size_t>(4096, kernel.size() - done);
        bool fed = false;
        for (int i = 0; i < 2000 && !(fed = pipe.Feed(kernel.substr(done, n))); ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(fed) << "the run stopped reading the kernel";
        done += n;
    }
    pipe.Close();
    testbed::RunResult r = p.Wait(std::chrono::minutes(2));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode(), UPDT_ERR_BOOT_INSTALL) << r.out << r.err << Logs(a);
    EXPECT_TRUE(HasUpdaterLog(
        a, "Fail to get checksum. [/bin/grep -i rd.gz checksum.vexo >> /tmp/checksum.vexo.tmp]"))
        << Logs(a);
    EXPECT_TRUE(HasUpdaterLog(a, "failed to install images"));
    EXPECT_TRUE(fs::is_fifo(entry));
    EXPECT_EQ(Describe(BootFiles(a)), Describe(u.oldBoot));
}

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
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(r.out, "0 0") << r.err;
    const Files boot = BootFiles(f.app);
    EXPECT_EQ(boot.at("zImage"), f.release["zImage"]);
    EXPECT_EQ(boot.at("rd.gz"), f.release["rd.gz"]);
    EXPECT_EQ(boot.count("updater"), 0u);
    EXPECT_EQ(boot.at("checksum.vexo"), f.oldChecksum);
    EXPECT_FALSE(f.app.Exists(UPDT_BOOT_CKSUM_TMP));
    EXPECT_EQ(CountUpdaterLog(f.app,
                              "checksum generated by [/bin/grep -i zImage checksum.vexo >> "
                              "/tmp/checksum.vexo.tmp]"),
              0u);
    EXPECT_EQ(f.app.ReadFile(UPDT_PROGRESS_FILE).substr(0, 5), "P:70:");
}

TEST(BootInstallRun, UnreadableRunningVersionRecordIsTheReadersCode) {
    TESTBED_REQUIRE();
    Fixture f;
    f.app.Remove("/etc.defaults/VERSION");
    testbed::RunResult r = f.app.RunBody(InitAndInstallPrinting);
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
        n += updater_test::MatchDigits(l.text,
                                       "VEXOBootVerifyPatch(*): fail to copy checksum file.");
    }
    EXPECT_EQ(n, 2u) << Logs(f.app);
}

TEST(BootRestore, PutsBackupsBackDeletesRowsWithoutOneAndGoesOnAfterAFailure) {
    TESTBED_REQUIRE();
    Fixture f;
    // Backups of the kernel, the root archive and the checksum file; the ramdisk's backup cannot
    // be read as a file, and the root archive cannot be renamed over what is on the partition.
    f.app.MkdirP(kBackup);
    f.app.WriteFile(std::string(kBackup) + "/zImage", "backup kernel");
    f.app.WriteFile(std::string(kBackup) + "/hda1.tgz", "backup archive");
    f.app.WriteFile(std::string(kBackup) + "/checksum.vexo", "backup list");
    f.app.MkdirP(std::string(kBackup) + "/rd.gz");
    testbed::RunResult r = f.app.RunBody([] {
        EnterRelease();
        return Unlocked([] {
            ::unlink("/tmp/bootmnt/hda1.tgz");
            if (::mkdir("/tmp/bootmnt/hda1.tgz", 0755) != 0 ||
                !testbed::WriteWholeFile("/tmp/bootmnt/hda1.tgz/x", "x"))
                return 2;
            UPDT_BOOT_FILE t[UPDT_BOOT_TABLE_ROWS];
            std::copy(std::begin(UPDTBootTable), std::end(UPDTBootTable), t);
            for (auto& row : t) row.present = 1;
            t[2].present = 0;  // vendor
            return VEXOBootRestorePatch(t, UPDT_BOOT_TABLE_ROWS) == -1 ? 0 : 1;
        });
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // The failed rows left their files as they were, and no temporary file.
    Files expected = {
        {"zImage", "backup kernel"}, {"rd.gz", f.boot["rd.gz"]}, {"checksum.vexo", "backup list"}};
    EXPECT_EQ(Describe(BootFiles(f.app)), Describe(expected));
    // One row after the other, the checksum file last.
    const std::vector<std::string> logs = {
        "Restoring [zImage]",
        "Copying file [/volume1/vexob@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]",
        "Restoring [rd.gz]",
        "Copying file [/volume1/vexob@ckup/rd.gz] as [/tmp/bootmnt/rd.gz], result[-1]",
        "Restore [rd.gz] fail, remove it from vexoboot",
        "Skip restoring [vendor]",
        "Restoring [grub_cksum.vexo]",
        "Removing file [/tmp/bootmnt/grub_cksum.vexo], result[0]",
        "Restoring [hda1.tgz]",
        "Copying file [/volume1/vexob@ckup/hda1.tgz] as [/tmp/bootmnt/hda1.tgz], result[-1]",
        "Restore [hda1.tgz] fail, remove it from vexoboot",
        "Restoring [updater]",
        "Removing file [/tmp/bootmnt/updater], result[0]",
        "Restoring [VERSION]",
        "Removing file [/tmp/bootmnt/VERSION], result[0]",
        "Restoring [checksum.vexo]",
        "Copying file [/volume1/vexob@ckup/checksum.vexo] as [/tmp/bootmnt/checksum.vexo], "
        "result[0]"};
    EXPECT_EQ(LastUpdaterTexts(f.app, 100), logs) << Logs(f.app);
}

// A checksum file that cannot be put back (a folder in the place of its temporary copy) takes the
// new checksum file off the partition: the old images then do not verify, rather than pass for a
// set under a checksum file that does not describe them.
TEST(BootRestore, ChecksumFileThatCannotBePutBackIsRemovedFromThePartition) {
    TESTBED_REQUIRE();
    Fixture f;
    for (const auto& [name, content] : WithChecksum(f.boot, f.oldChecksum))
        f.app.WriteFile(std::string(kBackup) + "/" + name, content);
    testbed::RunResult r = f.app.RunBody([] {
        EnterRelease();
        return Unlocked([] {
            const std::string blocker =
                std::string("/tmp/bootmnt/.checksum.vexo") + UPDT_BOOT_TEMP_SUFFIX;
            if (!testbed::WriteWholeFile("/tmp/bootmnt/zImage", "new kernel") ||
                !testbed::WriteWholeFile("/tmp/bootmnt/checksum.vexo", "new list") ||
                ::mkdir(blocker.c_str(), 0755) != 0 ||
                !testbed::WriteWholeFile(blocker + "/x", "x"))
                return 1;
            UPDT_BOOT_FILE* t = WorkTable();
            if (VEXOBootInitPatch(t, UPDT_BOOT_TABLE_ROWS) != 0) return 2;
            return VEXOBootRestorePatch(t, UPDT_BOOT_TABLE_ROWS) == -1 ? 0 : 3;
        });
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << Logs(f.app);
    EXPECT_EQ(Describe(BootFiles(f.app)), Describe(f.boot));
    const std::vector<std::string> logs = {
        "Restoring [checksum.vexo]",
        "Copying file [/volume1/vexob@ckup/checksum.vexo] as [/tmp/bootmnt/checksum.vexo], "
        "result[-1]",
        "Restore [checksum.vexo] fail, remove it from vexoboot"};
    EXPECT_EQ(LastUpdaterTexts(f.app, 3), logs) << Logs(f.app);
}

TEST(BootFileRemove, RemovesObsoleteFilesAndReportsFailures) {
    TESTBED_REQUIRE();
    Files boot = OldSet();
    boot["i211Tools.tgz"] = "old tools";
    Fixture f(NewRelease(), boot);
    f.app.RunBody([] { return Unlocked([] { return ::mkdir("/tmp/bootmnt/dir.tgz", 0755); }); });
    f.app.RunBody([] {
        return Unlocked(
            [] { return testbed::WriteWholeFile("/tmp/bootmnt/dir.tgz/x", "x") ? 0 : 1; });
    });
    testbed::RunResult r = f.app.RunBody([] {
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

// A failed unlock has given the boot lock back: nothing more is released after it, and a mount
// at the boot mount point, another holder's, is left alone. Printed per operation: its result,
// then what PrintingLockUse prints ("1" on the install flag takes the lock, "0" gives it back).
TEST(BootFileRemove, PartitionThatCannotBeMountedFailsTheRemovalAndTheRun) {
    TESTBED_REQUIRE();
    testbed::Options o;
    o.bootFs[2] = "none";
    testbed::Appliance a(o);
    a.MkdirP(kUpd);
    testbed::RunResult r = a.RunBody([] {
        EnterRelease();
        if (!MountOtherHolders()) return 1;
        PrintingLockUse([] { std::printf("%d", UPDTBootFileRemove("i211Tools.tgz")); });
        std::printf(" | ");
        PrintingLockUse([] { PrintInstallRun(); });
        return 0;
    });
    EXPECT_EQ(r.out, "-1 sem=1 flag=10 holder=kept | 21 0 sem=1 flag=10 holder=kept") << r.err;
    EXPECT_EQ(CountUpdaterLog(a, "Failed to mount boot partition"), 1u) << Logs(a);
    EXPECT_EQ(CountUpdaterLog(a, "fail to unlock boot partition"), 1u) << Logs(a);
}

// The boot device goes away while the install runs (the status dump after the install removes
// its node), and another holder mounts at the boot mount point once the install sequence has
// released the partition: the unlock before the verification fails, and the run ends without a
// second release.
TEST(BootInstallRun, UnlockFailingBeforeTheVerificationReleasesNothingMore) {
    TESTBED_REQUIRE();
    Fixture f;
    f.app.WriteFile(VEXO_SYSTEM_DUMP_PATH, "#!/bin/sh\nrm -f /dev/vexoboot2\nexit 0\n", 0755);
    testbed::RunResult r = f.app.RunBody([] {
        EnterRelease();
        std::thread other([] {
            const auto end = std::chrono::steady_clock::now() + 20s;
            auto waitFor = [&end](auto ready) {
                while (!ready() && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(5ms);
            };
            waitFor([] { return testbed::ReadWholeFile(UPDT_PROGRESS_FILE).starts_with("P:60"); });
            waitFor([] { return !IsBootMounted(); });
            if (!MountOtherHolders()) std::perror("mount");
        });
        PrintingLockUse([] { PrintInstallRun(); });
        other.join();
        return 0;
    });
    // Unlock, install, lock; the failed unlock takes the lock and gives it back.
    EXPECT_EQ(r.out, "21 0 sem=1 flag=1010 holder=kept") << r.err << Logs(f.app);
    EXPECT_EQ(CountUpdaterLog(f.app, "fail to unlock boot partition"), 1u) << Logs(f.app);
    EXPECT_FALSE(f.app.Exists("/dev/vexoboot2"));
}

TEST(BootSync, StatusDumpsAroundTheSyncOnlyWhenAsked) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    a.InstallStandin("generic", "/usr/vexo/sbin/vexo_system_dump");
    testbed::RunResult r = a.RunBody([] {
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
    if (!testbed::WriteWholeFile(UPDT_PROGRESS_FILE, "")) return 71;
    const int ino = ::inotify_init1(IN_CLOEXEC);
    if (ino < 0 || ::inotify_add_watch(ino, UPDT_PROGRESS_FILE, IN_CLOSE_WRITE) < 0) return 70;
    std::atomic<bool> stop{false};
    std::vector<std::string> records;
    std::thread watcher([&] {
        while (!stop) {
            pollfd p{ino, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(ino, buf, sizeof buf);
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                const std::string rec = testbed::ReadWholeFile(UPDT_PROGRESS_FILE);
                records.push_back(rec.substr(0, rec.find(':', 2)));
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    });
    int rollback = -1;
    const int ret =
        UPDTBootInstallRun(WorkTable(), UPDT_BOOT_TABLE_ROWS, 0, isGroupUpdate, &rollback);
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

// Each scenario has its own appliance. The five seconds with the partition released after every
// install pass at once (the appliances answer sleeps), so the scenarios run one after the other:
// no body is started while another appliance's trap is serving a run.
TEST(BootInstallRun, VerificationRetriesRollbackRequestAndGroupUpdate) {
    TESTBED_REQUIRE();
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
    for (auto& sc : s) {
        sc.f = std::make_unique<Fixture>();
        sc.f->app.WriteFile(kDumpCorrupt, std::to_string(sc.corruptInstalls));
    }
    std::vector<testbed::RunResult> res;
    for (auto& sc : s) {
        const int group = sc.isGroupUpdate;
        sc.p.emplace(sc.f->app.StartBody([group] { return RunSequenceWatched(group); }));
        res.push_back(sc.p->Wait(60s));
    }

    {  // Verification failing twice, then passing: three installs.
        SCOPED_TRACE(s[0].name);
        testbed::Appliance& a = s[0].f->app;
        const std::string& out = res[0].out;
        EXPECT_EQ(out.substr(0, 4), "0 0 ") << res[0].err;
        EXPECT_EQ(CountOf(out, "P:60,"), 3u) << out;
        EXPECT_EQ(out.substr(out.size() - 5), "P:70,") << out;
        EXPECT_EQ(DumpCalls(a), 6u);
        EXPECT_TRUE(HasUpdaterLog(a, "failed to verify images, retry 0")) << Logs(a);
        EXPECT_TRUE(HasUpdaterLog(a, "failed to verify images, retry 1")) << Logs(a);
        EXPECT_EQ(CountUpdaterLog(a, "failed to verify images, retry 2"), 0u);
        EXPECT_TRUE(BootFiles(a).at("zImage") == s[0].f->release["zImage"]);
        EXPECT_EQ(a.ReadFile(VEXO_INSTALL_FLAG_PATH).substr(0, 1), "0");
    }
    {  // Five failed verifications: code 21 with the rollback request.
        SCOPED_TRACE(s[1].name);
        testbed::Appliance& a = s[1].f->app;
        EXPECT_EQ(res[1].out.substr(0, 5), "21 1 ") << res[1].err;
        EXPECT_EQ(CountOf(res[1].out, "P:60,"), 5u) << res[1].out;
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
        if (VEXOCksumCheckDir(kBackup) != VEXO_CKSUM_OK) return 3;
        return VEXOBootRestorePatch(t, UPDT_BOOT_TABLE_ROWS) == 0 ? 0 : 4;
    });
}

bool IsTempName(const std::string& name) {
    return UPDTBootIsLeftover(name);
}

// The files without the temporary ones.
Files WithoutTemps(Files files) {
    std::erase_if(files, [](const auto& e) { return IsTempName(e.first); });
    return files;
}

TEST(BootFaultSafety, KilledInstallLeavesOneWholeSetAndABackupThatRestores) {
    TESTBED_REQUIRE();
    testbed::Options o;
    o.volumeSize = "96m";
    constexpr size_t kBig = 384u << 10;
    Fixture f(NewRelease(kBig), OldSet(kBig), {}, o);
    testbed::Appliance& a = f.app;

    // The files of a complete install.
    auto reset = [&] {
        a.Remove(kBackup);
        ASSERT_EQ(a.RunBody([&f] { return WriteBootSet(f.boot); }).exitCode(), 0);
    };
    reset();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(a.RunBody(InstallOnce).exitCode(), 0);
    const auto full = std::chrono::steady_clock::now() - start;
    const Files fresh = BootFiles(a);

    int newSets = 0;
    for (int k = 0; k < 6; ++k) {
        reset();
        const Files before = BootFiles(a);
        // The first part of a run starts the process; the kills fall in the rest.
        const auto delay = full * (2 + k) / 8;
        testbed::Process p = a.StartBody(InstallOnce);
        std::this_thread::sleep_for(delay);
        p.Kill(SIGKILL);
        (void)p.Wait(10s);
        const std::string at = "kill " + std::to_string(k);
        const Files now = BootFiles(a);
        // The old set with its checksum file, or the new one with its own: never a part of each.
        const Files kept = WithoutTemps(now);
        EXPECT_TRUE(kept == before || kept == fresh) << at << ": " << Describe(now);
        // Leftover names (the old files' second names while they go) do not make a set.
        const bool isFresh = kept == fresh;
        newSets += isFresh;
        // Every backup file is a whole copy of the partition's old file.
        for (const auto& [name, content] : ReadDir(a, kBackup)) {
            if (IsTempName(name)) continue;
            EXPECT_TRUE(before.count(name) && content == before.at(name)) << name << " " << at;
        }
        // The next run keeps or retakes a complete backup, and the rollback restores the old set.
        a.ClearLogs();
        testbed::RunResult r = a.RunBody(BackupAndRestore);
        EXPECT_EQ(r.exitCode(), 0) << at << r.err << Logs(a);
        // A partition that was already complete and verified is the set backed up and restored.
        EXPECT_EQ(Describe(BootFiles(a)), Describe(isFresh ? fresh : before))
            << at << (isFresh ? " (the new set was complete)" : " (the old set)") << Logs(a);
    }
    RecordProperty("kills_after_the_switch", newSets);
}

// A kill while a file is being written, at a chosen point: one of the release's files is a pipe
// that the test fills only partly, so the install stops inside that file's copy.
class BootKillDuringCopy : public testing::TestWithParam<int> {};

TEST_P(BootKillDuringCopy, LeavesTheOldSetAndABackupThatRestores) {
    TESTBED_REQUIRE();
    const std::vector<std::string> copied = {"zImage", "rd.gz", "grub_cksum.vexo"};
    const auto at = static_cast<size_t>(GetParam());
    const std::string piped = copied[at];
    Fixture f;
    testbed::Appliance& a = f.app;
    const Files before = BootFiles(a);
    const std::string content = f.release[piped];
    std::optional<ReleasePipe> pipe(std::in_place, a, piped);

    testbed::Process p = a.StartBody(InstallOnce);
    ASSERT_TRUE(pipe->WaitForReader());
    ASSERT_TRUE(pipe->Feed(std::string_view(content).substr(0, content.size() / 2)));
    std::this_thread::sleep_for(200ms);
    p.Kill(SIGKILL);
    (void)p.Wait(10s);
    pipe.reset();

    // The old set, untouched; beside it the new files written so far, the one being copied in
    // part.
    const Files now = BootFiles(a);
    EXPECT_EQ(Describe(WithoutTemps(now)), Describe(before));
    Files temps;
    for (size_t i = 0; i <= at; ++i) {
        const std::string temp = "." + copied[i] + UPDT_BOOT_TEMP_SUFFIX;
        temps[temp] = i < at ? f.release[copied[i]] : content.substr(0, content.size() / 2);
    }
    Files nowTemps = now;
    std::erase_if(nowTemps, [](const auto& e) { return !IsTempName(e.first); });
    EXPECT_EQ(Describe(nowTemps), Describe(temps));
    EXPECT_EQ(Describe(ReadDir(a, kBackup)), Describe(before));

    // The partition verifies, so the next run backs it up again, and the rollback restores the
    // old set, without temporary files.
    a.Remove(std::string(kUpd) + "/" + piped);
    a.WriteFile(std::string(kUpd) + "/" + piped, content);
    a.ClearLogs();
    testbed::RunResult r = a.RunBody(BackupAndRestore);
    EXPECT_EQ(r.exitCode(), 0) << r.err << Logs(a);
    EXPECT_EQ(CountUpdaterLog(a,
                              "boot partition does not verify, keep the backup "
                              "/volume1/vexob@ckup of an earlier update"),
              0u)
        << Logs(a);
    EXPECT_EQ(Describe(BootFiles(a)), Describe(before));
}

INSTANTIATE_TEST_SUITE_P(Files, BootKillDuringCopy, testing::Values(0, 1, 2));

// ---- the boot mount point and the boot lock in the update run of the real program -----------

constexpr uid_t kUser = 1000;                  // the appliance's local user
constexpr const char* kUserDir = "/tmp/mine";  // a folder of that user's
constexpr const char* kUserBoot = "/tmp/mine/boot";
constexpr const char* kUserOther = "/tmp/mine/other";

// Runs fn as the local user: the calling process stays that user.
template <typename Fn>
int AsUser(Fn fn) {
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) return 100;
    return fn();
}

// The user's folders (made by whoever calls, given to the user).
int MakeUsersFolders() {
    for (const char* dir : {kUserDir, kUserBoot, kUserOther})
        if (::mkdir(dir, 0755) != 0 || ::chown(dir, kUser, kUser) != 0) return 1;
    return 0;
}

bool PlantLink() {
    return ::symlink(kUserBoot, VEXO_BOOT_MOUNT_POINT) == 0;
}
bool PlantFile() {
    return testbed::WriteWholeFile(VEXO_BOOT_MOUNT_POINT, "");
}
bool PlantFolder() {
    return ::mkdir(VEXO_BOOT_MOUNT_POINT, 0755) == 0;
}
bool PlantOpenFolder() {
    return PlantFolder() && ::chmod(VEXO_BOOT_MOUNT_POINT, 0777) == 0;
}

// 0 when nothing is mounted at the boot mount point nor on the user's folders (a link there not
// followed), else the number of mounts found.
int MountsLeft() {
    int n = 0;
    struct stat st {
    }, up{};
    for (const std::string& dir :
         {std::string(VEXO_BOOT_MOUNT_POINT), std::string(kUserBoot), std::string(kUserOther)}) {
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            ::stat((dir + "/..").c_str(), &up) == 0 && st.st_dev != up.st_dev)
            ++n;
    }
    return n;
}

// What the run must never leave: the boot partition mounted anywhere, the new kernel in the user's
// folders, an exit status 0 without the new kernel on the partition, or a failure with the
// partition changed.
void ExpectHonestBootOutcome(SampleUpdate& u, const testbed::RunResult& r) {
    testbed::Appliance& a = u.app;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(a.RunBody(MountsLeft).exitCode(), 0) << Logs(a);
    for (const char* dir : {kUserBoot, kUserOther})
        EXPECT_TRUE(ReadDir(a, dir).empty()) << dir << ": " << Describe(ReadDir(a, dir));
    // The partition is read through a mount point of root's: a planted one goes first.
    const std::string point = a.HostPath(VEXO_BOOT_MOUNT_POINT);
    struct stat st {};
    if (::lstat(point.c_str(), &st) == 0 &&
        (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0777) != 0755))
        fs::remove_all(point);
    const Files boot = BootFiles(a);
    if (r.exitCode() == 0) {
        ASSERT_TRUE(boot.contains("zImage"));
        EXPECT_EQ(boot.at("zImage"),
                  a.ReadFile(std::string(testbed::kSampleUpdateDir) + "/zImage"));
    } else {
        EXPECT_EQ(Describe(boot), Describe(u.oldBoot));
    }
}

struct MountPointCase {
    const char* name;
    uid_t planter;       // who plants the entry, once the user's folder is made
    bool (*plant)();     // at the boot mount point, in the appliance before the update
    const char* reason;  // of the refusal
};

class BootMountPointPlanted : public testing::TestWithParam<MountPointCase> {};

// A mount point that another user could change is refused before anything is mounted: the run
// fails and the boot partition keeps its files.
TEST_P(BootMountPointPlanted, IsRefusedAndTheRunFails) {
    TESTBED_REQUIRE();
    SampleUpdate u;
    testbed::Appliance& a = u.app;
    // In place of the mount point that the appliance's making left.
    ASSERT_EQ(a.RunBody([c = GetParam()] {
                   if (::rmdir(VEXO_BOOT_MOUNT_POINT) != 0 || MakeUsersFolders() != 0) return 1;
                   if (c.planter == 0) return c.plant() ? 0 : 2;
                   return AsUser([&c] { return c.plant() ? 0 : 2; });
               }).exitCode(),
              0);
    a.ClearLogs();
    testbed::RunResult r = u.Start().Wait(std::chrono::minutes(3));
    EXPECT_NE(r.exitCode(), 0) << r.out << r.err << Logs(a);
    EXPECT_TRUE(hwtest::HasLogAroundLine(
        a, "boot/boot_lock(",
        std::string("): refused mount point /tmp/bootmnt: ") + GetParam().reason))
        << Logs(a);
    ExpectHonestBootOutcome(u, r);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, BootMountPointPlanted,
    testing::Values(
        MountPointCase{"LinkToTheUsersFolder", kUser, PlantLink, "it is a symbolic link"},
        MountPointCase{"RegularFileOfTheUser", kUser, PlantFile, "it is not a directory"},
        MountPointCase{"FolderOfTheUser", kUser, PlantFolder,
                       "not owned by root, or others may write to it"},
        MountPointCase{"FolderOfRootOpenToAll", 0, PlantOpenFolder,
                       "not owned by root, or others may write to it"}),
    [](const testing::TestParamInfo<MountPointCase>& i) { return std::string(i.param.name); });

// The update run under a trap whose fault injector is FAULTS (sleeps answered).
testbed::RunResult RunWatched(SampleUpdate& u, testbed::FaultInjector& faults) {
    testbed::Trap trap({.answerSleeps = true, .faults = &faults});
    testbed::RunOptions ro;
    ro.cwd = testbed::kSampleUpdateDir;
    ro.timeout = std::chrono::minutes(3);
    trap.Apply(ro);
    return u.app.Start({std::string(testbed::kSampleUpdateDir) + "/updater"}, ro)
        .Wait(std::chrono::minutes(3));
}

// From a watcher: lets a process of the user's go on (host file GO) and waits until it has acted
// (host file DONE appears), for at most 10 seconds.
void SignalAndAwait(const std::string& go, const std::string& done) {
    (void)testbed::WriteWholeFile(go, "");
    for (int i = 0; i < 2000 && !fs::exists(done); ++i) std::this_thread::sleep_for(5ms);
}

// The user swaps the mount point for a link to another folder of their own once the boot
// partition is mounted (at the run's next write-side call): the mount point as it was made (root's
// folder, which the sticky /tmp keeps where it is) or as the user planted it before the run (a link
// of theirs). Either way the run never ends 0 with the update elsewhere than on the partition.
class BootMountPointSwap : public testing::TestWithParam<bool> {};

TEST_P(BootMountPointSwap, DuringTheRunNeverSendsTheUpdateElsewhere) {
    TESTBED_REQUIRE();
    const bool plantedLink = GetParam();
    SampleUpdate u;
    testbed::Appliance& a = u.app;
    ASSERT_EQ(a.RunBody([plantedLink] {
                   if (MakeUsersFolders() != 0) return 1;
                   if (!plantedLink) return 0;
                   if (::rmdir(VEXO_BOOT_MOUNT_POINT) != 0) return 2;
                   return AsUser([] { return PlantLink() ? 0 : 3; });
               }).exitCode(),
              0);
    testbed::Process swapper = a.StartBody([] {
        return AsUser([] {
            while (::access("/tmp/mine/go", F_OK) != 0) ::usleep(5000);
            std::string outcome = "refused";
            if (::rename(VEXO_BOOT_MOUNT_POINT, "/tmp/mine/old") == 0)
                outcome = ::symlink(kUserOther, VEXO_BOOT_MOUNT_POINT) == 0 ? "swapped" : "moved";
            return testbed::WriteWholeFile("/tmp/mine/done", outcome) ? 0 : 2;
        });
    });
    testbed::FaultInjector faults;
    std::atomic<bool> mounted{false}, swapped{false};
    const std::string go = a.HostPath("/tmp/mine/go"), done = a.HostPath("/tmp/mine/done");
    faults.Watch([&](const testbed::WriteCall& c) {
        if (c.call == "mount" && c.path2 == VEXO_BOOT_DEVICE) {
            mounted = true;
            return;
        }
        if (!mounted || swapped.exchange(true)) return;
        SignalAndAwait(go, done);
    });
    testbed::RunResult r = RunWatched(u, faults);
    if (!swapped) (void)testbed::WriteWholeFile(go, "");  // the run never mounted
    EXPECT_EQ(swapper.Wait(10s).exitCode(), 0);
    if (plantedLink) {
        EXPECT_NE(r.exitCode(), 0) << r.out << r.err << Logs(a);
    } else {
        ASSERT_TRUE(swapped.load()) << faults.Tsv();
        EXPECT_EQ(a.ReadFile("/tmp/mine/done"), "refused");
        EXPECT_EQ(r.exitCode(), 0) << r.out << r.err << Logs(a);
    }
    ExpectHonestBootOutcome(u, r);
}

INSTANTIATE_TEST_SUITE_P(MountPoints, BootMountPointSwap, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "LinkPlantedBefore" : "MadeByTheRun");
                         });

// The local user keeps the mounted boot partition busy (their working directory in it) from one of
// the run's unmounts of it on: the one before the verification (1) or the last one (2). The
// unmount fails, and so does the run; it never ends 0 with the partition still mounted.
class BootUnmountBusy : public testing::TestWithParam<int> {};

TEST_P(BootUnmountBusy, FailsTheRun) {
    TESTBED_REQUIRE();
    const int busyAt = GetParam();
    SampleUpdate u;
    testbed::Appliance& a = u.app;
    ASSERT_EQ(a.RunBody(MakeUsersFolders).exitCode(), 0);
    testbed::Process user = a.StartBody([] {
        return AsUser([] {
            while (::access("/tmp/mine/go", F_OK) != 0) ::usleep(5000);
            if (::chdir(VEXO_BOOT_MOUNT_POINT) != 0 || !testbed::WriteWholeFile("/tmp/mine/in", ""))
                return 1;
            while (::access("/tmp/mine/leave", F_OK) != 0) ::usleep(5000);
            return 0;
        });
    });
    testbed::FaultInjector faults;
    bool written = false;
    int unmounts = 0;
    const std::string go = a.HostPath("/tmp/mine/go"), in = a.HostPath("/tmp/mine/in");
    faults.Watch([&](const testbed::WriteCall& c) {
        written = written || c.path.starts_with("/tmp/bootmnt/");
        if (!written || c.call != "umount2" || c.path != VEXO_BOOT_MOUNT_POINT ||
            ++unmounts != busyAt)
            return;
        SignalAndAwait(go, in);
    });
    testbed::RunResult r = RunWatched(u, faults);
    a.WriteFile("/tmp/mine/go", "");
    a.WriteFile("/tmp/mine/leave", "");
    EXPECT_EQ(user.Wait(10s).exitCode(), 0);
    ASSERT_TRUE(fs::exists(in)) << faults.Tsv();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode(), UPDT_ERR_BOOT_MEDIA) << r.out << r.err << Logs(a);
    EXPECT_TRUE(hwtest::HasLogAroundLine(
        a, "boot/boot_lock(",
        "): failed to unmount /tmp/bootmnt (errno:" + std::to_string(EBUSY) + ")"))
        << Logs(a);
    EXPECT_TRUE(HasUpdaterLog(a, "fail to lock boot partition")) << Logs(a);
    EXPECT_FALSE(a.HasLog(UPDT_SUCCESS_MESSAGE));
}

INSTANTIATE_TEST_SUITE_P(Unmounts, BootUnmountBusy, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& i) {
                             return std::string(i.param == 1 ? "BeforeTheVerification" : "Last");
                         });

// The boot semaphore set as it stands: owner, creator and mode; "none" when there is none.
std::string BootSemSet(testbed::Appliance& a) {
    testbed::RunResult r = a.RunBody([] {
        const int id = ::semget(VEXO_BOOT_SEM_KEY, 0, 0);
        semid_ds ds{};
        if (id < 0 || ::semctl(id, 0, IPC_STAT, &ds) != 0) return std::printf("none"), 0;
        std::printf("uid=%u cuid=%u mode=%o value=%d", ds.sem_perm.uid, ds.sem_perm.cuid,
                    ds.sem_perm.mode & 0777, ::semctl(id, 0, GETVAL));
        return 0;
    });
    return r.out;
}

// Makes the boot semaphore set afresh (mode 0666, value 1) as the given user, in place of the one
// the appliance's making left; the local user then sets it to VALUE.
int FreshBootSemSet(uid_t maker, int value) {
    if (const int old = ::semget(VEXO_BOOT_SEM_KEY, 0, 0); old >= 0)
        (void)::semctl(old, 0, IPC_RMID);
    const int id =
        maker == 0
            ? ::semget(VEXO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666)
            : AsUser([] { return ::semget(VEXO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666); });
    if (id < 0 || ::semctl(id, 0, SETVAL, 1) != 0) return 1;
    return AsUser([id, value] { return ::semctl(id, 0, SETVAL, value) == 0 ? 0 : 2; });
}

// A set that the local user made before any update is no lock: the run replaces it with one of
// root's that only root may use, says so, and completes the update.
TEST(BootLockUpdateRun, SetMadeByAUserIsTakenOver) {
    TESTBED_REQUIRE();
    SampleUpdate u;
    testbed::Appliance& a = u.app;
    ASSERT_EQ(a.RunBody([] { return FreshBootSemSet(kUser, 0); }).exitCode(), 0);
    testbed::RunResult r = u.Start().Wait(std::chrono::minutes(3));
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err << Logs(a);
    const std::vector<testbed::LogLine> logs = a.Logs();
    EXPECT_TRUE(std::ranges::any_of(logs, [](const testbed::LogLine& l) {
        return l.text.starts_with("boot semaphore set ") &&
               l.text.ends_with(
                   " belongs to user 1000 (made by user 1000), not root: removed, "
                   "made anew");
    })) << Logs(a);
    EXPECT_EQ(BootSemSet(a), "uid=0 cuid=0 mode=600 value=1");
    ExpectHonestBootOutcome(u, r);
}

// A set of root's that the user holds at 0 (it was made open to all) is the lock of the system:
// the run waits for it only so long, then fails with the lock failure and leaves the partition
// alone. The testbed's clock makes the wait run out at once.
TEST(BootLockUpdateRun, SetHeldAtZeroFailsTheRunAtTheBound) {
    TESTBED_REQUIRE();
    SampleUpdate u;
    testbed::Appliance& a = u.app;
    ASSERT_EQ(a.RunBody([] { return FreshBootSemSet(0, 0); }).exitCode(), 0);
    testbed::RunResult r = u.Start().Wait(std::chrono::minutes(3));
    EXPECT_NE(r.exitCode(), 0) << r.out << r.err << Logs(a);
    bool timedOutLogged = false;
    for (const testbed::LogLine& l : a.Logs())
        timedOutLogged = timedOutLogged ||
                         (l.text.starts_with("semop fail semid ") &&
                          l.text.find(" errno " + std::to_string(EAGAIN)) != std::string::npos);
    EXPECT_TRUE(timedOutLogged) << Logs(a);
    EXPECT_TRUE(a.HasLog("Wait fail")) << Logs(a);
    EXPECT_EQ(BootSemSet(a), "uid=0 cuid=0 mode=666 value=0");
    // The run failed: the user's hold on the lock is let go so the partition can be read.
    ASSERT_EQ(a.RunBody([] {
                   return ::semctl(::semget(VEXO_BOOT_SEM_KEY, 0, 0), 0, SETVAL, 1) == 0 ? 0 : 1;
               }).exitCode(),
              0);
    ExpectHonestBootOutcome(u, r);
}

}  // namespace
