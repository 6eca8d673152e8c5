// Virtual machine cluster upgrade checks, preparation, rollback and the update run's cluster stage,
// against stand-ins of the virtual machine package's tools inside the testbed.
#include "updater/precheck/ccc.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updater/tests/log_match.h"
#include "updater/tests/version_testbed.h"

namespace {

using version_test::InRoot;
using version_test::Logs;
using Calls = std::vector<std::vector<std::string>>;

// Stand-in names (as recorded) of the package's tools.
constexpr const char* kTool = "vexoccctool";
constexpr const char* kPrepareSystem = "vexocccupgradeprepare.system";
constexpr const char* kPreparePackage = "vexocccupgradeprepare";
constexpr const char* kGuest = "vexocccguest";

// The running system's build against the built-in compatibility record (23527, 0).
enum class Version { Compatible, Incompatible, Unreadable };

// Everything a check reads: markers, running version, which tools exist and how they answer
// (-1: the stand-in's own default).
struct Scene {
    // The defaults describe an incompatible build with the cluster tool and the guest tool
    // installed, no prepare command and no marker. A test case therefore names just what differs
    // from that.
    Version version = Version::Incompatible;
    bool upgrading = false;
    // With this marker a compatible build takes the incompatible path, as the "forced" cases show.
    bool force = false;
    bool tool = true;
    bool prepareSystem = false;
    bool preparePackage = false;
    bool guest = true;
    // 0 is a real answer here, meaning the size could not be determined, and 255 stands for a
    // package too old to know the option. That is why "not set" has to be -1.
    int clusterSize = -1;
    // Answers used by the cases: 0 all machines stopped, 1 cluster unhealthy, 2 machines still
    // running, 255 option not known to the package. Another value, such as 7, is reported as an
    // unknown error.
    int allVmStop = -1;
    int prepareExit = -1;  // of whichever prepare command runs
    int guestExit = -1;
};

// Texts after "ccc:<line> " of the caught lines of this source, in order; every one must carry
// the given priority.
std::vector<std::string> CccLines(testbed::Appliance& app, int priority = LOG_ERR) {
    // The text up to the first space is the source and line prefix. Dropping it keeps the
    // expectations independent of the line numbers in the tested source.
    std::vector<std::string> texts;
    for (const auto& l : app.Logs()) {
        const auto space = l.text.find(' ');
        if (space == std::string::npos) continue;
        std::string rest = l.text.substr(space + 1);
        // Lines logged by other sources are passed over, so a test that cares about them has to
        // search the appliance's log itself.
        if (!updater_test::IsSourceLine(l.text, "ccc", rest)) continue;
        // This has to be EXPECT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one. A line with the wrong priority marks the test as
        // failed but is still returned for comparison.
        EXPECT_EQ(l.priority, priority) << l.text;
        texts.push_back(std::move(rest));
    }
    return texts;
}

// The tests share one appliance, so isolation rests on Clear: SetUp runs it before a test body,
// and table-driven tests run it again for each row, directly or through Apply. A new file that a
// test creates has to be added to Clear's list, or it leaks into the tests that follow.
class CccTest : public version_test::ApplianceSuite {
  protected:
    // gtest calls this once before the first test of the suite, not once per test.
    static void SetUpTestSuite() { StartAppliance({}); }

    void SetUp() override {
        version_test::ApplianceSuite::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be checked again here before the appliance is touched.
        if (IsSkipped() || HasFatalFailure()) return;
        Clear();
    }

    // Back to an appliance without cluster files, tools, stand-in records or cluster markers.
    static void Clear() {
        // The list covers the files that Apply and the tests create, as well as /var/testbed,
        // which holds the recorded calls. A row creates just a few of these paths, so Remove has
        // to accept one that does not exist.
        for (const char* path :
             {UPDT_CCC_INFO_FILE, UPDT_CCC_UPGRADING_MARKER, UPDT_CCC_FORCE_MARKER,
              UPDT_CCC_RECORD_OVERRIDE, UPDT_CCC_TOOL, UPDT_CCC_PREPARE_TOOL_SYSTEM,
              UPDT_CCC_PREPARE_TOOL_PACKAGE, UPDT_CCC_GUEST_TOOL, "/etc.defaults/VERSION",
              "/var/testbed", "/tmp/.ha.running", "/tmp/.ha.not.running"}) {
            App().Remove(path);
        }
        // The log is emptied last, so that whole-list comparisons of log lines begin with the
        // operation under test.
        App().ClearLogs();
    }

    static void WriteVersion(std::string_view text) {
        App().WriteFile("/etc.defaults/VERSION", text);
    }

