// The local node's host name: the name it joined the cluster with, else the system host name read
// under the host-name lock. Each body gets its own host name namespace.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>

#include "ha/ha.h"
#include "ha_testbed.h"

namespace {

using ha_test::Checks;
using ha_test::HaTest;

constexpr const char* kLockHost = "/run/vexosdk/lock/lock_host";

// Gives the body a private host name (inside a body).
// Starts a child that takes the host-name lock with OP and keeps it until it is killed (or this
// process dies). Returns once the lock is held: the child's pid, or -1.
pid_t StartHostLockHolder(int op) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    std::fflush(nullptr);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = ::open(kLockHost, O_RDONLY | O_CREAT, 0444);
        if (fd < 0 || ::flock(fd, op) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);  // a child that fails ends the read with nothing
    char x;
    const bool held = holder > 0 && ::read(ready[0], &x, 1) == 1;
    ::close(ready[0]);
    if (!held && holder > 0) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
    return held ? holder : -1;
}

bool SetSystemHostname(const std::string& name) {
    return ::unshare(CLONE_NEWUTS) == 0 && ::sethostname(name.data(), name.size()) == 0;
}

struct NameCase {
    const char* name;
    const char* tmpFile;     // content of /tmp/.ha.hostname.original, nullptr: none
    const char* varLibFile;  // content of /var/lib/ha/ha.hostname.original, nullptr: none
    std::string system;      // the system host name
    int ret;
    std::string want;
    uid_t tmpOwner = 0;     // owner of the /tmp file
    mode_t tmpMode = 0644;  // and its permissions
};
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalHostname : public HaTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(LocalHostname, OriginalNameElseSystemName) {
    const NameCase& c = GetParam();
    if (c.tmpFile) {
        Box().WriteFile("/tmp/.ha.hostname.original", c.tmpFile, c.tmpMode);
        ASSERT_EQ(
            ::chown(Box().HostPath("/tmp/.ha.hostname.original").c_str(), c.tmpOwner, c.tmpOwner),
            0);
    }
    if (c.varLibFile) Box().WriteFile("/var/lib/ha/ha.hostname.original", c.varLibFile);
    RunOk([&c] {
        Checks ck;
        ck.True(90, "set the system host name", SetSystemHostname(c.system));
        char out[HA_HOSTNAME_SIZE];
        std::memset(out, 'x', sizeof out);
        ck.Eq(1, "VEXOHALocalHostnameGet", VEXOHALocalHostnameGet(out), c.ret);
        if (c.ret >= 0) ck.StrEq(2, "name", std::string(out, ::strnlen(out, sizeof out)), c.want);
        return ck.result();
    });
}

