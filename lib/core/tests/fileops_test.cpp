// Small file operations: existence tests, directory listing, line matching, reading lines, touch
// and the error log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/root_file.h"
#include "kvfile_test_util.h"
#include "testbed/appliance.h"

using kvtest::ReadFile;
using kvtest::WriteFile;
using Names = std::vector<std::string>;

namespace {

// Tests use fixed names under a directory taken in SetUp(), before the body runs. Two of them
// assert that mkdir of "dir" returns 0, which holds only while that directory does not have the
// name yet.
class FileOpsTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = testbed::ScratchDir(); }
    [[nodiscard]] std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(FileOpsTest, IsRegularAndCheckDir) {
    WriteFile(Path("file"), "x");
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    // The target is relative, so the system resolves it from the directory that holds the link,
    // not from the working directory of the test. The link then leads to a regular file and counts
    // as one.
    ASSERT_EQ(symlink("file", Path("link").c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(Path("file").c_str()), 1);
    EXPECT_EQ(VLIBCFileIsRegular(Path("link").c_str()), 1);
    EXPECT_EQ(VLIBCFileIsRegular(Path("dir").c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(Path("missing").c_str()), 0);

    // The slot is cleared first, so the zero read after the four calls shows that none of them set
    // an error, not even the two that found no such path.
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileCheckDir(Path("dir").c_str()), 1);
    EXPECT_EQ(VLIBCFileCheckDir(Path("file").c_str()), 0);
    EXPECT_EQ(VLIBCFileCheckDir(Path("missing").c_str()), 0);
    // Here a regular file stands in the middle of the path, which the system reports as ENOTDIR
    // instead of ENOENT. The result is still a plain 0 with no error set.
    EXPECT_EQ(VLIBCFileCheckDir(Path("file/below").c_str()), 0);
    EXPECT_EQ(VLIBCErrGet(), 0u);  // a missing path is no error
    // The return value is 0 here as well, so a caller can tell a refused argument from a missing
    // directory by the error slot alone. "/" is refused although it exists.
    for (const char* bad : {"/", "relative/dir", ""}) {
        EXPECT_EQ(VLIBCFileCheckDir(bad), 0) << bad;
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS) << bad;
    }
}

