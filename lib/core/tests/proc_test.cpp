/*
 * Exercises process forking, program runs and identity switches by letting real children observe
 * themselves and comparing that with what the caller was told. Fork tests go through a launcher
 * child that sets up known surroundings, calls the fork under test and passes its verdict back as
 * an exit status, while the forked process leaves a report file that is parsed and compared flag
 * by flag. Run-call tests share a fixture that gives each test a scratch directory and fails it if
 * new zombies remain. Checks that alter ids or probe inherited locks run in throwaway children, so
 * the test process keeps its own state.
 */
#include "core/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "proc_testutil.h"
#include "testbed/appliance.h"

extern char** environ;

namespace {

using proctest::InChild;
using proctest::ReadFile;
using proctest::WaitForFile;

// ---- what a forked child sees ----------------------------------------------------------------

// Written by a forked child: its ids, session, priority, working directory, environment and open
// descriptors, as "key=value" lines; renamed into place when complete.
void WriteProbeReport(const std::string& path) {
    std::ostringstream out;
    out << "pid=" << ::getpid() << "\nppid=" << ::getppid() << "\nsid=" << ::getsid(0) << "\n";
    errno = 0;
    out << "prio=" << ::getpriority(PRIO_PROCESS, 0) << "\n";
    char cwd[4096] = "";
    if (::getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
    out << "cwd=" << cwd << "\n";
    for (char** e = environ; e && *e; ++e) out << "env=" << *e << "\n";
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* d = ::readdir(dir)) {
            if (d->d_name[0] == '.') continue;
            int fd = std::atoi(d->d_name);
            // The scan itself holds this descriptor open; listing it would make a child that
            // closed everything above 2 look as if it had kept one.
            if (fd == ::dirfd(dir)) continue;
            char target[4096];
            std::string link = std::string("/proc/self/fd/") + d->d_name;
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            // readlink does not terminate the text and returns -1 on failure, so the terminator
            // goes at n, or at 0 to give an empty target.
            target[n > 0 ? n : 0] = '\0';
            out << "fd=" << fd << ":" << target << "\n";
        }
        ::closedir(dir);
    }
    // The report file is opened after the descriptor scan, so it does not show up in its own list.
    // The rename lets a waiting reader find either no report or a whole one.
    proctest::WriteFile(path + ".tmp", out.str());
    std::rename((path + ".tmp").c_str(), path.c_str());
}

// The zero pid doubles as "no report arrived": a real child has a positive pid, so tests can check
// it before trusting the other fields.
struct ProbeReport {
    long pid = 0, ppid = 0, sid = 0, prio = 0;
    std::string cwd;
    std::vector<std::string> env;
    std::map<int, std::string> fds;
};

ProbeReport ParseProbeReport(const std::string& text) {
    ProbeReport r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Splitting at the first '=' keeps later ones in the value: "env=PATH=/probe/bin" gives
        // key "env" and value "PATH=/probe/bin". In a line without '=', npos + 1 wraps to 0, so
        // key and value are both the whole line and normally match no known key.
        auto eq = line.find('=');
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "pid") r.pid = std::stol(value);
        if (key == "ppid") r.ppid = std::stol(value);
        if (key == "sid") r.sid = std::stol(value);
        if (key == "prio") r.prio = std::stol(value);
        if (key == "cwd") r.cwd = value;
        if (key == "env") r.env.push_back(value);
        if (key == "fd") {
            // The first colon ends the number, and later ones belong to the target: "5:pipe:[77]"
            // is stored as descriptor 5 with "pipe:[77]".
            auto colon = value.find(':');
            r.fds[std::stoi(value.substr(0, colon))] = value.substr(colon + 1);
        }
    }
    return r;
}

// Both launcher fields start at -1. launcherExit keeps that value when the launcher could not be
// waited for or was ended by a signal, so it cannot be mistaken for a real exit status.
struct Probe {
    pid_t launcher = -1;
    int launcherExit = -1;
    std::string dir, stdioPath, markerPath;
    ProbeReport report;
};

// A made-up value, so that a child whose environment was cleared can be shown to keep the caller's
// own PATH and not some built-in default.
constexpr const char* kProbePath = "/probe/bin:/probe/sbin";

