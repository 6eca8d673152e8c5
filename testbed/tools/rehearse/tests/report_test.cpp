// The rehearsal report: report.json written and read back, shard reports joined, and report.html
// escaped, and rendered by a headless browser that must load nothing but the page itself.
#include "report.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json-c/json.h>
#include <json-c/json_pointer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testbed/appliance.h"

namespace rehearse {
namespace {

using namespace std::chrono_literals;

// ---- a sample report ----------------------------------------------------------------------

constexpr const char* kBlockedVerdict =
    "can_continue=no\n"
    "reason=<b>Update blocked:</b> the running version is too old.<br><a "
    "href=\"https://help.invalid/update\">Read more</a>\n";
// Unlike kBlockedVerdict this one opens with a leading_note and allows the update. Succeeds() puts
// it into every step, and FlashFails() and Killed() inherit it, so the page's "verdict informs"
// count depends on it.
constexpr const char* kInformsVerdict =
    "leading_note=<b>Please read before you update.</b>\n"
    "can_continue=yes\n"
    "reason=<p>The expansion unit DMO1400000001 gets new firmware.</p><br>\n";

// The name picks the arguments: "update" gets -v /volume1, while a name that matches none of the
// tests gets the bare program path. When ran is false the exit argument is ignored, so
// MakeStep("hook-post", false, 0) has exitStatus -1 and zero seconds.
Step MakeStep(std::string name, bool ran, int exit) {
    Step s;
    s.name = std::move(name);
    s.argv = {"/volume1/upd@te/updater"};
    // This makes argv[1] of the precheck exist, which the argv/1 case of FromJsonNamesWhatIsWrong
    // overwrites.
    if (s.name == "precheck") s.argv.push_back("-p");
    if (s.name == "hook-pre") s.argv.insert(s.argv.end(), {"-k", "pre"});
    if (s.name == "hook-post") s.argv.insert(s.argv.end(), {"-k", "post"});
    if (s.name == "update") s.argv.insert(s.argv.end(), {"-v", "/volume1"});
    s.ran = ran;
    s.exitStatus = ran ? exit : -1;
    s.seconds = ran ? 0.25 : 0;
    return s;
}

std::vector<ProgressRecord> Records(std::initializer_list<std::pair<double, const char*>> list) {
    std::vector<ProgressRecord> out;
    for (auto [at, text] : list) out.push_back({at, text});
    return out;
}

// Only the kernel checksum, the set name and the verify result vary, so two calls with the same
// arguments describe an unchanged partition.
BootPartition Boot(const std::string& set, bool verifies, const std::string& kernelMd5) {
    BootPartition b;
    b.device = "/dev/vexoboot2";
    // The rd.gz size is above 4294967295, so a reader that keeps only 32 bits fails
    // RoundTripKeepsEveryMember. That test and the negative byte count case both address this file
    // as index 1, so the order matters.
    b.files = {{"checksum.vexo", 120, "0f343b0931126a20f133d67c2b018a3b"},
               {"rd.gz", 5000000000ull, "9e107d9d372bb6826bd81d3542a419d6"},
               {"zImage", 2400000, kernelMd5}};
    b.verifies = verifies;
    b.set = set;
    return b;
}

// The run counts as held because blocking was the expected result. The three later steps are still
// listed, marked as not run, so the update is at index 2 here as in the other samples.
Rehearsal Blocked() {
    Rehearsal r;
    r.profile = "old-running";
    r.profileFile = "old-running.toml";
    r.description = "runs a build below the minimum";
    r.language = "enu";
    r.expected = "precheck blocks";
    r.happened = "precheck blocked (62)";
    r.held = true;
    r.seconds = 1.5;
    Step pre = MakeStep("precheck", true, 62);
    pre.verdict = kBlockedVerdict;
    // The last member, failure, is false although the text reads like an error. The row therefore
    // must not be among the four marked log lines that the browser test counts.
    pre.log = {{3, "updater", "updater_util:812 Version not enough", false}};
    r.steps = {pre, MakeStep("hook-pre", false, 0), MakeStep("update", false, 0),
               MakeStep("hook-post", false, 0)};
    // No step after the precheck ran, so before and after are the same partition.
    r.bootBefore = r.bootAfter = Boot("old", true, "a1");
    r.checks = {{"precheck blocks", true, "exit 62, can_continue no"}};
    return r;
}

// FlashFails() starts from a copy of this rehearsal and Killed() from a copy of that one. A change
// here therefore reaches three of the four samples unless they override the member.
Rehearsal Succeeds() {
    Rehearsal r;
    r.profile = "sas-unit-0205";
    r.profileFile = "sas-unit-0205.toml";
    r.description = "SAS model with one KE140 on firmware 0205";
    r.language = "ger";
    r.expected = "precheck informs, update succeeds (0), boot set new";
    r.happened = "precheck informed (62), update succeeded (0), boot set new";
    r.held = true;
    // WithoutTimesLeavesNoTime searches for 7.25 and for the 4.500 of the update below. If these
    // numbers change, that search no longer proves anything until its list changes too.
    r.seconds = 7.25;
    Step pre = MakeStep("precheck", true, 62);
    pre.verdict = kInformsVerdict;
    Step update = MakeStep("update", true, 0);
    update.seconds = 4.5;
    // Nine records over the stages A, P, C and R. The browser test counts one circle per record,
    // and the round trip reads index 3 back as 1.1 and "P:40:".
    update.progress = Records({{0.01, "A:0:"},
                               {0.2, "A:100:"},
                               {0.3, "P:0:"},
                               {1.1, "P:40:"},
                               {2.0, "P:100:"},
                               {2.1, "C:0:"},
                               {3.5, "C:60:"},
                               {4.2, "C:100:"},
                               {4.4, "R:0:"}});
    update.log = {{6, "updater", "Start of the updater...", false},
                  {5, "updater", "boot images installed", false}};
    // Other code reaches the update as steps[2] and hook-post as steps[3], so this order has to
    // stay.
    r.steps = {pre, MakeStep("hook-pre", true, 0), update, MakeStep("hook-post", true, 0)};
    // The verdict file stays in /tmp: every later step finds it again.
    for (Step& s : r.steps) s.verdict = kInformsVerdict;
    r.bootBefore = Boot("old", true, "a1");
    r.bootAfter = Boot("new", true, "b2");
    // A file that exists only after the update, so the two file lists differ in length as well as
    // in the kernel checksum.
    r.bootAfter.files.push_back({"vexo.dtb", 4096, "c3"});
    UnitReport unit;
    unit.serial = "DMO1400000001";
    unit.model = "KE140";
    unit.firmwareBefore = "0205";
    unit.firmwareAfter = "0206";
    // The second command starts where the first one ends: offset 0 plus length 65536 gives 65536.
    unit.commands = {"WRITE BUFFER mode 7 offset 0 length 65536",
                     "WRITE BUFFER mode 7 offset 65536 length 1024"};
    r.units = {unit};
    // The quotes and line breaks inside this text make the round trip cover JSON escaping too.
    r.versionAfter = "majorversion=\"7\"\nbuildnumber=\"42661\"\n";
    r.stagedChecksum = "3021345231 104857600 VexoUpgrade.tar";
    r.checks = {{"precheck informs", true, "exit 62, can_continue yes"},
                {"update succeeds", true, "exit 0"},
                {"boot partition verifies", true, "every line matches"},
                {"DMO1400000001 runs 0206", true, "0206 after a reset"}};
    return r;
}

// Whatever is not overwritten here stays as Succeeds() set it, such as the profile, the precheck
// and bootBefore. This is the only sample that does not hold, which AllHeld and the page's failed
// count of 1 rely on.
Rehearsal FlashFails() {
    Rehearsal r = Succeeds();
    // The profile is the same as in Succeeds(), so the scenario is what tells the two apart. Merge
    // has to accept both in one report.
    r.scenario = "boot flash fails a rename";
    r.expected = "update fails, boot set old";
    r.happened = "update failed (16), boot set mixed";
    r.held = false;
    r.seconds = 3.0;
    // The reference stays valid because steps is not resized below; replacing steps[3] assigns to
    // an existing element.
    Step& update = r.steps[2];
    update.exitStatus = 16;
    update.seconds = 1.8;
    // The run stops inside stage P, and the last record carries -16, matching exit status 16. It
    // is the one record that the page must draw as an error.
    update.progress =
        Records({{0.01, "A:0:"}, {0.2, "A:100:"}, {0.3, "P:0:"}, {1.0, "P:40:"}, {1.7, "P:-16:"}});
    update.message = "extramsg=\"boot images could not be installed\"\n";
    update.log = {{6, "updater", "Start of the updater...", false},
                  {3, "updater", "updater_boot:412 Failed to rename /tmp/bootmnt/zImage", true},
                  {3, "updater", "Failed to accomplish the update! (errno = 16)", true}};
    // A fresh step instead of a changed one, which also drops the verdict that Succeeds() had put
    // into hook-post.
    r.steps[3] = MakeStep("hook-post", false, 0);
    // Boot() builds the list anew with three files, so the vexo.dtb added by Succeeds() is gone
    // again.
    r.bootAfter = Boot("mixed", false, "b2");
    r.units[0].firmwareAfter = "0205";
    r.units[0].commands.clear();
    r.versionAfter.clear();
    r.stagedChecksum.clear();
    r.checks = {{"update fails", true, "exit 16"},
                {"boot set old", false, "mixed: zImage new, rd.gz old"},
                {"boot partition verifies", false, "zImage does not match"}};
    return r;
}

// Based on the failed flash, so the two failure lines of its log and its mixed boot partition
// carry over. Together with those of FlashFails() that makes the four marked log rows on the page.
Rehearsal Killed() {
    Rehearsal r = FlashFails();
    r.scenario = "power cut while copying";
    r.expected = "update fails";
    r.happened = "update killed (signal 9)";
    // The expectation is only that the update fails, and a death by signal meets it, so the
    // rehearsal holds although FlashFails() did not.
    r.held = true;
    Step& update = r.steps[2];
    // A killed step has no exit code, so it keeps -1 as a step that never ran does; the signal
    // number and the ran flag tell the two apart.
    update.exitStatus = -1;
    update.signal = 9;
    update.progress = Records({{0.01, "A:0:"}, {0.4, "P:100:"}, {0.5, "C:0:"}, {0.9, "C:30:"}});
    // The inherited text speaks of boot images that could not be installed, which does not belong
    // to a killed process.
    update.message.clear();
    r.checks = {{"update fails", true, "killed by signal 9"}};
    return r;
}

// The tests address the rehearsals by index: 0 blocked, 1 succeeds, 2 flash fails, 3 killed. The
// order is also ascending by profile and then scenario, and TwoShardsMakeTheWhole expects Merge to
// restore it from shuffled shards.
Report Sample() {
    Report report;
    report.release = "/work/releases/7.2-42661";
    report.releaseVersion = "7.2-42661";
    report.created = "2026-12-15T22:40:00Z";
    report.rehearsals = {Blocked(), Succeeds(), FlashFails(), Killed()};
    return report;
}

// ---- report.json --------------------------------------------------------------------------

TEST(ReportJson, RoundTripKeepsEveryMember) {
    Report report = Sample();
    report.shard = "2/4";
    std::string json = ToJson(report);
    Report back = FromJson(json);
    // Comparing the two texts finds a member that FromJson drops or alters, but not one that
    // ToJson never writes. The checks by value and by key name below cover that gap for the
    // members they list.
    EXPECT_EQ(ToJson(back), json);
    // A few members read back by value, the wide and the rare ones among them.
    ASSERT_EQ(back.rehearsals.size(), 4u);
    EXPECT_EQ(back.shard, "2/4");
    EXPECT_EQ(back.created, "2026-12-15T22:40:00Z");
    EXPECT_EQ(back.rehearsals[1].bootBefore.files[1].bytes, 5000000000ull);
    EXPECT_EQ(back.rehearsals[3].steps[2].signal, 9);
    EXPECT_EQ(back.rehearsals[3].steps[2].exitStatus, -1);
    EXPECT_TRUE(back.rehearsals[2].steps[2].log[1].failure);
    EXPECT_DOUBLE_EQ(back.rehearsals[1].steps[2].progress[3].at, 1.1);
    EXPECT_EQ(back.rehearsals[1].steps[2].progress[3].text, "P:40:");
    EXPECT_EQ(back.rehearsals[0].steps[0].verdict, kBlockedVerdict);
    for (const char* key : {"\"profile_file\"", "\"exit_status\"", "\"boot_before\"",
                            "\"firmware_after\"", "\"release_version\"", "\"staged_checksum\"",
                            "\"version_after\"", "\"firmware_before\""}) {
        EXPECT_NE(json.find(key), std::string::npos) << key;
    }
}

// Pins the layout byte for byte: two spaces of indent, an empty shard still written, an empty
// array spread over two lines and a newline at the end.
TEST(ReportJson, PrettyWithMembersInOrder) {
    Report report;
    report.release = "/r";
    report.releaseVersion = "7.2-42661";
    report.created = "2026-12-15T22:40:00Z";
    EXPECT_EQ(ToJson(report),
              "{\n"
              "  \"release\": \"/r\",\n"
              "  \"release_version\": \"7.2-42661\",\n"
              "  \"created\": \"2026-12-15T22:40:00Z\",\n"
              "  \"shard\": \"\",\n"
              "  \"rehearsals\": [\n"
              "  ]\n"
              "}\n");
}

TEST(ReportJson, WithoutTimesLeavesNoTime) {
    std::string json = ToJson(Sample(), false);
    // The list holds both key names and values, so a time written under a different key would
    // still be found. The quotes around "at" keep it from matching inside longer names.
    for (const char* key :
         {"\"seconds\"", "\"at\"", "\"created\"", "2026-12-15T22:40:00Z", "7.25", "4.500"}) {
        EXPECT_EQ(json.find(key), std::string::npos) << key;
    }
    // Still a report: it reads back with zero times and writes out the same.
    Report back = FromJson(json);
    // A member that FromJson would otherwise report as missing is accepted when it is one of the
    // times, and it then reads as empty or zero.
    EXPECT_EQ(back.created, "");
    EXPECT_EQ(back.rehearsals[1].seconds, 0);
    EXPECT_EQ(back.rehearsals[1].steps[2].progress[0].at, 0);
    EXPECT_EQ(back.rehearsals[1].steps[2].progress[0].text, "A:0:");
    EXPECT_EQ(ToJson(back, false), json);
}

// json_object_put gives up one reference, and the whole tree goes with the last one. Objects
// obtained from inside a tree are borrowed and must not be wrapped in Json.
struct JsonDelete {
    void operator()(json_object* o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonDelete>;

// ToJson of the sample with one member changed ("set") or removed ("del").
std::string Mutated(const std::string& op, const std::string& pointer, const char* value) {
    Json root(json_tokener_parse(ToJson(Sample()).c_str()));
    if (!root) throw std::runtime_error("sample does not parse");
    // json_pointer_set takes the address of the root pointer because an empty path would replace
    // the root itself. The paths used here are not empty, so r and root keep naming the same
    // object.
    json_object* r = root.get();
    if (op == "set") {
        // The tree takes over the parsed value. For the text "null" the parser returns a null
        // pointer, which is how json-c represents a JSON null, so the /shard case needs no special
        // handling.
        if (json_pointer_set(&r, pointer.c_str(), json_tokener_parse(value)) != 0)
            throw std::runtime_error("cannot set " + pointer);
    } else {
        // Splits at the last slash: "/rehearsals/1/units/0/firmware_after" gives the parent
        // "/rehearsals/1/units/0" and the key "firmware_after". For "/release_version" the parent
        // path is empty, which json-c resolves to the root.
        std::size_t slash = pointer.rfind('/');
        json_object* parent = nullptr;
        std::string parentPath = pointer.substr(0, slash);
        if (json_pointer_get(r, parentPath.c_str(), &parent) != 0)
            throw std::runtime_error("no " + parentPath);
        json_object_object_del(parent, pointer.substr(slash + 1).c_str());
    }
    // The returned characters belong to the JSON object. They are copied into the string before
    // root is released at the end of the function.
    return json_object_to_json_string_ext(r, JSON_C_TO_STRING_PLAIN);
}

// Each case breaks one member of a valid report and expects the exact message. The JSON pointer
// /rehearsals/0/held has to come back as the path rehearsals[0].held, with array indexes in
// brackets.
TEST(ReportJson, FromJsonNamesWhatIsWrong) {
    struct Case {
        const char* op;
        const char* pointer;
        const char* value;
        const char* message;
    };
    // The cases cover wrong types at several depths, a negative count, an integer too large for 32
    // bits, a null, an unknown member and members removed at different levels.
    const Case cases[] = {
        {"set", "/rehearsals/0/held", "\"yes\"",
         "report.json: rehearsals[0].held: expected true or false, found string"},
        {"set", "/rehearsals/1/steps/2/exit_status", "\"0\"",
         "report.json: rehearsals[1].steps[2].exit_status: expected an integer, found string"},
        {"set", "/rehearsals/0/steps/0/argv/1", "7",
         "report.json: rehearsals[0].steps[0].argv[1]: expected a string, found int"},
        {"set", "/rehearsals/1/boot_after/files/1/bytes", "-1",
         "report.json: rehearsals[1].boot_after.files[1].bytes: expected a count, found a negative "
         "one"},
        {"set", "/rehearsals/1/units", "{}",
         "report.json: rehearsals[1].units: expected an array, found object"},
        {"set", "/rehearsals/1/steps/2/progress/0", "\"A:0:\"",
         "report.json: rehearsals[1].steps[2].progress[0]: expected an object, found string"},
        {"set", "/rehearsals/1/steps/2/progress/0/at", "\"soon\"",
         "report.json: rehearsals[1].steps[2].progress[0].at: expected a number, found string"},
        {"set", "/rehearsals/0/steps/0/signal", "10000000000",
         "report.json: rehearsals[0].steps[0].signal: integer out of range"},
        {"set", "/shard", "null", "report.json: shard: null where a value belongs"},
        {"set", "/rehearsals/0/surplus", "1", "report.json: rehearsals[0].surplus: unknown member"},
        {"del", "/release_version", "", "report.json: release_version: missing"},
        {"del", "/rehearsals/1/units/0/firmware_after", "",
         "report.json: rehearsals[1].units[0].firmware_after: missing"},
        {"del", "/rehearsals/2/steps/2/log/1/failure", "",
         "report.json: rehearsals[2].steps[2].log[1].failure: missing"},
        {"del", "/rehearsals/3/boot_before", "", "report.json: rehearsals[3].boot_before: missing"},
    };
    // Only std::runtime_error is caught. An exception of another type leaves the loop and fails
    // the test, so the error type is checked along with the text.
    for (const Case& c : cases) {
        std::string json = Mutated(c.op, c.pointer, c.value);
        try {
            (void)FromJson(json);
            ADD_FAILURE() << c.pointer << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.pointer;
        }
    }
}

TEST(ReportJson, FromJsonRejectsWhatIsNoReport) {
    std::string whole = ToJson(Sample());
    struct Case {
        std::string text;
        // A null message means that the error only has to contain "not JSON"; the rest of its
        // wording is then left open.
        const char* message;
    };
    // Half of a valid report leaves its outer object open, so it must give the same error as an
    // empty text.
    const Case cases[] = {
        {"", "report.json: top level: not JSON: the text ends too early"},
        {whole.substr(0, whole.size() / 2),
         "report.json: top level: not JSON: the text ends too early"},
        {"[]", "report.json: top level: expected an object, found array"},
        {whole + "{}", nullptr},          // a second value after the report
        {"{\"release\": 'x'}", nullptr},  // single quotes: not JSON
    };
    for (const Case& c : cases) {
        try {
            (void)FromJson(c.text);
            ADD_FAILURE() << c.text.substr(0, 40) << ": no error";
        } catch (const std::runtime_error& e) {
            if (c.message)
                EXPECT_EQ(std::string(e.what()), c.message);
            else
                EXPECT_NE(std::string(e.what()).find("not JSON"), std::string::npos) << e.what();
        }
    }
}

// ---- merge --------------------------------------------------------------------------------

TEST(ReportMerge, TwoShardsMakeTheWhole) {
    // The rehearsals are dealt out so that neither shard is in the order of Sample() and simply
    // joining them would be wrong: 3 and 0 go to the first, 2 and 1 to the second.
    Report whole = Sample();
    Report first = whole, second = whole;
    first.shard = "1/2";
    first.created = "2026-12-15T22:41:07Z";
    first.rehearsals = {whole.rehearsals[3], whole.rehearsals[0]};
    second.shard = "2/2";
    second.created = "2026-12-15T22:43:59Z";
    second.rehearsals = {whole.rehearsals[2], whole.rehearsals[1]};

    Report merged = Merge({first, second});
    // Compared without times because the merged report takes the later creation time of the two
    // shards, which differs from the one in Sample().
    EXPECT_EQ(ToJson(merged, false), ToJson(whole, false));
    EXPECT_EQ(merged.created, "2026-12-15T22:43:59Z");
    EXPECT_EQ(merged.shard, "");
    // The order in which the shards are passed must not show in the result.
    EXPECT_EQ(ToJson(Merge({second, first}), false), ToJson(whole, false));
    // Read back from their files, as `rehearse --merge` does.
    EXPECT_EQ(ToJson(Merge({FromJson(ToJson(first)), FromJson(ToJson(second))})), ToJson(merged));
}

TEST(ReportMerge, RefusesDifferentReleasesAndRepeats) {
    Report a = Sample(), b = Sample();
    // a keeps rehearsals 0 and 1, b keeps 2 and 3, so the two have nothing in common and together
    // make the sample.
    a.rehearsals.resize(2);
    b.rehearsals.erase(b.rehearsals.begin(), b.rehearsals.begin() + 2);
    Report otherVersion = b;
    otherVersion.releaseVersion = "7.2-42662";
    Report otherFolder = b;
    otherFolder.release = "/elsewhere";
    EXPECT_THROW((void)Merge({a, otherVersion}), std::runtime_error);
    EXPECT_THROW((void)Merge({a, otherFolder}), std::runtime_error);
    // The same report twice repeats each of its rehearsals, which must be refused rather than
    // silently folded into one.
    EXPECT_THROW((void)Merge({a, a}), std::runtime_error);
    EXPECT_THROW((void)Merge({}), std::runtime_error);
    // The counterpart to the refusals above: the same split with matching release and version is
    // accepted, so those errors come from the changed members.
    EXPECT_NO_THROW((void)Merge({a, b}));
}

TEST(ReportAllHeld, EveryRehearsalMustHold) {
    Report report = Sample();
    EXPECT_FALSE(report.AllHeld());
    // Index 2 is the only rehearsal that did not hold, so changing this one flag must turn the
    // answer.
    report.rehearsals[2].held = true;
    EXPECT_TRUE(report.AllHeld());
}

// ---- report.html --------------------------------------------------------------------------

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count as well: "aa"
    // occurs twice in "aaa". A shorter text also counts the longer ones that start with it, which
    // the circle counts of the browser test use.
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::string Lowered(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

TEST(ReportHtml, EscapesEveryTextOfTheReport) {
    Report report = Sample();
    // Contains all of the characters <, >, double quote and &, and is added to the existing text
    // so that the checks can look for a known word directly followed by the escaped form.
    const std::string evil = "<script>alert(\"x\")</script>&";
    const std::string escaped = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;";
    report.release += evil;
    report.releaseVersion += evil;
    report.created += evil;
    report.shard = evil;
    // The step verdicts are left as they are, since the page renders them as markup under rules of
    // their own, tested through RenderedReason.
    for (Rehearsal& r : report.rehearsals) {
        for (std::string* s : {&r.profile, &r.profileFile, &r.scenario, &r.description, &r.language,
                               &r.expected, &r.happened, &r.versionAfter, &r.stagedChecksum})
            *s += evil;
        for (Step& step : r.steps) {
            step.name += evil;
            step.argv.push_back(evil);
            step.message += evil;
            for (ProgressRecord& p : step.progress) p.text += evil;
            for (LogEntry& e : step.log) {
                e.tag += evil;
                e.text += evil;
            }
        }
        for (BootPartition* b : {&r.bootBefore, &r.bootAfter}) {
            b->device += evil;
            b->set += evil;
            for (BootFile& f : b->files) {
                f.name += evil;
                f.md5 += evil;
            }
        }
        for (UnitReport& u : r.units) {
            for (std::string* s : {&u.serial, &u.model, &u.firmwareBefore, &u.firmwareAfter})
                *s += evil;
            u.commands.push_back(evil);
        }
        for (Check& c : r.checks) {
            c.what += evil;
            c.detail += evil;
        }
    }
    std::string html = ToHtml(report);
    EXPECT_EQ(Lowered(html).find("<script"), std::string::npos);
    EXPECT_EQ(html.find("alert(\"x\")"), std::string::npos);
    EXPECT_NE(html.find("old-running" + escaped), std::string::npos);
    EXPECT_NE(html.find("boot set old" + escaped), std::string::npos);
    // A lower bound on how many of the altered texts reach the page. Without it, a page that left
    // most of them out would pass the checks for absence.
    EXPECT_GT(Count(html, escaped), 40u);
}

// The reason text of a blocking verdict as the page shows it.
std::string RenderedReason(const std::string& reason) {
    Report report = Sample();
    // Only the blocked rehearsal remains, and its later steps have no verdict, so the reason div
    // found below is the one just set.
    report.rehearsals.resize(1);
    report.rehearsals[0].steps[0].verdict = "can_continue=no\nreason=" + reason + "\n";
    std::string html = ToHtml(report);
    const std::string open = "<div class=\"reason\">";
    std::size_t b = html.find(open);
    // Relies on the reason being the last part of the verdict, followed directly by the details
    // element. If ToHtml changes that layout, the cases of the next test get the placeholder text
    // instead.
    std::size_t e = html.find("</div></div><details>", b);
    if (b == std::string::npos || e == std::string::npos) return "(no reason in the page)";
    // The opening tag is 20 characters long, so with b at 100 and e at 150 the result starts at
    // 120 and has 30 characters.
    return html.substr(b + open.size(), e - b - open.size());
}

TEST(ReportHtml, VerdictKeepsItsFormattingAndNothingElse) {
    struct Case {
        const char* reason;
        const char* shown;
    };
    // Allowed tags lose their attributes, font becomes span and a link becomes u, so their text
    // survives. Script, style, svg and iframe go with their content, even when never closed. Stray
    // closing tags vanish, open ones are closed at the end, and a > inside a quoted attribute does
    // not end the tag. Known entities stay, while loose &, < and > are escaped.
    const Case cases[] = {
        {"<b>bold</b> and <i>italic</i><br>next", "<b>bold</b> and <i>italic</i><br>next"},
        {"<p class=\"x\" onclick=\"go()\">para</p>", "<p>para</p>"},
        {"<font color=red>red</font>", "<span>red</span>"},
        {"<a href=\"javascript:alert(1)\">help</a>", "<u>help</u>"},
        {"<img src=\"http://example.invalid/x.png\">text", "text"},
        {"<script>alert(1)</script>after", "after"},
        {"<SCRIPT>alert(1)</ScRiPt >after", "after"},
        {"<style>@import url(http://example.invalid/s.css);</style>x", "x"},
        {"<svg onload=alert(1)><image href=\"http://example.invalid/i\"/></svg>ok", "ok"},
        {"<iframe src=\"http://example.invalid/\"></iframe>ok", "ok"},
        {"<!-- <img src=x> -->kept", "kept"},
        {"<b title='>'>x</b>", "<b>x</b>"},
        {"</div></section><b>open", "<b>open</b>"},
        {"<ul><li>one<li>two</ul>", "<ul><li>one<li>two</li></li></ul>"},
        {"a < b & c > d", "a &lt; b &amp; c &gt; d"},
        {"&amp; &#39; &#x41; &nbsp; &bogus", "&amp; &#39; &#x41; &nbsp; &amp;bogus"},
        {"<script>never closed", ""},
        {"x<", "x&lt;"},
    };
    for (const Case& c : cases) EXPECT_EQ(RenderedReason(c.reason), c.shown) << c.reason;
}

// ---- the page in a browser ----------------------------------------------------------------

constexpr const char* kBrowser = "/usr/bin/chromium-headless-shell";

struct BrowserRun {
    std::string dom;     // the DOM after loading, serialized
    std::string netLog;  // the browser's network log
    // Wall time from before the fork until the browser was reaped, so it includes the browser's
    // start.
    double seconds = 0;
};

// A child in its own process group; killed with its group and reaped when still running.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        // Wait() sets pid_ to -1 once the child is reaped. Without this test the kill would then
        // go to process 1 and not to a group.
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // Two copies would both kill and reap the same ID, which might belong to another process by
    // the second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Waits up to TIMEOUT; whatever is left of the group then goes. The exit status, or nothing
    // after a timeout.
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Zeroed because waitid with WNOHANG also returns 0 while the child is still running.
            // Only si_pid then tells whether it has exited.
            siginfo_t info{};
            // Not reaped yet, so the group keeps its ID while stragglers are killed.
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_) {
                ::kill(-pid_, SIGKILL);
                int status = 0;
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                // This is the raw status of waitpid, to be read with WIFEXITED and WEXITSTATUS,
                // not an exit code.
                return status;
            }
            // Checked after the poll, so even a zero timeout looks once. pid_ stays set here,
            // which leaves the killing and reaping to the destructor.
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }

