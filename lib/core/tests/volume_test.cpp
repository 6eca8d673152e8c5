// Volume path grammar, the storage daemon's volume table and the volume records built from it,
// on real size-limited and read-only tmpfs volumes of a throwaway appliance root.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "body_check.h"
#include "core/errslot.h"
#include "core/volume.h"
#include "testbed/appliance.h"

namespace {

// Both sides use this path: the tests write the table there through the appliance, and a body
// makes a directory of that name.
constexpr const char* kTable = "/run/vexostorage/volumetab";
constexpr uint64_t kMiB = 1024 * 1024;

// ------------------------------------------------------------------------------------------
// Path grammar.

struct PathCase {
    const char* path;
    // 1 for an accepted path, 0 for one outside the grammar. For a refused path the two fields
    // below are 0, because the body prints zeros instead of the outputs.
    int result;
    int32_t volNum;
    int32_t location;
};

// After the prefix come digits, then the end or a slash: "/volume12/share" gives 12, while
// "/volume1a" is refused. A bare "/volume" is accepted with number 0, so callers cannot take 1 as
// proof of a real volume number.
const std::vector<PathCase> kPathCases = {
    {"/volume1", 1, 1, VOL_LOC_INTERNAL},
    {"/volume12/share", 1, 12, VOL_LOC_INTERNAL},
    {"/volume", 1, 0, VOL_LOC_INTERNAL},
    {"/volume3/", 1, 3, VOL_LOC_INTERNAL},
    {"/volumeUSB2/usbshare1", 1, 2, VOL_LOC_USB},
    {"/volumeUSB7", 1, 7, VOL_LOC_USB},
    {"/volumeSATA1/satashare", 1, 1, VOL_LOC_ESATA},
    {"/volumeGluster4", 1, 4, VOL_LOC_GLUSTER},
    {"/volumeX3", 1, 3, VOL_LOC_EUNIT},
    {"/volumeX12/share", 1, 12, VOL_LOC_EUNIT},
    {"/volume1a", 0, 0, 0},
    {"/volumeX3b", 0, 0, 0},
    {"/volumeY1", 0, 0, 0},
    {"/data", 0, 0, 0},
    {"volume1", 0, 0, 0},
    {"", 0, 0, 0},
};

TEST(VolumePath, FollowsTheGrammar) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    // The body prints "result number location" per case; the test compares.
    auto r = tb.RunBody([] {
        for (const PathCase& c : kPathCases) {
            // Starting from -7 makes an output that an accepted path leaves unset show up in the
            // comparison.
            VOL_PATH vol{-7, -7};
            int rc = VLIBCVolumePathParse(c.path, &vol);
            std::printf("%d %d %d\n", rc, rc == 1 ? vol.volNum : 0, rc == 1 ? vol.location : 0);
        }
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    std::istringstream out(r.out);
    for (const PathCase& c : kPathCases) {
        SCOPED_TRACE(c.path);
        int rc = -9, num = -9, loc = -9;
        // Lines are matched to cases by order alone, so a missing one has to stop the test here.
        ASSERT_TRUE(out >> rc >> num >> loc);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(num, c.volNum);
        EXPECT_EQ(loc, c.location);
    }
    // An unsupported path is an ordinary answer, so it is logged at debug priority and not as an
    // error.
    EXPECT_TRUE(bodycheck::HasLog(tb, "volume", " NOT supported volume path: /volume1a", LOG_DEBUG))
        << bodycheck::AllLogs(tb);
    EXPECT_TRUE(bodycheck::HasLog(tb, "volume", " NOT supported volume path: /data", LOG_DEBUG));
}

TEST(VolumePath, MissingArgumentsAreRefused) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    EXPECT_BODY_OK(tb, [] {
        VOL_PATH vol{};
        // A missing argument gives -1, which keeps it apart from the 0 of an unsupported path.
        BODY_EQ(VLIBCVolumePathParse(nullptr, &vol), -1);
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_BAD_PARAMETERS});
        BODY_EQ(VLIBCVolumePathParse("/volume1", nullptr), -1);
        return 0;
    });
}

