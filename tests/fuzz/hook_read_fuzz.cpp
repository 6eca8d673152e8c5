// The hooks' reader of a tool's whole output: the stream holds the input's bytes (a tool's output
// or a peer's answer file can hold any bytes, of any length).
//
// Input: a byte choosing the stream (memory or file), then the stream's bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_target.h"
#include "updater/hooks/hook.h"

namespace {
constexpr const char* kStreamFile = "/tmp/hook-output";
}  // namespace

FUZZ_INIT(hook_read) { fuzz::EnterSandbox(); }

FUZZ_TARGET(hook_read) {
    fuzz::Reader in(data);
    const bool isFile = in.Bool();
    const auto bytes = in.Rest();
    std::FILE* stream = nullptr;
    if (isFile) {
        fuzz::PutFile(kStreamFile, bytes);
        stream = std::fopen(kStreamFile, "r");
    } else {
        // A zero-size memory stream needs a buffer all the same.
        static char empty[1];
        stream = bytes.empty() ? fmemopen(empty, 0, "r")
                               : fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "r");
    }
    if (stream == nullptr) std::abort();
    char* out = nullptr;
    const int n = UPDTHookReadAll(stream, &out);
    // Every byte read, then a terminating zero.
    if (n != static_cast<int>(bytes.size()) + 1 || out == nullptr || out[bytes.size()] != '\0' ||
        (!bytes.empty() && std::memcmp(out, bytes.data(), bytes.size()) != 0)) {
        __builtin_trap();
    }
    std::free(out);
    // A result buffer already given is refused and left as it was.
    char* given = out = static_cast<char*>(std::malloc(1));
    std::rewind(stream);
    if (UPDTHookReadAll(stream, &out) != 0 || out != given) __builtin_trap();
    std::free(given);
    std::fclose(stream);
    fuzz::RemoveTree(kStreamFile);
}
