// Fork wrapper, run calls and the identity switch of the process layer.
#include "core/proc.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/vlog.h"
#include "procutil.h"
#include "userdb.h"

namespace vexo::proc {
namespace {

// ---- identity switch -----------------------------------------------------------------------

// Messages of the identity switch go to the authorization facility.
[[gnu::format(printf, 1, 2)]] void AuthLog(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    vexo::log::Line(LOG_AUTHPRIV | LOG_ERR, text);
}

struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};

// Buffer for the reentrant user-record look-ups, of the size the system recommends.
class PwBuffer {
  public:
    PwBuffer() {
        long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        size_ = n > 0 ? static_cast<size_t>(n) : 16384;
        buf_.reset(static_cast<char*>(std::malloc(size_)));
        if (!buf_)
            AuthLog("ERROR: malloc(%ld) [%s]", static_cast<long>(size_), std::strerror(errno));
    }
    [[nodiscard]] bool ok() const { return buf_ != nullptr; }
    [[nodiscard]] std::span<char> span() const { return {buf_.get(), size_}; }

  private:
    size_t size_ = 0;
    std::unique_ptr<char, FreeDeleter> buf_;
};

// The user record of a uid or a name from the user file, logged when missing.
[[nodiscard]] bool LookUpUser(userdb::UserKey key, PwBuffer& buf, passwd& pw) {
    if (!buf.ok()) return false;
    passwd* found = nullptr;
    const int rc = userdb::FindUser(userdb::kPasswdFile, key, pw, buf.span(), &found);
    if (found != nullptr) return true;
    if (const uid_t* uid = std::get_if<uid_t>(&key)) {
        AuthLog("ERROR: getpwuid(%d) [%s]", static_cast<int>(*uid),
                rc != 0 ? std::strerror(rc) : "UID not found");
    } else {
        const std::string_view name = std::get<std::string_view>(key);
        AuthLog("ERROR: getpwnam(%.*s) [%s]", static_cast<int>(name.size()), name.data(),
                rc != 0 ? std::strerror(rc) : "Name not found");
    }
    return false;
}

// The user's supplementary groups: the primary group and every group that names the user.
[[nodiscard]] bool SetSupplementaryGroups(const char* name, gid_t gid) {
    const long max = ::sysconf(_SC_NGROUPS_MAX);
    std::vector<gid_t> groups;
    int rc = userdb::GroupsOf(userdb::kGroupFile, name, gid,
                              max > 0 ? static_cast<size_t>(max) : NGROUPS_MAX, groups);
    if (rc == 0 && ::setgroups(groups.size(), groups.data()) != 0) rc = errno;
    if (rc == 0) return true;
    AuthLog("ERROR: initgroups(%s, %d) [%s]", name, static_cast<int>(gid), std::strerror(rc));
    return false;
}

// Supplementary groups from the user's name and group, then the group and user ids. With
// effectiveOnly only the effective ids change, and only when they differ; otherwise real,
// effective and saved ids are all set.
[[nodiscard]] bool ApplyIdentity(const char* name, uid_t uid, gid_t gid, bool effectiveOnly) {
    // Order matters: setgroups and the group calls need privileges that a change of user id away
    // from root normally takes with it, so the user id comes last.
    if (!SetSupplementaryGroups(name, gid)) return false;
    if (effectiveOnly) {
        // The real and saved ids stay untouched here. When execv follows, the kernel copies the
        // effective ids into the saved ones, but the real ids still belong to the caller.
        if (::getegid() != gid && ::setegid(gid) != 0) {
            AuthLog("ERROR: setegid(%d) [%s]", static_cast<int>(gid), std::strerror(errno));
            return false;
        }
        if (::geteuid() != uid && ::seteuid(uid) != 0) {
            AuthLog("ERROR: seteuid(%d) [%s]", static_cast<int>(uid), std::strerror(errno));
            return false;
        }
        return true;
    }
    if (::setresgid(gid, gid, gid) != 0) {
        AuthLog("ERROR: setresgid(%d) [%s]", static_cast<int>(gid), std::strerror(errno));
        return false;
    }
    if (::setresuid(uid, uid, uid) != 0) {
        AuthLog("ERROR: setresuid(%d) [%s]", static_cast<int>(uid), std::strerror(errno));
        return false;
    }
    return true;
}

[[nodiscard]] bool CallerIsRoot(const char* entry) {
    if (::geteuid() == 0 && ::getegid() == 0) return true;
    AuthLog("ERROR: You shall not pass by %s!", entry);
    return false;
}

// ---- fork wrapper --------------------------------------------------------------------------

void ClearEnvironmentKeepingPath() {
    std::optional<std::string> path;
    // The value is copied before clearenv because getenv returns a pointer into the environment
    // itself. An unset PATH stays unset, while an empty one is set again as empty.
    if (const char* value = std::getenv("PATH")) path = value;
    ::clearenv();
    if (path) ::setenv("PATH", path->c_str(), 1);
}

void ConnectStdioToNull() {
    // open takes the lowest free descriptor. With 0 to 2 in use it gets, say, 3, which is copied
    // onto all three and then closed. With 0 free it gets 0, which is copied onto 1 and 2 and must
    // stay open.
    int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) return;
    for (int target = 0; target <= 2; ++target) {
        if (fd != target) ::dup2(fd, target);
    }
    if (fd > 2) ::close(fd);
}