    static void Apply(const Scene& s) {
        Clear();
        switch (s.version) {
            case Version::Compatible:
                // Equal to the record in both parts: build 23527 is not below 23527 and small-fix
                // 0 is not below 0, so this is the lowest version that counts as compatible.
                WriteVersion("buildnumber=\"23527\"\nsmallfixnumber=\"0\"\n");
                break;
            case Version::Incompatible:
                // One build below the record. The higher small-fix number, 9 against 0, must not
                // make up for it, because the build is compared first.
                WriteVersion("buildnumber=\"23526\"\nsmallfixnumber=\"9\"\n");
                break;
            case Version::Unreadable:
                // The file exists but has no build number, which exercises the failure to find the
                // key rather than the failure to open the file.
                WriteVersion("majorversion=\"7\"\n");
                break;
        }
        if (s.upgrading) App().WriteFile(UPDT_CCC_UPGRADING_MARKER, "");
        if (s.force) App().WriteFile(UPDT_CCC_FORCE_MARKER, "");
        if (s.tool) App().InstallStandin(kTool, UPDT_CCC_TOOL);
        if (s.prepareSystem) App().InstallStandin(kPrepareSystem, UPDT_CCC_PREPARE_TOOL_SYSTEM);
        if (s.preparePackage) App().InstallStandin(kPreparePackage, UPDT_CCC_PREPARE_TOOL_PACKAGE);
        if (s.guest) App().InstallStandin(kGuest, UPDT_CCC_GUEST_TOOL);
        // The test is for >= 0 and not > 0, so that a scene can make the tool answer 0.
        if (s.clusterSize >= 0) App().SetStandinExit("vexoccctool.cluster-size", s.clusterSize);
        if (s.allVmStop >= 0)
            App().SetStandinExit("vexoccctool.is-all-vm-stop-in-cluster", s.allVmStop);
        // The status is set for all three ways to prepare, because which of them runs depends on
        // the tools the scene installs.
        if (s.prepareExit >= 0) {
            App().SetStandinExit(kPrepareSystem, s.prepareExit);
            App().SetStandinExit(kPreparePackage, s.prepareExit);
            App().SetStandinExit("vexoccctool.zem-upgrade-prepare", s.prepareExit);
        }
        if (s.guestExit >= 0) App().SetStandinExit(kGuest, s.guestExit);
    }

    // Result of one operation run inside the root.
    static int RunIn(int (*op)()) {
        // InRoot hands back a string, so the operation's int travels as text. Negative results
        // such as -1 survive the round trip, and text that is not a number makes std::stoi throw.
        return std::stoi(InRoot(App(), [op] { return std::to_string(op()); }));
    }