// ------------------------------------------------------------------------------------------
// Volume table.

std::string Rows(const VOL_TABLE_ROW* row) {
    // The enumerated columns are printed as numbers, in the order status, task, location,
    // container type. "normal none loc-internal cnr-internal" therefore reads 1|1|1|2.
    std::string s;
    for (; row; row = row->pNext) {
        // Two names of at most 127 bytes, four integers of at most 11 characters and six
        // separators need 304 bytes, so no line is cut.
        char line[512];
        std::snprintf(line, sizeof line, "%s|%s|%d|%d|%d|%d\n", row->szDevPath, row->szMountPoint,
                      row->status, row->task, row->location, row->cnrType);
        s += line;
    }
    return s;
}

TEST(VolumeTable, KeepsGoodRowsAndSkipsBadAndTruncatedOnes) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    // Blanks and tabs both separate columns, and surrounding blanks are ignored. A row needs
    // exactly six columns, so those with five, seven, three or none are dropped. Unlisted words
    // differ by column: degraded and repairing come out as 1, cnr-elsewhere as 8, but loc-nowhere
    // drops its row.
    tb.WriteFile(kTable,
                 "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
                 "/dev/vg2/volume_2\t/volumeX2\tcrashed\tbuilding\tloc-eunit\tcnr-eunit\n"
                 "/dev/md8 /volume8 normal none loc-internal\n"
                 "/dev/md9 /volume9 normal none loc-nowhere cnr-internal\n"
                 "\n"
                 "  /dev/sdq1   /volumeUSB1/usbshare1 not_support none loc-usb cnr-cross  \n"
                 "/dev/sdr1 /volumeSATA1/satashare1 degraded repairing loc-esata cnr-elsewhere\n"
                 "/dev/md7 /volume7 normal none loc-internal cnr-internal extra\n"
                 "/dev/md6 /volume6 norm");
    auto r = tb.RunBody([] {
        VLIBCErrSet(0, "", 0);
        // An invalid pointer, so the call must overwrite it without ever following it.
        VOL_TABLE_ROW* rows = reinterpret_cast<VOL_TABLE_ROW*>(1);
        int rc = VLIBCVolumeTableEnum(&rows, nullptr);
        // The slot was cleared before the call, so 0xF100 comes from the dropped rows although the
        // result is 0. Callers have to go by the result, not by the error slot.
        std::printf("rc=%d err=0x%04X\n%s", rc, VLIBCErrGet(), Rows(rows).c_str());
        VLIBCVolumeTableFree(rows);
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out,
              "rc=0 err=0xF100\n"
              "/dev/vg1/volume_1|/volume1|1|1|1|2\n"
              "/dev/vg2/volume_2|/volumeX2|2|2|2|4\n"
              "/dev/sdq1|/volumeUSB1/usbshare1|3|1|4|1\n"
              "/dev/sdr1|/volumeSATA1/satashare1|1|1|8|8\n");
    // Every dropped row leaves a trace, the empty line with empty brackets. The /dev/md9 row has
    // its six columns, so it passes the format check and is reported by the column parser instead,
    // with two messages.
    for (const char* text : {
             " Wrong volume table row format [/dev/md8 /volume8 normal none loc-internal]",
             " Wrong volume table row format []",
             " Wrong volume table row format [/dev/md7 /volume7 normal none loc-internal "
             "cnr-internal extra]",
             " Wrong volume table row format [/dev/md6 /volume6 norm]",
             " Invalid location [loc-nowhere] in volumetab column",
             " Fail to parse volume table column from [/dev/md9 /volume9 normal none loc-nowhere "
             "cnr-internal]",
         })
        EXPECT_TRUE(bodycheck::HasLog(tb, "volume", text, LOG_DEBUG)) << text << "\n"
                                                                      << bodycheck::AllLogs(tb);
}

