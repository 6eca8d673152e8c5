/*
 * Runs upper-casing, sort keys and case-insensitive comparison over fixed inputs and writes the
 * results as plain text lines. Three sections are appended to one string: the string table with
 * its pairwise order, the invalid inputs with their error codes, and digests over the code points.
 * Failures are written down like any other result and do not stop the run. Lines are numbered by
 * position in the tables, so two reports can be compared only if both were built from the same
 * tables in the same order.
 */
#include "unicode_probe.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/errslot.h"
#include "core/str.h"

namespace vexo::test {
namespace {

// Scripts and cases where upper-casing or collation goes beyond one-to-one ASCII rules.
constexpr const char* kStrings[] = {
    "",
    "abc",
    "ABC",
    "Straße",
    "STRASSE",
    "ẞ",
    "ǅungla ǆ",
    "ﬁle ﬀ ﬃ",
    "İstanbul ıi",
    "ΣΊΣΥΦΟΣ",
    "σίσυφος",
    "ὈΔΥΣΣΕΎΣ ᾳ ᾼ ΐ",
    "Ärger",
    "ärger",
    "arger",
    "Ærøskøbing",
    "e\u0301",  // e and a combining acute accent: the same text as the next one
    "é",
    "Москва ёлка",
    "МОСКВА ЁЛКА",
    "Ղարաբաղ ﬓ և",
    "ქართული",
    "ᲥᲐᲠᲗᲣᲚᲘ",
    "ꭰꭱꭲ Ꭰ",
    "עברית",
    "العربية ١٢٣",
    "हिन्दी ०१२",
    "ภาษาไทย เก",
    "한국어 한글",
    "\u1100\u1161\u11a8",  // the conjoining jamo of the syllable U+AC01
    "\uac01",
    "日本語 ひらがな カタカナ ｶﾀｶﾅ",
    "中文 汉字 漢字",
    "Ｆｕｌｌｗｉｄｔｈ １２３",
    "ⓐⓑⓒ ⅰⅱⅲ",
    "𝐀𝐁𝐂 𝒶",
    "𐐨𐐩𐐪 𐐀",
    "𞤢𞤣 𞤀",
    "ሰላም",
    "😀 🇩🇪 ⌘",
    "x\u00ady",  // a soft hyphen, ignored by the collator
    "tab\there",
    "10",
    "9",
    "a-b",
    "a b",
    "ab",
};

// Invalid UTF-8: a lone continuation byte, a truncated sequence, an overlong encoding, an encoded
// surrogate, a code point past U+10FFFF.
constexpr const char* kInvalid[] = {"\x80", "ab\xe2\x82", "\xc0\xaf", "\xed\xa0\x80",
                                    "\xf4\x90\x80\x80"};

// Code points in blocks of this many get one digest.
constexpr char32_t kBlock = 0x1000;

// Reading the bytes as unsigned char matters: a negative char would be widened and print as
// ffffffe2 in place of e2, and the three-byte buffer would cut that to "ff".
std::string Hex(std::string_view bytes) {
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// Six characters are four hex digits, the dot and the NUL. The dot keeps the units apart: "É"
// gives "00c9.".
std::string Hex16(std::u16string_view units) {
    std::string out;
    char buf[6];
    for (char16_t u : units) {
        std::snprintf(buf, sizeof buf, "%04x.", static_cast<unsigned>(u));
        out += buf;
    }
    return out;
}

void Line(std::string& out, const std::string& text) {
    out += text;
    out += '\n';
}

// Encodes one code point, with the length chosen by its range: U+00E9 gives c3 a9, U+1F600 gives
// f0 9f 98 80. There is no check for surrogates or for values past U+10FFFF, so the caller has to
// keep those out.
std::string Utf8(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xc0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xe0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        s += static_cast<char>(0xf0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return s;
}

// The state carries over from one Add to the next, so the order of the calls is part of the
// result. The multiplication wraps at 64 bits, which is well defined for an unsigned type.
struct Digest {
    uint64_t h = 14695981039346656037ull;  // FNV-1a, 64 bits
    void Add(const void* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            h ^= static_cast<const unsigned char*>(data)[i];
            h *= 1099511628211ull;
        }
    }
};

void StringTable(std::string& out) {
    // Collects the upper-cased form of each string, at the same index as in kStrings. The pairwise
    // pass needs all of them, so it can only start when the first loop is done.
    std::vector<std::u16string> upper;
    for (size_t i = 0; i < std::size(kStrings); ++i) {
        const char* s = kStrings[i];
        char buf[256];
        int len = VLIBCUnicodeUtf8StrUpper(s, buf, sizeof buf);
        std::u16string wide;
        std::string key;
        auto st = vexo::unicode::UpperUtf16(s, wide);
        // If upper-casing fails, its status is passed on as the key's status and the key stays
        // empty.
        auto sk = st == vexo::unicode::Status::kOk ? vexo::unicode::SortKeyUpper(wide, key) : st;
        // A negative length means the call failed, so the buffer's content is not read then.
        Line(out, "string " + std::to_string(i) + " upper " + std::to_string(len) + " " +
                      Hex(len >= 0 ? std::string_view(buf) : std::string_view()) + " utf16 " +
                      Hex16(wide) + " key " + std::to_string(static_cast<int>(sk)) + " " +
                      Hex(key));
        // Moving the string out must come after the line above, which still prints it.
        upper.push_back(std::move(wide));
    }
    for (size_t i = 0; i < std::size(kStrings); ++i) {
        std::string row;
        for (size_t j = 0; j < std::size(kStrings); ++j) {
            int cmp = VLIBCUnicodeUtf8StrCaseCmp(kStrings[i], kStrings[j]);
            int coll = vexo::unicode::CollateUpper(upper[i], upper[j]);
            // Each pair adds two characters, first the comparison of the UTF-8 strings, then the
            // collation of the stored upper-case forms, so a disagreement shows up side by side.
            // '!' marks a negative result other than -1, such as the -2 that the UTF-8 comparison
            // gives on an error.
            row += cmp < 0 ? (cmp == -1 ? '<' : '!') : (cmp == 0 ? '=' : '>');
            row += coll < 0 ? (coll == -1 ? '<' : '!') : (coll == 0 ? '=' : '>');
        }
        Line(out, "order " + std::to_string(i) + " " + row);
    }
}

void InvalidInput(std::string& out) {
    for (size_t i = 0; i < std::size(kInvalid); ++i) {
        char buf[32];
        VLIBCErrSet(0, "", 0);
        int upper = VLIBCUnicodeUtf8StrUpper(kInvalid[i], buf, sizeof buf);
        uint32_t upperErr = VLIBCErrGet();
        // Cleared again, so that the second code belongs to the comparison and is not left over
        // from upper-casing.
        VLIBCErrSet(0, "", 0);
        int cmp = VLIBCUnicodeUtf8StrCaseCmp("a", kInvalid[i]);
        uint32_t cmpErr = VLIBCErrGet();
        Line(out, "invalid " + std::to_string(i) + " upper " + std::to_string(upper) + " err " +
                      std::to_string(upperErr) + " cmp " + std::to_string(cmp) + " err " +
                      std::to_string(cmpErr));
    }
}

// Every code point but the surrogates, alone: its upper-cased form and the sort key of that.
void CodePoints(std::string& out) {
    // Both strings live outside the loops so that their storage can be reused over more than a
    // million code points.
    std::u16string wide;
    std::string key;
    // 0x110000 / 0x1000 makes 272 blocks, one line each. A difference in the data is thereby
    // narrowed down to 4096 code points.
    for (char32_t block = 0; block < 0x110000; block += kBlock) {
        Digest d;
        for (char32_t cp = block; cp < block + kBlock; ++cp) {
            // Surrogates have no valid UTF-8 form. They fill the upper half of the block at
            // 0xd000, whose digest therefore covers 0xd000 to 0xd7ff only.
            if (cp >= 0xd800 && cp < 0xe000) continue;
            auto st = vexo::unicode::UpperUtf16(Utf8(cp), wide);
            if (st == vexo::unicode::Status::kOk) st = vexo::unicode::SortKeyUpper(wide, key);
            int code = static_cast<int>(st);
            // The status is hashed too, so a code point that starts to fail changes the digest.
            // Integers and UTF-16 units go in as they lie in memory, so digests are comparable
            // only between machines of the same byte order.
            d.Add(&code, sizeof code);
            d.Add(wide.data(), wide.size() * sizeof(char16_t));
            d.Add(key.data(), key.size());
        }
        char line[64];
        std::snprintf(line, sizeof line, "block %06x %016llx", static_cast<unsigned>(block),
                      static_cast<unsigned long long>(d.h));
        Line(out, line);
    }
}

}  // namespace

std::string UnicodeProbeReport() {
    std::string out;
    StringTable(out);
    InvalidInput(out);
    CodePoints(out);
    return out;
}

}  // namespace vexo::test