    // Collects the recorded calls by tool. A tool that was not called gets no entry, so comparing
    // with an empty map proves that none of the four ran. Order is kept within one tool, but the
    // order between different tools is not visible in the result.
    static std::map<std::string, Calls> AllCalls() {
        std::map<std::string, Calls> all;
        for (const char* name : {kTool, kPrepareSystem, kPreparePackage, kGuest}) {
            Calls calls = App().StandinCalls(name);
            if (!calls.empty()) all[name] = std::move(calls);
        }
        return all;
    }
};

// One row for the checks and the preparation. In calls, {{}} means the tool ran once without
// arguments, while a tool that must not run is left out of the map.
struct CheckCase {
    const char* name;
    Scene setup;
    int result;
    std::vector<std::string> logs;       // ccc lines, in order
    std::map<std::string, Calls> calls;  // tool -> argument vectors, in order
};

// Compares result, log and calls without stopping at the first difference, so a failing row shows
// all three. CccLines is used with its default priority, which means that progress and success
// messages are expected at LOG_ERR too.
void ExpectCase(testbed::Appliance& app, const CheckCase& c, int result,
                const std::map<std::string, Calls>& calls) {
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(CccLines(app), c.logs) << Logs(app);
    EXPECT_EQ(calls, c.calls);
}

// Recorded argument vectors hold the arguments alone, without the program name.
const std::vector<std::string> kSize = {"--cluster-size"};
const std::vector<std::string> kAllStop = {"--is-all-vm-stop-in-cluster"};
const std::vector<std::string> kShutdown = {"-S"};

// ---- Compatibility decision ----

struct CompareCase {
    const char* name;
    const char* version;                // content of the running VERSION, nullptr: no file
    // An empty optional means no override file, so the built-in record applies.
    std::optional<const char*> record;  // content of the override file
    int result;
    std::vector<std::string> logs;  // exact ccc lines; a trailing '*' matches any rest
};

TEST_F(CccTest, CompareVersionDecidesByBuildThenSmallFix) {
    // Results are 0 for compatible, 2 for incompatible and 1 when the build cannot be read. An
    // override counts only if both of its numbers are present: with vernum 100 alone, build 23526
    // would pass, yet the result is 2 because the built-in 23527 still applies. In the negative
    // case, 5 against -1 gives 0; compared as unsigned, -1 would be a huge number and the result
    // 2.
    const CompareCase cases[] = {
        {"build below the default record",
         "buildnumber=\"23526\"\nsmallfixnumber=\"5\"\n",
         {},
         2,
         {}},
        {"build equal to the default record",
         "buildnumber=\"23527\"\nsmallfixnumber=\"0\"\n",
         {},
         0,
         {}},
        {"build above the default record",
         "buildnumber=\"30001\"\nsmallfixnumber=\"0\"\n",
         {},
         0,
         {}},
        {"override with only vernum keeps the default record",
         "buildnumber=\"23526\"\nsmallfixnumber=\"0\"\n",
         "vernum_compatible=100\n",
         2,
         {}},
        {"override with only critnum keeps the default record",
         "buildnumber=\"23527\"\nsmallfixnumber=\"0\"\n",
         "critnum_compatible=4\n",
         0,
         {}},
        {"override: small-fix below the critical number",
         "buildnumber=\"24000\"\nsmallfixnumber=\"2\"\n",
         "vernum_compatible=24000\ncritnum_compatible=3\n",
         2,
         {"use compatibility.record.overwrite.qc 24000:3"}},
        {"override: small-fix equal to the critical number",
         "buildnumber=\"24000\"\nsmallfixnumber=\"3\"\n",
         "vernum_compatible=24000\ncritnum_compatible=3\n",
         0,
         {"use compatibility.record.overwrite.qc 24000:3"}},
        {"override: running build below a raised record",
         "buildnumber=\"30000\"\nsmallfixnumber=\"9\"\n",
         "vernum_compatible=\"30001\"\ncritnum_compatible=\"0\"\n",
         2,
         {"use compatibility.record.overwrite.qc 30001:0"}},
        {"override: signed comparison with a negative record",
         "buildnumber=\"5\"\n",
         "vernum_compatible=-1\ncritnum_compatible=-1\n",
         0,
         {"Get smallfixnumber fail*", "use compatibility.record.overwrite.qc -1:-1"}},
        {"missing small-fix counts as 0",
         "buildnumber=\"23527\"\n",
         "vernum_compatible=23527\ncritnum_compatible=1\n",
         2,
         {"Get smallfixnumber fail[0x2000 *", "use compatibility.record.overwrite.qc 23527:1"}},
        {"no build number", "smallfixnumber=\"0\"\n", {}, 1, {"Get buildnumber fail[0x2000 *"}},
        {"no version file", nullptr, {}, 1, {"Get buildnumber fail[0x0900 *"}},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(c.name);
        Clear();
        // For nullptr nothing is written, and since Clear has removed the file, the operation
        // finds no VERSION at all.
        if (c.version != nullptr) WriteVersion(c.version);
        if (c.record) App().WriteFile(UPDT_CCC_RECORD_OVERRIDE, *c.record);
        EXPECT_EQ(RunIn(UPDTCccCompareVersion), c.result);
        const std::vector<std::string> lines = CccLines(App());
        // This must be ASSERT, because the loop below indexes c.logs by the position in lines.
        ASSERT_EQ(lines.size(), c.logs.size()) << Logs(App());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string_view want = c.logs[i];
            // The starred texts end in an error detail that is not fixed here. The line must begin
            // with the part before the star and close with a bracket: "Get buildnumber fail[0x2000
            // *" accepts any detail after the code, but not a different code.
            if (want.ends_with('*')) {
                EXPECT_TRUE(lines[i].starts_with(want.substr(0, want.size() - 1))) << lines[i];
                EXPECT_TRUE(lines[i].ends_with("]")) << lines[i];
            } else {
                EXPECT_EQ(lines[i], want);
            }
        }
    }
}

// ---- Cluster membership and the upgrade marker ----

TEST_F(CccTest, IsEnabledReadsRuncccCaseInsensitively) {
    struct Case {
        std::optional<const char*> info;
        int result;
    };
    // An absent file and an absent key both mean "not enabled" rather than an error. The value
    // "yes please" gives 0, which shows that the whole value is compared and not just its
    // beginning.
    for (const Case& c : {Case{{}, 0}, Case{"runccc=\"yes\"\n", 1}, Case{"runccc=YES\n", 1},
                          Case{"runccc=\"no\"\n", 0}, Case{"runha=\"yes\"\n", 0},
                          Case{"runccc=\"yes please\"\n", 0}}) {
        SCOPED_TRACE(c.info.value_or("(no file)"));
        Clear();
        if (c.info) App().WriteFile(UPDT_CCC_INFO_FILE, *c.info);
        EXPECT_EQ(RunIn(UPDTCccIsEnabled), c.result);
    }
    EXPECT_TRUE(CccLines(App()).empty()) << Logs(App());
}

TEST_F(CccTest, IsUpgradingNeedsARegularMarkerFile) {
    EXPECT_EQ(RunIn(UPDTCccIsUpgrading), 0);
    // A directory at the marker's path must not count as the marker, so a plain existence test
    // would not be enough in the tested code.
    App().MkdirP(UPDT_CCC_UPGRADING_MARKER);
    EXPECT_EQ(RunIn(UPDTCccIsUpgrading), 0);
    // The directory has to go first, because a file cannot be written at a path that a directory
    // occupies.
    App().Remove(UPDT_CCC_UPGRADING_MARKER);
    App().WriteFile(UPDT_CCC_UPGRADING_MARKER, "");
    EXPECT_EQ(RunIn(UPDTCccIsUpgrading), 1);
}

