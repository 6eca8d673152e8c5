// The system log writer shared by every subsystem. Messages carry one of three prefixes:
//   "%s:%d "          source file name without extension and line      (VLOG)
//   "%s(%d): "        function name and line                           (VLOG_FN)
//   "[HA-%s] %s:%d: " level word, source file name and line            (VLOG_HA)
#pragma once

#include <syslog.h>

#include <string_view>

namespace vexo::log {

// Source file name without directory and extension ("src/updater.cpp" -> "updater").
[[nodiscard]] std::string_view SourceName(std::string_view path);

// Writes one finished line to the system log at the given priority.
void Line(int priority, std::string_view text);

[[gnu::format(printf, 4, 5)]] void At(int priority, const char* file, int line, const char* fmt, ...);
[[gnu::format(printf, 4, 5)]] void Fn(int priority, const char* func, int line, const char* fmt, ...);
[[gnu::format(printf, 5, 6)]] void Ha(int priority, const char* level, const char* file, int line,
                                      const char* fmt, ...);

}  // namespace vexo::log

// The source name in a line is the file's name without extension. A module split over several
// files keeps one name in its log lines by defining VLOG_SOURCE before including this header, e.g.
// #define VLOG_SOURCE "updater".
#ifndef VLOG_SOURCE
#define VLOG_SOURCE __FILE_NAME__
#endif

#define VLOG(prio, fmt, ...) ::vexo::log::At((prio), VLOG_SOURCE, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_ERR(fmt, ...) VLOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_FN(prio, fmt, ...) ::vexo::log::Fn((prio), __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_HA(prio, level, fmt, ...) \
    ::vexo::log::Ha((prio), (level), VLOG_SOURCE, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
