// Helpers shared by the process layer's sources. Private to the core library.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/unique_fd.h"

namespace vexo::proc {

using UniqueFd = ::vexo::UniqueFd;

// waitpid for one child, retried while interrupted by a signal; errno tells a failure.
[[nodiscard]] inline pid_t WaitChild(pid_t pid, int* status) {
    pid_t r;
    do {
        r = ::waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Takes the identity of the executable's owner (no check of the caller's own ids: used in freshly
// forked children right before the program runs). False, with the reason logged, on failure.
[[nodiscard]] bool SwitchToExecutableOwner(const char* path);

}  // namespace vexo::proc