const std::string k63(63, 'h');
const std::string k100(100, 'n');

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalHostname,
    ::testing::Values(
        NameCase{"TmpFile", "nodeA", nullptr, "sys", 1, "nodeA"},
        NameCase{"TmpFileLineEndDropped", "nodeA\nsecond\n", nullptr, "sys", 1, "nodeA"},
        NameCase{"TmpFileOnlyLineEnd", "\n", nullptr, "sys.lan", 1, "sys"},
        NameCase{"TmpFileBeforeVarLibFile", "nodeA", "nodeB", "sys", 1, "nodeA"},
        NameCase{"VarLibFile", nullptr, "nodeB", "sys", 1, "nodeB"},
        NameCase{"LongFirstLineCut", k100.c_str(), nullptr, "sys", 1, std::string(63, 'n')},
        // The first file that opens decides: when it is empty the system name is used.
        NameCase{"EmptyTmpFileSkipsVarLibFile", "", "nodeB", "sys.example.com", 1, "sys"},
        // Only root's own file counts; one that another user made or can change is as missing.
        NameCase{"UserTmpFileIgnored", "nodeX", "nodeB", "sys", 1, "nodeB", 1000},
        NameCase{"UserTmpFileAloneIgnored", "nodeX", nullptr, "sys", 1, "sys", 1000},
        NameCase{"GroupWritableTmpFileIgnored", "nodeX", "nodeB", "sys", 1, "nodeB", 0, 0664},
        NameCase{"SystemNameCutAtDot", nullptr, nullptr, "box1.example.com", 1, "box1"},
        NameCase{"SystemNameWithoutDot", nullptr, nullptr, "box1", 1, "box1"},
        NameCase{"SystemName63Bytes", nullptr, nullptr, k63, 1, k63},
        NameCase{"SystemNameEmpty", nullptr, nullptr, "", 0, ""},
        NameCase{"SystemNameStartingWithDot", nullptr, nullptr, ".example.com", 0, ""},
        NameCase{"SystemNameTooLong", nullptr, nullptr, std::string(64, 'l'), -1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HaTest, HostnameThatDoesNotFitIsLogged) {
    RunOk([] {
        if (!SetSystemHostname(std::string(64, 'l'))) return 90;
        char out[HA_HOSTNAME_SIZE];
        return VEXOHALocalHostnameGet(out) == -1 ? 0 : 1;
    });
    EXPECT_EQ(CountHaLogsWhere(
                  "ERROR", "util",
                  [](std::string_view t) {
                      return ha_test::IsWithErrSlot(t, "Failed to get hostname.", "0100",
                                                    "ha_net_lnx_get_hostname");
                  },
                  LOG_ERR),
              1)
        << DumpLogs();
}

TEST_F(HaTest, HostLockIsSharedAndReleased) {
    RunOk([] {
        Checks ck;
        ck.True(90, "set the system host name", SetSystemHostname("box1.lan"));
        // Another process holds the host-name lock shared: a shared taker still gets through.
        const pid_t holder = StartHostLockHolder(LOCK_SH);
        if (holder < 0) return 91;
        char out[HA_HOSTNAME_SIZE];
        ck.Eq(1, "with a shared holder", VEXOHALocalHostnameGet(out), 1);
        ck.StrEq(2, "name", out, "box1");
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);

        // Released afterwards: an exclusive lock on another descriptor succeeds at once.
        ck.Eq(3, "again", VEXOHALocalHostnameGet(out), 1);
        int fd = ::open(kLockHost, O_RDONLY);
        ck.True(4, "lock file exists", fd >= 0);
        ck.Eq(5, "exclusive lock after the read", ::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
        return ck.result();
    });
}

TEST_F(HaTest, HostLockHeldExclusivelyPastTheTimeoutFails) {
    RunOk([] {
        Checks ck;
        ck.True(90, "set the system host name", SetSystemHostname("box1"));
        const pid_t holder = StartHostLockHolder(LOCK_EX);
        if (holder < 0) return 91;
        auto start = std::chrono::steady_clock::now();
        char out[HA_HOSTNAME_SIZE];
        int rc = VEXOHALocalHostnameGet(out);
        auto waited = std::chrono::steady_clock::now() - start;
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        ck.Eq(1, "VEXOHALocalHostnameGet", rc, -1);
        ck.True(2, "waited the timeout", waited >= std::chrono::milliseconds(4900));
        ck.True(3, "gave up after the timeout", waited < std::chrono::seconds(8));
        return ck.result();
    });
    EXPECT_EQ(CountHaLogsWhere(
                  "ERROR", "util",
                  [](std::string_view t) {
                      return ha_test::IsWithErrSlot(t, "Failed to get hostname.", "0400", "");
                  },
                  LOG_ERR),
              1)
        << DumpLogs();
}

// A host name that cannot be read leaves the local node unknown.
TEST_F(HaTest, NodeStatusWithoutLocalHostname) {
    Box().WriteFile("/tmp/.ha.running", "");
    Box().WriteFile("/usr/vexo/etc/packages/Twinora/ha.conf", "host0=nodeA\nhost1=nodeB\n");
    Box().WriteFile("/tmp/ha/ha_node_status", "nodeA:ONLINE\nnodeB:ONLINE\n");
    RunOk([] {
        Checks ck;
        ck.True(90, "set the system host name", SetSystemHostname(std::string(64, 'l')));
        ha_test::Sleeper corosync, pacemaker;
        ck.True(91, "corosync.pid",
                ha_test::PutFile("/var/run/corosync.pid", std::to_string(corosync.pid())));
        ck.True(92, "pacemaker.pid",
                ha_test::PutFile("/var/run/pacemaker.pid", std::to_string(pacemaker.pid())));
        ck.Eq(1, "local", VEXOHANodeStatusGet(HA_NODE_LOCAL), HA_NODE_UNKNOWN);
        ck.Eq(2, "host0", VEXOHANodeStatusGet(HA_NODE_HOST0), HA_NODE_ONLINE);
        return ck.result();
    });
    EXPECT_GE(CountHaLogs("ERROR", "node", "Failed to get host name", LOG_ERR), 1) << DumpLogs();
    EXPECT_EQ(CountHaLogs("INFO", "node", "Failed to check node 1", LOG_INFO), 1) << DumpLogs();
}

}  // namespace
