// Progress record, message file, update log and the shell command wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/appliance.h"
#include "updater/run/progress.h"
#include "updater/run/run_settings.h"
#include "updater/tests/lock_holder.h"
#include "updater/tests/log_match.h"

namespace {

using updater_test::LockHolder;
using updater_test::MatchDigits;

// std::getline drops the newline and yields no empty element for a final one, so "a\nb\n" gives
// two lines. The line counts checked below rely on that.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---- Locked in-place writes (scratch files of the host build tree) ----

TEST(FileWriteLocked, CreatesAMissingFile) {
    const std::string path = testbed::ScratchDir() + "/record";
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "A:0:      ", 1), 0);
    EXPECT_EQ(testbed::ReadWholeFile(path), "A:0:      ");
}

TEST(FileWriteLocked, OverwritesFromTheStartWithoutTruncating) {
    const std::string path = testbed::ScratchDir() + "/record";
    ASSERT_TRUE(testbed::WriteWholeFile(path, "0123456789"));
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "abc", 0), 0);
    // Three bytes replace "012" and the other seven stay, so the file keeps its length of ten.
    EXPECT_EQ(testbed::ReadWholeFile(path), "abc3456789");
}

TEST(FileWriteLocked, PathThatCannotBeCreatedGivesMinusOne) {
    // The parent folder does not exist, so the open fails. That gives -1, which callers can tell
    // from the -2 of a lock held elsewhere.
    const std::string path = testbed::ScratchDir() + "/missing-dir/record";
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "A:0:      ", 1), -1);
}

TEST(FileWriteLocked, LockHeldElsewhereGivesUpAfterTheRetriesAndKeepsTheFile) {
    const std::string path = testbed::ScratchDir() + "/record";
    ASSERT_TRUE(testbed::WriteWholeFile(path, "P:40:      "));
    LockHolder holder(path);
    ASSERT_TRUE(holder.locked());

    // A steady clock cannot jump when the system time is set. Only the lower bound of 20 * 337 =
    // 6740 microseconds is checked, because a sleep may last longer but not shorter.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "C:0:      ", 1), -2);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Twenty retries with a 337 microsecond sleep after each.
    EXPECT_GE(waited, std::chrono::microseconds(20 * 337));
    // The other value of the last argument gives the same result, and after both refusals the
    // content is still the old record.
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "C:0:      ", 0), -2);
    EXPECT_EQ(testbed::ReadWholeFile(path), "P:40:      ");

    // The same call succeeds once the lock is gone, so the -2 came from the lock and not from the
    // path or the file.
    holder.Release();
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "C:0:      ", 0), 0);
    // The new text has 10 characters and the old record had 11, so the seventh space is the last
    // byte of the old record.
    EXPECT_EQ(testbed::ReadWholeFile(path), "C:0:       ");
}

// ---- Run settings ----

TEST(RunSettings, LongValuesAreCutToTheirBuffers) {
    UPDT_RUN_SETTINGS s{};
    // The return value counts the characters kept, without the terminating zero: 31 of 40 here.
    EXPECT_EQ(UPDTCopyCut(s.szVolumePath, std::string(40, 'v')), 31u);
    EXPECT_EQ(std::string(s.szVolumePath), std::string(31, 'v'));
    EXPECT_EQ(UPDTCopyCut(s.szLanguage, "verylonglanguage"), 7u);
    EXPECT_STREQ(s.szLanguage, "verylon");
    EXPECT_EQ(UPDTCopyCut(s.szUpdateDir, std::string(300, 'd')), 255u);
    EXPECT_EQ(UPDTCopyCut(s.szProgramPath, std::string(2000, 'p')), 1023u);
    EXPECT_EQ(UPDTCopyCut(s.szVolumePath, "/volume2"), 8u);
    // The buffer held 31 'v' characters before this copy. Reading back just "/volume2" shows that
    // the copy writes its own terminating zero.
    EXPECT_STREQ(s.szVolumePath, "/volume2");
}

// ---- Inside the appliance: the fixed paths of the progress record, message file and log ----