// A caller that runs with other effective ids gets root's for the file access and its own back.
TEST_F(CccTest, FileAccessRunsWithRootsEffectiveIds) {
    App().WriteFile(UPDT_CCC_INFO_FILE, "runccc=\"yes\"\n");
    const std::string out = InRoot(App(), [] {
        // Passing -1 leaves the real and saved ids at root, which is what lets the tested code
        // raise its effective ids again. The group is changed first: once the effective user is
        // not root, switching to an arbitrary group is refused.
        if (::setresgid(-1, 65534, -1) != 0 || ::setresuid(-1, 65534, -1) != 0)
            return std::string("setup");
        // The ids are read after the call, so the returned text shows both that the file was read
        // and that the caller's own ids were restored. If the preparation above fails, "setup" is
        // returned and cannot match.
        const int enabled = UPDTCccIsEnabled();
        return std::to_string(enabled) + " " + std::to_string(::geteuid()) + " " +
               std::to_string(::getegid());
    });
    EXPECT_EQ(out, "1 65534 65534");
    // Enter: group, then user. Leave: user to root, group back, user back.
    EXPECT_EQ(CccLines(App(), LOG_INFO),
              (std::vector<std::string>{
                  "WARNING: setresgid(-1, 0, -1)", "WARNING: setresuid(-1, 0, -1)",
                  "WARNING: setresuid(-1, 0, -1)", "WARNING: setresgid(-1, 65534, -1)",
                  "WARNING: setresuid(-1, 65534, -1)"}))
        << Logs(App());
}

TEST_F(CccTest, FailedIdChangeIsLoggedAndSkipsTheUserChange) {
    App().WriteFile(UPDT_CCC_INFO_FILE, "runccc=\"yes\"\n");
    const std::string out = InRoot(App(), [] {
        // Here the real and saved ids are given up as well, so there is no way back to root and
        // the tested code's first id change must fail.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            return std::string("setup");
        const int enabled = UPDTCccIsEnabled();
        return std::to_string(enabled) + " " + std::to_string(::geteuid());
    });
    // The settings file is readable by everyone, so the answer does not depend on the ids.
    EXPECT_EQ(out, "1 65534");
    // There is no setresuid line: after the failed group change the user change is not attempted,
    // and nothing is logged for restoring ids either.
    EXPECT_EQ(CccLines(App()),
              (std::vector<std::string>{"ERROR: setresgid(-1, 0, -1) [Operation not permitted]",
                                        "ERROR: ENTERCriticalSection"}))
        << Logs(App());
}

// Checks the appliance's whole log rather than the ccc lines alone, so a message from any source
// during the two calls fails the test.
TEST_F(CccTest, RootCallerChangesNoIds) {
    App().WriteFile(UPDT_CCC_INFO_FILE, "runccc=\"yes\"\n");
    App().WriteFile(UPDT_CCC_UPGRADING_MARKER, "");
    EXPECT_EQ(RunIn(UPDTCccIsEnabled), 1);
    EXPECT_EQ(RunIn(UPDTCccIsUpgrading), 1);
    EXPECT_TRUE(App().Logs().empty()) << Logs(App());
}

// ---- Hard check ----

