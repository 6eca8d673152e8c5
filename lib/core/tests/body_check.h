// Checks inside a testbed body (a child process inside the appliance root): a failed check prints
// the expression and the values to stderr and ends the body with a code derived from its line,
// which the test reads back from RunResult.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

#include "testbed/appliance.h"

namespace bodycheck {

inline int Code(int line) {
    return 1 + line % 250;
}

template <typename A, typename B>
bool Eq(const A& a, const B& b, const char* ea, const char* eb, int line) {
    if (a == b) return true;
    std::ostringstream os;
    os << "line " << line << ": expected " << ea << " == " << eb << "\n  left:  " << a
       << "\n  right: " << b << "\n";
    std::fputs(os.str().c_str(), stderr);
    return false;
}

// True when some caught log line of the priority comes from the source file (name without
// extension) and ends with the text.
inline bool HasLog(testbed::Appliance& tb, std::string_view source, std::string_view text,
                   int priority) {
    for (const auto& l : tb.Logs()) {
        if (l.priority != priority) continue;
        std::string_view t = l.text;
        if (t.starts_with(source) && t.substr(source.size()).starts_with(':') && t.ends_with(text))
            return true;
    }
    return false;
}

inline std::string AllLogs(testbed::Appliance& tb) {
    std::string all;
    for (const auto& l : tb.Logs()) {
        all += '<';
        all += std::to_string(l.priority);
        all += "> ";
        all += l.text;
        all += '\n';
    }
    return all;
}

}  // namespace bodycheck

#define BODY_CHECK(cond)                                                          \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::fprintf(stderr, "line %d: check failed: %s\n", __LINE__, #cond); \
            return ::bodycheck::Code(__LINE__);                                   \
        }                                                                         \
    } while (0)

#define BODY_EQ(a, b)                                                                         \
    do {                                                                                      \
        if (!::bodycheck::Eq((a), (b), #a, #b, __LINE__)) return ::bodycheck::Code(__LINE__); \
    } while (0)

// Runs the body in the appliance and expects it to pass every check.
#define EXPECT_BODY_OK(tb, ...)                          \
    do {                                                 \
        auto result_ = (tb).RunBody(__VA_ARGS__);        \
        EXPECT_EQ(result_.exitCode(), 0) << result_.err; \
    } while (0)
