// Single keys, the pair format check, many keys and whole-file pairs of the key-value files.
#include "core/kvfile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/errslot.h"
#include "core/str.h"
#include "kvfile_test_util.h"
#include "kvline.h"
#include "testbed/appliance.h"

using kvtest::ListDir;
using kvtest::ReadFile;
using kvtest::WriteFile;

namespace {

// Gives each test a scratch directory of its own. Several tests compare the whole directory
// listing with the names they expect, so the directory has to start out empty, and a stray
// temporary file shows up as an extra name.
class KvFileTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = testbed::ScratchDir(); }
    // Only builds the name and creates nothing, so Path("missing") can stand for a file that does
    // not exist.
    [[nodiscard]] std::string Path(const std::string& name = "test.conf") const {
        return dir_ + "/" + name;
    }
    std::string dir_;
};

// The rewriting operations, each run once against a file holding a [main] section.
struct RewriteOp {
    // Printed when a check fails, to tell which operation of the loop was running.
    const char* name;
    // Returns the operation's own result; the failure tests expect -1 from it.
    int (*run)(const char* file);
};
// Lambdas without captures convert to plain function pointers, which lets the table be constexpr.
// Each run builds its own hash, since SetKeys takes entries out of the set it is given. "key1" and
// "main" both exist in SampleContent, so the operations meet a line or section already there, not
// just an append.
constexpr RewriteOp kRewriteOps[] = {
    {"SetKeyValue", [](const char* f) { return VLIBCFileSetKeyValue(f, "key1", "x", nullptr); }},
    {"SetKeys",
     [](const char* f) {
         auto set = kvtest::MakeHash({{"key1", "x"}});
         return VLIBCFileSetKeys(f, set.get(), nullptr, nullptr);
     }},
    {"SetSection",
     [](const char* f) {
         auto hash = kvtest::MakeHash({{"key1", "x"}});
         return VLIBCFileSetSection(f, "main", nullptr, hash.get(), nullptr);
     }},
    {"RemoveSection", [](const char* f) { return VLIBCFileRemoveSection(f, "main"); }},
};

// Many pairs before a small [main] section, so that every rewrite writes most of the file.
std::string SampleContent(int lines) {
    // With 400 lines this gives 5108 bytes: 10 keys of 11 bytes, 90 of 12, 300 of 13, and 18 bytes
    // for the section. The write-limit test relies on the result being well over its 1024 bytes.
    std::string content;
    for (int i = 0; i < lines; ++i) content += "key" + std::to_string(i) + "=value\n";
    return content + "[main]\na=1\n# kept\n";
}

// The line helpers trim exactly as VLIBCStrTrimSpace does.
TEST(KvLineTest, TrimSpaceAgreesWithLibraryTrim) {
    // The texts cover the awkward shapes: nothing at all, blanks only, an empty quoted pair, a
    // lone quote, a quote on one side only, a quote inside the quotes, and vertical tabs.
    for (std::string text : {"", " ", "  ab  ", "\t\"x y\"\r\n", "\"\"", "\"", " \"a\" b\" ",
                             "\va\v", "\"a", "a\"", " \" \" "}) {
        // The library call trims inside the buffer it gets, so it works on a copy while the helper
        // sees the untouched text.
        std::string copy = text;
        const int n = VLIBCStrTrimSpace(copy.data(), nullptr);
        // A negative length would turn into a huge size in the string_view below, so the test
        // stops here instead of reading past the copy.
        ASSERT_GE(n, 0) << text;
        EXPECT_EQ(vexo::kv::TrimSpace(text), std::string_view(copy.data(), n))
            << "[" << text << "]";
    }
}

struct GetCase {
    // Becomes part of the test name, so it has to be unique within the suite and hold only
    // letters, digits and underscores.
    const char* name;
    const char* content;
    const char* key;
    // 0 takes the first line with the key, 1 the last one; a negative number is refused.
    int flags;
    int cbValue;  // -1: no buffer and size 0 (size query)
    int result;
    const char* value;  // expected buffer, nullptr when it must stay untouched
    uint32_t err;       // expected error code when result < 1
    // Without this, GoogleTest would print the raw bytes of the struct, pointers included, which
    // differ from run to run.
    friend void PrintTo(const GetCase& c, std::ostream* os) { *os << "\"" << c.name << "\""; }
};

