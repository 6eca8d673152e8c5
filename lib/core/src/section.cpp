// Section files: [section] headers with key=value bodies. Listing, reading, adding in place, and
// replacing or removing through one atomic rewrite.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/str.h"
#include "core/szlist.h"
#include "core/vlog.h"
#include "kvline.h"
#include "rewrite.h"

using vexo::kv::LineReader;
using vexo::kv::LineStep;

namespace {

// Header lines of this length (newline included) or more are refused by the section listing.
constexpr size_t kMaxHeaderLine = 1024;

}  // namespace

// Writes the header and then the pairs into a stream the caller already has open, without flushing
// or closing it. A null szSection leaves out the header, and a null pHash leaves the header with
// no pairs. VLIBCFileAddSection and VLIBCFileModifySection both produce their new text here.
int VLIBCHashFileHash2File(FILE* stream, const char* szSection, const VLIBSZHASH* pHash,
                           const char* szFormat) {
    if (!stream) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!VLIBCFileCheckFormat(szFormat)) return -1;
    // The same format is used for each pair of the call; a null szFormat selects the default.
    const std::string_view format = szFormat ? szFormat : vexo::kv::kDefaultFormat;
    if (szSection && !(vexo::kv::WriteAll(stream, "[") && vexo::kv::WriteAll(stream, szSection) &&
                       vexo::kv::WriteAll(stream, "]\n"))) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (!pHash) return 0;
    // The walk covers nBucket slots, not nItem, because slots without a key can lie between used
    // ones. The pairs therefore come out in slot order.
    for (int i = 0; i < pHash->nBucket; ++i) {
        const VLIBSZPAIR& pair = pHash->rgPair[i];
        if (!pair.szKey) continue;
        if (!vexo::kv::WritePair(stream, format, pair.szKey, pair.szValue ? pair.szValue : "")) {
            VLIBC_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
    }
    return 0;
}

// Pushes the names onto the caller's list without clearing it. The result is the list's whole item
// count, so names present before the call are counted too.
int VLIBCFileEnumSection(const char* szFile, VLIBSZLIST** ppList) {
    if (!szFile || !ppList || !*ppList) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const int read = vexo::kv::ReadFileLines(szFile, [&](LineReader& reader) {
        const std::string_view line = reader.line();
        if (!vexo::kv::IsSectionHeader(line)) return LineStep::kNext;
        if (line.size() >= kMaxHeaderLine) {
            VLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
            return LineStep::kFail;
        }
        const std::string_view trimmed = vexo::kv::TrimSpace(line);
        const auto open = trimmed.find('[');
        const auto close = trimmed.rfind(']');
        if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
            return LineStep::kNext;
        }
        // The name is cut out in place, inside the reader's own line buffer. For "[web]" open is 0
        // and close is 4, so the terminator lands on name[3] and "web" is pushed. As close is the
        // last bracket, "[a]b]" yields "a]b".
        char* name = const_cast<char*>(trimmed.data()) + open + 1;
        name[close - open - 1] = '\0';
        return VLIBCSzListPush(ppList, name) < 0 ? LineStep::kFail : LineStep::kNext;
    });
    return read < 0 ? -1 : (*ppList)->nItem;
}

// Reads until the wanted header, then turns each following line into a pair until the next "["
// line. A section that is absent gives no error: the result is the hash's item count, which is 0
// if the hash came in empty.
int VLIBCFileGetSection(const char* szFile, const char* szSection, VLIBSZHASH** ppHash) {
    if (!szFile || !szSection || !ppHash || !*ppHash) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    vexo::SzList pair(VLIBCSzListAlloc(512));
    if (!pair) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    const std::string_view section(szSection);
    bool inside = false;
    const int read = vexo::kv::ReadFileLines(szFile, [&](LineReader& reader) {
        const std::string_view line = reader.line();
        if (!inside) {
            // The header line only switches the state; pairs start with the line after it.
            inside = vexo::kv::HeaderNames(line, section);
            return LineStep::kNext;
        }
        // Any "[" line ends the section being read.
        if (line.front() == '[') return LineStep::kStop;
        // The line goes in through reader.data() and the pair list is shared by all lines, so it
        // is allocated once, before the read.
        return vexo::kv::SetLinePair(reader.data(), pair.addr(), ppHash) ? LineStep::kNext
                                                                         : LineStep::kFail;
    });
    return read < 0 ? -1 : (*ppHash)->nItem;
}

int VLIBCFileGetSectionValue(const char* szFile, const char* szSection, const char* szKey,
                             char* szValue, int cbValue) {
    // Each refused argument is logged with the condition it failed, as the condition reads.
    const struct {
        bool ok;
        const char* condition;
    } checks[] = {
        {szFile != nullptr, "((void *)0) != szFile"},
        {szSection != nullptr, "((void *)0) != szSection"},
        {szKey != nullptr, "((void *)0) != szKey"},
        {szValue != nullptr, "((void *)0) != szValue"},
        {cbValue > 0, "0 < cbValue"},
    };
    // The checks run in table order and stop at the first failure, so cbValue is reported only
    // when all four pointers are set.
    for (const auto& check : checks) {
        if (check.ok) continue;
        VLOG_ERR("Invaild Argument (%s)=[%d]\n", check.condition, 0);
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }

    vexo::SzHash hash(VLIBCSzHashAlloc(1024));
    if (!hash) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // A failed read (-1) and a section without pairs (0) are both below 1, so both end in
    // ERR_SECTION_EMPTY.
    if (VLIBCFileGetSection(szFile, szSection, hash.addr()) < 1) {
        VLIBC_ERR_SET(ERR_SECTION_EMPTY);
        return -1;
    }
    const char* value = VLIBCSzHashGetValue(hash.get(), szKey);
    if (!value) {
        VLIBC_ERR_SET(ERR_KEY_NOT_FOUND);
        return -1;
    }
    // Cuts a long value to fit: with cbValue 4, "hello" gives min(5, 3) = 3 and the caller
    // receives "hel". The subtraction cannot wrap, because cbValue was checked to be above 0.
    const size_t n = std::min(std::strlen(value), static_cast<size_t>(cbValue) - 1);
    std::memcpy(szValue, value, n);
    szValue[n] = '\0';
    return 0;
}

