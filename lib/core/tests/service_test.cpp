// The service configuration store in a throwaway appliance root: definition schema and the error
// folder, the three merged layers, run states, configuration info and atomic layer writes.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <json-c/json.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "body_check.h"
#include "core/errslot.h"
#include "core/service.h"
#include "core/szlist.h"
#include "testbed/appliance.h"

namespace {
// A namespace of its own: the test files of a program compile as one unit.
namespace service_test {

// The three layer directories in merge order, numbered 0, 1 and 2 by the service functions:
// definition, override, run time. Each ends in a slash because the path helpers append the file
// name directly.
constexpr const char* kDefDir = "/usr/vexo/etc/vexoservice.d/";
constexpr const char* kOverrideDir = "/usr/vexo/etc/vexoservice.override/";
constexpr const char* kRunDir = "/run/vexoservice/service/";

std::string DefPath(const std::string& name) {
    return kDefDir + name + ".cfg";
}
std::string OverridePath(const std::string& name) {
    return kOverrideDir + name + ".cfg";
}
std::string RunPath(const std::string& name) {
    return kRunDir + name + ".cfg";
}

// A definition that passes the schema, with extra top-level members.
std::string Definition(const std::string& extra = "") {
    // `extra` goes in behind the last member, so it has to start with a comma, as in `,
    // "is_package": "yes"`. The number 7 among the volumes is there to check that entries other
    // than strings are skipped.
    return R"({
  "service_name": "svc",
  "auto_start": "yes",
  "display_name": "Defined",
  "init_job_map": { "upstart": [ "svc-job" ], "sysv": [ "svc-init" ] },
  "required_resource": { "volume": [ "volume1", 7, "volume2" ], "share": [ "homes" ] },
  "required_vexoservice": [ "network" ])" +
           extra + "\n}\n";
}

// Joins the items with commas in list order, so one string comparison checks content, order and
// count together.
std::string Joined(const VLIBSZLIST* list) {
    std::string s;
    for (int i = 0; i < list->nItem; ++i) s += std::string(i ? "," : "") + list->pszItem[i];
    return s;
}

// Packs return code and text into one string: "1:Running" for a value found, "0:" for an absent
// key, "-1:" for a failure. The text is shown only for code 1, since the buffer has no agreed
// content otherwise.
std::string StringValue(const char* service, const char* key, int cb = 64) {
    std::string buf(static_cast<size_t>(cb), '\0');
    int rc = VLIBCServiceCfgStringValueGet(service, key, buf.data(), cb);
    // Going through c_str() ends the text at the first null byte; the buffer itself is always `cb`
    // bytes long.
    return std::to_string(rc) + ":" + (rc == 1 ? std::string(buf.c_str()) : "");
}

// The entry names of a directory, sorted and joined with ",".
std::string DirNames(const char* dir) {
    // Sorted because readdir gives no fixed order. Names starting with a dot are left out, and a
    // directory that cannot be opened gives an empty string.
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
    return joined;
}

mode_t ModeOf(const std::string& path) {
    struct stat st;
    // Returns 0 when the file cannot be examined, which no expected mode in these tests equals.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// ------------------------------------------------------------------------------------------
// Schema check.

struct SchemaCase {
    const char* name;
    const char* json;
    // Goes together with `log`: a valid definition has 0 here and a null message, and then must
    // log nothing at all.
    uint32_t err;     // 0: valid
    const char* log;  // the violation's message
};

// Several entries break more than one rule and so pin the order of the checks. A wrong
// service_name or required_resource is reported although init_job_map is missing too. Valid JSON
// that is not an object counts as lacking auto_start, the first required key.
const std::vector<SchemaCase> kSchemaCases = {
    {"minimal", R"({"auto_start":"yes","init_job_map":{"upstart":["a"]}})", 0, nullptr},
    {"optional parent missing", R"({"auto_start":"no","init_job_map":{"upstart":["a"]},
        "display_name":"x","request_service":["b"]})",
     0, nullptr},
    {"not json", R"({"auto_start":"yes",)", ERR_BAD_FORMAT, "is not a json format file."},
    {"trailing garbage", R"({"auto_start":"yes","init_job_map":{"upstart":["a"]}} x)",
     ERR_BAD_FORMAT, "is not a json format file."},
    {"array", R"([1,2])", ERR_BAD_FORMAT, "required key [auto_start] not exist"},
    {"null", "null", ERR_BAD_FORMAT, "required key [auto_start] not exist"},
    {"auto_start missing", R"({"init_job_map":{"upstart":["a"]}})", ERR_BAD_FORMAT,
     "required key [auto_start] not exist"},
    {"auto_start number", R"({"auto_start":1,"init_job_map":{"upstart":["a"]}})", ERR_BAD_FORMAT,
     "[auto_start] json type is not correct"},
    {"service_name array", R"({"service_name":[],"auto_start":"yes"})", ERR_BAD_FORMAT,
     "[service_name] json type is not correct"},
    {"resource not object", R"({"auto_start":"yes","required_resource":"vol"})", ERR_BAD_FORMAT,
     "[required_resource] is not a json type object"},
    {"resource volume empty", R"({"auto_start":"yes","required_resource":{"volume":[]}})",
     ERR_BAD_FORMAT, "[volume] json array is empty"},
    {"init_job_map missing", R"({"auto_start":"yes"})", ERR_BAD_FORMAT,
     "required key [init_job_map] not exist"},
    {"init_job_map array", R"({"auto_start":"yes","init_job_map":[1]})", ERR_BAD_FORMAT,
     "[init_job_map] json type is not correct"},
    {"upstart missing", R"({"auto_start":"yes","init_job_map":{"sysv":["a"]}})", ERR_BAD_FORMAT,
     "required key [upstart] not exist"},
    {"upstart empty", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})", ERR_BAD_FORMAT,
     "[upstart] json array is empty"},
    {"hook not string", R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},
        "stop_hook":{}})",
     ERR_BAD_FORMAT, "[stop_hook] json type is not correct"},
    {"null member", R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},
        "set_stop_on_bootup":null})",
     ERR_BAD_FORMAT, "[set_stop_on_bootup] json type is not correct"},
};

