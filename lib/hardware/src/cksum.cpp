// The checksum file of a release directory: the sample routine of its writer and the verifier.
#include "hardware/cksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "core/errslot.h"
#include "core/proc.h"
#include "core/vlog.h"
#include "hardware/sysquery.h"
#include "unique_fd.h"
#include "words.h"

namespace {

using vexo::hw::FileCloser;
using vexo::hw::ParseNumber;
using vexo::hw::PipeStream;
using vexo::hw::SplitWords;
using vexo::hw::UniqueFd;
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Leaves the code in the error slot (with this file and line) and yields it as the result.
#define CKSUM_FAIL(code) (VLIBC_ERR_SET(code), (code))

constexpr size_t kLineBytes = 512;      // lines of at most 511 bytes
constexpr size_t kListPathBytes = 256;  // "%s/checksum.vexo", at most 255 bytes
constexpr size_t kNumberField = 15;     // fields 1, 2, 4 and 5
constexpr size_t kNameField = 255;      // field 3

// Yields 0 to n-1, so n must be above 0: a zero would divide by zero. The generator is seeded once
// per thread, so threads share no state and need no lock.
long RandomBelow(long n) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return static_cast<long>(gen() % static_cast<unsigned long>(n));
}

void StoreSample(long* pOffset, long* pSum, long* pSize, long offset, long sum, long size) {
    *pOffset = offset;
    *pSum = sum;
    *pSize = size;
}

// What the file lines add up to, compared with the closing line.
struct Totals {
    long long sizes = 0;    // field 2
    // Sums field 4 as it stands in the list, that is offset plus size, and not the offset the
    // sample was read at.
    long long offsets = 0;  // field 4
    long long sums = 0;     // field 5
    int lines = 0;          // verified file lines
};

// One file line taken apart.
struct ListLine {
    // Views into the caller's line buffer, good only until the next line is read. The checksum and
    // size stay text because they are compared word for word with the tool's output.
    std::string_view crc, size, name;
    long sizeValue = 0;
    long offsetPlusSize = 0;
    long sum = 0;
};

// Takes a line apart without touching the disk: fewer than five words, an overlong field or a
// number that does not parse gives nullopt, which the caller turns into a mismatch.
std::optional<ListLine> ParseListLine(std::string_view text) {
    std::array<std::string_view, 5> w;
    if (SplitWords(text, w) < w.size()) return std::nullopt;
    // Indexes count from 0, so these are fields 1, 2, 4 and 5; the name has its own, longer limit.
    for (size_t i : {0u, 1u, 3u, 4u})
        if (w[i].size() > kNumberField) return std::nullopt;
    if (w[2].size() > kNameField) return std::nullopt;
    auto size = ParseNumber<long>(w[1]);
    auto offsetPlusSize = ParseNumber<long>(w[3]);
    auto sum = ParseNumber<long>(w[4]);
    if (!size || !offsetPlusSize || !sum) return std::nullopt;
    return ListLine{w[0], w[1], w[2], *size, *offsetPlusSize, *sum};
}

// The closing line after its "#": "Vexocksum SIZES FIELD4S SUMS".
int CheckClosingLine(std::string_view text, const Totals& totals) {
    // One slot more than the four words expected, so that a surplus word shows in the count.
    std::array<std::string_view, 5> w;
    size_t n = SplitWords(text, w);
    if (n != 4 || w[0] != VEXO_CKSUM_CLOSING_WORD) return CKSUM_FAIL(VEXO_CKSUM_ERR_MISMATCH);
    auto sizes = ParseNumber<long long>(w[1]);
    auto offsets = ParseNumber<long long>(w[2]);
    auto sums = ParseNumber<long long>(w[3]);
    // A closing line with no verified file line before it fails too, even if its three sums are
    // all 0.
    if (!sizes || !offsets || !sums || *sizes != totals.sizes || *offsets != totals.offsets ||
        *sums != totals.sums || totals.lines < 1)
        return CKSUM_FAIL(VEXO_CKSUM_ERR_MISMATCH);
    return VEXO_CKSUM_OK;
}

