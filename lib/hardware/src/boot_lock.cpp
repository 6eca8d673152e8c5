// The boot lock and the mounting of the boot device's partitions.
//
// Every program that mounts the boot device serialises on one System V semaphore (value 1 when
// free). The semaphore is taken with SEM_UNDO, so a holder that dies gives it back; the kernel's
// install flag counts the users of the boot device and stays raised if a holder dies.
//
// The semaphore set belongs to root (mode 0600): a set of any other user is no lock of the
// system and is replaced. A holder waits a bounded time, so that a semaphore left at 0 cannot stop
// updates for ever.
//
// The boot mount point lies in the world-writable /tmp. It is used only as a directory that root
// owns and no one else may write, in a parent where no one else can rename or replace it (root's
// own, or sticky): then its path names the checked directory for as long as it is mounted, and the
// paths under it reach the mounted partition.
#include "hardware/boot_lock.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "core/errslot.h"
#include "core/proc.h"
#include "core/root_dir.h"
#include "core/vlog.h"
#include "core/volume.h"
#include "unique_fd.h"

static_assert(sizeof(mtd_info_user) == 32, "the MTD information record is 32 bytes");

namespace {

using vexo::hw::UniqueFd;

// The boot lock's messages carry this name where others carry a function name.
constexpr const char* kLogName = "boot/boot_lock";

#define BOOT_LOG(fmt, ...) \
    ::vexo::log::Fn(LOG_ERR, kLogName, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

// Messages of the semaphore steps are logged as they are, without a prefix.
[[gnu::format(printf, 1, 2)]] void LogPlain(const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    vexo::log::Line(LOG_ERR, text);
}

// How long the lock waits for another holder of the boot device. Far longer than any holder keeps
// a partition mounted; past it the semaphore is taken to be stuck (left at 0 by someone).
constexpr std::chrono::minutes kBootLockWait{10};

// One operation on semaphore 0, undone by the system when the process exits. Returns 0 or the
// system error.
int SemAdjust(int semId, short delta, short flags = 0) {
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = static_cast<short>(SEM_UNDO | flags);
    while (::semop(semId, &op, 1) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Takes semaphore 0: at once when it is free, else waiting at most kBootLockWait. Returns 0 or the
// system error (EAGAIN: the wait ran out).
int SemTake(int semId) {
    if (int err = SemAdjust(semId, -1, IPC_NOWAIT); err != EAGAIN) return err;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + kBootLockWait;
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = -1;
    op.sem_flg = SEM_UNDO;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(deadline - Clock::now(), Clock::duration::zero()));
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(secs.count());
        ts.tv_nsec = static_cast<long>((left - secs).count());
        if (::semtimedop(semId, &op, 1, &ts) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Writes one character to the install flag: "1" adds a boot-device user, "0" removes one.
enum class FlagWrite { kOk, kOpenFailed, kWriteFailed };

FlagWrite WriteInstallFlag(char c) {
    UniqueFd fd(::open(VEXO_INSTALL_FLAG_PATH, O_RDWR | O_CLOEXEC));
    if (!fd) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return FlagWrite::kOpenFailed;
    }
    if (VLIBCProcWrite(fd.get(), &c, 1) != 1) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return FlagWrite::kWriteFailed;
    }
    return FlagWrite::kOk;
}

enum class LockResult { kHeld, kFailed, kTimedOut };

// VEXOBootLock, telling a wait that ran out from the other failures.
LockResult TakeBootLock() {
    int semId = -1;
    if (!VEXOBootSemGet(&semId)) {
        vexo::log::Line(LOG_ERR, "VEXOBootSemGet fail\n");
        vexo::log::Line(LOG_ERR, "Wait fail");
        return LockResult::kFailed;
    }
    if (int err = SemTake(semId); err != 0) {
        VLIBC_ERR_SET(ERR_SYSTEM_CALL);
        LogPlain("semop fail semid %d errno %d\n", semId, err);
        vexo::log::Line(LOG_ERR, "Wait fail");
        return err == EAGAIN ? LockResult::kTimedOut : LockResult::kFailed;
    }
    switch (WriteInstallFlag('1')) {
        case FlagWrite::kOk:
            return LockResult::kHeld;
        case FlagWrite::kOpenFailed:
            BOOT_LOG("failed to open %s", VEXO_INSTALL_FLAG_PATH);
            break;
        case FlagWrite::kWriteFailed:
            BOOT_LOG("failed to inc refcnt on %s", VEXO_INSTALL_FLAG_PATH);
            break;
    }
    (void)SemAdjust(semId, +1);
    return LockResult::kFailed;
}

// Opens the existing boot semaphore set when root made it and owns it. A set of another user is
// removed (it would let that user hold or stop the boot lock) and -1 returned, as for a set that
// went away meanwhile; the caller then creates it afresh.
int OpenRootSemSet() {
    const int semId = ::semget(VEXO_BOOT_SEM_KEY, 0, 0);
    if (semId < 0) return -1;
    semid_ds ds{};
    if (::semctl(semId, 0, IPC_STAT, &ds) != 0) return -1;
    if (ds.sem_perm.uid == 0 && ds.sem_perm.cuid == 0 && ds.sem_nsems >= 1) return semId;
    LogPlain(
        "boot semaphore set %d belongs to user %u (made by user %u), not root: removed, "
        "made anew\n",
        semId, static_cast<unsigned>(ds.sem_perm.uid), static_cast<unsigned>(ds.sem_perm.cuid));
    (void)::semctl(semId, 0, IPC_RMID);
    errno = ENOENT;
    return -1;
}

const char* FactoryDevice() {
    return VLIBCConfIsAliZem() ? VEXO_CLOUD_FACTORY_DEVICE : VEXO_FACTORY_DEVICE;
}

const char* BootDevice() {
    return VLIBCConfIsAliZem() ? VEXO_CLOUD_BOOT_DEVICE : VEXO_BOOT_DEVICE;
}

// Whether the directory at szMountPoint (not a link) is the root of a file system on the block
// device szDevice.
[[nodiscard]] bool MountedThere(const char* szDevice, const char* szMountPoint) {
    struct stat dev {
    }, top{};
    if (::stat(szDevice, &dev) != 0 || !S_ISBLK(dev.st_mode)) return false;
    const UniqueFd dir(::open(szMountPoint, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir && ::fstat(dir.get(), &top) == 0 && top.st_dev == dev.st_rdev;
}

// Whether no one but root can rename, remove or replace the entries of szPath's parent folder:
// root owns it, and others may write to it only when it is sticky (as /tmp), where an entry of
// root's stays root's. A missing parent is made first.
[[nodiscard]] bool ParentKeepsRootEntries(const char* szPath) {
    std::string_view path(szPath);
    const std::size_t slash = path.rfind('/');
    const std::string parent(slash == 0 || slash == std::string_view::npos ? "/"
                                                                           : path.substr(0, slash));
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 &&
        VLIBCExec("/bin/mkdir", "-p", parent.c_str(), nullptr, nullptr) != 0)
        return false;
    const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fstat(dir.get(), &st) != 0) return false;
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return st.st_uid == 0 && (!othersWrite || (st.st_mode & S_ISVTX) != 0);
}

// Makes the mount point, or checks the one there: a directory of root's that no one else may
// write, which no one else can replace. Logs a refused one plainly; false then.
[[nodiscard]] bool CheckedMountPoint(const char* szMountPoint) {
    if (!ParentKeepsRootEntries(szMountPoint)) {
        BOOT_LOG("refused mount point %s: other users can replace it in its folder", szMountPoint);
        return false;
    }
    if (vexo::OpenRootOwnedDir(szMountPoint, 0755)) return true;
    struct stat st {};
    switch (errno) {
        case ELOOP:
        case ENOTDIR:
            BOOT_LOG("refused mount point %s: %s", szMountPoint,
                     ::lstat(szMountPoint, &st) == 0 && S_ISLNK(st.st_mode)
                         ? "it is a symbolic link"
                         : "it is not a directory");
            break;
        case EPERM:
            BOOT_LOG("refused mount point %s: not owned by root, or others may write to it",
                     szMountPoint);
            break;
        default:
            BOOT_LOG("failed to mkdir.");
            break;
    }
    return false;
}

// Mounts outlive their process: a holder killed between its mount and its unmount leaves the
// device on the boot mount point, and every later mount of it there fails with EBUSY. Only the
// holder of the boot lock mounts at that point, so once the lock is ours a mount of the same
// device found on top of it is such a leftover: it is dropped so that the mount can go on. The
// caller must hold the lock: without it the mount found may be the live one of the holder.
// Returns true when it was dropped.
bool DropStaleBootMount(const char* szDevice, const char* szMountPoint) {
    if (std::strcmp(szMountPoint, VEXO_BOOT_MOUNT_POINT) != 0) return false;
    if (!MountedThere(szDevice, szMountPoint)) return false;
    if (::umount2(szMountPoint, UMOUNT_NOFOLLOW) != 0) return false;
    BOOT_LOG("dropped a stale mount of %s at %s", szDevice, szMountPoint);
    return true;
}

// op 1: lock, then mount (the lock goes back when the mount fails); other op: unmount and unlock.
// A lock that could not be taken does not stop the mount, but then nothing is held: no mount on
// the mount point is taken for a leftover, and a failed mount has no lock to give back (a failed
// VEXOBootLock has already returned the semaphore, and unlocking anyway would raise it above 1
// and lower the install flag count of the real holder).
// The unmount gives back the lock only when its mount took it: this process holds as many locks
// as its lock-and-mounts that took one and have not been undone yet.
// A wait for the lock that ran out stops the mount: the boot device is then taken to be in use.
// The unmount does not follow a link at the mount point, and its failure is the result: a failed
// unmount of a mount of this process returns -1 (the lock is given back all the same, as the
// process may take it again); an unmount with no mount there returns 0 when the mount was not ours.
int LockAndMount(const char* szDevice, const char* szMountPoint, int op) {
    static int heldLocks = 0;
    static int ownMounts = 0;
    if (op == VEXO_BOOT_OP_MOUNT) {
        const LockResult lock = TakeBootLock();
        if (lock == LockResult::kTimedOut) {
            BOOT_LOG("boot lock still taken after %d minutes: %s not mounted",
                     static_cast<int>(kBootLockWait.count()), szDevice);
            return -1;
        }
        const bool locked = lock == LockResult::kHeld;
        int ret = VEXOBootDeviceMount(szDevice, szMountPoint);
        if (ret != 0 && locked && errno == EBUSY && DropStaleBootMount(szDevice, szMountPoint))
            ret = VEXOBootDeviceMount(szDevice, szMountPoint);
        if (ret != 0) {
            if (locked) (void)VEXOBootUnlock();
            return -1;
        }
        ++ownMounts;
        if (locked) ++heldLocks;
        return 0;
    }
    const bool ours = ownMounts > 0;
    if (ours) --ownMounts;
    int ret = 0;
    if (::umount2(szMountPoint, UMOUNT_NOFOLLOW) != 0 && (ours || errno != EINVAL)) {
        BOOT_LOG("failed to unmount %s (errno:%d)", szMountPoint, errno);
        ret = -1;
    }
    if (heldLocks > 0) {
        --heldLocks;
        (void)VEXOBootUnlock();
    }
    return ret;
}

}  // namespace

int VEXOBootSemGet(int* pSemId) {
    if (pSemId == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    // A few rounds: a set of another user removed here may be made again before ours.
    for (int round = 0; round < 3; ++round) {
        int semId = ::semget(VEXO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0600);
        if (semId >= 0) {
            if (::semctl(semId, 0, SETVAL, 1) != 0) break;
            *pSemId = semId;
            return 1;
        }
        if (errno != EEXIST) break;
        semId = OpenRootSemSet();
        if (semId >= 0) {
            *pSemId = semId;
            return 1;
        }
        if (errno != ENOENT && errno != EIDRM && errno != EINVAL) break;
    }
    VLIBC_ERR_SET(ERR_SYSTEM_CALL);
    return 0;
}

bool VEXOBootLock() {
    return TakeBootLock() == LockResult::kHeld;
}

bool VEXOBootUnlock() {
    bool ok = true;
    switch (WriteInstallFlag('0')) {
        case FlagWrite::kOk:
            break;
        case FlagWrite::kOpenFailed:
            BOOT_LOG("failed to open %s", VEXO_INSTALL_FLAG_PATH);
            ok = false;
            break;
        case FlagWrite::kWriteFailed:
            BOOT_LOG("failed to dec refcnt on %s", VEXO_INSTALL_FLAG_PATH);
            ok = false;
            break;
    }
    int semId = -1;
    if (!VEXOBootSemGet(&semId)) {
        vexo::log::Line(LOG_ERR, "VEXOBootSemGet fail\n");
        vexo::log::Line(LOG_ERR, "Signal fail");
    } else if (int err = SemAdjust(semId, +1); err != 0) {
        LogPlain("semop fail semid %d errno %d\n", semId, err);
        vexo::log::Line(LOG_ERR, "Signal fail");
    }
    return ok;
}

int VEXOBootDeviceMount(const char* szDevice, const char* szMountPoint) {
    if (szDevice == nullptr || szMountPoint == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!CheckedMountPoint(szMountPoint)) {
        VLIBC_ERR_SET(ERR_MKDIR_FAILED);
        errno = EPERM;
        return -1;
    }
    // A device that is already mounted (EBUSY) fails without a word; any other failure of the
    // last type tried is logged with its system error. What was mounted must be found through the
    // mount point's path, or it is undone.
    for (const char* type : {"ext2", "vfat"}) {
        if (::mount(szDevice, szMountPoint, type, MS_SILENT, nullptr) == 0) {
            if (MountedThere(szDevice, szMountPoint)) return 0;
            BOOT_LOG("mount of %s not found at %s", szDevice, szMountPoint);
            (void)::umount2(szMountPoint, UMOUNT_NOFOLLOW);
            VLIBC_ERR_SET(ERR_SYSTEM_CALL);
            return -1;
        }
        if (errno == EBUSY) {
            VLIBC_ERR_SET(ERR_SYSTEM_CALL);
            return -1;
        }
    }
    int err = errno;
    VLIBC_ERR_SET(ERR_SYSTEM_CALL);
    BOOT_LOG("failed to mount boot device %s %s (errno:%d)", szDevice, szMountPoint, err);
    return -1;
}

int VEXOBootPartitionMount(const char* szDevice, int op) {
    const char* device = (szDevice != nullptr && *szDevice != '\0') ? szDevice : VEXO_BOOT_DEVICE;
    return LockAndMount(device, VEXO_BOOT_MOUNT_POINT, op);
}

int VEXOFactoryPartitionUnlock() {
    return VEXOBootPartitionMount(FactoryDevice(), VEXO_BOOT_OP_MOUNT);
}

int VEXOFactoryPartitionLock() {
    return VEXOBootPartitionMount(FactoryDevice(), VEXO_BOOT_OP_UMOUNT);
}

int VEXOBootPartitionUnlock() {
    return VEXOBootPartitionMount(BootDevice(), VEXO_BOOT_OP_MOUNT);
}

int VEXOBootPartitionLock() {
    return VEXOBootPartitionMount(BootDevice(), VEXO_BOOT_OP_UMOUNT);
}

int VEXOBootEfiMount(int op) {
    return LockAndMount(FactoryDevice(), VEXO_BOOT_EFI_MOUNT_POINT, op);
}

int VEXOBootLockSupported() {
    return 1;
}

int VEXOMTDGetDeviceInfo(mtd_info_user* pInfo, const char* szDevice, size_t cbInfo) {
    if (pInfo == nullptr || szDevice == nullptr || cbInfo < sizeof(mtd_info_user)) {
        VLOG_FN(LOG_ERR, "parameter error");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::memset(pInfo, 0, cbInfo);
    UniqueFd fd(::open(szDevice, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        VLOG_FN(LOG_ERR, "fail to open mtd device, errno = %d", errno);
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    if (::ioctl(fd.get(), MEMGETINFO, pInfo) != 0) {
        VLOG_FN(LOG_ERR, "fail to get mtd size, errno = %d", errno);
        VLIBC_ERR_SET(ERR_SYSTEM_CALL);
        return -1;
    }
    return 0;
}