TEST(ServiceSchema, AcceptsDefinitionsAndNamesTheFirstViolation) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    for (size_t i = 0; i < kSchemaCases.size(); ++i) {
        const SchemaCase& c = kSchemaCases[i];
        SCOPED_TRACE(c.name);
        // Numbered by index, because the case names contain blanks.
        const std::string file = "/tmp/schema" + std::to_string(i) + ".cfg";
        tb.WriteFile(file, c.json);
        // Cleared before each case, so the log checks see only the messages of this validation.
        tb.ClearLogs();
        auto r = tb.RunBody([&] {
            int rc = VLIBCServiceCfgValidate(file.c_str());
            // The body's own checks decide its exit code, and 0 means that all of them held. The
            // code and the error slot are compared inside, where the call was made.
            BODY_EQ(rc, c.err ? -1 : 0);
            if (c.err) BODY_EQ(VLIBCErrGet(), c.err);
            return 0;
        });
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        if (c.log) {
            EXPECT_TRUE(bodycheck::HasLog(tb, "service", c.log, LOG_ERR)) << bodycheck::AllLogs(tb);
            // A schema violation produces two messages, the detail and a summary with the file
            // name. Text that does not parse stops earlier and is not expected to give the
            // summary.
            if (std::string_view(c.log) != "is not a json format file.") {
                EXPECT_TRUE(
                    bodycheck::HasLog(tb, "service", "[" + file + "] CheckFromat failed", LOG_ERR));
            }
        } else {
            EXPECT_TRUE(tb.Logs().empty()) << bodycheck::AllLogs(tb);
        }
    }
}

TEST(ServiceSchema, MissingFileIsNotExist) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    EXPECT_BODY_OK(tb, [] {
        BODY_EQ(VLIBCServiceCfgValidate("/tmp/none.cfg"), -1);
        // A missing file has its own error, so callers can tell it from one that is present but
        // malformed.
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_NOT_EXIST});
        return 0;
    });
}

// ------------------------------------------------------------------------------------------
// Enumeration.

