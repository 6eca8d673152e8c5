// The power-loss engine (powerloss.h): the states of a recorded device, the recordings of the
// update runs, and the judgement of one state on a crashed appliance.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/unique_fd.h"
#include "powerloss.h"
#include "testbed/appliance.h"
#include "update_bench.h"

namespace powerloss {
namespace {

namespace fs = std::filesystem;
using faultmatrix::RunKind;
using testbed::WriteCall;

// The names from kRecordingFolder down are the layout of a recording's folder: Record writes them,
// Load and Judge read them back. Renaming one makes recordings already on disk unreadable.
constexpr const char* kDevice = "vexoboot2";
constexpr const char* kRecordingFolder = "device";
constexpr const char* kCallsFile = "calls.tsv";
constexpr const char* kMetaFile = "run";
constexpr const char* kReleaseChecksumFile = "release-checksum.vexo";

// Load compares a reading of this clock with the times of the recorded ops, so both must stay on
// CLOCK_MONOTONIC. 2 s and 5 ns give 2000000005.
std::uint64_t MonotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

bool IsFlush(const Op& op) {
    return op.kind == Op::Kind::kFlush;
}

// The fields of a tab-separated line.
std::vector<std::string> Fields(const std::string& line) {
    // Empty fields are kept and n tabs give n + 1 fields: "a", tab, tab, "b" yields "a", "" and
    // "b". ParseStates relies on this when it counts its columns.
    std::vector<std::string> f;
    std::size_t from = 0;
    for (;;) {
        const auto tab = line.find('\t', from);
        f.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
        if (tab == std::string::npos) return f;
        from = tab + 1;
    }
}

// Takes the whole of S or throws. from_chars stops at the first character it cannot use, so "12x"
// ends short of the text's end and is refused, as are an empty text and a value too large for T.
template <typename T>
T Number(std::string_view s) {
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        throw std::runtime_error("power-loss engine: bad number '" + std::string(s) + "'");
    return v;
}

// Inside the appliance: unmounts every mount of the install device, none of them lazily (a lazy
// unmount would write the killed run's cached blocks over the state later). 0, or 1 when one stays.
int UnmountInstallDevice() {
    // Mounts can be stacked or nested, so one pass may not free them all. The table is read afresh
    // each round, and 0 is returned only once a reading shows no mount of the device.
    for (int round = 0; round < 8; ++round) {
        std::ifstream mounts("/proc/self/mounts");
        std::vector<std::string> points;
        for (std::string source, point, rest; mounts >> source >> point && std::getline(mounts, rest);)
            if (source == faultmatrix::kInstallDevice) points.push_back(point);
        if (points.empty()) return 0;
        // The last mount goes first, because a mount made inside another keeps the outer one busy.
        // A failed umount2 needs no handling here: the next round finds the mount again.
        for (auto it = points.rbegin(); it != points.rend(); ++it) (void)::umount2(it->c_str(), 0);
    }
    return 1;
}

// Replaces the content of the crashed appliance's install device with IMAGE: its mounts go, the
// image is written over the device's backing file, and the blocks the kernel cached go too.
// Returns what went wrong, "" when it worked.
std::string PutImage(testbed::Appliance& app, const std::string& image) {
    // This has to come before the image is written: a file system still mounted could write its
    // own blocks over the new content.
    const testbed::RunResult r = app.RunBody(UnmountInstallDevice);
    if (r.exitCode() != 0) return "the install device stays mounted";
    const vexo::UniqueFd in(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    const vexo::UniqueFd out(::open(app.BootImage(2).c_str(), O_WRONLY | O_CLOEXEC));
    if (!in || !out) return "cannot open the state's image or the device's";
    std::vector<char> buf(1u << 20);
    for (;;) {
        const ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) return "cannot read the state's image";
        if (n == 0) break;
        // write may take fewer bytes than asked. If 300 KiB of a 1 MiB block are taken, the next
        // turn sends the rest from there.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
            if (w <= 0) return "cannot write the device's image";
            done += w;
        }
    }
    if (::fsync(out.get()) != 0) return "cannot flush the device's image";
    // The loop device caches blocks above its backing file. Without BLKFLSBUF a later read through
    // the device could still return content from before the image was replaced.
    const std::string loop = "/dev/loop" + std::to_string(app.LoopNumber(2));
    const vexo::UniqueFd dev(::open(loop.c_str(), O_RDONLY | O_CLOEXEC));
    if (!dev || ::ioctl(dev.get(), BLKFLSBUF, 0) != 0) return "cannot drop the cached blocks of " + loop;
    return "";
}

// The writes of the epoch that STATE keeps: how many of how many, and for a subset their positions
// (from 1); "-" at a flush, which keeps all before it and none after.
std::string KeptInEpoch(const CrashState& s) {
    // A prefix reads "3/5", a subset "3/5: 1 2 5". The positions of a prefix are left out because
    // they are simply 1 to keptInEpoch.
    if (s.kind == StateKind::kFlush) return "-";
    std::string text = std::to_string(s.keptInEpoch) + "/" + std::to_string(s.epochWrites);
    if (s.kind != StateKind::kSubset) return text;
    text += ":";
    for (const std::size_t pos : s.positions) text += " " + std::to_string(pos);
    return text;
}

}  // namespace