TEST_F(CccTest, HardCheck) {
    const std::string kStart = "CCC host upgrade pre-hardchecking...";
    const std::string kIncompatible = "New version ZEM is INCOMPATIBLE";
    // The rows follow the order of decisions: upgrade marker, version or force marker, cluster
    // size, then whether all machines have stopped. Early rows set answers that would fail a later
    // step. "Already upgrading" has 3 members with machines running, which would give 2, but the
    // marker ends the check with 0 and no tool is called.
    const CheckCase cases[] = {
        {"already upgrading",
         {.upgrading = true, .clusterSize = 3, .allVmStop = 2},
         0,
         {kStart, "Cluster is already under incompatible upgrading during pre-hardcheck"},
         {}},
        {"compatible",
         {.version = Version::Compatible, .clusterSize = 3, .allVmStop = 2},
         0,
         {kStart},
         {}},
        {"version unreadable",
         {.version = Version::Unreadable},
         -1,
         {kStart, "Get buildnumber fail[0x2000 ", "Failed to check compatible version [1]"},
         {}},
        {"compatible but forced",
         {.version = Version::Compatible, .force = true},
         0,
         {kStart, kIncompatible},
         {{kTool, {kSize}}}},
        {"single host", {.clusterSize = 1}, 0, {kStart, kIncompatible}, {{kTool, {kSize}}}},
        {"package too old for the size",
         {.clusterSize = 255, .allVmStop = 2},
         0,
         {kStart, kIncompatible, "Old package version, skip check cluster size"},
         {{kTool, {kSize}}}},
        {"size unknown",
         {.clusterSize = 0},
         -1,
         {kStart, kIncompatible, "Failed to check cluster size"},
         {{kTool, {kSize}}}},
        {"members, all stopped",
         {.clusterSize = 3, .allVmStop = 0},
         0,
         {kStart, kIncompatible, "Cluster has 3 member, need to check all vm stop"},
         {{kTool, {kSize, kAllStop}}}},
        {"members, unhealthy",
         {.clusterSize = 3, .allVmStop = 1},
         1,
         {kStart, kIncompatible, "Cluster has 3 member, need to check all vm stop",
          "Cluster is not health during precheck"},
         {{kTool, {kSize, kAllStop}}}},
        {"members, machines running",
         {.clusterSize = 2, .allVmStop = 2},
         2,
         {kStart, kIncompatible, "Cluster has 2 member, need to check all vm stop",
          "Some vm are still running during precheck"},
         {{kTool, {kSize, kAllStop}}}},
        {"members, package too old for the stop check",
         {.clusterSize = 2, .allVmStop = 255},
         0,
         {kStart, kIncompatible, "Cluster has 2 member, need to check all vm stop",
          "Old package version, skip check all vm stop"},
         {{kTool, {kSize, kAllStop}}}},
        {"members, unknown stop answer",
         {.clusterSize = 2, .allVmStop = 7},
         -1,
         {kStart, kIncompatible, "Cluster has 2 member, need to check all vm stop",
          "Unknown error 7 during precheck vm stop"},
         {{kTool, {kSize, kAllStop}}}},
        {"no cluster tool", {.tool = false}, -1, {kStart, kIncompatible}, {}},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        Apply(c.setup);
        // The result is stored before AllCalls is asked. C++ does not fix the order in which
        // function arguments are evaluated, so with both calls in one argument list the records
        // could be read before the operation ran.
        const int result = RunIn(UPDTCccHardCheck);
        if (c.setup.version == Version::Unreadable) {
            // The error slot's line is the library's own; compare the rest.
            auto lines = CccLines(App());
            // The fixed count of three guards the access to lines[1] and also catches an extra
            // message.
            ASSERT_EQ(lines.size(), 3u) << Logs(App());
            EXPECT_TRUE(lines[1].starts_with(c.logs[1])) << lines[1];
            // Once its beginning has matched, the line is replaced by the expected text, so that a
            // single comparison covers the other two lines and their order.
            lines[1] = c.logs[1];
            EXPECT_EQ(lines, c.logs);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(AllCalls(), c.calls);
            continue;
        }
        ExpectCase(App(), c, result, AllCalls());
    }
}

// ---- Soft check ----

TEST_F(CccTest, SoftCheck) {
    const std::string kStart = "CCC host upgrade pre-softchecking...";
    // The soft check treats the size answers differently from the hard check: 255 gives -1 here
    // and 0 there, while 0 gives 1 here and -1 there. It does not ask whether machines have
    // stopped, so --cluster-size is the one call expected, and it logs no line about
    // incompatibility.
    const CheckCase cases[] = {
        {"already upgrading",
         {.upgrading = true, .clusterSize = 3},
         0,
         {kStart, "Cluster is already under incompatible upgrading during pre-softcheck"},
         {}},
        {"compatible", {.version = Version::Compatible, .clusterSize = 3}, 0, {kStart}, {}},
        {"compatible but forced",
         {.version = Version::Compatible, .force = true, .clusterSize = 3},
         1,
         {kStart, "Cluster has 3 member, need to softcheck"},
         {{kTool, {kSize}}}},
        {"single host", {.clusterSize = 1}, 0, {kStart}, {{kTool, {kSize}}}},
        {"package too old for the size",
         {.clusterSize = 255},
         -1,
         {kStart, "Old package version, skip softcheck cluster size"},
         {{kTool, {kSize}}}},
        {"size unknown",
         {.clusterSize = 0},
         1,
         {kStart, "Failed to softcheck cluster size"},
         {{kTool, {kSize}}}},
        {"members",
         {.clusterSize = 4},
         1,
         {kStart, "Cluster has 4 member, need to softcheck"},
         {{kTool, {kSize}}}},
        {"no cluster tool", {.tool = false}, -1, {kStart}, {}},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        Apply(c.setup);
        const int result = RunIn(UPDTCccSoftCheck);
        ExpectCase(App(), c, result, AllCalls());
    }
}

// Kept out of the table because the middle log line carries detail that is not fixed here. The
// test compares just the last of the three lines, which shows the 1 that the version comparison
// returned.
TEST_F(CccTest, SoftCheckWithUnreadableVersionIsAnError) {
    Apply({.version = Version::Unreadable});
    EXPECT_EQ(RunIn(UPDTCccSoftCheck), -1);
    const auto lines = CccLines(App());
    ASSERT_EQ(lines.size(), 3u) << Logs(App());
    EXPECT_EQ(lines[2], "Failed to check compatible version [1]");
    EXPECT_TRUE(AllCalls().empty());
}

