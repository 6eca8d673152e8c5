// Drive compatibility database lookup: the database file is made from the input at the path the
// lookup reads for the appliance, then a disk model and firmware revision are looked up for a
// release. Member names of the database are taken as regular expressions against the disk model,
// so the patterns are the input's too.
//
// Input: the mode byte (fuzz::TakeMode). Structured: the release's build (2 bytes) and nano
// (1 byte), the disk model (a line), the firmware revision (a line), then the database's bytes.
// Raw: the database's bytes, looked up for disk model "HD1", firmware "FW01" and release 42218.0.
#include "hardware/disk.h"
#include "fuzz_target.h"

namespace {

constexpr const char* kDatabaseName = "nh620_host";
constexpr const char* kDatabase = "/var/lib/disk-compatibility/nh620_host_v7.db";

}  // namespace

FUZZ_INIT(disk_compat) { fuzz::EnterSandbox(); }

FUZZ_TARGET(disk_compat) {
    fuzz::Reader in(data);
    const fuzz::Mode mode = fuzz::TakeMode(in);
    int build = 42218;
    int nano = 0;
    std::string model = "HD1";
    std::string firmware = "FW01";
    if (!mode.raw) {
        build = in.Int<uint16_t>();
        nano = in.Byte();
        // The lookup reads both into 64-byte buffers.
        model = in.Line(63);
        firmware = in.Line(63);
    }
    fuzz::PutFile(kDatabase, in.Rest());
    const int answer = VEXODiskCompatibilityDatabaseLookup(kDatabaseName, model.c_str(),
                                                           firmware.c_str(), build, nano);
    if (answer < VEXO_DISK_COMPAT_NONE || answer > VEXO_DISK_COMPAT_NOT_SUPPORT) __builtin_trap();
    fuzz::RemoveTree(kDatabase);
}
