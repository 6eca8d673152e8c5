// Readers of the two version records: the running system's ("/etc.defaults/VERSION" and the model
// settings under a root) and the release's ("VERSION" of its directory).
#define VLOG_SOURCE "updater_util"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/kvfile.h"
#include "core/vlog.h"
#include "updater/run/version.h"

namespace {

// Value buffers: each holds the longest text the record accepts for its key plus the NUL, so a
// longer value makes the key reader fail and the key counts as unread.
using NumberText = char[4 + 1];  // majorversion, minorversion
using BuildText = char[8 + 1];   // buildnumber
using PhaseText = char[16 + 1];  // buildphase
using SizeText = char[127 + 1];  // *extractsize
using UniqueText = char[UPDT_UNIQUE_MAX + 1];
using ProductText = char[UPDT_PRODUCT_VERSION_MAX + 1];
using OsNameText = char[UPDT_OS_NAME_MAX + 1];

// One key of a key-value file into a fixed buffer, left empty unless a value was read. The
// reader's result: the value length plus one, 0 when the key is missing, -1 on failure (a value
// too long for the buffer included).
[[nodiscard]] int ReadKey(const char* szFile, const char* szKey, std::span<char> value) {
    value[0] = '\0';
    const int ret =
        VLIBCFileGetKeyValue(szFile, szKey, value.data(), static_cast<int>(value.size()), 0);
    if (ret <= 0) value[0] = '\0';
    return ret;
}

// A key counts as read only when the reader found a non-empty value that fit.
[[nodiscard]] bool HasKey(const char* szFile, const char* szKey, std::span<char> value) {
    return ReadKey(szFile, szKey, value) > 0;
}

template <std::size_t N>
void CopyText(char (&szDst)[N], const char* szSrc) {
    std::snprintf(szDst, N, "%s", szSrc);
}

// Decimal text with the strtol rules: text that is not a number gives 0, and a number beyond the
// field's range gives the nearest end of the range (as strtol does for its own type). The
// caller's errno is left as it was.
[[nodiscard]] int64_t ToInt64(const char* sz) {
    const int savedErrno = errno;
    static_assert(sizeof(long long) == sizeof(int64_t));
    const long long value = std::strtoll(sz, nullptr, 10);  // saturates at both ends
    errno = savedErrno;
    return static_cast<int64_t>(value);
}
[[nodiscard]] int32_t ToInt32(const char* sz) {
    return static_cast<int32_t>(std::clamp<int64_t>(ToInt64(sz), INT32_MIN, INT32_MAX));
}

[[nodiscard]] int32_t VersionCode(int32_t major, int32_t minor) {
    const int64_t code = int64_t{major} * 100 + minor % 100;
    return static_cast<int32_t>(std::clamp<int64_t>(code, INT32_MIN, INT32_MAX));
}

}  // namespace

bool UPDTIsRecordFile(const char* szPath) {
    struct stat st {};
    return szPath != nullptr && ::stat(szPath, &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_mode & S_IRUSR) != 0 && st.st_size != 0;
}

