// Streaming, line reading and atomic rewrite helpers of the key-value file operations. Private to
// the core library.
//
// A rewrite copies the target line by line into a temporary file "<target>.XXXXXX" in the same
// directory, then flushes it, syncs it to disk, gives it the target's owner, group and mode, closes
// it and renames it over the target. The guard removes the temporary file on every path that does
// not reach the rename, so a failed rewrite leaves the old file as it was.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/errslot.h"
#include "core/szlist.h"
#include "core/unique_fd.h"

namespace vexo::kv {

inline constexpr const char* kDefaultFormat = "%s=%s\n";

using ::vexo::UniqueFile;

// Reads the status of the open target of a rewrite into *pSt; false with the error slot set when
// it cannot be read (ERR_STAT_FAILED) or the target is a directory (ERR_OPEN_FAILED).
[[nodiscard]] bool StatRewriteTarget(FILE* in, struct stat* pSt);

// A stdio stream for streaming a whole file: its own 64 KiB buffer and no per-call stream locking
// (the stream never leaves the operation that opened it).
class Stream {
  public:
    Stream() = default;
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&& other) noexcept {
        if (this != &other) {
            file_.reset();  // closed while its own buffer still exists
            buffer_ = std::move(other.buffer_);
            file_ = std::move(other.file_);
        }
        return *this;
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() = default;  // file_ goes before buffer_

    // fopen modes ("re", "we", "a+e", ...); an empty stream on failure, errno kept.
    [[nodiscard]] static Stream Open(const char* path, const char* mode);
    // Takes over the descriptor; on failure the descriptor is closed, errno kept.
    [[nodiscard]] static Stream FromFd(int fd, const char* mode);

    [[nodiscard]] FILE* get() const { return file_.get(); }
    explicit operator bool() const { return file_ != nullptr; }
    // Closes the stream; false when closing (with its last flush) failed, errno kept.
    [[nodiscard]] bool Close();

  private:
    explicit Stream(FILE* f);
    std::unique_ptr<char[]> buffer_;  // declared first: freed after the stream is closed
    UniqueFile file_;
};

// Reads a stream line by line into one growing buffer (getline); a line keeps its "\n".
class LineReader {
  public:
    explicit LineReader(FILE* f) : f_(f) {}
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Reads the next line; false at the end of the file or on a read error (see failed()).
    [[nodiscard]] bool Next();
    [[nodiscard]] std::string_view line() const { return {buf_, len_}; }
    // The line as a NUL-terminated, writable C string (valid until the next Next()).
    [[nodiscard]] char* data() { return buf_; }
    // True when reading stopped on an error before the end of the file.
    [[nodiscard]] bool failed() const { return std::ferror(f_) != 0; }
    // True when at least one line was read and the last one read ended with "\n".
    [[nodiscard]] bool endsWithNewline() const { return lastNewline_; }
    [[nodiscard]] bool sawLine() const { return sawLine_; }

  private:
    FILE* f_;
    char* buf_ = nullptr;
    size_t cap_ = 0;
    size_t len_ = 0;
    bool sawLine_ = false;
    bool lastNewline_ = false;
};

// A place in the source: the file and line of the caller of a shared helper, taken by a default
// argument. (Built on the compiler's builtins rather than std::source_location, which not every
// compiler the fuzzing build uses can provide with this standard library.)
struct CallSite {
    const char* file;
    int line;
    static constexpr CallSite Here(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        return {file, line};
    }
};

// Sets the error slot with the code and the source file name and line of the given place (the
// caller of a shared helper rather than the helper itself).
void SetErrorAt(uint32_t code, const CallSite& where);

// What a line callback of ReadLines asks of the loop.
enum class LineStep {
    kNext,  // read the next line
    kStop,  // stop reading: the result is as at the end of the file (a read error still counts)
    kFail,  // stop at once with -1; the error slot is as the failing step left it
};

// Hands each line of the reader to onLine(reader), which returns a LineStep, until the end of the
// file or a step other than kNext. Returns 0 when reading ended or was stopped, -1 on kFail, and
// -1 with ERR_READ_FAILED when reading stopped on an error.
template <typename OnLine>
[[nodiscard]] int ReadLines(LineReader& reader, OnLine&& onLine,
                            const CallSite& where = CallSite::Here()) {
    while (reader.Next()) {
        const LineStep step = onLine(reader);
        if (step == LineStep::kFail) return -1;
        if (step == LineStep::kStop) break;
    }
    if (reader.failed()) {
        SetErrorAt(ERR_READ_FAILED, where);
        return -1;
    }
    return 0;
}

// Opens the file for reading and reads it with ReadLines. -1 with ERR_OPEN_FAILED when the file
// cannot be opened; otherwise the result of ReadLines.
template <typename OnLine>
[[nodiscard]] int ReadFileLines(
    const char* path, OnLine&& onLine,
    const CallSite& where = CallSite::Here()) {
    Stream in = Stream::Open(path, "re");
    if (!in) {
        SetErrorAt(ERR_OPEN_FAILED, where);
        return -1;
    }
    LineReader reader(in.get());
    return ReadLines(reader, std::forward<OnLine>(onLine), where);
}

// Splits a line into a key and a value with VLIBCStrSepPair, into the reusable list *ppPair
// (emptied first), and sets the pair in the hash. A line that does not split or lacks a part is
// skipped. False when the hash could not take the pair.
[[nodiscard]] bool SetLinePair(const char* line, VLIBSZLIST** ppPair, VLIBSZHASH** ppHash);

[[nodiscard]] bool WriteAll(FILE* out, std::string_view bytes);

// Writes one pair through a pair format: the first "%s" takes the key, the second the value and
// "%%" gives "%"; everything else is copied as it stands. Only formats that passed
// VLIBCFileCheckFormat reach this.
[[nodiscard]] bool WritePair(FILE* out, std::string_view format, std::string_view key,
                             std::string_view value);

// The error code of a failed write: ERR_QUOTA_EXCEEDED for EDQUOT when the caller applies the
// quota rule, else ERR_WRITE_FAILED.
[[nodiscard]] uint32_t WriteErrorCode(bool quotaRule, int err);

struct Ownership {
    uid_t uid;
    gid_t gid;
    mode_t mode;  // permission bits (low 12 bits)
};

// One atomic rewrite of a target file through a temporary file next to it.
class TempRewrite {
  public:
    TempRewrite() = default;
    ~TempRewrite();
    TempRewrite(const TempRewrite&) = delete;
    TempRewrite& operator=(const TempRewrite&) = delete;

    // Creates and opens "<target>.XXXXXX"; false with ERR_OPEN_FAILED set on failure.
    [[nodiscard]] bool Create(const char* target);
    [[nodiscard]] FILE* out() const { return out_.get(); }
    [[nodiscard]] const std::string& tempPath() const { return temp_; }

    // Flush, sync, owner/group, mode, close (failures: ERR_WRITE_FAILED, or ERR_QUOTA_EXCEEDED for
    // EDQUOT under the quota rule), then the rename (ERR_RENAME_FAILED, errno kept). False with the
    // error slot set on failure; the guard then removes the temporary file.
    [[nodiscard]] bool Commit(const Ownership& own, bool quotaRule);

  private:
    std::string target_;
    std::string temp_;
    Stream out_;
    bool committed_ = false;
};

}  // namespace vexo::kv
