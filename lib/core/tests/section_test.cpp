// Section files: listing, reading, adding, replacing and removing sections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "kvfile_test_util.h"
#include "testbed/appliance.h"

using kvtest::ListDir;
using kvtest::ReadFile;
using kvtest::WriteFile;
using Map = std::map<std::string, std::string>;

namespace {
// A namespace of its own: the test files of a program compile as one unit.
namespace section_test {

// Mixes proper headers with near misses: trailing blanks still make a header, blanks inside the
// brackets belong to the name, "[]" names the empty section, and text after the bracket spoils the
// line.
constexpr const char* kSample =
    "top=1\n"
    "[alpha]\n"
    "a=1\n"
    "# note\n"
    "b = \"2\"\n"
    "\n"
    "[beta]   \n"
    "c=3\n"
    "[ gamma ]\n"
    "d=4\n"
    "[delta] trailing\n"
    "e=5\n"
    "[]\n"
    "f=6\n";

// Gives each test a scratch directory and a path in it. The file itself does not exist until the
// test writes it, which the missing-file cases depend on.
class SectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testbed::ScratchDir();
        file_ = dir_ + "/sections.conf";
    }
    std::string dir_;
    std::string file_;
};

TEST_F(SectionTest, EnumListsEveryHeader) {
    WriteFile(file_, kSample);
    auto list = kvtest::MakeList({"first"});
    // Names are appended to the caller's list and the total is returned: one item already present
    // plus four headers make 5.
    EXPECT_EQ(VLIBCFileEnumSection(file_.c_str(), list.addr()), 5);
    EXPECT_EQ(kvtest::Items(list.get()),
              (std::vector<std::string>{"first", "alpha", "beta", " gamma ", ""}));
}

TEST_F(SectionTest, EnumRefusesOverlongHeaderLine) {
    WriteFile(file_, "[a]\n[" + std::string(1021, 'x') + "]\n");  // 1024 bytes with "\n"
    auto list = kvtest::MakeList({});
    EXPECT_EQ(VLIBCFileEnumSection(file_.c_str(), list.addr()), -1);
    // One byte less, 1 + 1020 + 1 + 1 = 1023 with the newline, is the longest header line
    // accepted. Above, the overlong line fails the whole call although "[a]" came first.
    WriteFile(file_, "[a]\n[" + std::string(1020, 'x') + "]\n");
    // A new list makes the expected 2 independent of whatever the refused call left in the other
    // one.
    auto fresh = kvtest::MakeList({});
    EXPECT_EQ(VLIBCFileEnumSection(file_.c_str(), fresh.addr()), 2);
}

// One section name and the pairs expected from kSample; an unknown name expects none. The printed
// form is quoted so that empty and blank-padded names stay visible.
struct GetCase {
    const char* section;
    Map pairs;
    friend void PrintTo(const GetCase& c, std::ostream* os) { *os << "\"" << c.section << "\""; }
};

class GetSectionTest : public SectionTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetSectionTest, ReadsPairsOfOneSection) {
    WriteFile(file_, kSample);
    auto hash = kvtest::MakeHash({});
    // The hash starts empty, so the returned count equals the number of pairs in the section. A
    // section that is not found is a count of 0, not an error.
    EXPECT_EQ(VLIBCFileGetSection(file_.c_str(), GetParam().section, hash.addr()),
              static_cast<int>(GetParam().pairs.size()));
    EXPECT_EQ(kvtest::Pairs(hash.get()), GetParam().pairs);
}

// The line "[delta] trailing" opens no section but still ends the one before it: " gamma " yields
// d=4 without the e=5 that follows. Names are compared with case, so "Alpha" finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetSectionTest,
    ::testing::Values(
        // Comments and lines without "=" are skipped; the blank line too.
        GetCase{"alpha", {{"a", "1"}, {"b", "2"}}},
        // Trailing blanks after the header; the "[ gamma ]" line ends the section.
        GetCase{"beta", {{"c", "3"}}},
        // Blanks inside the brackets do not name the unblanked name.
        GetCase{"gamma", {}}, GetCase{" gamma ", {{"d", "4"}}},
        // Text after the closing bracket: no header at all.
        GetCase{"delta", {}}, GetCase{"", {{"f", "6"}}}, GetCase{"Alpha", {}}));

