#include "testbed/sample_appliance.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "../../lib/enclosure/tests/config_image.h"
#include "core/proc.h"
#include "hw_test_support.h"

namespace fs = std::filesystem;

namespace testbed {

namespace {

constexpr const char* kBootDevice = "/dev/vexoboot2";
constexpr const char* kBootMnt = "/tmp/bootmnt";
constexpr const char* kSeedDir = "/tmp/seed";                 // old boot images staged for install
constexpr const char* kBuildDir = "/volume1/.release-build";  // where the root archive is made
constexpr const char* kBootImages[] = {"zImage", "rd.gz"};

std::string MakePayload(std::string_view tag, std::size_t size, unsigned seed, bool noise) {
    std::string s;
    s.reserve(size + 128);
    unsigned x = 2463534242u ^ seed;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    constexpr std::size_t kBlock = 64 * 1024;
    std::size_t block = 0;
    while (s.size() < size) {
        const std::size_t end = std::min(size, s.size() + kBlock);
        if (noise && block++ % 4 == 3) {
            while (s.size() < end) s.push_back(static_cast<char>(next() >> 11));
        } else {
            while (s.size() < end) {
                s.append(tag);
                s.append(" block ");
                s.append(std::to_string(next() % 100000));
                s.push_back('\n');
            }
        }
    }
    s.resize(size);
    return s;
}

// Inside the appliance: the images staged in kSeedDir go onto the boot partition with the boot
// configuration and a checksum file over the three; the staging goes away.
int InstallOldBootSet() {
    ::mkdir(kBootMnt, 0755);
    if (::mount(kBootDevice, kBootMnt, "ext2", 0, nullptr) != 0) return 1;
    const std::string mnt = kBootMnt;
    std::error_code ec;
    for (const char* f : kBootImages)
        fs::copy_file(std::string(kSeedDir) + "/" + f, mnt + "/" + f,
                      fs::copy_options::overwrite_existing, ec);
    std::ofstream(mnt + "/grub_cksum.vexo") << "boot configuration 7.1-42218\n";
    std::string lines;
    for (const char* f : {"zImage", "rd.gz", "grub_cksum.vexo"}) {
        const std::string line = hwtest::ChecksumLine(mnt, f);
        if (line.empty()) ec = std::make_error_code(std::errc::io_error);
        lines += line;
    }
    std::ofstream(mnt + "/checksum.vexo") << lines;
    fs::remove_all(kSeedDir);
    ::sync();
    if (::umount(kBootMnt) != 0) return 2;
    return ec ? 3 : 0;
}

// Inside the appliance: the release's checksum file. Like a real release's, it lists every file
// the release carries at its top. False when a file could not be summed.
bool WriteReleaseChecksum() {
    const std::string d = kSampleUpdateDir;
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(d)) {
        if (e.is_regular_file() && e.path().filename() != "checksum.vexo")
            names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string lines;
    for (const std::string& f : names) {
        const std::string line = hwtest::ChecksumLine(d, f);
        if (line.empty()) return false;
        lines += line;
    }
    std::ofstream(d + "/checksum.vexo") << lines;
    return true;
}

// Inside the appliance: the release's VERSION and its checksum file, once the files they describe
// are in place. False when a file could not be summed.
bool WriteReleaseRecords(long long extractKiB, long long packagesKiB) {
    std::ofstream(std::string(kSampleUpdateDir) + "/VERSION")
        << "unique=\"vexo_x86_demo\"\nmajorversion=\"7\"\nminorversion=\"2\"\n"
           "buildphase=\"0\"\nbuildnumber=\"42661\"\nproductversion=\"7.2\"\n"
           "extractsize=\""
        << extractKiB << "\"\npackageextractsize=\"" << packagesKiB
        << "\"\nindexdbextractsize=\"0\"\nvexohdpackimgextractsize=\"0\"\n";
    return WriteReleaseChecksum();
}

// The running system's records and stand-ins; its boot images are staged in kSeedDir already.
void AssembleWithStagedImages(Appliance& tb) {
    tb.WriteFile("/etc.defaults/VERSION",
                 "majorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"1\"\nbuildnumber=\"42218\"\n"
                 "productversion=\"7.1\"\n");
    tb.WriteFile("/etc.defaults/vexoinfo.conf",
                 "unique=\"vexo_x86_demo\"\nos_name=\"ZEM\"\nsupportsas=\"no\"\n"
                 "supportraid=\"no\"\nsupport_emmc_boot=\"no\"\nsupport_dual_head=\"no\"\n");
    tb.WriteFile("/etc/vexoinfo.conf", "runha=\"no\"\n");
    hwtest::InstallCksumTool(tb);
    tb.InstallStandin("sfdisk", "/sbin/sfdisk");
    // The system partition first, then swap; partition 3 (data) starts far beyond both.
    tb.SetStandinOutput("sfdisk.-N1", "/dev/sda1 2048 4982527 4980480 fd\n");
    tb.SetStandinOutput("sfdisk.-N3", "/dev/sda3 9437184 3907015007 3897577824 fd\n");
    tb.InstallStandin("generic", "/usr/vexo/sbin/vexo_system_dump");
    // The firmware reports its BIOS version; the release carries the same one.
    tb.WriteFile("/sys/class/dmi/id/bios_version", "BIOS-0012\n");
    tb.InstallStandin("get_key_value", "/bin/get_key_value");
    CheckRun(tb.RunBody(InstallOldBootSet), "installing the running system's boot partition");
}

// The small files of the release: the updater, the BIOS image with its flash tool and driver
// module, and the boot configuration.
void PutReleaseTools(Appliance& tb) {
    const std::string d = kSampleUpdateDir;
    tb.InstallUpdater(d + "/updater");
    tb.InstallStandin("afulnx_64", d + "/afulnx_64");
    tb.SetStandinOutput("afulnx_64", "- ROM File ROM ID=BIOS-0012\n");
    tb.WriteFile(d + "/bios.ROM", Payload("bios image 0012", 64 * 1024));
    tb.WriteFile(d + "/amifldrv_mod.o", "flash driver module\n");
    tb.WriteFile(d + "/grub_cksum.vexo", "boot configuration 7.2-42661\n");
    tb.MkdirP(d + "/packages");
}

void CopyIn(Appliance& tb, const std::string& host, const std::string& inside) {
    fs::copy_file(host, tb.HostPath(inside), fs::copy_options::overwrite_existing);
}

}  // namespace

std::string Payload(std::string_view tag, std::size_t size) {
    return MakePayload(tag, size, 0, false);
}

std::string Payload(std::string_view tag, std::size_t size, unsigned seed) {
    return MakePayload(tag, size, seed, true);
}

void CheckRun(const RunResult& r, const std::string& what) {
    if (r.exitCode() != 0)
        throw std::runtime_error(what + " failed (status " + std::to_string(r.exitCode()) +
                                 "): " + r.out + r.err);
}

long long PackRootArchive(const std::string& root, const std::string& archive) {
    const std::string tar = root + ".tar";
    if (VLIBCExecl("/bin/tar", 0, "-C", root.c_str(), "-cf", tar.c_str(), ".", nullptr) != 0)
        return -1;
    fs::remove_all(root);
    const long long extractKiB = static_cast<long long>(fs::file_size(tar) / 1024) + 1;
    if (VLIBCExecl("/usr/bin/xz", 0, "-0", "-T1", "-f", tar.c_str(), nullptr) != 0) return -1;
    std::error_code ec;
    fs::rename(tar + ".xz", archive, ec);
    return ec ? -1 : extractKiB;
}

SampleFiles MakeSampleFiles(const std::string& dir, const SampleSizes& sizes) {
    auto put = [](const std::string& path, const std::string& content) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) throw std::runtime_error("testbed: cannot write " + path);
    };
    fs::remove_all(dir);
    fs::create_directories(dir + "/packages");
    put(dir + "/zImage.old", Payload("kernel 7.1-42218", sizes.oldKernel));
    put(dir + "/rd.gz.old", Payload("ramdisk 7.1-42218", sizes.oldRamdisk));
    put(dir + "/zImage", Payload("kernel 7.2-42661", sizes.kernel));
    put(dir + "/rd.gz", Payload("ramdisk 7.2-42661", sizes.ramdisk));
    put(dir + "/packages/base.vxp", Payload("package base", sizes.package));
    const std::string root = dir + "/rootfs";
    fs::create_directories(root + "/etc");
    put(root + "/etc/release", "ZEM 7.2-42661\n");
    put(root + "/etc/payload", Payload("root file system", sizes.rootfsPayload));
    SampleFiles files{dir, PackRootArchive(root, dir + "/hda1.tgz")};
    if (files.extractKiB < 0)
        throw std::runtime_error("testbed: packing the sample root archive failed");
    return files;
}