// These words go into the state table, and ParseStates accepts exactly these three, so the two
// must change together.
const char* Name(StateKind kind) {
    switch (kind) {
        case StateKind::kFlush: return "flush";
        case StateKind::kPrefix: return "prefix";
        case StateKind::kSubset: return "subset";
    }
    return "?";
}

// Gives labels such as "flush 2", "prefix 2+3/5" and "subset 2#1 (3/5)". The variant tells apart
// two draws of the same size from one epoch.
std::string CrashState::Label() const {
    const std::string e = std::to_string(epoch);
    switch (kind) {
        case StateKind::kFlush: return "flush " + e;
        case StateKind::kPrefix:
            return "prefix " + e + "+" + std::to_string(keptInEpoch) + "/" +
                   std::to_string(epochWrites);
        case StateKind::kSubset:
            return "subset " + e + "#" + std::to_string(variant) + " (" +
                   std::to_string(keptInEpoch) + "/" + std::to_string(epochWrites) + ")";
    }
    return "?";
}

// Builds the contents a power cut can leave. Writes before FIRST are kept in each state; after
// that every flush closes an epoch and makes its writes durable for the later ones. For write 0,
// write 1, flush 2, write 3 and FIRST 0 the states are: nothing, write 0, some draws from 0 and 1,
// both at the flush, then both with write 3. The kept op indices rise.
std::vector<CrashState> EnumerateStates(std::span<const Op> ops, std::size_t first,
                                        const Sampling& sampling) {
    // A FIRST past the end is clamped; the result is then the single state that keeps every write.
    first = std::min(first, ops.size());
    std::vector<std::size_t> durable;  // the writes up to the epoch's start
    for (std::size_t i = 0; i < first; ++i)
        if (!IsFlush(ops[i])) durable.push_back(i);
    std::vector<CrashState> states;
    states.push_back({.epoch = 0, .kind = StateKind::kFlush, .kept = durable});
    std::uint64_t epochNs = 0;  // when the epoch began (0: with the run)
    for (std::size_t i = first, epoch = 0;; ++epoch) {
        std::vector<std::size_t> writes;
        for (; i < ops.size() && !IsFlush(ops[i]); ++i) writes.push_back(i);
        // True when the ops ran out, false when the loop stopped at a flush. The last epoch has no
        // flush that would make it durable.
        const bool ended = i >= ops.size();
        // Adds one state: the durable writes plus KEPT. As KEPT is in op order, the cut ends up at
        // the time of its last write; with nothing kept it stays at the epoch's start. Positions
        // count from 1 within the epoch: of writes at ops 7, 8 and 10, keeping 7 and 10 gives 1
        // and 3.
        auto state = [&](StateKind kind, int variant, std::span<const std::size_t> kept) {
            CrashState s{.epoch = static_cast<int>(epoch), .kind = kind, .variant = variant,
                         .kept = durable, .cutNs = epochNs, .epochWrites = writes.size(),
                         .keptInEpoch = kept.size()};
            for (const std::size_t k : kept) {
                s.kept.push_back(k);
                s.cutNs = ops[k].ns;
                s.positions.push_back(static_cast<std::size_t>(
                    std::ranges::find(writes, k) - writes.begin() + 1));
            }
            states.push_back(std::move(s));
        };
        // A whole epoch is the next flush's state; the writes after the last flush are whole only
        // as a prefix.
        const std::size_t prefixes = ended ? writes.size() : writes.size() - std::min<std::size_t>(writes.size(), 1);
        // Five writes before a flush give the prefixes 1 to 4, five at the end of the ops give 1
        // to 5. An empty epoch gives none; the min above keeps the unsigned difference from
        // wrapping.
        for (std::size_t p = 1; p <= prefixes; ++p)
            state(StateKind::kPrefix, static_cast<int>(p), std::span(writes).first(p));
        if (writes.size() >= 2) {
            // Seeding by epoch makes the draws repeatable and independent of how many writes other
            // epochs hold. One bit decides on each write, so a draw may keep all, none or just a
            // prefix; States drops such repeats through Distinct.
            std::mt19937_64 rng(sampling.seed * 1000003ULL + epoch);
            for (int v = 1; v <= sampling.subsetsPerEpoch; ++v) {
                std::vector<std::size_t> kept;
                for (const std::size_t w : writes)
                    if (rng() & 1U) kept.push_back(w);
                state(StateKind::kSubset, v, kept);
            }
        }
        if (ended) break;
        // The epoch's writes join the durable ones only here, since the states above are those in
        // which the flush had not finished.
        durable.insert(durable.end(), writes.begin(), writes.end());
        epochNs = ops[i].ns;
        states.push_back({.epoch = static_cast<int>(epoch) + 1, .kind = StateKind::kFlush,
                          .kept = durable, .cutNs = epochNs});
        ++i;
    }
    return states;
}