TEST_F(SectionTest, GetSectionKeepsCallerPairsAndLaterLinesWin) {
    WriteFile(file_, "[s]\nk=1\nk=2\n[t]\nk=3\n[s]\nj=4\n");
    auto hash = kvtest::MakeHash({{"old", "x"}});
    // The count covers the whole hash, "old" plus "k". Reading stops after the first [s] block, so
    // j=4 from the second one is not picked up.
    EXPECT_EQ(VLIBCFileGetSection(file_.c_str(), "s", hash.addr()), 2);
    EXPECT_EQ(kvtest::Pairs(hash.get()), (Map{{"k", "2"}, {"old", "x"}}));
    // An absent section adds nothing, and the 2 is simply the size the hash already had.
    EXPECT_EQ(VLIBCFileGetSection(file_.c_str(), "missing", hash.addr()), 2);
    EXPECT_EQ(VLIBCFileGetSection((dir_ + "/none").c_str(), "s", hash.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
}

TEST_F(SectionTest, GetSectionValue) {
    WriteFile(file_, "[s]\nname = \"hello\"\n[empty]\n");
    char buf[16] = "";
    EXPECT_EQ(VLIBCFileGetSectionValue(file_.c_str(), "s", "name", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "hello");
    // A buffer of 3 holds "he" and the terminator. Truncation counts as success, so a caller
    // cannot detect it from the result.
    EXPECT_EQ(VLIBCFileGetSectionValue(file_.c_str(), "s", "name", buf, 3), 0);
    EXPECT_STREQ(buf, "he");  // cut to the buffer

    // A missing section and one without pairs share the same error; a missing key in a filled
    // section has its own. A size of 0 or a null key is rejected as a bad parameter.
    const struct {
        const char* section;
        const char* key;
        int cb;
        uint32_t err;
    } failures[] = {
        {"s", "other", 16, ERR_KEY_NOT_FOUND},      {"empty", "name", 16, ERR_SECTION_EMPTY},
        {"missing", "name", 16, ERR_SECTION_EMPTY}, {"s", "name", 0, ERR_BAD_PARAMETERS},
        {"s", nullptr, 16, ERR_BAD_PARAMETERS},
    };
    for (const auto& f : failures) {
        EXPECT_EQ(VLIBCFileGetSectionValue(file_.c_str(), f.section, f.key, buf, f.cb), -1);
        EXPECT_EQ(VLIBCErrGet(), f.err) << f.section << " " << (f.key ? f.key : "(null)");
    }
}

TEST_F(SectionTest, SetSectionReplacesPairsAndKeepsComments) {
    WriteFile(file_, "top=1\n[alpha]\na=1\n# note\n;other\nb=2\n[beta]\nc=3\n");
    auto hash = kvtest::MakeHash({{"x", "9"}});
    // A null new name keeps the old one, and a null format writes plain key=value lines.
    EXPECT_EQ(VLIBCFileSetSection(file_.c_str(), "alpha", nullptr, hash.get(), nullptr), 1);
    // New pairs go directly below the header and the old ones vanish, while both comment styles
    // survive behind them.
    EXPECT_EQ(ReadFile(file_), "top=1\n[alpha]\nx=9\n# note\n;other\n[beta]\nc=3\n");
    // The rewrite must leave no helper file beside the original.
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"sections.conf"});
}

TEST_F(SectionTest, SetSectionRenamesAndHandlesEveryOccurrence) {
    WriteFile(file_, "[s]\na=1\n[t]\nb=2\n[s]   \nc=3\n");
    auto hash = kvtest::MakeHash({{"k", "v"}});
    // Both [s] blocks are renamed and each receives the full new set of pairs. The header is
    // written afresh, so the blanks behind the second one disappear.
    EXPECT_EQ(VLIBCFileSetSection(file_.c_str(), "s", "renamed", hash.get(), "%s=\"%s\"\n"), 1);
    EXPECT_EQ(ReadFile(file_), "[renamed]\nk=\"v\"\n[t]\nb=2\n[renamed]\nk=\"v\"\n");
}

TEST_F(SectionTest, SetOrRemoveAbsentSectionLeavesContent) {
    // Neither "[ s ]" nor "[s] x" counts as section s. The missing final newline is deliberate
    // input: a rewrite that tidied the file would show up in the comparison.
    const std::string content = "a=1\n[ s ]\nb=2\n[s] x\nc=3";
    WriteFile(file_, content);
    auto hash = kvtest::MakeHash({{"k", "v"}});
    // Not finding the section is reported as 0 with an error code set, distinct from -1 for a
    // failed call.
    EXPECT_EQ(VLIBCFileSetSection(file_.c_str(), "s", nullptr, hash.get(), nullptr), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_KEY_NOT_FOUND);
    EXPECT_EQ(ReadFile(file_), content);
    EXPECT_EQ(VLIBCFileRemoveSection(file_.c_str(), "s"), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_KEY_NOT_FOUND);
    EXPECT_EQ(ReadFile(file_), content);
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"sections.conf"});
}

