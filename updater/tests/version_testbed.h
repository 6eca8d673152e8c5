// Helpers of the version, gate, space and root-mount tests: one appliance per test suite, bodies
// that report what they saw as text, and the files of the version records.
#pragma once

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "testbed/appliance.h"
#include "updater/tests/log_match.h"

namespace version_test {

// Runs fn inside the appliance root and returns the text it produced; a body that died is a
// test failure.
inline std::string InRoot(testbed::Appliance& app, const std::function<std::string()>& fn) {
    const testbed::RunResult r = app.RunBody([&fn] {
        const std::string text = fn();
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << "body failed: " << r.err;
    return r.out;
}

// key="value" lines of a version or settings file.
inline std::string KeyFile(
    std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
    std::string text;
    for (const auto& [key, value] : kv) {
        text.append(key).append("=\"").append(value).append("\"\n");
    }
    return text;
}

// The message file after one explanation was written.
inline std::string Extramsg(std::string_view text) {
    return "extramsg=\"" + std::string(text) + "\"\n";
}

// Exactly one caught line "<source>:<line> <text>", at error priority.
inline bool HasSourceLog(testbed::Appliance& app, std::string_view source, std::string_view text) {
    const auto found = updater_test::FindSourceLogs(app, source, text);
    return found.size() == 1 && found.front().priority == LOG_ERR;
}

inline std::string Logs(testbed::Appliance& app) {
    return updater_test::DumpLogs(app);
}

// One appliance shared by the tests of a suite (built on first use, gone with the suite).
class ApplianceSuite : public testing::Test {
  protected:
    // A failure to start is kept for SetUp, so that it fails every test of the suite instead of
    // turning them into skips.
    // Stand-ins are given as {file under testbed/standins/, path inside the root}.
    static void StartAppliance(
        testbed::Options opts,
        std::initializer_list<std::pair<const char*, const char*>> standins = {}) {
        startError_.clear();
        if (testbed::Appliance::Unsupported()) return;
        try {
            app_ = std::make_unique<testbed::Appliance>(std::move(opts));
            for (const auto& [name, path] : standins) app_->InstallStandin(name, path);
        } catch (const std::exception& e) {
            app_.reset();
            startError_ = e.what();
        }
    }
    static void TearDownTestSuite() { app_.reset(); }
    void SetUp() override {
        TESTBED_REQUIRE();
        ASSERT_TRUE(app_) << "appliance did not start: " << startError_;
        app_->ClearLogs();
    }
    static testbed::Appliance& App() { return *app_; }

    static inline std::unique_ptr<testbed::Appliance> app_;
    static inline std::string startError_;
};

}  // namespace version_test
