// The checksum file: sampling files, and verifying a directory against its "checksum.vexo".
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errslot.h"
#include "hardware/cksum.h"
#include "hw_test_support.h"
#include "testbed/appliance.h"

namespace {

// ---- helpers usable on both sides of the testbed -------------------------------------------

std::vector<std::string> Words(const std::string& line) {
    // Extraction with >> skips runs of blanks, tabs and newlines, so no word is ever empty and a
    // line's trailing newline is dropped. A blank line gives an empty vector, and callers that
    // index the result must know that their line has enough fields.
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// Undoes Words except for the spacing: fields come back separated by single blanks and end in one
// newline. {"a", "b"} gives "a b\n", and an empty vector gives just "\n".
std::string Join(const std::vector<std::string>& w) {
    std::string s;
    for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
    return s + "\n";
}

// Bytes that differ from position to position: byte i is (i * 7 + 3) mod 256.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // The step of 7 makes windows of four bytes that start one position apart differ in sum:
    // moving on by one replaces a byte by one that is 28 larger or 228 smaller. A sample taken one
    // byte off therefore shows in the sum.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return s;
}

// Computes the expected sum from the formula of Pattern, without reading the file. PatternSum(0,
// 4) is 3 + 10 + 17 + 24 = 54. Bytes wrap at 256: position 36 holds 255 and position 37 holds 6.
long PatternSum(long offset, long count) {
    long sum = 0;
    for (long i = offset; i < offset + count; ++i) sum += (i * 7 + 3) & 0xFF;
    return sum;
}

// The result code of one sampling call and its three outputs. Tables fill it by position, so the
// order rc, offset, sum, size must stay.
struct Sample {
    int rc;
    long offset, sum, size;
};

// The offset argument works in both directions: it carries the entry in and the offset actually
// used out. An entry of -1 asks for a random offset; otherwise it is offset plus file size, the
// form stored in the checksum file.
Sample SampleOf(const std::string& path, long entry) {
    // Sum and size start at -1, which no successful sample in these tests expects, so an output
    // left unset shows up in the comparison.
    Sample s{0, entry, -1, -1};
    s.rc = VEXOCksumSample(path.c_str(), &s.offset, &s.sum, &s.size);
    return s;
}

// ---- sampling, on scratch files of the host -------------------------------------------------

class CksumSampleTest : public ::testing::Test {
  protected:
    std::string dir_ = testbed::ScratchDir("cksum-sample");
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
};

// Entries 2 and 3 stand for offsets 0 and 1 once the size of 2 is subtracted. The file is shorter
// than four bytes, so each of them, like a random offset, must end at offset 0 with both bytes
// summed.
TEST_F(CksumSampleTest, TwoByteFileSumsBothBytesAtOffsetZero) {
    ASSERT_TRUE(testbed::WriteWholeFile(Path("two"), "\x01\xfe"));
    for (long entry : {-1L, 2L, 3L}) {
        // A random offset could be right by chance in a single call, so the entry -1 is tried 20
        // times; the fixed entries give one answer and run once.
        for (int round = 0; round < (entry < 0 ? 20 : 1); ++round) {
            Sample s = SampleOf(Path("two"), entry);
            ASSERT_EQ(s.rc, 0) << "entry " << entry;
            EXPECT_EQ(s.offset, 0) << "entry " << entry;
            EXPECT_EQ(s.sum, 0x01 + 0xfe) << "entry " << entry;
            EXPECT_EQ(s.size, 2) << "entry " << entry;
        }
    }
}

// For the row {10, 7, 3} the entry is 17, and subtracting the size gives offset 7. Only three
// bytes follow there, so the sample moves to offset 3 and its sum is 24 + 31 + 38 + 45 = 138.
TEST_F(CksumSampleTest, OffsetNearTheEndMovesBack) {
    struct Row {
        size_t fileSize;
        long wanted;
        long used;  // where the four bytes are taken
    };
    const Row rows[] = {
        {10, 0, 0}, {10, 2, 2}, {10, 6, 6},  // four bytes follow: kept
        {10, 7, 3}, {10, 8, 4}, {10, 9, 5},  // fewer than four follow: four bytes back
        {5, 0, 0},  {5, 1, 1},               // still four bytes
        {5, 3, 1},  {5, 2, 1},               // near the start: the last four bytes
        {5, 4, 0},                           // four bytes back
        {3, 1, 0},  {1, 0, 0},               // shorter than four: the whole file
    };
    for (const Row& r : rows) {
        // Rows of equal size share one name. Rewriting it is harmless because Pattern gives the
        // same bytes for the same size.
        std::string name = "f" + std::to_string(r.fileSize);
        ASSERT_TRUE(testbed::WriteWholeFile(Path(name), Pattern(r.fileSize)));
        const long size = static_cast<long>(r.fileSize);
        Sample s = SampleOf(Path(name), r.wanted + size);
        ASSERT_EQ(s.rc, 0) << "size " << r.fileSize << " offset " << r.wanted;
        EXPECT_EQ(s.offset, r.used) << "size " << r.fileSize << " offset " << r.wanted;
        // A file shorter than four bytes is summed whole, hence the smaller of 4 and the size as
        // the count.
        EXPECT_EQ(s.sum, PatternSum(r.used, std::min(4L, size)))
            << "size " << r.fileSize << " offset " << r.wanted;
        EXPECT_EQ(s.size, size);
    }
}

// Added as signed characters, the four 0xff bytes would give -4 instead of 1020. The entry 4 minus
// the size 4 samples from offset 0.
TEST_F(CksumSampleTest, BytesAddAsUnsigned) {
    ASSERT_TRUE(testbed::WriteWholeFile(Path("ff"), std::string(4, '\xff')));
    Sample s = SampleOf(Path("ff"), 4);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.sum, 4 * 255);
}

