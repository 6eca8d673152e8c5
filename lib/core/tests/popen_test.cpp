/*
 * Starts real programs through VLIBCPopen and VLIBCPopenv and checks what the caller sees: the
 * streams, the arguments, the wait status, the inherited descriptors and the user the program runs
 * as. Most tests open a stream, read it to the end or write to it, and then take the child's
 * status from VLIBCPclose. The shared fixture notes the zombie children before each test and fails
 * it if a new one remains, so each opened stream has to be closed. The children describe
 * themselves through /proc, and the tests of the owner mode need to run as root.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "core/errslot.h"
#include "core/proc.h"
#include "proc_testutil.h"
#include "testbed/appliance.h"

namespace {

using proctest::ReadFile;

// Blocks until the write end of the pipe is closed everywhere, which normally means until the
// child has ended. The stream stays open, so the caller still has to close it to get the status.
std::string ReadAll(FILE* stream) {
    std::string text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) text.append(buf, n);
    return text;
}

class PipeCall : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testbed::ScratchDir("popen");
        // Zombies left by earlier tests are remembered, so only children that this test fails to
        // reap count against it.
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

// Which of the child's streams reach the caller in each read mode; the rest go to "/dev/null".
struct ReadModeCase {
    // Doubles as the test name, so it may hold only letters and digits; "rE" and "re" stay
    // distinct because names are case-sensitive.
    const char* mode;
    const char* expected;
};
void PrintTo(const ReadModeCase& c, std::ostream* os) {
    *os << '"' << c.mode << '"';
}
class PipeReadMode : public PipeCall, public ::testing::WithParamInterface<ReadModeCase> {};

// In mode "rB" both streams share one pipe, so "out" comes before "err" as the shell wrote them.
// In mode "rE" the "in-null" line is lost to /dev/null, but the input is still checked: the test
// in brackets is the script's last condition, and a mismatch would make the exit status 1.
TEST_P(PipeReadMode, DeliversTheNamedStreams) {
    // Each line names a stream and where the child's descriptor of it points.
    const char* script =
        "echo out; echo err >&2; "
        "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && echo in-null";
    FILE* f = VLIBCPopen("/bin/sh", GetParam().mode, "-c", script, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), GetParam().expected);
    EXPECT_EQ(VLIBCPclose(f), 0);
}
// The lower-case "e" concerns the caller's descriptor and not the streams, so "re" delivers the
// same as "r".
INSTANTIATE_TEST_SUITE_P(Modes, PipeReadMode,
                         ::testing::Values(ReadModeCase{"r", "out\nin-null\n"},
                                           ReadModeCase{"rB", "out\nerr\nin-null\n"},
                                           ReadModeCase{"rE", "err\n"},
                                           ReadModeCase{"re", "out\nin-null\n"}),
                         [](const auto& info) { return std::string(info.param.mode); });

// Inside $(...) the shell's $$ still names the main shell, so readlink looks at that shell's
// output and not at the pipe of the substitution.
TEST_F(PipeCall, ErrorOnlyModeSendsOutputToDevNull) {
    FILE* f =
        VLIBCPopen("/bin/sh", "rE", "-c", "x=$(readlink /proc/$$/fd/1); echo $x >&2", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "/dev/null\n");
    EXPECT_EQ(VLIBCPclose(f), 0);
}

// The child reports through files, since neither of its output streams reaches the caller in this
// mode.
TEST_F(PipeCall, WriteModeFeedsTheChildsInput) {
    std::string got = dir_ + "/got", where = dir_ + "/where";
    std::string script = "cat > " + got +
                         "; x=$(readlink /proc/$$/fd/1 /proc/$$/fd/2); echo \"$x\" > " + where +
                         "; exit 5";
    FILE* f = VLIBCPopen("/bin/sh", "w", "-c", script.c_str(), nullptr);
    ASSERT_NE(f, nullptr);
    // The text may still sit in the stdio buffer after this call; the close passes it on, ends the
    // input of "cat" and waits for the child, so the files are complete when they are read.
    ASSERT_GE(std::fputs("hello\nworld\n", f), 0);
    // Exit code 5 sits in the second byte of the wait status: 5 << 8 is 1280.
    EXPECT_EQ(VLIBCPclose(f), 5 << 8);
    EXPECT_EQ(ReadFile(got), "hello\nworld\n");
    EXPECT_EQ(ReadFile(where), "/dev/null\n/dev/null\n");
}

// No shell stands between the caller and the program, so "$(echo x)" and "*" arrive as plain text.
// "zero" becomes $0 and is not part of "$@". The empty argument prints an empty line, which shows
// that only the null pointer ends the list.
TEST_F(PipeCall, ArgumentsReachTheProgramUninterpreted) {
    FILE* f = VLIBCPopen("/bin/sh", "r", "-c", "printf '%s\\n' \"$@\"", "zero", "a b", "$(echo x)",
                         "*", "", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "a b\n$(echo x)\n*\n\n");
    EXPECT_EQ(VLIBCPclose(f), 0);

    // The array form includes the program name as its first element, whereas the variadic form
    // starts with the first real argument.
    char* argv[] = {const_cast<char*>("/bin/sh"),
                    const_cast<char*>("-c"),
                    const_cast<char*>("echo \"$0\" \"$1\""),
                    const_cast<char*>("first"),
                    const_cast<char*>("second;"),
                    nullptr};
    f = VLIBCPopenv("/bin/sh", "r", argv);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "first second;\n");
    EXPECT_EQ(VLIBCPclose(f), 0);
}

// The status has to be taken apart with the wait macros: exit code 3 arrives as 0x300, while death
// by a signal leaves the signal number in the low bits.
TEST_F(PipeCall, CloseReturnsTheRawWaitStatus) {
    FILE* f = VLIBCPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(VLIBCPclose(f), 0x300);

    f = VLIBCPopen("/bin/sh", "r", "-c", "kill -TERM $$", nullptr);
    ASSERT_NE(f, nullptr);
    int status = VLIBCPclose(f);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// A program that cannot be started is not reported by the open call, which still returns a stream.
// The caller sees end of file at once and exit code 127 on close, 127 << 8 being 0x7F00.
TEST_F(PipeCall, MissingProgramGivesEndOfFileAnd127) {
    for (const char* mode : {"r", "rB", "rE"}) {
        FILE* f = VLIBCPopen("/nonexistent/program", mode, "arg", nullptr);
        ASSERT_NE(f, nullptr) << mode;
        EXPECT_EQ(std::fgetc(f), EOF) << mode;
        EXPECT_EQ(VLIBCPclose(f), 0x7F00) << mode;
    }
}

// A mode needs exactly one of "r" and "w"; a repeated, unknown or lone option letter is refused.
// The slot is cleared before each call, so an error code from the previous round cannot pass for a
// new one.
TEST_F(PipeCall, BadModesAndMissingArgumentsAreRefused) {
    for (const char* mode : {"rw", "wr", "x", "", "rr", "ww", "rq", "R", "B", "e"}) {
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCPopen("/bin/true", mode, nullptr), nullptr) << '"' << mode << '"';
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS) << '"' << mode << '"';
    }
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCPopenv("/bin/true", nullptr, argv), nullptr);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCPopenv(nullptr, "r", argv), nullptr);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCPopenv("/bin/true", "r", nullptr), nullptr);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// A stream that VLIBCPopen did not open is refused and stays with the caller, who must still close
// it with fclose. F_GETFD fails on a closed descriptor, so it shows that the file is still open.
TEST_F(PipeCall, ForeignStreamIsLeftOpen) {
    std::string path = dir_ + "/plain";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCPclose(f), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_CLOSE_FAILED);
    EXPECT_NE(::fcntl(::fileno(f), F_GETFD), -1);
    EXPECT_GE(std::fputs("still open\n", f), 0);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(ReadFile(path), "still open\n");

    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCPclose(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_CLOSE_FAILED);
}

// The first close ends the stream's life, and the second call has to report an error instead of a
// status.
TEST_F(PipeCall, StreamClosedTwiceFailsTheSecondTime) {
    FILE* f = VLIBCPopen("/bin/true", "r", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(VLIBCPclose(f), 0);
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCPclose(f), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_CLOSE_FAILED);
}

// On Linux the link reads like "pipe:[4711]" and is the same for both ends of a pipe, so it can be
// searched for in another process's list. readlink adds no terminator, hence the explicit length.
std::string PipeIdentity(FILE* f) {
    char link[64], target[256];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", ::fileno(f));
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

TEST_F(PipeCall, ChildDoesNotInheritOtherPipeStreams) {
    // Two open pipe streams whose caller ends are inheritable (no "e"): a "cat" fed by us, and a
    // long sleeper that tells its pid.
    FILE* writer = VLIBCPopen("/bin/cat", "w", nullptr);
    ASSERT_NE(writer, nullptr);
    // exec keeps the process id, so the number printed by the shell is also that of the sleep.
    FILE* sleeper = VLIBCPopen("/bin/sh", "r", "-c", "echo $$; exec /bin/sleep 15", nullptr);
    ASSERT_NE(sleeper, nullptr);
    long sleeperPid = 0;
    ASSERT_EQ(std::fscanf(sleeper, "%ld", &sleeperPid), 1);
    // Without the close-on-exec flag, exec itself would not close these descriptors; their absence
    // from the next child must come from the open call.
    EXPECT_EQ(::fcntl(::fileno(writer), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(::fileno(sleeper), F_GETFD) & FD_CLOEXEC, 0);

    // The closing "exit 0" keeps a readlink that fails on a descriptor already gone out of the
    // status.
    FILE* lister = VLIBCPopen("/bin/sh", "r", "-c",
                              "for f in /proc/$$/fd/*; do readlink $f; done; exit 0", nullptr);
    ASSERT_NE(lister, nullptr);
    std::string seen = ReadAll(lister);
    EXPECT_EQ(VLIBCPclose(lister), 0);
    EXPECT_NE(seen.find("pipe:"), std::string::npos) << seen;  // its own pipe
    EXPECT_EQ(seen.find(PipeIdentity(writer)), std::string::npos) << seen;
    EXPECT_EQ(seen.find(PipeIdentity(sleeper)), std::string::npos) << seen;

    // Had the sleeper inherited the input pipe of "cat", cat would not see the end of its input
    // before the sleeper ends, and this close would wait for it.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VLIBCPclose(writer), 0);
    // The limit of 10 seconds lies below the 15 of the sleep, so a close that waits for the
    // sleeper is caught.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // Ends the sleeper early; otherwise the close would wait for the rest of its 15 seconds.
    ASSERT_EQ(::kill(static_cast<pid_t>(sleeperPid), SIGTERM), 0);
    int status = VLIBCPclose(sleeper);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
}

// With "e" the caller's end would not pass to programs that the caller starts by other means. The
// close ends the input of "cat", which then exits with 0.
TEST_F(PipeCall, CloseOnExecModeKeepsTheCallersEndPrivate) {
    FILE* f = VLIBCPopen("/bin/cat", "we", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(VLIBCPclose(f), 0);
}

// The caller's SIGCHLD action: with SA_NOCLDWAIT or SIG_IGN the system reaps the child and the
// close reports the zero status; no zombie either way.
class PipeSigchld : public PipeCall, public ::testing::WithParamInterface<const char*> {};

TEST_P(PipeSigchld, NoZombieRemains) {
    // Declared before the action is changed, so the old one comes back even when an ASSERT leaves
    // the test early.
    proctest::SigchldRestorer restore;
    proctest::SetSigchld(GetParam());
    FILE* f = VLIBCPopen("/bin/sh", "r", "-c", "echo hi; exit 3", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "hi\n");
    int status = VLIBCPclose(f);
    // When the system has reaped the child, its exit code 3 is lost and 0 is reported, so a caller
    // with such an action cannot tell failure from success.
    EXPECT_EQ(status, std::string(GetParam()) == "default" ? 0x300 : 0);
}
INSTANTIATE_TEST_SUITE_P(Actions, PipeSigchld, ::testing::Values("default", "nocldwait", "ignore"));

// ---- "p": identity of the executable's owner ---------------------------------------------------

struct OwnerCase {
    const char* name;
    uid_t uid;
    gid_t gid;
    const char* args;  // "-u" or "-ru"
    // What "id" prints, newline included.
    const char* expected;
};
void PrintTo(const OwnerCase& c, std::ostream* os) {
    *os << c.name;
}
class PipeOwner : public PipeCall, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(PipeOwner, ProgramRunsAsTheOwner) {
    // The program is started after the switch to its owner, so that user needs search permission
    // on the scratch directory.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const OwnerCase& c = GetParam();
    std::string id = proctest::OwnedCopy(dir_, "/usr/bin/id", "id", c.uid, c.gid);
    ASSERT_FALSE(id.empty());
    FILE* f = VLIBCPopen(id.c_str(), "rp", c.args, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), c.expected);
    EXPECT_EQ(VLIBCPclose(f), 0);
}
// In the group 1 cases the real user stays 0, the caller's, and the effective group is 65534
// although the file belongs to group 1.
INSTANTIATE_TEST_SUITE_P(Owners, PipeOwner,
                         ::testing::Values(OwnerCase{"effective", 65534, 65534, "-u", "65534\n"},
                                           OwnerCase{"real", 65534, 65534, "-ru", "65534\n"},
                                           OwnerCase{"groups", 65534, 65534, "-G", "65534\n"},
                                           // Group 1: only the effective ids change.
                                           OwnerCase{"group1_effective", 65534, 1, "-u", "65534\n"},
                                           OwnerCase{"group1_real", 65534, 1, "-ru", "0\n"},
                                           OwnerCase{"group1_effective_group", 65534, 1, "-g",
                                                     "65534\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// If the switch fails, the child ends with 127 as for a missing program, and the program does not
// run under the caller's identity instead.
TEST_F(PipeCall, OwnerSwitchFailureSkipsTheProgram) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    std::string id = proctest::OwnedCopy(dir_, "/usr/bin/id", "id", 54321, 54321);
    ASSERT_FALSE(id.empty());
    FILE* f = VLIBCPopen(id.c_str(), "rp", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "");
    EXPECT_EQ(VLIBCPclose(f), 0x7F00);

    // Without "p" the same copy runs as the caller.
    f = VLIBCPopen(id.c_str(), "r", "-u", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "0\n");
    EXPECT_EQ(VLIBCPclose(f), 0);
}

}  // namespace
