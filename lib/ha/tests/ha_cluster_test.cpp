// Cluster role and state queries over the files of the cluster package, inside the appliance.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>

#include "ha/ha.h"
#include "ha_testbed.h"

namespace {

using ha_test::Checks;
using ha_test::HaTest;

// ---- Whether the cluster runs, and the active role ------------------------------------------

struct RunningCase {
    // Becomes the last part of the test's name through the lambda given to
    // INSTANTIATE_TEST_SUITE_P, so it must be unique within the suite and hold no characters but
    // letters, digits and underscores.
    const char* name;
    bool runningMarker;
    bool notRunningMarker;
    const char* supportHa;  // value of support_ha in the model settings, nullptr: no file
    const char* runHa;      // value of runha in the settings, nullptr: no file
    // Puts a directory under the marker's name. The probe does not count it as a root-owned file,
    // so the lookup goes on as if the name were missing. Leave runningMarker false in such a case,
    // since both use the same path.
    bool runningMarkerIsDir;
    int running;
    // Also true where the case itself put the marker there, as in BothMarkersMeanRunning, since a
    // query does not remove it.
    bool markerAfter;  // "/tmp/.ha.not.running" exists afterwards
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RunningCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const RunningCase& c, std::ostream* os) {
    *os << c.name;
}

class IsRunning : public HaTest, public ::testing::WithParamInterface<RunningCase> {};

// Asks twice on purpose: the first call may leave the negative marker behind, and the second must
// give the same answer by way of that marker.
TEST_P(IsRunning, FollowsMarkersThenSettings) {
    const RunningCase& c = GetParam();
    if (c.runningMarker) Box().WriteFile("/tmp/.ha.running", "");
    if (c.runningMarkerIsDir) Box().MkdirP("/tmp/.ha.running");
    if (c.notRunningMarker) Box().WriteFile("/tmp/.ha.not.running", "");
    // The two files differ in form: here the value is quoted and follows an unrelated key, while
    // runha below is bare and stands alone. The cases with "yes" in both expect 1, so both forms
    // have to be understood.
    if (c.supportHa)
        Box().WriteFile("/etc.defaults/vexoinfo.conf",
                        std::string("supportsas=\"no\"\nsupport_ha=\"") + c.supportHa + "\"\n");
    if (c.runHa) Box().WriteFile("/etc/vexoinfo.conf", std::string("runha=") + c.runHa + "\n");

    // The body reports through its return value: 0 means success, anything else failure. The first
    // argument of each check is its number, so keep these distinct within one body.
    RunOk([&c] {
        Checks ck;
        ck.Eq(1, "VEXOHAIsRunning", VEXOHAIsRunning(), c.running);
        ck.Eq(2, "VEXOHAIsRunning again", VEXOHAIsRunning(), c.running);
        return ck.result();
    });
    // A positive answer taken from the settings must leave no marker, otherwise the next call
    // would find the negative one and turn the answer round.
    EXPECT_EQ(Box().Exists("/tmp/.ha.not.running"), c.markerAfter);
}

// The values follow the field order of RunningCase. In BothMarkersMeanRunning the running marker
// is tested first, so the answer is 1 although both settings say "no", and the other marker stays.
// In RunHaMissing the first setting passes, the second has no file to come from, and the answer 0
// creates the marker.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsRunning,
    ::testing::Values(
        RunningCase{"RunningMarker", true, false, nullptr, nullptr, false, 1, false},
        RunningCase{"BothMarkersMeanRunning", true, true, "no", "no", false, 1, true},
        RunningCase{"NotRunningMarkerBeatsSettings", false, true, "yes", "yes", false, 0, true},
        RunningCase{"SettingsOnAnswerOneWithoutMarker", false, false, "yes", "yes", false, 1,
                    false},
        RunningCase{"SettingsCompareIgnoringCase", false, false, "YES", "Yes", false, 1, false},
        RunningCase{"SwitchedOff", false, false, "yes", "no", false, 0, true},
        RunningCase{"ModelWithoutSupport", false, false, "no", "yes", false, 0, true},
        RunningCase{"RunHaMissing", false, false, "yes", nullptr, false, 0, true},
        RunningCase{"NoSettingsAtAll", false, false, nullptr, nullptr, false, 0, true},
        RunningCase{"RunningMarkerDirectoryIsNoMarker", false, false, nullptr, nullptr, true, 0,
                    true},
        RunningCase{"RunningMarkerDirectoryFallsToSettings", false, false, "yes", "yes", true, 1,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// Three queries with the files changed in between; the return codes 1, 2 and 3 tell which of them
// went wrong.
TEST_F(HaTest, NegativeAnswerIsRememberedUntilTheMarkerGoes) {
    Box().WriteFile("/etc.defaults/vexoinfo.conf", "support_ha=yes\n");
    Box().WriteFile("/etc/vexoinfo.conf", "runha=no\n");
    RunOk([] { return VEXOHAIsRunning() == 0 ? 0 : 1; });
    ASSERT_TRUE(Box().Exists("/tmp/.ha.not.running"));

    // The settings now say yes, but the marker from the first query is looked at before them, so
    // the answer has to stay 0.
    Box().WriteFile("/etc/vexoinfo.conf", "runha=yes\n");
    RunOk([] { return VEXOHAIsRunning() == 0 ? 0 : 2; });

    // With the marker gone the settings are read again and give 1, and that answer creates no
    // marker.
    Box().Remove("/tmp/.ha.not.running");
    RunOk([] { return VEXOHAIsRunning() == 1 ? 0 : 3; });
    EXPECT_FALSE(Box().Exists("/tmp/.ha.not.running"));
}

// "/tmp" is writable by everybody: a symbolic link planted under the negative marker's name,
// pointing outside /tmp, is not followed when the marker is made; the answer stays "not running"
// and the refused marker is logged by the touch.
constexpr const char* kPlanted = "/etc/ha.planted";

TEST_F(HaTest, NotRunningMarkerIsNotCreatedThroughAPlantedLink) {
    // The target must be absent at the start, because checks 3 and 6 take its absence as proof
    // that nothing was created through the link.
    Box().Remove(kPlanted);
    Box().WriteFile("/etc.defaults/vexoinfo.conf", "support_ha=yes\n");
    Box().WriteFile("/etc/vexoinfo.conf", "runha=no\n");
    RunOk([] {
        Checks ck;
        // Made inside the body so that the absolute target resolves in the same file tree that the
        // library sees. The link dangles, so a create that followed it would make the target file.
        ck.True(1, "plant the link", ::symlink(kPlanted, "/tmp/.ha.not.running") == 0);
        ck.Eq(2, "VEXOHAIsRunning", VEXOHAIsRunning(), 0);
        ck.True(3, "link target not created", ::access(kPlanted, F_OK) != 0);
        // lstat looks at the link itself; stat would follow it and fail on the missing target.
        struct stat st {};
        ck.True(4, "the link is left as it was",
                ::lstat("/tmp/.ha.not.running", &st) == 0 && S_ISLNK(st.st_mode));
        // The refused touch left no usable marker, so this call goes through the settings and the
        // touch once more. That is why two log lines are expected below.
        ck.Eq(5, "VEXOHAIsRunning again", VEXOHAIsRunning(), 0);
        ck.True(6, "link target still not created", ::access(kPlanted, F_OK) != 0);
        return ck.result();
    });
    int refused = 0;
    for (const testbed::LogLine& l : Box().Logs()) {
        // Compares the end of the line, since other text comes before the message. The priority
        // keeps out the LOG_WARNING lines that IsRootMarker writes about the same link.
        if (l.priority == LOG_ERR &&
            l.text.ends_with(
                " file exist: /tmp/.ha.not.running, errno=Too many levels of symbolic links"))
            ++refused;
    }
    EXPECT_EQ(refused, 2) << DumpLogs();
}

// One combination of cluster marker and role marker, with the expected answer of
// VEXOHAIsActiveNode.
struct ActiveCase {
    const char* name;
    bool running;
    int role;  // 0 no role marker, 1 regular file, 2 directory, 3 a local user's regular file
    int active;
};
void PrintTo(const ActiveCase& c, std::ostream* os) {
    *os << c.name;
}

class IsActiveNode : public HaTest, public ::testing::WithParamInterface<ActiveCase> {};

// No settings files are written here, so without the running marker the cluster counts as not
// running.
TEST_P(IsActiveNode, NeedsRunningClusterAndRoleFile) {
    const ActiveCase& c = GetParam();
    if (c.running) Box().WriteFile("/tmp/.ha.running", "");
    if (c.role == 1) Box().WriteFile("/tmp/ha_role_active", "");
    if (c.role == 2) Box().MkdirP("/tmp/ha_role_active");
    if (c.role == 3) {
        Box().WriteFile("/tmp/ha_role_active", "");
        // The change of owner is made from outside the body, hence the host path, and needs the
        // right to give files away. It must succeed: with the file still root's, the marker would
        // count and the case would test something else.
        ASSERT_EQ(::chown(Box().HostPath("/tmp/ha_role_active").c_str(), 1000, 1000), 0);
    }
    RunOk([&c] {
        Checks ck;
        ck.Eq(1, "VEXOHAIsActiveNode", VEXOHAIsActiveNode(), c.active);
        return ck.result();
    });
}

// RoleWithoutCluster shows the order of the test: the role marker is a proper one, but
// VEXOHAIsRunning answers 0 first and the role is not looked at.
INSTANTIATE_TEST_SUITE_P(Cases, IsActiveNode,
                         ::testing::Values(ActiveCase{"RunningWithRole", true, 1, 1},
                                           ActiveCase{"RunningWithoutRole", true, 0, 0},
                                           ActiveCase{"RoleIsADirectory", true, 2, 0},
                                           ActiveCase{"RoleOfALocalUser", true, 3, 0},
                                           ActiveCase{"RoleWithoutCluster", false, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Node status flags ----------------------------------------------------------------------

struct FlagsCase {
    const char* name;
    const char* status;  // content of the node status file
    const char* node;
    // The bits can be read off the cases below: OFFLINE alone is 0x08, so UNCLEAN is 0x02 (0x0A)
    // and STANDBY 0x10 (0x18); ONLINE is 0x04 and PENDING 0x40 (0x44). ONFAIL is what remains of
    // 0x7E, 0x20.
    int flags;
};
void PrintTo(const FlagsCase& c, std::ostream* os) {
    *os << c.name;
}

class NodeCrmFlags : public HaTest, public ::testing::WithParamInterface<FlagsCase> {};

// Covers the parsing alone: VEXOHANodeCrmFlagsGet asks neither the markers nor the daemons, so the
// status file is all the setup it needs.
TEST_P(NodeCrmFlags, FromTheNodesLine) {
    const FlagsCase& c = GetParam();
    Box().WriteFile("/tmp/ha/ha_node_status", c.status);
    RunOk([&c] {
        Checks ck;
        ck.Eq(1, "VEXOHANodeCrmFlagsGet", VEXOHANodeCrmFlagsGet(c.node), c.flags);
        return ck.result();
    });
    // The file exists in each case here, even if empty, so a result of 0 must come from its
    // content and not from a failed read.
    EXPECT_EQ(CountHaLogs("ERROR", "node", "Failed to open /tmp/ha/ha_node_status: ", LOG_ERR), 0);
}

// LaterLineReplacesEarlier expects 0x08: the flags of the last matching line are assigned, not
// merged, which would give 0x1C. SecondColonBelongsToTheWords splits at the first colon only, so
// "ONLINE:STANDBY" is searched whole and gives 0x14. Words are found as substrings, which works
// for OFFLINE because it does not contain ONLINE.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeCrmFlags,
    ::testing::Values(
        FlagsCase{"OnlineStandby", "nodeA:ONLINE STANDBY\n", "nodeA", 0x14},
        FlagsCase{"OfflineUnclean", "nodeA:OFFLINE UNCLEAN\n", "nodeA", 0x0A},
        FlagsCase{"OfflineStandby", "nodeA:OFFLINE STANDBY\n", "nodeA", 0x18},
        FlagsCase{"EveryWord", "nodeA: UNCLEAN ONLINE OFFLINE STANDBY ONFAIL PENDING\n", "nodeA",
                  0x7E},
        FlagsCase{"WordsFoundInsideOtherText", "nodeA:[ONLINE],PENDINGx\n", "nodeA", 0x44},
        FlagsCase{"WordsAreCaseSensitive", "nodeA:online offline\n", "nodeA", 0},
        FlagsCase{"OtherNodesLinesIgnored", "nodeB:ONFAIL\nnodeA:OFFLINE\nnodeAB:ONLINE\n", "nodeA",
                  0x08},
        FlagsCase{"NameIsTheWholeTextBeforeTheColon", "nodeA :ONLINE\n", "nodeA", 0},
        FlagsCase{"SecondColonBelongsToTheWords", "nodeA:ONLINE:STANDBY\n", "nodeA", 0x14},
        FlagsCase{"LaterLineReplacesEarlier", "nodeA:ONLINE STANDBY\nnodeA:OFFLINE\n", "nodeA",
                  0x08},
        FlagsCase{"LineWithoutColonSkipped", "nodeA ONFAIL\nnodeA:ONLINE\nnodeA ONFAIL\n", "nodeA",
                  0x04},
        FlagsCase{"LastLineWithoutNewline", "nodeB:ONLINE\nnodeA:ONLINE", "nodeA", 0x04},
        FlagsCase{"NoLineForTheNode", "nodeB:ONLINE\n", "nodeA", 0},
        FlagsCase{"EmptyFile", "", "nodeA", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The result 0 is the same as for a node without a line, so the log is what tells the two apart.
// The reason at the end comes from "%m", which holds only while VEXOHALog restores errno before
// formatting.
TEST_F(HaTest, NodeCrmFlagsOfMissingStatusFileIsZeroAndLogged) {
    RunOk([] { return VEXOHANodeCrmFlagsGet("nodeA") == 0 ? 0 : 1; });
    EXPECT_EQ(
        CountHaLogs("ERROR", "node",
                    "Failed to open /tmp/ha/ha_node_status: No such file or directory", LOG_ERR),
        1)
        << DumpLogs();
}

// ---- Daemons, node states and cluster status -------------------------------------------------

enum class Daemon { kNoFile, kAlive, kDead, kGarbage };

// The defaults describe a healthy two-node cluster seen from nodeA. A case states its expected
// results and changes just the inputs that differ, through the With... helpers below.
struct ClusterCase {
    const char* name;
    bool running = true;  // the running marker is present
    Daemon corosync = Daemon::kAlive;
    Daemon pacemaker = Daemon::kAlive;
    const char* haConf = "host0=nodeA\nhost1=nodeB\n";        // nullptr: no configuration file
    const char* nodeStatus = "nodeA:ONLINE\nnodeB:ONLINE\n";  // nullptr: no status file
    // VEXOHALocalHostnameGet tries this file first, so the result does not depend on the host name
    // of the machine that runs the test.
    const char* localName = "nodeA";  // content of /tmp/.ha.hostname.original
    // Expectations.
    int services = 1;
    // Selector 1 is the local node, 2 the remote one, 3 host0 and 4 host1; 0 and 5 select no node.
    // The states are 0 unknown, 1 not running, 2 none, 3 online, 4 online with further flags, 5
    // offline with further flags, 6 offline and 7 failed.
    std::array<int, 6> node{};  // VEXOHANodeStatusGet of selectors 0 .. 5
    // 1 all online, 2 degraded, 3 a node failed, 4 not running, 5 single node.
    int cluster = 0;
    // Follows from the cluster status: 1 for 1 and 2, 0 for 5, and -1 for 3 and 4.
    int passive = 0;
    // A line expected in the log: level, source, text after the line number, priority.
    const char* logLevel = nullptr;
    // The name of the logging source file without its extension, such as "node" for node.cpp.
    const char* logSource = nullptr;
    // nullptr skips the log check, and the other log fields are then not read.
    const char* logText = nullptr;
    int logPriority = LOG_ERR;
};
void PrintTo(const ClusterCase& c, std::ostream* os) {
    *os << c.name;
}

// The pid file content of a daemon (inside the body).
std::optional<std::string> PidFileOf(Daemon d, const ha_test::Sleeper& alive) {
    switch (d) {
        case Daemon::kNoFile:
            // The caller writes no pid file for an empty optional, which differs from writing an
            // empty one.
            return std::nullopt;
        case Daemon::kAlive:
            // The caller has to keep the Sleeper for as long as the pid is to count as alive.
            return std::to_string(alive.pid()) + "\n";
        case Daemon::kDead:
            return std::to_string(ha_test::DeadPid()) + "\n";
        case Daemon::kGarbage:
            // Text without a number: the file is there but names no process, so the daemon must
            // count as not running.
            return std::string("corosync\n");
    }
    // The switch handles each enumerator; this gives the function a result on the remaining path
    // as well.
    return std::nullopt;
}

class ClusterState : public HaTest, public ::testing::WithParamInterface<ClusterCase> {};

TEST_P(ClusterState, NodeStatesAndClusterStatus) {
    const ClusterCase& c = GetParam();
    if (c.running) Box().WriteFile("/tmp/.ha.running", "");
    if (c.haConf) Box().WriteFile("/usr/vexo/etc/packages/Twinora/ha.conf", c.haConf);
    if (c.nodeStatus) Box().WriteFile("/tmp/ha/ha_node_status", c.nodeStatus);
    if (c.localName) Box().WriteFile("/tmp/.ha.hostname.original", c.localName);

    RunOk([&c] {
        // The daemons: live processes of the appliance, or stale and broken pid files.
        ha_test::Sleeper corosync, pacemaker;
        Checks ck;
        // The pid files are written in here because the pids belong to processes that the body
        // itself starts. The setup checks are numbered 90 and 91 to stay clear of 1 to 3 and 10 to
        // 15 below.
        if (auto pid = PidFileOf(c.corosync, corosync))
            ck.True(90, "write corosync.pid", ha_test::PutFile("/var/run/corosync.pid", *pid));
        if (auto pid = PidFileOf(c.pacemaker, pacemaker))
            ck.True(91, "write pacemaker.pid", ha_test::PutFile("/var/run/pacemaker.pid", *pid));
        // Without its pid files the case would fail in all the queries that follow, so it stops at
        // the real cause.
        if (ck.result() != 0) return ck.result();

        ck.Eq(1, "VEXOHAServicesRunning", VEXOHAServicesRunning(), c.services);
        // Check 10 is selector 0 and check 15 is selector 5, so a failed number names the
        // selector.
        for (int sel = 0; sel < 6; ++sel)
            ck.Eq(10 + sel, "VEXOHANodeStatusGet(" + std::to_string(sel) + ")",
                  VEXOHANodeStatusGet(sel), c.node[static_cast<size_t>(sel)]);
        ck.Eq(2, "VEXOHAClusterStatusGet", VEXOHAClusterStatusGet(), c.cluster);
        ck.Eq(3, "VEXOHAHasPassiveServer", VEXOHAHasPassiveServer(), c.passive);
        return ck.result();
    });
    if (c.logText) {
        // At least one, not exactly one: the selectors overlap, and the cluster status asks for
        // both hosts again, so the same line can be logged several times.
        EXPECT_GE(CountHaLogs(c.logLevel, c.logSource, c.logText, c.logPriority), 1) << DumpLogs();
    }
}

// Takes the expected results that each case must state; everything else keeps the defaults of
// ClusterCase.
ClusterCase Case(const char* name, std::array<int, 6> node, int cluster, int passive) {
    ClusterCase c;
    c.name = name;
    c.node = node;
    c.cluster = cluster;
    c.passive = passive;
    return c;
}
// This and the helpers below take the case by value and return the changed copy, so they can be
// nested inside the list of values. Each sets fields that the others leave alone, so the order of
// nesting does not matter.
ClusterCase WithStatus(ClusterCase c, const char* nodeStatus) {
    c.nodeStatus = nodeStatus;
    return c;
}
ClusterCase WithConf(ClusterCase c, const char* haConf) {
    c.haConf = haConf;
    return c;
}
ClusterCase WithLocal(ClusterCase c, const char* localName) {
    c.localName = localName;
    return c;
}
// The expected services value is passed along because it depends on both daemons: it is 1 only
// when both are alive.
ClusterCase WithDaemons(ClusterCase c, Daemon corosync, Daemon pacemaker, int services) {
    c.corosync = corosync;
    c.pacemaker = pacemaker;
    c.services = services;
    return c;
}
ClusterCase WithLog(ClusterCase c, const char* level, const char* source, const char* text,
                    int priority) {
    c.logLevel = level;
    c.logSource = source;
    c.logText = text;
    c.logPriority = priority;
    return c;
}
// Removes just the marker. With no settings files written either, VEXOHAIsRunning answers 0
// although both daemons are alive.
ClusterCase NotRunning(ClusterCase c) {
    c.running = false;
    return c;
}

// Node states when the cluster or its daemons do not run: 1 for the local node and host0.
constexpr std::array<int, 6> kDown = {0, 1, 2, 1, 2, 2};

// Host1Missing: nodeA is online (3) and host1 has no name (2), which makes a single node, 5, and
// no passive server, 0. Host1MissingOtherFailed stays at 3 because a failed node is tested before
// the single-node case. NoConfiguration: the local name matches neither empty host, so selectors 1
// and 2 give 0, while both hosts give 2; that pair fits no special case and ends as degraded, 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClusterState,
    ::testing::Values(
        // Node states by flags; this node is nodeA (host0), the remote one nodeB (host1).
        WithLog(Case("BothOnline", {0, 3, 3, 3, 3, 0}, 1, 1), "INFO", "node", "node:3. crmst:0x4",
                LOG_INFO),
        WithLog(WithStatus(Case("OnlineStandby", {0, 4, 3, 4, 3, 0}, 2, 1),
                           "nodeA:ONLINE STANDBY\nnodeB:ONLINE\n"),
                "INFO", "node", "node:1. crmst:0x14", LOG_INFO),
        WithStatus(Case("OfflineUnclean", {0, 3, 6, 3, 6, 0}, 2, 1),
                   "nodeA:ONLINE\nnodeB:OFFLINE UNCLEAN\n"),
        WithStatus(Case("Offline", {0, 3, 6, 3, 6, 0}, 2, 1), "nodeA:ONLINE\nnodeB:OFFLINE\n"),
        WithStatus(Case("OfflineStandby", {0, 3, 5, 3, 5, 0}, 2, 1),
                   "nodeA:ONLINE\nnodeB:OFFLINE STANDBY\n"),
        WithStatus(Case("OfflineOnlineAtOnce", {0, 3, 5, 3, 5, 0}, 2, 1),
                   "nodeA:ONLINE\nnodeB:OFFLINE ONLINE\n"),
        WithStatus(Case("RemoteFailed", {0, 3, 7, 3, 7, 0}, 3, -1),
                   "nodeA:ONLINE\nnodeB:ONLINE ONFAIL\n"),
        WithStatus(Case("FailedOutranksOffline", {0, 7, 6, 7, 6, 0}, 3, -1),
                   "nodeA:OFFLINE ONFAIL\nnodeB:OFFLINE\n"),
        WithStatus(Case("PendingOnlyIsUnknown", {0, 3, 0, 3, 0, 0}, 2, 1),
                   "nodeA:ONLINE\nnodeB:PENDING\n"),
        WithStatus(Case("UncleanOnlyIsUnknown", {0, 3, 0, 3, 0, 0}, 2, 1),
                   "nodeA:ONLINE\nnodeB:UNCLEAN\n"),
        WithStatus(Case("RemoteHasNoLine", {0, 3, 0, 3, 0, 0}, 2, 1), "nodeA:ONLINE\n"),
        WithStatus(Case("LinesWithoutColonSkipped", {0, 3, 3, 3, 3, 0}, 1, 1),
                   "nodeB ONFAIL\nnodeA:ONLINE\ngarbage\nnodeB:ONLINE\n"),
        WithLog(WithStatus(Case("NoStatusFile", {0, 0, 0, 0, 0, 0}, 2, 1), nullptr), "ERROR",
                "node", "Failed to open /tmp/ha/ha_node_status: No such file or directory",
                LOG_ERR),
        // Local and remote follow the local host name.
        WithStatus(WithLocal(Case("LocalIsHost1", {0, 6, 3, 3, 6, 0}, 2, 1), "nodeB"),
                   "nodeA:ONLINE\nnodeB:OFFLINE\n"),
        WithLog(WithLocal(Case("LocalIsNeitherNode", {0, 0, 0, 3, 3, 0}, 1, 1), "nodeC"), "INFO",
                "node", "Failed to check node 2", LOG_INFO),
        // Missing node names.
        WithStatus(WithConf(Case("Host1Missing", {0, 3, 2, 3, 2, 0}, 5, 0), "host0=nodeA\n"),
                   "nodeA:ONLINE\n"),
        WithStatus(WithConf(Case("Host1Empty", {0, 3, 2, 3, 2, 0}, 5, 0), "host0=nodeA\nhost1=\n"),
                   "nodeA:ONLINE\n"),
        WithStatus(WithLocal(WithConf(Case("Host0MissingLocalIsHost1", {0, 3, 2, 2, 3, 0}, 5, 0),
                                      "host1=nodeB\n"),
                             "nodeB"),
                   "nodeB:ONLINE\n"),
        WithStatus(WithConf(Case("Host1MissingOtherOffline", {0, 6, 2, 6, 2, 0}, 2, 1),
                            "host0=nodeA\n"),
                   "nodeA:OFFLINE\n"),
        WithStatus(WithConf(Case("Host1MissingOtherFailed", {0, 7, 2, 7, 2, 0}, 3, -1),
                            "host0=nodeA\n"),
                   "nodeA:ONFAIL\n"),
        WithLog(WithConf(Case("NoConfiguration", {0, 0, 0, 2, 2, 0}, 2, 1), nullptr), "INFO",
                "node", "Failed to check node 1", LOG_INFO),
        // The daemons.
        WithLog(WithDaemons(Case("PacemakerDead", kDown, 4, -1), Daemon::kAlive, Daemon::kDead, 0),
                "ERROR", "ha", "ERROR. corosync:1. pcmk:0.", LOG_ERR),
        WithLog(WithDaemons(Case("CorosyncDead", kDown, 4, -1), Daemon::kDead, Daemon::kAlive, 0),
                "ERROR", "ha", "ERROR. corosync:0. pcmk:1.", LOG_ERR),
        WithDaemons(Case("BothDaemonsDead", kDown, 4, -1), Daemon::kDead, Daemon::kDead, 0),
        WithLog(WithDaemons(Case("CorosyncPidFileGarbage", kDown, 4, -1), Daemon::kGarbage,
                            Daemon::kAlive, 0),
                "ERROR", "ha", "ERROR. corosync:0. pcmk:1.", LOG_ERR),
        WithLog(WithDaemons(Case("PacemakerPidFileMissing", kDown, 4, -1), Daemon::kAlive,
                            Daemon::kNoFile, 0),
                "ERROR", "ha", "ERROR. corosync:1. pcmk:0.", LOG_ERR),
        WithDaemons(Case("NoPidFiles", kDown, 4, -1), Daemon::kNoFile, Daemon::kNoFile, 0),
        // The cluster does not run here.
        NotRunning(Case("ClusterNotRunning", kDown, 4, -1))),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HaTest, DaemonsAgreeingLogNothing) {
    Box().WriteFile("/tmp/.ha.running", "");
    RunOk([] {
        ha_test::Sleeper corosync, pacemaker;
        if (!ha_test::PutFile("/var/run/corosync.pid", std::to_string(corosync.pid()) + "\n"))
            return 1;
        if (!ha_test::PutFile("/var/run/pacemaker.pid", std::to_string(pacemaker.pid()) + "\n"))
            return 2;
        if (VEXOHAServicesRunning() != 1) return 3;
        return 0;
    });
    // Counts the lines of the whole log, so a message of any priority or source fails the test,
    // not just the one about differing daemons.
    EXPECT_EQ(Box().Logs().size(), 0u) << DumpLogs();
}

// The level word follows the priority; VEXOHALog writes the caller's text as it is.
TEST_F(HaTest, LogLinesCarryTheLevelWordOfThePriority) {
    RunOk([] {
        VEXOHA_LOG(LOG_ERR, "e %d", 1);
        VEXOHA_LOG(LOG_WARNING, "w");
        VEXOHA_LOG(LOG_INFO, "i");
        VEXOHA_LOG(LOG_DEBUG, "d");
        // Called directly, without the macro, so no level word or source name is added.
        VEXOHALog(LOG_NOTICE, "plain %s", "line");
        return 0;
    });
    // The source is this test file's own name, since the macro is used here; renaming the file
    // means changing these four lines.
    EXPECT_EQ(CountHaLogs("ERROR", "ha_cluster_test", "e 1", LOG_ERR), 1) << DumpLogs();
    EXPECT_EQ(CountHaLogs("WARN", "ha_cluster_test", "w", LOG_WARNING), 1);
    EXPECT_EQ(CountHaLogs("INFO", "ha_cluster_test", "i", LOG_INFO), 1);
    EXPECT_EQ(CountHaLogs("DEBUG", "ha_cluster_test", "d", LOG_DEBUG), 1);
    // Looked up as plain text because the line lacks the parts by which CountHaLogs selects.
    EXPECT_TRUE(Box().HasLog("plain line", LOG_NOTICE)) << DumpLogs();
}

}  // namespace
