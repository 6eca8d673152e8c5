/*
 * Exercises process lookup by pid, pid file and name, plus pipe reads and writes, against real
 * child processes. Sleeper forks those children and owns them: it kills and reaps its child on
 * Stop or destruction, so a pid answers as gone right afterwards. PsUntil bridges the gap between
 * a fork and the moment the new program shows up in a name search. AlarmTimer and the global
 * counter gAlarms work as a pair: the timer resets the counter and its handler raises it, which
 * lets the read tests tell how often a blocking call was interrupted. Tests that check the error
 * slot clear it first, so an earlier error cannot satisfy them.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/errslot.h"
#include "core/proc.h"
#include "proc_testutil.h"
#include "testbed/appliance.h"

namespace {

using proctest::InChild;
using proctest::WriteFile;

// A raw child of the test that runs until it is killed; killed and reaped at the end.
class Sleeper {
  public:
    // Runs `path` (with argv {path, "30"}) after optionally dropping to `uid`.
    explicit Sleeper(const std::string& path, uid_t uid = 0) {
        // Empties the stdio buffers before forking, so the child does not inherit a copy of output
        // that is still pending.
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // A uid of 0 means no change of user. If the drop fails, the child exits at once
            // instead of running on as the wrong user.
            if (uid != 0 && ::setuid(uid) != 0) ::_exit(1);
            ::execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // A child that only renames itself (its command line stays the test program's) and waits.
    static Sleeper Named(const std::string& comm) {
        // The pipe is a handshake: the child writes one byte after renaming itself and the parent
        // blocks until it arrives, so the new name is in place when Named returns.
        int ready[2];
        if (::pipe(ready) != 0) return Sleeper();
        Sleeper s;
        std::fflush(nullptr);
        s.pid_ = ::fork();
        if (s.pid_ == 0) {
            ::prctl(PR_SET_NAME, comm.c_str());
            (void)!::write(ready[1], "x", 1);
            // pause() returns whenever a handled signal comes in, so the loop keeps the child
            // waiting until a signal ends it.
            for (;;) ::pause();
        }
        char c;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        return s;
    }
    // Leaves -1 in the source, so exactly one object kills the child. A vector of Sleepers relies
    // on this when it grows and moves its elements.
    Sleeper(Sleeper&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    ~Sleeper() { Stop(); }
    // May be called repeatedly, since the second call finds -1. The guard also matters for kill(),
    // where 0 addresses the whole process group and -1 every process that may be signalled.
    // Afterwards pid() returns -1, so a test that still needs the number copies it first.
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // Until it is reaped, a killed child stays in the process table as a zombie and its pid
        // still exists.
        proctest::Reap(pid_);
        pid_ = -1;
    }
    [[nodiscard]] pid_t pid() const { return pid_; }

  private:
    // Holds no child: pid_ stays -1 and Stop does nothing. Named starts from this state and also
    // returns it when no pipe can be made.
    Sleeper() = default;
    pid_t pid_ = -1;
};

// Joins tag, pid and a random number below 1000000, such as "pscmd4242x17", so a search by name
// does not hit processes of another test or a parallel run.
std::string UniqueName(const char* tag) {
    std::random_device rd;
    return std::string(tag) + std::to_string(::getpid()) + "x" + std::to_string(rd() % 1000000);
}

// Polls VLIBCProcPs until it reports `want` matches (the child may still be on its way to exec).
int PsUntil(const std::string& name, int want, std::vector<pid_t>& pids) {
    int n = -1;
    // Up to 400 rounds with 5 ms pauses, about two seconds in all. On timeout the last count is
    // returned, and the caller's assertion fails on it.
    for (int i = 0; i < 400; ++i) {
        // Refilled each round because the buffer must offer 16 slots to every call; `want`
        // therefore cannot usefully exceed 16.
        pids.assign(16, 0);
        n = VLIBCProcPs(name.c_str(), pids.data(), static_cast<int>(pids.size()));
        if (n == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Cuts the vector to the pids reported; a failed call (-1) leaves it empty.
    pids.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

// ---- alive by pid -----------------------------------------------------------------------------

TEST(ProcAlive, LiveDeadAndInvalidPids) {
    EXPECT_EQ(VLIBCProcAlive(::getpid()), 1);
    // A child that has exited and been reaped supplies a pid that was valid a moment ago but no
    // longer names a process.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    proctest::Reap(gone);
    EXPECT_EQ(VLIBCProcAlive(gone), 0);
    // For kill() these two values mean groups of processes, not one process, so the lookup has to
    // answer 0 for them.
    EXPECT_EQ(VLIBCProcAlive(0), 0);
    EXPECT_EQ(VLIBCProcAlive(-1), 0);
}

TEST(ProcAlive, AnotherUsersProcessIsAlive) {
    Sleeper other("/bin/sleep", 65534);
    ASSERT_GT(other.pid(), 0);
    // Asked by a third user, the system refuses the signal for lack of permission only.
    pid_t target = other.pid();
    // The query runs in a child because giving up root cannot be undone in the test program. Codes
    // 10 and 11 mark a failed setup, 1 a wrong answer.
    EXPECT_EQ(InChild([target] {
                  if (::setuid(1) != 0) return 10;
                  if (::kill(target, 0) == 0 || errno != EPERM) return 11;
                  return VLIBCProcAlive(target) == 1 ? 0 : 1;
              }),
              0);
    // After the kill the copied pid must read as dead, which shows that the earlier 1 did not come
    // from treating every refusal as alive.
    other.Stop();
    EXPECT_EQ(VLIBCProcAlive(target), 0);
}

// ---- pid files ----------------------------------------------------------------------------------

struct PidFileCase {
    const char* name;
    const char* content;
    // The number read from the file, or 0 when the content does not start with a usable one.
    int expected;
};
void PrintTo(const PidFileCase& c, std::ostream* os) {
    *os << c.name;
}
class PidFileRead : public ::testing::TestWithParam<PidFileCase> {};

TEST_P(PidFileRead, ReadsTheLeadingNumber) {
    std::string path = testbed::ScratchDir("pidfile") + "/x.pid";
    WriteFile(path, GetParam().content);
    EXPECT_EQ(VLIBCProcPidFileRead(path.c_str()), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Contents, PidFileRead,
                         ::testing::Values(PidFileCase{"plain", "1234\n", 1234},
                                           PidFileCase{"no_newline", "42", 42},
                                           PidFileCase{"leading_blanks", "  \n 77\n", 77},
                                           PidFileCase{"trailing_text", "99 daemon\n", 99},
                                           PidFileCase{"garbage", "abc\n", 0},
                                           PidFileCase{"empty", "", 0},
                                           PidFileCase{"zero", "0\n", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// An unreadable file gives -1 while a readable one without a number gives 0; the alive query folds
// both into 0.
TEST(PidFile, MissingFileOrPathGivesMinusOne) {
    std::string dir = testbed::ScratchDir("pidfile");
    EXPECT_EQ(VLIBCProcPidFileRead((dir + "/missing.pid").c_str()), -1);
    EXPECT_EQ(VLIBCProcPidFileRead(nullptr), -1);
    EXPECT_EQ(VLIBCProcAliveByPidFile((dir + "/missing.pid").c_str()), 0);
}

TEST(PidFile, SignalAndAliveThroughThePidFile) {
    std::string dir = testbed::ScratchDir("pidfile");
    Sleeper child("/bin/sleep");
    ASSERT_GT(child.pid(), 0);
    std::string live = dir + "/live.pid", garbage = dir + "/garbage.pid", dead = dir + "/dead.pid";
    WriteFile(live, std::to_string(child.pid()) + "\n");
    WriteFile(garbage, "not a pid\n");

    EXPECT_EQ(VLIBCProcAliveByPidFile(live.c_str()), 1);
    EXPECT_EQ(VLIBCProcAliveByPidFile(garbage.c_str()), 0);

    // Clears the error slot so that the code checked below must come from the next call.
    VLIBCErrSet(0, "", 0);
    // The garbage file reads as 0, and kill(0, SIGTERM) would hit the test's own process group.
    // The call has to refuse before sending.
    EXPECT_EQ(VLIBCProcSignalByPidFile(garbage.c_str(), SIGTERM), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);

    EXPECT_EQ(VLIBCProcSignalByPidFile(live.c_str(), SIGTERM), 0);
    // The wait status proves that SIGTERM reached the child, and reaping it frees the pid for the
    // dead-process checks below.
    int status = proctest::Reap(child.pid());
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

    // The same pid, now gone: sending fails.
    WriteFile(dead, std::to_string(child.pid()) + "\n");
    VLIBCErrSet(0, "", 0);
    // Signal 0 delivers nothing and only tests whether the pid can be signalled.
    EXPECT_EQ(VLIBCProcSignalByPidFile(dead.c_str(), 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_SYSTEM_CALL);
    EXPECT_EQ(VLIBCProcAliveByPidFile(dead.c_str()), 0);
}

// ---- by name ------------------------------------------------------------------------------------

TEST(ProcPs, FindsASleepingChildByItsCommandLine) {
    std::string dir = testbed::ScratchDir("procps");
    std::string name = UniqueName("pscmd");
    std::string link = dir + "/" + name;
    // Running sleep through a uniquely named link puts that name into argv[0], and so into the
    // command line being searched.
    std::filesystem::create_symlink("/bin/sleep", link);

    Sleeper child(link);
    ASSERT_GT(child.pid(), 0);
    std::vector<pid_t> pids;
    ASSERT_EQ(PsUntil(name, 1, pids), 1);
    EXPECT_EQ(pids[0], child.pid());
    // A null array with size 0 asks only whether a match exists.
    EXPECT_EQ(VLIBCProcPs(name.c_str(), nullptr, 0), 1);
    EXPECT_EQ(VLIBCProcIsProcAlive(name.c_str()), 1);

    child.Stop();
    EXPECT_EQ(VLIBCProcPs(name.c_str(), nullptr, 0), 0);
    EXPECT_EQ(VLIBCProcIsProcAlive(name.c_str()), 0);
}

// The kernel keeps at most 15 bytes of a process name, so the search name is cut to the same
// length: "st1234567x987654" has 16 characters and loses its last one. Uncut, it could never
// match.
TEST(ProcPs, FindsAProcessByItsStatusLine) {
    // The command line is the test program's; only the name in the status line matches.
    std::string name = UniqueName("st").substr(0, 15);
    Sleeper child = Sleeper::Named(name);
    ASSERT_GT(child.pid(), 0);
    std::vector<pid_t> pids;
    ASSERT_EQ(PsUntil(name, 1, pids), 1);
    EXPECT_EQ(pids[0], child.pid());
}

TEST(ProcPs, StoresAtMostNMaxPids) {
    std::string dir = testbed::ScratchDir("procps");
    std::string name = UniqueName("psmany");
    std::string link = dir + "/" + name;
    std::filesystem::create_symlink("/bin/sleep", link);
    std::vector<Sleeper> children;
    std::set<pid_t> started;
    for (int i = 0; i < 3; ++i) {
        children.emplace_back(link);
        started.insert(children.back().pid());
    }
    std::vector<pid_t> pids;
    ASSERT_EQ(PsUntil(name, 3, pids), 3);
    // Compared as sets, because the order in which processes are found is not part of the
    // contract.
    EXPECT_EQ(std::set<pid_t>(pids.begin(), pids.end()), started);

    pid_t two[2] = {0, 0};
    // With three matches running, the result is capped by the array: two slots give 2, and the
    // null form below stops at 1.
    EXPECT_EQ(VLIBCProcPs(name.c_str(), two, 2), 2);
    EXPECT_TRUE(started.count(two[0]) && started.count(two[1]) && two[0] != two[1]);
    EXPECT_EQ(VLIBCProcPs(name.c_str(), nullptr, 0), 1);
}

TEST(ProcPs, BadParametersAreRefused) {
    pid_t pids[1];
    // A size of 0 is accepted only together with a null array; with a real array it is refused
    // like a negative one.
    for (int nMax : {0, -1}) {
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCProcPs("x", pids, nMax), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    }
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCProcPs(nullptr, nullptr, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCProcIsProcAlive(nullptr), 0);
}

// ---- read and write ---------------------------------------------------------------------------

int gAlarms = 0;
void CountAlarm(int) {
    ++gAlarms;
}

// Interrupts blocking calls with SIGALRM (no restart) every `interval`, the first after `first`.
class AlarmTimer {
  public:
    AlarmTimer(std::chrono::microseconds first, std::chrono::microseconds interval) {
        // Zeroed flags leave SA_RESTART off, so a blocking read returns EINTR instead of being
        // resumed by the kernel.
        struct sigaction sa {};
        sa.sa_handler = CountAlarm;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGALRM, &sa, &saved_);
        gAlarms = 0;
        // Only the microsecond fields are filled, so both durations must stay below one second. An
        // interval of 0 makes the timer fire once.
        itimerval t{};
        t.it_value.tv_usec = static_cast<long>(first.count());
        t.it_interval.tv_usec = static_cast<long>(interval.count());
        ::setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~AlarmTimer() {
        // The timer is disarmed before the old handler returns; a late SIGALRM under the default
        // action would end the program.
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &saved_, nullptr);
    }

  private:
    struct sigaction saved_ {};
};

TEST(ProcReadWrite, MovesBytesAndKeepsErrno) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    proctest::UniqueFdPair guard(fds);
    // An arbitrary marker: any change to errno inside the wrappers would overwrite it.
    errno = 4711;
    EXPECT_EQ(VLIBCProcWrite(fds[1], "abc", 3), 3);
    EXPECT_EQ(errno, 4711);
    char buf[8] = {};
    EXPECT_EQ(VLIBCProcRead(fds[0], buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf), "abc");
    EXPECT_EQ(errno, 4711);

    // A failure returns -1 and still leaves the caller's errno.
    errno = 4711;
    EXPECT_EQ(VLIBCProcRead(-1, buf, sizeof buf), -1);
    EXPECT_EQ(errno, 4711);
    EXPECT_EQ(VLIBCProcWrite(-1, "x", 1), -1);
    EXPECT_EQ(errno, 4711);
}

TEST(ProcReadWrite, OneInterruptionIsRetried) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    proctest::UniqueFdPair guard(fds);
    // The data arrives well after the one alarm interrupted the first read.
    std::fflush(nullptr);
    pid_t writer = ::fork();
    if (writer == 0) {
        ::usleep(200000);
        ::_exit(::write(fds[1], "late", 4) == 4 ? 0 : 1);
    }
    char buf[8] = {};
    ssize_t n;
    {
        // One alarm at 20 ms interrupts the read, and the data follows at about 200 ms. The call
        // can return 4 only by reading again after the interruption.
        AlarmTimer alarm(std::chrono::milliseconds(20), std::chrono::microseconds(0));
        n = VLIBCProcRead(fds[0], buf, sizeof buf);
    }
    EXPECT_EQ(proctest::Reap(writer), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(gAlarms, 1);
    EXPECT_EQ(std::string(buf), "late");
}

TEST(ProcReadWrite, GivesUpAfterThreeInterruptions) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    proctest::UniqueFdPair guard(fds);
    char buf[8];
    ssize_t n;
    int alarms;
    {
        // Nothing is ever written and the write end stays open, so only the alarms at about 20, 40
        // and 60 ms can end the read. The third makes it give up.
        AlarmTimer alarm(std::chrono::milliseconds(20), std::chrono::milliseconds(20));
        n = VLIBCProcRead(fds[0], buf, sizeof buf);
        // Copied straight after the read, since another alarm could raise the counter before the
        // timer is torn down.
        alarms = gAlarms;
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(alarms, 3);
}

}  // namespace