TEST(ServiceEnum, ListsValidDefinitionsAndMovesInvalidOnesAside) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    tb.WriteFile(DefPath("alpha"), Definition());
    // Valid JSON, but without the required init_job_map; the next file does not even parse. Both
    // kinds of failure must end in the error folder.
    tb.WriteFile(DefPath("beta"), R"({"auto_start":"yes"})");  // fails the schema
    tb.WriteFile(DefPath("gamma"), "not json at all");
    tb.WriteFile(DefPath("delta"), Definition());
    // Neither a file with another suffix nor a directory whose name ends in .cfg may be listed or
    // moved.
    tb.WriteFile(std::string(kDefDir) + "notes.txt", "ignored");
    tb.MkdirP(std::string(kDefDir) + "dir.cfg");
    auto r = tb.RunBody([] {
        vexo::SzList list(VLIBCSzListAlloc(1024));
        // An item already in the list must survive, because enumeration appends to what the caller
        // passes.
        BODY_CHECK(VLIBCSzListPush(list.addr(), "preset") == 0);
        BODY_EQ(VLIBCServiceEnum(list.addr()), 0);
        (void)VLIBCSzListSort(list.get(), VLIBSZLIST_SORT_BYTE);
        // Printed in sorted form, since the order of directory entries is not fixed.
        std::printf("%s\n", Joined(list.get()).c_str());
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "alpha,delta,preset\n");
    EXPECT_FALSE(tb.Exists(DefPath("beta")));
    EXPECT_FALSE(tb.Exists(DefPath("gamma")));
    // The rejected files are moved with their content intact, so they can still be inspected in
    // the error folder.
    EXPECT_EQ(tb.ReadFile(std::string(kDefDir) + "error/beta.cfg"), R"({"auto_start":"yes"})");
    EXPECT_EQ(tb.ReadFile(std::string(kDefDir) + "error/gamma.cfg"), "not json at all");
    EXPECT_TRUE(tb.Exists(DefPath("alpha")));
    EXPECT_TRUE(bodycheck::HasLog(
        tb, "service", std::string("[") + DefPath("beta") + "] CheckFromat failed", LOG_ERR));
    // The error folder existed for the second invalid definition: only logged.
    EXPECT_TRUE(bodycheck::HasLog(
        tb, "service", " Failed to mkdir [/usr/vexo/etc/vexoservice.d/error] errno=17/File exists",
        LOG_ERR))
        << bodycheck::AllLogs(tb);

    // A second enumeration finds the same services and nothing more to move.
    auto again = tb.RunBody([] {
        vexo::SzList list(VLIBCSzListAlloc(1024));
        BODY_EQ(VLIBCServiceEnum(list.addr()), 0);
        // Only alpha and delta remain, and the error folder created by the first run is not taken
        // for a service.
        BODY_EQ(list->nItem, 2);
        return 0;
    });
    EXPECT_EQ(again.exitCode(), 0) << again.err;
}

// ------------------------------------------------------------------------------------------
// Layers.

TEST(ServiceLayers, LaterLayersReplaceTopLevelKeys) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    tb.WriteFile(DefPath("svc"), Definition(R"(, "is_package": "yes", "vendor": "def")"));
    // Redefines one key, adds a new one and replaces a nested object, which covers the three ways
    // a layer can affect the result.
    tb.WriteFile(OverridePath("svc"), R"({"display_name": "Override", "extra": "one",
        "required_resource": {"share": ["public"]}})");
    tb.WriteFile(RunPath("svc"), R"({"display_name": "Running"})");
    EXPECT_BODY_OK(tb, [] {
        // Each key comes from the last layer that has it: "display_name" from run time, "extra"
        // from the override, "vendor" from the definition.
        BODY_EQ(StringValue("svc", "display_name"), std::string("1:Running"));
        BODY_EQ(StringValue("svc", "extra"), std::string("1:one"));
        BODY_EQ(StringValue("svc", "vendor"), std::string("1:def"));
        BODY_EQ(StringValue("svc", "absent"), std::string("0:"));
        // Four bytes hold "Run" and the terminator; a cut value still counts as found.
        BODY_EQ(StringValue("svc", "display_name", 4), std::string("1:Run"));
        // A key holding an object is an error rather than an absent value, so it gives -1 and not
        // 0.
        BODY_EQ(StringValue("svc", "init_job_map"), std::string("-1:"));
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_BAD_FORMAT});
        // The override's object replaces the definition's whole "required_resource".
        vexo::SzList list(VLIBCSzListAlloc(1024));
        BODY_EQ(VLIBCServiceCfgConfigInfoGet("svc", VLIBC_SERVICE_INFO_VOLUME, list.addr()), 0);
        // The volumes of the definition are gone, because layers merge by top-level key and not
        // member by member.
        BODY_EQ(list->nItem, 0);
        BODY_EQ(VLIBCServiceCfgConfigInfoGet("svc", VLIBC_SERVICE_INFO_SHARE, list.addr()), 0);
        BODY_EQ(Joined(list.get()), std::string("public"));

        // The caller receives a reference to the merged object and releases it with
        // json_object_put. `v` is borrowed from it and must not be used after that.
        json_object* root = VLIBCServiceCfgRootObjectGet("svc");
        BODY_CHECK(root != nullptr);
        json_object* v = nullptr;
        BODY_CHECK(json_object_object_get_ex(root, "display_name", &v));
        BODY_EQ(std::string(json_object_get_string(v)), std::string("Running"));
        json_object_put(root);

        BODY_EQ(VLIBCServiceIsPackage("svc"), 1);
        // Deleting the run-time file takes effect on the very next read, so the layers are read
        // again and not kept from the earlier calls.
        BODY_CHECK(::unlink(RunPath("svc").c_str()) == 0);
        BODY_EQ(StringValue("svc", "display_name"), std::string("1:Override"));
        return 0;
    });
}

