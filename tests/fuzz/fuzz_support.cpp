// The fuzz targets' private file system and input helpers.
#include "fuzz_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace fuzz {
namespace {

// Prints the current errno, so a caller must arrive here with the failing call's error still in
// it. _Exit ends the process at once, without destructors or atexit handlers.
[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "fuzz sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
    std::_Exit(2);
}

void Must(bool ok, const std::string& what) {
    if (!ok) Die(what);
}

void MountOrDie(const char* src, const std::string& dst, const char* type, unsigned long flags,
                const char* data = nullptr) {
    Must(::mount(src, dst.c_str(), type, flags, data) == 0, "mount " + dst);
}

// Top-level directories that the sandbox replaces with empty private ones.
const std::set<std::string> kPrivate = {"tmp", "run", "var", "etc", "mnt", "media", "sys", "dev"};
// Top-level directories bound read-only (the host's programs and libraries).
const std::set<std::string> kReadOnly = {"usr", "lib", "lib32", "lib64", "libx32", "bin", "sbin",
                                         "boot"};

// Gives the new root its counterpart of one host top-level entry. A link is recreated, a directory
// is bound with its submounts, and an entry that is missing or of another kind, such as a plain
// file in /, is left out. lstat is needed here because stat would follow the links and hide them.
void BindHostEntry(const std::string& name, const std::string& root) {
    const std::string host = "/" + name;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) return;
    const std::string dst = root + host;
    if (S_ISLNK(st.st_mode)) {
        // Merged-/usr systems: /lib -> usr/lib and so on.
        char target[4096];
        // readlink adds no terminator, so one byte of the buffer is kept back for the zero written
        // below.
        const ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
        Must(n > 0, "readlink " + host);
        target[n] = '\0';
        // The target text is copied unchanged, so usr/lib resolves inside the new root once that
        // has become /.
        Must(::symlink(target, dst.c_str()) == 0, "symlink " + dst);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    Must(::mkdir(dst.c_str(), 0755) == 0, "mkdir " + dst);
    MountOrDie(host.c_str(), dst, nullptr, MS_BIND | MS_REC);
    // The kernel ignores the read-only flag when a bind is first made, so it takes a second call
    // that remounts the bind.
    if (kReadOnly.contains(name)) {
        MountOrDie(nullptr, dst, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC);
    }
}

// A file can only be bound over an existing file, so an empty one is created first. The new root's
// dev directory must already be mounted, or its tmpfs would cover this file.
void BindDevice(const std::string& root, const char* name) {
    const std::string host = std::string("/dev/") + name;
    const std::string dst = root + host;
    const int fd = ::open(dst.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    Must(fd >= 0, "create " + dst);
    ::close(fd);
    MountOrDie(host.c_str(), dst, nullptr, MS_BIND);
}

bool entered = false;

}  // namespace

void EnterSandbox() {
    if (entered) return;
    // Lack of root ends with status 77, which sets it apart from the status 2 of a failed step.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "fuzz sandbox: needs root (private mounts)\n");
        std::_Exit(77);
    }
    char cwd[4096];
    Must(::getcwd(cwd, sizeof cwd) != nullptr, "getcwd");
    Must(::unshare(CLONE_NEWNS) == 0, "unshare");
    // Without private propagation the mounts below could spread back to the host's namespace, and
    // pivot_root refuses a root with shared propagation.
    MountOrDie(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);

