// The trap of a run: failed write-side calls reach the program with their errno, calls it does not
// trap run untouched, sleeps return at once, the BIOS device answers with the model's answer, a
// kill stops the whole process group before the call takes effect, and a real update run of the
// sample appliance is counted (also together with the SAS emulator) and still succeeds.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testbed/appliance.h"
#include "testbed/sample_appliance.h"
#include "testbed/sas.h"
#include "testbed/trap.h"

namespace {

using namespace std::chrono_literals;
using testbed::Appliance;
using testbed::FaultInjector;
using testbed::RunOptions;
using testbed::Trap;
using testbed::WriteCall;

// Prints "<step> <errno name>" and gives the errno as the exit status.
int Report(const char* step) {
    const int err = errno;
    std::printf("%s %s\n", step, ::strerrorname_np(err));
    return err;
}

// Creates /volume1/a, writes "data" into it and renames it to /volume1/b: write-side calls 1
// (openat), 2 (write) and 3 (rename), nothing else counted before.
int CreateWriteRename() {
    const int fd = ::open("/volume1/a", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Report("open");
    if (::write(fd, "data", 4) != 4) return Report("write");
    ::close(fd);
    if (::rename("/volume1/a", "/volume1/b") != 0) return Report("rename");
    return 0;
}

// Reads, stats and lists files, opens /dev/null for writing and writes to it and to a pipe: no
// call of it is counted.
int ReadsOnly() {
    char buf[64];
    const int fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, buf, sizeof buf) <= 0) return Report("read");
    ::close(fd);
    struct stat st {};
    if (::stat("/volume1/b", &st) != 0) return Report("stat");
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/volume1")) n += !e.path().empty();
    if (n == 0) return Report("list");
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::write(null, "x", 1) != 1) return Report("null");
    ::close(null);
    int p[2];
    if (::pipe(p) != 0 || ::write(p[1], "x", 1) != 1 || ::read(p[0], buf, 1) != 1)
        return Report("pipe");
    return 0;
}

RunOptions Options(Trap* trap) {
    RunOptions ro;
    ro.timeout = 30s;
    if (trap) trap->Apply(ro);
    return ro;
}

struct FailCase {
    int err;
    int call;              // the call failed: 1 open, 2 write, 3 rename
    const char* output;    // what the program reports
    const char* aContent;  // /volume1/a afterwards, nullptr: absent
    bool bExists;          // /volume1/b afterwards
};

void PrintTo(const FailCase& c, std::ostream* os) {
    *os << ::strerrorname_np(c.err) << " at call " << c.call;
}

class FailedCall : public testing::TestWithParam<FailCase> {};

TEST_P(FailedCall, ReachesTheProgramAsItsErrnoAndDoesNotTakeEffect) {
    TESTBED_REQUIRE();
    const FailCase& c = GetParam();
    Appliance app;
    FaultInjector faults;
    faults.FailCall(c.call, c.err);
    Trap trap({.faults = &faults});
    const testbed::RunResult r = app.RunBody(CreateWriteRename, Options(&trap));
    EXPECT_EQ(r.exitCode(), c.err) << r.out << r.err;
    EXPECT_EQ(r.out, c.output);
    EXPECT_TRUE(faults.Fired());
    const std::vector<WriteCall> calls = faults.Calls();
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(c.call)) << faults.Tsv();
    const WriteCall& failed = calls.back();
    EXPECT_EQ(failed.action, std::string("fail ") + ::strerrorname_np(c.err));
    EXPECT_EQ(failed.path, "/volume1/a");
    if (c.aContent)
        EXPECT_EQ(app.ReadFile("/volume1/a"), c.aContent);
    else
        EXPECT_FALSE(app.Exists("/volume1/a"));
    EXPECT_EQ(app.Exists("/volume1/b"), c.bExists);
}

INSTANTIATE_TEST_SUITE_P(Errnos, FailedCall,
                         testing::Values(FailCase{EROFS, 1, "open EROFS\n", nullptr, false},
                                         FailCase{EIO, 2, "write EIO\n", "", false},
                                         FailCase{ENOSPC, 2, "write ENOSPC\n", "", false},
                                         FailCase{EDQUOT, 3, "rename EDQUOT\n", "data", false},
                                         FailCase{EXDEV, 3, "rename EXDEV\n", "data", false}),
                         [](const testing::TestParamInfo<FailCase>& i) {
                             return std::string(::strerrorname_np(i.param.err)) + "_at_call_" +
                                    std::to_string(i.param.call);
                         });