TEST(ServiceLayers, RunTimeLayerHoldingAnArrayIsDeletedAndTheServiceStillReads) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    tb.WriteFile(DefPath("svc"), Definition());
    tb.WriteFile(OverridePath("svc"), R"({"display_name": "Override"})");
    tb.WriteFile(RunPath("svc"), R"(["zem-upgrade"])");
    EXPECT_BODY_OK(tb, [] {
        BODY_EQ(StringValue("svc", "display_name"), std::string("1:Override"));
        // Reading has a side effect here: a run-time layer that parses but is not an object is
        // removed from disk, and the remaining layers answer the query.
        BODY_CHECK(::access(RunPath("svc").c_str(), F_OK) != 0);
        int state = 0;
        BODY_EQ(VLIBCServiceCfgServiceRunkeyGet("svc", &state), 0);
        // Enabled comes from auto_start in the definition, since the broken layer contributes
        // nothing.
        BODY_EQ(state, VLIBC_SERVICE_ENABLED);
        return 0;
    });
    EXPECT_TRUE(bodycheck::HasLog(tb, "service",
                                  " Incorrect object format on service [svc] type [2] config, "
                                  "remove file [/run/vexoservice/service/svc.cfg]",
                                  LOG_ERR))
        << bodycheck::AllLogs(tb);
}

struct BadLayerCase {
    const char* name;
    // Index into `paths` below: 0 definition, 1 override, 2 run time.
    int layer;
    const char* content;
    const char* display;  // StringValueGet result for "display_name"
    bool removed;         // the layer file is deleted
};

TEST(ServiceLayers, FilesThatAreNotObjectsGetTheDefinedAnswer) {
    TESTBED_REQUIRE();
    // Three outcomes are covered. An upper layer that parses to something other than an object is
    // deleted and ignored. One that does not parse, an empty file included, makes the read fail
    // but stays on disk. A definition that is not an object fails as well and is never deleted.
    const std::vector<BadLayerCase> cases = {
        {"override string", 1, R"("text")", "1:Defined", true},
        {"override number", 1, "42", "1:Defined", true},
        {"override null", 1, "null", "1:Defined", true},
        {"run-time empty array", 2, "[]", "1:Defined", true},
        {"override unparsable", 1, "{\"display_name\": ", "-1:", false},
        {"run-time empty file", 2, "", "-1:", false},
        {"definition array", 0, R"([{"auto_start": "yes"}])", "-1:", false},
        {"definition null", 0, "null", "-1:", false},
        {"definition string", 0, R"("svc")", "-1:", false},
        {"definition unparsable", 0, "{{", "-1:", false},
    };
    testbed::Appliance tb;
    const std::string paths[] = {DefPath("svc"), OverridePath("svc"), RunPath("svc")};
    for (const BadLayerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Wipes all three layers, so a file left by the previous case cannot influence this one.
        for (const auto& p : paths)
            if (tb.Exists(p)) tb.Remove(p);
        // Every case starts from a good definition; for layer 0 the next line overwrites it with
        // the bad content.
        tb.WriteFile(paths[0], Definition());
        tb.WriteFile(paths[c.layer], c.content);
        auto r = tb.RunBody([&c] {
            BODY_EQ(StringValue("svc", "display_name"), std::string(c.display));
            int state = -5;
            int rc = VLIBCServiceCfgServiceRunkeyGet("svc", &state);
            // The expected display string begins with '1' exactly when the service is readable, so
            // its first character also decides what the other calls must return.
            BODY_EQ(rc, c.display[0] == '1' ? 0 : -1);
            BODY_EQ(VLIBCServiceIsEnabled("svc"), c.display[0] == '1' ? 1 : 0);
            // Expected to be 0 either way: the definition does not mark a package, and an
            // unreadable service is not one either.
            BODY_EQ(VLIBCServiceIsPackage("svc"), 0);
            vexo::SzList list(VLIBCSzListAlloc(1024));
            BODY_EQ(VLIBCServiceCfgConfigInfoGet("svc", VLIBC_SERVICE_INFO_UPSTART, list.addr()),
                    c.display[0] == '1' ? 0 : -1);
            json_object* root = VLIBCServiceCfgRootObjectGet("svc");
            BODY_EQ(root != nullptr, c.display[0] == '1');
            // json_object_put accepts null, so the failing cases need no branch.
            json_object_put(root);
            return 0;
        });
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        EXPECT_EQ(tb.Exists(paths[c.layer]), !c.removed);
    }
}