TEST(VolumeTable, LongColumnsAreCutTo127Bytes) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    // Of these 205 bytes 127 are kept: "/dev/" and 122 letters. The row itself stays, and the
    // columns after the long ones are still read properly.
    const std::string dev = "/dev/" + std::string(200, 'd');
    const std::string mnt = "/volume1/" + std::string(200, 'm');
    tb.WriteFile(kTable, dev + " " + mnt + " normal none loc-internal cnr-internal\n");
    auto r = tb.RunBody([] {
        VOL_TABLE_ROW* rows = nullptr;
        BODY_EQ(VLIBCVolumeTableEnum(&rows, nullptr), 0);
        // Checked before the row is read: cutting a column must neither lose the row nor split it
        // in two.
        BODY_CHECK(rows && !rows->pNext);
        std::printf("%s\n%s\n", rows->szDevPath, rows->szMountPoint);
        VLIBCVolumeTableFree(rows);
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out, dev.substr(0, 127) + "\n" + mnt.substr(0, 127) + "\n");
}

TEST(VolumeTable, AbsentOrNonRegularTableMeansNoVolumes) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    EXPECT_BODY_OK(tb, [] {
        VOL_TABLE_ROW* rows = reinterpret_cast<VOL_TABLE_ROW*>(1);
        BODY_EQ(VLIBCVolumeTableEnum(&rows, nullptr), 0);
        BODY_CHECK(rows == nullptr);
        BODY_CHECK(::mkdir("/run/vexostorage", 0755) == 0);
        // The first call found nothing at this path; now a directory stands there, and that must
        // also give an empty list with result 0.
        BODY_CHECK(::mkdir(kTable, 0755) == 0);
        BODY_EQ(VLIBCVolumeTableEnum(&rows, nullptr), 0);
        BODY_CHECK(rows == nullptr);
        // Only the missing output argument is an error; a null filter, as in the calls above,
        // offers no row to anyone and keeps them all.
        BODY_EQ(VLIBCVolumeTableEnum(nullptr, nullptr), -1);
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_BAD_PARAMETERS});
        return 0;
    });
}

struct FilterScript {
    std::vector<int> answers;  // one per row offered, in order
    // Rows offered so far, which is also the index of the next answer.
    int calls = 0;
};

int ScriptedFilter(const VOL_TABLE_ROW*, void* pCtx) {
    auto* s = static_cast<FilterScript*>(pCtx);
    // The row is ignored and answers go purely by order. at() throws if more rows are offered than
    // the script foresees, instead of reading past the end.
    return s->answers.at(static_cast<size_t>(s->calls++));
}

TEST(VolumeTable, FilterSkipsTakesAndStopsOrAborts) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    tb.WriteFile(kTable,
                 "/dev/a /volume1 normal none loc-internal cnr-internal\n"
                 "/dev/b /volume2 normal none loc-internal cnr-internal\n"
                 "/dev/c /volume3 normal none loc-nowhere cnr-internal\n"
                 "/dev/d /volume4 normal none loc-internal cnr-internal\n"
                 "/dev/e /volume5 normal none loc-internal cnr-internal\n");
    EXPECT_BODY_OK(tb, [] {
        // Skip, take (any other answer), take and stop: the dropped row is never offered.
        FilterScript s{{VOL_FILTER_SKIP, 7, VOL_FILTER_TAKE_STOP}};
        VOL_TABLE_FILTER f{ScriptedFilter, &s};
        VOL_TABLE_ROW* rows = nullptr;
        BODY_EQ(VLIBCVolumeTableEnum(&rows, &f), 0);
        // Five rows but three calls: /dev/a is skipped, /dev/b taken, /dev/c dropped by the parser
        // for its location, /dev/d taken as the last, and /dev/e never reached.
        BODY_EQ(s.calls, 3);
        BODY_EQ(Rows(rows), std::string("/dev/b|/volume2|1|1|1|2\n/dev/d|/volume4|1|1|1|2\n"));
        VLIBCVolumeTableFree(rows);

        FilterScript abort{{VOL_FILTER_TAKE, VOL_FILTER_ABORT}};
        VOL_TABLE_FILTER fa{ScriptedFilter, &abort};
        rows = nullptr;
        BODY_EQ(VLIBCVolumeTableEnum(&rows, &fa), -1);
        // /dev/a had been taken before the abort, but it is discarded with the rest, so the caller
        // gets no partial list.
        BODY_CHECK(rows == nullptr);
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_VOLUME_TABLE});
        return 0;
    });
}

