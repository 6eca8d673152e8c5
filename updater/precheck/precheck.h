// The pre-update check behind "updater -p": hard and soft rules over the running system and the
// release unpacked beside the program, with the verdict in "/tmp/customized_reason".
#pragma once

inline constexpr const char* UPDT_PRECHECK_RESULT = "/tmp/customized_reason";
inline constexpr int UPDT_PRECHECK_INFORM = 62;

// 0 when skipped or nothing to report, 62 otherwise. Reads the program path and language of the
// command line.
int UPDTPreCheck();
