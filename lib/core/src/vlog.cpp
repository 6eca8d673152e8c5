/*
 * Builds log lines from a source position and a printf-style message and sends them to syslog. At,
 * Fn and Ha differ only in the prefix they compose; each passes it to Format and the finished text
 * to Line. They save errno before anything else, since building the prefix could change it and
 * "%m" in the message must show the caller's value.
 */
#include "core/vlog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace vexo::log {
namespace {

// Formats prefix + message; the message keeps the caller's errno for "%m".
std::string Format(std::string prefix, const char* fmt, va_list ap, int savedErrno) {
    va_list copy;
    // The first pass consumes its argument list, so it works on a copy and leaves ap for a
    // possible second pass.
    va_copy(copy, ap);
    errno = savedErrno;
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return prefix;
    // n excludes the final zero: 511 characters still fit here, while 512 need the second pass.
    if (static_cast<size_t>(n) < sizeof small) return prefix.append(small, static_cast<size_t>(n));
    std::string body(static_cast<size_t>(n) + 1, '\0');
    errno = savedErrno;
    std::vsnprintf(body.data(), body.size(), fmt, ap);
    body.resize(static_cast<size_t>(n));
    return prefix + body;
}

}  // namespace

// Cuts at the first dot of the last path component: "src/vlog.cpp" gives "vlog" and "a.b.cpp"
// gives "a".
std::string_view SourceName(std::string_view path) {
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (auto dot = path.find('.'); dot != std::string_view::npos) path = path.substr(0, dot);
    return path;
}

void Line(int priority, std::string_view text) {
    int saved = errno;
    // The text goes in as an argument, not as the format, so a "%" in it is printed as it is.
    syslog(priority, "%.*s", static_cast<int>(text.size()), text.data());
    errno = saved;
}

void At(int priority, const char* file, int line, const char* fmt, ...) {
    int saved = errno;
    std::string prefix(SourceName(file ? file : ""));
    prefix += ':' + std::to_string(line) + ' ';
    va_list ap;
    va_start(ap, fmt);
    std::string text = Format(std::move(prefix), fmt, ap, saved);
    va_end(ap);
    Line(priority, text);
}

void Fn(int priority, const char* func, int line, const char* fmt, ...) {
    int saved = errno;
    std::string prefix = std::string(func ? func : "") + '(' + std::to_string(line) + "): ";
    va_list ap;
    va_start(ap, fmt);
    std::string text = Format(std::move(prefix), fmt, ap, saved);
    va_end(ap);
    Line(priority, text);
}

void Ha(int priority, const char* level, const char* file, int line, const char* fmt, ...) {
    int saved = errno;
    std::string prefix = std::string("[HA-") + (level ? level : "") + "] ";
    prefix += SourceName(file ? file : "");
    prefix += ':' + std::to_string(line) + ": ";
    va_list ap;
    va_start(ap, fmt);
    std::string text = Format(std::move(prefix), fmt, ap, saved);
    va_end(ap);
    Line(priority, text);
}

}  // namespace vexo::log