TEST_F(CksumSampleTest, RandomOffsetsStayInsideAndReproduce) {
    constexpr size_t kSize = 1000;
    ASSERT_TRUE(testbed::WriteWholeFile(Path("big"), Pattern(kSize)));
    std::set<long> seen;
    for (int i = 0; i < 200; ++i) {
        Sample s = SampleOf(Path("big"), -1);
        ASSERT_EQ(s.rc, 0);
        // The range checks are ASSERTs, so the test stops before an offset outside the file is
        // used to compute an expected sum.
        ASSERT_GE(s.offset, 0);
        ASSERT_LE(s.offset, static_cast<long>(kSize) - 4);
        EXPECT_EQ(s.sum, PatternSum(s.offset, 4));
        // What the writer stores (offset + size) brings the verifier back to the same bytes.
        Sample again = SampleOf(Path("big"), s.offset + s.size);
        ASSERT_EQ(again.rc, 0);
        EXPECT_EQ(again.offset, s.offset);
        EXPECT_EQ(again.sum, s.sum);
        seen.insert(s.offset);
    }
    // There are 997 possible offsets, 0 to 996. Evenly spread draws would give about 180 different
    // ones in 200 tries, so the bound leaves room for chance while still catching an offset that
    // hardly varies.
    EXPECT_GT(seen.size(), 50u);
}

TEST_F(CksumSampleTest, FilesThatAreNotReadGetFixedValues) {
    ASSERT_TRUE(testbed::WriteWholeFile(Path("empty"), ""));
    // Opening a FIFO for reading in blocking mode waits for a writer, and there is none here. The
    // sampler has to decide by the file type, or the test would hang.
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    struct Row {
        std::string name;
        long entry;
        Sample want;
    };
    // The two rows for the empty file differ only in the entry: a stored offset, however large,
    // has no influence when nothing is read.
    const Row rows[] = {
        {"empty", -1, {0, 0, 2767, 0}},
        {"empty", 12345, {0, 0, 2767, 0}},
        {"fifo", -1, {0, 0, 51, 1824}},
    };
    for (const Row& r : rows) {
        Sample s = SampleOf(Path(r.name), r.entry);
        EXPECT_EQ(s.rc, r.want.rc) << r.name;
        EXPECT_EQ(s.offset, r.want.offset) << r.name;
        EXPECT_EQ(s.sum, r.want.sum) << r.name;
        EXPECT_EQ(s.size, r.want.size) << r.name;
    }
}

