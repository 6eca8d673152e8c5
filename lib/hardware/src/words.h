// Splitting tool and checksum lines into words, and reading whole words as numbers.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

namespace vexo::hw {

// Splits text at blanks and tabs (a newline ends it) into at most N words; returns the count.
template <size_t N>
size_t SplitWords(std::string_view text, std::array<std::string_view, N>& words) {
    if (auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
    size_t n = 0, pos = 0;
    while (n < N) {
        pos = text.find_first_not_of(" \t", pos);
        if (pos == std::string_view::npos) break;
        size_t end = text.find_first_of(" \t", pos);
        if (end == std::string_view::npos) end = text.size();
        words[n++] = text.substr(pos, end - pos);
        pos = end;
    }
    return n;
}

// A whole word as a number in the given base; nothing when any character is left over.
template <typename T>
std::optional<T> ParseNumber(std::string_view word, int base = 10) {
    T value{};
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
    if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

}  // namespace vexo::hw
