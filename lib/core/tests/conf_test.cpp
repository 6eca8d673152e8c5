// Platform flag queries on the system settings files of a throwaway appliance root. Every query
// runs in a fresh child process, so the per-process caches start empty for each case.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "body_check.h"
#include "core/volume.h"
#include "testbed/appliance.h"

namespace {

constexpr const char* kDefaults = "/etc.defaults/vexoinfo.conf";
// Only VLIBCConfSystemdrRunning is tested against this file; the other queries get their settings
// from kDefaults.
constexpr const char* kCurrent = "/etc/vexoinfo.conf";

// One row of the table: the settings line to write, the query to run on it, and the answer, which
// comes back as the exit code of the child process.
struct FlagCase {
    const char* name;
    int (*query)();
    const char* key;
    // The text goes into the file exactly as given after "key=", so quotes in it are part of the
    // test: "\"Yes\"" yields the line usbstation="Yes", while "YES" yields usbstation=YES.
    std::optional<std::string> value;  // absent: the key is not in the file
    int expected;
};

// Binds the key, so that the call fits the argumentless function pointer in FlagCase.
int IsYesUsbStation() {
    return VLIBCConfKeyIsYes("usbstation");
}

const std::vector<FlagCase>& FlagCases() {
    static const std::vector<FlagCase> cases = {
        // Case-insensitive "yes", read into a 5-byte buffer.
        {"KeyIsYes yes", IsYesUsbStation, "usbstation", "yes", 1},
        {"KeyIsYes YES", IsYesUsbStation, "usbstation", "YES", 1},
        {"KeyIsYes quoted", IsYesUsbStation, "usbstation", "\"Yes\"", 1},
        {"KeyIsYes no", IsYesUsbStation, "usbstation", "no", 0},
        {"KeyIsYes missing", IsYesUsbStation, "usbstation", std::nullopt, 0},
        {"KeyIsYes long", IsYesUsbStation, "usbstation", "yesyes", 0},
        {"KeyIsYes prefix", IsYesUsbStation, "usbstation", "ye", 0},
        {"UsbStation", VLIBCConfIsUsbStation, "usbstation", "yes", 1},
        {"SupportRaid", VLIBCConfSupportRaid, "supportraid", "YES", 1},
        {"SupportRaid no", VLIBCConfSupportRaid, "supportraid", "no", 0},
        {"SupportSas", VLIBCConfSupportSas, "supportsas", "yes", 1},
        {"SupportSas missing", VLIBCConfSupportSas, "supportsas", std::nullopt, 0},
        {"BlockM2Sata", VLIBCConfBlockM2Sata, "blockm2sata", "Yes", 1},
        {"RootOnIsolatedDisk", VLIBCConfRootOnIsolatedDisk, "root_on_isolated_disk", "yes", 1},
        {"DiskCompatibility", VLIBCConfSupportDiskCompatibility, "support_disk_compatibility",
         "yes", 1},
        {"DiskStatusDebug", VLIBCConfSupportDiskStatusDebug, "support_disk_status_debug", "yes", 1},
        {"Multipath", VLIBCConfSupportMultipath, "support_multipath", "yes", 1},
        {"Multipath long", VLIBCConfSupportMultipath, "support_multipath", "yes please", 0},
        {"VexodriveAbility", VLIBCConfSupportVexodriveAbility, "support_vexodrive_ability", "yes",
         1},
        // Exact comparisons.
        {"AliZem", VLIBCConfIsAliZem, "ali_zem", "yes", 1},
        {"AliZem upper", VLIBCConfIsAliZem, "ali_zem", "YES", 0},
        {"AliZem missing", VLIBCConfIsAliZem, "ali_zem", std::nullopt, 0},
        {"Uart2", VLIBCConfSupportUart2, "supportuart2", "yes", 1},
        {"Uart2 mixed", VLIBCConfSupportUart2, "supportuart2", "Yes", 0},
        {"Virtual kvmx64", VLIBCConfIsVirtualPlatform, "vexobios", "kvmx64", 1},
        {"Virtual nextkvmx64", VLIBCConfIsVirtualPlatform, "vexobios", "nextkvmx64", 1},
        {"Virtual kvmcloud", VLIBCConfIsVirtualPlatform, "vexobios", "kvmcloud", 1},
        {"Virtual upper", VLIBCConfIsVirtualPlatform, "vexobios", "KVMX64", 0},
        {"Virtual other", VLIBCConfIsVirtualPlatform, "vexobios", "bromolow", 0},
        {"Virtual longer than buffer", VLIBCConfIsVirtualPlatform, "vexobios", "kvmx64kvmx64kvmx64",
         0},
        {"Virtual missing", VLIBCConfIsVirtualPlatform, "vexobios", std::nullopt, 0},
    };
    return cases;
}

TEST(ConfFlags, AnswerFromTheSystemSettingsFile) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    // One appliance serves all rows, because each row rewrites the whole settings file and asks
    // from a new process, so neither a key nor a cached answer carries over.
    for (const FlagCase& c : FlagCases()) {
        SCOPED_TRACE(c.name);
        // The tested key sits between a comment line and two unrelated keys, so the query has to
        // pick out its own line. For a row without a value the file still exists and lacks just
        // the key; the case of no file at all is in MissingSettingsFileMeansNo.
        std::string content = "# model settings\nunique=\"box\"\n";
        if (c.value) content += std::string(c.key) + "=" + *c.value + "\n";
        content += "other_key=\"no\"\n";
        tb.WriteFile(kDefaults, content);
        // The query's int becomes the child's exit code, so 1 means yes and 0 means no. The row
        // can be captured by reference because the result is already back before the loop moves
        // on.
        auto r = tb.RunBody([&c] { return c.query(); });
        EXPECT_EQ(r.exitCode(), c.expected) << r.err;
    }
}

