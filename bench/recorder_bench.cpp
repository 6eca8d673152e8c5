// The update run on a boot device served through the testbed's block-level recorder against the
// same run on the plain loop device, as a ratio.
//
// Each iteration builds two fresh sample appliances (running release 7.1 with an installed boot
// partition, release 7.2 in /volume1/upd@te with the real updater), the same but for one thing:
// in one, /dev/vexoboot2 is recorded (Options::recordDevices). Set-up is not timed. Then the real
// updater runs in each, timed from start to exit; the two sides alternate their order from one
// iteration to the next, so that a drift of the machine's load falls on both. The fixed waits of
// the run are answered at once (Options::answerSleeps) on both sides: they are no work of either.
//
// Release: kernel 8 MiB and ramdisk 16 MiB (the boot partition's share of the run, which the
// recorder sees), root file system archive of 4 MiB, packages of 64 KiB: the sample's files,
// generated once under the build tree (benchwork/recorder/cache) and copied into each appliance.
//
// Command line (root is needed by the appliance testbed):
//   cmake --build build -j2 --target recorder_bench updater
//   build/bench/recorder_bench
// UPDATER_BIN, TESTBED_STANDINS and UPDATER_TEST_WORKDIR default to the build tree's when unset;
// RECORDER_BENCH_ITERATIONS sets the number of iterations (5).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "testbed/appliance.h"
#include "testbed/blockrec.h"
#include "testbed/sample_appliance.h"

namespace fs = std::filesystem;

namespace {

testbed::SampleFiles MakeCache() {
    testbed::SampleSizes sizes;
    sizes.kernel = 8u << 20;
    sizes.ramdisk = 16u << 20;
    return testbed::MakeSampleFiles(std::string(RECORDER_BENCH_WORKDIR) + "/cache", sizes);
}

std::unique_ptr<testbed::Appliance> FreshAppliance(const testbed::SampleFiles& cache,
                                                   bool recorded) {
    testbed::Options o;
    o.volumeSize = "256m";
    o.bootImageBytes = 96u << 20;
    o.disks.push_back({"sda1", 64u << 20, "ext2"});
    o.answerSleeps = true;
    if (recorded) o.recordDevices = {"vexoboot2"};
    auto tb = std::make_unique<testbed::Appliance>(o);
    testbed::AssembleSampleAppliance(*tb, cache);
    testbed::GenerateSampleRelease(*tb, cache);
    return tb;
}

double TimeUpdateRun(testbed::Appliance& tb) {
    testbed::RunOptions ro;
    ro.cwd = testbed::kSampleUpdateDir;
    ro.timeout = std::chrono::minutes(5);
    const auto start = std::chrono::steady_clock::now();
    const testbed::RunResult r = tb.Run({std::string(testbed::kSampleUpdateDir) + "/updater"}, ro);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    testbed::CheckRun(r, "the update run");
    return seconds;
}

void BM_RecordedVsPlainBootDevice(benchmark::State& state) {
    if (auto why = testbed::Appliance::Unsupported()) {
        state.SkipWithError(("testbed unavailable: " + *why).c_str());
        return;
    }
    double plain = 0, recorded = 0;
    std::size_t ops = 0;
    int iteration = 0;
    try {
        const testbed::SampleFiles cache = MakeCache();
        for (auto _ : state) {
            auto plainBox = FreshAppliance(cache, false);
            auto recordedBox = FreshAppliance(cache, true);
            double p = 0, r = 0;
            if (iteration++ % 2 == 0) {
                p = TimeUpdateRun(*plainBox);
                r = TimeUpdateRun(*recordedBox);
            } else {
                r = TimeUpdateRun(*recordedBox);
                p = TimeUpdateRun(*plainBox);
            }
            const std::size_t n =
                testbed::blockrec::Recording::Open(recordedBox->RecordingDir("vexoboot2"))
                    .Ops()
                    .size();
            plainBox.reset();
            recordedBox.reset();
            state.SetIterationTime(r);
            std::fprintf(stderr,
                         "iteration %d: plain %.3f s, recorded %.3f s (%zu requests), %.2fx\n",
                         iteration, p, r, n, r / p);
            plain += p;
            recorded += r;
            ops += n;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    state.counters["plain_s"] = benchmark::Counter(plain / n);
    state.counters["recorded_s"] = benchmark::Counter(recorded / n);
    state.counters["requests"] = benchmark::Counter(static_cast<double>(ops) / n);
    state.counters["ratio"] = benchmark::Counter(recorded / plain);
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("UPDATER_BIN", RECORDER_BENCH_UPDATER, 0);
    ::setenv("TESTBED_STANDINS", RECORDER_BENCH_STANDINS, 0);
    ::setenv("UPDATER_TEST_WORKDIR", RECORDER_BENCH_WORKDIR, 0);
    fs::create_directories(RECORDER_BENCH_WORKDIR);
    const char* iterations = std::getenv("RECORDER_BENCH_ITERATIONS");
    benchmark::RegisterBenchmark("BM_RecordedVsPlainBootDevice", BM_RecordedVsPlainBootDevice)
        ->Iterations(iterations != nullptr && std::atoi(iterations) > 0 ? std::atoi(iterations) : 5)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
