// `updater -k pre` and `updater -k post` through the real program inside the appliance: which rows
// of the tables run for a running build, a hard failure that stops the update, and a post-hook
// failure that does not change the exit status.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/appliance.h"
#include "updater/hooks/hook_ais.h"
#include "updater/precheck/ccc.h"
#include "updater/tests/log_match.h"
#include "updater/tests/planted.h"

namespace {

constexpr const char* kUpdater = "/usr/sbin/updater";
// A file of the system that a link planted for root points at.
constexpr const char* kVictim = "/etc/vexo_victim.conf";

// An installed appliance running the given build, with the updater and no cluster.
struct HookFixture {
    explicit HookFixture(const std::string& build) {
        app.InstallUpdater(kUpdater);
        app.MkdirP("/var/log");
        app.WriteFile("/etc.defaults/VERSION", "buildnumber=\"" + build + "\"\n");
        app.WriteFile("/etc.defaults/vexoinfo.conf", "unique=\"vexo_x86_tb\"\n");
    }
    // A virtual machine cluster runs here; its preparation answers prepareExit.
    void WithVmCluster(int prepareExit) {
        app.WriteFile(UPDT_CCC_INFO_FILE, "runccc=\"yes\"\n");
        app.InstallStandin("vexoccctool", UPDT_CCC_TOOL);
        app.InstallStandin("vexocccguest", UPDT_CCC_GUEST_TOOL);
        app.InstallStandin("vexocccupgradeprepare", UPDT_CCC_PREPARE_TOOL_PACKAGE);
        app.SetStandinExit("vexoccctool.cluster-size", 2);
        app.SetStandinExit("vexocccupgradeprepare", prepareExit);
    }
    // This node is the active node of a running cluster of the package layout: cluster tool (a
    // healthy cluster whose peer answers at 169.254.1.2), event script and rsync to the peer.
    void WithActiveHaNode() {
        app.WriteFile("/tmp/.ha.running", "");
        app.WriteFile("/tmp/ha_role_active", "");
        app.WriteFile("/var/packages/Twinora/INFO", "package=\"Twinora\"\n");
        app.InstallStandin("vexoha", kAisPackageTool);
        app.InstallStandin("vexoha", "/usr/local/bin/vexoha");
        app.InstallStandin("handle_ais.sh", kAisPackageScript);
        app.InstallStandin("rsync", kAisRsync);
    }
    testbed::RunResult Hook(const std::string& kind) { return app.Run({kUpdater, "-k", kind}); }
    bool Logged(const std::string& source, const std::string& text) {
        return !updater_test::FindSourceLogs(app, source, text).empty();
    }
    testbed::Appliance app;
};

// The rows bound to a build run up to that build: 23722 runs the vault re-keying and the
// page-table isolation sync, 23723 only the sync, 25001 neither; the rows of every build run
// always. The vault row fails here (the unit has no vault) and is soft: the exit status stays 0.
TEST(HookRun, RowsAreChosenByTheRunningBuild) {
    TESTBED_REQUIRE();
    struct Case {
        const char* build;
        bool vault, kpti;
    };
    const Case cases[] = {{"23722", true, true}, {"23723", false, true}, {"25001", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        HookFixture f(c.build);
        const testbed::RunResult r = f.Hook("pre");
        EXPECT_EQ(r.exitCode(), 0) << updater_test::DumpLogs(f.app);
        EXPECT_EQ(f.Logged("updater_hook", "execute hook action for version: 23722"), c.vault);
        EXPECT_EQ(f.Logged("updater_hook", "execute hook action for version: 25000"), c.kpti);
        EXPECT_EQ(f.Logged("updater_hook", "failed to execute action: 23722"), c.vault)
            << updater_test::DumpLogs(f.app);
        EXPECT_FALSE(
            f.Logged("updater_hook", "upgrade flow is interruptted by hard type pre-hook"));
    }
}

// The virtual machine cluster refuses the update: `-k pre` ends with the mapped status and the
// rows after the first never start. A prepare tool's own 1 is such a refusal too (not the
// "already upgrading" of the cluster's marker).
TEST(HookRun, HardFailureStopsThePreHooksWithItsStatus) {
    TESTBED_REQUIRE();
    const std::pair<int, int> cases[] = {{1, 57}, {2, 56}, {3, 58}, {5, 57}};
    for (const auto& [prepareExit, code] : cases) {
        SCOPED_TRACE(prepareExit);
        // A running build that the virtual machine cluster's new release is incompatible with.
        HookFixture f("7400");
        f.WithVmCluster(prepareExit);
        const testbed::RunResult r = f.Hook("pre");
        EXPECT_EQ(r.exitCode(), code) << updater_test::DumpLogs(f.app);
        EXPECT_TRUE(f.Logged(
            "updater_hook",
            "upgrade flow is interruptted by hard type pre-hook, err=" + std::to_string(code)));
        EXPECT_FALSE(f.Logged("updater_hook", "execute hook action for version: 23722"));
        EXPECT_FALSE(f.app.Exists("/tmp/update.progress")) << "no update ran";
    }
}

// A post-hook failure is logged and `-k post` still exits 0; without a cluster nothing fails.
TEST(HookRun, PostHookFailureExitsZero) {
    TESTBED_REQUIRE();
    HookFixture f("25001");
    f.app.WriteFile(UPDT_CCC_INFO_FILE, "runccc=\"yes\"\n");  // the cluster tool is missing
    testbed::RunResult r = f.Hook("post");
    EXPECT_EQ(r.exitCode(), 0) << updater_test::DumpLogs(f.app);
    EXPECT_TRUE(f.Logged("updater_hook", "post-hook of version 0 failed, err=255"))
        << updater_test::DumpLogs(f.app);
    EXPECT_TRUE(f.Logged("updater_hook_post_lib", "Failed to rollback upgrade prepare, ret: -1"));

    HookFixture quiet("25001");
    r = quiet.Hook("post");
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_FALSE(quiet.Logged("updater_hook", "post-hook of version 0 failed"));
}

// The cluster event script is patched and pushed to the peer at the replication address that the
// cluster tool prints as a line; the working directory is made as root's own and `-k pre` goes on.
TEST(HookRun, ClusterEventScriptReachesThePeer) {
    TESTBED_REQUIRE();
    HookFixture f("25001");
    f.WithActiveHaNode();
    const testbed::RunResult r = f.Hook("pre");
    EXPECT_EQ(r.exitCode(), 0) << updater_test::DumpLogs(f.app);
    EXPECT_EQ(f.app.StandinCalls("rsync"),
              (std::vector<std::vector<std::string>>{{"--port=874", "-ltsRcp", kAisPackagePassword,
                                                      kAisPatchedScript,
                                                      "root@169.254.1.2::vexoha_root"}}));
    const std::string pushed =
        f.app.ReadFile(std::string("/var/testbed/rsync/vexoha_root") + kAisPatchedScript);
    EXPECT_NE(pushed.find("log \"[check patch_new]\""), std::string::npos) << pushed;
    EXPECT_NE(pushed.find("log \"[upg start for passive_zem]\""), std::string::npos) << pushed;
    struct stat st {};
    ASSERT_EQ(::lstat(f.app.HostPath("/tmp/ha").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u);
    EXPECT_FALSE(
        f.Logged("updater_hook_pre_lib", "Failed to sync the updated handle ais file to remote"));
    EXPECT_FALSE(f.Logged("updater_hook", "upgrade flow is interruptted by hard type pre-hook"));
}

// A cluster working directory that is not root's alone (a link, another owner, writable by
// everyone) is refused before the event script is copied into it: the copy fails, `-k pre` stops
// with 255 before the rows after it, and the file that a planted link points at stays as it was.
TEST(HookRun, UnsafeClusterWorkDirStopsThePreHooks) {
    TESTBED_REQUIRE();
    const auto dirWithLink = [](uid_t owner, mode_t mode) {
        return [owner, mode](const std::string& dir) {
            ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
            ASSERT_EQ(::symlink(kVictim, (dir + "/handle_ais.sh").c_str()), 0);
            ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
            ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
        };
    };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;  // makes "/tmp/ha" at this host path
    };
    const Case cases[] = {
        {"link to /etc",
         [](const std::string& dir) { ASSERT_EQ(::symlink("/etc", dir.c_str()), 0); }},
        {"another owner", dirWithLink(1000, 0755)},
        {"world-writable", dirWithLink(0, 01777)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HookFixture f("25001");
        f.WithActiveHaNode();
        f.app.WriteFile(kVictim, "key=\"kept\"\n");
        c.make(f.app.HostPath("/tmp/ha"));
        if (testing::Test::HasFatalFailure()) return;
        const testbed::RunResult r = f.Hook("pre");
        EXPECT_EQ(r.exitCode(), 255) << updater_test::DumpLogs(f.app);
        EXPECT_TRUE(
            f.Logged("updater_hook_pre_lib", "Failed to recover file: /tmp/ha/handle_ais.sh"))
            << updater_test::DumpLogs(f.app);
        EXPECT_TRUE(f.Logged("updater_hook",
                             "upgrade flow is interruptted by hard type pre-hook, err=255"));
        EXPECT_EQ(f.app.ReadFile(kVictim), "key=\"kept\"\n");
        EXPECT_FALSE(f.app.Exists("/etc/handle_ais.sh"));
        EXPECT_TRUE(f.app.StandinCalls("rsync").empty());
        // The disk information row after it never ran.
        EXPECT_FALSE(f.Logged("updater_hook_pre_lib", "Failed to copy /tmp/ha/info_hd.remote"));
    }
}

// Answers of earlier processes are left in the cluster working directory, one for every pid the
// run can get: each confirms the setting. The action removes the one of its own pid before it
// sends the request, so it takes the peer's answer (a refusal, 0.5 s later) and `-k pre` fails.
TEST(HookRun, LeftoverKptiAnswerIsNotThePeersConfirmation) {
    TESTBED_REQUIRE();
    constexpr int kLeftovers = 400;
    constexpr const char* kConfirmed = R"({"success":true})";
    constexpr const char* kRefused = R"({"success":false,"error":{"code":105}})";
    HookFixture f("24000");
    f.WithActiveHaNode();
    f.app.SetStandinOutput("vexoha.status", "degraded\n");  // the event script rows pass
    f.app.WriteFile("/etc.defaults/vexoinfo.conf",
                    "support_ha=\"yes\"\nsupport_spectre_meltdown_mitigation=\"yes\"\n");
    f.app.InstallStandin("vexowebapi", "/usr/vexo/bin/vexowebapi");
    f.app.SetStandinOutput(
        "vexowebapi", R"({"data":{"enable_spectre_meltdown_mitigation":true},"success":true})");
    f.app.InstallStandin("crm_node", "/usr/local/bin/crm_node");
    f.app.WriteFile("/var/testbed/crm_node/answer", kRefused);
    f.app.WriteFile("/var/testbed/crm_node/delay", "0.5");

    // Pids of the appliance's namespace go up one by one from the last one handed out.
    const testbed::RunResult probe = f.app.Run({"/bin/sh", "-c", "echo $$"});
    const int last = std::stoi(probe.out);
    f.app.MkdirP("/tmp/ha");
    for (int pid = last + 1; pid <= last + kLeftovers; ++pid)
        f.app.WriteFile("/tmp/ha/ha.webapi.return." + std::to_string(pid), kConfirmed);

    const testbed::RunResult r = f.Hook("pre");
    EXPECT_EQ(r.exitCode(), 255) << updater_test::DumpLogs(f.app);
    EXPECT_TRUE(f.Logged("updater_hook_pre_lib", std::string("WebAPI failure: ") + kRefused))
        << updater_test::DumpLogs(f.app);
    EXPECT_TRUE(f.Logged("updater_hook_pre_lib", "Failed to set remote KPTI"));
    EXPECT_TRUE(
        f.Logged("updater_hook", "upgrade flow is interruptted by hard type pre-hook, err=255"));

    const auto calls = f.app.StandinCalls("crm_node");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 4u);
    const int pid = std::stoi(calls[0][3].substr(8, 8));
    ASSERT_GT(pid, last);
    ASSERT_LE(pid, last + kLeftovers) << "the action's pid had no leftover answer";
    EXPECT_EQ(f.app.ReadFile("/tmp/ha/ha.webapi.return." + std::to_string(pid)), kRefused);
    const int other = pid == last + kLeftovers ? last + 1 : last + kLeftovers;
    EXPECT_EQ(f.app.ReadFile("/tmp/ha/ha.webapi.return." + std::to_string(other)), kConfirmed);
}

// Host pids of the children of the host process PARENT.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the command may hold blanks, the last ')' ends it.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
    }
    return children;
}

