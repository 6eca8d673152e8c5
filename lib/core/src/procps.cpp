// Alive tests by pid, pid file and process name, and the interrupt-tolerant read and write.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/proc.h"
#include "core/szlist.h"
#include "core/vlog.h"
#include "procutil.h"

namespace vexo::proc {
namespace {

inline constexpr size_t kProcReadMax = 256;

// Up to 256 bytes of a /proc file of one process, NUL bytes turned into blanks. False (with the
// error slot set) when it cannot be opened or read.
[[nodiscard]] bool ReadProcFile(unsigned pid, const char* leaf, char (&buf)[kProcReadMax + 1],
                                std::string_view& text) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/%s", pid, leaf);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return false;
    }
    size_t len = 0;
    while (len < kProcReadMax) {
        ssize_t n = ::read(fd.get(), buf + len, kProcReadMax - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            VLIBC_ERR_SET(ERR_READ_FAILED);
            return false;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < len; ++i) {
        if (buf[i] == '\0') buf[i] = ' ';
    }
    buf[len] = '\0';
    text = std::string_view(buf, len);
    return true;
}

// The first line of a process's cgroup file mentions "docker".
[[nodiscard]] bool InDockerCgroup(unsigned pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/cgroup", pid);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    char line[512];
    bool docker = std::fgets(line, sizeof line, f) != nullptr && std::strstr(line, "docker");
    std::fclose(f);
    return docker;
}

[[nodiscard]] bool Matches(unsigned pid, std::string_view name) {
    char buf[kProcReadMax + 1];
    std::string_view text;
    if (ReadProcFile(pid, "cmdline", buf, text) && text.find(name) != std::string_view::npos)
        return true;
    return ReadProcFile(pid, "stat", buf, text) && text.find(name) != std::string_view::npos;
}

// The pid of a /proc entry: its first 7 characters as a decimal number; 0 when it is not one.
[[nodiscard]] unsigned PidOfEntry(std::string_view entry) {
    entry = entry.substr(0, 7);
    unsigned pid = 0;
    auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    if (ec != std::errc() || end != entry.data() + entry.size()) return 0;
    return pid;
}

}  // namespace
}  // namespace vexo::proc

int VLIBCProcAlive(pid_t pid) {
    // Only a single process is asked about: 0 and negative numbers name process groups.
    if (pid <= 0) return 0;
    return ::kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}

int VLIBCProcPidFileRead(const char* szPidFile) {
    if (szPidFile == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    FILE* f = std::fopen(szPidFile, "re");
    if (f == nullptr) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    unsigned pid = 0;
    int got = std::fscanf(f, "%u\n", &pid);
    std::fclose(f);
    return got == 1 ? static_cast<int>(pid) : 0;
}

int VLIBCProcSignalByPidFile(const char* szPidFile, int iSignal) {
    int pid = VLIBCProcPidFileRead(szPidFile);
    if (pid <= 0) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    if (::kill(pid, iSignal) != 0) {
        VLIBC_ERR_SET(ERR_SYSTEM_CALL);
        return -1;
    }
    return 0;
}

int VLIBCProcAliveByPidFile(const char* szPidFile) {
    return VLIBCProcSignalByPidFile(szPidFile, 0) == 0 ? 1 : 0;
}

int VLIBCProcPs(const char* szName, pid_t* pPids, int nMax) {
    using namespace vexo::proc;
    if (szName == nullptr || (pPids != nullptr && nMax < 1)) {
        VLOG_ERR("Bad parameters");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    vexo::SzList entries(VLIBCSzListAlloc(256));
    if (!entries) {
        VLOG_ERR("Fail to allocate list");
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (VLIBCFileEnumDir("/proc", nullptr, entries.addr(), VLIBC_ENUM_DIR) < 0) {
        VLOG_ERR("Fail to enum /proc");
        return -1;
    }
    // On a host (process 1 outside any container) processes inside containers do not count.
    const bool onHost = !InDockerCgroup(1);
    const std::string_view name(szName);
    int found = 0;
    for (int i = 0; i < entries->nItem; ++i) {
        unsigned pid = PidOfEntry(VLIBCSzListGet(entries.get(), i));
        if (pid == 0 || !Matches(pid, name)) continue;
        if (onHost && InDockerCgroup(pid)) continue;
        if (pPids == nullptr) return 1;
        pPids[found++] = static_cast<pid_t>(pid);
        if (found == nMax) break;
    }
    return found;
}

int VLIBCProcIsProcAlive(const char* szName) {
    return VLIBCProcPs(szName, nullptr, 0) > 0;
}

ssize_t VLIBCProcRead(int fd, void* buf, size_t n) {
    const int saved = errno;
    ssize_t r = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR) break;
    }
    errno = saved;
    return r;
}

ssize_t VLIBCProcWrite(int fd, const void* buf, size_t n) {
    const int saved = errno;
    ssize_t r = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = ::write(fd, buf, n);
        if (r >= 0 || errno != EINTR) break;
    }
    errno = saved;
    return r;
}
