// The sample appliance of an update run and the judgement of an appliance after a run that ended
// early (update_bench.h).
#include "update_bench.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/unique_fd.h"
#include "hardware/cksum.h"
#include "testbed/sample_appliance.h"
#include "updater/boot/boot_install.h"

namespace faultmatrix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testbed::WriteCall;

constexpr const char* kUpdateDir = testbed::kSampleUpdateDir;
constexpr const char* kProgress = "/tmp/update.progress";
constexpr const char* kBackupDir = "/volume1/vexob@ckup";
constexpr const char* kArchive = "/volume1/upd@te/hda1.tgz";
constexpr const char* kStagedArchive = "/volume1/VexoUpgrade.tar.gz";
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
    return UPDTBootIsLeftover(name);
}


// The sample's boot images, archive and package, made once per process and copied into each
// point's appliance; the folder goes when the process ends.
const testbed::SampleFiles& SampleFiles() {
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

std::string Release(const testbed::Appliance& app, const std::string& name) {
    return testbed::ReadWholeFile(app.HostPath(std::string(kUpdateDir) + "/" + name));
}

// The boot partition an install of the release makes: its three images and the release's
// checksum lines for them.
Files ExpectedNewSet(const testbed::Appliance& app) {
    Files set;
    const std::string releaseList = Release(app, "checksum.vexo");
    std::string list;
    for (const char* name : {"zImage", "rd.gz", "grub_cksum.vexo"}) {
        set[name] = Release(app, name);
        std::istringstream in(releaseList);
        for (std::string line; std::getline(in, line);)
            if (Lower(line).find(Lower(name)) != std::string::npos) list += line + "\n";
    }
    set["checksum.vexo"] = list;
    return set;
}

}  // namespace

Bench::Bench(RunKind r, const std::function<void(testbed::Options&)>& tune) : run(r) {
    testbed::Options o;
    o.volumeSize = "128m";
    if (run == RunKind::kNormal) {
        testbed::UseSampleSasSystem(o);
        gSystemDisk = std::string("/dev/") + testbed::kSampleSasSystemDisk;
    } else {
        o.disks.push_back({"sda1", 64u << 20, "ext2"});
        gSystemDisk = "/dev/sda1";
    }
    if (tune) tune(o);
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
    Settle();
}

void Bench::Settle() {
    const testbed::RunResult seeded = app->RunBody(SeedPatch);
    if (seeded.exitCode() != 0)
        throw std::runtime_error("fault matrix: cannot seed the recovery patch: " +
                                 std::to_string(seeded.exitCode()) + " " + seeded.err);
    int status = 0;
    oldSet = BootPartition(&status);
    newSet = ExpectedNewSet(*app);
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

testbed::RunResult Bench::Update(testbed::Trap* trap) {
    app->Remove(kProgress);
    testbed::RunOptions ro;
    ro.cwd = kUpdateDir;
    ro.timeout = std::chrono::seconds(kRunTimeoutSeconds);
    if (trap) trap->Apply(ro);
    std::vector<std::string> argv = {std::string(kUpdateDir) + "/updater"};
    if (run == RunKind::kSmall) argv.insert(argv.end(), {"-r", "/volume1"});
    return app->Run(argv, ro);
}

Files Bench::BootPartition(int* status) {
    const testbed::RunResult r = app->RunBody(Inspect);
    *status = r.exited() ? r.exitCode() : kMountFailed;
    Files files;
    const std::string host = app->HostPath(kBootCopy);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host, ec))
        files[e.path().filename()] = testbed::ReadWholeFile(e.path());
    return files;
}

std::string Bench::Progress() const {
    const std::string rec = testbed::ReadWholeFile(app->HostPath(kProgress));
    const auto first = rec.find(':');
    if (first == std::string::npos) return "";
    const auto second = rec.find(':', first + 1);
    return second == std::string::npos ? rec : rec.substr(0, second);
}

void Bench::StopMisreading() {
    if (run == RunKind::kRestore) app->Remove(kMisread);
}

std::string Bench::ReleaseChecksum() const {
    return testbed::ReadWholeFile(app->HostPath(std::string(kUpdateDir) + "/checksum.vexo"));
}

void Bench::Adopt(const std::string& releaseChecksum,
                  const std::function<void(testbed::Appliance&)>& putBootImage) {
    StopMisreading();
    app->WriteFile(std::string(kUpdateDir) + "/checksum.vexo", releaseChecksum);
    putBootImage(*app);
    Settle();
}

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

bool IsSwitchCall(const WriteCall& c) {
    return c.program == "updater" && c.path.starts_with(kBootMount) &&
           (c.call.starts_with("rename") || c.call.starts_with("unlink"));
}

namespace {

// Modification time of PATH in nanoseconds, 0 when it cannot be read.
long long MTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace

bool KeepFresh(const std::string& lockFile, const std::string& record,
               const std::function<void()>& make) {
    const char* bin = std::getenv("UPDATER_BIN");
    const char* standins = std::getenv("TESTBED_STANDINS");
    if (bin == nullptr || standins == nullptr) return false;
    const vexo::UniqueFd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) return false;
    long long newest = std::max(MTime(bin), MTime("/proc/self/exe"));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(standins, ec))
        newest = std::max(newest, MTime(e.path().string()));
    if (MTime(record) <= newest) make();
    return true;
}

std::string CleanFields(std::string s) {
    for (char& c : s)
        if (c == '\t' || c == '\n') c = ' ';
    return s;
}

BootState BootNow(Bench& b, int* status) {
    const Files now = b.BootPartition(status);
    return Classify(now, *status, b.oldSet, b.newSet, b.run == RunKind::kSmall);
}

CutJudgement JudgeAfterCut(Bench& b, bool mayBeIncomplete) {
    CutJudgement j;
    int status = 0;
    j.boot = BootNow(b, &status);
    j.bootSet = j.boot.text;
    if (j.boot.torn) Add(j.why, "torn or missing boot file");
    if (!j.boot.whole || !j.boot.verifies) {
        if (mayBeIncomplete && !j.boot.torn && !j.boot.verifies)
            j.bootSet += ",incomplete-at-switch";
        else if (!j.boot.whole)
            Add(j.why, "boot partition neither the whole old nor the whole new set");
        else
            Add(j.why, "boot partition does not verify");
    }
    j.lost = Lost(b, j.boot, status);
    if (j.lost != "-") Add(j.why, "lost " + j.lost);
    return j;
}

std::string NextRun(Bench& b) {
    b.StopMisreading();
    std::string next;
    testbed::Trap trap({.emulator = b.emu.get(), .answerSleeps = true});
    const testbed::RunResult again = b.Update(&trap);
    if (again.timedOut)
        Add(next, "hung");
    else if (again.signal() != 0)
        Add(next, "signal " + std::to_string(again.signal()));
    else if (again.exitCode() != 0)
        Add(next, "exit " + std::to_string(again.exitCode()));
    if (b.Progress() != "R:0") Add(next, "progress '" + b.Progress() + "'");
    int status = 0;
    const BootState nb = BootNow(b, &status);
    if (!nb.isNew || !nb.verifies || !(nb.text == "new" || nb.text == "new,unverified"))
        Add(next, "boot " + nb.text);
    const std::string lost = Lost(b, nb, status);
    if (lost != "-") Add(next, "lost " + lost);
    return next;
}

}  // namespace faultmatrix
