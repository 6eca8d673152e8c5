// Reading and rewriting one key of a 100 000-line key-value file, each next to the least work the
// operation has to do on the same file: one streaming read for the get, one streaming copy for the
// set (and, for reference, that copy made durable with fsync and rename as a rewrite must be).
// The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/kvfile.h"

#ifndef KVFILE_BENCH_DIR
#error "KVFILE_BENCH_DIR must name a scratch directory under the build tree"
#endif

namespace {

constexpr int kLines = 100000;
constexpr const char* kKey = "key099990";  // near the end of the file

const std::string& ScratchDir() {
    static const std::string dir = [] {
        std::string d = KVFILE_BENCH_DIR;
        mkdir(d.c_str(), 0755);
        return d;
    }();
    return dir;
}

// The benchmark file: one key=value line per key, written once per process.
const std::string& DataFile() {
    static const std::string path = [] {
        std::string p = ScratchDir() + "/big.conf";
        FILE* f = std::fopen(p.c_str(), "w");
        if (!f) {
            std::perror(p.c_str());
            std::exit(1);
        }
        std::fprintf(f, "# generated benchmark file\n");
        for (int i = 0; i < kLines - 1; ++i) std::fprintf(f, "key%06d=value of line %06d\n", i, i);
        std::fclose(f);
        return p;
    }();
    return path;
}

int64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void BM_GetKeyValue(benchmark::State& state) {
    const std::string& file = DataFile();
    char value[256];
    for (auto _ : state) {
        if (VLIBCFileGetKeyValue(file.c_str(), kKey, value, sizeof value, 0) <= 0) {
            state.SkipWithError("key not found");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * FileSize(file));
}

void BM_GetBaselineStreamingRead(benchmark::State& state) {
    const std::string& file = DataFile();
    std::vector<char> buf(64 * 1024);
    for (auto _ : state) {
        FILE* f = std::fopen(file.c_str(), "r");
        size_t total = 0;
        for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) total += n;
        std::fclose(f);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * FileSize(file));
}

void BM_SetKeyValue(benchmark::State& state) {
    const std::string& file = DataFile();
    bool flip = false;
    for (auto _ : state) {
        // Same length either way, so every iteration rewrites a file of the same size.
        flip = !flip;
        if (VLIBCFileSetKeyValue(file.c_str(), kKey, flip ? "new value A" : "new value B",
                                 nullptr) != 1) {
            state.SkipWithError("set failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * FileSize(file));
}

// One streaming copy of the file with fread/fwrite; with durable = true also fsync and rename over
// a second file, the least a crash-safe rewrite needs.
void CopyOnce(const std::string& from, const std::string& to, std::vector<char>& buf,
              bool durable) {
    FILE* in = std::fopen(from.c_str(), "r");
    const std::string target = durable ? to + ".tmp" : to;
    FILE* out = std::fopen(target.c_str(), "w");
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;) {
        std::fwrite(buf.data(), 1, n, out);
    }
    std::fclose(in);
    if (durable) {
        std::fflush(out);
        fsync(fileno(out));
    }
    std::fclose(out);
    if (durable) std::rename(target.c_str(), to.c_str());
}

void BM_SetBaselineStreamingCopy(benchmark::State& state) {
    const std::string& file = DataFile();
    const std::string copy = ScratchDir() + "/copy.conf";
    std::vector<char> buf(64 * 1024);
    for (auto _ : state) CopyOnce(file, copy, buf, false);
    state.SetBytesProcessed(state.iterations() * FileSize(file));
}

void BM_SetBaselineDurableCopy(benchmark::State& state) {
    const std::string& file = DataFile();
    const std::string copy = ScratchDir() + "/copy.conf";
    std::vector<char> buf(64 * 1024);
    for (auto _ : state) CopyOnce(file, copy, buf, true);
    state.SetBytesProcessed(state.iterations() * FileSize(file));
}

BENCHMARK(BM_GetKeyValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetBaselineStreamingRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetKeyValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetBaselineStreamingCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetBaselineDurableCopy)->Unit(benchmark::kMillisecond);

// The console table, followed by the ratio of each operation to its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // Repetitions are averaged (from the runs, or from the mean row when only aggregates
        // are reported).
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
            if (run.run_type != Run::RT_Iteration && !mean) continue;
            Times& t = (mean ? means_ : times_)[run.run_name.str()];
            t.real += run.GetAdjustedRealTime();
            t.cpu += run.GetAdjustedCPUTime();
            ++t.count;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        Ratio("BM_GetKeyValue", "BM_GetBaselineStreamingRead");
        Ratio("BM_SetKeyValue", "BM_SetBaselineStreamingCopy");
        Ratio("BM_SetKeyValue", "BM_SetBaselineDurableCopy");
    }

  private:
    void Ratio(const std::string& op, const std::string& base) {
        const auto find = [this](const std::string& name) -> const Times* {
            if (auto it = means_.find(name); it != means_.end()) return &it->second;
            if (auto it = times_.find(name); it != times_.end()) return &it->second;
            return nullptr;
        };
        const Times* a = find(op);
        const Times* b = find(base);
        if (!a || !b) return;
        const double opReal = a->real / a->count;
        const double opCpu = a->cpu / a->count;
        const double baseReal = b->real / b->count;
        const double baseCpu = b->cpu / b->count;
        if (baseReal <= 0 || baseCpu <= 0) return;
        std::printf(
            "ratio %-16s / %-28s = %5.2f real (%.3f / %.3f ms), %5.2f cpu (%.3f / %.3f ms)\n",
            op.c_str(), base.c_str(), opReal / baseReal, opReal, baseReal, opCpu / baseCpu, opCpu,
            baseCpu);
    }
    struct Times {
        double real = 0;
        double cpu = 0;
        int count = 0;
    };
    std::map<std::string, Times> times_;
    std::map<std::string, Times> means_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
