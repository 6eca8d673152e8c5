/*
 * Steps for switching files: the old file gets a hard link beside it, the folder is flushed, the
 * caller's renames run in a memory-sharing child, and the link is later emptied and unlinked.
 * Failures come back as false or an empty string.
 */
#include "updater/boot/boot_files.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>

#include "core/unique_fd.h"
#include "updater/boot/boot_install.h"

using vexo::UniqueFd;

bool UPDTRunToTheEnd(int (*fn)(void*), void* arg) {
    constexpr std::size_t kStackBytes = 64 * 1024;
    const auto stack = std::make_unique<std::byte[]>(kStackBytes);
    // The stack grows down, so the child gets the buffer's upper end; CLONE_VFORK holds the caller
    // until the child is done with it.
    const pid_t pid = ::clone(fn, stack.get() + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
    if (pid < 0) return false;
    // The child has ended already; an ignored SIGCHLD may have reaped it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return true;
}

bool UPDTSyncDir(const char* szDir) {
    UniqueFd fd(::open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

bool UPDTReleaseFile(const char* szPath) {
    {
        UniqueFd fd(::open(szPath, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        // With a second link, truncating would also empty the file under its other name, so then
        // only the unlink is done.
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
            st.st_size > 0 && ::ftruncate(fd.get(), 0) == 0)
            (void)::fsync(fd.get());
    }
    return ::unlink(szPath) == 0 || errno == ENOENT;
}

std::string UPDTKeepOldName(const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const std::size_t slash = target.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    // For "/mnt/a", slash is 4 and base 5, giving "/mnt/.a" plus the suffix.
    const std::string old =
        target.substr(0, base) + "." + target.substr(base) + UPDT_BOOT_OLD_SUFFIX;
    (void)UPDTReleaseFile(old.c_str());  // left by an interrupted run
    if (::link(target.c_str(), old.c_str()) != 0) return {};
    // The file's own record counts its new name.
    UniqueFd fd(::open(old.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
    return old;
}
