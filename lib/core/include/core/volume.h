// The machine the system runs on: cached platform flags of the system settings, the volume path
// grammar and the storage daemon's volume table, file-system information of mount points, and a
// recursive directory maker.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/szlist.h"

// ---------------------------------------------------------------------------------------------
// Platform flags. Each reads one key of "/etc.defaults/vexoinfo.conf" and answers 1 or 0; all but
// VLIBCConfKeyIsYes and VLIBCConfSystemdrRunning keep their first answer for the whole process.

inline constexpr const char* VLIBC_CONF_DEFAULTS = "/etc.defaults/vexoinfo.conf";
inline constexpr const char* VLIBC_CONF_CURRENT = "/etc/vexoinfo.conf";

// 1 when the key's value is "yes" ignoring case (values longer than four bytes never are).
[[nodiscard]] int VLIBCConfKeyIsYes(const char* szKey);
[[nodiscard]] int VLIBCConfIsUsbStation();
[[nodiscard]] int VLIBCConfSupportRaid();
[[nodiscard]] int VLIBCConfSupportSas();
[[nodiscard]] int VLIBCConfBlockM2Sata();
[[nodiscard]] int VLIBCConfRootOnIsolatedDisk();
[[nodiscard]] int VLIBCConfSupportDiskCompatibility();
[[nodiscard]] int VLIBCConfSupportDiskStatusDebug();
[[nodiscard]] int VLIBCConfSupportMultipath();
[[nodiscard]] int VLIBCConfSupportVexodriveAbility();
// Exact (case-sensitive) comparisons.
[[nodiscard]] int VLIBCConfIsAliZem();
[[nodiscard]] int VLIBCConfSupportUart2();
[[nodiscard]] int VLIBCConfIsVirtualPlatform();
// Answered by the marker files "/tmp/.dualhead" / "/tmp/.not.dualhead" when one exists, else by
// "support_dual_head" (the matching marker is then created).
[[nodiscard]] int VLIBCConfSupportDualHead();
// The same with "/tmp/.systemdr.running" / "/tmp/.systemdr.not.running" and "runsystemdr" of
// "/etc/vexoinfo.conf"; the marker files are the only cache.
[[nodiscard]] int VLIBCConfSystemdrRunning();

// ---------------------------------------------------------------------------------------------
// Volumes.

// Locations of a volume.
inline constexpr int32_t VOL_LOC_INTERNAL = 0x1;
inline constexpr int32_t VOL_LOC_EUNIT = 0x2;
inline constexpr int32_t VOL_LOC_USB = 0x4;
inline constexpr int32_t VOL_LOC_ESATA = 0x8;
inline constexpr int32_t VOL_LOC_GLUSTER = 0x40;

// Volume table values.
inline constexpr int32_t VOL_STATUS_NORMAL = 1;
inline constexpr int32_t VOL_STATUS_CRASHED = 2;
inline constexpr int32_t VOL_STATUS_NOT_SUPPORT = 3;
inline constexpr int32_t VOL_TASK_NONE = 1;
inline constexpr int32_t VOL_TASK_BUILDING = 2;
inline constexpr int32_t VOL_CNR_CROSS = 0x1;
inline constexpr int32_t VOL_CNR_INTERNAL = 0x2;
inline constexpr int32_t VOL_CNR_EUNIT = 0x4;
inline constexpr int32_t VOL_CNR_OTHER = 0x8;

inline constexpr const char* VOL_TABLE_PATH = "/run/vexostorage/volumetab";
inline constexpr const char* VOL_ATTR_XATTR = "user.vexo.vol.attr";

// A volume path taken apart: "/volume12/share" is number 12 at location 1.
struct VOL_PATH {
    int32_t volNum;
    int32_t location;
};

// 1 and the pair when the path follows the volume grammar, 0 when not, -1 for missing arguments
// (ERR_BAD_PARAMETERS).
int VLIBCVolumePathParse(const char* szPath, VOL_PATH* pVol);

// One row of the volume table.
struct VOL_TABLE_ROW {
    char szDevPath[128];
    char szMountPoint[128];
    int32_t status;    // VOL_STATUS_*
    int32_t task;      // VOL_TASK_*
    int32_t location;  // VOL_LOC_*
    int32_t cnrType;   // VOL_CNR_*
    VOL_TABLE_ROW* pNext;
};

// Answers of a volume table filter.
inline constexpr int VOL_FILTER_TAKE = 0;
inline constexpr int VOL_FILTER_SKIP = 1;
inline constexpr int VOL_FILTER_TAKE_STOP = 2;
inline constexpr int VOL_FILTER_ABORT = 3;

struct VOL_TABLE_FILTER {
    int (*pfnFilter)(const VOL_TABLE_ROW* pRow, void* pCtx);  // VOL_FILTER_*
    void* pCtx;
};

// Reads the volume table into a list in table order (stored through ppRows, absent when empty);
// pFilter may be absent. 0 (also when there is no table), -1 on failure.
int VLIBCVolumeTableEnum(VOL_TABLE_ROW** ppRows, const VOL_TABLE_FILTER* pFilter);
void VLIBCVolumeTableFree(VOL_TABLE_ROW* pRows);

// One volume with its file-system state.
struct VOL_INFO {
    int32_t volNum;
    int32_t location;  // VOL_LOC_*
    int32_t cnrType;   // VOL_CNR_*
    int32_t fsType;    // FS_TYPE_* code, -1 when not mounted
    char szDevPath[32];
    int32_t isMounted;
    char szMountPoint[32];
    uint64_t cbAvail;
    uint64_t cbTotal;
    int32_t isWritable;  // 1 unless crashed, mounted read-only or not mounted
    VOL_INFO* pNext;
};

