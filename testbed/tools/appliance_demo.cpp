// Builds a simulated appliance with the testbed, generates a sample release, runs a real update
// with the built updater and shows what the upgrade service and the maintainer would see: the
// progress records as they came, the update log, the boot partition before and after, and the
// staged files. A second run on the updated appliance is refused by the upgrade gate.
#include "testbed/appliance.h"

#include "hw_test_support.h"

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

constexpr const char* kUpdateDir = "/volume1/upd@te";
constexpr const char* kBootFiles[] = {"zImage", "rd.gz", "grub_cksum.vexo"};

void Section(const std::string& title) {
    std::cout << "\n==== " << title << " ====\n";
}

// Fails the demo with the body's own output when a step inside the appliance went wrong.
void Check(const testbed::RunResult& r, const std::string& what) {
    if (r.exitCode() != 0)
        throw std::runtime_error(what + " failed (status " + std::to_string(r.exitCode()) +
                                 "): " + r.out + r.err);
}

// A file of SIZE bytes whose content tells its release: compressible text with some noise.
std::string Payload(const std::string& tag, size_t size) {
    std::string s;
    s.reserve(size);
    unsigned x = 2463534242u;
    while (s.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s += tag + " block " + std::to_string(x % 100000) + "\n";
    }
    s.resize(size);
    return s;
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

// The running system: version records, model settings, and an installed boot partition.
void AssembleAppliance(testbed::Appliance& tb) {
    tb.WriteFile("/etc.defaults/VERSION",
                 "majorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"1\"\nbuildnumber=\"42218\"\n"
                 "productversion=\"7.1\"\n");
    tb.WriteFile("/etc.defaults/vexoinfo.conf",
                 "unique=\"vexo_x86_demo\"\nos_name=\"ZEM\"\nsupportsas=\"no\"\n"
                 "supportraid=\"no\"\nsupport_emmc_boot=\"no\"\nsupport_dual_head=\"no\"\n");
    tb.WriteFile("/etc/vexoinfo.conf", "runha=\"no\"\n");
    hwtest::InstallCksumTool(tb);
    tb.InstallStandin("sfdisk", "/sbin/sfdisk");
    tb.SetStandinOutput("sfdisk", "/dev/sda1 2048 4982527 4980480 fd\n");
    tb.InstallStandin("generic", "/usr/vexo/sbin/vexo_system_dump");
    // The firmware reports its BIOS version; the release carries the same one.
    tb.WriteFile("/sys/class/dmi/id/bios_version", "BIOS-0012\n");
    tb.InstallStandin("get_key_value", "/bin/get_key_value");
    auto r = tb.RunBody([] {
        ::mkdir("/tmp/bootmnt", 0755);
        if (::mount("/dev/vexoboot2", "/tmp/bootmnt", "ext2", 0, nullptr) != 0) return 1;
        std::ofstream("/tmp/bootmnt/zImage") << Payload("kernel 7.1-42218", 600 * 1024);
        std::ofstream("/tmp/bootmnt/rd.gz") << Payload("ramdisk 7.1-42218", 300 * 1024);
        std::ofstream("/tmp/bootmnt/grub_cksum.vexo") << "boot configuration 7.1-42218\n";
        std::string lines;
        for (const char* f : kBootFiles) lines += hwtest::ChecksumLine("/tmp/bootmnt", f);
        std::ofstream("/tmp/bootmnt/checksum.vexo") << lines;
        ::sync();
        return ::umount("/tmp/bootmnt") == 0 ? 0 : 2;
    });
    Check(r, "installing the running system's boot partition");
}

// The release unpacked in the update directory, with the updater itself.
void GenerateRelease(testbed::Appliance& tb) {
    tb.InstallUpdater(std::string(kUpdateDir) + "/updater");
    // The BIOS image with the release's flash tool and its driver module.
    tb.InstallStandin("afulnx_64", std::string(kUpdateDir) + "/afulnx_64");
    tb.SetStandinOutput("afulnx_64", "- ROM File ROM ID=BIOS-0012\n");
    tb.WriteFile(std::string(kUpdateDir) + "/bios.ROM", Payload("bios image 0012", 64 * 1024));
    tb.WriteFile(std::string(kUpdateDir) + "/amifldrv_mod.o", "flash driver module\n");
    auto r = tb.RunBody([] {
        std::string d = kUpdateDir;
        std::ofstream(d + "/zImage") << Payload("kernel 7.2-42661", 700 * 1024);
        std::ofstream(d + "/rd.gz") << Payload("ramdisk 7.2-42661", 350 * 1024);
        std::ofstream(d + "/grub_cksum.vexo") << "boot configuration 7.2-42661\n";
        fs::create_directories(d + "/packages");
        std::ofstream(d + "/packages/base.vxp") << Payload("package base", 64 * 1024);
        // The root file system archive, built beside the release so that it can be renamed in.
        std::string work = "/volume1/.demo-build";
        fs::create_directories(work + "/rootfs/etc");
        std::ofstream(work + "/rootfs/etc/release") << "ZEM 7.2-42661\n";
        std::ofstream(work + "/rootfs/etc/payload") << Payload("root file system", 4 << 20);
        std::string tar = work + "/rootfs.tar";
        if (VLIBCExecl("/bin/tar", 0, "-C", (work + "/rootfs").c_str(), "-cf", tar.c_str(), ".",
                       nullptr) != 0)
            return 1;
        long long extractKiB = static_cast<long long>(fs::file_size(tar) / 1024) + 1;
        if (VLIBCExecl("/usr/bin/xz", 0, "-0", "-f", tar.c_str(), nullptr) != 0) return 2;
        fs::rename(tar + ".xz", d + "/hda1.tgz");
        fs::remove_all(work);
        std::ofstream(d + "/VERSION")
            << "unique=\"vexo_x86_demo\"\nmajorversion=\"7\"\nminorversion=\"2\"\n"
               "buildphase=\"0\"\nbuildnumber=\"42661\"\nproductversion=\"7.2\"\n"
               "extractsize=\""
            << extractKiB
            << "\"\npackageextractsize=\"64\"\nindexdbextractsize=\"0\"\n"
               "vexohdpackimgextractsize=\"0\"\n";
        std::string lines;
        for (const char* f : {"zImage", "rd.gz", "grub_cksum.vexo", "VERSION", "updater"})
            lines += hwtest::ChecksumLine(d, f);
        std::ofstream(d + "/checksum.vexo") << lines;
        return 0;
    });
    Check(r, "generating the sample release");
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
        AssembleAppliance(tb);
        GenerateRelease(tb);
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
        GenerateRelease(tb);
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
