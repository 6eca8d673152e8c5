// The cluster event script actions inside the appliance testbed: a sample event script is patched
// with the real /bin/cp and /bin/sed, the push and the trigger go to stand-ins, and the inserted
// branches are run by the shell against stand-in tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "updater/hooks/hook_actions.h"
#include "updater/hooks/hook_ais.h"
#include "updater/tests/log_match.h"
#include "updater/tests/version_testbed.h"

namespace {

using version_test::InRoot;
using version_test::Logs;
using Calls = std::vector<std::vector<std::string>>;
using namespace std::chrono_literals;

constexpr const char* kSource = "updater_hook_pre_lib";
// Folder of test tools put first on the event script's PATH.
constexpr const char* kTestBin = "/tmp/aisbin";
constexpr const char* kHaLog = "/var/log/ha.log";
constexpr const char* kPeerAddress = "169.254.1.2";

enum class Layout { Package, Legacy };

// The cluster package's event script as the testbed installs it.
std::string SampleScript() {
    const char* standins = std::getenv("TESTBED_STANDINS");
    return standins ? testbed::ReadWholeFile(std::string(standins) + "/handle_ais.sh") : "";
}

// The branch text as the sed insert command writes it: "\n" pairs become line ends.
std::string Unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The script with the branch inserted before the (first) line that is exactly the label line.
std::string InsertBefore(const std::string& script, std::string_view labelLine,
                         std::string_view text) {
    const std::string needle = "\n" + std::string(labelLine) + "\n";
    const auto at = script.find(needle);
    EXPECT_NE(at, std::string::npos) << labelLine;
    if (at == std::string::npos) return script;
    return script.substr(0, at + 1) + Unescape(text) + "\n" + script.substr(at + 1);
}

class AisTest : public version_test::ApplianceSuite {
  protected:
    static void SetUpTestSuite() { StartAppliance({}); }

    void SetUp() override {
        version_test::ApplianceSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Clear();
    }

    static void Clear() {
        for (const char* path : {"/tmp/.ha.running",
                                 "/tmp/.ha.not.running",
                                 "/tmp/ha_role_active",
                                 "/tmp/ha",
                                 "/tmp/.ha.conf",
                                 "/tmp/server.pat.size",
                                 "/var/packages",
                                 "/usr/vexo",
                                 "/var/lib/ha",
                                 "/var/testbed",
                                 kTestBin,
                                 kAisRsync,
                                 kAisCrmNode,
                                 kHaLog,
                                 "/etc.defaults/VERSION",
                                 "/run/test.pat",
                                 "/volume1/test.pat",
                                 "/user@example.com",
                                 "/upd@te_passv.pat",
                                 "/run/user@example.com",
                                 "/etc/vexo_victim.conf",
                                 "/etc/handle_ais.sh",
                                 "/etc/ha"}) {
            App().Remove(path);
        }
        App().ClearLogs();
    }

    // An active node of a running cluster with the given layout installed: cluster tool, event
    // script, rsync and crm_node.
    static void Scene(Layout layout, bool running = true, bool active = true) {
        if (running) App().WriteFile("/tmp/.ha.running", "");
        if (active) App().WriteFile("/tmp/ha_role_active", "");
        if (layout == Layout::Package) {
            App().WriteFile(UPDT_HA_PACKAGE_INFO, "package=\"Twinora\"\nversion=\"2.1.0-0600\"\n");
            App().InstallStandin("vexoha", kAisPackageTool);
            App().WriteFile(kAisPackageScript, SampleScript(), 0755);
        } else {
            App().InstallStandin("vexoha", kAisLegacyTool);
            App().WriteFile(kAisLegacyScript, SampleScript(), 0755);
        }
        App().MkdirP("/tmp/ha");
        App().InstallStandin("rsync", kAisRsync);
        App().InstallStandin("generic", kAisCrmNode);
    }

    static int Run(int (*action)()) {
        return std::stoi(InRoot(App(), [action] { return std::to_string(action()); }));
    }

    static int RunLayout(Layout layout) {
        return Run(layout == Layout::Package ? UPDTHookHaAisPackage : UPDTHookHaAisLegacy);
    }

    static std::vector<std::string> SourceLines() {
        std::vector<std::string> texts;
        for (const auto& l : App().Logs()) {
            const auto space = l.text.find(' ');
            if (space == std::string::npos) continue;
            std::string rest = l.text.substr(space + 1);
            if (!updater_test::IsSourceLine(l.text, kSource, rest)) continue;
            EXPECT_EQ(l.priority, LOG_ERR) << l.text;
            texts.push_back(rest);
        }
        return texts;
    }

