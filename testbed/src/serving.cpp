/*
 * Answers system calls that a seccomp filter hands to user space, and lets the answering code look
 * at the caller through /proc and cross-process memory copies. The function from Listener takes a
 * run's descriptor and has Serve loop over it: receive a notification, pass it to the answer
 * callback, send the response if the callback returns true. The thread list and the count of
 * running loops are shared under one mutex. The destructor uses that count to wait, then the stop
 * pipe to end loops that linger.
 */
#include "serving.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "fork_guard.h"

namespace testbed::detail {

namespace fs = std::filesystem;

std::string ProcPath(pid_t pid, std::string_view rest) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(rest);
}

namespace {

[[nodiscard]] std::optional<std::string> ReadLink(const std::string& path) {
    std::error_code ec;
    std::string link = fs::read_symlink(path, ec).string();
    if (ec) return std::nullopt;
    return link;
}

}  // namespace

std::optional<std::string> InsideLink(pid_t pid, std::string_view rest) {
    std::optional<std::string> link = ReadLink(ProcPath(pid, rest));
    if (!link) return std::nullopt;
    std::optional<std::string> root = ReadLink(ProcPath(pid, "root"));
    // With root /srv/app, a link to /srv/app/etc becomes /etc and /srv/app itself becomes "/". The
    // slash in the prefix test keeps /srv/app2 from being cut.
    if (root && *root != "/") {
        if (*link == *root) return "/";
        if (link->starts_with(*root + "/")) link->erase(0, root->size());
    }
    return link;
}

bool NotificationValid(int listener, uint64_t id) {
    uint64_t v = id;
    return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &v) == 0;
}

// ---- CallerMemory -------------------------------------------------------------------------------

bool CallerMemory::Read(uint64_t addr, void* out, std::size_t n) const {
    if (n == 0) return true;
    iovec local{out, n};
    iovec remote{reinterpret_cast<void*>(addr), n};
    // A range that runs into unmapped memory can give a short count, which is treated as failure
    // like an error.
    return ::process_vm_readv(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

std::optional<std::vector<uint8_t>> CallerMemory::ReadBytes(uint64_t addr, std::size_t n) const {
    std::vector<uint8_t> b(n);
    if (!Read(addr, b.data(), n)) return std::nullopt;
    return b;
}

std::optional<std::string> CallerMemory::ReadString(uint64_t addr) const {
    if (addr == 0) return std::nullopt;
    constexpr std::size_t kMax = 4096;
    std::string s;
    char buf[kMax];
    while (s.size() < kMax) {
        // Bytes left up to the next 4096 boundary: an address ending in ff0 reads 16 bytes first,
        // then continues at the page start.
        const std::size_t toPage = kMax - (addr % kMax);
        const std::size_t n = std::min(toPage, kMax - s.size());
        iovec local{buf, n};
        iovec remote{reinterpret_cast<void*>(addr), n};
        const ssize_t k = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
        if (k <= 0) return std::nullopt;
        const auto got = static_cast<std::size_t>(k);
        if (const void* end = std::memchr(buf, '\0', got)) {
            s.append(buf, static_cast<std::size_t>(static_cast<const char*>(end) - buf));
            return s;
        }
        s.append(buf, got);
        addr += got;
    }
    // No NUL within 4096 bytes gives nullopt, not a shortened string.
    return std::nullopt;
}

bool CallerMemory::Write(uint64_t addr, const void* data, std::size_t n) const {
    if (n == 0) return true;
    iovec local{const_cast<void*>(data), n};
    iovec remote{reinterpret_cast<void*>(addr), n};
    return ::process_vm_writev(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

// Only one field is set, so the response must arrive zeroed, as Serve provides it.
void SetResult(seccomp_notif_resp& resp, long result) {
    if (result < 0)
        resp.error = static_cast<int32_t>(result);
    else
        resp.val = result;
}

// ---- Server -------------------------------------------------------------------------------------

Server::Server(Answer answer) : answer_(std::move(answer)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("testbed: pipe");
}

Server::~Server() {
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(mu_);
        idle_.wait_for(lock, std::chrono::seconds(2), [this] { return serving_ == 0; });
        // The threads are taken out so that they can be joined without the lock, which a finishing
        // Serve needs to lower the count.
        threads.swap(threads_);
    }
    // A byte rather than the close alone: children forked meanwhile may hold the write end.
    (void)!::write(stop_[1], "x", 1);
    for (auto& t : threads)
        if (t.joinable()) t.join();
    for (int fd : stop_) ::close(fd);
}

std::function<void(int)> Server::Listener() {
    return [this](int fd) {
        {
            // Counted before the thread starts, so a destructor running right after still waits
            // for this run.
            std::lock_guard lock(mu_);
            ++serving_;
        }
        StartServing(threads_, mu_, [this, fd] { Serve(fd); });
    };
}

void Server::Serve(int listener) {
    for (;;) {
        pollfd ps[2] = {{listener, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(ps, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Checked before the listener, so a stop wins over a call that is still pending.
        if (ps[1].revents) break;
        if (!(ps[0].revents & POLLIN)) {
            if (ps[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
            continue;
        }
        // The kernel rejects a receive buffer that is not zeroed, hence a fresh one each round.
        seccomp_notif n{};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &n) != 0) {
            if (errno == EINTR || errno == ENOENT) continue;
            break;
        }
        seccomp_notif_resp resp{};
        resp.id = n.id;
        // Held through answering and sending, then released before the next poll, so an idle
        // thread does not keep it.
        std::shared_lock answering(ForkLock());
        // ENOENT: the caller went away meanwhile (killed); nothing to answer then.
        if (answer_(n, listener, resp)) (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
    ::close(listener);
    {
        std::lock_guard lock(mu_);
        --serving_;
        idle_.notify_all();
    }
    AwaitStop(stop_[0]);
}

}  // namespace testbed::detail
