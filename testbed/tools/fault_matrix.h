// The fault matrix of an update run: a counted run of the sample update records every write-side
// call; then each call in turn is failed with an errno or turned into a kill of the run, and the
// appliance is checked after that run and after a following run without fault.
//
// Three runs: "normal" (the sample release on the sample SAS model, with the expansion unit served
// by the emulator), "restore" (the verification of the installed boot images fails, so that the run
// restores the old ones) and "small" (a small update: the running build equals the release's).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/trap.h"

namespace faultmatrix {

enum class RunKind { kNormal, kRestore, kSmall };

inline constexpr const char* kRunNames[] = {"normal", "restore", "small"};
inline constexpr const char* kFaultNames[] = {"EIO", "ENOSPC", "EROFS", "KILL"};

[[nodiscard]] std::optional<RunKind> ParseRun(std::string_view name);
[[nodiscard]] const char* Name(RunKind run);
// The errno of a fault name ("EIO", "ENOSPC", "EROFS"), 0 for "KILL", -1 for anything else.
[[nodiscard]] int FaultErrno(std::string_view fault);

// The counted run: every write-side call of a whole run, without faults.
[[nodiscard]] std::vector<testbed::WriteCall> CountRun(RunKind run);

// The faults that make sense for a call: EIO and KILL always, ENOSPC for calls that write or
// create, EROFS for opens for writing.
[[nodiscard]] std::vector<std::string> FaultsFor(const testbed::WriteCall& call);

// The calls that are points of the matrix: every call, except that a series of consecutive
// writes by one program to one file is sampled at its first, a middle and its last call.
[[nodiscard]] std::vector<int> SampledCalls(const std::vector<testbed::WriteCall>& calls);

// The call site of a call: program, call and the path pattern (digits folded to "#", the name of
// a release file's copy to "*", of its temporary form to ".*.updt-tmp").
[[nodiscard]] std::string CallSite(const testbed::WriteCall& call);

// What one point of the matrix did.
struct Outcome {
    std::string run;
    int n = 0;
    std::string program, call, path;  // of the faulted call, as the counted run saw it
    std::string fault;
    std::string exit;      // "0", "21", "signal 9", "timeout"
    std::string bootSet;   // after the faulted run
    std::string lost;      // "-" or what was lost (after the faulted run)
    std::string next;      // "ok" or what the following run did wrong
    bool held = false;
    std::string why;       // the shortfalls, "-" when it held
    double seconds = 0;

    // One TSV line (without newline): the columns of Header().
    [[nodiscard]] std::string Row() const;
    [[nodiscard]] static std::string Header();
};

// Runs point N of RUN with FAULT. EXPECTED (from the counted run) names the call the fault is
// meant for; a different call at N is reported as a shortfall of the matrix itself ("drift").
[[nodiscard]] Outcome RunPoint(RunKind run, int n, const std::string& fault,
                               const testbed::WriteCall& expected);

// Reads a counted run written by FaultInjector::WriteTsv (or Tsv()).
[[nodiscard]] std::vector<testbed::WriteCall> ParseCalls(const std::string& tsv);

}  // namespace faultmatrix
