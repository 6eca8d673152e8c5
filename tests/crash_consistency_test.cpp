// The real updater killed with SIGKILL at many points of its boot media stage: each kill leaves
// the boot partition with one whole set of boot files, all old with the old checksum file or all
// new with the new one (temporary files aside), frees the boot lock, and a second run completes
// the update with exactly the new set of boot files, no temporary files left behind, and a boot
// partition that verifies against its own checksum file.
//
// Kill points come from the progress record /tmp/update.progress (kills on reaching a record, or
// a fixed delay after it, spread over the copies, the settle wait and the verification), from a
// release file replaced by a pipe that the test fills partly or wholly, so that the kill falls
// inside that file's copy or right after its end, and from the first call of the status dump tool,
// which follows the switch of the boot files.
#include "testbed/appliance.h"
#include "testbed/sample_appliance.h"
#include "testbed/trap.h"

#include "hardware/cksum.h"
#include "updater/boot/boot_install.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUpdateDir = testbed::kSampleUpdateDir;
constexpr const char* kProgress = "/tmp/update.progress";
constexpr const char* kBackupDir = "/volume1/vexob@ckup";
constexpr const char* kCheckMount = "/tmp/crashcheck";  // read-only view of /dev/vexoboot2
constexpr const char* kCheckCopy = "/tmp/crashview";    // its regular files, read by the test
// Where the status dump stand-in records its calls.
constexpr const char* kDumpCalls = "/var/testbed/calls/vexo_system_dump";
constexpr key_t kBootLockKey = 0x09335808;
// The files a boot partition holds once installed, in the order the install writes them.
constexpr const char* kBootFiles[] = {"zImage", "rd.gz", "grub_cksum.vexo", "checksum.vexo"};

using Files = std::map<std::string, std::string>;

// ---- inside the appliance ---------------------------------------------------------------------

// Copies the regular files of the boot partition, mounted read-only, to kCheckCopy. Exit status
// 0 when the partition verifies against its checksum file, 3 when it does not.
int SnapshotBootPartition() {
    std::error_code ec;
    fs::remove_all(kCheckCopy, ec);
    ::mkdir(kCheckMount, 0755);
    if (::mount("/dev/vexoboot2", kCheckMount, "ext2", MS_RDONLY, nullptr) != 0) {
        // Still mounted writable at the boot mount point by a killed run: the same file system,
        // seen here through a read-only bind.
        if (errno != EBUSY || ::mount("/dev/vexoboot2", kCheckMount, "ext2", 0, nullptr) != 0 ||
            ::mount(nullptr, kCheckMount, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                0) {
            std::perror("mount /dev/vexoboot2");
            return 1;
        }
    }
    fs::create_directories(kCheckCopy);
    int status = 0;
    for (const auto& e : fs::directory_iterator(kCheckMount)) {
        if (e.path().filename() == "lost+found") continue;
        if (!e.is_regular_file()) {
            std::fprintf(stderr, "not a regular file on the boot partition: %s\n",
                         e.path().c_str());
            status = 2;
            continue;
        }
        fs::copy_file(e.path(), fs::path(kCheckCopy) / e.path().filename());
    }
    if (status == 0 && VEXOCksumCheckDir(kCheckMount) != VEXO_CKSUM_OK) status = 3;
    if (::umount(kCheckMount) != 0) std::perror("umount");
    return status;
}

// Exit status: how many mounts sit on the boot mount point.
int CountBootMounts() {
    std::ifstream in("/proc/self/mountinfo");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        if (fields >> id >> parent >> devno >> root >> point && point == "/tmp/bootmnt") ++n;
    }
    return n;
}

// Takes the boot lock without waiting, as the hardware library does (the undo entry gives it back
// when the body ends): 0 when it was free.
int TryBootLock() {
    const int id = ::semget(kBootLockKey, 1, 0);
    if (id < 0) {
        std::perror("semget");
        return 1;
    }
    sembuf op{0, -1, IPC_NOWAIT | SEM_UNDO};
    if (::semop(id, &op, 1) != 0) {
        std::perror("semop");
        return 2;
    }
    return 0;
}

