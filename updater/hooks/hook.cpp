// The hook dispatcher: walks a table of version hooks, running each applicable action in a child
// process of its own, and the two helpers the actions share (whole-stream read, bounded format).
#define VLOG_SOURCE "updater_hook"

#include "updater/hooks/hook.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/kvfile.h"
#include "core/proc.h"
#include "core/vlog.h"

namespace {

// The helpers are shared with the pre-hook actions and log under their name.
constexpr const char* kLibSource = "updater_hook_pre_lib";

// The running build number; an unreadable one is logged and counts as 0.
[[nodiscard]] std::uint32_t RunningBuild() {
    char szBuild[16] = {};
    if (VLIBCFileGetKeyValue(UPDT_HOOK_VERSION_FILE, "buildnumber", szBuild, sizeof szBuild, 0) <=
        0) {
        VLOG_ERR("Failed to get buildnum from %s", UPDT_HOOK_VERSION_FILE);
        szBuild[0] = '\0';
    }
    return static_cast<std::uint32_t>(std::strtoul(szBuild, nullptr, 10));
}


struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

}  // namespace

int UPDTHookRunTable(const UPDT_HOOK* pTable, int isPre) {
    if (pTable == nullptr) {
        VLOG_ERR("bad parameter");
        return -1;
    }
    const std::uint32_t build = RunningBuild();
    for (const UPDT_HOOK* pHook = pTable; pHook->action != nullptr; ++pHook) {
        const int status = UPDTHookRun(pHook, build);
        if (status == 0) continue;
        if (isPre) {
            // A failing soft row was logged by UPDTHookRun already.
            if (pHook->type == UPDT_HOOK_HARD) {
                VLOG_ERR("upgrade flow is interruptted by hard type pre-hook, err=%d", status);
                return status;
            }
        } else {
            VLOG_ERR("post-hook of version %d failed, err=%d", static_cast<int>(pHook->version),
                     status);
        }
    }
    return 0;
}

int UPDTHookRun(const UPDT_HOOK* pHook, std::uint32_t build) {
    if (pHook == nullptr) {
        VLOG_ERR("bad parameter");
        return -1;
    }
    if (pHook->version != 0) {
        if (pHook->version < build) return 0;  // the running build is newer than the row
        VLOG_ERR("execute hook action for version: %d", static_cast<int>(pHook->version));
    }
    const int status = UPDTHookForkRun(pHook->action);
    if (status != 0) {
        VLOG_ERR("failed to execute action: %d", static_cast<int>(pHook->version));
        return status;
    }
    return 0;
}

int UPDTHookForkRun(int (*action)()) {
    if (action == nullptr) {
        VLOG_ERR("bad parameter");
        return -1;
    }
    // The action's exit status is its only way back: its child must stay waitable.
    const vexo::proc::ChildrenWaitable waitable;
    // Nothing buffered here may be written a second time by the child.
    std::fflush(nullptr);
    const pid_t pid = VLIBCProcForkCloseIo();
    if (pid < 0) {
        VLOG_ERR("fork failed");
        return -1;
    }
    if (pid == 0) {
        // The child: run the action and end here, without the dispatcher's exit handlers.
        const int result = action();
        std::fflush(nullptr);
        ::_exit(result & 0xFF);
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        VLOG_ERR("failed to wait for hook action: %m");
        return -1;
    }
    if (WIFSIGNALED(status)) {
        VLOG_ERR("hook action killed by signal %d", WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

int UPDTHookReadAll(FILE* stream, char** ppOut) {
    if (stream == nullptr || ppOut == nullptr || *ppOut != nullptr) {
        vexo::log::At(LOG_ERR, kLibSource, __LINE__, "Bad parameters");
        return 0;
    }
    constexpr std::size_t kChunk = 1024;
    std::size_t capacity = kChunk;
    std::size_t filled = 0;
    std::unique_ptr<char, FreeDeleter> buf(static_cast<char*>(std::calloc(capacity, 1)));
    if (!buf) {
        vexo::log::At(LOG_ERR, kLibSource, __LINE__, "Can't calloc: %m");
        return 0;
    }
    for (;;) {
        const std::size_t n = std::fread(buf.get() + filled, 1, kChunk, stream);
        if (n == kChunk) {
            capacity += kChunk;
            char* grown = static_cast<char*>(std::realloc(buf.get(), capacity));
            if (grown == nullptr) {
                vexo::log::At(LOG_ERR, kLibSource, __LINE__, "Can't realloc: %m");
                return 0;
            }
            static_cast<void>(buf.release());
            buf.reset(grown);
            filled += kChunk;
            continue;
        }
        if (std::ferror(stream)) {
            vexo::log::At(LOG_ERR, kLibSource, __LINE__, "Can't read from pipe: %m");
            return 0;
        }
        filled += n;
        break;
    }
    buf.get()[filled] = '\0';
    char* shrunk = static_cast<char*>(std::realloc(buf.get(), filled + 1));
    if (shrunk == nullptr) {
        vexo::log::At(LOG_ERR, kLibSource, __LINE__, "Can't realloc: %m");
        return 0;
    }
    static_cast<void>(buf.release());
    *ppOut = shrunk;
    return static_cast<int>(filled + 1);
}

int UPDTHookFormat(char* szBuf, std::size_t cbBuf, const char* szFormat, ...) {
    const std::size_t capacity = std::min(cbBuf, UPDT_HOOK_FORMAT_SIZE);
    if (szBuf == nullptr || szFormat == nullptr || capacity == 0) return -1;
    std::va_list args;
    va_start(args, szFormat);
    const int len = std::vsnprintf(szBuf, capacity, szFormat, args);
    va_end(args);
    if (len < 0 || static_cast<std::size_t>(len) >= capacity) return -1;
    return len;
}
