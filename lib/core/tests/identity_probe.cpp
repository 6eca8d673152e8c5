// A statically linked program (as the updater is) that runs a shell script under another identity
// through the process layer, for the tests that run it inside an appliance:
//   identity_probe owner <shell> <script>          the shell runs as its file's owner (run flag)
//   identity_probe name <user> <shell> <script>    the caller switches to the user, then runs it
//   identity_probe uid <uid> <gid> <shell> <script>
// Exit status: the shell's, 254 when the caller's switch failed, 2 on a bad command line.
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "core/proc.h"

namespace {

int RunShell(const char* shell, const char* script) {
    return VLIBCExecl(shell, VLIBC_FORK_TOOL_ENV, "-c", script, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "owner" && argc == 4)
        return VLIBCExecl(argv[2], VLIBC_FORK_TOOL_ENV | VLIBC_FORK_OWNER_ID, "-c", argv[3],
                          nullptr);
    if (mode == "name" && argc == 5)
        return VLIBCResetCredentialsByName(argv[2]) == 0 ? RunShell(argv[3], argv[4]) : 254;
    if (mode == "uid" && argc == 6) {
        const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
        const auto gid = static_cast<gid_t>(std::strtoul(argv[3], nullptr, 10));
        return VLIBCResetCredentials(uid, gid) == 0 ? RunShell(argv[4], argv[5]) : 254;
    }
    return 2;
}