void CloseDescriptorsFrom3() {
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max <= 3) return;
    // The last descriptor is inclusive, hence max - 1: a limit of 1024 closes 3 to 1023. Where the
    // kernel lacks close_range, the loop below closes the same range one by one.
    if (::close_range(3, static_cast<unsigned>(max - 1), 0) == 0) return;
    for (long fd = 3; fd < max; ++fd) ::close(static_cast<int>(fd));
}

// The child's side of VLIBCProcFork: the flag bits in their fixed order.
void PrepareChild(int flags) {
    if (flags & VLIBC_FORK_RESET_PRIO) ::setpriority(PRIO_PROCESS, 0, 0);
    if (flags & VLIBC_FORK_CLEAR_ENV) ClearEnvironmentKeepingPath();
    if (flags & (VLIBC_FORK_CLOSE_LOCKS | VLIBC_FORK_CLOSE_FDS)) VLIBCFileLockForgetInChild();
    if (flags & VLIBC_FORK_NULL_STDIO) ConnectStdioToNull();
    if (flags & VLIBC_FORK_CLOSE_FDS) CloseDescriptorsFrom3();
    if (flags & VLIBC_FORK_DETACH) {
        // The second fork lets the intermediate process exit at once, so the parent's wait in
        // VLIBCProcFork is short. The exit status carries the outcome: 0 for a started grandchild,
        // 255 for a failed fork. _exit keeps exit handlers inherited from the parent from running
        // here.
        pid_t pid = ::fork();
        if (pid < 0) {
            VLOG_ERR("Failed to fork(). errno=[%d/%m]", errno);
            ::_exit(255);
        }
        if (pid > 0) ::_exit(0);
        ::usleep(1);
    }
    // This follows the second fork, so with both flags the process that stays becomes the session
    // leader, rather than the intermediate one that exits.
    if (flags & VLIBC_FORK_SETSID) ::setsid();
    // A failed chdir leaves the child where it was; nothing better remains to be done.
    if ((flags & VLIBC_FORK_CHDIR_ROOT) && ::chdir("/") != 0) return;
}

// ---- run calls -----------------------------------------------------------------------------

// Keeps children waitable for the duration of a run call: a SIGCHLD action carrying SA_NOCLDWAIT
// loses the flag until the guard ends.
class KeepChildrenWaitable {
  public:
    // With SA_NOCLDWAIT set, ended children leave no status and waitpid fails with ECHILD. Only
    // that flag is dropped and the handler stays; the action belongs to the whole process, not to
    // one thread.
    KeepChildrenWaitable() {
        if (::sigaction(SIGCHLD, nullptr, &saved_) != 0) return;
        if (!(saved_.sa_flags & SA_NOCLDWAIT)) return;
        struct sigaction cleared = saved_;
        cleared.sa_flags &= ~SA_NOCLDWAIT;
        restore_ = ::sigaction(SIGCHLD, &cleared, nullptr) == 0;
    }
    ~KeepChildrenWaitable() {
        if (restore_) ::sigaction(SIGCHLD, &saved_, nullptr);
    }
    KeepChildrenWaitable(const KeepChildrenWaitable&) = delete;
    KeepChildrenWaitable& operator=(const KeepChildrenWaitable&) = delete;

  private:
    struct sigaction saved_ {};
    bool restore_ = false;
};

// Forks, runs the vector in the child (exit status 255 when it cannot run) and waits for it.
[[nodiscard]] int RunAndWait(const char* path, char* const argv[], int flags) {
    // Declared before the fork so that it also covers the wait for the intermediate child inside
    // VLIBCProcFork.
    KeepChildrenWaitable keep;
    const bool detach = flags & VLIBC_FORK_DETACH;
    pid_t pid = VLIBCProcFork(flags);
    if (pid == 0) {
        // execv returns only on failure, so a refused identity switch and a failed start both end
        // in status 255. A program that itself exits with 255 looks the same to the caller.
        if (!(flags & VLIBC_FORK_OWNER_ID) || SwitchToExecutableOwner(path)) ::execv(path, argv);
        ::_exit(255);
    }
    if (pid < 0) {
        VLIBC_ERR_SET(ERR_EXEC_FAILED);
        return -1;
    }
    if (detach) return 0;  // the intermediate child ended well: the program is on its way

    int status = 0;
    if (WaitChild(pid, &status) < 0) {
        // Still possible when SIGCHLD is ignored outright, since the guard changes only the flag.
        // The real exit status is lost then and 0 is returned.
        if (errno == ECHILD) return 0;  // reaped by the system already
        VLIBC_ERR_SET(ERR_EXEC_FAILED);
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    VLIBC_ERR_SET(ERR_EXEC_FAILED);
    return -1;
}

}  // namespace

