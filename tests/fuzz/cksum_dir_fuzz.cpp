// The release directory's checksum check on a directory made from the input: the checksum list
// and the files it names (names, sizes and contents from the input), with the checksum tool
// replaced by a stand-in that prints the tool line the input gives, as a damaged or hand-made
// update directory would present them.
//
// Input: the mode byte (fuzz::TakeMode). Structured: the checksum list, the stand-in tool's
// output, then up to four member files, each a name line followed by its contents; the parts are
// separated by '\x1e' bytes. A member name starting with '@' makes a symbolic link to the rest of
// the name instead of a file. Raw: the directory holds the member "a" (kMember); the choice's bit 0
// picks what the rest is: the checksum list (the tool prints kToolLine), or the tool's output
// (the list is kList).
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "hardware/cksum.h"

namespace {

constexpr const char* kDir = "/tmp/release";
constexpr const char* kToolOutput = "/tmp/cksum-output";
constexpr const char* kStandIn = "/tmp/cksum-stand-in";
constexpr size_t kMaxMembers = 4;
// The raw mode's fixed parts: one member, its list line and the tool's line for it.
constexpr const char* kMember = "hello world";
constexpr const char* kList = "123 11 a 11 421\n";
constexpr const char* kToolLine = "123 11\n";

}  // namespace

FUZZ_INIT(cksum_dir) {
    fuzz::EnterSandbox();
    fuzz::PutFile(kStandIn, std::string_view("#!/bin/sh\nexec /bin/cat /tmp/cksum-output\n"), 0755);
    if (::mount(kStandIn, VEXO_CKSUM_TOOL, nullptr, MS_BIND, nullptr) != 0) {
        std::perror("fuzz cksum_dir: bind the checksum tool");
        std::_Exit(2);
    }
}

FUZZ_TARGET(cksum_dir) {
    fuzz::Reader in(data);
    const fuzz::Mode mode = fuzz::TakeMode(in);
    fuzz::MakeDirs(kDir);
    if (mode.raw) {
        const bool isToolOutput = (mode.choice & 1) != 0;
        const auto rest = in.Rest();
        fuzz::PutFile(std::string(kDir) + "/a", std::string_view(kMember));
        fuzz::PutFile(std::string(kDir) + "/" + VEXO_CKSUM_FILE,
                      isToolOutput ? fuzz::AsBytes(kList) : rest);
        fuzz::PutFile(kToolOutput, isToolOutput ? rest : fuzz::AsBytes(kToolLine));
        (void)VEXOCksumCheckDir(kDir);
        fuzz::RemoveTree(kDir);
        fuzz::RemoveTree(kToolOutput);
        return;
    }
    const auto parts = fuzz::Split(in.Rest(), '\x1e', 2 + kMaxMembers);
    fuzz::PutFile(std::string(kDir) + "/" + VEXO_CKSUM_FILE, parts[0]);
    fuzz::PutFile(kToolOutput, parts.size() > 1 ? parts[1] : std::string());
    for (size_t i = 2; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        const size_t nl = part.find('\n');
        std::string name = part.substr(0, nl);
        const std::string body = nl == std::string::npos ? std::string() : part.substr(nl + 1);
        const bool isLink = !name.empty() && name[0] == '@';
        if (isLink) name.erase(0, 1);
        // One file name inside the directory (the list's names may still point anywhere).
        if (name.empty() || name.size() > 200 || name == "." || name == ".." ||
            name == VEXO_CKSUM_FILE || name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
            continue;
        }
        const std::string path = std::string(kDir) + "/" + name;
        if (isLink) {
            (void)::symlink(body.substr(0, 200).c_str(), path.c_str());
        } else {
            fuzz::PutFile(path, body);
        }
    }
    (void)VEXOCksumCheckDir(kDir);
    fuzz::RemoveTree(kDir);
    fuzz::RemoveTree(kToolOutput);
}
