// Process layer: programs run from their path with an argument vector, never through a shell and
// never through a search path. Failures are reported through the error slot.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdio>

// Fork flags (applied in the child in the order 0x80, 0x08, 0x02/0x04, 0x01, 0x04, 0x40, 0x20,
// 0x10).
inline constexpr int VLIBC_FORK_NULL_STDIO = 0x01;   // stdin/stdout/stderr on "/dev/null"
inline constexpr int VLIBC_FORK_CLOSE_LOCKS = 0x02;  // forget the thread's named-lock streams
inline constexpr int VLIBC_FORK_CLOSE_FDS = 0x04;    // as 0x02, and close every descriptor >= 3
inline constexpr int VLIBC_FORK_CLEAR_ENV = 0x08;    // environment cleared except PATH
inline constexpr int VLIBC_FORK_CHDIR_ROOT = 0x10;   // working directory "/"
inline constexpr int VLIBC_FORK_SETSID = 0x20;       // new session, no controlling terminal
inline constexpr int VLIBC_FORK_DETACH = 0x40;       // fork again; only the grandchild goes on
inline constexpr int VLIBC_FORK_RESET_PRIO = 0x80;   // scheduling priority back to 0
inline constexpr int VLIBC_FORK_OWNER_ID = 0x100;    // run calls: run as the executable's owner
inline constexpr int VLIBC_FORK_TOOL = 0xBB;         // the normal way to run a tool
inline constexpr int VLIBC_FORK_TOOL_CWD = 0xAB;     // the same, keeping the working directory
inline constexpr int VLIBC_FORK_TOOL_ENV = 0xB3;     // the same, keeping the environment

// Forks with the flags above: 0 in the child, the child's pid in the caller, -1 on failure
// (ERR_FORK_FAILED). With 0x40 the caller gets 1 once the intermediate child ended with status 0
// (or was already reaped by the system), -1 otherwise.
pid_t VLIBCProcFork(int flags);
// A fork whose child has its standard streams on "/dev/null"; returns like fork.
pid_t VLIBCProcForkCloseIo();

// Run calls: start the program with the vector {szPath, args...} and wait for it. The result is
// the exit status (0..255; 255 also when the program could not be run), 0 when the system had
// already reaped the child, -1 on a failed fork or wait or an end by a signal (ERR_EXEC_FAILED).
// The argument list ends at the first null pointer (pass nullptr last).
int VLIBCExecl(const char* szPath, int flags, ...);
// VLIBCExecl with flags 0xBB and at most four arguments (a null argument ends the list).
int VLIBCExec(const char* szPath, const char* szArg1, const char* szArg2, const char* szArg3,
              const char* szArg4);
// Runs a prepared vector with the standard streams on "/dev/null"; waits when isWait is non-zero,
// otherwise detaches the program and returns 0.
int VLIBCExecv(const char* szPath, char* const argv[], int isWait);

// Pipe calls. Mode letters: "r" read the child's output, "w" write its input, "B" (with "r")
// output and error into the pipe, "E" (with "r") only error into the pipe and output to
// "/dev/null", "e" keep the caller's end close-on-exec, "p" run as the executable's owner.
// The argument list of VLIBCPopen ends at the first null pointer (pass nullptr last).
FILE* VLIBCPopen(const char* szPath, const char* szMode, ...);
FILE* VLIBCPopenv(const char* szPath, const char* szMode, char* const argv[]);
// Closes a stream of VLIBCPopen/VLIBCPopenv and returns the child's raw wait status, -1 on
// failure (ERR_CLOSE_FAILED; a stream not opened by a pipe call is left open).
int VLIBCPclose(FILE* stream);

// Alive tests.
[[nodiscard]] int VLIBCProcAlive(pid_t pid);
[[nodiscard]] int VLIBCProcPidFileRead(const char* szPidFile);
int VLIBCProcSignalByPidFile(const char* szPidFile, int iSignal);
[[nodiscard]] int VLIBCProcAliveByPidFile(const char* szPidFile);
// Processes whose command line or status line contains szName: with pPids up to nMax pids are
// stored and their count returned; without it, 1 at the first match. 0 when none, -1 on failure.
int VLIBCProcPs(const char* szName, pid_t* pPids, int nMax);
[[nodiscard]] int VLIBCProcIsProcAlive(const char* szName);

// One read or write, retried at most twice more when interrupted; errno is left as the caller had
// it.
ssize_t VLIBCProcRead(int fd, void* buf, size_t n);
ssize_t VLIBCProcWrite(int fd, const void* buf, size_t n);

// Identity switch of the calling process (supplementary groups, group and user ids); only for a
// caller whose effective ids are root's. 0 on success, -1 on failure; failures are logged to the
// authorization facility.
int VLIBCResetCredentials(uid_t uid, gid_t gid);
int VLIBCResetCredentialsByName(const char* szUser);
// Takes the identity of the owner of the executable (links followed).
int VLIBCResetCredentialsByExecutable(const char* szPath);

namespace vexo::proc {

// Keeps the caller's children waitable while it lives: a SIGCHLD action that ignores the signal
// or carries SA_NOCLDWAIT (the system would reap the children, and their exit statuses would be
// lost) gives way to the default action, which is put back at the end.
class ChildrenWaitable {
  public:
    ChildrenWaitable() {
        if (::sigaction(SIGCHLD, nullptr, &saved_) != 0) return;
        if (saved_.sa_handler != SIG_IGN && !(saved_.sa_flags & SA_NOCLDWAIT)) return;
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigemptyset(&plain.sa_mask);
        restore_ = ::sigaction(SIGCHLD, &plain, nullptr) == 0;
    }
    ~ChildrenWaitable() {
        if (restore_) ::sigaction(SIGCHLD, &saved_, nullptr);
    }
    ChildrenWaitable(const ChildrenWaitable&) = delete;
    ChildrenWaitable& operator=(const ChildrenWaitable&) = delete;

  private:
    struct sigaction saved_ {};
    bool restore_ = false;
};

}  // namespace vexo::proc
