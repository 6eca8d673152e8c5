// Unicode operations on ICU: UTF-8 <-> UTF-16 conversion, root-locale upper-casing and the shared
// root-locale collator behind every case-insensitive comparison of the library.
#include <unicode/ucol.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/errslot.h"
#include "core/str.h"

namespace {

// Buffers of VLIBC_UCHAR are handed to ICU as UChar below without conversion, so a different unit
// size would make lengths and offsets wrong. The build stops instead.
static_assert(sizeof(UChar) == sizeof(VLIBC_UCHAR));

// Lets unique_ptr release memory that came from malloc or realloc; the default deleter for arrays
// would use delete[] on it.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using MallocBuf = std::unique_ptr<T[], FreeDeleter>;

// The elements are uninitialised, and the pointer is null when malloc fails, so callers test it
// before use.
template <typename T>
MallocBuf<T> MallocN(size_t n) {
    return MallocBuf<T>(static_cast<T*>(std::malloc(n * sizeof(T))));
}

UCollator* Collator() noexcept {
    // The static is initialised once, even if several threads arrive together, and the collator is
    // never closed because all callers share it. A failed open is remembered as null, so later
    // calls do not try again.
    static UCollator* const coll = [] {
        UErrorCode err = U_ZERO_ERROR;
        UCollator* c = ucol_open("", &err);
        if (U_FAILURE(err)) {
            if (c) ucol_close(c);
            return static_cast<UCollator*>(nullptr);
        }
        return c;
    }();
    return coll;
}

// Text longer than this cannot pass through the int32_t lengths of ICU with its growth factors.
constexpr size_t kMaxBytes = INT32_MAX / 6 - 1;

// UTF-8 to UTF-16 into a caller-owned std::u16string.
vexo::unicode::Status ToUtf16(std::string_view utf8, std::u16string& out) {
    using vexo::unicode::Status;
    // The limit is 357913940 bytes, so the buffer below has at most 2 * 357913941 - 1 = 715827881
    // units and its size still fits int32_t.
    if (utf8.size() > kMaxBytes) return Status::kNoMemory;
    out.resize(2 * (utf8.size() + 1) - 1);
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &len, utf8.data(),
                  static_cast<int32_t>(utf8.size()), &err);
    if (U_FAILURE(err)) return Status::kInvalid;
    // The buffer was sized by a bound, so it is cut to what was written: the 3 bytes of "abc" get
    // 7 units and use 3.
    out.resize(static_cast<size_t>(len));
    return Status::kOk;
}

}  // namespace

namespace vexo::unicode {

// Converts into a local string first and then upper-cases into out. Running out of memory becomes
// kNoMemory, because an exception leaving a noexcept function would end the program. Use out only
// after kOk; it may hold partial text otherwise.
Status UpperUtf16(std::string_view utf8, std::u16string& out) noexcept {
    try {
        std::u16string wide;
        if (Status s = ToUtf16(utf8, wide); s != Status::kOk) return s;
        out.resize(2 * wide.size() + 1);
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode err = U_ZERO_ERROR;
            int32_t len = u_strToUpper(out.data(), static_cast<int32_t>(out.size()), wide.data(),
                                       static_cast<int32_t>(wide.size()), "", &err);
            if (err == U_BUFFER_OVERFLOW_ERROR) {
                // On overflow ICU still returns the full length, so the second attempt has exactly
                // enough room, plus one unit for the terminator.
                out.resize(static_cast<size_t>(len) + 1);
                continue;
            }
            if (U_FAILURE(err)) return Status::kInvalid;
            out.resize(static_cast<size_t>(len));
            return Status::kOk;
        }
        return Status::kInvalid;
    } catch (const std::bad_alloc&) {
        return Status::kNoMemory;
    }
}

// Both texts must already be upper-cased by UpperUtf16; that is what makes the result ignore case,
// as "abc" and "ABC" both arrive as "ABC" and give 0. Test for -2 before reading a negative result
// as "less": it means that there was no comparison.
int CollateUpper(std::u16string_view a, std::u16string_view b) noexcept {
    UCollator* coll = Collator();
    if (!coll) return -2;
    switch (ucol_strcoll(coll, a.data(), static_cast<int32_t>(a.size()), b.data(),
                         static_cast<int32_t>(b.size()))) {
        case UCOL_LESS:
            return -1;
        case UCOL_EQUAL:
            return 0;
        case UCOL_GREATER:
            return 1;
    }
    return -2;
}

// Comparing two such keys byte by byte gives the order of CollateUpper, since both use the same
// collator. As there, the text must be upper-cased beforehand.
Status SortKeyUpper(std::u16string_view upper, std::string& key) noexcept {
    UCollator* coll = Collator();
    if (!coll) return Status::kNoCollator;
    try {
        // A first guess: 3 units start with 28 bytes. If the key is longer, ucol_getSortKey
        // returns the size it needs and the second round uses that.
        key.resize(upper.size() * 4 + 16);
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The length returned counts the key's terminating zero byte.
            int32_t len = ucol_getSortKey(coll, upper.data(), static_cast<int32_t>(upper.size()),
                                          reinterpret_cast<uint8_t*>(key.data()),
                                          static_cast<int32_t>(key.size()));
            if (len <= 0) return Status::kInvalid;
            if (static_cast<size_t>(len) <= key.size()) {
                // Drops the terminating zero, which std::string does not need as part of its
                // content.
                key.resize(static_cast<size_t>(len) - 1);
                return Status::kOk;
            }
            key.resize(static_cast<size_t>(len));
        }
        return Status::kInvalid;
    } catch (const std::bad_alloc&) {
        return Status::kNoMemory;
    }
}

}  // namespace vexo::unicode

