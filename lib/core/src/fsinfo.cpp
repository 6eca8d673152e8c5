// File systems: what is mounted where (the mount table of "/proc/mounts"), the size and type of
// a mounted file system, and the recursive directory maker.
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errslot.h"
#include "core/szlist.h"
#include "core/vlog.h"
#include "core/volume.h"

namespace {

constexpr const char* kMountTable = "/proc/mounts";

// Mount table stream, closed on scope exit.
class MountTable {
  public:
    // A failed open is only recorded here; test the object before calling Next.
    MountTable() : f_(::setmntent(kMountTable, "r")) {}
    ~MountTable() {
        if (f_) ::endmntent(f_);
    }
    MountTable(const MountTable&) = delete;
    MountTable& operator=(const MountTable&) = delete;
    explicit operator bool() const { return f_ != nullptr; }
    // The next entry, absent at the end of the table.
    const mntent* Next() { return ::getmntent_r(f_, &ent_, buf_.data(), buf_.size()); }

  private:
    FILE* f_;
    mntent ent_{};
    // The strings of the entry returned by Next point into this buffer, so they are valid only
    // until the next call or the end of the object. Copy whatever must live longer.
    std::array<char, 16384> buf_{};
};

// Looked up before the magic numbers, because the name can be more precise: ext4 shares its magic
// with ext3 and would otherwise be coded FS_TYPE_EXT3, and FUSE file systems share one magic among
// themselves.
constexpr auto kTypeByName = std::to_array<std::pair<std::string_view, int32_t>>({
    {"ext4", FS_TYPE_EXT4},
    {"fuseblk.ntfs", FS_TYPE_NTFS},
    {"fuse.ntfs", FS_TYPE_NTFS},
    {"fuse.glusterfs", FS_TYPE_GLUSTER},
    {"fuse.gvfsd-fuse", FS_TYPE_GVFS},
    {"fuse.vexohbkpvfs", FS_TYPE_HBKPVFS},
    {"fuse.vexodedup-fused", FS_TYPE_DEDUP},
});

// Consulted only when the mount type's name has no row in kTypeByName.
constexpr auto kTypeByMagic = std::to_array<std::pair<uint32_t, int32_t>>({
    {0x4D44, FS_TYPE_FAT},
    {0xEF53, FS_TYPE_EXT3},
    {0x1021994, FS_TYPE_EXT3},  // tmpfs
    {0x9123683E, FS_TYPE_BTRFS},
    {0x5346544E, FS_TYPE_NTFS},
    {0xFE534D42, FS_TYPE_SMB},
    {0xFF534D42, FS_TYPE_SMB},
    {0x482B, FS_TYPE_HFSPLUS},
    {0x9660, FS_TYPE_ISO9660},
    {0x15013346, FS_TYPE_UDF},
    {0x24051905, FS_TYPE_UBIFS},
    {0x61756673, FS_TYPE_AUFS},
    {0x6969, FS_TYPE_NFS},
    {0x2011BAB0, FS_TYPE_EXFAT},
});

// -1 when the table has no code for the name or the magic number.
int32_t TypeByName(std::string_view name) {
    for (const auto& [n, code] : kTypeByName)
        if (n == name) return code;
    return -1;
}

int32_t TypeByMagic(uint32_t magic) {
    for (const auto& [m, code] : kTypeByMagic)
        if (m == magic) return code;
    return -1;
}

bool IsReadOnly(std::string_view options) {
    // The table puts "rw" or "ro" first, so only the beginning is tested: "rw,errors=remount-ro"
    // is still writable.
    return options.starts_with("ro") || options.find("corrupt") != std::string_view::npos;
}

template <size_t N>
void CopyTruncated(char (&dst)[N], std::string_view src) {
    // One byte is kept for the terminator: a 300-byte path in a 256-byte field is cut to 255
    // bytes.
    size_t n = std::min(src.size(), N - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// The pointer array of FSInfoGetAll with its records; everything is freed unless released.
class FSInfoArray {
  public:
    FSInfoArray(FS_INFO** rg, int n) : rg_(rg), n_(n) {}
    ~FSInfoArray() { FSInfoFreeAll(rg_, n_); }
    FSInfoArray(const FSInfoArray&) = delete;
    FSInfoArray& operator=(const FSInfoArray&) = delete;
    FS_INFO*& operator[](int i) { return rg_[i]; }
    // Leaves a null array behind, which FSInfoFreeAll ignores, so the destructor then frees
    // nothing.
    FS_INFO** release() { return std::exchange(rg_, nullptr); }

  private:
    FS_INFO** rg_;
    int n_;
};

// For memory from calloc and strdup, which must go back through free and not delete.
struct CFree {
    void operator()(void* p) const { std::free(p); }
};

// Sets the file-creation mask for a scope.
class UmaskScope {
  public:
    // The mask belongs to the whole process, not to a thread, so the old value has to come back on
    // each way out of the scope.
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

  private:
    mode_t old_;
};

bool IsDirectory(const char* szPath) {
    struct stat st;
    // stat follows links, so a link to a directory passes as a directory and VEXOFSMkdirP walks
    // through it.
    return ::stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Walks the mount table once and files each entry under the list position with the same path, so
// the array keeps the order of the list and not that of the table. Until the final release, slots
// owns the array, and each early return frees the records made so far.
int FSInfoGetAll(const VLIBSZLIST* pList, FS_INFO*** prgpFSInfo) {
    if (!pList || !prgpFSInfo) {
        VLOG_ERR("null input found in FSInfoGetAll()");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    MountTable mounts;
    if (!mounts) {
        VLOG_ERR("Failed to open /proc/mounts, errno=%m");
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    const int nItem = pList->nItem;
    // At least one pointer is requested, because calloc of zero elements may return null, which
    // would look like a lack of memory. An empty list thus still yields an array to free.
    auto** rg = static_cast<FS_INFO**>(
        std::calloc(static_cast<size_t>(std::max(nItem, 1)), sizeof(FS_INFO*)));
    if (!rg) {
        VLOG_ERR("Failed to calloc for FS_INFO pointer array");
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    FSInfoArray slots(rg, nItem);

    int made = 0;
    int lastMatch = -1;
    while (const mntent* ent = mounts.Next()) {
        if (std::strcmp(ent->mnt_type, "aufs") == 0) continue;
        // The next still-empty slot of this mount point, searching on from the last match.
        int slot = -1;
        // The search wraps around once: with 3 items and lastMatch 1 it tries 2, 0, 1, and the
        // initial -1 makes it begin at 0. A path listed twice takes two table entries, one per
        // slot. With an empty list the body does not run, so the modulo by zero is not reached.
        for (int k = 1; k <= nItem; ++k) {
            int i = (lastMatch + k) % nItem;
            if (!slots[i] && std::strcmp(pList->pszItem[i], ent->mnt_dir) == 0) {
                slot = i;
                break;
            }
        }
        // Reached for paths that were not asked for, and for further mounts on a path whose slots
        // are already filled: the earlier entry keeps its place.
        if (slot < 0) continue;
        lastMatch = slot;

        std::unique_ptr<FS_INFO, CFree> rec(static_cast<FS_INFO*>(std::calloc(1, sizeof(FS_INFO))));
        if (!rec) {
            VLOG_ERR("Failed to calloc for %s", ent->mnt_dir);
            VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        CopyTruncated(rec->szMountPoint, ent->mnt_dir);
        CopyTruncated(rec->szDevice, ent->mnt_fsname);
        rec->readOnly = IsReadOnly(ent->mnt_opts) ? FS_READ_ONLY : FS_READ_WRITE;
        int32_t type = TypeByName(ent->mnt_type);

        struct statfs sfs;
        // On failure the record is dropped and its slot stays empty, which the caller sees as not
        // mounted; a later entry for the same path can still fill it.
        if (::statfs(ent->mnt_dir, &sfs) != 0) {
            VLOG_ERR("Failed to statfs %s", ent->mnt_dir);
            continue;
        }
        // Widened before multiplying, since the product can exceed 32 bits: 4096 x 2,000,000
        // blocks is 8,192,000,000 bytes.
        const auto blockSize = static_cast<uint64_t>(sfs.f_bsize);
        rec->cbAvail = blockSize * static_cast<uint64_t>(sfs.f_bavail);
        rec->cbTotal = blockSize * static_cast<uint64_t>(sfs.f_blocks);
        rec->nFreeInodes = static_cast<uint64_t>(sfs.f_ffree);
        rec->nTotalInodes = static_cast<uint64_t>(sfs.f_files);
        // The cast drops any sign extension of f_type, so that magic numbers with the top bit set,
        // such as 0x9123683E, compare equal to the table's unsigned keys.
        if (type < 0) type = TypeByMagic(static_cast<uint32_t>(sfs.f_type));
        if (type < 0) continue;  // a file system this library does not know
        rec->fsType = type;
        slots[slot] = rec.release();
        ++made;
    }
    *prgpFSInfo = slots.release();
    return made;
}

void FSInfoFreeAll(FS_INFO** rgpFSInfo, int nItem) {
    if (!rgpFSInfo) return;
    // Empty slots are null, which free accepts.
    for (int i = 0; i < nItem; ++i) std::free(rgpFSInfo[i]);
    std::free(rgpFSInfo);
}

// Asks FSInfoGetAll with a list of one path, so the answer is entry 0 of the array.
int VLIBCFSInfoGet(const char* szMountPoint, FS_INFO** ppFSInfo) {
    if (!szMountPoint || !ppFSInfo) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    *ppFSInfo = nullptr;
    vexo::SzList list(VLIBCSzListAlloc(512));
    if (!list || VLIBCSzListPush(list.addr(), szMountPoint) < 0) return -1;
    FS_INFO** rg = nullptr;
    if (FSInfoGetAll(list.get(), &rg) < 0) return -1;
    if (!rg) {
        VLOG_ERR("FSInfoGetAll(): rgpFSInfo is NULL");
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    *ppFSInfo = rg[0];
    // Only the pointer array is freed; the record now belongs to the caller, who returns it
    // through VLIBCFSInfoFree.
    std::free(rg);
    return *ppFSInfo ? 1 : 0;
}

void VLIBCFSInfoFree(FS_INFO* pFSInfo) {
    std::free(pFSInfo);
}

int VLIBCFSPathEnum(const FS_PATH_FILTER* pFilter, VLIBSZLIST** ppList) {
    if (!ppList || !*ppList) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    MountTable mounts;
    if (!mounts) {
        VLOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    const char* prefix = pFilter ? pFilter->szPrefix : nullptr;
    const int flags = pFilter ? pFilter->flags : FS_PATH_ANY;
    while (const mntent* ent = mounts.Next()) {
        const std::string_view dir = ent->mnt_dir;
        const std::string_view opts = ent->mnt_opts;
        // A plain text prefix, not a path component: "/volume1" also lets "/volume10" through.
        if (prefix && !dir.starts_with(prefix)) continue;
        const bool rw = opts.starts_with("rw");
        const bool ro = opts.starts_with("ro");
        // Only the leading option counts here. Unlike in IsReadOnly, "corrupt" plays no part, so a
        // mount with "rw,corrupt" passes FS_PATH_RW.
        if ((flags == FS_PATH_RW && !rw) || (flags == FS_PATH_RO && !ro) ||
            (flags == FS_PATH_RW_OR_RO && !rw && !ro))
            continue;
        // On failure the mount points appended so far stay in the caller's list.
        if (VLIBCSzListPush(ppList, ent->mnt_dir) < 0) return -1;
    }
    return 0;
}

uint64_t VLIBCFSGetFSAvailSize(const char* szPath) {
    if (!szPath || !*szPath) {
        vexo::log::Line(LOG_ERR,
                        std::string(__func__) + "(" + std::to_string(__LINE__) + ")bad parameter");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    struct statfs sfs;
    if (::statfs(szPath, &sfs) != 0) {
        VLIBC_ERR_SET(ERR_SYSTEM_CALL);
        return 0;
    }
    // A full file system also gives 0 here, without setting an error.
    return static_cast<uint64_t>(sfs.f_bsize) * static_cast<uint64_t>(sfs.f_bavail);
}

// Works on a private copy that is cut at one component after another, while szPath stays whole so
// that ppszFailAt can point into the caller's own string. Directories created before a failure are
// left in place.
int VEXOFSMkdirP(const char* szPath, const char** ppszFailAt, int isReplaceNonDir, uid_t uid,
                 gid_t gid, int mode) {
    if (!szPath) {
        VLOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!*szPath) {
        VLOG_ERR("Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        if (ppszFailAt) *ppszFailAt = szPath;
        return -1;
    }
    std::unique_ptr<char, CFree> copy(::strdup(szPath));
    if (!copy) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        if (ppszFailAt) *ppszFailAt = szPath;
        return -1;
    }

    mode_t dirMode = 0777;
    std::optional<UmaskScope> umaskScope;
    if (mode != -1) {
        dirMode = static_cast<mode_t>(mode);
        // mkdir removes the mask's bits from the mode, so the mask is cleared to get the exact
        // mode. The optional lives to the end of the function and restores the mask on each
        // return; with mode -1 it stays empty and the process's mask applies.
        umaskScope.emplace(0);
    }
    // Must be worked out before the next two lines replace -1 by the effective ids, or "leave the
    // owner alone" could no longer be recognised.
    const bool setOwner = !(uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1));
    if (uid == static_cast<uid_t>(-1)) uid = ::geteuid();
    if (gid == static_cast<gid_t>(-1)) gid = ::getegid();

    char* path = copy.get();
    const size_t len = std::strlen(path);
    // Every prefix ending at a "/" or at the end, skipping empty components.
    for (size_t end = 1; end <= len; ++end) {
        // For "/a//b/" the loop stops at end 2 ("/a") and end 5 ("/a//b"); ends 3 and 6 follow a
        // slash and are skipped. For "/" no stop remains, so nothing is created and the call
        // succeeds.
        if ((end < len && path[end] != '/') || path[end - 1] == '/') continue;
        const char saved = path[end];
        path[end] = '\0';
        // True when only slashes follow, so in "/a//b/" the component b is the last one despite
        // the trailing slash.
        const bool isLast = std::strspn(szPath + end, "/") == len - end;
        // Takes the errno value as an argument and writes it back last, so the calls in between
        // cannot change what the caller reads.
        auto fail = [&](uint32_t code, int err) {
            if (ppszFailAt) *ppszFailAt = szPath + end;
            VLIBCErrSet(code, __FILE_NAME__, __LINE__);
            errno = err;
            return -1;
        };

        if (!IsDirectory(path)) {
            struct stat st;
            // lstat does not follow links, so it also finds a dangling link, which IsDirectory
            // reports as no directory and on which mkdir would fail.
            if (::lstat(path, &st) == 0) {
                // Something other than a directory stands in the way.
                if (!isReplaceNonDir)
                    return isLast ? fail(ERR_EXIST, EEXIST) : fail(ERR_NOT_DIR, ENOTDIR);
                if (::unlink(path) != 0) return fail(ERR_MKDIR_FAILED, errno);
            }
            // Only a directory made by this very call gets the owner; one that already existed, or
            // that another process created first, keeps its own.
            if (::mkdir(path, dirMode) != 0) {
                // Saved first, because the stat inside IsDirectory may overwrite errno.
                const int err = errno;
                // A concurrent creation of the same directory is as good as ours.
                if (!(err == EEXIST && IsDirectory(path))) return fail(ERR_MKDIR_FAILED, err);
            } else if (setOwner && ::chown(path, uid, gid) != 0) {
                return fail(ERR_SYSTEM_CALL, errno);
            }
        }
        path[end] = saved;
    }
    // On success the position is the terminator of szPath, meaning the walk covered the whole
    // path.
    if (ppszFailAt) *ppszFailAt = szPath + len;
    return 0;
}
