// The hook dispatcher (row selection by build, hard and soft failures, statuses that travel as exit
// statuses, actions that crash), its two helpers, and the cluster prepare, disk information and
// page-table isolation actions, run inside the appliance testbed against stand-ins.
#include "updater/hooks/hook.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/proc.h"
#include "updater/hooks/hook_actions.h"
#include "updater/precheck/ccc.h"
#include "updater/tests/log_match.h"
#include "updater/tests/version_testbed.h"

namespace {

using version_test::InRoot;
using version_test::Logs;
using Lines = std::vector<std::string>;
using Calls = std::vector<std::vector<std::string>>;

// Marker files are how an action, which runs in a child process, tells the test that it ran. The
// path is seen from inside the appliance root, so Mark and MarksLeft both have to run there.
constexpr const char* kMarkDir = "/tmp/hooktest";

// Texts after "<source>:<line> " of the caught lines of one source, in order; every one must be at
// error priority.
Lines SourceLines(testbed::Appliance& app, std::string_view source) {
    Lines texts;
    const std::string head = std::string(source) + ":";
    for (const auto& l : app.Logs()) {
        // The colon in head belongs to the match: "updater_hook:" does not start an
        // "updater_hook_pre_lib:" line, so the lines of the two sources never mix.
        if (!l.text.starts_with(head)) continue;
        const auto space = l.text.find(' ');
        if (space == std::string::npos) continue;
        std::string rest = l.text.substr(space + 1);
        // The text after the first space is only a candidate. IsSourceLine checks the whole line
        // against the source and that text, and a line that does not fit is left out rather than
        // reported.
        if (!updater_test::IsSourceLine(l.text, source, rest)) continue;
        // A wrong priority marks the test as failed but the line is still collected, so the
        // caller's comparison also shows the complete list.
        EXPECT_EQ(l.priority, LOG_ERR) << l.text;
        texts.push_back(std::move(rest));
    }
    return texts;
}

Lines HookLines(testbed::Appliance& app) {
    return SourceLines(app, "updater_hook");
}
Lines PreLines(testbed::Appliance& app) {
    return SourceLines(app, "updater_hook_pre_lib");
}

// ---- Test actions: each leaves a marker file named after it, then ends as its name says ----

void Mark(int id) {
    const std::string path = std::string(kMarkDir) + "/" + std::to_string(id);
    // Opening with "w" makes an empty file or empties the old one, so an action that ran twice
    // leaves the same single marker as one that ran once.
    if (FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

// Each pair of arguments gives a separate function without parameters, which is what a row's
// action pointer can hold. The id and the result therefore have to be compile-time constants.
template <int Id, int Result>
int MarkReturn() {
    Mark(Id);
    // Written to the child's standard output: it must go nowhere, and nothing of the parent's.
    std::printf("action %d\n", Id);
    // The caller sees this value only after it has travelled as an exit status, which keeps the
    // low eight bits: 7 stays 7, -1 becomes 255 and 256 becomes 0.
    return Result;
}

// The marker is written before the process dies, so a test can tell an action that crashed from
// one that was never started.
template <int Id, int Signal>
int MarkDie() {
    Mark(Id);
    if constexpr (Signal == SIGABRT) std::abort();
    // The default action, even where a sanitizer catches the signal to report it.
    ::signal(Signal, SIG_DFL);
    ::raise(Signal);
    // Reached only if the signal did not end the process. The row would then count as a success,
    // and the cases that expect a "killed by signal" line would fail.
    return 0;
}

// Marker ids left in the marker folder, in increasing order (inside the root).
std::string MarksLeft() {
    std::string left;
    // Ids are kept to one digit so that the joined text is unambiguous: markers 1 and 3 give "13".
    // The order is that of the ids, not the order in which the actions ran. Id 9 is reserved for
    // NoteForeignExit.
    for (int id = 1; id <= 9; ++id) {
        if (::access((std::string(kMarkDir) + "/" + std::to_string(id)).c_str(), F_OK) == 0)
            left += std::to_string(id);
    }
    return left;
}

class HookTest : public version_test::ApplianceSuite {
  protected:
    // Runs once per suite, so the tests of a suite work on the same appliance and its files
    // outlive a single test. SetUp has to clear away what an earlier test wrote.
    static void SetUpTestSuite() { StartAppliance({}); }

    // Also called by hand at the start of each case in the table-driven tests below, so it has to
    // bring a used appliance back to the same starting point every time.
    void SetUp() override {
        version_test::ApplianceSuite::SetUp();
        // A skip or fatal failure in the base class only returns from the base SetUp, so it has to
        // be checked here before the appliance is touched.
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* path :
             {kMarkDir, "/etc.defaults/VERSION", "/etc.defaults/vexoinfo.conf", "/var/testbed",
              "/tmp/.ha.running", "/tmp/.ha.not.running", "/tmp/ha_role_active", "/tmp/ha",
              "/var/lib/ha", "/var/packages", "/usr/vexo", "/usr/local/bin/vexoha",
              "/usr/local/bin/crm_node", "/usr/bin/crm_node", "/var/run/corosync.pid",
              "/var/run/pacemaker.pid", "/tmp/.ha.conf"}) {
            App().Remove(path);
        }
        // The marker folder was removed with the rest, and Mark does not create it: without the
        // folder its fopen fails silently and no action would seem to have run.
        App().MkdirP(kMarkDir);
        // Logs are cleared last, so that lines caused by the preparation are not taken for lines
        // of the action under test.
        App().ClearLogs();
    }

    static void SetBuild(std::string_view build) {
        App().WriteFile("/etc.defaults/VERSION", "majorversion=\"7\"\nbuildnumber=\"" +
                                                     std::string(build) + "\"\n");
    }

    // The result of fn run inside the root.
    static int RunIn(const std::function<int()>& fn) {
        // The result comes back as text, not as an exit status, so a direct call keeps its sign:
        // an action that returns -1 is seen as -1 here, and as 255 only when the dispatcher runs
        // it.
        return std::stoi(InRoot(App(), [&fn] { return std::to_string(fn()); }));
    }
};

// ---- One row ----

struct RowCase {
    const char* name;
    std::optional<UPDT_HOOK> row;  // nullopt: a null row
    std::uint32_t build;
    // The value UPDTHookRun returns, after the action's own result has been cut to an exit status.
    int result;
    std::string marks;  // markers the action left
    // The complete list in order, so an extra line fails the case just as a missing one does.
    Lines logs;         // updater_hook lines
};

TEST_F(HookTest, RunSelectsRowsByBuildAndReportsFailures) {
    // A row runs when its version is 0 or not below the build, and only a non-zero version is
    // announced. The row 4294967295 against build 0 pins two things: the comparison is unsigned,
    // so the row runs, while the log prints the same bits as the signed number -1.
    const RowCase cases[] = {
        {"version 0 runs on any build, unannounced",
         UPDT_HOOK{0, MarkReturn<1, 0>, UPDT_HOOK_HARD}, 30000, 0, "1", {}},
        {"version equal to the build is announced",
         UPDT_HOOK{23722, MarkReturn<1, 0>, UPDT_HOOK_SOFT}, 23722, 0, "1",
         {"execute hook action for version: 23722"}},
        {"version above the build is announced",
         UPDT_HOOK{25000, MarkReturn<1, 0>, UPDT_HOOK_HARD}, 23723, 0, "1",
         {"execute hook action for version: 25000"}},
        {"version below the build is skipped",
         UPDT_HOOK{23722, MarkReturn<1, 7>, UPDT_HOOK_SOFT}, 23723, 0, "", {}},
        {"unsigned comparison: build 0 runs the highest row",
         UPDT_HOOK{4294967295u, MarkReturn<1, 0>, UPDT_HOOK_HARD}, 0, 0, "1",
         {"execute hook action for version: -1"}},
        {"failure of a version 0 row",
         UPDT_HOOK{0, MarkReturn<1, 7>, UPDT_HOOK_HARD}, 1, 7, "1",
         {"failed to execute action: 0"}},
        {"failure logs the row's version, not the status",
         UPDT_HOOK{25000, MarkReturn<1, 9>, UPDT_HOOK_HARD}, 25000, 9, "1",
         {"execute hook action for version: 25000", "failed to execute action: 25000"}},
        {"-1 arrives as 255", UPDT_HOOK{0, MarkReturn<1, -1>, UPDT_HOOK_HARD}, 0, 255, "1",
         {"failed to execute action: 0"}},
        {"256 arrives as 0", UPDT_HOOK{0, MarkReturn<1, 256>, UPDT_HOOK_HARD}, 0, 0, "1", {}},
        {"null row", std::nullopt, 0, -1, "", {"bad parameter"}},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share marker id 1, so the folder is emptied each time. Otherwise the skipped
        // row would seem to have run because of the case before it.
        App().Remove(kMarkDir);
        App().MkdirP(kMarkDir);
        App().ClearLogs();
        const std::string out = InRoot(App(), [&c] {
            // A missing row is passed as a null pointer, which has to give -1 and "bad parameter"
            // without running anything.
            const int r = UPDTHookRun(c.row ? &*c.row : nullptr, c.build);
            return std::to_string(r) + " " + MarksLeft();
        });
        // Result and markers are compared as one text: "255 1" for an action that returned -1, and
        // "0 " with a trailing space when the row was skipped.
        EXPECT_EQ(out, std::to_string(c.result) + " " + c.marks);
        EXPECT_EQ(HookLines(App()), c.logs) << Logs(App());
    }
}

// ---- Whole tables ----

struct TableCase {
    const char* name;
    std::vector<UPDT_HOOK> rows;  // the terminator is added
    // 1 runs the table as pre-hooks, where a failing hard row stops the run. 0 runs it as
    // post-hooks, where failures are logged and the next row follows.
    int isPre;
    std::optional<const char*> build;  // nullopt: no version file
    // The table's result: the status of the hard pre-hook that stopped it, or 0 when the table ran
    // to its end, even if soft rows or post-hooks failed on the way.
    int result;
    std::string marks;
    Lines logs;
};

constexpr auto kHard = UPDT_HOOK_HARD;
constexpr auto kSoft = UPDT_HOOK_SOFT;

TEST_F(HookTest, RunTableStopsAtTheFirstHardPreHookFailureOnly) {
    // A killed action counts as 128 plus the signal number: SIGKILL (9) gives 137 and SIGABRT (6)
    // gives 134. In the hard failure case row 2 returns 58, so the table returns 58, the markers
    // are "12" and rows 3 and 4 never start. The same kind of failure in a soft row or a post-hook
    // leaves the result at 0.
    const TableCase cases[] = {
        {"all succeed",
         {{0, MarkReturn<1, 0>, kHard}, {0, MarkReturn<2, 0>, kSoft}, {0, MarkReturn<3, 0>, kHard}},
         1, "30000", 0, "123", {}},
        {"hard failure stops the later rows",
         {{0, MarkReturn<1, 0>, kHard}, {0, MarkReturn<2, 58>, kHard}, {0, MarkReturn<3, 0>, kHard},
          {0, MarkReturn<4, 0>, kSoft}},
         1, "30000", 58, "12",
         {"failed to execute action: 0",
          "upgrade flow is interruptted by hard type pre-hook, err=58"}},
        {"soft failure passes",
         {{0, MarkReturn<1, 0>, kHard}, {23722, MarkReturn<2, -1>, kSoft},
          {0, MarkReturn<3, 0>, kHard}},
         1, "23722", 0, "123",
         {"execute hook action for version: 23722", "failed to execute action: 23722"}},
        {"256 counts as success", {{0, MarkReturn<1, 256>, kHard}, {0, MarkReturn<2, 0>, kHard}}, 1,
         "30000", 0, "12", {}},
        {"-1 gives 255", {{0, MarkReturn<1, -1>, kHard}, {0, MarkReturn<2, 0>, kHard}}, 1, "30000",
         255, "1",
         {"failed to execute action: 0",
          "upgrade flow is interruptted by hard type pre-hook, err=255"}},
        {"killed by SIGKILL is a failure",
         {{0, MarkDie<1, SIGKILL>, kHard}, {0, MarkReturn<2, 0>, kHard}}, 1, "30000", 128 + SIGKILL,
         "1",
         {"hook action killed by signal 9", "failed to execute action: 0",
          "upgrade flow is interruptted by hard type pre-hook, err=137"}},
        {"abort is a failure", {{0, MarkDie<1, SIGABRT>, kHard}, {0, MarkReturn<2, 0>, kHard}}, 1,
         "30000", 128 + SIGABRT, "1",
         {"hook action killed by signal 6", "failed to execute action: 0",
          "upgrade flow is interruptted by hard type pre-hook, err=134"}},
        {"crash of a soft row passes",
         {{0, MarkDie<1, SIGSEGV>, kSoft}, {0, MarkReturn<2, 0>, kHard}}, 1, "30000", 0, "12",
         {"hook action killed by signal 11", "failed to execute action: 0"}},
        {"build 23723: the 23722 row is skipped, the 25000 row runs",
         {{0, MarkReturn<1, 0>, kHard}, {23722, MarkReturn<2, 0>, kSoft},
          {25000, MarkReturn<3, 0>, kHard}},
         1, "23723", 0, "13", {"execute hook action for version: 25000"}},
        {"build 25001: only version 0 rows run",
         {{0, MarkReturn<1, 0>, kHard}, {23722, MarkReturn<2, 1>, kSoft},
          {25000, MarkReturn<3, 1>, kHard}, {0, MarkReturn<4, 0>, kHard}},
         1, "25001", 0, "14", {}},
        {"unreadable build counts as 0",
         {{23722, MarkReturn<1, 0>, kSoft}, {25000, MarkReturn<2, 0>, kHard}}, 1, std::nullopt, 0,
         "12",
         {"Failed to get buildnum from /etc.defaults/VERSION",
          "execute hook action for version: 23722", "execute hook action for version: 25000"}},
        {"post-hook failures are logged and passed",
         {{0, MarkReturn<1, 7>, kHard}, {23722, MarkReturn<2, -1>, kSoft},
          {0, MarkDie<3, SIGKILL>, kHard}, {0, MarkReturn<4, 0>, kHard}},
         0, "100", 0, "1234",
         {"failed to execute action: 0", "post-hook of version 0 failed, err=7",
          "execute hook action for version: 23722", "failed to execute action: 23722",
          "post-hook of version 23722 failed, err=255", "hook action killed by signal 9",
          "failed to execute action: 0", "post-hook of version 0 failed, err=137"}},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        App().Remove(kMarkDir);
        App().MkdirP(kMarkDir);
        // Removed for every case, since the case without a build needs the file to be missing and
        // would otherwise read the build of the case before it.
        App().Remove("/etc.defaults/VERSION");
        if (c.build) SetBuild(*c.build);
        App().ClearLogs();
        std::vector<UPDT_HOOK> table = c.rows;
        // The row with the null action ends the table. Version 0 cannot serve as the end mark,
        // because real rows use it to run on any build.
        table.push_back({0, nullptr, 0});
        const std::string out = InRoot(App(), [&c, &table] {
            // Both the table and the marker check run inside the root, as the actions write their
            // markers to a path within it.
            const int r = UPDTHookRunTable(table.data(), c.isPre);
            return std::to_string(r) + " " + MarksLeft();
        });
        // For the case "-1 gives 255" the text is "255 1": the status of the first row, and no
        // marker from the second.
        EXPECT_EQ(out, std::to_string(c.result) + " " + c.marks);
        EXPECT_EQ(HookLines(App()), c.logs) << Logs(App());
    }
}

// The children end without the parent's exit handlers and without writing the parent's buffered
// output a second time.
int g_bodyPid = 0;
// Exit handlers are inherited by a forked child. The pid tells the two apart: in the body's own
// process it equals g_bodyPid and nothing is marked, while in an action's child it differs and
// marker 9 appears.
void NoteForeignExit() {
    if (::getpid() != g_bodyPid) Mark(9);
}

TEST_F(HookTest, ActionChildrenSkipExitHandlersAndBufferedOutput) {
    // One row succeeds and one fails with 3, so both kinds of ending are covered. The failing row
    // is soft, which keeps the table's result at 0.
    const UPDT_HOOK table[] = {{0, MarkReturn<1, 0>, kHard}, {0, MarkReturn<2, 3>, kSoft},
                               {0, nullptr, 0}};
    // RunBody is used here because the test needs the captured standard output itself, not just a
    // returned text.
    const testbed::RunResult r = App().RunBody([&table] {
        // Has to be set before the first child starts, since each child compares its pid with the
        // copy it inherits.
        g_bodyPid = ::getpid();
        std::atexit(NoteForeignExit);
        std::printf("before the table;");  // still in the buffer when the children start
        const int result = UPDTHookRunTable(table, 1);
        std::printf("result %d;marks %s", result, MarksLeft().c_str());
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    // Exact equality covers two faults at once: a child that flushed the inherited buffer would
    // repeat "before the table;", and an action whose output was not discarded would add its
    // "action 1" text.
    EXPECT_EQ(r.out, "before the table;result 0;marks 12");
    EXPECT_FALSE(App().Exists(std::string(kMarkDir) + "/9"));
}

// A program started with SIGCHLD ignored still learns how its actions ended, and keeps its own
// SIGCHLD action afterwards.
TEST_F(HookTest, ActionStatusSurvivesAnIgnoredSigchld) {
    // The failing row comes second and is hard, so the table can return 7 only if the status of
    // each child was really collected: 0 for the first row, then 7.
    const UPDT_HOOK table[] = {{0, MarkReturn<1, 0>, kHard}, {0, MarkReturn<2, 7>, kHard},
                               {0, nullptr, 0}};
    const std::string out = InRoot(App(), [&table] {
        ::signal(SIGCHLD, SIG_IGN);
        // While SIGCHLD is ignored the system discards the status of ended children and a wait for
        // them fails with ECHILD. The dispatcher therefore has to change the action for the time
        // it waits.
        const int result = UPDTHookRunTable(table, 1);
        // A null new action only queries, so the check itself does not change what it looks at.
        struct sigaction after {};
        ::sigaction(SIGCHLD, nullptr, &after);
        return std::to_string(result) + " " + MarksLeft() +
               (after.sa_handler == SIG_IGN ? " ignored" : " changed");
    });
    EXPECT_EQ(out, "7 12 ignored");
}

// ---- Whole-stream read and bounded format ----

TEST_F(HookTest, ReadAllReturnsEveryByteAndATerminatingZero) {
    // The sizes sit on and around multiples of 1024, where a reader that works in blocks would
    // lose or repeat a byte, with the empty stream as the lower limit.
    for (const std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 3000u}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // The pattern repeats every 23 bytes, which does not divide 1024: byte 1024 is 'A' + 12 =
        // 'M', not 'A'. A block that was lost, repeated or put in the wrong place therefore
        // changes the content.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('A' + i % 23);
        App().WriteFile("/tmp/hooktest/stream", content);
        // Through a command's pipe, as the actions read.
        const std::string out = InRoot(App(), [size, &content] {
            // The command's arguments end with a null pointer, as for any variable argument list
            // that carries no count.
            FILE* pipe = VLIBCPopen("/bin/cat", "r", "/tmp/hooktest/stream", nullptr);
            if (pipe == nullptr) return std::string("no pipe");
            char* buf = nullptr;
            // The returned count includes the terminating zero, so an empty stream gives 1 and the
            // value 0 stays free to mean failure.
            const int n = UPDTHookReadAll(pipe, &buf);
            static_cast<void>(VLIBCPclose(pipe));
            std::string seen = std::to_string(n);
            if (buf != nullptr) {
                if (std::memcmp(buf, content.data(), size) != 0) seen += " content differs";
                if (buf[size] != '\0') seen += " no zero";
                // The buffer belongs to the caller once the call returns, and is released with
                // free.
                std::free(buf);
            }
            return seen;
        });
        // The text is the bare number when everything fits, for example "1025" for 1024 bytes. Any
        // remark appended above makes the comparison fail.
        EXPECT_EQ(out, std::to_string(size + 1));
    }
    EXPECT_TRUE(PreLines(App()).empty()) << Logs(App());
}

TEST_F(HookTest, ReadAllRefusesBadParameters) {
    const std::string out = InRoot(App(), [] {
        // A directory can be opened for reading, though reads from it fail. That is enough here,
        // because the calls must be refused on their parameters alone.
        FILE* f = std::fopen("/etc.defaults", "r");  // any open stream
        char other = 'x';
        // A pointer that already holds something is refused too. Overwriting it could lose the
        // caller's only reference to a buffer, so callers must start with null.
        char* taken = &other;
        char* fresh = nullptr;
        std::string seen = std::to_string(UPDTHookReadAll(nullptr, &fresh));
        seen += " " + std::to_string(UPDTHookReadAll(f, nullptr));
        seen += " " + std::to_string(UPDTHookReadAll(f, &taken));
        // Neither output pointer may be touched by a refused call, so the caller can still use or
        // free what it had.
        seen += taken == &other && fresh == nullptr ? " unchanged" : " changed";
        if (f != nullptr) std::fclose(f);
        return seen;
    });
    EXPECT_EQ(out, "0 0 0 unchanged");
    // Three equal lines, one for each refused call.
    EXPECT_EQ(PreLines(App()), Lines(3, "Bad parameters")) << Logs(App());
}

// A plain TEST without the fixture: the helper only works on memory, so no appliance is needed.
TEST(HookFormat, FitsBelow512Characters) {
    char buf[UPDT_HOOK_FORMAT_SIZE];
    const std::string t511(511, 'a');
    // 511 characters and the terminating zero use exactly 512 bytes, the longest text that fits.
    EXPECT_EQ(UPDTHookFormat(buf, sizeof buf, "%s", t511.c_str()), 511);
    EXPECT_EQ(std::string(buf), t511);
    // One character more would need 513 bytes. The result is -1 instead of the length snprintf
    // would report, and the buffer still holds a terminated text.
    EXPECT_EQ(UPDTHookFormat(buf, sizeof buf, "%s%c", t511.c_str(), 'b'), -1);
    EXPECT_EQ(std::string(buf), t511);  // cut to the capacity
    // 8 characters of "API_REQ ", 8 for the padded number and 3 for "--x" make 19.
    EXPECT_EQ(UPDTHookFormat(buf, sizeof buf, "API_REQ %8d--x", 42), 19);
    EXPECT_STREQ(buf, "API_REQ       42--x");
    // A larger size argument does not widen the capacity; a smaller one narrows it.
    char big[2048];
    const std::string t600(600, 'c');
    EXPECT_EQ(UPDTHookFormat(big, sizeof big, "%s", t600.c_str()), -1);
    // The array has room for all 600 characters, yet the text is cut at 511, the same limit as for
    // the smaller buffer.
    EXPECT_EQ(std::strlen(big), 511u);
    // Seven characters and the zero fill the 8 bytes. With eight characters, as in the next check,
    // the zero no longer fits and the result is -1.
    EXPECT_EQ(UPDTHookFormat(buf, 8, "%s", "1234567"), 7);
    EXPECT_EQ(UPDTHookFormat(buf, 8, "%s", "12345678"), -1);
}

}  // namespace

// ---- Virtual machine cluster prepare and rollback, peer disk information ----

namespace guest {

constexpr const char* kPrepare = "vexocccupgradeprepare.system";

// The defaults describe a cluster node outside any high-availability pair whose prepare succeeds,
// so each case names only what differs from that.
struct PrepareCase {
    const char* name;
    bool enabled = true;     // runccc = "yes"
    bool haRunning = false;  // high-availability cluster runs here
    bool haActive = false;   // and this node is its active node
    bool upgrading = false;  // the cluster is already in an incompatible upgrade
    bool tool = true;        // the prepare tool is installed
    int toolExit = 0;
    int result = 0;
    bool toolRuns = true;
    Lines preLogs = {};
};

}  // namespace guest

TEST_F(HookTest, GuestClusterPrepareMapsThePrepareResult) {
    using guest::PrepareCase;
    // The tool's answers map as 0 to 0, 2 to 56 and 3 to 58. Everything else gives 57, including
    // 1, 255 and a tool that is not installed. Three states return 0 without starting the tool: no
    // cluster, an upgrade already under way, and the passive node of a pair.
    const PrepareCase cases[] = {
        {.name = "not in a cluster", .enabled = false, .toolRuns = false},
        {.name = "prepared", .toolExit = 0, .result = 0},
        // The tool's own 1 is a failure, not the marker's "already upgrading".
        {.name = "prepare answered 1", .toolExit = 1, .result = 57},
        {.name = "guests still running", .toolExit = 2, .result = 56},
        {.name = "prepare failed", .toolExit = 3, .result = 58},
        {.name = "other answer", .toolExit = 4, .result = 57},
        {.name = "tool could not run", .toolExit = 255, .result = 57},
        {.name = "no prepare tool", .tool = false, .result = 57, .toolRuns = false},
        {.name = "already upgrading", .upgrading = true, .result = 0, .toolRuns = false},
        {.name = "passive node of the high-availability pair",
         .haRunning = true,
         .toolExit = 2,
         .result = 0,
         .toolRuns = false,
         .preLogs = {"Passvie node for VHA, skip guestara analyze"}},
        {.name = "active node of the high-availability pair",
         .haRunning = true,
         .haActive = true,
         .toolExit = 2,
         .result = 56},
    };
    for (const PrepareCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Test framework set-up runs once per test, not per case, so the state of the case before
        // is cleared here.
        SetUp();
        // SetUp does not name these files. The tool is among them, because the case without a
        // prepare tool must not find the one installed for an earlier case.
        for (const char* p : {UPDT_CCC_INFO_FILE, UPDT_CCC_UPGRADING_MARKER, UPDT_CCC_FORCE_MARKER,
                              UPDT_CCC_RECORD_OVERRIDE, UPDT_CCC_PREPARE_TOOL_SYSTEM})
            App().Remove(p);
        // Written directly instead of through SetBuild, because this action's input also includes
        // a small fix number.
        App().WriteFile("/etc.defaults/VERSION", "buildnumber=\"23526\"\nsmallfixnumber=\"9\"\n");
        if (c.enabled) App().WriteFile(UPDT_CCC_INFO_FILE, "runccc=\"yes\"\n");
        if (c.upgrading) App().WriteFile(UPDT_CCC_UPGRADING_MARKER, "");
        if (c.haRunning) App().WriteFile("/tmp/.ha.running", "");
        if (c.haActive) App().WriteFile("/tmp/ha_role_active", "");
        if (c.tool) {
            App().InstallStandin(guest::kPrepare, UPDT_CCC_PREPARE_TOOL_SYSTEM);
            App().SetStandinExit(guest::kPrepare, c.toolExit);
        }
        App().ClearLogs();
        EXPECT_EQ(RunIn(UPDTHookGuestClusterPrepare), c.result);
        // The result alone cannot show whether the tool was started, as 0 and 57 occur both with
        // and without a call, so the calls are counted too.
        EXPECT_EQ(App().StandinCalls(guest::kPrepare).size(), c.toolRuns ? 1u : 0u);
        EXPECT_EQ(PreLines(App()), c.preLogs) << Logs(App());
    }
}

TEST_F(HookTest, GuestClusterRollbackAsThePostHook) {
    struct Case {
        const char* name;
        bool enabled;
        bool tool;
        int toolExit;  // -1: the stand-in's default
        int result;    // of the post table: always 0
        Calls calls;
        Lines postLogs;
        Lines hookLogs;
    };
    // One call with one argument. Comparing the whole list also catches a second call or an extra
    // argument.
    const Calls rollback = {{"--zem-upgrade-prepare-rollback"}};
    // An installed tool that answers 3 is still a completed rollback to the action: nothing is
    // logged. Only a tool that cannot be started makes the action return -1, which the dispatcher
    // then reports as 255.
    const Case cases[] = {
        {"not in a cluster", false, true, -1, 0, {}, {}, {}},
        {"rolled back", true, true, -1, 0, rollback, {}, {}},
        {"rollback tool answered non-zero", true, true, 3, 0, rollback, {}, {}},
        {"no rollback tool",
         true,
         false,
         -1,
         0,
         {},
         {"Failed to rollback upgrade prepare, ret: -1"},
         {"failed to execute action: 0", "post-hook of version 0 failed, err=255"}},
    };
    // The row is hard on purpose: run as a post-hook, even a hard failure must leave the table's
    // result at 0.
    const UPDT_HOOK post[] = {{0, UPDTHookGuestClusterRollback, UPDT_HOOK_HARD}, {0, nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        App().Remove(UPDT_CCC_INFO_FILE);
        App().Remove(UPDT_CCC_TOOL);
        SetBuild("23723");
        if (c.enabled) App().WriteFile(UPDT_CCC_INFO_FILE, "runccc=\"yes\"\n");
        App().WriteFile(UPDT_CCC_UPGRADING_MARKER, "");
        if (c.tool) App().InstallStandin("vexoccctool", UPDT_CCC_TOOL);
        if (c.toolExit >= 0)
            App().SetStandinExit("vexoccctool.zem-upgrade-prepare-rollback", c.toolExit);
        App().ClearLogs();
        EXPECT_EQ(RunIn([&post] { return UPDTHookRunTable(post, 0); }), c.result);
        EXPECT_EQ(App().StandinCalls("vexoccctool"), c.calls);
        // The action and the dispatcher log under different sources, so each list is checked on
        // its own: the first shows -1 as the action returned it, the second shows 255.
        EXPECT_EQ(SourceLines(App(), "updater_hook_post_lib"), c.postLogs) << Logs(App());
        EXPECT_EQ(HookLines(App()), c.hookLogs) << Logs(App());
    }
}

TEST_F(HookTest, RemoteDiskInfoIsCopiedWhenTheClusterRuns) {
    struct Case {
        const char* name;
        bool running;
        bool source;
        bool copied;
        Lines logs;
    };
    for (const Case& c :
         {Case{"cluster not running", false, true, false, {}},
          Case{"copied", true, true, true, {}},
          Case{"nothing to copy", true, false, false, {"Failed to copy /tmp/ha/info_hd.remote"}}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        // SetUp removed this folder. It has to exist again so that a failed copy can only come
        // from the missing source file.
        App().MkdirP("/var/lib/ha");
        if (c.running) App().WriteFile("/tmp/.ha.running", "");
        if (c.source) App().WriteFile("/tmp/ha/info_hd.remote", "disk=\"sda\"\n");
        App().ClearLogs();
        // The action returns 0 in all three cases: a missing source file is logged but does not
        // hold up the upgrade.
        EXPECT_EQ(RunIn(UPDTHookHaRemoteDiskInfo), 0);
        EXPECT_EQ(App().Exists("/var/lib/ha/info_hd.remote"), c.copied);
        if (c.copied) {
            EXPECT_EQ(App().ReadFile("/var/lib/ha/info_hd.remote"), "disk=\"sda\"\n");
        }
        EXPECT_EQ(PreLines(App()), c.logs) << Logs(App());
    }
}

// ---- Page-table isolation sync ----

namespace kpti {

// The flag has to be a JSON boolean. One case below sends the text "true" in its place and expects
// the reply to be refused.
constexpr const char* kEnabledReply =
    R"({"data":{"enable_spectre_meltdown_mitigation":true},"success":true})";
constexpr const char* kDisabledReply =
    R"({"data":{"enable_spectre_meltdown_mitigation":false},"success":true})";
constexpr const char* kConfirmed = R"({"success":true})";
// The process id is padded to eight characters, so it always starts at offset 8 and the text after
// it stays in place. A test below relies on this to read the id back.
constexpr const char* kRequest =
    "API_REQ %8d--exec api=VEXO.Core.Hardware.SpectreMeltdown method=set version=1 "
    "enable_spectre_meltdown_mitigation=%s";

// The defaults make a synchronization that succeeds: active node, peer present, supported model,
// setting enabled and confirmed at once. A case therefore changes just the condition it is about.
struct Scene {
    bool running = true;
    bool active = true;
    bool singleNode = false;  // the cluster has no passive node
    bool supported = true;    // support_spectre_meltdown_mitigation = "yes"
    bool package = true;      // current cluster package layout
    std::optional<std::string> webapi = kEnabledReply;
    std::string remoteName = "nodeB\n";
    // A confirming text gives success and any other text is logged as "WebAPI failure". An empty
    // text still creates the file, which is reported as unreadable and not as a missing response.
    std::optional<std::string> answer = kConfirmed;  // what the peer writes back
    std::string delay = "0";                         // seconds before it does
};

// Builds the expected message independently of the action's own code. For pid 1234 and true it
// starts with "API_REQ     1234--exec" and ends with "mitigation=true".
std::string Request(int pid, bool enable) {
    char buf[512];
    std::snprintf(buf, sizeof buf, kRequest, pid, enable ? "true" : "false");
    return buf;
}

}  // namespace kpti

class KptiTest : public HookTest {
  protected:
    // Only adds files and never removes any, so it needs the clean state left by SetUp. A flag
    // that is false simply leaves its file missing.
    static void Apply(const kpti::Scene& s) {
        if (s.running) App().WriteFile("/tmp/.ha.running", "");
        if (s.active) App().WriteFile("/tmp/ha_role_active", "");
        // A cluster with a single configured host that is online. The action also looks at the
        // cluster daemons here, which Sync supplies through their pid files.
        if (s.singleNode) {
            App().WriteFile("/usr/vexo/etc/packages/Twinora/ha.conf", "host0=nodeA\n");
            App().WriteFile("/tmp/ha/ha_node_status", "nodeA:ONLINE\n");
            App().WriteFile("/tmp/.ha.hostname.original", "nodeA");
        }
        App().WriteFile("/etc.defaults/vexoinfo.conf",
                        s.supported ? "support_ha=\"yes\"\nsupport_spectre_meltdown_mitigation=\"yes\"\n"
                                    : "support_ha=\"yes\"\n");
        // This file is what tells the two layouts apart. The tools are then installed only under
        // the paths of the chosen layout, so an action that picked the wrong one would not find
        // them.
        if (s.package) App().WriteFile("/var/packages/Twinora/INFO", "package=\"Twinora\"\n");
        App().InstallStandin("generic", s.package ? "/usr/local/bin/vexoha"
                                                  : "/usr/vexo/vexoha/sbin/vexoha");
        App().SetStandinOutput("vexoha", s.remoteName);
        App().InstallStandin("crm_node", s.package ? "/usr/local/bin/crm_node" : "/usr/bin/crm_node");
        App().InstallStandin("vexowebapi", "/usr/vexo/bin/vexowebapi");
        if (s.webapi) App().SetStandinOutput("vexowebapi", *s.webapi);
        if (s.answer) App().WriteFile("/var/testbed/crm_node/answer", *s.answer);
        App().WriteFile("/var/testbed/crm_node/delay", s.delay);
        App().ClearLogs();
    }

    // Runs the action in the root: its result and the pid that named the answer file.
    static std::pair<int, int> Sync(bool withPassiveCheckDaemons) {
        const std::string out = InRoot(App(), [withPassiveCheckDaemons] {
            // The pid files have to name a live process, and the pid of the process that runs the
            // action is known only inside the root. They are therefore written here and not in
            // Apply.
            if (withPassiveCheckDaemons) {
                // The cluster daemons: this very process stands for both.
                const std::string pid = std::to_string(::getpid()) + "\n";
                if (!testbed::WriteWholeFile("/var/run/corosync.pid", pid) ||
                    !testbed::WriteWholeFile("/var/run/pacemaker.pid", pid))
                    return std::string("no pid files");
            }
            const int r = UPDTHookKptiSync();
            // The action was called directly in this process, so this is the same pid that it put
            // into the request and into the name of the answer file.
            return std::to_string(r) + " " + std::to_string(::getpid());
        });
        const auto space = out.find(' ');
        if (space == std::string::npos) {
            ADD_FAILURE() << out;
            return {-99, 0};
        }
        // The text "0 1234" becomes the pair 0 and 1234.
        return {std::stoi(out.substr(0, space)), std::stoi(out.substr(space + 1))};
    }
};

TEST_F(KptiTest, SyncDecidesAndSendsTheLocalSetting) {
    using kpti::Scene;
    const Calls webapiGet = {
        {"--exec", "api=VEXO.Core.Hardware.SpectreMeltdown", "method=get", "version=1"}};
    const Lines start = {"Start synchronizing KPTI setting"};
    const Lines retrieving = {"Start synchronizing KPTI setting", "Retrieving KPTI setting"};
    // The first list is taken by value and returned extended, so the shared beginnings stay
    // unchanged for the next case.
    auto with = [](Lines a, std::initializer_list<const char*> more) {
        for (const char* m : more) a.emplace_back(m);
        return a;
    };
    struct Case {
        const char* name;
        Scene scene;
        int result;
        Lines logs;  // "%P" stands for the answer file's process id
        bool webapiRuns;
        bool remoteNameAsked;
        std::optional<bool> requestSent;  // the enable flag of the request sent, if one was
    };
    // The cases follow the action's own steps: cluster state, peer, model support, local setting,
    // peer name, then the answer. Each step that ends the action must leave the later tools
    // uncalled, which the two flags and the optional request state. The first two cases end before
    // even the start line is logged.
    const Case cases[] = {
        {"cluster not running", Scene{.running = false}, 0, {}, false, false, std::nullopt},
        {"passive node", Scene{.active = false}, 0, {}, false, false, std::nullopt},
        {"no passive server",
         Scene{.singleNode = true},
         0,
         with(start, {"Cluster without passive server, skip synchronizing KPTI setting"}),
         false,
         false,
         std::nullopt},
        {"model without page-table isolation", Scene{.supported = false}, 0,
         with(start, {"Do not support KPTI"}), false, false, std::nullopt},
        {"web API gives no output", Scene{.webapi = std::nullopt}, -1,
         with(retrieving, {"Failed to read process output", "Failed to get local KPTI setting"}),
         true, false, std::nullopt},
        {"web API reply of the wrong form",
         Scene{.webapi = R"({"data":{"enable_spectre_meltdown_mitigation":"true"}})"}, -1,
         with(retrieving, {"Failed to check KPTI resposne", "Failed to get local KPTI setting"}),
         true, false, std::nullopt},
        {"web API reply not JSON", Scene{.webapi = "error\n"}, -1,
         with(retrieving, {"Failed to check KPTI resposne", "Failed to get local KPTI setting"}),
         true, false, std::nullopt},
        {"enabled, sent through the package layout's tools", Scene{}, 0,
         with(retrieving, {"KPTI setting: enabled", "Setting remote KPTI",
                           "Succeeded in synchronizing KPTI setting"}),
         true, true, true},
        {"disabled, sent through the older layout's tools",
         Scene{.package = false, .webapi = kpti::kDisabledReply}, 0,
         with(retrieving, {"KPTI setting: disabled", "Setting remote KPTI",
                           "Succeeded in synchronizing KPTI setting"}),
         true, true, false},
        {"peer name missing", Scene{.remoteName = "\n"}, -1,
         with(retrieving, {"KPTI setting: enabled", "Setting remote KPTI",
                           "Failed to get remote host name", "Failed to get remote hostname",
                           "Failed to set remote KPTI"}),
         true, true, std::nullopt},
        {"peer refused", Scene{.answer = R"({"success":false,"error":{"code":105}})"}, -1,
         with(retrieving,
              {"KPTI setting: enabled", "Setting remote KPTI",
               R"(WebAPI failure: {"success":false,"error":{"code":105}})",
               "Failed to set remote KPTI"}),
         true, true, true},
        {"empty answer file", Scene{.answer = ""}, -1,
         with(retrieving, {"KPTI setting: enabled", "Setting remote KPTI",
                           "Can't read remote response: /tmp/ha/ha.webapi.return.%P",
                           "Failed to set remote KPTI"}),
         true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Apply(c.scene);
        // Only the case without a passive server needs the daemons' pid files, so they are written
        // for that case alone.
        const auto [result, pid] = Sync(c.scene.singleNode);
        EXPECT_EQ(result, c.result);
        Lines want = c.logs;
        for (std::string& line : want) {
            // The pid is not known until the action has run, so the placeholder is filled in
            // afterwards, on a copy of the expected lines.
            if (const auto at = line.find("%P"); at != std::string::npos)
                line.replace(at, 2, std::to_string(pid));
        }
        EXPECT_EQ(PreLines(App()), want) << Logs(App());
        EXPECT_EQ(App().StandinCalls("vexowebapi"), c.webapiRuns ? webapiGet : Calls{});
        EXPECT_EQ(App().StandinCalls("vexoha"),
                  c.remoteNameAsked ? Calls{{"--remote-name"}} : Calls{});
        if (c.requestSent) {
            EXPECT_EQ(App().StandinCalls("crm_node"),
                      (Calls{{"--node", "nodeB", "--mesg", kpti::Request(pid, *c.requestSent)}}));
        } else {
            EXPECT_TRUE(App().StandinCalls("crm_node").empty());
        }
    }
}

// The peer's answer is looked for for about 10.25 s: an answer written 10 s after the request is
// found, one written after 10.5 s is not. The two run as tests of their own so that they wait side
// by side.
TEST_F(KptiTest, AnswerAfterTenSecondsIsFound) {
    Apply({.delay = "10.0"});
    // The quarter of a second between the answer and the end of the search is the margin this test
    // has on a slow machine.
    const auto [result, pid] = Sync(false);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(App().StandinCalls("crm_node"),
              (Calls{{"--node", "nodeB", "--mesg", kpti::Request(pid, true)}}));
    const Lines logs = PreLines(App());
    // Stops the test before back() is called on an empty list, which would be undefined.
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), "Succeeded in synchronizing KPTI setting") << Logs(App());
}

TEST_F(KptiTest, AnswerAfterTenAndAHalfSecondsIsNoResponseAndStopsThePreHooks) {
    Apply({.delay = "10.5"});
    SetBuild("23723");
    // Build 23723 is below 25000, so the first row runs and is announced. The second row would
    // leave marker 1 if the hard failure did not stop the table.
    const UPDT_HOOK pre[] = {{25000, UPDTHookKptiSync, UPDT_HOOK_HARD},
                             {0, MarkReturn<1, 0>, UPDT_HOOK_HARD},
                             {0, nullptr, 0}};
    const std::string out = InRoot(App(), [&pre] {
        // Measured with the steady clock, which adjustments of the system time do not move.
        const auto begin = std::chrono::steady_clock::now();
        const int r = UPDTHookRunTable(pre, 1);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - begin)
                            .count();
        // The limit lies slightly under the full 10.25 s, so that rounding does not fail the test
        // while giving up early still does.
        return std::to_string(r) + " " + MarksLeft() + " " + (ms >= 10200 ? "waited" : "early");
    });
    // The two spaces enclose the empty list of markers: the second row did not run. 255 is the
    // action's -1 after it has passed through the exit status.
    EXPECT_EQ(out, "255  waited");
    // The action ran in a child, whose pid the request carries.
    const Calls calls = App().StandinCalls("crm_node");
    ASSERT_EQ(calls.size(), 1u);
    // Both sizes are asserted before calls[0][3] is read, since indexing past the end would be
    // undefined.
    ASSERT_EQ(calls[0].size(), 4u);
    // "API_REQ " takes the first 8 characters and the padded pid the next 8; stoi skips the
    // leading blanks. Line by line, this is the only way to learn the pid here, as the action ran
    // in a child of the process that InRoot started.
    const int pid = std::stoi(calls[0][3].substr(8, 8));
    EXPECT_EQ(calls[0][3], kpti::Request(pid, true));
    const Lines logs = PreLines(App());
    ASSERT_GE(logs.size(), 2u) << Logs(App());
    EXPECT_EQ(logs[logs.size() - 2], "No response: /tmp/ha/ha.webapi.return." + std::to_string(pid));
    EXPECT_EQ(logs.back(), "Failed to set remote KPTI");
    EXPECT_EQ(HookLines(App()),
              (Lines{"execute hook action for version: 25000", "failed to execute action: 25000",
                     "upgrade flow is interruptted by hard type pre-hook, err=255"}));
}

// An answer that an earlier process of the same pid left behind is removed before the request goes
// out: only the peer's own answer counts (here a refusal written 0.3 s after the request).
TEST_F(KptiTest, LeftoverAnswerOfTheSamePidIsNotTheConfirmation) {
    const char* refusal = R"({"success":false,"error":{"code":105}})";
    // The delay makes sure that the leftover is the only answer present when the request goes out.
    // An action that accepted it would return 0 at once.
    Apply({.answer = refusal, .delay = "0.3"});
    const std::string out = InRoot(App(), [] {
        const std::string answer = "/tmp/ha/ha.webapi.return." + std::to_string(::getpid());
        // Written by the process that then calls the action, so the file name carries the matching
        // pid. The folder is created by root with mode 0755, which the action accepts; SetUp
        // removed the old one, so mkdir must succeed.
        if (::mkdir("/tmp/ha", 0755) != 0 || !testbed::WriteWholeFile(answer, kpti::kConfirmed))
            return std::string("no leftover");
        return std::to_string(UPDTHookKptiSync()) + " " + std::to_string(::getpid());
    });
    const auto space = out.find(' ');
    ASSERT_NE(space, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, space), "-1") << Logs(App());
    const Lines logs = PreLines(App());
    ASSERT_GE(logs.size(), 2u) << Logs(App());
    // The refusal is quoted in the log, which shows that it was the delayed answer that was read
    // and not the confirming leftover.
    EXPECT_EQ(logs[logs.size() - 2], std::string("WebAPI failure: ") + refusal);
    EXPECT_EQ(logs.back(), "Failed to set remote KPTI");
    // The leftover's text is gone from the file, and the peer's answer is still there after the
    // action has ended.
    EXPECT_EQ(App().ReadFile("/tmp/ha/ha.webapi.return." + out.substr(space + 1)), refusal);
}

// The answer is only looked for in a working directory that is root's alone: another one is
// refused before the request is sent (an answer planted there could pass for the peer's).
TEST_F(KptiTest, AnswerDirectoryNotRootsAloneIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;  // makes "/tmp/ha" at this host path
    };
    // Returns a function that makes the folder with the given owner and mode, so the cases can
    // state just these two values.
    const auto dir = [](uid_t owner, mode_t mode) {
        return [owner, mode](const std::string& path) {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
            ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
            // The mode is set separately because mkdir applies the umask, which could take away
            // the very write bits that the case is about.
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        };
    };
    // Each case breaks one condition: a real folder and not a link, owned by root, and not
    // writable for group or others. The sticky bit in 01777 does not make the folder acceptable.
    const Case cases[] = {
        {"link", [](const std::string& path) { ASSERT_EQ(::symlink("/etc", path.c_str()), 0); }},
        {"foreign owner", dir(1000, 0755)},
        {"world-writable", dir(0, 01777)},
        {"group-writable", dir(0, 0775)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The default scene would succeed, so the failure below can only come from the folder.
        Apply({});
        // The folder is made from outside the root, hence the translated path. The link's target
        // is still a path as seen inside the root.
        c.make(App().HostPath("/tmp/ha"));
        // An ASSERT inside make only returns from that function, so its failure has to be picked
        // up here before the action runs.
        if (HasFatalFailure()) return;
        const auto [result, pid] = Sync(false);
        EXPECT_EQ(result, -1);
        const Lines logs = PreLines(App());
        ASSERT_GE(logs.size(), 2u) << Logs(App());
        const std::string answer = "/tmp/ha/ha.webapi.return." + std::to_string(pid);
        EXPECT_EQ(logs[logs.size() - 2], "Can't open remote response file: " + answer);
        EXPECT_EQ(logs.back(), "Failed to set remote KPTI");
        // The refusal has to come before the request: otherwise the peer would change its setting
        // while this side reports a failure.
        EXPECT_TRUE(App().StandinCalls("crm_node").empty());
    }
}
