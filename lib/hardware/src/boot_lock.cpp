// The boot lock and the mounting of the boot device's partitions.
//
// Every program that mounts the boot device serialises on one System V semaphore (value 1 when
// free). The semaphore is taken with SEM_UNDO, so a holder that dies gives it back; the kernel's
// install flag counts the users of the boot device and stays raised if a holder dies.
#include "hardware/boot_lock.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/errslot.h"
#include "core/proc.h"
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

// One operation on semaphore 0, undone by the system when the process exits; waits as long as
// needed. Returns 0 or the system error.
int SemAdjust(int semId, short delta) {
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    while (::semop(semId, &op, 1) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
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

const char* FactoryDevice() {
    return VLIBCConfIsAliZem() ? VEXO_CLOUD_FACTORY_DEVICE : VEXO_FACTORY_DEVICE;
}

const char* BootDevice() {
    return VLIBCConfIsAliZem() ? VEXO_CLOUD_BOOT_DEVICE : VEXO_BOOT_DEVICE;
}

// Mounts outlive their process: a holder killed between its mount and its unmount leaves the
// device on the boot mount point, and every later mount of it there fails with EBUSY. Only the
// holder of the boot lock mounts at that point, so once the lock is ours a mount of the same
// device found on top of it is such a leftover: it is dropped so that the mount can go on. The
// caller must hold the lock: without it the mount found may be the live one of the holder.
// Returns true when it was dropped.
bool DropStaleBootMount(const char* szDevice, const char* szMountPoint) {
    if (std::strcmp(szMountPoint, VEXO_BOOT_MOUNT_POINT) != 0) return false;
    struct stat dev {
    }, top{};
    if (::stat(szDevice, &dev) != 0 || !S_ISBLK(dev.st_mode) || ::stat(szMountPoint, &top) != 0 ||
        top.st_dev != dev.st_rdev)
        return false;
    if (::umount(szMountPoint) != 0) return false;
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
int LockAndMount(const char* szDevice, const char* szMountPoint, int op) {
    static int heldLocks = 0;
    if (op == VEXO_BOOT_OP_MOUNT) {
        const bool locked = VEXOBootLock();
        int ret = VEXOBootDeviceMount(szDevice, szMountPoint);
        if (ret != 0 && locked && errno == EBUSY && DropStaleBootMount(szDevice, szMountPoint))
            ret = VEXOBootDeviceMount(szDevice, szMountPoint);
        if (ret != 0) {
            if (locked) (void)VEXOBootUnlock();
            return -1;
        }
        if (locked) ++heldLocks;
        return 0;
    }
    (void)::umount(szMountPoint);
    if (heldLocks > 0) {
        --heldLocks;
        (void)VEXOBootUnlock();
    }
    return 0;
}

}  // namespace

int VEXOBootSemGet(int* pSemId) {
    if (pSemId == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    int semId = ::semget(VEXO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semId >= 0) {
        if (::semctl(semId, 0, SETVAL, 1) != 0) {
            VLIBC_ERR_SET(ERR_SYSTEM_CALL);
            return 0;
        }
    } else if (errno == EEXIST) {
        semId = ::semget(VEXO_BOOT_SEM_KEY, 1, 0666);
        if (semId < 0) {
            VLIBC_ERR_SET(ERR_SYSTEM_CALL);
            return 0;
        }
    } else {
        VLIBC_ERR_SET(ERR_SYSTEM_CALL);
        return 0;
    }
    *pSemId = semId;
    return 1;
}

bool VEXOBootLock() {
    int semId = -1;
    if (!VEXOBootSemGet(&semId)) {
        vexo::log::Line(LOG_ERR, "VEXOBootSemGet fail\n");
        vexo::log::Line(LOG_ERR, "Wait fail");
        return false;
    }
    if (int err = SemAdjust(semId, -1); err != 0) {
        VLIBC_ERR_SET(ERR_SYSTEM_CALL);
        LogPlain("semop fail semid %d errno %d\n", semId, err);
        vexo::log::Line(LOG_ERR, "Wait fail");
        return false;
    }
    switch (WriteInstallFlag('1')) {
        case FlagWrite::kOk:
            return true;
        case FlagWrite::kOpenFailed:
            BOOT_LOG("failed to open %s", VEXO_INSTALL_FLAG_PATH);
            break;
        case FlagWrite::kWriteFailed:
            BOOT_LOG("failed to inc refcnt on %s", VEXO_INSTALL_FLAG_PATH);
            break;
    }
    (void)SemAdjust(semId, +1);
    return false;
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
    if (VLIBCExec("/bin/mkdir", "-p", szMountPoint, nullptr, nullptr) != 0) {
        BOOT_LOG("failed to mkdir.");
        return -1;
    }
    // A device that is already mounted (EBUSY) fails without a word; any other failure of the
    // last type tried is logged with its system error.
    for (const char* type : {"ext2", "vfat"}) {
        if (::mount(szDevice, szMountPoint, type, MS_SILENT, nullptr) == 0) return 0;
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
