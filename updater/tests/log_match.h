// Matching of caught system-log lines "<source>:<line> <text>" with the line number left open, and
// of the progress record.
#pragma once

#include <syslog.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/appliance.h"

namespace updater_test {

// True when the line is "<source>:<digits> <rest>" exactly.
inline bool IsSourceLine(std::string_view line, std::string_view source, std::string_view rest) {
    if (line.substr(0, source.size()) != source) return false;
    line.remove_prefix(source.size());
    if (line.empty() || line.front() != ':') return false;
    line.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits == 0) return false;
    line.remove_prefix(digits);
    return line.size() == rest.size() + 1 && line.front() == ' ' && line.substr(1) == rest;
}

// Matches text against a pattern in which '#' stands for exactly one digit and '*' for one or more
// digits; every other pattern character matches itself.
inline bool MatchDigits(std::string_view text, std::string_view pattern) {
    auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    std::size_t t = 0;
    for (char p : pattern) {
        if (p == '#' || p == '*') {
            if (t >= text.size() || !isDigit(text[t])) return false;
            ++t;
            if (p == '*') {
                while (t < text.size() && isDigit(text[t])) ++t;
            }
        } else {
            if (t >= text.size() || text[t] != p) return false;
            ++t;
        }
    }
    return t == text.size();
}

// The local-time stamp of the update log, as a MatchDigits pattern.
inline constexpr std::string_view kStampPattern = "####/##/## ##:##:##";

// Caught lines of the given source with this text after the "<source>:<line> " prefix.
inline std::vector<testbed::LogLine> FindSourceLogs(testbed::Appliance& app,
                                                    std::string_view source,
                                                    std::string_view rest) {
    std::vector<testbed::LogLine> found;
    for (const auto& l : app.Logs()) {
        if (IsSourceLine(l.text, source, rest)) found.push_back(l);
    }
    return found;
}

// The progress record as its readers take it: up to its second colon ("P:40:"); "" when it has no
// second colon (empty, or read while it was written).
inline std::string ProgressRecordHead(std::string_view record) {
    const auto first = record.find(':');
    const auto second = first == std::string_view::npos ? first : record.find(':', first + 1);
    return second == std::string_view::npos ? std::string()
                                            : std::string(record.substr(0, second + 1));
}

// All caught texts, one per line, for failure messages.
inline std::string DumpLogs(testbed::Appliance& app) {
    std::string all;
    for (const auto& l : app.Logs())
        all += "  [" + std::to_string(l.priority) + "] " + l.text + "\n";
    return all;
}

}  // namespace updater_test
