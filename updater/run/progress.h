// Progress record, message file and update log that the upgrade service reads, and the shell
// command wrapper of the update steps.
#pragma once

inline constexpr const char* UPDT_PROGRESS_FILE = "/tmp/update.progress";
inline constexpr const char* UPDT_MESSAGE_FILE = "/tmp/update.message";
inline constexpr const char* UPDT_LOG_FILE = "/var/log/vexoupdate.log";
inline constexpr const char* UPDT_MESSAGE_KEY = "extramsg";
// Pair form of the message file: the value in double quotes.
inline constexpr const char* UPDT_MESSAGE_FORMAT = "%s=\"%s\"\n";

// Stage letters of the progress record.
inline constexpr char UPDT_STAGE_ANALYSIS = 'A';  // analysis and preparation, option errors
inline constexpr char UPDT_STAGE_FLASH = 'P';     // boot media update
inline constexpr char UPDT_STAGE_COPY = 'C';      // payload staging and post-actions
inline constexpr char UPDT_STAGE_DONE = 'R';      // finished
inline constexpr char UPDT_STAGE_DONE_S = 'S';    // finished, end requested with -s

// Writes "%c:%d:      " (value capped at 100) to the progress record under a non-blocking lock.
void UPDTProgressSet(char stage, int value);
// 0, -1 (cannot open or create), -2 (lock not obtained), -3 (write failed).
[[nodiscard]] int UPDTFileWriteLocked(const char* szPath, const char* szText, int isRetry);
// Appends "<local time>\t<message>" to the update log; a null message does nothing.
void UPDTLogWrite(const char* szMessage);
// Runs the command through the shell and waits: 0 when it exited with 0, else -1.
[[nodiscard]] int UPDTExecute(const char* szCommand);
// The failure line of UPDTExecute for a command line and its exit code (-1 when it could not run,
// 128 + signal when killed). The steps that run a command line as an argument vector instead of
// through the shell log their failures with it too.
void UPDTExecuteFailureLog(const char* szCommand, int ret);
// Writes the user's explanation under "extramsg" into the message file, keeping other keys:
// VLIBCFileSetKeyValue's result (1, or -1 with the error slot set; the caller logs a failure).
[[nodiscard]] int UPDTMessageSet(const char* szMessage);