TEST(ServiceLayers, MissingDefinitionIsNotExist) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    // A run-time layer alone does not make a service. Even with a usable auto_start, every query
    // has to fail for want of the definition.
    tb.WriteFile(RunPath("ghost"), R"({"auto_start": "yes"})");
    EXPECT_BODY_OK(tb, [] {
        BODY_EQ(StringValue("ghost", "auto_start"), std::string("-1:"));
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_NOT_EXIST});
        // The yes/no query has no error result of its own and answers 0 for a service that does
        // not exist.
        BODY_EQ(VLIBCServiceIsEnabled("ghost"), 0);
        return 0;
    });
    EXPECT_TRUE(bodycheck::HasLog(tb, "service", " service config for service [ghost] is not exist",
                                  LOG_ERR));
}

// ------------------------------------------------------------------------------------------
// Run state.

struct RunStateCase {
    // Replaces auto_start or adds pause on top of a definition that says "yes", so an empty object
    // means enabled.
    const char* runLayer;  // members put over the definition at run time
    int rc;
    int state;
    uint32_t err;
};

TEST(ServiceRunState, FromAutoStartAndPause) {
    TESTBED_REQUIRE();
    // The words are compared without regard to case. "pause": "yes" turns an enabled service into
    // a paused one but does not lift "no", while "pause" as the auto_start value is enough by
    // itself. Other text, an empty string or a JSON boolean is a format error.
    const std::vector<RunStateCase> cases = {
        {R"({})", 0, VLIBC_SERVICE_ENABLED, 0},
        {R"({"auto_start": "YES"})", 0, VLIBC_SERVICE_ENABLED, 0},
        {R"({"auto_start": "yes", "pause": "Yes"})", 0, VLIBC_SERVICE_PAUSED, 0},
        {R"({"auto_start": "yes", "pause": "no"})", 0, VLIBC_SERVICE_ENABLED, 0},
        {R"({"auto_start": "no", "pause": "yes"})", 0, VLIBC_SERVICE_DISABLED, 0},
        {R"({"auto_start": "No"})", 0, VLIBC_SERVICE_DISABLED, 0},
        {R"({"auto_start": "pause"})", 0, VLIBC_SERVICE_PAUSED, 0},
        {R"({"auto_start": "PAUSE"})", 0, VLIBC_SERVICE_PAUSED, 0},
        {R"({"auto_start": "maybe"})", -1, 0, ERR_BAD_FORMAT},
        {R"({"auto_start": "yess"})", -1, 0, ERR_BAD_FORMAT},
        {R"({"auto_start": ""})", -1, 0, ERR_BAD_FORMAT},
        {R"({"auto_start": true})", -1, 0, ERR_BAD_FORMAT},
    };
    testbed::Appliance tb;
    tb.WriteFile(DefPath("svc"), Definition());
    for (const RunStateCase& c : cases) {
        SCOPED_TRACE(c.runLayer);
        tb.WriteFile(RunPath("svc"), c.runLayer);
        auto r = tb.RunBody([&c] {
            int state = 0;
            BODY_EQ(VLIBCServiceCfgServiceRunkeyGet("svc", &state), c.rc);
            // The state is compared only after success, as a failed call promises nothing about
            // it.
            if (c.rc == 0) BODY_EQ(state, c.state);
            if (c.err) BODY_EQ(VLIBCErrGet(), c.err);
            // A paused service still counts as enabled; only a disabled or unreadable one gives 0.
            BODY_EQ(VLIBCServiceIsEnabled("svc"),
                    c.rc == 0 && c.state != VLIBC_SERVICE_DISABLED ? 1 : 0);
            return 0;
        });
        EXPECT_EQ(r.exitCode(), 0) << r.err;
    }
}

// ------------------------------------------------------------------------------------------
// Configuration info.

