// The factory partition update and the special update of a group update.
#define VLOG_SOURCE "updater"

#include "updater/boot/factory_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/errslot.h"
#include "core/proc.h"
#include "core/unique_fd.h"
#include "core/vlog.h"
#include "hardware/boot_lock.h"
#include "hardware/sysquery.h"
#include "updater/boot/boot_install.h"
#include "updater/boot/boot_files.h"
#include "updater/run/run_settings.h"

namespace {

using vexo::UniqueFd;

constexpr const char* kCopyTool = "/bin/cp";

// One file of the special update: its name in the update directory and the target's folder on
// the factory partition (below the mount point, with its trailing "/").
struct FactoryFile {
    const char* source;
    const char* folder;
};

constexpr FactoryFile kSpecialFiles[] = {
    {"rd.gz", ""},
    {"zImage", ""},
    {"grub.conf", "EFI/boot/"},
};

// The factory partition mounted at the boot mount point under the boot lock, held by this
// process. Only what was taken here is given back, so a release never drops a lock or a mount
// that belongs to someone else.
class FactoryPartition {
  public:
    FactoryPartition() = default;
    FactoryPartition(const FactoryPartition&) = delete;
    FactoryPartition& operator=(const FactoryPartition&) = delete;
    ~FactoryPartition() { (void)Release(); }

    // Takes the lock and mounts the partition: true when it is now held.
    [[nodiscard]] bool Take() {
        if (!held_) held_ = VEXOFactoryPartitionUnlock() == 0;
        return held_;
    }
    // Unmounts the partition and gives the lock back: 0, or the failure of the release. Nothing
    // to do (0) when the partition is not held.
    int Release() {
        if (!held_) return 0;
        held_ = false;
        return VEXOFactoryPartitionLock();
    }