void AssembleSampleAppliance(Appliance& tb, const SampleSizes& sizes) {
    const std::string seed = kSeedDir;
    tb.WriteFile(seed + "/zImage", Payload("kernel 7.1-42218", sizes.oldKernel));
    tb.WriteFile(seed + "/rd.gz", Payload("ramdisk 7.1-42218", sizes.oldRamdisk));
    AssembleWithStagedImages(tb);
}

void AssembleSampleAppliance(Appliance& tb, const SampleFiles& files) {
    tb.MkdirP(kSeedDir);
    for (const char* f : kBootImages)
        CopyIn(tb, files.dir + "/" + f + ".old", std::string(kSeedDir) + "/" + f);
    AssembleWithStagedImages(tb);
}

void GenerateSampleRelease(Appliance& tb, const SampleSizes& sizes) {
    PutReleaseTools(tb);
    CheckRun(tb.RunBody([&sizes] {
        const std::string d = kSampleUpdateDir, work = kBuildDir;
        std::ofstream(d + "/zImage") << Payload("kernel 7.2-42661", sizes.kernel);
        std::ofstream(d + "/rd.gz") << Payload("ramdisk 7.2-42661", sizes.ramdisk);
        std::ofstream(d + "/packages/base.vxp") << Payload("package base", sizes.package);
        // The root file system archive, made beside the release so that it is renamed in.
        fs::create_directories(work + "/rootfs/etc");
        std::ofstream(work + "/rootfs/etc/release") << "ZEM 7.2-42661\n";
        std::ofstream(work + "/rootfs/etc/payload")
            << Payload("root file system", sizes.rootfsPayload);
        const long long extractKiB = PackRootArchive(work + "/rootfs", d + "/hda1.tgz");
        fs::remove_all(work);
        if (extractKiB < 0) return 1;
        const auto packagesKiB = static_cast<long long>(sizes.package / 1024);
        return WriteReleaseRecords(extractKiB, packagesKiB) ? 0 : 2;
    }),
             "generating the sample release");
}