// ---- Preparation ----

TEST_F(CccTest, UpgradePrepare) {
    const std::string kStart = "CCC host upgrade preparing...";
    const std::string kIncompatible = "New version ZEM is INCOMPATIBLE";
    const std::string kShutdownStart = "Start to shutdown guests before upgrading";
    const std::string kSuccess = "CCC upgrade prepare success";
    const std::string kFailed = "CCC upgrade prepare failed";
    const std::vector<std::string> kPrepareOpt = {"--zem-upgrade-prepare"};
    // Expected results: 0 when prepared or when nothing needs preparing, 1 when the marker is
    // already there, 4 when no prepare command is found, and otherwise the command's own status,
    // except that 1 becomes -1. The command is looked for as the system tool, then the package
    // tool, then the cluster tool with its prepare option. Guests are shut down on the compatible
    // and single-host paths, where neither the guest tool's answer nor its absence changes the 0.
    const CheckCase cases[] = {
        {"already upgrading",
         {.upgrading = true, .preparePackage = true},
         1,
         {kStart, "Cluster is already under incompatible upgrading..."},
         {}},
        {"compatible: guests shut down",
         {.version = Version::Compatible, .preparePackage = true},
         0,
         {kStart, "New version ZEM is compatible with current cluster", kShutdownStart},
         {{kGuest, {kShutdown}}}},
        {"compatible, guest tool answering 1",
         {.version = Version::Compatible, .guestExit = 1},
         0,
         {kStart, "New version ZEM is compatible with current cluster", kShutdownStart},
         {{kGuest, {kShutdown}}}},
        {"compatible, no guest tool",
         {.version = Version::Compatible, .guest = false},
         0,
         {kStart, "New version ZEM is compatible with current cluster", kShutdownStart,
          "Failed to exec /var/packages/Guestara/target/bin/vexocccguest, file not exist"},
         {}},
        {"single host: guests shut down, no prepare",
         {.preparePackage = true, .clusterSize = 1},
         0,
         {kStart, kIncompatible, "New version ZEM is incompatible but is in single host mode",
          kShutdownStart},
         {{kTool, {kSize}}, {kGuest, {kShutdown}}}},
        {"package too old for the size goes on to the prepare tool",
         {.preparePackage = true, .clusterSize = 255},
         0,
         {kStart, kIncompatible, "Old package version, skip check cluster size", kSuccess},
         {{kTool, {kSize}}, {kPreparePackage, {{}}}}},
        {"size unknown",
         {.preparePackage = true, .clusterSize = 0},
         -1,
         {kStart, kIncompatible, "Failed to check cluster size"},
         {{kTool, {kSize}}}},
        {"system prepare tool first",
         {.prepareSystem = true, .preparePackage = true, .clusterSize = 3},
         0,
         {kStart, kIncompatible, "Cluster has 3 member, need to do upgrade prepare", kSuccess},
         {{kTool, {kSize}}, {kPrepareSystem, {{}}}}},
        {"package prepare tool next",
         {.preparePackage = true, .clusterSize = 3},
         0,
         {kStart, kIncompatible, "Cluster has 3 member, need to do upgrade prepare", kSuccess},
         {{kTool, {kSize}}, {kPreparePackage, {{}}}}},
        {"cluster tool last",
         {.clusterSize = 3},
         0,
         {kStart, kIncompatible, "Cluster has 3 member, need to do upgrade prepare", kSuccess},
         {{kTool, {kSize, kPrepareOpt}}}},
        {"forced on a compatible build",
         {.version = Version::Compatible, .force = true, .clusterSize = 2},
         0,
         {kStart, kIncompatible, "Cluster has 2 member, need to do upgrade prepare", kSuccess},
         {{kTool, {kSize, kPrepareOpt}}}},
        {"no cluster tool: prepare tool without a size check",
         {.tool = false, .preparePackage = true},
         0,
         {kStart, kIncompatible, kSuccess},
         {{kPreparePackage, {{}}}}},
        {"no tool at all",
         {.tool = false},
         4,
         {kStart, kIncompatible, "Failed to find upgrade prepare binary", kFailed},
         {}},
        // The tool's own 1 is an error, kept apart from the marker's "already upgrading" (1).
        {"prepare tool answering 1",
         {.preparePackage = true, .clusterSize = 3, .prepareExit = 1},
         -1,
         {kStart, kIncompatible, "Cluster has 3 member, need to do upgrade prepare",
          "CCC upgrade prepare result[1]"},
         {{kTool, {kSize}}, {kPreparePackage, {{}}}}},
        {"prepare tool answering 2",
         {.preparePackage = true, .clusterSize = 3, .prepareExit = 2},
         2,
         {kStart, kIncompatible, "Cluster has 3 member, need to do upgrade prepare",
          "CCC upgrade prepare result[2]"},
         {{kTool, {kSize}}, {kPreparePackage, {{}}}}},
        {"prepare tool answering 3",
         {.preparePackage = true, .clusterSize = 3, .prepareExit = 3},
         3,
         {kStart, kIncompatible, "Cluster has 3 member, need to do upgrade prepare",
          "CCC upgrade prepare result[3]"},
         {{kTool, {kSize}}, {kPreparePackage, {{}}}}},
        {"cluster tool's prepare answering 9",
         {.clusterSize = 3, .prepareExit = 9},
         9,
         {kStart, kIncompatible, "Cluster has 3 member, need to do upgrade prepare",
          "CCC upgrade prepare result[9]"},
         {{kTool, {kSize, kPrepareOpt}}}},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        Apply(c.setup);
        const int result = RunIn(UPDTCccUpgradePrepare);
        ExpectCase(App(), c, result, AllCalls());
    }
}