TEST_F(FileOpsTest, EnumDirFiltersByTypeAndPattern) {
    const std::string root = Path("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    WriteFile(root + "/a.conf", "");
    WriteFile(root + "/B.CONF", "");
    WriteFile(root + "/c.txt", "");
    // A leading '#' marks a comment for the line matcher, and the listing follows the same rule:
    // this name shows up when no pattern is given but is missing from the ".conf" results.
    WriteFile(root + "/#x.conf", "");
    ASSERT_EQ(mkdir((root + "/sub.conf").c_str(), 0755), 0);
    // Entries are typed by what they lead to: "linkdir" is listed as a directory, while "dangling"
    // leads nowhere and is left out even with flags 0.
    ASSERT_EQ(symlink("sub.conf", (root + "/linkdir").c_str()), 0);
    ASSERT_EQ(symlink("missing", (root + "/dangling").c_str()), 0);

    // Flags of 0 select the same entries as both type flags together. For ".conf" with REG and
    // SUFFIX just "a.conf" is left: "B.CONF" differs in case, "#x.conf" reads as a comment and
    // "sub.conf" is a directory. Without a match flag the pattern may stand anywhere in the name,
    // as "conf" shows.
    const struct {
        const char* pattern;
        int flags;
        Names names;
    } cases[] = {
        {nullptr, 0, {"#x.conf", "B.CONF", "a.conf", "c.txt", "linkdir", "sub.conf"}},
        {nullptr, VLIBC_ENUM_REG, {"#x.conf", "B.CONF", "a.conf", "c.txt"}},
        {nullptr, VLIBC_ENUM_DIR, {"linkdir", "sub.conf"}},
        {nullptr,
         VLIBC_ENUM_DIR | VLIBC_ENUM_REG,
         {"#x.conf", "B.CONF", "a.conf", "c.txt", "linkdir", "sub.conf"}},
        {".conf", VLIBC_ENUM_REG | VLIBC_MATCH_SUFFIX, {"a.conf"}},
        {".conf",
         VLIBC_ENUM_REG | VLIBC_MATCH_SUFFIX | VLIBC_MATCH_UNICODE_CASE,
         {"B.CONF", "a.conf"}},
        {"s", VLIBC_MATCH_PREFIX, {"sub.conf"}},
        {"conf", 0, {"a.conf", "sub.conf"}},
    };
    for (const auto& c : cases) {
        auto list = kvtest::MakeList({});
        const int n = VLIBCFileEnumDir(root.c_str(), c.pattern, list.addr(), c.flags);
        Names names = kvtest::Items(list.get());
        // Directory entries arrive in no defined order, so the names are sorted before comparing.
        // The expected lists are therefore in byte order: '#' before capitals before small
        // letters.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(n, static_cast<int>(c.names.size())) << (c.pattern ? c.pattern : "") << c.flags;
        EXPECT_EQ(names, c.names) << (c.pattern ? c.pattern : "") << " flags " << c.flags;
    }
    auto list = kvtest::MakeList({});
    // The result is otherwise the number of names found, so a directory that cannot be opened is
    // reported as -1 with the error slot set.
    EXPECT_EQ(VLIBCFileEnumDir(Path("missing").c_str(), nullptr, list.addr(), 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
}

// Without flags the pattern may stand anywhere in the line. A '#' or ';' in the first column makes
// the line a comment that does not match, but a blank before it does not. A suffix is compared
// with the end of the first line, so "abc\nxyz" ends in "bc". Case folding works on full Unicode:
// "straße" and "STRASSE" both fold to "strasse", while "gruss" fails on "Grüße" because ü is not
// u. Invalid UTF-8 on either side gives no match.
TEST(LineMatchTest, Cases) {
    const struct {
        const char* line;
        const char* pattern;
        int flags;
        int match;
    } cases[] = {
        {"abc", "b", 0, 1},
        {"abc", "x", 0, 0},
        {"#abc", "abc", 0, 0},
        {";abc", "abc", 0, 0},
        {" #abc", "abc", 0, 1},
        {"abc", "ab", VLIBC_MATCH_PREFIX, 1},
        {"abc", "bc", VLIBC_MATCH_PREFIX, 0},
        {"abc", "bc", VLIBC_MATCH_SUFFIX, 1},
        {"abc\n", "bc", VLIBC_MATCH_SUFFIX, 1},
        {"abc\nxyz", "bc", VLIBC_MATCH_SUFFIX, 1},
        {"abc\nxyz", "yz", VLIBC_MATCH_SUFFIX, 0},
        {"abc", "ab", VLIBC_MATCH_SUFFIX, 0},
        {"ABC", "b", 0, 0},
        {"ABC", "b", VLIBC_MATCH_UNICODE_CASE, 1},
        {"Grüße", "GRÜ", VLIBC_MATCH_UNICODE_CASE | VLIBC_MATCH_PREFIX, 1},
        {"Grüße", "gruss", VLIBC_MATCH_UNICODE_CASE, 0},
        {"straße", "STRASSE", VLIBC_MATCH_UNICODE_CASE, 1},
        {"\xff\xfe", "x", VLIBC_MATCH_UNICODE_CASE, 0},  // invalid UTF-8
        {"abc", "\xff", VLIBC_MATCH_UNICODE_CASE, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VLIBCFileLineMatch(c.line, c.pattern, c.flags), c.match)
            << c.line << " / " << c.pattern << " / " << c.flags;
    }
}

// Lines are appended behind what the list already holds, and the newline stays part of the text.
// The 2000 characters come back as 1023 and 977, with the newline on the second piece, so an item
// without a newline may be a part of a line as well as the unterminated end of the file.
TEST_F(FileOpsTest, ReadLinesInPiecesOfAtMost1023Bytes) {
    const std::string longLine(2000, 'x');
    WriteFile(Path("lines"), "one\n" + longLine + "\n\nlast");
    auto list = kvtest::MakeList({"before"});
    EXPECT_EQ(VLIBCFileReadLines(Path("lines").c_str(), list.addr()), 0);
    EXPECT_EQ(kvtest::Items(list.get()), (Names{"before", "one\n", std::string(1023, 'x'),
                                                std::string(977, 'x') + "\n", "\n", "last"}));
    EXPECT_EQ(VLIBCFileReadLines(Path("missing").c_str(), list.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
}

// Touch creates a missing file and leaves the content of an existing one alone. It fails on a
// directory and does not make missing parent folders.
TEST_F(FileOpsTest, Touch) {
    EXPECT_EQ(VLIBCFileTouch(Path("new").c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(Path("new").c_str()), 1);
    WriteFile(Path("kept"), "content");
    EXPECT_EQ(VLIBCFileTouch(Path("kept").c_str()), 0);
    EXPECT_EQ(ReadFile(Path("kept")), "content");
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    EXPECT_EQ(VLIBCFileTouch(Path("dir").c_str()), -1);
    EXPECT_EQ(VLIBCFileTouch(Path("missing/file").c_str()), -1);
    EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// A name in a world-writable directory may be a symbolic link planted by anybody: touch neither
// creates nor opens the link's target, dangling or not, and leaves the link as it is.
TEST_F(FileOpsTest, TouchRefusesALinkPlantedAtTheName) {
    const std::string shared = Path("shared");
    const std::string elsewhere = Path("elsewhere");
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    const std::string target = elsewhere + "/created";
    // The folder of the target exists but the target does not, so an open that followed the link
    // while creating would succeed and leave a file there. That is what the lstat of the target
    // looks for.
    ASSERT_EQ(symlink(target.c_str(), (shared + "/.marker").c_str()), 0);
    WriteFile(elsewhere + "/existing", "content");
    ASSERT_EQ(symlink((elsewhere + "/existing").c_str(), (shared + "/.other").c_str()), 0);

    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileTouch((shared + "/.marker").c_str()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
    struct stat st {};
    EXPECT_NE(lstat(target.c_str(), &st), 0) << "created through the link";
    // lstat looks at the name itself, so this shows that the link has not been replaced by a file.
    ASSERT_EQ(lstat((shared + "/.marker").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A link to a regular file is no marker either: refused, its target untouched.
    VLIBCErrSet(0, "", 0);
    // Following this link would need no creation, since its target exists, so the refusal has to
    // cover plain opening too.
    EXPECT_EQ(VLIBCFileTouch((shared + "/.other").c_str()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(ReadFile(elsewhere + "/existing"), "content");

    // The real marker next to them is still created.
    EXPECT_EQ(VLIBCFileTouch((shared + "/.plain").c_str()), 0);
    ASSERT_EQ(lstat((shared + "/.plain").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Only a regular file of root's with one link that no one else can write is trusted and read; a
// link (even to such a file), a FIFO (opened without waiting for a writer), a device, a folder,
// another owner's file, a file others can write and a second link are refused without being read.
TEST_F(FileOpsTest, RootOwnedFileTrustsOnlyRootsOwnFile) {
    if (geteuid() != 0) GTEST_SKIP() << "files of root's and of another user need root";
    using vexo::RootFileState;
    // Ten bytes lie between the two read limits used below, 64 and 4, so one content serves for a
    // whole read and for a cut one.
    const std::string content = "0123456789";
    // A row makes its object at the path it is given and returns whether that worked.
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;
        RootFileState state;
    };
    // Returns a maker that runs later, after this call has ended. Owner and mode are therefore
    // captured by value, while content outlives the table and can be a reference. The chmod sets
    // the exact mode, whatever the umask did to the new file.
    const auto file = [&](uid_t owner, mode_t mode) {
        return [&content, owner, mode](const std::string& p) {
            WriteFile(p, content);
            return chown(p.c_str(), owner, owner) == 0 && chmod(p.c_str(), mode) == 0;
        };
    };
    // Target of the symbolic link row and the second link row. The symbolic link row comes first,
    // while this file still has one link, so its refusal is due to the link in the path and not to
    // the link count.
    const std::string rootFile = Path("root.file");
    WriteFile(rootFile, content);
    const Case cases[] = {
        {"root's file", file(0, 0644), RootFileState::kTrusted},
        {"root's read-only file", file(0, 0400), RootFileState::kTrusted},
        {"missing", [](const std::string&) { return true; }, RootFileState::kMissing},
        {"another owner", file(1000, 0644), RootFileState::kUntrusted},
        {"group-writable", file(0, 0664), RootFileState::kUntrusted},
        {"world-writable", file(0, 0646), RootFileState::kUntrusted},
        {"link to root's file",
         [&](const std::string& p) { return symlink(rootFile.c_str(), p.c_str()) == 0; },
         RootFileState::kUntrusted},
        {"second link of root's file",
         [&](const std::string& p) { return link(rootFile.c_str(), p.c_str()) == 0; },
         RootFileState::kUntrusted},
        {"link to /dev/zero",
         [](const std::string& p) { return symlink("/dev/zero", p.c_str()) == 0; },
         RootFileState::kUntrusted},
        {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; },
         RootFileState::kUntrusted},
        {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; },
         RootFileState::kUntrusted},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name per row, from "probe1" on, keeps the "missing" row truly missing and lets
        // mkfifo, mkdir and link succeed, which fail on an existing name.
        const std::string p = Path("probe" + std::to_string(++n));
        ASSERT_TRUE(c.make(p));
        EXPECT_EQ(vexo::ProbeRootOwnedFile(p.c_str()), c.state);
        const std::optional<std::string> whole = vexo::ReadRootOwnedFile(p.c_str(), 64);
        const std::optional<std::string> head = vexo::ReadRootOwnedFile(p.c_str(), 4);
        if (c.state == RootFileState::kTrusted) {
            EXPECT_EQ(whole, content);
            EXPECT_EQ(head, content.substr(0, 4));  // never more than asked for
        } else {
            EXPECT_EQ(whole, std::nullopt);
            EXPECT_EQ(head, std::nullopt);
        }
    }
    // A relative path is answered as untrusted, not as missing.
    EXPECT_EQ(vexo::ProbeRootOwnedFile("relative"), RootFileState::kUntrusted);
}

// The first call creates the file, later ones add to it, and a newline is put after each message.
// A missing folder is not created.
TEST_F(FileOpsTest, ErrorLogSetAppendsLines) {
    EXPECT_EQ(VLIBCErrorLogSet(Path("log").c_str(), "first"), 0);
    EXPECT_EQ(VLIBCErrorLogSet(Path("log").c_str(), "second line"), 0);
    EXPECT_EQ(ReadFile(Path("log")), "first\nsecond line\n");
    EXPECT_EQ(VLIBCErrorLogSet(Path("missing/log").c_str(), "x"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
}

}  // namespace