// An action killed by a signal is a failure: the page-table isolation sync of an active cluster
// node, killed while it waits for the peer's answer, ends `-k pre` with 128 + 9.
TEST(HookRun, ActionKilledBySignalFailsThePreHooks) {
    TESTBED_REQUIRE();
    HookFixture f("24000");
    f.app.WriteFile("/tmp/.ha.running", "");
    f.app.WriteFile("/tmp/ha_role_active", "");
    f.app.WriteFile("/etc.defaults/vexoinfo.conf",
                    "support_ha=\"yes\"\nsupport_spectre_meltdown_mitigation=\"yes\"\n");
    f.app.WriteFile("/var/packages/Twinora/INFO", "package=\"Twinora\"\n");
    f.app.InstallStandin("vexoha", "/var/packages/Twinora/target/sbin/vexoha");
    f.app.InstallStandin("vexoha", "/usr/local/bin/vexoha");
    f.app.SetStandinOutput("vexoha.status", "degraded\n");  // the event script rows pass
    f.app.InstallStandin("vexowebapi", "/usr/vexo/bin/vexowebapi");
    f.app.SetStandinOutput(
        "vexowebapi", R"({"data":{"enable_spectre_meltdown_mitigation":true},"success":true})");
    f.app.InstallStandin("crm_node", "/usr/local/bin/crm_node");  // the peer never answers

    testbed::Process p = f.app.Start({kUpdater, "-k", "pre"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!f.Logged("updater_hook_pre_lib", "Setting remote KPTI") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(f.Logged("updater_hook_pre_lib", "Setting remote KPTI"))
        << updater_test::DumpLogs(f.app);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // polling for the answer now
    const std::vector<pid_t> children = ChildrenOf(p.pid());
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(::kill(children.front(), SIGKILL), 0);

    const testbed::RunResult r = p.Wait();
    EXPECT_EQ(r.exitCode(), 137) << updater_test::DumpLogs(f.app);
    EXPECT_TRUE(f.Logged("updater_hook", "hook action killed by signal 9"))
        << updater_test::DumpLogs(f.app);
    EXPECT_TRUE(
        f.Logged("updater_hook", "upgrade flow is interruptted by hard type pre-hook, err=137"));
}

// ---- Names planted in /tmp under the cluster's fixed names ----

namespace planted {

// The run is stopped when its resident memory passes this (a reader fed without end passes it
// within a second). Far above what the program needs, also when built with the address sanitizer,
// whose allocator keeps up to 256 MiB of freed memory in quarantine.
constexpr long kMemoryBoundKiB = 1024 * 1024;
constexpr int kStoppedForMemory = 200;

// Resident memory of a process of the appliance in KiB, 0 when it cannot be read.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

// `updater -k pre` from a body that watches its memory: its exit status, or kStoppedForMemory
// when it grew past the bound (also counted when its peak, seen at its end, did).
int PreHooksWithinMemory() {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const char* const env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
        ::execle(kUpdater, kUpdater, "-k", "pre", nullptr, env);
        ::_exit(127);
    }
    for (;;) {
        int status = 0;
        struct rusage usage {};
        if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
            if (usage.ru_maxrss > kMemoryBoundKiB) return kStoppedForMemory;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (ResidentKiB(pid) > kMemoryBoundKiB) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return kStoppedForMemory;
        }
        ::usleep(2000);
    }
}

// A library line "[HA-<level>] <source>:<line>: <text>" of the run.
bool HaLogged(testbed::Appliance& app, std::string_view level, std::string_view text) {
    const std::string head = "[HA-" + std::string(level) + "] ";
    for (const testbed::LogLine& l : app.Logs()) {
        if (l.text.starts_with(head) && l.text.ends_with(": " + std::string(text))) return true;
    }
    return false;
}

}  // namespace planted