// A launcher child with known surroundings (standard streams on a scratch file, an inheritable
// marker descriptor, priority 7, a marked environment, the scratch directory as working
// directory) forks with `fork`; the new child writes a report. The launcher exits with 0 when the
// fork call returned what the caller of that kind of fork expects (`expectOne`: 1, else a pid).
Probe RunProbe(const std::function<pid_t()>& fork, bool expectOne) {
    Probe p;
    p.dir = testbed::ScratchDir("probe");
    p.stdioPath = p.dir + "/stdio";
    p.markerPath = p.dir + "/marker";
    std::string reportPath = p.dir + "/report";
    // Output still buffered here would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    p.launcher = ::fork();
    if (p.launcher == 0) {
        ::close_range(3, ~0u, 0);
        int stdio = ::open(p.stdioPath.c_str(), O_RDWR | O_CREAT, 0644);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(stdio, fd);
        // If the caller had a standard stream closed, open may have returned 0, 1 or 2; closing
        // that number would remove a stream just set up. With 0 to 2 occupied, the marker opened
        // next lands above 2.
        if (stdio > 2) ::close(stdio);
        (void)::open(p.markerPath.c_str(), O_RDWR | O_CREAT, 0644);
        ::setpriority(PRIO_PROCESS, 0, 7);
        ::setenv("PATH", kProbePath, 1);
        ::setenv("PROC_PROBE_MARK", "1", 1);
        // 100 keeps a failed setup apart from status 1, which means the fork call returned
        // something unexpected.
        if (::chdir(p.dir.c_str()) != 0) ::_exit(100);
        // This is the function passed in, which hides the system's fork inside RunProbe; the
        // launcher above was made with ::fork.
        pid_t pid = fork();
        if (pid == 0) {
            WriteProbeReport(reportPath);
            ::_exit(0);
        }
        // A detaching fork must return exactly 1, any other a pid above 1. A failure result of -1
        // satisfies neither.
        bool ok = expectOne ? pid == 1 : pid > 1;
        // Waiting here also keeps the launcher alive while the child reads its parent pid;
        // otherwise the child could be adopted by another process and report that one. A detached
        // child is not the launcher's to wait for.
        if (pid > 1) ok = ok && proctest::Reap(pid) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = proctest::Reap(p.launcher);
    p.launcherExit = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A detached child may still be writing after the launcher has ended, hence the wait for the
    // file. On a timeout the report keeps its defaults.
    if (WaitForFile(reportPath)) p.report = ParseProbeReport(ReadFile(reportPath));
    return p;
}

class ForkFlags : public ::testing::TestWithParam<int> {};

TEST_P(ForkFlags, ChildIsPreparedAsTheFlagsSay) {
    const int flags = GetParam();
    // The last argument turns the masked bit into a bool, so RunProbe expects a return value of 1
    // exactly when the detach bit is set.
    Probe p = RunProbe([flags] { return VLIBCProcFork(flags); }, flags & VLIBC_FORK_DETACH);
    ASSERT_EQ(p.launcherExit, 0) << "unexpected result of VLIBCProcFork(" << flags << ")";
    const ProbeReport& r = p.report;
    ASSERT_GT(r.pid, 0) << "no report from the child";

    // Standard streams.
    for (int fd = 0; fd <= 2; ++fd) {
        ASSERT_TRUE(r.fds.count(fd)) << "fd " << fd;
        EXPECT_EQ(r.fds.at(fd), (flags & VLIBC_FORK_NULL_STDIO) ? "/dev/null" : p.stdioPath)
            << "fd " << fd;
    }
    // Descriptors above 2: the marker stays unless 0x04; the spare "/dev/null" never stays.
    std::set<std::string> high;
    for (const auto& [fd, target] : r.fds) {
        if (fd > 2) high.insert(target);
    }
    if (flags & VLIBC_FORK_CLOSE_FDS) {
        // The set is dereferenced only when the check fails, which means it has an element; the
        // streamed message is not evaluated on success.
        EXPECT_TRUE(high.empty()) << "first: " << *high.begin();
    } else {
        EXPECT_TRUE(high.count(p.markerPath));
    }
    EXPECT_FALSE(high.count("/dev/null"));

    // Environment.
    std::set<std::string> env(r.env.begin(), r.env.end());
    if (flags & VLIBC_FORK_CLEAR_ENV) {
        // Comparing whole sets proves both halves at once: PATH survives with its value, and
        // nothing else does.
        EXPECT_EQ(env, std::set<std::string>{std::string("PATH=") + kProbePath});
    } else {
        EXPECT_TRUE(env.count("PROC_PROBE_MARK=1"));
        EXPECT_TRUE(env.count(std::string("PATH=") + kProbePath));
    }

    // Working directory, session, priority, parent.
    EXPECT_EQ(r.cwd, (flags & VLIBC_FORK_CHDIR_ROOT) ? std::string("/")
                                                     : std::filesystem::canonical(p.dir).string());
    if (flags & VLIBC_FORK_SETSID) {
        EXPECT_EQ(r.sid, r.pid);
    } else {
        // The launcher does not start a session, so without the flag the child is still in the
        // session of the test process.
        EXPECT_EQ(r.sid, ::getsid(0));
    }
    // 7 is the priority the launcher gave itself before forking; a child inherits it unless the
    // flag resets it.
    EXPECT_EQ(r.prio, (flags & VLIBC_FORK_RESET_PRIO) ? 0 : 7);
    if (flags & VLIBC_FORK_DETACH) {
        EXPECT_NE(r.ppid, p.launcher);
    } else {
        EXPECT_EQ(r.ppid, p.launcher);
    }
}

// Single bits, the system's combinations, and detach with a new session (the session is made by
// the grandchild, so it leads it).
INSTANTIATE_TEST_SUITE_P(Flags, ForkFlags,
                         ::testing::Values(0x00, 0x01, 0x04, 0x05, 0x08, 0x10, 0x20, 0x40, 0x80,
                                           0x60, VLIBC_FORK_TOOL, VLIBC_FORK_TOOL_CWD,
                                           VLIBC_FORK_TOOL_ENV, 0xFF),
                         [](const auto& info) {
                             // Turns 0x05 into "x05". Test names must be unique and made of
                             // letters, digits or underscores, so two equal values in the list
                             // above would clash.
                             char name[16];
                             std::snprintf(name, sizeof name, "x%02X", info.param);
                             return std::string(name);
                         });

TEST(ForkCloseIo, ChildHasItsStandardStreamsOnDevNull) {
    Probe p = RunProbe([] { return VLIBCProcForkCloseIo(); }, false);
    ASSERT_EQ(p.launcherExit, 0);
    // Indexing inserts an empty target for a missing descriptor, so a closed stream shows up as a
    // mismatch. It also guarantees that entries 0 to 2 exist afterwards, so a size above 3 needs
    // at least one higher descriptor.
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(p.report.fds[fd], "/dev/null") << "fd " << fd;
    EXPECT_TRUE(p.report.fds.size() > 3);  // nothing else is closed
    EXPECT_EQ(p.report.ppid, p.launcher);
}

// ---- named-lock streams in the child (appliance lock directory) ------------------------------

int CountDescriptorsTo(const char* path) {
    // Counts links whose target equals the path exactly. The "." and ".." entries are directories,
    // so readlink fails on them and they are skipped. The -1 for an unreadable directory also
    // fails a caller that expects 0.
    int n = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* d = ::readdir(dir)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + d->d_name;
        ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
        if (len <= 0) continue;
        target[len] = '\0';
        if (std::strcmp(target, path) == 0) ++n;
    }
    ::closedir(dir);
    return n;
}

