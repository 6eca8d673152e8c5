// Named file locks: flock locks on the files of "/run/vexosdk/lock/", held per thread with a hold
// count, and locks on arbitrary files by descriptor.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <thread>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/vlog.h"
#include "rewrite.h"

namespace {

struct LockRow {
    uint32_t bit;
    const char* path;
};

#define VLIBC_LOCK_PATH(name) "/run/vexosdk/lock/" name

// The order in which the locks of one request are taken.
constexpr LockRow kLockRows[] = {
    {0x800, VLIBC_LOCK_PATH("lock_vexoinfo")},
    {0x10, VLIBC_LOCK_PATH("lock_pw")},
    {0x20, VLIBC_LOCK_PATH("lock_gr")},
    {0x80, VLIBC_LOCK_PATH("lock_rc")},
    {0x100, VLIBC_LOCK_PATH("lock_host")},
    {0x40, VLIBC_LOCK_PATH("lock_smb")},
    {0x200, VLIBC_LOCK_PATH("lock_exports")},
    {0x400, VLIBC_LOCK_PATH("lock_nw")},
    {0x1000, VLIBC_LOCK_PATH("lock_apple")},
    {0x2000, VLIBC_LOCK_PATH("lock_snmp")},
    {0x4000, VLIBC_LOCK_PATH("lock_win")},
    {0x8000, VLIBC_LOCK_PATH("lock_tapebkp")},
    {0x10000, VLIBC_LOCK_PATH("lock_connect")},
    {0x20000, VLIBC_LOCK_PATH("lock_usbidmap")},
    {0x40000, VLIBC_LOCK_PATH("lock_duseruid")},
    {0x80000, VLIBC_LOCK_PATH("lock_dusergid")},
    {0x100000, VLIBC_LOCK_PATH("lock_fstab")},
    {0x200000, VLIBC_LOCK_PATH("lock_hotswap")},
    {0x400000, VLIBC_LOCK_PATH("lock_space")},
    {0x800000, VLIBC_LOCK_PATH("lock_ttys1")},
    {0x1000000, VLIBC_LOCK_PATH("lock_srvmgr")},
    {0x2000000, VLIBC_LOCK_PATH("lock_vexomount")},
    {0x4000000, VLIBC_LOCK_PATH("lock_lunbkptask")},
    {0x8000000, VLIBC_LOCK_PATH("lock_lunbkp_env")},
    {0x10000000, VLIBC_LOCK_PATH("lock_pkg")},
    {0x20000000, VLIBC_LOCK_PATH("lock_ftp_currlog")},
    {0x40000000, VLIBC_LOCK_PATH("lock_sshd_refernce")},
    {0x80000000, VLIBC_LOCK_PATH("lock_sftp_currlog")},
};
#undef VLIBC_LOCK_PATH
constexpr size_t kLockCount = std::size(kLockRows);
static_assert(kLockCount == 28);
static_assert(std::string_view(kLockRows[0].path).starts_with(VLIBC_LOCK_DIR));

// One named lock of this thread: not held (no stream, count 0) or held (open stream, count >= 1,
// the flock operation it was taken with).
struct LockEntry {
    vexo::kv::UniqueFile stream;
    const char* path = nullptr;
    uint32_t bit = 0;
    uint32_t count = 0;
    uint32_t op = 0;
};

// The thread's lock table, in taking order; the last entry (bit 0) ends it.
struct LockTable {
    std::array<LockEntry, kLockCount + 1> entries;
    LockTable() {
        for (size_t i = 0; i < kLockCount; ++i) {
            entries[i].path = kLockRows[i].path;
            entries[i].bit = kLockRows[i].bit;
        }
    }
};

thread_local LockTable tLocks;

enum class Attempt { kDone, kBusy, kRefused };

// Runs attempts in units of 10 ms: t from 0 while t <= timeoutSec * 100 (for ever with -1), one
// attempt and nothing more with 0, and 50 ms between attempts. True when an attempt succeeded.
template <typename Try>
[[nodiscard]] bool RetryUntil(int timeoutSec, Try attempt) {
    const long long limit = static_cast<long long>(timeoutSec) * 100;
    for (long long t = 0; timeoutSec == -1 || t <= limit; t += 5) {
        switch (attempt()) {
            case Attempt::kDone:
                return true;
            case Attempt::kRefused:
                return false;
            case Attempt::kBusy:
                break;
        }
        if (timeoutSec == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Clears an entry without touching its file lock (closing this stream releases the lock only when
// no other descriptor of the same open file remains).
void Forget(LockEntry& entry) {
    entry.stream.reset();
    entry.count = 0;
    entry.op = 0;
}

// One walk over the table taking every lock of the request.
Attempt TryNamedLocks(uint32_t wanted, uint32_t op) {
    uint32_t taken = 0;  // locks taken or held once more by this attempt
    for (LockEntry& entry : tLocks.entries) {
        if (entry.bit == 0) break;
        if (!(wanted & entry.bit)) continue;
        if (entry.stream) {
            if ((entry.op & LOCK_SH) && (op & LOCK_EX)) {
                // A shared hold cannot become exclusive here; waiting would not change that.
                VLIBCFileUnlock(taken);
                return Attempt::kRefused;
            }
            ++entry.count;
            taken |= entry.bit;
            continue;
        }
        entry.stream.reset(std::fopen(entry.path, "re"));
        if (!entry.stream) break;
        entry.count = 1;
        if (flock(fileno(entry.stream.get()), static_cast<int>(op)) != 0) {
            Forget(entry);
            break;
        }
        entry.op = op;
        taken |= entry.bit;
    }
    if (taken == wanted) return Attempt::kDone;
    VLIBCFileUnlock(taken);
    return Attempt::kBusy;
}

}  // namespace

int VLIBCFileLockCheckDir() {
    for (const LockRow& row : kLockRows) {
        if (VLIBCFileIsRegular(row.path)) continue;
        const int fd = open(row.path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0444);
        if (fd < 0) {
            VLIBC_ERR_SET(ERR_OPEN_FAILED);
            return -1;
        }
        if (fchmod(fd, 0444) != 0) VLOG_ERR("fchmod failed, %m");
        close(fd);
    }
    return 0;
}

int VLIBCFileLock(uint32_t request, int timeoutSec) {
    if (VLIBCFileLockCheckDir() != 0) return -1;
    const uint32_t op = request & 0xF;
    const uint32_t wanted = request & ~0xFu;
    if (!RetryUntil(timeoutSec, [&] { return TryNamedLocks(wanted, op); })) {
        VLIBC_ERR_SET(ERR_LOCK_FAILED);
        return -1;
    }
    return 0;
}

int VLIBCFileUnlock(uint32_t bits) {
    int result = 0;
    for (LockEntry& entry : tLocks.entries) {
        if (entry.bit == 0) break;
        if (!(bits & entry.bit) || !entry.stream) continue;
        if (entry.count >= 2) {
            --entry.count;
            continue;
        }
        if (flock(fileno(entry.stream.get()), LOCK_UN) != 0) {
            VLIBC_ERR_SET(ERR_UNLOCK_FAILED);
            result = -1;
        }
        Forget(entry);
    }
    return result;
}

void VLIBCFileLockForgetInChild() {
    for (LockEntry& entry : tLocks.entries) Forget(entry);
}

int VLIBCFileLockTimeByFile(const char* szPath, int isExclusive, int timeoutSec, int* pFd) {
    if (!szPath || !pFd) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    const int fd = open(szPath, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return 0;
    }
    const int op = (isExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    if (!RetryUntil(timeoutSec,
                    [&] { return flock(fd, op) == 0 ? Attempt::kDone : Attempt::kBusy; })) {
        close(fd);
        VLIBC_ERR_SET(ERR_LOCK_FAILED);
        return 0;
    }
    *pFd = fd;
    return 1;
}

int VLIBCFileUnlockByFile(int fd) {
    if (fd < 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    int result = 1;
    if (flock(fd, LOCK_UN) != 0) {
        VLIBC_ERR_SET(ERR_UNLOCK_FAILED);
        result = 0;
    }
    if (close(fd) != 0) {
        VLIBC_ERR_SET(ERR_CLOSE_FAILED);
        result = 0;
    }
    return result;
}