// ------------------------------------------------------------------------------------------
// Volume records.

// "number location container type device mounted mountpoint totalMiB writable" per volume.
std::string Summary(const VOL_INFO* v) {
    std::string s;
    for (; v; v = v->pNext) {
        char line[256];
        // The size is a whole-number division, so 33554432 bytes print as 32. A volume that is not
        // mounted shows type -1 and size 0.
        std::snprintf(line, sizeof line, "%d %d %d %d %s %d %s %llu %d\n", v->volNum, v->location,
                      v->cnrType, v->fsType, v->szDevPath, v->isMounted, v->szMountPoint,
                      static_cast<unsigned long long>(v->cbTotal / kMiB), v->isWritable);
        s += line;
    }
    return s;
}

int MountTmpfs(const char* dir, const char* size, unsigned long flags = 0) {
    ::mkdir(dir, 0755);
    // The result of mkdir is ignored because the directory may exist already; if it could not be
    // made, the mount fails and reports it. Only the last path component is created, so the caller
    // must make any parent first.
    std::string opts = std::string("size=") + size;
    return ::mount("tmpfs", dir, "tmpfs", flags, opts.c_str());
}

// The appliance's volumes: /volume1 (32 MiB, the testbed's), /volume2 (16 MiB read-only),
// /volume3 (not mounted), /volume4 (8 MiB, crashed), /volumeX5 (8 MiB expansion unit),
// /volumeUSB1/usbshare1 (8 MiB), /volumeSATA1/satashare1 (not mounted).
constexpr const char* kVolumeTable =
    "/dev/md3 /volume3 normal none loc-internal cnr-internal\n"
    "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-cross\n"
    "/dev/md4 /volume4 crashed none loc-internal cnr-internal\n"
    "/dev/md2 /volume2 normal building loc-internal cnr-internal\n"
    "/dev/sdr1 /volumeSATA1/satashare1 normal none loc-esata cnr-other\n"
    "/dev/eu5 /volumeX5 normal none loc-eunit cnr-eunit\n"
    "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n";

// Must run inside a body, after the appliance is set up. Each step has its own failure code, and
// the callers add 100 to it: exit code 103 means that /volume4 could not be mounted.
int MountVolumes() {
    if (MountTmpfs("/volume2", "16m") != 0) return 1;
    // Changes the mount just made to read-only in place, which is why /volume2 later lists 16 MiB
    // with writable 0.
    if (::mount("tmpfs", "/volume2", "tmpfs", MS_REMOUNT | MS_RDONLY, "size=16m") != 0) return 2;
    if (MountTmpfs("/volume4", "8m") != 0) return 3;
    if (MountTmpfs("/volumeX5", "8m") != 0) return 4;
    ::mkdir("/volumeUSB1", 0755);
    if (MountTmpfs("/volumeUSB1/usbshare1", "8m") != 0) return 5;
    return 0;
}

testbed::Options VolumeOptions() {
    testbed::Options o;
    // A fixed size for /volume1 lets the expected summaries name exactly 32 MiB.
    o.volumeSize = "32m";
    return o;
}

