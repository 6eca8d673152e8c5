// The peer's answer to the page-table isolation request: the cluster tool and the message sender
// are stand-ins, the answer file is made from the input before the request is sent (so it is
// found at the first look), and the action parses it as the hook does (a peer of another version,
// or a damaged file, can answer anything).
//
// Input: a byte (bit 0: the setting asked for), the peer's name as the cluster tool prints it (a
// line), then the answer file's bytes.
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "updater/hooks/hook_actions.h"

namespace {

constexpr const char* kToolDir = "/usr/local/bin";
constexpr const char* kRemoteName = "/tmp/remote-name";

std::string AnswerPath() {
    return "/tmp/ha/ha.webapi.return." + std::to_string(::getpid());
}

}  // namespace

FUZZ_INIT(hook_answer) {
    fuzz::EnterSandbox();
    // The cluster software's package layout, its tool and sender in a private tool directory.
    if (::mount("fuzz", kToolDir, "tmpfs", 0, nullptr) != 0) std::abort();
    fuzz::PutFile(std::string(kToolDir) + "/vexoha", std::string("#!/bin/sh\ncat ") + kRemoteName + "\n",
                  0755);
    fuzz::PutFile(std::string(kToolDir) + "/crm_node", "#!/bin/sh\nexit 0\n", 0755);
    fuzz::PutFile(UPDT_HA_PACKAGE_INFO, "package=\"Twinora\"\n");
}

FUZZ_TARGET(hook_answer) {
    fuzz::Reader in(data);
    const bool isEnable = in.Bool();
    fuzz::PutFile(kRemoteName, in.Line() + "\n");
    fuzz::PutFile(AnswerPath(), in.Rest());
    (void)UPDTHookSetRemoteKpti(isEnable);
    fuzz::RemoveTree("/tmp/ha");
    fuzz::RemoveTree(kRemoteName);
}