// The page-table isolation row of an active cluster node reads the cluster's fixed names in /tmp:
// the configuration cache (rewritten with the host names), the host name the node joined with and
// the node status file. A local user who plants one of them first (a FIFO, a link to /dev/zero, a
// file of the user's) gets the answer the row gives when that file is missing: the run neither
// hangs nor grows, the user's content is not believed, and the planted name is not written through.
TEST(HookRun, PlantedClusterFilesAreNotTrusted) {
    TESTBED_REQUIRE();
    using updater_test::Plant;
    constexpr const char* kCache = "/tmp/.ha.conf";
    constexpr const char* kJoinedName = "/tmp/.ha.hostname.original";
    constexpr const char* kNodeStatus = "/tmp/ha/ha_node_status";
    struct Case {
        const char* name;
        Plant kind;
        std::string content;
    };
    const Case cases[] = {
        // Each would swap the two nodes' states if it were believed.
        {kCache, Plant::kUserFile, "host0=nodeB\nhost1=nodeA\n"},
        {kCache, Plant::kFifo, ""},
        {kCache, Plant::kLinkToZero, ""},
        {kCache, Plant::kLinkTo, kVictim},
        {kJoinedName, Plant::kUserFile, "nodeB\n"},
        {kJoinedName, Plant::kFifo, ""},
        {kJoinedName, Plant::kLinkToZero, ""},
        {kNodeStatus, Plant::kUserFile, "nodeA:ONFAIL\nnodeB:ONLINE\n"},
        {kNodeStatus, Plant::kFifo, ""},
        {kNodeStatus, Plant::kLinkToZero, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + updater_test::PlantName(c.kind));
        // Build 23723 runs the page-table isolation sync (the event script rows pass: the cluster
        // is not healthy). An active node whose daemons run (the appliance's first process stands
        // for both); the first node is online, the second failed.
        HookFixture f("23723");
        f.WithActiveHaNode();
        f.app.SetStandinOutput("vexoha.status", "degraded\n");
        f.app.WriteFile("/etc.defaults/vexoinfo.conf", "support_ha=\"yes\"\n");
        f.app.WriteFile("/var/run/corosync.pid", "1\n");
        f.app.WriteFile("/var/run/pacemaker.pid", "1\n");
        f.app.WriteFile("/usr/vexo/etc/packages/Twinora/ha.conf", "host0=nodeA\nhost1=nodeB\n");
        f.app.WriteFile(kVictim, "key=\"kept\"\n");
        if (std::string_view(c.name) != kJoinedName) f.app.WriteFile(kJoinedName, "nodeA\n");
        if (std::string_view(c.name) != kNodeStatus) {
            f.app.MkdirP("/tmp/ha");
            f.app.WriteFile(kNodeStatus, "nodeA:ONLINE\nnodeB:ONFAIL\n");
        }
        ASSERT_TRUE(updater_test::PlantAsUser(f.app, c.name, c.kind, c.content));
        struct stat planted {};
        ASSERT_EQ(::lstat(f.app.HostPath(c.name).c_str(), &planted), 0);
        f.app.ClearLogs();

        testbed::RunOptions ro;
        ro.timeout = std::chrono::seconds(30);  // a run that hangs is stopped here
        const testbed::RunResult r = f.app.RunBody(planted::PreHooksWithinMemory, ro);
        EXPECT_FALSE(r.timedOut) << updater_test::DumpLogs(f.app);
        if (r.timedOut) continue;
        EXPECT_EQ(r.exitCode(), 0) << updater_test::DumpLogs(f.app);
        EXPECT_TRUE(f.Logged("updater_hook_pre_lib", "Do not support KPTI"))
            << updater_test::DumpLogs(f.app);

        // The node states as the cluster package's files give them; a planted status file reads
        // as one that cannot be opened.
        const bool statusPlanted = std::string_view(c.name) == kNodeStatus;
        EXPECT_TRUE(planted::HaLogged(f.app, "INFO",
                                      statusPlanted ? "node:3. crmst:0x0" : "node:3. crmst:0x4"))
            << updater_test::DumpLogs(f.app);
        EXPECT_TRUE(planted::HaLogged(f.app, "INFO",
                                      statusPlanted ? "node:4. crmst:0x0" : "node:4. crmst:0x20"));
        EXPECT_EQ(planted::HaLogged(f.app, "ERROR", "Failed to set key"),
                  std::string_view(c.name) == kCache)
            << updater_test::DumpLogs(f.app);

        // The planted name is as the user left it, and nothing was written through it.
        struct stat after {};
        ASSERT_EQ(::lstat(f.app.HostPath(c.name).c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, planted.st_ino);
        EXPECT_EQ(after.st_uid, updater_test::kLocalUser);
        EXPECT_EQ(after.st_size, planted.st_size);
        EXPECT_EQ(f.app.ReadFile(kVictim), "key=\"kept\"\n");
    }
}

}  // namespace