TEST(Trap, RecordsCallsWithProgramAndResolvedPaths) {
    TESTBED_REQUIRE();
    Appliance app;
    app.MkdirP("/volume1/d");
    FaultInjector faults;
    Trap trap({.faults = &faults});
    RunOptions ro = Options(&trap);
    ro.cwd = "/volume1/d";
    // Relative paths against the working directory; mv renames, ln links, rm unlinks.
    const testbed::RunResult r = app.Run(
        {"/bin/sh", "-c", "echo x > f && mv f g && ln -s g s && ln g ../h && rm g && mkdir e"}, ro);
    ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
    std::vector<std::string> seen;
    for (const WriteCall& c : faults.Calls()) {
        EXPECT_EQ(c.action, "continue");
        EXPECT_GT(c.pid, 0);
        seen.push_back(c.program + " " + c.call + " " + c.path + " " + c.path2);
    }
    const std::vector<std::string> expected = {
        "sh openat /volume1/d/f ",
        "sh write /volume1/d/f ",
        "mv renameat2 /volume1/d/f /volume1/d/g",
        "ln symlinkat /volume1/d/s g",
        "ln linkat /volume1/d/g /volume1/h",
        "rm unlinkat /volume1/d/g ",
        "mkdir mkdir /volume1/d/e ",
    };
    EXPECT_EQ(seen, expected) << faults.Tsv();
    EXPECT_EQ(faults.Tsv().substr(0, faults.Tsv().find('\n')),
              "index\tpid\tprogram\tcall\tpath\tpath2\taction\tns");
    // One process's calls, seen in the order it made them.
    const std::vector<WriteCall> calls = faults.Calls();
    EXPECT_GT(calls.front().ns, 0u);
    EXPECT_TRUE(std::ranges::is_sorted(calls, {}, &WriteCall::ns)) << faults.Tsv();
}

TEST(Trap, RunsItDoesNotTrapAndReadsAreUntouched) {
    TESTBED_REQUIRE();
    Appliance app;
    FaultInjector faults;
    faults.FailCall(1, EIO);
    Trap trap({.faults = &faults});
    // A run without the trap, while a trap with a fault is ready: nothing reaches the injector.
    testbed::RunResult r = app.RunBody(CreateWriteRename, Options(nullptr));
    ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
    EXPECT_EQ(app.ReadFile("/volume1/b"), "data");
    EXPECT_EQ(faults.Count(), 0);
    // Under the trap: reads, stats and listings are not trapped, and writes to /dev/null and to a
    // pipe are let through without being counted, so the fault of call 1 never comes.
    r = app.RunBody(ReadsOnly, Options(&trap));
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
    EXPECT_EQ(faults.Count(), 0) << faults.Tsv();
    EXPECT_FALSE(faults.Fired());
    EXPECT_GE(faults.Uncounted(), 3);  // open and write of /dev/null, write to the pipe
    EXPECT_EQ(trap.Answered().writes, faults.Uncounted());
}

TEST(Trap, SleepIsAnsweredAtOnce) {
    TESTBED_REQUIRE();
    Appliance app;
    Trap trap({.answerSleeps = true});
    const auto start = std::chrono::steady_clock::now();
    const testbed::RunResult r = app.Run({"/bin/sleep", "10"}, Options(&trap));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
    EXPECT_LT(took, 1s);
    EXPECT_GE(trap.Answered().sleeps, 1);
    // Without the trap the same sleep takes its time.
    RunOptions ro = Options(nullptr);
    ro.timeout = 500ms;
    EXPECT_TRUE(app.Run({"/bin/sleep", "10"}, ro).timedOut);
}

// An appliance made to answer sleeps does so for every run and body without a trap of its own;
// a run with its own trap is served by that one alone.
TEST(Trap, ApplianceAnswersTheSleepsOfEveryRun) {
    TESTBED_REQUIRE();
    testbed::Options o;
    o.answerSleeps = true;
    Appliance app(o);
    RunOptions ro = Options(nullptr);
    ro.timeout = 5s;
    const testbed::RunResult r = app.Run({"/bin/sleep", "30"}, ro);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
    const testbed::RunResult body = app.RunBody(
        [] {
            std::this_thread::sleep_for(30s);
            return 7;
        },
        ro);
    EXPECT_FALSE(body.timedOut);
    EXPECT_EQ(body.exitCode(), 7);
    Trap own({.answerSleeps = true});
    EXPECT_EQ(app.Run({"/bin/sleep", "30"}, Options(&own)).exitCode(), 0);
    EXPECT_GE(own.Answered().sleeps, 1);
}

