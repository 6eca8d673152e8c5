// Named locks (inside the testbed: the lock directory is an absolute path of the appliance) and
// locks on arbitrary files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "kvfile_test_util.h"
#include "testbed/appliance.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MillisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

constexpr const char* kLockDir = "/run/vexosdk/lock";

// mkdir makes one level at a time, so the parent comes first. An existing directory is accepted,
// which lets a body call this whatever the appliance already holds.
bool MakeLockDir() {
    return (mkdir("/run/vexosdk", 0755) == 0 || errno == EEXIST) &&
           (mkdir(kLockDir, 0755) == 0 || errno == EEXIST);
}

std::string LockFile(const char* name) {
    return std::string(kLockDir) + "/" + name;
}

// True when another open file description cannot lock the file exclusively right now.
bool Busy(const std::string& path) {
    // flock locks belong to the open file description, so this separate open conflicts even with a
    // lock held by the calling thread. Asking for LOCK_EX makes a shared hold count as busy too.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened counts as not busy, so only a true result proves that the file
    // exists.
    if (fd < 0) return false;
    const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0;
    // If the probe did get the lock, closing its only descriptor gives it back.
    close(fd);
    return busy;
}

// Gives up after 10 seconds without reporting it, so the caller has to check for the file
// afterwards.
void WaitForFile(const testbed::Appliance& a, const char* inside) {
    const auto start = Clock::now();
    while (!a.Exists(inside) && MillisSince(start) < 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Inside a body: waits for a marker file that the test writes from outside.
bool WaitInside(const char* path) {
    const auto start = Clock::now();
    while (access(path, F_OK) != 0) {
        // The limit turns a marker that never comes into a failed check instead of a body that
        // hangs.
        if (MillisSince(start) > 10000) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void ExpectBodyOk(const testbed::RunResult& r) {
    EXPECT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
}

TEST(NamedLockTest, HoldCountsAndSharedThenExclusiveInOneThread) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    ExpectBodyOk(a.RunBody([] {
        KVTEST_CHECK(MakeLockDir(), 1);
        const std::string host = LockFile("lock_host");
        // The last hex digit is the mode, 5 for shared and 6 for exclusive, and the bits above it
        // select the locks; unlocking takes those bits alone. So 0x105 is lock_host shared, and
        // 0x100 gives up one hold on it.
        KVTEST_CHECK(VLIBCFileLock(0x105, 0) == 0, 2);
        KVTEST_CHECK(VLIBCFileLock(0x105, 0) == 0, 3);
        KVTEST_CHECK(Busy(host), 4);
        KVTEST_CHECK(VLIBCFileUnlock(0x100) == 0, 5);
        KVTEST_CHECK(Busy(host), 6);  // one hold is left
        KVTEST_CHECK(VLIBCFileUnlock(0x100) == 0, 7);
        KVTEST_CHECK(!Busy(host), 8);

        // A shared hold cannot be turned exclusive: refused at once, whatever the timeout.
        KVTEST_CHECK(VLIBCFileLock(0x805, 0) == 0, 10);
        const auto start = Clock::now();
        // The timeout is in seconds. The call may wait 5 of them, yet has to fail within one,
        // which shows that it does not retry.
        KVTEST_CHECK(VLIBCFileLock(0x806, 5) == -1, 11);
        KVTEST_CHECK(VLIBCErrGet() == ERR_LOCK_FAILED, 12);
        KVTEST_CHECK(MillisSince(start) < 1000, 13);
        KVTEST_CHECK(Busy(LockFile("lock_vexoinfo")), 14);  // the first hold stays
        KVTEST_CHECK(VLIBCFileUnlock(0x800) == 0, 15);
        KVTEST_CHECK(!Busy(LockFile("lock_vexoinfo")), 16);

        // An exclusive hold covers a shared request.
        KVTEST_CHECK(VLIBCFileLock(0x10000006, 0) == 0, 20);
        KVTEST_CHECK(VLIBCFileLock(0x10000005, 0) == 0, 21);
        // The shared request was counted as a second hold on the exclusive lock, so it takes two
        // unlocks before lock_pkg is free.
        KVTEST_CHECK(VLIBCFileUnlock(0x10000000) == 0 && VLIBCFileUnlock(0x10000000) == 0, 22);
        KVTEST_CHECK(!Busy(LockFile("lock_pkg")), 23);
        return 0;
    }));
}

TEST(NamedLockTest, LockFilesAreCreatedReadOnly) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    ExpectBodyOk(a.RunBody([] {
        KVTEST_CHECK(MakeLockDir(), 1);
        // The body has made only the directory; the lock files found below come from this call.
        KVTEST_CHECK(VLIBCFileLockCheckDir() == 0, 2);
        const char* names[] = {
            "lock_pw",           "lock_gr",          "lock_smb",
            "lock_rc",           "lock_host",        "lock_exports",
            "lock_nw",           "lock_vexoinfo",    "lock_apple",
            "lock_snmp",         "lock_win",         "lock_tapebkp",
            "lock_connect",      "lock_usbidmap",    "lock_duseruid",
            "lock_dusergid",     "lock_fstab",       "lock_hotswap",
            "lock_space",        "lock_ttys1",       "lock_srvmgr",
            "lock_vexomount",    "lock_lunbkptask",  "lock_lunbkp_env",
            "lock_pkg",          "lock_ftp_currlog", "lock_sshd_refernce",
            "lock_sftp_currlog",
        };
        for (const char* name : names) {
            struct stat st {};
            KVTEST_CHECK(stat(LockFile(name).c_str(), &st) == 0, 3);
            // The mask 07777 includes the setuid, setgid and sticky bits, so the mode must be
            // exactly 0444.
            KVTEST_CHECK(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0444, 4);
        }
        // Every listed name was found above, so an equal count means that the directory holds
        // nothing else.
        KVTEST_CHECK(kvtest::ListDir(kLockDir).size() == std::size(names), 5);
        return 0;
    }));
}

TEST(NamedLockTest, MissingLockDirectoryFails) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    // Taken away from outside in case the appliance already comes with the directory.
    if (a.Exists("/run/vexosdk/lock")) a.Remove("/run/vexosdk/lock");
    ExpectBodyOk(a.RunBody([] {
        KVTEST_CHECK(access(kLockDir, F_OK) != 0, 1);
        // Locking does not create the directory itself. The error is ERR_OPEN_FAILED, which tells
        // this case apart from a lock that is held elsewhere, reported as ERR_LOCK_FAILED.
        KVTEST_CHECK(VLIBCFileLock(0x16, 0) == -1, 2);
        KVTEST_CHECK(VLIBCErrGet() == ERR_OPEN_FAILED, 3);
        return 0;
    }));
}

TEST(NamedLockTest, TimeoutZeroTriesOnceAndWaitersRetry) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    ExpectBodyOk(a.RunBody([] {
        KVTEST_CHECK(MakeLockDir() && VLIBCFileLockCheckDir() == 0, 1);
        // Opened without O_CREAT, so the lock files must exist already. Its flock belongs to a
        // separate open file description and therefore blocks the named lock just as another
        // process would.
        const int other = open(LockFile("lock_pw").c_str(), O_RDONLY | O_CLOEXEC);
        KVTEST_CHECK(other >= 0 && flock(other, LOCK_EX | LOCK_NB) == 0, 2);

        // One attempt, no 50 ms pause; lock_vexoinfo, taken first in the walk, is given back.
        auto start = Clock::now();
        // 0x816 asks for two locks exclusively, 0x800 (lock_vexoinfo) and 0x10 (lock_pw), and only
        // the second is taken by someone else.
        KVTEST_CHECK(VLIBCFileLock(0x816, 0) == -1, 3);
        KVTEST_CHECK(VLIBCErrGet() == ERR_LOCK_FAILED, 4);
        KVTEST_CHECK(MillisSince(start) < 45, 5);
        // A request for several locks gets all of them or none, so a failed one leaves nothing
        // behind to unlock.
        KVTEST_CHECK(!Busy(LockFile("lock_vexoinfo")), 6);

        start = Clock::now();
        KVTEST_CHECK(VLIBCFileLock(0x15, 1) == -1, 7);
        const long long waited = MillisSince(start);
        // The lower bound is 1000 ms less one 50 ms pause; the upper one leaves room for a slow
        // machine.
        KVTEST_CHECK(waited >= 950 && waited < 3000, 8);

        std::thread release([other] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // Any thread may do this, since the flock belongs to the open file description and not
            // to the thread that took it.
            flock(other, LOCK_UN);
        });
        start = Clock::now();
        const int r = VLIBCFileLock(0x816, 5);
        const long long took = MillisSince(start);
        // The join comes before close because the thread still uses the descriptor, and before the
        // checks because leaving the body with a joinable std::thread would terminate the process.
        release.join();
        close(other);
        KVTEST_CHECK(r == 0, 9);
        // The lock came free after about 200 ms, so success well before the 5 second limit shows
        // that the waiter kept trying and did not sleep through its whole timeout.
        KVTEST_CHECK(took >= 150 && took < 2000, 10);
        KVTEST_CHECK(VLIBCFileUnlock(0x810) == 0, 11);
        return 0;
    }));
}

