/*
 * Checks upper-casing in UTF-8 and UTF-16, case-insensitive comparison and the shared collator
 * through their public functions. Most tests run a small table of inputs and compare both the
 * returned number and the text left in the buffer. Failures show up as a negative result plus a
 * code in the error slot, which is cleared first so that an earlier failure cannot satisfy the
 * check.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/errslot.h"
#include "core/str.h"

namespace {
// A namespace of its own: the test files of a program compile as one unit.
namespace unicode_test {

void ClearErr() {
    VLIBCErrSet(0, "", 0);
}

// The result is a length in bytes without the NUL, and it can differ from the source's: "ŉ" has
// two bytes, "ʼN" three.
TEST(Utf8Upper, MapsWithTheUnicodeRules) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"hello, world 42", "HELLO, WORLD 42"},
        {"straße", "STRASSE"},
        {"éàü", "ÉÀÜ"},
        {"ǆ", "Ǆ"},
        {"\u0390", "\u0399\u0308\u0301"},  // one code point becomes three
        {"ŉ", "ʼN"},
        {"ı", "I"},  // dotless i shrinks to one byte
    };
    for (const auto& c : cases) {
        char buf[64];
        EXPECT_EQ(VLIBCUnicodeUtf8StrUpper(c.in, buf, sizeof buf),
                  static_cast<int>(std::strlen(c.out)))
            << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
        // A null buffer of size 0 only measures, and must report the same length as the real
        // conversion.
        EXPECT_EQ(VLIBCUnicodeUtf8StrUpper(c.in, nullptr, 0), static_cast<int>(std::strlen(c.out)));
    }
}

TEST(Utf8Upper, AResultThatDoesNotFitLeavesAnEmptyStringAndTheFullLength) {
    // "ŉ" takes two bytes, its upper case "ʼN" three.
    char buf[3] = {'x', 'x', 'x'};
    // Three bytes of text need a fourth for the NUL. The call still returns 3, so a caller detects
    // the shortfall by a result not below its buffer size.
    EXPECT_EQ(VLIBCUnicodeUtf8StrUpper("ŉ", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "");
    char fits[4];
    EXPECT_EQ(VLIBCUnicodeUtf8StrUpper("ŉ", fits, sizeof fits), 3);
    EXPECT_STREQ(fits, "ʼN");

    char ascii[5];
    EXPECT_EQ(VLIBCUnicodeUtf8StrUpper("abcde", ascii, sizeof ascii), 5);
    EXPECT_STREQ(ascii, "");

    // With size 0 nothing may be written, not even a NUL, so the "q" survives.
    char untouched[2] = {'q', '\0'};
    EXPECT_EQ(VLIBCUnicodeUtf8StrUpper("abc", untouched, 0), 3);
    EXPECT_STREQ(untouched, "q");
}

TEST(Utf8Upper, EmptySourceGivesAnEmptyString) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(VLIBCUnicodeUtf8StrUpper("", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

TEST(Utf8Upper, InvalidUtf8AndBadArgumentsFail) {
    char buf[16];
    // The inputs are an impossible byte, a sequence cut short, an overlong form and an encoded
    // surrogate.
    for (const char* bad : {"\xff", "abc\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {
        ClearErr();
        EXPECT_EQ(VLIBCUnicodeUtf8StrUpper(bad, buf, sizeof buf), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_UNICODE);
    }
    ClearErr();
    EXPECT_EQ(VLIBCUnicodeUtf8StrUpper(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCUnicodeUtf8StrUpper("a", buf, -1), -1);
    // A null buffer is accepted only together with size 0.
    EXPECT_EQ(VLIBCUnicodeUtf8StrUpper("a", nullptr, 4), -1);
}

TEST(Utf16Upper, GrowsTheCallersBufferWhenTheResultIsLonger) {
    // The buffer must come from malloc, because the call may replace it and the test releases
    // whatever is left with free.
    auto* buf = static_cast<VLIBC_UCHAR*>(std::malloc(2 * sizeof(VLIBC_UCHAR)));
    ASSERT_NE(buf, nullptr);
    int len = VLIBCUnicodeUtf16StrUpper(u"straße", &buf, 2);
    // "STRASSE" needs 7 units and a NUL, so the buffer of 2 has to grow.
    EXPECT_EQ(len, 7);
    EXPECT_EQ(std::u16string(buf), u"STRASSE");
    // A buffer that holds the text but not its NUL grows as well.
    int again = VLIBCUnicodeUtf16StrUpper(u"abcdefgh", &buf, 8);
    EXPECT_EQ(again, 8);
    EXPECT_EQ(std::u16string(buf), u"ABCDEFGH");
    std::free(buf);

    // Starting from a null pointer and size 0, the call allocates the buffer itself.
    VLIBC_UCHAR* fresh = nullptr;
    EXPECT_EQ(VLIBCUnicodeUtf16StrUpper(u"é", &fresh, 0), 1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(std::u16string(fresh), u"É");
    std::free(fresh);

    ClearErr();
    EXPECT_EQ(VLIBCUnicodeUtf16StrUpper(nullptr, &fresh, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
}

TEST(Utf8CaseCmp, IgnoresLetterCaseIncludingNonAsciiLetters) {
    const struct {
        const char* a;
        const char* b;
        int expect;
    } cases[] = {
        {"straße", "STRASSE", 0},
        {"é", "É", 0},
        {"Ærøskøbing", "ÆRØSKØBING", 0},
        {"ΣΊΣΥΦΟΣ", "σίσυφος", 0},
        {"abc", "ABC", 0},
        {"", "", 0},
        {"abc", "ABD", -1},
        {"b", "A", 1},
        {"e", "é", -1},  // accents remain significant
        {"É", "f", -1},
        {"", "a", -1},
    };
    // Each pair is also compared the other way round, where the sign must flip and 0 must stay 0.
    for (const auto& c : cases) {
        EXPECT_EQ(VLIBCUnicodeUtf8StrCaseCmp(c.a, c.b), c.expect) << c.a << " / " << c.b;
        EXPECT_EQ(VLIBCUnicodeUtf8StrCaseCmp(c.b, c.a), -c.expect) << c.b << " / " << c.a;
    }
}

// -2 lies outside the normal results -1, 0 and 1, so a failure cannot be mistaken for "less than".
TEST(Utf8CaseCmp, ErrorsGiveMinusTwo) {
    ClearErr();
    EXPECT_EQ(VLIBCUnicodeUtf8StrCaseCmp("ok", "bad\xff"), -2);
    EXPECT_EQ(VLIBCErrGet(), ERR_UNICODE);
    ClearErr();
    EXPECT_EQ(VLIBCUnicodeUtf8StrCaseCmp("\xc3", "ok"), -2);
    EXPECT_EQ(VLIBCErrGet(), ERR_UNICODE);
    ClearErr();
    EXPECT_EQ(VLIBCUnicodeUtf8StrCaseCmp(nullptr, "ok"), -2);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCUnicodeUtf8StrCaseCmp("ok", nullptr), -2);
}

// Eight threads may ask for the collator at the same moment and must all get the same pointer.
TEST(Collator, IsOpenedOnceAndShared) {
    std::vector<void*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own element, so no lock is needed.
        threads.emplace_back([&seen, i] {
            seen[i] = VLIBCUnicodeOpenCollator();
            EXPECT_EQ(VLIBCUnicodeUtf8StrCaseCmp("Å", "å"), 0);
        });
    }
    // All threads must have finished before their elements are read.
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (void* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(VLIBCUnicodeOpenCollator(), seen[0]);
}

}  // namespace unicode_test
}  // namespace