TEST(ConfFlags, MissingSettingsFileMeansNo) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    // No settings file is written into this new appliance, so the queries have nothing to read and
    // must fall back to 0.
    EXPECT_BODY_OK(tb, [] {
        BODY_EQ(VLIBCConfKeyIsYes("supportsas"), 0);
        BODY_EQ(VLIBCConfSupportSas(), 0);
        BODY_EQ(VLIBCConfIsVirtualPlatform(), 0);
        // A null key is also answered with 0 instead of ending the process.
        BODY_EQ(VLIBCConfKeyIsYes(nullptr), 0);
        return 0;
    });
}

TEST(ConfFlags, CachedAnswersIgnoreLaterChangesButKeyIsYesRereads) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    tb.WriteFile(kDefaults, "supportsas=\"yes\"\nvexobios=\"kvmx64\"\n");
    EXPECT_BODY_OK(tb, [] {
        // These two calls must come while the file still exists, since they fill the per-process
        // caches that the rest of the body relies on.
        BODY_EQ(VLIBCConfSupportSas(), 1);
        BODY_EQ(VLIBCConfIsVirtualPlatform(), 1);
        // With the file gone, a later 1 can only come from memory.
        BODY_CHECK(::unlink(kDefaults) == 0);
        BODY_EQ(VLIBCConfSupportSas(), 1);
        BODY_EQ(VLIBCConfIsVirtualPlatform(), 1);
        // The same key in the same process now gives 0, because VLIBCConfKeyIsYes goes back to the
        // file on each call while VLIBCConfSupportSas keeps its first answer.
        BODY_EQ(VLIBCConfKeyIsYes("supportsas"), 0);
        return 0;
    });
}

// One row for the queries that remember their answer as a marker file in /tmp: the state before
// the query, the answer, and the marker it has to leave behind.
struct MarkerCase {
    const char* name;
    // Written as empty files, so only their existence can count.
    std::vector<std::string> markers;  // present before the query
    std::optional<std::string> value;  // of the settings key
    int expected;
    // Null in the rows where a marker already gives the answer, because then the query must not
    // add the other one.
    const char* created;  // marker expected afterwards (absent: none created)
};

