// The whole update run against the raw work on the same files.
//
// Each iteration builds two fresh simulated appliances of the same kind (running release 7.1 with
// an installed boot partition, the release 7.2 unpacked in /volume1/upd@te with the real updater
// and a BIOS image whose version equals the firmware's, so nothing is flashed). Set-up is not
// timed. Then:
//   run  the real updater binary over the release, timed from start to exit as the upgrade
//        service would see it;
//   raw  a body inside the other appliance doing only the work on the same files with plain system
//        calls and the same programs: the boot files copied onto the mounted boot partition with
//        fsync, "xz -cd hda1.tgz > /volume1/VexoUpgrade.tar", "mv -f packages" into the volume.
// The run holds fixed waits that are not work: the boot partition is locked and the program
// sleeps UPDT_BOOT_SETTLE_SECONDS (5 s) before unlocking it again, once per install attempt, plus
// 5 s after a BIOS flash; "run_minus_waits" takes them off. The run also calls sync(), whose cost
// is shown on its own as "sync" (timed in the raw body after its work, outside the raw total), and
// so is "cksum_staged", the checksum tool over the decompressed archive that the run does and the
// raw work does not.
//
// The run is also cut along its progress records, read every 20 ms as the upgrade service does:
// "run_install_minus_waits" from start to the first staging record (checks of the release, boot
// media stage) less the fixed waits, "run_staging" from there to the finished record, "run_end"
// from there to exit. "launch" is the cost of starting any program in the appliance, included in
// the run's time. Each iteration also prints its figures on the standard error.
//
// Release: kernel 8 MiB, ramdisk 16 MiB, root file system archive (xz -0) decompressing to about
// 200 MiB, three packages of 8 MiB: the testbed's sample appliance and release with larger files,
// generated once under the build tree (benchwork/update_run/cache) and copied into each appliance.
//
// Command line (root is needed by the appliance testbed):
//   cmake -S . -B build-runbench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BENCH=ON
//   cmake --build build-runbench -j2 --target update_run_bench
//   UPDATER_BIN=build-runbench/updater/updater TESTBED_STANDINS=testbed/standins
//       build-runbench/bench/update_run_bench      (one line)
// UPDATER_BIN, TESTBED_STANDINS and UPDATER_TEST_WORKDIR default to the build tree's when unset;
// UPDATE_RUN_BENCH_ITERATIONS sets the number of iterations (5).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/proc.h"
#include "testbed/appliance.h"
#include "testbed/sample_appliance.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUpdateDir = testbed::kSampleUpdateDir;
constexpr const char* kBootMnt = "/tmp/bootmnt";
constexpr const char* kBootDevice = "/dev/vexoboot2";
constexpr std::array<const char*, 3> kBootFiles = {"zImage", "rd.gz", "grub_cksum.vexo"};
constexpr std::array<const char*, 3> kPackages = {"base.vxp", "media.vxp", "tools.vxp"};

constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kKernelBytes = 8 * kMiB;
constexpr std::size_t kRamdiskBytes = 16 * kMiB;
constexpr std::size_t kPackageBytes = 8 * kMiB;
constexpr int kRootFiles = 20;
constexpr std::size_t kRootFileBytes = 10 * kMiB;  // 200 MiB in the root archive
constexpr double kSettleSeconds = 5.0;             // the boot partition's settle wait
constexpr double kBiosSettleSeconds = 5.0;         // the wait after a BIOS flash

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void WriteHost(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// The release files on the host, made once and reused by later runs.
testbed::SampleFiles MakeCache() {
    testbed::SampleFiles c;
    c.dir = std::string(UPDATE_RUN_BENCH_WORKDIR) + "/cache";
    const std::string done = c.dir + "/complete";
    if (!fs::exists(done)) {
        fs::remove_all(c.dir);
        fs::create_directories(c.dir + "/packages");
        WriteHost(c.dir + "/zImage.old", testbed::Payload("kernel 7.1-42218", kKernelBytes, 1));
        WriteHost(c.dir + "/rd.gz.old", testbed::Payload("ramdisk 7.1-42218", kRamdiskBytes, 2));
        WriteHost(c.dir + "/zImage", testbed::Payload("kernel 7.2-42661", kKernelBytes, 3));
        WriteHost(c.dir + "/rd.gz", testbed::Payload("ramdisk 7.2-42661", kRamdiskBytes, 4));
        unsigned seed = 10;
        for (const char* p : kPackages)
            WriteHost(c.dir + "/packages/" + p, testbed::Payload(p, kPackageBytes, seed++));
        const std::string root = c.dir + "/rootfs";
        fs::create_directories(root + "/etc");
        fs::create_directories(root + "/usr/lib");
        WriteHost(root + "/etc/release", "ZEM 7.2-42661\n");
        for (int i = 0; i < kRootFiles; ++i)
            WriteHost(root + "/usr/lib/part" + std::to_string(i) + ".so",
                      testbed::Payload("root file system", kRootFileBytes, 100 + i));
        const long long extractKiB = testbed::PackRootArchive(root, c.dir + "/hda1.tgz");
        if (extractKiB < 0) throw std::runtime_error("packing the root file system failed");
        WriteHost(c.dir + "/extract_kib", std::to_string(extractKiB));
        WriteHost(done, "");
    }
    std::ifstream(c.dir + "/extract_kib") >> c.extractKiB;
    return c;
}

std::unique_ptr<testbed::Appliance> FreshAppliance(const testbed::SampleFiles& c) {
    testbed::Options o;
    o.volumeSize = "768m";
    o.bootImageBytes = 96u << 20;
    o.disks.push_back({"sda1", 64u << 20, "ext2"});
    auto tb = std::make_unique<testbed::Appliance>(o);
    testbed::AssembleSampleAppliance(*tb, c);
    testbed::GenerateSampleRelease(*tb, c);
    return tb;
}

// Copies SRC to DST in 1 MiB writes and flushes DST to its device.
bool CopyWithFsync(const std::string& src, const std::string& dst) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    static std::vector<char> buf(kMiB);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) ok = false;
        if (n <= 0) break;
        for (ssize_t done = 0; done < n && ok;) {
            const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w <= 0) ok = false;
            done += w;
        }
    }
    ok = ok && ::fsync(out) == 0;
    ::close(in);
    return ::close(out) == 0 && ok;
}

