// The boot partition's images: init, backup, install, verify, restore, the removal of obsolete
// boot files and the install sequence of the update run.
#define VLOG_SOURCE "updater"

#include "updater/boot/boot_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/errslot.h"
#include "core/fd_write.h"
#include "core/proc.h"
#include "core/unique_fd.h"
#include "core/vlog.h"
#include "hardware/boot_lock.h"
#include "hardware/cksum.h"
#include "updater/boot/boot_files.h"
#include "updater/run/progress.h"
#include "updater/run/run_settings.h"
#include "updater/run/version.h"

namespace {

using vexo::UniqueFd;
using vexo::WriteAll;

constexpr const char* kBootMnt = VEXO_BOOT_MOUNT_POINT;
constexpr const char* kMkdir = "/bin/mkdir";
constexpr const char* kRm = "/bin/rm";

// Paths are at most 4095 characters; longer ones are cut.
using PathBuf = char[4096];

std::string_view View(const char* sz) {
    return sz != nullptr ? std::string_view(sz) : std::string_view();
}

// ---- Files switched in one burst ----------------------------------------------------------------

// Copies everything readable from one descriptor to another.
[[nodiscard]] bool CopyAll(int in, int out) {
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) return false;
    }
}

// Removes a file; a file that is already gone counts as removed.
[[nodiscard]] bool RemoveFile(const char* szPath) {
    return ::unlink(szPath) == 0 || errno == ENOENT;
}

// Removes the temporary files and the old files' second names that an interrupted run left in the
// directory.
void SweepTempFiles(const char* szDir) {
    DIR* dir = ::opendir(szDir);
    if (dir == nullptr) return;
    bool removed = false;
    while (const dirent* ent = ::readdir(dir)) {
        if (UPDTBootIsLeftover(ent->d_name)) {
            PathBuf path;
            std::snprintf(path, sizeof path, "%s/%s", szDir, ent->d_name);
            removed |= UPDTReleaseFile(path);
        }
    }
    ::closedir(dir);
    if (removed) (void)UPDTSyncDir(szDir);
}

// New files of one directory that replace the old ones together. Each new file is written under
// a temporary name ("." + name + suffix) beside its target and flushed as it is added. Switch()
// then renames the new files over their targets in the order they were added and removes the
// files to remove after them, one right after another, and flushes the directory once. Until the
// switch the directory holds its old files (and temporary files, which the next run sweeps);
// temporary files that were not switched go away with the set. The renames run in a child that a
// kill of this process does not stop, so that a kill leaves the old set or the new one, not a part
// of each.
class FileSwitch {
  public:
    explicit FileSwitch(const char* szDir) : dir_(szDir) {}
    FileSwitch(const FileSwitch&) = delete;
    FileSwitch& operator=(const FileSwitch&) = delete;
    ~FileSwitch() {
        const int saved = errno;
        for (const Entry& e : entries_) {
            if (!e.isRemoval && e.state != State::kSwitched) (void)UPDTReleaseFile(e.temp.c_str());
        }
        errno = saved;
    }