TEST(ServiceConfigInfo, ReadsTheTypesArrayWithoutDuplicatesOrNonStrings) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    tb.WriteFile(DefPath("svc"), Definition(R"(, "custom": ["zem-upgrade", 3, "user"])"));
    EXPECT_BODY_OK(tb, [] {
        vexo::SzList list(VLIBCSzListAlloc(1024));
        // Already present in the list, so the stored array [volume1, 7, volume2] adds only
        // volume1. The old item keeps its place, giving "volume2,volume1".
        BODY_CHECK(VLIBCSzListPush(list.addr(), "volume2") == 0);
        BODY_EQ(VLIBCServiceCfgConfigInfoGet("svc", VLIBC_SERVICE_INFO_VOLUME, list.addr()), 0);
        BODY_EQ(Joined(list.get()), std::string("volume2,volume1"));
        VLIBCSzListReset(list.get());
        // Four calls fill the same list one after another, so the result shows both the appending
        // and the order. The number 3 in "custom" is dropped.
        BODY_EQ(VLIBCServiceCfgConfigInfoGet("svc", VLIBC_SERVICE_INFO_UPSTART, list.addr()), 0);
        BODY_EQ(VLIBCServiceCfgConfigInfoGet("svc", VLIBC_SERVICE_INFO_SYSV, list.addr()), 0);
        BODY_EQ(VLIBCServiceCfgConfigInfoGet("svc", VLIBC_SERVICE_INFO_REQUIRED, list.addr()), 0);
        BODY_EQ(VLIBCServiceCfgConfigInfoGet("svc", VLIBC_SERVICE_INFO_CUSTOM, list.addr()), 0);
        BODY_EQ(Joined(list.get()), std::string("svc-job,svc-init,network,zem-upgrade,user"));
        // Absent arrays add nothing.
        VLIBCSzListReset(list.get());
        // An array that the service does not define is a success with nothing added, not an error.
        for (int type :
             {VLIBC_SERVICE_INFO_CONFLICT, VLIBC_SERVICE_INFO_FIREWALL, VLIBC_SERVICE_INFO_REQUEST})
            BODY_EQ(VLIBCServiceCfgConfigInfoGet("svc", type, list.addr()), 0);
        BODY_EQ(list->nItem, 0);
        // Types outside the table.
        for (int type : {0, 0x3, 0x200}) {
            BODY_EQ(VLIBCServiceCfgConfigInfoGet("svc", type, list.addr()), -1);
            BODY_EQ(VLIBCErrGet(), uint32_t{ERR_BAD_PARAMETERS});
        }
        return 0;
    });
}

TEST(ServiceConfigInfo, ParentThatIsNotAnObjectIsBadFormat) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    tb.WriteFile(DefPath("svc"), Definition());
    // This array replaces the whole required_resource object of the definition, so there is no
    // member "volume" to look up.
    tb.WriteFile(OverridePath("svc"), R"({"required_resource": ["volume1"]})");
    EXPECT_BODY_OK(tb, [] {
        vexo::SzList list(VLIBCSzListAlloc(1024));
        BODY_EQ(VLIBCServiceCfgConfigInfoGet("svc", VLIBC_SERVICE_INFO_VOLUME, list.addr()), -1);
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_BAD_FORMAT});
        // Setting it makes the parent an object again, in the override layer.
        vexo::SzList vols(VLIBCSzListAlloc(1024));
        BODY_CHECK(VLIBCSzListPush(vols.addr(), "volume3") == 0);
        // Setting does not fail on the malformed parent but replaces it with an object holding
        // just the new array; the old "volume1" is not carried over.
        BODY_EQ(VLIBCServiceCfgConfigInfoSet("svc", VLIBC_SERVICE_INFO_VOLUME, vols.get()), 0);
        BODY_EQ(VLIBCServiceCfgConfigInfoGet("svc", VLIBC_SERVICE_INFO_VOLUME, list.addr()), 0);
        BODY_EQ(Joined(list.get()), std::string("volume3"));
        return 0;
    });
    // Parsed and printed again in plain form, so the comparison does not depend on the spacing in
    // the file.
    json_object* o = json_tokener_parse(tb.ReadFile(OverridePath("svc")).c_str());
    ASSERT_NE(o, nullptr);
    // The override holds only what was set. Neither "share" nor any other key of the definition is
    // copied into it.
    EXPECT_STREQ(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN),
                 R"({"required_resource":{"volume":["volume3"]}})");
    json_object_put(o);
}

