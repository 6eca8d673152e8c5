// Hook action that makes the passive node's kernel page-table isolation (Spectre/Meltdown
// mitigation) setting equal to this node's before the update: the local setting is read from the
// web API and sent to the peer as a web API request over the cluster messaging tool; the peer's
// event script answers with a file under "/tmp/ha/".
#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "core/kvfile.h"
#include "core/proc.h"
#include "core/root_dir.h"
#include "core/unique_fd.h"
#include "core/vlog.h"
#include "ha/ha.h"
#include "updater/hooks/hook.h"
#include "updater/hooks/hook_actions.h"

#define KPTI_LOG(fmt, ...) \
    ::vexo::log::At(LOG_ERR, "updater_hook_pre_lib", __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Cluster tool and message sender, current package layout and older layout.
constexpr const char* kHaToolPackage = "/usr/local/bin/vexoha";
constexpr const char* kHaToolLegacy = "/usr/vexo/vexoha/sbin/vexoha";
constexpr const char* kCrmNodePackage = "/usr/local/bin/crm_node";
constexpr const char* kCrmNodeLegacy = "/usr/bin/crm_node";

constexpr const char* kModelSettings = "/etc.defaults/vexoinfo.conf";
constexpr const char* kWebApi = "/usr/vexo/bin/vexowebapi";

// The peer's answer: a file of the cluster's working directory named after this process.
constexpr char kAnswerDir[] = "/tmp/ha";
constexpr const char* kAnswerPath = "/tmp/ha/ha.webapi.return.%d";
// Where the file's name starts in its path: after the directory and its slash.
constexpr std::size_t kAnswerNameAt = sizeof kAnswerDir;
static_assert(std::string_view(kAnswerPath).starts_with(kAnswerDir) &&
              kAnswerPath[kAnswerNameAt - 1] == '/');

// The answer file is looked for up to 42 times, the first at once, then every 250 ms.
constexpr int kAnswerChecks = 42;
constexpr long kAnswerIntervalNs = 250L * 1000 * 1000;

struct PipeCloser {
    void operator()(FILE* f) const { static_cast<void>(VLIBCPclose(f)); }
};
using PipePtr = std::unique_ptr<FILE, PipeCloser>;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using TextPtr = std::unique_ptr<char, FreeDeleter>;
struct JsonPut {
    void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// The member of an object, or null when obj is no object or lacks it.
[[nodiscard]] json_object* Member(json_object* obj, const char* szKey) {
    json_object* value = nullptr;
    if (obj == nullptr || !json_object_is_type(obj, json_type_object) ||
        !json_object_object_get_ex(obj, szKey, &value))
        return nullptr;
    return value;
}

// 1 or 0 for a member that is a boolean, -1 otherwise.
[[nodiscard]] int BoolMember(json_object* obj, const char* szKey) {
    json_object* value = Member(obj, szKey);
    if (value == nullptr || !json_object_is_type(value, json_type_boolean)) return -1;
    return json_object_get_boolean(value) ? 1 : 0;
}

// A regular file of that name in the directory (a link is none).
[[nodiscard]] bool IsRegularFile(int dirFd, const char* szName) {
    struct stat st {};
    return ::fstatat(dirFd, szName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Waits for the answer file in the directory; true when it appeared in time.
[[nodiscard]] bool WaitForAnswer(int dirFd, const char* szName) {
    for (int check = 0; check < kAnswerChecks; ++check) {
        if (check > 0) {
            struct timespec pause {0, kAnswerIntervalNs};
            while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
        }
        if (IsRegularFile(dirFd, szName)) return true;
    }
    return false;
}

// The answer file of the directory opened for reading, not through a link; null on failure.
[[nodiscard]] FILE* OpenAnswer(int dirFd, const char* szName) {
    vexo::UniqueFd fd(::openat(dirFd, szName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return nullptr;
    FILE* file = ::fdopen(fd.get(), "r");
    if (file != nullptr) static_cast<void>(fd.release());
    return file;
}

// This node's setting from the web API: 1 enabled, 0 disabled, -1 unknown (logged).
[[nodiscard]] int LocalKptiSetting() {
    PipePtr pipe(VLIBCPopen(kWebApi, "r", "--exec", "api=VEXO.Core.Hardware.SpectreMeltdown",
                            "method=get", "version=1", nullptr));
    if (!pipe) {
        KPTI_LOG("Failed to get KPTI setting");
        return -1;
    }
    char* raw = nullptr;
    const int cb = UPDTHookReadAll(pipe.get(), &raw);
    TextPtr text(raw);
    pipe.reset();
    if (cb <= 1) {
        KPTI_LOG("Failed to read process output");
        return -1;
    }
    JsonPtr reply(json_tokener_parse(text.get()));
    const int enabled = BoolMember(Member(reply.get(), "data"), "enable_spectre_meltdown_mitigation");
    if (enabled < 0) {
        KPTI_LOG("Failed to check KPTI resposne");
        return -1;
    }
    return enabled;
}

}  // namespace

int UPDTHookSetRemoteKpti(int isEnable) {
    const bool isPackage = UPDTHookIsHaPackageLayout();
    const char* szTool = isPackage ? kHaToolPackage : kHaToolLegacy;
    const char* szSender = isPackage ? kCrmNodePackage : kCrmNodeLegacy;

    char szRemote[1024] = {};
    {
        PipePtr pipe(VLIBCPopen(szTool, "r", "--remote-name", nullptr));
        if (!pipe || std::fgets(szRemote, sizeof szRemote, pipe.get()) == nullptr ||
            szRemote[0] == '\0' || szRemote[0] == '\n') {
            KPTI_LOG("Failed to get remote host name");
            KPTI_LOG("Failed to get remote hostname");
            return 0;
        }
    }
    // The tool ends the name with a line end; a name without one is kept whole.
    const std::size_t len = std::strlen(szRemote);
    if (szRemote[len - 1] == '\n') szRemote[len - 1] = '\0';

    char szRequest[UPDT_HOOK_FORMAT_SIZE];
    if (UPDTHookFormat(szRequest, sizeof szRequest,
                       "API_REQ %8d--exec api=VEXO.Core.Hardware.SpectreMeltdown method=set "
                       "version=1 enable_spectre_meltdown_mitigation=%s",
                       static_cast<int>(::getpid()), isEnable ? "true" : "false") < 0) {
        KPTI_LOG("Buffer too small");
        return 0;
    }
    char szAnswer[UPDT_HOOK_FORMAT_SIZE];
    if (UPDTHookFormat(szAnswer, sizeof szAnswer, kAnswerPath, static_cast<int>(::getpid())) < 0) {
        KPTI_LOG("Buffer too small");
        return 0;
    }
    // The answer is looked for in root's own working directory only, and an answer of an earlier
    // process of the same pid is removed before the request goes out: only the peer's answer to
    // this request can be found.
    const char* szAnswerName = szAnswer + kAnswerNameAt;
    const vexo::UniqueFd dir = vexo::OpenRootOwnedDir(kAnswerDir);
    if (!dir || (::unlinkat(dir.get(), szAnswerName, 0) != 0 && errno != ENOENT)) {
        KPTI_LOG("Can't open remote response file: %s", szAnswer);
        return 0;
    }

    if (VLIBCExecl(szSender, VLIBC_FORK_TOOL, "--node", szRemote, "--mesg", szRequest, nullptr) <
        0) {
        KPTI_LOG("Command failure");
        return 0;
    }

    if (!WaitForAnswer(dir.get(), szAnswerName)) {
        KPTI_LOG("No response: %s", szAnswer);
        return 0;
    }

    std::unique_ptr<FILE, FileCloser> file(OpenAnswer(dir.get(), szAnswerName));
    if (!file) {
        KPTI_LOG("Can't open remote response file: %s", szAnswer);
        return 0;
    }
    char* raw = nullptr;
    const int cb = UPDTHookReadAll(file.get(), &raw);
    TextPtr text(raw);
    if (cb <= 1) {
        KPTI_LOG("Can't read remote response: %s", szAnswer);
        return 0;
    }
    JsonPtr reply(json_tokener_parse(text.get()));
    if (BoolMember(reply.get(), "success") != 1) {
        KPTI_LOG("WebAPI failure: %s", text.get());
        return 0;
    }
    return 1;
}

int UPDTHookKptiSync() {
    if (!VEXOHAIsRunning() || !VEXOHAIsActiveNode()) return 0;

    KPTI_LOG("Start synchronizing KPTI setting");
    // A cluster whose state cannot be told (-1) is taken to have its passive node.
    if (VEXOHAHasPassiveServer() == 0) {
        KPTI_LOG("Cluster without passive server, skip synchronizing KPTI setting");
        return 0;
    }
    if (VLIBCFileCheckKeyValue(kModelSettings, "support_spectre_meltdown_mitigation", "yes", 0) !=
        1) {
        KPTI_LOG("Do not support KPTI");
        return 0;
    }

    KPTI_LOG("Retrieving KPTI setting");
    const int enabled = LocalKptiSetting();
    if (enabled < 0) {
        KPTI_LOG("Failed to get local KPTI setting");
        return -1;
    }
    KPTI_LOG("KPTI setting: %s", enabled ? "enabled" : "disabled");
    KPTI_LOG("Setting remote KPTI");
    if (UPDTHookSetRemoteKpti(enabled) == 0) {
        KPTI_LOG("Failed to set remote KPTI");
        return -1;
    }
    KPTI_LOG("Succeeded in synchronizing KPTI setting");
    return 0;
}
