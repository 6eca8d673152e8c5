// Drive compatibility database lookup: the database file is made from the input at the path the
// lookup reads for the appliance, then a disk model and firmware revision, also from the input,
// are looked up for a release. Member names of the database are taken as regular expressions
// against the disk model, so the patterns are the input's too.
//
// Input: the release's build (2 bytes) and nano (1 byte), the disk model (a line), the firmware
// revision (a line), then the database's bytes.
#include "hardware/disk.h"
#include "fuzz_target.h"

namespace {

constexpr const char* kDatabaseName = "nh620_host";
constexpr const char* kDatabase = "/var/lib/disk-compatibility/nh620_host_v7.db";

}  // namespace

FUZZ_INIT(disk_compat) { fuzz::EnterSandbox(); }

FUZZ_TARGET(disk_compat) {
    fuzz::Reader in(data);
    const int build = in.Int<uint16_t>();
    const int nano = in.Byte();
    // The lookup reads both into 64-byte buffers.
    const std::string model = in.Line(63);
    const std::string firmware = in.Line(63);
    fuzz::PutFile(kDatabase, in.Rest());
    const int answer = VEXODiskCompatibilityDatabaseLookup(kDatabaseName, model.c_str(),
                                                           firmware.c_str(), build, nano);
    if (answer < VEXO_DISK_COMPAT_NONE || answer > VEXO_DISK_COMPAT_NOT_SUPPORT) __builtin_trap();
    fuzz::RemoveTree(kDatabase);
}
