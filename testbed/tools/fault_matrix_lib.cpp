// The fault matrix of an update run (fault_matrix.h): the sample appliance of each run, the counted
// run, the points, and the checks after a faulted run and after the run that follows it.
#include "fault_matrix.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "hardware/cksum.h"
#include "testbed/appliance.h"
#include "testbed/sample_appliance.h"
#include "testbed/sas.h"

namespace faultmatrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testbed::WriteCall;
using Files = std::map<std::string, std::string>;

constexpr const char* kUpdateDir = testbed::kSampleUpdateDir;
constexpr const char* kProgress = "/tmp/update.progress";
constexpr const char* kBackupDir = "/volume1/vexob@ckup";
constexpr const char* kArchive = "/volume1/upd@te/hda1.tgz";
constexpr const char* kStagedArchive = "/volume1/VexoUpgrade.tar.gz";
constexpr const char* kTempSuffix = ".updt-tmp";
constexpr const char* kBootMount = "/tmp/bootmnt/";
// The checksum tool stand-in misreads zImage while this file counts down.
constexpr const char* kMisread = "/var/testbed/wrong/cksum.zImage";
// Inside the appliance: read-only views for the checks, and the copies the host reads.
constexpr const char* kCheckBoot = "/tmp/fm-boot";
constexpr const char* kCheckSys = "/tmp/fm-sys";
constexpr const char* kBootCopy = "/tmp/fm-bootview";
constexpr const char* kBootFiles[] = {"zImage", "rd.gz", "grub_cksum.vexo", "checksum.vexo"};
constexpr int kRunTimeoutSeconds = 120;
constexpr const char* kUnitRecord = "/usr/vexo/etc/encFWUpdateRecord";
constexpr const char* kUnitRecordSeed =
    "[5001438016c0b000]\nupdate_times=1\nupdate_times_total=3\nupdate_target_version=206\n";

// ---- inside the appliance -----------------------------------------------------------------------

