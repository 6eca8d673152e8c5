#include "testbed/appliance.h"
#include "testbed/trap.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/loop.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <scsi/sg.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "blockrec_daemon.h"
#include "fork_guard.h"
#include "trap_calls.h"

namespace fs = std::filesystem;

namespace testbed {
namespace {

// Call it straight after the failed call, because the reason comes from errno, which later calls
// may overwrite. libseccomp returns its error code instead, so TrapProgram has a check of its own.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("testbed: " + what + ": " + std::strerror(errno));
}

// Owns one descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // The source is left with -1, so exactly one of the two objects closes the descriptor.
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    // Setting -1 after the close makes a second reset harmless. In a forked child this closes the
    // child's copy alone; the parent's stays open.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// A reader sees end of file only when all copies of the write end are closed, including those a
// fork made. That is why the code below resets the unused ends on both sides of each fork.
// O_CLOEXEC keeps the ends out of programs that are started with exec.
struct Pipe {
    Fd r, w;
    Pipe() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) Fail("pipe");
        r = Fd(p[0]);
        w = Fd(p[1]);
    }
};

// A write may take part of the data, so the loop goes on from where the last one stopped. An
// interrupted write is repeated; a return of zero counts as failure, which keeps the loop from
// spinning.
bool WriteAll(int fd, const void* data, size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Reads exactly n bytes; false on end of file or error.
bool ReadAll(int fd, void* data, size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t k = ::read(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Throws when the file cannot be opened, unlike ReadWholeFile, which then gives an empty string.
// An empty file gives an empty string here too.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("testbed: cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The trap of a run: a seccomp filter (made here, before the fork, with libseccomp) that turns
// the calls SET names into user notifications and allows every other call, including those of
// other architectures. Throws when the filter cannot be made.
std::vector<sock_filter> TrapProgram(const TrapSet& set) {
    using Ctx = std::unique_ptr<void, decltype(&seccomp_release)>;
    Ctx ctx(seccomp_init(SCMP_ACT_ALLOW), &seccomp_release);
    if (!ctx) throw std::runtime_error("testbed: seccomp_init failed");
    // libseccomp returns a negative errno value instead of setting errno, hence strerror of -rc.
    auto must = [](int rc, const char* what) {
        if (rc != 0)
            throw std::runtime_error(std::string("testbed: seccomp ") + what + ": " +
                                     std::strerror(-rc));
    };
    must(seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW), "bad arch action");
    if (set.sgIo)
        // The request is an unsigned int for the kernel: only the low half of args[1] counts.
        must(seccomp_rule_add(ctx.get(), SCMP_ACT_NOTIFY, SCMP_SYS(ioctl), 1,
                              SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, SG_IO)),
             "ioctl rule");
    if (set.bios)
        must(seccomp_rule_add(ctx.get(), SCMP_ACT_NOTIFY, SCMP_SYS(ioctl), 1,
                              SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, kBiosEUnitRequest)),
             "BIOS ioctl rule");
    if (set.sleeps)
        for (long nr : trapcalls::kSleeps)
            must(seccomp_rule_add(ctx.get(), SCMP_ACT_NOTIFY, static_cast<int>(nr), 0),
                 "sleep rule");
    if (set.writes) {
        for (const trapcalls::Call& c : trapcalls::kWriteSide) {
            const int nr = static_cast<int>(c.nr);
            // A negative flagsArg marks a call with no flags to look at, so its rule carries no
            // argument test and each use of the call is trapped.
            if (c.flagsArg < 0) {
                must(seccomp_rule_add(ctx.get(), SCMP_ACT_NOTIFY, nr, 0), c.name);
                continue;
            }
            // Opened for writing or creating: any one of these bits set in the flags.
            for (scmp_datum_t bit : {scmp_datum_t{O_WRONLY}, scmp_datum_t{O_RDWR},
                                     scmp_datum_t{O_CREAT}, scmp_datum_t{O_TRUNC}}) {
                // The bit serves as mask and as value, so the rule matches when that bit is set,
                // whatever the others are. Flags O_WRONLY | O_CREAT match two of the four rules,
                // while plain O_RDONLY, which is 0, matches none. Each bit needs its own rule:
                // separate rules are alternatives, but several comparisons in one rule would all
                // have to hold.
                const scmp_arg_cmp cmp{static_cast<unsigned>(c.flagsArg), SCMP_CMP_MASKED_EQ, bit,
                                       bit};
                must(seccomp_rule_add_array(ctx.get(), SCMP_ACT_NOTIFY, nr, 1, &cmp), c.name);
            }
        }
    }
    // The program as the kernel takes it, read back from a memory file.
    Fd mem(::memfd_create("testbed-trap", MFD_CLOEXEC));
    if (mem.get() < 0) Fail("memfd_create");
    must(seccomp_export_bpf(ctx.get(), mem.get()), "export");
    // The export leaves the file position behind the last instruction, so the position is the size
    // of the program.
    const off_t size = ::lseek(mem.get(), 0, SEEK_CUR);
    // The size has to be a whole number of instructions. The upper bound also guarantees that the
    // count fits the unsigned short that InstallTrap puts into sock_fprog.
    if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0 ||
        size / static_cast<off_t>(sizeof(sock_filter)) > BPF_MAXINSNS)
        throw std::runtime_error("testbed: seccomp filter of unexpected size");
    std::vector<sock_filter> prog(static_cast<std::size_t>(size) / sizeof(sock_filter));
    // pread takes its own offset, so the position left at the end by the export does not matter.
    if (::pread(mem.get(), prog.data(), static_cast<std::size_t>(size), 0) != size)
        Fail("read seccomp filter");
    return prog;
}

// Installs the trap's filter on the calling process (inherited by everything it starts).
// Returns the filter's listener descriptor, or -1. Async-signal-safe: runs in a forked child.
int InstallTrap(std::vector<sock_filter>& prog) {
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    auto install = [&fprog] {
        return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                          SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog));
    };
    // As root the filter needs no "no new privileges" mode, which would change how set-user-ID
    // programs of the appliance start; without the privilege it is the only way.
    int fd = install();
    // Only EACCES, the kernel's answer to a caller without the privilege, leads to the second try;
    // any other error is returned as it is.
    if (fd < 0 && errno == EACCES && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) fd = install();
    return fd;
}

// One byte of payload with room for one passed descriptor (SCM_RIGHTS).
struct FdMessage {
    // A stream socket carries a descriptor only along with at least one byte of ordinary data. The
    // value itself is not looked at by ReceiveFd.
    char byte = 'L';
    iovec iov{&byte, 1};
    // The CMSG macros read and write this buffer through cmsghdr pointers, so it needs that type's
    // alignment, and CMSG_SPACE includes the header and padding.
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof ctl;
    }
    // The members point at each other: iov at byte, msg at iov and ctl. A copy would still point
    // into the object it was copied from.
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

// Passes one descriptor over a unix socket.
bool SendFd(int sock, int fd) {
    FdMessage m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t k;
    do {
        // With MSG_NOSIGNAL a closed other end gives an error return instead of a SIGPIPE that
        // would end the process.
        k = ::sendmsg(sock, &m.msg, MSG_NOSIGNAL);
    } while (k < 0 && errno == EINTR);
    return k == 1;
}

