// A working directory that only root can change: created when missing, refused when it is a
// symbolic link, belongs to someone else or is writable by group or others. Files placed in it by
// path are then out of reach of other users (no planted links, no planted answers).
#pragma once

#include <sys/types.h>

#include "core/unique_fd.h"

namespace vexo {

// Opens the directory szPath (created with mode when it is missing) and checks the opened
// directory itself: it must be owned by root and writable by no one else. Returns its descriptor,
// or an empty one with the error slot and errno set (ELOOP or ENOTDIR: a link or no directory;
// EPERM: another owner or group/other write permission).
[[nodiscard]] UniqueFd OpenRootOwnedDir(const char* szPath, mode_t mode = 0755);

}  // namespace vexo