// "xz -cd ARCHIVE > TARGET".
bool Decompress(const char* archive, const char* target) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int fd = ::open(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(2);
        ::execl("/usr/bin/xz", "xz", "-cd", archive, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the checksum tool over a file as the staging does, its output thrown away.
bool ChecksumTool(const char* dir, const char* name) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int fd = ::open("/dev/null", O_WRONLY);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::chdir(dir) != 0) ::_exit(2);
        ::execl("/usr/bin/cksum", "cksum", "-o", "3", name, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The raw work inside the appliance; prints the seconds of its parts: copy, xz, mv, then sync and
// the checksum tool over the decompressed archive (both outside the raw total).
int RawWorkBody() {
    ::mkdir(kBootMnt, 0755);
    if (::mount(kBootDevice, kBootMnt, "ext2", 0, nullptr) != 0) return 1;
    const std::string upd = kUpdateDir, mnt = kBootMnt;
    const auto t0 = std::chrono::steady_clock::now();
    for (const char* f : kBootFiles)
        if (!CopyWithFsync(upd + "/" + f, mnt + "/" + f)) return 2;
    const auto t1 = std::chrono::steady_clock::now();
    if (!Decompress("/volume1/upd@te/hda1.tgz", "/volume1/VexoUpgrade.tar")) return 3;
    const auto t2 = std::chrono::steady_clock::now();
    if (VLIBCExecl("/bin/mv", 0, "-f", "/volume1/upd@te/packages", "/volume1/VexoUpgradePackages",
                   nullptr) != 0)
        return 4;
    const auto t3 = std::chrono::steady_clock::now();
    ::sync();
    const auto t4 = std::chrono::steady_clock::now();
    if (!ChecksumTool("/volume1", "VexoUpgrade.tar")) return 6;
    const auto t5 = std::chrono::steady_clock::now();
    if (::umount(kBootMnt) != 0) return 5;
    std::printf("%.6f %.6f %.6f %.6f %.6f\n", Seconds(t1 - t0), Seconds(t2 - t1), Seconds(t3 - t2),
                Seconds(t4 - t3), Seconds(t5 - t4));
    return 0;
}

// The progress records of the last timed run with the seconds at which each first appeared.
std::vector<std::pair<double, std::string>> gTimeline;

// Waits for the run while following its progress record every 20 ms, as the upgrade service does.
testbed::RunResult WaitWithProgress(testbed::Appliance& tb, testbed::Process& p,
                                    std::chrono::steady_clock::time_point start,
                                    std::chrono::milliseconds timeout,
                                    std::vector<std::pair<double, std::string>>& timeline) {
    const std::string stat = "/proc/" + std::to_string(p.pid()) + "/stat";
    for (;;) {
        std::string pid, comm, state;
        std::ifstream st(stat);
        const bool running = static_cast<bool>(st >> pid >> comm >> state) && state != "Z";
        if (tb.Exists("/tmp/update.progress")) {
            std::string rec = tb.ReadFile("/tmp/update.progress");
            while (!rec.empty() && rec.back() == ' ') rec.pop_back();
            if (timeline.empty() || timeline.back().second != rec)
                timeline.emplace_back(Seconds(std::chrono::steady_clock::now() - start), rec);
        }
        if (!running || std::chrono::steady_clock::now() - start > timeout) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return p.Wait(timeout);
}

// One timed update run and what it shows.
struct RunSide {
    double seconds = 0;  // start to exit
    double waits = 0;    // fixed waits inside
    double install = 0;  // start to the first staging record (boot media stage, with its waits)
    double staging = 0;  // first staging record to the finished record
    double tail = 0;     // finished record to exit
    double launch = 0;   // cost of starting a program in the appliance (/bin/true)
};

// Time of the first record of STAGE in the timeline, or -1.
double FirstOf(const std::vector<std::pair<double, std::string>>& timeline, char stage) {
    for (const auto& [t, rec] : timeline)
        if (!rec.empty() && rec[0] == stage) return t;
    return -1;
}

RunSide TimeUpdateRun(testbed::Appliance& tb, const testbed::SampleFiles& cache) {
    RunSide side;
    testbed::RunOptions ro;
    ro.cwd = kUpdateDir;
    ro.timeout = std::chrono::minutes(3);
    const auto launchStart = std::chrono::steady_clock::now();
    testbed::CheckRun(tb.Run({"/bin/true"}), "starting a program in the appliance");
    side.launch = Seconds(std::chrono::steady_clock::now() - launchStart);
    tb.ClearLogs();
    tb.Remove("/tmp/update.progress");
    std::vector<std::pair<double, std::string>> timeline;
    const auto start = std::chrono::steady_clock::now();
    testbed::Process p = tb.Start({std::string(kUpdateDir) + "/updater"}, ro);
    const testbed::RunResult r = WaitWithProgress(tb, p, start, ro.timeout, timeline);
    side.seconds = Seconds(std::chrono::steady_clock::now() - start);
    if (r.exitCode() != 0) {
        std::string log;
        for (const auto& l : tb.Logs()) log += l.text + "\n";
        throw std::runtime_error("update run exited " + std::to_string(r.exitCode()) + "\n" + log);
    }
    // The run staged the decompressed archive (not the archive moved unchanged).
    if (!tb.Exists("/volume1/VexoUpgrade.tar") ||
        fs::file_size(tb.HostPath("/volume1/VexoUpgrade.tar")) / 1024 + 1 !=
            static_cast<std::uintmax_t>(cache.extractKiB))
        throw std::runtime_error("the run did not stage the decompressed archive");
    // One settle wait per install attempt, plus the wait after a flash of the BIOS.
    side.waits = kSettleSeconds;
    for (const auto& l : tb.Logs())
        if (l.text.find("failed to verify images, retry") != std::string::npos)
            side.waits += kSettleSeconds;
    for (const auto& call : tb.StandinCalls("afulnx_64"))
        if (call.size() > 1 && call[1] == "/p") side.waits += kBiosSettleSeconds;
    const double copyStage = FirstOf(timeline, 'C'), done = FirstOf(timeline, 'R');
    if (copyStage >= 0 && done >= copyStage) {
        side.install = copyStage;
        side.staging = done - copyStage;
        side.tail = side.seconds - done;
    }
    gTimeline = std::move(timeline);
    return side;
}

struct RawSide {
    double copy = 0, xz = 0, mv = 0, sync = 0, cksum = 0;
    [[nodiscard]] double total() const { return copy + xz + mv; }
};

RawSide TimeRawWork(testbed::Appliance& tb) {
    const testbed::RunResult rr = tb.RunBody(RawWorkBody);
    testbed::CheckRun(rr, "raw work");
    RawSide side;
    std::istringstream(rr.out) >> side.copy >> side.xz >> side.mv >> side.sync >> side.cksum;
    return side;
}

struct Totals {
    RunSide run;
    RawSide raw;
    double minRunNet = 1e9, minRaw = 1e9;
};

void BM_UpdateRunVsRawWork(benchmark::State& state) {
    if (auto why = testbed::Appliance::Unsupported()) {
        state.SkipWithError(("testbed unavailable: " + *why).c_str());
        return;
    }
    testbed::SampleFiles cache;
    try {
        cache = MakeCache();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    Totals t;
    int iteration = 0;
    for (auto _ : state) {
        try {
            // Both appliances are assembled first; the two sides then run in alternating order so
            // that a drift of the machine's load falls on both.
            auto runBox = FreshAppliance(cache);
            auto rawBox = FreshAppliance(cache);
            RunSide run;
            RawSide raw;
            if (iteration % 2 == 0) {
                run = TimeUpdateRun(*runBox, cache);
                raw = TimeRawWork(*rawBox);
            } else {
                raw = TimeRawWork(*rawBox);
                run = TimeUpdateRun(*runBox, cache);
            }
            ++iteration;
            runBox.reset();
            rawBox.reset();
            state.SetIterationTime(run.seconds);
            std::fprintf(stderr,
                         "iteration %d: run %.2f s (minus waits %.2f s: install %.2f, staging "
                         "%.2f, end %.2f), raw %.2f s (copy %.3f, xz %.2f, mv %.3f), sync %.3f s, "
                         "checksum tool over the staged archive %.2f s\n",
                         iteration, run.seconds, run.seconds - run.waits, run.install - run.waits,
                         run.staging, run.tail, raw.total(), raw.copy, raw.xz, raw.mv, raw.sync,
                         raw.cksum);
            t.run.seconds += run.seconds;
            t.run.waits += run.waits;
            t.run.install += run.install - run.waits;
            t.run.staging += run.staging;
            t.run.tail += run.tail;
            t.run.launch += run.launch;
            t.raw.copy += raw.copy;
            t.raw.xz += raw.xz;
            t.raw.mv += raw.mv;
            t.raw.sync += raw.sync;
            t.raw.cksum += raw.cksum;
            t.minRunNet = std::min(t.minRunNet, run.seconds - run.waits);
            t.minRaw = std::min(t.minRaw, raw.total());
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    auto avg = [n](double v) { return benchmark::Counter(v / n); };
    const double runNet = t.run.seconds - t.run.waits;
    state.counters["run_s"] = avg(t.run.seconds);
    state.counters["fixed_waits_s"] = avg(t.run.waits);
    state.counters["run_minus_waits_s"] = avg(runNet);
    state.counters["run_install_minus_waits_s"] = avg(t.run.install);
    state.counters["run_staging_s"] = avg(t.run.staging);
    state.counters["run_end_s"] = avg(t.run.tail);
    state.counters["launch_s"] = avg(t.run.launch);
    state.counters["raw_s"] = avg(t.raw.total());
    state.counters["raw_copy_s"] = avg(t.raw.copy);
    state.counters["raw_xz_s"] = avg(t.raw.xz);
    state.counters["raw_mv_s"] = avg(t.raw.mv);
    state.counters["sync_s"] = avg(t.raw.sync);
    state.counters["cksum_staged_s"] = avg(t.raw.cksum);
    state.counters["ratio"] = benchmark::Counter(t.run.seconds / t.raw.total());
    state.counters["ratio_minus_waits"] = benchmark::Counter(runNet / t.raw.total());
    state.counters["ratio_minus_waits_best"] = benchmark::Counter(t.minRunNet / t.minRaw);
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("UPDATER_BIN", UPDATE_RUN_BENCH_UPDATER, 0);
    ::setenv("TESTBED_STANDINS", UPDATE_RUN_BENCH_STANDINS, 0);
    ::setenv("UPDATER_TEST_WORKDIR", UPDATE_RUN_BENCH_WORKDIR, 0);
    fs::create_directories(UPDATE_RUN_BENCH_WORKDIR);
    const char* iterations = std::getenv("UPDATE_RUN_BENCH_ITERATIONS");
    benchmark::RegisterBenchmark("BM_UpdateRunVsRawWork", BM_UpdateRunVsRawWork)
        ->Iterations(iterations != nullptr && std::atoi(iterations) > 0 ? std::atoi(iterations) : 5)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (!gTimeline.empty()) {
        std::printf("progress records of the last run (seconds from start):\n");
        for (const auto& [t, rec] : gTimeline) std::printf("  %6.2f  \"%s\"\n", t, rec.c_str());
    }
    benchmark::Shutdown();
    return 0;
}