class GetKeyValueTest : public KvFileTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetKeyValueTest, Reads) {
    const GetCase& c = GetParam();
    WriteFile(Path(), c.content);
    char buf[64];
    // The filler makes an untouched buffer recognisable, and the NUL in the last byte keeps
    // EXPECT_STREQ inside the buffer even if the call writes no terminator.
    std::memset(buf, '@', sizeof buf);
    buf[sizeof buf - 1] = '\0';
    // Clears the slot so that a code left by an earlier call cannot satisfy the check at the end.
    VLIBCErrSet(0, "", 0);
    const bool query = c.cbValue < 0;
    const int r = VLIBCFileGetKeyValue(Path().c_str(), c.key, query ? nullptr : buf,
                                       query ? 0 : c.cbValue, c.flags);
    EXPECT_EQ(r, c.result);
    // A null expected value means the call must leave the buffer alone, which its first byte
    // shows. A size query passes no buffer, so there is nothing to look at.
    if (c.value) {
        EXPECT_STREQ(buf, c.value);
    } else if (!query) {
        EXPECT_EQ(buf[0], '@');  // not written
    }
    // The slot is compared only for results 0 and -1; after a successful read its content is left
    // open.
    if (c.result < 1) {
        EXPECT_EQ(VLIBCErrGet(), c.err);
    }
}

// A positive result counts the terminating NUL: "abc" gives 4, fits a buffer of 4, and gives -1
// with room for 3. A key that is absent or has a blank value gives 0, and a blank first match ends
// the search even if a later line has a value. A comment sign counts only in the first column, so
// "  #key=a" holds the key "#key". Leading "=" signs are skipped, so "==key= v" reads as key "key"
// with value "v".
INSTANTIATE_TEST_SUITE_P(
    Cases, GetKeyValueTest,
    ::testing::Values(
        GetCase{"FirstMatchDecides", "key=a\nkey=b\n", "key", 0, 64, 2, "a", 0},
        GetCase{"LastMatchWithFlag", "key=a\nkey=b\n", "key", 1, 64, 2, "b", 0},
        GetCase{"BlanksAndQuotes", "  key = \"x y\"   \n", "key", 0, 64, 4, "x y", 0},
        GetCase{"FurtherEqualsBelongToValue", "k = a=b \n", "k", 0, 64, 4, "a=b", 0},
        GetCase{"LastLineWithoutNewline", "a=1\nk=v", "k", 0, 64, 2, "v", 0},
        GetCase{"CrLfLine", "k=v\r\n", "k", 0, 64, 2, "v", 0},
        GetCase{"EmptyKeyTextTakesNextPiece", "==key= v\n", "key", 0, 64, 2, "v", 0},
        GetCase{"KeysAreCaseSensitive", "Key=a\n", "key", 0, 64, 0, nullptr, ERR_KEY_NOT_FOUND},
        GetCase{"HashComment", "#key=a\n", "#key", 0, 64, 0, nullptr, ERR_KEY_NOT_FOUND},
        GetCase{"SemicolonComment", ";key=a\n", ";key", 0, 64, 0, nullptr, ERR_KEY_NOT_FOUND},
        GetCase{"IndentedCommentHoldsKey", "  #key=a\n", "#key", 0, 64, 2, "a", 0},
        GetCase{"BlankValueIsAbsent", "key=   \n", "key", 0, 64, 0, nullptr, ERR_KEY_NOT_FOUND},
        GetCase{"EmptyFirstMatchDecides", "k=\nk=v\n", "k", 0, 64, 0, nullptr, ERR_KEY_NOT_FOUND},
        GetCase{"SizeQuery", "k=abc\n", "k", 0, -1, 4, nullptr, 0},
        GetCase{"NoRoomForNul", "k=abc\n", "k", 0, 3, -1, nullptr, ERR_BUFFER_TOO_SMALL},
        GetCase{"ExactFit", "k=abc\n", "k", 0, 4, 4, "abc", 0},
        GetCase{"NegativeFlags", "k=abc\n", "k", -1, 64, -1, nullptr, ERR_BAD_PARAMETERS}),
    [](const auto& info) { return std::string(info.param.name); });

