// Rehearses a release on one described appliance: builds the appliance of a profile in a
// throwaway root, puts the release folder in its update directory unchanged and runs what the
// upgrade service runs (the pre-check, the pre-update hooks, the update, the post-update hooks),
// then checks what a reboot would find.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "profile.h"
#include "report.h"

namespace rehearse {

struct RehearseOptions {
    std::string release;     // host folder of the unpacked release
    std::string updaterBin;  // unused by the rehearsal itself; the release carries its updater
    std::string standins;    // the testbed's stand-ins folder
    std::string workDir;     // scratch folder for this rehearsal's appliance images
    // The updater's fixed waits (the boot partition's settle wait, the pauses between
    // verification passes, the wait after a flash) pass at once instead of taking their time;
    // the steps' seconds then hold the work alone.
    bool answerSleeps = false;
};

// The plain rehearsal of PROFILE (SCENARIO null) or one of its fault scenarios. Never throws for
// what the release or the appliance does; failures of the rehearsal's own work (the appliance
// cannot be built) throw std::runtime_error.
[[nodiscard]] Rehearsal Rehearse(const Profile& profile, const Scenario* scenario,
                                 const RehearseOptions& options);

// Whether a system-log line says that something failed: a line at error priority (or above) whose
// message speaks of a failure or an error, other than the lines the updater logs at error priority
// on its passing path ("Reelvane INFO access failed", "CheckPackageSizeFullVolume, err=0").
[[nodiscard]] bool IsFailureLine(int priority, std::string_view text);

// Writes the sample release (what the demo and the tests rehearse) into the host folder DIR.
void WriteSampleRelease(const std::string& dir, const RehearseOptions& options);

}  // namespace rehearse