TEST(ConfFlags, DualHeadUsesMarkerFilesThenTheSettingAndCreatesTheMarker) {
    TESTBED_REQUIRE();
    // Where a marker is present the setting says the opposite, so the answer shows which source
    // won: "/tmp/.not.dualhead" with the setting "yes" must give 0. With both markers present the
    // yes marker is decisive.
    const std::vector<MarkerCase> cases = {
        {"yes marker wins", {"/tmp/.dualhead"}, "no", 1, nullptr},
        {"no marker wins", {"/tmp/.not.dualhead"}, "yes", 0, nullptr},
        {"both markers", {"/tmp/.dualhead", "/tmp/.not.dualhead"}, "no", 1, nullptr},
        {"setting yes", {}, "yes", 1, "/tmp/.dualhead"},
        {"setting YES", {}, "YES", 1, "/tmp/.dualhead"},
        {"setting no", {}, "no", 0, "/tmp/.not.dualhead"},
        {"setting missing", {}, std::nullopt, 0, "/tmp/.not.dualhead"},
    };
    testbed::Appliance tb;
    for (const MarkerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The query of the previous row leaves its marker in the shared root, and that marker
        // would answer this row before its setting is read.
        for (const char* m : {"/tmp/.dualhead", "/tmp/.not.dualhead"})
            if (tb.Exists(m)) tb.Remove(m);
        for (const auto& m : c.markers) tb.WriteFile(m, "");
        // A row without a value still gets a file, holding only an unrelated key.
        tb.WriteFile(kDefaults, c.value ? "support_dual_head=" + *c.value + "\n" : "x=1\n");
        // The new child process matters here, because this answer is also cached in the process
        // and would otherwise repeat the first row's result.
        auto r = tb.RunBody([] { return VLIBCConfSupportDualHead(); });
        EXPECT_EQ(r.exitCode(), c.expected) << r.err;
        for (const char* m : {"/tmp/.dualhead", "/tmp/.not.dualhead"}) {
            bool before = std::find(c.markers.begin(), c.markers.end(), m) != c.markers.end();
            // The null test comes first because a string_view cannot be built from a null pointer.
            // Going through string_view compares the text, not the addresses of two literals.
            bool created = c.created && std::string_view(c.created) == m;
            // A marker must exist exactly when it was there before or was due to be created. For
            // "setting yes", /tmp/.dualhead has created = true and must exist, while
            // /tmp/.not.dualhead has both false and must be absent.
            EXPECT_EQ(tb.Exists(m), before || created) << m;
        }
    }
}

TEST(ConfFlags, DualHeadIsCachedInTheProcess) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    tb.WriteFile(kDefaults, "support_dual_head=\"yes\"\n");
    EXPECT_BODY_OK(tb, [] {
        // The first call answers from the setting and creates /tmp/.dualhead, which the next step
        // needs in order to succeed.
        BODY_EQ(VLIBCConfSupportDualHead(), 1);
        BODY_CHECK(::unlink("/tmp/.dualhead") == 0);
        // If creat fails it returns -1 and close(-1) fails too, so this one check covers both
        // calls.
        BODY_CHECK(::close(::creat("/tmp/.not.dualhead", 0644)) == 0);
        // The files now say no, so a query that looked at them again would return 0; the 1 has to
        // come from the process's own cache.
        BODY_EQ(VLIBCConfSupportDualHead(), 1);
        return 0;
    });
}

TEST(ConfFlags, DualHeadMarkerThatCannotBeCreatedIsOnlyLogged) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    tb.WriteFile(kDefaults, "support_dual_head=yes\n");
    EXPECT_BODY_OK(tb, [] {
        // A read-only tmpfs over /tmp makes the creation of the marker fail even for root. It must
        // be mounted before the query, which would otherwise create the marker normally.
        BODY_CHECK(::mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr) == 0);
        BODY_EQ(VLIBCConfSupportDualHead(), 1);
        return 0;
    });
    // HasLog wants the line to start with "conf" and a colon and to end with this text, so the
    // part between them, such as a line number, is left open.
    EXPECT_TRUE(bodycheck::HasLog(tb, "conf", " Failed to touch '/tmp/.dualhead'", LOG_ERR))
        << bodycheck::AllLogs(tb);
}

