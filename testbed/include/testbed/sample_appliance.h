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

// Makes the sample appliance a SAS model with the sample expansion unit attached: the model
// settings ("supportsas", "sas_enclosure_max"), the folder of the firmware records, the unit laid
// out in sysfs and /dev, and in the release's folder "vexo_sas_exp_fw" the SCSI tool stand-in and
// the unit's images (firmware 0206 of FIRMWARE_BYTES, a configuration template of CONFIG_BYTES).
// Call after AssembleSampleAppliance and GenerateSampleRelease; returns the topology for the
// emulator that answers the unit's commands.
[[nodiscard]] sas::Topology MakeSampleSasModel(Appliance& tb,
                                               std::size_t firmwareBytes = 256u << 10,
                                               std::size_t configBytes = 64u << 10);

// Packs the directory ROOT into the root file system archive ARCHIVE (tar, then xz -0 on one
// thread) and removes ROOT; ARCHIVE must be on ROOT's file system. Returns the tar's size in KiB
// plus one (the release's extractsize), or -1 when a tool failed. Runs on the host or inside the
// appliance.
[[nodiscard]] long long PackRootArchive(const std::string& root, const std::string& archive);

}  // namespace testbed