    // Adds a copy of the file szSource (a path) under szName: the entry's index, or -1 with errno
    // set.
    [[nodiscard]] int AddCopy(const char* szSource, const char* szName) {
        UniqueFd in(::open(szSource, O_RDONLY | O_CLOEXEC));
        if (!in) return -1;
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) return -1;
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        return AddFile(szName, st.st_mode & 07777,
                       [&in](int out) { return CopyAll(in.get(), out); });
    }
    // Adds a file of the given content under szName: the entry's index, or -1 with errno set.
    [[nodiscard]] int AddContent(std::string_view content, const char* szName, mode_t mode) {
        return AddFile(szName, mode, [content](int out) { return WriteAll(out, content); });
    }
    // Adds the removal of szName (a file already gone counts as removed): the entry's index.
    int AddRemoval(const char* szName) {
        entries_.push_back(Entry{Path(szName), {}, true, State::kAdded, 0, {}});
        return static_cast<int>(entries_.size()) - 1;
    }

    // Switches the entries (the renames in the order they were added, then the removals) and
    // flushes the directory. With
    // stopAtFailure the first entry that fails ends the burst, and the entries after it stay as
    // they were; otherwise every entry is tried. True when every entry is in place; false with
    // errno of the first failure.
    [[nodiscard]] bool Switch(bool stopAtFailure) {
        stopAtFailure_ = stopAtFailure;
        KeepOldNames();
        {
            // The files replaced or removed stay open until the burst is over: the blocks of the
            // last link of a file are freed when it closes, not inside the burst.
            std::vector<UniqueFd> replaced;
            replaced.reserve(entries_.size());
            for (const Entry& e : entries_)
                replaced.emplace_back(::open(e.target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!UPDTRunToTheEnd(&FileSwitch::Burst, this)) (void)Burst(this);
        }
        int err = 0;
        for (const Entry& e : entries_) {
            if (e.state == State::kFailed) {
                err = e.err;
                break;
            }
        }
        synced_ = UPDTSyncDir(dir_);
        if (!synced_ && err == 0) err = errno;
        if (synced_) ReleaseOldNames();
        errno = err;
        return err == 0;
    }
    // The entry (an index from Add*, -1 for none) is in place and the directory flushed.
    [[nodiscard]] bool Placed(int index) const {
        return synced_ && IsIndex(index) &&
               entries_[static_cast<size_t>(index)].state == State::kSwitched;
    }
    // The switch of the entry failed.
    [[nodiscard]] bool Failed(int index) const {
        return IsIndex(index) && entries_[static_cast<size_t>(index)].state == State::kFailed;
    }

  private:
    enum class State { kAdded, kSwitched, kFailed };
    struct Entry {
        std::string target;
        std::string temp;  // empty for a removal
        bool isRemoval;
        State state;
        int err;          // errno of a failed switch
        std::string old;  // the old file's second name while it has one
    };

    // Gives each file that the switch replaces or removes a second name, on the device before the
    // switch: the switch then takes a name from each old file, not its last one, so that no state
    // of the device has an old file with data but no name (the file system releases a file's
    // inode and blocks apart from the directory block that drops its name, and a power cut may
    // come between the two). A file that cannot get its second name goes as before.
    void KeepOldNames() {
        bool linked = false;
        for (Entry& e : entries_) {
            e.old = UPDTKeepOldName(e.target);
            linked |= !e.old.empty();
        }
        if (linked) (void)UPDTSyncDir(dir_);
    }
    // Once the switch is on the device: the old files of the switched entries go, each emptied
    // first (ReleaseFile), then their second names. An entry that was not switched keeps its old
    // file under its own name; only the second name goes.
    void ReleaseOldNames() {
        bool removed = false;
        for (Entry& e : entries_) {
            if (e.old.empty()) continue;
            removed |= e.state == State::kSwitched ? UPDTReleaseFile(e.old.c_str())
                                                   : RemoveFile(e.old.c_str());
            e.old.clear();
        }
        if (removed) (void)UPDTSyncDir(dir_);
    }

    // The renames in the order they were added, then the removals, one right after another:
    // system calls only. Nothing but the renames stands between the first new file and the last
    // one (the checksum file, added last): a removal there would be one more point at which a
    // power cut leaves new files under the old checksum file. A removal after the switch leaves,
    // at worst, a file the new set does not list.
    static int Burst(void* self) {
        auto* set = static_cast<FileSwitch*>(self);
        for (const bool isRemovalPass : {false, true}) {
            for (Entry& e : set->entries_) {
                if (e.isRemoval != isRemovalPass) continue;
                const bool ok = e.isRemoval ? RemoveFile(e.target.c_str())
                                            : ::rename(e.temp.c_str(), e.target.c_str()) == 0;
                if (ok) {
                    e.state = State::kSwitched;
                    continue;
                }
                e.err = errno;
                e.state = State::kFailed;
                if (set->stopAtFailure_) return 0;
            }
        }
        return 0;
    }

    std::string Path(const char* szName, std::string_view prefix = {},
                     std::string_view suffix = {}) const {
        std::string path(dir_);
        path.append("/").append(prefix).append(szName).append(suffix);
        return path;
    }
    [[nodiscard]] bool IsIndex(int index) const {
        return index >= 0 && static_cast<size_t>(index) < entries_.size();
    }

    // Writes a temporary file with fill(fd) and flushes it; nothing is left of it on failure.
    template <typename Fill>
    [[nodiscard]] int AddFile(const char* szName, mode_t mode, Fill fill) {
        entries_.push_back(Entry{
            Path(szName), Path(szName, ".", UPDT_BOOT_TEMP_SUFFIX), false, State::kAdded, 0, {}});
        const std::string& temp = entries_.back().temp;
        UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        // An existing temporary file keeps its mode through O_CREAT. The file is named on the
        // device while it is still empty, before its data: the file system writes a new file's
        // record apart from the directory block that names it, and a power cut between the two
        // must not leave data with no name.
        bool ok = out && ::fchmod(out.get(), mode) == 0 && ::fsync(out.get()) == 0 &&
                  UPDTSyncDir(dir_) && fill(out.get()) && ::fsync(out.get()) == 0;
        ok = ok && ::close(out.release()) == 0;
        if (!ok) {
            const int saved = errno;
            out.reset();
            (void)UPDTReleaseFile(temp.c_str());
            entries_.pop_back();
            errno = saved;
            return -1;
        }
        return static_cast<int>(entries_.size()) - 1;
    }

    const char* dir_;
    std::vector<Entry> entries_;
    bool stopAtFailure_ = false;
    bool synced_ = false;
};