// A flock lock belongs to the open file description, which parent and child share after a fork.
// The child may therefore close its copy, but an explicit unlock there would also release the
// parent's hold. The body returns a different number for each step that can fail, so the exit code
// tells where it stopped.
TEST(ForkLocks, ChildForgetsLockStreamsWithoutUnlocking) {
    TESTBED_REQUIRE();
    testbed::Appliance app;
    app.MkdirP("/run/vexosdk/lock");
    auto run = app.RunBody([] {
        constexpr const char* kFile = "/run/vexosdk/lock/lock_vexoinfo";
        const uint32_t exclusive = VLIBC_LOCK_VEXOINFO | VLIBC_LOCK_EX_NB;
        if (VLIBCFileLock(exclusive, 0) != 0) return 10;
        // Without the flag the child's table still shows the hold: asking again only counts.
        int plain = InChild([&] { return VLIBCFileLock(exclusive, 0) == 0 ? 0 : 1; });
        if (plain != 0) return 11;
        for (int flags : {VLIBC_FORK_CLOSE_LOCKS, VLIBC_FORK_CLOSE_FDS}) {
            std::fflush(nullptr);
            pid_t pid = VLIBCProcFork(flags);
            if (pid == 0) {
                // Status 2 means an inherited lock descriptor is still open, and 3 that the fresh
                // attempt was not refused. The parent adds 20, so they surface as 22 and 23.
                if (CountDescriptorsTo(kFile) != 0) ::_exit(2);
                // A fresh attempt meets the lock that the parent still holds.
                ::_exit(VLIBCFileLock(exclusive, 0) == -1 ? 0 : 3);
            }
            int status = proctest::Reap(pid);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 20 + WEXITSTATUS(status);
        }
        // The parent's hold is intact.
        int fd = ::open(kFile, O_RDONLY);
        // This descriptor comes from a separate open, so flock treats it as a rival even within
        // the same process. It must be refused while the library holds the lock and succeed once
        // the lock is released.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 31;
        if (VLIBCFileUnlock(VLIBC_LOCK_VEXOINFO) != 0) return 32;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return 33;
        ::close(fd);
        return 0;
    });
    EXPECT_EQ(run.exitCode(), 0) << run.err;
}

