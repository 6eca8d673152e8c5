// Builds a simulated appliance with the testbed, generates a sample release, runs a real update
// with the built updater and shows what the upgrade service and the maintainer would see: the
// progress records as they came, the update log, the boot partition before and after, and the
// staged files. A second run on the updated appliance is refused by the upgrade gate.
#include "testbed/appliance.h"
#include "testbed/sample_appliance.h"

#include "hardware/cksum.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// Runs the updater as the upgrade service does and prints each new progress record as it comes.
testbed::RunResult RunUpdate(testbed::Appliance& tb) {
    tb.ClearLogs();
    tb.Remove("/tmp/update.progress");
    testbed::RunOptions ro;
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
        Section("release in " + std::string(kUpdateDir));
        std::cout << tb.Run({"/bin/ls", "-l", kUpdateDir}).out;
        ShowBootPartition(tb, "before the update");

        Section("update run: updater (release 7.2-42661 over 7.1-42218)");
        auto first = RunUpdate(tb);
        ShowLogs(tb);
        ShowBootPartition(tb, "after the update");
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
        auto second = RunUpdate(tb);
        ShowLogs(tb);
        if (tb.Exists("/tmp/update.message"))
            std::cout << "message file: " << tb.ReadFile("/tmp/update.message");

        Section("update log /var/log/vexoupdate.log");
        std::cout << tb.ReadFile("/var/log/vexoupdate.log");
        bool ok = first.exitCode() == 0 && second.exitCode() == 10;
        std::cout << "\nfirst run " << (first.exitCode() == 0 ? "succeeded" : "FAILED")
                  << ", second run "
                  << (second.exitCode() == 10 ? "refused by the gate (10)" : "NOT refused") << "\n";
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "demo failed: " << e.what() << "\n";
        return 1;
    }
}
