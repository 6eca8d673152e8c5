/*
 * Records the writes, flushes and zeroed ranges made to a disk image, and rebuilds images from a
 * chosen subset of them. Daemon copies the image to the recording folder, then forks a child that
 * serves the original as one file on a private FUSE mount; its handlers apply each change to the
 * image and append it to the log before answering. Recording checks such a folder and replays
 * selected operations onto a fresh copy of the starting image. Both sides share the Header and
 * Record layouts, so a change to either struct must be made with the reader and the writer in
 * mind.
 */
#include "testbed/blockrec.h"

// Has to stand before the include of fuse_lowlevel.h, which selects its API by this value.
#define FUSE_USE_VERSION 314
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/falloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "blockrec_daemon.h"
#include "core/unique_fd.h"
#include "fork_guard.h"

namespace fs = std::filesystem;

namespace testbed::blockrec {
namespace {

// A recording folder holds three files: the image as it was when the recording started, the op
// log (a header, then one fixed-size record per request in arrival order) and the bytes of the
// writes, appended in the same order.
constexpr const char* kStartImage = "start.img";
constexpr const char* kOpLog = "ops";
constexpr const char* kWriteData = "data";

constexpr std::array<char, 16> kMagic = {'v', 'e', 'x', 'o', '-', 'b',  'l',  'o',
                                         'c', 'k', 'r', 'e', 'c', '\n', '\0', '\0'};
constexpr std::uint64_t kVersion = 1;

// Written to and read from disk as raw memory, so the log is in the byte order of the machine that
// made it. The size check below catches a field that would shift the first record.
struct Header {
    std::array<char, 16> magic = kMagic;
    std::uint64_t version = kVersion;
    std::uint64_t imageBytes = 0;
};
static_assert(sizeof(Header) == 32);

struct Record {
    std::uint8_t kind = 0;  // Op::Kind
    // Spells out the gap that alignment would leave after the one-byte kind (1 + 7 + 4 * 8 = 40),
    // so that the bytes reaching the disk are zeros and not stray memory.
    std::array<std::uint8_t, 7> pad{};
    std::uint64_t offset = 0, length = 0, ns = 0;
    std::uint64_t dataAt = 0;  // a write's bytes in the data file
};
static_assert(sizeof(Record) == 40);

// The root directory has FUSE_ROOT_ID, which is 1, so the single served file takes the next
// number.
constexpr fuse_ino_t kServedIno = 2;
constexpr unsigned kMaxWrite = 1u << 20;  // the most the kernel sends in one FUSE write
constexpr double kForever = 86400.0;      // attribute and entry timeouts: nothing else changes them

// The message is built from errno, so call this directly after the failed call, before anything
// else can change errno.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("testbed: " + what + ": " + std::strerror(errno));
}

// A short write is continued from where it stopped and an interrupted one is repeated. A result of
// 0 counts as failure, which keeps the loop from spinning. With n == 0 the pointer is never
// touched, which lets WriteNewFile pass null for an empty file.
[[nodiscard]] bool WriteAll(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Works like WriteAll but at an explicit position, so the descriptor's own file offset neither
// matters nor moves.
[[nodiscard]] bool PWriteAll(int fd, const char* p, std::size_t n, off_t at) {
    while (n > 0) {
        const ssize_t k = ::pwrite(fd, p, n, at);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        at += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Zeros LENGTH bytes of FD at OFFSET, as a hole where the file system can punch one.
[[nodiscard]] bool ZeroRange(int fd, std::uint64_t offset, std::uint64_t length) {
    // Linux accepts PUNCH_HOLE only together with KEEP_SIZE.
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0)
        return true;
    // Only a file system that has no hole punching leads to the slow path; another error, such as
    // an I/O error, is reported to the caller.
    if (errno != EOPNOTSUPP) return false;
    // One shared block of 64 KiB serves all calls. A length of 100000 is written as 65536 bytes
    // and then 34464.
    static const std::vector<char> zeros(1u << 16, '\0');
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), length - done));
        if (!PWriteAll(fd, zeros.data(), n, static_cast<off_t>(offset + done))) return false;
        done += n;
    }
    return true;
}

// ---- the daemon (a child of the test process, single-threaded) ------------------------------

