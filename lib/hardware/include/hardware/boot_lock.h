// The boot lock: one system-wide System V semaphore shared by every program that mounts the boot
// device, plus the kernel's count of active boot-device users ("vexo_install_flag"). The mount
// helpers take the lock and mount a boot partition, or unmount it and give the lock back.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <mtd/mtd-user.h>

// The key is shared with the other programs of the system and must stay this number.
inline constexpr key_t VEXO_BOOT_SEM_KEY = 0x09335808;
inline constexpr const char* VEXO_INSTALL_FLAG_PATH = "/proc/sys/kernel/vexo_install_flag";

inline constexpr const char* VEXO_BOOT_MOUNT_POINT = "/tmp/bootmnt";
inline constexpr const char* VEXO_BOOT_EFI_MOUNT_POINT = "/boot/efi";
inline constexpr const char* VEXO_FACTORY_DEVICE = "/dev/vexoboot1";
inline constexpr const char* VEXO_BOOT_DEVICE = "/dev/vexoboot2";
inline constexpr const char* VEXO_CLOUD_FACTORY_DEVICE = "/dev/sda1";
inline constexpr const char* VEXO_CLOUD_BOOT_DEVICE = "/dev/sda2";

// VEXOBootPartitionMount operations: 1 takes the lock and mounts, anything else unmounts.
inline constexpr int VEXO_BOOT_OP_MOUNT = 1;
inline constexpr int VEXO_BOOT_OP_UMOUNT = 0;

// Creates the semaphore set (value 1, mode 0600) or opens the existing one of root's; a set that
// another user made or owns is removed (logged) and made anew. 1 with the id, 0 on failure.
[[nodiscard]] int VEXOBootSemGet(int* pSemId);
// Waits for the semaphore (at most 10 minutes; given back by the system if the process dies) and
// raises the install flag. False when either step failed; the semaphore is then not held.
bool VEXOBootLock();
// Lowers the install flag and gives the semaphore back. False when the install flag write failed
// (the semaphore is released all the same).
bool VEXOBootUnlock();
// Creates the mount point, or checks the one there (a directory of root's that no one else may
// write or replace; a link, another owner or a writable entry is refused), and mounts the device
// as ext2, else vfat, checked to be found at the mount point: 0 or non-zero.
int VEXOBootDeviceMount(const char* szDevice, const char* szMountPoint);
// op 1: lock and mount szDevice (absent: "/dev/vexoboot2") at "/tmp/bootmnt", keeping the lock
// until the matching unmount; other op: unmount "/tmp/bootmnt" (not following a link there) and
// unlock. 0, or -1 when the mount failed (the lock is then released when it was taken) or the
// unmount of this process's mount failed (the lock is released all the same). A lock whose wait
// ran out stops the mount; a lock that cannot be taken otherwise does not, a mount already on the
// mount point is then left alone, and the matching unmount has no lock to give back.
int VEXOBootPartitionMount(const char* szDevice, int op);
// Lock and mount / unmount and unlock the factory partition at "/tmp/bootmnt".
int VEXOFactoryPartitionUnlock();
int VEXOFactoryPartitionLock();
// Lock and mount / unmount and unlock the boot partition at "/tmp/bootmnt".
int VEXOBootPartitionUnlock();
int VEXOBootPartitionLock();
// Lock and mount / unmount and unlock the factory partition as EFI system partition at
// "/boot/efi".
int VEXOBootEfiMount(int op);
// Always 1: the install flag is always maintained.
[[nodiscard]] int VEXOBootLockSupported();

// Fills the MTD information record (struct mtd_info_user, 32 bytes) of a flash device; the record
// of cbInfo bytes is cleared first. 0, or -1 on failure.
int VEXOMTDGetDeviceInfo(mtd_info_user* pInfo, const char* szDevice, size_t cbInfo);
