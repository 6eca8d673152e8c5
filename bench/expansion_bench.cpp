// Expansion-unit firmware update of one unit against the raw work on the same images, and the peak
// memory of the updating process.
//
// The appliance testbed holds one emulated expansion unit with two expanders (a KE140 master
// running old firmware and an edge secondary), so every update writes both images to both
// expanders: a 4 MiB firmware image and a personalised copy of a 1 MiB configuration template.
// Each iteration runs one child inside the appliance under the SG_IO trap, which does both sides
// in alternating order:
//   update  VEXOEnclosureFirmwareAutoUpdateAll over the release folder: enclosure list twice
//           (sysfs and SMP DISCOVER LIST), up-to-date check, record, and per expander the template
//           copy, its personalisation (the serial read with the SCSI tool), both downloads;
//   raw     per expander "/bin/cp" of the template, then the two WRITE BUFFER commands with plain
//           SG_IO ioctls, each image read into memory first.
// The unit never takes the new firmware (nothing resets it), so it needs the update in every
// iteration. The counters give both sides' means, their ratio and the ratio of the fastest run of
// each side; "peak_kib" is the growth of the child's peak resident memory (getrusage maxrss, the
// peak reset before the update) during one update, next to the transport's 8 MiB image buffer.
//
// Command line (root is needed by the appliance testbed):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BENCH=ON
//   cmake --build build-bench -j2 --target expansion_bench
//   build-bench/bench/expansion_bench
// TESTBED_STANDINS and UPDATER_TEST_WORKDIR default to the source and build tree's when unset;
// EXPANSION_BENCH_ITERATIONS sets the number of iterations (10).
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../lib/enclosure/tests/config_image.h"
#include "core/proc.h"
#include "enclosure/fw_update.h"
#include "enclosure/transport.h"
#include "testbed/appliance.h"
#include "testbed/sas.h"

namespace {

constexpr const char* kImageDir = "/tmp/vexo_sas_exp_fw";
constexpr std::size_t kFirmwareBytes = 4u << 20;
constexpr std::size_t kConfigBytes = 1u << 20;
constexpr uint64_t kMaster = 0x5001438019b0a000ULL;
constexpr uint64_t kEdge = 0x5001438019b0b000ULL;

// The two expanders: SES node, image folder (model name without its first 9 characters).
struct BenchExpander {
    const char* sg;
    const char* product;
    uint64_t sas;
};
constexpr std::array<BenchExpander, 2> kExpanders = {
    {{"sg1", "KE140", kMaster}, {"sg2", "-L", kEdge}}};

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The appliance with the unit laid out, its images, the settings and the SCSI tool.
struct Bench {
    std::unique_ptr<testbed::Appliance> app;
    std::unique_ptr<testbed::sas::Emulator> emu;
};

Bench MakeBench() {
    Bench b;
    b.app = std::make_unique<testbed::Appliance>();
    testbed::Appliance& a = *b.app;
    a.WriteFile("/etc.defaults/vexoinfo.conf", "supportsas=\"yes\"\nsas_enclosure_max=\"4\"\n");
    a.MkdirP("/usr/vexo/etc");
    a.InstallStandin("sg_vpd", VEXO_SG_VPD);
    for (const BenchExpander& e : kExpanders) {
        const std::string dir = std::string(kImageDir) + "/" + e.product;
        a.WriteFile(dir + "/" + VEXO_SAS_FW_IMAGE,
                    testbed::sas::MakeFirmwareImage("0206", kFirmwareBytes));
        a.WriteFile(dir + "/" + VEXO_SAS_CONFIG_IMAGE, fwtest::ConfigTemplate(kConfigBytes));
    }
    testbed::sas::Topology topo;
    topo.AddUnit("KE140", "0205", kMaster, "host6", "BEN1400000001");
    topo.AddSecondary("expander-6:0", "L", "0100", kEdge, "BEN1400000002").vendor = "MXQ9 Edge";
    testbed::sas::LayOut(a, topo);
    b.emu = std::make_unique<testbed::sas::Emulator>(std::move(topo));
    return b;
}

// One WRITE BUFFER (mode 0x0E, offset 0) carrying the whole file as data-out.
bool WriteBuffer(const std::string& device, const std::string& path, int bufferId) {
    const std::string image = testbed::ReadWholeFile(path);
    if (image.empty()) return false;
    const int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return false;
    const auto len = static_cast<uint32_t>(image.size());
    std::array<unsigned char, 10> cdb = {
        0x3B,
        static_cast<unsigned char>(VEXO_SES_WRITE_BUFFER_MODE_DEFERRED),
        static_cast<unsigned char>(bufferId),
        0,
        0,
        0,
        static_cast<unsigned char>(len >> 16),
        static_cast<unsigned char>(len >> 8),
        static_cast<unsigned char>(len),
        0};
    std::array<unsigned char, 32> sense{};
    sg_io_hdr h{.interface_id = 'S',
                .dxfer_direction = SG_DXFER_TO_DEV,
                .cmd_len = static_cast<unsigned char>(cdb.size()),
                .mx_sb_len = static_cast<unsigned char>(sense.size()),
                .dxfer_len = len,
                .dxferp = const_cast<char*>(image.data()),
                .cmdp = cdb.data(),
                .sbp = sense.data(),
                .timeout = 60000};
    const bool ok =
        ::ioctl(fd, SG_IO, &h) == 0 && h.status == 0 && h.host_status == 0 && h.driver_status == 0;
    ::close(fd);
    return ok;
}

// The raw work: per expander the template copy, then both images with plain SG_IO.
bool RawWork() {
    for (const BenchExpander& e : kExpanders) {
        const std::string dir = std::string(kImageDir) + "/" + e.product + "/";
        const std::string copy = fwtest::CopyPath(e.sas);
        const std::string device = std::string("/dev/") + e.sg;
        if (VLIBCExecl("/bin/cp", 0, (dir + VEXO_SAS_CONFIG_IMAGE).c_str(), copy.c_str(),
                       nullptr) != 0)
            return false;
        if (!WriteBuffer(device, dir + VEXO_SAS_FW_IMAGE, VEXO_SES_IMAGE_FIRMWARE) ||
            !WriteBuffer(device, copy, VEXO_SES_IMAGE_CONFIG))
            return false;
        ::unlink(copy.c_str());
    }
    return true;
}

long MaxRssKiB() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Resets the peak resident size of the calling process to its current size.
void ResetPeak() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Inside the appliance: both sides in the given order; prints "update raw peak_kib base_kib".
int TimedBody(bool updateFirst) {
    ::mkdir("/run/vexosas", 0755);
    double update = 0, raw = 0;
    long base = 0, peak = 0;
    auto runUpdate = [&] {
        ResetPeak();
        base = MaxRssKiB();
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = VEXOEnclosureFirmwareAutoUpdateAll(kImageDir);
        update = Seconds(std::chrono::steady_clock::now() - t0);
        peak = MaxRssKiB();
        return rc == 0 && !std::filesystem::exists(VEXO_ENC_FW_UPDATE_FAIL_LIST);
    };
    auto runRaw = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = RawWork();
        raw = Seconds(std::chrono::steady_clock::now() - t0);
        return ok;
    };
    if (updateFirst ? !runUpdate() || !runRaw() : !runRaw() || !runUpdate()) return 1;
    std::printf("%.6f %.6f %ld %ld\n", update, raw, peak - base, base);
    return 0;
}

