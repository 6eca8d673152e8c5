// System queries: partition geometry, system partition device, hardware version, status dump and
// the signal-safe line read.
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/sysquery.h"
#include "hw_test_support.h"
#include "testbed/appliance.h"

namespace {

class SysQueryTest : public ::testing::Test {
  protected:
    static void TearDownTestSuite() { app_.reset(); }

    void SetUp() override {
        TESTBED_REQUIRE();
        if (!app_) {
            app_ = std::make_unique<testbed::Appliance>();
            app_->InstallStandin("sfdisk", "/sbin/sfdisk");
            app_->InstallStandin("generic", VEXO_SYSTEM_DUMP_PATH);
        }
        // Log checks search everything caught so far, so a message left by an earlier test would
        // otherwise satisfy them.
        app_->ClearLogs();
    }

    static inline std::unique_ptr<testbed::Appliance> app_;
};

// ---- partition geometry --------------------------------------------------------------------

struct Geometry {
    // Holds the query's return value: the sector count, -1 when the query refused, or -2 when the
    // body itself gave no usable answer.
    long long sectors;
    unsigned long long start;
    int type;
};

// Runs the query inside the appliance and brings its three results back as text on the body's
// standard output, which is parsed again here.
Geometry QueryPartition(testbed::Appliance& a, int part, const std::string& disk) {
    testbed::RunResult r = a.RunBody([&] {
        unsigned long long start = 0;
        int type = 0;
        long long n = RCPartitionConfigs(part, disk.c_str(), &start, &type);
        std::printf("%lld %llu %d", n, start, type);
        return 0;
    });
    // The -2 stays when the body fails or its output does not parse. Tests that expect -1 then
    // cannot mistake a broken body for a refusal by the query.
    Geometry g{-2, 0, 0};
    if (r.exitCode() == 0)
        std::sscanf(r.out.c_str(), "%lld %llu %d", &g.sectors, &g.start, &g.type);
    return g;
}

TEST_F(SysQueryTest, PartitionLineGivesSectorsStartAndType) {
    // The numbers tell the columns apart: 4982528 is the start, 9176831 the last sector, and
    // 9176831 - 4982528 + 1 = 4194304 the count. The type "fd" must be read as hexadecimal. The
    // sda3 line carries other values, so taking the wrong line would show.
    app_->SetStandinOutput("sfdisk",
                           "/dev/sda2\t4982528 9176831   4194304 fd  Linux raid autodetect\n"
                           "/dev/sda3 9437184 1 2 83\n");
    // A bare name and a full path must both reach the tool as /dev/sda.
    for (const char* disk : {"sda", "/dev/sda"}) {
        SCOPED_TRACE(disk);
        Geometry g = QueryPartition(*app_, 2, disk);
        EXPECT_EQ(g.sectors, 4194304);
        EXPECT_EQ(g.start, 4982528u);
        EXPECT_EQ(g.type, 0xfd);
        auto calls = app_->StandinCalls("sfdisk");
        // Stops the test here on an empty list, because back() on an empty vector is undefined.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), (std::vector<std::string>{"-l", "-uS", "-N2", "/dev/sda"}));
    }
}

TEST_F(SysQueryTest, PartitionLineWithoutFiveWordsFails) {
    const char* lines[] = {
        "/dev/sda5 4982528 9176831 4194304\n",   // four words
        "",                                      // no output at all
        "\n",                                    // an empty line
        "/dev/sda5 start 9176831 4194304 83\n",  // not a number where one belongs
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        app_->SetStandinOutput("sfdisk", line);
        // Expecting exactly -1 shows that the query ran and refused the line; a failed body would
        // give -2.
        EXPECT_EQ(QueryPartition(*app_, 5, "sda").sectors, -1);
    }
}

// Needs no appliance, since the arguments are refused up front. Both outputs start at 7 to show
// that a refused call leaves them untouched.
TEST(SysQueryArgs, PartitionQueryRefusesBadArguments) {
    unsigned long long start = 7;
    int type = 7;
    EXPECT_EQ(RCPartitionConfigs(0, "sda", &start, &type), -1);
    EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &type), -1);
    EXPECT_EQ(RCPartitionConfigs(1, "", &start, &type), -1);
    EXPECT_EQ(start, 7u);
    EXPECT_EQ(type, 7);
}