    static Calls RsyncCalls() { return App().StandinCalls("rsync"); }

    static std::vector<std::string> ExpectedRsync(Layout layout, std::string_view address) {
        return {kAisRsyncPort, kAisRsyncFlags,
                layout == Layout::Package ? kAisPackagePassword : kAisLegacyPassword,
                kAisPatchedScript, "root@" + std::string(address) + "::vexoha_root"};
    }

    // Runs "sh -n" on the patched script inside the appliance.
    static bool SyntaxOk() {
        const testbed::RunResult r = App().Run({"/bin/sh", "-n", kAisPatchedScript});
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        return r.exitCode() == 0;
    }

    static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    static bool HasCall(const Calls& calls, const std::vector<std::string>& args) {
        for (const auto& c : calls)
            if (c == args) return true;
        return false;
    }

    // Tools of the branches: crm_node keeps a copy of the file a "-fIlE-:" message names,
    // vexoupgrade records its calls with the size file's content and ends with the next status of
    // /var/testbed/vexoupgrade.exits (one per line; 0 when none is left), sleep waits 10 ms.
    static void InstallBranchTools() {
        App().MkdirP(kTestBin);
        App().WriteFile(
            std::string(kTestBin) + "/crm_node",
            "#!/bin/sh\n"
            "echo \"$*\" >> /var/testbed/crm_node.args\n"
            "case \"$4\" in -fIlE-:*) cat \"${4#-fIlE-:}\" > /var/testbed/reply ;; esac\n",
            0755);
        App().WriteFile("/usr/vexo/bin/vexoupgrade",
                        "#!/bin/sh\n"
                        "echo \"$* size=$(cat /tmp/server.pat.size 2>/dev/null)\" >> "
                        "/var/testbed/vexoupgrade.calls\n"
                        "f=/var/testbed/vexoupgrade.exits\n"
                        "[ -s \"$f\" ] || exit 0\n"
                        "s=$(head -n 1 \"$f\"); sed -i 1d \"$f\"; exit \"$s\"\n",
                        0755);
        App().WriteFile(std::string(kTestBin) + "/sleep",
                        "#!/bin/sh\n"
                        "[ \"$*\" = 1 ] || echo \"$*\" >> /var/testbed/sleep.odd\n"
                        "exec /usr/bin/sleep 0.01\n",
                        0755);
        App().InstallStandin("generic", std::string(kTestBin) + "/stop");
        App().InstallStandin("generic", "/usr/vexo/bin/vexowebapi");
        App().InstallStandin("get_key_value", "/bin/get_key_value");
    }

    static testbed::RunOptions ScriptEnv(const char* haBin) {
        testbed::RunOptions ro;
        ro.env = {std::string("PATH=") + kTestBin + ":/usr/vexo/bin:/usr/bin:/bin",
                  std::string("HA_BIN=") + haBin, "REMOTE_HOST=vexo-a",
                  std::string("HA_LOG=") + kHaLog};
        ro.timeout = 20s;
        return ro;
    }