TEST_F(CksumSampleTest, LinkIsNotFollowedAndItsOffsetIsTheSum) {
    const std::string target = "some-target-name";  // the link's size is its length
    // The target does not exist, so a sampler that followed the link would fail instead of
    // returning 0. The name has 16 characters, which makes the entry below 21 and the offset 21 -
    // 16 = 5.
    ASSERT_EQ(::symlink(target.c_str(), Path("ln").c_str()), 0);
    const long len = static_cast<long>(target.size());
    Sample s = SampleOf(Path("ln"), 5 + len);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.offset, 5);
    EXPECT_EQ(s.sum, 5);
    EXPECT_EQ(s.size, len);
    Sample r = SampleOf(Path("ln"), -1);
    ASSERT_EQ(r.rc, 0);
    EXPECT_LT(r.offset, len);
    EXPECT_EQ(r.sum, r.offset);
}

TEST_F(CksumSampleTest, FailuresReturnTheirCodes) {
    ASSERT_TRUE(testbed::WriteWholeFile(Path("ten"), Pattern(10)));
    // The size of 10 is subtracted from the entry 9, which leaves offset -1. This is an error and
    // is not moved into the file the way an offset near the end is.
    EXPECT_EQ(SampleOf(Path("ten"), 9).rc, VEXO_CKSUM_ERR_NEG_OFFSET);
    // The error slot is compared directly after the call it belongs to, because the checks below
    // make further failing calls.
    EXPECT_EQ(VLIBCErrGet(), static_cast<uint32_t>(VEXO_CKSUM_ERR_NEG_OFFSET));
    EXPECT_EQ(SampleOf(Path("missing"), -1).rc, VEXO_CKSUM_ERR_STAT);
    // An offset beyond the end leaves nothing to read.
    EXPECT_EQ(SampleOf(Path("ten"), 100).rc, VEXO_CKSUM_ERR_READ);
}

// A null name and an empty one share a code, while an existing directory without a checksum file
// gets another, so a caller can tell a missing argument from a missing list.
TEST(CksumCheckDirArgs, MissingDirectoryNameAndMissingList) {
    EXPECT_EQ(VEXOCksumCheckDir(nullptr), VEXO_CKSUM_ERR_NO_DIR);
    EXPECT_EQ(VEXOCksumCheckDir(""), VEXO_CKSUM_ERR_NO_DIR);
    std::string dir = testbed::ScratchDir("cksum-nolist");
    EXPECT_EQ(VEXOCksumCheckDir(dir.c_str()), VEXO_CKSUM_ERR_OPEN);
}

// ---- verifying directories, inside the appliance with its checksum tool --------------------

// A release directory of a few files and the lines of its checksum file.
struct Release {
    // Each line holds crc, size, name, offset plus size, and sum, and ends in a newline, since All
    // joins the lines without a separator. Tests rely on the order: index 0 is a.bin and index 1
    // is b.txt.
    std::vector<std::string> lines;  // a.bin, b.txt, two, empty, sub/c.bin
    // Totals of fields 2, 4 and 5.
    std::string Closing() const {
        // The totals come from the lines as they are at the time of the call. The offset total
        // adds the stored values, which include the file size: a line "0 4 ln 6 2" adds 4, 6 and
        // 2. Every line must have five fields, as the indexes are not checked.
        long long sizes = 0, offsets = 0, sums = 0;
        for (const auto& l : lines) {
            auto w = Words(l);
            sizes += std::stoll(w[1]);
            offsets += std::stoll(w[3]);
            sums += std::stoll(w[4]);
        }
        return "# Vexocksum " + std::to_string(sizes) + " " + std::to_string(offsets) + " " +
               std::to_string(sums) + "\n";
    }
    std::string All() const {
        std::string s;
        for (const auto& l : lines) s += l;
        return s;
    }
};

