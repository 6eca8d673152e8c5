// What the threads that serve trapped calls share: the caller as it sees itself (its memory, its
// links under /proc/<pid>/ cut back to the appliance's root) and the loop that receives the
// notifications of a run's listener and sends their answers.
#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testbed::detail {

// "/proc/<pid>/<rest>".
[[nodiscard]] std::string ProcPath(pid_t pid, std::string_view rest);

// A link of /proc/<pid>/ ("cwd", "fd/3") as the process sees it: the appliance has its own root,
// and a path still showing the host's view of it is cut back. nullopt when it cannot be read.
[[nodiscard]] std::optional<std::string> InsideLink(pid_t pid, std::string_view rest);

// Whether the notification ID of LISTENER is still pending: its caller has not gone (nor has
// another process taken its PID) since it was received.
[[nodiscard]] bool NotificationValid(int listener, uint64_t id);

// The memory of the process that made a trapped call.
class CallerMemory {
  public:
    explicit CallerMemory(pid_t pid) : pid_(pid) {}

    // N bytes at ADDR, all of them or false.
    [[nodiscard]] bool Read(uint64_t addr, void* out, std::size_t n) const;
    [[nodiscard]] std::optional<std::vector<uint8_t>> ReadBytes(uint64_t addr, std::size_t n) const;
    // A NUL-terminated string (at most PATH_MAX bytes), read page by page so that a string
    // ending just before an unmapped page is read whole.
    [[nodiscard]] std::optional<std::string> ReadString(uint64_t addr) const;
    // N bytes to ADDR, all of them or false.
    [[nodiscard]] bool Write(uint64_t addr, const void* data, std::size_t n) const;

  private:
    pid_t pid_;
};

// Puts what a trapped call returns (a value, or -errno) into its answer.
void SetResult(seccomp_notif_resp& resp, long result);

// The serving threads of one owner (a trap, an emulator): one thread per run, each receiving the
// notifications of its run's listener until the run ends, and answering each with ANSWER (which
// fills the response and returns false when none is to be sent: its caller was killed). Answers
// are given with the fork lock held shared (fork_guard.h).
class Server {
  public:
    using Answer = std::function<bool(const seccomp_notif&, int listener, seccomp_notif_resp&)>;

    explicit Server(Answer answer);
    // Waits for every served run to end; a process left behind in the background (still under
    // the filter) would keep its thread forever, so after a grace period the threads give up and
    // a trapped call still to come fails in that process.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Put into RunOptions::seccompListener: serves one run until it ends (takes the listener).
    [[nodiscard]] std::function<void(int)> Listener();

  private:
    void Serve(int listener);

    Answer answer_;
    std::mutex mu_;
    std::vector<std::thread> threads_;
    int serving_ = 0;  // threads still serving a run
    std::condition_variable idle_;
    int stop_[2] = {-1, -1};  // a pipe: a byte on it gives up on lingering runs
};

}  // namespace testbed::detail
