// report.html: one self-contained page. Styles and the progress timelines (SVG) are inline, the
// page has no script, and its Content-Security-Policy lets it load nothing from anywhere.
//
// Every text of the report is escaped, except the verdict of the pre-check: its texts are HTML
// meant for the upgrade service's page, so they are shown as that page would show them, cut down
// to a small list of formatting tags without any attribute.
#include "report.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace rehearse {

namespace {

// ---- text helpers -------------------------------------------------------------------------

std::string Esc(std::string_view s) {
    // Replaces both kinds of quote as well, so the result can stand in element content and in
    // quoted attribute values alike, which the page builders below rely on for data-step and the
    // like. Apply it once per text: a second pass would turn &lt; into &amp;lt;.
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\0':
                out += "\xEF\xBF\xBD";
                break;  // U+FFFD, as a parser would make it
            default:
                out += c;
        }
    }
    return out;
}

std::string Fixed(double v, int decimals) {
    char buf[64];
    // A value that is not finite prints as 0, which keeps words such as "nan" out of SVG
    // coordinates, where they would not be numbers.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, std::isfinite(v) ? v : 0.0);
    return buf;
}

// Short times get the finer form: 2.5 gives "2.50 s", 12.34 gives "12.3 s".
std::string Seconds(double v) {
    return Fixed(v, v < 10 ? 2 : 1) + " s";
}

