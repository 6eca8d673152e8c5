// Cluster event script actions: the event script is copied, given the update branches with sed and
// pushed to the peer, which is updated after this node. The older layout also triggers the new
// "UPDT_PRE" branch on the peer at once.
#define VLOG_SOURCE "updater_hook_pre_lib"
#include "core/vlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/proc.h"
#include "core/root_dir.h"
#include "ha/ha.h"
#include "updater/hooks/hook_actions.h"
#include "updater/hooks/hook_ais.h"

namespace {

// A read stream of VLIBCPopen, closed (and its command waited for) when it goes.
struct PipeCloser {
    void operator()(FILE* stream) const noexcept { (void)VLIBCPclose(stream); }
};
using PipeStream = std::unique_ptr<FILE, PipeCloser>;

// Where one layout keeps its cluster tool, event script and rsync password.
struct AisLayout {
    const char* szTool;
    const char* szScript;
    const char* szPasswordOption;
    bool isPackage;
};

constexpr AisLayout kPackageLayout{kAisPackageTool, kAisPackageScript, kAisPackagePassword, true};
constexpr AisLayout kLegacyLayout{kAisLegacyTool, kAisLegacyScript, kAisLegacyPassword, false};

// The cluster tool run with one option, its output readable through the stream.
[[nodiscard]] PipeStream RunTool(const AisLayout& layout, const char* szOption) {
    return PipeStream(VLIBCPopen(layout.szTool, "r", szOption, nullptr));
}

// One sed insert command: address, "i\" and the branch text.
[[nodiscard]] std::string InsertCommand(const char* szAddress, const char* szText) {
    std::string cmd(szAddress);
    cmd += "i\\";
    cmd += szText;
    return cmd;
}

[[nodiscard]] bool SedInsert(const char* szAddress, const char* szText) {
    const std::string cmd = InsertCommand(szAddress, szText);
    if (VLIBCExecl(kAisSed, VLIBC_FORK_TOOL, "-i", cmd.c_str(), kAisPatchedScript, nullptr) < 0) {
        VLOG_ERR("Failed to sed file: %s", kAisPatchedScript);
        return false;
    }
    return true;
}

// Drops one line end from the end of a line read with fgets.
void StripLineEnd(char* szLine) {
    const std::size_t len = std::strlen(szLine);
    if (len > 0 && szLine[len - 1] == '\n') szLine[len - 1] = '\0';
}

// Makes the working directory safe for the patched copy and removes an earlier copy, so that the
// copy lands in a fresh file of root's own directory. False when the directory is a link, is not
// root's alone or cannot be made, or the earlier copy cannot be removed.
[[nodiscard]] bool ClearScriptCopy() {
    const vexo::UniqueFd dir = vexo::OpenRootOwnedDir(kAisWorkDir);
    if (!dir) return false;
    return ::unlinkat(dir.get(), kAisPatchedName, 0) == 0 || errno == ENOENT;
}

int HaAisRun(const AisLayout& layout) {
    if (!VEXOHAIsRunning() || !VEXOHAIsActiveNode() || UPDTHookIsHaPackageLayout() != layout.isPackage)
        return 0;

    char szStatus[64] = {};
    {
        PipeStream status = RunTool(layout, "--status");
        if (!status || std::fscanf(status.get(), "%63s\n", szStatus) != 1) {
            VLOG_ERR("Failed to get HA status");
            return -1;
        }
    }
    if (std::string_view(szStatus) != "healthy") {
        VLOG_ERR("HA is not healthy(%s), skip run pre hook", szStatus);
        return 0;
    }

    char szRemoteName[1024] = {};
    {
        PipeStream name = RunTool(layout, "--remote-name");
        if (!name || std::fscanf(name.get(), "%1023s", szRemoteName) != 1 ||
            szRemoteName[0] == '\0') {
            VLOG_ERR("Failed to get remote host name");
            return -1;
        }
    }

    // The address is the tool's first line without its line end; a line holding only its line
    // end counts as empty.
    char szRemoteIp[1024] = {};
    {
        PipeStream ip = RunTool(layout, "--remote-drbdip");
        if (!ip || std::fgets(szRemoteIp, sizeof szRemoteIp, ip.get()) == nullptr) {
            VLOG_ERR("Failed to get remote drbd ip");
            return -1;
        }
    }
    StripLineEnd(szRemoteIp);
    if (szRemoteIp[0] == '\0') {
        VLOG_ERR("Failed to get remote drbd ip");
        return -1;
    }

    if (!ClearScriptCopy() ||
        VLIBCExecl(kAisCp, VLIBC_FORK_TOOL, "-f", layout.szScript, kAisPatchedScript, nullptr) <
            0) {
        VLOG_ERR("Failed to recover file: %s", kAisPatchedScript);
        return -1;
    }

    if (layout.isPackage) {
        if (VLIBCExecl(layout.szTool, VLIBC_FORK_TOOL, "--send-webapi-to-remote",
                       "VEXO.Core.Upgrade", "status", "1", nullptr) < 0) {
            VLOG_ERR("Failed to send remote webapi, continue");
        }
        if (!SedInsert(kAisLabelCheckRequest, kAisInsertCheckRequest) ||
            !SedInsert(kAisLabelStart, kAisInsertStart)) {
            return -1;
        }
    } else if (!SedInsert(kAisLabelStruct, kAisInsertUpdtPre)) {
        return -1;
    }

    // The destination fits a 1024-byte buffer: longer text is cut.
    char szDest[1024] = {};
    if (std::snprintf(szDest, sizeof szDest, kAisRsyncDest, szRemoteIp) < 0) {
        VLOG_ERR("Failed to sync the updated handle ais file to remote");
        return -1;
    }
    if (VLIBCExecl(kAisRsync, VLIBC_FORK_TOOL, kAisRsyncPort, kAisRsyncFlags,
                   layout.szPasswordOption, kAisPatchedScript, szDest, nullptr) != 0) {
        VLOG_ERR("Failed to sync the updated handle ais file to remote");
        return -1;
    }

    if (layout.isPackage) return 0;

    const std::string node = std::string("--node=") + szRemoteName;
    const std::string mesg = std::string("--mesg=") + kAisUpdtPreMessage;
    if (VLIBCExecl(kAisCrmNode, VLIBC_FORK_TOOL, node.c_str(), mesg.c_str(), nullptr) < 0) {
        VLOG_ERR("Failed to send ais to remote");
        return -1;
    }
    return 0;
}

}  // namespace

int UPDTHookHaAisPackage() {
    return HaAisRun(kPackageLayout);
}

int UPDTHookHaAisLegacy() {
    return HaAisRun(kLegacyLayout);
}