// Copies szSource (a path) into szDir under szName, whole or not at all. False with errno set.
[[nodiscard]] bool CopyFileAtomic(const char* szSource, const char* szDir, const char* szName) {
    FileSwitch one(szDir);
    return one.AddCopy(szSource, szName) >= 0 && one.Switch(true);
}

// Reads everything from the descriptor. False with errno set.
[[nodiscard]] bool ReadAll(int fd, std::string& text) {
    text.clear();
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        text.append(buf, static_cast<size_t>(n));
    }
}

// Reads a whole file. False with errno set.
[[nodiscard]] bool ReadWhole(const char* szPath, std::string& text) {
    UniqueFd fd(::open(szPath, O_RDONLY | O_CLOEXEC));
    return fd && ReadAll(fd.get(), text);
}

// ---- Checksum lines ----------------------------------------------------------------------------

bool ContainsIgnoreCase(std::string_view text, std::string_view word) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (word.size() > text.size()) return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < word.size() && lower(text[i + k]) == lower(word[k])) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

// The new checksum list of the boot partition. Its name is fixed and lies in the world-writable
// /tmp, where anyone may plant a link, a pipe or a file of their own at it. So the list is never
// an entry found there: Start() removes whatever the name holds and creates the list afresh,
// exclusively and without following a link; the lines are appended through that descriptor, and
// only while the name still names that very file; the list is read back through the name only
// when it opens, without waiting, as that same regular file. Anything else at the name fails the
// append or the read and is neither written through nor waited on.
class ChecksumList {
  public:
    ChecksumList() = default;
    ChecksumList(const ChecksumList&) = delete;
    ChecksumList& operator=(const ChecksumList&) = delete;