bool IsAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiAlnum(char c) {
    return IsAsciiAlpha(c) || (c >= '0' && c <= '9');
}
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A command line as one would type it: arguments with blanks or quotes in single quotes.
std::string CommandLine(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) {
        if (!out.empty()) out += ' ';
        // An empty argument counts as not plain and comes out as two single quotes; left bare it
        // would vanish from the line.
        bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\$`*?;&|<>()") == std::string::npos;
        if (plain) {
            out += a;
            continue;
        }
        out += '\'';
        for (char c : a) {
            // Inside single quotes a shell takes no escape, so a quote in the argument closes the
            // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
            if (c == '\'')
                out += "'\\''";
            else
                out += c;
        }
        out += '\'';
    }
    return out;
}

// ---- the verdict --------------------------------------------------------------------------

// Trimming of a key-value file: blanks around, then one pair of double quotes.
std::string_view TrimKv(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r\n";
    std::size_t b = s.find_first_not_of(kBlank);
    if (b == std::string_view::npos) return {};
    s = s.substr(b, s.find_last_not_of(kBlank) - b + 1);
    // Needs two characters so that a lone quote is not taken for both ends. Blanks inside the
    // quotes survive, since the trimming is done before and not repeated after the quotes are
    // gone.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// The pairs of a key-value file ("/tmp/customized_reason"); the first line of a key counts.
std::map<std::string, std::string> ParsePairs(std::string_view text) {
    std::map<std::string, std::string> pairs;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[')
            continue;
        // Splits at the first equals sign only, so a value may hold more of them, as HTML
        // attributes do. A line without one is skipped.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // emplace leaves an existing key alone, and this is what makes the first line of a key
        // win; operator[] with an assignment would let the last one win.
        pairs.emplace(std::string(TrimKv(line.substr(0, eq))),
                      std::string(TrimKv(line.substr(eq + 1))));
    }
    return pairs;
}

// Formatting tags kept from the verdict's HTML (without any attribute), with what they become.
const std::map<std::string, std::string, std::less<>>& KeptTags() {
    // The second name is what gets written: without its attributes a link becomes underlined text,
    // font and big become bare spans, and h1 to h3 shrink to h4, below the levels the page uses
    // for its own headings. Each second name must make sense without attributes and take an end
    // tag, unless IsVoid names it.
    static const std::map<std::string, std::string, std::less<>> tags = {
        {"a", "u"},           {"b", "b"},        {"big", "span"},    {"blockquote", "blockquote"},
        {"br", "br"},         {"center", "div"}, {"code", "code"},   {"dd", "dd"},
        {"div", "div"},       {"dl", "dl"},      {"dt", "dt"},       {"em", "em"},
        {"font", "span"},     {"h1", "h4"},      {"h2", "h4"},       {"h3", "h4"},
        {"h4", "h4"},         {"h5", "h5"},      {"h6", "h6"},       {"hr", "hr"},
        {"i", "i"},           {"li", "li"},      {"ol", "ol"},       {"p", "p"},
        {"pre", "pre"},       {"s", "s"},        {"small", "small"}, {"span", "span"},
        {"strong", "strong"}, {"sub", "sub"},    {"sup", "sup"},     {"u", "u"},
        {"ul", "ul"},
    };
    return tags;
}

// Takes the tag as written. A void tag added to KeptTags must be added here too, or Sanitize would
// write an end tag for it.
bool IsVoid(std::string_view tag) {
    return tag == "br" || tag == "hr";
}

// Elements whose content is not text to show either: dropped whole.
bool DropsContent(std::string_view tag) {
    // Consulted for start tags only, before KeptTags: dropping just the tags of a script or style
    // would leave its source standing as visible text.
    static const std::set<std::string, std::less<>> tags = {
        "script", "style",    "iframe",   "object", "embed", "template", "noscript",
        "title",  "textarea", "svg",      "math",   "xmp",   "noembed",  "noframes",
        "select", "head",     "frameset", "applet", "audio", "video",    "canvas"};
    return tags.count(tag) != 0;
}

// The verdict's HTML made harmless: kept tags lose every attribute and are balanced, other tags
// are dropped (with their content for scripts, styles, frames and the like), comments go, and a
// stray "<", ">" or "&" becomes text. What comes out cannot load, run or leave its container.
std::string Sanitize(std::string_view in) {
    std::string out;
    // Holds the mapped names of KeptTags, not those read from the input, and its order is the
    // nesting order: the back is the innermost. br and hr do not enter it.
    std::vector<std::string> open;  // tags written and not yet closed, as written
    std::size_t i = 0;
    // Advances p past the name and returns it in lower case, so Script and script compare equal.
    // The result is empty when no letter or digit stands at p.
    auto readName = [&](std::size_t& p) {
        std::string name;
        while (p < in.size() && IsAsciiAlnum(in[p])) name += Lower(in[p++]);
        return name;
    };
    // Past the end of a tag from P (after its name): attributes with quoted values may hold ">".
    auto skipTag = [&](std::size_t p) {
        // Inside quotes only the same quote mark ends the value, so the ">" in title="a>b" does
        // not end the tag. An unfinished tag runs to the end of the text and is dropped with all
        // that follows.
        char quote = 0;
        for (; p < in.size(); ++p) {
            char c = in[p];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                return p + 1;
            }
        }
        return in.size();
    };
    while (i < in.size()) {
        char c = in[i];
        if (c == '<') {
            // Has to come before the test for "!" below, which would otherwise take a comment for
            // a declaration and stop at the first ">" inside it. A comment without an end swallows
            // the rest of the text.
            if (in.substr(i, 4) == "<!--") {
                std::size_t end = in.find("-->", i + 4);
                i = end == std::string_view::npos ? in.size() : end + 3;
                continue;
            }
            if (i + 1 < in.size() && (in[i + 1] == '!' || in[i + 1] == '?')) {
                i = skipTag(i + 2);  // declarations and processing instructions
                continue;
            }
            bool closing = i + 1 < in.size() && in[i + 1] == '/';
            std::size_t p = i + (closing ? 2 : 1);
            // No letter there means this is no tag: in "a < b" the sign is written as text and the
            // scan goes on with the next character. In "</ 3" only the "<" is replaced, and the
            // slash follows as plain text.
            if (p >= in.size() || !IsAsciiAlpha(in[p])) {
                out += "&lt;";
                ++i;
                continue;
            }
            std::string name = readName(p);
            // From here i stands behind the whole tag, attributes included. Nothing of the input
            // tag is copied: what gets written below is rebuilt from the name in KeptTags.
            i = skipTag(p);
            if (!closing && DropsContent(name)) {
                // Up to the matching end tag, or to the end of the text.
                std::size_t q = i;
                // Within a script, an end tag of b does not match, so the search moves on two
                // characters; the end tag of script does, and i ends up just behind it. Without a
                // match the rest of the text is dropped.
                for (;;) {
                    q = in.find("</", q);
                    if (q == std::string_view::npos) {
                        i = in.size();
                        break;
                    }
                    std::size_t r = q + 2;
                    if (readName(r) == name) {
                        i = skipTag(r);
                        break;
                    }
                    q += 2;
                }
                continue;
            }
            auto kept = KeptTags().find(name);
            // Only the tag goes; the text between an unknown start and end tag is kept and handled
            // as usual by the later rounds.
            if (kept == KeptTags().end()) continue;
            const std::string& tag = kept->second;
            if (!closing) {
                out += "<" + tag + ">";
                if (!IsVoid(tag)) open.push_back(tag);
            } else if (auto it = std::find(open.rbegin(), open.rend(), tag); it != open.rend()) {
                // Closes what was opened inside it too.
                std::size_t keep = static_cast<std::size_t>(open.rend() - it) - 1;
                // With b and i open and an end tag for b, open.rend() - it is 1 and keep is 0: i
                // is closed first, then b. A later end tag for i finds nothing open and is
                // dropped. As the stack holds mapped names, an end tag of h2 closes what h1
                // opened, both being h4.
                while (open.size() > keep) {
                    out += "</" + open.back() + ">";
                    open.pop_back();
                }
            }
            continue;
        }
        if (c == '&') {
            // A character reference stays; any other "&" is text.
            std::size_t p = i + 1;
            bool ok = false;
            if (p < in.size() && in[p] == '#') {
                ++p;
                bool hex = p < in.size() && (in[p] == 'x' || in[p] == 'X');
                if (hex) ++p;
                std::size_t digits = 0;
                while (p < in.size() && digits < 8 &&
                       (hex ? std::isxdigit(static_cast<unsigned char>(in[p])) != 0
                            : (in[p] >= '0' && in[p] <= '9'))) {
                    ++p;
                    ++digits;
                }
                ok = digits > 0 && p < in.size() && in[p] == ';';
            } else {
                // The name is not looked up: &copy; and &nosuch; are both kept as they are, while
                // "R&D 2" has a blank where the semicolon must be, so its "&" becomes &amp;.
                std::size_t letters = 0;
                while (p < in.size() && letters < 32 && IsAsciiAlnum(in[p])) {
                    ++p;
                    ++letters;
                }
                ok = letters > 0 && p < in.size() && in[p] == ';';
            }
            if (ok) {
                // Copies the reference with its semicolon; escaping its "&" would show the
                // reference itself in place of the character.
                out.append(in.substr(i, p + 1 - i));
                i = p + 1;
            } else {
                out += "&amp;";
                ++i;
            }
            continue;
        }
        // Quotes stay as they are, so the result belongs in element content, where Verdict puts
        // it, and not in an attribute value.
        if (c == '>')
            out += "&gt;";
        else if (c == '\0')
            out += "\xEF\xBF\xBD";
        else
            out += c;
        ++i;
    }
    // Tags still open are closed from the inside out; otherwise they would take in the page's own
    // markup that follows.
    while (!open.empty()) {
        out += "</" + open.back() + ">";
        open.pop_back();
    }
    return out;
}

// ---- the page -----------------------------------------------------------------------------

constexpr std::string_view kStyle = R"css(
:root{--ok:#1a7f37;--okbg:#dafbe1;--bad:#cf222e;--badbg:#ffebe9;--mute:#57606a;--line:#d0d7de;--warn:#9a6700}
*{box-sizing:border-box}
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",Helvetica,Arial,sans-serif;margin:0;color:#1f2328;background:#f6f8fa}
main{max-width:1240px;margin:0 auto;padding:16px 20px 40px}
h1{font-size:22px;margin:0 0 6px}h2{font-size:18px;margin:0 0 8px}h3{font-size:15px;margin:18px 0 6px}
a{color:#0969da}
table{border-collapse:collapse;width:100%;background:#fff;margin:4px 0 8px}
th,td{border:1px solid var(--line);padding:4px 8px;text-align:left;vertical-align:top}
th{background:#eef1f4;font-weight:600}
code,pre,.mono{font:12px/1.4 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
pre{white-space:pre-wrap;word-break:break-all;margin:0}
.muted{color:var(--mute)}.nowrap{white-space:nowrap}
.badge{display:inline-block;padding:1px 8px;border-radius:10px;font-weight:600;font-size:12px}
.yes,.held>.mark,.badge.held{color:var(--ok)}
.no,.failed>.mark,.badge.failed{color:var(--bad)}
.badge.held{background:var(--okbg)}.badge.failed{background:var(--badbg)}
header#overall{background:#fff;border:1px solid var(--line);border-left:10px solid var(--ok);padding:14px 18px;margin-bottom:16px}
header#overall.failed{border-left-color:var(--bad)}
header#overall .headline{font-size:18px;font-weight:700;margin:4px 0}
header#overall.held .headline{color:var(--ok)}header#overall.failed .headline{color:var(--bad)}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:2px 14px;margin:6px 0}
dl.facts dt{color:var(--mute)}dl.facts dd{margin:0}
#summary tr.held td.mark{background:var(--okbg);color:var(--ok);font-weight:700}
#summary tr.failed td.mark{background:var(--badbg);color:var(--bad);font-weight:700}
section.rehearsal{background:#fff;border:1px solid var(--line);border-top:6px solid var(--ok);padding:12px 18px;margin:18px 0}
section.rehearsal.failed{border-top-color:var(--bad)}
tr.nonzero td.exit{color:var(--warn);font-weight:600}tr.signal td.exit{color:var(--bad);font-weight:700}
tr.skipped{color:var(--mute)}
svg.timeline{display:block;width:100%;max-width:900px;height:auto;background:#fbfcfd;border:1px solid var(--line);margin:4px 0 10px}
svg.timeline text{font:11px system-ui,sans-serif;fill:#1f2328}
svg.timeline .axis{stroke:#8c959f;stroke-width:1}svg.timeline .grid{stroke:#eaeef2;stroke-width:1}
svg.timeline .bar{stroke:#0969da;stroke-width:6;stroke-linecap:round;opacity:.35}
svg.timeline .rec{fill:#0969da}svg.timeline .rec.error{fill:var(--bad)}
svg.timeline .end{stroke:var(--mute);stroke-dasharray:4 3}
svg.timeline text.error{fill:var(--bad);font-weight:700}
.verdict{border:1px solid var(--line);border-radius:6px;padding:10px 14px;margin:6px 0;background:#fff}
.verdict.blocks{border-left:6px solid var(--bad)}.verdict.informs{border-left:6px solid var(--warn)}
.verdict.passes{border-left:6px solid var(--ok)}
.verdict .can-continue{font-weight:700;margin:0 0 6px}
.verdict .leading-note{font-weight:600;margin-bottom:6px}
.verdict .rendered{border-top:1px dashed var(--line);padding-top:6px}
tr.changed td{background:#fff8c5}tr.added td,tr.removed td{background:#ddf4ff}
.set-new{color:var(--ok);font-weight:700}.set-old{color:var(--warn);font-weight:700}.set-mixed{color:var(--bad);font-weight:700}
ul.commands{margin:0;padding-left:18px}
table.checks tr.held td.mark{color:var(--ok);font-weight:700}
table.checks tr.failed td{background:var(--badbg)}table.checks tr.failed td.mark{color:var(--bad);font-weight:700}
table.log td{font:12px/1.35 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;padding:1px 6px}
table.log tr.fail td{background:var(--badbg);color:#82071e;font-weight:600}
details{margin:4px 0}summary{cursor:pointer;color:var(--mute)}
)css";

const char* PriorityName(int p) {
    // The index is the syslog priority, so 3 gives "err"; a number outside 0 to 7 gives "?" and
    // does not reach the array.
    static constexpr std::array<const char*, 8> kNames = {"emerg",   "alert",  "crit", "err",
                                                          "warning", "notice", "info", "debug"};
    return p >= 0 && p < 8 ? kNames[static_cast<std::size_t>(p)] : "?";
}

std::string StageName(char letter) {
    switch (letter) {
        case 'A':
            return "analysis";
        case 'P':
            return "boot media";
        case 'C':
            return "copying";
        case 'R':
            return "finished";
        case 'S':
            return "finished (-s)";
        default:
            return "other";
    }
}

// A ProgressRecord split up for drawing. The letter "?" is what a text gets that does not start
// with one character and a colon.
struct Record {
    double at = 0;
    char letter = '?';
    std::optional<long> value;  // none when the text has no number
    std::string text;
};

Record ParseRecord(const ProgressRecord& p) {
    Record r{p.at, '?', std::nullopt, p.text};
    std::string_view t = p.text;
    // "P:-66:" gives the letter P and the value -66, "B:40:" gives B and 40. What follows the
    // second colon does not count for the value, but the full text is kept for the tooltip.
    if (t.size() >= 2 && t[1] == ':') {
        r.letter = t[0];
        std::string_view rest = t.substr(2);
        rest = rest.substr(0, rest.find(':'));
        char* end = nullptr;
        std::string digits(rest);
        long v = std::strtol(digits.c_str(), &end, 10);
        // The number must fill the whole field: "40x" leaves end at the x and an empty field has
        // nothing to read, and both yield no value rather than a misleading one.
        if (!digits.empty() && end && *end == '\0') r.value = v;
    }
    return r;
}

// The progress records of one step drawn over time, one lane per stage letter.
void Timeline(std::string& h, const Step& step) {
    std::vector<Record> recs;
    for (const ProgressRecord& p : step.progress) recs.push_back(ParseRecord(p));
    // Lanes come in the order in which the letters first appear, so the top lane is the stage that
    // reported first.
    std::vector<char> lanes;
    for (const Record& r : recs)
        if (std::find(lanes.begin(), lanes.end(), r.letter) == lanes.end())
            lanes.push_back(r.letter);

    double tMax = std::max(step.seconds, 0.0);
    for (const Record& r : recs) tMax = std::max(tMax, r.at);
    // In a report written without times all of these are 0; the 1 avoids a division by zero in x,
    // and the records then all sit at the left end.
    if (tMax <= 0) tMax = 1;
    // Units of the viewBox: the lane labels use the 130 on the left, the value labels the 60 on
    // the right. Two lanes give a height of 12 + 52 + 28 = 92, with the axis at 12 + 52 + 4 = 68
    // and the tick labels at 84.
    constexpr double kWidth = 900, kLeft = 130, kRight = 60, kTop = 12, kLane = 26, kAxis = 28;
    const double height = kTop + kLane * static_cast<double>(lanes.size()) + kAxis;
    // The drawing area is 900 - 130 - 60 = 710 wide. With tMax 10, a record at 5 s lands at 130 +
    // 355 = 485.
    auto x = [&](double t) {
        return kLeft + std::clamp(t, 0.0, tMax) / tMax * (kWidth - kLeft - kRight);
    };
    auto laneY = [&](std::size_t i) { return kTop + kLane * (static_cast<double>(i) + 0.5); };
    const double axisY = kTop + kLane * static_cast<double>(lanes.size()) + 4;

    h += "<svg class=\"timeline\" data-step=\"" + Esc(step.name) +
         "\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + Fixed(kWidth, 0) + " " +
         Fixed(height, 0) + "\" width=\"" + Fixed(kWidth, 0) + "\" height=\"" + Fixed(height, 0) +
         "\" role=\"img\" aria-label=\"progress records of " + Esc(step.name) + " over time\">";
    // Time axis with five ticks.
    h += "<line class=\"axis\" x1=\"" + Fixed(kLeft, 1) + "\" y1=\"" + Fixed(axisY, 1) +
         "\" x2=\"" + Fixed(kWidth - kRight, 1) + "\" y2=\"" + Fixed(axisY, 1) + "\"/>";
    // With tMax 10 the ticks stand at 0, 2.5, 5, 7.5 and 10 s, that is at x 130, 307.5, 485, 662.5
    // and 840.
    for (int k = 0; k <= 4; ++k) {
        double t = tMax * k / 4;
        std::string xs = Fixed(x(t), 1);
        h += "<line class=\"grid\" x1=\"" + xs + "\" y1=\"" + Fixed(kTop, 1) + "\" x2=\"" + xs +
             "\" y2=\"" + Fixed(axisY, 1) + "\"/>";
        h += "<text x=\"" + xs + "\" y=\"" + Fixed(axisY + 16, 1) + "\" text-anchor=\"middle\">" +
             Seconds(t) + "</text>";
    }
    if (step.seconds > 0) {
        std::string xs = Fixed(x(step.seconds), 1);
        h += "<line class=\"end\" x1=\"" + xs + "\" y1=\"" + Fixed(kTop - 6, 1) + "\" x2=\"" + xs +
             "\" y2=\"" + Fixed(axisY, 1) + "\"><title>step ended after " + Seconds(step.seconds) +
             "</title></line>";
    }
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        const char letter = lanes[i];
        const std::string y = Fixed(laneY(i), 1);
        std::string label = std::string(1, letter) + "  " + StageName(letter);
        // The letter comes from the record's text and may be any character, such as "<", hence the
        // escaping here and of the label.
        h += "<g class=\"lane\" data-stage=\"" + Esc(std::string(1, letter)) + "\">";
        h += "<text x=\"8\" y=\"" + Fixed(laneY(i) + 4, 1) + "\">" + Esc(label) + "</text>";
        // -1 stands for no record yet, as at counts from 0 upwards. first and last are taken in
        // list order, which relies on the records being in time order.
        double first = -1, last = -1;
        const Record* lastRec = nullptr;
        for (const Record& r : recs) {
            if (r.letter != letter) continue;
            if (first < 0) first = r.at;
            last = r.at;
            lastRec = &r;
        }
        // One record, or several at the same moment, gets no bar, just its circle.
        if (lastRec && last > first) {
            h += "<line class=\"bar\" x1=\"" + Fixed(x(first), 1) + "\" y1=\"" + y + "\" x2=\"" +
                 Fixed(x(last), 1) + "\" y2=\"" + y + "\"/>";
        }
        // A second pass, so that the circles lie on top of the bar: SVG paints in document order.
        // A negative number, as in "P:-66:", gives the bigger error circle.
        for (const Record& r : recs) {
            if (r.letter != letter) continue;
            bool error = r.value && *r.value < 0;
            h += "<circle class=\"rec" + std::string(error ? " error" : "") + "\" cx=\"" +
                 Fixed(x(r.at), 1) + "\" cy=\"" + y + "\" r=\"" + (error ? "6" : "4") +
                 "\"><title>" + Esc(r.text) + " at " + Seconds(r.at) + "</title></circle>";
        }
        if (lastRec) {
            bool error = lastRec->value && *lastRec->value < 0;
            std::string value =
                lastRec->value ? std::to_string(*lastRec->value) : Esc(lastRec->text);
            // Numbers of R and S are shown bare, as are negative ones: "R:0:" shows 0, "P:-66:"
            // shows -66 and "B:40:" shows 40 %.
            if (lastRec->value && !error && letter != 'R' && letter != 'S') value += " %";
            // value goes in without Esc here because it is either a number from to_string or a
            // text escaped above.
            h += "<text class=\"value" + std::string(error ? " error" : "") + "\" x=\"" +
                 Fixed(x(lastRec->at) + 10, 1) + "\" y=\"" + Fixed(laneY(i) + 4, 1) + "\">" +
                 value + "</text>";
        }
        h += "</g>";
    }
    h += "</svg>";
}

// The verdict of a step as the upgrade service's page shows it, with the file as it was read.
void Verdict(std::string& h, const Step& step) {
    auto pairs = ParsePairs(step.verdict);
    auto get = [&](const char* key) -> std::optional<std::string> {
        auto it = pairs.find(key);
        if (it == pairs.end()) return std::nullopt;
        return it->second;
    };
    auto can = get("can_continue");
    // Compared exactly, so "No" or an empty value counts as unclear. kind is one of three fixed
    // words and can go into the class attribute as it is; a value other than yes and no is shown
    // through Esc.
    std::string kind = !can            ? "unclear"
                       : *can == "no"  ? "blocks"
                       : *can == "yes" ? "informs"
                                       : "unclear";
    h += "<div class=\"verdict " + kind + "\" data-step=\"" + Esc(step.name) + "\">";
    if (!can)
        h += "<p class=\"can-continue unclear\">The verdict does not say whether the update may go "
             "on.</p>";
    else if (*can == "no")
        h += "<p class=\"can-continue no\">The update cannot continue.</p>";
    else if (*can == "yes")
        h += "<p class=\"can-continue yes\">The update can continue after the user has read "
             "this.</p>";
    else
        h += "<p class=\"can-continue unclear\">can_continue is &quot;" + Esc(*can) + "&quot;.</p>";
    h += "<div class=\"rendered\">";
    if (auto note = get("leading_note"); note && !note->empty())
        h += "<div class=\"leading-note\">" + Sanitize(*note) + "</div>";
    if (auto reason = get("reason"); reason && !reason->empty())
        h += "<div class=\"reason\">" + Sanitize(*reason) + "</div>";
    else
        h += "<div class=\"reason empty muted\">(no reason text)</div>";
    h += "</div>";
    // Here the file is escaped, not sanitized, so tags and attributes that Sanitize dropped above
    // can still be read as text.
    h += "<details><summary>the verdict file as written</summary><pre class=\"raw\">" +
         Esc(step.verdict) + "</pre></details>";
    h += "</div>";
}

std::string SetBadge(const std::string& set) {
    // The value becomes part of a class name only when it is one of the three known words. Any
    // other gets set-other, and an empty one is shown as "?".
    std::string cls = set == "new" || set == "old" || set == "mixed" ? "set-" + set : "set-other";
    return "<span class=\"" + cls + "\">" + Esc(set.empty() ? "?" : set) + "</span>";
}

std::string YesNo(bool v, const char* yes = "yes", const char* no = "no") {
    return v ? std::string("<span class=\"yes\">") + yes + "</span>"
             : std::string("<span class=\"no\">") + no + "</span>";
}

void Boot(std::string& h, const Rehearsal& r) {
    h += "<div class=\"part boot\"><h3>Boot partition</h3>";
    h += "<table "
         "class=\"boot-state\"><tr><th></th><th>device</th><th>verifies</th><th>set</th></tr>";
    for (auto [label, bp] :
         {std::pair{"before", &r.bootBefore}, std::pair{"after", &r.bootAfter}}) {
        h += "<tr class=\"" + std::string(label) + "\"><th>" + label + "</th><td class=\"mono\">" +
             Esc(bp->device) + "</td><td class=\"verifies\">" + YesNo(bp->verifies) +
             "</td><td class=\"set\">" + SetBadge(bp->set) + "</td></tr>";
    }
    h += "</table>";
    // Joins the two file lists by name. A new entry starts with two null pointers, so a file found
    // on one side only keeps null on the other, and that becomes "added" or "removed" below. The
    // pointers refer into r, which outlives the map.
    std::map<std::string, std::pair<const BootFile*, const BootFile*>> files;
    for (const BootFile& f : r.bootBefore.files) files[f.name].first = &f;
    for (const BootFile& f : r.bootAfter.files) files[f.name].second = &f;
    if (files.empty()) {
        h += "<p class=\"muted\">No files were read.</p></div>";
        return;
    }
    h += "<table class=\"boot-files\"><tr><th rowspan=\"2\">file</th><th colspan=\"2\">before</th>"
         "<th "
         "colspan=\"2\">after</th></tr><tr><th>bytes</th><th>md5</th><th>bytes</th><th>md5</th></"
         "tr>";
    for (const auto& [name, pair] : files) {
        auto [before, after] = pair;
        // The null tests come first because the comparison reads both files. Size is compared
        // besides the md5, so a difference in either one marks the row.
        std::string cls = !before                                                        ? "added"
                          : !after                                                       ? "removed"
                          : (before->md5 != after->md5 || before->bytes != after->bytes) ? "changed"
                                                                                         : "same";
        h += "<tr class=\"" + cls + "\"><td class=\"mono\">" + Esc(name) + "</td>";
        for (const BootFile* f : {before, after}) {
            if (f)
                h += "<td>" + std::to_string(f->bytes) + "</td><td class=\"mono\">" + Esc(f->md5) +
                     "</td>";
            else
                h += "<td class=\"muted\">—</td><td class=\"muted\">—</td>";
        }
        h += "</tr>";
    }
    h += "</table></div>";
}

void Units(std::string& h, const Rehearsal& r) {
    h += "<div class=\"part units\"><h3>Expansion units</h3>";
    if (r.units.empty()) {
        h += "<p class=\"muted\">No expansion unit.</p></div>";
        return;
    }
    h += "<table class=\"units\"><tr><th>serial</th><th>model</th><th>firmware before</th>"
         "<th>firmware after a reset</th><th>commands received</th></tr>";
    for (const UnitReport& u : r.units) {
        // Compares the firmware and not the commands: a unit that received commands but runs the
        // same firmware after a reset is not highlighted.
        bool changed = u.firmwareBefore != u.firmwareAfter;
        h += "<tr class=\"unit" + std::string(changed ? " changed" : "") +
             "\"><td class=\"mono\">" + Esc(u.serial) + "</td><td>" + Esc(u.model) + "</td><td>" +
             Esc(u.firmwareBefore) + "</td><td>" + Esc(u.firmwareAfter) + "</td><td>";
        if (u.commands.empty()) {
            h += "<span class=\"muted\">none</span>";
        } else {
            h += "<ul class=\"commands\">";
            for (const std::string& c : u.commands) h += "<li class=\"mono\">" + Esc(c) + "</li>";
            h += "</ul>";
        }
        h += "</td></tr>";
    }
    h += "</table></div>";
}

void Steps(std::string& h, const Rehearsal& r) {
    h += "<div class=\"part steps\"><h3>Steps</h3>";
    h += "<table class=\"steps\"><tr><th>step</th><th>command</th><th>exit status</th>"
         "<th>duration</th></tr>";
    for (const Step& s : r.steps) {
        // The order of the tests matters. A step that did not run and one ended by a signal both
        // carry exitStatus -1, and would show up as plain "nonzero" if that were asked first.
        std::string cls = !s.ran              ? "skipped"
                          : s.signal          ? "signal"
                          : s.exitStatus != 0 ? "nonzero"
                                              : "zero";
        std::string exit = !s.ran     ? "not run"
                           : s.signal ? "signal " + std::to_string(s.signal)
                                      : std::to_string(s.exitStatus);
        h += "<tr class=\"step " + cls + "\" data-step=\"" + Esc(s.name) + "\"><td>" + Esc(s.name) +
             "</td><td><code>" + Esc(CommandLine(s.argv)) + "</code></td><td class=\"exit\">" +
             exit + "</td><td>" + (s.ran ? Seconds(s.seconds) : "") + "</td></tr>";
        if (!s.message.empty()) {
            h += "<tr class=\"message\"><td></td><td colspan=\"3\">update.message: <pre>" +
                 Esc(s.message) + "</pre></td></tr>";
        }
    }
    h += "</table>";
    bool any = false;
    for (const Step& s : r.steps) {
        if (s.progress.empty()) continue;
        if (!any) h += "<h3>Progress</h3>";
        any = true;
        h += "<p class=\"muted\">" + Esc(s.name) + ": " + std::to_string(s.progress.size()) +
             " records (" + Esc([&] {
                 std::string t;
                 for (const ProgressRecord& p : s.progress) t += (t.empty() ? "" : " ") + p.text;
                 return t;
             }()) +
             ")</p>";
        Timeline(h, s);
    }
    h += "</div>";
    // The verdict file stays in place across the steps: each one is shown once, under the step
    // after which it first appeared.
    h += "<div class=\"part verdicts\"><h3>Verdict of the pre-check</h3>";
    // Remembers the text shown last, not every text shown: a verdict that changes and later
    // changes back is shown again. It points into r.steps, which stays unchanged here.
    const std::string* shown = nullptr;
    for (const Step& s : r.steps) {
        if (s.verdict.empty() || (shown && *shown == s.verdict)) continue;
        if (s.name != "precheck")
            h += "<p class=\"muted\">The verdict file after " + Esc(s.name) + ":</p>";
        Verdict(h, s);
        shown = &s.verdict;
    }
    // No verdict can mean a silent pre-check or one that did not run, so the steps are asked to
    // tell the two apart. A report without a precheck step counts as not run.
    if (!shown) {
        bool precheckRan = std::any_of(r.steps.begin(), r.steps.end(),
                                       [](const Step& s) { return s.name == "precheck" && s.ran; });
        h += precheckRan
                 ? "<p class=\"muted no-verdict\">The pre-check left no verdict to show.</p>"
                 : "<p class=\"muted no-verdict\">The pre-check did not run.</p>";
    }
    h += "</div>";
}

void Checks(std::string& h, const Rehearsal& r) {
    h += "<div class=\"part checks\"><h3>Checks</h3>";
    if (r.checks.empty()) {
        h += "<p class=\"muted\">No checks.</p></div>";
        return;
    }
    h += "<table class=\"checks\"><tr><th>check</th><th></th><th>found</th></tr>";
    for (const Check& c : r.checks) {
        h += "<tr class=\"check " + std::string(c.held ? "held" : "failed") + "\"><td>" +
             Esc(c.what) + "</td><td class=\"mark\">" + (c.held ? "held" : "failed") + "</td><td>" +
             Esc(c.detail) + "</td></tr>";
    }
    h += "</table>";
    if (!r.versionAfter.empty() || !r.stagedChecksum.empty()) {
        h += "<dl class=\"facts\">";
        if (!r.versionAfter.empty())
            h += "<dt>VERSION after</dt><dd><pre class=\"version-after\">" + Esc(r.versionAfter) +
                 "</pre></dd>";
        if (!r.stagedChecksum.empty())
            h += "<dt>staged archive checksum</dt><dd><code class=\"staged-checksum\">" +
                 Esc(r.stagedChecksum) + "</code></dd>";
        h += "</dl>";
    }
    h += "</div>";
}

void Log(std::string& h, const Rehearsal& r) {
    std::size_t lines = 0, failures = 0;
    for (const Step& s : r.steps) {
        lines += s.log.size();
        // Takes the flag stored with the entry; the priority is not judged again here, so a line
        // shown as "err" may well be unmarked.
        for (const LogEntry& e : s.log) failures += e.failure ? 1 : 0;
    }
    h += "<div class=\"part log\"><h3>System log</h3>";
    if (lines == 0) {
        h += "<p class=\"muted\">No log lines.</p></div>";
        return;
    }
    h += "<p class=\"muted\">" + std::to_string(lines) + " lines, " + std::to_string(failures) +
         " marked as failures.</p>";
    h += "<table class=\"log\"><tr><th>step</th><th>priority</th><th>tag</th><th>text</th></tr>";
    for (const Step& s : r.steps) {
        for (const LogEntry& e : s.log) {
            h += std::string("<tr") + (e.failure ? " class=\"fail\"" : "") + "><td>" + Esc(s.name) +
                 "</td><td>" + PriorityName(e.priority) + "</td><td>" + Esc(e.tag) + "</td><td>" +
                 Esc(e.text) + "</td></tr>";
        }
    }
    h += "</table></div>";
}

std::string Title(const Rehearsal& r) {
    return r.scenario.empty() ? r.profile : r.profile + " — " + r.scenario;
}

}  // namespace

std::string ToHtml(const Report& report) {
    const std::size_t total = report.rehearsals.size();
    const std::size_t held =
        static_cast<std::size_t>(std::count_if(report.rehearsals.begin(), report.rehearsals.end(),
                                               [](const Rehearsal& r) { return r.held; }));
    const bool allHeld = report.AllHeld();

    std::string h;
    h.reserve(64 * 1024);
    // The policy has to stand in the head before the style it governs: inline styles and data:
    // images are allowed, the rest is refused. The empty data: icon keeps the browser from
    // requesting a favicon by itself. A script, font or outside image added to the page would not
    // work without a change here.
    h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'; img-src data:\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<link rel=\"icon\" href=\"data:,\">"
         "<title>Rehearsal of " +
         Esc(report.releaseVersion.empty() ? report.release : report.releaseVersion) +
         (allHeld ? " — held" : " — NOT held") + "</title><style>";
    // Goes in raw: the content of a style element is not decoded, so escaping would break the
    // selectors with ">" and the quoted font name. The text must not hold an end tag of style.
    h += kStyle;
    h += "</style></head><body><main>\n";

    // Header: what was rehearsed and the overall verdict.
    h += "<header id=\"overall\" class=\"" + std::string(allHeld ? "held" : "failed") +
         "\" data-total=\"" + std::to_string(total) + "\" data-held=\"" + std::to_string(held) +
         "\" data-failed=\"" + std::to_string(total - held) + "\">";
    h += "<h1>Rehearsal of release " + Esc(report.releaseVersion) + "</h1>";
    h += "<p class=\"headline\">" +
         std::string(allHeld ? "Every expectation held" : "Not every expectation held") + ": " +
         std::to_string(held) + " of " + std::to_string(total) + " rehearsals held, " +
         std::to_string(total - held) + " did not.</p>";
    h += "<dl class=\"facts\"><dt>release folder</dt><dd class=\"mono release\">" +
         Esc(report.release) + "</dd><dt>version</dt><dd class=\"version\">" +
         Esc(report.releaseVersion) + "</dd><dt>created</dt><dd class=\"created\">" +
         Esc(report.created.empty() ? "—" : report.created) + "</dd>";
    if (!report.shard.empty())
        h += "<dt>shard</dt><dd class=\"shard\">" + Esc(report.shard) + "</dd>";
    h += "</dl></header>\n";

    // Summary: one row per profile and scenario.
    h += "<h2>Summary</h2><table id=\"summary\"><thead><tr><th>#</th><th>profile</th>"
         "<th>scenario</th><th>expected</th><th>happened</th><th>held</th></tr></thead><tbody>";
    // Numbers the rows from 1 in the report's order. The loop over the sections has to use the
    // same order and numbering, since the links to r-N lead to the ids written there.
    for (std::size_t i = 0; i < total; ++i) {
        const Rehearsal& r = report.rehearsals[i];
        std::string n = std::to_string(i + 1);
        h += "<tr id=\"s-" + n + "\" class=\"" + (r.held ? "held" : "failed") +
             "\"><td><a href=\"#r-" + n + "\">" + n + "</a></td><td><a href=\"#r-" + n + "\">" +
             Esc(r.profile) + "</a><br><span class=\"muted mono nowrap\">" + Esc(r.profileFile) +
             "</span></td><td>" +
             (r.scenario.empty() ? "<span class=\"muted\">plain</span>" : Esc(r.scenario)) +
             "</td><td class=\"expected\">" + Esc(r.expected) + "</td><td class=\"happened\">" +
             Esc(r.happened) + "</td><td class=\"mark\">" + (r.held ? "held" : "NOT held") +
             "</td></tr>";
    }
    h += "</tbody></table>\n";

    // One section per rehearsal.
    for (std::size_t i = 0; i < total; ++i) {
        const Rehearsal& r = report.rehearsals[i];
        std::string n = std::to_string(i + 1);
        h +=
            "<section id=\"r-" + n + "\" class=\"rehearsal " + (r.held ? "held" : "failed") + "\">";
        // Each of the two strings finishes the class attribute and goes on with the badge's text,
        // so class and text are chosen together.
        h += "<h2>" + n + ". " + Esc(Title(r)) + " <span class=\"badge " +
             (r.held ? "held\">held" : "failed\">NOT held") + "</span></h2>";
        if (!r.description.empty()) h += "<p class=\"description\">" + Esc(r.description) + "</p>";
        h += "<dl class=\"facts\"><dt>profile file</dt><dd class=\"mono\">" + Esc(r.profileFile) +
             "</dd><dt>scenario</dt><dd>" + (r.scenario.empty() ? "plain" : Esc(r.scenario)) +
             "</dd><dt>language</dt><dd>" + Esc(r.language) + "</dd><dt>expected</dt><dd>" +
             Esc(r.expected) + "</dd><dt>happened</dt><dd>" + Esc(r.happened) +
             "</dd><dt>duration</dt><dd>" + Seconds(r.seconds) + "</dd></dl>";
        // Each of these calls appends whole elements to h, also on an early return for empty data,
        // so that the section's end tag below fits.
        Steps(h, r);
        Boot(h, r);
        Units(h, r);
        Checks(h, r);
        Log(h, r);
        h += "<p><a href=\"#summary\">back to the summary</a></p></section>\n";
    }
    h += "</main></body></html>\n";
    return h;
}

}  // namespace rehearse