// Keeps the first state of each key and leaves the order alone, so an earlier flush state wins
// over a later subset with the same content.
std::vector<CrashState> Distinct(std::vector<CrashState> states,
                                 const std::function<std::string(const CrashState&)>& key) {
    std::set<std::string> seen;
    std::erase_if(states, [&](const CrashState& s) { return !seen.insert(key(s)).second; });
    return states;
}

// The first recorded call after the cut is where the replay must die: the calls before it had been
// made when the power went. CALLS must be in time order. A cut at 50 with calls at 10, 40 and 70
// gives the index of the third; 0 means that no call came after the cut.
int KillCall(std::span<const WriteCall> calls, const CrashState& state) {
    for (const WriteCall& c : calls)
        if (c.ns > state.cutNs) return c.index;
    return 0;
}

// Each unbroken row of switch calls opens a window from its first call to the first flush after
// its last, because until then its writes may not be on the device. Calls at 100 and 120 and a
// flush at 150 make cuts from 100 to 150 count as inside, both ends included.
bool InsideSwitch(std::span<const Op> ops, std::span<const WriteCall> calls,
                  const CrashState& state) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (!faultmatrix::IsSwitchCall(calls[i])) continue;
        const std::uint64_t from = calls[i].ns;
        while (i + 1 < calls.size() && faultmatrix::IsSwitchCall(calls[i + 1])) ++i;
        const std::uint64_t last = calls[i].ns;
        // Without a later flush the window stays open to the end of time.
        std::uint64_t to = UINT64_MAX;
        for (const Op& op : ops) {
            if (IsFlush(op) && op.ns > last) {
                to = op.ns;
                break;
            }
        }
        if (state.cutNs >= from && state.cutNs <= to) return true;
    }
    return false;
}