TEST_F(CccTest, SuccessfulPrepareMakesTheNextPrepareANoOp) {
    Apply({.clusterSize = 3});
    EXPECT_EQ(RunIn(UPDTCccUpgradePrepare), 0);
    // The package's prepare left its marker; every later check reports success without tools.
    ASSERT_TRUE(App().Exists(UPDT_CCC_UPGRADING_MARKER));
    // Just the call records are dropped. The tools stay installed, so the empty result at the end
    // means they were not called, not that they could not be found.
    App().Remove("/var/testbed/calls");
    App().ClearLogs();
    // The marker gives 1 here, while both checks report it as 0. A caller therefore has to accept
    // 1 from the preparation as well as 0.
    EXPECT_EQ(RunIn(UPDTCccUpgradePrepare), 1);
    EXPECT_EQ(RunIn(UPDTCccHardCheck), 0);
    EXPECT_EQ(RunIn(UPDTCccSoftCheck), 0);
    EXPECT_TRUE(AllCalls().empty());
}

TEST_F(CccTest, PrepareToolThatDoesNotRunProperly) {
    struct Case {
        const char* name;
        const char* script;
        mode_t mode;
        int result;
        std::string log;
    };
    for (const Case& c : {
             // Killed by a signal: no exit status at all.
             Case{"killed", "#!/bin/sh\nkill -9 $$\n", 0755, 4, "CCC upgrade prepare failed"},
             // Present but not executable: the start fails with status 255.
             Case{"not executable", "#!/bin/sh\nexit 0\n", 0644, 255,
                  "CCC upgrade prepare result[255]"},
         }) {
        SCOPED_TRACE(c.name);
        // Without the cluster tool there is no size question and no fallback, so the script
        // written next, at the first place searched, is the one command that can run.
        Apply({.tool = false});
        App().WriteFile(UPDT_CCC_PREPARE_TOOL_SYSTEM, c.script, c.mode);
        EXPECT_EQ(RunIn(UPDTCccUpgradePrepare), c.result);
        const auto lines = CccLines(App());
        ASSERT_FALSE(lines.empty());
        // Only the final line is compared here, since the lines leading up to it are checked in
        // full by the UpgradePrepare table. A script without execute permission still counts as
        // found: it ends in 255, not in the "Failed to find" message.
        EXPECT_EQ(lines.back(), c.log) << Logs(App());
    }
}

TEST_F(CccTest, UnreadableVersionFailsThePrepare) {
    Apply({.version = Version::Unreadable, .clusterSize = 3});
    EXPECT_EQ(RunIn(UPDTCccUpgradePrepare), -1);
    const auto lines = CccLines(App());
    ASSERT_EQ(lines.size(), 3u) << Logs(App());
    // Unlike the two checks, the preparation logs this text without the comparison's result in
    // brackets. The cluster tool is installed and would answer 3, but it must not be asked once
    // the version is unreadable.
    EXPECT_EQ(lines[2], "Failed to check compatible version");
    EXPECT_TRUE(AllCalls().empty());
}

// ---- Rollback ----

TEST_F(CccTest, PrepareRollback) {
    const std::vector<std::string> kRollback = {"--zem-upgrade-prepare-rollback"};
    // The package's own rollback removes the marker.
    Apply({.upgrading = true});
    // The return value tells whether the rollback command ran to an exit status, not whether it
    // succeeded. The status itself shows up just in the log.
    EXPECT_EQ(RunIn(UPDTCccPrepareRollback), 0);
    EXPECT_FALSE(App().Exists(UPDT_CCC_UPGRADING_MARKER));
    EXPECT_EQ(CccLines(App()), std::vector<std::string>{"CCC upgrade prepare rollback result[0]"});
    EXPECT_EQ(App().StandinCalls(kTool), Calls{kRollback});

    // Whatever the tool answers, the rollback ran.
    Apply({});
    // A status of 6 is logged as result[6], and the operation still returns 0.
    App().SetStandinExit("vexoccctool.zem-upgrade-prepare-rollback", 6);
    EXPECT_EQ(RunIn(UPDTCccPrepareRollback), 0);
    EXPECT_EQ(CccLines(App()), std::vector<std::string>{"CCC upgrade prepare rollback result[6]"});

    // With no tool to run, the result is -1 and the log names the path that was tried.
    Apply({.tool = false});
    EXPECT_EQ(RunIn(UPDTCccPrepareRollback), -1);
    EXPECT_EQ(CccLines(App()),
              std::vector<std::string>{
                  "Failed to exec /var/packages/Guestara/target/bin/vexoccctool, file not exist"});

    Apply({.tool = false});
    // The script takes the cluster tool's path and kills itself, so the tool starts but leaves no
    // exit status. That gives -1 as well, told apart from the absent tool by its message.
    App().WriteFile(UPDT_CCC_TOOL, "#!/bin/sh\nkill -9 $$\n", 0755);
    EXPECT_EQ(RunIn(UPDTCccPrepareRollback), -1);
    EXPECT_EQ(CccLines(App()), std::vector<std::string>{"CCC upgrade prepare rollback failed"});
}

