// Builds a simulated appliance with the testbed, generates a sample release, runs a real update
// with the built updater and shows what the upgrade service and the maintainer would see: the
// progress records as they came, the update log, the boot partition before and after, and the
// staged files. The appliance is a SAS model (NH620, its system on the array /dev/md0, two
// internal disks on its own HBA) with one expansion unit on that HBA whose firmware is out of
// date: the demo shows the unit's firmware before, the WRITE BUFFER commands the emulated unit
// received, and its firmware after a simulated reset. A second run on the updated appliance is
// refused by the upgrade gate.
//
// Before the update the upgrade service asks the program whether the release may go on
// (`updater -p`): the demo shows the verdict file it leaves and its exit status, first on the
// sample appliance (an incompatible package, the unit's old firmware), then on a second appliance
// with internal disks, one of them the maker's drive on firmware the release does not support,
// and on a third one whose running system is too old, where the check blocks the update.
//
// Every run that goes as expected (the three pre-checks and the first update run) must log no
// failure: the demo scans each one's system log for error-priority lines other than the known
// progress lines and the run's own verdict, prints each one found as a false alarm and fails.
#include "testbed/appliance.h"
#include "testbed/sample_appliance.h"
#include "testbed/sas.h"

#include "../../lib/enclosure/tests/config_image.h"

#include "hardware/cksum.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kUpdateDir = testbed::kSampleUpdateDir;

void Section(const std::string& title) {
    std::cout << "\n==== " << title << " ====\n";
}

// Lists the files of a mounted directory with size and checksum line, from inside the appliance.
int ListBootPartition(const char* device) {
    ::mkdir("/tmp/demo-mnt", 0755);
    if (::mount(device, "/tmp/demo-mnt", "ext2", MS_RDONLY, nullptr) != 0) {
        std::perror("mount");
        return 1;
    }
    std::vector<fs::directory_entry> entries(fs::directory_iterator("/tmp/demo-mnt"), {});
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
        if (e.path().filename() == "lost+found") continue;
        std::ifstream in(e.path());
        std::string first;
        std::getline(in, first);
        std::printf("  %-18s %9ju bytes  \"%.40s\"\n", e.path().filename().c_str(),
                    static_cast<uintmax_t>(e.is_regular_file() ? e.file_size() : 0), first.c_str());
    }
    std::printf("  checksum check of the partition: %s\n",
                VEXOCksumCheckDir("/tmp/demo-mnt") == 0 ? "passes" : "FAILS");
    ::umount("/tmp/demo-mnt");
    return 0;
}

void ShowBootPartition(testbed::Appliance& tb, const std::string& when) {
    Section("boot partition /dev/vexoboot2 " + when);
    auto r = tb.RunBody([] { return ListBootPartition("/dev/vexoboot2"); });
    std::cout << r.out << r.err;
}