// Receives one descriptor sent by SendFd; -1 when the other side closed without sending.
int ReceiveFd(int sock) {
    FdMessage m;
    ssize_t k;
    do {
        // The received descriptor gets close-on-exec at once, so a fork and exec in another thread
        // cannot carry it off in between.
        k = ::recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC);
    } while (k < 0 && errno == EINTR);
    if (k != 1) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg); c; c = CMSG_NXTHDR(&m.msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            return fd;
        }
    }
    return -1;
}

// Runs a host tool (image creation only) and waits for it.
void HostTool(const std::vector<std::string>& argv) {
    // The argument vector is made before the fork: the child allocates nothing.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = detail::Fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
        // Standard error is left alone, so what the tool complains about still shows in the test's
        // output.
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A tool that could not be executed ends with 127 from the child above and is reported here
    // like any other failure.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        throw std::runtime_error("testbed: " + argv[0] + " failed");
}

// Returns the first path that is executable, so the order is the preference. The list must not be
// empty, because the error message names its first entry.
std::string FindTool(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates)
        if (::access(c, X_OK) == 0) return c;
    throw std::runtime_error(std::string("testbed: tool not found: ") + *candidates.begin());
}

// ---- inside the namespace (the PID 1 of the appliance) -------------------------------------

// Setup failures in the namespace's init are reported to the test through the ready pipe.
struct SetupError {
    std::string what;
};

// The counterpart of Fail within the namespace's init. An exception cannot cross to the test's
// process, so InitMain catches SetupError and sends its text through the ready pipe.
void Must(bool ok, const std::string& what) {
    if (!ok) throw SetupError{what + ": " + std::strerror(errno)};
}

// Empty data is passed to the kernel as a null pointer. The source and type may be null as well,
// as in the bind and remount calls of BuildRoot.
void MountAt(const char* src, const std::string& dst, const char* type, unsigned long flags,
             const std::string& data) {
    Must(::mount(src, dst.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) == 0,
         "mount " + dst);
}

// Makes one level, so a parent has to come first. An existing folder is accepted and still gets
// the mode; the chmod is needed because mkdir's mode is cut by the umask.
void MkDir(const std::string& path, mode_t mode = 0755) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) Must(false, "mkdir " + path);
    ::chmod(path.c_str(), mode);
}

// The mode is set again after writing because open applies the umask, and applies the mode only to
// a file it creates.
void PutFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    Must(fd.get() >= 0, "create " + path);
    Must(WriteAll(fd.get(), content.data(), content.size()), "write " + path);
    ::fchmod(fd.get(), mode);
}

// Filled in before the fork and used by the init in its copy of the memory. That is why opts can
// be a plain pointer to the Appliance's own options.
struct InitPlan {
    std::string root;     // host directory that becomes "/"
    std::string logPath;  // host file that receives the caught log records
    const Options* opts;
    std::vector<std::pair<std::string, int>> devices;  // node name, loop number
};

// Host kernel settings copied into the private /proc/sys/kernel so that programs reading them
// still find them.
constexpr const char* kKernelCopies[] = {"hostname", "domainname", "ostype",      "osrelease",
                                         "version",  "pid_max",    "ngroups_max", "cap_last_cap"};

// Whiteouts in the upper layer of /usr for the name-service modules (libnss_*) of the host's
// library folders under /usr, so that the appliance's /usr/lib (and /lib on a host whose /lib is
// /usr/lib) holds none.
void HideNssModules(const std::string& upper) {
    // Errors of the directory iteration end up in ec and are not looked at: a library folder the
    // host lacks simply gives no entries.
    std::error_code ec;
    std::vector<fs::path> folders = {"lib", "lib64"};
    // Takes in one level of subfolders, where multiarch hosts keep their libraries:
    // /usr/lib/x86_64-linux-gnu becomes lib/x86_64-linux-gnu. Symbolic links are skipped, since
    // what they point to is not a folder of its own.
    for (const auto& e : fs::directory_iterator("/usr/lib", ec))
        if (e.is_directory() && !e.is_symlink()) folders.push_back("lib" / e.path().filename());
    for (const fs::path& folder : folders) {
        for (const auto& e : fs::directory_iterator("/usr" / folder, ec)) {
            if (!e.path().filename().string().starts_with("libnss_")) continue;
            // A plain folder in the upper layer is merged with the one below it, so the other
            // libraries in it stay visible.
            fs::create_directories(upper / folder, ec);
            const std::string whiteout = (upper / folder / e.path().filename()).string();
            // A character device with number 0:0 is overlayfs's mark for a deleted entry: the file
            // of that name in the lower layer disappears from the merged view.
            Must(::mknod(whiteout.c_str(), S_IFCHR | 0000, makedev(0, 0)) == 0,
                 "whiteout " + e.path().string());
        }
    }
}

