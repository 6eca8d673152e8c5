// Small system queries of the hardware library.
#include "hardware/sysquery.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "core/errslot.h"
#include "core/proc.h"
#include "core/vlog.h"
#include "core/volume.h"
#include "unique_fd.h"
#include "words.h"

namespace {

using vexo::hw::FileCloser;
using vexo::hw::ParseNumber;
using vexo::hw::PipeStream;
using vexo::hw::SplitWords;
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

constexpr int kToolLineBytes = 256;
constexpr std::string_view kDevPrefix = "/dev/";

}  // namespace

// Asks sfdisk about a single partition and returns its size in sectors, or -1. For the sample line
// below, *pStart becomes 4982528, *pType 0xfd (253) and the return value 4194304.
long long RCPartitionConfigs(int iPartition, const char* szDisk, unsigned long long* pStart,
                             int* pType) {
    if (iPartition < 1 || szDisk == nullptr || *szDisk == '\0') {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string_view disk = szDisk;
    // Dropped here and put back when device is built, so "sda" and "/dev/sda" both name
    // "/dev/sda".
    if (disk.starts_with(kDevPrefix)) disk.remove_prefix(kDevPrefix.size());
    char partOpt[32];
    std::snprintf(partOpt, sizeof partOpt, "-N%d", iPartition);
    char device[PATH_MAX];
    std::snprintf(device, sizeof device, "/dev/%.*s", static_cast<int>(disk.size()), disk.data());

    // Listing of one partition, e.g. "/dev/sda2  4982528  9176831  4194304  fd  Linux raid".
    PipeStream tool(VLIBCPopen(VEXO_SFDISK_PATH, "r", "-l", "-uS", partOpt, device, nullptr));
    if (!tool) return -1;
    char line[kToolLineBytes];
    if (VEXOProcFgets(line, sizeof line, tool.get()) == nullptr) {
        VLIBC_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    std::array<std::string_view, 5> w;
    // Five words are enough, as the description after the type is not used; a shorter line is
    // refused.
    if (SplitWords(line, w) < w.size()) {
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    auto start = ParseNumber<unsigned long long>(w[1], 10);
    auto sectors = ParseNumber<long long>(w[3], 10);
    auto type = ParseNumber<int>(w[4], 16);
    if (!start || !sectors || !type) {
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    // Written after all three numbers have parsed, so a failure leaves the outputs untouched.
    // Either pointer may be null.
    if (pStart != nullptr) *pStart = *start;
    if (pType != nullptr) *pType = *type;
    return *sectors;
}

int VEXODiskSysDevicePathGet(char* szDevPath, size_t cbDevPath) {
    if (szDevPath == nullptr || cbDevPath == 0) {
        VLOG_ERR("out put szDevPath can not be NULL and path length can't be zero");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (VLIBCConfSupportRaid()) {
        std::snprintf(szDevPath, cbDevPath, "%s", "/dev/md0");
        return 0;
    }
    // RAID models have already returned "/dev/md0". Without SAS the result is "/dev/sda1" or
    // "/dev/sda5"; a SAS model without RAID ends in the error below.
    if (!VLIBCConfSupportSas()) {
        // Partition 1 of the first disk, partition 5 on the cloud edition.
        std::snprintf(szDevPath, cbDevPath, "%s/%sa%d", "/dev", "sd", VLIBCConfIsAliZem() ? 5 : 1);
        return 0;
    }
    VLOG_ERR(
        "SAS model should goes here ! Please check vexoinfo.conf or implement 1 bay sas logic "
        "here");
    VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
    return -1;
}

int VEXOHwVersionGet(char* szBuf, size_t cbBuf) {
    if (szBuf == nullptr || cbBuf == 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Zeroed first, so that a failed open leaves an empty string.
    std::memset(szBuf, 0, cbBuf);
    FilePtr in(std::fopen(VEXO_HW_VERSION_PATH, "re"));
    if (!in) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    const int cb = cbBuf > INT_MAX ? INT_MAX : static_cast<int>(cbBuf);
    if (VEXOProcFgets(szBuf, cb, in.get()) == nullptr) {
        VLIBC_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    // "v2-j7\n" becomes "v2"; removing the newline matters when there is no "-j".
    if (char* cut = std::strstr(szBuf, "-j")) *cut = '\0';
    if (char* nl = std::strchr(szBuf, '\n')) *nl = '\0';
    return 0;
}

// Non-negative results of VLIBCExecl all become 0, and negative ones are passed on.
int VEXOSysStatusDump() {
    int rc = VLIBCExecl(VEXO_SYSTEM_DUMP_PATH, VLIBC_FORK_TOOL, "DState", nullptr);
    if (rc < 0) {
        VLOG_ERR("VLIBCExecl(%s) failed", VEXO_SYSTEM_DUMP_PATH);
        return rc;
    }
    return 0;
}

// An fgets that retries a read interrupted by a signal, with three calls at most. End of file and
// other errors return null at once.
char* VEXOProcFgets(char* szBuf, int cbBuf, FILE* stream) {
    const int saved = errno;
    char* line = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Cleared so that an EINTR seen below comes from this call; the caller's value is put back
        // at the end.
        errno = 0;
        line = std::fgets(szBuf, cbBuf, stream);
        if (line != nullptr || !std::ferror(stream) || errno != EINTR) break;
        // The stream's error flag stays set until cleared, and would make the next ferror test
        // report the old error.
        std::clearerr(stream);
    }
    errno = saved;
    return line;
}