void BM_ExpansionUpdateVsRawWork(benchmark::State& state) {
    if (auto why = testbed::Appliance::Unsupported()) {
        state.SkipWithError(("testbed unavailable: " + *why).c_str());
        return;
    }
    Bench b;
    try {
        b = MakeBench();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    testbed::RunOptions ro;
    ro.seccompListener = b.emu->Listener();
    ro.timeout = std::chrono::minutes(2);
    double update = 0, raw = 0, minUpdate = 1e9, minRaw = 1e9;
    long peak = 0, base = 0;
    int iteration = 0;
    for (auto _ : state) {
        const bool updateFirst = iteration++ % 2 == 0;
        const testbed::RunResult r =
            b.app->RunBody([updateFirst] { return TimedBody(updateFirst); }, ro);
        double u = 0, w = 0;
        long p = 0, s = 0;
        if (r.exitCode() != 0 || !(std::istringstream(r.out) >> u >> w >> p >> s)) {
            std::string log;
            for (const auto& l : b.app->Logs()) log += l.text + "\n";
            state.SkipWithError(("iteration failed: " + r.err + log).c_str());
            return;
        }
        state.SetIterationTime(u);
        std::fprintf(stderr, "iteration %d: update %.3f s, raw %.3f s, peak growth %ld KiB\n",
                     iteration, u, w, p);
        update += u;
        raw += w;
        minUpdate = std::min(minUpdate, u);
        minRaw = std::min(minRaw, w);
        peak = std::max(peak, p);
        base = s;
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    const std::size_t downloads = 2 * kExpanders.size();
    const std::size_t bytes = kExpanders.size() * (kFirmwareBytes + kConfigBytes);
    state.counters["update_s"] = benchmark::Counter(update / n);
    state.counters["raw_s"] = benchmark::Counter(raw / n);
    state.counters["ratio"] = benchmark::Counter(update / raw);
    state.counters["ratio_best"] = benchmark::Counter(minUpdate / minRaw);
    state.counters["downloads"] = benchmark::Counter(static_cast<double>(downloads));
    state.counters["image_MiB"] = benchmark::Counter(static_cast<double>(bytes) / (1u << 20));
    state.counters["peak_kib"] = benchmark::Counter(static_cast<double>(peak));
    state.counters["base_rss_kib"] = benchmark::Counter(static_cast<double>(base));
    state.counters["buffer_kib"] = benchmark::Counter(VEXO_SES_IMAGE_BUFFER_SIZE / 1024.0);
    state.counters["peak_per_buffer"] =
        benchmark::Counter(static_cast<double>(peak) * 1024.0 / VEXO_SES_IMAGE_BUFFER_SIZE);
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("TESTBED_STANDINS", EXPANSION_BENCH_STANDINS, 0);
    ::setenv("UPDATER_TEST_WORKDIR", EXPANSION_BENCH_WORKDIR, 0);
    std::filesystem::create_directories(EXPANSION_BENCH_WORKDIR);
    const char* iterations = std::getenv("EXPANSION_BENCH_ITERATIONS");
    benchmark::RegisterBenchmark("BM_ExpansionUpdateVsRawWork", BM_ExpansionUpdateVsRawWork)
        ->Iterations(iterations != nullptr && std::atoi(iterations) > 0 ? std::atoi(iterations)
                                                                        : 10)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