// True when the real path lies inside the directory's real path.
bool IsInside(std::string_view fileReal, std::string_view dirReal) {
    // Both paths must come from realpath: links and ".." are then resolved, and only "/" ends in a
    // slash, so the character after the prefix tells a child from a longer sibling name.
    if (fileReal.substr(0, dirReal.size()) != dirReal) return false;
    // "/data/rel" must not take in "/data/release/x".
    return dirReal == "/" || fileReal.size() == dirReal.size() || fileReal[dirReal.size()] == '/';
}

// Writes the tool's view of the file into the scratch stream: "0 0" for special files, "0 SIZE"
// for a link, else every line of the checksum tool, which must end with status 0.
int WriteToolLine(const std::string& path, const struct stat& st, std::FILE* scratch) {
    // These are answered without running the tool, since opening a FIFO could block and a device
    // has no fixed content.
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        if (std::fputs("0 0\n", scratch) == EOF) return CKSUM_FAIL(VEXO_CKSUM_ERR_WRITE);
        return VEXO_CKSUM_OK;
    }
    // The size lstat gives for a link is the length of its target text, not the size of the
    // target.
    if (S_ISLNK(st.st_mode)) {
        if (std::fprintf(scratch, "0 %ld\n", static_cast<long>(st.st_size)) < 0)
            return CKSUM_FAIL(VEXO_CKSUM_ERR_WRITE);
        return VEXO_CKSUM_OK;
    }
    PipeStream tool(VLIBCPopen(VEXO_CKSUM_TOOL, "r", "-o", "3", path.c_str(), nullptr));
    if (!tool) return CKSUM_FAIL(VEXO_CKSUM_ERR_TOOL);
    char buf[kLineBytes];
    bool writeFailed = false;
    // Reading goes on after a failed write so that the tool can finish: left undrained, it could
    // block on a full pipe.
    while (VEXOProcFgets(buf, sizeof buf, tool.get()) != nullptr)
        if (!writeFailed && std::fputs(buf, scratch) == EOF) writeFailed = true;
    int status = tool.Close();
    // The stream is buffered, so a full disk may show only at the flush. A write failure is
    // reported ahead of the tool's status.
    if (writeFailed || std::fflush(scratch) != 0) return CKSUM_FAIL(VEXO_CKSUM_ERR_WRITE);
    if (status != 0) return CKSUM_FAIL(VEXO_CKSUM_ERR_TOOL);
    return VEXO_CKSUM_OK;
}

// The directory's real path, resolved once per check.
class DirReal {
  public:
    explicit DirReal(const char* dir) : dir_(dir) {}
    const char* get() {
        if (!resolved_) {
            // Set before the call, so a failure is remembered as well and later lines get nullptr
            // without another try.
            resolved_ = true;
            ok_ = ::realpath(dir_, buf_) != nullptr;
        }
        return ok_ ? buf_ : nullptr;
    }

  private:
    const char* dir_;
    bool resolved_ = false;
    bool ok_ = false;
    char buf_[PATH_MAX] = {};
};