// A running 64-bit hash, xor then multiply for each byte, so the order of the bytes counts; the
// multiplication wraps as unsigned arithmetic does. It serves to tell images apart and is not
// cryptographic. A file that cannot be opened or read gives "".
std::string FileDigest(const std::string& path) {
    const vexo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    std::uint64_t h = 1469598103934665603ULL;
    std::vector<unsigned char> buf(1u << 20);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) return "";
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) h = (h ^ buf[static_cast<std::size_t>(i)]) * 1099511628211ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// Folds neighbours into ranges: 0 1 2 5 7 8 becomes "0-2,5,7-8". An empty list becomes "-", so the
// table never has an empty field here.
std::string FormatIndices(std::span<const std::size_t> indices) {
    std::string text;
    for (std::size_t i = 0; i < indices.size();) {
        std::size_t j = i;
        while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1) ++j;
        if (!text.empty()) text += ',';
        text += std::to_string(indices[i]);
        if (j > i) text += "-" + std::to_string(indices[j]);
        i = j + 1;
    }
    return text.empty() ? "-" : text;
}

// The reverse of FormatIndices: "0-2,5" gives 0 1 2 5. A single number is a range with equal ends;
// a part that is not a number, or a range that runs backwards, throws.
std::vector<std::size_t> ParseIndices(std::string_view text) {
    std::vector<std::size_t> out;
    if (text == "-") return out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view range = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto dash = range.find('-');
        const auto lo = Number<std::size_t>(range.substr(0, dash));
        const auto hi = dash == std::string_view::npos ? lo : Number<std::size_t>(range.substr(dash + 1));
        if (hi < lo) throw std::runtime_error("power-loss engine: bad range '" + std::string(range) + "'");
        for (std::size_t i = lo; i <= hi; ++i) out.push_back(i);
    }
    return out;
}

// ---- recordings ---------------------------------------------------------------------------------

std::string RecordedRun::RecordingDir() const {
    return dir + "/" + kRecordingFolder;
}

// Runs the update once to its end, with the device recorded, and leaves a folder that Load can
// open. Whatever DIR held before is removed first.
RecordedRun Record(RunKind run, const std::string& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    std::string recording;
    std::uint64_t startNs = 0;
    std::vector<WriteCall> calls;
    {
        faultmatrix::Bench b(run, [](testbed::Options& o) { o.recordDevices = {kDevice}; });
        recording = b.app->RecordingDir(kDevice);
        testbed::FaultInjector faults;
        faults.IgnorePrefix("/var/testbed/");
        testbed::Trap trap({.emulator = b.emu.get(), .answerSleeps = true, .faults = &faults});
        // Taken after the bench is built, so that Load counts the writes of the set-up as starting
        // content and not as part of the run.
        startNs = MonotonicNs();
        const testbed::RunResult r = b.Update(&trap);
        // A restore run is expected to end with 21, the others with 0. Any other status throws
        // before the calls are written, as the states would come from a run that went wrong.
        const int expected = run == RunKind::kRestore ? 21 : 0;
        if (r.exitCode() != expected)
            throw std::runtime_error(std::string("power-loss engine: the recorded ") +
                                     faultmatrix::Name(run) + " run ended with " +
                                     std::to_string(r.exitCode()) + ", not " +
                                     std::to_string(expected) + "\n" + r.out + r.err);
        calls = faults.Calls();
        if (!faults.WriteTsv(dir + "/" + kCallsFile) ||
            !testbed::WriteWholeFile(dir + "/" + kReleaseChecksumFile, b.ReleaseChecksum()))
            throw std::runtime_error("power-loss engine: cannot write into " + dir);
    }
    // The appliance is gone; its recording stays, and moves in with the calls.
    fs::rename(recording, dir + "/" + kRecordingFolder, ec);
    // rename cannot cross file systems, so the folder is copied instead. A failing copy throws; a
    // failure to remove the source afterwards does not.
    if (ec) {
        fs::copy(recording, dir + "/" + kRecordingFolder, fs::copy_options::recursive);
        fs::remove_all(recording, ec);
    }
    // Written last, because Load asks for this file first: a folder whose recording broke off
    // earlier is refused.
    if (!testbed::WriteWholeFile(dir + "/" + kMetaFile, std::string(faultmatrix::Name(run)) + "\n" +
                                                             std::to_string(startNs) + "\n"))
        throw std::runtime_error("power-loss engine: cannot write " + dir + "/" + kMetaFile);
    return Load(dir);
}

