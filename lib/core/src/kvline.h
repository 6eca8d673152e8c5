// Line grammar of the key-value and section files, on views of one line as read (the line's own
// "\n", when present, is part of the view unless a helper says otherwise). Private to the core
// library.
#pragma once

#include <optional>
#include <string_view>

namespace vexo::kv {

// The blank set of the trimming rule: space, tab, line feed, carriage return (only these four).
[[nodiscard]] constexpr bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// The POSIX-locale white space class, used by the section header rule.
[[nodiscard]] constexpr bool IsPosixSpace(char c) {
    return IsBlank(c) || c == '\v' || c == '\f';
}

// The text without the blanks at both ends.
[[nodiscard]] constexpr std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The trimming rule of the files: blanks off both ends, then one pair of enclosing double quotes
// when the rest is at least two characters long and begins and ends with a quote.
[[nodiscard]] constexpr std::string_view TrimSpace(std::string_view s) {
    s = TrimBlanks(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// The line without its final "\n".
[[nodiscard]] constexpr std::string_view StripNewline(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

// A comment line: ";" or "#" in the very first column.
[[nodiscard]] constexpr bool IsComment(std::string_view line) {
    return !line.empty() && (line.front() == ';' || line.front() == '#');
}

// The key text of a line and the value text that follows it (both untrimmed).
struct KeyLine {
    std::string_view keyText;  // bytes before the first "=" (the whole line when it has none)
    std::string_view rest;     // bytes after the "=" that ends the key text; empty without one
};

// Splits a line (given without its final "\n") into key text and value text. The key text is
// everything before the first "="; when that is empty, the next non-empty "="-separated piece is
// taken instead and the value starts after the "=" that ends it. Comments and lines without any
// key text give nothing.
[[nodiscard]] constexpr std::optional<KeyLine> SplitKeyLine(std::string_view line) {
    if (IsComment(line)) return std::nullopt;
    const auto start = line.find_first_not_of('=');
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return KeyLine{line, {}};
    return KeyLine{line.substr(0, eq), line.substr(eq + 1)};
}

// A section header: begins with "[" and its last character other than white space is "]".
[[nodiscard]] constexpr bool IsSectionHeader(std::string_view line) {
    if (line.empty() || line.front() != '[') return false;
    while (line.size() > 1 && IsPosixSpace(line.back())) line.remove_suffix(1);
    return line.size() > 1 && line.back() == ']';
}

// True when the line is a header that names the section exactly: "[" name "]" and then only
// white space (no blanks inside the brackets).
[[nodiscard]] constexpr bool HeaderNames(std::string_view line, std::string_view name) {
    if (line.size() < name.size() + 2 || line.front() != '[') return false;
    if (line.substr(1, name.size()) != name || line[name.size() + 1] != ']') return false;
    for (char c : line.substr(name.size() + 2)) {
        if (!IsPosixSpace(c)) return false;
    }
    return true;
}

}  // namespace vexo::kv