// Verifies one file in two ways, by the tool's checksum and size and by the four-byte sample, and
// adds to the totals. The first failure ends the whole check, so totals left half updated are
// never compared.
int CheckListLine(const char* szDir, DirReal& dirReal, std::string_view text, Totals& totals) {
    auto line = ParseListLine(text);
    if (!line) return CKSUM_FAIL(VEXO_CKSUM_ERR_MISMATCH);

    std::string path = std::string(szDir) + "/" + std::string(line->name);
    char fileReal[PATH_MAX];
    const char* dirPath = dirReal.get();
    // Here a link is followed: one that dangles or leads out of the directory is refused, although
    // the steps below look at the link itself.
    if (dirPath == nullptr || ::realpath(path.c_str(), fileReal) == nullptr) {
        VLIBC_ERR_SET(ERR_STAT_FAILED);
        VLOG_ERR("Failed to get realpath" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return CKSUM_FAIL(VEXO_CKSUM_ERR_MISMATCH);
    }
    if (!IsInside(fileReal, dirPath)) {
        VLOG_ERR("Realpath is not compatible with input path");
        return CKSUM_FAIL(VEXO_CKSUM_ERR_MISMATCH);
    }

    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return CKSUM_FAIL(VEXO_CKSUM_ERR_STAT);
    FilePtr scratch(std::tmpfile());
    if (!scratch) return CKSUM_FAIL(VEXO_CKSUM_ERR_TOOL);
    if (int rc = WriteToolLine(path, st, scratch.get()); rc != VEXO_CKSUM_OK) return rc;

    totals.offsets += line->offsetPlusSize;
    // The sample takes field 4 in and subtracts the file's size itself. With field 4 at 1500 and a
    // size of 1000 it reads bytes 500 to 503; if they are 10, 20, 30 and 40, field 5 must be 100.
    long offset = line->offsetPlusSize, sum = 0, size = 0;
    if (int rc = VEXOCksumSample(path.c_str(), &offset, &sum, &size); rc != VEXO_CKSUM_OK)
        return rc;
    if (sum != line->sum || size != line->sizeValue) return CKSUM_FAIL(VEXO_CKSUM_ERR_MISMATCH);
    totals.sums += sum;

    // Goes back to the start of what was just written; C also demands a reposition or flush
    // between writing and reading one stream.
    if (std::fseek(scratch.get(), 0, SEEK_SET) != 0) return CKSUM_FAIL(VEXO_CKSUM_ERR_OPEN);
    char toolLine[kLineBytes];
    // Only the first line of the tool's output counts; no output at all is a mismatch.
    if (VEXOProcFgets(toolLine, sizeof toolLine, scratch.get()) == nullptr)
        return CKSUM_FAIL(VEXO_CKSUM_ERR_MISMATCH);
    std::array<std::string_view, 2> tw;
    if (SplitWords(toolLine, tw) < 2 || tw[0] != line->crc || tw[1] != line->size)
        return CKSUM_FAIL(VEXO_CKSUM_ERR_MISMATCH);
    totals.sizes += size;
    ++totals.lines;
    return VEXO_CKSUM_OK;
}

}  // namespace

