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

#define VLOG(prio, fmt, ...) ::vexo::log::At((prio), __FILE_NAME__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_ERR(fmt, ...) VLOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_FN(prio, fmt, ...) ::vexo::log::Fn((prio), __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_HA(prio, level, fmt, ...) \
    ::vexo::log::Ha((prio), (level), __FILE_NAME__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