// Mounts DEV read-only at POINT; a file system still mounted writable by a killed run is seen
// through a read-only bind of a second mount of it.
bool MountReadOnly(const char* dev, const char* point) {
    ::mkdir(point, 0755);
    if (::mount(dev, point, "ext2", MS_RDONLY, nullptr) == 0) return true;
    if (errno != EBUSY || ::mount(dev, point, "ext2", 0, nullptr) != 0) return false;
    return ::mount(nullptr, point, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// The system disk of the run (set before the body starts; the body runs in a child).
std::string gSystemDisk = "/dev/sda1";

// Bits of the exit status of Inspect().
constexpr int kBootUnverified = 1;
constexpr int kPatchUnverified = 2;
constexpr int kBootNotRegular = 4;
constexpr int kMountFailed = 8;

// Copies the regular files of the boot partition to kBootCopy and checks it and the recovery patch
// of the system disk against their checksum files.
int Inspect() {
    std::error_code ec;
    fs::remove_all(kBootCopy, ec);
    fs::create_directories(kBootCopy, ec);
    int status = 0;
    if (!MountReadOnly("/dev/vexoboot2", kCheckBoot)) return kMountFailed;
    for (const auto& e : fs::directory_iterator(kCheckBoot, ec)) {
        if (e.path().filename() == "lost+found") continue;
        if (!e.is_regular_file()) {
            status |= kBootNotRegular;
            continue;
        }
        fs::copy_file(e.path(), fs::path(kBootCopy) / e.path().filename(), ec);
    }
    if (VEXOCksumCheckDir(kCheckBoot) != VEXO_CKSUM_OK) status |= kBootUnverified;
    (void)::umount(kCheckBoot);
    if (!MountReadOnly(gSystemDisk.c_str(), kCheckSys)) return status | kMountFailed;
    const std::string patch = std::string(kCheckSys) + "/.vexo/patch";
    if (!fs::is_directory(patch, ec) || !fs::exists(patch + "/checksum.vexo", ec) ||
        VEXOCksumCheckDir(patch.c_str()) != VEXO_CKSUM_OK)
        status |= kPatchUnverified;
    (void)::umount(kCheckSys);
    return status;
}

// Puts a copy of the boot partition on the system disk as its recovery patch.
int SeedPatch() {
    if (!MountReadOnly("/dev/vexoboot2", kCheckBoot)) return 1;
    ::mkdir(kCheckSys, 0755);
    if (::mount(gSystemDisk.c_str(), kCheckSys, "ext2", 0, nullptr) != 0) return 2;
    const fs::path patch = fs::path(kCheckSys) / ".vexo/patch";
    std::error_code ec;
    fs::create_directories(patch, ec);
    for (const char* name : kBootFiles)
        fs::copy_file(fs::path(kCheckBoot) / name, patch / name,
                      fs::copy_options::overwrite_existing, ec);
    ::sync();
    (void)::umount(kCheckSys);
    (void)::umount(kCheckBoot);
    return ec ? 3 : 0;
}

// ---- on the host --------------------------------------------------------------------------------

std::string Lower(std::string s) {
    std::ranges::transform(s, s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool IsTempName(const std::string& name) {
    return name.size() > 1 && name[0] == '.' && name.ends_with(kTempSuffix);
}

// The sample appliance of a run, with the release unpacked.
struct Bench {
    RunKind run;
    std::unique_ptr<testbed::Appliance> app;
    std::unique_ptr<testbed::sas::Emulator> emu;
    Files oldSet, newSet;
    std::string archive;      // hda1.tgz as released
    bool unitRecord = false;  // the expansion units' update record is seeded and checked

    explicit Bench(RunKind r) : run(r) {
        testbed::Options o;
        o.volumeSize = "128m";
        if (run == RunKind::kNormal) {
            testbed::UseSampleSasSystem(o);
            gSystemDisk = std::string("/dev/") + testbed::kSampleSasSystemDisk;
        } else {
            o.disks.push_back({"sda1", 64u << 20, "ext2"});
            gSystemDisk = "/dev/sda1";
        }
        app = std::make_unique<testbed::Appliance>(o);
        testbed::AssembleSampleAppliance(*app, SampleFiles());
        testbed::GenerateSampleRelease(*app, SampleFiles());
        if (run == RunKind::kNormal) {
            emu = std::make_unique<testbed::sas::Emulator>(testbed::MakeSampleSasModel(*app));
            // An earlier run tried another unit: its section must outlive every later run.
            app->WriteFile(kUnitRecord, kUnitRecordSeed);
            unitRecord = true;
        }
        if (run == RunKind::kSmall) {
            // The running system is the release's build already.
            app->WriteFile("/etc.defaults/VERSION",
                           "majorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                           "buildnumber=\"42661\"\nproductversion=\"7.2\"\n");
        }
        const testbed::RunResult seeded = app->RunBody(SeedPatch);
        if (seeded.exitCode() != 0)
            throw std::runtime_error("fault matrix: cannot seed the recovery patch: " +
                                     std::to_string(seeded.exitCode()) + " " + seeded.err);
        int status = 0;
        oldSet = BootPartition(&status);
        newSet = ExpectedNewSet();
        if (run == RunKind::kSmall) {
            // A small update installs the images and leaves the partition's checksum file as it
            // was: its whole new set does not verify, by design.
            newSet["checksum.vexo"] = oldSet["checksum.vexo"];
        }
        archive = testbed::ReadWholeFile(app->HostPath(kArchive));
        // The checksum tool misreads the kernel in every verification pass of the run (after the
        // checks above, which use the tool too).
        if (run == RunKind::kRestore) app->WriteFile(kMisread, "5\n");
    }

    // The sample's boot images, archive and package, made once per process and copied into each
    // point's appliance; the folder goes when the process ends.
    static const testbed::SampleFiles& SampleFiles() {
        struct Cache {
            testbed::SampleFiles files;
            Cache() {
                testbed::SampleSizes sizes;
                sizes.rootfsPayload = 1u << 20;
                files = testbed::MakeSampleFiles(testbed::ScratchDir("sample-files"), sizes);
            }
            ~Cache() {
                std::error_code ec;
                fs::remove_all(files.dir, ec);
            }
        };
        static const Cache cache;
        return cache.files;
    }

    std::string Release(const std::string& name) const {
        return testbed::ReadWholeFile(app->HostPath(std::string(kUpdateDir) + "/" + name));
    }

    // The boot partition an install of the release makes: its three images and the release's
    // checksum lines for them.
    Files ExpectedNewSet() const {
        Files set;
        const std::string releaseList = Release("checksum.vexo");
        std::string list;
        for (const char* name : {"zImage", "rd.gz", "grub_cksum.vexo"}) {
            set[name] = Release(name);
            std::istringstream in(releaseList);
            for (std::string line; std::getline(in, line);)
                if (Lower(line).find(Lower(name)) != std::string::npos) list += line + "\n";
        }
        set["checksum.vexo"] = list;
        return set;
    }

    // The boot partition's files; *status gets the bits of Inspect().
    Files BootPartition(int* status) {
        const testbed::RunResult r = app->RunBody(Inspect);
        *status = r.exited() ? r.exitCode() : kMountFailed;
        Files files;
        const std::string host = app->HostPath(kBootCopy);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(host, ec))
            files[e.path().filename()] = testbed::ReadWholeFile(e.path());
        return files;
    }

    testbed::RunResult Update(testbed::Trap* trap) {
        app->Remove(kProgress);
        testbed::RunOptions ro;
        ro.cwd = kUpdateDir;
        ro.timeout = std::chrono::seconds(kRunTimeoutSeconds);
        if (trap) trap->Apply(ro);
        std::vector<std::string> argv = {std::string(kUpdateDir) + "/updater"};
        if (run == RunKind::kSmall) argv.insert(argv.end(), {"-r", "/volume1"});
        return app->Run(argv, ro);
    }

    // The progress record as "P:-21" (without its padding), "" when there is none.
    std::string Progress() const {
        const std::string rec = testbed::ReadWholeFile(app->HostPath(kProgress));
        const auto first = rec.find(':');
        if (first == std::string::npos) return "";
        const auto second = rec.find(':', first + 1);
        return second == std::string::npos ? rec : rec.substr(0, second);
    }
};

// "old", "new" or "mix(...)" for the files (temporary ones aside), with "+temp" when temporary
// files are there and ",unverified" when the partition fails its checksum check.
struct BootState {
    std::string text;
    bool whole = false;  // exactly the old set or the new set
    bool isNew = false;  // exactly the new set
    bool torn = false;   // some file is neither its old nor its new content, or one is missing
    bool verifies = false;
};

BootState Classify(const Files& now, int status, const Files& oldSet, const Files& newSet,
                   bool newUnverified) {
    BootState b;
    b.verifies = (status & (kBootUnverified | kBootNotRegular | kMountFailed)) == 0;
    Files kept;
    bool temps = false;
    for (const auto& [name, content] : now) {
        if (IsTempName(name))
            temps = true;
        else
            kept[name] = content;
    }
    std::string detail;
    std::set<std::string> names;
    for (const auto& [name, c] : kept) names.insert(name);
    for (const auto& [name, c] : oldSet) names.insert(name);
    for (const auto& [name, c] : newSet) names.insert(name);
    for (const std::string& name : names) {
        const char* what = "torn";
        if (!kept.contains(name)) {
            // Absent: right when the set it belongs to lacks it anyway.
            what = "absent";
        } else if (newSet.contains(name) && newSet.at(name) == kept.at(name)) {
            what = "new";
        } else if (oldSet.contains(name) && oldSet.at(name) == kept.at(name)) {
            what = "old";
        }
        if (std::string_view(what) == "torn") b.torn = true;
        if (!detail.empty()) detail += ' ';
        detail += name + "=" + what;
    }
    if (kept == oldSet) {
        b.text = "old";
        b.whole = true;
    } else if (kept == newSet) {
        b.text = "new";
        b.whole = true;
        b.isNew = true;
    } else {
        b.text = "mix(" + detail + ")";
        for (const char* name : kBootFiles)
            if (!kept.contains(name)) b.torn = true;
    }
    if (temps) b.text += "+temp";
    if (status & kMountFailed) b.text += ",unmountable";
    if (status & kBootNotRegular) b.text += ",non-regular";
    if (!b.verifies) b.text += ",unverified";
    // The whole new set of a small update is taken as it is.
    if (b.isNew && newUnverified && (status & (kBootNotRegular | kMountFailed)) == 0)
        b.verifies = true;
    return b;
}

void Add(std::string& list, const std::string& item) {
    if (!list.empty()) list += ',';
    list += item;
}

// What the run lost: the release archive, the backup while the partition does not verify, the
// recovery patch, the version records, the expansion unit's update records.
std::string Lost(Bench& b, const BootState& boot, int status) {
    std::string lost;
    testbed::Appliance& a = *b.app;
    if (testbed::ReadWholeFile(a.HostPath(kArchive)) != b.archive &&
        testbed::ReadWholeFile(a.HostPath(kStagedArchive)) != b.archive)
        Add(lost, "archive");
    if (!boot.verifies || !boot.whole) {
        for (const auto& [name, content] : b.oldSet)
            if (testbed::ReadWholeFile(a.HostPath(std::string(kBackupDir) + "/" + name)) !=
                content) {
                Add(lost, "backup/" + name);
            }
    }
    if (status & kPatchUnverified) Add(lost, "recovery-patch");
    const std::string version = a.ReadFile("/etc.defaults/VERSION");
    if (version.find("buildnumber=\"42218\"") == std::string::npos &&
        version.find("buildnumber=\"42661\"") == std::string::npos)
        Add(lost, "version-record");
    if (b.unitRecord && a.ReadFile(kUnitRecord).find(kUnitRecordSeed) == std::string::npos)
        Add(lost, "unit-record");
    return lost.empty() ? "-" : lost;
}

// The switch of the boot files: a rename onto the mounted boot partition, or a removal there, by
// the program itself. A kill there may leave a partition that is recognisably incomplete.
bool IsSwitchCall(const WriteCall& c) {
    return c.program == "updater" && c.path.starts_with(kBootMount) &&
           (c.call.starts_with("rename") || c.call.starts_with("unlink"));
}

bool AllowedStatus(int e) {
    static const std::set<int> kAllowed = {1, 2, 3, 15, 16, 19, 21, 26, 56, 57, 58, 61, 66, 255};
    return kAllowed.contains(e) || (e >= 5 && e <= 20);
}

std::string CleanFields(std::string s) {
    for (char& c : s)
        if (c == '\t' || c == '\n') c = ' ';
    return s;
}

}  // namespace

std::optional<RunKind> ParseRun(std::string_view name) {
    for (int i = 0; i < 3; ++i)
        if (name == kRunNames[i]) return static_cast<RunKind>(i);
    return std::nullopt;
}

const char* Name(RunKind run) {
    return kRunNames[static_cast<int>(run)];
}

int FaultErrno(std::string_view fault) {
    if (fault == "EIO") return EIO;
    if (fault == "ENOSPC") return ENOSPC;
    if (fault == "EROFS") return EROFS;
    if (fault == "KILL") return 0;
    return -1;
}

std::vector<WriteCall> CountRun(RunKind run) {
    Bench b(run);
    testbed::FaultInjector faults;
    faults.IgnorePrefix("/var/testbed/");
    testbed::Trap trap({.emulator = b.emu.get(), .answerSleeps = true, .faults = &faults});
    const testbed::RunResult r = b.Update(&trap);
    const int expected = run == RunKind::kRestore ? 21 : 0;
    if (r.exitCode() != expected)
        throw std::runtime_error(std::string("fault matrix: the counted ") + Name(run) +
                                 " run ended with " + std::to_string(r.exitCode()) + ", not " +
                                 std::to_string(expected) + "\n" + r.out + r.err);
    return faults.Calls();
}

std::vector<std::string> FaultsFor(const WriteCall& c) {
    static const std::set<std::string> kOpens = {"open", "openat", "creat"};
    static const std::set<std::string> kWriteOrCreate = {
        "open",      "openat",          "creat",    "write",   "pwrite64", "writev",   "ftruncate",
        "fsync",     "fdatasync",       "mkdir",    "mkdirat", "link",     "linkat",   "symlink",
        "symlinkat", "copy_file_range", "sendfile", "rename",  "renameat", "renameat2"};
    std::vector<std::string> f = {"EIO"};
    if (kWriteOrCreate.contains(c.call)) f.push_back("ENOSPC");
    if (kOpens.contains(c.call)) f.push_back("EROFS");
    f.push_back("KILL");
    return f;
}

std::vector<int> SampledCalls(const std::vector<WriteCall>& calls) {
    static const std::set<std::string> kWrites = {"write", "pwrite64", "writev", "copy_file_range",
                                                  "sendfile"};
    std::vector<int> out;
    for (std::size_t i = 0; i < calls.size();) {
        std::size_t j = i + 1;
        if (kWrites.contains(calls[i].call)) {
            while (j < calls.size() && kWrites.contains(calls[j].call) &&
                   calls[j].program == calls[i].program && calls[j].path == calls[i].path)
                ++j;
        }
        const std::size_t len = j - i;
        if (len <= 3) {
            for (std::size_t k = i; k < j; ++k) out.push_back(calls[k].index);
        } else {
            out.push_back(calls[i].index);
            out.push_back(calls[i + len / 2].index);
            out.push_back(calls[j - 1].index);
        }
        i = j;
    }
    return out;
}

std::string CallSite(const WriteCall& c) {
    // The copies of the release's files (and their temporary forms) are one site per folder: a
    // folder's files are removed in the order the folder lists them, which differs between file
    // systems.
    static const char* kReleaseFiles[] = {
        "zImage",  "rd.gz",    "grub_cksum.vexo", "checksum.vexo",  "VERSION",
        "updater", "hda1.tgz", "bios.ROM",        "amifldrv_mod.o", "afulnx_64"};
    std::string path = c.path;
    if (const auto slash = path.rfind('/'); slash != std::string::npos) {
        const std::string name = path.substr(slash + 1);
        for (const char* f : kReleaseFiles) {
            if (name == f) path = path.substr(0, slash + 1) + "*";
            if (name == std::string(".") + f + ".updt-tmp")
                path = path.substr(0, slash + 1) + ".*.updt-tmp";
        }
    }
    std::string p;
    bool digits = false;
    for (char ch : path) {
        if (std::isdigit(static_cast<unsigned char>(ch))) {
            if (!digits) p += '#';
            digits = true;
        } else {
            p += ch;
            digits = false;
        }
    }
    return c.program + " " + c.call + " " + p;
}

std::string Outcome::Header() {
    return "run\tN\tprocess\tcall\tpath\tfault\texit\tboot set after\tlost files\tnext run\theld\t"
           "why\tseconds";
}

std::string Outcome::Row() const {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", seconds);
    return run + '\t' + std::to_string(n) + '\t' + CleanFields(program) + '\t' + call + '\t' +
           CleanFields(path) + '\t' + fault + '\t' + exit + '\t' + CleanFields(bootSet) + '\t' +
           CleanFields(lost) + '\t' + CleanFields(next) + '\t' + (held ? "yes" : "no") + '\t' +
           CleanFields(why) + '\t' + secs;
}

Outcome RunPoint(RunKind run, int n, const std::string& fault, const WriteCall& expected) {
    const auto start = std::chrono::steady_clock::now();
    Outcome o;
    o.run = Name(run);
    o.n = n;
    o.program = expected.program;
    o.call = expected.call;
    o.path = expected.path;
    o.fault = fault;
    std::string why;
    auto shortfall = [&why](const std::string& s) { Add(why, s); };

    const bool timing = std::getenv("FAULT_MATRIX_VERBOSE") != nullptr;
    auto phase = [&](const char* what) {
        if (timing)
            std::fprintf(
                stderr, "%6.2f s %s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                what);
    };
    Bench b(run);
    phase("appliance");
    const int err = FaultErrno(fault);
    if (err < 0) throw std::invalid_argument("fault matrix: unknown fault " + fault);

    // ---- the faulted run ----
    testbed::RunResult r;
    bool fired = false;
    WriteCall at;
    {
        testbed::FaultInjector faults;
        faults.IgnorePrefix("/var/testbed/");
        if (err == 0)
            faults.KillAtCall(n);
        else
            faults.FailCall(n, err);
        testbed::Trap trap({.emulator = b.emu.get(), .answerSleeps = true, .faults = &faults});
        r = b.Update(&trap);
        fired = faults.Fired();
        const std::vector<WriteCall> calls = faults.Calls();
        if (static_cast<int>(calls.size()) >= n) at = calls[static_cast<std::size_t>(n) - 1];
    }
    phase("faulted run");
    if (timing) {
        // The replay's details: the faulted run's system log and output.
        std::fprintf(stderr, "---- system log of the faulted run ----\n");
        for (const testbed::LogLine& l : b.app->Logs())
            std::fprintf(stderr, "  %s: %s\n", l.tag.c_str(), l.text.c_str());
        std::fprintf(stderr, "---- output ----\n%s%s----\n", r.out.c_str(), r.err.c_str());
        b.app->ClearLogs();
    }
    if (!fired)
        shortfall("drift: call " + std::to_string(n) + " never came");
    else if (CallSite(at) != CallSite(expected))
        shortfall("drift: call " + std::to_string(n) + " was " + CallSite(at));

    // The misreading checksum tool belongs to the faulted run, not to the checks after it.
    if (run == RunKind::kRestore) b.app->Remove(kMisread);
    const bool killed = r.signal() != 0;
    if (r.timedOut) {
        o.exit = "timeout";
        shortfall("the run hung");
    } else if (killed) {
        o.exit = "signal " + std::to_string(r.signal());
        if (!(err == 0 && r.signal() == SIGKILL)) shortfall("the run ended by a signal");
    } else {
        o.exit = std::to_string(r.exitCode());
    }

    int status = 0;
    const Files after = b.BootPartition(&status);
    const BootState boot = Classify(after, status, b.oldSet, b.newSet, run == RunKind::kSmall);
    o.bootSet = boot.text;
    const bool switchKill = err == 0 && IsSwitchCall(expected);
    if (boot.torn) shortfall("torn or missing boot file");
    if (!boot.whole || !boot.verifies) {
        if (switchKill && !boot.torn && !boot.verifies)
            o.bootSet += ",incomplete-at-switch";
        else if (!boot.whole)
            shortfall("boot partition neither the whole old nor the whole new set");
        else
            shortfall("boot partition does not verify");
    }
    o.lost = Lost(b, boot, status);
    phase("checks");
    if (o.lost != "-") shortfall("lost " + o.lost);

    // An honest exit status.
    const std::string progress = b.Progress();
    if (!killed && !r.timedOut) {
        const int e = r.exitCode();
        if (e == 0) {
            if (!boot.isNew || !boot.verifies) shortfall("exit 0 without the whole new set");
            if (progress != "R:0" && progress != "S:0")
                shortfall("exit 0 with progress '" + progress + "'");
        } else {
            if (!AllowedStatus(e)) shortfall("exit status " + std::to_string(e) + " not a run's");
            const std::string value = e == 255 ? "-1" : "-" + std::to_string(e);
            if (progress.size() < 3 || progress.substr(1) != ":" + value)
                shortfall("progress '" + progress + "' does not match exit " + std::to_string(e));
        }
    }

    // ---- the following run, without fault ----
    if (run == RunKind::kRestore) b.app->Remove(kMisread);
    std::string next;
    {
        testbed::Trap trap({.emulator = b.emu.get(), .answerSleeps = true});
        const testbed::RunResult again = b.Update(&trap);
        phase("next run");
        if (again.timedOut)
            Add(next, "hung");
        else if (again.signal() != 0)
            Add(next, "signal " + std::to_string(again.signal()));
        else if (again.exitCode() != 0)
            Add(next, "exit " + std::to_string(again.exitCode()));
        if (b.Progress() != "R:0") Add(next, "progress '" + b.Progress() + "'");
        const Files final = b.BootPartition(&status);
        const BootState nb = Classify(final, status, b.oldSet, b.newSet, run == RunKind::kSmall);
        if (!nb.isNew || !nb.verifies || !(nb.text == "new" || nb.text == "new,unverified"))
            Add(next, "boot " + nb.text);
        const std::string lost = Lost(b, nb, status);
        if (lost != "-") Add(next, "lost " + lost);
    }
    o.next = next.empty() ? "ok" : next;
    phase("next checks");
    if (!next.empty()) shortfall("next run: " + next);

    o.held = why.empty();
    o.why = why.empty() ? "-" : why;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return o;
}

std::vector<WriteCall> ParseCalls(const std::string& tsv) {
    std::vector<WriteCall> calls;
    std::istringstream in(tsv);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::size_t from = 0;
        for (;;) {
            const auto tab = line.find('\t', from);
            f.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        if (f.size() < 7) continue;
        WriteCall c;
        c.index = std::atoi(f[0].c_str());
        c.pid = std::atoi(f[1].c_str());
        c.program = f[2];
        c.call = f[3];
        c.path = f[4];
        c.path2 = f[5];
        c.action = f[6];
        if (f.size() > 7) c.ns = std::strtoull(f[7].c_str(), nullptr, 10);
        calls.push_back(std::move(c));
    }
    return calls;
}

}  // namespace faultmatrix
