// The pre-update check (`updater -p`) against the raw work on the same files and the same
// drive compatibility database.
//
// One appliance of the sample SAS chassis is built once (not timed): 60 installed and enabled
// packages, 24 disks (8 on the built-in controller, 8 in each of two expansion units, every
// other one the maker's drive: 12 maker drives, all of them on firmware the release supports, so
// that the check asks the database about every maker drive), the string tables, and in the
// release a database archive whose two databases (the chassis' and the units') hold 3,000
// filler models each. The emulated disks answer through the SG_IO trap. Each iteration, in
// alternating order:
//   run       the real updater with "-p" in the release folder, timed from start to exit as the
//             upgrade service sees it; before it the installed databases and the extracted folder
//             are removed, so that every run unpacks and installs the archive again;
//   run_small the same with an archive whose databases hold only the two models the disks use:
//             the difference to "run" is what the size of the database costs;
//   before    with PRECHECK_BENCH_BEFORE naming another updater binary (one built before a
//             change), the same as "run" with that binary, in the same iteration, so that the
//             two are compared under the same load of the machine;
//   raw       a body inside the appliance doing only the work on the same files: the string table
//             read and split into keys, the version and settings files, the 60 packages' INFO and
//             enabled files, the disks' sysfs identity files and, for each maker drive, the two
//             INQUIRY commands (standard data and serial page) through the same trap, "/bin/tar
//             -xf" of the same archive, and each database a maker drive is looked up in (the
//             chassis' for drives on the built-in controller, the units' for those in units)
//             parsed once with json-c (json_object_from_file) and looked up for each of its
//             drives. "raw_one_db" is the same with the chassis' database alone.
// "launch" is the cost of starting a program in the appliance (/bin/true), included in the run's
// time. "json_per_drive" is the database parsed once per maker drive; it is shown for comparison
// and is not part of "raw". After the run the program names the part that dominates the check's
// time.
//
// BM_PrecheckByDisks/N is the same comparison (run, before, raw) on an appliance with N disks
// (8: the built-in controller's alone; 24, 48 and 96: with expansion units), half of them the
// maker's drives: the check's time should grow with the drives, not with drives times database.
//
// Command line (root is needed by the appliance testbed):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BENCH=ON
//         -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"        (one line; -O2 as the product's build)
//   cmake --build build-bench -j2 --target precheck_bench updater
//   cp build-bench/updater/updater build-bench/updater-before   # before a change, to compare
//   PRECHECK_BENCH_BEFORE=build-bench/updater-before build-bench/bench/precheck_bench
// UPDATER_BIN, TESTBED_STANDINS and UPDATER_TEST_WORKDIR default to the build tree's when unset;
// PRECHECK_BENCH_ITERATIONS sets the number of iterations (5), PRECHECK_BENCH_SERIES_ITERATIONS
// those of each size of the disk series (3), PRECHECK_BENCH_MODELS the filler models per
// database (3000), PRECHECK_BENCH_BEFORE an updater binary to time side by side with the build's.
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
#include <fstream>
#include <iterator>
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

