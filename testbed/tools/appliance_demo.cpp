// Builds a simulated appliance with the testbed, generates a sample release, runs a real update
// with the built updater and shows what the upgrade service and the maintainer would see: the
// progress records as they came, the update log, the boot partition before and after, and the
// staged files. The appliance is a SAS model with one expansion unit whose firmware is out of
// date: the demo shows the unit's firmware before, the WRITE BUFFER commands the emulated unit
// received, and its firmware after a simulated reset. A second run on the updated appliance is
// refused by the upgrade gate.
#include "testbed/appliance.h"
#include "testbed/sample_appliance.h"
#include "testbed/sas.h"

#include "../../lib/enclosure/tests/config_image.h"

#include "hardware/cksum.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
#include <sstream>
#include <string>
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

}  // namespace

int main() {
    if (auto why = testbed::Appliance::Unsupported()) {
        std::cerr << "cannot build the simulated appliance: " << *why << "\n";
        return 2;
    }
    try {
        testbed::Options o;
        o.volumeSize = "256m";
        o.disks.push_back({"sda1", 64u << 20, "ext2"});  // the system partition
        testbed::Appliance tb(o);
        std::cout << "Simulated appliance: /dev/vexoboot1, /dev/vexoboot2 and /dev/sda1 on loop"
                  << tb.LoopNumber(1) << ", loop" << tb.LoopNumber(2) << " and loop"
                  << tb.DiskLoop("sda1") << "; data volume /volume1 (256 MiB tmpfs)\n";
        testbed::AssembleSampleAppliance(tb);
        testbed::GenerateSampleRelease(tb);
        testbed::sas::Emulator emu(testbed::MakeSampleSasModel(tb));
        Section("release in " + std::string(kUpdateDir));
        std::cout << tb.Run({"/bin/ls", "-l", kUpdateDir}).out;
        std::cout << tb.Run({"/bin/ls", "-lR", std::string(kUpdateDir) + "/vexo_sas_exp_fw"}).out;
        ShowBootPartition(tb, "before the update");
        ShowUnit(tb, "before the update");

        Section("update run: updater (release 7.2-42661 over 7.1-42218)");
        auto first = RunUpdate(tb, emu);
        ShowLogs(tb);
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
        bool ok = first.exitCode() == 0 && second.exitCode() == 10 && unitUpdated;
        std::cout << "\nfirst run " << (first.exitCode() == 0 ? "succeeded" : "FAILED")
                  << ", expansion unit "
                  << (unitUpdated ? "brought from 0205 to 0206" : "NOT updated") << ", second run "
                  << (second.exitCode() == 10 ? "refused by the gate (10)" : "NOT refused") << "\n";
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "demo failed: " << e.what() << "\n";
        return 1;
    }
}
