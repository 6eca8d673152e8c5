// Cost of verifying a release directory with VEXOCksumCheckDir against running the checksum tool
// alone over the same files.
//
// Runs inside the appliance testbed: the verifier calls "/usr/bin/cksum -o 3 FILE", which there is
// the stand-in over the host's coreutils cksum; the baseline starts the same stand-in once per
// file in the same way (a pipe, read to the end, closed), so both sides pay the same process
// starts. The release lies on the ext2 boot partition of the appliance, whose image file is under
// the build tree. Each iteration measures both sides, in alternating order; the reported time is
// that of the verifier, the counters give both sides' means and their ratio, and the ratio of the
// fastest run of each side (less sensitive to other load on the machine).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/proc.h"
#include "hardware/boot_lock.h"
#include "hardware/cksum.h"
#include "hw_test_support.h"
#include "testbed/appliance.h"

namespace {

constexpr int kFiles = 200;
constexpr size_t kTotalBytes = 100u << 20;
constexpr const char* kRelease = "/tmp/bootmnt/release";

std::unique_ptr<testbed::Appliance> gApp;

std::string FileName(int i) {
    return "file" + std::to_string(i) + ".bin";
}

// Inside the appliance: the boot partition mounted, the release written with its checksum file
// and verified once. 0 or a step number.
int MakeRelease() {
    if (VEXOBootDeviceMount(VEXO_BOOT_DEVICE, VEXO_BOOT_MOUNT_POINT) != 0) return 1;
    if (VLIBCExec("/bin/mkdir", "-p", kRelease, nullptr, nullptr) != 0) return 2;
    std::mt19937_64 gen(12345);
    std::uniform_int_distribution<size_t> spread(kTotalBytes / kFiles / 2,
                                                 kTotalBytes / kFiles * 3 / 2);
    std::string list;
    std::vector<char> data;
    for (int i = 0; i < kFiles; ++i) {
        data.resize(spread(gen));
        for (auto& c : data) c = static_cast<char>(gen());
        std::ofstream out(std::string(kRelease) + "/" + FileName(i), std::ios::binary);
        if (!out.write(data.data(), static_cast<std::streamsize>(data.size()))) return 3;
        out.close();
        std::string line = hwtest::ChecksumLine(kRelease, FileName(i));
        if (line.empty()) return 4;
        list += line;
    }
    std::ofstream(std::string(kRelease) + "/" + VEXO_CKSUM_FILE, std::ios::binary) << list;
    return VEXOCksumCheckDir(kRelease) == VEXO_CKSUM_OK ? 0 : 5;
}

// Nanoseconds of one side, measured inside the appliance; -1 when it failed.
double TimeInside(bool verifier) {
    testbed::RunResult r = gApp->RunBody([verifier] {
        auto t0 = std::chrono::steady_clock::now();
        if (verifier) {
            if (VEXOCksumCheckDir(kRelease) != VEXO_CKSUM_OK) return 1;
        } else {
            for (int i = 0; i < kFiles; ++i) {
                std::string path = std::string(kRelease) + "/" + FileName(i);
                std::FILE* tool =
                    VLIBCPopen(VEXO_CKSUM_TOOL, "r", "-o", "3", path.c_str(), nullptr);
                if (tool == nullptr) return 2;
                char buf[512];
                while (std::fgets(buf, sizeof buf, tool) != nullptr) {
                }
                if (VLIBCPclose(tool) != 0) return 3;
            }
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        std::printf("%lld", static_cast<long long>(ns));
        return 0;
    });
    if (r.exitCode() != 0) return -1;
    return std::stod(r.out);
}

void BM_CksumCheckDirVsTool(benchmark::State& state) {
    double toolTotal = 0, checkTotal = 0;
    double toolMin = 1e300, checkMin = 1e300;  // the least disturbed run of each side
    bool checkFirst = false;
    for (auto _ : state) {
        double tool = 0, check = 0;
        checkFirst = !checkFirst;
        if (checkFirst) {
            check = TimeInside(true);
            tool = TimeInside(false);
        } else {
            tool = TimeInside(false);
            check = TimeInside(true);
        }
        if (tool < 0 || check < 0) {
            state.SkipWithError("a side failed inside the appliance");
            return;
        }
        state.SetIterationTime(check / 1e9);
        toolTotal += tool;
        checkTotal += check;
        toolMin = std::min(toolMin, tool);
        checkMin = std::min(checkMin, check);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["tool_ms"] = toolTotal / n / 1e6;
    state.counters["check_ms"] = checkTotal / n / 1e6;
    state.counters["ratio"] = checkTotal / toolTotal;
    state.counters["ratio_min"] = checkMin / toolMin;
    state.counters["files"] = kFiles;
    state.SetBytesProcessed(static_cast<int64_t>(n * static_cast<double>(kTotalBytes)));
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults for a run outside CTest: stand-ins from the source tree, scratch in the build tree.
    ::setenv("TESTBED_STANDINS", CKSUM_BENCH_STANDINS, 0);
    ::setenv("UPDATER_TEST_WORKDIR", CKSUM_BENCH_WORKDIR, 0);
    benchmark::Initialize(&argc, argv);
    if (auto why = testbed::Appliance::Unsupported()) {
        std::fprintf(stderr, "cksum_bench: skipped: %s\n", why->c_str());
        return 0;
    }
    testbed::Options o;
    o.bootImageBytes = 160u << 20;
    o.bootDevices = 2;
    gApp = std::make_unique<testbed::Appliance>(o);
    hwtest::InstallCksumTool(*gApp);
    testbed::RunOptions ro;
    ro.timeout = std::chrono::minutes(5);
    testbed::RunResult made = gApp->RunBody(MakeRelease, ro);
    if (made.exitCode() != 0) {
        std::fprintf(stderr, "cksum_bench: preparing the release failed at step %d: %s\n",
                     made.exitCode(), made.err.c_str());
        return 1;
    }
    benchmark::RegisterBenchmark("BM_CksumCheckDirVsTool", BM_CksumCheckDirVsTool)
        ->Iterations(4)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gApp.reset();
    return 0;
}
