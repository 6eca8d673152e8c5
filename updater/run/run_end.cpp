// Endings of the update run: success with its post-actions, rollback of the boot partition, and
// the failed ending.
#define VLOG_SOURCE "updater"

#include "updater/run/run_end.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/proc.h"
#include "core/service.h"
#include "core/szlist.h"
#include "core/vlog.h"
#include "hardware/boot_lock.h"
#include "updater/run/progress.h"
#include "updater/run/run_settings.h"
#include "updater/run/staging.h"
#include "updater/run/version.h"

namespace {

constexpr const char* kRm = "/bin/rm";
constexpr const char* kSh = "/bin/sh";

// Dumps the database of an old release so that the new release's database can take it over.
constexpr std::string_view kDumpScript =
    "#!/bin/sh\n"
    "# Dump the database (old builds) before the upgrade replaces its server.\n"
    "DATA_DIR=`/bin/readlink /var/services/pgsql`\n"
    "SCRIPT=/usr/vexo/etc.defaults/rc.sysv/pgsql.sh\n"
    "if [ -f /usr/vexo/etc.defaults/rc.sysv/S20pgsql.sh ]; then\n"
    "\tSCRIPT=/usr/vexo/etc.defaults/rc.sysv/S20pgsql.sh\n"
    "fi\n"
    "{\n"
    "$SCRIPT start\n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers > \"$DATA_DIR/pgsql-32bit.sql\"\n"
    "$SCRIPT stop\n"
    "} > \"$DATA_DIR/pg_upgrade_dump.log\" 2>&1\n";

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

[[nodiscard]] bool PathExists(const char* szPath) {
    return ::access(szPath, F_OK) == 0;
}

// Writes the dump script afresh: true on success. The name lies in the world-writable /tmp and
// the script runs as root, so an old file or a link planted there is removed first and the new
// file must be created by this call; a link planted in between is refused.
[[nodiscard]] bool WriteDumpScript() {
    if (::unlink(UPDT_DUMP_SCRIPT) != 0 && errno != ENOENT) return false;
    const int fd =
        ::open(UPDT_DUMP_SCRIPT, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) return false;
    FdCloser closer{fd};
    std::size_t done = 0;
    while (done < kDumpScript.size()) {
        const ssize_t n = ::write(fd, kDumpScript.data() + done, kDumpScript.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Old running builds: the database is dumped before the new release starts. Nothing here fails
// the run.
void DumpDatabase() {
    char szBuild[256] = {};
    if (VLIBCFileGetKeyValue(UPDT_SYS_VERSION_FILE, "buildnumber", szBuild, sizeof szBuild, 0) <=
        0) {
        VLOG_ERR("Failed to get build number");
        VLOG_ERR("Failed to dump pgsql database.");
        return;
    }
    if (std::strtol(szBuild, nullptr, 10) > UPDT_DUMP_MAX_BUILD) {
        ::unlink(UPDT_DUMP_SCRIPT);
        return;
    }
    if (!WriteDumpScript()) {
        VLOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
        // Whatever stands at the name now was not written by this run: never run it.
        return;
    }
    if (!PathExists(UPDT_DUMP_SCRIPT)) return;
    if (VLIBCExecl(kSh, VLIBC_FORK_TOOL, UPDT_DUMP_SCRIPT, nullptr) == 0) {
        ::unlink(UPDT_DUMP_SCRIPT);
        return;
    }
    VLOG_ERR("failed to dump database" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    ::unlink(UPDT_DUMP_SCRIPT);
    VLOG_ERR("Failed to dump pgsql database.");
}

// Flushes the root file system's pending writes to its device.
void FlushRootFs() {
    const int fd = ::open("/", O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    if (!ok) {
        ::vexo::log::At(LOG_ERR, "updater_util", __LINE__, "Open failed: %m");
    } else {
        FdCloser closer{fd};
        if (::syncfs(fd) != 0) {
            ::vexo::log::At(LOG_ERR, "updater_util", __LINE__, "Failed syncfs: %m");
            ok = false;
        }
    }
    if (!ok) VLOG_ERR("Failed to flush root fs");
}

void RemoveBackupFolder() {
    const std::string path = std::string(g_updtRun.szVolumePath) + "/" + UPDT_BOOT_BACKUP_DIR;
    const int ret = VLIBCExecl(kRm, VLIBC_FORK_TOOL, "-rf", path.c_str(), nullptr);
    if (ret != 0) VLOG_ERR("fail to remove %s [%d]", path.c_str(), ret);
}

// Last step shared by the success path and the rollback: back into the saved directory; with a
// result still 0 the run has succeeded.
[[nodiscard]] int FinishOrFail(UPDT_RUN_STATE& st) {
    if (st.savedDir.Reenter() != 0) st.result = 2;
    if (st.result != 0) return UPDTRunFail(st);
    FlushRootFs();
    UPDTProgressSet(st.stage, 0);
    return 0;
}

struct SzListFree {
    void operator()(VLIBSZLIST* p) const { VLIBCSzListFree(p); }
};
using SzListPtr = std::unique_ptr<VLIBSZLIST, SzListFree>;

// Running build 7135 holds its package services stopped for the upgrade; a failed run lets them
// start again.
void ResetStopReasons(const char* szBuild) {
    VLOG_ERR("Start reset reason for v.%s ", szBuild);
    SzListPtr services(VLIBCSzListAlloc(1024));
    SzListPtr reasons(VLIBCSzListAlloc(1024));
    if (!services || !reasons) {
        VLOG_ERR("Failed to alloc list " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return;
    }
    VLIBSZLIST* pServices = services.release();
    const int enumRet = VLIBCServiceEnum(&pServices);
    services.reset(pServices);
    if (enumRet < 0) {
        VLOG_ERR("Failed to enum service " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return;
    }
    for (int i = 0; i < services->nItem; ++i) {
        const char* szService = VLIBCSzListGet(services.get(), i);
        if (szService == nullptr || VLIBCServiceIsPackage(szService) != 1) continue;
        VLIBCSzListReset(reasons.get());
        VLIBSZLIST* pReasons = reasons.release();
        const int getRet =
            VLIBCServiceCfgConfigInfoGet(szService, UPDT_SERVICE_CUSTOM_REASONS, &pReasons);
        reasons.reset(pReasons);
        if (getRet < 0) {
            VLOG_ERR("Failed to get info of %s " VLIBC_ERR_FMT, szService, VLIBC_ERR_ARGS);
            continue;
        }
        const int index = VLIBCSzListFind(reasons.get(), UPDT_STOP_REASON);
        if (index < 0) continue;
        VLIBCSzListRemove(reasons.get(), index);
        if (VLIBCServiceCfgConfigInfoSet(szService, UPDT_SERVICE_CUSTOM_REASONS, reasons.get()) <
            0) {
            VLOG_ERR("Failed to reset %s " VLIBC_ERR_FMT, szService, VLIBC_ERR_ARGS);
        }
    }
}

}  // namespace

bool UPDTSavedDir::Save() {
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    Close();
    fd_ = fd;
    return true;
}

int UPDTSavedDir::Reenter() {
    if (fd_ < 0) return 0;
    // The system lets a process into a directory that has been removed meanwhile, through a
    // descriptor held open; such a directory is gone all the same and counts as not entered.
    struct stat st {};
    int ret = ::fchdir(fd_);
    if (ret == 0 && ::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
        errno = ENOENT;
        ret = -1;
    }
    Close();
    return ret == 0 ? 0 : -1;
}

void UPDTSavedDir::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int UPDTRunSucceed(UPDT_RUN_STATE& st) {
    UPDTProgressSet(UPDT_STAGE_COPY, 100);
    VLOG_ERR("==== Finish updater post-action ====");
    ::sync();
    DumpDatabase();
    st.stage = st.isFinalS ? UPDT_STAGE_DONE_S : UPDT_STAGE_DONE;
    UPDTProgressSet(st.stage, 0);
    VLOG_ERR("%s", UPDT_SUCCESS_MESSAGE);
    UPDTLogWrite(UPDT_SUCCESS_MESSAGE);
    RemoveBackupFolder();
    return FinishOrFail(st);
}

int UPDTRunRollback(UPDT_RUN_STATE& st) {
    if (st.isFlashSkipped || g_updtRun.isGroupUpdate) return UPDTRunFail(st);
    if (VEXOBootPartitionUnlock() != 0) {
        VLOG_ERR("fail to rollback flash (mount)");
        return FinishOrFail(st);
    }
    const bool isRestored = VEXOBootRestorePatch(st.bootTable, UPDT_BOOT_TABLE_ROWS) == 0;
    if (!isRestored) VLOG_ERR("fail to rollback flash (restore)");
    // A partition that could not be unmounted is not known to hold what was restored.
    const bool isUnmounted = VEXOBootPartitionLock() == 0;
    if (!isUnmounted) VLOG_ERR("fail to rollback flash (unmount)");
    UPDTStagedFilesRemove();
    // The backup is the only whole copy of the old boot files: while the boot partition is not
    // fully restored it stays for the next update (which installs over it) or for a person.
    if (isRestored && isUnmounted) {
        RemoveBackupFolder();
    } else {
        VLOG_ERR("keep %s/%s, the boot partition was not fully restored", g_updtRun.szVolumePath,
                 UPDT_BOOT_BACKUP_DIR);
    }
    return FinishOrFail(st);
}

int UPDTRunFail(UPDT_RUN_STATE& st) {
    if (st.savedDir.Reenter() != 0) st.result = 2;

    char szBuild[16] = {};
    if (VLIBCFileGetKeyValue(UPDT_SYS_VERSION_FILE, "buildnumber", szBuild, sizeof szBuild, 0) <=
        0) {
        VLOG_ERR("Failed to get build number " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    }
    if (std::strcmp(szBuild, UPDT_REASON_RESET_BUILD) == 0) {
        ResetStopReasons(szBuild);
    } else {
        VLOG_ERR("No need to reset reason for v.%s ", szBuild);
    }

    char szMessage[128];
    std::snprintf(szMessage, sizeof szMessage, "Failed to accomplish the update! (errno = %d)",
                  st.result);
    VLOG_ERR("%s", szMessage);
    UPDTLogWrite(szMessage);
    FlushRootFs();
    UPDTProgressSet(st.stage, -st.result);
    return st.result;
}