TEST(NamedLockTest, TwoProcessesExcludeEachOther) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    testbed::Process holder = a.StartBody([] {
        KVTEST_CHECK(MakeLockDir(), 1);
        KVTEST_CHECK(VLIBCFileLock(0x10000006, 0) == 0, 2);  // lock_pkg exclusive
        KVTEST_CHECK(VLIBCFileLock(0x105, 0) == 0, 3);       // lock_host shared
        // Touched only after both locks are held, so whoever sees the file knows that they are.
        KVTEST_CHECK(VLIBCFileTouch("/tmp/held") == 0, 4);
        KVTEST_CHECK(WaitInside("/tmp/release"), 5);
        // One call releases both locks, because the bits 0x10000000 and 0x100 are combined.
        KVTEST_CHECK(VLIBCFileUnlock(0x10000100) == 0, 6);
        return 0;
    });
    WaitForFile(a, "/tmp/held");
    ASSERT_TRUE(a.Exists("/tmp/held"));

    ExpectBodyOk(a.RunBody([] {
        // An exclusive hold keeps out shared and exclusive requests alike, while the shared hold
        // on lock_host keeps out only the exclusive one, 0x106.
        KVTEST_CHECK(VLIBCFileLock(0x10000005, 0) == -1, 1);
        KVTEST_CHECK(VLIBCErrGet() == ERR_LOCK_FAILED, 2);
        KVTEST_CHECK(VLIBCFileLock(0x10000006, 0) == -1, 3);
        KVTEST_CHECK(VLIBCFileLock(0x106, 0) == -1, 4);
        KVTEST_CHECK(VLIBCFileLock(0x105, 0) == 0, 5);  // shared holds coexist
        KVTEST_CHECK(VLIBCFileUnlock(0x100) == 0, 6);
        return 0;
    }));

    // A waiter gets the lock once the holder lets it go.
    testbed::Process waiter = a.StartBody([] {
        KVTEST_CHECK(VLIBCFileLock(0x10000006, 10) == 0, 1);
        // The release file is written before the holder unlocks, so getting the lock without
        // seeing the file would mean that both processes held it at once.
        KVTEST_CHECK(access("/tmp/release", F_OK) == 0, 2);  // not before the holder was told
        return 0;
    });
    // Gives the waiter time to start and run into the held lock before the holder is told to let
    // go.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a.WriteFile("/tmp/release", "");
    ExpectBodyOk(holder.Wait());
    ExpectBodyOk(waiter.Wait());
}