void GenerateSampleRelease(Appliance& tb, const SampleFiles& files) {
    const std::string d = kSampleUpdateDir;
    PutReleaseTools(tb);
    for (const char* f : {"zImage", "rd.gz", "hda1.tgz"})
        CopyIn(tb, files.dir + "/" + f, d + "/" + f);
    std::uintmax_t packageBytes = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(files.dir + "/packages")) {
        CopyIn(tb, e.path(), d + "/packages/" + e.path().filename().string());
        packageBytes += e.file_size();
    }
    const auto packagesKiB = static_cast<long long>(packageBytes / 1024);
    CheckRun(tb.RunBody([&files, packagesKiB] {
        return WriteReleaseRecords(files.extractKiB, packagesKiB) ? 0 : 1;
    }),
             "generating the sample release");
}

void UseSampleSasSystem(Options& o, std::uint64_t bytes) {
    o.disks.push_back({kSampleSasSystemDisk, bytes, "ext2"});
}

sas::Topology MakeSampleSasModel(Appliance& tb, std::size_t firmwareBytes,
                                 std::size_t configBytes) {
    constexpr const char* kSettings = "/etc.defaults/vexoinfo.conf";
    std::string settings = tb.ReadFile(kSettings);
    for (const std::string_view plain : {"supportsas=\"no\"\n", "supportraid=\"no\"\n"})
        if (const auto at = settings.find(plain); at != std::string::npos)
            settings.erase(at, plain.size());
    // The SAS model supports RAID: its system partition is the array /dev/md0.
    tb.WriteFile(kSettings,
                 settings + "supportsas=\"yes\"\nsupportraid=\"yes\"\nsas_enclosure_max=\"4\"\n");
    tb.MkdirP("/usr/vexo/etc");

    const std::string images = std::string(kSampleUpdateDir) + "/vexo_sas_exp_fw";
    tb.InstallStandin("sg_vpd", images + "/sg_vpd");
    tb.WriteFile(images + "/KE140/sas3xfw.fw", sas::MakeFirmwareImage("0206", firmwareBytes));
    tb.WriteFile(images + "/KE140/unit.bin", fwtest::ConfigTemplate(configBytes));

    sas::Topology topo;
    topo.AddUnit("KE140", "0205", kSampleUnitAddress, "host6", kSampleUnitSerial);
    sas::LayOut(tb, topo);
    return topo;
}