// ---- on the host ------------------------------------------------------------------------------

// An appliance running release 7.1-42218 with release 7.2-42661 unpacked in its update directory.
struct Fixture {
    testbed::Appliance app;
    Files oldSet, newSet;

    static testbed::Options Opts() {
        testbed::Options o;
        o.volumeSize = "128m";
        o.disks.push_back({"sda1", 64u << 20, "ext2"});
        return o;
    }

    Fixture() : app(Opts()) {
        testbed::SampleSizes sizes;
        sizes.rootfsPayload = 1u << 20;
        testbed::AssembleSampleAppliance(app, sizes);
        testbed::GenerateSampleRelease(app, sizes);
        oldSet = BootPartition(nullptr);
        newSet = ExpectedNewSet();
    }

    std::string Release(const std::string& name) const {
        return testbed::ReadWholeFile(app.HostPath(std::string(kUpdateDir) + "/" + name));
    }

    // The boot partition an install of the release makes: its three images, and a checksum file
    // of the release's lines for them, in the table's order.
    Files ExpectedNewSet() const {
        Files set;
        const std::string releaseList = Release("checksum.vexo");
        std::string list;
        for (const char* name : {"zImage", "rd.gz", "grub_cksum.vexo"}) {
            set[name] = Release(name);
            std::string lower(name);
            std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
                return static_cast<char>(std::tolower(c));
            });
            std::istringstream in(releaseList);
            for (std::string line; std::getline(in, line);) {
                std::string l = line;
                std::ranges::transform(l, l.begin(), [](unsigned char c) {
                    return static_cast<char>(std::tolower(c));
                });
                if (l.find(lower) != std::string::npos) list += line + "\n";
            }
        }
        set["checksum.vexo"] = list;
        return set;
    }

    // The boot partition's files; *verifies (when given) tells whether it passes the checksum
    // check of its own checksum file.
    Files BootPartition(bool* verifies) {
        testbed::RunResult r = app.RunBody(SnapshotBootPartition);
        EXPECT_TRUE(r.exitCode() == 0 || r.exitCode() == 3) << r.out << r.err;
        if (verifies != nullptr) *verifies = r.exitCode() == 0;
        Files files;
        const std::string host = app.HostPath(kCheckCopy);
        if (!fs::is_directory(host)) return files;
        for (const auto& e : fs::directory_iterator(host))
            files[e.path().filename()] = testbed::ReadWholeFile(e.path());
        return files;
    }

    bool HasLog(std::string_view part) {
        for (const testbed::LogLine& l : app.Logs())
            if (l.text.find(part) != std::string::npos) return true;
        return false;
    }

    std::string Logs() {
        std::string s;
        for (const testbed::LogLine& l : app.Logs()) s += "  " + l.text + "\n";
        return s;
    }
};

bool IsTempName(const std::string& name) {
    return UPDTBootIsLeftover(name);
}

// The files without the temporary ones.
Files WithoutTemps(Files files) {
    std::erase_if(files, [](const auto& e) { return IsTempName(e.first); });
    return files;
}

// "old", "new", "torn" or "temporary" for each file, e.g. "zImage=new rd.gz=old ...".
std::string Describe(const Files& now, const Files& oldSet, const Files& newSet) {
    std::string s;
    for (const auto& [name, content] : now) {
        const char* what = "torn";
        if (IsTempName(name))
            what = "temporary";
        else if (newSet.contains(name) && newSet.at(name) == content)
            what = "new";
        else if (oldSet.contains(name) && oldSet.at(name) == content)
            what = "old";
        if (!s.empty()) s += ' ';
        s += name + "=" + what;
    }
    return s;
}