TEST(NamedLockTest, ThreadsExcludeEachOtherAndThreadExitReleases) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    ExpectBodyOk(a.RunBody([] {
        KVTEST_CHECK(MakeLockDir(), 1);
        KVTEST_CHECK(VLIBCFileLock(0x40006, 0) == 0, 2);
        int other = 0;
        // Holds belong to a thread, not to the process, so the second thread is refused. Joining
        // at once makes it safe to read the result.
        std::thread([&] { other = VLIBCFileLock(0x40006, 0); }).join();
        KVTEST_CHECK(other == -1, 3);
        KVTEST_CHECK(VLIBCFileUnlock(0x40000) == 0, 4);

        // A thread that ends while holding a lock gives it back with its table.
        std::thread([&] { other = VLIBCFileLock(0x40006, 0); }).join();
        KVTEST_CHECK(other == 0, 5);
        // The timeout of 0 allows a single try, so the ended thread must have released the lock by
        // the time it was joined.
        KVTEST_CHECK(VLIBCFileLock(0x40006, 0) == 0, 6);
        KVTEST_CHECK(VLIBCFileUnlock(0x40000) == 0, 7);
        return 0;
    }));
}

TEST(NamedLockTest, ForkedChildForgetsLocksWithoutReleasingThem) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    ExpectBodyOk(a.RunBody([] {
        KVTEST_CHECK(MakeLockDir(), 1);
        KVTEST_CHECK(VLIBCFileLock(0x20006, 0) == 0, 2);
        // A forked child shares the parent's open file descriptions, and an flock unlock through
        // one of them would free the lock for the parent too. The child must therefore drop its
        // record without unlocking.
        const int child = kvtest::RunInChild([] {
            VLIBCFileLockForgetInChild();
            // Not held by this process's table any more, and the parent still holds it.
            return VLIBCFileLock(0x20006, 0) == -1 && VLIBCFileUnlock(0x20000) == 0 ? 0 : 1;
        });
        KVTEST_CHECK(child == 0, 3);
        KVTEST_CHECK(Busy(LockFile("lock_usbidmap")), 4);
        KVTEST_CHECK(VLIBCFileUnlock(0x20000) == 0, 5);
        KVTEST_CHECK(!Busy(LockFile("lock_usbidmap")), 6);
        return 0;
    }));
}

