// The power-loss engine: the states it draws from a recording (made-up recordings with a small
// in-memory device behind the same ops), the ordering of the program's calls against them, what
// e2fsck -fp says of an image, and a fixed sample of the small update's states judged on crashed
// appliances: every flush point of the run leaves one whole set, loses nothing, and the next run
// completes the update. The states once found short are kept as regression cases, with what went
// wrong.
//
// The sample is spread over shards, so that ctest runs them side by side; they share one
// recording of the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fault_matrix.h"
#include "powerloss.h"
#include "testbed/appliance.h"
#include "update_bench.h"

namespace {

namespace fs = std::filesystem;
using faultmatrix::RunKind;
using powerloss::CrashState;
using powerloss::Op;
using powerloss::StateKind;
using testbed::WriteCall;

constexpr int kShards = 3;

// ---- made-up recordings -------------------------------------------------------------------------

// A recording written as a string: "W" a write, "Z" a zeroed range, "F" a flush, "|" where the run
// began; op N arrives at (N + 1) * 10 ns. A write's byte goes to offset (its letter's position in
// DATA, when given).
struct Made {
    std::vector<Op> ops;
    std::size_t first = 0;
};

Made MakeOps(std::string_view text) {
    Made m;
    for (const char ch : text) {
        if (ch == ' ') continue;
        if (ch == '|') {
            m.first = m.ops.size();
            continue;
        }
        Op op;
        op.kind = ch == 'F' ? Op::Kind::kFlush : ch == 'Z' ? Op::Kind::kZero : Op::Kind::kWrite;
        op.ns = (m.ops.size() + 1) * 10;
        m.ops.push_back(op);
    }
    return m;
}

// "label @cut kept" for each state.
std::vector<std::string> Describe(const std::vector<CrashState>& states) {
    std::vector<std::string> out;
    for (const CrashState& s : states)
        out.push_back(s.Label() + " @" + std::to_string(s.cutNs) + " " +
                      powerloss::FormatIndices(s.kept));
    return out;
}

struct EnumerationCase {
    const char* name;
    const char* ops;
    std::vector<std::string> states;  // with no subsets sampled
};

const EnumerationCase kEnumerationCases[] = {
    {"TwoEpochsAfterWritesBeforeTheRun",
     "W F | W W W F W W F",
     {"flush 0 @0 0", "prefix 0+1/3 @30 0,2", "prefix 0+2/3 @40 0,2-3", "flush 1 @60 0,2-4",
      "prefix 1+1/2 @70 0,2-4,6", "flush 2 @90 0,2-4,6-7"}},
    {"WritesAfterTheLastFlushAreWholeOnlyAsAPrefix",
     "| W F Z W",
     {"flush 0 @0 -", "flush 1 @20 0", "prefix 1+1/2 @30 0,2", "prefix 1+2/2 @40 0,2-3"}},
    {"FlushesBackToBack",
     "W | F F W",
     {"flush 0 @0 0", "flush 1 @20 0", "flush 2 @30 0", "prefix 2+1/1 @40 0,3"}},
};

void PrintTo(const EnumerationCase& c, std::ostream* os) {
    *os << c.name;
}

class PowerLossEnumeration : public testing::TestWithParam<EnumerationCase> {};

TEST_P(PowerLossEnumeration, FlushesAndEveryPrefixBetweenThem) {
    const EnumerationCase& c = GetParam();
    const Made m = MakeOps(c.ops);
    EXPECT_EQ(Describe(powerloss::EnumerateStates(m.ops, m.first, {.subsetsPerEpoch = 0})),
              c.states);
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerLossEnumeration, testing::ValuesIn(kEnumerationCases),
                         [](const testing::TestParamInfo<EnumerationCase>& i) {
                             return std::string(i.param.name);
                         });

// A subset keeps every write before its epoch, drops only writes of its epoch, and names the kept
// ones by their place in it; the sample is the seed's, and an epoch of one write has none.
TEST(PowerLossSubsets, KeepTheDurableWritesAndFollowTheSeed) {
    const Made m = MakeOps("W | W W F W F W W W W W F");
    auto subsets = [&m](std::uint64_t seed) {
        std::vector<CrashState> out;
        for (const CrashState& s : powerloss::EnumerateStates(m.ops, m.first, {4, seed}))
            if (s.kind == StateKind::kSubset) out.push_back(s);
        return out;
    };
    const std::vector<CrashState> sample = subsets(7);
    ASSERT_EQ(sample.size(), 8u);  // epochs 0 and 2: four each; epoch 1 has one write
    const std::map<int, std::vector<std::size_t>> durable = {{0, {0}}, {2, {0, 1, 2, 4}}};
    const std::map<int, std::vector<std::size_t>> epochWrites = {{0, {1, 2}},
                                                                 {2, {6, 7, 8, 9, 10}}};
    const std::map<int, std::uint64_t> epochBegan = {{0, 0}, {2, m.ops[5].ns}};
    for (const CrashState& s : sample) {
        SCOPED_TRACE(s.Label());
        ASSERT_TRUE(durable.contains(s.epoch));
        const std::vector<std::size_t>& before = durable.at(s.epoch);
        const std::vector<std::size_t>& writes = epochWrites.at(s.epoch);
        ASSERT_GE(s.kept.size(), before.size());
        EXPECT_EQ(std::vector(s.kept.begin(), s.kept.begin() + static_cast<long>(before.size())),
                  before);
        std::vector<std::size_t> fromPositions;
        for (const std::size_t p : s.positions) fromPositions.push_back(writes.at(p - 1));
        EXPECT_EQ(std::vector(s.kept.begin() + static_cast<long>(before.size()), s.kept.end()),
                  fromPositions);
        EXPECT_EQ(s.epochWrites, writes.size());
        EXPECT_EQ(s.cutNs, s.positions.empty() ? epochBegan.at(s.epoch)
                                               : m.ops[fromPositions.back()].ns);
    }
    EXPECT_EQ(Describe(subsets(7)), Describe(sample));
    EXPECT_NE(Describe(subsets(8)), Describe(sample));
}

// A small device in memory behind the ops: write N puts DATA[N] at OFFSET[N]. States with the same
// image are judged once, the first of them kept.
TEST(PowerLossDistinct, StatesWithTheSameImageAreJudgedOnce) {
    const Made m = MakeOps("| W F W W F W");
    const std::string data = "aaab?b";     // op 3 writes what op 0 wrote
    const std::vector<std::size_t> at = {0, 0, 0, 1, 0, 0};
    auto image = [&](const CrashState& s) {
        std::string img = "..";
        for (const std::size_t k : s.kept) img[at[k]] = data[k];
        return img;
    };
    const std::vector<CrashState> all =
        powerloss::EnumerateStates(m.ops, m.first, {.subsetsPerEpoch = 0});
    EXPECT_EQ(Describe(powerloss::Distinct(all, image)),
              (std::vector<std::string>{"flush 0 @0 -", "flush 1 @20 0", "flush 2 @50 0,2-3",
                                        "prefix 2+1/1 @60 0,2-3,5"}));
}

// The crashed appliance is killed at the first call after the cut; the switch of the boot files
// lasts from its first rename to the device's first flush after its last one.
TEST(PowerLossCalls, KillCallAndSwitchWindow) {
    auto call = [](int index, const char* name, const char* path, std::uint64_t ns) {
        WriteCall c;
        c.index = index;
        c.program = "updater";
        c.call = name;
        c.path = path;
        c.ns = ns;
        return c;
    };
    const std::vector<WriteCall> calls = {
        call(1, "openat", "/tmp/bootmnt/.zImage.updt-tmp", 100),
        call(2, "write", "/tmp/bootmnt/.zImage.updt-tmp", 110),
        call(3, "fsync", "/tmp/bootmnt/.zImage.updt-tmp", 120),
        call(4, "rename", "/tmp/bootmnt/.zImage.updt-tmp", 200),
        call(5, "unlink", "/tmp/bootmnt/VERSION", 210),
        call(6, "write", "/tmp/update.progress", 300),
        call(7, "rename", "/volume1/upd@te/x", 400),
    };
    std::vector<Op> ops(3);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        ops[i].kind = Op::Kind::kFlush;
        ops[i].ns = 150 + i * 100;  // 150, 250, 350
    }
    struct Case {
        std::uint64_t cut;
        int kill;
        bool inside;
    };
    for (const Case& c : {Case{0, 1, false}, Case{115, 3, false}, Case{199, 4, false},
                          Case{205, 5, true}, Case{240, 6, true}, Case{250, 6, true},
                          Case{260, 6, false}, Case{500, 0, false}}) {
        SCOPED_TRACE(c.cut);
        CrashState s;
        s.cutNs = c.cut;
        EXPECT_EQ(powerloss::KillCall(calls, s), c.kill);
        EXPECT_EQ(powerloss::InsideSwitch(ops, calls, s), c.inside);
    }
}