// A null file, key or buffer is a parameter error, while a file that cannot be opened has its own
// code. Both give -1, so a caller can tell them from the 0 of a missing key.
TEST_F(KvFileTest, GetRefusesBadArguments) {
    WriteFile(Path(), "k=v\n");
    char buf[8];
    EXPECT_EQ(VLIBCFileGetKeyValue(nullptr, "k", buf, sizeof buf, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCFileGetKeyValue(Path().c_str(), nullptr, buf, sizeof buf, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    // A null buffer is accepted only together with size 0, as a size query; with size 8 it is
    // refused.
    EXPECT_EQ(VLIBCFileGetKeyValue(Path().c_str(), "k", nullptr, 8, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCFileGetKeyValue(Path("missing").c_str(), "k", buf, sizeof buf, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
}

struct SetCase {
    const char* name;
    const char* before;  // nullptr: the file does not exist
    const char* key;
    const char* value;
    // Null selects the plain form, which writes "k=v" and a newline.
    const char* format;
    const char* after;
    friend void PrintTo(const SetCase& c, std::ostream* os) { *os << "\"" << c.name << "\""; }
};

class SetKeyValueTest : public KvFileTest, public ::testing::WithParamInterface<SetCase> {};

// The call returns 1 whether it replaced a line, appended one or created the file.
TEST_P(SetKeyValueTest, Rewrites) {
    const SetCase& c = GetParam();
    if (c.before) WriteFile(Path(), c.before);
    ASSERT_EQ(VLIBCFileSetKeyValue(Path().c_str(), c.key, c.value, c.format), 1);
    EXPECT_EQ(ReadFile(Path()), c.after);
    // The listing must match exactly, so a leftover under any name fails the test, not just one
    // with a known suffix.
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"test.conf"});  // no temporary file left
}

// The first line with the key is rewritten and later ones are dropped, while other lines keep
// their bytes, CR LF endings included. The key text stays as it stood up to the "=", so "  key =
// ..." becomes "  key =z". The value is inserted as text and not read as a format. In "%s=%%%d%s"
// the two "%s" take key and value, "%%" becomes one "%" and "%d" is copied, which gives "k=%%dv".
INSTANTIATE_TEST_SUITE_P(
    Cases, SetKeyValueTest,
    ::testing::Values(
        SetCase{"FirstLineReplacedLaterDropped", "key=a\nother=1\nkey=b\n", "key", "new", nullptr,
                "key=new\nother=1\n"},
        SetCase{"KeyTextKeptAsWritten", "  key = \"x y\"   \n", "key", "z", nullptr, "  key =z\n"},
        SetCase{"OtherLinesByteForByte", "# c=1\n;key=x\n\r\n  a = b\r\nkey=1\n[s]\n", "key", "2",
                nullptr, "# c=1\n;key=x\n\r\n  a = b\r\nkey=2\n[s]\n"},
        SetCase{"AppendAfterLastLineWithoutNewline", "a=1", "k", "v", nullptr, "a=1\nk=v\n"},
        SetCase{"AppendToEmptyFile", "", "k", "v", nullptr, "k=v\n"},
        SetCase{"MissingFileCreated", nullptr, "k", "v", nullptr, "k=v\n"},
        SetCase{"QuotedFormat", "k=old\n", "k", "a b", "%s=\"%s\"\n", "k=\"a b\"\n"},
        SetCase{"PercentInValue", "k=1\n", "k", "%s%d", nullptr, "k=%s%d\n"},
        SetCase{"OnlyStringConversionsFilled", "k=1\n", "k", "v", "%s=%%%d%s\n", "k=%%dv\n"},
        SetCase{"BlankValueLineStillHoldsKey", "k=\nj=1\n", "k", "v", nullptr, "k=v\nj=1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The format needs "=" between its two "%s", so a colon is refused. Both refusals have to come
// before the file is touched, which the unchanged content and the listing confirm.
TEST_F(KvFileTest, SetRefusesBadFormatAndArguments) {
    WriteFile(Path(), "k=v\n");
    EXPECT_EQ(VLIBCFileSetKeyValue(Path().c_str(), "k", "x", "%s:%s\n"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_FORMAT);
    EXPECT_EQ(VLIBCFileSetKeyValue(Path().c_str(), "k", nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(ReadFile(Path()), "k=v\n");
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"test.conf"});
}

// Covers the single-key and the many-keys call, because both open the target. The listings of the
// parent and of the directory itself show that no temporary file was left in either place.
TEST_F(KvFileTest, SetOnDirectoryFailsAndCreatesNothing) {
    ASSERT_EQ(mkdir(Path("conf.d").c_str(), 0755), 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(Path("conf.d").c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
    auto set = kvtest::MakeHash({{"k", "v"}});
    EXPECT_EQ(VLIBCFileSetKeys(Path("conf.d").c_str(), set.get(), nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"conf.d"});
    EXPECT_TRUE(ListDir(Path("conf.d")).empty());
}

TEST_F(KvFileTest, RewriteKeepsOwnerGroupAndMode) {
    // Only root may give a file to another user, so the test is skipped for anyone else.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    WriteFile(Path(), "k=1\n");
    ASSERT_EQ(chown(Path().c_str(), 1234, 5678), 0);
    // The mode is set after the owner because chown may clear set-ID bits, and 02640 carries the
    // set-group-ID bit.
    ASSERT_EQ(chmod(Path().c_str(), 02640), 0);
    struct stat before {};
    ASSERT_EQ(stat(Path().c_str(), &before), 0);

    ASSERT_EQ(VLIBCFileSetKeyValue(Path().c_str(), "k", "2", nullptr), 1);
    struct stat after {};
    ASSERT_EQ(stat(Path().c_str(), &after), 0);
    // The new file exists beside the old one until the rename, so the two cannot share an inode
    // number; an equal number would mean a write in place.
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place
    // The second rewrite goes through the many-keys call, so the owner and mode read below have to
    // survive both operations in turn.
    auto set = kvtest::MakeHash({{"j", "3"}});
    ASSERT_EQ(VLIBCFileSetKeys(Path().c_str(), set.get(), nullptr, nullptr), 1);

    ASSERT_EQ(stat(Path().c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    // The mask 07777 keeps the set-ID and sticky bits in the comparison; 0777 would hide the loss
    // of the 02000 bit.
    EXPECT_EQ(after.st_mode & 07777, 02640u);
    EXPECT_EQ(ReadFile(Path()), "k=2\nj=3\n");
}

// A rewrite whose writes fail (file size limit of the process) leaves the old file byte for byte
// and removes its temporary file.
TEST_F(KvFileTest, FailedWriteLeavesOldFileAndNoTemporary) {
    const std::string content = SampleContent(400);
    WriteFile(Path(), content);
    for (const RewriteOp& op : kRewriteOps) {
        const std::string file = Path();
        // The signal action and the size limit belong to the whole process, and a lowered hard
        // limit cannot be raised again without privilege. A child confines both, so the test
        // itself can go on writing files.
        const int status = kvtest::RunInChild([&] {
            // Going over the limit raises SIGXFSZ, which ends the process by default. When it is
            // ignored, the write fails with EFBIG instead and the operation gets to run its error
            // path.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{1024, 1024};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
            // The exit codes tell the steps apart: 10 for the limit, 11 for an operation that did
            // not fail, 12 for the wrong error code.
            if (op.run(file.c_str()) != -1) return 11;
            return VLIBCErrGet() == ERR_WRITE_FAILED ? 0 : 12;
        });
        EXPECT_EQ(status, 0) << op.name;
        // Checked after each operation, so the next one again starts from the original content.
        EXPECT_EQ(ReadFile(Path()), content) << op.name;
        EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"test.conf"}) << op.name;
    }
}

struct CheckCase {
    const char* name;
    const char* content;
    const char* expect;
    // 1 for an equal value, 0 for a different one, and the caller's default when there is no value
    // to compare.
    int result;
    friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << "\"" << c.name << "\""; }
};

class CheckKeyValueTest : public KvFileTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckKeyValueTest, Compares) {
    const CheckCase& c = GetParam();
    WriteFile(Path(), c.content);
    // The default is 7 because neither 0 nor 1 can be mistaken for it.
    EXPECT_EQ(VLIBCFileCheckKeyValue(Path().c_str(), "support_dual_head", c.expect, 7), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckKeyValueTest,
    ::testing::Values(CheckCase{"EqualIgnoringCase", "support_dual_head=\"YES\"\n", "yes", 1},
                      CheckCase{"Differs", "support_dual_head=no\n", "yes", 0},
                      CheckCase{"AbsentGivesDefault", "other=yes\n", "yes", 7},
                      CheckCase{"BlankGivesDefault", "support_dual_head=\n", "yes", 7}),
    [](const auto& info) { return std::string(info.param.name); });

// A read that fails gives 0 and not the default: a caller asking about a missing file gets "no",
// even with a default that means yes.
TEST_F(KvFileTest, CheckKeyValueFailureGivesZero) {
    EXPECT_EQ(VLIBCFileCheckKeyValue(Path("missing").c_str(), "k", "yes", 7), 0);
    // Marks the longest value that can be compared. 511 characters still match, ignoring case; 512
    // give 0 although the two texts are equal.
    WriteFile(Path(), "k=" + std::string(511, 'y') + "\n");
    EXPECT_EQ(VLIBCFileCheckKeyValue(Path().c_str(), "k", std::string(511, 'Y').c_str(), 7), 1);
    WriteFile(Path(), "k=" + std::string(512, 'y') + "\n");
    EXPECT_EQ(VLIBCFileCheckKeyValue(Path().c_str(), "k", std::string(512, 'y').c_str(), 7), 0);
}

// A valid format has two "%s" with "=" between them and ends in a newline. Text around them, such
// as quotes or " ;", is allowed. A null pointer is valid because it stands for the default, but an
// empty format is not.
TEST(KvFormatTest, CheckFormat) {
    const struct {
        const char* format;
        int ok;
    } cases[] = {
        {nullptr, 1}, {"%s=%s\n", 1}, {"%s=\"%s\"\n", 1}, {"%s = %s ;\n", 1}, {"%s:%s\n", 0},
        {"%s=%s", 0}, {"=%s%s\n", 0}, {"%s%s=\n", 0},     {"%s=\n%s", 0},     {"", 0},
    };
    for (const auto& c : cases) {
        // The slot is cleared for each case, so an accepted format must also leave it at 0.
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCFileCheckFormat(c.format), c.ok) << (c.format ? c.format : "(null)");
        EXPECT_EQ(VLIBCErrGet(), c.ok ? 0u : ERR_BAD_FORMAT);
    }
}

// With no list, a repeated key takes its last value, and the result 3 counts distinct keys, not
// lines. The comment, the line without a separator and the lone "=" add nothing. Only the first
// "=" splits, so "d=4=5" gives "4=5".
TEST_F(KvFileTest, GetKeysTakesEveryKeyWithoutList) {
    WriteFile(Path(), "a=1\n#b=2\n c = \"3\" \nnoSeparator\n=\nd=4=5\na=again\n");
    auto hash = kvtest::MakeHash({});
    EXPECT_EQ(VLIBCFileGetKeys(Path().c_str(), nullptr, hash.addr(), "="), 3);
    EXPECT_EQ(kvtest::Pairs(hash.get()),
              (std::map<std::string, std::string>{{"a", "again"}, {"c", "3"}, {"d", "4=5"}}));
}

// With a list, the first line of a key wins, the reverse of reading without one. "zz" is missing,
// so the search does not end early, and still the second "a" leaves "1" in place. Each character
// of "=:" is a separator by itself.
TEST_F(KvFileTest, GetKeysTakesOnlyListedKeysOnce) {
    WriteFile(Path(), "a=1\nb:2\nc = 3\na=again\n");
    auto hash = kvtest::MakeHash({});
    auto wanted = kvtest::MakeList({"a", "b", "zz"});
    EXPECT_EQ(VLIBCFileGetKeys(Path().c_str(), wanted.get(), hash.addr(), "=:"), 2);
    EXPECT_EQ(kvtest::Pairs(hash.get()),
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(wanted->nItem, 3);  // the caller's list is left alone

    // Reading stops once every listed key was found: the later "a" does not override.
    auto first = kvtest::MakeHash({});
    auto onlyA = kvtest::MakeList({"a"});
    // The null check on the file aside, the result counts the keys found, here one.
    EXPECT_EQ(VLIBCFileGetKeys(Path().c_str(), onlyA.get(), first.addr(), "="), 1);
    EXPECT_STREQ(VLIBCSzHashGetValue(first.get(), "a"), "1");
}

// New pairs are added to what the hash already holds. The result 4 matches the pairs in it
// afterwards: three from the file plus "old". An empty value is kept here ("e"), whereas the
// single-key read treats it as absent. The section line has no "=" and adds nothing.
TEST_F(KvFileTest, GetPairReadsEveryPairIgnoringSections) {
    WriteFile(Path(), "a=1\n[s]\nb = \"2\"\n#c=3\n;d=4\nnoeq\n=x\ne=\n");
    auto hash = kvtest::MakeHash({{"old", "kept"}});
    EXPECT_EQ(VLIBCFileGetPair(Path().c_str(), hash.addr()), 4);
    EXPECT_EQ(kvtest::Pairs(hash.get()), (std::map<std::string, std::string>{
                                             {"a", "1"}, {"b", "2"}, {"e", ""}, {"old", "kept"}}));
    EXPECT_EQ(VLIBCFileGetPair(Path("missing").c_str(), hash.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
}

// The result 3 is one key set, one removed and one appended. Unlike the single-key call, this one
// leaves a later duplicate in the file and writes the key trimmed, so " b = 2 " becomes "b=new".
TEST_F(KvFileTest, SetKeysSetsRemovesAppendsAndConsumes) {
    WriteFile(Path(), "a=1\n  #b=x\n b = 2 \nc=3\nb=dup\n");
    auto set = kvtest::MakeHash({{"b", "new"}, {"z", "26"}});
    auto remove = kvtest::MakeHash({{"c", ""}, {"absent", ""}});
    EXPECT_EQ(VLIBCFileSetKeys(Path().c_str(), set.get(), remove.get(), nullptr), 3);
    // The trimmed comment stays, the second "b" is copied, "z" goes to the end.
    EXPECT_EQ(ReadFile(Path()), "a=1\n  #b=x\nb=new\nb=dup\nz=26\n");
    // Entries that took effect are taken out of both hashes. What remains tells the caller which
    // keys were not in the file, here "absent"; a hash that is needed again has to be rebuilt.
    EXPECT_EQ(set->nItem, 0);
    EXPECT_EQ(remove->nItem, 1);
    EXPECT_NE(VLIBCSzHashGetValue(remove.get(), "absent"), nullptr);
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"test.conf"});
}

TEST_F(KvFileTest, SetKeysOnMissingFileAndFileWithoutFinalNewline) {
    // A umask of 077 would turn a plain create into 0600, so the 0644 expected below shows that
    // the mode does not depend on the umask.
    const mode_t old = umask(077);
    auto set = kvtest::MakeHash({{"k", "v"}});
    EXPECT_EQ(VLIBCFileSetKeys(Path().c_str(), set.get(), nullptr, "%s=\"%s\"\n"), 1);
    // The umask is shared by the whole process, so it goes back before any check can leave the
    // test early.
    umask(old);
    EXPECT_EQ(ReadFile(Path()), "k=\"v\"\n");
    struct stat st {};
    ASSERT_EQ(stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());

    // The last line has no newline; one has to be added first, or the result would read "a=1b=2".
    WriteFile(Path(), "a=1");
    auto more = kvtest::MakeHash({{"b", "2"}});
    EXPECT_EQ(VLIBCFileSetKeys(Path().c_str(), more.get(), nullptr, nullptr), 1);
    EXPECT_EQ(ReadFile(Path()), "a=1\nb=2\n");
}

// Nothing of the old content survives, section header included. Success is 0 here, not a count as
// with SetKeys.
TEST_F(KvFileTest, SetPairReplacesWholeFile) {
    WriteFile(Path(), "[old]\nx=1\n");
    auto hash = kvtest::MakeHash({{"a", "1"}, {"b", "two words"}});
    EXPECT_EQ(VLIBCFileSetPair(Path().c_str(), hash.get(), "%s=\"%s\"\n"), 0);
    const std::string text = ReadFile(Path());
    // The order of the lines follows the hash and is not fixed, so both orders are accepted.
    EXPECT_TRUE(text == "a=\"1\"\nb=\"two words\"\n" || text == "b=\"two words\"\na=\"1\"\n")
        << text;
    // A rejected format leaves the file as it was.
    EXPECT_EQ(VLIBCFileSetPair(Path().c_str(), hash.get(), "%s\n"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_FORMAT);
    EXPECT_EQ(ReadFile(Path()), text);
}

// A full file system: every rewrite fails with ERR_WRITE_FAILED, the old file stays byte for byte
// and no temporary file is left.
TEST(KvFileApplianceTest, FullFileSystemLeavesOldFile) {
    TESTBED_REQUIRE();
    testbed::Options opts;
    // A small volume is quick to fill to the last block.
    opts.volumeSize = "256k";
    testbed::Appliance a(opts);
    const std::string content = SampleContent(200);
    a.WriteFile("/volume1/test.conf", content);
    // The body runs in a child process, where a failed EXPECT would not reach this test.
    // KVTEST_CHECK returns a numbered code instead, and the exit code and error text are checked
    // afterwards.
    const auto r = a.RunBody([&content] {
        const int fill = open("/volume1/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        KVTEST_CHECK(fill >= 0, 1);
        const std::string chunk(4096, 'f');
        // A write near the end may be short, so the loop goes on after any progress and stops only
        // at the ENOSPC error.
        for (;;) {
            const ssize_t n = write(fill, chunk.data(), chunk.size());
            if (n > 0) continue;
            KVTEST_CHECK(n < 0 && errno == ENOSPC, 2);
            break;
        }
        close(fill);
        struct statvfs vfs {};
        // Makes sure that no free block is left; otherwise a small rewrite might still succeed and
        // the checks below would fail for the wrong reason.
        KVTEST_CHECK(statvfs("/volume1", &vfs) == 0 && vfs.f_bavail == 0, 3);
        for (const RewriteOp& op : kRewriteOps) {
            // The codes below are the same for each operation, so the name on standard error tells
            // which one failed.
            std::fprintf(stderr, "%s\n", op.name);
            KVTEST_CHECK(op.run("/volume1/test.conf") == -1, 10);
            KVTEST_CHECK(VLIBCErrGet() == ERR_WRITE_FAILED, 11);
            KVTEST_CHECK(ReadFile("/volume1/test.conf") == content, 12);
            KVTEST_CHECK(ListDir("/volume1") == (std::vector<std::string>{"filler", "test.conf"}),
                         13);
        }
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(a.ReadFile("/volume1/test.conf"), content);
}

// A rename that cannot replace the target (the target is a mount point) and a directory that does
// not take the temporary file (mounted read-only): the old file stays, nothing is left behind.
TEST(KvFileApplianceTest, UnfinishedRewriteLeavesOldFile) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    const std::string content = SampleContent(20);
    a.WriteFile("/volume1/busy/test.conf", content);
    a.WriteFile("/volume1/busy/other", content);
    a.WriteFile("/volume1/ro/test.conf", content);
    const auto r = a.RunBody([&content] {
        // Linux refuses to rename over a mount point with EBUSY, so the temporary file is written
        // in full and only the last step fails. "other" has the same content, so reading test.conf
        // through the mount still gives the expected text.
        KVTEST_CHECK(
            mount("/volume1/busy/other", "/volume1/busy/test.conf", nullptr, MS_BIND, nullptr) == 0,
            1);
        // Binding the directory onto itself makes it a mount of its own, so it can become
        // read-only while the rest of the volume stays writable.
        KVTEST_CHECK(mount("/volume1/ro", "/volume1/ro", nullptr, MS_BIND, nullptr) == 0, 2);
        // A second call is needed because the first bind ignores the read-only flag; only a bind
        // remount applies it.
        KVTEST_CHECK(
            mount(nullptr, "/volume1/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
            3);
        for (const RewriteOp& op : kRewriteOps) {
            std::fprintf(stderr, "%s\n", op.name);
            KVTEST_CHECK(op.run("/volume1/busy/test.conf") == -1, 10);
            KVTEST_CHECK(VLIBCErrGet() == ERR_RENAME_FAILED, 11);
            KVTEST_CHECK(ReadFile("/volume1/busy/test.conf") == content, 12);
            KVTEST_CHECK(
                ListDir("/volume1/busy") == (std::vector<std::string>{"other", "test.conf"}), 13);
            // Here the failure comes at the start: the temporary file cannot be created, hence the
            // open error and not the rename error.
            KVTEST_CHECK(op.run("/volume1/ro/test.conf") == -1, 20);
            KVTEST_CHECK(VLIBCErrGet() == ERR_OPEN_FAILED, 21);
            KVTEST_CHECK(ReadFile("/volume1/ro/test.conf") == content, 22);
        }
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // One matching line is enough. Only its start and end are compared, because a line number
    // stands between them; 16 is EBUSY on Linux.
    bool logged = false;
    for (const auto& line : a.Logs()) {
        logged = logged || (line.text.starts_with("kvfile:") &&
                            line.text.ends_with(" file set keys rename fail 16 [Device or "
                                                "resource busy]"));
    }
    EXPECT_TRUE(logged);
}

// True when the text equals the pattern, where each "#" of the pattern stands for one or more
// digits.
bool MatchesWithLineNumbers(std::string_view text, std::string_view pattern) {
    // Both texts are walked once without backtracking. With pattern "kvfile:# a" and text
    // "kvfile:12 a", the "#" moves t from 7 to 9. It takes all digits it can, so a pattern must
    // not put a digit right after "#".
    size_t t = 0;
    for (const char p : pattern) {
        if (p != '#') {
            if (t >= text.size() || text[t] != p) return false;
            ++t;
            continue;
        }
        const size_t start = t;
        while (t < text.size() && text[t] >= '0' && text[t] <= '9') ++t;
        // At least one digit is required, so a message without its line number does not match.
        if (t == start) return false;
    }
    // Text left over after the pattern is a mismatch too.
    return t == text.size();
}

// The failure messages of the file operations, as they reach the system log.
TEST(KvFileApplianceTest, FailureMessages) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    // Drops lines logged before the body runs, so that only the calls below can supply a match.
    a.ClearLogs();
    const auto r = a.RunBody([] {
        char buf[8];
        // Each of these calls fails in a different way and accounts for one entry of the expected
        // table, in the same order.
        KVTEST_CHECK(VLIBCFileTouch(nullptr) == -1, 1);
        KVTEST_CHECK(VLIBCFileTouch("/volume1/nodir/x") == -1, 2);
        KVTEST_CHECK(VLIBCFileGetSectionValue("/volume1/f", "s", "k", buf, 0) == -1, 3);
        KVTEST_CHECK(VLIBCFileGetSectionValue(nullptr, "s", "k", buf, 8) == -1, 4);
        KVTEST_CHECK(VLIBCFileCheckKeyValue("/volume1/missing", "support_x", "yes", 1) == 0, 5);
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    // "#" stands for a line number.
    const struct {
        int priority;
        const char* pattern;
    } expected[] = {
        {LOG_ERR, "fileops:# Bad parameters"},
        {LOG_ERR, "fileops:# file exist: /volume1/nodir/x, errno=No such file or directory"},
        {LOG_ERR, "section:# Invaild Argument (0 < cbValue)=[0]"},
        {LOG_ERR, "section:# Invaild Argument (((void *)0) != szFile)=[0]"},
        {LOG_DEBUG, "kvfile:# VLIBCFileGetKeyValue(support_x) failed [0x0900 kvfile.cpp:#]"},
    };
    const auto logs = a.Logs();
    // Each message is searched in the whole log, so neither the order nor additional lines matter.
    for (const auto& e : expected) {
        const bool found = std::any_of(logs.begin(), logs.end(), [&](const testbed::LogLine& l) {
            return l.priority == e.priority && MatchesWithLineNumbers(l.text, e.pattern);
        });
        EXPECT_TRUE(found) << e.pattern;
    }
}

}  // namespace
