// The updater program's command line, run as the real binary inside the appliance.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/appliance.h"
#include "updater/precheck/precheck.h"
#include "updater/tests/log_match.h"

namespace {

using updater_test::DumpLogs;
using updater_test::FindSourceLogs;

constexpr const char* kUpdater = "/volume1/upd@te/updater";
constexpr const char* kProgress = "/tmp/update.progress";
constexpr const char* kUpdateLog = "/var/log/vexoupdate.log";

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class UpdaterCommandLine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (testbed::Appliance::Unsupported()) return;
        app_ = std::make_unique<testbed::Appliance>();
        app_->MkdirP("/volume1/upd@te");
        app_->InstallUpdater(kUpdater);
        app_->MkdirP("/var/log");
        app_->WriteFile("/etc.defaults/vexoinfo.conf", "support_emmc_boot=\"no\"\n");
    }
    static void TearDownTestSuite() { app_.reset(); }
    void SetUp() override {
        TESTBED_REQUIRE();
        ASSERT_NE(app_, nullptr);
        app_->Remove(kProgress);
        app_->Remove(kUpdateLog);
        app_->ClearLogs();
    }

    static testbed::RunResult RunUpdater(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kUpdater};
        argv.insert(argv.end(), args.begin(), args.end());
        return app_->Run(argv);
    }

    // The updater logged this text (after its "updater:<line> " prefix) at error priority.
    static void ExpectLogged(const std::string& text) {
        const auto found = FindSourceLogs(*app_, "updater", text);
        ASSERT_FALSE(found.empty()) << "missing \"" << text << "\" in\n" << DumpLogs(*app_);
        EXPECT_EQ(found.front().priority, LOG_ERR);
    }

    static std::unique_ptr<testbed::Appliance> app_;
};
std::unique_ptr<testbed::Appliance> UpdaterCommandLine::app_;

TEST_F(UpdaterCommandLine, HelpPrintsBannerAndUsageOnly) {
    const auto r = RunUpdater({"-h", "-z"});  // nothing after -h is looked at
    EXPECT_EQ(r.exitCode(), 0) << r.err;

    const auto lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 10u) << r.out;
    EXPECT_NE(lines[0].find(std::string(UPDATER_BUILD_DATE).substr(0, 4)), std::string::npos)
        << lines[0];
    const std::vector<std::string> usage = {
        "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
        " -g: for group update",
        " -v: specify an avaible volume for upgrade task.",
        " -x: decompress hda1.tgz to VexoUpgrade.tar, default to mv hda1.tgz to VexoUpgrade.tar.gz",
        " -d: specify an upd@ter path and check version of system on disk.",
        " -a: check the recover patch is available or not.",
        " -k: execute pre/post hook",
        " -f: update factory partition.",
        " -b: update bios.",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), usage);
    EXPECT_EQ(r.out.back(), '\n');

    EXPECT_FALSE(app_->Exists(kProgress));
    ExpectLogged("Start of the updater...");
    const auto logLines = SplitLines(app_->ReadFile(kUpdateLog));
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_TRUE(updater_test::MatchDigits(
        logLines[0], std::string(updater_test::kStampPattern) + "\tStart of the update..."))
        << logLines[0];
}

struct RejectCase {
    std::vector<std::string> args;
    std::string logged;
};

TEST_F(UpdaterCommandLine, RejectedCommandLineEndsWithMinusOneAndProgressMinus21) {
    const std::vector<RejectCase> cases = {
        // getopt answers '?' both for an unknown letter and for a missing argument.
        {{"-z"}, "updater: invalid option [?]"},
        {{"-x", "-z", "-h"}, "updater: invalid option [?]"},
        {{"-v"}, "updater: invalid option [?]"},
        {{"-k", "foo"}, "updater: invalid option for -k [pre/post]"},
        {{"-k", "pre", "-k", "PRE"}, "updater: invalid option for -k [pre/post]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        app_->Remove(kProgress);
        app_->ClearLogs();
        const auto r = RunUpdater(c.args);
        EXPECT_EQ(r.exitCode(), 255);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(app_->ReadFile(kProgress), "A:-21:      ");
        ExpectLogged(c.logged);
    }
}

// Options end at the first argument that is not one: what follows it is never read as options,
// so "foo -z" is no option error; the run goes on to the update (which fails here on the missing
// release, not on the command line).
TEST_F(UpdaterCommandLine, OptionsEndAtTheFirstOtherArgument) {
    const auto r = RunUpdater({"foo", "-z"});
    EXPECT_NE(r.exitCode(), 255) << DumpLogs(*app_);
    EXPECT_NE(app_->ReadFile(kProgress), "A:-21:      ");
    EXPECT_TRUE(FindSourceLogs(*app_, "updater", "updater: invalid option [?]").empty())
        << DumpLogs(*app_);
}

// -k pre before -k post, whatever their order; each runs its table and no update. The pre-hook
// table holds rows bound to a build (announced when they run), the post-hook table none.
TEST_F(UpdaterCommandLine, HookRequestsRunTheirTableOnly) {
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"-k", "post", "-k", "pre"}, true},
        {{"-k", "pre", "-k", "post"}, true},
        {{"-k", "post"}, false},
    };
    for (const auto& [args, isPre] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        app_->ClearLogs();
        const auto r = RunUpdater(args);
        EXPECT_EQ(r.exitCode(), 0) << DumpLogs(*app_);
        EXPECT_EQ(!FindSourceLogs(*app_, "updater_hook", "execute hook action for version: 25000")
                       .empty(),
                  isPre)
            << DumpLogs(*app_);
        EXPECT_FALSE(app_->Exists(kProgress));
    }
}

