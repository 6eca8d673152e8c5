// System-migration backup: the release files of the update directory, with their lines of the
// release's checksum file, copied into the recovery folder on the system disk's root partition.
#define VLOG_SOURCE "updater"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errslot.h"
#include "core/proc.h"
#include "core/vlog.h"
#include "hardware/cksum.h"
#include "hardware/sysquery.h"
#include "updater/run/staging.h"
#include "updater/run/version.h"

namespace {

constexpr const char* kRm = "/bin/rm";
constexpr const char* kMkdir = "/bin/mkdir";
constexpr const char* kCp = "/bin/cp";

// Files of the update directory that never go into the recovery patch.
constexpr std::array<std::string_view, 10> kExcludedNames = {
    "hda1.tgz",        "indexdb.txz",  "vexohdpack_img.txz",    "checksum.vexo", "Corvanta.sig",
    "updater_manutil", "createvolume", "SkipCheckPackingMatch", "RedBoot.msys",  "configupdate",
};

// Exit codes of the checksum line search, as a line search tool gives them.
constexpr int kSearchNoMatch = 1;
constexpr int kSearchError = 2;

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// The entry's type, looked up when the directory listing does not carry it.
[[nodiscard]] unsigned char EntryType(DIR* dir, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    return DT_UNKNOWN;
}

[[nodiscard]] bool IsPatchEntry(DIR* dir, const dirent& entry) {
    const std::string_view name = entry.d_name;
    switch (EntryType(dir, entry)) {
        case DT_DIR:
            return name == UPDT_PATCH_SAS_TOOL;
        case DT_REG:
            return std::find(kExcludedNames.begin(), kExcludedNames.end(), name) ==
                   kExcludedNames.end();
        default:
            return false;
    }
}

[[nodiscard]] bool ContainsNoCase(std::string_view text, std::string_view word) {
    const auto it =
        std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
        });
    return it != text.end();
}

// Appends every line of the list that contains the name, regardless of case, to the output file.
// 0 when some line matched, 1 when none did, 2 when a file could not be read or written.
[[nodiscard]] int AppendMatchingLines(std::string_view name, const char* szList,
                                      const char* szOut) {
    const std::unique_ptr<std::FILE, FileCloser> list(std::fopen(szList, "re"));
    if (!list) return kSearchError;
    const int fd = ::open(szOut, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return kSearchError;
    const std::unique_ptr<std::FILE, FileCloser> out(::fdopen(fd, "a"));
    if (!out) {
        ::close(fd);
        return kSearchError;
    }
    char* raw = nullptr;
    std::size_t cbRaw = 0;
    ssize_t cch = 0;
    bool matched = false;
    bool failed = false;
    while ((cch = ::getline(&raw, &cbRaw, list.get())) >= 0) {
        std::string_view line(raw, static_cast<std::size_t>(cch));
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!ContainsNoCase(line, name)) continue;
        matched = true;
        if (std::fwrite(line.data(), 1, line.size(), out.get()) != line.size() ||
            std::fputc('\n', out.get()) == EOF)
            failed = true;
    }
    const std::unique_ptr<char, FreeDeleter> buffer(raw);
    if (std::ferror(list.get()) || std::fflush(out.get()) != 0) failed = true;
    if (failed) return kSearchError;
    return matched ? 0 : kSearchNoMatch;
}

// Unmounts the root partition when the backup ends.
class RootMountGuard {
  public:
    RootMountGuard() = default;
    RootMountGuard(const RootMountGuard&) = delete;
    RootMountGuard& operator=(const RootMountGuard&) = delete;
    ~RootMountGuard() { (void)UPDTUmount(UPDT_ROOT_MOUNT_POINT); }
};

// Free space of the root partition less the allocated size of every listed name. false when the
// partition cannot be examined.
[[nodiscard]] bool CheckBackupSpace(const char* szNames, int count) {
    struct statfs fs {};
    if (::statfs(UPDT_ROOT_MOUNT_POINT, &fs) != 0) {
        VLOG_ERR("failed to statfs %s", UPDT_ROOT_MOUNT_POINT);
        return false;
    }
    long long remain = static_cast<long long>(fs.f_bsize) * static_cast<long long>(fs.f_bavail);
    for (int i = 0; i < count; ++i) {
        const char* szName = szNames + static_cast<std::size_t>(i) * UPDT_PATCH_NAME_BYTES;
        struct stat st {};
        if (::stat(szName, &st) != 0) {
            VLOG_ERR("can't stat file %s", szName);
            break;
        }
        remain -= static_cast<long long>(st.st_blocks) * 512;
    }
    if (remain < 0) VLOG_ERR("not enough space.");
    return true;
}

