// The boot partition's images: the boot image table, the init, backup, install, verify and restore
// operations on it, the removal of obsolete boot files, the file-system sync with status dumps,
// and the install sequence of the update run (backup, install, verification with retries).
//
// Every operation works in the update directory (the current directory), so that a source name
// alone names the release's file; the boot partition is mounted at "/tmp/bootmnt" between an
// unlock and the next lock of the boot lock.
//
// Every file written to the boot partition or to the backup folder is written under a temporary
// name next to its target and flushed to the device before it is renamed over the target. An
// install or a restore writes all files of its set so first, then renames them into place one
// right after another, removes the files that go, puts the boot partition's checksum file in
// last and flushes the directory. The renames go on to their end when the program is killed
// meanwhile: an interrupted run leaves the partition's old set with its old checksum file, or the
// new set with the new one.
#pragma once

#include <cstdint>
#include <string_view>

// Backup folder of the boot images in the volume.
inline constexpr const char* UPDT_BOOT_BACKUP_DIR = "vexob@ckup";
// The checksum file of a release and of the boot partition.
inline constexpr const char* UPDT_BOOT_CKSUM_NAME = "checksum.vexo";
// The new checksum list of the boot partition, built during an install. Each install removes
// what the name holds and creates the list afresh; an entry found at the name is never written
// through, waited on or taken for the list.
inline constexpr const char* UPDT_BOOT_CKSUM_TMP = "/tmp/checksum.vexo.tmp";
// Suffix of the temporary files ("." + name + suffix) written next to their targets.
inline constexpr const char* UPDT_BOOT_TEMP_SUFFIX = ".updt-tmp";
// Suffix of the second name ("." + name + suffix) an old file keeps through a switch, until the
// new names are on the device.
inline constexpr const char* UPDT_BOOT_OLD_SUFFIX = ".updt-old";
// A temporary file or an old file's second name: a name a run leaves behind only when it is
// interrupted, and which the next run removes.
[[nodiscard]] inline bool UPDTBootIsLeftover(std::string_view name) {
    for (const std::string_view suffix : {UPDT_BOOT_TEMP_SUFFIX, UPDT_BOOT_OLD_SUFFIX}) {
        if (name.size() > suffix.size() + 1 && name.front() == '.' && name.ends_with(suffix))
            return true;
    }
    return false;
}

// Installs in all before a verification failure ends the run.
inline constexpr int UPDT_BOOT_INSTALL_ATTEMPTS = 5;
// Seconds the boot partition stays released between an install and its verification.
inline constexpr int UPDT_BOOT_SETTLE_SECONDS = 5;

// Codes of the install sequence (exit status of the update run).
inline constexpr int UPDT_ERR_BOOT_BACKUP = 15;   // backup of the boot images failed
inline constexpr int UPDT_ERR_BOOT_INSTALL = 16;  // installing the boot images failed
inline constexpr int UPDT_ERR_BOOT_TABLE = 19;    // boot image table could not be prepared
inline constexpr int UPDT_ERR_BOOT_MEDIA = 21;    // boot partition unlock or verification failed

// One row of the boot image table.
struct UPDT_BOOT_FILE {
    const char* name;  // name on the boot partition (backup, restore) and key in the checksum file
    const char* source;  // name in the update directory; the install copies it under this name
    int32_t present;     // 1 when the source exists in the update directory
    int32_t required;    // 1 when the release must carry the source
};

inline constexpr int UPDT_BOOT_TABLE_ROWS = 8;

// The boot image table; the run works on a copy filled by VEXOBootInitPatch.
inline constexpr UPDT_BOOT_FILE UPDTBootTable[UPDT_BOOT_TABLE_ROWS] = {
    {"zImage", "zImage", 0, 1},     {"rd.gz", "rd.gz", 0, 1},
    {"vendor", "vender", 0, 0},     {"grub_cksum.vexo", "grub_cksum.vexo", 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0}, {"updater", "updater", 0, 0},
    {"VERSION", "VERSION", 0, 0},   {"checksum.vexo", "checksum.vexo", 0, 0},
};

// Fills `present` of every row from the update directory: 0, or -1 when a required source is
// missing or a file cannot be examined. The boot partition must be mounted.
[[nodiscard]] int VEXOBootInitPatch(UPDT_BOOT_FILE* pTable, int nRows);
// Copies the boot partition's files of the present rows into the backup folder of the volume:
// 0, or -1 when the folder cannot be made, a required row's file cannot be copied, or an optional
// row's file is on the partition but cannot be copied (only its absence is skipped). An earlier
// backup is kept when the boot partition's files do not verify against their checksum file (the
// partition is then half-installed by an interrupted run).
[[nodiscard]] int VEXOBootBackupPatch(UPDT_BOOT_FILE* pTable, int nRows);
// Installs the present rows on the boot partition and, unless isSmallUpdate, rebuilds its
// checksum file from the release's lines: 0, -1, or the error code of a version record reader.
// Nothing on the partition changes until every new file is written; a failure before that
// leaves the partition as it was.
[[nodiscard]] int VEXOBootInstallPatch(UPDT_BOOT_FILE* pTable, int nRows, int isSmallUpdate);
// Checks the directory's files against its checksum file: 0 or -1.
[[nodiscard]] int VEXOBootVerifyPatch(const char* szDir);
// Puts the backup of every present row back on the boot partition (a row without backup is
// deleted there), all in one burst with the checksum file last: 0, or -1 when at least one row
// failed (the others are still processed). The rows' log lines follow the burst. A checksum
// file that cannot be put back is tried once more, and when that fails too the partition's
// checksum file is removed, so that the partition does not verify.
[[nodiscard]] int VEXOBootRestorePatch(UPDT_BOOT_FILE* pTable, int nRows);
// Removes one file from the boot partition (unlocking and locking it): 0, -1 when the partition
// could not be unlocked (the failed unlock has given the boot lock back; nothing is locked), or
// the removal's wait status (positive) when the removal failed.
int UPDTBootFileRemove(const char* szName);
// Flushes the file systems, with a system status dump before and after when isStatusDump is set:
// 0 or the first failure's negative result.
int VEXOSyncCmd(int isStatusDump);

// The install sequence of the update run's boot media stage: unlock, init, backup (not in a group
// update), install with up to five attempts each followed by a release of the partition for five
// seconds and a verification (only one install and no verification in a small update), lock. An
// unmount that fails is a failure of the install, with the rollback. Writes progress "P" 10 to 70. Returns 0 or UPDT_ERR_BOOT_*; *pIsRollback (when given) is set to
// 1 when the failure calls for the rollback of the boot partition from the backup, else 0.
[[nodiscard]] int UPDTBootInstallRun(UPDT_BOOT_FILE* pTable, int nRows, int isSmallUpdate,
                                     int isGroupUpdate, int* pIsRollback);
