// The version hooks: tables of actions bound to build numbers, run by `updater -k pre` just before
// an update and by `updater -k post` just after it. Every action runs in a child process of its
// own; only its exit status comes back. Also the two small helpers the actions share: reading a
// command's whole output and formatting into a fixed 512-byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One row of a hook table. A table ends with a row whose action is null.
struct UPDT_HOOK {
    std::uint32_t version;  // highest running build the row applies to; 0: every build
    int (*action)();        // 0 success, anything else failure (only the low 8 bits survive)
    std::int32_t type;      // UPDT_HOOK_SOFT or UPDT_HOOK_HARD (pre-hook tables only)
};

inline constexpr std::int32_t UPDT_HOOK_SOFT = 1;  // a failure is logged, the update goes on
inline constexpr std::int32_t UPDT_HOOK_HARD = 2;  // a failure stops the update

// Capacity of every buffer given to UPDTHookFormat.
inline constexpr std::size_t UPDT_HOOK_FORMAT_SIZE = 512;

// The running system's version record, whose key "buildnumber" selects the rows.
inline constexpr const char* UPDT_HOOK_VERSION_FILE = "/etc.defaults/VERSION";

// Walks one table against the running build number (an unreadable one counts as 0). Pre-hooks
// (isPre non-zero): 0, or the status of the first hard row that failed, after which no further row
// runs. Post-hooks: failures are logged and the result is 0. A null table: -1.
[[nodiscard]] int UPDTHookRunTable(const UPDT_HOOK* pTable, int isPre);

// Runs one row when it applies to the running build: 0 when it does not apply or its action
// succeeded, the action's status (1..255, 128 + signal for an action killed by a signal) when it
// failed, -1 for a null row or when the action could not be run.
[[nodiscard]] int UPDTHookRun(const UPDT_HOOK* pHook, std::uint32_t build);

// Runs the action in a child process with its standard streams on "/dev/null" and returns its
// exit status, 128 + signal when a signal ended it, -1 when no child could be created or waited
// for.
[[nodiscard]] int UPDTHookForkRun(int (*action)());

// Reads the stream to its end. *ppOut must be null; on success it receives a heap buffer (freed
// by the caller with free) holding every byte read and a terminating zero byte, and the result is
// the number of bytes read plus one. On failure the result is 0 and *ppOut is unchanged.
[[nodiscard]] int UPDTHookReadAll(FILE* stream, char** ppOut);

// printf into szBuf, whose capacity is the smaller of cbBuf and UPDT_HOOK_FORMAT_SIZE. Returns the
// length of the text, or -1 when it does not fit (the buffer then holds the text cut short) or
// formatting failed.
[[nodiscard, gnu::format(printf, 3, 4)]] int UPDTHookFormat(char* szBuf, std::size_t cbBuf,
                                                            const char* szFormat, ...);