// ---- The pre-update check on the sample ----

namespace {

constexpr const char* kInternalBoard = "VX-SAS3008-INT";
constexpr int kInternalHost = 0;
constexpr int kUnitHost = 6;  // the HBA the sample unit hangs on
constexpr uint64_t kUnitBaseAddress = 0x5001438016c0b000ULL;
constexpr uint64_t kDiskBaseAddress = 0x5000c500d0000000ULL;

// The texts of the check by key: English, then German.
struct Text {
    const char* key;
    const char* enu;
    const char* ger;
};
constexpr Text kTexts[] = {
    {"must_read_description_short", "Please read the notes below before you update.",
     "Bitte lesen Sie vor dem Update die folgenden Hinweise."},
    {"vmm_incompatible_upgrade_suggest",
     "The virtual machine cluster runs on hosts that cannot take this release together. Update "
     "the cluster's hosts as the cluster manager suggests first.",
     "Der Cluster für virtuelle Maschinen läuft auf Hosts, die dieses Release nicht gemeinsam "
     "übernehmen können. Aktualisieren Sie zuerst die Hosts wie vom Cluster-Manager empfohlen."},
    {"not_enough_version",
     "This release cannot be installed over the running system. Please update to %s first.",
     "Dieses Release kann nicht über das laufende System installiert werden. Bitte zuerst auf %s "
     "aktualisieren."},
    {"full_volume_desc",
     "A volume does not have enough free space for the update. Free some space and try again.",
     "Ein Volume hat nicht genug freien Speicher für das Update. Bitte Speicher freigeben und "
     "erneut versuchen."},
    {"ldap_with_vha_desc",
     "The directory server cannot be updated while the high-availability cluster runs. Disable "
     "the directory server first.",
     "Der Verzeichnisserver kann nicht aktualisiert werden, solange der Hochverfügbarkeits-Cluster "
     "läuft. Deaktivieren Sie zuerst den Verzeichnisserver."},
    {"not_supported_pkg_for_vha",
     "These packages are not supported with the high-availability cluster: %s. Remove them "
     "before the update.",
     "Diese Pakete werden mit dem Hochverfügbarkeits-Cluster nicht unterstützt: %s. Entfernen Sie "
     "sie vor dem Update."},
    {"block_new_zem_dr_desc",
     "The system disaster recovery service is running. Stop it before you update.",
     "Der Disaster-Recovery-Dienst des Systems läuft. Beenden Sie ihn vor dem Update."},
    {"ZEM7_not_support_dzem",
     "Containerised system instances exist; this release does not support them. Remove them "
     "first.",
     "Es gibt containerisierte Systeminstanzen; dieses Release unterstützt sie nicht. Entfernen "
     "Sie sie zuerst."},
    {"update_to_new_reelvane",
     "The installed video package is too old for %s. Update it in the package center of %s "
     "first.",
     "Das installierte Videopaket ist zu alt für %s. Aktualisieren Sie es zuerst im Paketzentrum "
     "von %s."},
    {"incompatible_desc",
     "These packages are incompatible with the new release and will be stopped after the update:",
     "Diese Pakete sind mit dem neuen Release nicht kompatibel und werden nach dem Update "
     "angehalten:"},
    {"never_support_desc",
     "These packages are no longer supported and will be removed by the update:",
     "Diese Pakete werden nicht mehr unterstützt und beim Update entfernt:"},
    {"update_to_deskora3",
     "The document suite will be migrated to its new major version during the update.",
     "Die Dokumenten-Suite wird während des Updates auf ihre neue Hauptversion migriert."},
    {"update_to_deskora3_and_replace_cloud",
     "The document suite will be migrated to its new major version and replaces the cloud "
     "office package.",
     "Die Dokumenten-Suite wird auf ihre neue Hauptversion migriert und ersetzt das "
     "Cloud-Office-Paket."},
    {"vmm_will_enter_incompatible_after_update_desc",
     "After the update this host cannot run virtual machines together with the other cluster "
     "hosts until they are updated too.",
     "Nach dem Update kann dieser Host erst dann wieder zusammen mit den anderen Cluster-Hosts "
     "virtuelle Maschinen ausführen, wenn diese ebenfalls aktualisiert sind."},
    {"fwupgrade_upgrade_zem_warning",
     "A drive runs firmware that the new release does not support. Update the drive firmware "
     "before you update the system.",
     "Ein Laufwerk verwendet eine Firmware, die das neue Release nicht unterstützt. Aktualisieren "
     "Sie zuerst die Laufwerks-Firmware."},
    {"exp_fw_need_update_softcheck_desc",
     "An expansion unit runs old firmware; the update will install new firmware on it.",
     "Eine Erweiterungseinheit verwendet eine alte Firmware; das Update installiert eine neue."},
};

// One firmware time line: below each mark the interval before it applies, at or above the last
// mark the last interval.
std::string TimeLine(std::initializer_list<const char*> marks,
                     std::initializer_list<const char*> intervals) {
    std::string s = "{\"zem_ver\": [";
    const char* sep = "";
    for (const char* m : marks) {
        s += std::string(sep) + "\"" + m + "\"";
        sep = ", ";
    }
    s += "], \"compatibility_interval\": [";
    sep = "";
    for (const char* c : intervals) {
        s += std::string(sep) + "{\"compatibility\": \"" + c + "\"}";
        sep = ", ";
    }
    return s + "]}";
}

// A disk of the sample: the maker's drive on odd numbers, number OLD on old firmware.
sas::DiskSpec SampleDisk(const std::string& name, int number, int old) {
    sas::DiskSpec d;
    d.name = name;
    d.bus = sas::DiskBus::kSas;
    char serial[32];
    std::snprintf(serial, sizeof serial, "%s%06d", number % 2 ? "VXD" : "ZC1", number);
    d.serial = serial;
    if (number % 2) {
        d.vendor = "Corvanta";
        d.model = kSampleMakerModel;
        d.firmware = number == old ? kSampleOldMakerFirmware : "1.02";
    } else {
        d.vendor = "SEAGATE";
        d.model = "ST4000NM0025";
        d.firmware = "CV05";
    }
    return d;
}

}  // namespace

