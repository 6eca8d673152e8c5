// A report of the Unicode operations' results, one result a line: the upper-cased forms, sort keys
// and pairwise case-insensitive order of a table of mixed-script strings, the handling of invalid
// UTF-8, and a digest per block of code points of every code point's upper-cased form and sort
// key. Two programs whose ICU data differ must print the same report.
#pragma once

#include <string>

namespace vexo::test {

[[nodiscard]] std::string UnicodeProbeReport();

}  // namespace vexo::test