class FileLockTest : public ::testing::Test {
  protected:
    void SetUp() override { path_ = testbed::ScratchDir() + "/file.lock"; }
    std::string path_;
};

TEST_F(FileLockTest, LockTimeByFileExcludesAndWaits) {
    int fd = -1;
    // The second argument is 1 for exclusive and 0 for shared, the third the timeout in seconds.
    // These calls return 1 on success and 0 on failure, unlike the named locks with 0 and -1.
    ASSERT_EQ(VLIBCFileLockTimeByFile(path_.c_str(), 1, 0, &fd), 1);  // creates the file
    ASSERT_GE(fd, 0);

    int second = -1;
    auto start = Clock::now();
    EXPECT_EQ(VLIBCFileLockTimeByFile(path_.c_str(), 0, 0, &second), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_LOCK_FAILED);
    EXPECT_LT(MillisSince(start), 45);
    // A failed call leaves the caller's descriptor variable at its old value.
    EXPECT_EQ(second, -1);

    std::thread release([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        VLIBCFileUnlockByFile(fd);
    });
    start = Clock::now();
    // The shared request has to outlast the exclusive lock, which the other thread gives up after
    // about 200 ms, well inside the 3 second limit.
    EXPECT_EQ(VLIBCFileLockTimeByFile(path_.c_str(), 0, 3, &second), 1);
    EXPECT_GE(MillisSince(start), 150);
    release.join();

    int third = -1;  // shared locks coexist
    EXPECT_EQ(VLIBCFileLockTimeByFile(path_.c_str(), 0, 0, &third), 1);
    EXPECT_EQ(VLIBCFileUnlockByFile(third), 1);
    EXPECT_EQ(VLIBCFileUnlockByFile(second), 1);
    // An exclusive lock in a single try succeeds only if both shared ones are really gone.
    EXPECT_EQ(VLIBCFileLockTimeByFile(path_.c_str(), 1, 0, &fd), 1);
    EXPECT_EQ(VLIBCFileUnlockByFile(fd), 1);
}

TEST_F(FileLockTest, Failures) {
    int fd = -1;
    // The parent directory of this path does not exist, so the open fails before any locking.
    EXPECT_EQ(VLIBCFileLockTimeByFile((path_ + ".d/x").c_str(), 1, 0, &fd), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
    // Without a place to put the descriptor the caller could never unlock, so a null pointer is
    // refused as a bad parameter.
    EXPECT_EQ(VLIBCFileLockTimeByFile(path_.c_str(), 1, 0, nullptr), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCFileUnlockByFile(-1), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCFileUnlockByFile(100000), 0);  // not an open descriptor
}

}  // namespace
