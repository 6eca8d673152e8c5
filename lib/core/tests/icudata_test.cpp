// The ICU data package linked into the library against ICU's full data archive.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unicode/udata.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/proc.h"
#include "unicode_probe.h"

namespace {

// A final newline adds no empty line at the end.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string FullDataReport() {
    std::string out;
    // The probe with the full archive runs as a program of its own, since this one has the reduced
    // package linked in. If it cannot be started the report is empty, which the caller asserts
    // against.
    FILE* f = VLIBCPopen(UNICODE_PROBE_FULL, "r", nullptr);
    if (!f) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    int status = VLIBCPclose(f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return out;
}

TEST(IcuData, TheLinkedPackageGivesTheResultsOfTheFullArchive) {
    std::vector<std::string> full = Lines(FullDataReport());
    std::vector<std::string> linked = Lines(vexo::test::UnicodeProbeReport());
    ASSERT_FALSE(full.empty());
    // Equal lengths are asserted first, because the loop indexes both reports by the same number.
    ASSERT_EQ(linked.size(), full.size());
    for (size_t i = 0; i < full.size(); ++i) EXPECT_EQ(linked[i], full[i]);
}

bool HasItem(const char* path, const char* type, const char* name) {
    UErrorCode err = U_ZERO_ERROR;
    UDataMemory* item = udata_open(path, type, name, &err);
    if (item) udata_close(item);
    // ICU warnings count as success too.
    return U_SUCCESS(err);
}

TEST(IcuData, TheLinkedPackageHoldsTheRootCollationOnly) {
    // This positive lookup also shows that HasItem can find things, so the negative results below
    // mean absence and not a broken lookup.
    EXPECT_TRUE(HasItem(U_ICUDATA_NAME U_TREE_SEPARATOR_STRING "coll", "icu", "ucadata"));
    // Locale data, the tailorings, character names and converter tables are all left out.
    EXPECT_FALSE(HasItem(nullptr, "res", "root"));
    EXPECT_FALSE(HasItem(U_ICUDATA_NAME U_TREE_SEPARATOR_STRING "coll", "res", "de"));
    EXPECT_FALSE(HasItem(nullptr, "icu", "unames"));
    EXPECT_FALSE(HasItem(nullptr, "icu", "cnvalias"));
}

}  // namespace