// Asks the BIOS device of NODE whether the model can attach expansion units, as the updater does
// (as UID when it is not 0): the answer as the exit status, or 100 + the errno of what failed.
int AskBios(const char* node, uid_t uid) {
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) return 99;
    const int fd = ::open(node, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 100 + errno;
    uint32_t answer = 0xdead;
    const int rc = ::ioctl(fd, testbed::kBiosEUnitRequest, &answer);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return 100 + err;
    return answer < 99 ? static_cast<int>(answer) : 98;
}

struct BiosCase {
    const char* what;
    std::optional<uint32_t> answer;  // the trap's BIOS answer (nullopt: not trapped)
    const char* node;
    uid_t uid;
    int status;  // of AskBios
};

// The BIOS device answers its request with the model's answer, on its own node only, to root
// only; without an answer set the request is not trapped and the null driver behind the node
// refuses it.
TEST(Trap, BiosDeviceAnswersTheExpansionUnitRequestWithTheModelsAnswer) {
    TESTBED_REQUIRE();
    Appliance app;
    testbed::AddBiosNode(app);
    for (const BiosCase& c : {
             BiosCase{"no", 0u, testbed::kBiosNode, 0, 0},
             BiosCase{"yes", 1u, testbed::kBiosNode, 0, 1},
             BiosCase{"not applicable", 3u, testbed::kBiosNode, 0, 3},
             BiosCase{"another yes", 7u, testbed::kBiosNode, 0, 7},
             BiosCase{"another node", 1u, "/dev/null", 0, 100 + ENOTTY},
             BiosCase{"local user", 1u, testbed::kBiosNode, 1000, 100 + EACCES},
             BiosCase{"not trapped", std::nullopt, testbed::kBiosNode, 0, 100 + ENOTTY},
         }) {
        SCOPED_TRACE(c.what);
        Trap trap({.biosEUnit = c.answer});
        const testbed::RunResult r =
            app.RunBody([&c] { return AskBios(c.node, c.uid); }, Options(&trap));
        EXPECT_EQ(r.exitCode(), c.status) << r.out << r.err;
        EXPECT_EQ(trap.Answered().bios, c.answer && c.uid == 0 ? 1 : 0);
    }
}

// A semaphore wait with a time limit runs out at once when the trap answers sleeps (the clock of
// the run passes at once); one without a limit runs as usual.
TEST(Trap, BoundedSemaphoreWaitRunsOutAtOnce) {
    TESTBED_REQUIRE();
    Appliance app;
    Trap trap({.answerSleeps = true});
    const testbed::RunResult r = app.RunBody(
        [] {
            const int id = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
            if (id < 0 || ::semctl(id, 0, SETVAL, 0) != 0) return 1;
            sembuf take{0, -1, 0};
            const timespec hour{3600, 0};
            if (::semtimedop(id, &take, 1, &hour) == 0 || errno != EAGAIN) return 2;
            if (::semctl(id, 0, SETVAL, 1) != 0 || ::semop(id, &take, 1) != 0) return 3;
            return ::semctl(id, 0, GETVAL) == 0 ? 0 : 4;
        },
        Options(&trap));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
    EXPECT_GE(trap.Answered().sleeps, 1);
}

// A watcher sees each counted call, in order, before it takes effect.
TEST(Trap, WatcherSeesEachCallBeforeItTakesEffect) {
    TESTBED_REQUIRE();
    Appliance app;
    FaultInjector faults;
    std::vector<std::string> seen;
    const std::string made = app.HostPath("/volume1/a");
    faults.Watch([&](const WriteCall& c) {
        seen.push_back(c.call + " " + c.path + (std::filesystem::exists(made) ? " after" : ""));
    });
    Trap trap({.faults = &faults});
    const testbed::RunResult r =
        app.Run({"/bin/sh", "-c", "echo x > /volume1/a && mkdir /volume1/e"}, Options(&trap));
    ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
    const std::vector<std::string> expected = {"openat /volume1/a", "write /volume1/a after",
                                               "mkdir /volume1/e after"};
    EXPECT_EQ(seen, expected) << faults.Tsv();
}