// includeFlags of VLIBCVolumeMountVolAllEnum.
inline constexpr int VOL_INCLUDE_BRICK = 0x1;
inline constexpr int VOL_INCLUDE_ATTR_HIDDEN = 0x2;

// The volumes whose location is in locationMask (0 means VOL_LOC_INTERNAL): internal and
// expansion-unit volumes first, by volume number, then USB and eSATA volumes in table order.
// Absent when there is none or on failure.
[[nodiscard]] VOL_INFO* VLIBCVolumeMountVolAllEnum(int isFirstOnly, int locationMask,
                                                   int includeFlags);
void VLIBCVolumeInfoListFree(VOL_INFO* pVol);

// The cluster file-system service's answer whether this machine is one of its storage nodes:
// positive yes, zero no, negative unknown. The query belongs to the cluster file-system support;
// until one is installed the answer is 0 (a volume is then never taken for a brick).
using VLIBC_GLUSTER_NODE_QUERY = int (*)();
void VLIBCVolumeSetGlusterNodeQuery(VLIBC_GLUSTER_NODE_QUERY pfn);

// ---------------------------------------------------------------------------------------------
// File systems.

// File-system type codes.
inline constexpr int32_t FS_TYPE_FAT = 0;
inline constexpr int32_t FS_TYPE_EXT3 = 1;
inline constexpr int32_t FS_TYPE_EXT4 = 2;
inline constexpr int32_t FS_TYPE_BTRFS = 3;
inline constexpr int32_t FS_TYPE_NTFS = 5;
inline constexpr int32_t FS_TYPE_SMB = 6;
inline constexpr int32_t FS_TYPE_HFSPLUS = 7;
inline constexpr int32_t FS_TYPE_ISO9660 = 8;
inline constexpr int32_t FS_TYPE_UDF = 9;
inline constexpr int32_t FS_TYPE_GLUSTER = 10;
inline constexpr int32_t FS_TYPE_UBIFS = 11;
inline constexpr int32_t FS_TYPE_GVFS = 12;
inline constexpr int32_t FS_TYPE_AUFS = 13;
inline constexpr int32_t FS_TYPE_NFS = 14;
inline constexpr int32_t FS_TYPE_EXFAT = 18;
inline constexpr int32_t FS_TYPE_HBKPVFS = 20;
inline constexpr int32_t FS_TYPE_DEDUP = 22;

inline constexpr int32_t FS_READ_WRITE = 1;
inline constexpr int32_t FS_READ_ONLY = 2;

// One mounted file system (allocated zero-filled; freed with VLIBCFSInfoFree).
struct FS_INFO {
    char szMountPoint[256];
    char szDevice[256];
    uint64_t cbAvail;  // block size x available blocks
    uint64_t cbTotal;  // block size x blocks
    int32_t readOnly;  // FS_READ_ONLY when the options begin with "ro" or contain "corrupt"
    int32_t fsType;    // FS_TYPE_*
    uint64_t nFreeInodes;
    uint64_t nTotalInodes;
};
static_assert(sizeof(FS_INFO) == 552);

// One FS_INFO per mount point of the list, or an absent entry when it is not mounted (or its
// type is unknown); *prgpFSInfo receives an array of pList->nItem pointers. Returns the number of
// records made, -1 on failure.
int FSInfoGetAll(const VLIBSZLIST* pList, FS_INFO*** prgpFSInfo);
// Frees the records and the pointer array of FSInfoGetAll (nItem entries).
void FSInfoFreeAll(FS_INFO** rgpFSInfo, int nItem);
// 1 with the record, 0 when the mount point is not mounted, -1 on failure.
int VLIBCFSInfoGet(const char* szMountPoint, FS_INFO** ppFSInfo);
void VLIBCFSInfoFree(FS_INFO* pFSInfo);

// Mount point filter of VLIBCFSPathEnum.
inline constexpr int FS_PATH_ANY = 0;
inline constexpr int FS_PATH_RW = 1;
inline constexpr int FS_PATH_RO = 2;
inline constexpr int FS_PATH_RW_OR_RO = 3;

struct FS_PATH_FILTER {
    const char* szPrefix;  // the mount point must begin with it (absent: any)
    int flags;             // FS_PATH_*
};

// Appends the mount points of "/proc/mounts" that pass the filter (absent: all); 0 or -1.
int VLIBCFSPathEnum(const FS_PATH_FILTER* pFilter, VLIBSZLIST** ppList);
// Bytes available to unprivileged users on the file system of the path, 0 on any failure.
[[nodiscard]] uint64_t VLIBCFSGetFSAvailSize(const char* szPath);

// Creates every missing directory of szPath. mode -1 means 0777 under the process's creation
// mask; any other mode is applied exactly. Created directories get uid/gid unless both are -1
// (a single -1 stands for the effective id). A non-directory in the way is replaced when
// isReplaceNonDir is set. *ppszFailAt receives the position in szPath where the walk stopped.
// 0, or -1 (ERR_BAD_PARAMETERS, ERR_OUT_OF_MEMORY, ERR_EXIST, ERR_NOT_DIR, ERR_MKDIR_FAILED).
int VEXOFSMkdirP(const char* szPath, const char** ppszFailAt, int isReplaceNonDir, uid_t uid,
                 gid_t gid, int mode);