// ---- system partition device -----------------------------------------------------------------

TEST_F(SysQueryTest, SystemDeviceFollowsThePlatformFlags) {
    struct Row {
        const char *raid, *sas, *ali;
        int rc;
        const char* device;
    };
    // RAID wins whatever the other flags say, and its value also counts in capitals. Without RAID,
    // SAS fails the call; only when both are off does the third flag choose between sda5 and sda1.
    const Row rows[] = {
        {"yes", "no", "no", 0, "/dev/md0"}, {"yes", "yes", "yes", 0, "/dev/md0"},
        {"no", "no", "no", 0, "/dev/sda1"}, {"no", "no", "yes", 0, "/dev/sda5"},
        {"YES", "no", "no", 0, "/dev/md0"}, {"no", "yes", "no", -1, ""},
        {"no", "yes", "yes", -1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.raid) + "/" + row.sas + "/" + row.ali);
        app_->WriteFile("/etc.defaults/vexoinfo.conf", std::string("supportraid=\"") + row.raid +
                                                           "\"\nsupportsas=\"" + row.sas +
                                                           "\"\nali_zem=\"" + row.ali + "\"\n");
        // The last two rows both expect the SAS message, so without clearing, the final row would
        // pass on the message of the row before it.
        app_->ClearLogs();
        testbed::RunResult r = app_->RunBody([] {
            char dev[32] = "unchanged";
            int rc = VEXODiskSysDevicePathGet(dev, sizeof dev);
            std::printf("%d %s", rc, rc == 0 ? dev : "");
            return 0;
        });
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        EXPECT_EQ(r.out, std::to_string(row.rc) + " " + row.device);
        // Compares presence with failure, so a message logged on a successful row fails the test
        // too.
        EXPECT_EQ(hwtest::HasLogAroundLine(*app_, "sysquery:",
                                           " SAS model should goes here ! Please check "
                                           "vexoinfo.conf or implement 1 bay sas logic here"),
                  row.rc != 0);
    }
}