// "/bin/rm -rf PATH": true when it exited with 0; otherwise the clear is logged.
[[nodiscard]] bool ClearFolder(const std::string& path) {
    const int cleared = VLIBCExecl(kRm, VLIBC_FORK_TOOL, "-rf", path.c_str(), nullptr);
    if (cleared == 0) return true;
    VLOG_ERR("fail to clear vexo boot folder (%s). WEXITSTATUS()=%d", path.c_str(), cleared);
    return false;
}

[[nodiscard]] bool PathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The three folders of a backup: the recovery patch that the recovery check reads, the new patch
// being built beside it, and the old patch while the new one takes its place.
struct PatchFolders {
    std::string current;
    std::string building;
    std::string retired;
};

// A replacement that was cut short (the old patch set aside, the new one not yet in its place)
// is undone, so the old patch is the recovery patch again; a retired patch left beside a complete
// replacement is removed. What a swap cut short leaves (the old patch under the new one's name)
// goes with the clearing of that folder before the new patch is built.
void SettleEarlierReplacement(const PatchFolders& folders) {
    if (!PathExists(folders.retired)) return;
    if (PathExists(folders.current)) {
        (void)ClearFolder(folders.retired);
        return;
    }
    if (::rename(folders.retired.c_str(), folders.current.c_str()) != 0)
        VLOG_ERR("fail to restore vexo boot folder (%s) from (%s) [%m]", folders.current.c_str(),
                 folders.retired.c_str());
}

// Clears what an earlier backup left of the new patch's folder and creates it empty. false when
// it could not be made.
[[nodiscard]] bool PrepareFolder(const std::string& folder) {
    if (!ClearFolder(folder)) return false;
    errno = 0;
    const int made =
        VLIBCExecl(kMkdir, VLIBC_FORK_TOOL, "-p", "-m", "0755", folder.c_str(), nullptr);
    if (made != 0 && errno != EEXIST) {
        VLOG_ERR("fail to create vexo boot folder (%s). WEXITSTATUS()=%d", folder.c_str(), made);
        VLOG_ERR("fail to make vexo boot folder (%s).", folder.c_str());
        return false;
    }
    return true;
}

// Copies the listed names and their checksum lines into the folder being built. false on the
// first failure; the lines name the recovery folder, the place the files are meant for.
[[nodiscard]] bool CopyPatch(const char* szNames, int count, const PatchFolders& folders) {
    for (int i = 0; i < count; ++i) {
        const char* szName = szNames + static_cast<std::size_t>(i) * UPDT_PATCH_NAME_BYTES;
        if (VLIBCExecl(kCp, VLIBC_FORK_TOOL_CWD, "-rf", szName, folders.building.c_str(),
                       nullptr) != 0) {
            VLOG_ERR("fail to backup image files. file(%s), to path(%s)", szName,
                     folders.current.c_str());
            return false;
        }
        const int search = AppendMatchingLines(szName, VEXO_CKSUM_FILE, UPDT_RECOVERY_CKSUM_TMP);
        if (search != 0) {
            VLOG_ERR("failed to get checksum, file(%s), Error[%d]", szName, search);
            return false;
        }
    }
    const std::string target = folders.building + "/" + VEXO_CKSUM_FILE;
    if (VLIBCExecl(kCp, VLIBC_FORK_TOOL_CWD, "-af", UPDT_RECOVERY_CKSUM_TMP, target.c_str(),
                   nullptr) != 0) {
        VLOG_ERR("failed to update recover patch checksum");
        return false;
    }
    return true;
}

// Puts the complete new patch in the place of the old one by setting the old aside first, the new
// renamed into place, the old removed. Between the renames there is no patch: used only where the
// file system cannot swap the two folders. When the second rename fails the old one is put back.
[[nodiscard]] bool ReplaceInSteps(const PatchFolders& folders, bool hadPatch) {
    if (hadPatch && ::rename(folders.current.c_str(), folders.retired.c_str()) != 0) {
        VLOG_ERR("fail to replace vexo boot folder (%s) with (%s) [%m]", folders.current.c_str(),
                 folders.building.c_str());
        return false;
    }
    if (::rename(folders.building.c_str(), folders.current.c_str()) != 0) {
        VLOG_ERR("fail to replace vexo boot folder (%s) with (%s) [%m]", folders.current.c_str(),
                 folders.building.c_str());
        if (hadPatch && ::rename(folders.retired.c_str(), folders.current.c_str()) != 0)
            VLOG_ERR("fail to restore vexo boot folder (%s) from (%s) [%m]",
                     folders.current.c_str(), folders.retired.c_str());
        return false;
    }
    // The new patch is complete and in place; a retired one that stays goes with the next backup.
    if (hadPatch) (void)ClearFolder(folders.retired);
    return true;
}