void UseSampleChassis(Options& o) {
    o.kernelFiles["vexo_hw_version"] = std::string(kSampleHostModel) + "\n";
}

std::string PrecheckStrings(std::string_view language) {
    std::string out;
    for (const Text& t : kTexts)
        out += std::string(t.key) + "=\"" + (language == "ger" ? t.ger : t.enu) + "\"\n";
    return out;
}

void WritePrecheckStrings(Appliance& tb, const std::string& dir) {
    for (const char* language : {"enu", "ger"})
        tb.WriteFile(dir + "/texts/" + language + "/strings", PrecheckStrings(language));
}

std::string SampleCompatibilityDb(std::size_t filler) {
    std::string s = "{\n  \"disk_compatbility_info\": {\n";
    char name[64];
    for (std::size_t i = 0; i < filler; ++i) {
        std::snprintf(name, sizeof name, "HAF%05zu-%zuT", i, 2 + i % 14);
        s += std::string("    \"") + name + "\": {\"F" + std::to_string(100 + i % 7) +
             "\": " + TimeLine({"41000.0"}, {"unverified", "support"}) + ", \"default\": " +
             TimeLine({"40000.0", "42000.0"}, {"support", "unverified", "not_support"}) + "},\n";
    }
    s += std::string("    \"") + kSampleMakerModel + "\": {\"1.02\": " + TimeLine({}, {"support"}) +
         ", \"default\": " + TimeLine({"42500.0"}, {"support", "not_support"}) + "},\n";
    s += "    \"ST4000NM0025\": {\"default\": " + TimeLine({}, {"support"}) + "}\n";
    return s + "  }\n}\n";
}

