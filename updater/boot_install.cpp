// The boot partition's images: init, backup, install, verify, restore, the removal of obsolete
// boot files and the install sequence of the update run.
#define VLOG_SOURCE "updater"

#include "updater/boot_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "core/errslot.h"
#include "core/proc.h"
#include "core/unique_fd.h"
#include "core/vlog.h"
#include "hardware/boot_lock.h"
#include "hardware/cksum.h"
#include "updater/progress.h"
#include "updater/run_settings.h"
#include "updater/version.h"

namespace {

using vexo::UniqueFd;

constexpr const char* kBootMnt = VEXO_BOOT_MOUNT_POINT;
constexpr const char* kMkdir = "/bin/mkdir";
constexpr const char* kRm = "/bin/rm";

// Paths are at most 4095 characters; longer ones are cut.
using PathBuf = char[4096];

// Building a string_view from a null pointer is undefined, so null becomes an empty view that can
// be compared safely.
std::string_view View(const char* sz) {
    return sz != nullptr ? std::string_view(sz) : std::string_view();
}

// ---- Files written whole or not at all ----------------------------------------------------------

// Writes all bytes, retrying short writes and interruptions.
[[nodiscard]] bool WriteAll(int fd, const char* data, size_t cb) {
    while (cb > 0) {
        const ssize_t n = ::write(fd, data, cb);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write moves the start forward and goes round again: of 100 bytes with 60
        // written, the next call gets the remaining 40.
        data += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

// Flushes a directory's entries to the device.
[[nodiscard]] bool SyncDir(const char* szDir) {
    // A rename or unlink changes the directory and not the file, so flushing the file alone would
    // not make the change survive a power cut.
    UniqueFd fd(::open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

// Removes the temporary files that an interrupted run left in the directory.
void SweepTempFiles(const char* szDir) {
    DIR* dir = ::opendir(szDir);
    if (dir == nullptr) return;
    const std::string_view suffix = UPDT_BOOT_TEMP_SUFFIX;
    bool removed = false;
    while (const dirent* ent = ::readdir(dir)) {
        const std::string_view name = ent->d_name;
        // The size test demands at least one character between the leading dot and the suffix, the
        // shortest name AtomicFile can produce from a non-empty name. With a suffix of 4
        // characters, a match has at least 6.
        if (name.size() > suffix.size() + 1 && name.front() == '.' && name.ends_with(suffix)) {
            PathBuf path;
            std::snprintf(path, sizeof path, "%s/%s", szDir, ent->d_name);
            // The compound assignment doesn't short-circuit, so unlink() runs for each match even
            // after one has been removed. A file that can't be removed is passed over.
            removed |= ::unlink(path) == 0;
        }
    }
    ::closedir(dir);
    // One flush after the loop covers all removals; its failure is ignored because the sweep is
    // only a clean-up.
    if (removed) (void)SyncDir(szDir);
}

// A file of a directory replaced as a whole: the content goes to "." + name + suffix in the same
// directory, is flushed, and is renamed over the target; the directory is flushed last.
class AtomicFile {
  public:
    // Only the pointer to the directory name is kept, so the caller's string must outlive the
    // object; the two paths are built here and owned. The temporary file sits beside the target
    // because rename() can't cross file systems.
    AtomicFile(const char* szDir, const char* szName) : dir_(szDir) {
        std::snprintf(target_, sizeof target_, "%s/%s", szDir, szName);
        std::snprintf(temp_, sizeof temp_, "%s/.%s%s", szDir, szName, UPDT_BOOT_TEMP_SUFFIX);
    }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() {
        // An open descriptor here means that Commit() did not get as far as closing the file, so
        // the temporary file is dropped and the target stays as it was. errno is put back because
        // callers report or test it after this object is gone.
        if (fd_) {
            fd_.reset();
            const int saved = errno;
            ::unlink(temp_);
            errno = saved;
        }
    }

    [[nodiscard]] bool Open(mode_t mode) {
        // open() reduces the mode by the umask while fchmod() does not, so the file ends up with
        // exactly the mode asked for. If fchmod() fails, the descriptor stays set and the
        // destructor removes the file.
        fd_.reset(::open(temp_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        // An existing temporary file keeps its mode through O_CREAT.
        return fd_ && ::fchmod(fd_.get(), mode) == 0;
    }
    [[nodiscard]] bool Write(const char* data, size_t cb) { return WriteAll(fd_.get(), data, cb); }
    // Flushes, closes and renames over the target.
    [[nodiscard]] bool Commit() {
        // The content must be on the device before the rename, or a power cut could leave the
        // target's name on an empty or partial file. On failure the descriptor is still held,
        // which leaves the clean-up to the destructor.
        if (::fsync(fd_.get()) != 0) return false;
        // release() gives up ownership before close(), so the descriptor can't be closed twice.
        // From here the destructor no longer sees an open file, which is why the failure branches
        // below unlink the temporary file themselves.
        if (::close(fd_.release()) != 0) {
            const int saved = errno;
            ::unlink(temp_);
            errno = saved;
            return false;
        }
        if (::rename(temp_, target_) != 0) {
            const int saved = errno;
            ::unlink(temp_);
            errno = saved;
            return false;
        }
        // When this flush fails the result is false although the target already has its new
        // content, so false doesn't always mean that the old file is still there.
        return SyncDir(dir_);
    }

  private:
    const char* dir_;
    PathBuf target_;
    PathBuf temp_;
    UniqueFd fd_;
};

// Copies szSource (a path) into szDir under szName, whole or not at all. False with errno set.
[[nodiscard]] bool CopyFileAtomic(const char* szSource, const char* szDir, const char* szName) {
    UniqueFd in(::open(szSource, O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return false;
    // A directory opens read-only without error, so it is turned away here, before a temporary
    // file is created.
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    AtomicFile out(szDir, szName);
    // The mask keeps the permission, set-id and sticky bits of the source and drops the file type
    // bits, giving the copy the same mode.
    if (!out.Open(st.st_mode & 07777)) return false;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // End of file. An empty source gets here on the first read and is committed as an empty
        // target.
        if (n == 0) break;
        if (!out.Write(buf, static_cast<size_t>(n))) return false;
    }
    return out.Commit();
}

// Reads a whole file. False with errno set.
[[nodiscard]] bool ReadWhole(const char* szPath, std::string& text) {
    UniqueFd fd(::open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    // Old content is discarded first. After a failed read the string may hold the part read so
    // far, so callers use it only on true.
    text.clear();
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        text.append(buf, static_cast<size_t>(n));
    }
}

// Removes a file; a file that is already gone counts as removed.
[[nodiscard]] bool RemoveFile(const char* szPath) {
    return ::unlink(szPath) == 0 || errno == ENOENT;
}

// ---- Checksum lines
// ------------------------------------------------------------------------------

bool ContainsIgnoreCase(std::string_view text, std::string_view word) {
    // Lowers only A to Z, independent of the locale: 'A' is 65 and becomes 97, 'a'. Other bytes
    // are compared as they are.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (word.size() > text.size()) return false;
    // The word may start anywhere in the text, so this finds substrings and not whole words.
    // Adding on the left side avoids an unsigned subtraction that could wrap. An empty word
    // matches at once.
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < word.size() && lower(text[i + k]) == lower(word[k])) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

// Appends the lines of the release's checksum file that name szName (ASCII case ignored) to the
// new checksum list. False when the file cannot be read, no line names the file or the list
// cannot be written.
[[nodiscard]] bool AppendChecksumLines(const char* szName) {
    std::string list;
    if (!ReadWhole(UPDT_BOOT_CKSUM_NAME, list)) return false;
    std::string picked;
    std::string_view rest = list;
    while (!rest.empty()) {
        const size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        // Drops the line and its newline. A last line without a newline uses up all that is left,
        // which ends the loop: "a\nb" yields "a", then "b".
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        // A newline is added to each picked line, so lines appended for the next file never run
        // into it.
        if (ContainsIgnoreCase(line, szName)) picked.append(line).push_back('\n');
    }
    if (picked.empty()) return false;
    // O_APPEND lets the list grow with each call, one table row at a time. VEXOBootInstallPatch()
    // must therefore delete the old list before its first row, or lines of an earlier attempt
    // would stay in it.
    UniqueFd out(::open(UPDT_BOOT_CKSUM_TMP, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    return out && WriteAll(out.get(), picked.data(), picked.size());
}

// Writes the new checksum list as the boot partition's checksum file.
[[nodiscard]] bool CommitChecksumList() {
    std::string list;
    if (!ReadWhole(UPDT_BOOT_CKSUM_TMP, list)) return false;
    // The list is collected elsewhere and replaces the partition's file in a single rename, so the
    // partition holds either the old list or the complete new one.
    AtomicFile out(kBootMnt, UPDT_BOOT_CKSUM_NAME);
    return out.Open(0644) && out.Write(list.data(), list.size()) && out.Commit();
}

// Rows that match make the install delete the file from the boot partition instead of copying it
// there. hda1.tgz counts only when the device does not boot from eMMC; "updater" and "VERSION"
// count in both cases. The comparison is exact, including case.
bool IsRemovalRow(const UPDT_BOOT_FILE& row) {
    const std::string_view source = View(row.source);
    return (source == "hda1.tgz" && !g_updtRun.isEmmcBoot) || source == "updater" ||
           source == "VERSION";
}

bool IsChecksumRow(const UPDT_BOOT_FILE& row) {
    return View(row.name) == UPDT_BOOT_CKSUM_NAME;
}

// Checked before a table is used, since name and source go into paths and system calls without
// further null tests. A valid pointer with 0 rows is accepted and makes the loops do nothing.
[[nodiscard]] bool BadTable(const UPDT_BOOT_FILE* pTable, int nRows) {
    if (pTable == nullptr || nRows < 0) return true;
    for (int i = 0; i < nRows; ++i) {
        if (pTable[i].name == nullptr || pTable[i].source == nullptr) return true;
    }
    return false;
}

void SleepSeconds(int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

}  // namespace

// Fills in the present field that backup, install and restore rely on, so it has to run before
// them. Sources are looked up under the path in the table as it stands, and a relative one depends
// on the working directory. On an error, rows after the failing one keep their old present value.
int VEXOBootInitPatch(UPDT_BOOT_FILE* pTable, int nRows) {
    if (BadTable(pTable, nRows)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    for (int i = 0; i < nRows; ++i) {
        UPDT_BOOT_FILE& row = pTable[i];
        struct stat st {};
        if (::access(row.source, F_OK) != 0) {
            row.present = 0;
            if (row.required == 1) {
                VLOG_ERR("Lake of %s for upgrade", row.source);
                VLIBC_ERR_SET(ERR_NOT_EXIST);
                return -1;
            }
            PathBuf bootPath;
            std::snprintf(bootPath, sizeof bootPath, "%s/%s", kBootMnt, row.source);
            // A missing file on the partition is normal for an optional row. Another stat() error
            // suggests that the partition can't be read, so the run stops before anything is
            // written.
            if (::stat(bootPath, &st) != 0 && errno != ENOENT) {
                VLOG_ERR("Failed to stat file %s", bootPath);
                VLIBC_ERR_SET(ERR_STAT_FAILED);
                return -1;
            }
            continue;
        }
        if (::stat(row.source, &st) != 0) {
            VLOG_FN(LOG_ERR, "failed to stat file %s", row.source);
            VLIBC_ERR_SET(ERR_STAT_FAILED);
            return -1;
        }
        row.present = 1;
    }
    return 0;
}

int VEXOBootBackupPatch(UPDT_BOOT_FILE* pTable, int nRows) {
    if (BadTable(pTable, nRows)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    PathBuf backupDir;
    std::snprintf(backupDir, sizeof backupDir, "%s/%s", g_updtRun.szVolumePath,
                  UPDT_BOOT_BACKUP_DIR);
    struct stat st {};
    // Has to be asked before mkdir runs: "-p" also succeeds for an existing folder, and afterwards
    // a first update could not be told from a repeated one.
    const bool hadBackup = ::stat(backupDir, &st) == 0 && S_ISDIR(st.st_mode);

    if (VLIBCExecl(kMkdir, VLIBC_FORK_TOOL, "-p", backupDir, nullptr) != 0) {
        VLOG_ERR("fail to create %s.", UPDT_BOOT_BACKUP_DIR);
        VLIBC_ERR_SET(ERR_MKDIR_FAILED);
        return -1;
    }
    // A boot partition that does not verify was left half-installed by an interrupted update; the
    // backup that update took holds the files to go back to.
    if (hadBackup && VEXOCksumCheckDir(kBootMnt) != VEXO_CKSUM_OK) {
        VLOG_ERR("boot partition does not verify, keep the backup %s of an earlier update",
                 backupDir);
        return 0;
    }
    SweepTempFiles(backupDir);

    for (int i = 0; i < nRows; ++i) {
        const UPDT_BOOT_FILE& row = pTable[i];
        // Only rows whose source is in the release can change the partition, so the others need no
        // backup.
        if (row.present != 1) continue;
        PathBuf source;
        std::snprintf(source, sizeof source, "%s/%s", kBootMnt, row.name);
        if (CopyFileAtomic(source, backupDir, row.name)) continue;
        // An optional file may not be on the boot partition yet. A backup of it left by an
        // earlier update would bring back a file the partition did not have.
        if (row.required != 1) {
            // errno still tells why the copy failed, which is why AtomicFile takes care to
            // preserve it. Removing the stale copy matters because VEXOBootRestorePatch() takes a
            // missing backup as the sign that the file must be deleted.
            if (errno == ENOENT) {
                const std::string stale = std::string(backupDir) + "/" + row.name;
                (void)RemoveFile(stale.c_str());
            }
            continue;
        }
        VLOG_ERR("fail to backup images. cp -f %s/%s %s/%s", kBootMnt, row.name,
                 g_updtRun.szVolumePath, UPDT_BOOT_BACKUP_DIR);
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

// Copies or removes the files of the present rows and, except in a small update, rebuilds the
// checksum file from the release's list. A failure returns at once and leaves the files done so
// far in place; undoing them is up to the caller.
int VEXOBootInstallPatch(UPDT_BOOT_FILE* pTable, int nRows, int isSmallUpdate) {
    if (BadTable(pTable, nRows)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The version records are only checked here.
    int err = 0;
    UPDT_SYS_INFO sys{};
    if (UPDTSysInfoGet("/", &sys, &err) != 0) {
        VLOG_ERR("Failed to get sys (/) info");
        return err;
    }
    UPDT_PATCH_INFO patch{};
    if (UPDTPatchInfoGet(g_updtRun.szUpdateDir, &patch, &err) != 0) {
        VLOG_ERR("Failed to get patch (%s) info", g_updtRun.szUpdateDir);
        return err;
    }

    // The new checksum list starts empty.
    (void)RemoveFile(UPDT_BOOT_CKSUM_TMP);
    SweepTempFiles(kBootMnt);

    for (int i = 0; i < nRows; ++i) {
        const UPDT_BOOT_FILE& row = pTable[i];
        // The checksum file is not copied like an image: it is assembled from the lines of the
        // installed files and written after the loop.
        if (row.present != 1 || IsChecksumRow(row)) continue;
        const bool isRemoval = IsRemovalRow(row);

        if (!isRemoval && !isSmallUpdate) {
            // This text is only logged and never run; AppendChecksumLines() does the work.
            // snprintf() cuts it at 1023 characters, which affects nothing but the log.
            char cmd[1024];
            std::snprintf(cmd, sizeof cmd, "/bin/grep -i %s %s >> /tmp/%s.tmp", row.name,
                          UPDT_BOOT_CKSUM_NAME, UPDT_BOOT_CKSUM_NAME);
            if (!AppendChecksumLines(row.name)) {
                VLOG_ERR("Fail to get checksum. [%s]", cmd);
                VLIBC_ERR_SET(ERR_READ_FAILED);
                return -1;
            }
            VLOG_ERR("checksum generated by [%s]", cmd);
        }

        bool done = false;
        if (isRemoval) {
            VLOG_ERR("file [%s/%s] is being removed", kBootMnt, row.source);
            PathBuf target;
            std::snprintf(target, sizeof target, "%s/%s", kBootMnt, row.source);
            // A file that is already gone counts as done, so a repeated attempt doesn't fail on
            // what the previous one removed.
            done = RemoveFile(target) && SyncDir(kBootMnt);
        } else {
            VLOG_ERR("file [%s] is being copied to [%s]", row.source, kBootMnt);
            done = CopyFileAtomic(row.source, kBootMnt, row.source);
        }
        if (!done) {
            VLOG_ERR("fail to install patch.");
            VLIBC_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
        VLOG_ERR("file [%s/%s] process done.", kBootMnt, row.source);
    }

    // The list goes in after the images it describes. A small update collects no lines, so it must
    // leave the partition's existing list alone.
    if (!isSmallUpdate) {
        char cmd[1024];
        std::snprintf(cmd, sizeof cmd, "/bin/cp -f /tmp/%s.tmp %s/%s", UPDT_BOOT_CKSUM_NAME,
                      kBootMnt, UPDT_BOOT_CKSUM_NAME);
        if (!CommitChecksumList()) {
            // Taken before logging, because calls made on the way could overwrite errno.
            const int saved = errno;
            VLOG_ERR("Cmd [%s] fail, ret = %d [%s]", cmd, -1, std::strerror(saved));
            VLIBC_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
        VLOG_ERR("checksum file updated by [%s]", cmd);
    }

    if (const int ret = VEXOSyncCmd(1); ret < 0) {
        VLOG_ERR("VEXOSyncCmd() fail, ret = %d", ret);
        return -1;
    }
    return 0;
}

// Any result other than VEXO_CKSUM_OK counts as a failed check. UPDTBootInstallRun() calls this
// after mounting the partition again and answers -1 with another install.
int VEXOBootVerifyPatch(const char* szDir) {
    if (VEXOCksumCheckDir(szDir) != VEXO_CKSUM_OK) {
        VLOG_FN(LOG_ERR, "fail to copy checksum file.");
        return -1;
    }
    return 0;
}

// Puts the partition back from the backup folder. One file that fails doesn't stop the others: the
// failure is remembered and reported at the end, so as much as possible is restored. Rows that are
// not present were not touched by the install and are skipped.
int VEXOBootRestorePatch(UPDT_BOOT_FILE* pTable, int nRows) {
    if (BadTable(pTable, nRows)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    SweepTempFiles(kBootMnt);
    bool failed = false;
    auto restore = [&failed](const UPDT_BOOT_FILE& row) {
        if (row.present != 1) {
            VLOG_ERR("Skip restoring [%s]", row.name);
            return;
        }
        VLOG_ERR("Restoring [%s]", row.name);
        PathBuf backup, target;
        std::snprintf(backup, sizeof backup, "%s/%s/%s", g_updtRun.szVolumePath,
                      UPDT_BOOT_BACKUP_DIR, row.name);
        std::snprintf(target, sizeof target, "%s/%s", kBootMnt, row.name);
        int result = 0;
        // The backup folder decides the action: with a copy there the old file comes back, without
        // one the file is new and gets removed.
        if (::access(backup, F_OK) == 0) {
            result = CopyFileAtomic(backup, kBootMnt, row.name) ? 0 : -1;
            VLOG_ERR("Copying file [%s] as [%s], result[%d]", backup, target, result);
        } else {
            // The file was not on the boot partition before the update.
            result = RemoveFile(target) && SyncDir(kBootMnt) ? 0 : -1;
            VLOG_ERR("Removing file [%s], result[%d]", target, result);
        }
        if (result != 0) {
            VLOG_ERR("Restore [%s] fail, remove it from vexoboot", row.name);
            failed = true;
        }
    };
    // The checksum file goes back last, once the files it describes are in place.
    for (int i = 0; i < nRows; ++i) {
        if (!IsChecksumRow(pTable[i])) restore(pTable[i]);
    }
    for (int i = 0; i < nRows; ++i) {
        if (IsChecksumRow(pTable[i])) restore(pTable[i]);
    }
    if (failed) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

int UPDTBootFileRemove(const char* szName) {
    if (szName == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    if (VEXOBootPartitionUnlock() != 0) {
        VLOG_ERR("Failed to mount boot partition");
        (void)VEXOBootPartitionLock();
        return -1;
    }
    int result = 0;
    PathBuf path;
    std::snprintf(path, sizeof path, "%s/%s", kBootMnt, szName);
    struct stat st {};
    // lstat() looks at the entry itself, so a symbolic link is found even when its target is
    // missing. When nothing is there, the result stays 0 and no tool is started.
    if (::lstat(path, &st) == 0) {
        const int exitCode = VLIBCExecl(kRm, VLIBC_FORK_TOOL, "-f", path, nullptr);
        if (exitCode != 0) {
            VLOG_ERR("Failed to remove file:%s, Err[%d]", path, exitCode);
            // The result is a wait status: the exit code in the second byte.
            result = (exitCode > 0 ? exitCode : 255) << 8;
        }
    }
    (void)VEXOBootPartitionLock();
    return result;
}

// Runs unlock, table check, backup, install and verification in this order, repeating the install
// when verification fails. A group update takes no backup and therefore restores nothing and gets
// no second attempt. Returns 0 or the UPDT_ERR code of the step that failed.
int UPDTBootInstallRun(UPDT_BOOT_FILE* pTable, int nRows, int isSmallUpdate, int isGroupUpdate,
                       int* pIsRollback) {
    // Cleared before the first possible return, so the caller reads 1 only after the last attempt
    // has failed. The pointer may be null.
    if (pIsRollback != nullptr) *pIsRollback = 0;

    if (VEXOBootPartitionUnlock() != 0) {
        VLOG_ERR("fail to unlock boot partition");
        return UPDT_ERR_BOOT_MEDIA;
    }

    UPDTProgressSet(UPDT_STAGE_FLASH, 10);
    if (VEXOBootInitPatch(pTable, nRows) != 0) {
        VLOG_ERR("fail to initialize patch info");
        (void)VEXOBootPartitionLock();
        return UPDT_ERR_BOOT_TABLE;
    }

    UPDTProgressSet(UPDT_STAGE_FLASH, 30);
    // Must come before the install, which overwrites the files being saved. For a group update the
    // left side is false and the backup isn't even tried.
    if (!isGroupUpdate && VEXOBootBackupPatch(pTable, nRows) != 0) {
        VLOG_ERR("failed to backup images");
        (void)VEXOBootPartitionLock();
        return UPDT_ERR_BOOT_BACKUP;
    }

    UPDTProgressSet(UPDT_STAGE_FLASH, 40);
    // Each round is a complete install, which also starts the checksum list afresh. The count goes
    // up only after a failed verification; a failed install ends the run at once.
    for (int attempt = 0;;) {
        if (VEXOBootInstallPatch(pTable, nRows, isSmallUpdate) != 0) {
            VLOG_ERR("failed to install images");
            // The restore writes to the boot partition, so it has to happen before the partition
            // is locked again. Its result is ignored, since the run reports the install failure
            // either way.
            if (!isGroupUpdate) (void)VEXOBootRestorePatch(pTable, nRows);
            (void)VEXOBootPartitionLock();
            return UPDT_ERR_BOOT_INSTALL;
        }
        UPDTProgressSet(UPDT_STAGE_FLASH, 60);
        // A small update wrote no new checksum list to check against, so it skips the remount and
        // the verification.
        if (isSmallUpdate) break;

        // The partition is released and mounted afresh, so that the check reads what reached it.
        (void)VEXOBootPartitionLock();
        SleepSeconds(UPDT_BOOT_SETTLE_SECONDS);
        if (VEXOBootPartitionUnlock() != 0) {
            VLOG_ERR("fail to unlock boot partition");
            return UPDT_ERR_BOOT_MEDIA;
        }
        // Leaves the loop with the partition still unlocked; the lock after the loop closes this
        // path and that of the small update.
        if (VEXOBootVerifyPatch(kBootMnt) == 0) break;

        VLOG_ERR("failed to verify images, retry %d", attempt);
        if (isGroupUpdate) {
            (void)VEXOBootPartitionLock();
            return UPDT_ERR_BOOT_MEDIA;
        }
        // With a limit of 3, failed checks raise the count to 1, 2 and 3, and the third ends the
        // run after three installs. Nothing is restored here: the flag tells the caller that the
        // attempts are used up.
        if (++attempt >= UPDT_BOOT_INSTALL_ATTEMPTS) {
            (void)VEXOBootPartitionLock();
            if (pIsRollback != nullptr) *pIsRollback = 1;
            return UPDT_ERR_BOOT_MEDIA;
        }
    }

    UPDTProgressSet(UPDT_STAGE_FLASH, 70);
    // The images are installed by now, so a failed lock is logged and the update still counts as
    // successful.
    if (VEXOBootPartitionLock() != 0) VLOG_ERR("fail to lock boot partition");
    return 0;
}
