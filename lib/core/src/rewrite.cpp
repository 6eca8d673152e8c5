/*
 * Reads and rewrites text files of key-value lines. Reading goes through a Stream and a
 * LineReader, whose lines SetLinePair splits and puts in a hash. Writing goes through WriteAll and
 * WritePair into the stream of a TempRewrite, which changes the target only at the final rename.
 * Create has to succeed before Commit, and the destructor removes a temporary file that was not
 * committed.
 */
#include "rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <stdio_ext.h>

#include "core/errslot.h"
#include "core/str.h"

namespace vexo::kv {

bool StatRewriteTarget(FILE* in, struct stat* pSt) {
    if (fstat(fileno(in), pSt) != 0) {
        VLIBC_ERR_SET(ERR_STAT_FAILED);
        return false;
    }
    // fopen can open a directory for reading and the failure shows only at the first read, so a
    // directory is turned away here.
    if (S_ISDIR(pSt->st_mode)) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return false;
    }
    return true;
}

namespace {
// Longest path the temporary file may have, its NUL included.
constexpr size_t kMaxPath = 4096;
constexpr std::string_view kTempSuffix = ".XXXXXX";
constexpr size_t kStreamBuffer = 64 * 1024;
}  // namespace

Stream::Stream(FILE* f) : file_(f) {
    if (!file_) return;
    __fsetlocking(file_.get(), FSETLOCKING_BYCALLER);
    // Without memory for the large buffer the stream keeps its default one.
    buffer_.reset(new (std::nothrow) char[kStreamBuffer]);
    // setvbuf has to come before the first read or write on the stream.
    if (buffer_) std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kStreamBuffer);
}

Stream Stream::Open(const char* path, const char* mode) {
    return Stream(std::fopen(path, mode));
}

Stream Stream::FromFd(int fd, const char* mode) {
    FILE* f = fdopen(fd, mode);
    if (!f) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return Stream(f);
}

bool Stream::Close() {
    // release comes first because fclose gives up the FILE even when it fails; a second Close
    // finds nothing and returns true.
    FILE* f = file_.release();
    return f == nullptr || std::fclose(f) == 0;
}

LineReader::~LineReader() {
    std::free(buf_);
}

bool LineReader::Next() {
    const ssize_t n = getline(&buf_, &cap_, f_);
    if (n < 0) return false;
    len_ = static_cast<size_t>(n);
    sawLine_ = true;
    // A last line without a newline is still returned: "b=2" at the end gives length 3 and
    // lastNewline_ false.
    lastNewline_ = len_ > 0 && buf_[len_ - 1] == '\n';
    return true;
}

void SetErrorAt(uint32_t code, const CallSite& where) {
    const char* file = where.file;
    if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
    VLIBCErrSet(code, file, where.line);
}

bool SetLinePair(const char* line, VLIBSZLIST** ppPair, VLIBSZHASH** ppHash) {
    VLIBCSzListReset(*ppPair);
    if (VLIBCStrSepPair(line, ppPair) != 0) return true;
    const char* key = VLIBCSzListGet(*ppPair, 0);
    const char* value = VLIBCSzListGet(*ppPair, 1);
    if (!key || !value) return true;
    return VLIBCSzHashSetValue(ppHash, key, value) >= 0;
}

bool WriteAll(FILE* out, std::string_view bytes) {
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

// With "%s=%s\n", key "a" and value "1", the loop writes "a", then "=" and "1", and the final call
// writes the newline.
bool WritePair(FILE* out, std::string_view format, std::string_view key, std::string_view value) {
    const std::string_view fills[] = {key, value};
    size_t filled = 0;
    size_t from = 0;  // start of the literal text not written yet
    for (size_t pos = format.find('%'); pos != std::string_view::npos && pos + 1 < format.size();
         pos = format.find('%', pos)) {
        const char conv = format[pos + 1];
        if (conv != 's' && conv != '%') {
            ++pos;  // any other conversion is copied as it stands
            continue;
        }
        std::string_view piece = "%";
        if (conv == 's') piece = filled < std::size(fills) ? fills[filled++] : std::string_view{};
        if (!WriteAll(out, format.substr(from, pos - from)) || !WriteAll(out, piece)) return false;
        pos += 2;
        from = pos;
    }
    return WriteAll(out, format.substr(from));
}

uint32_t WriteErrorCode(bool quotaRule, int err) {
    return quotaRule && err == EDQUOT ? ERR_QUOTA_EXCEEDED : ERR_WRITE_FAILED;
}

TempRewrite::~TempRewrite() {
    (void)out_.Close();
    if (!temp_.empty() && !committed_) {
        // unlink may change errno, and the caller may still need the reason of the failure.
        const int saved = errno;
        unlink(temp_.c_str());
        errno = saved;
    }
}

bool TempRewrite::Create(const char* target) {
    std::string name(target);
    name += kTempSuffix;
    // The NUL needs a byte too, so 4095 characters is the limit; less the 7 of the suffix, a
    // target may have 4088.
    if (name.size() >= kMaxPath) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return false;
    }
    // mkostemp replaces the six X in place, so name holds the real file name afterwards.
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return false;
    }
    target_ = target;
    temp_ = std::move(name);  // from here on the destructor removes it
    out_ = Stream::FromFd(fd, "w");
    if (!out_) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return false;
    }
    return true;
}

bool TempRewrite::Commit(const Ownership& own, bool quotaRule) {
    FILE* f = out_.get();
    auto fail = [quotaRule](int err) {
        VLIBC_ERR_SET(WriteErrorCode(quotaRule, err));
        errno = err;
        return false;
    };
    if (!f) return fail(EBADF);
    if (std::fflush(f) != 0) return fail(errno);
    const int fd = fileno(f);
    // fsync sees only what has left the stdio buffer, hence the flush before it. Syncing ahead of
    // the rename keeps a crash from leaving the target's name on incomplete data.
    if (fsync(fd) != 0) return fail(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(errno);
    if ((st.st_uid != own.uid || st.st_gid != own.gid) && fchown(fd, own.uid, own.gid) != 0) {
        return fail(errno);
    }
    // After the owner: a change of owner may clear the set-id bits.
    if (fchmod(fd, own.mode & 07777) != 0) return fail(errno);
    if (!out_.Close()) return fail(errno);
    if (rename(temp_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        VLIBC_ERR_SET(ERR_RENAME_FAILED);
        errno = err;
        return false;
    }
    // The temporary name is gone after the rename, so the destructor must leave it alone.
    committed_ = true;
    return true;
}

}  // namespace vexo::kv
