// Support for the hardware library's tests and benchmark: the appliance's checksum tool inside the
// testbed, a writer of checksum lines in the form the update's staging writer uses, and a matcher
// for caught log lines.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/proc.h"
#include "hardware/cksum.h"
#include "testbed/appliance.h"

namespace hwtest {

inline constexpr const char* kRealCksum = "/usr/lib/testbed/cksum.real";

// Puts a copy of the host's coreutils cksum at /usr/lib/testbed/cksum.real and the stand-in that
// speaks the appliance's "-o 3" form at /usr/bin/cksum.
inline void InstallCksumTool(testbed::Appliance& a) {
    if (!a.Exists(kRealCksum)) a.WriteFile(kRealCksum, a.ReadFile("/usr/bin/cksum"), 0755);
    a.InstallStandin("cksum", "/usr/bin/cksum");
}

// Makes the checksum tool misread every file of base name NAME for the next COUNT calls on it.
inline void MisreadChecksum(testbed::Appliance& a, const std::string& name, int count) {
    a.WriteFile("/var/testbed/wrong/cksum." + name, std::to_string(count) + "\n");
}

// The checksum line of the file NAME of directory DIR, made as the staging writer makes it: the
// tool's line (run in the directory, so that it names NAME), then the sample offset plus the size
// and the sample sum. Runs inside the appliance; returns "" on failure. An entry value of -1 asks
// for a random sample offset.
inline std::string ChecksumLine(const std::string& dir, const std::string& name, long entry = -1) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(dir.c_str()) != 0) return "";
    std::string toolLine;
    if (std::FILE* tool = VLIBCPopen(VEXO_CKSUM_TOOL, "r", "-o", "3", name.c_str(), nullptr)) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, tool) != nullptr) toolLine = buf;
        if (VLIBCPclose(tool) != 0) toolLine.clear();
    }
    if (::chdir(cwd) != 0) return "";
    while (!toolLine.empty() && toolLine.back() == '\n') toolLine.pop_back();
    if (toolLine.empty()) return "";
    long offset = entry, sum = 0, size = 0;
    if (VEXOCksumSample((dir + "/" + name).c_str(), &offset, &sum, &size) != VEXO_CKSUM_OK)
        return "";
    char line[1024];
    std::snprintf(line, sizeof line, "%s %ld %ld\n", toolLine.c_str(), offset + size, sum);
    return line;
}

// True when some caught log line is PREFIX, a decimal line number, then SUFFIX: the form of the
// "%s:%d " and "%s(%d): " prefixes, whose line numbers the tests do not pin down.
inline bool HasLogAroundLine(testbed::Appliance& a, std::string_view prefix,
                             std::string_view suffix) {
    for (const testbed::LogLine& l : a.Logs()) {
        std::string_view t = l.text;
        if (t.size() <= prefix.size() + suffix.size() || !t.starts_with(prefix) ||
            !t.ends_with(suffix))
            continue;
        std::string_view mid = t.substr(prefix.size(), t.size() - prefix.size() - suffix.size());
        if (std::all_of(mid.begin(), mid.end(), [](unsigned char c) { return std::isdigit(c); }))
            return true;
    }
    return false;
}

}  // namespace hwtest