RecordedRun Load(const std::string& dir) {
    std::istringstream meta(testbed::ReadWholeFile(dir + "/" + kMetaFile));
    std::string name, start;
    if (!(meta >> name >> start)) throw std::runtime_error("power-loss engine: no recording in " + dir);
    const auto run = faultmatrix::ParseRun(name);
    if (!run) throw std::runtime_error("power-loss engine: unknown run '" + name + "' in " + dir);
    RecordedRun rec{.run = *run, .dir = dir};
    rec.calls = faultmatrix::ParseCalls(testbed::ReadWholeFile(dir + "/" + kCallsFile));
    if (rec.calls.empty()) throw std::runtime_error("power-loss engine: no calls in " + dir);
    const auto startNs = Number<std::uint64_t>(start);
    const testbed::blockrec::Recording recording =
        testbed::blockrec::Recording::Open(rec.RecordingDir());
    const std::vector<Op>& ops = recording.Ops();
    // Splits the ops at the start of the run: with a start of 500 and ops at 300, 450 and 520 this
    // is 2. If no op came later it equals the number of ops.
    rec.firstOp = static_cast<std::size_t>(
        std::ranges::find_if(ops, [startNs](const Op& op) { return op.ns >= startNs; }) -
        ops.begin());
    return rec;
}

// Two states count as one when their images have the same digest, for example when the extra write
// repeats what was already there. All images go through one scratch file, so the disk holds one at
// a time, while the time grows with the number of states.
std::vector<CrashState> States(const RecordedRun& rec, const Sampling& sampling,
                               const std::string& scratch) {
    const testbed::blockrec::Recording recording =
        testbed::blockrec::Recording::Open(rec.RecordingDir());
    const std::string image = scratch + "/digest.img";
    return Distinct(EnumerateStates(recording.Ops(), rec.firstOp, sampling),
                    [&](const CrashState& s) {
                        std::error_code ec;
                        fs::remove(image, ec);
                        recording.Materialize(image, s.kept);
                        return FileDigest(image);
                    });
}

// The first column is the state's place in the list, from 1. ParseStates does not carry it into
// the state, so afterwards only the order of the rows tells which is which.
std::string StatesTsv(std::span<const CrashState> states) {
    std::string tsv = "state\tepoch\tkind\tvariant\tcut ns\tepoch writes\tpositions\tkept\n";
    int id = 0;
    for (const CrashState& s : states)
        tsv += std::to_string(++id) + "\t" + std::to_string(s.epoch) + "\t" + Name(s.kind) + "\t" +
               std::to_string(s.variant) + "\t" + std::to_string(s.cutNs) + "\t" +
               std::to_string(s.epochWrites) + "\t" + FormatIndices(s.positions) + "\t" +
               FormatIndices(s.kept) + "\n";
    return tsv;
}

std::vector<CrashState> ParseStates(const std::string& tsv) {
    std::vector<CrashState> states;
    std::istringstream in(tsv);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const std::vector<std::string> f = Fields(line);
        if (f.size() != 8) throw std::runtime_error("power-loss engine: bad state line '" + line + "'");
        CrashState s;
        s.epoch = Number<int>(f[1]);
        if (f[2] == "flush")
            s.kind = StateKind::kFlush;
        else if (f[2] == "prefix")
            s.kind = StateKind::kPrefix;
        else if (f[2] == "subset")
            s.kind = StateKind::kSubset;
        else
            throw std::runtime_error("power-loss engine: bad state kind '" + f[2] + "'");
        s.variant = Number<int>(f[3]);
        s.cutNs = Number<std::uint64_t>(f[4]);
        s.epochWrites = Number<std::size_t>(f[5]);
        s.positions = ParseIndices(f[6]);
        // This has no column of its own: EnumerateStates fills the count and the positions from
        // the same list, so their number gives it back.
        s.keptInEpoch = s.positions.size();
        s.kept = ParseIndices(f[7]);
        states.push_back(std::move(s));
    }
    return states;
}