int EnvCount(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string HostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The disks of an appliance: on the built-in controller and in the expansion units.
struct DiskLayout {
    int internal = 8;
    int units = 2;
    int perUnit = 8;
};

// The layout with N disks: the built-in controller's 8, the rest in units of at most 24.
DiskLayout LayoutOf(int disks) {
    DiskLayout l;
    const int rest = std::max(0, disks - l.internal);
    l.units = std::max(1, (rest + 23) / 24);
    l.perUnit = rest / l.units;
    return l;
}

// The appliance and the emulator of its disks.
struct Bench {
    std::unique_ptr<testbed::Appliance> app;
    std::unique_ptr<testbed::sas::Emulator> emu;
    int disks = 0;
    int makerDrives = 0;
    std::string updater;  // the build's program
    std::string before;   // PRECHECK_BENCH_BEFORE's, empty without it
};

Bench MakeBench(const DiskLayout& layout = {}) {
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
    shape.internalDisks = layout.internal;
    shape.units = layout.units;
    shape.disksPerUnit = layout.perUnit;
    shape.packages = 60;
    shape.incompatiblePackage = false;
    shape.oldFirmwareDisk = 0;
    shape.dbFiller = FillerModels();
    testbed::sas::Topology topo = testbed::MakeSamplePrecheckModel(a, shape);
    for (const auto& d : topo.AllDisks()) {
        ++b.disks;
        if (d.vendor == "Corvanta") ++b.makerDrives;
    }
    b.emu = std::make_unique<testbed::sas::Emulator>(std::move(topo));
    b.updater = HostFile(std::getenv("UPDATER_BIN"));
    if (const char* before = std::getenv("PRECHECK_BENCH_BEFORE"); before && *before)
        b.before = HostFile(before);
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

// One `updater -p` of PROGRAM (the build's or the one to compare with): seconds from start to
// exit; throws unless it ended as expected (0: no finding, the packages and drives all fit the
// release).
double TimePrecheck(Bench& b, const std::string& program) {
    b.app->WriteFile(std::string(kUpdateDir) + "/updater", program, 0755);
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

// A maker drive: its model and firmware, and whether it sits in an expansion unit (disks
// "sas<100 * unit + slot>"), whose database is the units' rather than the chassis'.
struct MakerDrive {
    std::string model, firmware;
    bool inUnit = false;
};

// The disks' identity: sysfs files of every disk, the two INQUIRY commands for the maker's.
// Returns the maker drives, empty on a failure.
std::vector<MakerDrive> DiskIdentities() {
    std::vector<MakerDrive> maker;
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
        maker.push_back({model, rev, std::atoi(name.c_str() + 3) >= 100});
    }
    return maker;
}

// Answers one lookup per drive of the database (those in units or those not); false when the
// answer is not there.
bool LookUp(json_object* root, const std::vector<MakerDrive>& drives, bool units) {
    json_object* info = nullptr;
    if (!json_object_object_get_ex(root, "disk_compatbility_info", &info)) return false;
    for (const auto& [model, firmware, inUnit] : drives) {
        if (inUnit != units) continue;
        json_object* m = nullptr;
        json_object* line = nullptr;
        if (!json_object_object_get_ex(info, model.c_str(), &m)) return false;
        if (!json_object_object_get_ex(m, firmware.c_str(), &line) &&
            !json_object_object_get_ex(m, "default", &line))
            return false;
    }
    return true;
}

// Prints "read sgio tar json json_chassis json_per_drive" in seconds.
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

    // Each database a maker drive is looked up in, parsed once: the chassis' for the drives on
    // the built-in controller, the units' for those in units.
    const std::string db =
        d + "/disk-compatibility/" + Lower(testbed::kSampleHostModel) + "_host_v7.db";
    const std::string unitDb = d + "/disk-compatibility/ke140_v7.db";
    const auto parse = [&drives](const std::string& file, bool units) {
        const bool asked = std::any_of(drives.begin(), drives.end(),
                                       [units](const MakerDrive& m) { return m.inUnit == units; });
        if (!asked) return true;
        json_object* root = json_object_from_file(file.c_str());
        const bool ok = root != nullptr && LookUp(root, drives, units);
        json_object_put(root);
        return ok;
    };
    t0 = Clock::now();
    if (!parse(db, false)) return 4;
    const double jsonChassis = Seconds(Clock::now() - t0);
    if (!parse(unitDb, true)) return 4;
    const double json = Seconds(Clock::now() - t0);

    t0 = Clock::now();
    for (const MakerDrive& drive : drives) {
        json_object* root = json_object_from_file(drive.inUnit ? unitDb.c_str() : db.c_str());
        const bool ok = root != nullptr && LookUp(root, {drive}, drive.inUnit);
        json_object_put(root);
        if (!ok) return 5;
    }
    const double perDrive = Seconds(Clock::now() - t0);
    std::printf("%.6f %.6f %.6f %.6f %.6f %.6f\n", read, sgio, tar, json, jsonChassis, perDrive);
    return 0;
}

struct RawSide {
    double read = 0, sgio = 0, tar = 0, json = 0, jsonChassis = 0, perDrive = 0;
    [[nodiscard]] double total() const { return read + sgio + tar + json; }
    // With only the chassis' database parsed, as this bench's raw work once had it.
    [[nodiscard]] double oneDatabase() const { return read + sgio + tar + jsonChassis; }
};

RawSide TimeRawWork(Bench& b) {
    ForgetInstalledDatabases(*b.app);
    const testbed::RunResult r = b.app->RunBody(RawWorkBody, Trapped(*b.emu));
    testbed::CheckRun(r, "raw work");
    RawSide side;
    std::istringstream(r.out) >> side.read >> side.sgio >> side.tar >> side.json >>
        side.jsonChassis >> side.perDrive;
    return side;
}

struct Iteration {
    double run = 0, runSmall = 0, before = 0, launch = 0;
    RawSide raw;
};

Iteration TimeIteration(Bench& b, std::size_t filler, bool runFirst, bool withSmall = true) {
    Iteration it;
    auto runs = [&] {
        PutArchive(*b.app, filler);
        if (!b.before.empty() && !runFirst) it.before = TimePrecheck(b, b.before);
        it.run = TimePrecheck(b, b.updater);
        if (!b.before.empty() && runFirst) it.before = TimePrecheck(b, b.before);
        if (withSmall) {
            PutArchive(*b.app, 0);
            it.runSmall = TimePrecheck(b, b.updater);
            PutArchive(*b.app, filler);
        }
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
        {"the database's size (against the run with the small database)", dbCost},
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
    std::printf("pre-check %.3f s against raw work %.3f s: ratio %.2f (%.2f against the raw work "
                "with the chassis' database alone, %.3f s)\n",
                avg.run, avg.raw.total(), avg.run / avg.raw.total(), avg.run / avg.raw.oneDatabase(),
                avg.raw.oneDatabase());
    if (avg.before > 0)
        std::printf("the binary compared with %.3f s: ratio %.2f (%.1f times the pre-check's time)\n",
                    avg.before, avg.before / avg.raw.total(), avg.before / avg.run);
    std::printf("where the check's time goes (%d maker drives asked):\n", makerDrives);
    for (const Part& p : parts)
        std::printf("  %6.1f%%  %.3f s  %s\n", 100.0 * p.seconds / avg.run, p.seconds, p.what);
    std::printf("dominant: %s\n", parts.front().what);
}

Iteration gAverage;
int gMakerDrives = 0;

// The bench, or no appliance and the reason in WHY.
Bench BenchOrWhy(std::string& why, const DiskLayout& layout = {}) {
    if (auto unsupported = testbed::Appliance::Unsupported()) {
        why = "testbed unavailable: " + *unsupported;
        return {};
    }
    try {
        return MakeBench(layout);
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
                     "iteration %d: run %.3f s, run with the small database %.3f s, before %.3f s, "
                     "launch %.3f s, raw %.3f s (read %.4f, identity %.4f, tar %.4f, json %.4f of "
                     "which the chassis' %.4f), json per drive %.4f s\n",
                     iteration, it.run, it.runSmall, it.before, it.launch, it.raw.total(),
                     it.raw.read, it.raw.sgio, it.raw.tar, it.raw.json, it.raw.jsonChassis,
                     it.raw.perDrive);
        sum.run += it.run;
        sum.runSmall += it.runSmall;
        sum.before += it.before;
        sum.launch += it.launch;
        sum.raw.read += it.raw.read;
        sum.raw.sgio += it.raw.sgio;
        sum.raw.tar += it.raw.tar;
        sum.raw.json += it.raw.json;
        sum.raw.jsonChassis += it.raw.jsonChassis;
        sum.raw.perDrive += it.raw.perDrive;
        bestRun = std::min(bestRun, it.run);
        bestRaw = std::min(bestRaw, it.raw.total());
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    Iteration& avg = gAverage;
    avg.run = sum.run / n;
    avg.runSmall = sum.runSmall / n;
    avg.before = sum.before / n;
    avg.launch = sum.launch / n;
    avg.raw.read = sum.raw.read / n;
    avg.raw.sgio = sum.raw.sgio / n;
    avg.raw.tar = sum.raw.tar / n;
    avg.raw.json = sum.raw.json / n;
    avg.raw.jsonChassis = sum.raw.jsonChassis / n;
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
    state.counters["raw_one_db_s"] = avg.raw.oneDatabase();
    state.counters["ratio_one_db"] = avg.run / avg.raw.oneDatabase();
    state.counters["ratio"] = avg.run / avg.raw.total();
    state.counters["ratio_best"] = bestRun / bestRaw;
    if (avg.before > 0) {
        state.counters["before_s"] = avg.before;
        state.counters["ratio_before"] = avg.before / avg.raw.total();
    }
    state.counters["models"] = static_cast<double>(filler + 2);
}

// One size of the disk series.
struct SeriesRow {
    int disks = 0, makerDrives = 0;
    double run = 0, before = 0, raw = 0;
};
std::vector<SeriesRow> gSeries;

void BM_PrecheckByDisks(benchmark::State& state) {
    std::string why;
    Bench b = BenchOrWhy(why, LayoutOf(static_cast<int>(state.range(0))));
    if (!b.app) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::size_t filler = FillerModels();
    SeriesRow sum;
    int iteration = 0;
    for (auto _ : state) {
        Iteration it;
        try {
            it = TimeIteration(b, filler, iteration % 2 == 0, false);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        ++iteration;
        state.SetIterationTime(it.run);
        std::fprintf(stderr, "%d disks, iteration %d: run %.3f s, before %.3f s, raw %.3f s\n",
                     b.disks, iteration, it.run, it.before, it.raw.total());
        sum.run += it.run;
        sum.before += it.before;
        sum.raw += it.raw.total();
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    SeriesRow row{b.disks, b.makerDrives, sum.run / n, sum.before / n, sum.raw / n};
    gSeries.push_back(row);
    state.counters["disks"] = row.disks;
    state.counters["maker_drives"] = row.makerDrives;
    state.counters["run_s"] = row.run;
    state.counters["raw_s"] = row.raw;
    state.counters["ratio"] = row.run / row.raw;
    if (row.before > 0) {
        state.counters["before_s"] = row.before;
        state.counters["ratio_before"] = row.before / row.raw;
    }
}

// The series as a table, with what each further maker drive adds to the time of the check, of
// the binary compared with and of the raw work, from one size to the next.
void PrintSeries() {
    if (gSeries.empty()) return;
    std::printf("disks  maker   run s   raw s  ratio  before s  ratio | ms per added maker drive: "
                "run  before  raw\n");
    for (std::size_t i = 0; i < gSeries.size(); ++i) {
        const SeriesRow& r = gSeries[i];
        std::printf("%5d  %5d  %6.3f  %6.3f  %5.2f", r.disks, r.makerDrives, r.run, r.raw,
                    r.run / r.raw);
        if (r.before > 0)
            std::printf("  %8.3f  %5.2f", r.before, r.before / r.raw);
        else
            std::printf("  %8s  %5s", "-", "-");
        if (i > 0 && r.makerDrives > gSeries[i - 1].makerDrives) {
            const SeriesRow& p = gSeries[i - 1];
            const double added = r.makerDrives - p.makerDrives;
            std::printf(" | %30.1f  %6.1f  %4.1f", 1000.0 * (r.run - p.run) / added,
                        1000.0 * (r.before - p.before) / added, 1000.0 * (r.raw - p.raw) / added);
        }
        std::printf("\n");
    }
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
    benchmark::RegisterBenchmark("BM_PrecheckByDisks", BM_PrecheckByDisks)
        ->Arg(8)
        ->Arg(24)
        ->Arg(48)
        ->Arg(96)
        ->Iterations(EnvCount("PRECHECK_BENCH_SERIES_ITERATIONS", 3))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (gAverage.run > 0) SayWhatDominates(gAverage, gMakerDrives);
    PrintSeries();
    benchmark::Shutdown();
    return 0;
}
