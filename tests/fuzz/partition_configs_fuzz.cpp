// Partition geometry from the partitioning tool's listing, the hardware version from the kernel's
// file and the system partition's device name: the tool is a stand-in that prints a file made
// from the input, and the hardware version file is a copy of the same bytes (a disk with a damaged
// partition table, or a tool of another version, can print any line).
//
// Input: the mode byte (fuzz::TakeMode). Structured: the partition number (4 bytes), a buffer
// size byte, the disk name line, then the tool's output (also the hardware version file). Raw: the
// rest is the tool's output and the hardware version file, for partition 1 + choice % 8 of "sda"
// with a 64-byte buffer.
#include <sys/mount.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "hardware/sysquery.h"

namespace {

constexpr const char* kToolOutput = "/tmp/sfdisk.out";
constexpr const char* kToolScript = "/tmp/sfdisk.sh";
bool hwVersionPlaced = false;

bool Mount(const char* src, const std::string& dst, const char* type, unsigned long flags) {
    return ::mount(src, dst.c_str(), type, flags, nullptr) == 0;
}

// Puts the stand-in over the program's real path. Where the host has no such program, its
// directory is replaced by an empty one for this process (the target runs nothing else there).
void PlaceStandIn(const std::string& program) {
    fuzz::PutFile(kToolScript, std::string("#!/bin/sh\ncat ") + kToolOutput + "\n", 0755);
    char real[PATH_MAX];
    std::string target;
    if (::realpath(program.c_str(), real) != nullptr) {
        target = real;
    } else {
        const std::string dir = program.substr(0, program.rfind('/'));
        if (::realpath(dir.c_str(), real) == nullptr || !Mount("fuzz", real, "tmpfs", 0)) {
            std::abort();
        }
        target = std::string(real) + program.substr(program.rfind('/'));
        fuzz::PutFile(target, std::string_view());
    }
    if (!Mount(kToolScript, target, nullptr, MS_BIND)) std::abort();
}

// The kernel's hardware version file lives in a directory of its own under /proc; a private
// directory over it holds a file of the input's bytes (skipped when it cannot be mounted).
std::string HwVersionDir() {
    const std::string path = VEXO_HW_VERSION_PATH;
    return path.substr(0, path.rfind('/'));
}

}  // namespace

FUZZ_INIT(partition_configs) {
    fuzz::EnterSandbox();
    PlaceStandIn(VEXO_SFDISK_PATH);
    hwVersionPlaced = Mount("fuzz", HwVersionDir(), "tmpfs", 0);
}

FUZZ_TARGET(partition_configs) {
    fuzz::Reader in(data);
    const fuzz::Mode mode = fuzz::TakeMode(in);
    const int partition = mode.raw ? 1 + mode.choice % 8 : in.Int<int32_t>();
    const size_t cb = mode.raw ? 64 : in.Byte();
    const std::string disk = mode.raw ? "sda" : in.Line();
    const auto output = in.Rest();
    fuzz::PutFile(kToolOutput, output);

    unsigned long long start = 0;
    int type = 0;
    (void)RCPartitionConfigs(partition, disk.c_str(), &start, &type);
    (void)RCPartitionConfigs(partition, disk.c_str(), nullptr, nullptr);

    std::vector<char> buf(cb + 1, 'x');
    if (hwVersionPlaced) {
        fuzz::PutFile(VEXO_HW_VERSION_PATH, output);
        if (VEXOHwVersionGet(buf.data(), cb) == 0 && cb > 0 && buf[cb - 1] != '\0' &&
            std::string_view(buf.data(), cb).find('\0') == std::string_view::npos) {
            __builtin_trap();  // the version string ends within the buffer
        }
        fuzz::RemoveTree(VEXO_HW_VERSION_PATH);
    }
    (void)VEXODiskSysDevicePathGet(buf.data(), cb);
    fuzz::RemoveTree(kToolOutput);
}