// What the daemon serves and where it logs.
struct Served {
    std::string name;
    std::uint64_t bytes = 0;
    // Opened by DaemonMain in the child; in the test process they stay -1.
    int image = -1, ops = -1, data = -1;
    std::uint64_t dataAt = 0;  // the data file's length
};

// The reference is to the Served in DaemonMain's frame, handed to fuse_session_new as user data.
// Handlers change it without a lock because the session loop runs them one at a time.
Served& Of(fuse_req_t req) {
    return *static_cast<Served*>(::fuse_req_userdata(req));
}

// Appends one request to the log: for a write its bytes, then its record. False when the log
// could not take it (the request then fails, so that a recording never misses one silently).
[[nodiscard]] bool Log(Served& s, Op::Kind kind, std::uint64_t offset, std::uint64_t length,
                       std::uint64_t ns, const char* bytes) {
    Record r;
    r.kind = static_cast<std::uint8_t>(kind);
    r.offset = offset;
    r.length = length;
    r.ns = ns;
    // Taken before the length grows, so it is where this write's bytes begin: two writes of 4096
    // bytes get 0 and 4096. Flush and zero records carry the current length too, but replay does
    // not use it.
    r.dataAt = s.dataAt;
    // The bytes go out before the record that points at them, so if the daemon is killed in
    // between, the data file has a spare tail rather than the log a record without data.
    if (bytes != nullptr) {
        if (!WriteAll(s.data, bytes, length)) return false;
        s.dataAt += length;
    }
    return WriteAll(s.ops, &r, sizeof r);
}

// Any inode but the root is described as the served file. Its size is the one fixed at the start,
// not a fresh stat of the image.
struct stat Attributes(const Served& s, fuse_ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0600;
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(s.bytes);
        // st_blocks counts units of 512 bytes whatever st_blksize says: an image of 1 MiB reports
        // 2048.
        st.st_blocks = static_cast<blkcnt_t>(s.bytes / 512);
    }
    st.st_blksize = 4096;
    return st;
}

void OnInit(void*, fuse_conn_info* conn) {
    // The writeback cache would merge and reorder the writes before they reach the daemon.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
    conn->max_write = kMaxWrite;
    // Without readahead the kernel asks only for what was requested.
    conn->max_readahead = 0;
}

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    const Served& s = Of(req);
    // The directory has a single entry, so another name, or a parent other than the root, does not
    // exist.
    if (parent != FUSE_ROOT_ID || s.name != name) {
        ::fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e{};
    e.ino = kServedIno;
    e.attr = Attributes(s, kServedIno);
    e.attr_timeout = e.entry_timeout = kForever;
    ::fuse_reply_entry(req, &e);
}

void OnGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    const struct stat st = Attributes(Of(req), ino);
    ::fuse_reply_attr(req, &st, kForever);
}

// Only a change of size is refused. Other changes, such as mode or times, are answered with the
// unchanged attributes and stored nowhere, which keeps the long attribute timeout valid.
void OnSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    const Served& s = Of(req);
    if ((toSet & FUSE_SET_ATTR_SIZE) != 0 && static_cast<std::uint64_t>(attr->st_size) != s.bytes) {
        ::fuse_reply_err(req, EPERM);  // a device keeps its size
        return;
    }
    const struct stat st = Attributes(s, ino);
    ::fuse_reply_attr(req, &st, kForever);
}

void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != kServedIno) {
        ::fuse_reply_err(req, EISDIR);
        return;
    }
    // No page cache in front of the daemon: every request of the loop device arrives as it was
    // issued.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    ::fuse_reply_open(req, fi);
}

// Whether [OFFSET, OFFSET + LENGTH) lies on the device.
[[nodiscard]] bool OnDevice(const Served& s, std::uint64_t offset, std::uint64_t length) {
    // Compares with the room left instead of adding, because offset + length could wrap around.
    // With 4096 bytes, offset 4000 and length 97 fail since only 96 remain; offset 4096 with
    // length 0 passes.
    return offset <= s.bytes && length <= s.bytes - offset;
}

void OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
    const Served& s = Of(req);
    const auto at = static_cast<std::uint64_t>(off);
    // A read across the end is shortened, and one at or beyond it returns no bytes: with 1000
    // bytes, a request for 4096 at 900 yields 100.
    const std::size_t n =
        at >= s.bytes ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size, s.bytes - at));
    // Kept between requests and only ever grown, so it holds bytes of earlier reads. Sharing it
    // relies on the single-threaded session loop.
    static std::vector<char> buf;
    buf.resize(std::max<std::size_t>(buf.size(), n));
    std::size_t got = 0;
    while (got < n) {
        const ssize_t k =
            ::pread(s.image, buf.data() + got, n - got, off + static_cast<off_t>(got));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            ::fuse_reply_err(req, EIO);
            return;
        }
        // The image file ended before the size noted at the start. The rest is answered as zeros,
        // since the buffer would otherwise pass on what an earlier read left there.
        if (k == 0) {
            std::fill(buf.begin() + static_cast<std::ptrdiff_t>(got),
                      buf.begin() + static_cast<std::ptrdiff_t>(n), '\0');
            break;
        }
        got += static_cast<std::size_t>(k);
    }
    ::fuse_reply_buf(req, buf.data(), n);
}

void OnWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info*) {
    // Taken on entry, so the record tells when the request arrived and not when it was done.
    const std::uint64_t ns = MonotonicNs();
    Served& s = Of(req);
    const auto at = static_cast<std::uint64_t>(off);
    // A write that does not fit is refused whole, unlike a read, and leaves neither the image nor
    // the log changed.
    if (!OnDevice(s, at, size)) {
        ::fuse_reply_err(req, ENOSPC);
        return;
    }
    // The image comes first, so a write it refuses gets no record. The reply waits for both, so a
    // write that was acknowledged is in the image and in the log.
    if (!PWriteAll(s.image, buf, size, off) || !Log(s, Op::Kind::kWrite, at, size, ns, buf)) {
        ::fuse_reply_err(req, EIO);
        return;
    }
    ::fuse_reply_write(req, size);
}

// A flush is stored with offset and length 0. What counts is its position among the records: the
// writes before it were answered or at least handled before the flush arrived at this handler.
void OnFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
    const std::uint64_t ns = MonotonicNs();
    ::fuse_reply_err(req, Log(Of(req), Op::Kind::kFlush, 0, 0, ns, nullptr) ? 0 : EIO);
}

// The close of a descriptor of the served file: no request of the device.
void OnFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    ::fuse_reply_err(req, 0);
}

void OnFallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length,
                 fuse_file_info*) {
    const std::uint64_t ns = MonotonicNs();
    Served& s = Of(req);
    const auto at = static_cast<std::uint64_t>(offset);
    auto len = static_cast<std::uint64_t>(length);
    const int zeroing = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE;
    // Modes that would move data or otherwise go beyond zeroing and allocating are turned down
    // before anything is touched.
    if ((mode & ~(zeroing | FALLOC_FL_KEEP_SIZE)) != 0) {
        ::fuse_reply_err(req, EOPNOTSUPP);
        return;
    }
    if ((mode & zeroing) == 0) {
        // Allocation alone changes no byte of the device.
        ::fuse_reply_err(req, at <= s.bytes ? 0 : ENOSPC);
        return;
    }
    if (at > s.bytes) {
        ::fuse_reply_err(req, ENOSPC);
        return;
    }
    // The range is cut at the end of the device, and the cut length is what gets logged, so
    // Recording::Open will find it inside the image. On a device of 1048576 bytes, 8192 bytes at
    // 1044480 become 4096.
    len = std::min(len, s.bytes - at);
    const bool ok = ZeroRange(s.image, at, len) && Log(s, Op::Kind::kZero, at, len, ns, nullptr);
    ::fuse_reply_err(req, ok ? 0 : EIO);
}

