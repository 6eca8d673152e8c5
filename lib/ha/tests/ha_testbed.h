// Shared pieces of the cluster library tests: one appliance per test program, reset between
// tests, checks that run inside it, daemons with pid files, and matching of "[HA-...]" log lines.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "testbed/appliance.h"

namespace ha_test {

// Every file the library reads or writes, removed before each test.
inline constexpr const char* kHaPaths[] = {
    "/tmp/.ha.running",
    "/tmp/.ha.not.running",
    "/tmp/ha_role_active",
    "/tmp/ha",
    "/tmp/.ha.conf",
    "/tmp/.ha.hostname.original",
    "/var/lib/ha",
    "/etc/vexoinfo.conf",
    "/etc.defaults/vexoinfo.conf",
    "/var/run/corosync.pid",
    "/var/run/pacemaker.pid",
    "/usr/vexo/etc/packages/Twinora",
};

// Base fixture: one appliance for the whole test program, with the cluster files cleared and the
// caught log emptied before each test.
class HaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TESTBED_REQUIRE();
        if (!box_) box_ = std::make_unique<testbed::Appliance>();
        for (const char* p : kHaPaths) box_->Remove(p);
        box_->ClearLogs();
    }

    static testbed::Appliance& Box() { return *box_; }

    // Runs the body inside the appliance and expects it to succeed.
    static void RunOk(const std::function<int()>& body) {
        testbed::RunResult r = box_->RunBody(body);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode(), 0) << r.err;
    }

    // Number of caught lines "[HA-<level>] <source>:<digits>: <text>" at the priority.
    static int CountHaLogs(std::string_view level, std::string_view source, std::string_view text,
                           int priority) {
        return CountHaLogsWhere(
            level, source, [text](std::string_view rest) { return rest == text; }, priority);
    }
    // The same with the text after "<source>:<digits>: " judged by a predicate.
    static int CountHaLogsWhere(std::string_view level, std::string_view source,
                                const std::function<bool(std::string_view)>& textOk, int priority) {
        const std::string head = "[HA-" + std::string(level) + "] " + std::string(source) + ":";
        int n = 0;
        for (const testbed::LogLine& l : box_->Logs()) {
            std::string_view t = l.text;
            if (l.priority != priority || !t.starts_with(head)) continue;
            t.remove_prefix(head.size());
            if (SkipDigits(t) && t.starts_with(": ") && textOk(t.substr(2))) ++n;
        }
        return n;
    }

    // All caught lines, for failure messages.
    static std::string DumpLogs() {
        std::string all;
        for (const testbed::LogLine& l : box_->Logs())
            all += "  <" + std::to_string(l.priority) + "> " + l.text + "\n";
        return all;
    }

    // Removes leading decimal digits; false when there is none.
    static bool SkipDigits(std::string_view& t) {
        size_t n = 0;
        while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
        t.remove_prefix(n);
        return n > 0;
    }

  private:
    static inline std::unique_ptr<testbed::Appliance> box_;
};

// Collects the outcome of the checks of one body: the first failing check's code becomes the
// body's exit status, every failure is described on standard error.
class Checks {
  public:
    void Eq(int code, std::string_view what, long got, long want) {
        if (got == want) return;
        std::fprintf(stderr, "check %d: %.*s: got %ld, want %ld\n", code,
                     static_cast<int>(what.size()), what.data(), got, want);
        Fail(code);
    }
    void StrEq(int code, std::string_view what, std::string_view got, std::string_view want) {
        if (got == want) return;
        std::fprintf(stderr, "check %d: %.*s: got \"%.*s\", want \"%.*s\"\n", code,
                     static_cast<int>(what.size()), what.data(), static_cast<int>(got.size()),
                     got.data(), static_cast<int>(want.size()), want.data());
        Fail(code);
    }
    void True(int code, std::string_view what, bool ok) {
        if (ok) return;
        std::fprintf(stderr, "check %d: %.*s\n", code, static_cast<int>(what.size()), what.data());
        Fail(code);
    }
    [[nodiscard]] int result() const { return first_; }

  private:
    void Fail(int code) {
        if (first_ == 0) first_ = code;
    }
    int first_ = 0;
};

// A process of the appliance that stays alive until this object goes (inside a body).
class Sleeper {
  public:
    Sleeper() {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) ::pause();
        }
    }
    ~Sleeper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    [[nodiscard]] pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// The pid of a process that has ended and been reaped (inside a body).
inline pid_t DeadPid() {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    while (pid > 0 && ::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return pid;
}

// Writes a whole file (inside a body).
inline bool PutFile(const char* path, std::string_view content) {
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && ok;
}

// True when the text is the message followed by the error slot suffix "[0x<code> <file>:<line>]"
// whose file name begins with fileStem.
inline bool IsWithErrSlot(std::string_view text, std::string_view message, std::string_view code,
                          std::string_view fileStem) {
    std::string head =
        std::string(message) + "[0x" + std::string(code) + " " + std::string(fileStem);
    if (!text.starts_with(head) || !text.ends_with("]")) return false;
    text.remove_prefix(head.size());
    text.remove_suffix(1);
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
    for (char ch : text.substr(colon + 1))
        if (ch < '0' || ch > '9') return false;
    return text.substr(0, colon).find_first_of(" []") == std::string_view::npos;
}

}  // namespace ha_test