    // The list starts empty. A failure to create it shows at the first append.
    void Start() {
        (void)RemoveFile(UPDT_BOOT_CKSUM_TMP);
        fd_.reset(::open(UPDT_BOOT_CKSUM_TMP,
                         O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        createErr_ = fd_ ? 0 : errno;
    }
    // Appends lines. False with errno set.
    [[nodiscard]] bool Append(std::string_view lines) const {
        struct stat named {};
        if (!IsStarted() || ::lstat(UPDT_BOOT_CKSUM_TMP, &named) != 0 || !IsTheList(named))
            return false;
        return WriteAll(fd_.get(), lines);
    }
    // The list as its name holds it. False with errno set.
    [[nodiscard]] bool Read(std::string& text) const {
        if (!IsStarted()) return false;
        UniqueFd fd(::open(UPDT_BOOT_CKSUM_TMP, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat named {};
        if (!fd || ::fstat(fd.get(), &named) != 0 || !IsTheList(named)) return false;
        return ReadAll(fd.get(), text);
    }

  private:
    [[nodiscard]] bool IsStarted() const {
        if (fd_) return true;
        errno = createErr_ != 0 ? createErr_ : EBADF;
        return false;
    }
    // The entry at the name is the list this install created. False with errno set.
    [[nodiscard]] bool IsTheList(const struct stat& named) const {
        if (S_ISLNK(named.st_mode)) {
            errno = ELOOP;
            return false;
        }
        if (!S_ISREG(named.st_mode)) {
            errno = EINVAL;
            return false;
        }
        struct stat own {};
        if (::fstat(fd_.get(), &own) != 0) return false;
        if (own.st_dev != named.st_dev || own.st_ino != named.st_ino) {
            errno = ESTALE;
            return false;
        }
        return true;
    }

    UniqueFd fd_;
    int createErr_ = 0;
};

// Appends the lines of the release's checksum file that name szName (ASCII case ignored) to the
// new checksum list. False when the file cannot be read, no line names the file or the list
// cannot be written.
[[nodiscard]] bool AppendChecksumLines(const ChecksumList& list, const char* szName) {
    std::string release;
    if (!ReadWhole(UPDT_BOOT_CKSUM_NAME, release)) return false;
    std::string picked;
    std::string_view rest = release;
    while (!rest.empty()) {
        const size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        if (ContainsIgnoreCase(line, szName)) picked.append(line).push_back('\n');
    }
    if (picked.empty()) return false;
    return list.Append(picked);
}

// Adds the new checksum list to the set as the boot partition's checksum file: the entry's
// index, or -1 with errno set.
[[nodiscard]] int AddChecksumList(const ChecksumList& list, FileSwitch& set) {
    std::string text;
    if (!list.Read(text)) return -1;
    return set.AddContent(text, UPDT_BOOT_CKSUM_NAME, 0644);
}

// The boot partition's checksum file could not be written; logged as the copy through the shell
// that stands for it would have failed (cp ends with 1). Returns -1.
int ChecksumFileFailed(const char* szCmd) {
    const int saved = errno;
    UPDTExecuteFailureLog(szCmd, 1);
    VLOG_ERR("Cmd [%s] fail, ret = %d [%s]", szCmd, -1, std::strerror(saved));
    VLIBC_ERR_SET(ERR_WRITE_FAILED);
    return -1;
}

bool IsRemovalRow(const UPDT_BOOT_FILE& row) {
    const std::string_view source = View(row.source);
    return (source == "hda1.tgz" && !g_updtRun.isEmmcBoot) || source == "updater" ||
           source == "VERSION";
}

bool IsChecksumRow(const UPDT_BOOT_FILE& row) {
    return View(row.name) == UPDT_BOOT_CKSUM_NAME;
}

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
        if (row.present != 1) continue;
        PathBuf source;
        std::snprintf(source, sizeof source, "%s/%s", kBootMnt, row.name);
        if (CopyFileAtomic(source, backupDir, row.name)) continue;
        // An optional file may not be on the boot partition yet. A backup of it left by an
        // earlier update would bring back a file the partition did not have. A file that is there
        // but cannot be copied fails the backup: the restore would take its missing backup for a
        // file the partition never had, and remove it.
        if (row.required != 1 && errno == ENOENT) {
            const std::string stale = std::string(backupDir) + "/" + row.name;
            (void)RemoveFile(stale.c_str());
            continue;
        }
        VLOG_ERR("fail to backup images. cp -f %s/%s %s/%s", kBootMnt, row.name,
                 g_updtRun.szVolumePath, UPDT_BOOT_BACKUP_DIR);
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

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
    ChecksumList list;
    if (isSmallUpdate) {
        (void)RemoveFile(UPDT_BOOT_CKSUM_TMP);
    } else {
        list.Start();
    }
    SweepTempFiles(kBootMnt);

    // Every new file is written beside the old set first; the set is switched at the end in one
    // burst, the checksum file last and the removals after it, so that an interrupted install
    // leaves the old set with its checksum file (or, once switched, the new one).
    FileSwitch set(kBootMnt);
    for (int i = 0; i < nRows; ++i) {
        const UPDT_BOOT_FILE& row = pTable[i];
        if (row.present != 1 || IsChecksumRow(row)) continue;
        const bool isRemoval = IsRemovalRow(row);

        if (!isRemoval && !isSmallUpdate) {
            char cmd[1024];
            std::snprintf(cmd, sizeof cmd, "/bin/grep -i %s %s >> /tmp/%s.tmp", row.name,
                          UPDT_BOOT_CKSUM_NAME, UPDT_BOOT_CKSUM_NAME);
            if (!AppendChecksumLines(list, row.name)) {
                VLOG_ERR("Fail to get checksum. [%s]", cmd);
                VLIBC_ERR_SET(ERR_READ_FAILED);
                return -1;
            }
            VLOG_ERR("checksum generated by [%s]", cmd);
        }

        int entry = -1;
        if (isRemoval) {
            VLOG_ERR("file [%s/%s] is being removed", kBootMnt, row.source);
            entry = set.AddRemoval(row.source);
        } else {
            VLOG_ERR("file [%s] is being copied to [%s]", row.source, kBootMnt);
            entry = set.AddCopy(row.source, row.source);
        }
        if (entry < 0) {
            VLOG_ERR("fail to install patch.");
            VLIBC_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
        VLOG_ERR("file [%s/%s] process done.", kBootMnt, row.source);
    }

    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, "/bin/cp -f /tmp/%s.tmp %s/%s", UPDT_BOOT_CKSUM_NAME, kBootMnt,
                  UPDT_BOOT_CKSUM_NAME);
    int checksumEntry = -1;
    if (!isSmallUpdate && (checksumEntry = AddChecksumList(list, set)) < 0)
        return ChecksumFileFailed(cmd);

    if (!set.Switch(true)) {
        if (set.Failed(checksumEntry)) return ChecksumFileFailed(cmd);
        VLOG_ERR("fail to install patch.");
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (!isSmallUpdate) VLOG_ERR("checksum file updated by [%s]", cmd);

    if (const int ret = VEXOSyncCmd(1); ret < 0) {
        VLOG_ERR("VEXOSyncCmd() fail, ret = %d", ret);
        return -1;
    }
    return 0;
}

int VEXOBootVerifyPatch(const char* szDir) {
    if (VEXOCksumCheckDir(szDir) != VEXO_CKSUM_OK) {
        VLOG_FN(LOG_ERR, "fail to copy checksum file.");
        return -1;
    }
    return 0;
}

int VEXOBootRestorePatch(UPDT_BOOT_FILE* pTable, int nRows) {
    if (BadTable(pTable, nRows)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    SweepTempFiles(kBootMnt);

    // The rows in the order they go back: the checksum file last, once the files it describes are
    // in place.
    std::vector<const UPDT_BOOT_FILE*> rows;
    for (int i = 0; i < nRows; ++i) {
        if (!IsChecksumRow(pTable[i])) rows.push_back(&pTable[i]);
    }
    for (int i = 0; i < nRows; ++i) {
        if (IsChecksumRow(pTable[i])) rows.push_back(&pTable[i]);
    }

    // Every backup is written beside the installed files first; then all of them are put in
    // place in one burst, with the removal of the files the partition did not have before.
    struct Step {
        bool hasBackup = false;
        int entry = -1;
        std::string backup, target;
    };
    std::vector<Step> steps(rows.size());
    FileSwitch set(kBootMnt);
    for (size_t i = 0; i < rows.size(); ++i) {
        const UPDT_BOOT_FILE& row = *rows[i];
        if (row.present != 1) continue;
        Step& step = steps[i];
        step.backup =
            std::string(g_updtRun.szVolumePath) + "/" + UPDT_BOOT_BACKUP_DIR + "/" + row.name;
        step.target = std::string(kBootMnt) + "/" + row.name;
        step.hasBackup = ::access(step.backup.c_str(), F_OK) == 0;
        step.entry =
            step.hasBackup ? set.AddCopy(step.backup.c_str(), row.name) : set.AddRemoval(row.name);
    }
    (void)set.Switch(false);

    // What became of each row, in the same order.
    bool failed = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        const UPDT_BOOT_FILE& row = *rows[i];
        const Step& step = steps[i];
        if (row.present != 1) {
            VLOG_ERR("Skip restoring [%s]", row.name);
            continue;
        }
        VLOG_ERR("Restoring [%s]", row.name);
        int result = set.Placed(step.entry) ? 0 : -1;
        // A row that did not go back at the first try is tried once more: one failed write of the
        // boot flash must not leave a mix of the two sets behind.
        if (result != 0 && step.hasBackup &&
            CopyFileAtomic(step.backup.c_str(), kBootMnt, row.name)) {
            result = 0;
        } else if (result != 0 && !step.hasBackup && RemoveFile(step.target.c_str())) {
            result = UPDTSyncDir(kBootMnt) ? 0 : -1;
        }
        // An old checksum file that still cannot be put back takes the new one with it, so that
        // the partition does not verify rather than pass for a set it is not.
        if (result != 0 && IsChecksumRow(row) && step.hasBackup) {
            if (RemoveFile(step.target.c_str())) (void)UPDTSyncDir(kBootMnt);
        }
        if (step.hasBackup) {
            VLOG_ERR("Copying file [%s] as [%s], result[%d]", step.backup.c_str(),
                     step.target.c_str(), result);
        } else {
            // The file was not on the boot partition before the update.
            VLOG_ERR("Removing file [%s], result[%d]", step.target.c_str(), result);
        }
        if (result != 0) {
            VLOG_ERR("Restore [%s] fail, remove it from vexoboot", row.name);
            failed = true;
        }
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
    // A failed unlock has given the boot lock back already: there is nothing of ours to release.
    if (VEXOBootPartitionUnlock() != 0) {
        VLOG_ERR("Failed to mount boot partition");
        return -1;
    }
    int result = 0;
    PathBuf path;
    std::snprintf(path, sizeof path, "%s/%s", kBootMnt, szName);
    struct stat st {};
    if (::lstat(path, &st) == 0) {
        const int exitCode = VLIBCExecl(kRm, VLIBC_FORK_TOOL, "-f", path, nullptr);
        if (exitCode != 0) {
            VLOG_ERR("Failed to remove file:%s, Err[%d]", path, exitCode);
            // The result is a wait status: the exit code in the second byte.
            result = (exitCode > 0 ? exitCode : 255) << 8;
        }
    }
    // A partition left mounted has not surely lost the file.
    if (VEXOBootPartitionLock() != 0) {
        VLOG_ERR("fail to lock boot partition");
        return -1;
    }
    return result;
}

int UPDTBootInstallRun(UPDT_BOOT_FILE* pTable, int nRows, int isSmallUpdate, int isGroupUpdate,
                       int* pIsRollback) {
    if (pIsRollback != nullptr) *pIsRollback = 0;

    // Every path below locks the partition before it returns, except after a failed unlock,
    // which has given the boot lock back itself.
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
    if (!isGroupUpdate && VEXOBootBackupPatch(pTable, nRows) != 0) {
        VLOG_ERR("failed to backup images");
        (void)VEXOBootPartitionLock();
        return UPDT_ERR_BOOT_BACKUP;
    }

    UPDTProgressSet(UPDT_STAGE_FLASH, 40);
    for (int attempt = 0;;) {
        if (VEXOBootInstallPatch(pTable, nRows, isSmallUpdate) != 0) {
            VLOG_ERR("failed to install images");
            if (!isGroupUpdate) (void)VEXOBootRestorePatch(pTable, nRows);
            (void)VEXOBootPartitionLock();
            return UPDT_ERR_BOOT_INSTALL;
        }
        UPDTProgressSet(UPDT_STAGE_FLASH, 60);
        if (isSmallUpdate) break;

        // The partition is released and mounted afresh, so that the check reads what reached it.
        // Left mounted, it is not known to hold the new files: they are rolled back.
        if (VEXOBootPartitionLock() != 0) {
            VLOG_ERR("fail to lock boot partition");
            if (pIsRollback != nullptr && !isGroupUpdate) *pIsRollback = 1;
            return UPDT_ERR_BOOT_MEDIA;
        }
        SleepSeconds(UPDT_BOOT_SETTLE_SECONDS);
        if (VEXOBootPartitionUnlock() != 0) {
            VLOG_ERR("fail to unlock boot partition");
            return UPDT_ERR_BOOT_MEDIA;
        }
        if (VEXOBootVerifyPatch(kBootMnt) == 0) break;

        VLOG_ERR("failed to verify images, retry %d", attempt);
        if (isGroupUpdate) {
            (void)VEXOBootPartitionLock();
            return UPDT_ERR_BOOT_MEDIA;
        }
        if (++attempt >= UPDT_BOOT_INSTALL_ATTEMPTS) {
            (void)VEXOBootPartitionLock();
            if (pIsRollback != nullptr) *pIsRollback = 1;
            return UPDT_ERR_BOOT_MEDIA;
        }
    }

    UPDTProgressSet(UPDT_STAGE_FLASH, 70);
    // A partition that stays mounted is no finished install: the run fails and rolls it back.
    if (VEXOBootPartitionLock() != 0) {
        VLOG_ERR("fail to lock boot partition");
        if (pIsRollback != nullptr && !isGroupUpdate) *pIsRollback = 1;
        return UPDT_ERR_BOOT_MEDIA;
    }
    return 0;
}
