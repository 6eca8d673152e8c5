// The checksum file "checksum.vexo" of a release directory: one line per file,
//   "CRC SIZE NAME OFFSET+SIZE SUM"
// where the first three fields are the line of "/usr/bin/cksum -o 3 NAME" and the last two a
// sample of four bytes of the file, optionally closed by "# Vexocksum SIZES FIELD4S SUMS".
// Both routines return their result code directly (0 for success) and also leave it in the
// error slot.
#pragma once

// Result codes (the numbering space of the error slot).
inline constexpr int VEXO_CKSUM_OK = 0;
inline constexpr int VEXO_CKSUM_ERR_OPEN = 0x0900;    // checksum file, sampled file, tool output
inline constexpr int VEXO_CKSUM_ERR_READ = 0x0A00;    // short read while sampling
inline constexpr int VEXO_CKSUM_ERR_WRITE = 0x0B00;   // writing the tool output failed
inline constexpr int VEXO_CKSUM_ERR_SEEK = 0x2600;    // positioning inside a sampled file
inline constexpr int VEXO_CKSUM_ERR_STAT = 0x2700;    // status of a listed file unavailable
inline constexpr int VEXO_CKSUM_ERR_NO_DIR = 0x3100;  // no directory given
inline constexpr int VEXO_CKSUM_ERR_NEG_OFFSET = 0x3200;  // sample offset from the line negative
inline constexpr int VEXO_CKSUM_ERR_MISMATCH = 0x3800;    // malformed line, mismatch, outside dir
inline constexpr int VEXO_CKSUM_ERR_TOOL = 0x8100;        // tool failed, scratch file not made

inline constexpr const char* VEXO_CKSUM_FILE = "checksum.vexo";
inline constexpr const char* VEXO_CKSUM_TOOL = "/usr/bin/cksum";
inline constexpr const char* VEXO_CKSUM_CLOSING_WORD = "Vexocksum";

// Fixed sample values (offset, sum, size) of files that are not read.
inline constexpr long VEXO_CKSUM_BLK_SUM = 117, VEXO_CKSUM_BLK_SIZE = 2552;
inline constexpr long VEXO_CKSUM_CHR_SUM = 130, VEXO_CKSUM_CHR_SIZE = 1814;
inline constexpr long VEXO_CKSUM_FIFO_SUM = 51, VEXO_CKSUM_FIFO_SIZE = 1824;
inline constexpr long VEXO_CKSUM_EMPTY_SUM = 2767;

// Samples four bytes of a file. On entry *pOffset is the wanted offset plus the file size, or any
// negative number for a random offset; on success it receives the offset used, *pSum the sum of
// the bytes there and *pSize the size. Returns 0 or a result code.
int VEXOCksumSample(const char* szPath, long* pOffset, long* pSum, long* pSize);
// 0 when the directory's "checksum.vexo" verifies against the files it lists, else a result
// code; VEXO_CKSUM_ERR_NO_DIR for a missing or empty directory name.
int VEXOCksumCheckDir(const char* szDir);
