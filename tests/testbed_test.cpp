// The appliance testbed itself: what a test inside it sees, and that the host keeps nothing.
#include "testbed/appliance.h"

#include "core/vlog.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// sysfs shows backing_file only while a loop device is bound to a file, so a free /dev/loopN that
// merely exists counts as not attached.
bool LoopAttached(int n) {
    return fs::exists("/sys/block/loop" + std::to_string(n) + "/loop/backing_file");
}

TEST(Testbed, BootImageMountsWithTheKernelsMountCall) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    // Each failing step returns its own number, which comes back as exitCode(), so a failed
    // assertion names the step. The directory made here is reused by the two later bodies, which
    // mount on it without creating it.
    auto write = tb.RunBody([] {
        if (::mkdir("/tmp/bootmnt", 0755) != 0) return 1;
        if (::mount("/dev/vexoboot1", "/tmp/bootmnt", "ext2", 0, nullptr) != 0) return 2;
        // The stream is a temporary, closed at the end of this statement. A file still open for
        // writing would make the umount below fail with EBUSY, and the body would return 3.
        std::ofstream("/tmp/bootmnt/zImage") << "kernel";
        return ::umount("/tmp/bootmnt") == 0 ? 0 : 3;
    });
    ASSERT_EQ(write.exitCode(), 0) << write.err;
    // A second process finds the file on the device: it reached the ext2 image, not a tmpfs.
    auto read = tb.RunBody([] {
        if (::mount("/dev/vexoboot1", "/tmp/bootmnt", "ext2", MS_RDONLY, nullptr) != 0) return 2;
        std::ifstream in("/tmp/bootmnt/zImage");
        std::string s;
        in >> s;
        ::umount("/tmp/bootmnt");
        return s == "kernel" ? 0 : 4;
    });
    EXPECT_EQ(read.exitCode(), 0) << read.err;
    // The second boot device is a different file system.
    auto other = tb.RunBody([] {
        if (::mount("/dev/vexoboot2", "/tmp/bootmnt", "ext2", 0, nullptr) != 0) return 2;
        // Looked up before the umount: afterwards the path would lead into the bare mount point
        // and the file would seem absent whatever the device holds.
        bool there = ::access("/tmp/bootmnt/zImage", F_OK) == 0;
        ::umount("/tmp/bootmnt");
        return there ? 5 : 0;
    });
    EXPECT_EQ(other.exitCode(), 0) << other.err;
}

TEST(Testbed, CatchesLinesOfTheProjectLoggerFromAChild) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    auto r = tb.RunBody([] {
        VLOG_ERR("disk %s is %d%% full", "sda", 93);
        VLOG(LOG_INFO, "informational");
        VLOG_FN(LOG_ERR, "named after %s", "a function");
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    auto logs = tb.Logs();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0].priority, LOG_ERR);
    EXPECT_TRUE(logs[0].text.starts_with("testbed_test:")) << logs[0].text;
    // Only the start and end of the line are pinned, leaving what the logger puts between them
    // free. The %d%% in the format becomes 93%.
    EXPECT_TRUE(logs[0].text.ends_with(" disk sda is 93% full")) << logs[0].text;
    EXPECT_EQ(logs[1].priority, LOG_INFO);
    EXPECT_TRUE(logs[2].text.find("(") != std::string::npos);
    EXPECT_TRUE(logs[2].text.ends_with("): named after a function")) << logs[2].text;
    tb.ClearLogs();
    EXPECT_TRUE(tb.Logs().empty());
}