// ---- judging -----------------------------------------------------------------------------------

std::string FsckResult::Summary() const {
    // Exit 0 gives "0", 1 to 3 give for example "1 repaired", and from 4 on the problems follow,
    // as in "4 Unattached inode 12; RUN fsck MANUALLY".
    if (exit == 0) return "0";
    std::string why;
    if (exit >= 4) {
        // The problems e2fsck names ("<image>: Unattached inode 12"), without its closing advice.
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            const auto colon = line.find(": ");
            if (colon == std::string::npos) continue;
            const std::string text = line.substr(colon + 2);
            if (text.empty() || text.starts_with("UNEXPECTED INCONSISTENCY")) continue;
            if (!why.empty()) why += "; ";
            why += text;
            // Checked after the text is added, so the last problem is never cut in two and the
            // summary can pass 160 characters.
            if (why.size() > 160) break;
        }
        if (!why.empty()) why += "; ";
        why += "RUN fsck MANUALLY";
    }
    return std::to_string(exit) + " " + (exit < 4 ? "repaired" : why);
}

// Changes IMAGE: -p repairs what needs no decision, and -f checks even a file system marked as
// clean. Judge later puts this repaired image on the device.
FsckResult Fsck(const std::string& image) {
    FsckResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("power-loss engine: no pipe");
    vexo::UniqueFd readEnd(fds[0]);
    vexo::UniqueFd writeEnd(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("power-loss engine: cannot start e2fsck");
    if (pid == 0) {
        ::dup2(writeEnd.get(), 1);
        ::dup2(writeEnd.get(), 2);
        const char* argv[] = {"e2fsck", "-fp", image.c_str(), nullptr};
        // With E2FSCK_CONFIG at /dev/null the settings of the host's e2fsck.conf cannot change the
        // outcome.
        const char* envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "E2FSCK_CONFIG=/dev/null",
                              nullptr};
        ::execvpe(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        ::_exit(8);
    }
    // The parent must close its own write end, or the read below would never see the end of the
    // output.
    writeEnd = vexo::UniqueFd(-1);
    char buf[4096];
    // The output is read to its end before the wait: a child facing a full pipe blocks, and would
    // then never exit.
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;)
        result.output.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as 8, the value the child also returns when exec fails, so Summary
    // reports neither as repaired.
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 8;
    return result;
}

// The columns stand in the order in which Row writes them; the two must change together.
std::string Verdict::Header() {
    return "run\tstate\tepoch\tstate kind\twrites kept\tkill call\tfsck result\tboot set after\t"
           "lost files\tnext run\tverdict\twhy\tseconds";
}

std::string Verdict::Row() const {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", seconds);
    using faultmatrix::CleanFields;
    return run + '\t' + std::to_string(id) + '\t' + std::to_string(state.epoch) + '\t' +
           Name(state.kind) + '\t' + KeptInEpoch(state) + '\t' + std::to_string(killCall) + '\t' +
           CleanFields(fsck) + '\t' + CleanFields(bootSet) + '\t' + CleanFields(lost) + '\t' +
           CleanFields(next) + '\t' + (held ? "held" : "short") + '\t' + CleanFields(why) + '\t' +
           secs;
}

