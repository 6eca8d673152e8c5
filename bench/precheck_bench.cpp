// The pre-update check (`updater -p`) against the raw work on the same files and the same
// drive compatibility database.
//
// One appliance of the sample SAS chassis is built once (not timed): 60 installed and enabled
// packages, 24 disks (8 on the built-in controller, 8 in each of two expansion units, every
// other one the maker's drive, all of them on firmware the release supports, so that the check
// asks the database about every maker drive), the string tables, and in the release a database
// archive whose two databases (the chassis' and the units') hold several thousand models. The
// emulated disks answer through the SG_IO trap. Each iteration, in alternating order:
//   run       the real updater with "-p" in the release folder, timed from start to exit as the
//             upgrade service sees it; before it the installed databases and the extracted folder
//             are removed, so that every run unpacks and installs the archive again;
//   run_small the same with an archive whose databases hold only the two models the disks use:
//             the difference to "run" is what the size of the database costs;
//   raw       a body inside the appliance doing only the work on the same files: the string table
//             read and split into keys, the version and settings files, the 60 packages' INFO and
//             enabled files, the disks' sysfs identity files and, for each maker drive, the two
//             INQUIRY commands (standard data and serial page) through the same trap, "/bin/tar
//             -xf" of the same archive, and the database parsed once with json-c (json_object_
//             from_file) and looked up for each maker drive.
// "launch" is the cost of starting a program in the appliance (/bin/true), included in the run's
// time. "json_per_drive" is the database parsed once per maker drive, as the compatibility query
// does it; it is shown for comparison and is not part of "raw". After the run the program names
// the part that dominates the check's time.
//
// Command line (root is needed by the appliance testbed):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BENCH=ON
//   cmake --build build-bench -j2 --target precheck_bench
//   build-bench/bench/precheck_bench
// UPDATER_BIN, TESTBED_STANDINS and UPDATER_TEST_WORKDIR default to the build tree's when unset;
// PRECHECK_BENCH_ITERATIONS sets the number of iterations (5), PRECHECK_BENCH_MODELS the filler
// models per database (3000).
#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <json-c/json.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/proc.h"
#include "testbed/appliance.h"
#include "testbed/sample_appliance.h"
#include "testbed/sas.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUpdateDir = testbed::kSampleUpdateDir;
constexpr const char* kInstalledDbDir = "/var/lib/disk-compatibility";
constexpr int kDbVersion = 20261215;

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::size_t FillerModels() {
    const char* v = std::getenv("PRECHECK_BENCH_MODELS");
    return v != nullptr && std::atoi(v) >= 0 ? static_cast<std::size_t>(std::atoi(v)) : 3000;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The appliance and the emulator of its disks.
struct Bench {
    std::unique_ptr<testbed::Appliance> app;
    std::unique_ptr<testbed::sas::Emulator> emu;
    int makerDrives = 0;
};

Bench MakeBench() {
    Bench b;
    testbed::Options o;
    o.volumeSize = "128m";
    testbed::UseSampleChassis(o);
    b.app = std::make_unique<testbed::Appliance>(o);
    testbed::Appliance& a = *b.app;
    testbed::SampleSizes small;
    small.rootfsPayload = 256u << 10;
    testbed::AssembleSampleAppliance(a, small);
    testbed::GenerateSampleRelease(a, small);
    testbed::PrecheckShape shape;
    shape.internalDisks = 8;
    shape.units = 2;
    shape.disksPerUnit = 8;
    shape.packages = 60;
    shape.incompatiblePackage = false;
    shape.oldFirmwareDisk = 0;
    shape.dbFiller = FillerModels();
    testbed::sas::Topology topo = testbed::MakeSamplePrecheckModel(a, shape);
    for (const auto& d : topo.AllDisks())
        if (d.vendor == "Corvanta") ++b.makerDrives;
    b.emu = std::make_unique<testbed::sas::Emulator>(std::move(topo));
    return b;
}

// The release's archive with databases of FILLER further models.
void PutArchive(testbed::Appliance& a, std::size_t filler) {
    const std::string db = testbed::SampleCompatibilityDb(filler);
    testbed::WriteCompatibilityArchive(
        a, {{Lower(testbed::kSampleHostModel) + "_host", db}, {"ke140", db}}, kDbVersion);
}

// What a run leaves that the next one would otherwise find: the installed databases and the
// extracted folder.
void ForgetInstalledDatabases(testbed::Appliance& a) {
    a.Remove(kInstalledDbDir);
    a.MkdirP(kInstalledDbDir);
    a.Remove(std::string(kUpdateDir) + "/disk-compatibility");
}

testbed::RunOptions Trapped(testbed::sas::Emulator& emu) {
    testbed::RunOptions ro;
    ro.seccompListener = emu.Listener();
    ro.cwd = kUpdateDir;
    ro.timeout = std::chrono::minutes(2);
    return ro;
}

// One `updater -p`: seconds from start to exit; throws unless it ended as expected (0: no
// finding, the packages and drives all fit the release).
double TimePrecheck(Bench& b) {
    ForgetInstalledDatabases(*b.app);
    b.app->ClearLogs();
    const auto t0 = std::chrono::steady_clock::now();
    const testbed::RunResult r =
        b.app->Run({std::string(kUpdateDir) + "/updater", "-p"}, Trapped(*b.emu));
    const double s = Seconds(std::chrono::steady_clock::now() - t0);
    if (r.exitCode() != 0) {
        std::string verdict = b.app->Exists("/tmp/customized_reason")
                                  ? b.app->ReadFile("/tmp/customized_reason")
                                  : "(no verdict file)";
        for (const auto& l : b.app->Logs()) verdict += "\n  " + l.text;
        throw std::runtime_error("updater -p ended with " + std::to_string(r.exitCode()) + ": " +
                                 verdict + r.err);
    }
    return s;
}

double TimeLaunch(testbed::Appliance& a) {
    const auto t0 = std::chrono::steady_clock::now();
    testbed::CheckRun(a.Run({"/bin/true"}), "/bin/true");
    return Seconds(std::chrono::steady_clock::now() - t0);
}

// ---- The raw work, inside the appliance ----

std::string Slurp(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::array<char, 8192> buf{};
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
        out.append(buf.data(), static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// The string table as keys and values.
std::size_t SplitKeys(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys.size();
}

// One data-in SCSI command on an open disk node.
bool Inquiry(int fd, std::array<unsigned char, 6> cdb, std::size_t len) {
    std::array<unsigned char, 255> in{};
    std::array<unsigned char, 32> sense{};
    sg_io_hdr h{};
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.cmd_len = static_cast<unsigned char>(cdb.size());
    h.mx_sb_len = static_cast<unsigned char>(sense.size());
    h.dxfer_len = static_cast<unsigned>(std::min(len, in.size()));
    h.dxferp = in.data();
    h.cmdp = cdb.data();
    h.sbp = sense.data();
    h.timeout = 30000;
    return ::ioctl(fd, SG_IO, &h) == 0 && h.status == 0;
}

// The disks' identity: sysfs files of every disk, the two INQUIRY commands for the maker's.
// Returns the maker drives' {model, firmware} pairs, empty on a failure.
std::vector<std::pair<std::string, std::string>> DiskIdentities() {
    std::vector<std::pair<std::string, std::string>> maker;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("/sys/block"))
        if (e.path().filename().string().starts_with("sas")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string dir = "/sys/block/" + name;
        const std::string vendor = Slurp(dir + "/device/vendor");
        std::string model = Slurp(dir + "/device/model");
        (void)Slurp(dir + "/size");
        if (vendor.find("Corvanta") == std::string::npos) continue;
        const int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return {};
        const bool ok =
            Inquiry(fd, {0x12, 0, 0, 0, 36, 0}, 36) && Inquiry(fd, {0x12, 1, 0x80, 0, 255, 0}, 255);
        ::close(fd);
        if (!ok) return {};
        model.erase(model.find_last_not_of(" \n") + 1);
        std::string rev = Slurp(dir + "/device/rev");
        rev.erase(rev.find_last_not_of(" \n") + 1);
        maker.emplace_back(model, rev);
    }
    return maker;
}

// Parses the database and answers one lookup per drive; false when the answer is not there.
bool LookUp(json_object* root, const std::vector<std::pair<std::string, std::string>>& drives) {
    json_object* info = nullptr;
    if (!json_object_object_get_ex(root, "disk_compatbility_info", &info)) return false;
    for (const auto& [model, firmware] : drives) {
        json_object* m = nullptr;
        json_object* line = nullptr;
        if (!json_object_object_get_ex(info, model.c_str(), &m)) return false;
        if (!json_object_object_get_ex(m, firmware.c_str(), &line) &&
            !json_object_object_get_ex(m, "default", &line))
            return false;
    }
    return true;
}

// Prints "read sgio tar json json_per_drive" in seconds.
int RawWorkBody() {
    using Clock = std::chrono::steady_clock;
    const std::string d = kUpdateDir;
    auto t0 = Clock::now();
    std::size_t keys = SplitKeys(Slurp(d + "/texts/enu/strings"));
    for (const char* f :
         {"/etc.defaults/VERSION", "/etc.defaults/vexoinfo.conf", "/etc/vexoinfo.conf"})
        keys += Slurp(f).empty() ? 0 : 1;
    keys += Slurp(d + "/VERSION").empty() ? 0 : 1;
    for (const auto& e : fs::directory_iterator("/var/packages")) {
        keys += Slurp(e.path().string() + "/INFO").empty() ? 0 : 1;
        keys += ::access((e.path().string() + "/enabled").c_str(), F_OK) == 0 ? 1 : 0;
    }
    const double read = Seconds(Clock::now() - t0);
    if (keys < 60) return 1;

    t0 = Clock::now();
    const auto drives = DiskIdentities();
    const double sgio = Seconds(Clock::now() - t0);
    if (drives.empty()) return 2;

    t0 = Clock::now();
    const std::string archive = d + "/DiskCompatibilityDB.tar";
    if (VLIBCExecl("/bin/tar", 0, "-xf", archive.c_str(), "-C", d.c_str(), nullptr) != 0) return 3;
    const double tar = Seconds(Clock::now() - t0);

    const std::string db =
        d + "/disk-compatibility/" + Lower(testbed::kSampleHostModel) + "_host_v7.db";
    t0 = Clock::now();
    {
        json_object* root = json_object_from_file(db.c_str());
        const bool ok = root != nullptr && LookUp(root, drives);
        json_object_put(root);
        if (!ok) return 4;
    }
    const double json = Seconds(Clock::now() - t0);

    t0 = Clock::now();
    for (const auto& drive : drives) {
        json_object* root = json_object_from_file(db.c_str());
        const bool ok = root != nullptr && LookUp(root, {drive});
        json_object_put(root);
        if (!ok) return 5;
    }
    const double perDrive = Seconds(Clock::now() - t0);
    std::printf("%.6f %.6f %.6f %.6f %.6f\n", read, sgio, tar, json, perDrive);
    return 0;
}

struct RawSide {
    double read = 0, sgio = 0, tar = 0, json = 0, perDrive = 0;
    [[nodiscard]] double total() const { return read + sgio + tar + json; }
};

RawSide TimeRawWork(Bench& b) {
    ForgetInstalledDatabases(*b.app);
    const testbed::RunResult r = b.app->RunBody(RawWorkBody, Trapped(*b.emu));
    testbed::CheckRun(r, "raw work");
    RawSide side;
    std::istringstream(r.out) >> side.read >> side.sgio >> side.tar >> side.json >> side.perDrive;
    return side;
}

struct Iteration {
    double run = 0, runSmall = 0, launch = 0;
    RawSide raw;
};

Iteration TimeIteration(Bench& b, std::size_t filler, bool runFirst) {
    Iteration it;
    auto runs = [&] {
        PutArchive(*b.app, filler);
        it.run = TimePrecheck(b);
        PutArchive(*b.app, 0);
        it.runSmall = TimePrecheck(b);
        PutArchive(*b.app, filler);
    };
    if (runFirst) {
        runs();
        it.raw = TimeRawWork(b);
    } else {
        it.raw = TimeRawWork(b);
        runs();
    }
    it.launch = TimeLaunch(*b.app);
    return it;
}

// The part of the check's time that dominates, from the averages.
void SayWhatDominates(const Iteration& avg, int makerDrives) {
    const double dbCost = std::max(0.0, avg.run - avg.runSmall);
    struct Part {
        const char* what;
        double seconds;
    };
    std::vector<Part> parts = {
        {"the database's size (parsed per maker drive)", dbCost},
        {"starting the program", avg.launch},
        {"unpacking the archive", avg.raw.tar},
        {"the disks' identity (sysfs and INQUIRY)", avg.raw.sgio},
        {"reading the tables, records and package files", avg.raw.read},
    };
    const double named = dbCost + avg.launch + avg.raw.tar + avg.raw.sgio + avg.raw.read;
    parts.push_back(
        {"the rest (rules, enumerations, locations, result file)", std::max(0.0, avg.run - named)});
    std::sort(parts.begin(), parts.end(),
              [](const Part& x, const Part& y) { return x.seconds > y.seconds; });
    std::printf("pre-check %.3f s against raw work %.3f s: ratio %.1f\n", avg.run, avg.raw.total(),
                avg.run / avg.raw.total());
    std::printf("where the check's time goes (%d maker drives asked):\n", makerDrives);
    for (const Part& p : parts)
        std::printf("  %6.1f%%  %.3f s  %s\n", 100.0 * p.seconds / avg.run, p.seconds, p.what);
    std::printf("dominant: %s\n", parts.front().what);
}

Iteration gAverage;
int gMakerDrives = 0;

// The bench, or no appliance and the reason in WHY.
Bench BenchOrWhy(std::string& why) {
    if (auto unsupported = testbed::Appliance::Unsupported()) {
        why = "testbed unavailable: " + *unsupported;
        return {};
    }
    try {
        return MakeBench();
    } catch (const std::exception& e) {
        why = e.what();
        return {};
    }
}

void BM_PrecheckVsRawWork(benchmark::State& state) {
    std::string why;
    Bench b = BenchOrWhy(why);
    if (!b.app) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::size_t filler = FillerModels();
    Iteration sum;
    double bestRun = 1e9, bestRaw = 1e9;
    int iteration = 0;
    for (auto _ : state) {
        Iteration it;
        try {
            it = TimeIteration(b, filler, iteration % 2 == 0);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        ++iteration;
        state.SetIterationTime(it.run);
        std::fprintf(stderr,
                     "iteration %d: run %.3f s, run with the small database %.3f s, launch %.3f "
                     "s, raw %.3f s (read %.4f, identity %.4f, tar %.4f, json %.4f), json per "
                     "drive %.4f s\n",
                     iteration, it.run, it.runSmall, it.launch, it.raw.total(), it.raw.read,
                     it.raw.sgio, it.raw.tar, it.raw.json, it.raw.perDrive);
        sum.run += it.run;
        sum.runSmall += it.runSmall;
        sum.launch += it.launch;
        sum.raw.read += it.raw.read;
        sum.raw.sgio += it.raw.sgio;
        sum.raw.tar += it.raw.tar;
        sum.raw.json += it.raw.json;
        sum.raw.perDrive += it.raw.perDrive;
        bestRun = std::min(bestRun, it.run);
        bestRaw = std::min(bestRaw, it.raw.total());
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    Iteration& avg = gAverage;
    avg.run = sum.run / n;
    avg.runSmall = sum.runSmall / n;
    avg.launch = sum.launch / n;
    avg.raw.read = sum.raw.read / n;
    avg.raw.sgio = sum.raw.sgio / n;
    avg.raw.tar = sum.raw.tar / n;
    avg.raw.json = sum.raw.json / n;
    avg.raw.perDrive = sum.raw.perDrive / n;
    gMakerDrives = b.makerDrives;
    state.counters["run_s"] = avg.run;
    state.counters["run_small_db_s"] = avg.runSmall;
    state.counters["launch_s"] = avg.launch;
    state.counters["raw_s"] = avg.raw.total();
    state.counters["raw_read_s"] = avg.raw.read;
    state.counters["raw_identity_s"] = avg.raw.sgio;
    state.counters["raw_tar_s"] = avg.raw.tar;
    state.counters["raw_json_s"] = avg.raw.json;
    state.counters["json_per_drive_s"] = avg.raw.perDrive;
    state.counters["ratio"] = avg.run / avg.raw.total();
    state.counters["ratio_best"] = bestRun / bestRaw;
    state.counters["models"] = static_cast<double>(filler + 2);
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("UPDATER_BIN", PRECHECK_BENCH_UPDATER, 0);
    ::setenv("TESTBED_STANDINS", PRECHECK_BENCH_STANDINS, 0);
    ::setenv("UPDATER_TEST_WORKDIR", PRECHECK_BENCH_WORKDIR, 0);
    fs::create_directories(PRECHECK_BENCH_WORKDIR);
    const char* iterations = std::getenv("PRECHECK_BENCH_ITERATIONS");
    benchmark::RegisterBenchmark("BM_PrecheckVsRawWork", BM_PrecheckVsRawWork)
        ->Iterations(iterations != nullptr && std::atoi(iterations) > 0 ? std::atoi(iterations) : 5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (gAverage.run > 0) SayWhatDominates(gAverage, gMakerDrives);
    benchmark::Shutdown();
    return 0;
}
