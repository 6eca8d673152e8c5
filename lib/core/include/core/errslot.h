// Per-thread error slot of the core and hardware libraries: the code, source file and line of the
// last failing check. Every failing library call sets it right before it returns its failure value.
#pragma once

#include <cstdint>

enum VLIBC_ERR : uint32_t {
    ERR_BUFFER_TOO_SMALL = 0x0100,
    ERR_OUT_OF_MEMORY = 0x0200,
    ERR_LOCK_FAILED = 0x0400,
    ERR_UNLOCK_FAILED = 0x0500,
    ERR_NOT_EXIST = 0x0700,
    ERR_EXIST = 0x0800,
    ERR_OPEN_FAILED = 0x0900,
    ERR_READ_FAILED = 0x0A00,
    ERR_WRITE_FAILED = 0x0B00,
    ERR_BAD_PARAMETERS = 0x0D00,
    ERR_KEY_NOT_FOUND = 0x2000,
    ERR_SECTION_EMPTY = 0x2200,
    ERR_QUOTA_EXCEEDED = 0x2400,
    ERR_STAT_FAILED = 0x2700,
    ERR_RENAME_FAILED = 0x2800,
    ERR_EXEC_FAILED = 0x2A00,
    ERR_MKDIR_FAILED = 0x3C00,
    ERR_BAD_FORMAT = 0x4000,
    ERR_UNICODE = 0x8000,
    ERR_SYSTEM_CALL = 0x8100,
    ERR_VOLUME_INFO = 0x8300,
    ERR_FORK_FAILED = 0x9700,
    ERR_NOT_DIR = 0xA100,
    ERR_STRING_TOO_LONG = 0xBF00,
    ERR_CLOSE_FAILED = 0xE300,
    ERR_VOLUME_TABLE = 0xF100,
};

void VLIBCErrSet(uint32_t code, const char* file, int line);
[[nodiscard]] uint32_t VLIBCErrGet();
[[nodiscard]] const char* VLIBCErrGetFile();
[[nodiscard]] int VLIBCErrGetLine();

// Sets the slot with the calling source file and line.
#define VLIBC_ERR_SET(code) VLIBCErrSet((code), __FILE_NAME__, __LINE__)

// Format and arguments of the fixed suffix "[0x%04X %s:%d]" that callers print after a failure.
#define VLIBC_ERR_FMT "[0x%04X %s:%d]"
#define VLIBC_ERR_ARGS VLIBCErrGet(), VLIBCErrGetFile(), VLIBCErrGetLine()
