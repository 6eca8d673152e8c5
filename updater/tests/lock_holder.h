// A second process that holds an exclusive flock on a file until the test releases it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace updater_test {

class LockHolder {
  public:
    explicit LockHolder(const std::string& path) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0) return;
        if (pipe(release) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            const int fd = open(path.c_str(), O_RDWR);
            char c = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'L' : 'E';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            // Holds the lock until the parent closes its end of the pipe.
            while (read(release[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        releaseFd_ = release[1];
        char c = 0;
        locked_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'L';
        close(ready[0]);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() { Release(); }

    [[nodiscard]] bool locked() const { return locked_; }

    void Release() {
        if (releaseFd_ >= 0) close(releaseFd_);
        releaseFd_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
        locked_ = false;
    }

  private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool locked_ = false;
};

}  // namespace updater_test
