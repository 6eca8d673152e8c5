// Byte-oriented string operations (POSIX locale) and the Unicode operations on ICU.
#pragma once

#include <cstdint>

#include "core/szlist.h"

using VLIBC_UCHAR = char16_t;  // one UTF-16 code unit

int VLIBCStrTrimSpace(char* szSrc, char* szDst);
int VLIBCStrTrim(char* szSrc, char* szDst, const char* szChars);
int VLIBCStrTok(const char* szStr, const char* szDelims, VLIBSZLIST** ppList);
int VLIBCStrSep(const char* szStr, const char* szDelims, VLIBSZLIST** ppList);
int VLIBCStrSepPair(const char* szStr, VLIBSZLIST** ppList);
char* VLIBCStrTokNonEmpty(char** ppCursor, const char* szDelims);
int VLIBCStrReplace(char* szStr, const char* szOld, const char* szNew, char* szDst, int cbMax);
char* VLIBCStrCaseLower(char* szSrc, char* szDst, int cbDst);

int VLIBCUnicodeUtf8StrUpper(const char* szSrc, char* szDst, int cbDst);
int VLIBCUnicodeUtf16StrUpper(const VLIBC_UCHAR* pwszSrc, VLIBC_UCHAR** ppwszDst, int cchDst);
int VLIBCUnicodeUtf8StrCaseCmp(const char* szA, const char* szB);
// The shared root-locale collator (an ICU UCollator*), opened on first use; absent on failure.
void* VLIBCUnicodeOpenCollator();