// ---- run calls ---------------------------------------------------------------------------------

class RunCall : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testbed::ScratchDir("run");
        // Zombies that exist before the test are remembered, so TearDown blames the test only for
        // those that appeared during it.
        zombiesBefore_ = proctest::ZombieChildren();
    }
    void TearDown() override {
        for (pid_t pid : proctest::ZombieChildren()) {
            EXPECT_TRUE(zombiesBefore_.count(pid)) << "zombie child " << pid;
        }
    }
    std::string dir_;
    std::set<pid_t> zombiesBefore_;
};

TEST_F(RunCall, PathAloneIsTheWholeVector) {
    EXPECT_EQ(VLIBCExecl("/bin/true", VLIBC_FORK_TOOL, nullptr), 0);
    // "/bin/sh" without arguments reads its (empty) standard input and ends well.
    EXPECT_EQ(VLIBCExecl("/bin/sh", VLIBC_FORK_TOOL, nullptr), 0);
}

// The shell dumps its own NUL-separated argument vector with one argument per line. "a b" staying
// on one line, the empty argument leaving a blank line and "$(echo x)" arriving literally show
// that no shell split or expanded them on the way.
TEST_F(RunCall, ArgumentsReachTheProgramUninterpreted) {
    std::string out = dir_ + "/argv";
    std::string script = "tr '\\0' '\\n' < /proc/$$/cmdline > " + out;
    ASSERT_EQ(VLIBCExecl("/bin/sh", VLIBC_FORK_TOOL, "-c", script.c_str(), "a b", "$(echo x)", "*",
                         "", ";exit 9", nullptr),
              0);
    EXPECT_EQ(ReadFile(out), "/bin/sh\n-c\n" + script + "\na b\n$(echo x)\n*\n\n;exit 9\n");
}

class RunExitStatus : public RunCall, public ::testing::WithParamInterface<int> {};

TEST_P(RunExitStatus, IsPassedThrough) {
    std::string script = "exit " + std::to_string(GetParam());
    EXPECT_EQ(VLIBCExecl("/bin/sh", VLIBC_FORK_TOOL, "-c", script.c_str(), nullptr), GetParam());
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", script.c_str(), nullptr, nullptr), GetParam());
}
// 255 is also what a run call gives for a program that cannot be started, so that value alone does
// not tell a caller which of the two happened.
INSTANTIATE_TEST_SUITE_P(Statuses, RunExitStatus, ::testing::Values(0, 1, 3, 127, 254, 255));

