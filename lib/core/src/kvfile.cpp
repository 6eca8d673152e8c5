// Key-value files: single keys, the pair format check, many keys at once and whole-file pairs.
#include "core/kvfile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/errslot.h"
#include "core/str.h"
#include "core/szlist.h"
#include "core/vlog.h"
#include "kvline.h"
#include "rewrite.h"

using vexo::kv::KeyLine;
using vexo::kv::LineReader;
using vexo::kv::LineStep;
using vexo::kv::Ownership;
using vexo::kv::TempRewrite;

namespace {

// Reads, checks and updates text files of key and value lines, either one key at a time or through
// a hash of many. The reading calls hand a callback to ReadFileLines, and the LineStep it returns
// decides whether the scan goes on, stops or fails. The updating calls check the pair format
// before they touch the file; single-key and many-key updates then copy line by line into a
// TempRewrite and finish with Commit, while a brand-new single pair and a whole-file write go
// straight to the target. Failures are reported through the error slot, mostly with -1 as the
// return value.
[[nodiscard]] std::string_view FormatOrDefault(const char* szFormat) {
    return szFormat ? szFormat : vexo::kv::kDefaultFormat;
}

// The key line of the single-key operations when the line (as read) holds the key.
[[nodiscard]] std::optional<KeyLine> LineHoldingKey(std::string_view line, std::string_view key) {
    // Only the text from the file is trimmed, not the caller's key, and the comparison is
    // case-sensitive. A line such as ==port=80 also holds the key port, because SplitKeyLine skips
    // leading "=" signs and leaves 80 as the rest.
    auto parts = vexo::kv::SplitKeyLine(vexo::kv::StripNewline(line));
    if (!parts || vexo::kv::TrimSpace(parts->keyText) != key) return std::nullopt;
    return parts;
}

[[nodiscard]] Ownership OwnershipOf(const struct stat& st) {
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits: a
    // regular file's 0100644 becomes 0644.
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

// Terminates a view into a writable line buffer in place and returns it as a C string. The byte
// after the view is a blank, a quote, a separator or the buffer's own NUL, none of which is needed
// any more.
[[nodiscard]] char* Terminate(std::string_view piece) {
    // The cast is valid only for views into a writable buffer with at least one more byte after
    // the view; a view of a string literal must not be passed.
    char* p = const_cast<char*>(piece.data());
    p[piece.size()] = '\0';
    return p;
}

// Writes a new file holding one formatted pair (the target did not exist). A file that could not
// be written completely is removed again. Nothing when another writer created the file meanwhile.
std::optional<int> CreateWithPair(const char* szFile, std::string_view format, std::string_view key,
                                  std::string_view value) {
    // O_EXCL joins the existence test and the creation in one step, so a file made by another
    // writer is never overwritten here. The empty result tells the caller to fall back to
    // rewriting that file.
    const int fd = open(szFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return std::nullopt;
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    vexo::kv::Stream out = vexo::kv::Stream::FromFd(fd, "w");
    if (!out) {
        unlink(szFile);
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    // The order matters: fflush hands the buffered bytes to the kernel, and only then can fsync
    // push them to storage. A failed step skips the ones after it.
    const bool written = vexo::kv::WritePair(out.get(), format, key, value) &&
                         std::fflush(out.get()) == 0 && fsync(fileno(out.get())) == 0;
    // Closing stands outside the chain above so that it also happens after a failed write, and its
    // own result still counts towards success.
    const bool closed = out.Close();
    if (!written || !closed) {
        unlink(szFile);
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 1;
}

// One line of VLIBCFileSetKeys: drops the line when its key is to be removed, replaces it when its
// key is to be set, else copies it. Handled keys leave their hash, so a later line with the same
// key is copied unchanged. Returns 1 when the line was replaced or dropped, 0 when copied, -1 on
// failure.
int VLIBILineKeyMoveHash2File(FILE* out, std::string_view line, VLIBSZHASH* pHashSet,
                              VLIBSZHASH* pHashRemove, std::string_view format, std::string& key) {
    const std::string_view trimmed = vexo::kv::TrimSpace(line);
    std::string_view keyText;
    // Here the comment test runs on the trimmed line, so an indented ";" or "#" also marks a
    // comment, while IsComment looks at the first column only. A line without "=" offers its whole
    // trimmed text as the key; one that starts with "=" offers none and is copied.
    if (!trimmed.empty() && trimmed.front() != ';' && trimmed.front() != '#') {
        keyText = vexo::kv::TrimSpace(trimmed.substr(0, trimmed.find('=')));
    }
    if (!keyText.empty()) {
        // The view has no terminating NUL, which the hash calls need. The caller's string is
        // reused from line to line to save allocations.
        key.assign(keyText);
        // Removal is tested before setting. A key in both hashes loses its first line here, but
        // its set entry stays and is written at the next line with that key or appended at the
        // end.
        if (pHashRemove && VLIBCSzHashGetValue(pHashRemove, key.c_str())) {
            if (!VLIBCSzHashRemoveKey(pHashRemove, key.c_str())) {
                VLOG_ERR("VLIBCSzHashRemoveKey() szKey=%s", key.c_str());
                return -1;
            }
            return 1;
        }
        if (const char* value = VLIBCSzHashGetValue(pHashSet, key.c_str())) {
            // The pair is written before its entry is removed, so the value pointer is not used
            // after the removal. The trimmed key is written, whereas VLIBCFileSetKeyValue keeps
            // the blanks around the key text.
            if (!vexo::kv::WritePair(out, format, key, value)) {
                VLIBC_ERR_SET(ERR_WRITE_FAILED);
                return -1;
            }
            if (!VLIBCSzHashRemoveKey(pHashSet, key.c_str())) {
                VLOG_ERR("VLIBCSzHashRemoveKey() szKey=%s", key.c_str());
                return -1;
            }
            return 1;
        }
    }
    if (!vexo::kv::WriteAll(out, line)) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

// Appends the keys still left in the set-hash as formatted lines, in slot order, consuming them.
// Returns the number of lines written, -1 on failure.
int AppendRemainingKeys(FILE* out, VLIBSZHASH* pHashSet, std::string_view format,
                        bool needNewline) {
    // Leaving this early also skips the extra newline, so an input without a final "\n" stays that
    // way when there is nothing to append.
    if (pHashSet->nItem <= 0) return 0;
    vexo::SzList keys(VLIBCSzListAlloc(1024));
    // The keys are collected into a separate list first because the loop below removes entries
    // from the hash while it runs.
    if (!keys || VLIBCSzHashEnumKey(pHashSet, keys.addr()) < 0) {
        VLOG_ERR("VLIBCSzHashEnumKey() failed!");
        return -1;
    }
    // Without this, appending b=2 to a copied last line a=1 that has no newline would give the
    // single line a=1b=2.
    if (needNewline && !vexo::kv::WriteAll(out, "\n")) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    int appended = 0;
    for (int i = 0; i < keys->nItem; ++i) {
        const char* key = VLIBCSzListGet(keys.get(), i);
        const char* value = key ? VLIBCSzHashGetValue(pHashSet, key) : nullptr;
        if (!value) continue;
        if (!vexo::kv::WritePair(out, format, key, value)) {
            VLIBC_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
        VLIBCSzHashRemoveKey(pHashSet, key);
        ++appended;
    }
    return appended;
}

}  // namespace

int VLIBCFileCheckFormat(const char* szFormat) {
    // Null is accepted because FormatOrDefault later puts the default format in its place.
    if (!szFormat) return 1;
    const std::string_view format(szFormat);
    size_t pos = 0;
    // Each search starts behind the previous hit, so the four parts must appear in this order,
    // with other text allowed between them. For %s=%s and a newline the hits are at 0, 2, 3 and 5.
    // With the newline before the second %s, the last search finds nothing and the format is
    // refused.
    for (std::string_view part : {"%s", "=", "%s", "\n"}) {
        pos = format.find(part, pos);
        if (pos == std::string_view::npos) {
            VLIBC_ERR_SET(ERR_BAD_FORMAT);
            return 0;
        }
        pos += part.size();
    }
    return 1;
}

// Returns the value's length plus one, 0 when the key is absent or its value is empty, and -1 on
// failure. A null szValue with cbValue 0 asks for the needed size only. Bit 0 of flags makes the
// last matching line decide instead of the first.
int VLIBCFileGetKeyValue(const char* szFile, const char* szKey, char* szValue, int cbValue,
                         int flags) {
    if (!szFile || !szKey || flags < 0 || (!szValue && cbValue != 0)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::string_view key(szKey);
    const bool lastMatchDecides = (flags & 1) != 0;
    long long needed = 0;  // value length + 1 of the deciding line, 0 when absent
    const int read = vexo::kv::ReadFileLines(szFile, [&](LineReader& reader) {
        const auto parts = LineHoldingKey(reader.line(), key);
        if (!parts) return LineStep::kNext;
        const std::string_view value = vexo::kv::TrimSpace(parts->rest);
        // For port=8080 this gives 5, four characters and the NUL. An empty value resets it to 0,
        // so under the last-match flag a later "port=" cancels an earlier port=8080.
        needed = value.empty() ? 0 : static_cast<long long>(value.size()) + 1;
        // Only a positive return vouches for szValue: under the last-match flag an earlier value
        // can remain in it after a later line turned out empty or too long.
        if (szValue && needed != 0 && needed <= cbValue) {
            std::memcpy(szValue, value.data(), value.size());
            szValue[value.size()] = '\0';
        }
        return lastMatchDecides ? LineStep::kNext : LineStep::kStop;
    });
    if (read < 0) return -1;
    if (szValue && needed > cbValue) {
        VLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (needed == 0) {
        VLIBC_ERR_SET(ERR_KEY_NOT_FOUND);
        return 0;
    }
    return static_cast<int>(needed);
}

// Gives the key exactly one line: the first matching line is replaced, later ones are left out,
// and a missing key is appended. Setting a to 9 in the lines a=1, b=2, a=3 leaves a=9, b=2.
// Returns 1 on success and -1 on failure.
int VLIBCFileSetKeyValue(const char* szFile, const char* szKey, const char* szValue,
                         const char* szFormat) {
    if (!szFile || !szKey || !szValue) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!VLIBCFileCheckFormat(szFormat)) return -1;
    const std::string_view format = FormatOrDefault(szFormat);
    const std::string_view key(szKey);
    const std::string_view value(szValue);

    vexo::kv::Stream in = vexo::kv::Stream::Open(szFile, "re");
    if (!in && errno == ENOENT) {
        // A result of 1 or -1 is final. An empty one means the file has appeared since the failed
        // open, so it is opened again and rewritten like any existing file.
        if (auto created = CreateWithPair(szFile, format, key, value)) return *created;
        in = vexo::kv::Stream::Open(szFile, "re");  // created by someone else meanwhile
    }
    if (!in) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    struct stat st {};
    // The owner, group and mode are taken from the stream being read, and Commit receives them for
    // the rewritten file.
    if (!vexo::kv::StatRewriteTarget(in.get(), &st)) return -1;
    TempRewrite rewrite;
    if (!rewrite.Create(szFile)) return -1;
    FILE* out = rewrite.out();

    LineReader reader(in.get());
    bool replaced = false;
    while (reader.Next()) {
        const std::string_view line = reader.line();
        const auto parts = LineHoldingKey(line, key);
        bool ok = true;
        // A matching line after the first replacement takes neither branch, so nothing is written
        // for it and the duplicate disappears.
        if (!parts) {
            ok = vexo::kv::WriteAll(out, line);
        } else if (!replaced) {
            // The key text keeps its letters and any blanks before "=".
            ok = vexo::kv::WritePair(out, format, parts->keyText, value);
            replaced = true;
        }
        if (!ok) {
            VLIBC_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
    }
    // Next ends the loop on a read failure as well as at the end of the file. Without this test, a
    // partly read file would be committed as if complete.
    if (reader.failed()) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (!replaced) {
        // The sawLine test keeps an empty file from gaining a blank first line.
        const bool newlineFirst = reader.sawLine() && !reader.endsWithNewline();
        if ((newlineFirst && !vexo::kv::WriteAll(out, "\n")) ||
            !vexo::kv::WritePair(out, format, key, value)) {
            VLIBC_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
    }
    if (!rewrite.Commit(OwnershipOf(st), false)) return -1;
    return 1;
}

// Returns 1 when the value equals szExpect without regard to case, 0 when it differs or the lookup
// fails, and iDefault when the key is absent or its value is empty.
int VLIBCFileCheckKeyValue(const char* szFile, const char* szKey, const char* szExpect,
                           int iDefault) {
    if (!szExpect) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    // Holds values of up to 511 bytes. A longer one makes the lookup fail, which gives 0 and not
    // iDefault.
    char value[512];
    const int found = VLIBCFileGetKeyValue(szFile, szKey, value, sizeof value, 0);
    if (found < 0) {
        VLOG(LOG_DEBUG, "VLIBCFileGetKeyValue(%s) failed " VLIBC_ERR_FMT, szKey ? szKey : "(null)",
             VLIBC_ERR_ARGS);
        return 0;
    }
    if (found == 0) return iDefault;
    return strcasecmp(value, szExpect) == 0 ? 1 : 0;
}

// Adds the file's pairs to the caller's existing hash, limited to pKeyList unless that is null or
// empty. The result is the hash's total item count, so entries it held before the call are
// included.
int VLIBCFileGetKeys(const char* szFile, const VLIBSZLIST* pKeyList, VLIBSZHASH** ppHash,
                     const char* szSep) {
    if (!szFile || !ppHash || !*ppHash) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The separator is a set of characters, not a string: with ":=" a line is split at whichever
    // of the two comes first after the key has begun.
    const std::string_view sep = szSep && *szSep ? szSep : "=";
    vexo::SzList wanted;
    if (pKeyList && pKeyList->nItem > 0) {
        wanted = vexo::SzList(VLIBCSzListAlloc(512));
        if (!wanted) return -1;
        // The search works on its own list because found keys are taken out of it, and the
        // caller's list must stay as it is.
        if (!VLIBCSzListOr(wanted.addr(), pKeyList, 0)) {
            VLOG_ERR("VLIBCSzListOr() failed!! vexoerr=[0x%04X]", VLIBCErrGet());
            return -1;
        }
    }
    const bool useList = wanted && wanted->nItem > 0;

    const int read = vexo::kv::ReadFileLines(szFile, [&](LineReader& reader) {
        const std::string_view line = reader.line();
        if (vexo::kv::IsComment(line)) return LineStep::kNext;
        // Leading separators are skipped: in ==port=80 the key starts at 2 and ends at 6, which
        // leaves 80 as the value. A line with no separator after its key text is ignored.
        const auto start = line.find_first_not_of(sep);
        if (start == std::string_view::npos) return LineStep::kNext;
        const auto end = line.find_first_of(sep, start);
        if (end == std::string_view::npos) return LineStep::kNext;
        const std::string_view keyText = vexo::kv::TrimSpace(line.substr(start, end - start));
        if (keyText.empty()) return LineStep::kNext;
        const std::string_view valueText = vexo::kv::TrimSpace(line.substr(end + 1));
        // The NUL lands at or before the separator at end, so the value text, which starts behind
        // it, stays intact.
        const char* key = Terminate(keyText);
        int index = -1;
        if (useList) {
            index = VLIBCSzListFind(wanted.get(), key);
            if (index < 0) return LineStep::kNext;
        }
        if (VLIBCSzHashSetValue(ppHash, key, Terminate(valueText)) < 0) return LineStep::kFail;
        if (useList) {
            // Once found, a key no longer matches later lines unless the list names it again. When
            // the list runs empty, the rest of the file need not be read.
            VLIBCSzListRemove(wanted.get(), index);
            if (wanted->nItem == 0) return LineStep::kStop;
        }
        return LineStep::kNext;
    });
    return read < 0 ? -1 : (*ppHash)->nItem;
}

// Loads each non-comment line through SetLinePair, with one scratch list reused for all lines.
// Like VLIBCFileGetKeys, it returns the hash's total item count, not the number of lines read.
int VLIBCFileGetPair(const char* szFile, VLIBSZHASH** ppHash) {
    if (!szFile || !ppHash || !*ppHash) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    vexo::SzList pair(VLIBCSzListAlloc(512));
    if (!pair) return -1;
    const int read = vexo::kv::ReadFileLines(szFile, [&](LineReader& reader) {
        if (vexo::kv::IsComment(reader.line())) return LineStep::kNext;
        return vexo::kv::SetLinePair(reader.data(), pair.addr(), ppHash) ? LineStep::kNext
                                                                         : LineStep::kFail;
    });
    return read < 0 ? -1 : (*ppHash)->nItem;
}

// Applies removals and settings in one pass and returns the number of lines replaced, dropped or
// appended. With a=1 and b=2 in the file, setting a to 9 and c to 3 and removing b leaves a=9, c=3
// and returns 3. Both hashes are consumed along the way, so after a failure they may already lack
// some entries; pHashRemove may be null.
int VLIBCFileSetKeys(const char* szFile, VLIBSZHASH* pHashSet, VLIBSZHASH* pHashRemove,
                     const char* szFormat) {
    if (!szFile || !pHashSet) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!VLIBCFileCheckFormat(szFormat)) return -1;
    const std::string_view format = FormatOrDefault(szFormat);

    // A missing file is rewritten from empty; the new file gets 0644 and the caller's identity.
    Ownership own{geteuid(), getegid(), 0644};
    vexo::kv::Stream in = vexo::kv::Stream::Open(szFile, "re");
    if (!in) {
        // Only a missing file counts as empty input. Any other open error must end the call, or
        // existing contents would be replaced by just the new keys.
        if (errno != ENOENT) {
            VLIBC_ERR_SET(ERR_OPEN_FAILED);
            return -1;
        }
    } else {
        struct stat st {};
        if (!vexo::kv::StatRewriteTarget(in.get(), &st)) return -1;
        own = OwnershipOf(st);
    }
    TempRewrite rewrite;
    if (!rewrite.Create(szFile)) return -1;
    FILE* out = rewrite.out();

    int count = 0;
    bool needNewline = false;
    if (in) {
        LineReader reader(in.get());
        std::string key;
        const int read = vexo::kv::ReadLines(reader, [&](LineReader& r) {
            const int moved =
                VLIBILineKeyMoveHash2File(out, r.line(), pHashSet, pHashRemove, format, key);
            if (moved < 0) {
                VLOG_ERR("VLIBILineKeyMoveHash2File() failed! szBuf=%s, szFormat=%.*s", r.data(),
                         static_cast<int>(format.size()), format.data());
                return LineStep::kFail;
            }
            count += moved;
            return LineStep::kNext;
        });
        // Leaving here, before Commit, keeps a partial copy from being put in place.
        if (read < 0) return -1;
        needNewline = reader.sawLine() && !reader.endsWithNewline();
    }
    const int appended = AppendRemainingKeys(out, pHashSet, format, needNewline);
    if (appended < 0) return -1;
    count += appended;

    if (!rewrite.Commit(own, false)) {
        if (VLIBCErrGet() == ERR_RENAME_FAILED) {
            VLOG_ERR("file set keys rename fail %d [%m]", errno);
        }
        return -1;
    }
    return count;
}

// Replaces the whole contents: opening for writing truncates the file, so keys that are not in
// pHash do not survive. The hash is const and is not used up, unlike in VLIBCFileSetKeys.
int VLIBCFileSetPair(const char* szFile, const VLIBSZHASH* pHash, const char* szFormat) {
    if (!szFile || !pHash) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Checked before the file is truncated, so a bad format leaves the file alone.
    if (!VLIBCFileCheckFormat(szFormat)) return -1;
    vexo::kv::Stream out = vexo::kv::Stream::Open(szFile, "we");
    if (!out) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    int result = VLIBCHashFileHash2File(out.get(), nullptr, pHash, szFormat);
    const bool synced = std::fflush(out.get()) == 0 && fsync(fileno(out.get())) == 0;
    const bool closed = out.Close();
    // A flush, sync or close error is reported only when the hash was written successfully, so an
    // earlier failure keeps its own result and error code.
    if (result == 0 && (!synced || !closed)) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        result = -1;
    }
    return result;
}
