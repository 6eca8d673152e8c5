// Process-wide settings of one updater run. The command line sets them once at the start; every
// stage of the run reads them. Text settings live in fixed buffers: longer values are cut.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

struct UPDT_RUN_SETTINGS {
    char szVolumePath[32];     // data volume that receives the staged payload and the backups
    char szUpdateDir[256];     // folder of the unpacked release
    char szLanguage[8];        // language of the pre-check's user texts
    char szProgramPath[1024];  // first command-line word, kept for the pre-check
    char szRecoverRoot[32];    // root under which the recovery patch is verified (-a)
    bool isGroupUpdate;        // -g
    bool isNetworkInstall;     // no "/initrd": the appliance runs from the installer
    bool isEmmcBoot;           // the model boots from eMMC (support_emmc_boot)
};

inline UPDT_RUN_SETTINGS g_updtRun = {
    .szVolumePath = "/volume1",
    .szUpdateDir = "",
    .szLanguage = "enu",
    .szProgramPath = "",
    .szRecoverRoot = "",
    .isGroupUpdate = false,
    .isNetworkInstall = false,
    .isEmmcBoot = false,
};

// Copies the text into a fixed buffer, cutting what does not fit before the terminating NUL.
// Returns the number of characters kept.
template <std::size_t N>
std::size_t UPDTCopyCut(char (&szDst)[N], std::string_view src) {
    static_assert(N > 0);
    const std::size_t cch = std::min(src.size(), N - 1);
    if (cch > 0) std::memmove(szDst, src.data(), cch);
    szDst[cch] = '\0';
    return cch;
}