// The daemon's process: its own mount namespace, the FUSE mount on MOUNT_DIR, then the session
// until it is killed. Reports "OK" or what failed on READY_FD.
[[noreturn]] void DaemonMain(int readyFd, Served s, const std::string& image,
                             const std::string& dir, const std::string& mountDir) {
    // Uses _exit because this is a fork of the test process: a normal exit would run that
    // process's exit handlers and flush its copied stdio buffers a second time.
    auto fail = [readyFd](const std::string& what) {
        const std::string msg = what + ": " + std::strerror(errno);
        (void)WriteAll(readyFd, msg.data(), msg.size());
        ::_exit(1);
    };
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare the mount namespace");
    // A new namespace starts with the propagation settings of the old one. Making all mounts
    // private first keeps the FUSE mount below from spreading to the rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
    s.image = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    // O_APPEND makes each record land behind the header that the constructor wrote, and the data
    // file start from empty, in step with dataAt being 0.
    s.ops = ::open((dir + "/" + kOpLog).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    s.data = ::open((dir + "/" + kWriteData).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (s.image < 0 || s.ops < 0 || s.data < 0) fail("open the image or the recording");
    const int dev = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (dev < 0) fail("open /dev/fuse");
    // The kernel ties the mount to the opened /dev/fuse through the fd option. allow_other admits
    // processes of users other than the mount's owner.
    const std::string options =
        "fd=" + std::to_string(dev) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("blockrec", mountDir.c_str(), "fuse.blockrec", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0)
        fail("mount the recorder's file system on " + mountDir);

    fuse_lowlevel_ops ops{};
    ops.init = OnInit;
    ops.lookup = OnLookup;
    ops.getattr = OnGetattr;
    ops.setattr = OnSetattr;
    ops.open = OnOpen;
    ops.read = OnRead;
    ops.write = OnWrite;
    ops.flush = OnFlush;
    ops.fsync = OnFsync;
    ops.fallocate = OnFallocate;
    std::array<char*, 2> argv = {const_cast<char*>("blockrec"), nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv.data());
    // The session keeps the address of s, which stays valid because this function never returns.
    fuse_session* se = ::fuse_session_new(&args, &ops, sizeof ops, &s);
    if (se == nullptr) fail("start the FUSE session");
    // A mount point of the form /dev/fd/N tells libfuse to use that descriptor, already mounted
    // above, instead of mounting by itself. "OK" may be sent before the loop starts, because
    // requests made by then wait in the kernel until the loop reads them.
    const std::string fdPath = "/dev/fd/" + std::to_string(dev);
    if (::fuse_session_mount(se, fdPath.c_str()) != 0) fail("take the FUSE descriptor");
    (void)WriteAll(readyFd, "OK", 2);
    ::close(readyFd);
    ::fuse_session_loop(se);
    ::_exit(0);
}

// Truncates an existing file, so recording into a used folder replaces the earlier log and data.
void WriteNewFile(const std::string& path, const void* data, std::size_t n) {
    const vexo::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || !WriteAll(fd.get(), data, n)) Fail("write " + path);
}

}  // namespace

// ---- Daemon ---------------------------------------------------------------------------------

Daemon::Daemon(const std::string& image, const std::string& dir, const std::string& mountDir,
               std::string_view name) {
    Served s;
    s.name = name;
    {
        const vexo::UniqueFd from(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!from || ::fstat(from.get(), &st) != 0) Fail("open " + image);
        s.bytes = static_cast<std::uint64_t>(st.st_size);
        const std::string start = dir + "/" + kStartImage;
        const vexo::UniqueFd to(
            ::open(start.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // The length is set before copying, so it does not depend on the copy writing the last
        // byte.
        if (!to || ::ftruncate(to.get(), st.st_size) != 0) Fail("create " + start);
        CopySparse(from.get(), to.get(), s.bytes, image);
    }
    const Header h{.imageBytes = s.bytes};
    WriteNewFile(dir + "/" + kOpLog, &h, sizeof h);
    WriteNewFile(dir + "/" + kWriteData, nullptr, 0);
    fs::create_directories(mountDir);

    int p[2];
    // The child's one-word report travels through this pipe; its closing marks the end of the
    // report.
    if (::pipe2(p, O_CLOEXEC) != 0) Fail("pipe");
    vexo::UniqueFd readyR(p[0]), readyW(p[1]);
    pid_ = detail::Fork();
    if (pid_ < 0) Fail("fork");
    // The child asks to be killed when its parent goes, which covers a test process that ends
    // without running the destructor. It never leaves this block, so the UniqueFd objects it
    // inherited are not destroyed and may have their descriptors closed beneath them.
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Nothing of the test process stays open here: a loop device or a pipe end of another
        // appliance held by the daemon would outlive that appliance.
        const int ready = ::fcntl(readyW.get(), F_DUPFD_CLOEXEC, 0);
        ::dup2(ready, 3);
        ::close_range(4, ~0u, 0);
        // Standard input and output are cut off from the test process, while standard error stays,
        // so messages of the daemon can still be seen.
        const int devnull = ::open("/dev/null", O_RDWR);
        for (int fd : {0, 1}) ::dup2(devnull, fd);
        DaemonMain(3, std::move(s), image, dir, mountDir);
    }
    // The parent's copy of the write end must go first, or the read below would never see the end
    // of the pipe.
    readyW.reset();
    std::string answer;
    char buf[256];
    ssize_t k;
    // Reads until the pipe closes, since a message may come in pieces. A child that dies without a
    // word gives an empty answer, which is treated as a failure too.
    while ((k = ::read(readyR.get(), buf, sizeof buf)) != 0) {
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) break;
        answer.append(buf, static_cast<std::size_t>(k));
    }
    if (answer != "OK") {
        ::kill(pid_, SIGKILL);
        // The child is reaped here because a constructor that throws gets no destructor call.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        throw std::runtime_error("testbed: the recorder of " + std::string(name) +
                                 " did not start: " + answer);
    }
    // The mount exists only in the daemon's namespace, so it is reached through the daemon's root
    // in /proc. Process 4242, mount folder /tmp/m and name disk give /proc/4242/root/tmp/m/disk.
    served_ = "/proc/" + std::to_string(pid_) + "/root" + mountDir + "/" + std::string(name);
}

