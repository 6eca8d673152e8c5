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
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fault_matrix.h"
#include "update_bench.h"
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
// The restore's copy of the old kernel, written beside its place (the last such open of a run),
// and its rename of the old ramdisk into place (the last such rename).
bool IsKernelCopyOpen(const WriteCall& c) {
    return c.program == "updater" && c.call == "openat" &&
           c.path == "/tmp/bootmnt/.zImage.updt-tmp";
}
bool IsRamdiskRename(const WriteCall& c) {
    return c.call.starts_with("rename") && c.path == "/tmp/bootmnt/.rd.gz.updt-tmp";
}
// A write of the progress record (the last one of a run is its final status).
bool IsProgressWrite(const WriteCall& c) {
    return c.program == "updater" && c.call == "write" && c.path == "/tmp/update.progress";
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

// The counted run of RUN. The shards and the regression tests are separate processes that would
// each count the same runs: the first one to need a run counts it and keeps its calls in the
// test's work folder, under a lock, for as long as neither the updater, this program nor a
// stand-in is newer than the record.
std::vector<WriteCall> Counted(RunKind run) {
    const char* work = std::getenv("UPDATER_TEST_WORKDIR");
    if (work == nullptr) return faultmatrix::CountRun(run);
    const std::string dir = work;
    const std::string record = dir + "/counted-" + faultmatrix::Name(run) + ".tsv";
    std::vector<WriteCall> calls;
    const bool kept = faultmatrix::KeepFresh(dir + "/counted.lock", record, [&] {
        calls = faultmatrix::CountRun(run);
        std::string tsv = "index\tpid\tprogram\tcall\tpath\tpath2\taction\n";
        for (const WriteCall& c : calls)
            tsv += std::to_string(c.index) + "\t" + std::to_string(c.pid) + "\t" + c.program +
                   "\t" + c.call + "\t" + c.path + "\t" + c.path2 + "\t" + c.action + "\n";
        // A record that cannot be written is counted again by the next process.
        if (!testbed::WriteWholeFile(record + ".new", tsv) ||
            ::rename((record + ".new").c_str(), record.c_str()) != 0)
            ::unlink((record + ".new").c_str());
    });
    if (!calls.empty()) return calls;
    if (kept) calls = faultmatrix::ParseCalls(testbed::ReadWholeFile(record));
    return calls.empty() ? faultmatrix::CountRun(run) : calls;
}

// Every point of the sample, in a fixed order.
std::vector<Point> Sample() {
    std::map<RunKind, std::vector<WriteCall>> counted;
    auto calls = [&counted](RunKind run) -> const std::vector<WriteCall>& {
        auto it = counted.find(run);
        if (it == counted.end()) it = counted.emplace(run, Counted(run)).first;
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

// The regression points: each with a fault the sample does not give it.
//  - A copy of the SCSI tool cut short, or whose rename into place fails, leaves no partial tool
//    that a later run takes for whole; a kill around the swap of the recovery patch leaves the
//    system partition with a whole patch.
//  - A backup of the boot partition's checksum file that fails at any of its calls fails the
//    backup (the run ends with 15 and the partition keeps its whole old set), and a restore whose
//    checksum file does not go back at the first try puts it back at the second.
//  - A restore whose copy or rename of an old image fails once puts it back at the second try,
//    so the partition ends with the whole old set; a final progress record whose write fails once
//    is written again, so the record shows the status the run ends with.
// One test per point, so that ctest runs them side by side.
struct RegressionCase {
    const char* name;
    RunKind run;
    bool (*pred)(const WriteCall&);
    bool last;  // the last matching call of the counted run, else the first
    const char* fault;
};

const RegressionCase kRegressions[] = {
    {"ScsiToolCopyEnospc", RunKind::kNormal, IsScsiToolWrite, false, "ENOSPC"},
    {"ScsiToolCopyKill", RunKind::kNormal, IsScsiToolWrite, false, "KILL"},
    {"ScsiToolRenameEio", RunKind::kNormal, IsScsiToolRename, false, "EIO"},
    {"ScsiToolRenameKill", RunKind::kNormal, IsScsiToolRename, false, "KILL"},
    {"RecoveryPatchSwapEio", RunKind::kNormal, IsRecoveryPatchSwap, false, "EIO"},
    {"ChecksumBackupCopyFirstEio", RunKind::kRestore, IsChecksumBackupCopy, false, "EIO"},
    {"ChecksumBackupCopyLastEnospc", RunKind::kRestore, IsChecksumBackupCopy, true, "ENOSPC"},
    {"ChecksumBackupRenameEnospc", RunKind::kRestore, IsChecksumBackupRename, false, "ENOSPC"},
    {"ChecksumBackupRenameErofs", RunKind::kRestore, IsChecksumBackupRename, false, "EROFS"},
    {"ChecksumRestoreRenameEnospc", RunKind::kRestore, IsBootChecksumRename, true, "ENOSPC"},
    {"ChecksumRestoreRenameErofs", RunKind::kRestore, IsBootChecksumRename, true, "EROFS"},
    {"RestoreKernelCopyEio", RunKind::kRestore, IsKernelCopyOpen, true, "EIO"},
    {"RestoreKernelCopyErofs", RunKind::kRestore, IsKernelCopyOpen, true, "EROFS"},
    {"RestoreRamdiskRenameEnospc", RunKind::kRestore, IsRamdiskRename, true, "ENOSPC"},
    {"FinalProgressRecordEio", RunKind::kRestore, IsProgressWrite, true, "EIO"},
};

void PrintTo(const RegressionCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultMatrixRegression : public testing::TestWithParam<RegressionCase> {};

TEST_P(FaultMatrixRegression, Holds) {
    TESTBED_REQUIRE();
    const RegressionCase& c = GetParam();
    const std::vector<WriteCall> calls = Counted(c.run);
    const WriteCall* found = nullptr;
    for (const WriteCall& call : calls) {
        if (!c.pred(call)) continue;
        found = &call;
        if (!c.last) break;
    }
    ASSERT_NE(found, nullptr) << "the counted " << faultmatrix::Name(c.run)
                              << " run has no such call";
    ExpectHeld({c.run, found->index, c.fault, *found});
}

INSTANTIATE_TEST_SUITE_P(Points, FaultMatrixRegression, testing::ValuesIn(kRegressions),
                         [](const testing::TestParamInfo<RegressionCase>& i) {
                             return std::string(i.param.name);
                         });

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
