// The system calls of the trap's write side, shared by the filter (appliance.cpp) and the
// dispatcher that answers them (trap.cpp): number, name, and where their objects are.
#pragma once

#include <sys/syscall.h>

namespace testbed::trapcalls {

// Where a call names what it writes.
enum class Args {
    kFd0,         // an open descriptor in args[0]
    kFd2,         // an open descriptor in args[2] (copy_file_range's output)
    kPath0,       // a path in args[0], relative to the working directory
    kAtPath1,     // a directory descriptor in args[0], a path in args[1]
    kPath0Path1,  // two paths in args[0] and args[1] (rename, link)
    kAt01At23,    // directory descriptor and path in args[0..1], another pair in args[2..3]
    kSymlink,     // the link's content in args[0], the new path in args[1]
    kSymlinkAt,   // the link's content in args[0], a directory descriptor and path in [1..2]
    kMount,       // source in args[0], mount point in args[1]
};

struct Call {
    long nr;
    const char* name;
    Args args;
    int flagsArg = -1;  // open calls: the argument holding the flags (trapped when writing)
};

inline constexpr Call kWriteSide[] = {
    {SYS_open, "open", Args::kPath0, 1},
    {SYS_openat, "openat", Args::kAtPath1, 2},
    {SYS_creat, "creat", Args::kPath0},
    {SYS_write, "write", Args::kFd0},
    {SYS_pwrite64, "pwrite64", Args::kFd0},
    {SYS_writev, "writev", Args::kFd0},
    {SYS_ftruncate, "ftruncate", Args::kFd0},
    {SYS_fsync, "fsync", Args::kFd0},
    {SYS_fdatasync, "fdatasync", Args::kFd0},
    {SYS_rename, "rename", Args::kPath0Path1},
    {SYS_renameat, "renameat", Args::kAt01At23},
    {SYS_renameat2, "renameat2", Args::kAt01At23},
    {SYS_unlink, "unlink", Args::kPath0},
    {SYS_unlinkat, "unlinkat", Args::kAtPath1},
    {SYS_mkdir, "mkdir", Args::kPath0},
    {SYS_mkdirat, "mkdirat", Args::kAtPath1},
    {SYS_link, "link", Args::kPath0Path1},
    {SYS_linkat, "linkat", Args::kAt01At23},
    {SYS_symlink, "symlink", Args::kSymlink},
    {SYS_symlinkat, "symlinkat", Args::kSymlinkAt},
    {SYS_mount, "mount", Args::kMount},
    {SYS_umount2, "umount2", Args::kPath0},
    {SYS_copy_file_range, "copy_file_range", Args::kFd2},
    {SYS_sendfile, "sendfile", Args::kFd0},
};

// The waits a run's clock bounds: the sleeps, and the semaphore wait with a time limit (answered as
// run out; the one without a limit, args[3] 0, runs as usual).
inline constexpr long kSleeps[] = {SYS_nanosleep, SYS_clock_nanosleep, SYS_semtimedop};

// The write-side call with that number, or nullptr.
[[nodiscard]] inline const Call* WriteSide(long nr) {
    for (const Call& c : kWriteSide)
        if (c.nr == nr) return &c;
    return nullptr;
}

[[nodiscard]] inline bool IsSleep(long nr) {
    for (long s : kSleeps)
        if (s == nr) return true;
    return false;
}

}  // namespace testbed::trapcalls
