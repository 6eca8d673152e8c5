// The peer's answer to the page-table isolation request: the cluster tool and the message sender
// are stand-ins, the sender writes the answer file from the input as the request goes out (so it
// is found at the first look), and the action parses it as the hook does (a peer of another
// version, or a damaged file, can answer anything).
//
// Input: the mode byte (fuzz::TakeMode). Structured: a byte (bit 0: the setting asked for), the
// peer's name as the cluster tool prints it (a line), then the answer file's bytes. Raw: the rest
// is the answer file, from peer "nodeB", for the setting in the choice's bit 0.
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "updater/hooks/hook_actions.h"

namespace {

constexpr const char* kToolDir = "/usr/local/bin";
constexpr const char* kRemoteName = "/tmp/remote-name";
// The answer the sender puts in place as "/tmp/ha/ha.webapi.return.PID", PID taken from the
// request (the action removes an earlier answer of its pid before it sends the request).
constexpr const char* kAnswer = "/tmp/answer";

}  // namespace

FUZZ_INIT(hook_answer) {
    fuzz::EnterSandbox();
    // The cluster software's package layout, its tool and sender in a private tool directory.
    if (::mount("fuzz", kToolDir, "tmpfs", 0, nullptr) != 0) std::abort();
    fuzz::PutFile(std::string(kToolDir) + "/vexoha", std::string("#!/bin/sh\ncat ") + kRemoteName + "\n",
                  0755);
    fuzz::PutFile(std::string(kToolDir) + "/crm_node",
                  std::string("#!/bin/sh\nm=${4%%--exec*}\nexec cp ") + kAnswer +
                      " \"/tmp/ha/ha.webapi.return.${m##* }\"\n",
                  0755);
    fuzz::PutFile(UPDT_HA_PACKAGE_INFO, "package=\"Twinora\"\n");
}

FUZZ_TARGET(hook_answer) {
    fuzz::Reader in(data);
    const fuzz::Mode mode = fuzz::TakeMode(in);
    const bool isEnable = mode.raw ? (mode.choice & 1) != 0 : in.Bool();
    fuzz::PutFile(kRemoteName, (mode.raw ? std::string("nodeB") : in.Line()) + "\n");
    fuzz::PutFile(kAnswer, in.Rest());
    (void)UPDTHookSetRemoteKpti(isEnable);
    fuzz::RemoveTree("/tmp/ha");
    fuzz::RemoveTree(kRemoteName);
    fuzz::RemoveTree(kAnswer);
}
