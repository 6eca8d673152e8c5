// A fixed, spread sample of the fault matrix of the update run (scripts/faults.sh runs all of it):
// the first call of every call site of the small update, each with one fault (the faults taken in
// turn), and the points of the normal and the restoring run where a fault matters most: the switch
// of the boot files, the swap of the recovery patch, the expansion unit's record and image, the
// staging of the root archive and packages, and the restore of the boot files. After each faulted
// run the boot partition holds one whole set that verifies (a kill inside the switch aside, which
// must leave it recognisably incomplete), nothing is lost, the exit status is honest, and a
// following run without fault completes the update.
//
// The points are spread over four shards, so that ctest runs them side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fault_matrix.h"
#include "testbed/appliance.h"

namespace {

using faultmatrix::RunKind;
using testbed::WriteCall;

constexpr int kShards = 4;

struct Point {
    RunKind run;
    int n;
    std::string fault;
    WriteCall call;
    const char* known = nullptr;  // a shortfall of the program, not yet mended
};

// A point of interest of a run: the first (or last) counted call matching PRED, with FAULT.
struct Special {
    RunKind run;
    const char* name;
    const char* fault;
    bool last;
    std::function<bool(const WriteCall&)> pred;
    // Set when the point is known to fall short: it runs in KnownShortfalls (disabled) instead.
    const char* known = nullptr;
};

// The swap of the new recovery patch with the old one.
bool IsRecoveryPatchSwap(const WriteCall& c) {
    return c.call.starts_with("rename") && c.path == "/tmpRoot/.vexo/patch.new";
}

// The SCSI tool's copy, written beside its place, and its rename into place.
bool IsScsiToolWrite(const WriteCall& c) {
    return c.program == "cp" && c.call == "write" && c.path == "/usr/vexo/sbin/sg_vpd.updt-tmp";
}
bool IsScsiToolRename(const WriteCall& c) {
    return c.call.starts_with("rename") && c.path == "/usr/vexo/sbin/sg_vpd.updt-tmp" &&
           c.path2 == "/usr/vexo/sbin/sg_vpd";
}

// The backup of the boot partition's checksum file: its copy into the backup folder, written
// beside its place, and the rename into place.
bool IsChecksumBackupCopy(const WriteCall& c) {
    return c.program == "updater" && c.path == "/volume1/vexob@ckup/.checksum.vexo.updt-tmp";
}
bool IsChecksumBackupRename(const WriteCall& c) {
    return c.call.starts_with("rename") && c.path2 == "/volume1/vexob@ckup/checksum.vexo";
}
// A rename of a checksum file onto the boot partition (the last one of a run is the restore's).
bool IsBootChecksumRename(const WriteCall& c) {
    return c.call.starts_with("rename") && c.path2 == "/tmp/bootmnt/checksum.vexo";
}

const std::vector<Special>& Specials() {
    static const std::vector<Special> kSpecials = {
        {RunKind::kNormal, "switch: first rename onto the boot partition", "KILL", false,
         [](const WriteCall& c) {
             return c.program == "updater" && c.call.starts_with("rename") &&
                    c.path2.starts_with("/tmp/bootmnt/");
         }},
        {RunKind::kNormal, "switch: rename of the checksum file", "EIO", false,
         [](const WriteCall& c) {
             return c.call.starts_with("rename") && c.path2 == "/tmp/bootmnt/checksum.vexo";
         }},
        {RunKind::kNormal, "expansion unit's update record", "EIO", false,
         [](const WriteCall& c) {
             return c.call == "write" && c.path == "/usr/vexo/etc/encFWUpdateRecord";
         }},
        {RunKind::kNormal, "expansion unit's image", "ENOSPC", false,
         [](const WriteCall& c) {
             return c.call == "pwrite64" && c.path.starts_with("/run/vexosas/");
         }},
        {RunKind::kNormal, "recovery patch copy", "KILL", true,
         [](const WriteCall& c) {
             return c.program == "cp" && c.path == "/tmpRoot/.vexo/patch.new/updater";
         }},
        {RunKind::kNormal, "root archive staging", "ENOSPC", true,
         [](const WriteCall& c) { return c.program == "xz" && c.call == "write"; }},
        {RunKind::kNormal, "packages staging", "EIO", false,
         [](const WriteCall& c) { return c.program == "mv" && c.call.starts_with("rename"); }},
        {RunKind::kRestore, "restore: rename of the kernel back", "KILL", true,
         [](const WriteCall& c) {
             return c.call.starts_with("rename") && c.path2 == "/tmp/bootmnt/zImage";
         }},
        {RunKind::kNormal, "recovery patch: the new patch swapped into place", "KILL", false,
         IsRecoveryPatchSwap},
        {RunKind::kNormal, "copy of the SCSI tool", "EIO", false, IsScsiToolWrite},
        {RunKind::kRestore, "backup of the checksum file", "EIO", false, IsChecksumBackupRename},
        {RunKind::kRestore, "restore: rename of the checksum file back", "EIO", true,
         IsBootChecksumRename},
    };
    return kSpecials;
}

// Every point of the sample, in a fixed order; counted runs are made once per run kind.
std::vector<Point> Sample() {
    std::map<RunKind, std::vector<WriteCall>> counted;
    auto calls = [&counted](RunKind run) -> const std::vector<WriteCall>& {
        auto it = counted.find(run);
        if (it == counted.end()) it = counted.emplace(run, faultmatrix::CountRun(run)).first;
        return it->second;
    };
    std::vector<Point> points;
    std::map<std::string, bool> seen;
    int site = 0;
    for (const WriteCall& c : calls(RunKind::kSmall)) {
        if (seen[faultmatrix::CallSite(c)]) continue;
        seen[faultmatrix::CallSite(c)] = true;
        const std::vector<std::string> faults = faultmatrix::FaultsFor(c);
        points.push_back({RunKind::kSmall, c.index,
                          faults[static_cast<std::size_t>(site++) % faults.size()], c});
    }
    for (const Special& s : Specials()) {
        const std::vector<WriteCall>& all = calls(s.run);
        const WriteCall* found = nullptr;
        for (const WriteCall& c : all) {
            if (!s.pred(c)) continue;
            found = &c;
            if (!s.last) break;
        }
        if (found == nullptr) {
            ADD_FAILURE() << "the counted " << faultmatrix::Name(s.run) << " run has no call for "
                          << s.name;
            continue;
        }
        points.push_back({s.run, found->index, s.fault, *found, s.known});
    }
    return points;
}

// The testbed's own bookkeeping under an ignored folder is neither counted nor faulted: the making
// of the folders above it, and every call on files in it; the calls around it keep their numbers.
TEST(FaultInjectorIgnorePrefix, LeavesTheTestbedsBookkeepingOut) {
    TESTBED_REQUIRE();
    testbed::Appliance app;
    testbed::FaultInjector faults;
    faults.IgnorePrefix("/var/testbed/");
    faults.FailCall(2, EIO);
    testbed::Trap trap({.faults = &faults});
    testbed::RunOptions ro;
    ro.timeout = std::chrono::seconds(30);
    trap.Apply(ro);
    const testbed::RunResult r = app.Run(
        {"/bin/sh", "-c",
         "echo a > /volume1/a; mkdir -p /var/testbed/calls/x && echo n > /var/testbed/calls/x/n && "
         "mv /var/testbed/calls/x/n /var/testbed/calls/x/m; mkdir -p /var/other; "
         "echo b > /volume1/b"},
        ro);
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
    std::vector<std::string> seen;
    for (const WriteCall& c : faults.Calls())
        seen.push_back(c.call + " " + c.path + " " + c.action);
    const std::vector<std::string> expected = {
        "openat /volume1/a continue", "write /volume1/a fail EIO", "mkdir /var/other continue",
        "openat /volume1/b continue", "write /volume1/b continue"};
    EXPECT_EQ(seen, expected) << faults.Tsv();
    EXPECT_EQ(app.ReadFile("/var/testbed/calls/x/m"), "n\n");
    EXPECT_GE(faults.Uncounted(), 5);
}

void ExpectHeld(const Point& p) {
    const faultmatrix::Outcome o = faultmatrix::RunPoint(p.run, p.n, p.fault, p.call);
    EXPECT_TRUE(o.held) << o.why << "\n  " << faultmatrix::Outcome::Header() << "\n  " << o.Row()
                        << "\n  replay: scripts/faults.sh --replay " << faultmatrix::Name(p.run)
                        << " " << p.n << " " << p.fault;
}

class FaultMatrixSample : public testing::TestWithParam<int> {};

TEST_P(FaultMatrixSample, EveryPointLeavesOneWholeSetLosesNothingAndTheNextRunCompletes) {
    TESTBED_REQUIRE();
    const int shard = GetParam();
    std::vector<Point> points = Sample();
    std::erase_if(points, [](const Point& p) { return p.known != nullptr; });
    ASSERT_GE(points.size(), 30u);
    int run = 0;
    for (std::size_t i = static_cast<std::size_t>(shard); i < points.size(); i += kShards) {
        ExpectHeld(points[i]);
        ++run;
    }
    RecordProperty("points", run);
}

// A copy of the SCSI tool cut short, or whose rename into place fails, leaves no partial tool that
// a later run takes for whole; a kill around the swap of the recovery patch leaves the system
// partition with a whole patch. Each with the faults the sample does not give it.
TEST(FaultMatrixRegression, ScsiToolCopyAndRecoveryPatchSwap) {
    TESTBED_REQUIRE();
    struct Case {
        bool (*pred)(const WriteCall&);
        const char* fault;
    };
    const Case cases[] = {
        {IsScsiToolWrite, "ENOSPC"}, {IsScsiToolWrite, "KILL"},    {IsScsiToolRename, "EIO"},
        {IsScsiToolRename, "KILL"},  {IsRecoveryPatchSwap, "EIO"},
    };
    const std::vector<WriteCall> calls = faultmatrix::CountRun(RunKind::kNormal);
    for (const Case& c : cases) {
        const auto found = std::ranges::find_if(calls, c.pred);
        ASSERT_NE(found, calls.end()) << "the counted normal run has no such call";
        ExpectHeld({RunKind::kNormal, found->index, c.fault, *found});
    }
}

// A backup of the boot partition's checksum file that fails at any of its calls fails the backup
// (the run ends with 15 and the partition keeps its whole old set), and a restore whose checksum
// file does not go back at the first try puts it back at the second. Each with the faults the
// sample does not give it.
TEST(FaultMatrixRegression, BootChecksumFileBackupAndRestore) {
    TESTBED_REQUIRE();
    struct Case {
        bool (*pred)(const WriteCall&);
        bool last;
        const char* fault;
    };
    const Case cases[] = {
        {IsChecksumBackupCopy, false, "EIO"},      {IsChecksumBackupCopy, true, "ENOSPC"},
        {IsChecksumBackupRename, false, "ENOSPC"}, {IsChecksumBackupRename, false, "EROFS"},
        {IsBootChecksumRename, true, "ENOSPC"},    {IsBootChecksumRename, true, "EROFS"},
    };
    const std::vector<WriteCall> calls = faultmatrix::CountRun(RunKind::kRestore);
    for (const Case& c : cases) {
        const WriteCall* found = nullptr;
        for (const WriteCall& call : calls) {
            if (!c.pred(call)) continue;
            found = &call;
            if (!c.last) break;
        }
        ASSERT_NE(found, nullptr) << "the counted restore run has no such call";
        ExpectHeld({RunKind::kRestore, found->index, c.fault, *found});
    }
}

// The points known to fall short, each with what goes wrong; enabled once the program is mended.
TEST(FaultMatrixKnown, DISABLED_Shortfalls) {
    TESTBED_REQUIRE();
    for (const Point& p : Sample()) {
        if (p.known == nullptr) continue;
        SCOPED_TRACE(p.known);
        ExpectHeld(p);
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, FaultMatrixSample, testing::Range(0, kShards),
                         [](const testing::TestParamInfo<int>& i) {
                             return "Shard" + std::to_string(i.param);
                         });

}  // namespace