// ---- The update run's stage ----

TEST(CccResultMapping, PrepareResultsBecomeUpdateErrors) {
    // 1 maps to no error because it means the marker was already there. A prepare tool that itself
    // exits with 1 does not reach this case: the preparation turns it into -1, which maps to 57.
    // Results without an entry of their own, such as 9 and 255, also become 57.
    const std::pair<int, int> cases[] = {{0, 0},  {1, 0},   {2, 56}, {3, 58},
                                         {4, 57}, {-1, 57}, {9, 57}, {255, 57}};
    for (const auto& [prepare, error] : cases) {
        EXPECT_EQ(UPDTCccPrepareResultToError(prepare), error) << prepare;
    }
}

TEST_F(CccTest, UpdateRunStage) {
    struct Case {
        const char* name;
        Scene setup;
        bool enabled;
        bool haRunning;
        int result;
        bool prepared;  // the preparation ran (its first line was logged)
    };
    // A result of 0 can mean that the stage was skipped or that the preparation went well, so the
    // last column tells the two apart. The failing rows trace the whole chain: a tool status of 2
    // becomes 56, 3 becomes 58, and 1 or 5 becomes 57.
    const Case cases[] = {
        {"cluster not enabled", {.preparePackage = true, .prepareExit = 3}, false, false, 0, false},
        {"high-availability cluster running",
         {.preparePackage = true, .prepareExit = 3},
         true,
         true,
         0,
         false},
        {"compatible", {.version = Version::Compatible}, true, false, 0, true},
        {"already upgrading", {.upgrading = true}, true, false, 0, true},
        {"prepared", {.preparePackage = true, .clusterSize = 2}, true, false, 0, true},
        {"prepare answering 2",
         {.preparePackage = true, .clusterSize = 2, .prepareExit = 2},
         true,
         false,
         56,
         true},
        {"prepare answering 3",
         {.preparePackage = true, .clusterSize = 2, .prepareExit = 3},
         true,
         false,
         58,
         true},
        {"prepare answering 1",
         {.preparePackage = true, .clusterSize = 2, .prepareExit = 1},
         true,
         false,
         57,
         true},
        {"prepare answering 5",
         {.preparePackage = true, .clusterSize = 2, .prepareExit = 5},
         true,
         false,
         57,
         true},
        {"no prepare tool", {.tool = false}, true, false, 57, true},
        {"version unreadable", {.version = Version::Unreadable}, true, false, 57, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Apply(c.setup);
        // Written after Apply, whose Clear would otherwise delete both this file and the
        // high-availability marker.
        if (c.enabled) App().WriteFile(UPDT_CCC_INFO_FILE, "runccc=\"yes\"\n");
        if (c.haRunning) App().WriteFile("/tmp/.ha.running", "");
        EXPECT_EQ(RunIn(UPDTVmClusterStage), c.result);
        const auto lines = CccLines(App());
        // The empty test comes first because front() on an empty vector is undefined. Apply has
        // emptied the log, so the first line belongs to this run.
        EXPECT_EQ(!lines.empty() && lines.front() == "CCC host upgrade preparing...", c.prepared)
            << Logs(App());
        // Calls are checked here just for skipped runs; what the preparation calls when it does
        // run is covered by the UpgradePrepare table.
        if (!c.prepared) {
            EXPECT_TRUE(AllCalls().empty());
        }
        // This message comes from the updater source, not from ccc, so CccLines does not return it
        // and it needs a search of its own. It carries the mapped error, for example 56 for a tool
        // status of 2. On success the search is for "error = 0" and must find nothing.
        const auto failed = updater_test::FindSourceLogs(
            App(), "updater", "fail to analyze ccc, error = " + std::to_string(c.result));
        EXPECT_EQ(failed.size(), c.result != 0 ? 1u : 0u) << Logs(App());
        // The count check above does not stop the test, so the vector may be empty here even when
        // a line was expected.
        if (!failed.empty()) {
            EXPECT_EQ(failed.front().priority, LOG_ERR);
        }
    }
}

}  // namespace
