// Owners of descriptors and streams used inside the hardware library.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "core/proc.h"

namespace vexo::hw {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A stream of std::fopen/std::tmpfile, closed with std::fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// A stream of VLIBCPopen; Close() reports the child's wait status, the destructor only closes.
class PipeStream {
  public:
    explicit PipeStream(std::FILE* f) : f_(f) {}
    PipeStream(const PipeStream&) = delete;
    PipeStream& operator=(const PipeStream&) = delete;
    ~PipeStream() { (void)Close(); }
    [[nodiscard]] std::FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    // The raw wait status of the child, -1 when it could not be had.
    int Close() { return f_ ? VLIBCPclose(std::exchange(f_, nullptr)) : -1; }

  private:
    std::FILE* f_ = nullptr;
};

}  // namespace vexo::hw
