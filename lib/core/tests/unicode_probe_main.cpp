// Prints the Unicode report (unicode_probe.h); linked with ICU's full data archive, it is what the
// program's own data package is checked against.
#include <cstdio>
#include <string>

#include "unicode_probe.h"

int main() {
    std::string report = vexo::test::UnicodeProbeReport();
    return std::fwrite(report.data(), 1, report.size(), stdout) == report.size() &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
}