void WriteCompatibilityArchive(Appliance& tb,
                               const std::vector<std::pair<std::string, std::string>>& dbs,
                               int version, const std::string& dir) {
    const std::string stage = dir + "/.compat-build";
    for (const auto& [name, json] : dbs) {
        tb.WriteFile(stage + "/disk-compatibility/" + name + "_v7.db", json);
        tb.WriteFile(stage + "/disk-compatibility/" + name + "_v7.version",
                     std::to_string(version) + "\n");
    }
    const std::string archive = tb.HostPath(dir + "/DiskCompatibilityDB.tar");
    const int rc = VLIBCExecl("/bin/tar", 0, "-C", tb.HostPath(stage).c_str(), "-cf",
                              archive.c_str(), "disk-compatibility", nullptr);
    tb.Remove(stage);
    if (rc != 0) throw std::runtime_error("testbed: packing the compatibility database failed");
}

sas::Topology MakeSamplePrecheckModel(Appliance& tb, const PrecheckShape& shape) {
    sas::Topology topo = MakeSampleSasModel(tb);
    constexpr const char* kSettings = "/etc.defaults/vexoinfo.conf";
    tb.WriteFile(kSettings,
                 tb.ReadFile(kSettings) + "upnpmodelname=\"" + kSampleHostModel + "\"\n");

    // The built-in controller only when it has disks: the enclosure list then starts with the
    // chassis, which needs the sample chassis (UseSampleChassis).
    const int internalHost = shape.unitsOnChassisHba ? kUnitHost : kInternalHost;
    if (shape.internalDisks > 0) topo.AddHba(internalHost).boardName = kInternalBoard;
    for (int i = 1; i <= shape.internalDisks; ++i) {
        sas::DiskSpec d = SampleDisk("sas" + std::to_string(i), i, shape.oldFirmwareDisk);
        d.host = internalHost;
        topo.disks.push_back(d);
    }
    std::string upstream = kSampleUnitExpander;
    for (int u = 2; u <= shape.units; ++u) {
        sas::Expander& e =
            topo.AddUnit("KE140", "0206", kUnitBaseAddress + static_cast<uint64_t>(u) * 0x100,
                         upstream, "DMO14000000" + std::to_string(10 + u));
        upstream = e.name;
    }
    for (int u = 1; u <= shape.units; ++u) {
        sas::Expander& e = topo.expanders[static_cast<std::size_t>(u - 1)];
        for (int slot = 0; slot < shape.disksPerUnit; ++slot) {
            const int id = 100 * u + slot;
            sas::Disk disk{id, kDiskBaseAddress + static_cast<uint64_t>(id), 16 + slot};
            disk.identity = SampleDisk("", id, shape.oldFirmwareDisk);
            e.disks.push_back(disk);
        }
    }
    sas::LayOut(tb, topo);
    // The storage service's numbering of the units, by their SES nodes.
    std::string mapping;
    int number = 0;
    for (const auto& e : topo.expanders)
        if (!e.sg.empty()) mapping += "/dev/" + e.sg + "=\"" + std::to_string(++number) + "\"\n";
    tb.WriteFile("/run/vexosas/sas_enclosure_id_mapping", mapping);

    for (int i = 0; i < shape.packages; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "Pkg%02d", i);
        const std::string name = shape.incompatiblePackage && i == 0 ? "Curiox" : id;
        tb.WriteFile("/var/packages/" + name + "/INFO",
                     "package=\"" + name + "\"\nversion=\"1." + std::to_string(i) + "-0100\"\n");
        tb.WriteFile("/var/packages/" + name + "/enabled", "");
    }
    WritePrecheckStrings(tb);
    tb.MkdirP("/var/lib/disk-compatibility");
    const std::string db = SampleCompatibilityDb(shape.dbFiller);
    std::string host = kSampleHostModel;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    WriteCompatibilityArchive(tb, {{host + "_host", db}, {"ke140", db}}, 20261215);
    // The database archive is a file of the release: its checksum file lists it.
    CheckRun(tb.RunBody([] { return WriteReleaseChecksum() ? 0 : 1; }),
             "listing the compatibility database in the release's checksum file");
    return topo;
}

}  // namespace testbed