// The order is shared with the contents in MakeFiles, which pairs name and content by index, and
// with the order of Release::lines. A new name needs a content at the same place.
const char* const kReleaseNames[] = {"a.bin", "b.txt", "two", "empty", "sub/c.bin"};

// Inside the appliance: the files of the release; 0 or a step number.
int MakeFiles(const std::string& dir) {
    // The subdirectory must exist before sub/c.bin is written. Because mkdir fails on an existing
    // one, MakeFiles can run only once per directory, which is why table tests give each row its
    // own.
    if (::mkdir((dir + "/sub").c_str(), 0755) != 0) return 1;
    const std::string contents[] = {Pattern(4096), "hello\n", "xy", "", Pattern(100)};
    for (size_t i = 0; i < std::size(kReleaseNames); ++i)
        if (!testbed::WriteWholeFile(dir + "/" + kReleaseNames[i], contents[i])) return 2;
    return 0;
}

// Inside the appliance: the lines of the release's files in the directory, made by the writer.
int WriteLines(const std::string& dir, Release& rel) {
    // Lines are appended, so the caller passes an empty Release. Step 3 continues the steps 1 and
    // 2 of MakeFiles, which lets a body return either without mixing them up.
    for (const char* name : kReleaseNames) {
        std::string line = hwtest::ChecksumLine(dir, name);
        if (line.empty()) return 3;
        rel.lines.push_back(line);
    }
    return 0;
}

// The lines are the same for every directory holding the same files, so the tool runs once per
// suite for them (see CksumCheckDirTest::SetUp).
Release gTemplate;

// Inside the appliance: the files of the release and their lines; 0 or a step number.
int MakeRelease(const std::string& dir, Release& rel) {
    if (int step = MakeFiles(dir)) return step;
    // The copy lets a test spoil its own lines without changing the template for later tests. The
    // template fits any directory because the names in its lines are relative.
    rel = gTemplate;
    return 0;
}

int WriteList(const std::string& dir, const std::string& content) {
    return testbed::WriteWholeFile(dir + "/" + VEXO_CKSUM_FILE, content) ? 0 : 50;
}

class CksumCheckDirTest : public ::testing::Test {
  protected:
    // The appliance is held in a static member, so it is released here, when the suite ends, and
    // not during the destruction of static objects at program exit.
    static void TearDownTestSuite() { app_.reset(); }

    void SetUp() override {
        TESTBED_REQUIRE();
        if (!app_) {
            app_ = std::make_unique<testbed::Appliance>();
            hwtest::InstallCksumTool(*app_);
            // The lines come back through the output of the body, one per row. The exit code names
            // the failing step: 1 for the directory, 11 or 12 for the files, 23 for the tool's
            // lines.
            testbed::RunResult r = app_->RunBody([] {
                const std::string dir = "/volume1/template";
                Release rel;
                if (::mkdir(dir.c_str(), 0755) != 0) return 1;
                if (int step = MakeFiles(dir)) return 10 + step;
                if (int step = WriteLines(dir, rel)) return 20 + step;
                std::fputs(rel.All().c_str(), stdout);
                return 0;
            });
            ASSERT_EQ(r.exitCode(), 0) << r.err;
            std::istringstream in(r.out);
            // getline removes the newline that every stored line must have, so it is put back.
            for (std::string line; std::getline(in, line);) gTemplate.lines.push_back(line + "\n");
            ASSERT_EQ(gTemplate.lines.size(), std::size(kReleaseNames));
        }
        // The appliance is shared by the suite, so a forced exit code of the tool and the log
        // lines left by an earlier test are cleared before each test.
        app_->SetStandinExit("cksum", -1);
        app_->ClearLogs();
        // Files stay in the shared appliance from test to test, so a running number gives each
        // test a directory name of its own.
        dir_ = "/volume1/t" + std::to_string(seq_++);
    }