// /tmp is writable by everybody: a symbolic link planted under a marker's name, pointing outside
// /tmp, does not get its target created by the query. The answer still comes from the settings,
// and the refused marker is logged like any marker that cannot be created.
TEST(ConfFlags, MarkerNamesTakenByPlantedLinksAreNotCreatedThrough) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    tb.WriteFile(kDefaults, "support_dual_head=yes\n");
    // The systemdr query takes its setting from the current file, so each of the two queries needs
    // its own file here.
    tb.WriteFile(kCurrent, "runsystemdr=no\n");
    EXPECT_BODY_OK(tb, [] {
        // Neither target exists, so an ordinary creating open would follow the link and make the
        // file under /etc. That is what the access checks below would notice.
        BODY_CHECK(::symlink("/etc/planted.dualhead", "/tmp/.dualhead") == 0);
        BODY_CHECK(::symlink("/etc/planted.systemdr", "/tmp/.systemdr.not.running") == 0);
        BODY_EQ(VLIBCConfSupportDualHead(), 1);
        BODY_EQ(VLIBCConfSystemdrRunning(), 0);
        BODY_CHECK(::access("/etc/planted.dualhead", F_OK) != 0);
        BODY_CHECK(::access("/etc/planted.systemdr", F_OK) != 0);
        struct stat st {};
        // lstat looks at the link itself, where stat would follow it and fail on the absent
        // target. The link must still be in place, neither replaced by a regular file nor removed.
        BODY_CHECK(::lstat("/tmp/.dualhead", &st) == 0 && S_ISLNK(st.st_mode));
        BODY_CHECK(::lstat("/tmp/.systemdr.not.running", &st) == 0 && S_ISLNK(st.st_mode));
        // No marker of the other answers either.
        BODY_CHECK(::access("/tmp/.not.dualhead", F_OK) != 0);
        BODY_CHECK(::access("/tmp/.systemdr.running", F_OK) != 0);
        return 0;
    });
    for (const char* marker : {"/tmp/.dualhead", "/tmp/.systemdr.not.running"}) {
        EXPECT_TRUE(bodycheck::HasLog(tb, "conf", std::string(" Failed to touch '") + marker + "'",
                                      LOG_ERR))
            << marker << "\n"
            << bodycheck::AllLogs(tb);
        // The errno text is that of ELOOP, which open gives when it is told not to follow a link
        // and finds one as the last part of the path. It shows that the link was the reason for
        // the refusal. Each marker thus leaves two error lines, one from fileops and one from
        // conf.
        EXPECT_TRUE(bodycheck::HasLog(
            tb, "fileops",
            std::string(" file exist: ") + marker + ", errno=Too many levels of symbolic links",
            LOG_ERR))
            << marker << "\n"
            << bodycheck::AllLogs(tb);
    }
}

TEST(ConfFlags, SystemdrRunningReadsTheCurrentSettingsAndKeepsOnlyTheMarker) {
    TESTBED_REQUIRE();
    const std::vector<MarkerCase> cases = {
        {"running marker", {"/tmp/.systemdr.running"}, "no", 1, nullptr},
        {"not running marker", {"/tmp/.systemdr.not.running"}, "yes", 0, nullptr},
        {"setting yes", {}, "yes", 1, "/tmp/.systemdr.running"},
        {"setting no", {}, "no", 0, "/tmp/.systemdr.not.running"},
        {"setting missing", {}, std::nullopt, 0, "/tmp/.systemdr.not.running"},
    };
    testbed::Appliance tb;
    for (const MarkerCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* m : {"/tmp/.systemdr.running", "/tmp/.systemdr.not.running"})
            if (tb.Exists(m)) tb.Remove(m);
        for (const auto& m : c.markers) tb.WriteFile(m, "");
        tb.WriteFile(kCurrent, c.value ? "runsystemdr=\"" + *c.value + "\"\n" : "x=1\n");
        // The defaults file says the opposite: only the current settings count.
        tb.WriteFile(kDefaults, "runsystemdr=\"yes\"\n");
        auto r = tb.RunBody([] { return VLIBCConfSystemdrRunning(); });
        EXPECT_EQ(r.exitCode(), c.expected) << r.err;
        for (const char* m : {"/tmp/.systemdr.running", "/tmp/.systemdr.not.running"}) {
            bool before = std::find(c.markers.begin(), c.markers.end(), m) != c.markers.end();
            bool created = c.created && std::string_view(c.created) == m;
            EXPECT_EQ(tb.Exists(m), before || created) << m;
        }
    }

    // No cache in the process: the marker files are the cache.
    for (const char* m : {"/tmp/.systemdr.running", "/tmp/.systemdr.not.running"})
        if (tb.Exists(m)) tb.Remove(m);
    tb.WriteFile(kCurrent, "runsystemdr=no\n");
    EXPECT_BODY_OK(tb, [] {
        // Answers from the setting and leaves /tmp/.systemdr.not.running, which the next step
        // removes.
        BODY_EQ(VLIBCConfSystemdrRunning(), 0);
        BODY_CHECK(::unlink("/tmp/.systemdr.not.running") == 0);
        BODY_CHECK(::close(::creat("/tmp/.systemdr.running", 0644)) == 0);
        // The setting still says no and the process is the same, so the 1 can only come from the
        // marker just made. The same swap in DualHeadIsCachedInTheProcess leaves the answer
        // unchanged.
        BODY_EQ(VLIBCConfSystemdrRunning(), 1);
        return 0;
    });
}

}  // namespace