// Runs the updater as the upgrade service does and prints each new progress record as it comes;
// the emulated expansion unit answers the program's SCSI and SMP commands.
testbed::RunResult RunUpdate(testbed::Appliance& tb, testbed::sas::Emulator& emu) {
    tb.ClearLogs();
    tb.Remove("/tmp/update.progress");
    testbed::RunOptions ro;
    ro.seccompListener = emu.Listener();
    ro.cwd = kUpdateDir;
    ro.timeout = std::chrono::minutes(3);
    auto start = std::chrono::steady_clock::now();
    testbed::Process p = tb.Start({std::string(kUpdateDir) + "/updater"}, ro);
    std::string last;
    std::cout << "progress records (/tmp/update.progress):\n";
    for (;;) {
        bool running = ::kill(p.pid(), 0) == 0 && [&] {
            std::ifstream st("/proc/" + std::to_string(p.pid()) + "/stat");
            std::string pid, comm, state;
            return static_cast<bool>(st >> pid >> comm >> state) && state != "Z";
        }();
        if (tb.Exists("/tmp/update.progress")) {
            std::string rec = tb.ReadFile("/tmp/update.progress");
            if (rec != last) {
                double t =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::printf("  %6.2fs  \"%s\"\n", t, rec.c_str());
                std::fflush(stdout);
                last = rec;
            }
        }
        if (!running) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto r = p.Wait(ro.timeout);
    std::cout << "exit status: " << r.exitCode() << "\n";
    return r;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// What the appliance shows of the expansion unit in sysfs.
std::string UnitFirmware(testbed::Appliance& tb) {
    return Trimmed(tb.ReadFile(std::string("/sys/class/sas_expander/") +
                               testbed::kSampleUnitExpander + "/product_rev"));
}

void ShowUnit(testbed::Appliance& tb, const std::string& when) {
    const std::string dir = std::string("/sys/class/sas_expander/") + testbed::kSampleUnitExpander;
    Section("expansion unit " + when);
    std::printf("  %s: %s-%s, SAS address %s, SES device /dev/%s, running firmware %s\n",
                testbed::kSampleUnitExpander, Trimmed(tb.ReadFile(dir + "/vendor_id")).c_str(),
                Trimmed(tb.ReadFile(dir + "/product_id")).c_str(),
                Trimmed(tb.ReadFile("/sys/class/sas_device/" +
                                    std::string(testbed::kSampleUnitExpander) + "/sas_address"))
                    .c_str(),
                testbed::kSampleUnitSg, UnitFirmware(tb).c_str());
}

// The SAS address and serial a configuration image carries in its fields.
std::string ConfigFields(const std::string& image) {
    if (image.size() < fwtest::kSerialAt + fwtest::kDefaultSerial.size()) return "(too short)";
    auto byte = [&image](std::size_t at) {
        return static_cast<uint64_t>(static_cast<unsigned char>(image[at]));
    };
    uint64_t high = 0, low = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        high |= byte(fwtest::kAddressAt + i) << (8 * i);
        low |= byte(fwtest::kAddressAt + 4 + i) << (8 * i);
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "SAS address %" PRIx64 " (checksum 0x%02x), serial %s (checksum 0x%02x)",
                  (high << 32) | low, static_cast<unsigned>(byte(fwtest::kAddressSumAt)),
                  image.substr(fwtest::kSerialAt, fwtest::kDefaultSerial.size()).c_str(),
                  static_cast<unsigned>(byte(fwtest::kSerialSumAt)));
    return text;
}

// The WRITE BUFFER commands the unit received, and what they carried.
void ShowDownloads(testbed::Appliance& tb, const testbed::sas::Emulator& emu) {
    Section("WRITE BUFFER commands received by the expansion unit");
    const std::string images = std::string(kUpdateDir) + "/vexo_sas_exp_fw/KE140/";
    std::printf("  release template unit.bin: %s\n",
                ConfigFields(tb.ReadFile(images + "unit.bin")).c_str());
    for (const auto& w : emu.Writes()) {
        std::printf("  %s (%s): mode 0x%02X, buffer %d, offset %u, length %u, %s\n",
                    w.device.c_str(), w.expander.c_str(), w.mode, w.bufferId, w.offset, w.length,
                    w.accepted ? "accepted" : "REFUSED");
        if (w.bufferId == 0)
            std::printf("      firmware image of version %s\n",
                        testbed::sas::ImageVersion(w.data).c_str());
        else
            std::printf("      configuration image: %s\n", ConfigFields(w.data).c_str());
    }
    if (tb.Exists("/usr/vexo/etc/encFWUpdateRecord"))
        std::cout << "update record /usr/vexo/etc/encFWUpdateRecord:"
                  << tb.ReadFile("/usr/vexo/etc/encFWUpdateRecord");
    std::cout << "fail list /var/encFWUpdateFailList: "
              << (tb.Exists("/var/encFWUpdateFailList") ? tb.ReadFile("/var/encFWUpdateFailList")
                                                        : "none\n");
    std::cout << "tag /volume1/vexo_exp_fw_updated: "
              << (tb.Exists("/volume1/vexo_exp_fw_updated") ? "present" : "missing") << "\n";
}

void ShowLogs(testbed::Appliance& tb) {
    std::cout << "system log of the run:\n";
    for (const auto& l : tb.Logs()) std::cout << "  <" << l.priority << "> " << l.text << "\n";
}

// The program logs every failure at error priority, and some lines that report no failure too.
// A line is "source:line text" (or "function(line): text"); a pattern matches the text from its
// start, '*' standing for any run of characters (a path, a number).
struct LogPattern {
    std::string_view source;  // source file or function name
    std::string_view text;
};

// The progress lines that successful runs log at error priority by design, for the update run
// and for the pre-check. Any other line at error priority reports a failure, unless it is the
// verdict the run is there to give.
constexpr LogPattern kUpdateRunProgress[] = {
    // The stages and their ends.
    {"updater", "Start of the updater..."},
    {"updater", "orgBuildNumber = *, newBuildNumber=*"},  // the upgrade gate, also on success
    {"updater", "==== Start flash update ===="},
    {"updater", "This is X86 platform"},
    {"updater", "The VexoBoot partitions exist."},
    {"VEXORedBootUpdCheckAndApply", "Skip bootloader update, no uboot_do_upd.sh exists"},
    {"updater", "==== Finish flash update ===="},
    {"updater", "==== Finish updater post-action ===="},
    {"updater",
     "Congratulations!! The update has been completed!! Do configupdate when next "
     "bootup."},
    // Each file the boot partition install copies or removes, and its checksum lines.
    {"updater", "checksum generated by [*]"},
    {"updater", "file [*] is being copied to [*]"},
    {"updater", "file [*] is being removed"},
    {"updater", "file [*] process done."},
    {"updater", "checksum file updated by [*]"},
    // Factory partition and BIOS: nothing to do on this model and firmware.
    {"updater", "This model * needs no factory upgrade"},
    {"updater", "BIOS is up to date"},
    // The expansion unit's images: the personalised configuration, the two downloads.
    {"fw_image", "pattern become *"},
    {"enclosure_firmware_update", "Updating FW of *, using *"},
    {"enclosure_firmware_update", "Updating config of *, using *"},
    {"updater", "Create a file tag: *"},
    // Backup and staging.
    {"updater", "successfully backup image for System Migration in path (*)."},
    {"updater", "Decompress hda1.tgz to VexoUpgrade.tar"},
    {"updater", "checksum of * is written"},
};
constexpr LogPattern kPrecheckProgress[] = {
    {"updater", "Start of the updater..."},
    // The volume space rule's outcome when it passes (err=0), and the video package rule
    // passing because no video package is installed.
    {"updater_util", "CheckPackageSizeFullVolume, err=0"},
    {"updater_util", "Reelvane INFO access failed"},
};

// The closing line of a pre-check that leaves the user a verdict (62).
constexpr LogPattern kVerdictGiven[] = {{"updater_util", "Inform user or block update flow"}};
// The lines of a pre-check that blocks the update on the running version: that version, then the
// rule's closing line.
constexpr LogPattern kVersionBlocked[] = {{"updater_util", "orgZEMVersion=*"},
                                          {"updater_util", "Version not enough"}};

// True when TEXT matches PATTERN, whose '*' stands for any run of characters.
bool Matches(std::string_view text, std::string_view pattern) {
    const auto star = pattern.find('*');
    if (star == std::string_view::npos) return text == pattern;
    const std::string_view head = pattern.substr(0, star);
    if (!text.starts_with(head)) return false;
    text.remove_prefix(head.size());
    pattern.remove_prefix(star + 1);
    for (std::size_t at = 0; at <= text.size(); ++at)
        if (Matches(text.substr(at), pattern)) return true;
    return false;
}

// True when LINE ("source:line text" or "function(line): text") matches one of PATTERNS.
bool MatchesAny(std::string_view line, std::span<const LogPattern> patterns) {
    std::string_view source, text;
    if (const auto paren = line.find("): "); paren != std::string_view::npos &&
                                             line.find('(') < paren &&
                                             line.find('(') < line.find(' ')) {
        source = line.substr(0, line.find('('));
        text = line.substr(paren + 3);
    } else if (const auto blank = line.find(' ');
               blank != std::string_view::npos && line.find(':') < blank) {
        source = line.substr(0, line.find(':'));
        text = line.substr(blank + 1);
    } else {
        return false;
    }
    return std::any_of(patterns.begin(), patterns.end(), [&](const LogPattern& p) {
        return p.source == source && Matches(text, p.text);
    });
}

// Scans the log of each run the demo counts as successful for error-priority lines that report a
// failure; prints each loudly and keeps a summary line per run.
struct ErrorLineCheck {
    std::vector<std::string> summary;
    int failures = 0;

    // PROGRESS: the run's progress lines; VERDICT: the closing lines the run is expected to log
    // for the verdict it gives.
    void Check(testbed::Appliance& tb, const std::string& run,
               std::span<const LogPattern> progressLines, std::span<const LogPattern> verdict) {
        int progress = 0, verdicts = 0;
        std::vector<std::string> reports;
        for (const auto& l : tb.Logs()) {
            if (l.priority > LOG_ERR) continue;
            if (MatchesAny(l.text, progressLines))
                ++progress;
            else if (MatchesAny(l.text, verdict))
                ++verdicts;
            else
                reports.push_back(l.text);
        }
        for (const auto& r : reports)
            std::cout << "!!! FALSE ALARM in a successful run (" << run << "): " << r << "\n";
        failures += static_cast<int>(reports.size());
        summary.push_back("  " + run + ": " + std::to_string(reports.size()) +
                          " failure report(s); " + std::to_string(progress) +
                          " progress line(s) and " + std::to_string(verdicts) +
                          " verdict line(s) at error priority");
    }
};

// The pre-check as the upgrade service starts it, in the release folder; shows the disks it can
// see, its exit status, the verdict file and the commands the disks received. Returns the status.
int RunPrecheck(testbed::Appliance& tb, testbed::sas::Emulator* emu, const std::string& language) {
    tb.ClearLogs();
    testbed::RunOptions ro;
    if (emu) ro.seccompListener = emu->Listener();
    ro.cwd = kUpdateDir;
    ro.timeout = std::chrono::minutes(1);
    std::vector<std::string> argv = {std::string(kUpdateDir) + "/updater", "-p"};
    if (!language.empty()) argv.insert(argv.end(), {"-l", language});
    std::cout << "command:";
    for (const auto& a : argv) std::cout << " " << a;
    const int before = emu ? emu->DiskCommandCount() : 0;
    auto r = tb.Run(argv, ro);
    std::cout << "\nexit status: " << r.exitCode() << "\n";
    std::cout << "verdict file /tmp/customized_reason:\n";
    if (tb.Exists("/tmp/customized_reason")) {
        std::istringstream lines(tb.ReadFile("/tmp/customized_reason"));
        for (std::string l; std::getline(lines, l);) std::cout << "  " << l << "\n";
    } else {
        std::cout << "  (none)\n";
    }
    if (emu)
        std::cout << "commands the disks received: " << emu->DiskCommandCount() - before << "\n";
    ShowLogs(tb);
    return r.exitCode();
}

void ShowDisks(const testbed::sas::Topology& topo) {
    Section("disks of the appliance");
    for (const auto& d : topo.AllDisks())
        std::printf("  /dev/%-7s %-8s %-14s firmware %-5s serial %s\n", d.name.c_str(),
                    d.vendor.c_str(), d.model.c_str(), d.firmware.c_str(), d.serial.c_str());
}

// A second appliance of the sample chassis with internal disks and the unit's disks; the maker's
// drive sas3 runs firmware that the release does not support. True when the check warns about it
// and lets the update go on.
bool DrivePrecheck(ErrorLineCheck& errors) {
    testbed::Options o;
    o.volumeSize = "128m";
    testbed::UseSampleChassis(o);
    testbed::Appliance tb(o);
    testbed::SampleSizes small;
    small.rootfsPayload = 256u << 10;
    testbed::AssembleSampleAppliance(tb, small);
    testbed::GenerateSampleRelease(tb, small);
    testbed::PrecheckShape shape;
    shape.incompatiblePackage = false;
    testbed::sas::Emulator emu(testbed::MakeSamplePrecheckModel(tb, shape));
    ShowDisks(emu.topology());
    Section("pre-check on a second appliance (NH620) with the maker's drive on old firmware");
    const int status = RunPrecheck(tb, &emu, "");
    errors.Check(tb, "pre-check on the second appliance", kPrecheckProgress, kVerdictGiven);
    const std::string verdict =
        tb.Exists("/tmp/customized_reason") ? tb.ReadFile("/tmp/customized_reason") : "";
    return status == 62 && verdict.find("can_continue=yes") != std::string::npos &&
           verdict.find("drive firmware") != std::string::npos;
}

// A third appliance whose running system (6.2-7000) is below the minimum the release needs.
int BlockedPrecheck(ErrorLineCheck& errors) {
    testbed::Options o;
    testbed::Appliance tb(o);
    tb.WriteFile("/etc.defaults/VERSION",
                 "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"7000\"\n"
                 "productversion=\"6.2\"\n");
    tb.WriteFile("/etc.defaults/vexoinfo.conf",
                 "unique=\"vexo_x86_demo\"\nos_name=\"ZEM\"\nsupportsas=\"no\"\n");
    tb.WriteFile("/etc/vexoinfo.conf", "runha=\"no\"\n");
    tb.InstallUpdater(std::string(kUpdateDir) + "/updater");
    testbed::WritePrecheckStrings(tb);
    Section("pre-check on a third appliance running 6.2-7000 (German texts)");
    const int status = RunPrecheck(tb, nullptr, "ger");
    errors.Check(tb, "pre-check on the third appliance", kPrecheckProgress, kVersionBlocked);
    return status;
}

}  // namespace