Daemon::~Daemon() {
    // kill with 0 or -1 would signal a whole group of processes instead of one child.
    if (pid_ <= 0) return;
    // Every request is in the log once answered: nothing is lost by killing the daemon.
    ::kill(pid_, SIGKILL);
    // Waiting leaves no zombie, and ensures that the daemon has let go of the image and the log
    // when the destructor returns.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The caller owns the returned descriptor and must close it. The path resolves only while the
// daemon is alive.
int Daemon::OpenServed() const {
    const int fd = ::open(served_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) Fail("open the served image " + served_);
    return fd;
}

// ---- Recording ------------------------------------------------------------------------------

Recording Recording::Open(const std::string& dir) {
    auto unusable = [&dir](const std::string& why) {
        return std::runtime_error("testbed: recording " + dir + ": " + why);
    };
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw unusable("no such folder");
    const std::string text = [&] {
        const vexo::UniqueFd fd(::open((dir + "/" + kOpLog).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) throw unusable(std::string("no op log \"") + kOpLog + "\"");
        std::string all;
        char buf[1 << 16];
        ssize_t k;
        while ((k = ::read(fd.get(), buf, sizeof buf)) != 0) {
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) throw unusable("cannot read the op log");
            all.append(buf, static_cast<std::size_t>(k));
        }
        return all;
    }();
    Header h;
    if (text.size() < sizeof h) throw unusable("the op log has no header");
    std::memcpy(&h, text.data(), sizeof h);
    if (h.magic != kMagic || h.version != kVersion)
        throw unusable("the op log is not one the recorder wrote");
    // A whole log is 32 bytes plus a multiple of 40: 112 bytes hold two records, while 100 leave
    // 28 bytes over and are refused.
    if ((text.size() - sizeof h) % sizeof(Record) != 0)
        throw unusable("the op log ends inside a record");
    const std::uint64_t startBytes = fs::file_size(dir + "/" + kStartImage, ec);
    if (ec) throw unusable(std::string("no starting image \"") + kStartImage + "\"");
    // Offsets in the log were checked against the recorded size, so a starting image of another
    // size would not fit them.
    if (startBytes != h.imageBytes)
        throw unusable("the starting image has " + std::to_string(startBytes) + " bytes, the log " +
                       std::to_string(h.imageBytes));
    const std::uint64_t dataBytes = fs::file_size(dir + "/" + kWriteData, ec);
    if (ec) throw unusable(std::string("no write data \"") + kWriteData + "\"");

    Recording rec;
    rec.dir_ = dir;
    rec.bytes_ = h.imageBytes;
    const std::size_t count = (text.size() - sizeof h) / sizeof(Record);
    rec.ops_.reserve(count);
    // Runs parallel to ops_: entry i of both vectors comes from record i, so they must grow
    // together.
    rec.dataAt_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Record r;
        // Copied out instead of cast in place, because the text buffer promises no alignment for a
        // Record.
        std::memcpy(&r, text.data() + sizeof h + i * sizeof r, sizeof r);
        const std::string which = "op " + std::to_string(i);
        // Tested on the raw byte before the cast. kZero is taken as the highest kind, so a new one
        // placed after it would be refused here until this bound moves.
        if (r.kind > static_cast<std::uint8_t>(Op::Kind::kZero))
            throw unusable(which + " is of no known kind");
        const auto kind = static_cast<Op::Kind>(r.kind);
        if (r.offset > h.imageBytes || r.length > h.imageBytes - r.offset)
            throw unusable(which + " lies outside the image");
        // Only writes own bytes in the data file. Again the room left is compared, so a huge
        // length cannot wrap around and pass.
        if (kind == Op::Kind::kWrite && (r.dataAt > dataBytes || r.length > dataBytes - r.dataAt))
            throw unusable(which + ": the write data is cut short");
        rec.ops_.push_back({kind, r.offset, r.length, r.ns});
        rec.dataAt_.push_back(r.dataAt);
    }
    return rec;
}

