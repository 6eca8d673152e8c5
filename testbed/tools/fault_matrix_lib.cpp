// The fault matrix of an update run (fault_matrix.h): the sample appliance of each run, the counted
// run, the points, and the checks after a faulted run and after the run that follows it.
#include "fault_matrix.h"
#include "update_bench.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "hardware/cksum.h"
#include "testbed/appliance.h"
#include "testbed/sample_appliance.h"
#include "testbed/sas.h"

namespace faultmatrix {
namespace {

using testbed::WriteCall;

// Judges nonzero statuses only: RunPoint handles 0 before it asks. The range adds 5 to 20 to the
// listed values, so 4 and 22, for example, are refused.
bool AllowedStatus(int e) {
    static const std::set<int> kAllowed = {1, 2, 3, 15, 16, 19, 21, 26, 56, 57, 58, 61, 66, 255};
    return kAllowed.contains(e) || (e >= 5 && e <= 20);
}

}  // namespace

// The match is exact and case-sensitive, and the index found becomes the enum value. RunKind and
// kRunNames must therefore keep the same order, and the bound of 3 must follow their length;
// Name() relies on the same pairing.
std::optional<RunKind> ParseRun(std::string_view name) {
    for (int i = 0; i < 3; ++i)
        if (name == kRunNames[i]) return static_cast<RunKind>(i);
    return std::nullopt;
}

const char* Name(RunKind run) {
    return kRunNames[static_cast<int>(run)];
}

// 0 is a valid answer, not a failure: RunPoint takes it as "kill at the call" instead of "fail
// with an errno". Test for an unknown name with < 0.
int FaultErrno(std::string_view fault) {
    if (fault == "EIO") return EIO;
    if (fault == "ENOSPC") return ENOSPC;
    if (fault == "EROFS") return EROFS;
    if (fault == "KILL") return 0;
    return -1;
}

std::vector<WriteCall> CountRun(RunKind run) {
    Bench b(run);
    testbed::FaultInjector faults;
    // RunPoint ignores the same prefix. The two must stay alike, because a call's number is its
    // place among the recorded calls and a point is addressed by that number alone.
    faults.IgnorePrefix("/var/testbed/");
    // The trap holds a pointer to faults, so faults is declared first and destroyed last.
    testbed::Trap trap({.emulator = b.emu.get(), .answerSleeps = true, .faults = &faults});
    const testbed::RunResult r = b.Update(&trap);
    // The restore run counts as good only when it ends with 21; the other two must end with 0. Any
    // other ending throws, so no points are derived from a run that went wrong.
    const int expected = run == RunKind::kRestore ? 21 : 0;
    if (r.exitCode() != expected)
        throw std::runtime_error(std::string("fault matrix: the counted ") + Name(run) +
                                 " run ended with " + std::to_string(r.exitCode()) + ", not " +
                                 std::to_string(expected) + "\n" + r.out + r.err);
    return faults.Calls();
}

std::vector<std::string> FaultsFor(const WriteCall& c) {
    static const std::set<std::string> kOpens = {"open", "openat", "creat"};
    static const std::set<std::string> kWriteOrCreate = {
        "open",      "openat",          "creat",    "write",   "pwrite64", "writev",   "ftruncate",
        "fsync",     "fdatasync",       "mkdir",    "mkdirat", "link",     "linkat",   "symlink",
        "symlinkat", "copy_file_range", "sendfile", "rename",  "renameat", "renameat2"};
    // EIO comes first and KILL last, with the others between them. An openat gets all four faults,
    // a write gets EIO, ENOSPC and KILL, and an unlink gets just EIO and KILL.
    std::vector<std::string> f = {"EIO"};
    if (kWriteOrCreate.contains(c.call)) f.push_back("ENOSPC");
    if (kOpens.contains(c.call)) f.push_back("EROFS");
    f.push_back("KILL");
    return f;
}

// Walks the calls in series [i, j) and returns their index values, which the count command uses as
// numbers from 1 into the same list.
std::vector<int> SampledCalls(const std::vector<WriteCall>& calls) {
    static const std::set<std::string> kWrites = {"write", "pwrite64", "writev", "copy_file_range",
                                                  "sendfile"};
    std::vector<int> out;
    for (std::size_t i = 0; i < calls.size();) {
        // Starting at i + 1 makes a call that is no write a series of its own and guarantees
        // progress. Within a series the call names may differ (a write followed by a pwrite64), as
        // long as program and path stay equal.
        std::size_t j = i + 1;
        if (kWrites.contains(calls[i].call)) {
            while (j < calls.size() && kWrites.contains(calls[j].call) &&
                   calls[j].program == calls[i].program && calls[j].path == calls[i].path)
                ++j;
        }
        const std::size_t len = j - i;
        if (len <= 3) {
            for (std::size_t k = i; k < j; ++k) out.push_back(calls[k].index);
        } else {
            out.push_back(calls[i].index);
            // With len at least 4 the three picks are distinct. A series of 10 starting at
            // position 4 has j = 14 and yields positions 4, 9 and 13.
            out.push_back(calls[i + len / 2].index);
            out.push_back(calls[j - 1].index);
        }
        i = j;
    }
    return out;
}

std::string CallSite(const WriteCall& c) {
    // The copies of the release's files (and their temporary forms) are one site per folder: a
    // folder's files are removed in the order the folder lists them, which differs between file
    // systems.
    static const char* kReleaseFiles[] = {
        "zImage",  "rd.gz",    "grub_cksum.vexo", "checksum.vexo",  "VERSION",
        "updater", "hda1.tgz", "bios.ROM",        "amifldrv_mod.o", "afulnx_64"};
    std::string path = c.path;
    if (const auto slash = path.rfind('/'); slash != std::string::npos) {
        const std::string name = path.substr(slash + 1);
        for (const char* f : kReleaseFiles) {
            if (name == f) path = path.substr(0, slash + 1) + "*";
            if (name == std::string(".") + f + ".updt-tmp")
                path = path.substr(0, slash + 1) + ".*.updt-tmp";
        }
    }
    // A whole group of digits gives one "#", so numbers of different length still compare equal:
    // both "/tmp/x7" and "/tmp/x123" become "/tmp/x#".
    std::string p;
    bool digits = false;
    for (char ch : path) {
        if (std::isdigit(static_cast<unsigned char>(ch))) {
            if (!digits) p += '#';
            digits = true;
        } else {
            p += ch;
            digits = false;
        }
    }
    return c.program + " " + c.call + " " + p;
}

std::string Outcome::Header() {
    return "run\tN\tprocess\tcall\tpath\tfault\texit\tboot set after\tlost files\tnext run\theld\t"
           "why\tseconds";
}

// The fields must stay in the order of Header(), thirteen in each; a column added to one has to be
// added to the other.
std::string Outcome::Row() const {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", seconds);
    return run + '\t' + std::to_string(n) + '\t' + CleanFields(program) + '\t' + call + '\t' +
           CleanFields(path) + '\t' + fault + '\t' + exit + '\t' + CleanFields(bootSet) + '\t' +
           CleanFields(lost) + '\t' + CleanFields(next) + '\t' + (held ? "yes" : "no") + '\t' +
           CleanFields(why) + '\t' + secs;
}

// Builds a fresh bench, runs the update with the fault at call N, checks what is left, then runs
// the update again on the same bench. Shortfalls don't stop the point: each is added to one text,
// so a row can report several. An unknown fault name throws.
Outcome RunPoint(RunKind run, int n, const std::string& fault, const WriteCall& expected) {
    const auto start = std::chrono::steady_clock::now();
    Outcome o;
    o.run = Name(run);
    o.n = n;
    o.program = expected.program;
    o.call = expected.call;
    o.path = expected.path;
    o.fault = fault;
    std::string why;
    auto shortfall = [&why](const std::string& s) { Add(why, s); };

    const bool timing = std::getenv("FAULT_MATRIX_VERBOSE") != nullptr;
    auto phase = [&](const char* what) {
        if (timing)
            std::fprintf(
                stderr, "%6.2f s %s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                what);
    };
    Bench b(run);
    phase("appliance");
    const int err = FaultErrno(fault);
    if (err < 0) throw std::invalid_argument("fault matrix: unknown fault " + fault);

    // ---- the faulted run ----
    testbed::RunResult r;
    bool fired = false;
    WriteCall at;
    {
        // The inner scope ends the trap and the injector before the checks, so neither they nor
        // the following run meet the fault. Whatever is needed later is copied out to r, fired and
        // at.
        testbed::FaultInjector faults;
        faults.IgnorePrefix("/var/testbed/");
        if (err == 0)
            faults.KillAtCall(n);
        else
            faults.FailCall(n, err);
        testbed::Trap trap({.emulator = b.emu.get(), .answerSleeps = true, .faults = &faults});
        r = b.Update(&trap);
        fired = faults.Fired();
        const std::vector<WriteCall> calls = faults.Calls();
        // A run that ended before call N leaves this empty; the drift check below then goes by
        // fired and doesn't look at it.
        if (static_cast<int>(calls.size()) >= n) at = calls[static_cast<std::size_t>(n) - 1];
    }
    phase("faulted run");
    if (timing) {
        // The replay's details: the faulted run's system log and output.
        std::fprintf(stderr, "---- system log of the faulted run ----\n");
        for (const testbed::LogLine& l : b.app->Logs())
            std::fprintf(stderr, "  %s: %s\n", l.tag.c_str(), l.text.c_str());
        std::fprintf(stderr, "---- output ----\n%s%s----\n", r.out.c_str(), r.err.c_str());
        b.app->ClearLogs();
    }
    // Call sites are compared rather than raw paths, so digits that change from run to run are no
    // drift. Without this check a fault that hit another call would be reported under the expected
    // one.
    if (!fired)
        shortfall("drift: call " + std::to_string(n) + " never came");
    else if (CallSite(at) != CallSite(expected))
        shortfall("drift: call " + std::to_string(n) + " was " + CallSite(at));

    b.StopMisreading();
    const bool killed = r.signal() != 0;
    // The timeout is tested first, so a hung run is reported as "timeout" even if a signal ended
    // it. SIGKILL is accepted for a KILL point only; any other signal, or SIGKILL with an errno
    // fault, is a shortfall.
    if (r.timedOut) {
        o.exit = "timeout";
        shortfall("the run hung");
    } else if (killed) {
        o.exit = "signal " + std::to_string(r.signal());
        if (!(err == 0 && r.signal() == SIGKILL)) shortfall("the run ended by a signal");
    } else {
        o.exit = std::to_string(r.exitCode());
    }

    // The second argument is true only for a kill at a switch call, taken from the counted run's
    // call. An errno fault at the same call doesn't get it.
    const CutJudgement cut = JudgeAfterCut(b, err == 0 && IsSwitchCall(expected));
    const BootState& boot = cut.boot;
    o.bootSet = cut.bootSet;
    o.lost = cut.lost;
    if (!cut.why.empty()) shortfall(cut.why);
    phase("checks");
    if (o.lost != "-") shortfall("lost " + o.lost);

    // An honest exit status.
    const std::string progress = b.Progress();
    // A run that was killed or hung has no exit status of its own to compare with the progress, so
    // both checks are left out for it.
    if (!killed && !r.timedOut) {
        const int e = r.exitCode();
        if (e == 0) {
            if (!boot.isNew || !boot.verifies) shortfall("exit 0 without the whole new set");
            if (progress != "R:0" && progress != "S:0")
                shortfall("exit 0 with progress '" + progress + "'");
        } else {
            if (!AllowedStatus(e)) shortfall("exit status " + std::to_string(e) + " not a run's");
            // An exit status has eight bits, so -1 arrives as 255 and is turned back here. Exit 21
            // requires a progress such as "R:-21": the first character is free and the rest must
            // be ":-21". The size test keeps substr(1) from throwing on an empty progress.
            const std::string value = e == 255 ? "-1" : "-" + std::to_string(e);
            if (progress.size() < 3 || progress.substr(1) != ":" + value)
                shortfall("progress '" + progress + "' does not match exit " + std::to_string(e));
        }
    }

    // ---- the following run, without fault ----
    const std::string next = NextRun(b);
    phase("next run");
    o.next = next.empty() ? "ok" : next;
    if (!next.empty()) shortfall("next run: " + next);

    // Whether the point held depends solely on why being empty, so any new check must report its
    // shortfall before this line.
    o.held = why.empty();
    o.why = why.empty() ? "-" : why;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return o;
}

// Callers take entry n - 1 as call n, so the lines must be in call order without gaps. The first
// line is dropped as the header, and lines with fewer than seven fields are skipped.
std::vector<WriteCall> ParseCalls(const std::string& tsv) {
    std::vector<WriteCall> calls;
    std::istringstream in(tsv);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::size_t from = 0;
        for (;;) {
            const auto tab = line.find('\t', from);
            // Empty fields are kept, so an empty path2 doesn't shift the action into its place.
            // The last field runs to the end of the line.
            f.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        if (f.size() < 7) continue;
        WriteCall c;
        c.index = std::atoi(f[0].c_str());
        c.pid = std::atoi(f[1].c_str());
        c.program = f[2];
        c.call = f[3];
        c.path = f[4];
        c.path2 = f[5];
        c.action = f[6];
        // The time is an optional eighth column; the file written by the count command has seven,
        // and ns then keeps its default.
        if (f.size() > 7) c.ns = std::strtoull(f[7].c_str(), nullptr, 10);
        calls.push_back(std::move(c));
    }
    return calls;
}

}  // namespace faultmatrix