    // Runs PREPARE inside the appliance, then verifies DIR; the result code of the check, or
    // -1000 - n when preparing failed at step n.
    int Check(const std::function<int(const std::string&)>& prepare) {
        const std::string dir = dir_;
        testbed::RunResult r = app_->RunBody([&] {
            // An existing directory is accepted because a test may have filled it in an earlier
            // body, as ToolFailureIsItsOwnCode does.
            if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return 100;
            if (int step = prepare(dir); step != 0) return step;
            // The code is printed, not returned: an exit status keeps only eight bits, so 0x3800
            // would arrive as 0 and look like success. PREPARE must not write to standard output,
            // since the whole output is read as the number.
            std::printf("%d", VEXOCksumCheckDir(dir.c_str()));
            return 0;
        });
        if (r.exitCode() != 0) {
            ADD_FAILURE() << "preparing failed at step " << r.exitCode() << ": " << r.err;
            // A failed step 40 gives -1040, which cannot be mistaken for the 0 or the error code a
            // test expects.
            return -1000 - r.exitCode();
        }
        return std::stoi(r.out);
    }

    static inline std::unique_ptr<testbed::Appliance> app_;
    static inline int seq_ = 0;
    std::string dir_;
};

TEST_F(CksumCheckDirTest, WrittenLinesVerify) {
    // Several rounds, each with fresh random sample offsets.
    EXPECT_EQ(Check([](const std::string& dir) {
                  if (int step = MakeFiles(dir)) return step;
                  // The files are made once, and each round samples them anew through the writer.
                  // A failure in the first round shows as step 20, in the second as 21; Check then
                  // verifies the last list once more.
                  for (int round = 0; round < 2; ++round) {
                      Release rel;
                      if (int step = WriteLines(dir, rel)) return step;
                      if (WriteList(dir, rel.All()) != 0) return 10;
                      if (VEXOCksumCheckDir(dir.c_str()) != 0) return 20 + round;
                  }
                  return 0;
              }),
              0);
}

TEST_F(CksumCheckDirTest, AcceptedForms) {
    struct Row {
        const char* what;
        std::function<std::string(const Release&)> list;
    };
    // The one-line row also shows that files the list does not name are no reason to refuse: the
    // other four are present in the directory.
    const Row rows[] = {
        {"correct closing line", [](const Release& r) { return r.All() + r.Closing(); }},
        {"one line, no closing line", [](const Release& r) { return r.lines[0]; }},
        {"last line without newline",
         [](const Release& r) {
             std::string s = r.All();
             s.pop_back();
             return s;
         }},
        {"blanks and tabs around fields",
         [](const Release& r) {
             auto w = Words(r.lines[0]);
             return " \t" + w[0] + "\t" + w[1] + "  " + w[2] + " \t " + w[3] + "\t" + w[4] + "\n";
         }},
        {"lines after a closing line are not read",
         [](const Release& r) { return r.All() + r.Closing() + "garbage\n"; }},
    };
    const std::string base = dir_;
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row needs a fresh directory, because MakeFiles fails where "sub" already exists.
        dir_ = base + "r" + std::to_string(index++);
        EXPECT_EQ(Check([&](const std::string& dir) {
                      Release rel;
                      if (int step = MakeRelease(dir, rel)) return step;
                      return WriteList(dir, row.list(rel));
                  }),
                  0);
    }
}

