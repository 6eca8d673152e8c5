// Byte-oriented string operations (POSIX locale) and the Unicode operations on ICU.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/szlist.h"

using VLIBC_UCHAR = char16_t;  // one UTF-16 code unit

// Trimming. The result goes to szDst, or stays in place when szDst is absent or equal to szSrc;
// a destination that starts inside the source (after its first byte) is refused.
// VLIBCStrTrimSpace trims " \t\n\r" and then drops one pair of enclosing double quotes;
// VLIBCStrTrim trims the characters of szChars (" \t\n\r" when absent) and nothing else.
// Both return the result length, -1 on error (ERR_BAD_PARAMETERS).
int VLIBCStrTrimSpace(char* szSrc, char* szDst);
int VLIBCStrTrim(char* szSrc, char* szDst, const char* szChars);

// Splitting into a list. VLIBCStrTok appends the non-empty pieces, VLIBCStrSep every piece
// (adjacent delimiters give empty items). Both return the number of pieces appended, -1 on error.
int VLIBCStrTok(const char* szStr, const char* szDelims, VLIBSZLIST** ppList);
int VLIBCStrSep(const char* szStr, const char* szDelims, VLIBSZLIST** ppList);
// "key = value": appends the trimmed key and the trimmed value; 0, or -1 when the key is empty
// or there is no "=" (ERR_BAD_PARAMETERS).
int VLIBCStrSepPair(const char* szStr, VLIBSZLIST** ppList);
// strsep() that skips empty pieces: the next non-empty piece, absent when none is left.
char* VLIBCStrTokNonEmpty(char** ppCursor, const char* szDelims);
// Replaces the first szOld by szNew, into szDst or in place when szDst is absent; the result and
// its NUL must fit cbMax bytes (ERR_BUFFER_TOO_SMALL). 1 when replaced, 0 when szOld does not
// occur (the destination is then not written), -1 on error.
int VLIBCStrReplace(char* szStr, const char* szOld, const char* szNew, char* szDst, int cbMax);
// Lower-cases A-Z into szDst (cbDst bytes must hold the string and its NUL) or in place when
// szDst is absent. Returns the result, absent on error.
char* VLIBCStrCaseLower(char* szSrc, char* szDst, int cbDst);

// Upper-cases UTF-8 text with the Unicode root-locale rules. Returns the byte length of the
// upper-cased text; cbDst 0 only asks for that length; a result that does not fit leaves "" in
// szDst and still returns the full length. -1 on error (ERR_UNICODE for invalid UTF-8).
int VLIBCUnicodeUtf8StrUpper(const char* szSrc, char* szDst, int cbDst);
// Upper-cases UTF-16 text into the caller's malloc'd buffer of cchDst units, growing it (the new
// pointer is stored through ppwszDst) when the result does not fit. Returns the length in units.
int VLIBCUnicodeUtf16StrUpper(const VLIBC_UCHAR* pwszSrc, VLIBC_UCHAR** ppwszDst, int cchDst);
// Case-insensitive order of two UTF-8 strings: the root collator on their upper-cased forms.
// -1, 0 or 1; -2 on any error.
int VLIBCUnicodeUtf8StrCaseCmp(const char* szA, const char* szB);
// The shared root-locale collator (an ICU UCollator*), opened on first use and never closed;
// absent on failure (ERR_OPEN_FAILED).
void* VLIBCUnicodeOpenCollator();

// Building blocks of the case-insensitive comparison, for callers that compare one string with
// many (sorted lists, unions). They leave the error slot alone.
namespace vexo::unicode {

enum class Status { kOk, kInvalid, kNoMemory, kNoCollator };

// Root-locale upper-cased UTF-16 form of UTF-8 text (kInvalid for ill-formed UTF-8).
[[nodiscard]] Status UpperUtf16(std::string_view utf8, std::u16string& out) noexcept;
// The collator's verdict on two upper-cased forms: -1, 0, 1, or -2 without a collator.
[[nodiscard]] int CollateUpper(std::u16string_view a, std::u16string_view b) noexcept;
// Sort key of an upper-cased form: comparing two keys as unsigned bytes gives the collator's
// verdict, so equal keys mean equal strings. The key never contains a NUL byte.
[[nodiscard]] Status SortKeyUpper(std::u16string_view upper, std::string& key) noexcept;

}  // namespace vexo::unicode
