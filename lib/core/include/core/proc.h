// Process layer: programs run from their path with an argument vector, never through a shell and
// never through a search path.
#pragma once

#include <sys/types.h>

#include <cstdio>

// Fork flags (applied in the child in the order 0x80, 0x08, 0x02/0x04, 0x01, 0x04, 0x40, 0x20, 0x10).
inline constexpr int VLIBC_FORK_NULL_STDIO = 0x01;
inline constexpr int VLIBC_FORK_CLOSE_LOCKS = 0x02;
inline constexpr int VLIBC_FORK_CLOSE_FDS = 0x04;
inline constexpr int VLIBC_FORK_CLEAR_ENV = 0x08;
inline constexpr int VLIBC_FORK_CHDIR_ROOT = 0x10;
inline constexpr int VLIBC_FORK_SETSID = 0x20;
inline constexpr int VLIBC_FORK_DETACH = 0x40;
inline constexpr int VLIBC_FORK_RESET_PRIO = 0x80;
inline constexpr int VLIBC_FORK_OWNER_ID = 0x100;
inline constexpr int VLIBC_FORK_TOOL = 0xBB;      // the normal way to run a tool
inline constexpr int VLIBC_FORK_TOOL_CWD = 0xAB;  // the same, keeping the working directory
inline constexpr int VLIBC_FORK_TOOL_ENV = 0xB3;  // the same, keeping the environment

pid_t VLIBCProcFork(int flags);
pid_t VLIBCProcForkCloseIo();
// The argument list ends at the first null pointer (pass nullptr last).
int VLIBCExecl(const char* szPath, int flags, ...);
int VLIBCExec(const char* szPath, const char* szArg1, const char* szArg2, const char* szArg3,
              const char* szArg4);
int VLIBCExecv(const char* szPath, char* const argv[], int isWait);
FILE* VLIBCPopen(const char* szPath, const char* szMode, ...);
FILE* VLIBCPopenv(const char* szPath, const char* szMode, char* const argv[]);
int VLIBCPclose(FILE* stream);
[[nodiscard]] int VLIBCProcAlive(pid_t pid);
[[nodiscard]] int VLIBCProcPidFileRead(const char* szPidFile);
int VLIBCProcSignalByPidFile(const char* szPidFile, int iSignal);
[[nodiscard]] int VLIBCProcAliveByPidFile(const char* szPidFile);
int VLIBCProcPs(const char* szName, pid_t* pPids, int nMax);
[[nodiscard]] int VLIBCProcIsProcAlive(const char* szName);
ssize_t VLIBCProcRead(int fd, void* buf, size_t n);
ssize_t VLIBCProcWrite(int fd, const void* buf, size_t n);
