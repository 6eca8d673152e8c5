// The report of a rehearsal: what each step of each rehearsed appliance did and what the checks
// found, written as report.json (everything) and report.html (one self-contained page to look
// at), and joined from the reports of shards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rehearse {

struct ProgressRecord {
    double at = 0;     // seconds since the step started
    std::string text;  // the record as read, trailing spaces dropped: "B:40:", "R:0:", "P:-66:"
};

struct LogEntry {
    int priority = 0;  // syslog priority (3 = error)
    std::string tag;
    std::string text;
    bool failure = false;  // a failure line (IsFailureLine of rehearsal.h)
};

// One command the rehearsal ran inside the appliance.
struct Step {
    std::string name;               // "precheck", "hook-pre", "update", "hook-post"
    std::vector<std::string> argv;  // as run inside the appliance
    bool ran = false;               // false: not run, an earlier step ended the sequence
    int exitStatus = -1;            // -1 when it ended by a signal or did not run
    int signal = 0;
    double seconds = 0;
    std::vector<ProgressRecord> progress;  // "/tmp/update.progress" each time it changed
    std::string verdict;                   // "/tmp/customized_reason" after the step ("" when none)
    std::string message;                   // "/tmp/update.message" after the step ("" when none)
    std::vector<LogEntry> log;             // system-log lines caught during the step
};

struct BootFile {
    std::string name;
    std::uint64_t bytes = 0;
    std::string md5;  // hex
};

struct BootPartition {
    std::string device;           // "/dev/vexoboot2"
    std::vector<BootFile> files;  // sorted by name
    bool verifies = false;        // every line of its checksum file matches
    std::string set;              // "old", "new" or "mixed"
};

// What an expansion unit received and runs.
struct UnitReport {
    std::string serial;
    std::string model;
    std::string firmwareBefore;
    std::string firmwareAfter;  // what it runs after a reset
    std::vector<std::string>
        commands;  // commands it received, one line each ("WRITE BUFFER mode 7 ...")
};

// One expectation or reboot check, judged.
struct Check {
    std::string what;  // "precheck informs", "boot partition verifies", ...
    bool held = false;
    std::string detail;  // what was found
};

// One appliance (a profile) rehearsed, plainly or with one fault scenario.
struct Rehearsal {
    std::string profile;      // profile name
    std::string profileFile;  // file name (without its folder)
    std::string scenario;     // "" for the plain rehearsal
    std::string description;
    std::string language;
    std::string expected;  // one line: what the profile expects
    std::string happened;  // one line: what happened
    bool held = false;     // every check held
    double seconds = 0;
    std::vector<Step> steps;  // in order: precheck, hook-pre, update, hook-post
    BootPartition bootBefore, bootAfter;
    std::vector<UnitReport> units;
    std::string versionAfter;    // "/etc.defaults/VERSION" after the update
    std::string stagedChecksum;  // the staged archive's checksum line ("" when none)
    std::vector<Check> checks;
};

struct Report {
    std::string release;                // the release folder as given
    std::string releaseVersion;         // "7.2-42661" from its VERSION
    std::string created;                // UTC time, "2026-12-15T22:40:00Z"
    std::string shard;                  // "2/4" for a shard, "" otherwise
    std::vector<Rehearsal> rehearsals;  // sorted by profile file, then scenario
    [[nodiscard]] bool AllHeld() const;
};

// report.json. WITH_TIMES false leaves out every duration, time and the creation time, so that
// two reports of the same work compare equal as text.
[[nodiscard]] std::string ToJson(const Report& report, bool withTimes = true);
// Reads a report.json back. Throws std::runtime_error naming what is wrong.
[[nodiscard]] Report FromJson(std::string_view json);
// Joins shard reports into one: the rehearsals of all, sorted; the release must be the same
// (std::runtime_error otherwise); "shard" empty.
[[nodiscard]] Report Merge(const std::vector<Report>& shards);
// report.html: one page with everything inline (styles, SVG); it loads nothing from outside.
[[nodiscard]] std::string ToHtml(const Report& report);

}  // namespace rehearse
