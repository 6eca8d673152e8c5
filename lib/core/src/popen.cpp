// Pipe calls of the process layer: a program connected to the caller through one pipe.
//
// Every open pipe stream has a record {stream, child pid, next} in one process-wide list, newest
// first, guarded by a spin lock. The lock is also held across the fork of a pipe open, so the child
// sees a consistent list and can close the descriptors of all other pipe streams before its
// program runs.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "core/errslot.h"
#include "core/proc.h"
#include "core/vlog.h"
#include "procutil.h"

namespace vexo::proc {
namespace {

struct PipeRecord {
    FILE* stream;
    int32_t pid;
    PipeRecord* next;
};

std::atomic<uint32_t> gListLock{0};
PipeRecord* gPipeList = nullptr;

// The spin lock: an atomic exchange on one word; after 65536 failed tries the thread yields and
// starts again.
class ListLock {
  public:
    ListLock() {
        for (;;) {
            for (int tries = 0; tries < 65536; ++tries) {
                if (gListLock.exchange(1, std::memory_order_acquire) == 0) return;
            }
            ::sched_yield();
        }
    }
    ~ListLock() { unlock(); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

    void unlock() {
        if (held_) gListLock.store(0, std::memory_order_release);
        held_ = false;
    }

  private:
    bool held_ = true;
};

struct PipeMode {
    bool read = false;       // "r": the caller reads the child's output
    bool outToPipe = false;  // with "r": standard output goes into the pipe
    bool errToPipe = false;  // with "r": standard error goes into the pipe
    bool keepCloexec = false;
    bool ownerIdentity = false;
};

// Exactly one of "r" and "w", plus any of "B", "E", "e", "p". "B" and "E" only matter with "r";
// given both, "E" (error only) wins.
[[nodiscard]] bool ParseMode(std::string_view text, PipeMode& mode) {
    int directions = 0;
    bool both = false, errOnly = false;
    for (char c : text) {
        switch (c) {
            case 'r':
                mode.read = true;
                ++directions;
                break;
            case 'w':
                ++directions;
                break;
            case 'B':
                both = true;
                break;
            case 'E':
                errOnly = true;
                break;
            case 'e':
                mode.keepCloexec = true;
                break;
            case 'p':
                mode.ownerIdentity = true;
                break;
            default:
                return false;
        }
    }
    if (directions != 1) return false;
    if (mode.read) {
        mode.outToPipe = !errOnly;
        mode.errToPipe = both || errOnly;
    }
    return true;
}

[[nodiscard]] bool ClearCloexec(int fd) {
    int fl = ::fcntl(fd, F_GETFD);
    return fl >= 0 && ::fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC) == 0;
}

// The child's side of a pipe open; never returns. Exit status 127 when the program cannot run.
[[noreturn]] void RunPipeChild(const char* path, char* const argv[], const PipeMode& mode,
                               int childEnd) {
    bool served[3] = {!mode.read, mode.read && mode.outToPipe, mode.read && mode.errToPipe};
    for (int target = 0; target <= 2; ++target) {
        if (!served[target]) continue;
        if (childEnd == target) {
            if (!ClearCloexec(childEnd)) VLOG_ERR("fcntl failed, %m");
        } else {
            ::dup2(childEnd, target);
        }
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int target = 0; target <= 2; ++target) {
            if (!served[target] && target != null) ::dup2(null, target);
        }
        if (null > 2) ::close(null);
    }
    for (const PipeRecord* rec = gPipeList; rec != nullptr; rec = rec->next) {
        int fd = ::fileno_unlocked(rec->stream);
        if (fd > 2) ::close(fd);
    }
    if (!mode.ownerIdentity || SwitchToExecutableOwner(path)) ::execv(path, argv);
    ::_exit(127);
}

}  // namespace
}  // namespace vexo::proc

FILE* VLIBCPopenv(const char* szPath, const char* szMode, char* const argv[]) {
    using namespace vexo::proc;
    PipeMode mode;
    if (szPath == nullptr || szMode == nullptr || argv == nullptr || !ParseMode(szMode, mode)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        VLIBC_ERR_SET(ERR_SYSTEM_CALL);
        return nullptr;
    }
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    UniqueFd& mine = mode.read ? readEnd : writeEnd;
    UniqueFd& theirs = mode.read ? writeEnd : readEnd;

    std::unique_ptr<PipeRecord> rec(new (std::nothrow) PipeRecord{});
    if (!rec) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }

    pid_t pid;
    {
        ListLock lock;
        pid = ::fork();
        if (pid == 0) {
            lock.unlock();
            RunPipeChild(szPath, argv, mode, theirs.get());
        }
    }
    theirs.reset();
    if (pid < 0) {
        VLIBC_ERR_SET(ERR_FORK_FAILED);
        return nullptr;
    }

    FILE* stream = ::fdopen(mine.get(), mode.read ? "r" : "w");
    if (stream == nullptr) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        // The child sees end of file or a broken pipe once our end is gone; reap it.
        mine.reset();
        int status;
        (void)WaitChild(pid, &status);
        return nullptr;
    }
    int fd = mine.release();
    rec->stream = stream;
    rec->pid = pid;
    {
        // The descriptor becomes inheritable only together with its record, so that a concurrent
        // pipe open always knows to close it in its child.
        ListLock lock;
        if (!mode.keepCloexec && !ClearCloexec(fd)) VLOG_ERR("fcntl failed, %m");
        rec->next = gPipeList;
        gPipeList = rec.release();
    }
    return stream;
}

FILE* VLIBCPopen(const char* szPath, const char* szMode, ...) {
    if (szPath == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    std::vector<char*> argv;
    try {
        argv.push_back(const_cast<char*>(szPath));
        va_list ap;
        va_start(ap, szMode);
        while (const char* arg = va_arg(ap, const char*)) argv.push_back(const_cast<char*>(arg));
        va_end(ap);
        argv.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return VLIBCPopenv(szPath, szMode, argv.data());
}

int VLIBCPclose(FILE* stream) {
    using namespace vexo::proc;
    std::unique_ptr<PipeRecord> rec;
    {
        ListLock lock;
        for (PipeRecord** link = &gPipeList; *link != nullptr; link = &(*link)->next) {
            if ((*link)->stream != stream) continue;
            rec.reset(*link);
            *link = rec->next;
            std::fclose(stream);
            break;
        }
    }
    if (!rec) {
        VLIBC_ERR_SET(ERR_CLOSE_FAILED);
        return -1;
    }
    int status = 0;
    if (WaitChild(rec->pid, &status) < 0 && errno != ECHILD) {
        VLIBC_ERR_SET(ERR_CLOSE_FAILED);
        return -1;
    }
    return status;
}