// Whether the process of that PID (inside the appliance) is still there and not a zombie.
bool AliveInside(Appliance& app, const std::string& pid) {
    const std::string stat = testbed::ReadWholeFile(app.HostPath("/proc/" + pid + "/stat"));
    if (stat.empty()) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// The command that renames the file: mv itself, or mv in a session (and group) of its own.
class KillAtCall : public testing::TestWithParam<const char*> {};

TEST_P(KillAtCall, StopsTheRunsProcessGroupBeforeTheCallTakesEffect) {
    TESTBED_REQUIRE();
    Appliance app;
    // A background sleeper of the same process group, then a file made and renamed.
    const std::vector<std::string> argv = {
        "/bin/sh", "-c",
        std::string("sleep 1000 & echo $! > /volume1/bg; echo x > /volume1/keep; ") + GetParam() +
            " /volume1/keep /volume1/moved; echo done"};
    // The rename's number, from a counted run.
    int renameAt = 0;
    {
        FaultInjector faults;
        Trap trap({.faults = &faults});
        RunOptions ro = Options(&trap);
        const testbed::RunResult r = app.Run(argv, ro);
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        for (const WriteCall& c : faults.Calls())
            if (c.call.starts_with("rename") && c.path == "/volume1/keep") renameAt = c.index;
        ASSERT_GT(renameAt, 0) << faults.Tsv();
        const std::string bg = app.ReadFile("/volume1/bg");
        app.Run({"/bin/kill", "-9", bg.substr(0, bg.find('\n'))});
    }
    app.Remove("/volume1/moved");
    app.Remove("/volume1/bg");

    FaultInjector faults;
    faults.KillAtCall(renameAt);
    Trap trap({.faults = &faults});
    const testbed::RunResult r = app.Run(argv, Options(&trap));
    EXPECT_EQ(r.signal(), SIGKILL) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(faults.Fired());
    ASSERT_EQ(faults.Count(), renameAt);
    EXPECT_EQ(faults.Calls().back().action, "kill");
    EXPECT_EQ(faults.Calls().back().program, "mv");
    // The rename did not happen; the background sleeper went with the group.
    EXPECT_TRUE(app.Exists("/volume1/keep"));
    EXPECT_FALSE(app.Exists("/volume1/moved"));
    const std::string bg = app.ReadFile("/volume1/bg");
    ASSERT_FALSE(bg.empty());
    const std::string pid = bg.substr(0, bg.find('\n'));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (AliveInside(app, pid) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(AliveInside(app, pid));
}

INSTANTIATE_TEST_SUITE_P(Renamers, KillAtCall, testing::Values("mv", "setsid -w mv"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             return i.index == 0 ? std::string("SameGroup")
                                                 : std::string("OwnSession");
                         });

// ---- the real updater on the sample appliance ---------------------------------------------------

testbed::Options SampleOptions(bool sas) {
    testbed::Options o;
    o.volumeSize = "128m";
    if (sas)
        testbed::UseSampleSasSystem(o);
    else
        o.disks.push_back({"sda1", 64u << 20, "ext2"});
    return o;
}

testbed::SampleSizes SmallSample() {
    testbed::SampleSizes sizes;
    sizes.rootfsPayload = 1u << 20;
    return sizes;
}

RunOptions UpdateOptions(Trap* trap) {
    RunOptions ro = Options(trap);
    ro.cwd = testbed::kSampleUpdateDir;
    ro.timeout = 3min;
    return ro;
}

testbed::RunResult RunUpdate(Appliance& app, Trap* trap) {
    app.Remove("/tmp/update.progress");
    return app.Run({std::string(testbed::kSampleUpdateDir) + "/updater"}, UpdateOptions(trap));
}

std::string Logs(Appliance& app) {
    std::string s;
    for (const testbed::LogLine& l : app.Logs()) s += "  " + l.text + "\n";
    return s;
}

bool Has(const std::vector<WriteCall>& calls, const std::function<bool(const WriteCall&)>& pred) {
    return std::any_of(calls.begin(), calls.end(), pred);
}

// What a counted run of the sample update must show: the boot partition mounted and written, its
// checksum file renamed into place, the root file system archive staged on the volume.
void ExpectPlausibleUpdateCalls(const FaultInjector& faults) {
    const std::vector<WriteCall> calls = faults.Calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].index, static_cast<int>(i) + 1);
        EXPECT_EQ(calls[i].action, "continue");
    }
    EXPECT_TRUE(Has(calls, [](const WriteCall& c) {
        return c.call == "mount" && c.path2 == "/dev/vexoboot2";
    })) << faults.Tsv();
    EXPECT_TRUE(Has(calls, [](const WriteCall& c) {
        return c.call == "write" && c.path.starts_with("/tmp/bootmnt/");
    })) << faults.Tsv();
    EXPECT_TRUE(Has(calls, [](const WriteCall& c) {
        return c.call.starts_with("rename") && c.path2 == "/tmp/bootmnt/checksum.vexo";
    })) << faults.Tsv();
    // The root file system archive, decompressed by xz into the staged tar on the volume.
    EXPECT_TRUE(Has(calls, [](const WriteCall& c) {
        return c.program == "updater" && c.call == "openat" && c.path == "/volume1/VexoUpgrade.tar";
    })) << faults.Tsv();
    EXPECT_TRUE(Has(calls, [](const WriteCall& c) {
        return c.program == "xz" && c.call == "write" && c.path == "/volume1/VexoUpgrade.tar";
    })) << faults.Tsv();
}

