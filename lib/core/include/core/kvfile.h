// Key-value and section files: key=value lines, optionally under [section] headers, with
// comment lines in column 0. Rewrites go through a temporary file beside the target and a rename,
// so a reader sees the old or the new content and a failed rewrite leaves the old file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/szlist.h"

// Single keys.
int VLIBCFileGetKeyValue(const char* szFile, const char* szKey, char* szValue, int cbValue,
                         int flags);
int VLIBCFileSetKeyValue(const char* szFile, const char* szKey, const char* szValue,
                         const char* szFormat);
int VLIBCFileCheckKeyValue(const char* szFile, const char* szKey, const char* szExpect,
                           int iDefault);
// 1 when the pair format is acceptable ("%s", then "=", then "%s", then "\n"; absent is fine).
[[nodiscard]] int VLIBCFileCheckFormat(const char* szFormat);

// Sections.
int VLIBCFileEnumSection(const char* szFile, VLIBSZLIST** ppList);
int VLIBCFileGetSection(const char* szFile, const char* szSection, VLIBSZHASH** ppHash);
int VLIBCFileGetSectionValue(const char* szFile, const char* szSection, const char* szKey,
                             char* szValue, int cbValue);
int VLIBCFileAddSection(const char* szFile, const char* szSection, const VLIBSZHASH* pHash,
                        const char* szFormat);
int VLIBCFileSetSection(const char* szFile, const char* szSection, const char* szNewSection,
                        const VLIBSZHASH* pHash, const char* szFormat);
int VLIBCFileRemoveSection(const char* szFile, const char* szSection);
int VLIBCFileModifySection(const char* szFile, const char* szSection, const char* szNewSection,
                           const VLIBSZHASH* pHash, int writeNew, const char* szFormat);
int VLIBCHashFileHash2File(FILE* stream, const char* szSection, const VLIBSZHASH* pHash,
                           const char* szFormat);

// Many keys.
int VLIBCFileGetKeys(const char* szFile, const VLIBSZLIST* pKeyList, VLIBSZHASH** ppHash,
                     const char* szSep);
int VLIBCFileGetPair(const char* szFile, VLIBSZHASH** ppHash);
int VLIBCFileSetKeys(const char* szFile, VLIBSZHASH* pHashSet, VLIBSZHASH* pHashRemove,
                     const char* szFormat);
int VLIBCFileSetPair(const char* szFile, const VLIBSZHASH* pHash, const char* szFormat);

// File operations.
[[nodiscard]] int VLIBCFileIsRegular(const char* szPath);
[[nodiscard]] int VLIBCFileCheckDir(const char* szPath);
int VLIBCFileEnumDir(const char* szDir, const char* szPattern, VLIBSZLIST** ppList, int flags);
[[nodiscard]] int VLIBCFileLineMatch(const char* szLine, const char* szPattern, int flags);
int VLIBCFileReadLines(const char* szFile, VLIBSZLIST** ppList);
int VLIBCFileTouch(const char* szPath);
int VLIBCErrorLogSet(const char* szPath, const char* szText);

inline constexpr int VLIBC_ENUM_DIR = 0x40;
inline constexpr int VLIBC_ENUM_REG = 0x80;
inline constexpr int VLIBC_MATCH_PREFIX = 0x2;
inline constexpr int VLIBC_MATCH_SUFFIX = 0x4;
inline constexpr int VLIBC_MATCH_UNICODE_CASE = 0x400;

// Named locks: files under "/run/vexosdk/lock/", held per thread with a hold count.
inline constexpr const char* VLIBC_LOCK_DIR = "/run/vexosdk/lock/";
inline constexpr uint32_t VLIBC_LOCK_SH_NB = 5;
inline constexpr uint32_t VLIBC_LOCK_EX_NB = 6;
// Lock bits (request = OR of bits | VLIBC_LOCK_SH_NB or VLIBC_LOCK_EX_NB).
inline constexpr uint32_t VLIBC_LOCK_PW = 0x10;
inline constexpr uint32_t VLIBC_LOCK_GR = 0x20;
inline constexpr uint32_t VLIBC_LOCK_SMB = 0x40;
inline constexpr uint32_t VLIBC_LOCK_RC = 0x80;
inline constexpr uint32_t VLIBC_LOCK_HOST = 0x100;
inline constexpr uint32_t VLIBC_LOCK_EXPORTS = 0x200;
inline constexpr uint32_t VLIBC_LOCK_NW = 0x400;
inline constexpr uint32_t VLIBC_LOCK_VEXOINFO = 0x800;
inline constexpr uint32_t VLIBC_LOCK_APPLE = 0x1000;
inline constexpr uint32_t VLIBC_LOCK_SNMP = 0x2000;
inline constexpr uint32_t VLIBC_LOCK_WIN = 0x4000;
inline constexpr uint32_t VLIBC_LOCK_TAPEBKP = 0x8000;
inline constexpr uint32_t VLIBC_LOCK_CONNECT = 0x10000;
inline constexpr uint32_t VLIBC_LOCK_USBIDMAP = 0x20000;
inline constexpr uint32_t VLIBC_LOCK_DUSERUID = 0x40000;
inline constexpr uint32_t VLIBC_LOCK_DUSERGID = 0x80000;
inline constexpr uint32_t VLIBC_LOCK_FSTAB = 0x100000;
inline constexpr uint32_t VLIBC_LOCK_HOTSWAP = 0x200000;
inline constexpr uint32_t VLIBC_LOCK_SPACE = 0x400000;
inline constexpr uint32_t VLIBC_LOCK_TTYS1 = 0x800000;
inline constexpr uint32_t VLIBC_LOCK_SRVMGR = 0x1000000;
inline constexpr uint32_t VLIBC_LOCK_VEXOMOUNT = 0x2000000;
inline constexpr uint32_t VLIBC_LOCK_LUNBKPTASK = 0x4000000;
inline constexpr uint32_t VLIBC_LOCK_LUNBKP_ENV = 0x8000000;
inline constexpr uint32_t VLIBC_LOCK_PKG = 0x10000000;
inline constexpr uint32_t VLIBC_LOCK_FTP_CURRLOG = 0x20000000;
inline constexpr uint32_t VLIBC_LOCK_SSHD_REFERNCE = 0x40000000;
inline constexpr uint32_t VLIBC_LOCK_SFTP_CURRLOG = 0x80000000;

int VLIBCFileLock(uint32_t request, int timeoutSec);
int VLIBCFileUnlock(uint32_t bits);
int VLIBCFileLockCheckDir();
int VLIBCFileLockTimeByFile(const char* szPath, int isExclusive, int timeoutSec, int* pFd);
int VLIBCFileUnlockByFile(int fd);
// In a forked child: closes this thread's lock streams and clears their holds without unlocking,
// so that the parent keeps its locks (fork flags 0x02 and 0x04).
void VLIBCFileLockForgetInChild();
