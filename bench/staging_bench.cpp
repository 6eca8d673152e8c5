// Cost of staging the root file system archive with UPDTPayloadStage (decompression child with
// its once-a-second progress, then the checksum file of the staged archive) against running
// "xz -cd ARCHIVE > TARGET" alone on the same archive, and the peak resident memory of the process
// that stages a large archive.
//
// Both sides run inside the appliance testbed and write into its /volume1 tmpfs. The archives are
// made once with the host's xz ("-0 -T1") from a deterministic mix of random and text blocks and
// kept under the build tree, so later runs reuse them. Each iteration measures both sides in
// alternating order; the counters give both sides' means, their ratio, and the ratio of the
// fastest run of each side. A second benchmark stages a 1 GiB archive once and reports VmHWM of
// the staging process (its peak was reset right before the staging).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/proc.h"
#include "hw_test_support.h"
#include "testbed/appliance.h"
#include "updater/run/run_settings.h"
#include "updater/run/staging.h"

namespace {

constexpr const char* kVolume = "/volume1";
constexpr const char* kUpdDir = "/volume1/upd@te";
constexpr const char* kArchive = "/volume1/upd@te/hda1.tgz";
constexpr const char* kTarget = "/volume1/VexoUpgrade.tar";
constexpr std::size_t kTimedBytes = 300u << 20;
constexpr std::size_t kMemoryBytes = 1024u << 20;

std::unique_ptr<testbed::Appliance> gApp;
std::string gBigArchive;  // host path of the 1 GiB archive

// Raw data: blocks of 64 KiB, alternately random bytes and numbered text lines.
bool WriteRaw(const std::string& path, std::size_t cb) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(20261215);
    std::string block(64u << 10, '\0');
    for (std::size_t done = 0, i = 0; done < cb; done += block.size(), ++i) {
        if (i % 2 == 0) {
            for (std::size_t k = 0; k + 8 <= block.size(); k += 8) {
                const uint64_t v = gen();
                std::memcpy(block.data() + k, &v, 8);
            }
        } else {
            std::string text;
            for (unsigned n = 0; text.size() < block.size(); ++n)
                text += "usr/lib/module" + std::to_string(gen() % 5000) + ".so entry " +
                        std::to_string(n) + "\n";
            std::memcpy(block.data(), text.data(), block.size());
        }
        const std::size_t n = std::min(block.size(), cb - done);
        if (!out.write(block.data(), static_cast<std::streamsize>(n))) return false;
    }
    return static_cast<bool>(out.flush());
}

// The archive of cb raw bytes under the build tree, made on first use.
std::string ArchiveFile(std::size_t cb) {
    const std::string dir = STAGING_BENCH_WORKDIR;
    std::filesystem::create_directories(dir);
    const std::string raw = dir + "/raw" + std::to_string(cb >> 20) + "m";
    const std::string xz = raw + ".xz";
    if (std::filesystem::exists(xz)) return xz;
    if (!WriteRaw(raw, cb)) return "";
    if (VLIBCExecl("/usr/bin/xz", VLIBC_FORK_TOOL, "-z", "-0", "-T1", "-f", raw.c_str(), nullptr) !=
        0)
        return "";
    return std::filesystem::exists(xz) ? xz : "";
}

// Puts the archive into the appliance's update directory.
bool InstallArchive(const std::string& hostArchive) {
    gApp->MkdirP(kUpdDir);
    std::error_code ec;
    std::filesystem::copy_file(hostArchive, gApp->HostPath(kArchive),
                               std::filesystem::copy_options::overwrite_existing, ec);
    return !ec;
}

void Cleanup() {
    for (const char* p : {kTarget, "/volume1/checksum.vexo"})
        if (gApp->Exists(p)) gApp->Remove(p);
}

UPDT_PATCH_INFO Patch(std::size_t cb) {
    UPDT_PATCH_INFO p{};
    p.extractsize = static_cast<int64_t>(cb >> 10);
    return p;
}

