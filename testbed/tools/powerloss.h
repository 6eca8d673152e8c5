// The power-loss engine: a run of the update is recorded once at the block level of the boot
// device it installs to, and every state a power cut could leave on that device is replayed and
// judged.
//
// The states, between two flushes of the device (an epoch):
//  - at each flush, the image as of that flush (and the image as the run started);
//  - every prefix of the writes after a flush;
//  - a seeded sample of subsets of them (each write kept or dropped), a number per epoch.
// States with the same image are judged once.
//
// Judging a state: the image goes through `e2fsck -fp` (what a boot does); the crashed appliance is
// the same update run again, killed at the first write-side call of the program after the state's
// last kept write (the other files of the appliance as they were when the power went), with the
// boot device's content replaced by the repaired image. Then the boot partition must hold one whole
// set (or, inside the switch of the boot files, a recognisably incomplete one), nothing unique may
// be lost, and the next run of the update must complete it. A state `e2fsck -fp` cannot repair is
// short whatever files it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fault_matrix.h"
#include "testbed/blockrec.h"
#include "testbed/trap.h"

namespace powerloss {

using testbed::blockrec::Op;

enum class StateKind { kFlush, kPrefix, kSubset };

[[nodiscard]] const char* Name(StateKind kind);

// One state of the recorded device after a power cut.
struct CrashState {
    int epoch = 0;  // 0: before the run's first flush; N: after its N-th flush
    StateKind kind = StateKind::kFlush;
    int variant = 0;                // kPrefix: writes of the epoch kept; kSubset: the sample's number
    std::vector<std::size_t> kept;  // indices into the ops, ascending (writes and zeroed ranges)
    // When the power went: the arrival of the last kept write, or of the flush that began the
    // epoch (0: as the run began). The program's calls are ordered against it.
    std::uint64_t cutNs = 0;
    std::size_t epochWrites = 0;  // writes of the epoch, of which keptInEpoch are kept
    std::size_t keptInEpoch = 0;
    std::vector<std::size_t> positions;  // the kept writes' positions in the epoch, from 1

    // "flush 3", "prefix 3+2/5", "subset 3#4 (2/5)".
    [[nodiscard]] std::string Label() const;
};

// How many subsets of an epoch's writes are sampled, and from which seed.
struct Sampling {
    int subsetsPerEpoch = 8;
    std::uint64_t seed = 1;
};

// The states of the ops from FIRST on (the ops before it make the image the states start from, as
// the run began). The flush states come first in each epoch, then the prefixes, then the subsets.
[[nodiscard]] std::vector<CrashState> EnumerateStates(std::span<const Op> ops, std::size_t first,
                                                      const Sampling& sampling);

// STATES without those whose KEY (the image's digest) an earlier one had, in order.
[[nodiscard]] std::vector<CrashState> Distinct(
    std::vector<CrashState> states, const std::function<std::string(const CrashState&)>& key);

// The program's write-side call at which a crashed appliance is brought up for a state: the first
// call that came after the state's cut (its number in CALLS), 0 when none did (the run had ended:
// it runs to its end).
[[nodiscard]] int KillCall(std::span<const testbed::WriteCall> calls, const CrashState& state);

// True when the cut falls inside a switch of the boot files: from its first rename or removal to
// the first flush of the device after its last one.
[[nodiscard]] bool InsideSwitch(std::span<const Op> ops,
                                std::span<const testbed::WriteCall> calls,
                                const CrashState& state);

// Digest of a file's content (FNV-1a, 64 bits, in hex); "" when it cannot be read.
[[nodiscard]] std::string FileDigest(const std::string& path);

// Indices as ranges, "0-120,125,127-130", and back.
[[nodiscard]] std::string FormatIndices(std::span<const std::size_t> indices);
[[nodiscard]] std::vector<std::size_t> ParseIndices(std::string_view text);

// ---- recordings of the update runs --------------------------------------------------------------

// A recorded run on the host: the boot device's recording, the run's write-side calls (with their
// times) and the first op of the run, kept together in one folder.
struct RecordedRun {
    faultmatrix::RunKind run{};
    std::string dir;
    std::vector<testbed::WriteCall> calls;
    std::size_t firstOp = 0;

    [[nodiscard]] std::string RecordingDir() const;  // Recording::Open takes it
};

// Records RUN into DIR (made empty first): the update run on the sample appliance with its boot
// device served through the recorder. Throws std::runtime_error when the run does not end as it
// should. Recordings are made one at a time: a global sync() of another process adds flushes.
RecordedRun Record(faultmatrix::RunKind run, const std::string& dir);
// A recording made by Record(); throws std::runtime_error when DIR holds none.
[[nodiscard]] RecordedRun Load(const std::string& dir);

// The distinct states of a recorded run (each materialized once to compare the images; SCRATCH is
// a folder for that).
[[nodiscard]] std::vector<CrashState> States(const RecordedRun& rec, const Sampling& sampling,
                                             const std::string& scratch);

// The states file of a recorded run: one line per state, in order (its number from 1, epoch, kind,
// variant, cut, the epoch's writes, the kept writes as ranges), under a header.
[[nodiscard]] std::string StatesTsv(std::span<const CrashState> states);
[[nodiscard]] std::vector<CrashState> ParseStates(const std::string& tsv);

// ---- judging a state ----------------------------------------------------------------------------

// What one state did.
struct Verdict {
    std::string run;
    int id = 0;  // the state's number in the run's states file
    CrashState state;
    int killCall = 0;      // the call at which the crashed appliance's run was killed (0: none)
    std::string fsck;      // "0", "1 repaired", "4 RUN fsck MANUALLY: <first problem>"
    std::string bootSet;   // on the crashed appliance, after the repair
    std::string lost;      // "-" or what was lost
    std::string next;      // "ok" or what the next run did wrong
    bool held = false;
    std::string why;       // the shortfalls, "-" when it held
    double seconds = 0;

    // One TSV line (without newline): the columns of Header().
    [[nodiscard]] std::string Row() const;
    [[nodiscard]] static std::string Header();
};

// The result of `e2fsck -fp` on an image file (repaired in place).
struct FsckResult {
    int exit = 0;
    std::string output;
    [[nodiscard]] bool Repaired() const { return exit < 4; }
    // "0", "1 repaired", "4 <the line saying why>"
    [[nodiscard]] std::string Summary() const;
};
[[nodiscard]] FsckResult Fsck(const std::string& image);

// Judges STATE (number ID) of the recorded run. VERBOSE prints the crashed run's log and output
// and the details of the checks on standard error.
[[nodiscard]] Verdict Judge(const RecordedRun& rec, int id, const CrashState& state,
                            bool verbose = false);

}  // namespace powerloss