// Returns 1 when the section was appended, 0 when a header of that name already exists and nothing
// was written, and -1 on failure. Append mode creates a missing file.
int VLIBCFileAddSection(const char* szFile, const char* szSection, const VLIBSZHASH* pHash,
                        const char* szFormat) {
    if (!szFile || !szSection) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Checked first, so that a bad format writes nothing at all.
    if (!VLIBCFileCheckFormat(szFormat)) return -1;
    vexo::kv::Stream file = vexo::kv::Stream::Open(szFile, "a+e");
    if (!file) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    const std::string_view section(szSection);
    bool endsWithNewline = false;
    {
        LineReader reader(file.get());
        while (reader.Next()) {
            if (vexo::kv::HeaderNames(reader.line(), section)) return 0;
        }
        if (reader.failed()) {
            VLIBC_ERR_SET(ERR_READ_FAILED);
            return -1;
        }
        // Saved before anything is written: a last line without a newline needs one first, or
        // "k=v" and "[web]" would join into "k=v[web]" and the header would be lost.
        endsWithNewline = reader.endsWithNewline();
    }
    // Writes go to the end of the file in append mode; the seek switches the stream to output.
    if (std::fseek(file.get(), 0, SEEK_END) != 0 ||
        (!endsWithNewline && !vexo::kv::WriteAll(file.get(), "\n"))) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (VLIBCHashFileHash2File(file.get(), szSection, pHash, szFormat) != 0) return -1;
    // The order matters: fflush hands the buffered text to the kernel, and only then can fsync
    // bring it to disk. Close is checked as well, since it can report a late write error.
    if (std::fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0 || !file.Close()) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 1;
}

// Copies the file line by line into a temporary one, swapping or dropping the named section on the
// way, and commits at the end. Returns 1 when the section was found, 0 when it was not, -1 on
// failure.
int VLIBCFileModifySection(const char* szFile, const char* szSection, const char* szNewSection,
                           const VLIBSZHASH* pHash, int writeNew, const char* szFormat) {
    if (!szFile || !szSection || (writeNew && !pHash)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A removal formats no pairs, so its format is not looked at.
    if (writeNew && !VLIBCFileCheckFormat(szFormat)) return -1;
    vexo::kv::Stream in = vexo::kv::Stream::Open(szFile, "re");
    if (!in) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    // Owner, group and mode are taken from the open input and handed to Commit below, so the
    // rewritten file keeps them.
    struct stat st {};
    if (!vexo::kv::StatRewriteTarget(in.get(), &st)) return -1;
    vexo::kv::TempRewrite rewrite;
    if (!rewrite.Create(szFile)) return -1;
    FILE* out = rewrite.out();

    const std::string_view section(szSection);
    const char* header = szNewSection ? szNewSection : szSection;
    LineReader reader(in.get());
    bool inside = false;
    bool found = false;
    const int read = vexo::kv::ReadLines(reader, [&](LineReader& r) {
        const std::string_view line = r.line();
        if (vexo::kv::IsSectionHeader(line)) {
            // Any header ends the current section; inside is set again only if this header names
            // the wanted one.
            inside = false;
            if (vexo::kv::HeaderNames(line, section)) {
                if (writeNew && VLIBCHashFileHash2File(out, header, pHash, szFormat) != 0) {
                    return LineStep::kFail;
                }
                found = true;
                inside = true;
                return LineStep::kNext;  // the old header goes
            }
        } else if (inside && !vexo::kv::IsComment(line)) {
            // Old pairs go; comments of the section stay, after the new pairs.
            return LineStep::kNext;
        }
        // Reached by lines outside the section, by other headers, and by the comments inside the
        // section.
        if (!vexo::kv::WriteAll(out, line)) {
            VLIBC_ERR_SET(vexo::kv::WriteErrorCode(true, errno));
            return LineStep::kFail;
        }
        return LineStep::kNext;
    });
    if (read < 0) return -1;
    // The mask keeps the permission, set-id and sticky bits and drops the file type bits of
    // st_mode.
    if (!rewrite.Commit({st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)}, true)) {
        return -1;
    }
    // Tested after the commit, so a file without the section has still been rewritten, with its
    // lines unchanged.
    if (!found) {
        VLIBC_ERR_SET(ERR_KEY_NOT_FOUND);
        return 0;
    }
    return 1;
}

int VLIBCFileSetSection(const char* szFile, const char* szSection, const char* szNewSection,
                        const VLIBSZHASH* pHash, const char* szFormat) {
    return VLIBCFileModifySection(szFile, szSection, szNewSection, pHash, 1, szFormat);
}

int VLIBCFileRemoveSection(const char* szFile, const char* szSection) {
    // With writeNew 0 the header and pairs go and nothing takes their place. Comments of the
    // removed section stay, and so come to stand under whatever section precedes them.
    return VLIBCFileModifySection(szFile, szSection, nullptr, nullptr, 0, nullptr);
}