// "xz -cd ARCHIVE > TARGET", as a shell would run it.
int XzAlone() {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int fd = ::open(kTarget, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(2);
        ::execl("/usr/bin/xz", "/usr/bin/xz", "-cd", kArchive, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Nanoseconds of one side, measured inside the appliance; -1 when it failed.
double TimeInside(bool staging, std::size_t cb) {
    Cleanup();
    testbed::RunOptions ro;
    ro.timeout = std::chrono::minutes(5);
    testbed::RunResult r = gApp->RunBody(
        [staging, cb] {
            UPDTCopyCut(g_updtRun.szVolumePath, kVolume);
            UPDTCopyCut(g_updtRun.szUpdateDir, kUpdDir);
            const UPDT_PATCH_INFO p = Patch(cb);
            const auto t0 = std::chrono::steady_clock::now();
            const int ret = staging ? UPDTPayloadStage(&p, 1) : XzAlone();
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count();
            if (ret != 0) return 1;
            std::printf("%lld", static_cast<long long>(ns));
            return 0;
        },
        ro);
    if (r.exitCode() != 0) return -1;
    return std::stod(r.out);
}

void BM_StageVsXzAlone(benchmark::State& state) {
    double xzTotal = 0, stageTotal = 0, xzMin = 1e300, stageMin = 1e300;
    bool stageFirst = false;
    for (auto _ : state) {
        double xz = 0, stage = 0;
        stageFirst = !stageFirst;
        if (stageFirst) {
            stage = TimeInside(true, kTimedBytes);
            xz = TimeInside(false, kTimedBytes);
        } else {
            xz = TimeInside(false, kTimedBytes);
            stage = TimeInside(true, kTimedBytes);
        }
        if (xz < 0 || stage < 0) {
            state.SkipWithError("a side failed inside the appliance");
            return;
        }
        state.SetIterationTime(stage / 1e9);
        xzTotal += xz;
        stageTotal += stage;
        xzMin = std::min(xzMin, xz);
        stageMin = std::min(stageMin, stage);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["xz_ms"] = xzTotal / n / 1e6;
    state.counters["stage_ms"] = stageTotal / n / 1e6;
    state.counters["ratio"] = stageTotal / xzTotal;
    state.counters["ratio_min"] = stageMin / xzMin;
    state.SetBytesProcessed(static_cast<int64_t>(n * static_cast<double>(kTimedBytes)));
}

// VmHWM of the calling process in KiB, -1 when unknown.
long PeakKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

void BM_StagePeakMemory(benchmark::State& state) {
    Cleanup();
    if (!InstallArchive(gBigArchive)) {
        state.SkipWithError("copying the large archive failed");
        return;
    }
    for (auto _ : state) {
        Cleanup();
        testbed::RunOptions ro;
        ro.timeout = std::chrono::minutes(10);
        testbed::RunResult r = gApp->RunBody(
            [] {
                UPDTCopyCut(g_updtRun.szVolumePath, kVolume);
                UPDTCopyCut(g_updtRun.szUpdateDir, kUpdDir);
                const UPDT_PATCH_INFO p = Patch(kMemoryBytes);
                const long before = PeakKiB();
                // Only the staging's own peak: reset the mark inherited from the fork.
                std::ofstream("/proc/self/clear_refs") << "5";
                const long reset = PeakKiB();
                const int ret = UPDTPayloadStage(&p, 1);
                if (ret != 0) return 1;
                std::printf("%ld %ld %ld", before, reset, PeakKiB());
                return 0;
            },
            ro);
        if (r.exitCode() != 0) {
            state.SkipWithError(("staging failed: " + r.err).c_str());
            return;
        }
        long before = -1, reset = -1, peak = -1;
        std::sscanf(r.out.c_str(), "%ld %ld %ld", &before, &reset, &peak);
        state.counters["hwm_at_fork_kib"] = static_cast<double>(before);
        state.counters["hwm_after_reset_kib"] = static_cast<double>(reset);
        state.counters["hwm_staging_kib"] = static_cast<double>(peak);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("TESTBED_STANDINS", STAGING_BENCH_STANDINS, 0);
    ::setenv("UPDATER_TEST_WORKDIR", STAGING_BENCH_WORKDIR, 0);
    benchmark::Initialize(&argc, argv);
    if (auto why = testbed::Appliance::Unsupported()) {
        std::fprintf(stderr, "staging_bench: skipped: %s\n", why->c_str());
        return 0;
    }
    const std::string timed = ArchiveFile(kTimedBytes);
    const std::string big = ArchiveFile(kMemoryBytes);
    if (timed.empty() || big.empty()) {
        std::fprintf(stderr, "staging_bench: making the archives failed\n");
        return 1;
    }
    testbed::Options o;
    o.volumeSize = "3g";
    gApp = std::make_unique<testbed::Appliance>(o);
    hwtest::InstallCksumTool(*gApp);
    if (!InstallArchive(timed)) {
        std::fprintf(stderr, "staging_bench: copying the archive failed\n");
        return 1;
    }
    gBigArchive = big;
    benchmark::RegisterBenchmark("BM_StageVsXzAlone/300MiB", BM_StageVsXzAlone)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_StagePeakMemory/1GiB", BM_StagePeakMemory)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gApp.reset();
    return 0;
}
