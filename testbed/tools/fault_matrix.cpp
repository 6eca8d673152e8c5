// fault_matrix: the fault matrix of the update run, one step at a time (scripts/faults.sh drives
// it over all points on every core).
//
//   fault_matrix count <run> <calls.tsv>          counted run: writes every call to calls.tsv and
//                                                 prints the points, one "<run> <N> <fault>" a line
//   fault_matrix point <run> <N> <fault> <calls.tsv>
//                                                 one point: prints its table row; exit 0 when it
//                                                 held, 1 when it fell short
//   fault_matrix header                           the table's header line
//
// <run> is normal, restore or small; <fault> is EIO, ENOSPC, EROFS or KILL.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault_matrix.h"
#include "testbed/appliance.h"

namespace {

constexpr const char* kUsage =
    "usage: fault_matrix count <run> <calls.tsv>\n"
    "       fault_matrix point <run> <N> <fault> <calls.tsv>\n"
    "       fault_matrix header\n"
    "runs: normal restore small; faults: EIO ENOSPC EROFS KILL\n";

int Usage(const std::string& why) {
    std::fprintf(stderr, "fault_matrix: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// The testbed's settings, unless the caller gave them: the programs of this build.
void Defaults() {
    ::setenv("UPDATER_BIN", FAULT_MATRIX_UPDATER_BIN, 0);
    ::setenv("TESTBED_STANDINS", FAULT_MATRIX_STANDINS, 0);
    ::setenv("UPDATER_TEST_WORKDIR", FAULT_MATRIX_WORKDIR, 0);
}

int Main(const std::vector<std::string>& args) {
    if (args.empty()) return Usage("no command");
    const std::string& cmd = args[0];
    if (cmd == "header") {
        std::printf("%s\n", faultmatrix::Outcome::Header().c_str());
        return 0;
    }
    if (cmd != "count" && cmd != "point") return Usage("unknown command '" + cmd + "'");
    if (args.size() < 2) return Usage("no run given");
    const std::optional<faultmatrix::RunKind> run = faultmatrix::ParseRun(args[1]);
    if (!run) return Usage("unknown run '" + args[1] + "'");
    if (auto why = testbed::Appliance::Unsupported()) {
        std::fprintf(stderr, "fault_matrix: the testbed cannot run here: %s\n", why->c_str());
        return 2;
    }
    if (cmd == "count") {
        if (args.size() != 3) return Usage("count takes a run and a file");
        const std::vector<testbed::WriteCall> calls = faultmatrix::CountRun(*run);
        std::FILE* out = std::fopen(args[2].c_str(), "w");
        if (out == nullptr) return Usage("cannot write " + args[2]);
        std::fputs("index\tpid\tprogram\tcall\tpath\tpath2\taction\n", out);
        for (const testbed::WriteCall& c : calls)
            std::fprintf(out, "%d\t%d\t%s\t%s\t%s\t%s\t%s\n", c.index, c.pid, c.program.c_str(),
                         c.call.c_str(), c.path.c_str(), c.path2.c_str(), c.action.c_str());
        if (std::fclose(out) != 0) return Usage("cannot write " + args[2]);
        for (const int n : faultmatrix::SampledCalls(calls))
            for (const std::string& f : faultmatrix::FaultsFor(calls[static_cast<std::size_t>(n) - 1]))
                std::printf("%s %d %s\n", args[1].c_str(), n, f.c_str());
        return 0;
    }
    if (args.size() != 5) return Usage("point takes a run, a call number, a fault and a file");
    char* end = nullptr;
    const long n = std::strtol(args[2].c_str(), &end, 10);
    if (end == args[2].c_str() || *end != '\0' || n < 1) return Usage("bad call number '" + args[2] + "'");
    if (faultmatrix::FaultErrno(args[3]) < 0) return Usage("unknown fault '" + args[3] + "'");
    const std::string text = testbed::ReadWholeFile(args[4]);
    if (text.empty()) return Usage("cannot read the counted run " + args[4]);
    const std::vector<testbed::WriteCall> calls = faultmatrix::ParseCalls(text);
    if (n > static_cast<long>(calls.size()))
        return Usage("the counted run has " + std::to_string(calls.size()) + " calls, not " +
                     args[2]);
    const faultmatrix::Outcome o = faultmatrix::RunPoint(
        *run, static_cast<int>(n), args[3], calls[static_cast<std::size_t>(n) - 1]);
    std::printf("%s\n", o.Row().c_str());
    return o.held ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Defaults();
    try {
        return Main(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fault_matrix: %s\n", e.what());
        return 3;
    }
}
