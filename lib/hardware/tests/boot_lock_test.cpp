// The boot lock between real processes inside the appliance, and mounting the boot partitions.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hardware/boot_lock.h"
#include "hw_test_support.h"
#include "testbed/appliance.h"

namespace {

using namespace std::chrono_literals;

constexpr long kExt2Magic = 0xEF53;

// ---- inside the appliance --------------------------------------------------------------------

void Touch(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

void WaitForFile(const char* path) {
    while (::access(path, F_OK) != 0) ::usleep(10000);
}

bool MountedExt2(const char* path) {
    struct statfs fs {};
    return ::statfs(path, &fs) == 0 && fs.f_type == kExt2Magic;
}

// The semaphore's value, or -1 when it does not exist.
int SemValue() {
    int id = ::semget(VEXO_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : ::semctl(id, 0, GETVAL);
}

// ---- on the host -----------------------------------------------------------------------------

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Number of processes waiting for the boot semaphore.
int Waiters(testbed::Appliance& a) {
    testbed::RunResult r = a.RunBody([] {
        int id = ::semget(VEXO_BOOT_SEM_KEY, 1, 0);
        return id < 0 ? 100 : ::semctl(id, 0, GETNCNT);
    });
    return r.exitCode();
}

char FlagChar(testbed::Appliance& a) {
    std::string s = a.ReadFile(VEXO_INSTALL_FLAG_PATH);
    return s.empty() ? '?' : s[0];
}

// How many caught log lines contain PART.
int CountLogs(testbed::Appliance& a, std::string_view part) {
    int n = 0;
    for (const auto& l : a.Logs()) n += l.text.find(part) != std::string::npos ? 1 : 0;
    return n;
}

bool AnyLogContains(testbed::Appliance& a, std::string_view part) {
    return CountLogs(a, part) > 0;
}

// An appliance whose boot partition (device 2) carries no file system, so that mounting it fails.
testbed::Options UnmountableBootPartition() {
    testbed::Options o;
    o.bootFs[2] = "none";
    return o;
}

// Lets a holder that waits for "/tmp/holder.go" go on, and expects it to end well.
void ReleaseHolder(testbed::Appliance& a, testbed::Process& holder) {
    a.WriteFile("/tmp/holder.go", "");
    testbed::RunResult hr = holder.Wait(10s);
    EXPECT_EQ(hr.exitCode(), 0) << hr.err;
}

TEST(BootLock, SecondMounterWaitsUntilTheHolderUnmounts) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    testbed::Process holder = a.StartBody([] {
        if (VEXOBootPartitionMount(nullptr, VEXO_BOOT_OP_MOUNT) != 0) return 1;
        if (!MountedExt2(VEXO_BOOT_MOUNT_POINT)) return 2;
        Touch("/tmp/holder.up");
        WaitForFile("/tmp/holder.go");
        return VEXOBootPartitionMount(nullptr, VEXO_BOOT_OP_UMOUNT) == 0 ? 0 : 3;
    });
    ASSERT_TRUE(WaitUntil([&] { return a.Exists("/tmp/holder.up"); }));
    EXPECT_EQ(FlagChar(a), '1');

    testbed::Process waiter = a.StartBody([] {
        if (VEXOBootPartitionMount(nullptr, VEXO_BOOT_OP_MOUNT) != 0) return 1;
        Touch("/tmp/waiter.up");
        if (!MountedExt2(VEXO_BOOT_MOUNT_POINT)) return 2;
        return VEXOBootPartitionMount(nullptr, VEXO_BOOT_OP_UMOUNT) == 0 ? 0 : 3;
    });
    // The waiter sits on the semaphore while the holder keeps the partition.
    ASSERT_TRUE(WaitUntil([&] { return Waiters(a) == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(a.Exists("/tmp/waiter.up"));

    a.WriteFile("/tmp/holder.go", "");
    testbed::RunResult hr = holder.Wait(10s);
    EXPECT_EQ(hr.exitCode(), 0) << hr.err;
    testbed::RunResult wr = waiter.Wait(10s);
    EXPECT_EQ(wr.exitCode(), 0) << wr.err;
    EXPECT_TRUE(a.Exists("/tmp/waiter.up"));
    EXPECT_EQ(FlagChar(a), '0');
    EXPECT_EQ(a.RunBody([] { return SemValue(); }).exitCode(), 1);
}

TEST(BootLock, KillingTheHolderLetsTheWaiterIn) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    testbed::Process holder = a.StartBody([] {
        if (VEXOBootPartitionMount(nullptr, VEXO_BOOT_OP_MOUNT) != 0) return 1;
        Touch("/tmp/holder.up");
        for (;;) ::pause();
    });
    ASSERT_TRUE(WaitUntil([&] { return a.Exists("/tmp/holder.up"); }));

    // The factory partition goes onto the same mount point, over the holder's leftover mount.
    testbed::Process waiter = a.StartBody([] {
        if (VEXOFactoryPartitionUnlock() != 0) return 1;
        Touch("/tmp/waiter.up");
        return VEXOFactoryPartitionLock() == 0 ? 0 : 2;
    });
    ASSERT_TRUE(WaitUntil([&] { return Waiters(a) == 1; }));
    EXPECT_FALSE(a.Exists("/tmp/waiter.up"));

    holder.Kill(SIGKILL);
    EXPECT_EQ(holder.Wait(10s).signal(), SIGKILL);
    testbed::RunResult wr = waiter.Wait(10s);
    EXPECT_FALSE(wr.timedOut);
    EXPECT_EQ(wr.exitCode(), 0) << wr.err;
    EXPECT_TRUE(a.Exists("/tmp/waiter.up"));
    EXPECT_EQ(a.RunBody([] { return SemValue(); }).exitCode(), 1);
}

// Mounts on the boot mount point at this moment.
int BootMounts() {
    std::FILE* in = std::fopen("/proc/self/mountinfo", "re");
    if (in == nullptr) return -1;
    const std::string point = std::string(" ") + VEXO_BOOT_MOUNT_POINT + " ";
    int n = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        if (std::strstr(line, point.c_str()) != nullptr) ++n;
    }
    std::fclose(in);
    return n;
}

// A holder killed while the partition is mounted leaves the mount behind (the semaphore comes
// back by itself): the next lock-and-mount of the same partition drops it and goes on, and after
// its unmount nothing is left on the mount point.
TEST(BootLock, NextMountDropsTheMountOfAKilledHolder) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    testbed::Process holder = a.StartBody([] {
        if (VEXOBootPartitionUnlock() != 0) return 1;
        Touch("/tmp/bootmnt/holder.file");
        Touch("/tmp/holder.up");
        for (;;) ::pause();
    });
    ASSERT_TRUE(WaitUntil([&] { return a.Exists("/tmp/holder.up"); }));
    holder.Kill(SIGKILL);
    EXPECT_EQ(holder.Wait(10s).signal(), SIGKILL);
    ASSERT_EQ(a.RunBody(BootMounts).exitCode(), 1);

    a.ClearLogs();
    testbed::RunResult r = a.RunBody([] {
        if (VEXOBootPartitionUnlock() != 0) return 1;
        if (BootMounts() != 1) return 2;
        if (::access("/tmp/bootmnt/holder.file", F_OK) != 0) return 3;
        if (VEXOBootPartitionLock() != 0) return 4;
        return BootMounts() == 0 ? 0 : 5;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(hwtest::HasLogAroundLine(
        a, "boot/boot_lock(", "): dropped a stale mount of /dev/vexoboot2 at /tmp/bootmnt"));
    EXPECT_EQ(a.RunBody([] { return SemValue(); }).exitCode(), 1);
}

// Outside the boot mount point a busy device is never unmounted: the EFI mount point may hold the
// system's own mount of the factory partition.
TEST(BootLock, BusyEfiMountIsLeftAlone) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    testbed::RunResult r = a.RunBody([] {
        ::mkdir("/boot", 0755);
        ::mkdir(VEXO_BOOT_EFI_MOUNT_POINT, 0755);
        if (::mount(VEXO_FACTORY_DEVICE, VEXO_BOOT_EFI_MOUNT_POINT, "ext2", 0, nullptr) != 0)
            return 1;
        if (VEXOBootEfiMount(VEXO_BOOT_OP_MOUNT) != -1) return 2;
        if (SemValue() != 1) return 3;
        if (!MountedExt2(VEXO_BOOT_EFI_MOUNT_POINT)) return 4;
        return ::umount(VEXO_BOOT_EFI_MOUNT_POINT) == 0 ? 0 : 5;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_FALSE(AnyLogContains(a, "dropped a stale mount"));
}

// Where the lock cannot be taken (no install flag here), lock-and-mount still mounts. Then the
// mount already on the mount point may be the live one of another process: it is not dropped, the
// mount fails instead, and no lock is given back that was never taken.
TEST(BootLock, WithoutTheLockAMountOfAnotherProcessIsLeftAlone) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    a.Remove(VEXO_INSTALL_FLAG_PATH);
    testbed::Process holder = a.StartBody([] {
        if (VEXOBootPartitionUnlock() != 0) return 1;
        Touch("/tmp/bootmnt/holder.file");
        Touch("/tmp/holder.up");
        WaitForFile("/tmp/holder.go");
        if (::access("/tmp/bootmnt/holder.file", F_OK) != 0) return 2;
        return VEXOBootPartitionLock() == 0 ? 0 : 3;
    });
    ASSERT_TRUE(WaitUntil([&] { return a.Exists("/tmp/holder.up"); }));

    a.ClearLogs();
    testbed::RunResult r = a.RunBody([] {
        if (VEXOBootPartitionUnlock() != -1) return 1;
        if (SemValue() != 1) return 2;
        if (BootMounts() != 1) return 3;
        return ::access("/tmp/bootmnt/holder.file", F_OK) == 0 ? 0 : 4;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(hwtest::HasLogAroundLine(a, "boot/boot_lock(",
                                         "): failed to open /proc/sys/kernel/vexo_install_flag"));
    EXPECT_FALSE(AnyLogContains(a, "dropped a stale mount"));

    ReleaseHolder(a, holder);
}

// A failed mount gives back only a lock that was taken: a lock-and-mount whose lock failed leaves
// the semaphore at 1 and makes no second attempt at the install flag.
TEST(BootLock, FailedMountWithoutTheLockGivesNothingBack) {
    TESTBED_REQUIRE();
    testbed::Appliance a(UnmountableBootPartition());
    a.Remove(VEXO_INSTALL_FLAG_PATH);
    testbed::RunResult r = a.RunBody([] {
        if (VEXOBootPartitionMount(nullptr, VEXO_BOOT_OP_MOUNT) != -1) return 1;
        return SemValue() == 1 ? 0 : 2;
    });
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(CountLogs(a, "failed to open /proc/sys/kernel/vexo_install_flag"), 1)
        << "only the lock's own attempt";
    EXPECT_TRUE(AnyLogContains(a, "failed to mount boot device /dev/vexoboot2 /tmp/bootmnt"));
}

// A mount made without the lock (it could not be taken) is undone without giving back a lock:
// the semaphore stays at 1 and the install flag sees no release.
TEST(BootLock, UnmountWithoutTheLockGivesNothingBack) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    a.Remove(VEXO_INSTALL_FLAG_PATH);
    testbed::RunResult r = a.RunBody([] {
        if (VEXOBootPartitionUnlock() != 0) return 1;
        if (VEXOBootPartitionLock() != 0) return 2;
        if (BootMounts() != 0) return 3;
        return SemValue() == 1 ? 0 : 4;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(CountLogs(a, "failed to open /proc/sys/kernel/vexo_install_flag"), 1)
        << "only the lock's own attempt";
}

// The semaphore set removed under a waiter fails its lock while the holder keeps the partition
// mounted. The waiter's failed mount then leaves the holder's count in the install flag and does
// not create the set anew with a value raised above 1.
TEST(BootLock, LockLostWhileWaitingLeavesTheHoldersCountAlone) {
    TESTBED_REQUIRE();
    testbed::Appliance a(UnmountableBootPartition());
    testbed::Process holder = a.StartBody([] {
        if (VEXOFactoryPartitionUnlock() != 0) return 1;
        Touch("/tmp/holder.up");
        WaitForFile("/tmp/holder.go");
        return VEXOFactoryPartitionLock() == 0 ? 0 : 2;
    });
    ASSERT_TRUE(WaitUntil([&] { return a.Exists("/tmp/holder.up"); }));
    ASSERT_EQ(FlagChar(a), '1');

    testbed::Process waiter = a.StartBody([] {
        if (VEXOBootPartitionMount(nullptr, VEXO_BOOT_OP_MOUNT) != -1) return 1;
        if (SemValue() != -1) return 2;
        if (testbed::ReadWholeFile(VEXO_INSTALL_FLAG_PATH).substr(0, 1) != "1") return 3;
        return MountedExt2(VEXO_BOOT_MOUNT_POINT) ? 0 : 4;
    });
    ASSERT_TRUE(WaitUntil([&] { return Waiters(a) == 1; }));
    a.ClearLogs();
    testbed::RunResult rm = a.RunBody([] {
        int id = ::semget(VEXO_BOOT_SEM_KEY, 1, 0);
        return id >= 0 && ::semctl(id, 0, IPC_RMID) == 0 ? 0 : 1;
    });
    ASSERT_EQ(rm.exitCode(), 0) << rm.err;

    testbed::RunResult wr = waiter.Wait(20s);
    EXPECT_FALSE(wr.timedOut);
    EXPECT_EQ(wr.exitCode(), 0) << wr.err;
    EXPECT_EQ(FlagChar(a), '1');
    const std::string semopFailed = " errno " + std::to_string(EIDRM);
    bool semopLogged = false;
    for (const auto& l : a.Logs())
        if (l.text.starts_with("semop fail semid ") &&
            l.text.find(semopFailed) != std::string::npos)
            semopLogged = true;
    EXPECT_TRUE(semopLogged);
    EXPECT_TRUE(AnyLogContains(a, "Wait fail"));
    EXPECT_TRUE(AnyLogContains(a, "failed to mount boot device /dev/vexoboot2 /tmp/bootmnt"));

    ReleaseHolder(a, holder);
}

TEST(BootLock, DeviceWithoutFileSystemFailsAndFreesTheLock) {
    TESTBED_REQUIRE();
    testbed::Appliance a(UnmountableBootPartition());
    testbed::RunOptions ro;
    ro.timeout = 20s;
    testbed::RunResult r = a.RunBody(
        [] {
            if (VEXOBootPartitionMount(nullptr, VEXO_BOOT_OP_MOUNT) != -1) return 1;
            if (SemValue() != 1) return 2;
            // Free at once: another lock-and-mount goes through without waiting.
            if (VEXOFactoryPartitionUnlock() != 0) return 3;
            if (VEXOFactoryPartitionLock() != 0) return 4;
            // The system's own answer to the last type tried.
            if (::mount("/dev/vexoboot2", VEXO_BOOT_MOUNT_POINT, "vfat", MS_SILENT, nullptr) == 0)
                return 5;
            std::printf("%d", errno);
            return 0;
        },
        ro);
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(hwtest::HasLogAroundLine(
        a, "boot/boot_lock(",
        "): failed to mount boot device /dev/vexoboot2 /tmp/bootmnt (errno:" + r.out + ")"));
    EXPECT_EQ(FlagChar(a), '0');
}

TEST(BootLock, AlreadyMountedDeviceFailsSilently) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    testbed::RunResult r = a.RunBody([] {
        if (VEXOBootPartitionMount(nullptr, VEXO_BOOT_OP_MOUNT) != 0) return 1;
        int again = VEXOBootDeviceMount(VEXO_BOOT_DEVICE, VEXO_BOOT_MOUNT_POINT);
        int err = errno;
        (void)VEXOBootPartitionMount(nullptr, VEXO_BOOT_OP_UMOUNT);
        if (again == 0) return 2;
        return err == EBUSY ? 0 : 3;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_FALSE(AnyLogContains(a, "failed to mount boot device"));
}

TEST(BootLock, EfiMountUsesTheFactoryPartition) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    testbed::RunResult r = a.RunBody([] {
        if (VEXOBootEfiMount(VEXO_BOOT_OP_MOUNT) != 0) return 1;
        if (!MountedExt2(VEXO_BOOT_EFI_MOUNT_POINT)) return 2;
        if (SemValue() != 0) return 3;
        if (VEXOBootEfiMount(VEXO_BOOT_OP_UMOUNT) != 0) return 4;
        if (MountedExt2(VEXO_BOOT_EFI_MOUNT_POINT)) return 5;
        return SemValue() == 1 ? 0 : 6;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(VEXOBootLockSupported(), 1);
}

TEST(BootLock, MissingInstallFlagFailsTheLockAndGivesTheSemaphoreBack) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    a.Remove(VEXO_INSTALL_FLAG_PATH);
    testbed::RunResult r = a.RunBody([] {
        if (VEXOBootLock()) return 1;
        return SemValue() == 1 ? 0 : 2;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(hwtest::HasLogAroundLine(a, "boot/boot_lock(",
                                         "): failed to open /proc/sys/kernel/vexo_install_flag"));
}

TEST(BootLock, MtdInfoChecksItsArgumentsAndTheDevice) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    testbed::RunOptions ro;
    ro.timeout = 10s;
    testbed::RunResult r = a.RunBody(
        [] {
            // A FIFO without a writer: opening it would block, so a refusal proves no open.
            if (::mkfifo("/tmp/mtd-fifo", 0600) != 0) return 1;
            unsigned char small[16];
            if (VEXOMTDGetDeviceInfo(reinterpret_cast<mtd_info_user*>(small), "/tmp/mtd-fifo",
                                     sizeof small) != -1)
                return 2;
            mtd_info_user info;
            if (VEXOMTDGetDeviceInfo(nullptr, "/dev/null", sizeof info) != -1) return 3;
            if (VEXOMTDGetDeviceInfo(&info, "/dev/mtd9", sizeof info) != -1) return 4;
            std::memset(&info, 0xAA, sizeof info);
            if (VEXOMTDGetDeviceInfo(&info, "/dev/null", sizeof info) != -1) return 5;
            const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
            for (size_t i = 0; i < sizeof info; ++i)
                if (bytes[i] != 0) return 6;  // the record was cleared first
            return 0;
        },
        ro);
    ASSERT_FALSE(r.timedOut) << "the device of a too small record was opened";
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(hwtest::HasLogAroundLine(a, "VEXOMTDGetDeviceInfo(", "): parameter error"));
    EXPECT_TRUE(hwtest::HasLogAroundLine(a, "VEXOMTDGetDeviceInfo(",
                                         "): fail to open mtd device, errno = 2"));
    EXPECT_TRUE(hwtest::HasLogAroundLine(a, "VEXOMTDGetDeviceInfo(",
                                         "): fail to get mtd size, errno = 25"));
}

}  // namespace