  private:
    pid_t pid_;
};

// Loads PAGE in the headless browser with the scratch folder as its home, and returns its
// rendered DOM and its network log.
BrowserRun LoadInBrowser(const std::string& scratch, const std::string& page,
                         const std::string& tag) {
    // The tag is part of each file name and of the profile folder, so two runs can share one
    // scratch folder without overwriting each other.
    const std::string out = scratch + "/" + tag + ".dom.html";
    const std::string err = scratch + "/" + tag + ".stderr";
    const std::string net = scratch + "/" + tag + ".net.json";
    std::vector<std::string> args = {kBrowser,
                                     "--no-sandbox",
                                     "--headless",
                                     "--disable-gpu",
                                     "--user-data-dir=" + scratch + "/profile-" + tag,
                                     "--log-net-log=" + net,
                                     "--net-log-capture-mode=Everything",
                                     "--dump-dom",
                                     "file://" + page};
    // This is the complete environment of the browser; nothing is inherited from the test process,
    // and the home, temporary, config and cache folders all lie in the scratch folder.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + scratch,
                                    "TMPDIR=" + scratch,
                                    "XDG_CONFIG_HOME=" + scratch + "/config",
                                    "XDG_CACHE_HOME=" + scratch + "/cache",
                                    "LANG=C.UTF-8"};
    // The pointers lead into the strings of args and env, which must not change until the exec.
    // Both arrays are built before the fork, so the child has no memory to allocate.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        // O_CLOEXEC closes these descriptors at the exec, while the copies that dup2 puts on 0, 1
        // and 2 do not have the flag and stay open.
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Exit code 126 means that the setup failed, 127 that the browser could not be started.
        // _exit skips the exit handlers and buffered output copied from the parent.
        if (o < 0 || e < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
            ::chdir(scratch.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // either side may come first
    // From here on a throw also cleans up: the destructor kills the process group and reaps the
    // child, which is what ends a browser that ran into the timeout.
    Child child(pid);
    std::optional<int> status = child.Wait(60s);
    BrowserRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!status) throw std::runtime_error("the browser did not finish within 60 s");
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        // The number shown is the raw wait status, so on Linux an exit code of 1 appears as 256.
        throw std::runtime_error("the browser failed (status " + std::to_string(*status) +
                                 "): " + testbed::ReadWholeFile(err).substr(0, 2000));
    }
    run.dom = testbed::ReadWholeFile(out);
    run.netLog = testbed::ReadWholeFile(net);
    // The browser's profile is of no use afterwards; the page, its DOM and the log stay.
    std::error_code ignored;
    // With an error_code argument remove_all reports a failure there instead of throwing, so
    // leftovers do not fail the test.
    std::filesystem::remove_all(scratch + "/profile-" + tag, ignored);
    return run;
}

// Every URL the network log names in its events.
std::set<std::string> LoggedUrls(const std::string& netLog) {
    Json root(json_tokener_parse(netLog.c_str()));
    if (!root) throw std::runtime_error("the network log is not JSON");
    // Borrowed from root, so it is valid only as long as root is.
    json_object* events = nullptr;
    if (!json_object_object_get_ex(root.get(), "events", &events) ||
        !json_object_is_type(events, json_type_array))
        throw std::runtime_error("the network log has no events");
    std::set<std::string> urls;
    // A std::function because the lambda has to call itself by name. Nulls, numbers and booleans
    // match none of its branches and are skipped.
    std::function<void(json_object*)> walk = [&](json_object* o) {
        if (json_object_is_type(o, json_type_object)) {
            json_object_object_foreach(o, key, value) {
                (void)key;
                walk(value);
            }
        } else if (json_object_is_type(o, json_type_array)) {
            for (std::size_t i = 0; i < json_object_array_length(o); ++i)
                walk(json_object_array_get_idx(o, i));
        } else if (json_object_is_type(o, json_type_string)) {
            std::string s = json_object_get_string(o);
            // These schemes have no "://" and are recognized by their prefix. They must also be
            // free of spaces, so "about:blank" counts but a sentence that begins with "data: "
            // does not.
            bool opaque = s.rfind("data:", 0) == 0 || s.rfind("about:", 0) == 0 ||
                          s.rfind("blob:", 0) == 0 || s.rfind("javascript:", 0) == 0;
            // A string with "://" anywhere is taken whole, even when the URL is only part of a
            // longer text.
            if (s.find("://") != std::string::npos || (opaque && s.find(' ') == std::string::npos))
                urls.insert(s);
        }
    };
    walk(events);
    return urls;
}

// URLs other than the page's own and the browser's internals.
std::vector<std::string> ForeignUrls(const std::string& netLog, const std::string& page) {
    std::vector<std::string> foreign;
    const std::string own = "file://" + page;
    for (const std::string& url : LoggedUrls(netLog)) {
        // Matches by prefix, so a longer text that merely mentions a URL counts as foreign and
        // fails the test rather than being passed over. The page's own address may carry a
        // fragment, as its summary links do.
        bool ok = url == own || url.rfind(own + "#", 0) == 0 || url.rfind("about:", 0) == 0 ||
                  url.rfind("data:", 0) == 0 || url.rfind("chrome:", 0) == 0 ||
                  url.rfind("chrome-", 0) == 0;
        if (!ok) foreign.push_back(url);
    }
    return foreign;
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, and from a helper function
// the test itself would go on.
#define BROWSER_REQUIRE()                                                                   \
    do {                                                                                    \
        if (::access(kBrowser, X_OK) != 0) GTEST_SKIP() << kBrowser << " is not installed"; \
    } while (0)

TEST(ReportBrowser, RendersSummaryTimelineAndVerdictAndLoadsNothing) {
    BROWSER_REQUIRE();
    const std::string scratch = testbed::ScratchDir("report-browser");
    const std::string page = scratch + "/report.html";
    const Report report = Sample();
    // Asserted rather than expected, since without the page the browser run would only produce
    // misleading errors.
    ASSERT_TRUE(testbed::WriteWholeFile(page, ToHtml(report)));

    BrowserRun run = LoadInBrowser(scratch, page, "sample");
    std::cout << "browser check of the sample page took " << run.seconds << " s\n";
    RecordProperty("browser_seconds", std::to_string(run.seconds));
    const std::string& dom = run.dom;

    // The policy that lets the page load nothing but itself.
    EXPECT_NE(dom.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                       "style-src 'unsafe-inline'; img-src data:\">"),
              std::string::npos);
    // The header with the overall verdict: one rehearsal did not hold.
    EXPECT_NE(dom.find("<header id=\"overall\" class=\"failed\" data-total=\"4\" data-held=\"3\" "
                       "data-failed=\"1\">"),
              std::string::npos);
    // The summary: one row per rehearsal, each linking to its section.
    ASSERT_NE(dom.find("<table id=\"summary\">"), std::string::npos);
    EXPECT_EQ(Count(dom, "<tr id=\"s-"), 4u);
    // The IDs on the page count from 1, so s-3 and r-3 belong to rehearsals[2], the failed flash.
    for (int n = 1; n <= 4; ++n) {
        std::string id = std::to_string(n);
        EXPECT_NE(dom.find("<a href=\"#r-" + id + "\">"), std::string::npos) << n;
        EXPECT_EQ(Count(dom, "<section id=\"r-" + id + "\" class=\"rehearsal "), 1u) << n;
    }
    EXPECT_NE(dom.find("<tr id=\"s-3\" class=\"failed\">"), std::string::npos);
    EXPECT_EQ(Count(dom, "class=\"held\"><td><a href=\"#r-"), 3u);
    // Timelines: the three updates that ran, with the lanes of their stages and the one error.
    EXPECT_EQ(Count(dom, "<svg class=\"timeline\""), 3u);
    for (const char* lane : {"A", "P", "C", "R"})
        EXPECT_NE(dom.find(std::string("<g class=\"lane\" data-stage=\"") + lane + "\">"),
                  std::string::npos)
            << lane;
    EXPECT_EQ(Count(dom, "<circle class=\"rec error\""), 1u);
    // The shorter text also matches the error circle. Nine records come from the successful
    // update, five from the failed flash and four from the killed one; the blocked rehearsal has
    // no update run and so no timeline.
    EXPECT_EQ(Count(dom, "<circle class=\"rec"), 9u + 5u + 4u);
    // The verdicts rendered as markup, not as text.
    EXPECT_NE(dom.find("<div class=\"verdict blocks\" data-step=\"precheck\"><p "
                       "class=\"can-continue no\">"),
              std::string::npos);
    // The link of the verdict has become u, so its text remains but its address does not.
    EXPECT_NE(dom.find("<div class=\"reason\"><b>Update blocked:</b> the running version is too "
                       "old.<br><u>Read more</u></div>"),
              std::string::npos);
    EXPECT_NE(dom.find("<div class=\"leading-note\"><b>Please read before you update.</b></div>"),
              std::string::npos);
    // Shown once per rehearsal, though the later steps found the same file again.
    EXPECT_EQ(Count(dom, "<div class=\"verdict informs\""), 3u);
    // Failure lines of the log marked.
    EXPECT_EQ(Count(dom, "<tr class=\"fail\">"), 4u);

    // Shows that a log was really written before the empty list below is taken as a sign that
    // nothing else was loaded.
    EXPECT_NE(run.netLog.find("\"events\""), std::string::npos);
    EXPECT_EQ(ForeignUrls(run.netLog, page), std::vector<std::string>{});
}

TEST(ReportBrowser, HostileVerdictLoadsAndRunsNothing) {
    BROWSER_REQUIRE();
    const std::string scratch = testbed::ScratchDir("report-browser");
    // Has no line break, because in the verdict each value is one line and the rest would
    // otherwise fall out of the reason.
    const std::string hostile =
        "<img src=\"http://example.invalid/x.png\"><script>document.body.innerHTML='pwned'"
        "</script><b>still here</b><style>body{background:url(http://example.invalid/bg.png)}"
        "</style><iframe src=\"http://example.invalid/frame\"></iframe>"
        "<svg><image href=\"http://example.invalid/i.png\"/></svg>"
        "<link rel=\"stylesheet\" href=\"http://example.invalid/s.css\">";
    Report report = Sample();
    report.rehearsals.resize(1);
    // The profile is plain text, so this tag must appear escaped, while the same kind of tag in
    // the verdict is removed.
    report.rehearsals[0].profile = "<img src=\"http://example.invalid/p.png\">";
    report.rehearsals[0].steps[0].verdict =
        "can_continue=no\nreason=" + hostile + "\nleading_note=" + hostile + "\n";
    const std::string page = scratch + "/hostile.html";
    ASSERT_TRUE(testbed::WriteWholeFile(page, ToHtml(report)));
    // The same markup on a page of its own, neither cleaned nor under a policy: the control that
    // shows the network log does record such loads.
    const std::string control = scratch + "/control.html";
    ASSERT_TRUE(testbed::WriteWholeFile(
        control, "<!DOCTYPE html><html><body><p>control</p>" + hostile + "</body></html>"));

    auto start = std::chrono::steady_clock::now();
    BrowserRun run = LoadInBrowser(scratch, page, "hostile");
    BrowserRun ctl = LoadInBrowser(scratch, control, "control");
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "browser check of the hostile page and its control took " << seconds << " s\n";
    RecordProperty("browser_seconds", std::to_string(seconds));

    std::set<std::string> controlUrls = LoggedUrls(ctl.netLog);
    // If the control did not log this request, the absence of such requests in the other log would
    // mean nothing.
    EXPECT_EQ(controlUrls.count("http://example.invalid/x.png"), 1u);

    // Searches the raw log, which is wider than ForeignUrls: a bare host name, as in a name
    // lookup, would be found as well.
    EXPECT_EQ(run.netLog.find("example.invalid"), std::string::npos);
    EXPECT_EQ(ForeignUrls(run.netLog, page), std::vector<std::string>{});
    const std::string dom = Lowered(run.dom);
    // The style entry includes the start of the injected rule, so a style element of the page's
    // own that begins differently does not match.
    for (const char* element :
         {"<script", "<img", "<iframe", "<image", "<link rel=\"stylesheet\"", "<style>body"})
        EXPECT_EQ(dom.find(element), std::string::npos) << element;
    // The b element must directly follow the opening div, which shows that the image and the
    // script before it left nothing behind.
    EXPECT_EQ(Count(run.dom, "<div class=\"reason\"><b>still here</b>"), 1u);
    EXPECT_EQ(Count(run.dom, "<div class=\"leading-note\"><b>still here</b>"), 1u);
    EXPECT_NE(run.dom.find("<table id=\"summary\">"), std::string::npos);  // no script replaced it
}

}  // namespace
}  // namespace rehearse