TEST(TrapUpdateRun, CountsTheWritesOfASampleUpdateAndTheRunSucceeds) {
    TESTBED_REQUIRE();
    Appliance app(SampleOptions(false));
    testbed::AssembleSampleAppliance(app, SmallSample());
    testbed::GenerateSampleRelease(app, SmallSample());
    FaultInjector faults;
    Trap trap({.answerSleeps = true, .faults = &faults});
    const testbed::RunResult r = RunUpdate(app, &trap);
    ASSERT_EQ(r.exitCode(), 0) << r.out << r.err << Logs(app);
    EXPECT_FALSE(faults.Fired());
    ExpectPlausibleUpdateCalls(faults);
    const std::string tsvPath = testbed::ScratchDir("trap") + "/update-run.tsv";
    ASSERT_TRUE(faults.WriteTsv(tsvPath));
    std::map<std::string, int> byCall;
    for (const WriteCall& c : faults.Calls()) ++byCall[c.call];
    std::string summary;
    for (const auto& [call, n] : byCall) summary += call + "=" + std::to_string(n) + " ";
    RecordProperty("calls_by_name", summary);
    std::printf("%d counted calls (%d let through uncounted): %s\nrecords: %s\n", faults.Count(),
                faults.Uncounted(), summary.c_str(), tsvPath.c_str());
}

TEST(TrapUpdateRun, SasModelRunWorksWithSgIoSleepsAndCountingTogether) {
    TESTBED_REQUIRE();
    Appliance app(SampleOptions(true));
    testbed::AssembleSampleAppliance(app, SmallSample());
    testbed::GenerateSampleRelease(app, SmallSample());
    testbed::sas::Emulator emu(testbed::MakeSampleSasModel(app));
    FaultInjector faults;
    Trap trap({.emulator = &emu, .answerSleeps = true, .faults = &faults});
    const testbed::RunResult r = RunUpdate(app, &trap);
    ASSERT_EQ(r.exitCode(), 0) << r.out << r.err << Logs(app);
    // The unit's new firmware went down through the emulated SES device and was accepted.
    const std::vector<testbed::sas::SesWrite> writes = emu.Writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_TRUE(writes.back().accepted);
    EXPECT_EQ(testbed::sas::ImageVersion(emu.Stored(testbed::kSampleUnitExpander, 0)), "0206");
    const Trap::Counts answered = trap.Answered();
    EXPECT_GT(answered.sgIo, 0);
    EXPECT_GT(answered.sleeps, 0);
    EXPECT_GE(answered.writes, faults.Count());
    ExpectPlausibleUpdateCalls(faults);
}

// Not part of the suite: wall time of the sample update untrapped, counted, with the sleeps
// answered only, and counted with the sleeps answered (run with --gtest_also_run_disabled_tests).
TEST(TrapUpdateRun, DISABLED_Overhead) {
    TESTBED_REQUIRE();
    for (int mode = 0; mode < 4; ++mode) {
        Appliance app(SampleOptions(false));
        testbed::AssembleSampleAppliance(app, SmallSample());
        testbed::GenerateSampleRelease(app, SmallSample());
        FaultInjector faults;
        Trap trap({.answerSleeps = mode >= 2, .faults = mode == 2 ? nullptr : &faults});
        const auto start = std::chrono::steady_clock::now();
        const testbed::RunResult r = RunUpdate(app, mode == 0 ? nullptr : &trap);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
        static constexpr const char* kNames[] = {"untrapped", "counted", "sleeps",
                                                 "counted+sleeps"};
        std::printf("%-16s %.3f s  %d calls\n", kNames[mode], s, faults.Count());
    }
}

}  // namespace