    // The new root is built on a tmpfs mounted over the host's /tmp in this namespace only.
    MountOrDie("fuzzroot", "/tmp", "tmpfs", 0, "mode=0755,size=512m");
    const std::string root = "/tmp";
    DIR* dir = ::opendir("/");
    Must(dir != nullptr, "opendir /");
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        if (kPrivate.contains(name)) continue;
        if (name == "proc") {
            Must(::mkdir((root + "/proc").c_str(), 0555) == 0, "mkdir proc");
            MountOrDie("/proc", root + "/proc", nullptr, MS_BIND | MS_REC);
            continue;
        }
        BindHostEntry(name, root);
    }
    for (const std::string& name : kPrivate) {
        const std::string dst = root + "/" + name;
        Must(::mkdir(dst.c_str(), name == "tmp" ? 01777 : 0755) == 0, "mkdir " + dst);
        // This mount hides the directory made above together with its mode, so /tmp starts as 0755
        // and gets 01777 from the chmod after the pivot. sys stays a plain directory on the root
        // tmpfs.
        if (name != "sys") MountOrDie("fuzz", dst, "tmpfs", 0, "mode=0755,size=256m");
    }
    for (const char* dev : {"null", "zero", "random", "urandom"}) BindDevice(root, dev);

    Must(::mkdir((root + "/.oldroot").c_str(), 0700) == 0, "mkdir .oldroot");
    // pivot_root needs the new root to be a mount point and the place for the old root to lie
    // beneath it, hence the tmpfs and .oldroot.
    Must(::syscall(SYS_pivot_root, root.c_str(), (root + "/.oldroot").c_str()) == 0, "pivot_root");
    Must(::chdir("/") == 0, "chdir /");
    // The detach is lazy because the old root may still be in use, for example through open files.
    // It leaves .oldroot an ordinary empty directory that rmdir can remove.
    Must(::umount2("/.oldroot", MNT_DETACH) == 0, "umount old root");
    Must(::rmdir("/.oldroot") == 0, "rmdir .oldroot");
    ::chmod("/tmp", 01777);
    // Back to where the caller was: a path under a bound directory resolves as before.
    if (::chdir(cwd) != 0) Must(::chdir("/") == 0, "chdir /");
    entered = true;
}

void MakeDirs(const std::string& path, unsigned mode) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        // The filesystem library reports through ec, while Die prints errno.
        errno = ec.value();
        Die("mkdir " + path);
    }
    ::chmod(path.c_str(), mode);
}

void PutFile(const std::string& path, std::span<const uint8_t> bytes, unsigned mode) {
    const auto slash = path.rfind('/');
    // A bare file name, or a file directly under /, has no parent to make.
    if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
    Must(fd >= 0, "open " + path);
    size_t off = 0;
    // write may take only part of the bytes, so the loop goes on from off. An interrupted call is
    // repeated, and a return of zero counts as failure.
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        Must(n > 0, "write " + path);
        off += static_cast<size_t>(n);
    }
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

void PutFile(const std::string& path, std::string_view text, unsigned mode) {
    PutFile(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
            mode);
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// With '/' and maxParts 2, "a/b/c" gives "a" and "b/c". Neighbouring separators give empty parts,
// and there is at least one part even for empty input.
std::vector<std::string> Split(std::span<const uint8_t> data, char sep, size_t maxParts) {
    std::vector<std::string> parts;
    const std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());
    size_t start = 0;
    while (parts.size() + 1 < maxParts) {
        const size_t at = all.find(sep, start);
        if (at == std::string_view::npos) break;
        parts.emplace_back(all.substr(start, at - start));
        start = at + 1;
    }
    parts.emplace_back(all.substr(std::min(start, all.size())));
    return parts;
}

uint8_t Reader::Byte() {
    if (data_.empty()) return 0;
    const uint8_t b = data_[0];
    data_ = data_.subspan(1);
    return b;
}

// When maxLen is reached first, the terminator stays in the input: with maxLen 3, "abc\nd" gives
// "abc", and the next call returns an empty string.
std::string Reader::Line(size_t maxLen) {
    std::string out;
    while (!data_.empty() && out.size() < maxLen) {
        const char c = static_cast<char>(data_[0]);
        data_ = data_.subspan(1);
        if (c == '\0' || c == '\n') break;
        out.push_back(c);
    }
    return out;
}

// The result is a view into the input, not a copy, so it is valid only as long as the input. The
// clamp keeps first and subspan within their bounds.
std::span<const uint8_t> Reader::Bytes(size_t n) {
    const size_t k = std::min(n, data_.size());
    const auto out = data_.first(k);
    data_ = data_.subspan(k);
    return out;
}

std::span<const uint8_t> Reader::Rest() {
    const auto out = data_;
    data_ = {};
    return out;
}

std::string Reader::RestString() {
    const auto rest = Rest();
    return std::string(reinterpret_cast<const char*>(rest.data()), rest.size());
}

}  // namespace fuzz