  private:
    bool held_ = false;
};

// Flushes one file of the factory partition to the device. A symbolic link has no data of its
// own: its entry is flushed with the folder.
[[nodiscard]] bool FlushFile(const char* szPath) {
    UniqueFd fd(::open(szPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno == ELOOP;
    return ::fsync(fd.get()) == 0;
}

// The three files of the special update, replaced together on the mounted partition. Each new
// file is copied under a temporary name ("." + name + suffix) beside its target, named on the
// device while still empty and flushed with its data; only when all three are there does Switch()
// rename them over their targets, one right after another with nothing else between them (a kill
// of the program does not stop them halfway), and flush their folders. The old files keep a second
// name through the switch and go once it is on the device. Until the switch the partition holds
// its old set whole; temporary files that were not switched go away with the set, and those an
// interrupted run left behind are replaced by the next copy.
class FactorySet {
  public:
    FactorySet() = default;
    FactorySet(const FactorySet&) = delete;
    FactorySet& operator=(const FactorySet&) = delete;
    ~FactorySet() {
        for (const Entry& e : entries_) {
            if (e.isSwitched) continue;
            (void)UPDTReleaseFile(e.temp.c_str());
            // A target that was not switched keeps its data under its own name: its second name
            // goes. An old file whose switch may not be on the device yet keeps its second name,
            // which may still be the name the device has for the target; a later update removes it.
            if (!e.old.empty()) (void)::unlink(e.old.c_str());
        }
    }

    // Copies the release file under its temporary name and flushes it. False when it is not all
    // there.
    [[nodiscard]] bool Add(const FactoryFile& file) {
        char szTarget[128];
        std::snprintf(szTarget, sizeof szTarget, "%s/%s%s", VEXO_BOOT_MOUNT_POINT, file.folder,
                      file.source);
        const std::string folder = std::string(VEXO_BOOT_MOUNT_POINT) + "/" + file.folder;
        Entry& e = entries_.emplace_back(
            Entry{file.source,
                  szTarget,
                  folder + "." + file.source + std::string(UPDT_BOOT_TEMP_SUFFIX),
                  folder,
                  false,
                  {}});
        (void)UPDTReleaseFile(e.temp.c_str());  // left over by a run that was stopped
        // The copy goes into an empty file already named on the device. The child keeps the
        // update directory as its working directory: the source is a bare name.
        UniqueFd empty(::open(e.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        return empty && ::fsync(empty.get()) == 0 && ::close(empty.release()) == 0 &&
               UPDTSyncDir(folder.c_str()) &&
               VLIBCExecl(kCopyTool, VLIBC_FORK_TOOL_CWD, "-af", file.source, e.temp.c_str(),
                          static_cast<const char*>(nullptr)) == 0 &&
               FlushFile(e.temp.c_str());
    }

    // Renames the new files over their targets in the order they were added, one right after
    // another in a burst that a kill of the program does not cut short, and flushes their folders;
    // then the old files go. nullptr when all of them are in place, else the source name of the
    // file whose rename or flush failed; the renames after a failed one are not tried.
    [[nodiscard]] const char* Switch() {
        for (Entry& e : entries_) e.old = UPDTKeepOldName(e.target);
        if (!FlushFolders()) return entries_.front().source;
        if (!UPDTRunToTheEnd(&FactorySet::Burst, this)) (void)Burst(this);
        for (const Entry& e : entries_) {
            if (!e.isSwitched) return e.source;
        }
        if (!FlushFolders()) return entries_.front().source;
        for (Entry& e : entries_) {
            if (!e.old.empty()) (void)UPDTReleaseFile(e.old.c_str());
            e.old.clear();
        }
        (void)FlushFolders();
        return nullptr;
    }

  private:
    struct Entry {
        const char* source;
        std::string target;
        std::string temp;
        std::string folder;
        bool isSwitched;
        std::string old;  // the old file's second name while it has one
    };
    // The renames, up to the first that fails: system calls only.
    static int Burst(void* self) {
        for (Entry& e : static_cast<FactorySet*>(self)->entries_) {
            if (::rename(e.temp.c_str(), e.target.c_str()) != 0) break;
            e.isSwitched = true;
        }
        return 0;
    }
    // Flushes each folder of the set once.
    [[nodiscard]] bool FlushFolders() const {
        for (auto e = entries_.begin(); e != entries_.end(); ++e) {
            const bool isFlushed = std::any_of(entries_.begin(), e, [&e](const Entry& earlier) {
                return earlier.folder == e->folder;
            });
            if (!isFlushed && !UPDTSyncDir(e->folder.c_str())) return false;
        }
        return true;
    }

    std::vector<Entry> entries_;
};

// One attempt of the special update on the mounted partition: every file is copied before any
// target changes, so the first failed copy ends the attempt with the old set whole.
[[nodiscard]] bool UpdateFactorySet() {
    FactorySet set;
    for (const FactoryFile& file : kSpecialFiles) {
        if (!set.Add(file)) {
            VLOG_ERR("Failed to update %s on vexoboot1", file.source);
            return false;
        }
    }
    if (const char* szFailed = set.Switch()) {
        VLOG_ERR("Failed to update %s on vexoboot1", szFailed);
        return false;
    }
    return true;
}

}  // namespace

int UPDTFactoryUpdateNeeded() {
    char szHwVersion[32] = {};
    if (VEXOHwVersionGet(szHwVersion, sizeof szHwVersion) != 0) {
        VLOG_ERR("Failed to get HW version");
    } else {
        VLOG_ERR("This model %s needs no factory upgrade", szHwVersion);
    }
    return 0;
}

int UPDTFactoryUpdate(int* pisRebootNeeded) {
    // The factory partition is given back when this scope ends, on every path. A model that
    // needed a factory update would take it here; no model of this system does, so nothing is
    // taken and nothing is released (a release of a lock this process does not hold would let
    // another process mount the boot device at the same time).
    FactoryPartition partition;
    if (pisRebootNeeded == nullptr) {
        VLOG_ERR("Error parameter");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return UPDT_FACTORY_ERR_PARAM;
    }
    *pisRebootNeeded = 0;
    (void)UPDTFactoryUpdateNeeded();
    return 0;
}

bool UPDTFactorySpecialUpdateRequested() {
    if (!g_updtRun.isGroupUpdate) return false;
    const std::string tag = std::string(g_updtRun.szUpdateDir) + "/" + UPDT_FACTORY_TAG;
    return ::access(tag.c_str(), F_OK) == 0;
}

int UPDTFactorySpecialUpdate() {
    for (int attempt = 0; attempt < UPDT_FACTORY_ATTEMPTS; ++attempt) {
        FactoryPartition partition;
        bool ok = false;
        if (!partition.Take()) {
            VLOG_ERR("Failed to mount factory partition");
        } else {
            ok = UpdateFactorySet();
        }
        // Released after every attempt: no attempt starts with the partition still mounted.
        if (partition.Release() != 0) VLOG_ERR("Failed to unlock factory partition");
        if (ok) return 0;
        VLOG(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
    }
    VLOG_ERR("fail to specially upgrade factory partition");
    VLIBC_ERR_SET(ERR_EXEC_FAILED);
    return -1;
}
