// Helpers of the process-layer tests: scratch files, child bookkeeping from /proc, and the state of
// the SIGCHLD action.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace proctest {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Waits until the file exists (a child writes it and renames it into place).
inline bool WaitForFile(const std::string& path,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// State letter and parent of a process from /proc/<pid>/stat; false when it is gone.
inline bool ProcState(pid_t pid, char& state, pid_t& ppid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat.substr(close + 1));
    long parent = 0;
    if (!(rest >> state >> parent)) return false;
    ppid = static_cast<pid_t>(parent);
    return true;
}

// Children of this process that are zombies.
inline std::set<pid_t> ZombieChildren() {
    std::set<pid_t> zombies;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return zombies;
    while (dirent* e = ::readdir(dir)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        char state = 0;
        pid_t ppid = 0;
        if (pid > 0 && ProcState(pid, state, ppid) && ppid == ::getpid() && state == 'Z')
            zombies.insert(pid);
    }
    ::closedir(dir);
    return zombies;
}

// Restores the SIGCHLD action of the test process when it ends.
class SigchldRestorer {
  public:
    SigchldRestorer() { ::sigaction(SIGCHLD, nullptr, &saved_); }
    ~SigchldRestorer() { ::sigaction(SIGCHLD, &saved_, nullptr); }
    SigchldRestorer(const SigchldRestorer&) = delete;
    SigchldRestorer& operator=(const SigchldRestorer&) = delete;

  private:
    struct sigaction saved_ {};
};

// Sets SIGCHLD to SIG_IGN ("ignore") or to the default action with SA_NOCLDWAIT ("nocldwait").
inline void SetSigchld(const std::string& how) {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    if (how == "ignore") {
        sa.sa_handler = SIG_IGN;
    } else if (how == "nocldwait") {
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = SA_NOCLDWAIT;
    } else {
        sa.sa_handler = SIG_DFL;
    }
    ::sigaction(SIGCHLD, &sa, nullptr);
}

inline struct sigaction CurrentSigchld() {
    struct sigaction sa {};
    ::sigaction(SIGCHLD, nullptr, &sa);
    return sa;
}

// Waits for a raw child of the test and returns its wait status (-1 when waiting failed).
inline int Reap(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? status : -1;
}

// A copy of a host program in the scratch directory with the given owner, readable and runnable
// by everybody.
inline std::string OwnedCopy(const std::string& dir, const std::string& program,
                             const std::string& name, uid_t uid, gid_t gid) {
    std::string path = dir + "/" + name;
    std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing);
    if (::chown(path.c_str(), uid, gid) != 0) return {};
    if (::chmod(path.c_str(), 0755) != 0) return {};
    return path;
}

}  // namespace proctest

namespace proctest {

// Closes both ends of a pipe.
class UniqueFdPair {
  public:
    explicit UniqueFdPair(const int (&fds)[2]) : fds_{fds[0], fds[1]} {}
    ~UniqueFdPair() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    UniqueFdPair(const UniqueFdPair&) = delete;
    UniqueFdPair& operator=(const UniqueFdPair&) = delete;

  private:
    int fds_[2];
};

// Runs the body in a forked child of the test and returns its exit status (-1 when it did not
// exit normally). The body must not use test assertions; it reports through its result.
template <typename Body>
int InChild(Body body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = Reap(pid);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace proctest
