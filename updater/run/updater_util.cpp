// Progress record, message file, update log and the shell command wrapper of the update steps.
#include "updater/run/progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "core/kvfile.h"
#include "core/vlog.h"

namespace {

// The upgrade service may hold the progress record's lock while it reads; the writer never
// blocks: after the first attempt it tries again at most this often, sleeping between tries.
constexpr int kLockRetries = 20;
constexpr auto kLockRetrySleep = std::chrono::microseconds(337);

constexpr const char* kStampFormat = "%Y/%m/%d %H:%M:%S";

struct FileCloser {
    void operator()(std::FILE* fp) const { std::fclose(fp); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// fopen with the given mode, except that a symbolic link at the path is refused.
[[nodiscard]] FilePtr OpenNoFollow(const char* szPath, int flags, const char* szMode) {
    const int fd = ::open(szPath, flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FilePtr fp(::fdopen(fd, szMode));
    if (!fp) ::close(fd);
    return fp;
}

// An exclusive flock held on a descriptor until the guard goes away.
class ExclusiveFlock {
  public:
    ExclusiveFlock(const ExclusiveFlock&) = delete;
    ExclusiveFlock& operator=(const ExclusiveFlock&) = delete;
    ~ExclusiveFlock() {
        if (held_) flock(fd_, LOCK_UN);
    }

    // Tries the lock without blocking; with retries allowed, tries again up to kLockRetries
    // times, sleeping after each failed retry.
    [[nodiscard]] static std::unique_ptr<ExclusiveFlock> TryAcquire(int fd, bool isRetry) {
        bool held = flock(fd, LOCK_EX | LOCK_NB) == 0;
        for (int i = 0; !held && isRetry && i < kLockRetries; ++i) {
            held = flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (!held) std::this_thread::sleep_for(kLockRetrySleep);
        }
        if (!held) return nullptr;
        return std::unique_ptr<ExclusiveFlock>(new ExclusiveFlock(fd));
    }

  private:
    explicit ExclusiveFlock(int fd) : fd_(fd), held_(true) {}
    int fd_;
    bool held_;
};

}  // namespace

int UPDTFileWriteLocked(const char* szPath, const char* szText, int isRetry) {
    if (szPath == nullptr || szText == nullptr) return -1;
    // Updated in place from the start, never truncated: readers stop at the record's second colon.
    // The record lies in the world-writable /tmp: a link planted at its name is not followed.
    FilePtr fp = OpenNoFollow(szPath, O_RDWR, "r+");
    if (!fp) fp = OpenNoFollow(szPath, O_WRONLY | O_CREAT | O_TRUNC, "w");
    if (!fp) return -1;

    const auto lock = ExclusiveFlock::TryAcquire(fileno(fp.get()), isRetry != 0);
    if (!lock) return -2;
    // The text must reach the file before the lock is released, so flush under the lock.
    const bool ok = std::fprintf(fp.get(), "%s", szText) >= 0 && std::fflush(fp.get()) == 0;
    return ok ? 0 : -3;
}

void UPDTProgressSet(char stage, int value) {
    char szRecord[16];
    if (std::snprintf(szRecord, sizeof szRecord, "%c:%d:      ", stage, std::min(value, 100)) < 0) {
        return;
    }
    // A record that could not be written (not one dropped for the lock) is written once more:
    // the last record of a run is the status the upgrade service shows.
    const int written = UPDTFileWriteLocked(UPDT_PROGRESS_FILE, szRecord, 1);
    if (written == -1 || written == -3) (void)UPDTFileWriteLocked(UPDT_PROGRESS_FILE, szRecord, 1);
}

void UPDTLogWrite(const char* szMessage) {
    if (szMessage == nullptr) return;

    char szStamp[64] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tmLocal{};
    if (localtime_r(&now, &tmLocal) != nullptr &&
        std::strftime(szStamp, sizeof szStamp, kStampFormat, &tmLocal) == 0) {
        szStamp[0] = '\0';
    }

    // The line is sized from the message, so a long message still gives one whole line.
    std::string line;
    try {
        line.reserve(std::char_traits<char>::length(szStamp) + 1 +
                     std::char_traits<char>::length(szMessage));
        line.append(szStamp).append(1, '\t').append(szMessage);
    } catch (const std::bad_alloc&) {
        return;
    }
    (void)VLIBCErrorLogSet(UPDT_LOG_FILE, line.c_str());
}

int UPDTExecute(const char* szCommand) {
    if (szCommand == nullptr) return -1;

    const int status = std::system(szCommand);
    // The code logged: -1 when the shell could not be run, the exit status of the shell, or
    // 128 + the signal number when the shell was killed (as the shell itself reports it).
    int ret = -1;
    if (status != -1) {
        if (WIFEXITED(status)) {
            ret = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            ret = 128 + WTERMSIG(status);
        }
    }
    if (ret == 0) return 0;
    UPDTExecuteFailureLog(szCommand, ret);
    return -1;
}

void UPDTExecuteFailureLog(const char* szCommand, int ret) {
    VLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
             szCommand != nullptr ? szCommand : "", ret);
}

int UPDTMessageSet(const char* szMessage) {
    return VLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, szMessage,
                                UPDT_MESSAGE_FORMAT);
}
