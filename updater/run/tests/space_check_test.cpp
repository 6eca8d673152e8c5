// Space checks of the analysis: system partition capacity (RAID device or partition table, with
// the layout that grows) and room for the release's packages on an internal volume.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "updater/tests/version_testbed.h"
#include "updater/run/version.h"

namespace {
// A namespace of its own: the test files of a program compile as one unit.
namespace space_check_test {

using version_test::Extramsg;
using version_test::HasSourceLog;
using version_test::InRoot;
using version_test::KeyFile;
using version_test::Logs;

// The model settings decide how the system partition is measured. With "supportraid" set to "yes"
// the check reads the size of "/dev/md0"; with "no" it asks sfdisk about "/dev/sda". The suites
// below write the file before each test that depends on it.
constexpr const char* kModelConf = "/etc.defaults/vexoinfo.conf";
constexpr const char* kMessageFile = "/tmp/update.message";

// The answer is returned as text because the bodies run under InRoot hand back a string. Two
// answers can then be joined, so "00" means that both calls refused.
std::string Check(int64_t extractKiB) {
    return std::to_string(UPDTSystemPartitionCheck(extractKiB));
}

// ---- RAID models: the size of "/dev/md0" ----

constexpr int64_t kRaidExtractKiB = 1000;

// The appliance is started once for the suite and shared by its tests, so a test that touches
// "/dev/md0" has to put it back before it ends.
class RaidSystemPartition : public version_test::ApplianceSuite {
  protected:
    static void SetUpTestSuite() {
        testbed::Options opts;
        // Exactly the space the release needs: its archive plus the 10 MiB head room.
        opts.disks.push_back({"md0", (kRaidExtractKiB + 10240) * 1024, "none"});
        // The device holds (1000 + 10240) * 1024 = 11509760 bytes, which is 11240 KiB. An extract
        // size of 1000 therefore fits to the byte, and 1001 is the first that does not.
        StartAppliance(opts);
    }
    void SetUp() override {
        ApplianceSuite::SetUp();
        // A skip or fatal failure in the base set-up only returns from that function, so it has to
        // be asked for here before the appliance is used.
        if (IsSkipped() || HasFatalFailure()) return;
        App().WriteFile(kModelConf, KeyFile({{"supportraid", "yes"}}));
    }
};

// 1000 + 10240 = 11240 equals the capacity, so equality has to pass. A passing check on a RAID
// model also writes no log line.
TEST_F(RaidSystemPartition, DeviceOfExactlyTheRequiredSizePasses) {
    EXPECT_EQ(InRoot(App(), [] { return Check(kRaidExtractKiB); }), "1");
    EXPECT_TRUE(App().Logs().empty()) << Logs(App());
}

// 1001 + 10240 = 11241 exceeds the device by one. The log line names the capacity first and the
// requirement second, both in KiB.
TEST_F(RaidSystemPartition, OneKibibyteMoreDoesNotFit) {
    EXPECT_EQ(InRoot(App(), [] { return Check(kRaidExtractKiB + 1); }), "0");
    EXPECT_TRUE(
        HasSourceLog(App(), "updater", "System Partition is not sufficient. (11240 < 11241)"))
        << Logs(App());
}

// Adding the head room of 10240 to either size would overflow: INT64_MAX - 10239 is the smallest
// value for which it does. The requirement has to stop at INT64_MAX instead of wrapping to a
// negative number that would fit. Both calls log the same line, hence the count of two.
TEST_F(RaidSystemPartition, SizeBeyondTheRangeDoesNotFit) {
    EXPECT_EQ(InRoot(App(), [] { return Check(INT64_MAX) + Check(INT64_MAX - 10239); }), "00");
    EXPECT_EQ(
        updater_test::FindSourceLogs(
            App(), "updater", "System Partition is not sufficient. (11240 < 9223372036854775807)")
            .size(),
        2u)
        << Logs(App());
}

// An extract size of 0 needs only 10240 KiB, which the real device of 11240 KiB would satisfy. A
// "0" here can therefore only come from the failed measurement, first at the open and then at the
// ioctl.
TEST_F(RaidSystemPartition, DeviceThatCannotBeMeasuredFailsClosed) {
    const std::string out = InRoot(App(), [] {
        if (::rename("/dev/md0", "/dev/md0.away") != 0) return std::string("no device");
        std::string result = Check(0);
        // A plain file where the device belongs opens but has no block size.
        std::ofstream("/dev/md0") << "not a block device";
        // The temporary stream above is destroyed at the end of its statement, so the plain file
        // is written and closed before this second check opens it.
        result += Check(0);
        ::unlink("/dev/md0");
        // The later tests need the device again. If it cannot be restored, the added text makes
        // the comparison with "00" fail here, where the cause is.
        if (::rename("/dev/md0.away", "/dev/md0") != 0) result += " (device not restored)";
        return result;
    });
    EXPECT_EQ(out, "00");
    EXPECT_TRUE(HasSourceLog(App(), "updater", "Failed to open [/dev/md0]")) << Logs(App());
    EXPECT_TRUE(HasSourceLog(App(), "updater", "Failed to ioctl get size [BLKGETSIZE64]"))
        << Logs(App());
}

// ---- Models without RAID: the partition table of "/dev/sda" ----

class PartitionLayout : public version_test::ApplianceSuite {
  protected:
    static void SetUpTestSuite() { StartAppliance({}, {{"sfdisk", "/usr/sbin/sfdisk"}}); }
    void SetUp() override {
        ApplianceSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        App().WriteFile(kModelConf, KeyFile({{"supportraid", "no"}}));
        // The call record outlives a test. Without this removal QueriedPartitions would also
        // return the questions of the tests before.
        App().Remove("/var/testbed/calls/sfdisk");
    }
    // The partition numbers the tool was asked about, each with "-l -uS" and "/dev/sda".
    static std::string QueriedPartitions() {
        // The result keeps the order of the calls, for example "-N1 -N3 ". A call of any other
        // shape adds "? ", so a changed command line fails the comparison instead of being passed
        // over.
        std::string parts;
        for (const auto& call : App().StandinCalls("sfdisk")) {
            if (call.size() == 4 && call[0] == "-l" && call[1] == "-uS" && call[3] == "/dev/sda") {
                parts += call[2] + " ";
            } else {
                parts += "? ";
            }
        }
        return parts;
    }
    // Every partition is listed with this start sector and sector count.
    static void ListPartitionsAs(unsigned long long start, unsigned long long sectors) {
        // The third column is the last sector itself, hence the minus one: start 1333332 with
        // 530082 sectors ends at 1863413. The same line answers for whichever partition is asked
        // about, so start and size cannot differ between partitions in these tests.
        App().SetStandinOutput("sfdisk", "/dev/sda1 " + std::to_string(start) + " " +
                                             std::to_string(start + sectors - 1) + " " +
                                             std::to_string(sectors) + " fd\n");
    }
};

// A layout grows only if partition 3 starts late enough and the system partition has one of two
// known sizes. A refusal because of the start is logged, while a refusal because of the size
// leaves the log empty.
struct ResizeCase {
    const char* name;
    unsigned long long followingStart;  // start sector of partition 3
    uint64_t systemSectors;             // size of the system partition
    int resizable;
    std::string log;  // expected line, empty when none
};

class Resizable : public PartitionLayout, public testing::WithParamInterface<ResizeCase> {};

TEST_P(Resizable, FollowsTheStartOfPartitionThreeAndTheTwoLayouts) {
    const ResizeCase& c = GetParam();
    // The listed count of 100000 matches neither layout. The answer can thus only follow the size
    // passed as argument, with the tool supplying nothing but the start sector.
    ListPartitionsAs(c.followingStart, 100000);
    EXPECT_EQ(
        InRoot(App(),
               [&c] { return std::to_string(UPDTSystemPartitionResizable(c.systemSectors)); }),
        std::to_string(c.resizable));
    // One question is enough, as the caller already knows the size of the system partition.
    EXPECT_EQ(QueriedPartitions(), "-N3 ");
    if (c.log.empty()) {
        EXPECT_TRUE(App().Logs().empty()) << Logs(App());
    } else {
        EXPECT_TRUE(HasSourceLog(App(), "updater", c.log)) << Logs(App());
    }
}

// The values sit on both sides of each limit. A start of 1333332 grows and 1333331 does not, so
// the comparison is strict; 530082 sectors grow and 530083 do not, so the size has to match
// exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resizable,
    testing::Values(ResizeCase{"After1333331Layout530082", 1333332, 530082, 1, ""},
                    ResizeCase{"After1333331Layout273042", 1333332, 273042, 1, ""},
                    ResizeCase{"After1333331OtherLayout", 1333332, 530083, 0, ""},
                    ResizeCase{"At1333331", 1333331, 530082, 0,
                               "System Partition is not resizeable. (1333331)"},
                    ResizeCase{"Early", 2048, 273042, 0,
                               "System Partition is not resizeable. (2048)"}),
    [](const testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

// With "ali_zem" set, partitions 5 and 7 take the places of 1 and 3. The layout is one that grows,
// and 1000 + 10240 = 11240 KiB is far below its capacity, so the answer is 1.
TEST_F(PartitionLayout, CloudEditionAsksAboutPartitionsFiveAndSeven) {
    App().WriteFile(kModelConf, KeyFile({{"ali_zem", "yes"}}));
    ListPartitionsAs(1333332, 530082);
    EXPECT_EQ(InRoot(App(), [] { return Check(1000); }), "1");
    EXPECT_EQ(QueriedPartitions(), "-N5 -N7 ");
}

TEST_F(PartitionLayout, ToolWithoutAnswerFailsClosed) {
    App().SetStandinOutput("sfdisk", "");
    EXPECT_EQ(InRoot(App(),
                     [] {
                         // The order in which the operands of + are evaluated is not fixed, so the
                         // first result is stored before Check runs. The two calls fail at
                         // different partitions: this one at 3, and Check already at 1.
                         const int resizable = UPDTSystemPartitionResizable(530082);
                         return std::to_string(resizable) + Check(1);
                     }),
              "00");
    EXPECT_TRUE(HasSourceLog(App(), "updater", "RCPartitionConfigs(/dev/sda3) failed"))
        << Logs(App());
    EXPECT_TRUE(HasSourceLog(App(), "updater", "RCPartitionConfigs(/dev/sda1) failed"))
        << Logs(App());
}

// Start and size apply to whichever partition is queried, so one row describes both the system
// partition and the one that follows it.
struct CapacityCase {
    const char* name;
    unsigned long long start;  // every partition's start sector
    uint64_t sectors;          // every partition's size
    int64_t extractKiB;
    int fits;
    std::string log;  // the refusal's line, empty when it fits
};

class Capacity : public PartitionLayout, public testing::WithParamInterface<CapacityCase> {};

TEST_P(Capacity, ComparesTheCapacityWithTheArchivePlusTenMebibytes) {
    const CapacityCase& c = GetParam();
    ListPartitionsAs(c.start, c.sectors);
    EXPECT_EQ(InRoot(App(), [&c] { return Check(c.extractKiB); }), std::to_string(c.fits));
    // Partition 1 gives the size and partition 3 the start that decides whether the layout can
    // grow. Both are asked about even if the requirement is beyond the range.
    EXPECT_EQ(QueriedPartitions(), "-N1 -N3 ");
    if (c.log.empty()) {
        // A layout that cannot grow may log that fact although the release fits, so an empty log
        // cannot be demanded. Only the refusal line must be absent.
        for (const auto& l : App().Logs()) {
            EXPECT_EQ(l.text.find("System Partition is not sufficient"), std::string::npos)
                << l.text;
        }
    } else {
        EXPECT_TRUE(HasSourceLog(App(), "updater", c.log)) << Logs(App());
    }
}

// The growing layout is 530082 / 2 = 265041 KiB now but counts as 361431, so an archive of 351191
// KiB still fits. With the start one sector lower the present size counts, and the limit falls to
// 265041 - 10240 = 254801. INT64_MAX - 10240 plus the reserve is exactly INT64_MAX without
// overflow; one more would run over, and both log the same requirement.
INSTANTIATE_TEST_SUITE_P(
    Cases, Capacity,
    testing::Values(
        // A layout that grows counts as 361431 KiB whatever its present size.
        CapacityCase{"GrowingFits", 1333332, 530082, 361431 - 10240, 1, ""},
        CapacityCase{"GrowingTooSmall", 1333332, 530082, 361431 - 10240 + 1, 0,
                     "System Partition is not sufficient. (361431 < 361432)"},
        // Otherwise half the sector count.
        CapacityCase{"FixedFits", 1333331, 530082, 265041 - 10240, 1, ""},
        CapacityCase{"FixedTooSmall", 1333331, 530082, 265041 - 10240 + 1, 0,
                     "System Partition is not sufficient. (265041 < 265042)"},
        // Sizes of a broken release record: beyond the range nothing fits,
        // and the requirement is named by the largest value.
        CapacityCase{"LargestSize", 1333331, 530082, INT64_MAX, 0,
                     "System Partition is not sufficient. (265041 < "
                     "9223372036854775807)"},
        CapacityCase{"ReserveReachesTheLargest", 1333331, 530082, INT64_MAX - 10240, 0,
                     "System Partition is not sufficient. (265041 < "
                     "9223372036854775807)"},
        CapacityCase{"ReservePastTheLargest", 1333331, 530082, INT64_MAX - 10239, 0,
                     "System Partition is not sufficient. (265041 < "
                     "9223372036854775807)"},
        // A requirement below zero is below any capacity, as before.
        CapacityCase{"LowestSize", 1333331, 530082, INT64_MIN, 1, ""}),
    [](const testing::TestParamInfo<CapacityCase>& info) { return std::string(info.param.name); });

// ---- Room for the packages on an internal volume ----

class PackageSpace : public version_test::ApplianceSuite {
  protected:
    static void SetUpTestSuite() {
        testbed::Options opts;
        // This gives 65536 KiB of free space while the volume is empty, the number the cases of
        // PackageSize are built around.
        opts.volumeSize = "64m";
        StartAppliance(opts);
    }
    void SetUp() override {
        ApplianceSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Some tests expect no message file at all, so one written by an earlier refusal must not
        // be left over.
        App().Remove(kMessageFile);
    }
};

// KiB available on /volume1 as the check sees them.
std::string VolumeOneKiB() {
    // The count is widened to 64 bits before it is multiplied. With blocks of 4096 bytes, 16384
    // available blocks give 65536 KiB. A failed call yields "?", which matches no expected text.
    struct statvfs st {};
    if (::statvfs("/volume1", &st) != 0) return "?";
    return std::to_string(static_cast<uint64_t>(st.f_bavail) * st.f_bsize / 1024);
}

bool MountTmpfs(const char* szDir, const char* szSize) {
    ::mkdir(szDir, 0755);
    // The result of mkdir above is ignored on purpose, because the folder may remain from an
    // earlier mount. Whether the mount succeeds is what counts.
    const std::string opts = std::string("size=") + szSize;
    return ::mount("tmpfs", szDir, "tmpfs", 0, opts.c_str()) == 0;
}

bool RemountVolumeOne(bool isReadOnly) {
    // MS_REMOUNT changes the flags of the existing mount, so source and type can be null. Leaving
    // out MS_RDONLY makes the volume writable again.
    unsigned long flags = MS_REMOUNT;
    if (isReadOnly) flags |= MS_RDONLY;
    return ::mount(nullptr, "/volume1", nullptr, flags, nullptr) == 0;
}

// The text of fn with "/volume1" read-only for its time, so that the check does not list it.
std::string WithVolumeOneReadOnly(const std::function<std::string()>& fn) {
    // Both error texts differ from any result the tests expect, so a remount that fails shows up
    // as a failed comparison in the calling test.
    if (!RemountVolumeOne(true)) return "no remount";
    std::string result = fn();
    if (!RemountVolumeOne(false)) result += " (volume1 left read-only)";
    return result;
}

struct PackageCase {
    const char* name;
    int64_t packageKiB;
    int ret;
    std::string message;  // extramsg value, empty when nothing is written
};

class PackageSize : public PackageSpace, public testing::WithParamInterface<PackageCase> {};

// The free space is read in the same run and compared with 65536 first. If something else occupied
// the volume, the test would show that number instead of a puzzling return value.
TEST_P(PackageSize, NeedsMoreThanTwiceThePackagesOnTheVolume) {
    const PackageCase& c = GetParam();
    EXPECT_EQ(
        InRoot(
            App(),
            [&c] { return VolumeOneKiB() + " " + std::to_string(CheckPackageSize(c.packageKiB)); }),
        "65536 " + std::to_string(c.ret));
    EXPECT_TRUE(
        HasSourceLog(App(), "updater",
                     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"))
        << Logs(App());
    EXPECT_TRUE(HasSourceLog(App(), "updater", "CheckPackageSize, err=" + std::to_string(c.ret)))
        << Logs(App());
    // A message file belongs to a refusal only, so a passing size has to leave none behind.
    if (c.message.empty()) {
        EXPECT_FALSE(App().Exists(kMessageFile));
    } else {
        EXPECT_EQ(App().ReadFile(kMessageFile), Extramsg(c.message));
    }
}

// 2 * 32767 = 65534 is below the free 65536 and passes, while 2 * 32768 only equals it and fails.
// The message gives twice the size in MB plus one: 65536 / 1024 + 1 = 65.00. For INT64_MAX the
// double is 2^54 MB, where adding one is lost to rounding. INT64_MIN doubled leaves the range and
// is refused, unlike -5, which doubles to -10.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageSize,
    testing::Values(PackageCase{"Zero", 0, 0, ""}, PackageCase{"JustFits", 32767, 0, ""},
                    PackageCase{"TwiceEqualsFree", 32768, -1,
                                "Insufficient capacity for update. Please make sure the volume "
                                "has at least 65.00 MB available."},
                    PackageCase{"Large", 1048576, -1,
                                "Insufficient capacity for update. Please make sure the volume "
                                "has at least 2049.00 MB available."},
                    // The value is worked out in floating point: 2 * 33000 / 1024 + 1 = 65.453125.
                    PackageCase{"Fraction", 33000, -1,
                                "Insufficient capacity for update. Please make sure the volume "
                                "has at least 65.45 MB available."},
                    // Sizes of a broken release record: a double beyond the range never fits.
                    PackageCase{"Largest", INT64_MAX, -1,
                                "Insufficient capacity for update. Please make sure the volume "
                                "has at least 18014398509481984.00 MB available."},
                    PackageCase{"HalfTheLargest", INT64_MAX / 2, -1,
                                "Insufficient capacity for update. Please make sure the volume "
                                "has at least 9007199254740992.00 MB available."},
                    PackageCase{"Lowest", INT64_MIN, -1,
                                "Insufficient capacity for update. Please make sure the volume "
                                "has at least -18014398509481984.00 MB available."},
                    // Twice a negative size is below any free space, as before.
                    PackageCase{"Negative", -5, 0, ""}),
    [](const testing::TestParamInfo<PackageCase>& info) { return std::string(info.param.name); });

// Twice 40960 is 81920 KiB, too much for the 65536 of "/volume1" but well within the 262144 of
// "/volume2". One internal volume with room is enough.
TEST_F(PackageSpace, ASecondInternalVolumeWithRoomPasses) {
    const std::string out = InRoot(App(), [] {
        if (!MountTmpfs("/volume2", "256m")) return std::string("no volume2");
        const int ret = CheckPackageSize(40960);
        ::umount("/volume2");
        return std::to_string(ret);
    });
    EXPECT_EQ(out, "0");
    EXPECT_TRUE(
        HasSourceLog(App(), "updater",
                     "[CheckPackageSize] Find [2] internal volume, external volume count= [0]"))
        << Logs(App());
    EXPECT_FALSE(App().Exists(kMessageFile));
}

// Size and room are the same as with "/volume2", but the large volume is external, so the answer
// turns to -1. The first number in the log line includes the external volume: 2 listed, 1 of them
// external. The message asks for 81920 / 1024 + 1 = 81.00 MB.
TEST_F(PackageSpace, ExternalVolumesDoNotCount) {
    const std::string out = InRoot(App(), [] {
        if (!MountTmpfs("/volumeUSB1", "256m")) return std::string("no usb volume");
        const int ret = CheckPackageSize(40960);
        ::umount("/volumeUSB1");
        return std::to_string(ret);
    });
    EXPECT_EQ(out, "-1");
    EXPECT_TRUE(
        HasSourceLog(App(), "updater",
                     "[CheckPackageSize] Find [2] internal volume, external volume count= [1]"))
        << Logs(App());
    EXPECT_EQ(App().ReadFile(kMessageFile),
              Extramsg("Insufficient capacity for update. Please make sure the volume has at least "
                       "81.00 MB available."));
}

// "/volume1" has to be out of the way, since its 64 MiB would let 1000 KiB pass. The new volume
// offers 1024 KiB against 2000 needed, and 2000 / 1024 + 1 = 2.953125 is printed as 2.95.
TEST_F(PackageSpace, OddSizeOnASmallVolumeGivesTheFraction) {
    const std::string out = InRoot(App(), [] {
        return WithVolumeOneReadOnly([] {
            // The only internal volume listed: 1 MiB, less than twice 1000 KiB.
            if (!MountTmpfs("/volume2", "1m")) return std::string("no volume2");
            const int ret = CheckPackageSize(1000);
            ::umount("/volume2");
            return std::to_string(ret);
        });
    });
    EXPECT_EQ(out, "-1");
    EXPECT_TRUE(
        HasSourceLog(App(), "updater",
                     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"))
        << Logs(App());
    EXPECT_EQ(App().ReadFile(kMessageFile),
              Extramsg("Insufficient capacity for update. Please make sure the volume has at least "
                       "2.95 MB available."));
}

// The first call finds no volume listed and the second only an external one. An ordinary size
// passes in both situations, so the refusal of INT64_MAX has to come from its range and not from a
// comparison with free space.
TEST_F(PackageSpace, SizeBeyondTheRangeFailsEvenWithOnlyExternalVolumes) {
    const std::string out = InRoot(App(), [] {
        return WithVolumeOneReadOnly([] {
            std::string result = std::to_string(CheckPackageSize(INT64_MAX));
            if (MountTmpfs("/volumeUSB1", "1m")) {
                result += " " + std::to_string(CheckPackageSize(INT64_MAX));
                ::umount("/volumeUSB1");
            }
            return result;
        });
    });
    EXPECT_EQ(out, "-1 -1");
    EXPECT_EQ(updater_test::FindSourceLogs(App(), "updater", "CheckPackageSize, err=-1").size(), 2u)
        << Logs(App());
    EXPECT_EQ(App().ReadFile(kMessageFile),
              Extramsg("Insufficient capacity for update. Please make sure the volume has at least "
                       "18014398509481984.00 MB available."));
}

// Without an internal volume there is nothing to compare the size with, and the check passes. This
// holds although 81920 KiB would not fit the external volume of 1 MiB.
TEST_F(PackageSpace, OnlyExternalOrReadOnlyVolumesPass) {
    const std::string out = InRoot(App(), [] {
        // A read-only internal volume is not listed at all.
        return WithVolumeOneReadOnly([] {
            std::string result = std::to_string(CheckPackageSize(40960));
            // If this mount fails, the result stays "0" and the comparison with "0 0" fails, so
            // the second situation cannot be left out unnoticed.
            if (MountTmpfs("/volumeUSB1", "1m")) {
                result += " " + std::to_string(CheckPackageSize(40960));
                ::umount("/volumeUSB1");
            }
            return result;
        });
    });
    EXPECT_EQ(out, "0 0");
    // The line with the volume counts is expected to be absent here, whereas the closing "err=0"
    // line is written by both calls.
    EXPECT_TRUE(updater_test::FindSourceLogs(App(), "updater",
                                             "[CheckPackageSize] Find [1] internal volume, "
                                             "external volume count= [1]")
                    .empty())
        << Logs(App());
    EXPECT_EQ(updater_test::FindSourceLogs(App(), "updater", "CheckPackageSize, err=0").size(), 2u)
        << Logs(App());
    EXPECT_FALSE(App().Exists(kMessageFile));
}

}  // namespace space_check_test
}  // namespace
