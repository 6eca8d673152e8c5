// Mount and unmount of the system disk's root partition at "/tmpRoot".
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "updater/run/run_settings.h"
#include "updater/tests/version_testbed.h"
#include "updater/run/version.h"

namespace {

using version_test::HasSourceLog;
using version_test::InRoot;
using version_test::Logs;

// "<device> <type>" of what is mounted at "/tmpRoot" (read inside the root), "-" when nothing.
std::string RootMountSource() {
    // Each /proc/mounts line starts with device, directory and type; getline() takes the rest so
    // the next read begins on a new line. A line "/dev/sda1 /tmpRoot ext2 rw 0 0" gives "/dev/sda1
    // ext2". The loop doesn't stop at a match, so with stacked mounts the last one listed wins.
    std::ifstream in("/proc/mounts");
    std::string dev, dir, type, rest, found = "-";
    while (in >> dev >> dir >> type && std::getline(in, rest)) {
        if (dir == UPDT_ROOT_MOUNT_POINT) found = dev + " " + type;
    }
    return found;
}

// ---- Real devices and the real tools ----

class RootMount : public version_test::ApplianceSuite {
  protected:
    // Runs once for the suite, so the tests below share these disks and whatever state an earlier
    // test leaves behind. sda1 carries ext2 and can be mounted; sdb1 is set up with "none" and
    // serves as the device whose mount must fail.
    static void SetUpTestSuite() {
        testbed::Options opts;
        opts.disks.push_back({"sda1", 8u << 20, "ext2"});
        opts.disks.push_back({"sdb1", 8u << 20, "none"});
        StartAppliance(opts);
    }
};

TEST_F(RootMount, MountsTheDeviceAndFindsItMountedTheSecondTime) {
    const std::string out = InRoot(App(), [] {
        const int first = UPDTRootMount("/dev/sda1");
        // Read between the two calls, so the expected text proves that the first call did the
        // mounting and not the second.
        const std::string source = RootMountSource();
        const int second = UPDTRootMount("/dev/sda1");
        ::umount(UPDT_ROOT_MOUNT_POINT);
        return std::to_string(first) + " [" + source + "] " + std::to_string(second);
    });
    EXPECT_EQ(out, "0 [/dev/sda1 ext2] 0");
    EXPECT_TRUE(
        HasSourceLog(App(), "updater_util", "already mounted. dev=/dev/sda1, path=/tmpRoot"))
        << Logs(App());
    // The single record is the "already mounted" one of the second call, so a first mount that
    // succeeds must log nothing.
    EXPECT_EQ(App().Logs().size(), 1u) << Logs(App());
}

TEST_F(RootMount, MountFailureReturnsTheToolsExitCode) {
    struct Case {
        const char* device;
        std::string log;
    };
    // Two ways to fail: sdb1 exists but has no file system to mount, and sdz9 is not among the
    // disks of the suite. Both must give the same code and leave nothing mounted.
    for (const Case& c :
         {Case{"/dev/sdb1", "mount root partition failed. devPath=/dev/sdb1, path=/tmpRoot"},
          Case{"/dev/sdz9", "mount root partition failed. devPath=/dev/sdz9, path=/tmpRoot"}}) {
        SCOPED_TRACE(c.device);
        // Records of the previous case are dropped, so the check below sees only what this device
        // caused.
        App().ClearLogs();
        const std::string out = InRoot(App(), [&c] {
            const int ret = UPDTRootMount(c.device);
            return std::to_string(ret) + " [" + RootMountSource() + "]";
        });
        // The mount tool's own code for a failed mount.
        EXPECT_EQ(out, "32 [-]");
        EXPECT_TRUE(HasSourceLog(App(), "updater_util", c.log)) << Logs(App());
    }
}

// A regular file at the mount point's path makes creating the folder fail. The call must then stop
// before mounting, which "-" in the result shows.
TEST_F(RootMount, FolderThatCannotBeMadeReturnsTheMkdirExitCode) {
    App().Remove(UPDT_ROOT_MOUNT_POINT);
    App().WriteFile(UPDT_ROOT_MOUNT_POINT, "a file where the folder belongs");
    const std::string out = InRoot(App(), [] {
        const int ret = UPDTRootMount("/dev/sda1");
        return std::to_string(ret) + " [" + RootMountSource() + "]";
    });
    // The appliance is shared by the suite, so the blocking file has to go before another test
    // mounts at this path.
    App().Remove(UPDT_ROOT_MOUNT_POINT);
    EXPECT_EQ(out, "1 [-]");
    EXPECT_TRUE(HasSourceLog(App(), "updater_util", "fail to make directory :/tmpRoot"))
        << Logs(App());
}

TEST_F(RootMount, UnmountReturnsTheToolsExitCode) {
    const std::string out = InRoot(App(), [] {
        // Selects the recursive unmount; MountCommands below checks which option belongs to which
        // value of this flag.
        g_updtRun.isNetworkInstall = false;
        const int mounted = UPDTRootMount("/dev/sda1");
        const int first = UPDTUmount(UPDT_ROOT_MOUNT_POINT);
        const std::string source = RootMountSource();
        const int second = UPDTUmount(UPDT_ROOT_MOUNT_POINT);
        // Unmounting what is not mounted fails with the tool's exit code (not a wait status).
        const bool isExitCode = second > 0 && second <= 255;
        // The fixed words replace the number because the test only requires the range 1 to 255. An
        // exit code of 1 passed on as a wait status would be 256, fall outside the range and show
        // up as a number in the failure message.
        return std::to_string(mounted) + " " + std::to_string(first) + " [" + source + "] " +
               (isExitCode ? "exit code" : std::to_string(second));
    });
    EXPECT_EQ(out, "0 0 [-] exit code");
}

// ---- The argument vectors, with stand-ins for the mount tools ----

class MountCommands : public version_test::ApplianceSuite {
  protected:
    static void SetUpTestSuite() {
        StartAppliance({}, {{"generic", "/usr/bin/mount"}, {"generic", "/usr/bin/umount"}});
    }
    void SetUp() override {
        ApplianceSuite::SetUp();
        // The base SetUp() may have skipped the test or failed fatally, and the lines below need a
        // running appliance.
        if (IsSkipped() || HasFatalFailure()) return;
        App().Remove("/var/testbed/calls");
        App().SetStandinExit("mount", -1);
        App().SetStandinExit("umount", -1);
    }
    using Calls = std::vector<std::vector<std::string>>;
};

// The name holds a space and a semicolon, at which a shell would split it and run the touch
// command. It must reach mount as one unbroken argument.
TEST_F(MountCommands, DeviceNameIsOneArgumentNeverAShellCommand) {
    const std::string device = "/dev/sda1 /etc; touch /tmp/injected";
    const std::string out =
        InRoot(App(), [&device] { return std::to_string(UPDTRootMount(device.c_str())); });
    EXPECT_EQ(out, "0");
    // Comparing the whole list also proves that mount ran exactly once and got no further
    // arguments.
    EXPECT_EQ(App().StandinCalls("mount"), (Calls{{device, "/tmpRoot"}}));
    EXPECT_FALSE(App().Exists("/tmp/injected"));
}

TEST_F(MountCommands, MountExitCodeIsReturned) {
    App().SetStandinExit("mount", 5);
    EXPECT_EQ(InRoot(App(), [] { return std::to_string(UPDTRootMount("/dev/sda1")); }), "5");
    EXPECT_TRUE(HasSourceLog(App(), "updater_util",
                             "mount root partition failed. devPath=/dev/sda1, path=/tmpRoot"))
        << Logs(App());
}

TEST_F(MountCommands, UnmountIsForcedInANetworkInstallAndRecursiveOtherwise) {
    // A non-zero code lets one test check both the options and that each form of unmount hands the
    // tool's code back.
    App().SetStandinExit("umount", 3);
    const std::string out = InRoot(App(), [] {
        g_updtRun.isNetworkInstall = true;
        const int forced = UPDTUmount("/tmpRoot");
        g_updtRun.isNetworkInstall = false;
        const int recursive = UPDTUmount("/tmpRoot");
        return std::to_string(forced) + " " + std::to_string(recursive);
    });
    EXPECT_EQ(out, "3 3");
    EXPECT_EQ(App().StandinCalls("umount"), (Calls{{"-f", "/tmpRoot"}, {"-R", "/tmpRoot"}}));
}

}  // namespace