// Becomes the file's owner, with the primary group from the user record and not the file's own
// group. stat follows symbolic links, so the target's owner counts. An owner without a user record
// makes the switch fail.
bool SwitchToExecutableOwner(const char* path) {
    if (path == nullptr) {
        AuthLog("ERROR: path shall NOT be NULL");
        return false;
    }
    struct stat st {};
    if (::stat(path, &st) != 0) {
        AuthLog("ERROR: stat(%s) [%s]", path, std::strerror(errno));
        return false;
    }
    // passwd holds only pointers to its strings, so buf must stay in scope until ApplyIdentity has
    // used pw_name.
    PwBuffer buf;
    passwd pw{};
    if (!LookUpUser(st.st_uid, buf, pw)) return false;
    // The file's group only picks the mode: group 1 changes just the effective ids, while another
    // group, such as 0, sets real, effective and saved ids.
    return ApplyIdentity(pw.pw_name, pw.pw_uid, pw.pw_gid, st.st_gid == 1);
}

}  // namespace vexo::proc

// Returns 0 in the process that goes on as the child. The parent gets the child's pid, which it
// must wait for itself, or with VLIBC_FORK_DETACH the plain marker 1, as the intermediate child is
// already reaped here. -1 means failure.
pid_t VLIBCProcFork(int flags) {
    // Output still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        VLIBC_ERR_SET(ERR_FORK_FAILED);
        return -1;
    }
    if (pid == 0) {
        vexo::proc::PrepareChild(flags);
        return 0;
    }
    if (!(flags & VLIBC_FORK_DETACH)) return pid;

    int status = 0;
    if (vexo::proc::WaitChild(pid, &status) < 0) return errno == ECHILD ? 1 : -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

pid_t VLIBCProcForkCloseIo() {
    pid_t pid = VLIBCProcFork(VLIBC_FORK_NULL_STDIO);
    if (pid < 0) VLOG_ERR("fork error, errno=%m");
    return pid;
}

// The arguments after flags must be C strings closed by a null pointer, or va_arg reads past the
// end. The path itself becomes argv[0]: "/bin/x" with "a" gives {"/bin/x", "a", null}.
int VLIBCExecl(const char* szPath, int flags, ...) {
    if (szPath == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::vector<char*> argv;
    try {
        argv.push_back(const_cast<char*>(szPath));
        va_list ap;
        va_start(ap, flags);
        while (const char* arg = va_arg(ap, const char*)) argv.push_back(const_cast<char*>(arg));
        va_end(ap);
        argv.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    return vexo::proc::RunAndWait(szPath, argv.data(), flags);
}

// The first null argument ends the list: with szArg2 null, szArg3 and szArg4 are not passed on.
int VLIBCExec(const char* szPath, const char* szArg1, const char* szArg2, const char* szArg3,
              const char* szArg4) {
    return VLIBCExecl(szPath, VLIBC_FORK_TOOL, szArg1, szArg2, szArg3, szArg4,
                      static_cast<const char*>(nullptr));
}

int VLIBCExecv(const char* szPath, char* const argv[], int isWait) {
    if (szPath == nullptr || argv == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    int flags = VLIBC_FORK_NULL_STDIO | (isWait ? 0 : VLIBC_FORK_DETACH);
    return vexo::proc::RunAndWait(szPath, argv, flags);
}

// The user record supplies only the name for the supplementary groups; the ids set are the
// arguments, so gid may differ from the user's primary group.
int VLIBCResetCredentials(uid_t uid, gid_t gid) {
    using namespace vexo::proc;
    if (!CallerIsRoot("ResetCredentials")) return -1;
    PwBuffer buf;
    passwd pw{};
    if (!LookUpUser(uid, buf, pw)) return -1;
    return ApplyIdentity(pw.pw_name, uid, gid, false) ? 0 : -1;
}

int VLIBCResetCredentialsByName(const char* szUser) {
    using namespace vexo::proc;
    if (!CallerIsRoot("ResetCredentialsByName")) return -1;
    if (szUser == nullptr) {
        AuthLog("ERROR: getpwnam((null)) [Name not found]");
        return -1;
    }
    PwBuffer buf;
    passwd pw{};
    if (!LookUpUser(std::string_view(szUser), buf, pw)) return -1;
    return ApplyIdentity(pw.pw_name, pw.pw_uid, pw.pw_gid, false) ? 0 : -1;
}

int VLIBCResetCredentialsByExecutable(const char* szPath) {
    using namespace vexo::proc;
    if (!CallerIsRoot("ResetCredentialsByExecutable")) return -1;
    return SwitchToExecutableOwner(szPath) ? 0 : -1;
}