// Replays the cut on a fresh appliance: the state's image is built and repaired, the run is
// repeated from the recorded start and killed at the matching call, the image is swapped in, and
// what is left is judged. Findings gather in WHY and make the verdict "short"; a failure of the
// engine itself, such as an image that cannot be put in place, throws.
Verdict Judge(const RecordedRun& rec, int id, const CrashState& state, bool verbose) {
    const auto start = std::chrono::steady_clock::now();
    Verdict v{.run = faultmatrix::Name(rec.run), .id = id, .state = state};
    std::string why;
    const testbed::blockrec::Recording recording =
        testbed::blockrec::Recording::Open(rec.RecordingDir());

    // The state's image, repaired as a boot would.
    const std::string work = testbed::ScratchDir("powerloss-state");
    const std::string image = work + "/state.img";
    recording.Materialize(image, state.kept);
    const FsckResult fsck = Fsck(image);
    v.fsck = fsck.Summary();
    if (verbose) std::fprintf(stderr, "---- e2fsck -fp ----\n%s", fsck.output.c_str());
    // Judging goes on after this finding, so the verdict also tells what the later steps saw.
    if (!fsck.Repaired()) faultmatrix::Add(why, "e2fsck -fp cannot repair the boot partition");

    // The crashed appliance: the twin of the recorded one (its release's checksum file and boot
    // device as the run began), and the run again, killed where the power went.
    faultmatrix::Bench b(rec.run);
    {
        // The starting image keeps the writes before firstOp, the same set that EnumerateStates
        // takes as durable from the outset.
        std::vector<std::size_t> base;
        for (std::size_t i = 0; i < rec.firstOp; ++i)
            if (!IsFlush(recording.Ops()[i])) base.push_back(i);
        const std::string startImage = work + "/start.img";
        recording.Materialize(startImage, base);
        b.Adopt(testbed::ReadWholeFile(rec.dir + "/" + kReleaseChecksumFile),
                [&startImage](testbed::Appliance& app) {
                    if (const std::string failed = PutImage(app, startImage); !failed.empty())
                        throw std::runtime_error("power-loss engine: " + failed);
                });
    }
    v.killCall = KillCall(rec.calls, state);
    {
        testbed::FaultInjector faults;
        faults.IgnorePrefix("/var/testbed/");
        // Without a kill call the cut lies after the last recorded call: the run goes to its end
        // and only the device's content is replaced.
        if (v.killCall > 0) faults.KillAtCall(v.killCall);
        testbed::Trap trap({.emulator = b.emu.get(), .answerSleeps = true, .faults = &faults});
        const testbed::RunResult r = b.Update(&trap);
        const std::vector<WriteCall> calls = faults.Calls();
        if (v.killCall > 0) {
            // Calls count from 1, the list from 0. The replay stands for the recorded run only if
            // the same call comes at the same place; otherwise the appliance's other files would
            // belong to a different moment than the device image, which is reported as drift.
            const auto at = static_cast<std::size_t>(v.killCall) - 1;
            const WriteCall& expected = rec.calls[at];
            if (!faults.Fired())
                faultmatrix::Add(why, "drift: call " + std::to_string(v.killCall) + " never came");
            else if (calls.size() <= at ||
                     faultmatrix::CallSite(calls[at]) != faultmatrix::CallSite(expected))
                faultmatrix::Add(why, "drift: call " + std::to_string(v.killCall) + " was not " +
                                          faultmatrix::CallSite(expected));
        }
        if (verbose) {
            std::fprintf(stderr, "---- the crashed run, killed at call %d ----\n", v.killCall);
            for (const testbed::LogLine& l : b.app->Logs())
                std::fprintf(stderr, "  %s: %s\n", l.tag.c_str(), l.text.c_str());
            std::fprintf(stderr, "---- output ----\n%s%s----\n", r.out.c_str(), r.err.c_str());
            b.app->ClearLogs();
        }
    }
    b.StopMisreading();
    // The replay left its own writes on the device. They give way to the state's image, which has
    // to happen after the run has ended and before anything is judged.
    if (const std::string failed = PutImage(*b.app, image); !failed.empty())
        throw std::runtime_error("power-loss engine: " + failed);
    std::error_code ec;
    fs::remove_all(work, ec);

    // The cut is judged before the next run, because that run may change the very files in
    // question.
    const faultmatrix::CutJudgement cut =
        faultmatrix::JudgeAfterCut(b, InsideSwitch(recording.Ops(), rec.calls, state));
    v.bootSet = cut.bootSet;
    v.lost = cut.lost;
    if (!cut.why.empty()) faultmatrix::Add(why, cut.why);
    const std::string next = faultmatrix::NextRun(b);
    v.next = next.empty() ? "ok" : next;
    if (!next.empty()) faultmatrix::Add(why, "next run: " + next);
    v.held = why.empty();
    v.why = why.empty() ? "-" : why;
    v.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return v;
}

}  // namespace powerloss
