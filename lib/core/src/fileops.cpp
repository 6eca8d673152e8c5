// Small file operations of the core library: existence tests, directory listing, line matching,
// reading lines, touch and the append-only error log.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/str.h"
#include "core/szlist.h"
#include "core/vlog.h"
#include "rewrite.h"

namespace {

// Longest piece VLIBCFileReadLines stores per list item.
constexpr size_t kMaxLinePiece = 1023;

struct DirCloser {
    void operator()(DIR* d) const noexcept {
        if (d) closedir(d);
    }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Upper-cases a copy of the text into a buffer as large as the text itself. Nothing when the
// conversion fails or the upper-case form does not fit that buffer.
[[nodiscard]] std::optional<std::string> UpperCopy(const char* text) {
    // The buffer has one byte more than the text for the terminator. For "abc" it holds 4 bytes: a
    // result of 3 fits, while 4 would leave no room for the terminator and is refused.
    std::string upper(std::strlen(text) + 1, '\0');
    const int n = VLIBCUnicodeUtf8StrUpper(text, upper.data(), static_cast<int>(upper.size()));
    if (n < 0 || static_cast<size_t>(n) >= upper.size()) return std::nullopt;
    upper.resize(static_cast<size_t>(n));
    return upper;
}

}  // namespace

int VLIBCFileIsRegular(const char* szPath) {
    if (!szPath) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    struct stat st {};
    // stat follows links, so a link to a regular file counts. A path that cannot be examined gives
    // 0 without setting an error.
    return stat(szPath, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int VLIBCFileCheckDir(const char* szPath) {
    // Relative paths and the root "/" itself are refused as bad parameters rather than tested.
    if (!szPath || szPath[0] != '/' || szPath[1] == '\0') {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    struct stat st {};
    if (stat(szPath, &st) != 0) {
        // A path that does not exist is an ordinary 0 without an error. Other stat failures also
        // return 0, so only the error slot tells the two apart.
        if (errno != ENOENT && errno != ENOTDIR) VLIBC_ERR_SET(ERR_STAT_FAILED);
        return 0;
    }
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int VLIBCFileEnumDir(const char* szDir, const char* szPattern, VLIBSZLIST** ppList, int flags) {
    if (!szDir || !ppList || !*ppList) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueDir dir(opendir(szDir));
    if (!dir) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    bool takeDirs = (flags & VLIBC_ENUM_DIR) != 0;
    bool takeFiles = (flags & VLIBC_ENUM_REG) != 0;
    // With neither type bit set, both directories and regular files are listed; sockets, devices
    // and FIFOs are left out in any case.
    if (!takeDirs && !takeFiles) takeDirs = takeFiles = true;

    for (;;) {
        // readdir returns null both at the end and on failure, and only errno separates them. It
        // is cleared before each call because the calls further down the loop may leave a value
        // behind, which the test after the loop would take for a read error.
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (!entry) break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool isDir = entry->d_type == DT_DIR;
        bool isFile = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            // Links count as what they point to.
            struct stat st {};
            // Flag 0 makes fstatat follow links. A dangling link, or an entry removed since it was
            // read, fails here and is skipped without failing the listing.
            if (fstatat(dirfd(dir.get()), name, &st, 0) != 0) continue;
            isDir = S_ISDIR(st.st_mode);
            isFile = S_ISREG(st.st_mode);
        }
        if (!(isDir && takeDirs) && !(isFile && takeFiles)) continue;
        // The same flags word carries the type bits used above and the match bits used by
        // VLIBCFileLineMatch, so the two sets must not overlap.
        if (szPattern && VLIBCFileLineMatch(name, szPattern, flags) != 1) continue;
        if (VLIBCSzListPush(ppList, name) < 0) return -1;
    }
    if (errno != 0) {
        VLIBC_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    // This is the length of the whole list, so items the caller had in it before the call are
    // counted too.
    return (*ppList)->nItem;
}

int VLIBCFileLineMatch(const char* szLine, const char* szPattern, int flags) {
    if (!szLine || !szPattern) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    // Comment lines do not match whatever the pattern is. This also holds for the entry names that
    // VLIBCFileEnumDir passes in.
    if (szLine[0] == ';' || szLine[0] == '#') return 0;
    std::string_view line(szLine);
    std::string_view pattern(szPattern);
    // The views are redirected into these strings below, so they must live as long as the views
    // do, outside the if block.
    std::optional<std::string> upperLine, upperPattern;
    if (flags & VLIBC_MATCH_UNICODE_CASE) {
        upperLine = UpperCopy(szLine);
        upperPattern = UpperCopy(szPattern);
        if (!upperLine || !upperPattern) return 0;
        line = *upperLine;
        pattern = *upperPattern;
    }
    if ((flags & VLIBC_MATCH_PREFIX) && !line.starts_with(pattern)) return 0;
    if (flags & VLIBC_MATCH_SUFFIX) {
        // The suffix is compared without the last newline: "port=80\n" ends with "80". Without a
        // newline rfind gives npos and substr keeps the whole line.
        const std::string_view body = line.substr(0, line.rfind('\n'));
        if (!body.ends_with(pattern)) return 0;
    }
    // Without an anchor flag the pattern may stand anywhere in the line. With both flags set,
    // prefix and suffix must each match.
    if (!(flags & (VLIBC_MATCH_PREFIX | VLIBC_MATCH_SUFFIX))) {
        return line.find(pattern) != std::string_view::npos ? 1 : 0;
    }
    return 1;
}

int VLIBCFileReadLines(const char* szFile, VLIBSZLIST** ppList) {
    if (!szFile || !ppList || !*ppList) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    return vexo::kv::ReadFileLines(szFile, [&](vexo::kv::LineReader& reader) {
        char* text = reader.data();
        const size_t length = reader.line().size();
        // Long lines are split into several items: 2500 bytes become pieces of 1023, 1023 and 454.
        // The cut counts bytes, so it can fall inside a multi-byte character, and a line of length
        // 0 adds no item.
        for (size_t off = 0; off < length; off += kMaxLinePiece) {
            const size_t end = std::min(length, off + kMaxLinePiece);
            const char saved = text[end];
            text[end] = '\0';
            const int pushed = VLIBCSzListPush(ppList, text + off);
            // The byte under the temporary terminator is the first of the next piece, so it is put
            // back before anything else happens, on failure too.
            text[end] = saved;
            if (pushed < 0) return vexo::kv::LineStep::kFail;
        }
        return vexo::kv::LineStep::kNext;
    });
}

int VLIBCFileTouch(const char* szPath) {
    if (!szPath || !*szPath) {
        VLOG_ERR("Bad parameters");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Markers are touched by root in world-writable directories, where anybody may plant a
    // symbolic link under the marker's name: neither the check nor the open follows one, so a
    // link, dangling or not, is refused (ELOOP) instead of creating or opening its target.
    // O_NONBLOCK keeps a FIFO planted there from blocking the open.
    struct stat st {};
    // An existing regular file is success and stays as it is; its timestamps are not updated.
    if (lstat(szPath, &st) == 0 && S_ISREG(st.st_mode)) return 0;
    // Without O_EXCL, a regular file that another process creates after the check above still
    // counts as success.
    const int fd = open(szPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        VLOG_ERR("file exist: %s, errno=%m", szPath);
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    close(fd);
    return 0;
}

int VLIBCErrorLogSet(const char* szPath, const char* szText) {
    if (!szPath || !szText) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    vexo::kv::Stream log = vexo::kv::Stream::Open(szPath, "ae");
    if (!log) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    // The order matters: fsync reaches only what fflush has already handed to the kernel. The
    // chain stops at the first failure, so a failed call may leave part of the text in the log.
    const bool written = vexo::kv::WriteAll(log.get(), szText) &&
                         vexo::kv::WriteAll(log.get(), "\n") && std::fflush(log.get()) == 0 &&
                         fsync(fileno(log.get())) == 0;
    const bool closed = log.Close();
    if (!written || !closed) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}