    // Patches the sample script with the action of the layout and installs the branches' tools.
    static void PatchFor(Layout layout) {
        Clear();
        Scene(layout);
        ASSERT_EQ(RunLayout(layout), 0) << Logs(App());
        // From here on the script runs as on the peer: a fresh record of the tools' calls.
        App().Remove("/var/testbed");
        App().ClearLogs();
        InstallBranchTools();
    }
};

// ---- Patching and pushing ---------------------------------------------------------------------

TEST_F(AisTest, PackageLayoutPatchesBothBranchesAndPushes) {
    Scene(Layout::Package);
    EXPECT_EQ(Run(UPDTHookHaAisPackage), 0) << Logs(App());
    EXPECT_TRUE(SourceLines().empty()) << Logs(App());

    const Calls want{{"--status"},
                     {"--remote-name"},
                     {"--remote-drbdip"},
                     {"--send-webapi-to-remote", "VEXO.Core.Upgrade", "status", "1"}};
    EXPECT_EQ(App().StandinCalls("vexoha"), want);
    EXPECT_EQ(RsyncCalls(), Calls{ExpectedRsync(Layout::Package, kPeerAddress)});
    EXPECT_TRUE(App().StandinCalls("crm_node").empty());

    // Each new branch stands right before the label it takes over; nothing else changed.
    std::string expected = SampleScript();
    expected = InsertBefore(expected, "    \"P_CHKREQ\")", kAisInsertCheckRequest);
    expected = InsertBefore(expected, "    \"START   \")", kAisInsertStart);
    EXPECT_EQ(App().ReadFile(kAisPatchedScript), expected);
    EXPECT_EQ(App().ReadFile(kAisPackageScript), SampleScript());
    EXPECT_TRUE(SyntaxOk());
}

TEST_F(AisTest, LegacyLayoutPatchesPushesAndTriggersThePeer) {
    Scene(Layout::Legacy);
    App().SetStandinOutput("vexoha.remote-name", "vexo-peer\n");
    EXPECT_EQ(Run(UPDTHookHaAisLegacy), 0) << Logs(App());
    EXPECT_TRUE(SourceLines().empty()) << Logs(App());

    const Calls want{{"--status"}, {"--remote-name"}, {"--remote-drbdip"}};
    EXPECT_EQ(App().StandinCalls("vexoha"), want);
    EXPECT_EQ(RsyncCalls(), Calls{ExpectedRsync(Layout::Legacy, kPeerAddress)});
    EXPECT_EQ(App().StandinCalls("crm_node"), (Calls{{"--node=vexo-peer", "--mesg=UPDT_PRE"}}));

    const std::string expected =
        InsertBefore(SampleScript(), "    \"STRUCT  \")", kAisInsertUpdtPre);
    EXPECT_EQ(App().ReadFile(kAisPatchedScript), expected);
    EXPECT_TRUE(SyntaxOk());
}

TEST_F(AisTest, PatchedScriptReplacesAnEarlierPatchedCopy) {
    Scene(Layout::Package);
    App().WriteFile(kAisPatchedScript, "stale\n");
    EXPECT_EQ(Run(UPDTHookHaAisPackage), 0) << Logs(App());
    EXPECT_EQ(Run(UPDTHookHaAisPackage), 0) << Logs(App());
    std::string expected = SampleScript();
    expected = InsertBefore(expected, "    \"P_CHKREQ\")", kAisInsertCheckRequest);
    expected = InsertBefore(expected, "    \"START   \")", kAisInsertStart);
    EXPECT_EQ(App().ReadFile(kAisPatchedScript), expected);
}

// The address is the tool's first line without its one line end; the lines after it are not
// used. (An rsync that keeps its arguments NUL-separated, since the record of the stand-ins is one
// line per call: a line end left in an argument would show.)
TEST_F(AisTest, AddressIsTheFirstLineWithoutItsLineEnd) {
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.9\nsecond line\n", "10.0.0.9"},
        {"10.0.0.9", "10.0.0.9"},
        {"10.0.0.9\n\n", "10.0.0.9"},
        {"peer-b.local\n", "peer-b.local"},
    };
    for (const auto& [output, address] : cases) {
        SCOPED_TRACE(output);
        Clear();
        Scene(Layout::Package);
        App().WriteFile(
            kAisRsync,
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > /var/testbed/rsync.args\n",
            0755);
        App().SetStandinOutput("vexoha.remote-drbdip", output);
        EXPECT_EQ(Run(UPDTHookHaAisPackage), 0) << Logs(App());
        std::string want;
        for (const std::string& a : ExpectedRsync(Layout::Package, address)) {
            want += a;
            want += '\0';
        }
        EXPECT_EQ(App().ReadFile("/var/testbed/rsync.args"), want);
    }
}

// The tool prints the address as a line: the push reaches the peer (an rsync that, like the real
// one, cannot resolve a host name holding a line end) with the patched script at its path.
TEST_F(AisTest, PushReachesThePeerWithTheToolsAddressLine) {
    for (Layout layout : {Layout::Package, Layout::Legacy}) {
        Clear();
        Scene(layout);
        App().SetStandinOutput("vexoha.remote-drbdip", "192.0.2.17\n");
        EXPECT_EQ(RunLayout(layout), 0) << Logs(App());
        EXPECT_TRUE(SourceLines().empty()) << Logs(App());
        EXPECT_EQ(RsyncCalls(), Calls{ExpectedRsync(layout, "192.0.2.17")});
        EXPECT_EQ(App().ReadFile(std::string("/var/testbed/rsync/vexoha_root") + kAisPatchedScript),
                  App().ReadFile(kAisPatchedScript));
    }
}