TEST_F(UpdaterCommandLine, DiskCheckIsRefusedOnTheInstalledSystem) {
    const auto r = RunUpdater({"-d", "x"});
    EXPECT_EQ(r.exitCode(), 255);
    ExpectLogged("Bad parameters: is network install: 0");
    EXPECT_FALSE(app_->Exists(kProgress));
}

struct PreCheckCase {
    std::vector<std::string> args;
    std::string strings;  // the string table the pre-check looks for
};

// -p runs the pre-check, also when -k is given before it; -l picks its string table. The release
// here has no string tables, so the check ends with 62 at once, naming the table it looked for,
// and neither the hooks nor the update run start.
TEST_F(UpdaterCommandLine, PreCheckIsServedBeforeTheHooks) {
    const std::vector<PreCheckCase> cases = {
        {{"-p"}, "/volume1/upd@te/texts/enu/strings"},
        {{"-k", "pre", "-p"}, "/volume1/upd@te/texts/enu/strings"},
        {{"-p", "-k", "post", "-l", "fra"}, "/volume1/upd@te/texts/fra/strings"},
        {{"-l", "", "-p"}, "/volume1/upd@te/texts/enu/strings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        app_->ClearLogs();
        const auto r = RunUpdater(c.args);
        EXPECT_TRUE(r.exited());
        EXPECT_EQ(r.exitCode(), UPDT_PRECHECK_INFORM);
        bool named = false;
        for (const auto& l : app_->Logs()) {
            named |= l.text.find("Failed to get strings! " + c.strings + "[0x") != std::string::npos;
        }
        EXPECT_TRUE(named) << DumpLogs(*app_);
        EXPECT_FALSE(app_->Exists(kProgress));
        EXPECT_FALSE(app_->Exists(UPDT_PRECHECK_RESULT));
    }
}

struct UpdateDirCase {
    const char* volume;
    int code;
    std::string logged;
};

// Started by its bare name (found on the search path), the program takes "upd@te" of the volume
// as its update directory: a volume without one ends with 3; with one, the run goes on into the
// directory (and fails at its analysis here, as the directory holds no release).
TEST_F(UpdaterCommandLine, BareProgramNameTakesTheVolumesUpdateDirectory) {
    const std::vector<UpdateDirCase> cases = {
        {"/volume9", 3, "fail to chdir, errno = 2, No such file or directory"},
        {"/volume1", 7, "fail to analyze, error = 7, No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        app_->Remove(kProgress);
        app_->ClearLogs();
        testbed::RunOptions ro;
        ro.cwd = "/";
        const auto r = app_->Run(
            {"/bin/sh", "-c",
             std::string("PATH=/volume1/upd@te:/usr/bin:/bin exec updater -v ") + c.volume},
            ro);
        EXPECT_EQ(r.exitCode(), c.code) << DumpLogs(*app_);
        EXPECT_EQ(app_->ReadFile(kProgress).substr(0, 5), "A:-" + std::to_string(c.code) + ":");
        ExpectLogged(c.logged);
    }
    EXPECT_FALSE(
        FindSourceLogs(*app_, "updater_util", "the file [/volume1/upd@te/VERSION]").empty())
        << DumpLogs(*app_);
}

TEST(UpdaterNetworkInstall, DiskCheckAndHooksAreTakenInTheInstaller) {
    TESTBED_REQUIRE();
    testbed::Options opts;
    opts.initrd = false;
    testbed::Appliance app(opts);
    app.MkdirP("/volume1/upd@te");
    app.InstallUpdater(kUpdater);

    // The disk check finds no system disk here; the installer runs no pre-check and no hooks:
    // the update run is chosen instead, and fails at its analysis without a running system.
    app.ClearLogs();
    auto r = app.Run({kUpdater, "-d", "/volume1"});
    EXPECT_EQ(r.exitCode(), 5);
    EXPECT_FALSE(FindSourceLogs(app, "updater", "fail to mount root partition at /tmpRoot").empty())
        << DumpLogs(app);
    for (const char* szRequest : {"-p", "-k"}) {
        SCOPED_TRACE(szRequest);
        app.ClearLogs();
        app.Remove(kProgress);
        std::vector<std::string> argv = {kUpdater, szRequest};
        if (std::string(szRequest) == "-k") argv.push_back("pre");
        r = app.Run(argv);
        EXPECT_NE(r.exitCode(), 0);
        for (const auto& l : app.Logs()) {
            EXPECT_EQ(l.text.find("Failed to get strings!"), std::string::npos) << l.text;
        }
        EXPECT_EQ(app.ReadFile(kProgress).substr(0, 2), "A:") << DumpLogs(app);
    }
}

}  // namespace