class UpdateReportFiles : public ::testing::Test {
  protected:
    // One appliance serves the whole suite, so files written by one test are still there for the
    // next. Each test therefore removes or rewrites the files it depends on; SetUp clears just the
    // logs. On an unsupported host app_ stays null.
    static void SetUpTestSuite() {
        if (!testbed::Appliance::Unsupported()) app_ = std::make_unique<testbed::Appliance>();
    }
    static void TearDownTestSuite() { app_.reset(); }
    void SetUp() override {
        TESTBED_REQUIRE();
        ASSERT_NE(app_, nullptr);
        app_->ClearLogs();
    }

    // Runs the body inside the appliance and returns what it printed.
    static std::string RunPrinting(const std::function<void()>& body) {
        const auto r = app_->RunBody([&] {
            body();
            // Pushes the text out of stdio's buffer before the body ends, so the output does not
            // depend on how the process exits.
            std::fflush(stdout);
            return 0;
        });
        // EXPECT is used because ASSERT needs a function that returns void.
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        return r.out;
    }

    static std::unique_ptr<testbed::Appliance> app_;
};
std::unique_ptr<testbed::Appliance> UpdateReportFiles::app_;

struct ProgressCase {
    std::vector<std::pair<char, int>> writes;
    std::string expected;  // whole file afterwards
};

TEST_F(UpdateReportFiles, ProgressRecordIsWrittenInPlace) {
    // "P:100:" and six spaces make 12 characters, "R:0:" and six make 10, so two old spaces remain
    // at the end. The value 150 is stored as 100, while negative values such as -21 are stored as
    // they are. "P:-16:      " is one character longer than the record it covers and simply
    // extends the file.
    const std::vector<ProgressCase> cases = {
        // A shorter record leaves only spaces of the longer one behind its second colon.
        {{{'P', 40}, {'C', 0}}, "C:0:       "},
        {{{'P', 100}, {'R', 0}}, "R:0:        "},
        {{{'A', 150}}, "A:100:      "},
        {{{'A', -21}}, "A:-21:      "},
        {{{'P', 70}, {'P', -16}}, "P:-16:      "},
    };
    for (const auto& c : cases) {
        // Writes do not truncate, so the tail of a longer record from the previous case would show
        // up in this one.
        app_->Remove(UPDT_PROGRESS_FILE);
        RunPrinting([&] {
            for (const auto& [stage, value] : c.writes) UPDTProgressSet(stage, value);
        });
        const std::string record = app_->ReadFile(UPDT_PROGRESS_FILE);
        EXPECT_EQ(record, c.expected);
        // The search starts at index 2 to pass the colon after the stage letter. In "A:-21:" it
        // finds index 5, and anything but spaces after that would be a remainder of an older
        // record.
        const auto second = record.find(':', 2);
        ASSERT_NE(second, std::string::npos);
        EXPECT_EQ(record.find_first_not_of(' ', second + 1), std::string::npos) << record;
    }
}

TEST_F(UpdateReportFiles, ProgressRecordLockedByTheServiceIsLeftAlone) {
    app_->WriteFile(UPDT_PROGRESS_FILE, "P:40:      ");
    const std::string out = RunPrinting([] {
        LockHolder holder(UPDT_PROGRESS_FILE);
        if (!holder.locked()) {
            // This text takes the place of the expected "-2", so a lock that was not obtained
            // fails the comparison with its cause.
            std::printf("not locked\n");
            return;
        }
        std::printf("%d\n", UPDTFileWriteLocked(UPDT_PROGRESS_FILE, "C:0:      ", 1));
        // No result is looked at here; the unchanged file below shows that this write was given up
        // too.
        UPDTProgressSet('R', 0);
    });
    EXPECT_EQ(out, "-2\n");
    EXPECT_EQ(app_->ReadFile(UPDT_PROGRESS_FILE), "P:40:      ");
}

