// Writing whole buffers through file descriptors.
#include "core/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace vexo {

// Short writes advance the span and loop again, an interrupted write is retried, and a zero-byte
// write becomes EIO so that errno explains the failure.
bool WriteAll(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace vexo