// Hands out the shared collator, so callers must not close it. Unlike Collator(), it also records
// a failure in the error slot.
void* VLIBCUnicodeOpenCollator() {
    UCollator* coll = Collator();
    if (!coll) VLIBC_ERR_SET(ERR_OPEN_FAILED);
    return coll;
}

int VLIBCUnicodeUtf16StrUpper(const VLIBC_UCHAR* pwszSrc, VLIBC_UCHAR** ppwszDst, int cchDst) {
    // A null destination is accepted only with size 0. Source and destination must differ, because
    // growing the destination with realloc could free the text still being read.
    if (!pwszSrc || !ppwszDst || cchDst < 0 || (!*ppwszDst && cchDst > 0) || *ppwszDst == pwszSrc) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Two rounds at most: the first one tells the exact length when the buffer is too small.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        int32_t len = u_strToUpper(*ppwszDst, cchDst, pwszSrc, -1, "", &err);
        // The warning does not count as a U_FAILURE, yet it means that the text filled the buffer
        // with no room for the final zero. It therefore takes the same path as an overflow.
        if (err == U_BUFFER_OVERFLOW_ERROR || err == U_STRING_NOT_TERMINATED_WARNING) {
            if (len >= INT32_MAX / 2) break;
            auto* grown = static_cast<VLIBC_UCHAR*>(
                std::realloc(*ppwszDst, (static_cast<size_t>(len) + 1) * sizeof(VLIBC_UCHAR)));
            // After a failed realloc the old block is still valid, and the caller still owns it
            // through *ppwszDst.
            if (!grown) {
                VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
                return -1;
            }
            *ppwszDst = grown;
            cchDst = len + 1;
            continue;
        }
        if (U_FAILURE(err)) break;
        return len;
    }
    VLIBC_ERR_SET(ERR_UNICODE);
    return -1;
}

// Works in its own buffers and writes szDst last, so an error leaves szDst untouched. The result
// is the length in bytes without the final zero, or -1.
int VLIBCUnicodeUtf8StrUpper(const char* szSrc, char* szDst, int cbDst) {
    if (!szSrc || cbDst < 0 || (!szDst && cbDst > 0)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    size_t cbSrc = std::strlen(szSrc);
    if (cbSrc == 0) {
        if (cbDst > 0) szDst[0] = '\0';
        return 0;
    }
    if (cbSrc > kMaxBytes) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }

    // UTF-8 -> UTF-16: never more units than bytes.
    size_t cchWide = 2 * (cbSrc + 1) - 1;
    // The size exceeds the bound on the units by at least one, which leaves room for a final zero.
    // VLIBCUnicodeUtf16StrUpper needs it, because it reads its source up to the zero.
    auto wide = MallocN<UChar>(cchWide);
    if (!wide) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    int32_t lenWide = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8(wide.get(), static_cast<int32_t>(cchWide), &lenWide, szSrc,
                  static_cast<int32_t>(cbSrc), &err);
    if (U_FAILURE(err)) {
        VLIBC_ERR_SET(ERR_UNICODE);
        return -1;
    }

    // Upper-casing may lengthen the text (e.g. U+00DF becomes "SS"); the call grows the buffer.
    size_t cchUpper = 2 * static_cast<size_t>(lenWide) + 1;
    VLIBC_UCHAR* rawUpper = static_cast<VLIBC_UCHAR*>(std::malloc(cchUpper * sizeof(VLIBC_UCHAR)));
    if (!rawUpper) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    int lenUpper = VLIBCUnicodeUtf16StrUpper(wide.get(), &rawUpper, static_cast<int>(cchUpper));
    // Ownership is taken only after the call, which may have moved the block, but before the error
    // check, so that the block is freed on failure too.
    MallocBuf<VLIBC_UCHAR> upper(rawUpper);
    if (lenUpper < 0) return -1;

    // UTF-16 -> UTF-8: at most three bytes per unit; six leaves ample room.
    size_t cbOut = 6 * static_cast<size_t>(lenUpper) + 1;
    auto out = MallocN<char>(cbOut);
    if (!out) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    int32_t lenOut = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(out.get(), static_cast<int32_t>(cbOut), &lenOut, upper.get(), lenUpper, &err);
    if (U_FAILURE(err)) {
        VLIBC_ERR_SET(ERR_UNICODE);
        return -1;
    }

    if (cbDst == 0) return lenOut;
    // A length equal to cbDst is already too long: "ABC" needs 4 bytes, so with cbDst 3 the caller
    // gets an empty string and the result 3.
    if (lenOut >= cbDst) {
        szDst[0] = '\0';
        return lenOut;
    }
    std::memcpy(szDst, out.get(), static_cast<size_t>(lenOut) + 1);
    return lenOut;
}

int VLIBCUnicodeUtf8StrCaseCmp(const char* szA, const char* szB) {
    if (!szA || !szB) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -2;
    }
    // Checked up front because CollateUpper returns -2 without recording an error.
    if (!VLIBCUnicodeOpenCollator()) return -2;
    std::u16string a, b;
    for (auto [text, form] : {std::pair{szA, &a}, std::pair{szB, &b}}) {
        // UpperUtf16 reports through its status alone, so the error slot is filled here.
        switch (vexo::unicode::UpperUtf16(text, *form)) {
            case vexo::unicode::Status::kOk:
                break;
            case vexo::unicode::Status::kNoMemory:
                VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
                return -2;
            default:
                VLIBC_ERR_SET(ERR_UNICODE);
                return -2;
        }
    }
    return vexo::unicode::CollateUpper(a, b);
}
