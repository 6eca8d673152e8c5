// The `rehearse` tool end to end, through the built program: the sample release rehearsed on every
// sample profile meets every expectation; an expectation that does not hold fails the run; bad
// input ends with status 2 and leaves nothing behind; shards merged equal the whole run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "profile.h"
#include "rehearsal.h"
#include "report.h"
#include "testbed/appliance.h"
#include "testbed/trap.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Result {
    int status = -1;  // exit status, -1 when killed
    std::string out, err;
};

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the built `rehearse` with ARGS, its scratch space in WORK (its own UPDATER_TEST_WORKDIR).
Result Rehearse(const std::vector<std::string>& args, const std::string& work) {
    static int seq = 0;
    fs::create_directories(work);
    const std::string base = work + "/run-" + std::to_string(seq++);
    std::vector<std::string> argv = {REHEARSE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (std::string& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("UPDATER_TEST_WORKDIR=")) env.emplace_back(*e);
    env.push_back("UPDATER_TEST_WORKDIR=" + work);
    std::vector<char*> ev;
    for (std::string& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, (base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    Result r;
    const int rc = ::posix_spawn(&pid, REHEARSE_BIN, &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        r.err = "cannot start " REHEARSE_BIN;
        return r;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(base + ".out");
    r.err = Slurp(base + ".err");
    return r;
}

// The sample release, written once for every test of this program (and kept while its updater is
// the built one).
const std::string& SampleRelease() {
    static const std::string dir = [] {
        const char* base = std::getenv("UPDATER_TEST_WORKDIR");
        const std::string root = base && *base ? base : fs::current_path().string();
        const std::string release = root + "/sample-release";
        const int lock = ::open((root + "/sample-release.lock").c_str(), O_RDWR | O_CREAT, 0644);
        ::flock(lock, LOCK_EX);
        const char* bin = std::getenv("UPDATER_BIN");
        if (!fs::exists(release + "/VERSION") || !bin ||
            Slurp(release + "/updater") != Slurp(bin)) {
            fs::remove_all(release);
            const std::string work = testbed::ScratchDir("sample");
            const Result r = Rehearse({"--sample-release", release}, work);
            fs::remove_all(work);
            if (r.status != 0) ADD_FAILURE() << "sample release: " << r.out << r.err;
        }
        ::close(lock);
        return release;
    }();
    return dir;
}

std::vector<std::string> ProfileFiles(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".toml") files.push_back(e.path().filename().string());
    std::ranges::sort(files);
    return files;
}

// A test's scratch folder; it goes at the end unless the test failed (then it is kept to look at).
class TestDir {
  public:
    explicit TestDir(std::string_view tag) : path_(testbed::ScratchDir(tag)) {}
    ~TestDir() {
        if (!testing::Test::HasFailure()) fs::remove_all(path_);
    }
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// What a folder holds besides the run's captured output.
std::vector<std::string> Leftovers(const std::string& work) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with("run-")) left.push_back(name);
    }
    return left;
}

rehearse::Report ReadReport(const std::string& out) {
    return rehearse::FromJson(Slurp(fs::path(out) / "report.json"));
}

// A report without what differs between two rehearsals of the same appliance by chance: the
// progress records seen while polling (the last one of each step is always seen) and the sample
// the update run picks for the staged archive's checksum line ("CRC SIZE NAME END SUM").
rehearse::Report WithoutChance(rehearse::Report r) {
    for (rehearse::Rehearsal& x : r.rehearsals) {
        for (rehearse::Step& s : x.steps)
            if (s.progress.size() > 1) s.progress.erase(s.progress.begin(), s.progress.end() - 1);
        std::istringstream line(x.stagedChecksum);
        std::string crc, size, name;
        if (line >> crc >> size >> name) x.stagedChecksum = crc + " " + size + " " + name;
    }
    return r;
}

// Every sample profile, plainly and with its scenarios, meets every expectation and passes every
// reboot check; the terminal shows one line per rehearsal.
TEST(Rehearse, SampleProfilesMeetEveryExpectation) {
    TESTBED_REQUIRE();
    const TestDir dir("all");
    const std::string& work = dir.path();
    const std::string out = work + "/out";
    const Result r = Rehearse({"--release", SampleRelease(), "--profiles", REHEARSE_PROFILES_DIR,
                               "--out", out, "--answer-sleeps"},
                              work);
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    const rehearse::Report report = ReadReport(out);
    std::size_t expectedCount = 0;
    std::set<std::string> files;
    for (const std::string& f : ProfileFiles(REHEARSE_PROFILES_DIR)) {
        const rehearse::Profile p =
            rehearse::LoadProfile(std::string(REHEARSE_PROFILES_DIR) + "/" + f);
        expectedCount += 1 + p.scenarios.size();
        files.insert(f);
    }
    EXPECT_GE(files.size(), 6u);
    ASSERT_EQ(report.rehearsals.size(), expectedCount);
    EXPECT_EQ(report.releaseVersion, "7.2-42661");
    const auto lines = static_cast<std::size_t>(std::ranges::count(r.out, '\n'));
    for (const rehearse::Rehearsal& x : report.rehearsals) {
        SCOPED_TRACE(x.profile + " [" + x.scenario + "]");
        EXPECT_TRUE(files.contains(x.profileFile));
        EXPECT_TRUE(x.held) << x.happened;
        for (const rehearse::Check& c : x.checks) EXPECT_TRUE(c.held) << c.what << ": " << c.detail;
        // Every expectation was judged, and the reboot checks ran.
        EXPECT_TRUE(std::ranges::any_of(x.checks, [](const rehearse::Check& c) {
            return c.what == "boot partition verifies";
        }));
        ASSERT_EQ(x.steps.size(), 4u);
        EXPECT_EQ(x.steps[0].name, "precheck");
        EXPECT_TRUE(x.steps[0].ran);
        EXPECT_EQ(x.bootBefore.set, "old");
        // Every passing step's log was searched for failure lines (and none was found).
        EXPECT_TRUE(std::ranges::any_of(x.checks, [](const rehearse::Check& c) {
            return c.what == "no failure logged by a passing step";
        }));
        std::string name = x.profile;
        if (!x.scenario.empty()) name += " [" + x.scenario + "]";
        EXPECT_NE(r.out.find("\u2714 " + name + " "), std::string::npos) << r.out;
    }
    EXPECT_EQ(lines, expectedCount + 2) << r.out;  // plus the summary and the report's place
    EXPECT_TRUE(fs::is_regular_file(fs::path(out) / "report.html"));
    EXPECT_EQ(Leftovers(work), std::vector<std::string>{"out"});
}

// A profile whose expectation does not hold: the vault of a system past the re-keying build is
// never sealed again, so its check fails; the run ends with 1 and names what did not hold.
TEST(Rehearse, UnheldExpectationFailsTheRun) {
    TESTBED_REQUIRE();
    const TestDir dir("unheld");
    const std::string& work = dir.path();
    std::string text = Slurp(std::string(REHEARSE_PROFILES_DIR) + "/legacy-vault.toml");
    const std::string build = "buildnumber = 23722";
    ASSERT_NE(text.find(build), std::string::npos);
    text.replace(text.find(build), build.size(), "buildnumber = 25001");
    const std::string log = "log_lines = [\"execute hook action for version: 23722\"]";
    ASSERT_NE(text.find(log), std::string::npos);
    text.erase(text.find(log), log.size());
    const std::string profile = work + "/past-rekeying.toml";
    std::ofstream(profile) << text;

    const Result r = Rehearse({"--release", SampleRelease(), "--profile", profile, "--out",
                               work + "/out", "--answer-sleeps"},
                              work);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\u2718 legacy-vault "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not held: certificate vault opens with the current key: the vault is "
                         "sealed with the legacy key"),
              std::string::npos)
        << r.out;
    const rehearse::Report report = ReadReport(work + "/out");
    ASSERT_EQ(report.rehearsals.size(), 1u);
    EXPECT_FALSE(report.rehearsals[0].held);
    EXPECT_EQ(report.rehearsals[0].steps[2].exitStatus, 0);
}