TEST_F(RunCall, ProgramThatCannotRunGives255) {
    // Three different reasons for exec to fail: a missing file, a directory, and a device node
    // that is not executable.
    for (const char* path : {"/nonexistent/program", "/", "/dev/null"}) {
        for (int flags : {0, VLIBC_FORK_TOOL}) {
            EXPECT_EQ(VLIBCExecl(path, flags, "arg", nullptr), 255) << path << " " << flags;
        }
    }
    char* argv[] = {const_cast<char*>("/nonexistent/program"), nullptr};
    EXPECT_EQ(VLIBCExecv("/nonexistent/program", argv, 1), 255);
}

TEST_F(RunCall, EndBySignalIsFailure) {
    for (const char* script : {"kill -TERM $$", "kill -KILL $$"}) {
        // Clearing the slot before each call keeps an error left by the previous round from
        // satisfying the check.
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCExecl("/bin/sh", VLIBC_FORK_TOOL, "-c", script, nullptr), -1) << script;
        EXPECT_EQ(VLIBCErrGet(), ERR_EXEC_FAILED);
    }
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>("kill -TERM $$"), nullptr};
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCExecv("/bin/sh", argv, 1), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_EXEC_FAILED);
}

TEST_F(RunCall, ExecTakesAtMostFourArgumentsEndingAtTheFirstAbsentOne) {
    // "sh -c script a0 a1 ...": $0 is a0, $# counts the rest.
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "exit $#", "a0", "a1"), 1);
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "exit $#", nullptr, "a1"), 0);
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "exit 4", "a0", nullptr), 4);
}

TEST_F(RunCall, MissingPathIsRefused) {
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCExecl(nullptr, VLIBC_FORK_TOOL, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// A program that waits for a gate file (at most 5 s), then writes its parent pid and how long it
// waited into `out`. A run call that waited for it would only return after the 5 s.
std::string GatedScript(const std::string& gate, const std::string& out) {
    // At 500 rounds of 0.01 s the loop gives up after about 5 s. The count it writes is therefore
    // below 500 if the gate was seen in time and 500 if it was not.
    return "i=0; while [ ! -e " + gate + " ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; " +
           "echo $PPID $i > " + out + ".tmp; /bin/mv " + out + ".tmp " + out;
}

// Must be called after the run call has returned, because it creates the gate. Had the call waited
// for the program, the gate would have been missing for all 500 rounds and the count would fail
// the check. The parent pid shows that the program is not a direct child of the test either.
void ExpectDetachedRun(const std::string& gate, const std::string& out) {
    proctest::WriteFile(gate, "");
    ASSERT_TRUE(WaitForFile(out));
    std::istringstream in(ReadFile(out));
    long ppid = 0, waited = 0;
    in >> ppid >> waited;
    EXPECT_NE(ppid, ::getpid());
    EXPECT_LT(waited, 500) << "the run call waited for the program";
}

TEST_F(RunCall, DetachedProgramIsStartedAndNotWaitedFor) {
    std::string gate = dir_ + "/gate", out = dir_ + "/out";
    std::string script = GatedScript(gate, out);
    EXPECT_EQ(
        VLIBCExecl("/bin/sh", VLIBC_FORK_TOOL | VLIBC_FORK_DETACH, "-c", script.c_str(), nullptr),
        0);
    ExpectDetachedRun(gate, out);
}

TEST_F(RunCall, ExecvWithoutWaitDetaches) {
    std::string gate = dir_ + "/gate", out = dir_ + "/out";
    std::string script = GatedScript(gate, out);
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data(), nullptr};
    // With 0 as the last argument the call returns 0 for a successful start, not the program's
    // status, which is not known yet.
    EXPECT_EQ(VLIBCExecv("/bin/sh", argv, 0), 0);
    ExpectDetachedRun(gate, out);
}

TEST_F(RunCall, ExecvRunsWithStandardStreamsOnDevNull) {
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>("for i in 0 1 2; do "
                                      "[ \"$(readlink /proc/$$/fd/$i)\" = /dev/null ] || exit 9; "
                                      "done; exit 7"),
                    nullptr};
    // The script ends with 9 at the first stream that is not /dev/null. Expecting 7 instead of 0
    // also shows that the loop ran to its end and the status really came from the script.
    EXPECT_EQ(VLIBCExecv("/bin/sh", argv, 1), 7);
}