TEST_F(UpdateReportFiles, MessageIsWrittenQuotedUnderExtramsg) {
    app_->Remove(UPDT_MESSAGE_FILE);
    const std::string first = "Please update to version 6.2 first.";
    EXPECT_EQ(RunPrinting([&] { std::printf("%d\n", UPDTMessageSet(first.c_str())); }), "1\n");
    EXPECT_EQ(app_->ReadFile(UPDT_MESSAGE_FILE), "extramsg=\"" + first + "\"\n");

    // A second message replaces the first and keeps the other keys of the file.
    app_->WriteFile(UPDT_MESSAGE_FILE, "other=\"kept\"\nextramsg=\"old\"\n");
    const std::string second = "Insufficient capacity for update.";
    EXPECT_EQ(RunPrinting([&] { std::printf("%d\n", UPDTMessageSet(second.c_str())); }), "1\n");
    // The order of the keys is left open, so the lines are searched for. The count of two rules
    // out a second extramsg line beside the replaced one.
    const auto lines = SplitLines(app_->ReadFile(UPDT_MESSAGE_FILE));
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "other=\"kept\""), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "extramsg=\"" + second + "\""), lines.end());
}

TEST_F(UpdateReportFiles, UpdateLogGetsOneStampedLinePerMessage) {
    app_->MkdirP("/var/log");
    app_->WriteFile(UPDT_LOG_FILE, "earlier run\n");
    // Long enough to show that a message reaches the log uncut.
    const std::string longMessage(2000, 'm');
    RunPrinting([&] {
        UPDTLogWrite("Start of the update...");
        UPDTLogWrite(nullptr);
        UPDTLogWrite(longMessage.c_str());
    });
    const auto lines = SplitLines(app_->ReadFile(UPDT_LOG_FILE));
    // The seeded line plus two messages make three: the null message adds nothing, not even a
    // stamp, and the earlier text is appended to rather than replaced.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier run");
    const std::string stamp(updater_test::kStampPattern);
    EXPECT_TRUE(MatchDigits(lines[1], stamp + "\tStart of the update...")) << lines[1];
    EXPECT_TRUE(MatchDigits(lines[2], stamp + "\t" + longMessage)) << lines[2].substr(0, 40);
}

struct ExecuteCase {
    const char* command;
    int expected;
    const char* loggedRet;  // the "ret = " of the failure line, none on success
};

TEST_F(UpdateReportFiles, ExecuteTreatsEveryUnsuccessfulEndAsFailure) {
    // The caller sees -1 for each failure, while the log line keeps the status. Signals 9 and 15
    // give 128 + 9 = 137 and 128 + 15 = 143.
    const std::vector<ExecuteCase> cases = {
        {"exit 0", 0, nullptr},
        {"exit 1", -1, "1"},
        {"exit 42", -1, "42"},
        // The shell killed by a signal: 128 + the signal number, as the shell reports it.
        {"kill -9 $$", -1, "137"},
        {"kill -TERM $$", -1, "143"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The count below covers all caught lines, so those of the previous case must go first.
        app_->ClearLogs();
        const std::string out = RunPrinting([&] { std::printf("%d\n", UPDTExecute(c.command)); });
        EXPECT_EQ(out, std::to_string(c.expected) + "\n");

        std::size_t failures = 0;
        for (const auto& line : app_->Logs()) {
            if (line.text.find("failed to execute") == std::string::npos) continue;
            ++failures;
            // Stops before the null pointer of a success case would be joined into the expected
            // text.
            ASSERT_NE(c.loggedRet, nullptr) << line.text;
            EXPECT_EQ(line.priority, LOG_ERR);
            EXPECT_TRUE(MatchDigits(line.text, std::string("updater_util:* UPDTExecute(*): ") +
                                                   "failed to execute cmd=[" + c.command +
                                                   "], ret = " + c.loggedRet))
                << line.text;
        }
        EXPECT_EQ(failures, c.loggedRet ? 1u : 0u) << updater_test::DumpLogs(*app_);
    }
}

TEST_F(UpdateReportFiles, ExecuteOfNoCommandFailsQuietly) {
    // The result is the same -1 as for a failed command, but without the log line.
    EXPECT_EQ(RunPrinting([] { std::printf("%d\n", UPDTExecute(nullptr)); }), "-1\n");
    EXPECT_TRUE(app_->Logs().empty()) << updater_test::DumpLogs(*app_);
}

}  // namespace