int UPDTSysInfoGet(const char* szRoot, UPDT_SYS_INFO* pInfo, int* pErr) {
    if (szRoot == nullptr || pInfo == nullptr || pErr == nullptr) {
        VLOG_ERR("bad parameters");
        return -1;
    }

    char szPath[128];
    std::snprintf(szPath, sizeof szPath, "%s/%s", szRoot, UPDT_SYS_MODEL_FILE);
    UniqueText szUnique;
    if (!HasKey(szPath, "unique", szUnique)) {
        VLOG_ERR("fail to read company in %s", szPath);
        *pErr = UPDT_ERR_SYS_UNIQUE;
        return -1;
    }
    OsNameText szOsName;
    if (!HasKey(szPath, "os_name", szOsName)) CopyText(szOsName, "ZEM");

    std::snprintf(szPath, sizeof szPath, "%s/%s", szRoot, UPDT_SYS_VERSION_FILE);
    NumberText szMajor, szMinor;
    PhaseText szPhase;
    ProductText szProduct;
    BuildText szBuild;
    if (!HasKey(szPath, "majorversion", szMajor)) {
        VLOG_ERR("fail to read major version in %s", szPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (!HasKey(szPath, "minorversion", szMinor)) {
        VLOG_ERR("fail to read minor version in %s", szPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (!HasKey(szPath, "buildphase", szPhase)) {
        VLOG_ERR("fail to read buildphase in %s", szPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    // The product version is optional: only a failing read is worth a line.
    if (ReadKey(szPath, "productversion", szProduct) < 0) {
        VLOG_ERR("fail to read porduct version in %s", szPath);
    }
    if (!HasKey(szPath, "buildnumber", szBuild)) {
        VLOG_ERR("fail to read buildnumber in %s", szPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }

    UPDT_SYS_INFO info{};
    info.major = ToInt32(szMajor);
    info.minor = ToInt32(szMinor);
    info.versionCode = VersionCode(info.major, info.minor);
    info.buildnumber = ToInt32(szBuild);
    info.buildphase = ToInt32(szPhase);
    CopyText(info.productversion, szProduct);
    CopyText(info.unique, szUnique);
    CopyText(info.osName, szOsName);
    *pInfo = info;

    if (info.buildnumber == 0 || info.versionCode <= 99) {
        VLOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, szBuild,
                 szMajor, szMinor);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    return 0;
}

int UPDTPatchInfoGet(const char* szDir, UPDT_PATCH_INFO* pInfo, int* pErr) {
    if (szDir == nullptr || pInfo == nullptr || pErr == nullptr) {
        VLOG_ERR("bad parameters");
        return -1;
    }

    char szPath[512];
    std::snprintf(szPath, sizeof szPath, "%s/%s", szDir, UPDT_PATCH_VERSION_NAME);
    if (!UPDTIsRecordFile(szPath)) {
        VLOG_ERR("the file [%s]", szPath);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    UniqueText szUnique;
    if (!HasKey(szPath, "unique", szUnique)) {
        *pErr = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }

    NumberText szMajor, szMinor;
    PhaseText szPhase;
    ProductText szProduct;
    BuildText szBuild;
    SizeText szExtract, szPackage, szIndexdb, szHdpack;
    // The keys in the order they are read, with the line that names a missing one; the product
    // version alone is optional.
    struct RecordKey {
        const char* szKey;
        std::span<char> value;
        const char* szMessage;
    };
    const RecordKey rgKeys[] = {
        {"majorversion", szMajor, "Fail to read new major version"},
        {"minorversion", szMinor, "Fail to read new minor version"},
        {"buildphase", szPhase, "Fail to read new build phase"},
        {"productversion", szProduct, nullptr},
        {"buildnumber", szBuild, "Fail to read new build number"},
        {"extractsize", szExtract, "Fail to get patch size"},
        {"packageextractsize", szPackage, "Fail to get package size"},
        {"indexdbextractsize", szIndexdb, "Fail to get indexdb size"},
        {"vexohdpackimgextractsize", szHdpack, "Fail to get vexohdpack size"},
    };
    for (const auto& key : rgKeys) {
        const int ret = ReadKey(szPath, key.szKey, key.value);
        if (key.szMessage == nullptr) {
            if (ret < 0) VLOG_ERR("Fail to read new product version");
            continue;
        }
        if (ret <= 0) {
            VLOG_ERR("%s", key.szMessage);
            *pErr = UPDT_ERR_PATCH_VERSION;
            return -1;
        }
    }

    UPDT_PATCH_INFO info{};
    CopyText(info.unique, szUnique);
    CopyText(info.productversion, szProduct);
    info.major = ToInt32(szMajor);
    info.minor = ToInt32(szMinor);
    info.buildphase = ToInt32(szPhase);
    info.buildnumber = ToInt32(szBuild);
    info.versionCode = VersionCode(info.major, info.minor);
    info.extractsize = ToInt64(szExtract);
    info.packageextractsize = ToInt64(szPackage);
    info.indexdbextractsize = ToInt64(szIndexdb);
    info.vexohdpackimgextractsize = ToInt64(szHdpack);
    *pInfo = info;

    if (info.buildnumber == 0 || info.versionCode <= 99) {
        VLOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, szBuild,
                 szMajor, szMinor);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}
