/*
 * Holds each thread's latest error code and source position in one thread-local slot; setting
 * overwrites it, and reading does not clear it.
 */
#include "core/errslot.h"

namespace {
struct ErrSlot {
    uint32_t code = 0;
    const char* file = "";
    int line = 0;
};
thread_local ErrSlot tSlot;
}  // namespace

void VLIBCErrSet(uint32_t code, const char* file, int line) {
    tSlot.code = code;
    tSlot.file = file ? file : "";
    tSlot.line = line;
}

uint32_t VLIBCErrGet() { return tSlot.code; }
const char* VLIBCErrGetFile() { return tSlot.file; }
int VLIBCErrGetLine() { return tSlot.line; }
