// Endings of the update run: the successful ending with its post-actions, the rollback of the boot
// partition from its backup, and the failed ending. Each ending returns the exit status of the
// program.
#pragma once

#include "updater/boot/boot_install.h"

// The working directory saved at the start of the update run, re-entered at its end. Owns the
// open descriptor.
class UPDTSavedDir {
  public:
    UPDTSavedDir() = default;
    UPDTSavedDir(const UPDTSavedDir&) = delete;
    UPDTSavedDir& operator=(const UPDTSavedDir&) = delete;
    ~UPDTSavedDir() { Close(); }

    // Opens the current directory, replacing a directory saved before: true on success.
    [[nodiscard]] bool Save();
    // Changes back into the saved directory and closes it: 0, or -1 when it cannot be entered
    // or has been removed since it was saved (it is closed all the same). A directory that is not
    // held is not re-entered: 0.
    [[nodiscard]] int Reenter();
    [[nodiscard]] bool IsHeld() const { return fd_ >= 0; }

  private:
    void Close();
    int fd_ = -1;
};

// State of one update run, handed from the stages to the endings.
struct UPDT_RUN_STATE {
    char stage = 'A';             // current letter of the progress record
    int result = 0;               // result code, the exit status of the run
    bool isFlashSkipped = false;  // the boot media stage was skipped
    bool isFinalS = false;        // -s: a successful run ends with "S"
    UPDTSavedDir savedDir;
    UPDT_BOOT_FILE bootTable[UPDT_BOOT_TABLE_ROWS] = {};  // working boot image table
};

// Fixed dump script of the database for running builds up to this one.
inline constexpr int UPDT_DUMP_MAX_BUILD = 5873;
inline constexpr const char* UPDT_DUMP_SCRIPT = "/tmp/.@DDPGDUMP.sh";
// Running build whose package services keep the upgrade's stop reason after a failed run.
inline constexpr const char* UPDT_REASON_RESET_BUILD = "7135";
inline constexpr const char* UPDT_STOP_REASON = "zem-upgrade";
// Configuration list of a service with the reasons for which it is held stopped.
inline constexpr int UPDT_SERVICE_CUSTOM_REASONS = 0x80;

inline constexpr const char* UPDT_SUCCESS_MESSAGE =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// Successful ending (entered with the stage letter "C" and result 0): post-actions, final
// progress, completion message, removal of the boot backup folder, re-entry of the saved
// directory. 0, or the failed ending's status when the saved directory cannot be re-entered.
[[nodiscard]] int UPDTRunSucceed(UPDT_RUN_STATE& st);
// Rollback of the boot partition from the backup (unless the boot media stage was skipped or this
// is a group update), then the failed ending with st.result.
[[nodiscard]] int UPDTRunRollback(UPDT_RUN_STATE& st);
// Failed ending: re-entry of the saved directory, stop-reason reset for the one build that needs
// it, failure line in the update log, root file system flush, progress with the negated code.
[[nodiscard]] int UPDTRunFail(UPDT_RUN_STATE& st);