int main() {
    if (auto why = testbed::Appliance::Unsupported()) {
        std::cerr << "cannot build the simulated appliance: " << *why << "\n";
        return 2;
    }
    try {
        ErrorLineCheck errors;
        testbed::Options o;
        o.volumeSize = "256m";
        testbed::UseSampleChassis(o);
        testbed::UseSampleSasSystem(o);  // the system partition: the array /dev/md0
        testbed::Appliance tb(o);
        std::cout << "Simulated appliance " << testbed::kSampleHostModel
                  << ": /dev/vexoboot1, /dev/vexoboot2 and the system partition /dev/"
                  << testbed::kSampleSasSystemDisk << " on loop" << tb.LoopNumber(1) << ", loop"
                  << tb.LoopNumber(2) << " and loop" << tb.DiskLoop(testbed::kSampleSasSystemDisk)
                  << "; data volume /volume1 (256 MiB tmpfs)\n";
        testbed::AssembleSampleAppliance(tb);
        testbed::GenerateSampleRelease(tb);
        // Two internal disks (the maker's drive and a Seagate, both on supported firmware) on
        // the chassis' own HBA, whose down-link cable leads to the expansion unit.
        testbed::PrecheckShape shape;
        shape.internalDisks = 2;
        shape.unitsOnChassisHba = true;
        shape.oldFirmwareDisk = 0;
        testbed::sas::Emulator emu(testbed::MakeSamplePrecheckModel(tb, shape));
        Section("release in " + std::string(kUpdateDir));
        std::cout << tb.Run({"/bin/ls", "-l", kUpdateDir}).out;
        std::cout << tb.Run({"/bin/ls", "-lR", std::string(kUpdateDir) + "/vexo_sas_exp_fw"}).out;
        ShowBootPartition(tb, "before the update");
        ShowUnit(tb, "before the update");
        ShowDisks(emu.topology());

        Section("pre-check: updater -p (release 7.2-42661 over 7.1-42218)");
        const int precheck = RunPrecheck(tb, &emu, "");
        errors.Check(tb, "pre-check on the sample appliance", kPrecheckProgress, kVerdictGiven);

        Section("update run: updater (release 7.2-42661 over 7.1-42218)");
        auto first = RunUpdate(tb, emu);
        ShowLogs(tb);
        errors.Check(tb, "update run", kUpdateRunProgress, {});
        ShowBootPartition(tb, "after the update");
        ShowDownloads(tb, emu);
        ShowUnit(tb, "after the update (new firmware saved, not yet active)");
        const std::string downloaded = UnitFirmware(tb);
        emu.Reset(tb);
        ShowUnit(tb, "after a reset of the unit");
        const bool unitUpdated = downloaded == "0205" && UnitFirmware(tb) == "0206" &&
                                 emu.Writes().size() == 2 && emu.Writes()[1].accepted;
        Section("staged on the volume /volume1");
        std::cout << tb.Run({"/bin/ls", "-l", "/volume1"}).out;
        if (tb.Exists("/volume1/checksum.vexo"))
            std::cout << "checksum.vexo: " << tb.ReadFile("/volume1/checksum.vexo");

        // The appliance now runs the new release; the same release again is not newer.
        tb.WriteFile(
            "/etc.defaults/VERSION",
            "majorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"42661\"\n"
            "productversion=\"7.2\"\n");
        testbed::GenerateSampleRelease(tb);
        Section("second run of the same release on the updated appliance");
        auto second = RunUpdate(tb, emu);
        ShowLogs(tb);
        if (tb.Exists("/tmp/update.message"))
            std::cout << "message file: " << tb.ReadFile("/tmp/update.message");

        Section("update log /var/log/vexoupdate.log");
        std::cout << tb.ReadFile("/var/log/vexoupdate.log");
        const bool driveWarning = DrivePrecheck(errors);
        const int blocked = BlockedPrecheck(errors);
        bool ok = precheck == 62 && driveWarning && blocked == 62 && first.exitCode() == 0 &&
                  second.exitCode() == 10 && unitUpdated && errors.failures == 0;
        std::cout << "\npre-check " << (precheck == 62 ? "informed the user (62)" : "UNEXPECTED")
                  << ", drive firmware " << (driveWarning ? "warned about" : "NOT WARNED")
                  << ", pre-check of the old system "
                  << (blocked == 62 ? "blocked the update (62)" : "DID NOT BLOCK");
        std::cout << "\nfirst run " << (first.exitCode() == 0 ? "succeeded" : "FAILED")
                  << ", expansion unit "
                  << (unitUpdated ? "brought from 0205 to 0206" : "NOT updated") << ", second run "
                  << (second.exitCode() == 10 ? "refused by the gate (10)" : "NOT refused") << "\n";
        std::cout << "\nerror-priority lines of the runs that went as expected:\n";
        for (const auto& line : errors.summary) std::cout << line << "\n";
        if (errors.failures != 0)
            std::cout << "!!! " << errors.failures
                      << " failure report(s) in runs that went as expected: FALSE ALARMS, the demo "
                         "FAILS\n";
        else
            std::cout << "no false alarm: every error-priority line of those runs is a progress "
                         "or verdict line\n";
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "demo failed: " << e.what() << "\n";
        return 1;
    }
}
