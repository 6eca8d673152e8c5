// The root-owned working directory: created without following links, opened without following
// links, and checked through the descriptor, so that what is checked is what is used.
#include "core/root_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/errslot.h"

namespace vexo {

UniqueFd OpenRootOwnedDir(const char* szPath, mode_t mode) {
    if (szPath == nullptr || szPath[0] != '/') {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        errno = EINVAL;
        return {};
    }
    // mkdir never follows a link in the last component: an existing name of any kind is EEXIST
    // and is judged by the open and the checks below.
    if (::mkdir(szPath, mode) != 0 && errno != EEXIST) {
        VLIBC_ERR_SET(ERR_MKDIR_FAILED);
        return {};
    }
    UniqueFd dir(::open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return {};
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
        VLIBC_ERR_SET(ERR_STAT_FAILED);
        return {};
    }
    if (!S_ISDIR(st.st_mode)) {
        VLIBC_ERR_SET(ERR_NOT_DIR);
        errno = ENOTDIR;
        return {};
    }
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        errno = EPERM;
        return {};
    }
    return dir;
}

}  // namespace vexo