TEST_F(SysQueryTest, SystemDeviceNeedsABuffer) {
    testbed::RunResult r = app_->RunBody([] {
        // The exit code tells which check failed: 1 for the null buffer, 2 for the zero length, 3
        // for both.
        char dev[8];
        return (VEXODiskSysDevicePathGet(nullptr, 8) == -1 ? 0 : 1) +
               (VEXODiskSysDevicePathGet(dev, 0) == -1 ? 0 : 2);
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(hwtest::HasLogAroundLine(
        *app_, "sysquery:", " out put szDevPath can not be NULL and path length can't be zero"));
}

// ---- hardware version ----------------------------------------------------------------------

TEST_F(SysQueryTest, HardwareVersionIsTheFirstLineCutAtDashJ) {
    struct Row {
        const char* content;
        size_t cb;
        const char* want;  // "rc text"
    };
    // The cut falls at the first "-j", whatever follows it: "VX-j-j2" gives "VX" and "AB-jx" gives
    // "AB". With 4 bytes, three characters and the terminator fit, so "VX-TB1" becomes "VX-". An
    // empty file is a failure, not an empty version.
    const Row rows[] = {
        {"VX-TB1\n", 32, "0 VX-TB1"},
        {"VX918-j\n", 32, "0 VX918"},
        {"VX-j-j2\n", 32, "0 VX"},
        {"AB-jx\nsecond-line\n", 32, "0 AB"},
        {"NoNewline", 32, "0 NoNewline"},
        {"VX-TB1\n", 4, "0 VX-"},  // cut to the buffer
        {"", 32, "-1 "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content);
        app_->WriteFile(VEXO_HW_VERSION_PATH, row.content);
        const size_t cb = row.cb;
        testbed::RunResult r = app_->RunBody([cb] {
            char buf[64];
            // With the buffer full of 'Z', a missing terminator shows up as extra letters in the
            // printed text.
            std::memset(buf, 'Z', sizeof buf);
            int rc = VEXOHwVersionGet(buf, cb);
            std::printf("%d %s", rc, rc == 0 ? buf : "");
            return 0;
        });
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        EXPECT_EQ(r.out, row.want);
    }
    // A missing file must fail just as an empty one does.
    app_->Remove(VEXO_HW_VERSION_PATH);
    testbed::RunResult r = app_->RunBody([] {
        char buf[32];
        return VEXOHwVersionGet(buf, sizeof buf) == -1 ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode(), 0);
}

// ---- status dump -----------------------------------------------------------------------------

TEST_F(SysQueryTest, StatusDumpSucceedsWhateverTheToolAnswers) {
    const std::string name = "vexo_system_dump";
    for (int status : {-1, 0, 1, 3, 255}) {
        SCOPED_TRACE(status);
        app_->SetStandinExit(name, status);
        // Recorded calls pile up over the loop, so the count taken before shows that each dump
        // runs the tool exactly once.
        size_t before = app_->StandinCalls(name).size();
        testbed::RunResult r = app_->RunBody([] { return VEXOSysStatusDump() == 0 ? 0 : 1; });
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        auto calls = app_->StandinCalls(name);
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back(), std::vector<std::string>{"DState"});
    }
    // The appliance outlives this test, so the 255 of the last round must not stay set.
    app_->SetStandinExit(name, -1);
}

// ---- line read -------------------------------------------------------------------------------

// In a child of its own (the signal action is process-wide): a pipe whose line arrives after
// writerDelay while SIGALRM interrupts the read every interval (0: once). Exit status: 0 when the
// line was read, 1 when the read gave up, 2 when errno was not restored.
int ReadWithInterrupts(std::chrono::milliseconds writerDelay, std::chrono::milliseconds interval) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid != 0) {
        int st = 0;
        // A signal can interrupt the wait itself; only that error is retried.
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    int p[2];
    if (::pipe(p) != 0) ::_exit(10);
    struct sigaction sa {};
    // The handler must exist though it does nothing: an ignored signal would not interrupt the
    // read, and the default action would kill the child.
    sa.sa_handler = [](int) {};
    sa.sa_flags = 0;  // no restart: the read sees EINTR
    ::sigaction(SIGALRM, &sa, nullptr);
    // A new thread inherits its creator's signal mask. SIGALRM is therefore blocked before the
    // writer starts and unblocked here afterwards, which leaves the reading thread as the one that
    // gets interrupted.
    sigset_t alrm;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alrm, nullptr);  // the writer thread never takes the signal
    std::thread writer([&] {
        std::this_thread::sleep_for(writerDelay);
        (void)!::write(p[1], "line\n", 5);
    });
    ::pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr);
    // The first alarm comes after 50 ms, once the read is waiting. A zero interval makes it the
    // only one. The interval must stay below one second, as tv_usec has to be under 1000000.
    itimerval t{};
    t.it_value.tv_usec = 50000;
    t.it_interval.tv_usec = static_cast<suseconds_t>(interval.count() * 1000);
    ::setitimer(ITIMER_REAL, &t, nullptr);
    FILE* in = ::fdopen(p[0], "r");
    char buf[16];
    // An interrupted read sets errno to EINTR, so finding this unlikely value again proves that
    // the function restored it.
    errno = 4242;
    char* got = VEXOProcFgets(buf, sizeof buf, in);
    // Saved at once, because the timer call and the join below may change errno.
    int savedErrno = errno;
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    // The read end is still open, so a line written after the read gave up goes into the pipe and
    // the writer can finish.
    writer.join();
    // Checked first, so status 2 is reported whether or not the line was read.
    if (savedErrno != 4242) ::_exit(2);
    ::_exit(got != nullptr && std::strcmp(buf, "line\n") == 0 ? 0 : 1);
}

TEST(ProcFgets, RetriesAnInterruptedRead) {
    using namespace std::chrono_literals;
    // One alarm at 50 ms, the line at 200 ms: the read must survive the interruption and still
    // return the line.
    EXPECT_EQ(ReadWithInterrupts(200ms, 0ms), 0);
}

TEST(ProcFgets, GivesUpAfterThreeInterruptions) {
    using namespace std::chrono_literals;
    // Alarms at 50, 100 and 150 ms all come well before the line at 600 ms, so the read must end
    // without it.
    EXPECT_EQ(ReadWithInterrupts(600ms, 50ms), 1);
}

}  // namespace
