// Version records of the running system and of the release, the upgrade gate between them, the
// analysis of a normal update run with its space checks, and the mount of the system disk's root
// partition that the network install uses.
#pragma once

#include <cstdint>

// Codes of the analysis (written to the readers' and the gate's error variable, returned by
// UPDTUpgradeAnalyze; they become the exit status of the update run).
inline constexpr int UPDT_ERR_ROOT_MOUNT = 5;        // system disk's root partition not mounted
inline constexpr int UPDT_ERR_SYS_VERSION = 6;       // running VERSION unreadable or invalid
inline constexpr int UPDT_ERR_PATCH_VERSION = 7;     // release VERSION unusable or invalid
inline constexpr int UPDT_ERR_SYS_UNIQUE = 8;        // running model identifier missing
inline constexpr int UPDT_ERR_PATCH_UNIQUE = 9;      // release model identifier missing
inline constexpr int UPDT_ERR_BUILD_NOT_NEWER = 10;  // release build not newer than the running one
inline constexpr int UPDT_ERR_MODEL_MISMATCH = 12;   // release built for another model
inline constexpr int UPDT_ERR_MAJOR = 13;            // a major version of 1 or less
inline constexpr int UPDT_ERR_SPACE = 16;            // not enough space
inline constexpr int UPDT_ERR_TOO_OLD = 20;          // running release below the minimum build

// Files of the running system, under its root.
inline constexpr const char* UPDT_SYS_VERSION_FILE = "/etc.defaults/VERSION";
inline constexpr const char* UPDT_SYS_MODEL_FILE = "/etc.defaults/vexoinfo.conf";
// Version record of a release, inside its directory.
inline constexpr const char* UPDT_PATCH_VERSION_NAME = "VERSION";
// Where the system disk's root partition is mounted during a network install.
inline constexpr const char* UPDT_ROOT_MOUNT_POINT = "/tmpRoot";

// Text fields hold at most this many characters (the arrays add the terminating NUL).
inline constexpr int UPDT_UNIQUE_MAX = 128;
inline constexpr int UPDT_PRODUCT_VERSION_MAX = 32;
inline constexpr int UPDT_OS_NAME_MAX = 8;

// The running system's version record.
struct UPDT_SYS_INFO {
    int32_t major;
    int32_t minor;
    int32_t versionCode;  // major * 100 + minor % 100
    int32_t buildnumber;
    int32_t buildphase;
    char productversion[UPDT_PRODUCT_VERSION_MAX + 1];  // empty when the key is missing
    char unique[UPDT_UNIQUE_MAX + 1];                   // model identifier
    char osName[UPDT_OS_NAME_MAX + 1];                  // "ZEM" when the key is missing
};

// The release's version record; the sizes are in KiB.
struct UPDT_PATCH_INFO {
    char unique[UPDT_UNIQUE_MAX + 1];
    char productversion[UPDT_PRODUCT_VERSION_MAX + 1];
    int32_t major;
    int32_t minor;
    int32_t buildphase;
    int32_t buildnumber;
    int32_t versionCode;               // major * 100 + minor % 100
    int64_t extractsize;               // extracted root file system archive
    int64_t packageextractsize;        // packages that come with the release
    int64_t indexdbextractsize;        // index database
    int64_t vexohdpackimgextractsize;  // disk image pack
};

// Reads the running system's record under szRoot ("/" for the running system). 0, or -1 with
// *pErr set to 6 or 8. Null arguments: -1, *pErr untouched.
[[nodiscard]] int UPDTSysInfoGet(const char* szRoot, UPDT_SYS_INFO* pInfo, int* pErr);
// Reads the release's record from the file "VERSION" of szDir. 0, or -1 with *pErr set to 7 or 9.
[[nodiscard]] int UPDTPatchInfoGet(const char* szDir, UPDT_PATCH_INFO* pInfo, int* pErr);
// A release's version record must be a regular, owner-readable, non-empty file.
[[nodiscard]] bool UPDTIsRecordFile(const char* szPath);
// The upgrade gate: real majors, minimum running build (not in a network install), newer build
// (or equal with isNetworkInstall or isAllowSame). Writes the version line to the update log.
// 0, or -1 with *pErr set to 13, 20 or 10.
[[nodiscard]] int UPDTVersionGate(const UPDT_SYS_INFO* pSys, const UPDT_PATCH_INFO* pPatch,
                                  int isNetworkInstall, int isAllowSame, int* pErr);
// The analysis of a normal update run on the update directory of the run settings. 0 or an
// analysis code; *pPatch stays filled with the release's record for the payload staging.
[[nodiscard]] int UPDTUpgradeAnalyze(int isNetworkInstall, UPDT_PATCH_INFO* pPatch);
// The model check of a small update: the release in szUpdateDir is built for this model. 0 or -1.
[[nodiscard]] int UPDTSmallUpdateCheck(const char* szUpdateDir);

// 1 when the system partition can hold the extracted root file system of llExtractKiB KiB plus
// 10 MiB, 0 otherwise (also on any error, and for a size to which the 10 MiB cannot be added).
[[nodiscard]] int UPDTSystemPartitionCheck(int64_t llExtractKiB);
// 1 when a system partition of ullSectors sectors will be grown on the new release's layout.
[[nodiscard]] int UPDTSystemPartitionResizable(uint64_t ullSectors);
// 0 when an internal volume has more than twice llPackageKiB KiB available (or every volume is
// external), -1 otherwise, and always for a size whose double is beyond the 64-bit range; the
// refusal's explanation goes to the message file.
[[nodiscard]] int CheckPackageSize(int64_t llPackageKiB);

// Mounts the device at "/tmpRoot" (creating the folder). 0, also when the device is already
// mounted there, or the exit code of the failing command.
[[nodiscard]] int UPDTRootMount(const char* szDevice);
// Unmounts the mount point (forced in a network install, recursive otherwise); the exit code of
// the unmount command.
int UPDTUmount(const char* szMountPoint);
