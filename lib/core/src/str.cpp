// Byte-oriented string operations: trimming, splitting into lists, key=value splitting, single
// replacement and ASCII lower-casing. They work on NUL-terminated bytes in the POSIX locale.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/errslot.h"
#include "core/str.h"

namespace {

// Public trims and splits are thin wrappers: they choose a character set and a flag, and TrimInto
// or SplitInto does the work. Most failures set the error slot before returning -1 or null.
// SplitInto and VLIBCStrSepPair cut a private copy, leaving the caller's text intact, and pass the
// list by address because a push can replace its block.
constexpr const char* kBlanks = " \t\n\r";

// Memory from strdup and malloc must be released with free, not delete.
struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};
using MallocStr = std::unique_ptr<char, FreeDeleter>;

// Shared by both trimming operations; isQuoted adds the rule of one enclosing quote pair.
int TrimInto(char* szSrc, char* szDst, std::string_view set, bool isQuoted) {
    if (!szSrc) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    size_t len = std::strlen(szSrc);
    if (!szDst) szDst = szSrc;
    // A destination inside the text, past its first byte, is refused. One at or before the source
    // is accepted, and memmove handles the overlap.
    if (szDst > szSrc && szDst < szSrc + len) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    auto inSet = [&](char c) { return set.find(c) != std::string_view::npos; };
    size_t first = 0;
    while (first < len && inSet(szSrc[first])) ++first;
    // Empty or fully trimmed text ends here, so len - 1 below cannot wrap.
    if (first == len) {
        szDst[0] = '\0';
        return 0;
    }
    size_t last = len - 1;
    while (last > first && inSet(szSrc[last])) --last;
    // Requiring last > first means a lone quote is kept. Blanks inside the quotes survive: for `
    // "a b" `, first and last go from 2 and 6 to 3 and 5, keeping 3 bytes.
    if (isQuoted && last > first && szSrc[first] == '"' && szSrc[last] == '"') {
        ++first;
        --last;
    }
    size_t kept = last + 1 - first;  // 0 when the text was exactly two quotes
    std::memmove(szDst, szSrc + first, kept);
    szDst[kept] = '\0';
    return static_cast<int>(kept);
}

// Splits a copy of szStr at every delimiter character and appends the pieces (the empty ones
// only when isKeepEmpty). Returns the number appended, -1 on error.
int SplitInto(const char* szStr, const char* szDelims, VLIBSZLIST** ppList, bool isKeepEmpty) {
    if (!szStr || !szDelims || !ppList || !*ppList) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    MallocStr copy(strdup(szStr));
    if (!copy) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    int count = 0;
    char* cursor = copy.get();
    // strsep clears the cursor after the last piece, which ends the loop. Splitting "a,,b" at
    // commas appends 3 pieces with isKeepEmpty and 2 without.
    while (cursor) {
        char* piece = strsep(&cursor, szDelims);
        if (!isKeepEmpty && *piece == '\0') continue;
        // The push stores its own copy, so the pieces may die with the buffer. After a failure,
        // pieces already pushed stay in the list.
        if (VLIBCSzListPush(ppList, piece) < 0) return -1;
        ++count;
    }
    return count;
}

}  // namespace

int VLIBCStrTrimSpace(char* szSrc, char* szDst) {
    return TrimInto(szSrc, szDst, kBlanks, true);
}

int VLIBCStrTrim(char* szSrc, char* szDst, const char* szChars) {
    return TrimInto(szSrc, szDst, szChars ? szChars : kBlanks, false);
}

int VLIBCStrTok(const char* szStr, const char* szDelims, VLIBSZLIST** ppList) {
    return SplitInto(szStr, szDelims, ppList, false);
}

int VLIBCStrSep(const char* szStr, const char* szDelims, VLIBSZLIST** ppList) {
    return SplitInto(szStr, szDelims, ppList, true);
}

int VLIBCStrSepPair(const char* szStr, VLIBSZLIST** ppList) {
    if (!szStr || !ppList || !*ppList) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    MallocStr copy(strdup(szStr));
    if (!copy) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    char* key = copy.get();
    // Only the first '=' separates: "a = b=c" gives "a" and "b=c".
    char* eq = std::strchr(key, '=');
    if (!eq) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    *eq = '\0';
    char* value = eq + 1;
    // The key is checked before any push, so an empty one leaves the list unchanged. An empty
    // value is accepted.
    if (VLIBCStrTrimSpace(key, nullptr) <= 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (VLIBCSzListPush(ppList, key) < 0) return -1;
    VLIBCStrTrimSpace(value, nullptr);
    if (VLIBCSzListPush(ppList, value) < 0) return -1;
    return 0;
}

// Cuts the caller's buffer in place and returns a pointer into it. Null with no error set means
// the text is used up.
char* VLIBCStrTokNonEmpty(char** ppCursor, const char* szDelims) {
    if (!ppCursor || !szDelims) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    while (*ppCursor) {
        char* piece = strsep(ppCursor, szDelims);
        if (*piece != '\0') return piece;
    }
    return nullptr;
}

int VLIBCStrReplace(char* szStr, const char* szOld, const char* szNew, char* szDst, int cbMax) {
    if (!szStr || !szOld || !szNew) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // An empty szOld matches at the start, so szNew is inserted in front. Without a match the
    // destination is not written.
    const char* hit = std::strstr(szStr, szOld);
    if (!hit) return 0;
    size_t len = std::strlen(szStr);
    size_t pos = static_cast<size_t>(hit - szStr);
    size_t lenOld = std::strlen(szOld);
    size_t lenNew = std::strlen(szNew);
    size_t lenResult = len - lenOld + lenNew;
    // cbMax counts the NUL and also applies in place: replacing "-" with "::" in "a-b" gives 3 - 1
    // + 2 = 4 bytes, so cbMax must be at least 5.
    if (cbMax <= 0 || lenResult + 1 > static_cast<size_t>(cbMax)) {
        VLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    // Built aside first: the replacement may come from the string itself, and the destination
    // may overlap the source.
    MallocStr result(static_cast<char*>(std::malloc(lenResult + 1)));
    if (!result) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    std::memcpy(result.get(), szStr, pos);
    std::memcpy(result.get() + pos, szNew, lenNew);
    // The extra byte carries the terminating NUL across.
    std::memcpy(result.get() + pos + lenNew, szStr + pos + lenOld, len - pos - lenOld + 1);
    std::memmove(szDst ? szDst : szStr, result.get(), lenResult + 1);
    return 1;
}

char* VLIBCStrCaseLower(char* szSrc, char* szDst, int cbDst) {
    if (!szSrc) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    size_t len = std::strlen(szSrc);
    // In-place lowering keeps the length, so cbDst matters only with a separate destination.
    if (szDst && (cbDst <= 0 || len + 1 > static_cast<size_t>(cbDst))) {
        VLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return nullptr;
    }
    char* out = szDst ? szDst : szSrc;
    for (size_t i = 0; i <= len; ++i) {
        char c = szSrc[i];
        out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}