TEST(PowerLossStatesFile, IndicesAsRangesAndStatesRoundTrip) {
    const std::vector<std::pair<std::vector<std::size_t>, std::string>> cases = {
        {{}, "-"}, {{3}, "3"}, {{0, 1, 2, 5, 7, 8}, "0-2,5,7-8"}};
    for (const auto& [indices, text] : cases) {
        EXPECT_EQ(powerloss::FormatIndices(indices), text);
        EXPECT_EQ(powerloss::ParseIndices(text), indices);
    }
    const Made m = MakeOps("W | W W F W W W F");
    const std::vector<CrashState> states = powerloss::EnumerateStates(m.ops, m.first, {3, 5});
    const std::vector<CrashState> back = powerloss::ParseStates(powerloss::StatesTsv(states));
    ASSERT_EQ(back.size(), states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        EXPECT_EQ(back[i].Label(), states[i].Label());
        EXPECT_EQ(back[i].kept, states[i].kept);
        EXPECT_EQ(back[i].positions, states[i].positions);
        EXPECT_EQ(back[i].cutNs, states[i].cutNs);
    }
}

// ---- e2fsck -fp ---------------------------------------------------------------------------------

// What a boot's e2fsck -fp makes of an ext2 image: nothing to do, a repair it makes alone, and an
// inode in use that no name reaches, which it leaves to a manual check.
TEST(PowerLossFsck, RepairsWhatABootRepairsAndNamesWhatItCannot) {
    const std::string dir = testbed::ScratchDir("fsck");
    ASSERT_TRUE(testbed::WriteWholeFile(dir + "/data", std::string(20000, 'd')));
    auto sh = [](const std::string& cmd) { return std::system(cmd.c_str()); };
    struct Case {
        const char* name;
        const char* damage;  // debugfs requests, run in turn
        const char* summary;
    };
    const Case cases[] = {
        {"clean", "", "0"},
        {"counts", "ssv free_blocks_count 5", "1 repaired"},
        {"orphan", "write data f;unlink f", "4 Unattached inode 12; RUN fsck MANUALLY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = dir + "/" + c.name + ".img";
        ASSERT_EQ(sh("mke2fs -q -t ext2 -F " + img + " 1024 >/dev/null 2>&1"), 0);
        std::string damage = c.damage;
        for (std::size_t from = 0; from < damage.size();) {
            const auto semi = damage.find(';', from);
            const std::string req = damage.substr(from, semi == std::string::npos ? semi : semi - from);
            ASSERT_EQ(sh("cd " + dir + " && debugfs -w -R '" + req + "' " + img + " >/dev/null 2>&1"), 0);
            from = semi == std::string::npos ? damage.size() : semi + 1;
        }
        const powerloss::FsckResult r = powerloss::Fsck(img);
        EXPECT_EQ(r.Summary(), c.summary) << r.output;
        EXPECT_EQ(r.Repaired(), c.summary[0] != '4');
    }
    fs::remove_all(dir);
}

// ---- the sample of the small update -------------------------------------------------------------

// The recording of the small update, made once for the shards of this program (one at a time: a
// global sync() of another process adds flushes to a recording), kept while nothing is newer.
powerloss::RecordedRun Recorded() {
    const char* work = std::getenv("UPDATER_TEST_WORKDIR");
    const std::string base = work ? work : testbed::ScratchDir("powerloss");
    const std::string dir = base + "/recorded-small";
    if (!faultmatrix::KeepFresh(base + "/recorded.lock", dir + "/run",
                                [&dir] { (void)powerloss::Record(RunKind::kSmall, dir); }))
        return powerloss::Record(RunKind::kSmall, dir);
    return powerloss::Load(dir);
}

// The call a state cuts into: the one before the call its crashed appliance is killed at.
const WriteCall* CutInto(const powerloss::RecordedRun& rec, const CrashState& s) {
    const int kill = powerloss::KillCall(rec.calls, s);
    if (kill < 2) return nullptr;
    return &rec.calls[static_cast<std::size_t>(kill) - 2];
}

// The states once found short, by where they cut, with what went wrong (e2fsck -fp stopped with
// "Unattached inode N ... RUN fsck MANUALLY" in each) and how the program now avoids it.
struct Known {
    const char* why;
    std::function<bool(const WriteCall&)> cutInto;
    std::set<StateKind> kinds;
};

const std::vector<Known>& KnownShort() {
    static const std::vector<Known> kKnown = {
        {"a new file's fsync writes its data, its inode, then the directory block that names it, "
         "with one flush at the end: a cut between them leaves an inode holding data that no "
         "name reaches (now the file is named on the device while it is still empty)",
         [](const WriteCall& c) {
             return c.call == "fsync" && c.path.starts_with("/tmp/bootmnt/.") &&
                    c.path.ends_with(".updt-tmp");
         },
         {StateKind::kPrefix}},
        {"the fsync of the boot folder after the switch's renames writes the directory block with "
         "the new names, but the old files' inodes, released in memory by the renames, reach the "
         "device only at the later sync: a cut at that flush or after it leaves them in use with "
         "no name (now each old file keeps a second name through the switch and is emptied and "
         "flushed before that name goes)",
         [](const WriteCall& c) { return c.call == "fsync" && c.path == "/tmp/bootmnt"; },
         {StateKind::kFlush, StateKind::kPrefix}},
    };
    return kKnown;
}

const Known* KnownFor(const powerloss::RecordedRun& rec, const CrashState& s) {
    const WriteCall* into = CutInto(rec, s);
    if (into == nullptr) return nullptr;
    for (const Known& k : KnownShort())
        if (k.kinds.contains(s.kind) && k.cutInto(*into)) return &k;
    return nullptr;
}

// The distinct states of the run among the flushes and the prefixes, in order.
std::vector<CrashState> FlushesAndPrefixes(const powerloss::RecordedRun& rec) {
    const std::string scratch = testbed::ScratchDir("powerloss-digest");
    std::vector<CrashState> states = powerloss::States(rec, {.subsetsPerEpoch = 0}, scratch);
    fs::remove_all(scratch);
    return states;
}

void ExpectHeld(const powerloss::RecordedRun& rec, int id, const CrashState& s) {
    const powerloss::Verdict v = powerloss::Judge(rec, id, s);
    EXPECT_TRUE(v.held) << s.Label() << ": " << v.why << "\n  " << powerloss::Verdict::Header()
                        << "\n  " << v.Row();
}

// True when the flush of state S ends a burst of the device's requests: no write arrives after it
// before the program's next call. A global sync() of another process may add a flush inside a
// burst of this run's (inside one fsync's writes): such a state is no flush point of the program,
// and the sample leaves it out.
bool EndsABurst(const powerloss::RecordedRun& rec, std::span<const Op> ops, const CrashState& s) {
    const int kill = powerloss::KillCall(rec.calls, s);
    const std::uint64_t next =
        kill == 0 ? UINT64_MAX : rec.calls[static_cast<std::size_t>(kill) - 1].ns;
    for (const Op& op : ops.subspan(std::min(rec.firstOp, ops.size())))
        if (op.kind != Op::Kind::kFlush && op.ns > s.cutNs && op.ns < next) return false;
    return true;
}

class PowerLossSample : public testing::TestWithParam<int> {};

TEST_P(PowerLossSample, EveryFlushPointOfTheSmallUpdateHolds) {
    TESTBED_REQUIRE();
    const powerloss::RecordedRun rec = Recorded();
    const testbed::blockrec::Recording recording =
        testbed::blockrec::Recording::Open(rec.RecordingDir());
    std::vector<CrashState> flushes;
    for (const CrashState& s : FlushesAndPrefixes(rec))
        if (s.kind == StateKind::kFlush && EndsABurst(rec, recording.Ops(), s) &&
            KnownFor(rec, s) == nullptr)
            flushes.push_back(s);
    ASSERT_GE(flushes.size(), 8u);
    int judged = 0;
    for (std::size_t i = static_cast<std::size_t>(GetParam()); i < flushes.size(); i += kShards) {
        ExpectHeld(rec, static_cast<int>(i) + 1, flushes[i]);
        ++judged;
    }
    RecordProperty("states", judged);
}

INSTANTIATE_TEST_SUITE_P(Shards, PowerLossSample, testing::Range(0, kShards),
                         [](const testing::TestParamInfo<int>& i) {
                             return "Shard" + std::to_string(i.param);
                         });

// The states once found short (KnownShort: each with what went wrong), kept as regression cases:
// every flush and prefix state of the small update that cuts into those calls holds.
class PowerLossOnceShort : public testing::TestWithParam<int> {};

TEST_P(PowerLossOnceShort, StatesHold) {
    TESTBED_REQUIRE();
    const powerloss::RecordedRun rec = Recorded();
    std::vector<std::pair<const Known*, CrashState>> cases;
    for (const CrashState& s : FlushesAndPrefixes(rec))
        if (const Known* k = KnownFor(rec, s)) cases.emplace_back(k, s);
    ASSERT_GE(cases.size(), KnownShort().size());
    int judged = 0;
    for (std::size_t i = static_cast<std::size_t>(GetParam()); i < cases.size(); i += kShards) {
        SCOPED_TRACE(cases[i].first->why);
        ExpectHeld(rec, static_cast<int>(i) + 1, cases[i].second);
        ++judged;
    }
    RecordProperty("states", judged);
}

INSTANTIATE_TEST_SUITE_P(Shards, PowerLossOnceShort, testing::Range(0, kShards),
                         [](const testing::TestParamInfo<int>& i) {
                             return "Shard" + std::to_string(i.param);
                         });

}  // namespace
