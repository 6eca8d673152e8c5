// The sample appliance of an update run and the judgement of an appliance after a run that ended
// early (a fault, a kill, a power cut): which boot set it holds, what it lost, and whether the next
// run completes the update. The fault matrix and the power-loss engine share them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "fault_matrix.h"
#include "testbed/appliance.h"
#include "testbed/sas.h"
#include "testbed/trap.h"

namespace faultmatrix {

using Files = std::map<std::string, std::string>;

// The boot device the update installs to, as the program sees it.
inline constexpr const char* kInstallDevice = "/dev/vexoboot2";

// The sample appliance of a run, with the release unpacked. TUNE may change the appliance's
// options before it is made (a recorded device, for one).
struct Bench {
    RunKind run;
    std::unique_ptr<testbed::Appliance> app;
    std::unique_ptr<testbed::sas::Emulator> emu;
    Files oldSet, newSet;
    std::string archive;      // hda1.tgz as released
    bool unitRecord = false;  // the expansion units' update record is seeded and checked

    explicit Bench(RunKind r, const std::function<void(testbed::Options&)>& tune = {});

    // The update run, under TRAP when one is given.
    testbed::RunResult Update(testbed::Trap* trap);
    // The boot partition's files; *status gets the bits of the inspection.
    [[nodiscard]] Files BootPartition(int* status);
    // The progress record as "P:-21" (without its padding), "" when there is none.
    [[nodiscard]] std::string Progress() const;
    // The release's checksum file. Its lines sample each file at a random offset, so every
    // appliance's differs, and with it the boot partition's.
    [[nodiscard]] std::string ReleaseChecksum() const;
    // Makes this appliance the twin of another of the same run: the release's checksum file
    // RELEASE_CHECKSUM and the boot device content PUT_BOOT_IMAGE puts there; the recovery patch
    // and the old and new sets follow them.
    void Adopt(const std::string& releaseChecksum,
               const std::function<void(testbed::Appliance&)>& putBootImage);
    // The restoring run's misreading checksum tool stops misreading: it belongs to the run under
    // test, not to the checks and runs after it.
    void StopMisreading();

  private:
    // The recovery patch from the boot partition, the old and new sets, the archive, and the
    // restoring run's misreading checksum tool.
    void Settle();
};

// "old", "new" or "mix(...)" for the files (temporary ones aside), with "+temp" when temporary
// files are there and ",unverified" when the partition fails its checksum check.
struct BootState {
    std::string text;
    bool whole = false;  // exactly the old set or the new set
    bool isNew = false;  // exactly the new set
    bool torn = false;   // some file is neither its old nor its new content, or one is missing
    bool verifies = false;
};

[[nodiscard]] BootState Classify(const Files& now, int status, const Files& oldSet,
                                 const Files& newSet, bool newUnverified);
// The boot partition of B now, classified.
[[nodiscard]] BootState BootNow(Bench& b, int* status);

// Appends ITEM to the comma-separated LIST.
void Add(std::string& list, const std::string& item);

// What the run lost: the release archive, the backup while the partition does not verify, the
// recovery patch, the version records, the expansion unit's update records. "-" for nothing.
[[nodiscard]] std::string Lost(Bench& b, const BootState& boot, int status);

// The switch of the boot files: a rename onto the mounted boot partition, or a removal there, by
// the program itself. A cut there may leave a partition that is recognisably incomplete.
[[nodiscard]] bool IsSwitchCall(const testbed::WriteCall& c);

// The appliance after a run that ended early: its boot set ("old", "new", "mix(...)", with
// ",incomplete-at-switch" for a set the checksum file recognisably does not verify when
// MAY_BE_INCOMPLETE), what it lost, and the shortfalls ("" when none).
struct CutJudgement {
    BootState boot;
    std::string bootSet;
    std::string lost;
    std::string why;
};
[[nodiscard]] CutJudgement JudgeAfterCut(Bench& b, bool mayBeIncomplete);

// What a run of the update on the appliance as it is now did wrong ("" when it completed the
// update: exit 0, progress "R:0", the whole new set, nothing lost).
[[nodiscard]] std::string NextRun(Bench& b);

// For the processes of one test suite that share an expensive step: under the lock LOCK_FILE,
// calls MAKE (which writes RECORD) unless RECORD is newer than the updater ($UPDATER_BIN), the
// running program and every stand-in ($TESTBED_STANDINS). False, without calling MAKE, when the
// environment names none of them or the lock cannot be had.
[[nodiscard]] bool KeepFresh(const std::string& lockFile, const std::string& record,
                             const std::function<void()>& make);

// S with tabs and newlines turned into spaces (a TSV field).
[[nodiscard]] std::string CleanFields(std::string s);

}  // namespace faultmatrix