void BuildRoot(const InitPlan& plan) {
    const Options& o = *plan.opts;
    const std::string& r = plan.root;
    // The new mount namespace starts as a copy whose mounts may still be shared with the host.
    // Without this step the mounts below could spread to the host, and pivot_root refuses a shared
    // parent mount.
    Must(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    // The root gets a file system of its own, because pivot_root needs the new root to be a mount
    // point.
    MountAt("tmpfs", r, "tmpfs", 0, "mode=0755,size=256m");
    for (const char* d : {"/usr", "/proc", "/sys", "/dev", "/tmp", "/run", "/var", "/etc",
                          "/etc.defaults", "/volume1", "/.oldroot", "/.usr-upper"})
        MkDir(r + d);
    ::chmod((r + "/tmp").c_str(), 01777);

    // /usr: the host's /usr as the read-only lower layer, the appliance's own files (stand-ins,
    // /usr/vexo) in a tmpfs upper layer. Nothing is ever written to the host's /usr.
    MountAt("tmpfs", r + "/.usr-upper", "tmpfs", 0, "mode=0755");
    // overlayfs wants the upper and the work folder on the same file system, so both are made in
    // this one tmpfs.
    MkDir(r + "/.usr-upper/upper");
    MkDir(r + "/.usr-upper/work");
    // Must come before the overlay is mounted: overlayfs gives no defined result when its upper
    // layer is changed from outside while in use.
    if (o.hideNssModules) HideNssModules(r + "/.usr-upper/upper");
    MountAt("overlay", r + "/usr", "overlay", 0,
            "lowerdir=/usr,upperdir=" + r + "/.usr-upper/upper,workdir=" + r + "/.usr-upper/work");
    // Follows the host's layout. Where /bin is a link to usr/bin, the same link is made and leads
    // into the overlay just mounted; where it is a real folder, it is bind-mounted read-only.
    // Names the host does not have are skipped.
    for (const char* d : {"/bin", "/lib", "/lib64", "/sbin", "/lib32", "/libx32"}) {
        struct stat st {};
        if (::lstat(d, &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            // readlink adds no terminator. The array starts zeroed and one byte is held back, so
            // the target is a proper C string at up to 255 characters.
            char target[256] = {};
            ssize_t n = ::readlink(d, target, sizeof target - 1);
            Must(n > 0, std::string("readlink ") + d);
            Must(::symlink(target, (r + d).c_str()) == 0, std::string("symlink ") + d);
        } else {
            MkDir(r + d);
            MountAt(d, r + d, nullptr, MS_BIND | MS_REC, "");
            // The first bind call ignores a read-only flag, so it takes this remount to make the
            // mount read-only.
            MountAt(nullptr, r + d, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, "");
        }
    }

    MountAt("tmpfs", r + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    for (const char* d : {"/run", "/var", "/etc", "/etc.defaults", "/sys"})
        MountAt("tmpfs", r + d, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    MountAt("tmpfs", r + "/volume1", "tmpfs", MS_NOSUID | MS_NODEV,
            "mode=0755,size=" + o.volumeSize);
    // Each mount point is a single MkDir, so its parent has to exist in the new root by now.
    for (const auto& [point, size] : o.moreVolumes) {
        MkDir(r + point);
        MountAt("tmpfs", r + point, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=" + size);
    }
    // Parents stand before their children, as with /run/vexosdk and its lock folder, because MkDir
    // makes one level. These have to follow the tmpfs mounts on /var and /run, which would
    // otherwise cover them.
    for (const char* d :
         {"/var/log", "/var/run", "/var/testbed", "/run/vexosdk", "/run/vexosdk/lock"})
        MkDir(r + d);
    PutFile(r + "/etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n");
    PutFile(r + "/etc/group", "root:x:0:\nnogroup:x:65534:\n");
    PutFile(r + "/etc/hosts", "127.0.0.1 localhost\n");
    if (o.initrd) MkDir(r + "/initrd");

    // /dev: the few character devices programs expect and the boot devices on loop devices.
    MountAt("tmpfs", r + "/dev", "tmpfs", MS_NOSUID, "mode=0755");
    struct Node {
        const char* name;
        unsigned maj, min;
    };
    for (Node n : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"full", 1, 7}, Node{"random", 1, 8},
                   Node{"urandom", 1, 9}})
        Must(::mknod((r + "/dev/" + n.name).c_str(), S_IFCHR | 0666, makedev(n.maj, n.min)) == 0,
             std::string("mknod ") + n.name);
    for (const auto& [name, loop] : plan.devices) {
        std::string node = r + "/dev/" + name;
        // Block major 7 is the loop driver, and the loop number is used as the minor: a disk on
        // loop 3 gets node 7:3. The node therefore opens the same device that the host side holds
        // as /dev/loop3.
        Must(::mknod(node.c_str(), S_IFBLK | 0660, makedev(7, static_cast<unsigned>(loop))) == 0,
             "mknod " + node);
    }
    MkDir(r + "/dev/shm", 01777);
    MkDir(r + "/dev/pts");
    Must(::symlink("/proc/self/fd", (r + "/dev/fd").c_str()) == 0, "symlink /dev/fd");
    Must(::symlink("/proc/self/fd/0", (r + "/dev/stdin").c_str()) == 0, "symlink /dev/stdin");
    Must(::symlink("/proc/self/fd/1", (r + "/dev/stdout").c_str()) == 0, "symlink /dev/stdout");
    Must(::symlink("/proc/self/fd/2", (r + "/dev/stderr").c_str()) == 0, "symlink /dev/stderr");

    // /proc of the new PID namespace, with the appliance's kernel files.
    MountAt("proc", r + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
    // Read now, because the tmpfs mounted next covers the kernel's own files. A setting that
    // cannot be opened is left out.
    std::vector<std::pair<std::string, std::string>> copies;
    for (const char* k : kKernelCopies) {
        std::ifstream in(r + "/proc/sys/kernel/" + k);
        if (!in) continue;
        std::ostringstream ss;
        ss << in.rdbuf();
        copies.emplace_back(k, ss.str());
    }
    MountAt("tmpfs", r + "/proc/sys/kernel", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            "mode=0755");
    for (auto& [k, v] : copies) PutFile(r + "/proc/sys/kernel/" + k, v);
    // Written after the copies, so a file given in the options replaces the host's value of the
    // same name.
    for (auto& [k, v] : o.kernelFiles) PutFile(r + "/proc/sys/kernel/" + k, v);

    // The old root is moved to /.oldroot within the new one, so that it can be detached from
    // there. The chdir that follows makes sure the working directory is in the new root.
    Must(::syscall(SYS_pivot_root, r.c_str(), (r + "/.oldroot").c_str()) == 0, "pivot_root");
    Must(::chdir("/") == 0, "chdir /");
    // The detach is lazy: it takes the whole host tree out of sight even while something in it is
    // in use, such as the log file InitMain opened. That descriptor goes on working.
    Must(::umount2("/.oldroot", MNT_DETACH) == 0, "umount old root");
    ::rmdir("/.oldroot");
    // The upper layer stays mounted (the overlay needs it) but out of sight of the appliance.
    Must(::umount2("/.usr-upper", MNT_DETACH) == 0, "hide usr upper");
    ::rmdir("/.usr-upper");
}

// Body of PID 1. It writes OK or an error text to readyFd and closes it, then catches log records
// until the life pipe hangs up. When PID 1 ends, the kernel kills every other process of the
// namespace, so its exit is what shuts the appliance down.
[[noreturn]] void InitMain(const InitPlan& plan, int readyFd, int lifeFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Opened before BuildRoot because the path is the host's and cannot be reached after
    // pivot_root.
    Fd logFile(::open(plan.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    Fd sock;
    try {
        Must(logFile.get() >= 0, "open log file");
        BuildRoot(plan);
        // Made after BuildRoot, so that /dev/log names the appliance's own /dev and not the
        // host's.
        sock = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        Must(sock.get() >= 0, "socket");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        Must(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
             "bind /dev/log");
        ::chmod("/dev/log", 0666);
        // Asks for 4 MiB so that a burst of log records can queue while the loop below is busy.
        // The kernel may grant less, and the result is not checked.
        int rcvbuf = 4 << 20;
        ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    } catch (const SetupError& e) {
        WriteAll(readyFd, e.what.data(), e.what.size());
        ::_exit(1);
    }
    // The test reads this pipe to its end, so both the OK and the close are needed before
    // StartNamespace goes on.
    WriteAll(readyFd, "OK", 2);
    ::close(readyFd);

    // Holds 65536 bytes with one kept for the terminator, so up to 65535 bytes of a datagram are
    // recorded and the rest is cut off.
    std::vector<char> buf(1 << 16);
    for (;;) {
        pollfd p[2] = {{lifeFd, POLLIN, 0}, {sock.get(), POLLIN, 0}};
        // The 200 ms limit lets the loop come round to collect ended children even when nothing is
        // logged.
        int n = ::poll(p, 2, 200);
        // Processes whose parent has ended are handed to PID 1, and they would stay as zombies if
        // it did not collect them.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        // After a failed poll, an interrupted one for instance, the revents fields say nothing, so
        // they are not looked at.
        if (n < 0) continue;
        if (p[0].revents) ::_exit(0);  // the test closed its end: the appliance goes away
        if (p[1].revents & POLLIN) {
            ssize_t k = ::recv(sock.get(), buf.data(), buf.size() - 1, MSG_DONTWAIT);
            if (k > 0) {
                // The zero byte separates the records in the file: Logs splits at it, and SyncLogs
                // looks for it behind its marker. It is written in the same call as the record.
                buf[static_cast<size_t>(k)] = '\0';
                WriteAll(logFile.get(), buf.data(), static_cast<size_t>(k) + 1);
            }
        }
    }
}

// Parses one datagram in the system log format "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT".
LogLine ParseRecord(std::string_view rec) {
    LogLine l;
    // A record without a priority is kept whole as text, with tag and priority at their defaults,
    // so nothing that was logged gets lost.
    if (rec.empty() || rec[0] != '<') {
        l.text = rec;
        return l;
    }
    size_t gt = rec.find('>');
    if (gt == std::string_view::npos) {
        l.text = rec;
        return l;
    }
    // The number is facility times 8 plus severity, and the mask keeps the severity: 135 is 16 * 8
    // + 7, so the priority is 7.
    l.priority = std::atoi(std::string(rec.substr(1, gt - 1)).c_str()) & 7;
    rec.remove_prefix(gt + 1);
    // A time such as "Jan  1 00:00:00 " takes 16 characters with spaces at index 3 and 15. Those
    // two are what is checked, and a record without a time keeps all its characters.
    if (rec.size() >= 16 && rec[3] == ' ' && rec[15] == ' ') rec.remove_prefix(16);
    // The first ": " ends the tag, so later ones stay in the text. With "updater[42]: disk: full"
    // the tag becomes "updater" and the text "disk: full".
    size_t colon = rec.find(": ");
    if (colon == std::string_view::npos) {
        l.text = rec;
        return l;
    }
    l.tag = rec.substr(0, colon);
    if (auto br = l.tag.find('['); br != std::string::npos) l.tag.resize(br);
    l.text = rec.substr(colon + 2);
    while (!l.text.empty() && l.text.back() == '\n') l.text.pop_back();
    return l;
}

// Atomic, so that threads which make folders at the same time get different numbers. The pid in
// the name keeps processes apart.
std::atomic<unsigned> gScratchSeq{0};

}  // namespace

// A file that cannot be opened gives an empty string, the same as an empty file. Use it where the
// difference does not matter.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The flush comes before the result is taken, because a full disk may show only when the buffered
// data is written out. A failed open also gives false.
bool WriteWholeFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out.flush());
}

// Shrinks the /var tmpfs to 4 MiB and writes until no space is left. It acts on the caller's own
// mount namespace, so it has to run within the appliance. It returns 0 only when the writing ended
// with ENOSPC, and 80, 81 or 82 for a failed remount, open or write. The filler file stays, which
// keeps /var full.
int FillVar() {
    if (::mount(nullptr, "/var", nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=4m") != 0)
        return 80;
    const Fd fd(::open("/var/filler", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return 81;
    const std::string block(4096, 'x');
    while (::write(fd.get(), block.data(), block.size()) > 0) {
    }
    return errno == ENOSPC ? 0 : 82;
}

namespace {

// The test's work folder: UPDATER_TEST_WORKDIR, else "testwork" in the current folder.
std::string WorkBase() {
    const char* base = std::getenv("UPDATER_TEST_WORKDIR");
    // A variable that is set but empty counts as not set.
    std::string dir = base && *base ? base : (fs::current_path() / "testwork").string();
    fs::create_directories(dir);
    return dir;
}

// The block requests of loop device N kept within what one write to the recorder carries (1 MiB),
// so that each reaches it whole.
void LimitRequests(int n) {
    const std::string path = "/sys/block/loop" + std::to_string(n) + "/queue/max_sectors_kb";
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    // The kernel takes this value in KiB, so 1024 stands for the 1 MiB limit.
    if (fd.get() < 0 || !WriteAll(fd.get(), "1024", 4)) Fail("limit the requests of " + path);
}

// Waits until loop device N has let go of its file (a bounded wait: whatever still holds it, the
// daemon behind it ends after that, and a request still to come fails).
void AwaitDetached(int n) {
    const std::string backing = "/sys/block/loop" + std::to_string(n) + "/loop/backing_file";
    // backing_file exists only while the device has a file attached. 2000 rounds of 5 ms make the
    // limit about 10 seconds.
    for (int i = 0; i < 2000 && ::access(backing.c_str(), F_OK) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// An empty ext2 file system of BYTES in IMG. mkfs.ext2 makes one per size in the work folder,
// which every later image copies: loading and running mkfs costs many times the copy. The images
// share their file system's identity, which nothing on the appliance looks at.
void MakeExt2Image(const std::string& mkfs, const std::string& img, std::uint64_t bytes) {
    const std::string blank = WorkBase() + "/blank-ext2-" + std::to_string(bytes) + ".img";
    if (::access(blank.c_str(), R_OK) != 0) {
        // The pid in the name keeps two processes that miss the blank image at the same time from
        // writing to one file. Each renames its own finished image into place, and the later one
        // replaces an equal one.
        const std::string part = blank + "." + std::to_string(::getpid()) + ".part";
        {
            Fd f(::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (f.get() < 0 || ::ftruncate(f.get(), static_cast<off_t>(bytes)) != 0)
                Fail("create " + part);
        }
        // The image is an ordinary file and not a block device, which mkfs accepts without asking
        // because of -F.
        HostTool({mkfs, "-q", "-F", "-b", "1024", part});
        // Made whole first: a process that finds the name finds a finished image.
        if (::rename(part.c_str(), blank.c_str()) != 0) Fail("rename " + part);
    }
    Fd from(::open(blank.c_str(), O_RDONLY | O_CLOEXEC));
    // Opened without O_CREAT: the caller has already made the image and given it its full length,
    // which CopySparse relies on.
    Fd to(::open(img.c_str(), O_WRONLY | O_CLOEXEC));
    if (from.get() < 0 || to.get() < 0) Fail("open " + blank + " or " + img);
    CopySparse(from.get(), to.get(), bytes, blank);
}

}  // namespace

std::string ScratchDir(std::string_view tag) {
    const std::string dir = WorkBase();
    // mkdtemp replaces the six X in place, which is why the writable buffer of the string is
    // passed and then returned as the name.
    std::string name = dir + "/" + (tag.empty() ? std::string("scratch") : std::string(tag)) + "-" +
                       std::to_string(::getpid()) + "-" + std::to_string(gScratchSeq++) + "-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) Fail("mkdtemp " + name);
    return name;
}

// Copies the ranges that hold data and leaves the holes alone. The target must already have its
// length and read as zeros, since neither is done here. With data at 0 to 4096 and 8192 to 12288
// of a 1 MiB image, two ranges of 4096 bytes are copied.
void CopySparse(int from, int to, std::uint64_t bytes, const std::string& what) {
    const auto end = static_cast<off_t>(bytes);
    for (off_t at = 0; at < end;) {
        const off_t data = ::lseek(from, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) return;  // nothing but a hole after AT
        if (data < 0) Fail("SEEK_DATA " + what);
        if (data >= end) return;
        const off_t hole = ::lseek(from, data, SEEK_HOLE);
        if (hole < 0) Fail("SEEK_HOLE " + what);
        // The end of a file counts as a hole, so a file without holes gives its size here. The cut
        // to END keeps the copy within the asked length.
        at = std::min(hole, end);
        for (off_t in = data, out = data; in < at;) {
            // The call may copy less than asked and moves both offsets on by what it did, so the
            // loop asks for the remainder. Zero means the source ended early and is treated as a
            // failure, or the loop would never finish.
            if (::copy_file_range(from, &in, to, &out, static_cast<size_t>(at - in), 0) <= 0)
                Fail("copy_file_range " + what);
        }
    }
}

// ---- RunResult and Process ---------------------------------------------------------------

bool RunResult::exited() const {
    return WIFEXITED(status);
}
int RunResult::exitCode() const {
    // -1 cannot be a real exit code, since those are 0 to 255. It stands for a program that a
    // signal ended or whose status was never received.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
int RunResult::signal() const {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// The source is left with done_ set and no helper or descriptor, so its destructor has nothing to
// kill, wait for or close.
Process::Process(Process&& o) noexcept
    : helper_(std::exchange(o.helper_, -1)),
      pid_(std::exchange(o.pid_, -1)),
      statusFd_(std::exchange(o.statusFd_, -1)),
      outPath_(std::move(o.outPath_)),
      errPath_(std::move(o.errPath_)),
      done_(std::exchange(o.done_, true)),
      result_(std::move(o.result_)) {}

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        // The destructor runs first, so a program this object still held is killed and waited for
        // before the new one takes its place.
        this->~Process();
        new (this) Process(std::move(o));
    }
    return *this;
}

// A program not yet waited for does not outlive its Process: it is killed, and Wait collects the
// helper and removes the output files.
Process::~Process() {
    if (!done_ && helper_ > 0) {
        Kill(SIGKILL);
        (void)Wait();
    }
    if (statusFd_ >= 0) ::close(statusFd_);
}

void Process::Kill(int sig) {
    // pid_ is the number in the host's PID namespace, which is why the signal can be sent from
    // here. After Wait the number may belong to another process, so nothing is sent then.
    if (!done_ && pid_ > 0) ::kill(pid_, sig);
}

RunResult Process::Wait(std::chrono::milliseconds timeout) {
    if (done_) return result_;
    // The status arrives on the pipe when the program ends; past the timeout it is killed.
    pollfd p{statusFd_, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    if (n == 0) {
        Kill(SIGKILL);
        // The killed program's status still comes through the pipe, so the plain Wait ends and the
        // output up to that point is kept.
        RunResult r = Wait();
        r.timedOut = true;
        // Set in the stored result as well, because a later Wait returns that one.
        result_.timedOut = true;
        return r;
    }
    return Wait();
}

// Safe to repeat: the first call collects everything and later ones return the stored result. The
// output is read after the status has come, and the files are then removed because result_ holds
// their contents.
RunResult Process::Wait() {
    if (done_) return result_;
    int st = 0;
    // When the helper ended without sending a status, -1 is kept. It counts as neither an exit nor
    // a signal, so exitCode gives -1 and signal gives 0.
    if (!ReadAll(statusFd_, &st, sizeof st)) st = -1;
    ::close(statusFd_);
    statusFd_ = -1;
    int hs = 0;
    while (::waitpid(helper_, &hs, 0) < 0 && errno == EINTR) {
    }
    result_.status = st;
    std::error_code ec;
    if (fs::exists(outPath_, ec)) result_.out = Slurp(outPath_);
    if (fs::exists(errPath_, ec)) result_.err = Slurp(errPath_);
    fs::remove(outPath_, ec);
    fs::remove(errPath_, ec);
    done_ = true;
    return result_;
}

// ---- Appliance -----------------------------------------------------------------------------

std::optional<std::string> Appliance::Unsupported() {
    // The static runs the checks once per process, and later calls return the first answer.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::geteuid() != 0)
            return "the appliance testbed needs root (mount, PID and IPC namespaces, loop devices)";
        if (::access("/dev/loop-control", R_OK | W_OK) != 0)
            return "the appliance testbed needs /dev/loop-control";
        pid_t pid = detail::Fork();
        // Tried in a child, because unshare would otherwise move the test process itself into new
        // namespaces.
        if (pid == 0) ::_exit(::unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID) == 0 ? 0 : 1);
        int st = 0;
        if (pid < 0 || ::waitpid(pid, &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
            return "this machine allows no mount, IPC and PID namespaces";
        return std::nullopt;
    }();
    return reason;
}

// A destructor does not run for an object whose constructor threw, so the catch block calls
// Teardown itself to release what was made so far.
Appliance::Appliance(Options opts) : opts_(std::move(opts)) {
    if (auto why = Unsupported()) throw std::runtime_error(*why);
    work_ = ScratchDir("appliance");
    try {
        std::string mkfs = FindTool({"/usr/sbin/mkfs.ext2", "/sbin/mkfs.ext2"});
        Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        if (control.get() < 0) Fail("open /dev/loop-control");
        std::vector<Options::Disk> wanted;
        // Boot devices are numbered from 1, as BootImage and LoopNumber expect: two of them become
        // vexoboot1 and vexoboot2. A number without an entry in bootFs gets ext2.
        for (int i = 1; i <= opts_.bootDevices; ++i) {
            auto fsType = opts_.bootFs.find(i);
            wanted.push_back({"vexoboot" + std::to_string(i), opts_.bootImageBytes,
                              fsType == opts_.bootFs.end() ? "ext2" : fsType->second});
        }
        wanted.insert(wanted.end(), opts_.disks.begin(), opts_.disks.end());
        // Checked before the first image is made, so a misspelled name ends the setup with a clear
        // message instead of going unrecorded.
        for (const std::string& name : opts_.recordDevices)
            if (std::ranges::none_of(wanted, [&name](const auto& d) { return d.name == name; }))
                throw std::invalid_argument("testbed: no device " + name + " to record");
        for (const auto& disk : wanted) {
            std::string img = work_ + "/" + disk.name + ".img";
            {
                // ftruncate gives the image its full length as one hole. A disk with file system
                // "none" stays that way and reads as zeros.
                Fd f(::open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
                if (f.get() < 0 || ::ftruncate(f.get(), static_cast<off_t>(disk.bytes)) != 0)
                    Fail("create " + img);
            }
            if (disk.fs == "ext2")
                MakeExt2Image(mkfs, img, disk.bytes);
            else if (disk.fs != "none")
                throw std::runtime_error("testbed: unknown disk file system " + disk.fs);
            // A recorded device's loop device is attached, with direct I/O, to the recorder's
            // file that serves the image; every other one to the image itself.
            std::string recording;
            std::shared_ptr<blockrec::Daemon> daemon;
            if (std::ranges::find(opts_.recordDevices, disk.name) != opts_.recordDevices.end()) {
                recording = ScratchDir("recording-" + disk.name);
                daemon = std::make_shared<blockrec::Daemon>(
                    img, recording, work_ + "/served-" + disk.name, disk.name);
            }
            Fd imgFd(daemon ? daemon->OpenServed() : ::open(img.c_str(), O_RDWR | O_CLOEXEC));
            if (imgFd.get() < 0) Fail("open " + img);
            // LOOP_CTL_GET_FREE names a free device but does not reserve it. Another process may
            // take it before LOOP_CONFIGURE, which then fails with EBUSY, so up to 51 attempts ask
            // for a free one again.
            for (int attempt = 0;; ++attempt) {
                int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
                if (n < 0) Fail("LOOP_CTL_GET_FREE");
                Fd loop(::open(("/dev/loop" + std::to_string(n)).c_str(), O_RDWR | O_CLOEXEC));
                if (loop.get() < 0) {
                    if (attempt < 50) continue;
                    Fail("open loop device");
                }
                loop_config cfg{};
                cfg.fd = static_cast<__u32>(imgFd.get());
                // With autoclear the kernel detaches the file when the last user closes the
                // device. The descriptor kept in devices_ therefore holds the device for the
                // Appliance's whole life. imgFd may close after this, since the loop device has
                // its own reference to the file.
                cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR | (daemon ? LO_FLAGS_DIRECT_IO : 0);
                if (::ioctl(loop.get(), LOOP_CONFIGURE, &cfg) == 0) {
                    // Set before the device gets its node in the appliance, so no program there
                    // sends a larger request first.
                    if (daemon) LimitRequests(n);
                    devices_.push_back({disk.name, img, n, loop.release(), recording, daemon});
                    break;
                }
                if (errno != EBUSY || attempt >= 50) Fail("LOOP_CONFIGURE");
            }
        }
        // Comes last, because the device nodes are made from the loop numbers collected above.
        StartNamespace();
    } catch (...) {
        Teardown();
        throw;
    }
}

// Starts two processes: a holder, and its child, which is PID 1 of the appliance. Three pipes link
// them to the test: ready brings OK or an error text, initPid brings the init's pid, and life
// carries no data but tells the init by its closing that the test is done.
void Appliance::StartNamespace() {
    std::string root = work_ + "/root";
    fs::create_directories(root);
    InitPlan plan{root, work_ + "/syslog.records", &opts_, {}};
    for (const auto& d : devices_) plan.devices.emplace_back(d.name, d.loop);
    Pipe ready, initPid, life;
    // Text still in stdio buffers would be copied by the fork and might be written twice.
    std::fflush(nullptr);
    holder_ = detail::Fork();
    if (holder_ < 0) Fail("fork");
    if (holder_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ready.r.reset();
        initPid.r.reset();
        // If the holder kept this end open, the init would not notice the test closing its own.
        life.w.reset();
        // For the PID namespace, unshare affects only children made afterwards. The holder stays
        // in the host's one, and the second fork gives the process that is PID 1.
        if (::unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID) != 0) {
            std::string msg = std::string("unshare: ") + std::strerror(errno);
            WriteAll(ready.w.get(), msg.data(), msg.size());
            ::_exit(1);
        }
        pid_t init = ::fork();
        if (init == 0) {
            initPid.w.reset();
            InitMain(plan, ready.w.release(), life.r.release());
        }
        // The holder is still in the host's PID namespace, so this is the number by which the host
        // knows the init. A failed fork sends -1, which the test rejects below.
        WriteAll(initPid.w.get(), &init, sizeof init);
        // The holder's copy has to go, or the test's read of the answer would not end while the
        // holder lives.
        ready.w.reset();
        life.r.reset();
        int st = 0;
        while (init > 0 && ::waitpid(init, &st, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ready.w.reset();
    initPid.w.reset();
    life.r.reset();
    lifeFd_ = life.w.release();
    if (!ReadAll(initPid.r.get(), &init_, sizeof init_) || init_ <= 0)
        throw std::runtime_error("testbed: the namespace's init did not start");
    // Read up to the end of the pipe, which comes when the init closes its end or dies. Anything
    // but exactly OK is the text of a failure, and an empty answer means the init ended without a
    // word.
    std::string answer;
    char buf[512];
    ssize_t k;
    while ((k = ::read(ready.r.get(), buf, sizeof buf)) > 0)
        answer.append(buf, static_cast<size_t>(k));
    if (answer != "OK") throw std::runtime_error("testbed: appliance root setup failed: " + answer);
    std::string ns = "/proc/" + std::to_string(init_) + "/ns/";
    // Launch joins the namespaces through these descriptors, which also keep them in existence
    // until Teardown closes them.
    nsIpc_ = ::open((ns + "ipc").c_str(), O_RDONLY | O_CLOEXEC);
    nsPid_ = ::open((ns + "pid").c_str(), O_RDONLY | O_CLOEXEC);
    nsMnt_ = ::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (nsIpc_ < 0 || nsPid_ < 0 || nsMnt_ < 0) Fail("open namespaces of " + std::to_string(init_));
}

Appliance::~Appliance() {
    Teardown();
    sleepTrap_.reset();  // after the namespace is gone: no run is left for it to serve
}

// Called by the destructor and by a failed constructor, so it copes with a half-built object and
// can be repeated: what is released is marked with -1 or reset. The order matters: the processes
// go first, then the loop descriptors, then the recorders, and last the folder with the images.
void Appliance::Teardown() {
    for (int* fd : {&nsIpc_, &nsPid_, &nsMnt_, &lifeFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    // SIGKILL from the host's namespace reaches a PID 1 that could ignore signals from its own,
    // and it takes all processes of the appliance along.
    if (init_ > 0) ::kill(init_, SIGKILL);
    if (holder_ > 0) {
        ::kill(holder_, SIGKILL);
        while (::waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    init_ = holder_ = -1;
    // The loop devices clear themselves once the namespace's mounts are gone and these close.
    for (auto& d : devices_) {
        if (d.fd >= 0) ::close(d.fd);
        d.fd = -1;
    }
    // A recorder serves its device until the loop device lets go of it (the unmount as the
    // namespace went may still write), then ends.
    for (auto& d : devices_) {
        if (!d.daemon) continue;
        AwaitDetached(d.loop);
        d.daemon.reset();
    }
    if (!work_.empty()) {
        std::error_code ec;
        // The dead namespace may still hold the root tmpfs for a moment; its host directory is
        // empty on the host side either way.
        fs::remove_all(work_, ec);
    }
}

// Paths below /proc/PID/root lead into the init's mount namespace, so the host works on the
// appliance's files without joining it. A missing leading slash is added: etc/hosts and /etc/hosts
// give the same path. An absolute symbolic link on the way is followed from the caller's root and
// not from the appliance's.
std::string Appliance::HostPath(std::string_view inside) const {
    std::string p = "/proc/" + std::to_string(init_) + "/root";
    if (inside.empty() || inside[0] != '/') p += '/';
    p += inside;
    return p;
}

// Makes missing parent folders and replaces an existing file. The mode is set again at the end
// because the umask cuts it at creation and an existing file would keep its old one.
void Appliance::WriteFile(std::string_view inside, std::string_view content, mode_t mode) {
    std::string path = HostPath(inside);
    fs::create_directories(fs::path(path).parent_path());
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) Fail("create " + std::string(inside));
    if (!WriteAll(fd.get(), content.data(), content.size())) Fail("write " + std::string(inside));
    ::fchmod(fd.get(), mode);
}

std::string Appliance::ReadFile(std::string_view inside) const {
    return Slurp(HostPath(inside));
}

bool Appliance::Exists(std::string_view inside) const {
    struct stat st {};
    // lstat does not follow links, so a symbolic link whose target is missing still exists.
    return ::lstat(HostPath(inside).c_str(), &st) == 0;
}

void Appliance::MkdirP(std::string_view inside, mode_t mode) {
    std::string path = HostPath(inside);
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
}

// Removes a file or a whole tree. A missing path is no error, and other errors are ignored too.
void Appliance::Remove(std::string_view inside) {
    std::error_code ec;
    fs::remove_all(HostPath(inside), ec);
}

void Appliance::InstallUpdater(std::string_view inside) {
    const char* bin = std::getenv("UPDATER_BIN");
    if (!bin || !*bin) throw std::runtime_error("testbed: UPDATER_BIN is not set");
    WriteFile(inside, Slurp(bin), 0755);
}

void Appliance::InstallStandin(std::string_view name, std::string_view inside) {
    const char* dir = std::getenv("TESTBED_STANDINS");
    if (!dir || !*dir) throw std::runtime_error("testbed: TESTBED_STANDINS is not set");
    std::string src = std::string(dir) + "/" + std::string(name);
    if (!Exists("/usr/lib/testbed/standin.sh"))
        WriteFile("/usr/lib/testbed/standin.sh", Slurp(std::string(dir) + "/standin.sh"), 0644);
    WriteFile(inside, Slurp(src), 0755);
}

// Forks twice. The helper joins the namespaces and stays behind to wait, and its child, which is
// in the appliance's PID namespace, runs childMain. childMain is expected not to return; if it
// does, the child ends with 126, the code also used for failed setup steps.
Process Appliance::Launch(const std::function<void()>& childMain, const RunOptions& given) {
    RunOptions sleepless;
    // A listener given by the caller wins over the sleep trap. The trap is made on the first run
    // that needs it and then shared by later runs.
    if (opts_.answerSleeps && !given.seccompListener) {
        if (!sleepTrap_) sleepTrap_ = std::make_unique<Trap>(Trap::Config{.answerSleeps = true});
        sleepless = given;
        sleepTrap_->Apply(sleepless);
    }
    // The reference may point at sleepless, which is why that object is declared outside the if
    // block and lives as long as ro.
    const RunOptions& ro = sleepless.seccompListener ? sleepless : given;
    Process proc;
    unsigned seq = runSeq_++;
    proc.outPath_ = work_ + "/run-" + std::to_string(seq) + ".out";
    proc.errPath_ = work_ + "/run-" + std::to_string(seq) + ".err";
    std::string inPath;
    // Input comes from a file, so the program sees end of file after the text and the test cannot
    // block on a full pipe. Without text it reads /dev/null.
    if (!ro.stdinText.empty()) {
        inPath = work_ + "/run-" + std::to_string(seq) + ".in";
        std::ofstream(inPath, std::ios::binary) << ro.stdinText;
    }
    Fd in(::open(inPath.empty() ? "/dev/null" : inPath.c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(::open(proc.outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Fd err(::open(proc.errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (in.get() < 0 || out.get() < 0 || err.get() < 0) Fail("open run files");
    Pipe status;
    // The trap's listener travels from the program child to this process over this pair.
    Fd trapHere, trapChild;
    std::vector<sock_filter> trapProgram;
    if (ro.seccompListener) {
        // Made before the fork, because libseccomp allocates memory, which is not allowed in the
        // child of a process with threads.
        trapProgram = TrapProgram(ro.trap);
        int sp[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) Fail("socketpair");
        trapHere = Fd(sp[0]);
        trapChild = Fd(sp[1]);
    }
    std::fflush(nullptr);
    pid_t helper = detail::Fork();
    if (helper < 0) Fail("fork");
    if (helper == 0) {
        // Enter the appliance: IPC, PID (for the child to come) and mount namespace, which also
        // puts this process at the appliance's root.
        status.r.reset();
        trapHere.reset();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The namespace descriptors were opened earlier, so none of these steps needs a path that
        // the change of mount namespace would alter.
        if (::setns(nsIpc_, CLONE_NEWIPC) != 0 || ::setns(nsPid_, CLONE_NEWPID) != 0 ||
            ::setns(nsMnt_, CLONE_NEWNS) != 0) {
            std::perror("testbed: setns");
            ::_exit(126);
        }
        // The helper itself stays in the host's PID namespace, so the number it gets is one that
        // Process::Kill can use.
        pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // A process group of its own, so that a test can stop the program with everything
            // it started.
            ::setpgid(0, 0);
            ::dup2(in.get(), 0);
            ::dup2(out.get(), 1);
            ::dup2(err.get(), 2);
            // The signal mask survives exec. Without this, signals blocked in the test's thread
            // would stay blocked in the program.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (::chdir(ro.cwd.c_str()) != 0) {
                std::perror("testbed: chdir");
                ::_exit(126);
            }
            // Installed as the last step, so the setup calls above run without the filter. From
            // here on a trapped call waits until the listener's owner answers it.
            if (trapChild.get() >= 0) {
                int listener = InstallTrap(trapProgram);
                if (listener < 0 || !SendFd(trapChild.get(), listener)) {
                    std::perror("testbed: seccomp trap");
                    ::_exit(126);
                }
                ::close(listener);
                trapChild.reset();
            }
            childMain();
            ::_exit(126);
        }
        // Without this close, ReceiveFd in the test would not see the end of the stream when the
        // child fails before it sends the listener.
        trapChild.reset();
        // Two ints go through the pipe in this order: Launch reads the pid at once, and
        // Process::Wait reads the status when the program has ended. A failed fork sends -1 for
        // both.
        WriteAll(status.w.get(), &child, sizeof child);
        int st = -1;
        if (child > 0)
            while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
            }
        WriteAll(status.w.get(), &st, sizeof st);
        ::_exit(0);
    }
    status.w.reset();
    trapChild.reset();
    proc.helper_ = helper;
    if (!ReadAll(status.r.get(), &proc.pid_, sizeof proc.pid_) || proc.pid_ <= 0) {
        while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
        }
        proc.helper_ = -1;
        // Marks the object as finished, so that its destructor does not wait for a helper that has
        // already been collected here.
        proc.done_ = true;
        throw std::runtime_error("testbed: could not start a process in the appliance");
    }
    proc.statusFd_ = status.r.release();
    if (trapHere.get() >= 0) {
        // The child sends the listener before it runs anything; nothing arrives when it failed.
        int listener = ReceiveFd(trapHere.get());
        // The descriptor passes to the callback, and Launch does not close it. This happens before
        // Launch returns, so the program may already be waiting in a trapped call at that moment.
        if (listener >= 0) ro.seccompListener(listener);
    }
    return proc;
}

// argv[0] is a path within the appliance and is used without a PATH search. The program gets
// exactly the variables in ro.env and none of the test's. When it cannot be executed, the reason
// goes to its standard error and it exits with 127.
Process Appliance::Start(const std::vector<std::string>& argv, const RunOptions& ro) {
    if (argv.empty()) throw std::invalid_argument("testbed: empty argument vector");
    return Launch(
        [&argv, &ro] {
            ::close_range(3, ~0u, 0);
            std::vector<char*> args, env;
            for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            for (auto& e : ro.env) env.push_back(const_cast<char*>(e.c_str()));
            env.push_back(nullptr);
            ::execve(args[0], args.data(), env.data());
            std::fprintf(stderr, "testbed: exec %s: %s\n", args[0], std::strerror(errno));
            ::_exit(127);
        },
        ro);
}

// Runs the function in a forked copy of the test process. Changes it makes to variables are lost
// to the test, and only its exit code, output and files come back.
Process Appliance::StartBody(const std::function<int()>& body, const RunOptions& ro) {
    return Launch(
        [&body] {
            // Stays 125 when the body throws, which sets that case apart from the 126 of a failed
            // setup in Launch.
            int rc = 125;
            try {
                rc = body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "testbed: body threw: %s\n", e.what());
            }
            // _exit does not flush stdio, so buffered output of the body would be lost without
            // this.
            std::fflush(nullptr);
            ::_exit(rc);
        },
        ro);
}

// A program that runs longer than ro.timeout is killed, and its result comes back with timedOut
// set instead of an exception.
RunResult Appliance::Run(const std::vector<std::string>& argv, const RunOptions& ro) {
    Process p = Start(argv, ro);
    return p.Wait(ro.timeout);
}

RunResult Appliance::RunBody(const std::function<int()>& body, const RunOptions& ro) {
    Process p = StartBody(body, ro);
    return p.Wait(ro.timeout);
}

void Appliance::SyncLogs() {
    // A marker sent after everything the appliance logged so far; once the catcher has written
    // it, every earlier line is in the records file.
    unsigned seq = ++syncSeq_;
    std::string marker = "testbed-sync " + std::to_string(seq);
    // Written in the format ParseRecord understands, so that Logs can recognise the marker by tag
    // and text and leave it out.
    std::string dgram = "<135>Jan  1 00:00:00 testbed: " + marker;
    Fd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = HostPath("/dev/log");
    // The terminator has to fit too: with the 108 bytes Linux gives sun_path, the path may have at
    // most 107 characters.
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("testbed: socket path too long");
    std::strcpy(addr.sun_path, path.c_str());
    if (::sendto(s.get(), dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                 sizeof addr) < 0)
        Fail("send log marker");
    std::string records = work_ + "/syslog.records";
    // 1000 rounds of 5 ms give the catcher about 5 seconds.
    for (int i = 0; i < 1000; ++i) {
        std::string all = Slurp(records);
        // The zero byte is part of the search, so marker 1 is not found in the record of marker
        // 12.
        if (all.find(marker + std::string(1, '\0')) != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("testbed: the log catcher did not answer");
}

// Returns the records since the last ClearLogs in the order they were caught. The offset is not
// moved, so a second call gives the same lines again, with any new ones behind them.
std::vector<LogLine> Appliance::Logs() {
    SyncLogs();
    std::string all = Slurp(work_ + "/syslog.records");
    std::vector<LogLine> lines;
    size_t pos = logOffset_;
    while (pos < all.size()) {
        size_t end = all.find('\0', pos);
        // A record without its zero byte is still being written and is left for a later call.
        if (end == std::string::npos) break;
        LogLine l = ParseRecord(std::string_view(all).substr(pos, end - pos));
        pos = end + 1;
        if (l.tag == "testbed" && l.text.rfind("testbed-sync ", 0) == 0) continue;
        lines.push_back(std::move(l));
    }
    return lines;
}

// Moves the starting point of Logs to the present end of the file. The records stay in the file,
// and the sync before it makes sure that lines sent earlier count as old.
void Appliance::ClearLogs() {
    SyncLogs();
    logOffset_ = Slurp(work_ + "/syslog.records").size();
}

// The text must match as a whole, not in part. A negative priority accepts any; otherwise it is
// compared with the severity, 0 to 7.
bool Appliance::HasLog(std::string_view text, int priority) {
    for (const LogLine& l : Logs())
        if (l.text == text && (priority < 0 || l.priority == priority)) return true;
    return false;
}

// A negative status removes the file, which takes back an earlier setting. Otherwise the number is
// written as text: 3 becomes the line "3".
void Appliance::SetStandinExit(std::string_view name, int status) {
    std::string path = "/var/testbed/exit/" + std::string(name);
    if (status < 0)
        Remove(path);
    else
        WriteFile(path, std::to_string(status) + "\n");
}

void Appliance::SetStandinOutput(std::string_view name, std::string_view stdoutText) {
    WriteFile("/var/testbed/stdout/" + std::string(name), stdoutText);
}

// The file has one line per call, with the byte 037 (octal) behind each argument. The arguments
// "a" and "b c" are thus stored as a, 037, b c, 037, which keeps spaces and empty arguments
// intact. An empty line is a call without arguments, and a missing file means no calls.
std::vector<std::vector<std::string>> Appliance::StandinCalls(std::string_view name) const {
    std::vector<std::vector<std::string>> calls;
    std::string path = "/var/testbed/calls/" + std::string(name);
    if (!Exists(path)) return calls;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> args;
        size_t pos = 0, sep;
        while ((sep = line.find('\037', pos)) != std::string::npos) {
            args.push_back(line.substr(pos, sep - pos));
            pos = sep + 1;
        }
        calls.push_back(std::move(args));
    }
    return calls;
}

// Counts from 1, like the names the constructor gives: BootImage(1) is the image of vexoboot1. A
// number beyond the configured devices throws out_of_range in DiskImage.
std::string Appliance::BootImage(int n) const {
    return DiskImage("vexoboot" + std::to_string(n));
}
int Appliance::LoopNumber(int n) const {
    return DiskLoop("vexoboot" + std::to_string(n));
}

std::string Appliance::DiskImage(std::string_view name) const {
    for (const auto& d : devices_)
        if (d.name == name) return d.image;
    throw std::out_of_range("testbed: no disk " + std::string(name));
}

// Gives the loop number, which is the same on the host and in the appliance's device node.
int Appliance::DiskLoop(std::string_view name) const {
    for (const auto& d : devices_)
        if (d.name == name) return d.loop;
    throw std::out_of_range("testbed: no disk " + std::string(name));
}

// Throws for a device that exists but was not listed in recordDevices, since its recording path is
// empty.
std::string Appliance::RecordingDir(std::string_view device) const {
    for (const auto& d : devices_)
        if (d.name == device && !d.recording.empty()) return d.recording;
    throw std::out_of_range("testbed: no recorded device " + std::string(device));
}

}  // namespace testbed