TEST_F(SectionTest, RemoveSection) {
    WriteFile(file_, "a=1\n[s]\nb=2\n#kept\n\n[t]\nc=3\n");
    EXPECT_EQ(VLIBCFileRemoveSection(file_.c_str(), "s"), 1);
    // The header, its pairs and the blank line go, but the comment stays and so ends up under
    // whatever precedes the removed section.
    EXPECT_EQ(ReadFile(file_), "a=1\n#kept\n[t]\nc=3\n");
    EXPECT_EQ(VLIBCFileRemoveSection(file_.c_str(), "t"), 1);
    EXPECT_EQ(ReadFile(file_), "a=1\n#kept\n");
}

TEST_F(SectionTest, ModifyRefusals) {
    WriteFile(file_, "[s]\na=1\n");
    EXPECT_EQ(VLIBCFileSetSection(file_.c_str(), "s", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    auto hash = kvtest::MakeHash({{"k", "v"}});
    // The format is rejected before the file is touched, as the unchanged content below confirms.
    EXPECT_EQ(VLIBCFileSetSection(file_.c_str(), "s", nullptr, hash.get(), "%s %s\n"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_FORMAT);
    EXPECT_EQ(ReadFile(file_), "[s]\na=1\n");
    EXPECT_EQ(VLIBCFileRemoveSection((dir_ + "/none").c_str(), "s"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
    // A directory in place of the file must fail as an open error, and nothing may be created
    // inside it.
    ASSERT_EQ(mkdir((dir_ + "/d").c_str(), 0755), 0);
    EXPECT_EQ(VLIBCFileRemoveSection((dir_ + "/d").c_str(), "s"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"d", "sections.conf"}));
    EXPECT_TRUE(ListDir(dir_ + "/d").empty());
}

TEST_F(SectionTest, SectionRewriteKeepsOwnerGroupAndMode) {
    // Only root may hand a file to another user, so other accounts skip the test.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    WriteFile(file_, "[s]\na=1\n");
    // Ids unlike those of the test process: a replacement file created without copying the
    // ownership would carry the wrong ones.
    ASSERT_EQ(chown(file_.c_str(), 4321, 8765), 0);
    ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
    auto hash = kvtest::MakeHash({{"k", "v"}});
    ASSERT_EQ(VLIBCFileSetSection(file_.c_str(), "s", nullptr, hash.get(), nullptr), 1);
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    // The mask drops the file type bits and keeps permissions plus setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

struct AddCase {
    const char* name;
    const char* before;  // nullptr: no file
    const char* after;
    friend void PrintTo(const AddCase& c, std::ostream* os) { *os << "\"" << c.name << "\""; }
};

class AddSectionTest : public SectionTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddSectionTest, AppendsInPlace) {
    // A null `before` leaves the file absent, so the call has to create it.
    if (GetParam().before) WriteFile(file_, GetParam().before);
    auto hash = kvtest::MakeHash({{"k", "v"}});
    EXPECT_EQ(VLIBCFileAddSection(file_.c_str(), "new", hash.get(), nullptr), 1);
    EXPECT_EQ(ReadFile(file_), GetParam().after);
}

// A line break is put in front of the header unless the file already ends in one. Empty and new
// files do not, hence their leading blank line.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddSectionTest,
    ::testing::Values(AddCase{"AfterNewline", "[a]\nx=1\n", "[a]\nx=1\n[new]\nk=v\n"},
                      AddCase{"WithoutFinalNewline", "[a]\nx=1", "[a]\nx=1\n[new]\nk=v\n"},
                      AddCase{"EmptyFile", "", "\n[new]\nk=v\n"},
                      AddCase{"MissingFile", nullptr, "\n[new]\nk=v\n"},
                      AddCase{"BlankNamedSectionIsOther", "[ new ]\n", "[ new ]\n[new]\nk=v\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SectionTest, AddExistingSectionLeavesFile) {
    const std::string content = "[a]\nx=1\n[new]  \ny=2";
    WriteFile(file_, content);
    struct stat before {};
    ASSERT_EQ(stat(file_.c_str(), &before), 0);
    auto hash = kvtest::MakeHash({{"k", "v"}});
    // The header matches despite its trailing blanks, so nothing is appended and the result is 0.
    EXPECT_EQ(VLIBCFileAddSection(file_.c_str(), "new", hash.get(), nullptr), 0);
    EXPECT_EQ(ReadFile(file_), content);
    // A bad format is an error even for a section that could be added, and it is noticed before
    // any byte is written.
    EXPECT_EQ(VLIBCFileAddSection(file_.c_str(), "other", hash.get(), "%s\n"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_FORMAT);
    EXPECT_EQ(ReadFile(file_), content);
}

TEST(Hash2FileTest, WritesHeaderAndPairsInSlotOrder) {
    auto hash = kvtest::MakeHash({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    std::string expected = "[sec]\n";
    // Slot order depends on the hash function, so the expected text is built by walking the same
    // slots and skipping empty ones.
    for (int i = 0; i < hash->nBucket; ++i) {
        const VLIBSZPAIR& p = hash->rgPair[i];
        if (p.szKey) expected += std::string(p.szKey) + "=\"" + p.szValue + "\"\n";
    }
    char* text = nullptr;
    size_t size = 0;
    FILE* mem = open_memstream(&text, &size);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(VLIBCHashFileHash2File(mem, "sec", hash.get(), "%s=\"%s\"\n"), 0);
    EXPECT_EQ(VLIBCHashFileHash2File(mem, nullptr, nullptr, nullptr), 0);  // writes nothing
    // The memory stream sets its final text and size on flush or close, so closing comes before
    // the comparison. The buffer then belongs to the caller and is freed below.
    std::fclose(mem);
    EXPECT_EQ(std::string(text, size), expected);
    std::free(text);
}

TEST(Hash2FileTest, Failures) {
    const std::string dir = testbed::ScratchDir();
    WriteFile(dir + "/ro", "");
    // A stream that cannot be written separates the two errors: a bad format is reported first,
    // and only a good one gets as far as the failing write.
    FILE* readOnly = std::fopen((dir + "/ro").c_str(), "r");
    ASSERT_NE(readOnly, nullptr);
    auto hash = kvtest::MakeHash({{"a", "1"}});
    EXPECT_EQ(VLIBCHashFileHash2File(readOnly, "s", hash.get(), "%s\n"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_FORMAT);
    EXPECT_EQ(VLIBCHashFileHash2File(readOnly, "s", hash.get(), nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_WRITE_FAILED);
    std::fclose(readOnly);
    EXPECT_EQ(VLIBCHashFileHash2File(nullptr, "s", hash.get(), nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace section_test
}  // namespace