// The progress record as "P:40" (without its padding), or "" while there is none.
std::string ProgressOf(testbed::Appliance& a) {
    const std::string rec = testbed::ReadWholeFile(a.HostPath(kProgress));
    const auto first = rec.find(':');
    if (first == std::string::npos) return "";
    const auto second = rec.find(':', first + 1);
    if (second == std::string::npos) return "";
    return rec.substr(0, second);
}

// Numeric order of the records the run writes; kills wait for a record or a later one.
int Rank(const std::string& rec) {
    if (rec.size() < 3 || rec[1] != ':') return -1;
    const int value = std::atoi(rec.c_str() + 2);
    switch (rec[0]) {
        case 'A':
            return 0;
        case 'P':
            return 1000 + value;
        case 'C':
            return 2000 + value;
        case 'R':
        case 'S':
            return 3000;
        default:
            return -1;
    }
}

bool Running(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    return static_cast<bool>(st >> id >> comm >> state) && state != "Z" && state != "X";
}

// What a kill waits for before its delay.
enum class Trigger {
    kRecord,      // a progress record (or a later one)
    kPipe,        // a release file replaced by a pipe, opened by the run and fed by the test
    kStatusDump,  // the first call of the status dump tool
};

struct KillPoint {
    const char* name;
    Trigger trigger;
    const char* what;  // kRecord: the record; kPipe: the release file
    int delayMs;       // the kill follows the trigger after this long
    double fraction;   // kPipe: the share of the file's content fed
    bool closed;       // kPipe: the pipe is closed after it, so that the copy ends
};

void PrintTo(const KillPoint& kp, std::ostream* os) {
    *os << kp.name;
}

// The update run, started as the upgrade service starts it; TRAP (when given) serves its trapped
// calls and must outlive it.
testbed::Process StartUpdate(testbed::Appliance& a, testbed::Trap* trap = nullptr) {
    a.Remove(kProgress);
    testbed::RunOptions ro;
    ro.cwd = kUpdateDir;
    ro.timeout = std::chrono::minutes(3);
    if (trap) trap->Apply(ro);
    return a.Start({std::string(kUpdateDir) + "/updater"}, ro);
}

class CrashConsistency : public testing::TestWithParam<KillPoint> {};

