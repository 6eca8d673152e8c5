// Line matching as the configuration readers and directory listings use it: a line and a pattern
// of any bytes (invalid UTF-8 included) under every flag combination, then a directory listing
// whose entry names come from the input, filtered by the same pattern.
//
// Input: two flag bytes, a pattern line, a line to match, then entry names separated by '/'
// (a leading '+' makes the entry a directory).
#include <unistd.h>

#include "core/kvfile.h"
#include "core/szlist.h"
#include "fuzz_target.h"

namespace {
constexpr const char* kDir = "/tmp/enumdir";
constexpr size_t kMaxEntries = 16;
}  // namespace

FUZZ_INIT(file_line_match) { fuzz::EnterSandbox(); }

FUZZ_TARGET(file_line_match) {
    fuzz::Reader in(data);
    const uint8_t lo = in.Byte();
    const uint8_t hi = in.Byte();
    // Low byte: the prefix/suffix bits and the listing's kind bits; high bits: the Unicode flag.
    const int flags = lo | ((hi & 0x0F) << 8);
    const std::string pattern = in.Line();
    const std::string line = in.Line();

    (void)VLIBCFileLineMatch(line.c_str(), pattern.c_str(), flags);
    (void)VLIBCFileLineMatch(pattern.c_str(), line.c_str(), flags ^ VLIBC_MATCH_UNICODE_CASE);

    fuzz::MakeDirs(kDir);
    const auto names = fuzz::Split(in.Rest(), '/', kMaxEntries);
    for (const std::string& raw : names) {
        const bool isDir = !raw.empty() && raw[0] == '+';
        std::string name = isDir ? raw.substr(1) : raw;
        // A name is one path component without NUL, at most NAME_MAX bytes.
        name = name.substr(0, std::min(name.find('\0'), size_t{255}));
        // The last part keeps the rest of the input, separators included.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            continue;
        }
        const std::string path = std::string(kDir) + "/" + name;
        if (::access(path.c_str(), F_OK) == 0) continue;  // a repeated name
        if (isDir) {
            fuzz::MakeDirs(path);
        } else {
            fuzz::PutFile(path, std::string_view(line));
        }
    }
    vexo::SzList list(VLIBCSzListAlloc(0));
    const int n = VLIBCFileEnumDir(kDir, pattern.empty() ? nullptr : pattern.c_str(), list.addr(),
                                   flags);
    if (n > static_cast<int>(kMaxEntries)) __builtin_trap();
    (void)VLIBCFileEnumDir(kDir, nullptr, list.addr(), hi & 0xC0);
    fuzz::RemoveTree(kDir);
}
