// The sample appliance and release that the demo, the crash consistency tests and the update-run
// benchmark share: an appliance running release 7.1-42218 with an installed boot partition, and
// release 7.2-42661 unpacked in its update directory with the real updater and a BIOS image whose
// version equals the firmware's, so that nothing is flashed.
//
// The files are either generated inside the appliance from a set of sizes, or made once on the
// host (large ones, kept between runs) and copied in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testbed/appliance.h"
#include "testbed/sas.h"

namespace testbed {

inline constexpr const char* kSampleUpdateDir = "/volume1/upd@te";

// SIZE bytes of a file of release TAG: compressible text lines with some noise in their numbers.
[[nodiscard]] std::string Payload(std::string_view tag, std::size_t size);
// The same lines with every fourth 64 KiB block random bytes, so that xz works on it as on a real
// payload; SEED makes files of one tag differ.
[[nodiscard]] std::string Payload(std::string_view tag, std::size_t size, unsigned seed);

// Sizes of the files generated inside the appliance.
struct SampleSizes {
    std::size_t oldKernel = 600u << 10;    // the running system's zImage
    std::size_t oldRamdisk = 300u << 10;   // the running system's rd.gz
    std::size_t kernel = 700u << 10;       // the release's zImage
    std::size_t ramdisk = 350u << 10;      // the release's rd.gz
    std::size_t rootfsPayload = 4u << 20;  // etc/payload in the root file system archive
    std::size_t package = 64u << 10;       // packages/base.vxp
};

// Files made beforehand on the host and copied into the appliance instead: in DIR, zImage.old and
// rd.gz.old for the running system, zImage, rd.gz, hda1.tgz and packages/ for the release.
struct SampleFiles {
    std::string dir;
    long long extractKiB = 0;  // the size of hda1.tgz's tar in KiB, plus one
};

// The files of SIZES made on the host in DIR (which is emptied first), as GenerateSampleRelease and
// AssembleSampleAppliance would make them inside the appliance: a test that builds many
// appliances makes them once and copies them in.
[[nodiscard]] SampleFiles MakeSampleFiles(const std::string& dir, const SampleSizes& sizes = {});

// Throws with the output of R when it did not exit 0.
void CheckRun(const RunResult& r, const std::string& what);

// The running system: the version records and model settings of 7.1-42218, the stand-ins the
// update run calls (cksum, sfdisk, the system dump, get_key_value), the firmware's BIOS version,
// and /dev/vexoboot2 holding the old kernel, ramdisk, boot configuration and checksum.vexo.
void AssembleSampleAppliance(Appliance& tb, const SampleSizes& sizes = {});
void AssembleSampleAppliance(Appliance& tb, const SampleFiles& files);

// Release 7.2-42661 in kSampleUpdateDir: the updater, the BIOS flash tool stand-in with its image
// and driver module, zImage, rd.gz, grub_cksum.vexo, packages/, hda1.tgz, VERSION with the extract
// sizes, and checksum.vexo over zImage, rd.gz, grub_cksum.vexo, VERSION and updater. Can be called
// again once a run has used the release up.
void GenerateSampleRelease(Appliance& tb, const SampleSizes& sizes = {});
void GenerateSampleRelease(Appliance& tb, const SampleFiles& files);

// The expansion unit of the sample SAS model: a KE140 running firmware 0205 behind host 6, whose
// model's target firmware is 0206.
inline constexpr uint64_t kSampleUnitAddress = 0x5001438016c0a000ULL;
inline constexpr const char* kSampleUnitSerial = "DMO1400000001";
inline constexpr const char* kSampleUnitSg = "sg1";
inline constexpr const char* kSampleUnitExpander = "expander-6:0";

// The system partition of the sample SAS model: the model supports RAID ("supportraid") and keeps
// its system on the array "/dev/md0" (for a SAS model without RAID the program knows no system
// partition, so its system-migration backup fails). An appliance that runs an update as the SAS
// model needs this block device, where the plain sample has "/dev/sda1": UseSampleSasSystem adds
// it (BYTES, ext2) to the options.
inline constexpr const char* kSampleSasSystemDisk = "md0";
void UseSampleSasSystem(Options& o, std::uint64_t bytes = 64u << 20);

// Makes the sample appliance a SAS model with the sample expansion unit attached: the model
// settings ("supportsas", "supportraid", "sas_enclosure_max"), the folder of the firmware
// records, the unit laid out in sysfs and /dev, and in the release's folder "vexo_sas_exp_fw" the
// SCSI tool stand-in and the unit's images (firmware 0206 of FIRMWARE_BYTES, a configuration
// template of CONFIG_BYTES). Call after AssembleSampleAppliance and GenerateSampleRelease;
// returns the topology for the emulator that answers the unit's commands.
[[nodiscard]] sas::Topology MakeSampleSasModel(Appliance& tb,
                                               std::size_t firmwareBytes = 256u << 10,
                                               std::size_t configBytes = 64u << 10);

// ---- The pre-update check on the sample ----

// The sample SAS model's own name ("upnpmodelname") and its chassis as the kernel reports it.
inline constexpr const char* kSampleHostModel = "NH620";
// The maker's drive model of the sample and the firmware the release no longer supports on it.
inline constexpr const char* kSampleMakerModel = "HAS5300-8T";
inline constexpr const char* kSampleOldMakerFirmware = "1.01";

// Appliance options the pre-check sample needs: the chassis "NH620" in vexo_hw_version, so that
// disks on the built-in controller count as internal.
void UseSampleChassis(Options& o);

// Every text the pre-check looks up, in the given language ("enu" or "ger"), as the lines of a
// key-value string table; the templates carry exactly their placeholders.
[[nodiscard]] std::string PrecheckStrings(std::string_view language);
// Writes "texts/enu/strings" and "texts/ger/strings" into the release folder DIR.
void WritePrecheckStrings(Appliance& tb, const std::string& dir = kSampleUpdateDir);

// A drive compatibility database (JSON): the sample maker model, whose firmware other than 1.02
// is not supported from build 42500 on, a Seagate model supported throughout, then FILLER further
// models with two firmware time lines each.
[[nodiscard]] std::string SampleCompatibilityDb(std::size_t filler = 0);
// Writes "DiskCompatibilityDB.tar" into DIR holding, for each {name, JSON} pair,
// "disk-compatibility/<name>_v7.db" and "disk-compatibility/<name>_v7.version" with VERSION.
void WriteCompatibilityArchive(Appliance& tb,
                               const std::vector<std::pair<std::string, std::string>>& dbs,
                               int version, const std::string& dir = kSampleUpdateDir);

// The shape of the sample's disks and packages for the pre-check.
struct PrecheckShape {
    int internalDisks = 4;  // sas1.. on the built-in controller (host0); 0: no such controller
    int units = 1;          // expansion units: the sample unit, then further KE140s behind it
    int disksPerUnit = 2;   // sas<100 * unit + slot> in each unit
    int packages = 8;       // installed and enabled packages under /var/packages
    bool incompatiblePackage = true;  // one of them is the incompatible "Curiox"
    std::size_t dbFiller = 20;        // further models in the databases
    int oldFirmwareDisk = 3;          // the maker's drive sas<n> on old firmware; 0: none
    // The built-in controller is the units' own HBA (host6): the chassis' down-link cable leads
    // to the sample unit, so the chassis heads the cable walk and the units stay in reach of the
    // expansion stage, as on a real appliance. Otherwise the units hang on an add-on HBA of
    // their own, which the chassis' walk does not reach.
    bool unitsOnChassisHba = false;
};

// The sample SAS model (MakeSampleSasModel) made ready for `updater -p`: the model name in the
// settings, the built-in controller with its disks (odd numbers the maker's drives, one of them
// on old firmware), the expansion units with theirs, the packages, the installed database folder,
// and in the release the string tables and the database archive ("nh620_host" and "ke140"), and the
// storage service's enclosure numbers ("/run/vexosas/sas_enclosure_id_mapping"). Call after
// AssembleSampleAppliance and GenerateSampleRelease; with internal disks the appliance must be
// made with UseSampleChassis (and its enclosure list then starts with the chassis, so that the
// expansion stage of an update run no longer reaches the units unless they hang on the chassis'
// HBA: PrecheckShape::unitsOnChassisHba). Returns the topology for the emulator.
[[nodiscard]] sas::Topology MakeSamplePrecheckModel(Appliance& tb, const PrecheckShape& shape = {});

// Packs the directory ROOT into the root file system archive ARCHIVE (tar, then xz -0 on one
// thread) and removes ROOT; ARCHIVE must be on ROOT's file system. Returns the tar's size in KiB
// plus one (the release's extractsize), or -1 when a tool failed. Runs on the host or inside the
// appliance.
[[nodiscard]] long long PackRootArchive(const std::string& root, const std::string& archive);

}  // namespace testbed
