// Files that only root can have made or changed, read by a root program from places where other
// users may plant names of their own (markers and answers in "/tmp"): opened without following a
// link and without blocking, checked through the descriptor, and read up to a bound, so that a
// planted link, FIFO, device or file of another user is never trusted, never hangs the reader and
// never feeds it without end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/unique_fd.h"

namespace vexo {

// Opens szPath for reading and checks the opened file: a regular file owned by root, with one
// link, writable by no one else. Returns its descriptor, or an empty one with the error slot and
// errno set (ENOENT: missing; ELOOP: a link; EPERM: no regular file, another owner, more than one
// link, or group/other write permission).
[[nodiscard]] UniqueFd OpenRootOwnedFile(const char* szPath);

// What stands at a path, as a reader that only trusts root's own files sees it.
enum class RootFileState {
    kMissing,    // nothing there
    kTrusted,    // a file as OpenRootOwnedFile accepts it
    kUntrusted,  // something else: a link, FIFO, device, directory or another user's file
};
[[nodiscard]] RootFileState ProbeRootOwnedFile(const char* szPath);

// At most cbMax bytes from the start of such a file; nothing (errno set) when it cannot be opened,
// is not trusted or cannot be read.
[[nodiscard]] std::optional<std::string> ReadRootOwnedFile(const char* szPath, std::size_t cbMax);

}  // namespace vexo
