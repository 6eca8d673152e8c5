// The trap of a run: one seccomp filter with one listener that serves, for the program and
// everything it starts, the SAS emulator's SG_IO calls, the sleeps and the write side of the
// file system, without changing the program.
//
//   sas::Emulator emu(topo);
//   testbed::FaultInjector faults;
//   faults.FailCall(7, ENOSPC);           // or KillAtCall(7), or nothing: count only
//   testbed::Trap trap({.emulator = &emu, .answerSleeps = true, .faults = &faults});
//   testbed::RunOptions ro;
//   trap.Apply(ro);
//   app.Run({"/volume1/upd@te/updater"}, ro);
//   for (const testbed::WriteCall& c : faults.Calls()) ...
//
// One dispatcher thread per run answers the notifications: SG_IO goes to the emulator (continued
// when there is none), the BIOS driver's expansion-unit request on "/dev/bios" gets the model's
// answer (Config::biosEUnit; the node comes from AddBiosNode), a sleep returns 0 at once (so that a
// run never waits out its fixed delays), and a write-side call goes to the fault injector, which
// records it and lets it run, fails it with an errno, or kills the run's process group before it
// takes effect.
//
// A seccomp filter chain has room for one listener only: every trap of a run goes through here.
// Declare the Trap after the emulator and injector it serves (it is destroyed first).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/appliance.h"

struct seccomp_notif;

namespace testbed {

namespace sas {
class Emulator;
}

// The BIOS driver's node, and its request that tells whether the model can attach expansion units:
// the driver writes a 4-byte answer, where 0 and 3 mean no and any other value yes.
inline constexpr const char* kBiosNode = "/dev/bios";
inline constexpr unsigned long kBiosEUnitRequest = 0x80044b29UL;

// Makes "/dev/bios" in the appliance, readable by root alone as on the appliance. Like the SAS
// nodes it carries the null device's numbers; the trap answers the request before that driver
// would refuse it.
void AddBiosNode(Appliance& app);

// One write-side call of a run on a regular file, a directory or a block device (or one that
// opens, makes or removes such a file). Paths are as the program sees them inside the appliance.
struct WriteCall {
    int index = 0;        // from 1, in the order the calls were made
    pid_t pid = 0;        // host PID of the caller
    std::string program;  // its /proc/<pid>/comm
    std::string call;     // "openat", "write", "renameat2", ...
    std::string path;     // the file written, opened, removed, made, or the mount point;
                          // rename and link: the source
    std::string path2;    // rename and link: the destination; symlink: the link's content;
                          // mount: the source
    std::string action;   // "continue", "fail EIO", "kill"
    std::uint64_t ns = 0;  // CLOCK_MONOTONIC when the trap saw the call, in nanoseconds
};

// Records the write side of a run and injects one fault into it.
//
// Calls on pipes, sockets, terminals, character devices (/dev/null, the log socket) and on files
// outside the appliance (the captured output of the run) run without being counted or recorded.
class FaultInjector {
  public:
    FaultInjector() = default;  // counts only
    FaultInjector(const FaultInjector&) = delete;
    FaultInjector& operator=(const FaultInjector&) = delete;

    // Call N (from 1) fails with ERR and does not take effect; the others run.
    void FailCall(int n, int err);
    // At call N the process group the run's program leads (and the caller's, when it has one of
    // its own) is killed with SIGKILL before the call takes effect; calls of the group still
    // waiting then are not run either.
    void KillAtCall(int n);
    // The OCCURRENCE-th (from 1) counted call named CALL ("renameat2", ...) whose path or second
    // path ends with PATH_SUFFIX ("" = any path) fails with ERR, or (ERR 0) is turned into a kill
    // of the run as with KillAtCall; the others run. Counting of the calls is as without it.
    void FailMatching(std::string call, std::string pathSuffix, int occurrence, int err);
    // Calls on paths under PREFIX (a folder, given with its trailing "/"), and the making of the
    // folders above it, run without being counted or recorded: the bookkeeping of the testbed's
    // stand-ins, which is no part of the run under test. Kept across Reset().
    void IgnorePrefix(std::string prefix);
    // WATCH sees each counted call that is let run, before it takes effect: the caller waits until
    // it returns (a test acts at a given point of the run there). It runs on the trap's thread and
    // must not fork (it may signal a process started before the run and wait for it). Kept across
    // Reset().
    void Watch(std::function<void(const WriteCall&)> watch);

    // Every counted call so far, in order.
    [[nodiscard]] std::vector<WriteCall> Calls() const;
    [[nodiscard]] int Count() const;
    // Write-side calls let through without counting (pipes, sockets, devices, ...).
    [[nodiscard]] int Uncounted() const;
    // True once the injected fault (FailCall or KillAtCall) has happened.
    [[nodiscard]] bool Fired() const;
    // The records as tab-separated lines under a header line: index, pid, program, call, path,
    // path2, action, ns (tabs and newlines in fields shown as \t and \n).
    [[nodiscard]] std::string Tsv() const;
    // Writes Tsv() to a host file; true when all of it was written.
    [[nodiscard]] bool WriteTsv(const std::string& hostPath) const;
    // Forgets the records and the fault, for a further run.
    void Reset();

    // For the dispatcher: the answer to one write-side notification.
    struct Verdict {
        enum Kind { kContinue, kFail, kKilled } kind = kContinue;
        int err = 0;  // kFail: the errno
    };
    [[nodiscard]] Verdict Decide(const ::seccomp_notif& n, int listener);

  private:
    enum class Mode { kCount, kFail, kKill };
    mutable std::mutex mu_;
    Mode mode_ = Mode::kCount;
    int at_ = 0;
    int err_ = 0;
    bool matching_ = false;  // FailMatching: at_ counts the matching calls, not all
    std::string matchCall_, matchSuffix_;
    int matched_ = 0;
    bool fired_ = false;
    std::vector<pid_t> killedGroups_;
    std::vector<std::string> ignored_;
    std::function<void(const WriteCall&)> watch_;
    int uncounted_ = 0;
    std::vector<WriteCall> calls_;
};

class Trap {
  public:
    struct Config {
        sas::Emulator* emulator = nullptr;  // answers SG_IO (not trapped without it)
        // nanosleep and clock_nanosleep return 0 at once; a semtimedop with a time limit fails
        // with EAGAIN at once (its time ran out)
        bool answerSleeps = false;
        FaultInjector* faults = nullptr;    // the write side (not trapped without it)
        // What the BIOS driver answers to kBiosEUnitRequest on "/dev/bios" (not trapped without
        // it; the request on another node fails with ENOTTY, as the null driver's would).
        std::optional<uint32_t> biosEUnit;
    };
    explicit Trap(Config config);
    ~Trap();  // waits for every served run to end (a grace period for lingering processes)
    Trap(const Trap&) = delete;
    Trap& operator=(const Trap&) = delete;

    // What the filter of a run traps.
    [[nodiscard]] TrapSet Set() const;
    // Put into RunOptions::seccompListener: serves one run until it ends.
    [[nodiscard]] std::function<void(int)> Listener();
    // Sets RunOptions::trap and RunOptions::seccompListener.
    void Apply(RunOptions& ro);

    // Notifications answered so far: SG_IO, sleeps, write side, BIOS requests.
    struct Counts {
        int sgIo = 0, sleeps = 0, writes = 0, bios = 0;
    };
    [[nodiscard]] Counts Answered() const;

  private:
    struct State;
    Config config_;
    std::unique_ptr<State> st_;
};

}  // namespace testbed