// pOffset works both ways: a value of 0 or more is offset plus size, a negative one asks for a
// random offset. The three results are stored only on success, so a failure leaves the caller's
// values alone.
int VEXOCksumSample(const char* szPath, long* pOffset, long* pSum, long* pSize) {
    if (szPath == nullptr || pOffset == nullptr || pSum == nullptr || pSize == nullptr)
        return CKSUM_FAIL(ERR_BAD_PARAMETERS);
    struct stat st {};
    if (::lstat(szPath, &st) != 0) return CKSUM_FAIL(VEXO_CKSUM_ERR_STAT);
    // Special files are never read.
    if (S_ISBLK(st.st_mode)) {
        StoreSample(pOffset, pSum, pSize, 0, VEXO_CKSUM_BLK_SUM, VEXO_CKSUM_BLK_SIZE);
        return VEXO_CKSUM_OK;
    }
    if (S_ISCHR(st.st_mode)) {
        StoreSample(pOffset, pSum, pSize, 0, VEXO_CKSUM_CHR_SUM, VEXO_CKSUM_CHR_SIZE);
        return VEXO_CKSUM_OK;
    }
    if (S_ISFIFO(st.st_mode)) {
        StoreSample(pOffset, pSum, pSize, 0, VEXO_CKSUM_FIFO_SUM, VEXO_CKSUM_FIFO_SIZE);
        return VEXO_CKSUM_OK;
    }

    const long size = static_cast<long>(st.st_size);
    // Leaves early, which also keeps a size of 0 away from RandomBelow.
    if (size == 0) {
        StoreSample(pOffset, pSum, pSize, 0, VEXO_CKSUM_EMPTY_SUM, 0);
        return VEXO_CKSUM_OK;
    }
    long offset = *pOffset >= 0 ? *pOffset - size : RandomBelow(size);
    // Reached when the given value is smaller than the file, as 50 for a file of 80 bytes, which
    // gives -30.
    if (offset < 0) return CKSUM_FAIL(VEXO_CKSUM_ERR_NEG_OFFSET);
    // A link is not followed: its offset stands for the sum.
    if (S_ISLNK(st.st_mode)) {
        StoreSample(pOffset, pSum, pSize, offset, offset, size);
        return VEXO_CKSUM_OK;
    }

    UniqueFd fd(::open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd) return CKSUM_FAIL(VEXO_CKSUM_ERR_OPEN);
    // Fewer than four bytes after the offset: step four bytes back, or near the start take the
    // last four bytes (the whole file when it is shorter).
    if (offset >= size - 3) offset = offset >= 4 ? offset - 4 : (size >= 4 ? size - 4 : 0);
    // With 10 bytes, offset 7 has moved to 3; with 5 bytes, offset 3 has moved to 1. Seeking past
    // the end succeeds, so an offset far too large shows only as a short read below.
    if (::lseek(fd.get(), offset, SEEK_SET) == static_cast<off_t>(-1))
        return CKSUM_FAIL(VEXO_CKSUM_ERR_SEEK);
    // Zeroed because a file under four bytes fills only part of it, and the sum runs over all
    // four.
    unsigned char bytes[4] = {};
    const size_t want = size < 4 ? static_cast<size_t>(size) : sizeof bytes;
    if (VLIBCProcRead(fd.get(), bytes, want) != static_cast<ssize_t>(want))
        return CKSUM_FAIL(VEXO_CKSUM_ERR_READ);
    long sum = 0;
    for (unsigned char b : bytes) sum += b;
    StoreSample(pOffset, pSum, pSize, offset, sum, size);
    return VEXO_CKSUM_OK;
}

// Checks line by line and stops at the first failure, whose code it returns. The first line
// starting with "#" decides the result, and nothing after it is read.
int VEXOCksumCheckDir(const char* szDir) {
    if (szDir == nullptr || *szDir == '\0') return CKSUM_FAIL(VEXO_CKSUM_ERR_NO_DIR);
    char listPath[kListPathBytes];
    std::snprintf(listPath, sizeof listPath, "%s/%s", szDir, VEXO_CKSUM_FILE);
    // The "e" closes the list in child processes, so the checksum tool does not inherit it.
    FilePtr list(std::fopen(listPath, "re"));
    if (!list) return CKSUM_FAIL(VEXO_CKSUM_ERR_OPEN);

    Totals totals;
    DirReal dirReal(szDir);
    char line[kLineBytes];
    while (VEXOProcFgets(line, sizeof line, list.get()) != nullptr) {
        if (line[0] == '\n' || line[0] == '\0') return CKSUM_FAIL(VEXO_CKSUM_ERR_MISMATCH);
        if (line[0] == '#') return CheckClosingLine(line + 1, totals);
        if (int rc = CheckListLine(szDir, dirReal, line, totals); rc != VEXO_CKSUM_OK) return rc;
    }
    // A null line means either the end or a read error, and only the stream's error flag tells
    // them apart.
    if (std::ferror(list.get())) return CKSUM_FAIL(VEXO_CKSUM_ERR_READ);
    // The list ended without a closing line: no totals are compared, and one verified file line is
    // enough.
    return totals.lines > 0 ? VEXO_CKSUM_OK : CKSUM_FAIL(VEXO_CKSUM_ERR_MISMATCH);
}