TEST(ServiceConfigInfo, SetWritesTheTypesLayerOnlyWithMode0644) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    tb.WriteFile(DefPath("svc"), Definition());
    // Taken before the calls, so the definition can be shown to be unchanged afterwards.
    const std::string defBefore = Definition();
    EXPECT_BODY_OK(tb, [] {
        ::umask(077);
        vexo::SzList list(VLIBCSzListAlloc(1024));
        // The repeated "b" must reach the file as given: duplicates are dropped when a list is
        // read, not when it is written.
        for (const char* s : {"b", "a", "b"}) BODY_CHECK(VLIBCSzListPush(list.addr(), s) >= 0);
        // The type selects the layer: conflicts go to the override, which lives under /usr, and
        // custom reasons to the run-time layer under /run.
        BODY_EQ(VLIBCServiceCfgConfigInfoSet("svc", VLIBC_SERVICE_INFO_CONFLICT, list.get()), 0);
        BODY_EQ(VLIBCServiceCfgConfigInfoSet("svc", VLIBC_SERVICE_INFO_CUSTOM, list.get()), 0);
        // With umask 077 a plain create would give 0600 and 0700. The exact modes show that they
        // are set explicitly, for the created directories too.
        BODY_EQ(ModeOf(OverridePath("svc")), mode_t{0644});
        BODY_EQ(ModeOf(RunPath("svc")), mode_t{0644});
        BODY_EQ(ModeOf("/usr/vexo/etc/vexoservice.override"), mode_t{0755});
        BODY_EQ(ModeOf("/run/vexoservice/service"), mode_t{0755});
        // No temporary file is left beside the layers.
        BODY_EQ(DirNames("/run/vexoservice/service"), std::string("svc.cfg"));
        BODY_EQ(DirNames("/usr/vexo/etc/vexoservice.override"), std::string("svc.cfg"));
        return 0;
    });
    EXPECT_EQ(tb.ReadFile(DefPath("svc")), defBefore);
    for (const auto& [path, key] : {std::pair{OverridePath("svc"), "conflict_vexoservice"},
                                    std::pair{RunPath("svc"), "custom"}}) {
        json_object* o = json_tokener_parse(tb.ReadFile(path).c_str());
        ASSERT_NE(o, nullptr) << path;
        // Comparing the whole object also shows that neither file received the other's key.
        EXPECT_EQ(std::string(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN)),
                  std::string(R"({")") + key + R"(":["b","a","b"]})");
        json_object_put(o);
    }
    // Pretty-printed.
    EXPECT_NE(tb.ReadFile(RunPath("svc")).find('\n'), std::string::npos);
}

TEST(ServiceConfigInfo, RemovingTheLastUpgradeReasonRemovesTheCustomKey) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    tb.WriteFile(DefPath("pkg-a"), Definition(R"(, "is_package": "yes")"));
    tb.WriteFile(DefPath("pkg-b"), Definition(R"(, "is_package": "yes")"));
    tb.WriteFile(DefPath("builtin"), Definition());
    // The other member matters: it must remain when the custom array is removed.
    tb.WriteFile(RunPath("pkg-a"), R"({"custom": ["zem-upgrade"], "pause": "no"})");
    tb.WriteFile(RunPath("pkg-b"), R"({"custom": ["user", "zem-upgrade"]})");
    tb.WriteFile(RunPath("builtin"), R"({"custom": ["zem-upgrade"]})");
    // The caller's loop: every package service loses the upgrade stop reason.
    EXPECT_BODY_OK(tb, [] {
        vexo::SzList services(VLIBCSzListAlloc(1024));
        BODY_EQ(VLIBCServiceEnum(services.addr()), 0);
        BODY_EQ(services->nItem, 3);
        for (int i = 0; i < services->nItem; ++i) {
            const char* name = services->pszItem[i];
            // The built-in service also has the reason but is skipped here, so its file has to
            // come out unchanged.
            if (!VLIBCServiceIsPackage(name)) continue;
            vexo::SzList reasons(VLIBCSzListAlloc(1024));
            BODY_EQ(VLIBCServiceCfgConfigInfoGet(name, VLIBC_SERVICE_INFO_CUSTOM, reasons.addr()),
                    0);
            int at = VLIBCSzListFind(reasons.get(), VLIBC_SERVICE_REASON_UPGRADE);
            if (at < 0) continue;
            // Removal empties the list of pkg-a and leaves "user" in that of pkg-b, so the next
            // call meets both an empty and a filled list.
            BODY_CHECK(VLIBCSzListRemove(reasons.get(), at) != nullptr);
            BODY_EQ(VLIBCServiceCfgConfigInfoSet(name, VLIBC_SERVICE_INFO_CUSTOM, reasons.get()),
                    0);
        }
        return 0;
    });
    // Reads a layer back in compact form. A file that does not parse gives "(none)", which makes
    // the comparison fail readably.
    auto plain = [&tb](const std::string& path) {
        json_object* o = json_tokener_parse(tb.ReadFile(path).c_str());
        std::string s = o ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN) : "(none)";
        json_object_put(o);
        return s;
    };
    // Writing an empty list drops the key altogether instead of storing an empty array.
    EXPECT_EQ(plain(RunPath("pkg-a")), R"({"pause":"no"})");
    EXPECT_EQ(plain(RunPath("pkg-b")), R"({"custom":["user"]})");
    EXPECT_EQ(plain(RunPath("builtin")), R"({"custom":["zem-upgrade"]})");

    // An absent list removes the array as well.
    auto r = tb.RunBody(
        [] { return VLIBCServiceCfgConfigInfoSet("pkg-b", VLIBC_SERVICE_INFO_CUSTOM, nullptr); });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // The last key is gone, yet the file stays as an empty object and is not deleted.
    EXPECT_EQ(plain(RunPath("pkg-b")), "{}");
}