const std::vector<Op>& Recording::Ops() const {
    return ops_;
}

std::uint64_t Recording::ImageBytes() const {
    return bytes_;
}

// Starts from the starting image and applies the kept operations in log order, so where two
// overlap the later one wins. An empty selection gives the starting image itself. The recording is
// only read, so it can be replayed again with another selection.
void Recording::Materialize(const std::string& out, std::span<const std::size_t> kept) const {
    // The whole selection is checked before the output is opened, so a bad one leaves an existing
    // file as it was. The order is strict: 0, 2, 5 is accepted, 0, 2, 2 is not.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i] >= ops_.size())
            throw std::out_of_range("testbed: no op " + std::to_string(kept[i]) + " in " + dir_);
        if (i > 0 && kept[i] <= kept[i - 1])
            throw std::invalid_argument("testbed: the kept ops are not in ascending order");
    }
    const std::string start = dir_ + "/" + kStartImage;
    const vexo::UniqueFd from(::open(start.c_str(), O_RDONLY | O_CLOEXEC));
    const vexo::UniqueFd data(::open((dir_ + "/" + kWriteData).c_str(), O_RDONLY | O_CLOEXEC));
    const vexo::UniqueFd to(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!from || !data) Fail("open the recording " + dir_);
    if (!to || ::ftruncate(to.get(), static_cast<off_t>(bytes_)) != 0) Fail("create " + out);
    CopySparse(from.get(), to.get(), bytes_, start);
    std::vector<char> buf;
    for (const std::size_t i : kept) {
        const Op& op = ops_[i];
        if (op.kind == Op::Kind::kZero && !ZeroRange(to.get(), op.offset, op.length))
            Fail("zero a range of " + out);
        // Ends the round for zeroed ranges, which are done by now, and for flushes, which change
        // no byte.
        if (op.kind != Op::Kind::kWrite) continue;
        auto in = static_cast<off_t>(dataAt_[i]);
        auto at = static_cast<off_t>(op.offset);
        for (std::uint64_t left = op.length; left > 0;) {
            // On success the kernel advances both in and at by the amount copied, possibly less
            // than asked, so the loop only has to lower left.
            ssize_t k = ::copy_file_range(data.get(), &in, to.get(), &at, left, 0);
            if (k < 0 && (errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL)) {
                // Another kind of file system: through a buffer of at most 1 MiB.
                buf.resize(1u << 20);
                k = ::pread(data.get(), buf.data(), std::min<std::uint64_t>(left, buf.size()), in);
                if (k > 0 && !PWriteAll(to.get(), buf.data(), static_cast<std::size_t>(k), at))
                    k = -1;
                // pread and PWriteAll leave the positions alone, so they are advanced by hand to
                // match what copy_file_range does.
                if (k > 0) {
                    in += k;
                    at += k;
                }
            }
            if (k < 0 && errno == EINTR) continue;
            // A result of 0 means the data file ended before the write was complete; stopping here
            // also prevents an endless loop.
            if (k <= 0) Fail("write op " + std::to_string(i) + " into " + out);
            left -= static_cast<std::uint64_t>(k);
        }
    }
}

}  // namespace testbed::blockrec
