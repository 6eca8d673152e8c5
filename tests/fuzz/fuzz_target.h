// Fuzz targets: one parser or parse-and-act entry of the program per target, fed with outside
// input as an attacker or a damaged disk could shape it.
//
// A target file defines its entry with FUZZ_TARGET(name) and, when it needs the private file
// system or fixed files, FUZZ_INIT(name). Built for libFuzzer (clang, UPDATER_LIBFUZZER) each
// target is a fuzzer program of its own; otherwise all targets link into one replay program that
// runs a target over its corpus, which is how the test suite keeps every finding found.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

using InitFn = void (*)();
using OneFn = void (*)(std::span<const uint8_t>);

// Registers a target of the replay program (static registrars; unused under libFuzzer).
struct Registrar {
    Registrar(const char* name, OneFn one);
    Registrar(const char* name, InitFn init);
};

// Enters a private file system for the rest of the process: a private mount namespace whose root
// is a fresh tmpfs holding the host's top-level directories bound in, except /tmp, /run, /var,
// /etc, /mnt and /media, which are empty tmpfs, /sys, which is empty, and /dev, which holds only
// null, zero, random and urandom (so no log line reaches the host's log socket). Paths outside
// those stay the host's, so corpora and artifacts under the working tree are where the caller
// named them. Creating new top-level directories (for example "/volume1") is allowed: the root
// is the tmpfs. Idempotent. Ends the process when it cannot be built (it needs root).
void EnterSandbox();

// Writes the bytes to the file (created or truncated, parents made). Ends the process on failure:
// inside the sandbox a failing write is a broken harness, not a finding.
void PutFile(const std::string& path, std::span<const uint8_t> bytes, unsigned mode = 0644);
void PutFile(const std::string& path, std::string_view text, unsigned mode = 0644);
// A text's bytes.
inline std::span<const uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
// Removes a file or a whole tree; missing is fine.
void RemoveTree(const std::string& path);
// Makes the directory and its parents.
void MakeDirs(const std::string& path, unsigned mode = 0755);

// Splits the input on a separator byte into at most maxParts parts (the last part keeps the rest,
// separators included). Fewer parts when the input has fewer separators.
std::vector<std::string> Split(std::span<const uint8_t> data, char sep, size_t maxParts);

// Takes typed values from the front of the input; past the end every take yields zeros/empties.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}
    uint8_t Byte();
    template <typename T>
    T Int() {
        T v{};
        const size_t n = std::min(sizeof(T), data_.size());
        std::memcpy(&v, data_.data(), n);
        data_ = data_.subspan(n);
        return v;
    }
    bool Bool() { return (Byte() & 1) != 0; }
    // A string of up to maxLen bytes, ended by a NUL or newline byte (consumed, not included).
    std::string Line(size_t maxLen = 256);
    // The next n bytes (fewer at the end).
    std::span<const uint8_t> Bytes(size_t n);
    std::span<const uint8_t> Rest();
    std::string RestString();
    bool empty() const { return data_.empty(); }
    size_t size() const { return data_.size(); }

private:
    std::span<const uint8_t> data_;
};

// The input's mode, for the targets that make files from it. Their first byte chooses:
//   even: the structured layout the target describes (its fields, then the files' parts);
//   odd:  raw, every byte after the mode byte is written unchanged as one file the target reads
//         and everything else is fixed, so that no separator, field or count of the structured
//         layout stands between the fuzzer and the file's reader: any byte, a truncated or
//         mistyped document, a value of the wrong kind where a list belongs.
// The mode byte's upper seven bits are the choice: which file a target with several files gets
// (choice % files), or which of a target's operations runs on it.
struct Mode {
    bool raw = false;
    uint8_t choice = 0;
};

inline Mode TakeMode(Reader& in) {
    const uint8_t b = in.Byte();
    return Mode{(b & 1) != 0, static_cast<uint8_t>(b >> 1)};
}

}  // namespace fuzz

#define FUZZ_CAT2(a, b) a##b
#define FUZZ_CAT(a, b) FUZZ_CAT2(a, b)

#ifdef UPDATER_LIBFUZZER
#define FUZZ_TARGET(name)                                                              \
    static void FuzzOne_##name(std::span<const uint8_t> data);                         \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {                \
        FuzzOne_##name(std::span<const uint8_t>(d, n));                                \
        return 0;                                                                      \
    }                                                                                  \
    static void FuzzOne_##name(std::span<const uint8_t> data)
#define FUZZ_INIT(name)                                                                \
    static void FuzzInit_##name();                                                     \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                               \
        FuzzInit_##name();                                                             \
        return 0;                                                                      \
    }                                                                                  \
    static void FuzzInit_##name()
#else
#define FUZZ_TARGET(name)                                                              \
    static void FuzzOne_##name(std::span<const uint8_t> data);                         \
    static const ::fuzz::Registrar FUZZ_CAT(fuzzOneReg_, name)(#name, &FuzzOne_##name); \
    static void FuzzOne_##name(std::span<const uint8_t> data)
#define FUZZ_INIT(name)                                                                \
    static void FuzzInit_##name();                                                     \
    static const ::fuzz::Registrar FUZZ_CAT(fuzzInitReg_, name)(#name, &FuzzInit_##name); \
    static void FuzzInit_##name()
#endif