TEST(Testbed, LeavesNoMountLoopDeviceOrFileOnTheHost) {
    TESTBED_REQUIRE();
    // Taken as raw text before the appliance exists, because the loop numbers and work directory
    // needed to filter it are known only later.
    std::string mountsBefore = testbed::ReadWholeFile("/proc/self/mounts");
    std::vector<int> loops;
    std::string work;
    {
        testbed::Appliance tb;
        loops = {tb.LoopNumber(1), tb.LoopNumber(2)};
        work = tb.WorkDir();
        // Proves that the check can see these devices at all; without it, the detached check at
        // the end could pass for the wrong reason.
        for (int n : loops) EXPECT_TRUE(LoopAttached(n));
        // Leave the boot partition mounted and a process running: teardown must cope.
        auto p = tb.StartBody([] {
            ::mkdir("/tmp/bootmnt", 0755);
            if (::mount("/dev/vexoboot1", "/tmp/bootmnt", "ext2", 0, nullptr) != 0) return 2;
            ::pause();
            return 0;
        });
        // Gives the child time to mount and reach pause(), so that teardown really meets a busy
        // mount.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Only the testbed's own mounts count: the host may mount or unmount other things meanwhile.
    const auto ours = [&](const std::string& mounts) {
        std::vector<std::string> lines;
        std::istringstream in(mounts);
        for (std::string line; std::getline(in, line);) {
            bool mine = line.find(work) != std::string::npos;
            // rfind with position 0 is a prefix test. The trailing space keeps loop 1 from also
            // matching /dev/loop12.
            for (int n : loops) mine |= line.rfind("/dev/loop" + std::to_string(n) + " ", 0) == 0;
            if (mine) lines.push_back(line);
        }
        return lines;
    };
    EXPECT_EQ(ours(testbed::ReadWholeFile("/proc/self/mounts")), ours(mountsBefore));
    EXPECT_FALSE(fs::exists(work));
    // The kernel drops the namespace's mounts asynchronously; the loop devices follow.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((LoopAttached(loops[0]) || LoopAttached(loops[1])) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int n : loops) EXPECT_FALSE(LoopAttached(n)) << "loop" << n;
}

TEST(Testbed, RootHoldsTheAppliancesFilesAndHidesTheHosts) {
    TESTBED_REQUIRE();
    testbed::Options o;
    // The key becomes a file name under /proc/sys/kernel. The body reads it with >>, which drops
    // the trailing newline.
    o.kernelFiles["vexo_hw_version"] = "VX-1234\n";
    testbed::Appliance tb(o);
    tb.WriteFile("/etc.defaults/VERSION", "buildnumber=\"7000\"\n");
    tb.WriteFile("/usr/vexo/etc/marker", "x");
    auto r = tb.RunBody([] {
        std::ifstream hw("/proc/sys/kernel/vexo_hw_version");
        std::string v;
        hw >> v;
        if (v != "VX-1234") return 1;
        if (::access("/etc.defaults/VERSION", R_OK) != 0) return 2;
        if (::access("/usr/vexo/etc/marker", R_OK) != 0) return 3;
        if (::access("/initrd", F_OK) != 0) return 4;
        if (::access("/usr/bin/xz", X_OK) != 0) return 5;  // host tools are there
        if (::getpid() > 100) return 6;                    // a PID namespace of its own
        std::ofstream("/tmp/t") << "t";                    // a private /tmp
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_FALSE(fs::exists("/usr/vexo/etc/marker"));
    EXPECT_FALSE(fs::exists("/etc.defaults/VERSION"));
    // The body has exited by now, so its /tmp must outlive the process that wrote to it.
    EXPECT_EQ(tb.ReadFile("/tmp/t"), "t");
}

TEST(Testbed, IpcNamespaceIsPrivate) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    constexpr key_t kKey = 0x7E57BED;
    auto r = tb.RunBody([] { return ::semget(kKey, 1, IPC_CREAT | 0600) >= 0 ? 0 : 1; });
    EXPECT_EQ(r.exitCode(), 0);
    // Without IPC_CREAT, semget only looks a key up. This call runs in the test process itself,
    // outside the appliance's namespace.
    EXPECT_LT(::semget(kKey, 1, 0), 0);  // the host has no such semaphore
    auto again = tb.RunBody([] { return ::semget(kKey, 1, 0) >= 0 ? 0 : 1; });
    EXPECT_EQ(again.exitCode(), 0);  // the appliance keeps it between processes
}

TEST(Testbed, VolumeIsSizeLimited) {
    TESTBED_REQUIRE();
    testbed::Options o;
    o.volumeSize = "1m";
    testbed::Appliance tb(o);
    auto r = tb.RunBody([] {
        int fd = ::open("/volume1/fill", O_WRONLY | O_CREAT, 0644);
        std::string block(64 * 1024, 'x');
        // 32 blocks of 64 KiB make 2 MiB, twice the volume's size, so a write must fail before the
        // loop ends. Returning 1 means everything fitted; a failed open also ends up as 2, through
        // the write on a bad descriptor.
        for (int i = 0; i < 32; ++i)
            if (::write(fd, block.data(), block.size()) < 0) return errno == ENOSPC ? 0 : 2;
        return 1;
    });
    EXPECT_EQ(r.exitCode(), 0);
}

TEST(Testbed, RunsProgramsWithArgumentsAndReportsTheirEnd) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    auto ok = tb.Run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(ok.exitCode(), 3);
    EXPECT_EQ(ok.out, "out\n");
    EXPECT_EQ(ok.err, "err\n");
    auto killed = tb.Run({"/bin/sh", "-c", "kill -9 $$"});
    EXPECT_EQ(killed.signal(), 9);
    // A process ended by a signal has no exit status, which is reported as -1.
    EXPECT_EQ(killed.exitCode(), -1);
    testbed::RunOptions ro;
    ro.timeout = std::chrono::milliseconds(200);
    auto slow = tb.Run({"/bin/sleep", "30"}, ro);
    // A timeout also ends in signal 9, like the kill above, so timedOut is what tells the two
    // apart.
    EXPECT_TRUE(slow.timedOut);
    EXPECT_EQ(slow.signal(), 9);
    // Resets the options, or the 200 ms limit would carry over to the next run.
    ro = {};
    ro.cwd = "/etc";
    ro.stdinText = "in\n";
    auto cwd = tb.Run({"/bin/sh", "-c", "pwd; cat"}, ro);
    // cat returns only at end of input, so this also shows that stdin is closed after the text.
    EXPECT_EQ(cwd.out, "/etc\nin\n");
}

TEST(Testbed, StandInsRecordTheirCallsAndFailOnRequest) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    tb.InstallStandin("generic", "/usr/vexo/bin/vexopkg");
    tb.SetStandinOutput("vexopkg", "pkg-a\n");
    auto r = tb.Run({"/usr/vexo/bin/vexopkg", "list", "--with space"});
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "pkg-a\n");
    // Applies to later calls only; the first call has already returned 0.
    tb.SetStandinExit("vexopkg", 7);
    EXPECT_EQ(tb.Run({"/usr/vexo/bin/vexopkg", "remove"}).exitCode(), 7);
    auto calls = tb.StandinCalls("vexopkg");
    ASSERT_EQ(calls.size(), 2u);
    // The program path is not part of the record, and an argument containing a space stays one
    // element.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"list", "--with space"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"remove"}));
    EXPECT_FALSE(fs::exists("/usr/vexo/bin/vexopkg"));
}

}  // namespace