// The caller's SIGCHLD action: children kept for waiting (SA_NOCLDWAIT cleared for the call) or
// reaped by the system (SIG_IGN, status lost: 0). Either way no zombie and the action survives.
struct SigchldCase {
    // Serves both as the argument of SetSigchld and as the test name, so it must stay a plain
    // word. "default" matches neither named case there and falls to the plain default action.
    const char* how;
    int expected;
};
// GoogleTest finds this by argument type and uses it to show the parameter in messages instead of
// its raw bytes.
void PrintTo(const SigchldCase& c, std::ostream* os) {
    *os << c.how;
}
class RunSigchld : public RunCall, public ::testing::WithParamInterface<SigchldCase> {};

TEST_P(RunSigchld, ActionIsKeptAndNoZombieRemains) {
    // Declared first, so the original action comes back when the test body ends, even after a
    // failed check, and before TearDown looks for zombies.
    proctest::SigchldRestorer restore;
    proctest::SetSigchld(GetParam().how);
    // Reading the action back from the system gives a baseline in the same form as the later
    // reading, so handler and flags can be compared directly.
    const struct sigaction before = proctest::CurrentSigchld();
    EXPECT_EQ(VLIBCExecl("/bin/sh", VLIBC_FORK_TOOL, "-c", "exit 3", nullptr), GetParam().expected);
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>("exit 3"), nullptr};
    EXPECT_EQ(VLIBCExecv("/bin/sh", argv, 1), GetParam().expected);
    EXPECT_EQ(VLIBCExecl("/bin/true", VLIBC_FORK_TOOL | VLIBC_FORK_DETACH, nullptr), 0);
    const struct sigaction after = proctest::CurrentSigchld();
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_EQ(after.sa_flags, before.sa_flags);
}
INSTANTIATE_TEST_SUITE_P(Actions, RunSigchld,
                         ::testing::Values(SigchldCase{"default", 3}, SigchldCase{"nocldwait", 3},
                                           SigchldCase{"ignore", 0}),
                         [](const auto& info) { return std::string(info.param.how); });

// ---- identity of the executable's owner ------------------------------------------------------

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
// The tests rely on this id having no account on the host; creating one would turn the expected
// refusals into successful switches.
constexpr uid_t kNoSuchUser = 54321;

// Giving files to other users and changing ids needs root, so these tests have to run as root.
class OwnerIdentity : public RunCall {
  protected:
    void SetUp() override {
        // The base set-up comes first because it creates the directory whose mode is changed next.
        RunCall::SetUp();
        // The switched child must still reach the copies.
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    }
};

TEST_F(OwnerIdentity, RunCallSwitchesToTheOwnerBeforeTheProgramRuns) {
    std::string sh = proctest::OwnedCopy(dir_, "/bin/sh", "nobody-sh", kNobody, kNogroup);
    ASSERT_FALSE(sh.empty());
    // Effective uid, real uid and the full group list must each be 65534, so a leftover
    // supplementary group also leads to 9. The number is spelled out here and must follow kNobody
    // and kNogroup if they change.
    const char* check =
        "[ \"$(id -u)\" = 65534 ] && [ \"$(id -ru)\" = 65534 ] && [ \"$(id -G)\" = 65534 ] "
        "&& exit 7; exit 9";
    EXPECT_EQ(
        VLIBCExecl(sh.c_str(), VLIBC_FORK_TOOL_ENV | VLIBC_FORK_OWNER_ID, "-c", check, nullptr), 7);
    // Without the flag the copy runs as the caller.
    EXPECT_EQ(VLIBCExecl(sh.c_str(), VLIBC_FORK_TOOL_ENV, "-c", check, nullptr), 9);
}

TEST_F(OwnerIdentity, ProgramIsNotRunWhenTheSwitchFails) {
    std::string sh = proctest::OwnedCopy(dir_, "/bin/sh", "orphan-sh", kNoSuchUser, kNoSuchUser);
    ASSERT_FALSE(sh.empty());
    std::string mark = dir_ + "/ran";
    // The script would leave a mark and end with 0. Status 255 together with a missing mark shows
    // that the program did not run under the caller's identity as a fallback.
    std::string script = "echo > " + mark + "; exit 0";
    EXPECT_EQ(VLIBCExecl(sh.c_str(), VLIBC_FORK_TOOL_ENV | VLIBC_FORK_OWNER_ID, "-c",
                         script.c_str(), nullptr),
              255);
    EXPECT_FALSE(std::filesystem::exists(mark));
}