// ---- The working directory of the patched copy ------------------------------------------------

constexpr const char* kVictim = "/etc/vexo_victim.conf";
constexpr const char* kVictimText = "key=\"kept\"\n";

struct WorkDirCase {
    const char* name;
    // Makes "/tmp/ha" (host path given); a planted link inside it points at kVictim.
    std::function<void(const std::string&)> make;
};
void PrintTo(const WorkDirCase& c, std::ostream* os) {
    *os << c.name;
}

// A directory of this owner and mode holding a link "handle_ais.sh" to the victim file.
std::function<void(const std::string&)> DirWithLink(uid_t owner, mode_t mode) {
    return [owner, mode](const std::string& dir) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(::symlink(kVictim, (dir + "/handle_ais.sh").c_str()), 0);
        ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    };
}

// A link in place of the directory.
std::function<void(const std::string&)> LinkTo(const char* target) {
    return [target](const std::string& dir) { ASSERT_EQ(::symlink(target, dir.c_str()), 0); };
}

class AisWorkDir : public AisTest, public ::testing::WithParamInterface<WorkDirCase> {};

// A working directory that is not root's alone is refused before anything is copied: the copy
// counts as failed and the action fails; no file outside it is written.
TEST_P(AisWorkDir, UnsafeDirectoryFailsTheCopy) {
    const WorkDirCase& c = GetParam();
    Scene(Layout::Package);
    App().Remove("/tmp/ha");
    App().WriteFile(kVictim, kVictimText);
    c.make(App().HostPath("/tmp/ha"));
    if (HasFatalFailure()) return;

    EXPECT_EQ(Run(UPDTHookHaAisPackage), -1);
    EXPECT_EQ(SourceLines(),
              std::vector<std::string>{"Failed to recover file: /tmp/ha/handle_ais.sh"})
        << Logs(App());
    EXPECT_EQ(App().ReadFile(kVictim), kVictimText);
    EXPECT_FALSE(App().Exists("/etc/handle_ais.sh"));
    EXPECT_FALSE(App().Exists("/etc/ha"));
    EXPECT_TRUE(RsyncCalls().empty());
    const Calls want{{"--status"}, {"--remote-name"}, {"--remote-drbdip"}};
    EXPECT_EQ(App().StandinCalls("vexoha"), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AisWorkDir,
    ::testing::Values(WorkDirCase{"LinkToEtc", LinkTo("/etc")},
                      WorkDirCase{"DanglingLink", LinkTo("/etc/ha")},
                      WorkDirCase{"LinkToFile", LinkTo(kVictim)},
                      WorkDirCase{"ForeignOwner", DirWithLink(1000, 0755)},
                      WorkDirCase{"WorldWritable", DirWithLink(0, 0777)},
                      WorkDirCase{"WorldWritableSticky", DirWithLink(0, 01777)},
                      WorkDirCase{"GroupWritable", DirWithLink(0, 0775)},
                      WorkDirCase{"RegularFile",
                                  [](const std::string& dir) {
                                      ASSERT_TRUE(testbed::WriteWholeFile(dir, "x"));
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing working directory is made as root's own; a link that root itself left in its own
// directory is replaced, not written through.
TEST_F(AisTest, WorkDirIsMadeAndAnEarlierCopyReplaced) {
    Scene(Layout::Package);
    App().Remove("/tmp/ha");
    EXPECT_EQ(Run(UPDTHookHaAisPackage), 0) << Logs(App());
    struct stat st {};
    ASSERT_EQ(::lstat(App().HostPath("/tmp/ha").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u);
    EXPECT_EQ(RsyncCalls().size(), 1u);

    App().WriteFile(kVictim, kVictimText);
    App().Remove(kAisPatchedScript);
    ASSERT_EQ(::symlink(kVictim, App().HostPath(kAisPatchedScript).c_str()), 0);
    EXPECT_EQ(Run(UPDTHookHaAisPackage), 0) << Logs(App());
    EXPECT_EQ(App().ReadFile(kVictim), kVictimText);
    ASSERT_EQ(::lstat(App().HostPath(kAisPatchedScript).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

struct SkipCase {
    const char* name;
    Layout action;
    bool running;
    bool active;
    Layout installed;
};
void PrintTo(const SkipCase& c, std::ostream* os) {
    *os << c.name;
}

class AisSkip : public AisTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(AisSkip, ReturnsZeroWithoutRunningAnything) {
    const SkipCase& c = GetParam();
    Scene(c.installed, c.running, c.active);
    EXPECT_EQ(RunLayout(c.action), 0);
    EXPECT_TRUE(App().StandinCalls("vexoha").empty());
    EXPECT_TRUE(RsyncCalls().empty());
    EXPECT_TRUE(App().StandinCalls("crm_node").empty());
    EXPECT_FALSE(App().Exists(kAisPatchedScript));
    EXPECT_TRUE(SourceLines().empty()) << Logs(App());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AisSkip,
    ::testing::Values(
        SkipCase{"PackageNotRunning", Layout::Package, false, true, Layout::Package},
        SkipCase{"PackagePassiveNode", Layout::Package, true, false, Layout::Package},
        SkipCase{"PackageOnLegacyLayout", Layout::Package, true, true, Layout::Legacy},
        SkipCase{"LegacyNotRunning", Layout::Legacy, false, true, Layout::Legacy},
        SkipCase{"LegacyPassiveNode", Layout::Legacy, true, false, Layout::Legacy},
        SkipCase{"LegacyOnPackageLayout", Layout::Legacy, true, true, Layout::Package}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failures and their results ---------------------------------------------------------------

struct FailCase {
    const char* name;
    const char* option;  // vexoha option whose answer is set
    const char* output;
    int exitStatus;  // -1: the stand-in's own status
    int result;
    std::vector<std::string> logs;
    std::size_t toolCalls;  // vexoha calls made
};
void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.name;
}

class AisFail : public AisTest,
                public ::testing::WithParamInterface<std::tuple<Layout, FailCase>> {};

TEST_P(AisFail, StopsAtTheStep) {
    const auto& [layout, c] = GetParam();
    Scene(layout);
    App().SetStandinOutput(std::string("vexoha.") + c.option, c.output);
    if (c.exitStatus >= 0) App().SetStandinExit(std::string("vexoha.") + c.option, c.exitStatus);
    EXPECT_EQ(RunLayout(layout), c.result);
    EXPECT_EQ(SourceLines(), c.logs) << Logs(App());
    EXPECT_EQ(App().StandinCalls("vexoha").size(), c.toolCalls);
    EXPECT_FALSE(App().Exists(kAisPatchedScript));
    EXPECT_TRUE(RsyncCalls().empty());
    EXPECT_TRUE(App().StandinCalls("crm_node").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AisFail,
    ::testing::Combine(
        ::testing::Values(Layout::Package, Layout::Legacy),
        ::testing::Values(
            FailCase{"Degraded",
                     "status",
                     "degraded\n",
                     -1,
                     0,
                     {"HA is not healthy(degraded), skip run pre hook"},
                     1},
            FailCase{"StatusWordOnly",
                     "status",
                     "unknown",
                     -1,
                     0,
                     {"HA is not healthy(unknown), skip run pre hook"},
                     1},
            FailCase{"NoStatus", "status", "", -1, -1, {"Failed to get HA status"}, 1},
            FailCase{"StatusToolFails", "status", "", 1, -1, {"Failed to get HA status"}, 1},
            FailCase{
                "NoRemoteName", "remote-name", "", -1, -1, {"Failed to get remote host name"}, 2},
            FailCase{"BlankRemoteName",
                     "remote-name",
                     "  \n",
                     -1,
                     -1,
                     {"Failed to get remote host name"},
                     2},
            FailCase{
                "EmptyAddress", "remote-drbdip", "", -1, -1, {"Failed to get remote drbd ip"}, 3},
            FailCase{"AddressLineEndOnly",
                     "remote-drbdip",
                     "\n",
                     -1,
                     -1,
                     {"Failed to get remote drbd ip"},
                     3})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == Layout::Package ? "Package" : "Legacy") +
               std::get<1>(info.param).name;
    });

TEST_F(AisTest, FailedPushFailsBothActions) {
    for (Layout layout : {Layout::Package, Layout::Legacy}) {
        Clear();
        Scene(layout);
        App().SetStandinExit("rsync", 23);
        EXPECT_EQ(RunLayout(layout), -1);
        EXPECT_EQ(SourceLines(),
                  std::vector<std::string>{"Failed to sync the updated handle ais file to remote"});
        EXPECT_EQ(RsyncCalls(), Calls{ExpectedRsync(layout, kPeerAddress)});
        // The legacy trigger is not sent when the push failed.
        EXPECT_TRUE(App().StandinCalls("crm_node").empty());
    }
}

// Only a failure to run counts for the copy, the web API request and the trigger; a tool that
// ran and reported failure does not stop the action.
TEST_F(AisTest, ToolStatusesOtherThanRunFailuresAreNotChecked) {
    Scene(Layout::Package);
    App().SetStandinExit("vexoha.send-webapi-to-remote", 1);
    EXPECT_EQ(Run(UPDTHookHaAisPackage), 0) << Logs(App());
    EXPECT_EQ(RsyncCalls().size(), 1u);

    Clear();
    Scene(Layout::Legacy);
    App().SetStandinExit("crm_node", 1);
    EXPECT_EQ(Run(UPDTHookHaAisLegacy), 0) << Logs(App());
    EXPECT_EQ(App().StandinCalls("crm_node").size(), 1u);

    // A missing event script makes cp and sed fail with their own statuses; the push still runs
    // (here to a peer that takes whatever it is given).
    Clear();
    Scene(Layout::Legacy);
    App().InstallStandin("generic", kAisRsync);
    App().Remove(kAisLegacyScript);
    EXPECT_EQ(Run(UPDTHookHaAisLegacy), 0) << Logs(App());
    EXPECT_EQ(RsyncCalls().size(), 1u);
}

// ---- The inserted branches at work ------------------------------------------------------------

struct CheckCase {
    const char* name;
    const char* productVersion;
    const char* webapiReply;
    const char* checkExits;  // statuses of "vexoupgrade --check-pat", one per line
    char digit;
    bool imageKept;  // the image is left at its final place
    bool moved;      // the image was moved under /run/
    int checks;      // vexoupgrade --check-pat calls
    long size;       // content of the size file during the check
};
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class AisCheckBranch : public AisTest, public ::testing::WithParamInterface<CheckCase> {};

constexpr const char* kAllowed = "{\"data\":{\"allow_upgrade\":true},\"success\":true}\n";
constexpr const char* kRefused = "{\"data\":{\"allow_upgrade\":false},\"success\":true}\n";
constexpr const char* kNoSpace =
    "{\"data\":{\"allow_upgrade\":false,\"reason\":\"no enough volume space\"},\"success\":true}\n";

TEST_P(AisCheckBranch, RepliesWithTheResultDigit) {
    const CheckCase& c = GetParam();
    PatchFor(Layout::Package);
    if (HasFatalFailure()) return;
    App().WriteFile("/etc.defaults/VERSION",
                    std::string("productversion=\"") + c.productVersion + "\"\n");
    App().SetStandinOutput("vexowebapi", c.webapiReply);
    App().WriteFile("/var/testbed/vexoupgrade.exits", c.checkExits);
    App().WriteFile("/volume1/test.pat", std::string(1000, 'x'));
    char msg[64];
    std::snprintf(msg, sizeof msg, "P_CHKREQ%8d/volume1/test.pat\n", 4321);
    App().WriteFile("/tmp/ha/msg.chk", msg);

    const testbed::RunResult r = App().Run({"/bin/sh", kAisPatchedScript, "-fIlE-:/tmp/ha/msg.chk"},
                                           ScriptEnv(kAisPackageTool));
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    ASSERT_TRUE(WaitFor([] { return App().Exists("/var/testbed/crm_node.args"); }))
        << App().ReadFile(kHaLog);
    // The message file goes last; wait for the branch to finish.
    ASSERT_TRUE(WaitFor([] { return !App().Exists("/tmp/ha/msg.chk"); }));

    EXPECT_EQ(App().ReadFile("/var/testbed/reply"), std::string("P_CHKRES\n4321\n") + c.digit);
    const std::string args = App().ReadFile("/var/testbed/crm_node.args");
    EXPECT_TRUE(args.starts_with("--node vexo-a --mesg -fIlE-:/tmp/ha/.ha.patch.check.")) << args;
    const std::string replyPath =
        args.substr(args.find(":/tmp/") + 1, args.size() - 1 - args.find(":/tmp/") - 1);
    EXPECT_FALSE(App().Exists(replyPath)) << replyPath;
    EXPECT_FALSE(App().Exists("/tmp/server.pat.size"));

    const std::string log = App().ReadFile(kHaLog);
    EXPECT_NE(log.find("handle_ais: [check patch_new]\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("[check patch]"), std::string::npos) << log;
    EXPECT_EQ(log.find("check-pat failed: ") != std::string::npos, c.digit != '0') << log;

    const std::string image = c.moved ? "/run/test.pat" : "/volume1/test.pat";
    EXPECT_EQ(App().Exists(image), c.imageKept);
    if (c.moved) {
        EXPECT_FALSE(App().Exists("/volume1/test.pat"));
    }

    // Each check-pat call saw the size file of this product version.
    const std::string calls = App().Exists("/var/testbed/vexoupgrade.calls")
                                  ? App().ReadFile("/var/testbed/vexoupgrade.calls")
                                  : "";
    std::string want;
    for (int i = 0; i < c.checks; ++i)
        want += "--check-pat " + std::string(i == 0 ? "/volume1/test.pat" : "/run/test.pat") +
                " size=" + std::to_string(c.size) + "\n";
    EXPECT_EQ(calls, want);
    // The web API was asked for the upgrade status on each check.
    const Calls webapi = App().StandinCalls("vexowebapi");
    ASSERT_FALSE(webapi.empty());
    EXPECT_EQ(webapi.front(), (std::vector<std::string>{"--exec", "api=VEXO.Core.Upgrade",
                                                        "method=status", "version=1"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AisCheckBranch,
    ::testing::Values(
        CheckCase{"Allowed", "6.2.2", kAllowed, "", '0', true, false, 1, 1000},
        CheckCase{"AllowedHalfSize", "7.0", kAllowed, "", '0', true, false, 1, 500},
        CheckCase{"SecondCheckUnderRun", "7.0", kAllowed, "1\n0\n", '0', true, true, 2, 500},
        CheckCase{"NotAllowed", "7.0", kRefused, "", '1', false, true, 0, 500},
        CheckCase{"NoVolumeSpace", "7.0", kNoSpace, "", '2', false, true, 0, 500},
        CheckCase{"CheckPatFails", "6.2.2", kAllowed, "3\n4\n", '3', false, true, 2, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

struct StartCase {
    const char* name;
    const char* haVersion;
    const char* productVersion;
    bool hybrid;
    const char* image;  // image present before the message, nullptr: none
    bool patchOk;       // result of vexoupgrade --patch
    const char* finalCall;
    bool modified;  // the branch's own passive start
};
void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class AisStartBranch : public AisTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(AisStartBranch, StartsThePassiveUpdate) {
    const StartCase& c = GetParam();
    PatchFor(Layout::Package);
    if (HasFatalFailure()) return;
    App().WriteFile(UPDT_HA_PACKAGE_INFO, std::string("version=\"") + c.haVersion + "\"\n");
    App().WriteFile("/etc.defaults/VERSION",
                    std::string("productversion=\"") + c.productVersion + "\"\n");
    App().WriteFile("/tmp/.ha.conf", c.hybrid ? "is_hybrid=\"true\"\n" : "is_hybrid=\"false\"\n");
    App().WriteFile("/var/lib/ha/ha.upg", "role=\"active\"\nold=1\n");
    App().WriteFile("/var/lib/ha/upg.passive.constraint", "");
    if (c.image) App().WriteFile(c.image, "image");
    if (!c.patchOk) App().WriteFile("/var/testbed/vexoupgrade.exits", "1\n");

    const testbed::RunResult r =
        App().Run({"/bin/sh", kAisPatchedScript, "START      99"}, ScriptEnv(kAisPackageTool));
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    const std::vector<std::string> last{c.finalCall};
    ASSERT_TRUE(WaitFor([&last] { return HasCall(App().StandinCalls("vexoha"), last); }))
        << App().ReadFile(kHaLog);

    EXPECT_EQ(App().StandinCalls("stop"), (Calls{{"pkg-vexoha-upgrade-passive-prestart"}}));
    const std::string log = App().ReadFile(kHaLog);
    EXPECT_NE(log.find("handle_ais: [upg start for passive_zem]\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("[upg start]"), std::string::npos) << log;
    EXPECT_EQ(log.find("upgrade passive by modified ais") != std::string::npos, c.modified) << log;
    if (!c.modified) {
        EXPECT_EQ(App().ReadFile("/var/lib/ha/ha.upg"), "role=\"active\"\nold=1\n");
        return;
    }
    EXPECT_EQ(App().ReadFile("/var/lib/ha/ha.upg"), "role=\"passive\"\n");
    EXPECT_EQ(App().Exists("/var/lib/ha/upg.passive.constraint"),
              std::string_view(c.productVersion) != "6.2");
    if (c.image == nullptr) {
        const std::string patch = c.hybrid ? "/run/upd@te_passv.pat" : "/run/user@example.com";
        EXPECT_EQ(App().ReadFile("/var/testbed/vexoupgrade.calls"),
                  "--patch " + patch + " size=\n");
        EXPECT_EQ(log.find("fail to vexoupgrade --patch " + patch) != std::string::npos, !c.patchOk)
            << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AisStartBranch,
    ::testing::Values(StartCase{"NewPackage", "2.1.0-0557", "6.2", false, "/user@example.com", true,
                                "--upg-start-passive", false},
                      StartCase{"OldPackageImageInPlace", "2.0.0-0556", "6.2", false,
                                "/user@example.com", true, "--upg-start-passive", true},
                      StartCase{"OldPackageHybridImage", "2.0.0-0500", "6.1", true,
                                "/upd@te_passv.pat", true, "--upg-start-passive", true},
                      StartCase{"OldPackagePatchFails", "2.0.0-0500", "6.2", false, nullptr, false,
                                "--unbind-local", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AisTest, UpdtPreBranchWaitsForStandbyThenForOnline) {
    PatchFor(Layout::Legacy);
    if (HasFatalFailure()) return;
    App().SetStandinOutput("vexoha.local-name", "vexo-b\n");
    App().SetStandinOutput("vexoha.status", "healthy\nNode vexo-b: online\nOnline: [ vexo-a ]\n");

    const testbed::RunResult r =
        App().Run({"/bin/sh", kAisPatchedScript, "UPDT_PRE     7"}, ScriptEnv(kAisLegacyTool));
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    const std::string log = App().ReadFile(kHaLog);
    EXPECT_NE(log.find("handle_ais: [UPDT_PRE]\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("[struct]"), std::string::npos) << log;

    // Standby without an image: still waiting, the busy marker stays.
    App().SetStandinOutput("vexoha.status", "healthy\nNode vexo-b: standby\nOnline: [ vexo-a ]\n");
    App().WriteFile("/tmp/ha/ha_remote_busy", "");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(App().Exists("/tmp/ha/ha_remote_busy"));

    // Image in place: the loop clears the marker on its passes until this node is online.
    App().WriteFile("/upd@te_passv.pat", "image");
    ASSERT_TRUE(WaitFor([] { return !App().Exists("/tmp/ha/ha_remote_busy"); }));
    App().WriteFile("/tmp/ha/ha_remote_busy", "");
    ASSERT_TRUE(WaitFor([] { return !App().Exists("/tmp/ha/ha_remote_busy"); }));
    // An online check while this node is not listed online does not end the loop.
    const auto statusCalls = [] {
        std::size_t n = 0;
        for (const auto& call : App().StandinCalls("vexoha"))
            n += call == std::vector<std::string>{"--status"};
        return n;
    };
    const std::size_t before = statusCalls();
    ASSERT_TRUE(WaitFor([&] { return statusCalls() > before; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(App().ReadFile(kHaLog).find("online after"), std::string::npos);

    App().SetStandinOutput("vexoha.status", "healthy\nOnline: [ vexo-a vexo-b ]\n");
    ASSERT_TRUE(
        WaitFor([] { return App().ReadFile(kHaLog).find("online after") != std::string::npos; }));
    const std::string done = App().ReadFile(kHaLog);
    const auto at = done.find("vexoha: [UPDT_PRE] vexo-b online after ");
    ASSERT_NE(at, std::string::npos) << done;
    const int passes = std::stoi(done.substr(at + 39));
    EXPECT_GT(passes, 10);
    EXPECT_EQ(passes % 10, 0) << "the online check comes on every tenth pass";
    // Every wait is a one-second sleep.
    EXPECT_FALSE(App().Exists("/var/testbed/sleep.odd"))
        << App().ReadFile("/var/testbed/sleep.odd");
    EXPECT_TRUE(HasCall(App().StandinCalls("vexoha"), {"--local-name"}));
}

// A message of another type still reaches the script's own branch.
TEST_F(AisTest, OtherMessagesKeepTheirBranches) {
    PatchFor(Layout::Legacy);
    if (HasFatalFailure()) return;
    const testbed::RunResult r =
        App().Run({"/bin/sh", kAisPatchedScript, "STRUCT      5"}, ScriptEnv(kAisLegacyTool));
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(App().ReadFile(kHaLog), "handle_ais: [struct]\n");
}

}  // namespace