// Each row spoils one thing of a correct release; every one must be refused with 0x3800.
TEST_F(CksumCheckDirTest, SpoiledReleasesAreRefused) {
    struct Row {
        const char* what;
        // Inside the appliance, after MakeRelease: returns the checksum file content ("" with
        // *failed set when preparing went wrong).
        std::function<std::string(const std::string& dir, Release& rel, bool* failed)> spoil;
    };
    // Replaces field I, counted from 0, and rebuilds the line with single blanks. The rows capture
    // this helper by reference, so it must outlive the table.
    auto field = [](const std::string& line, size_t i, const std::string& value) {
        auto w = Words(line);
        w[i] = value;
        return Join(w);
    };
    const Row rows[] = {
        {"byte at the sampled offset changed",
         [](const std::string& dir, Release& rel, bool* failed) {
             auto w = Words(rel.lines[0]);
             // The stored field is offset plus size, so 4196 for the 4096 bytes of a.bin means
             // offset 100. XOR with a nonzero value is certain to change that byte, and the size
             // stays the same.
             long offset = std::stol(w[3]) - std::stol(w[1]);
             std::string data = testbed::ReadWholeFile(dir + "/a.bin");
             data[static_cast<size_t>(offset)] ^= 0x5a;
             *failed = !testbed::WriteWholeFile(dir + "/a.bin", data);
             return rel.All();
         }},
        {"sum field wrong",
         [&](const std::string&, Release& rel, bool*) {
             rel.lines[0] =
                 field(rel.lines[0], 4, std::to_string(std::stol(Words(rel.lines[0])[4]) + 1));
             return rel.All();
         }},
        {"file grew",
         [&](const std::string& dir, Release& rel, bool* failed) {
             // Sample at offset 2 ("llo\n"), so that one more byte still leaves it inside.
             rel.lines[1] =
                 field(field(rel.lines[1], 3, "8"), 4, std::to_string('l' + 'l' + 'o' + '\n'));
             *failed = !testbed::WriteWholeFile(dir + "/b.txt", "hello\n!");
             // With the offset fixed at 2, the 7-byte file gives 8 - 7 = 1, a valid offset. A
             // stored random offset of 0 would give 6 - 7 = -1 and end in the code for a negative
             // offset instead of a mismatch.
             return rel.All();
         }},
        {"crc field wrong",
         [&](const std::string&, Release& rel, bool*) {
             std::string crc = Words(rel.lines[1])[0];
             // The last digit becomes 1, or 2 if it was 1, so the crc is sure to differ and
             // remains a number.
             crc.back() = crc.back() == '1' ? '2' : '1';
             rel.lines[1] = field(rel.lines[1], 0, crc);
             return rel.All();
         }},
        {"name through the parent directory",
         [](const std::string& dir, Release& rel, bool* failed) {
             // A name that does not share the directory's name as a prefix.
             std::string name = "outside-" + dir.substr(dir.rfind('/') + 1);
             *failed = !testbed::WriteWholeFile(dir + "/../" + name, "outside data");
             // The writer makes the line from the outside file itself, so its values are right and
             // only the location is left as a reason to refuse it.
             std::string line = hwtest::ChecksumLine(dir, "../" + name);
             *failed = *failed || line.empty();
             return rel.All() + line;
         }},
        {"name of a sibling directory sharing the prefix",
         [](const std::string& dir, Release& rel, bool* failed) {
             *failed = ::mkdir((dir + "x").c_str(), 0755) != 0 ||
                       !testbed::WriteWholeFile(dir + "x/f", "sibling");
             // With the directory /volume1/t3r5 the file is /volume1/t3r5x/f, which begins with
             // the directory's name. A plain prefix comparison would accept it; the match has to
             // end at a path separator.
             std::string base = dir.substr(dir.rfind('/') + 1);
             std::string line = hwtest::ChecksumLine(dir, "../" + base + "x/f");
             *failed = *failed || line.empty();
             return line + rel.All();
         }},
        {"link to a file outside",
         [](const std::string& dir, Release& rel, bool* failed) {
             std::string target = "/volume1/target-" + dir.substr(dir.rfind('/') + 1);
             *failed = !testbed::WriteWholeFile(target, "outside data") ||
                       ::symlink(target.c_str(), (dir + "/ln").c_str()) != 0;
             // What the verifier would expect of a link: "0 LEN", offset as the sum.
             const std::string len = std::to_string(target.size());
             // With a target name of 20 characters the line is "0 20 ln 23 3": offset 23 - 20 = 3,
             // and the same 3 as the sum. The values fit the link, so it is refused for where it
             // leads.
             return rel.All() + "0 " + len + " ln " + std::to_string(3 + target.size()) + " 3\n";
         }},
        {"closing line with wrong totals",
         [](const std::string&, Release& rel, bool*) { return rel.All() + "# Vexocksum 1 2 3\n"; }},
        {"closing line with another word",
         [](const std::string&, Release& rel, bool*) {
             std::string c = rel.Closing();
             // The totals are kept and only the case of one letter changes, so the word must match
             // exactly.
             return rel.All() + "# VexoCksum" + c.substr(c.find("m ") + 1);
         }},
        {"closing line without file lines",
         [](const std::string&, Release&, bool*) { return std::string("# Vexocksum 0 0 0\n"); }},
        {"empty line", [](const std::string&, Release& rel,
                          bool*) { return rel.lines[0] + "\n" + rel.lines[1]; }},
        {"empty checksum file", [](const std::string&, Release&, bool*) { return std::string(); }},
        {"four fields",
         [](const std::string&, Release& rel, bool*) {
             auto w = Words(rel.lines[0]);
             w.pop_back();
             return Join(w);
         }},
        {"field longer than 15 characters",
         [&](const std::string&, Release& rel, bool*) {
             // The sixteen leading zeros leave the numeric value unchanged, so the length of the
             // field is the only thing wrong.
             return field(rel.lines[0], 3, "0000000000000000" + Words(rel.lines[0])[3]);
         }},
        {"listed file missing",
         [](const std::string&, Release& rel, bool*) { return rel.All() + "1 1 nothere 1 0\n"; }},
    };
    const std::string base = dir_;
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        dir_ = base + "r" + std::to_string(index++);
        EXPECT_EQ(Check([&](const std::string& dir) {
                      Release rel;
                      if (int step = MakeRelease(dir, rel)) return step;
                      bool failed = false;
                      std::string list = row.spoil(dir, rel, &failed);
                      // Step 40 makes Check return -1040, so a row whose preparation failed does
                      // not pass as a refusal.
                      if (failed) return 40;
                      return WriteList(dir, list);
                  }),
                  VEXO_CKSUM_ERR_MISMATCH);
    }
}

