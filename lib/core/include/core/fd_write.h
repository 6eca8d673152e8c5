// Writing whole buffers through file descriptors.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vexo {

// Writes all of BYTES to FD, going on after short writes and interrupted calls. False with errno
// set at the first failure (EIO when the descriptor takes no more bytes without an error); the
// bytes written before it stay written.
[[nodiscard]] bool WriteAll(int fd, std::span<const std::byte> bytes);

[[nodiscard]] inline bool WriteAll(int fd, std::string_view text) {
    return WriteAll(fd, std::as_bytes(std::span(text)));
}

}  // namespace vexo
