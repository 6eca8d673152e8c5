/*
 * Pins down the string helpers of core/str.h with GoogleTest: trimming, splitting into lists,
 * splitting key=value pairs, replacing and lowercasing. Checks go by the return value, the
 * resulting bytes and, for a number of refused calls, the code left in the error slot. Helpers
 * with a destination argument work in place when it is null, and several tests run both forms.
 * Calls inside one test often build on each other, since a list gathers pieces and a buffer
 * carries the previous result, so reordering them changes the expected values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errslot.h"
#include "core/str.h"

namespace {
// A namespace of its own: the test files of a program compile as one unit.
namespace str_test {

using vexo::SzList;

// Empties the error slot before a call that must fail, so that a code read afterwards cannot be
// left over from an earlier failure.
void ClearErr() {
    VLIBCErrSet(0, "", 0);
}

// Copies the pieces into strings so that a whole list compares by content and order in one check,
// not by pointer.
std::vector<std::string> Items(const VLIBSZLIST* pList) {
    std::vector<std::string> out;
    for (int i = 0; i < pList->nItem; ++i) out.emplace_back(pList->pszItem[i]);
    return out;
}

struct TrimCase {
    const char* in;
    const char* out;
};

TEST(StrTrimSpace, TrimsBlanksThenOnePairOfQuotes) {
    const TrimCase cases[] = {
        {" \"ab\"\n", "ab"},
        {"\"\"", ""},
        {"\"", "\""},
        {"", ""},
        {" \t\r\n", ""},
        {"  plain text\t", "plain text"},
        {"\"a\"b\"", "a\"b"},            // only the enclosing pair goes
        {"\"\"x\"\"", "\"x\""},          // one pair only
        {"\"open", "\"open"},            // unbalanced quote stays
        {"a\\=b", "a\\=b"},              // nothing is unescaped
        {"\v x \v", "\v x \v"},          // only the four blanks count
        {" \" padded \" ", " padded "},  // blanks inside the quotes stay
    };
    for (const TrimCase& c : cases) {
        // The literal must not be written to, so the in-place form gets a writable copy.
        std::string buf = c.in;
        EXPECT_EQ(VLIBCStrTrimSpace(buf.data(), nullptr), static_cast<int>(std::strlen(c.out)))
            << c.in;
        // Compares up to the NUL: trimming in place shortens the text but not the size the
        // std::string remembers, so comparing buf itself would fail.
        EXPECT_STREQ(buf.c_str(), c.out) << c.in;

        // Restores the full input, because the first call has already trimmed buf.
        buf = c.in;
        char dst[64];
        EXPECT_EQ(VLIBCStrTrimSpace(buf.data(), dst), static_cast<int>(std::strlen(c.out)));
        EXPECT_STREQ(dst, c.out);
        EXPECT_EQ(buf, c.in);  // the source is left alone
    }
}

TEST(StrTrimSpace, RefusesADestinationInsideTheSource) {
    char buf[] = "  abc  ";
    ClearErr();
    // One byte into the source is an overlap and is refused before anything is written; the same
    // address as the source, further down, counts as trimming in place and gives 3.
    EXPECT_EQ(VLIBCStrTrimSpace(buf, buf + 1), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_STREQ(buf, "  abc  ");
    EXPECT_EQ(VLIBCStrTrimSpace(nullptr, buf), -1);
    EXPECT_EQ(VLIBCStrTrimSpace(buf, buf), 3);
    EXPECT_STREQ(buf, "abc");
}

TEST(StrTrim, UsesTheCallersCharactersAndNoQuoteRule) {
    // A null set stands for the blanks, and the quotes then stay: 5 characters become the 4 of
    // "ab" with its quotes. An empty set is not the same as null and trims nothing.
    const struct {
        const char* in;
        const char* chars;
        const char* out;
    } cases[] = {
        {"xxabcxyx", "xy", "abc"},
        {" \"ab\" ", nullptr, "\"ab\""},
        {"--", "-", ""},
        {" a ", "", " a "},
    };
    for (const auto& c : cases) {
        std::string buf = c.in;
        EXPECT_EQ(VLIBCStrTrim(buf.data(), nullptr, c.chars), static_cast<int>(std::strlen(c.out)));
        EXPECT_STREQ(buf.c_str(), c.out) << c.in;
    }
}

// Four separators cut the text into five pieces, three of them empty: StrSep returns 5 and StrTok
// 2.
TEST(StrTok, KeepsOnlyNonEmptyPiecesWhileSepKeepsEmptyOnes) {
    SzList tok(VLIBCSzListAlloc(0));
    EXPECT_EQ(VLIBCStrTok(",a,,b,", ",", tok.addr()), 2);
    EXPECT_EQ(Items(tok.get()), (std::vector<std::string>{"a", "b"}));

    SzList sep(VLIBCSzListAlloc(0));
    EXPECT_EQ(VLIBCStrSep(",a,,b,", ",", sep.addr()), 5);
    EXPECT_EQ(Items(sep.get()), (std::vector<std::string>{"", "a", "", "b", ""}));

    SzList multi(VLIBCSzListAlloc(0));
    // Each character of the separator string separates by itself, so the blank and the tab both
    // cut.
    EXPECT_EQ(VLIBCStrTok("a b\tc", " \t", multi.addr()), 3);
    // The return value counts the pieces of this call alone, while the list keeps growing: 3, then
    // 1, then 0, for four entries in total.
    EXPECT_EQ(VLIBCStrSep("", ",", multi.addr()), 1);  // one empty piece
    EXPECT_EQ(VLIBCStrTok("", ",", multi.addr()), 0);
    EXPECT_EQ(Items(multi.get()), (std::vector<std::string>{"a", "b", "c", ""}));
}

TEST(StrTok, AppendsToTheListInItsOrderAndGrowsIt) {
    SzList sorted(VLIBCSzListAlloc(0));
    ASSERT_EQ(VLIBCSzListSort(sorted.get(), VLIBSZLIST_SORT_BYTE), 0);
    std::string text;
    // Pieces arrive from 99 down to 0, so "piece0" can come first only through the list's own
    // sorting. The closing ":" adds no 101st piece, as StrTok drops empty ones.
    for (int i = 99; i >= 0; --i) text += "piece" + std::to_string(i) + ":";
    EXPECT_EQ(VLIBCStrTok(text.c_str(), ":", sorted.addr()), 100);
    EXPECT_STREQ(VLIBCSzListGet(sorted.get(), 0), "piece0");
    EXPECT_STREQ(VLIBCSzListGet(sorted.get(), 99), "piece99");
}

TEST(StrTok, RefusesMissingArguments) {
    SzList list(VLIBCSzListAlloc(0));
    // A valid address that holds no list is a different case from a null address; both are
    // refused.
    VLIBSZLIST* none = nullptr;
    ClearErr();
    EXPECT_EQ(VLIBCStrTok(nullptr, ",", list.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCStrSep("a", nullptr, list.addr()), -1);
    EXPECT_EQ(VLIBCStrSep("a", ",", &none), -1);
    EXPECT_EQ(VLIBCStrTok("a", ",", nullptr), -1);
    EXPECT_EQ(list->nItem, 0);
}

// Trimming follows the split and takes blanks first, then quotes, on each side. An empty value is
// accepted, as "k=" shows, and later equals signs belong to the value.
TEST(StrSepPair, SplitsAtTheFirstEqualsSignAndTrimsBothSides) {
    const struct {
        const char* in;
        const char* key;
        const char* value;
    } cases[] = {
        {"key=value", "key", "value"},
        {"  key = \"quoted value\" \n", "key", "quoted value"},
        {"k=", "k", ""},
        {"a=b=c", "a", "b=c"},
        {"\"k\"=v", "k", "v"},
    };
    for (const auto& c : cases) {
        SzList list(VLIBCSzListAlloc(0));
        // Success is 0 here, not the number of strings added, which is two.
        EXPECT_EQ(VLIBCStrSepPair(c.in, list.addr()), 0) << c.in;
        EXPECT_EQ(Items(list.get()), (std::vector<std::string>{c.key, c.value})) << c.in;
    }
}

TEST(StrSepPair, RefusesAnEmptyKeyOrAMissingEqualsSign) {
    // The third input has a key of two quotes, which becomes empty only after trimming, so the
    // test for an empty key has to come after it.
    for (const char* in : {"=x", "  = x", "\"\"=x", "no equals sign", ""}) {
        SzList list(VLIBCSzListAlloc(0));
        ClearErr();
        EXPECT_EQ(VLIBCStrSepPair(in, list.addr()), -1) << in;
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS) << in;
        // A refused pair must leave the list as it was, with no key or value half added.
        EXPECT_EQ(list->nItem, 0) << in;
    }
}

TEST(StrTokNonEmpty, SkipsEmptyPieces) {
    char text[] = ",,a,b,,c,";
    char* cursor = text;
    std::vector<std::string> pieces;
    while (char* piece = VLIBCStrTokNonEmpty(&cursor, ",")) pieces.emplace_back(piece);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "c"}));
    // At the end of the text a further call gives null again, so the loop above may be followed by
    // another call.
    EXPECT_EQ(VLIBCStrTokNonEmpty(&cursor, ","), nullptr);

    char blanks[] = ",,,";
    cursor = blanks;
    EXPECT_EQ(VLIBCStrTokNonEmpty(&cursor, ","), nullptr);
}

TEST(StrReplace, ReplacesOnlyTheFirstOccurrence) {
    char buf[32] = "one two one";
    EXPECT_EQ(VLIBCStrReplace(buf, "one", "three", nullptr, sizeof buf), 1);
    EXPECT_STREQ(buf, "three two one");

    char src[] = "a-b-c";
    char dst[16] = "untouched";
    // An empty replacement deletes the match, and only the first "-" goes.
    EXPECT_EQ(VLIBCStrReplace(src, "-", "", dst, sizeof dst), 1);
    EXPECT_STREQ(dst, "ab-c");
    EXPECT_STREQ(src, "a-b-c");

    EXPECT_EQ(VLIBCStrReplace(src, "x", "y", dst, sizeof dst), 0);
    EXPECT_STREQ(dst, "ab-c");  // not written
}

TEST(StrReplace, TheResultAndItsNulMustFitTheLimit) {
    char buf[16] = "abc";
    EXPECT_EQ(VLIBCStrReplace(buf, "b", "XYZ", nullptr, 6), 1);  // 5 bytes + NUL
    EXPECT_STREQ(buf, "aXYZc");
    ClearErr();
    // The result "aX12Zc" needs 6 bytes and a NUL, 7 in all. The limit of 6 decides, not the 16
    // bytes the array really has, and the text stays unchanged.
    EXPECT_EQ(VLIBCStrReplace(buf, "Y", "12", nullptr, 6), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(buf, "aXYZc");
    ClearErr();
    EXPECT_EQ(VLIBCStrReplace(nullptr, "a", "b", nullptr, 8), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
}

TEST(StrReplace, ReplacementMayComeFromTheStringItself) {
    char buf[32] = "head:tail";
    // The replacement points into the buffer being rewritten, so its bytes must still be intact
    // when they are copied to the front.
    EXPECT_EQ(VLIBCStrReplace(buf, "head", buf + 5, nullptr, sizeof buf), 1);
    EXPECT_STREQ(buf, "tail:tail");
}

TEST(StrCaseLower, LowersOnlyAsciiLetters) {
    char buf[] = "MiXeD-Case_123 \xc3\x89";  // the UTF-8 bytes of a capital E acute stay
    // With a null destination the limit is not applied: 0 is accepted and the source pointer comes
    // back.
    EXPECT_EQ(VLIBCStrCaseLower(buf, nullptr, 0), buf);
    EXPECT_STREQ(buf, "mixed-case_123 \xc3\x89");

    char src[] = "ABC";
    // Exactly three letters and the NUL; the same call with a limit of 3 is refused below.
    char dst[4];
    EXPECT_EQ(VLIBCStrCaseLower(src, dst, sizeof dst), dst);
    EXPECT_STREQ(dst, "abc");
    EXPECT_STREQ(src, "ABC");

    ClearErr();
    EXPECT_EQ(VLIBCStrCaseLower(src, dst, 3), nullptr);
    EXPECT_EQ(VLIBCErrGet(), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(VLIBCStrCaseLower(nullptr, dst, 4), nullptr);
}

}  // namespace str_test
}  // namespace