TEST_F(CksumCheckDirTest, LinkInsideTheDirectoryVerifiesWithLinkValues) {
    EXPECT_EQ(Check([](const std::string& dir) {
                  // The counterpart of the refused link to the outside: the relative target
                  // resolves within the directory, so links as such are allowed.
                  if (!testbed::WriteWholeFile(dir + "/data", "payload") ||
                      ::symlink("data", (dir + "/ln").c_str()) != 0)
                      return 1;
                  // A link of 4 bytes ("data"): tool line "0 4", sample offset 2 is also the sum.
                  return WriteList(dir, "0 4 ln 6 2\n" + hwtest::ChecksumLine(dir, "data"));
              }),
              0);
}

TEST_F(CksumCheckDirTest, LeavingTheDirectoryIsLogged) {
    EXPECT_EQ(Check([](const std::string& dir) {
                  std::string name = "out-" + dir.substr(dir.rfind('/') + 1);
                  if (!testbed::WriteWholeFile(dir + "/../" + name, "x")) return 1;
                  return WriteList(dir, hwtest::ChecksumLine(dir, "../" + name));
              }),
              VEXO_CKSUM_ERR_MISMATCH);
    EXPECT_TRUE(
        hwtest::HasLogAroundLine(*app_, "cksum:", " Realpath is not compatible with input path"));
}

