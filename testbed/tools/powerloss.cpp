// powerloss: the power-loss states of the update run, one step at a time (scripts/powerloss.sh
// drives it over all states on every core).
//
//   powerloss record <run> <dir>                 records the run into dir (one recording at a time)
//   powerloss states <dir> [<subsets> [<seed>]]  writes dir/states.tsv (the distinct states) and
//                                                prints their number
//   powerloss state <dir> <N>                    judges state N: prints its table row; exit 0 when
//                                                it held, 1 when it fell short
//   powerloss header                             the table's header line
//
// <run> is normal, restore or small. POWERLOSS_VERBOSE set: a state's details on standard error.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "fault_matrix.h"
#include "powerloss.h"
#include "testbed/appliance.h"

namespace {

constexpr const char* kUsage =
    "usage: powerloss record <run> <dir>\n"
    "       powerloss states <dir> [<subsets per epoch> [<seed>]]\n"
    "       powerloss state <dir> <N>\n"
    "       powerloss header\n"
    "runs: normal restore small\n";

int Usage(const std::string& why) {
    std::fprintf(stderr, "powerloss: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// The testbed's settings, unless the caller gave them: the programs of this build.
void Defaults() {
    ::setenv("UPDATER_BIN", POWERLOSS_UPDATER_BIN, 0);
    ::setenv("TESTBED_STANDINS", POWERLOSS_STANDINS, 0);
    ::setenv("UPDATER_TEST_WORKDIR", POWERLOSS_WORKDIR, 0);
}

std::optional<long> Positive(const std::string& s) {
    char* end = nullptr;
    const long n = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0' || n < 0) return std::nullopt;
    return n;
}

int Main(const std::vector<std::string>& args) {
    if (args.empty()) return Usage("no command");
    const std::string& cmd = args[0];
    if (cmd == "header") {
        std::printf("%s\n", powerloss::Verdict::Header().c_str());
        return 0;
    }
    if (cmd != "record" && cmd != "states" && cmd != "state")
        return Usage("unknown command '" + cmd + "'");
    if (cmd == "states") {
        if (args.size() < 2 || args.size() > 4) return Usage("states takes a folder");
        powerloss::Sampling sampling;
        if (args.size() > 2) {
            const auto n = Positive(args[2]);
            if (!n) return Usage("bad number of subsets '" + args[2] + "'");
            sampling.subsetsPerEpoch = static_cast<int>(*n);
        }
        if (args.size() > 3) {
            const auto n = Positive(args[3]);
            if (!n) return Usage("bad seed '" + args[3] + "'");
            sampling.seed = static_cast<std::uint64_t>(*n);
        }
        const powerloss::RecordedRun rec = powerloss::Load(args[1]);
        const std::vector<powerloss::CrashState> states =
            powerloss::States(rec, sampling, testbed::ScratchDir("powerloss-digest"));
        if (!testbed::WriteWholeFile(args[1] + "/states.tsv", powerloss::StatesTsv(states)))
            return Usage("cannot write " + args[1] + "/states.tsv");
        std::printf("%zu\n", states.size());
        return 0;
    }
    if (auto why = testbed::Appliance::Unsupported()) {
        std::fprintf(stderr, "powerloss: the testbed cannot run here: %s\n", why->c_str());
        return 2;
    }
    if (cmd == "record") {
        if (args.size() != 3) return Usage("record takes a run and a folder");
        const auto run = faultmatrix::ParseRun(args[1]);
        if (!run) return Usage("unknown run '" + args[1] + "'");
        const powerloss::RecordedRun rec = powerloss::Record(*run, args[2]);
        std::printf("%zu calls\n", rec.calls.size());
        return 0;
    }
    if (args.size() != 3) return Usage("state takes a folder and a state's number");
    const auto n = Positive(args[2]);
    if (!n || *n < 1) return Usage("bad state number '" + args[2] + "'");
    const powerloss::RecordedRun rec = powerloss::Load(args[1]);
    const std::vector<powerloss::CrashState> states =
        powerloss::ParseStates(testbed::ReadWholeFile(args[1] + "/states.tsv"));
    if (*n > static_cast<long>(states.size()))
        return Usage("the run has " + std::to_string(states.size()) + " states, not " + args[2]);
    const powerloss::Verdict v =
        powerloss::Judge(rec, static_cast<int>(*n), states[static_cast<std::size_t>(*n) - 1],
                         std::getenv("POWERLOSS_VERBOSE") != nullptr);
    std::printf("%s\n", v.Row().c_str());
    return v.held ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Defaults();
    try {
        return Main(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "powerloss: %s\n", e.what());
        return 3;
    }
}
