// The upgrade gate between the running release and the new one, the analysis of a normal update
// run and the model check of a small update.
#define VLOG_SOURCE "updater"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/vlog.h"
#include "hardware/sysquery.h"
#include "updater/run/progress.h"
#include "updater/run/run_settings.h"
#include "updater/run/version.h"

namespace {

// A running release at or below this build must first move to an intermediate release.
constexpr int32_t kMinimumBuild = 7320;
// Running releases at or below this build may lack room for the release's packages.
constexpr int32_t kPackageCheckBuild = 7277;

constexpr const char* kSystemVolumeMessage =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore "
    "to factory default.";

// The intermediate release the user must install first, by the running version code and build.
[[nodiscard]] const char* IntermediateReleaseMessage(int32_t versionCode, int32_t buildnumber) {
    if (versionCode <= 200) return "Please upgrade to ZEM 2.1 first.";
    if (versionCode <= 402) return "Please upgrade to ZEM 4.3 first.";
    if (versionCode <= 499) return "Please upgrade to ZEM 5.0 first.";
    if (buildnumber <= 5564) return "Please upgrade to ZEM 5.2-5565 first.";
    return "Please upgrade to ZEM 6.0-7321 first.";
}

// The user's explanation of a refusal; a failed write is only logged.
void ExplainRefusal(const char* szMessage) {
    if (UPDTMessageSet(szMessage) < 0) {
        VLOG_ERR("Failed to VLIBCFileSetKeyValue" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    }
}

// Both identifiers name the same model (compared on their first 128 characters).
[[nodiscard]] bool SameModel(const char* szRunning, const char* szRelease) {
    return std::strncmp(szRunning, szRelease, UPDT_UNIQUE_MAX) == 0;
}

// In a network install the system disk's root partition is mounted at "/tmpRoot" by the analysis;
// it is unmounted again on every way out, whether or not the mount was reached.
class RootMountRelease {
  public:
    explicit RootMountRelease(bool isActive) : isActive_(isActive) {}
    RootMountRelease(const RootMountRelease&) = delete;
    RootMountRelease& operator=(const RootMountRelease&) = delete;
    ~RootMountRelease() {
        if (isActive_) (void)UPDTUmount(UPDT_ROOT_MOUNT_POINT);
    }

  private:
    bool isActive_;
};

// The gate against the system installed on the disk: a disk without a readable system passes.
[[nodiscard]] int DiskSystemGate(const UPDT_PATCH_INFO& patch) {
    char szDevice[32] = "";
    if (VEXODiskSysDevicePathGet(szDevice, sizeof szDevice) != 0 || UPDTRootMount(szDevice) != 0) {
        VLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        return UPDT_ERR_ROOT_MOUNT;
    }
    UPDT_SYS_INFO disk{};
    int err = 0;
    if (UPDTSysInfoGet(UPDT_ROOT_MOUNT_POINT, &disk, &err) != 0) return 0;
    if (UPDTVersionGate(&disk, &patch, 1, 1, &err) != 0) return err;
    return 0;
}

}  // namespace

int UPDTVersionGate(const UPDT_SYS_INFO* pSys, const UPDT_PATCH_INFO* pPatch, int isNetworkInstall,
                    int isAllowSame, int* pErr) {
    if (pSys == nullptr || pPatch == nullptr || pErr == nullptr) {
        VLOG_ERR("bad parameters");
        return -1;
    }

    if (pSys->major <= 1 || pPatch->major <= 1) {
        VLOG_ERR("orgMajorVersion=%d, patch version: %d", pSys->major, pPatch->major);
        *pErr = UPDT_ERR_MAJOR;
        return -1;
    }

    if (!isNetworkInstall && pSys->buildnumber <= kMinimumBuild) {
        VLOG_ERR("orgZEMVersion=%d", pSys->versionCode);
        ExplainRefusal(IntermediateReleaseMessage(pSys->versionCode, pSys->buildnumber));
        *pErr = UPDT_ERR_TOO_OLD;
        return -1;
    }

    // A reinstall of the same build is allowed from the installer and where the caller asks.
    const bool isNewEnough = (isNetworkInstall || isAllowSame)
                                 ? pPatch->buildnumber >= pSys->buildnumber
                                 : pPatch->buildnumber > pSys->buildnumber;
    VLOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", pSys->buildnumber, pPatch->buildnumber);
    if (!isNewEnough) {
        *pErr = UPDT_ERR_BUILD_NOT_NEWER;
        return -1;
    }

    char szLine[1024];
    if (pSys->productversion[0] != '\0') {
        std::snprintf(szLine, sizeof szLine, "Upgrade from version %s.%d to version %s.%d",
                      pSys->productversion, pSys->buildnumber, pPatch->productversion,
                      pPatch->buildnumber);
    } else {
        std::snprintf(szLine, sizeof szLine, "Upgrade from version %d.%d.%d.%d to version %s.%d",
                      pSys->major, pSys->minor, pSys->buildphase, pSys->buildnumber,
                      pPatch->productversion, pPatch->buildnumber);
    }
    UPDTLogWrite(szLine);
    return 0;
}

int UPDTUpgradeAnalyze(int isNetworkInstall, UPDT_PATCH_INFO* pPatch) {
    UPDT_PATCH_INFO local{};
    UPDT_PATCH_INFO& patch = pPatch != nullptr ? *pPatch : local;
    const RootMountRelease rootMount(isNetworkInstall != 0);

    patch = UPDT_PATCH_INFO{};
    const char* szUpdateDir = g_updtRun.szUpdateDir[0] != '\0' ? g_updtRun.szUpdateDir : ".";
    int err = 0;
    if (UPDTPatchInfoGet(szUpdateDir, &patch, &err) != 0) return err;

    if (!UPDTSystemPartitionCheck(patch.extractsize)) {
        ExplainRefusal(kSystemVolumeMessage);
        return UPDT_ERR_SPACE;
    }

    UPDT_SYS_INFO sys{};
    if (UPDTSysInfoGet("/", &sys, &err) != 0) return err;
    if (UPDTVersionGate(&sys, &patch, isNetworkInstall, 0, &err) != 0) return err;

    if (!SameModel(sys.unique, patch.unique)) {
        VLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys.unique, patch.unique);
        return UPDT_ERR_MODEL_MISMATCH;
    }

    if (sys.buildnumber <= kPackageCheckBuild && CheckPackageSize(patch.packageextractsize) != 0) {
        return UPDT_ERR_SPACE;
    }

    if (isNetworkInstall) return DiskSystemGate(patch);
    return 0;
}

int UPDTSmallUpdateCheck(const char* szUpdateDir) {
    if (szUpdateDir == nullptr) {
        VLOG_ERR("bad parameters");
        return -1;
    }
    UPDT_SYS_INFO sys{};
    int err = 0;
    if (UPDTSysInfoGet("/", &sys, &err) != 0) return -1;

    char szPath[512];
    std::snprintf(szPath, sizeof szPath, "%s/%s", szUpdateDir, UPDT_PATCH_VERSION_NAME);
    if (!UPDTIsRecordFile(szPath)) {
        VLOG_ERR("the file [%s] is not exist", szPath);
        return -1;
    }

    char szUnique[UPDT_UNIQUE_MAX + 1] = "";
    if (VLIBCFileGetKeyValue(szPath, "unique", szUnique, sizeof szUnique, 0) <= 0) {
        VLOG_ERR("Fail to Read Patch Unique");
        return -1;
    }
    if (!SameModel(sys.unique, szUnique)) {
        VLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys.unique, szUnique);
        return -1;
    }
    return 0;
}