// With more than 64 groups getgroups returns -1, which fails the comparison just as a leftover
// group does.
bool OnlyGroup(gid_t gid) {
    gid_t groups[64];
    int n = ::getgroups(64, groups);
    return n == 1 && groups[0] == gid;
}

TEST_F(OwnerIdentity, PublicEntryPointsSwitchTheCaller) {
    // Each switch runs in its own child because a process that has given up root in its real and
    // effective ids cannot take it back for the next check.
    EXPECT_EQ(InChild([] {
                  return VLIBCResetCredentialsByName("nobody") == 0 && ::getuid() == kNobody &&
                                 ::geteuid() == kNobody && ::getgid() == kNogroup &&
                                 ::getegid() == kNogroup && OnlyGroup(kNogroup)
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(InChild([] {
                  return VLIBCResetCredentials(kNobody, kNogroup) == 0 && ::getuid() == kNobody &&
                                 ::getgid() == kNogroup && OnlyGroup(kNogroup)
                             ? 0
                             : 1;
              }),
              0);
    std::string full = proctest::OwnedCopy(dir_, "/bin/true", "full", kNobody, kNogroup);
    EXPECT_EQ(InChild([&] {
                  return VLIBCResetCredentialsByExecutable(full.c_str()) == 0 &&
                                 ::getuid() == kNobody && ::getgid() == kNogroup
                             ? 0
                             : 1;
              }),
              0);
    // An executable of group 1 changes the effective ids only.
    std::string effective = proctest::OwnedCopy(dir_, "/bin/true", "effective", kNobody, 1);
    EXPECT_EQ(InChild([&] {
                  return VLIBCResetCredentialsByExecutable(effective.c_str()) == 0 &&
                                 ::getuid() == 0 && ::geteuid() == kNobody && ::getgid() == 0 &&
                                 ::getegid() == kNogroup
                             ? 0
                             : 1;
              }),
              0);
}

TEST_F(OwnerIdentity, PublicEntryPointsRefuseBadInput) {
    std::string orphan = proctest::OwnedCopy(dir_, "/bin/true", "orphan", kNoSuchUser, 0);
    std::vector<std::function<int()>> calls = {
        [] { return VLIBCResetCredentialsByName("no-such-user-here"); },
        [] { return VLIBCResetCredentialsByName(nullptr); },
        [] { return VLIBCResetCredentials(kNoSuchUser, 0); },
        [] { return VLIBCResetCredentialsByExecutable(nullptr); },
        [this] { return VLIBCResetCredentialsByExecutable((dir_ + "/missing").c_str()); },
        [&] { return VLIBCResetCredentialsByExecutable(orphan.c_str()); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        // A refusal must return -1 and leave the real uid at 0. Making the call inside the child
        // means that one which wrongly succeeds cannot affect the rest of the list.
        EXPECT_EQ(InChild([&] { return calls[i]() == -1 && ::getuid() == 0 ? 0 : 1; }), 0)
            << "call " << i;
    }
}

TEST_F(OwnerIdentity, PublicEntryPointsRequireRootEffectiveIds) {
    std::string full = proctest::OwnedCopy(dir_, "/bin/true", "full", kNobody, kNogroup);
    std::vector<std::function<int()>> calls = {
        [] { return VLIBCResetCredentialsByName("nobody"); },
        [] { return VLIBCResetCredentials(kNobody, kNogroup); },
        [&] { return VLIBCResetCredentialsByExecutable(full.c_str()); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        // Real ids stay root's, so only the effective-id check can refuse.
        EXPECT_EQ(InChild([&] {
                      // Status 2 marks a failed set-up as distinct from a call that was not
                      // refused. The effective uid is still 0 here, so a non-root effective group
                      // alone has to be enough for refusal, and that group must be unchanged
                      // afterwards.
                      if (::setegid(kNogroup) != 0) return 2;
                      return calls[i]() == -1 && ::getegid() == kNogroup ? 0 : 1;
                  }),
                  0)
            << "call " << i;
    }
}

}  // namespace