TEST_F(CksumCheckDirTest, UnresolvableNameIsLoggedWithTheErrorSlot) {
    EXPECT_EQ(Check([](const std::string& dir) { return WriteList(dir, "1 1 nothere 1 0\n"); }),
              VEXO_CKSUM_ERR_MISMATCH);
    // The search text stops before the source line number in the message, so moving code in
    // cksum.cpp does not break the test.
    bool found = false;
    for (const auto& l : app_->Logs())
        found = found ||
                (l.text.starts_with("cksum:") &&
                 l.text.find(" Failed to get realpath[0x2700 cksum.cpp:") != std::string::npos);
    EXPECT_TRUE(found);
}

TEST_F(CksumCheckDirTest, SampleOffsetBelowZeroIsItsOwnCode) {
    EXPECT_EQ(Check([](const std::string& dir) {
                  Release rel;
                  if (int step = MakeRelease(dir, rel)) return step;
                  // The first line is a.bin with a size of 4096, so the stored 0 becomes offset
                  // -4096. The check reports this with the sampler's own code and not as a general
                  // mismatch.
                  auto w = Words(rel.lines[0]);
                  w[3] = "0";  // offset + size = 0: the offset is minus the size
                  return WriteList(dir, Join(w));
              }),
              VEXO_CKSUM_ERR_NEG_OFFSET);
}

TEST_F(CksumCheckDirTest, ToolFailureIsItsOwnCode) {
    const std::string dir = dir_;
    testbed::RunResult prep = app_->RunBody([&] {
        Release rel;
        if (::mkdir(dir.c_str(), 0755) != 0) return 1;
        if (int step = MakeRelease(dir, rel)) return 10 + step;
        return WriteList(dir, rel.All());
    });
    ASSERT_EQ(prep.exitCode(), 0) << prep.err;
    // The failure is forced only after the release is laid out. Check then runs with an empty
    // preparation in the same directory.
    app_->SetStandinExit("cksum", 1);
    EXPECT_EQ(Check([](const std::string&) { return 0; }), VEXO_CKSUM_ERR_TOOL);
    // The tool was asked in the appliance's form, with the path inside the directory.
    auto calls = app_->StandinCalls("cksum");
    ASSERT_FALSE(calls.empty());
    // a.bin is on the first line of the list, so finding it in the last call also shows that the
    // check stops at the first tool failure.
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"-o", "3", dir + "/a.bin"}));
}

TEST_F(CksumCheckDirTest, StandInRefusesOtherArguments) {
    testbed::RunResult r = app_->Run({"/usr/bin/cksum", "/usr/bin/cksum"});
    EXPECT_NE(r.exitCode(), 0);
    // The same tool succeeds when given the options the verifier uses, so the refusal above is due
    // to the arguments. Its output has three fields, with the path last.
    r = app_->Run({"/usr/bin/cksum", "-o", "3", "/usr/lib/testbed/cksum.real"});
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    auto w = Words(r.out);
    ASSERT_EQ(w.size(), 3u) << r.out;
    EXPECT_EQ(w[2], "/usr/lib/testbed/cksum.real");
}

// Device nodes are only reachable inside the appliance.
TEST_F(CksumCheckDirTest, DeviceNodesGetFixedSampleValues) {
    testbed::RunResult r = app_->RunBody([] {
        Sample chr = SampleOf("/dev/null", -1);
        // The entry 99 has no effect on the block device: the offset is 0, as it is for the
        // character device with a random entry.
        Sample blk = SampleOf("/dev/vexoboot1", 99);
        std::printf("%d %ld %ld %ld %d %ld %ld %ld", chr.rc, chr.offset, chr.sum, chr.size, blk.rc,
                    blk.offset, blk.sum, blk.size);
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "0 0 130 1814 0 0 117 2552");
}

}  // namespace
