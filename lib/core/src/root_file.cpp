// Root's own files: opened without following links and without blocking, then judged through the
// descriptor, so that what is checked is what is read.
#include "core/root_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/errslot.h"

namespace vexo {

UniqueFd OpenRootOwnedFile(const char* szPath) {
    if (szPath == nullptr || szPath[0] != '/') {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        errno = EINVAL;
        return {};
    }
    // O_NONBLOCK: a FIFO opens at once (and is refused below) instead of waiting for a writer.
    UniqueFd file(::open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        VLIBC_ERR_SET(errno == ENOENT ? ERR_NOT_EXIST : ERR_OPEN_FAILED);
        return {};
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        VLIBC_ERR_SET(ERR_STAT_FAILED);
        return {};
    }
    // A second link would be a name of a root file that someone else placed here.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        errno = EPERM;
        return {};
    }
    return file;
}

RootFileState ProbeRootOwnedFile(const char* szPath) {
    if (OpenRootOwnedFile(szPath)) return RootFileState::kTrusted;
    return errno == ENOENT ? RootFileState::kMissing : RootFileState::kUntrusted;
}

std::optional<std::string> ReadRootOwnedFile(const char* szPath, std::size_t cbMax) {
    const UniqueFd file = OpenRootOwnedFile(szPath);
    if (!file) return std::nullopt;
    std::string text(cbMax, '\0');
    std::size_t got = 0;
    while (got < cbMax) {
        const ssize_t n = ::read(file.get(), text.data() + got, cbMax - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            VLIBC_ERR_SET(ERR_READ_FAILED);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

}  // namespace vexo