TEST(ServiceLayerWrite, FailedWriteLeavesTheOldFile) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    tb.WriteFile(DefPath("svc"), Definition());
    const std::string old = R"({"custom": ["zem-upgrade"]})";
    EXPECT_BODY_OK(tb, [&old] {
        // A run-time directory with room for the old file only.
        BODY_CHECK(::mkdir("/run/vexoservice", 0755) == 0);
        BODY_CHECK(::mkdir("/run/vexoservice/service", 0755) == 0);
        // The small file system makes the disk really run full. It is mounted before the old file
        // is written, because a mount hides whatever the directory held before.
        BODY_CHECK(::mount("tmpfs", "/run/vexoservice/service", "tmpfs", 0, "size=8k") == 0);
        FILE* f = std::fopen(RunPath("svc").c_str(), "w");
        BODY_CHECK(f && std::fputs(old.c_str(), f) >= 0 && std::fclose(f) == 0);

        vexo::SzList big(VLIBCSzListAlloc(1024));
        const std::string item(100, 'r');
        // 400 items of 100 characters are at least 40000 bytes of text, far above the 8 KiB
        // available.
        for (int i = 0; i < 400; ++i) BODY_CHECK(VLIBCSzListPush(big.addr(), item.c_str()) >= 0);
        BODY_EQ(VLIBCServiceCfgConfigInfoSet("svc", VLIBC_SERVICE_INFO_CUSTOM, big.get()), -1);
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_WRITE_FAILED});
        // The failed attempt must clean up after itself; a leftover partial file would also keep
        // the tiny disk full.
        BODY_EQ(DirNames("/run/vexoservice/service"), std::string("svc.cfg"));

        // The old content is still the run-time layer.
        vexo::SzList reasons(VLIBCSzListAlloc(1024));
        // Read through the normal path, so the old layer is shown to be still usable and not
        // merely present.
        BODY_EQ(VLIBCServiceCfgConfigInfoGet("svc", VLIBC_SERVICE_INFO_CUSTOM, reasons.addr()), 0);
        BODY_EQ(Joined(reasons.get()), std::string("zem-upgrade"));
        return 0;
    });
    EXPECT_EQ(tb.ReadFile(RunPath("svc")), old);
}

TEST(ServiceLayerWrite, RefusesTheDefinitionLayerAndUnknownLayers) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    tb.WriteFile(DefPath("svc"), Definition());
    EXPECT_BODY_OK(tb, [] {
        // One object serves all three calls and is released once at the end, so it remains the
        // caller's whether the call is refused or succeeds.
        json_object* o = json_object_new_object();
        // The definition is read-only through this function; 3 is just past the last layer. Both
        // are refused before the run-time write shows that the object itself was acceptable.
        BODY_EQ(VLIBCServiceCfgRootObjectSet("svc", o, VLIBC_SERVICE_LAYER_DEF), -1);
        BODY_EQ(VLIBCServiceCfgRootObjectSet("svc", o, 3), -1);
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_BAD_PARAMETERS});
        BODY_EQ(VLIBCServiceCfgRootObjectSet("svc", o, VLIBC_SERVICE_LAYER_RUN), 0);
        json_object_put(o);

        char path[128];
        // Ties the numbers 0, 1 and 2 to the directories used throughout these tests, and checks
        // the values just outside that range on both sides.
        BODY_EQ(VLIBCServiceCfgConfigPathGet(0, "svc", path, sizeof path), 0);
        BODY_EQ(std::string(path), DefPath("svc"));
        BODY_EQ(VLIBCServiceCfgConfigPathGet(1, "svc", path, sizeof path), 0);
        BODY_EQ(std::string(path), OverridePath("svc"));
        BODY_EQ(VLIBCServiceCfgConfigPathGet(2, "svc", path, sizeof path), 0);
        BODY_EQ(std::string(path), RunPath("svc"));
        BODY_EQ(VLIBCServiceCfgConfigPathGet(3, "svc", path, sizeof path), -1);
        BODY_EQ(VLIBCServiceCfgConfigPathGet(-1, "svc", path, sizeof path), -1);
        // The run-time path has 32 characters and needs 33 bytes with its terminator. Too small a
        // buffer is an error here, not a cut path that could name another file.
        BODY_EQ(VLIBCServiceCfgConfigPathGet(2, "svc", path, 10), -1);
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_BUFFER_TOO_SMALL});
        return 0;
    });
    // The pretty-printed form of an empty object, without a newline at the end of the file.
    EXPECT_EQ(tb.ReadFile(RunPath("svc")), "{\n}");
}

}  // namespace service_test
}  // namespace