// Puts the complete new patch in the place of the old one. Where there is an old one the two
// folders are swapped in one step, so that the recovery folder always holds a whole patch, and the
// old one, now under the new one's name, is removed (or goes with the next backup). false when the
// new patch is not in place.
[[nodiscard]] bool ReplacePatch(const PatchFolders& folders) {
    const bool hadPatch = PathExists(folders.current);
    if (!hadPatch) return ReplaceInSteps(folders, false);
    if (::renameat2(AT_FDCWD, folders.building.c_str(), AT_FDCWD, folders.current.c_str(),
                    RENAME_EXCHANGE) != 0) {
        if (errno == EINVAL || errno == ENOSYS) return ReplaceInSteps(folders, true);
        VLOG_ERR("fail to replace vexo boot folder (%s) with (%s) [%m]", folders.current.c_str(),
                 folders.building.c_str());
        return false;
    }
    (void)ClearFolder(folders.building);
    return true;
}

// Removes the folder of a new patch that did not take the old one's place.
class BuildingFolderGuard {
  public:
    explicit BuildingFolderGuard(const std::string& folder) : folder_(folder) {}
    BuildingFolderGuard(const BuildingFolderGuard&) = delete;
    BuildingFolderGuard& operator=(const BuildingFolderGuard&) = delete;
    ~BuildingFolderGuard() {
        if (!isPlaced_ && PathExists(folder_)) (void)ClearFolder(folder_);
    }
    void Placed() { isPlaced_ = true; }

  private:
    const std::string& folder_;
    bool isPlaced_ = false;
};

}  // namespace

int UPDTPatchFileNamesGet(const char* szDir, char* pNames, std::size_t cbNames, int* pCount) {
    if (szDir == nullptr || pNames == nullptr || pCount == nullptr) {
        VLOG_ERR("parameter cannot be NULL");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return UPDT_NAMES_ERR_PARAM;
    }
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(szDir));
    if (!dir) {
        VLOG_ERR("failed to open %s directory", szDir);
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return UPDT_NAMES_ERR_OPEN;
    }
    int count = 0;
    *pCount = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!IsPatchEntry(dir.get(), *entry)) continue;
        const std::size_t offset = static_cast<std::size_t>(count) * UPDT_PATCH_NAME_BYTES;
        if (cbNames < offset + UPDT_PATCH_NAME_BYTES) {
            VLOG_ERR("not enough space for rgszPathInfo[][]");
            VLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
            return UPDT_NAMES_ERR_FULL;
        }
        std::snprintf(pNames + offset, UPDT_PATCH_NAME_BYTES, "%s", entry->d_name);
        *pCount = ++count;
    }
    return 0;
}

int UPDTRecoveryPatchBackup() {
    std::vector<char> names(UPDT_PATCH_NAMES_BYTES, '\0');
    int count = 0;
    if (UPDTPatchFileNamesGet(".", names.data(), names.size(), &count) != 0) {
        VLOG_ERR("fail to get system patch file names");
        return -1;
    }

    char szDevice[64] = {};
    if (VEXODiskSysDevicePathGet(szDevice, sizeof szDevice) != 0 || UPDTRootMount(szDevice) != 0) {
        VLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        return -1;
    }
    const RootMountGuard unmount;
    const std::string mount = UPDT_ROOT_MOUNT_POINT;
    const PatchFolders folders{.current = mount + UPDT_RECOVERY_DIR,
                               .building = mount + UPDT_RECOVERY_DIR_NEW,
                               .retired = mount + UPDT_RECOVERY_DIR_OLD};

    if (!CheckBackupSpace(names.data(), count)) {
        VLOG_ERR("not enough space for backup vexo image.");
        return -1;
    }
    // The recovery patch in place stays whole until a complete new one replaces it.
    SettleEarlierReplacement(folders);
    BuildingFolderGuard building(folders.building);
    if (!PrepareFolder(folders.building)) return -1;
    // A leftover of an earlier run; when it cannot go, appending to it fails below.
    (void)::unlink(UPDT_RECOVERY_CKSUM_TMP);

    if (!CopyPatch(names.data(), count, folders) || !ReplacePatch(folders)) {
        VLOG_ERR("fail to back up image to %s", folders.current.c_str());
        return -1;
    }
    building.Placed();
    VLOG_ERR("successfully backup image for System Migration in path (%s).",
             folders.current.c_str());
    return 0;
}