namespace {
TEST(Testbed, BootImageWithoutFileSystemCannotBeMounted) {
    TESTBED_REQUIRE();
    testbed::Options o;
    o.bootFs[2] = "none";
    testbed::Appliance tb(o);
    auto r = tb.RunBody([] {
        ::mkdir("/tmp/bootmnt", 0755);
        // The first boot device serves as the control: it shows that the directory and the mount
        // call work, so the failure below comes from the missing file system.
        if (::mount("/dev/vexoboot1", "/tmp/bootmnt", "ext2", 0, nullptr) != 0) return 1;
        ::umount("/tmp/bootmnt");
        // MS_SILENT keeps the expected failure from filling the kernel log.
        return ::mount("/dev/vexoboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr) == 0 ? 2 : 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
}
}  // namespace

namespace {
TEST(Testbed, ExtraDisksAppearUnderDev) {
    TESTBED_REQUIRE();
    testbed::Options o;
    // 8u << 20 is 8 * 1048576 = 8388608. The name given here is the one the device gets under
    // /dev.
    o.disks.push_back({"sda1", 8u << 20, "ext2"});
    testbed::Appliance tb(o);
    EXPECT_NE(tb.DiskLoop("sda1"), tb.LoopNumber(1));
    auto r = tb.RunBody([] {
        ::mkdir("/tmpRoot", 0755);
        if (::mount("/dev/sda1", "/tmpRoot", "ext2", 0, nullptr) != 0) return 1;
        return ::umount("/tmpRoot") == 0 ? 0 : 2;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
}
}  // namespace
