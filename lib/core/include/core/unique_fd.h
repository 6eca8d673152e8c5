// Owners of descriptors and streams, shared by the libraries and the program.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "core/proc.h"

namespace vexo {

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A stream of std::fopen/std::tmpfile, closed with std::fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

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

}  // namespace vexo