TEST_P(CrashConsistency, KilledRunLeavesOneWholeSetAndTheNextRunInstallsTheNewSet) {
    TESTBED_REQUIRE();
    const KillPoint& kp = GetParam();
    Fixture f;
    testbed::Appliance& a = f.app;
    ASSERT_EQ(f.oldSet.size(), 4u);
    ASSERT_NE(f.oldSet, f.newSet);

    // ---- the run that is killed ----
    std::string seen;  // progress record current at the kill
    if (kp.trigger == Trigger::kPipe) {
        const std::string inside = std::string(kUpdateDir) + "/" + kp.what;
        const std::string content = f.Release(kp.what);
        const std::string host = a.HostPath(inside);
        a.Remove(inside);
        ASSERT_EQ(::mkfifo(host.c_str(), 0644), 0);
        testbed::Process p = StartUpdate(a);
        // The pipe opens for writing once the install opens it for reading.
        int fd = -1;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while ((fd = ::open(host.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
               std::chrono::steady_clock::now() < end && Running(p.pid())) {
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_GE(fd, 0) << "the run never read " << kp.what << "; it ended with "
                         << p.Wait(1s).exitCode() << "\n"
                         << f.Logs();
        const size_t part = static_cast<size_t>(static_cast<double>(content.size()) * kp.fraction);
        ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
        for (size_t done = 0; done < part;) {
            const ssize_t n = ::write(fd, content.data() + done, part - done);
            ASSERT_GT(n, 0) << "the run stopped reading " << kp.what;
            done += static_cast<size_t>(n);
        }
        if (kp.closed) {
            ::close(fd);
            fd = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kp.delayMs));
        seen = ProgressOf(a);
        p.Kill(SIGKILL);
        const testbed::RunResult r = p.Wait(10s);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(r.signal(), SIGKILL) << "exit " << r.exitCode();
        // The release is whole again for the next run.
        a.Remove(inside);
        a.WriteFile(inside, content);
    } else {
        testbed::Process p = StartUpdate(a);
        const int target = kp.trigger == Trigger::kRecord ? Rank(kp.what) : 0;
        auto reached = [&] {
            seen = ProgressOf(a);
            return kp.trigger == Trigger::kRecord ? Rank(seen) >= target : a.Exists(kDumpCalls);
        };
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!reached() && Running(p.pid()) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(200us);
        }
        ASSERT_TRUE(reached()) << "the run never reached " << kp.name << " (last " << seen << ")\n"
                               << f.Logs();
        std::this_thread::sleep_for(std::chrono::milliseconds(kp.delayMs));
        seen = ProgressOf(a);
        ASSERT_TRUE(Running(p.pid())) << "the run ended before the kill at " << seen;
        p.Kill(SIGKILL);
        const testbed::RunResult r = p.Wait(10s);
        EXPECT_EQ(r.signal(), SIGKILL) << "exit " << r.exitCode();
    }

    // ---- right after the kill: one whole set of boot files ----
    bool verifies = false;
    const Files killed = f.BootPartition(&verifies);
    std::error_code ec;
    const std::string state = Describe(killed, f.oldSet, f.newSet);
    RecordProperty("progress_at_kill", seen);
    RecordProperty("boot_partition_at_kill", state);
    std::printf("kill point %s: progress %s, boot partition: %s, %s\n", kp.name, seen.c_str(),
                state.c_str(), verifies ? "verifies" : "does not verify");
    for (const char* name : kBootFiles) EXPECT_TRUE(killed.contains(name)) << name << " missing";
    // Never a mix: every file, the checksum file with them, is old, or every one is new.
    const Files kept = WithoutTemps(killed);
    EXPECT_TRUE(kept == f.oldSet || kept == f.newSet)
        << "neither the whole old set nor the whole new set: " << state;
    // Every file of the backup is a whole copy of the old one.
    for (const auto& e : fs::directory_iterator(a.HostPath(kBackupDir), ec)) {
        const std::string name = e.path().filename();
        if (IsTempName(name)) continue;
        EXPECT_TRUE(f.oldSet.contains(name) &&
                    f.oldSet.at(name) == testbed::ReadWholeFile(e.path()))
            << "backup of " << name << " is not the old file";
    }
    // Either set verifies against its own checksum file.
    EXPECT_TRUE(verifies) << state;

    // ---- the boot lock was given back ----
    testbed::RunResult lock = a.RunBody(TryBootLock);
    EXPECT_EQ(lock.exitCode(), 0) << "boot lock still held after the kill: " << lock.err;

    // ---- the killed run's mount ----
    // Mounts outlive a killed process: a kill between the unlock and the lock of the boot
    // partition leaves it mounted at the boot mount point. The next run drops that mount once it
    // holds the boot lock, and goes on.
    const int staleMounts = a.RunBody(CountBootMounts).exitCode();
    RecordProperty("stale_boot_mounts", staleMounts);
    if (staleMounts > 0)
        std::printf("kill point %s: %d stale mount(s) of the boot partition\n", kp.name,
                    staleMounts);

    // ---- the next run completes the update ----
    if (ProgressOf(a) != "R:0") {
        a.ClearLogs();
        // Only the killed run needs the clock: this one's fixed waits pass at once.
        testbed::Trap sleeps({.answerSleeps = true});
        testbed::Process again = StartUpdate(a, &sleeps);
        const testbed::RunResult r = again.Wait(std::chrono::minutes(3));
        EXPECT_EQ(r.exitCode(), 0)
            << "next run after the kill failed; progress " << ProgressOf(a) << "\n"
            << r.out << r.err << f.Logs();
        if (staleMounts > 0) {
            EXPECT_TRUE(f.HasLog("): dropped a stale mount of /dev/vexoboot2 at /tmp/bootmnt"))
                << f.Logs();
        }
    }
    EXPECT_EQ(ProgressOf(a), "R:0");
    EXPECT_EQ(a.RunBody(CountBootMounts).exitCode(), 0) << "boot partition left mounted";

    const Files after = f.BootPartition(&verifies);
    EXPECT_TRUE(verifies) << "boot partition does not verify after the next run";
    EXPECT_EQ(Describe(after, f.oldSet, f.newSet), Describe(f.newSet, f.oldSet, f.newSet));
    EXPECT_TRUE(after == f.newSet)
        << "boot partition after the next run: " << Describe(after, f.oldSet, f.newSet);
    for (const auto& [name, content] : after)
        EXPECT_FALSE(IsTempName(name)) << "temporary file left on the boot partition: " << name;
    EXPECT_FALSE(a.Exists(kBackupDir)) << "backup folder kept after a successful run";
    lock = a.RunBody(TryBootLock);
    EXPECT_EQ(lock.exitCode(), 0) << "boot lock held after the next run: " << lock.err;
}

// Kills spread over the boot media stage: on reaching a record, within the copies (the install
// takes well under a hundred milliseconds after "P:40"), in the settle wait between the install and
// the verification, around the verification, inside the copy of each image, around the switch
// of the boot files (with the last image fed whole but not ended, when every other new file is
// written; right after its end, when the last new files are flushed and the switch follows; at the
// first status dump, which comes right after the switch).
constexpr auto kRecord = Trigger::kRecord;
constexpr auto kPipe = Trigger::kPipe;
const KillPoint kKillPoints[] = {
    {"BeforeStage", kRecord, "P:0", 0, 0, false},
    {"AfterUnlock", kRecord, "P:10", 0, 0, false},
    {"DuringBackup", kRecord, "P:30", 0, 0, false},
    {"InstallStart", kRecord, "P:40", 0, 0, false},
    {"Install5ms", kRecord, "P:40", 5, 0, false},
    {"Install10ms", kRecord, "P:40", 10, 0, false},
    {"Install15ms", kRecord, "P:40", 15, 0, false},
    {"Install20ms", kRecord, "P:40", 20, 0, false},
    {"Install25ms", kRecord, "P:40", 25, 0, false},
    {"Install30ms", kRecord, "P:40", 30, 0, false},
    {"Install40ms", kRecord, "P:40", 40, 0, false},
    {"Install50ms", kRecord, "P:40", 50, 0, false},
    {"Install70ms", kRecord, "P:40", 70, 0, false},
    {"SettleStart", kRecord, "P:60", 0, 0, false},
    {"MidSettle", kRecord, "P:60", 2500, 0, false},
    {"Verification", kRecord, "P:60", 5020, 0, false},
    {"AfterVerification", kRecord, "P:70", 0, 0, false},
    {"InsideKernelCopy", kPipe, "zImage", 200, 0.5, false},
    {"InsideRamdiskCopy", kPipe, "rd.gz", 200, 0.5, false},
    {"InsideBootConfigCopy", kPipe, "grub_cksum.vexo", 200, 0.5, false},
    {"LastImageWhole", kPipe, "grub_cksum.vexo", 200, 1.0, false},
    {"LastImageEnd", kPipe, "grub_cksum.vexo", 0, 1.0, true},
    {"LastImageEnd1ms", kPipe, "grub_cksum.vexo", 1, 1.0, true},
    {"LastImageEnd3ms", kPipe, "grub_cksum.vexo", 3, 1.0, true},
    {"AfterSwitch", Trigger::kStatusDump, nullptr, 0, 0, false},
};

INSTANTIATE_TEST_SUITE_P(KillPoints, CrashConsistency, testing::ValuesIn(kKillPoints),
                         [](const testing::TestParamInfo<KillPoint>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