TEST(VolumeInfo, ListsInternalVolumesByNumberThenExternalOnesInTableOrder) {
    TESTBED_REQUIRE();
    testbed::Appliance tb(VolumeOptions());
    tb.WriteFile(kTable, kVolumeTable);
    auto r = tb.RunBody([] {
        if (int rc = MountVolumes()) return 100 + rc;
        // The mask adds up location values: 1 internal, 2 expansion unit, 4 USB, 8 eSATA. So 3
        // selects the first two and 0xF all four, while 0 stands for internal volumes alone.
        for (int mask : {3, 0, 0xF, 4, 8}) {
            // A stale error is planted before each call, so the 0x0000 in the output shows that
            // the call itself clears the slot.
            VLIBCErrSet(ERR_OPEN_FAILED, "x", 1);
            VOL_INFO* v = VLIBCVolumeMountVolAllEnum(0, mask, 0);
            std::printf("mask %d err 0x%04X\n%s", mask, VLIBCErrGet(), Summary(v).c_str());
            // Sizes of the real file systems.
            for (VOL_INFO* p = v; p; p = p->pNext)
                if (p->isMounted && (p->cbAvail > p->cbTotal || p->cbAvail == 0))
                    std::printf("bad avail %s\n", p->szMountPoint);
            VLIBCVolumeInfoListFree(v);
        }
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    // Sorted by number although the table starts with /volume3. Writable is 0 for three different
    // reasons: /volume2 is mounted read-only, /volume3 is not mounted, and /volume4 is mounted
    // writable but marked crashed in the table.
    const std::string internal =
        "1 1 2 1 /dev/vg1/volume_1 1 /volume1 32 1\n"
        "2 1 2 1 /dev/md2 1 /volume2 16 0\n"
        "3 1 2 -1 /dev/md3 0 /volume3 0 0\n"
        "4 1 2 1 /dev/md4 1 /volume4 8 0\n";
    const std::string eunit = "5 2 4 1 /dev/eu5 1 /volumeX5 8 1\n";
    const std::string usb = "1 4 1 1 /dev/sdq1 1 /volumeUSB1/usbshare1 8 1\n";
    const std::string sata = "1 8 8 -1 /dev/sdr1 0 /volumeSATA1/satashare1 0 0\n";
    // USB comes before eSATA because the table lists it first; external volumes are not sorted by
    // number, and both are number 1.
    EXPECT_EQ(r.out, "mask 3 err 0x0000\n" + internal + eunit +                    //
                         "mask 0 err 0x0000\n" + internal +                        //
                         "mask 15 err 0x0000\n" + internal + eunit + usb + sata +  //
                         "mask 4 err 0x0000\n" + usb +                             //
                         "mask 8 err 0x0000\n" + sata);
}

TEST(VolumeInfo, FirstOnlyStopsEachGroupAfterItsFirstRecord) {
    TESTBED_REQUIRE();
    testbed::Appliance tb(VolumeOptions());
    tb.WriteFile(kTable, kVolumeTable);
    auto r = tb.RunBody([] {
        if (int rc = MountVolumes()) return 100 + rc;
        VOL_INFO* v = VLIBCVolumeMountVolAllEnum(1, 0xF, 0);
        std::printf("%s", Summary(v).c_str());
        VLIBCVolumeInfoListFree(v);
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    // Internal volumes and expansion units form one group, external volumes the other, and each
    // gives one record. The first is /volume3, the first in the table, not /volume1 with the
    // lowest number, so callers must not expect the lowest volume here.
    EXPECT_EQ(r.out,
              "3 1 2 -1 /dev/md3 0 /volume3 0 0\n"
              "1 4 1 1 /dev/sdq1 1 /volumeUSB1/usbshare1 8 1\n");
}

TEST(VolumeInfo, VolumeAttributeBitTwoHidesAVolumeUnlessAsked) {
    TESTBED_REQUIRE();
    testbed::Appliance tb(VolumeOptions());
    tb.WriteFile(kTable,
                 "/dev/md4 /volume4 normal none loc-internal cnr-internal\n"
                 "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
                 "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-cross\n");
    auto r = tb.RunBody([] {
        if (int rc = MountVolumes()) return 100 + rc;
        // The value is a decimal number in text form, of which the bit worth 2 matters: 6 is 4 + 2
        // and " 3" is 2 + 1 behind a blank, so both hide the volume, while 1 and an empty value do
        // not.
        for (const char* value : {"2", "6", "1", "", " 3"}) {
            // The attribute sits on the root of the mounted tmpfs, so the mounts must come first.
            // It is stored without a terminating zero, and flags 0 lets each round replace the
            // previous value.
            BODY_CHECK(::setxattr("/volume4", VOL_ATTR_XATTR, value, std::strlen(value), 0) == 0);
            for (int include : {0, VOL_INCLUDE_ATTR_HIDDEN}) {
                VOL_INFO* v = VLIBCVolumeMountVolAllEnum(0, 0xF, include);
                std::printf("[%s] %d: ", value, include);
                for (VOL_INFO* p = v; p; p = p->pNext) std::printf("%s ", p->szMountPoint);
                std::printf("\n");
                VLIBCVolumeInfoListFree(v);
            }
        }
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out,
              "[2] 0: /volume1 /volumeUSB1/usbshare1 \n"
              "[2] 2: /volume1 /volume4 /volumeUSB1/usbshare1 \n"
              "[6] 0: /volume1 /volumeUSB1/usbshare1 \n"
              "[6] 2: /volume1 /volume4 /volumeUSB1/usbshare1 \n"
              "[1] 0: /volume1 /volume4 /volumeUSB1/usbshare1 \n"
              "[1] 2: /volume1 /volume4 /volumeUSB1/usbshare1 \n"
              "[] 0: /volume1 /volume4 /volumeUSB1/usbshare1 \n"
              "[] 2: /volume1 /volume4 /volumeUSB1/usbshare1 \n"
              "[ 3] 0: /volume1 /volumeUSB1/usbshare1 \n"
              "[ 3] 2: /volume1 /volume4 /volumeUSB1/usbshare1 \n");
    // The attribute is not looked up on the USB volume at all, so it stays listed whatever the
    // include flag says.
    EXPECT_TRUE(bodycheck::HasLog(tb, "volume",
                                  " Device location[4] of path[/volumeUSB1/usbshare1] is not "
                                  "internal, so it wouldn't check volume attribute on it",
                                  LOG_INFO))
        << bodycheck::AllLogs(tb);
}

TEST(VolumeInfo, UnreadableAttributeCountsAsOneButAGarbledOneFailsTheCall) {
    TESTBED_REQUIRE();
    testbed::Appliance tb(VolumeOptions());
    tb.WriteFile(kTable,
                 "/dev/md3 /volume3 normal none loc-internal cnr-internal\n"
                 "/dev/md4 /volume4 normal none loc-internal cnr-internal\n");
    EXPECT_BODY_OK(tb, [] {
        if (int rc = MountVolumes()) return 100 + rc;
        // /volume3 does not exist: its attribute cannot be read and it is still listed.
        VOL_INFO* v = VLIBCVolumeMountVolAllEnum(0, 1, 0);
        BODY_EQ(Summary(v), std::string("3 1 2 -1 /dev/md3 0 /volume3 0 0\n"
                                        "4 1 2 1 /dev/md4 1 /volume4 8 1\n"));
        VLIBCVolumeInfoListFree(v);
        BODY_CHECK(::setxattr("/volume4", VOL_ATTR_XATTR, "abc", 3, 0) == 0);
        // One garbled value costs the whole list, including /volume3, which was listed a moment
        // ago. The caller learns the cause only from the error slot.
        BODY_CHECK(VLIBCVolumeMountVolAllEnum(0, 1, 0) == nullptr);
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_VOLUME_INFO});
        return 0;
    });
    // errno 2 is ENOENT, from the directory that was never made. It is logged at info priority
    // because the listing goes on, whereas the garbled value below is logged as an error.
    EXPECT_TRUE(bodycheck::HasLog(
        tb, "volume", " Failed to get xattr[user.vexo.vol.attr] on path[/volume3], errno:[2]",
        LOG_INFO))
        << bodycheck::AllLogs(tb);
    EXPECT_TRUE(bodycheck::HasLog(tb, "volume", ", szValue:[abc]", LOG_ERR));
    EXPECT_TRUE(
        bodycheck::HasLog(tb, "volume", " Fail to get vol info list by vol tab list", LOG_ERR));
}

// Installed as the library's node query; a result of 1 says that this appliance is a storage node
// of the cluster.
int StorageNode() {
    return 1;
}
int NotStorageNode() {
    return 0;
}

TEST(VolumeInfo, ClusterBricksAreSkippedUnlessAsked) {
    TESTBED_REQUIRE();
    testbed::Appliance tb(VolumeOptions());
    tb.WriteFile(kTable,
                 "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
                 "/dev/md4 /volume4 normal none loc-internal cnr-internal\n");
    auto r = tb.RunBody([] {
        if (int rc = MountVolumes()) return 100 + rc;
        // This folder is what marks /volume1 as holding a brick; /volume4 has none and stays
        // listed in every case.
        BODY_CHECK(::mkdir("/volume1/@brick", 0755) == 0);
        // Copies the mount points into a string before the list is freed, so nothing points into
        // released records.
        auto names = [](int include) {
            std::string s;
            VOL_INFO* v = VLIBCVolumeMountVolAllEnum(0, 1, include);
            for (VOL_INFO* p = v; p; p = p->pNext) s += std::string(p->szMountPoint) + " ";
            VLIBCVolumeInfoListFree(v);
            return s;
        };
        // Runs before any query is installed: without one, the brick folder alone does not hide
        // the volume.
        std::printf("default: %s\n", names(0).c_str());
        VLIBCVolumeSetGlusterNodeQuery(StorageNode);
        std::printf("node: %s\n", names(0).c_str());
        std::printf("node, bricks asked: %s\n", names(VOL_INCLUDE_BRICK).c_str());
        // Replaces the earlier query. Leaving a volume out takes both the brick folder and a query
        // that answers yes.
        VLIBCVolumeSetGlusterNodeQuery(NotStorageNode);
        std::printf("not a node: %s\n", names(0).c_str());
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out,
              "default: /volume1 /volume4 \n"
              "node: /volume4 \n"
              "node, bricks asked: /volume1 /volume4 \n"
              "not a node: /volume1 /volume4 \n");
}

TEST(VolumeInfo, UnparsableMountPointFailsTheWholeCall) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    // The second row has six valid columns, so the table reader keeps it; only the later parsing
    // of "/data" as a volume path fails.
    tb.WriteFile(kTable,
                 "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
                 "/dev/md9 /data normal none loc-internal cnr-internal\n");
    EXPECT_BODY_OK(tb, [] {
        // The good /volume1 row is lost as well: one bad mount point gives no list at all.
        BODY_CHECK(VLIBCVolumeMountVolAllEnum(0, 3, 0) == nullptr);
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_VOLUME_INFO});
        return 0;
    });
    EXPECT_TRUE(bodycheck::HasLog(tb, "volume", " Failed to parse volume path: /data", LOG_ERR))
        << bodycheck::AllLogs(tb);
}

TEST(VolumeInfo, NoTableGivesNoVolumesAndAClearedErrorSlot) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    EXPECT_BODY_OK(tb, [] {
        VLIBCErrSet(ERR_OPEN_FAILED, "x", 1);
        BODY_CHECK(VLIBCVolumeMountVolAllEnum(0, 0xF, 0) == nullptr);
        // An empty result is also a null pointer, just like a failure. Callers tell them apart by
        // the error slot, which is 0 here and ERR_VOLUME_INFO after a failed call.
        BODY_EQ(VLIBCErrGet(), 0u);
        return 0;
    });
}

}  // namespace
