#include "updater/boot/run_to_end.h"

#include <sched.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>
#include <memory>

bool UPDTRunToTheEnd(int (*fn)(void*), void* arg) {
    constexpr std::size_t kStackBytes = 64 * 1024;
    const auto stack = std::make_unique<std::byte[]>(kStackBytes);
    const pid_t pid = ::clone(fn, stack.get() + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
    if (pid < 0) return false;
    // The child has ended already; an ignored SIGCHLD may have reaped it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return true;
}
