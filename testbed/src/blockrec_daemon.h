// The recorder's side that the appliance uses: the daemon that serves one device's image through
// FUSE and logs what reaches it, and the file helpers it shares with the appliance.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace testbed {

// CLOCK_MONOTONIC now, in nanoseconds: the clock of the recorder's and the trap's records.
[[nodiscard]] inline std::uint64_t MonotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// Copies the data of FROM into TO, which is BYTES long and empty; holes stay holes. WHAT names
// FROM in the error thrown.
void CopySparse(int from, int to, std::uint64_t bytes, const std::string& what);

namespace blockrec {

// Serves IMAGE (a host file) as the only file of a FUSE file system mounted in a private mount
// namespace of the daemon's own, and records every request into a recording folder. The daemon
// is a child of the test process; it ends with this object (or with the test process).
class Daemon {
  public:
    // Copies IMAGE into the new recording folder DIR as the starting image, then starts the daemon,
    // which mounts its file system on MOUNT_DIR (an empty host folder) in its namespace and
    // serves IMAGE itself there as NAME. Throws when it cannot.
    Daemon(const std::string& image, const std::string& dir, const std::string& mountDir,
           std::string_view name);
    ~Daemon();  // ends the daemon and waits for it
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // The served file opened for reading and writing (the caller owns the descriptor).
    [[nodiscard]] int OpenServed() const;
    [[nodiscard]] pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::string served_;  // the served file, as the host reaches it through /proc/<pid>/root
};

}  // namespace blockrec
}  // namespace testbed