// Bad input ends with 2 before anything is made: the profile's own error text, or what is wrong
// with the release or the arguments; no out folder, no scratch left.
TEST(Rehearse, BadInputExitsTwoAndLeavesNothing) {
    const TestDir dir("bad");
    const std::string& work = dir.path();
    const std::string good = std::string(REHEARSE_PROFILES_DIR) + "/old-system-ger.toml";
    const std::string release = work + "/release";
    fs::create_directories(release);
    std::ofstream(release + "/updater") << "#!/bin/sh\n";
    const std::string noVersion = work + "/no-version";
    fs::create_directories(noVersion);
    std::ofstream(noVersion + "/updater") << "#!/bin/sh\n";
    std::ofstream(release + "/VERSION") << "buildnumber=\"42661\"\n";

    struct Case {
        const char* name;
        std::string profileText;        // written to a profile file; "" = the good profile
        std::vector<std::string> args;  // "@P" = that profile, "@O" = the out folder
        std::string message;            // "" = the ProfileError text of the profile
    };
    const std::vector<Case> cases = {
        {"wrong type", "language = 5\n", {"--release", release, "--profile", "@P"}, ""},
        {"unknown key",
         "[model]\ncolour = \"red\"\n",
         {"--release", release, "--profile", "@P"},
         ""},
        {"release without VERSION",
         "",
         {"--release", noVersion, "--profile", "@P"},
         "rehearse: not a release: " + noVersion + "/VERSION is missing"},
        {"no release folder",
         "",
         {"--release", work + "/missing", "--profile", "@P"},
         "rehearse: no release folder: " + work + "/missing"},
        {"bad shard",
         "",
         {"--release", release, "--profile", "@P", "--shard", "3/2"},
         "rehearse: --shard: I above N: 3/2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string profile = good;
        std::string message = c.message;
        if (!c.profileText.empty()) {
            profile = work + "/bad.toml";
            std::ofstream(profile) << c.profileText;
            try {
                (void)rehearse::LoadProfile(profile);
                ADD_FAILURE() << "the profile loads";
            } catch (const rehearse::ProfileError& e) {
                message = e.what();
                EXPECT_NE(message.find("bad.toml"), std::string::npos) << message;
            }
        }
        const std::string out = work + "/out";
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(a == "@P" ? profile : a);
        args.insert(args.end(), {"--out", out});
        const Result r = Rehearse(args, work + "/scratch");
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(message + "\n"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(Leftovers(work + "/scratch"), std::vector<std::string>{});
        fs::remove(work + "/bad.toml");
    }
}

// Shards 1/2 and 2/2 merged are the whole run, time fields aside.
TEST(Rehearse, ShardsMergedEqualTheWholeRun) {
    TESTBED_REQUIRE();
    const TestDir dir("shards");
    const std::string& work = dir.path();
    const std::string profiles = work + "/profiles";
    fs::create_directories(profiles);
    for (const char* f : {"nh620-sas-unit.toml", "old-system-ger.toml"})
        fs::copy_file(std::string(REHEARSE_PROFILES_DIR) + "/" + f, profiles + "/" + f);
    const std::vector<std::string> common = {"--release", SampleRelease(), "--profiles", profiles,
                                             "--answer-sleeps"};
    auto run = [&](std::vector<std::string> extra, const std::string& out) {
        std::vector<std::string> args = common;
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--out", work + "/" + out});
        const Result r = Rehearse(args, work);
        EXPECT_EQ(r.status, 0) << out << ": " << r.out << r.err;
    };
    run({}, "whole");
    run({"--shard", "1/2"}, "shard1");
    run({"--shard", "2/2", "-j", "1"}, "shard2");
    const Result m =
        Rehearse({"--merge", work + "/merged", work + "/shard1", work + "/shard2"}, work);
    EXPECT_EQ(m.status, 0) << m.out << m.err;

    const rehearse::Report whole = ReadReport(work + "/whole");
    const rehearse::Report one = ReadReport(work + "/shard1");
    const rehearse::Report two = ReadReport(work + "/shard2");
    EXPECT_EQ(one.shard, "1/2");
    EXPECT_EQ(two.shard, "2/2");
    ASSERT_EQ(whole.rehearsals.size(), 3u);  // two profiles and one scenario
    EXPECT_EQ(one.rehearsals.size(), 2u);
    EXPECT_EQ(two.rehearsals.size(), 1u);
    EXPECT_EQ(rehearse::ToJson(WithoutChance(ReadReport(work + "/merged")), false),
              rehearse::ToJson(WithoutChance(whole), false));
    EXPECT_TRUE(fs::is_regular_file(work + "/merged/report.html"));
}

// Body: renames /volume1/a to b, then /volume1/c to d, and prints the outcome of each
// ("ok" or the errno's name).
int TwoRenames() {
    for (const char* f : {"/volume1/a", "/volume1/c"}) std::fclose(std::fopen(f, "w"));
    for (const auto& [from, to] :
         {std::pair{"/volume1/a", "/volume1/b"}, std::pair{"/volume1/c", "/volume1/d"}})
        std::printf("%s ", ::rename(from, to) == 0 ? "ok" : ::strerrorname_np(errno));
    return 0;
}

// A scenario's fault lands on the N-th call of that name whose path (or target) ends as given,
// however many other calls come before it; a kill stops the run there.
TEST(RehearseTrap, FailsTheNthMatchingCall) {
    TESTBED_REQUIRE();
    struct Case {
        const char* call;
        const char* suffix;
        int occurrence;
        int err;
        const char* out;  // the body's output; "" when it was killed
    };
    const Case cases[] = {
        {"rename", "/d", 1, EIO, "ok EIO "},        // the target's name
        {"rename", "/a", 1, ENOSPC, "ENOSPC ok "},  // the source's name
        {"rename", "", 2, EROFS, "ok EROFS "},      // any path, the second one
        {"rename", "/b", 2, EIO, "ok ok "},         // no second such call: nothing fails
        {"unlink", "", 1, EIO, "ok ok "},           // no such call
        {"rename", "/c", 1, 0, ""},                 // a kill
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + c.suffix + " " + std::to_string(c.occurrence));
        testbed::Appliance app;
        testbed::FaultInjector faults;
        faults.FailMatching(c.call, c.suffix, c.occurrence, c.err);
        testbed::RunResult r;
        {
            testbed::Trap trap({.faults = &faults});
            testbed::RunOptions ro;
            trap.Apply(ro);
            r = app.RunBody(TwoRenames, ro);
        }
        if (*c.out == '\0') {
            EXPECT_EQ(r.signal(), SIGKILL);
            EXPECT_FALSE(app.Exists("/volume1/d"));
        } else {
            EXPECT_EQ(r.exitCode(), 0) << r.err;
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(faults.Fired(), std::string_view(c.out) != "ok ok ");
        EXPECT_EQ(faults.Count(), 4);  // two creations, two renames: all counted as before
    }
}

// Which system-log lines say that something failed: only those at error priority (or above), by
// their message after the place it was logged from, the passing path's own error lines excepted.
TEST(RehearseLog, FailureLinesAreTheErrorLinesThatSaySomethingFailed) {
    struct Case {
        int priority;
        const char* text;
        bool failure;
    };
    for (const Case& c : {
             Case{LOG_ERR, "disk_info_enum:480 Failed to open /dev/bios", true},
             Case{LOG_ERR, "updater_hook_pre_lib:47 Failed to copy /tmp/ha/info_hd.remote", true},
             Case{LOG_ERR, "updater:757 failed to install images", true},
             Case{LOG_ERR, "updater:268 Failed to accomplish the update! (errno = 16)", true},
             Case{LOG_ERR, "transport:241 bad field in Write buffer cdb, device:/dev/sg1", true},
             Case{LOG_ERR, "ha:12 Unable to reach the peer", true},
             Case{LOG_CRIT, "boot:9 cannot mount /dev/vexoboot2", true},
             Case{LOG_ERR, "Get usbportcfg key from /etc.defaults/vexoinfo.conf Error", true},
             Case{LOG_ERR, "updater_util:555 Reelvane INFO access failed", false},
             Case{LOG_ERR, "updater_util:650 CheckPackageSizeFullVolume, err=0", false},
             Case{LOG_ERR, "updater_util:650 CheckPackageSizeFullVolume, err=5", true},
             Case{LOG_ERR, "x:1 Reelvane INFO access failed twice", true},
             Case{LOG_ERR, "updater:224 Congratulations!! The update has been completed!!", false},
             Case{LOG_ERR, "updater:189 Decompress hda1.tgz to VexoUpgrade.tar", false},
             Case{LOG_WARNING, "disk_info_enum:480 Failed to open /dev/bios", false},
             Case{LOG_INFO, "updater:757 failed to install images", false},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rehearse::IsFailureLine(c.priority, c.text), c.failure);
    }
}

}  // namespace
