// The pre-update check through the real program ("updater -p") inside the appliance testbed: hard
// rules that block, soft paragraphs joined into the verdict, the string tables of the release and
// the drive database refresh. The table cases share one appliance whose state is reset per case.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testbed/appliance.h"
#include "testbed/sas.h"
#include "testbed/trap.h"
#include "updater/precheck/ccc.h"
#include "updater/precheck/precheck.h"
#include "updater/tests/log_match.h"
#include "updater/tests/planted.h"
#include "updater/tests/version_testbed.h"

namespace {

using version_test::KeyFile;

constexpr const char* kRelease = "/release";
constexpr const char* kUpdater = "/release/updater";
constexpr const char* kStrings = "/release/texts/enu/strings";
constexpr const char* kResult = UPDT_PRECHECK_RESULT;
constexpr const char* kVolumeTable = "/run/vexostorage/volumetab";
constexpr const char* kDiskDb = "/var/lib/disk-compatibility";

// The English table: every text names its key, the templates carry their placeholders.
constexpr std::string_view kEnglish =
    "not_enough_version=Update to %s first.\n"
    "not_supported_pkg_for_vha=Remove %s first.\n"
    "update_to_new_reelvane=Reelvane on %s needs an update before %s.\n"
    "vmm_incompatible_upgrade_suggest=<b>Stop the virtual machines.</b>\n"
    "full_volume_desc=Volume full.\n"
    "ldap_with_vha_desc=Directory server with cluster.\n"
    "block_new_zem_dr_desc=Disaster recovery runs.\n"
    "ZEM7_not_support_dzem=Containers exist.\n"
    "incompatible_desc=Incompatible:\n"
    "never_support_desc=Never supported:\n"
    "update_to_deskora3=Deskora 3 needed.\n"
    "update_to_deskora3_and_replace_cloud=Deskora 3 and cloud.\n"
    "vmm_will_enter_incompatible_after_update_desc=Cluster incompatible after.\n"
    "fwupgrade_upgrade_zem_warning=Drive firmware.\n"
    "exp_fw_need_update_softcheck_desc=Expansion firmware.\n"
    "must_read_description_short=Read this first.\n";

constexpr const char* kNote = "Read this first.";

std::string RunningVersion(int build, int major = 7, int minor = 1) {
    return KeyFile({{"majorversion", std::to_string(major)},
                    {"minorversion", std::to_string(minor)},
                    {"buildphase", "0"},
                    {"productversion", "7.1"},
                    {"buildnumber", std::to_string(build)},
                    {"smallfixnumber", "0"}});
}

// The release's record with the package size as written in the file.
std::string ReleaseVersionText(const std::string& packageKiB) {
    return KeyFile({{"unique", "vexo_x86_tb"},
                    {"majorversion", "7"},
                    {"minorversion", "2"},
                    {"buildphase", "0"},
                    {"productversion", "7.2"},
                    {"buildnumber", "30000"},
                    {"extractsize", "100"},
                    {"packageextractsize", packageKiB},
                    {"indexdbextractsize", "30"},
                    {"vexohdpackimgextractsize", "40"}});
}
std::string ReleaseVersion(int packageKiB) {
    return ReleaseVersionText(std::to_string(packageKiB));
}

// The verdict file as written: can_continue and reason after a block, leading_note first after
// the soft checks.
std::string Blocked(std::string_view reason) {
    return "can_continue=no\nreason=" + std::string(reason) + "\n";
}
std::string Informed(std::string_view reason) {
    return "leading_note=" + std::string(kNote) + "\ncan_continue=yes\nreason=" +
           std::string(reason) + "\n";
}

using Files = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
    int code;
    std::string file;  // "<none>" when there is no verdict file
};

class PreCheck : public version_test::ApplianceSuite {
  protected:
    static void SetUpTestSuite() {
        StartAppliance({}, {{"generic", "/usr/vexo/bin/vexopkg"}});
        if (app_) App().InstallUpdater(kUpdater);
    }

    void SetUp() override {
        version_test::ApplianceSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Reset();
    }

    // An appliance with nothing to report: a recent running system, no packages, cluster,
    // volumes in the table or special settings, and a release with small packages.
    static void Reset() {
        testbed::Appliance& a = App();
        for (const char* path :
             {kResult, "/var/packages", "/var/testbed", kVolumeTable, kDiskDb,
              "/tmp/.ha.running", "/tmp/.ha.not.running", "/tmp/ha_role_active",
              "/tmp/.systemdr.running", "/tmp/.systemdr.not.running",
              "/tmp/.skip_dr_upgrade_check", "/etc/vexoinfo.conf", "/etc.defaults/vexoinfo.conf",
              "/usr/vexo/etc/vexoservice.d", UPDT_CCC_INFO_FILE, UPDT_CCC_TOOL,
              "/release/texts", "/release/DiskCompatibilityDB.tar",
              "/release/disk-compatibility"}) {
            a.Remove(path);
        }
        a.WriteFile("/etc.defaults/VERSION", RunningVersion(23526));
        a.WriteFile("/etc.defaults/vexoinfo.conf", KeyFile({{"unique", "vexo_x86_tb"}}));
        a.WriteFile(std::string(kRelease) + "/VERSION", ReleaseVersion(1));
        a.WriteFile(kStrings, kEnglish);
        a.SetStandinExit("vexopkg", 1);
        a.ClearLogs();
    }

    static Outcome Check(std::vector<std::string> args = {"-p"}) {
        args.insert(args.begin(), kUpdater);
        const testbed::RunResult r = App().Run(args);
        EXPECT_TRUE(r.exited()) << r.err;
        return {r.exitCode(), App().Exists(kResult) ? App().ReadFile(kResult) : "<none>"};
    }

    static bool Logged(std::string_view text) {
        return !updater_test::FindSourceLogs(App(), "updater_util", text).empty();
    }
    static std::string Logs() { return version_test::Logs(App()); }

    static void Package(const std::string& id, const std::string& version, bool enabled) {
        App().WriteFile("/var/packages/" + id + "/INFO",
                        "package=\"" + id + "\"\nversion=\"" + version + "\"\n");
        if (enabled) App().WriteFile("/var/packages/" + id + "/enabled", "");
    }

    // Mounts a tmpfs of the given size at the directory inside the appliance (sizes as mount
    // takes them, "102404k"); "" unmounts it.
    static void Tmpfs(const std::string& dir, const std::string& size) {
        const testbed::RunResult r = App().RunBody([&] {
            if (size.empty()) return ::umount(dir.c_str()) == 0 ? 0 : 1;
            ::mkdir(dir.c_str(), 0755);
            const std::string opts = "size=" + size;
            return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0 ? 0 : 2;
        });
        ASSERT_EQ(r.exitCode(), 0) << dir << " " << size;
    }
    static void VolumeOneWritable(bool writable) {
        const testbed::RunResult r = App().RunBody([writable] {
            const unsigned long flags = MS_REMOUNT | (writable ? 0 : MS_RDONLY);
            return ::mount(nullptr, "/volume1", nullptr, flags, nullptr) == 0 ? 0 : 1;
        });
        ASSERT_EQ(r.exitCode(), 0);
    }

    // The release's drive database archive with these files under "disk-compatibility/", and the
    // installed database folder with those.
    static void LayOutDriveDb(const Files& release, const Files& installed) {
        testbed::Appliance& a = App();
        for (const auto& [name, content] : release) {
            a.WriteFile("/tmp/dbsrc/disk-compatibility/" + name, content);
        }
        const testbed::RunResult r = a.Run({"/bin/tar", "-cf", "/release/DiskCompatibilityDB.tar",
                                            "-C", "/tmp/dbsrc", "disk-compatibility"});
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        a.Remove("/tmp/dbsrc");
        for (const auto& [name, content] : installed) {
            a.WriteFile(std::string(kDiskDb) + "/" + name, content);
        }
    }

    static std::string InstalledDb(const char* name) {
        return App().ReadFile(std::string(kDiskDb) + "/" + name);
    }
    // Every entry of the installed database folder with its content.
    static std::map<std::string, std::string> InstalledFolder() {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(App().HostPath(kDiskDb))) {
            files[e.path().filename()] = App().ReadFile(std::string(kDiskDb) + "/" +
                                                        e.path().filename().string());
        }
        return files;
    }
    static void Remount(const std::string& dir, bool writable) {
        const testbed::RunResult r = App().RunBody([&] {
            const unsigned long flags = MS_REMOUNT | (writable ? 0 : MS_RDONLY);
            return ::mount(nullptr, dir.c_str(), nullptr, flags, nullptr) == 0 ? 0 : 1;
        });
        ASSERT_EQ(r.exitCode(), 0) << dir;
    }
};

struct HardCase {
    const char* name;
    std::function<void(testbed::Appliance&)> setup;
    std::string reason;
    const char* closing;  // the rule's last log line
};

// Every hard rule alone blocks with exactly its verdict and no leading note.
TEST_F(PreCheck, EachHardRuleBlocksWithItsReason) {
    const std::vector<HardCase> cases = {
        {"virtual machines still running",
         [](testbed::Appliance& a) {
             a.WriteFile(UPDT_CCC_INFO_FILE, "runccc=\"yes\"\n");
             a.InstallStandin("vexoccctool", UPDT_CCC_TOOL);
             a.SetStandinExit("vexoccctool.cluster-size", 2);
             a.SetStandinExit("vexoccctool.is-all-vm-stop-in-cluster", 2);
         },
         "<b>Stop the virtual machines.</b>", "vmm related check fail 2."},
        {"running build too old",
         [](testbed::Appliance& a) { a.WriteFile("/etc.defaults/VERSION", RunningVersion(7320)); },
         "Update to ZEM 6.0-7321 first.", "Version not enough"},
        {"directory server beside the cluster",
         [](testbed::Appliance& a) {
             a.WriteFile("/tmp/.ha.running", "");
             a.WriteFile("/tmp/ha_role_active", "");
             a.WriteFile("/etc.defaults/VERSION", RunningVersion(15016));
             a.WriteFile("/usr/vexo/etc/vexoservice.d/ldap-server.cfg",
                         R"({"service_name":"ldap-server","auto_start":"yes",)"
                         R"("init_job_map":{"upstart":["ldap"]}})");
         },
         "Directory server with cluster.<br>", "Failed to check ldap server enable state."},
        {"package not for the cluster",
         [](testbed::Appliance& a) {
             a.WriteFile("/tmp/.ha.running", "");
             a.WriteFile("/tmp/ha_role_active", "");
             a.SetStandinExit("vexopkg", 0);
         },
         "Remove Bulkara first.", "Failed to check if any conflict pkg exists."},
        {"disaster recovery runs",
         [](testbed::Appliance& a) { a.WriteFile("/etc/vexoinfo.conf", "runsystemdr=\"yes\"\n"); },
         "Disaster recovery runs.<br>", "Failed to upgrade due to some reason in Q7DR."},
        {"container instances",
         [](testbed::Appliance& a) {
             a.InstallStandin("generic", "/var/packages/Docker/target/tool/dzemctl");
         },
         "Containers exist.", "Failed to upgrade because DZEM exists."},
        {"video package too old",
         [](testbed::Appliance&) { Package("Reelvane", "2.3.4-1554", true); },
         "Reelvane on ZEM needs an update before ZEM.", "Version not enough: Reelvane"},
    };
    for (const HardCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        App().WriteFile(kResult, "can_continue=yes\nreason=old\n");
        c.setup(App());
        const Outcome o = Check();
        EXPECT_EQ(o.code, UPDT_PRECHECK_INFORM) << Logs();
        EXPECT_EQ(o.file, Blocked(c.reason)) << Logs();
        EXPECT_TRUE(Logged(c.closing)) << Logs();
    }
}

// The cluster markers in /tmp and the virtual machine cluster checks' test aids count only as
// files of root's alone. Planted by a local user (a file of the user's, or a link to a file of
// root's) they are ignored, with a log line, and the pre-check decides as without them; made by
// root they are honoured. The virtual machines still run, so a pre-check that finds the release
// incompatible blocks; a passive node of the high-availability cluster skips the pre-check.
TEST_F(PreCheck, ClusterMarkersAndTestAidsCountOnlyAsRootsFiles) {
    using updater_test::Plant;
    constexpr const char* kHaRunning = "/tmp/.ha.running";
    constexpr const char* kHaNotRunning = "/tmp/.ha.not.running";
    enum class By { kUser, kUserLink, kRoot };
    enum class Verdict { kBlocked, kPassed, kSkipped };
    struct Case {
        const char* path;
        const char* content;
        int running;        // running build
        bool haBySettings;  // the settings say that the high-availability cluster runs
        By by;
        Verdict verdict;
    };
    constexpr const char* kOverride = "vernum_compatible=0\ncritnum_compatible=0\n";
    const Case cases[] = {
        // "Running" on a passive node skips the whole pre-check.
        {kHaRunning, "", 23526, false, By::kUser, Verdict::kBlocked},
        {kHaRunning, "", 23526, false, By::kUserLink, Verdict::kBlocked},
        {kHaRunning, "", 23526, false, By::kRoot, Verdict::kSkipped},
        // "Not running" would hide the passive node that the settings make of this appliance.
        {kHaNotRunning, "", 23526, true, By::kUser, Verdict::kSkipped},
        {kHaNotRunning, "", 23526, true, By::kRoot, Verdict::kBlocked},
        // The force marker makes a compatible release incompatible.
        {UPDT_CCC_FORCE_MARKER, "", 23527, false, By::kUser, Verdict::kPassed},
        {UPDT_CCC_FORCE_MARKER, "", 23527, false, By::kRoot, Verdict::kBlocked},
        // The override makes an incompatible release compatible.
        {UPDT_CCC_RECORD_OVERRIDE, kOverride, 23526, false, By::kUser, Verdict::kBlocked},
        {UPDT_CCC_RECORD_OVERRIDE, kOverride, 23526, false, By::kUserLink, Verdict::kBlocked},
        {UPDT_CCC_RECORD_OVERRIDE, kOverride, 23526, false, By::kRoot, Verdict::kPassed},
    };
    constexpr std::string_view kIgnored = ": not a file of root's alone";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.by == By::kRoot ? " by root" : " by the user") +
                     (c.by == By::kUserLink ? " (link)" : ""));
        Reset();
        App().Remove(UPDT_CCC_FORCE_MARKER);
        App().Remove(UPDT_CCC_RECORD_OVERRIDE);
        App().WriteFile("/etc.defaults/VERSION", RunningVersion(c.running));
        App().WriteFile(UPDT_CCC_INFO_FILE, "runccc=\"yes\"\n");
        App().InstallStandin("vexoccctool", UPDT_CCC_TOOL);
        App().SetStandinExit("vexoccctool.cluster-size", 2);
        App().SetStandinExit("vexoccctool.is-all-vm-stop-in-cluster", 2);
        if (c.haBySettings) {
            App().WriteFile("/etc.defaults/vexoinfo.conf",
                            KeyFile({{"unique", "vexo_x86_tb"}, {"support_ha", "yes"}}));
            App().WriteFile("/etc/vexoinfo.conf", "runha=\"yes\"\n");
        }
        switch (c.by) {
            case By::kRoot:
                App().WriteFile(c.path, c.content);
                break;
            case By::kUser:
                ASSERT_TRUE(updater_test::PlantAsUser(App(), c.path, Plant::kUserFile, c.content));
                break;
            case By::kUserLink:
                // The link's target is a file of root's with the same content.
                App().WriteFile("/etc/planted.target", c.content);
                ASSERT_TRUE(updater_test::PlantAsUser(App(), c.path, Plant::kLinkTo,
                                                      "/etc/planted.target"));
                break;
        }
        App().ClearLogs();

        const Outcome o = Check();
        switch (c.verdict) {
            case Verdict::kBlocked:
                EXPECT_EQ(o.code, UPDT_PRECHECK_INFORM) << Logs();
                EXPECT_EQ(o.file, Blocked("<b>Stop the virtual machines.</b>")) << Logs();
                break;
            case Verdict::kPassed:
                EXPECT_EQ(o.code, 0) << Logs();
                EXPECT_EQ(o.file, Informed("")) << Logs();
                break;
            case Verdict::kSkipped:
                EXPECT_EQ(o.code, 0) << Logs();
                EXPECT_EQ(o.file, "<none>") << Logs();
                break;
        }
        // An ignored name is named in the log, by the library that ignored it.
        const std::string text = "Ignored " + std::string(c.path) + std::string(kIgnored);
        bool logged = !updater_test::FindSourceLogs(App(), "ccc", text).empty();
        for (const testbed::LogLine& l : App().Logs()) {
            if (l.text.starts_with("[HA-WARN] ha:") && l.text.ends_with(": " + text)) logged = true;
        }
        EXPECT_EQ(logged, c.by != By::kRoot) << Logs();
        App().Remove(c.path);
        App().Remove("/etc/planted.target");
    }
}

// The container tool is asked exactly once, with its single option; the package tool with the
// identifier of the conflicting package.
TEST_F(PreCheck, ToolsAreAskedWithTheirArguments) {
    App().WriteFile("/tmp/.ha.running", "");
    App().WriteFile("/tmp/ha_role_active", "");
    App().InstallStandin("generic", "/var/packages/Docker/target/tool/dzemctl");
    App().SetStandinExit("dzemctl", 1);
    EXPECT_EQ(Check().code, 0) << Logs();
    EXPECT_EQ(App().StandinCalls("vexopkg"),
              (std::vector<std::vector<std::string>>{{"version", "Bulkara"}}));
    EXPECT_EQ(App().StandinCalls("dzemctl"),
              (std::vector<std::vector<std::string>>{{"--check-dzem-exist"}}));
}

struct BoundaryCase {
    const char* name;
    std::function<void(testbed::Appliance&)> setup;
    std::string file;  // expected verdict file
};

// The limits of the version, directory server, video package and disaster recovery rules.
TEST_F(PreCheck, HardRuleBoundaries) {
    auto running = [](int build, int major, int minor) {
        return [=](testbed::Appliance& a) {
            a.WriteFile("/etc.defaults/VERSION", RunningVersion(build, major, minor));
        };
    };
    auto cluster = [](int build, bool ldap) {
        return [=](testbed::Appliance& a) {
            a.WriteFile("/tmp/.ha.running", "");
            a.WriteFile("/tmp/ha_role_active", "");
            a.WriteFile("/etc.defaults/VERSION", RunningVersion(build));
            a.WriteFile("/usr/vexo/etc/vexoservice.d/ldap-server.cfg",
                        std::string(R"({"service_name":"ldap-server","auto_start":")") +
                            (ldap ? "yes" : "no") + R"(","init_job_map":{"upstart":["ldap"]}})");
        };
    };
    auto video = [](const char* version) {
        return [=](testbed::Appliance&) { Package("Reelvane", version, false); };
    };
    const std::vector<BoundaryCase> cases = {
        {"build 7321 passes", running(7321, 6, 0), Informed("")},
        {"version code 200", running(100, 2, 0), Blocked("Update to ZEM 2.1 first.")},
        {"version code 201", running(100, 2, 1), Blocked("Update to ZEM 4.3 first.")},
        {"version code 402", running(100, 4, 2), Blocked("Update to ZEM 4.3 first.")},
        {"version code 403", running(100, 4, 3), Blocked("Update to ZEM 5.0 first.")},
        {"version code 499", running(100, 4, 99), Blocked("Update to ZEM 5.0 first.")},
        {"5.2 build 5564", running(5564, 5, 2), Blocked("Update to ZEM 5.2-5565 first.")},
        {"5.2 build 5565", running(5565, 5, 2), Blocked("Update to ZEM 6.0-7321 first.")},
        {"cluster build 15017", cluster(15017, true), Informed("")},
        {"cluster build 15016 without the directory server", cluster(15016, false),
         Informed("")},
        {"video build 1555", video("2.3.4-1555"), Informed("")},
        {"video without build", video("2.3.4"),
         Blocked("Reelvane on ZEM needs an update before ZEM.")},
        {"disaster recovery with the skip file",
         [](testbed::Appliance& a) {
             a.WriteFile("/etc/vexoinfo.conf", "runsystemdr=\"yes\"\n");
             a.WriteFile("/tmp/.skip_dr_upgrade_check", "");
         },
         Informed("")},
    };
    for (const BoundaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        c.setup(App());
        const Outcome o = Check();
        EXPECT_EQ(o.file, c.file) << Logs();
        EXPECT_EQ(o.code, c.file == Informed("") ? 0 : UPDT_PRECHECK_INFORM);
    }
}

// The label comes after the running system's own name.
TEST_F(PreCheck, VersionLabelCarriesTheSystemName) {
    App().WriteFile("/etc.defaults/VERSION", RunningVersion(7000, 6, 0));
    App().WriteFile("/etc.defaults/vexoinfo.conf",
                    KeyFile({{"unique", "vexo_x86_tb"}, {"os_name", "ZEM UC"}}));
    const Outcome o = Check();
    EXPECT_EQ(o.file, Blocked("Update to ZEM UC 6.0-7321 first."));
    EXPECT_TRUE(Logged("orgZEMVersion=600")) << Logs();
}

// The video package's unreadable version ends the run without a verdict.
TEST_F(PreCheck, UnreadableVideoVersionEndsWithoutVerdict) {
    App().WriteFile("/var/packages/Reelvane/INFO", "package=\"Reelvane\"\n");
    const Outcome o = Check();
    EXPECT_EQ(o.code, UPDT_PRECHECK_INFORM);
    EXPECT_EQ(o.file, "<none>");
    EXPECT_TRUE(Logged("Failed to parse version to update")) << Logs();
}

// A LUN volume with exactly 100 MiB free blocks, one page more passes; the block names the
// volume.
TEST_F(PreCheck, LunVolumeNeedsMoreThanOneHundredMiB) {
    App().WriteFile(kVolumeTable, "/dev/vg2/volume_2 /volume2 normal none loc-internal "
                                  "cnr-internal\n");
    for (const auto& [size, blocks] : std::vector<std::pair<std::string, bool>>{
             {"102404k", true}, {"102408k", false}}) {
        SCOPED_TRACE(size);
        Tmpfs("/volume2", size);
        App().WriteFile("/volume2/@iSCSI/LUN/iscsi_lun.conf", "[iSCSI_LUN1]\nname=lun\n");
        // The directories take no room on a tmpfs; the file takes one page.
        App().ClearLogs();
        const Outcome o = Check();
        Tmpfs("/volume2", "");
        if (blocks) {
            EXPECT_EQ(o.file, Blocked("Volume full.<br>[/volume2]")) << Logs();
            EXPECT_TRUE(Logged("Out of free space for iSCSI LUN updater. root path: /volume2"));
        } else {
            EXPECT_EQ(o.file, Informed("")) << Logs();
        }
    }
}

// Nothing to report: leading note, "yes", an empty reason and 0; no trace of an earlier verdict.
TEST_F(PreCheck, NoFindingGivesAnEmptyReason) {
    App().WriteFile(kResult, "can_continue=no\nreason=old\nextra=1\n");
    const Outcome o = Check();
    EXPECT_EQ(o.code, 0) << Logs();
    EXPECT_EQ(o.file, Informed(""));
}

// On the passive node the check does nothing: 0 and the old verdict stays.
TEST_F(PreCheck, PassiveNodeLeavesTheOldVerdict) {
    App().WriteFile("/tmp/.ha.running", "");
    App().WriteFile("/etc.defaults/VERSION", RunningVersion(7000));
    App().WriteFile(kResult, "can_continue=no\nreason=old\n");
    const Outcome o = Check();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.file, "can_continue=no\nreason=old\n");
    EXPECT_TRUE(App().StandinCalls("vexopkg").empty());
}

// The soft paragraphs in the order the user reads them: expansion units, packages, full volume,
// document suite, drive firmware, cluster; here packages, full volume, document suite and the
// virtual machine cluster, although the rules run in another order.
TEST_F(PreCheck, SoftParagraphsJoinInSlotOrder) {
    Package("Curiox", "1.0", true);
    Package("Plexaro", "1.0", false);
    Package("EpochSave", "1.0", true);
    Package("Wardenix", "1.0", true);
    Package("Cellora", "2.9.1", false);
    App().WriteFile("/var/packages/Nimbara/INFO", "version=\"1\"\n");
    App().WriteFile(UPDT_CCC_INFO_FILE, "runccc=\"yes\"\n");
    App().WriteFile(UPDT_CCC_FORCE_MARKER, "");
    App().WriteFile("/etc.defaults/VERSION",
                    RunningVersion(UPDT_CCC_VERNUM_COMPATIBLE));
    App().InstallStandin("vexoccctool", UPDT_CCC_TOOL);
    App().SetStandinExit("vexoccctool.cluster-size", 3);
    App().WriteFile(std::string(kRelease) + "/VERSION", ReleaseVersion(1 << 20));
    const std::string item = "<li style=\"list-style-position: inside;\">";
    const Outcome o = Check();
    EXPECT_EQ(o.code, UPDT_PRECHECK_INFORM) << Logs();
    EXPECT_EQ(o.file, Informed("Incompatible:" + item + "Curiox</li><br>Never supported:" + item +
                               "Epoch Save</li>" + item + "Wardenix Guard</li><br>" +
                               "Volume full.<br>Deskora 3 and cloud.<br>"
                               "Cluster incompatible after.<br>"))
        << Logs();
    EXPECT_TRUE(Logged("Inform user or block update flow"));
    App().Remove(UPDT_CCC_FORCE_MARKER);
}

struct SoftCase {
    const char* name;
    std::function<void(testbed::Appliance&)> setup;
    std::string reason;
};

// Single soft rules and their limits: package lists alone, the document suite versions, and the
// room for the packages on the best internal volume (2000 KiB free against 1000 and 999 KiB).
TEST_F(PreCheck, SoftRuleLimits) {
    auto suite = [](const char* version) {
        return [=](testbed::Appliance&) { Package("Cellora", version, true); };
    };
    const std::string item = "<li style=\"list-style-position: inside;\">";
    const std::vector<SoftCase> cases = {
        {"never supported only", [](testbed::Appliance&) { Package("CloudLift", "1", true); },
         "Never supported:" + item + "Cloud Lift</li><br>"},
        {"incompatible only", [](testbed::Appliance&) { Package("Plexaro", "1", true); },
         "Incompatible:" + item + "Plexaro</li><br>"},
        {"document suite 2.9.1", suite("2.9.1"), "Deskora 3 needed.<br>"},
        {"document suite 3.0.0", suite("3.0.0"), ""},
        {"document suite 0.1", suite("0.1"), ""},
    };
    for (const SoftCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        c.setup(App());
        const Outcome o = Check();
        EXPECT_EQ(o.file, Informed(c.reason)) << Logs();
        EXPECT_EQ(o.code, c.reason.empty() ? 0 : UPDT_PRECHECK_INFORM);
    }

    VolumeOneWritable(false);
    Tmpfs("/volume2", "2000k");
    for (const auto& [kib, reason] : std::vector<std::pair<int, std::string>>{
             {1000, "Volume full.<br>"}, {999, ""}}) {
        SCOPED_TRACE(kib);
        Reset();
        App().WriteFile(std::string(kRelease) + "/VERSION", ReleaseVersion(kib));
        const Outcome o = Check();
        EXPECT_EQ(o.file, Informed(reason)) << Logs();
        if (!reason.empty()) {
            EXPECT_TRUE(Logged(
                "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]"))
                << Logs();
        }
        EXPECT_TRUE(Logged(std::string("CheckPackageSizeFullVolume, err=") +
                           (reason.empty() ? "0" : "-1")));
    }
    Tmpfs("/volume2", "");
    VolumeOneWritable(true);
}

struct PackageSizeCase {
    const char* packageKiB;  // as written in the release's VERSION
    bool isFull;             // the full-volume paragraph is expected
};

// Room for twice the packages, with sizes that double beyond the 64-bit range or are negative:
// no volume holds them, so they give the full-volume paragraph; text that is not a number is 0.
// The best internal volume has 2000 KiB available; then there is no internal volume at all.
TEST_F(PreCheck, FullVolumeRuleTakesImpossibleSizesAsFull) {
    const std::vector<PackageSizeCase> withVolume = {
        {"1", false},
        {"999", false},
        {"abc", false},
        {"1000", true},
        {"4611686018427387903", true},   // 2^62 - 1: doubles to 2^63 - 2
        {"4611686018427387904", true},   // 2^62: doubles beyond the range
        {"9223372036854775807", true},   // INT64_MAX
        {"99999999999999999999", true},  // beyond the range as text
        {"-1", true},
        {"-4611686018427387904", true},
        {"-9223372036854775808", true},
    };
    const std::vector<PackageSizeCase> withoutInternal = {
        {"1", false},
        {"4611686018427387904", true},
        {"-1", true},
    };
    auto run = [](const std::vector<PackageSizeCase>& cases) {
        for (const PackageSizeCase& c : cases) {
            SCOPED_TRACE(c.packageKiB);
            Reset();
            App().WriteFile(std::string(kRelease) + "/VERSION", ReleaseVersionText(c.packageKiB));
            const Outcome o = Check();
            EXPECT_EQ(o.file, Informed(c.isFull ? "Volume full.<br>" : "")) << Logs();
            EXPECT_EQ(o.code, c.isFull ? UPDT_PRECHECK_INFORM : 0);
            EXPECT_TRUE(Logged(std::string("CheckPackageSizeFullVolume, err=") +
                               (c.isFull ? "-1" : "0")))
                << Logs();
        }
    };
    VolumeOneWritable(false);
    Tmpfs("/volume2", "2000k");
    run(withVolume);
    EXPECT_TRUE(Logged(
        "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]"))
        << Logs();
    Tmpfs("/volume2", "");
    run(withoutInternal);
    EXPECT_TRUE(Logged(
        "[CheckPackageSizeFullVolume] Find [0] internal volume, external volume count= [0]"))
        << Logs();
    VolumeOneWritable(true);
}

// The string table: -l chooses it; a missing one ends with 62 and no verdict; a missing key is
// logged and leaves its text empty.
TEST_F(PreCheck, StringTables) {
    App().WriteFile("/release/texts/fra/strings",
                    "not_enough_version=Mettez %s d'abord.\nmust_read_description_short=Lisez.\n");
    App().WriteFile("/etc.defaults/VERSION", RunningVersion(7000, 6, 0));
    Outcome o = Check({"-p", "-l", "fra"});
    EXPECT_EQ(o.file, Blocked("Mettez ZEM 6.0-7321 d'abord.")) << Logs();

    App().ClearLogs();
    o = Check({"-l", "deu", "-p"});
    EXPECT_EQ(o.code, UPDT_PRECHECK_INFORM);
    EXPECT_EQ(o.file, "<none>");
    EXPECT_EQ(updater_test::FindSourceLogs(App(), "updater_util", "").size(), 0u);
    bool found = false;
    for (const auto& l : App().Logs()) {
        found |= l.text.find("Failed to get strings! /release/texts/deu/strings[0x") !=
                 std::string::npos;
    }
    EXPECT_TRUE(found) << Logs();

    // Without the version text the rule cannot explain itself: it lets the run go on, and the
    // soft checks overwrite the empty verdict it had written, in place.
    App().WriteFile(kStrings, "must_read_description_short=Read this first.\n");
    App().ClearLogs();
    o = Check();
    EXPECT_EQ(o.code, 0) << Logs();
    EXPECT_EQ(o.file, "can_continue=yes\nreason=\nleading_note=Read this first.\n");
    bool missing = false;
    for (const auto& l : App().Logs()) missing |= l.text.find("Failed to find key [0x2000 ") !=
                                                  std::string::npos;
    EXPECT_TRUE(missing) << Logs();
}

// Texts of the table are never formats: stray conversions stay literal, "%s" beyond the given
// arguments too, "%%" is a percent sign.
TEST_F(PreCheck, HostileTemplatesStayText) {
    App().WriteFile("/etc.defaults/VERSION", RunningVersion(7000, 6, 0));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%n%n%s %d %99999d %s %x", "%n%nZEM 6.0-7321 %d %99999d %s %x"},
        {"100%% from %s%", "100% from ZEM 6.0-7321%"},
        {"%s%s%s", "ZEM 6.0-7321%s%s"},
        {"no placeholder %", "no placeholder %"},
    };
    for (const auto& [tmpl, expected] : cases) {
        SCOPED_TRACE(tmpl);
        App().WriteFile(kStrings, "not_enough_version=" + tmpl + "\n");
        const Outcome o = Check();
        EXPECT_EQ(o.file, Blocked(expected)) << Logs();
    }
    App().WriteFile("/etc.defaults/VERSION", RunningVersion(23526));
    App().WriteFile("/tmp/.ha.running", "");
    App().WriteFile("/tmp/ha_role_active", "");
    App().SetStandinExit("vexopkg", 0);
    App().WriteFile(kStrings, "not_supported_pkg_for_vha=%s %s %n %p\n");
    EXPECT_EQ(Check().file, Blocked("Bulkara %s %n %p"));
}

// The drive database of the release replaces an installed one only when it is newer, or when
// the installed one has no version file.
TEST_F(PreCheck, DriveDatabaseRefresh) {
    LayOutDriveDb({{"newer.version", "5\n"}, {"newer.db", "new"},
                   {"same.version", "5\n"}, {"same.db", "new"},
                   {"older.version", "5\n"}, {"older.db", "new"},
                   {"fresh.version", "5\n"}, {"fresh.db", "new"}},
                  {{"newer.version", "4\n"}, {"newer.db", "old"},
                   {"same.version", "5\n"}, {"same.db", "old"},
                   {"older.version", "6\n"}, {"older.db", "old"},
                   {"fresh.db", "old"}});
    const Outcome o = Check();
    EXPECT_EQ(o.code, 0) << Logs();
    EXPECT_EQ(InstalledDb("newer.version"), "5\n");
    EXPECT_EQ(InstalledDb("newer.db"), "new");
    EXPECT_EQ(InstalledDb("same.version"), "5\n");
    EXPECT_EQ(InstalledDb("same.db"), "old");
    EXPECT_EQ(InstalledDb("older.version"), "6\n");
    EXPECT_EQ(InstalledDb("older.db"), "old");
    EXPECT_EQ(InstalledDb("fresh.version"), "5\n");
    EXPECT_EQ(InstalledDb("fresh.db"), "new");
    EXPECT_FALSE(App().Exists("/release/disk-compatibility/newer.version"));
    EXPECT_TRUE(App().Exists("/release/disk-compatibility/same.version"));
}

// The installed version number is raised only once its database is wholly in place: both files
// are written under temporary names in the installed folder, the old database is kept under a
// second name, the database takes its name first, the version file last, and the kept database
// goes; nothing is written under an installed name.
TEST_F(PreCheck, DriveDatabaseVersionIsRaisedAfterItsDatabase) {
    const std::string db(300 * 1024, 'n');
    LayOutDriveDb({{"x.version", "5\n"}, {"x.db", db}}, {{"x.version", "4\n"}, {"x.db", "old"}});
    const int ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(ino, 0);
    ASSERT_GE(::inotify_add_watch(ino, App().HostPath(kDiskDb).c_str(),
                                  IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE),
              0);
    const Outcome o = Check();
    std::string changes;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(ino, buf, sizeof buf)) > 0;) {
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            const char* kind = (ev->mask & IN_CLOSE_WRITE) ? "W"
                               : (ev->mask & IN_MOVED_TO)  ? "M"
                               : (ev->mask & IN_CREATE)    ? "C"
                                                           : "D";
            changes += std::string(changes.empty() ? "" : " ") + kind + ":" + ev->name;
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    ::close(ino);
    EXPECT_EQ(o.code, 0) << Logs();
    EXPECT_EQ(changes,
              "C:.x.db.updt-tmp W:.x.db.updt-tmp C:.x.version.updt-tmp W:.x.version.updt-tmp "
              "C:.x.db.updt-old M:x.db M:x.version D:.x.db.updt-old");
    EXPECT_EQ(InstalledFolder(),
              (std::map<std::string, std::string>{{"x.db", db}, {"x.version", "5\n"}}));
    // Moved: the release keeps neither file.
    EXPECT_FALSE(App().Exists("/release/disk-compatibility/x.db"));
    EXPECT_FALSE(App().Exists("/release/disk-compatibility/x.version"));
}

struct DriveDbFailure {
    const char* name;
    bool isDbInRelease;
    const char* folderSize;  // a tmpfs of this size holds the installed folder ("" for none)
    bool isFolderWritable;
    const char* from;  // the file whose installation fails
    const char* to;
};

// When the database cannot be installed (the release lacks it; the installed folder is full, or
// read-only), the installed pair stays the old pair with nothing left beside it, the failure is
// logged, and a later check with the cause gone installs the new pair.
TEST_F(PreCheck, DriveDatabaseFailureKeepsTheInstalledPair) {
    const std::string db(400 * 1024, 'n');
    const std::map<std::string, std::string> oldPair = {{"x.db", "old"}, {"x.version", "4\n"}};
    const std::vector<DriveDbFailure> cases = {
        {"database missing from the release", false, "", true, "/release/disk-compatibility/x.db",
         "/var/lib/disk-compatibility/x.db"},
        {"installed folder full", true, "200k", true, "/release/disk-compatibility/x.db",
         "/var/lib/disk-compatibility/x.db"},
        {"installed folder read-only", true, "1m", false, "/release/disk-compatibility/x.db",
         "/var/lib/disk-compatibility/x.db"},
    };
    for (const DriveDbFailure& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        const bool isMounted = *c.folderSize != '\0';
        App().MkdirP(kDiskDb);
        if (isMounted) Tmpfs(kDiskDb, c.folderSize);
        Files release = {{"x.version", "5\n"}};
        if (c.isDbInRelease) release.emplace_back("x.db", db);
        LayOutDriveDb(release, {{"x.version", "4\n"}, {"x.db", "old"}});
        if (!c.isFolderWritable) Remount(kDiskDb, false);

        Outcome o = Check();
        EXPECT_EQ(o.code, 0) << Logs();
        EXPECT_EQ(InstalledFolder(), oldPair) << Logs();
        EXPECT_TRUE(Logged(std::string("mv ") + c.from + " " + c.to + " failed")) << Logs();
        EXPECT_TRUE(Logged(std::string("Fail to update ") + c.to + " with " + c.from)) << Logs();

        // The cause gone, the next check installs the pair.
        if (!c.isFolderWritable) Remount(kDiskDb, true);
        if (isMounted) {
            Tmpfs(kDiskDb, "");
            App().MkdirP(kDiskDb);
        }
        App().Remove("/release/disk-compatibility");
        LayOutDriveDb({{"x.version", "5\n"}, {"x.db", db}}, {{"x.version", "4\n"}, {"x.db", "old"}});
        App().ClearLogs();
        o = Check();
        EXPECT_EQ(o.code, 0) << Logs();
        EXPECT_EQ(InstalledFolder(),
                  (std::map<std::string, std::string>{{"x.db", db}, {"x.version", "5\n"}}))
            << Logs();
    }
}

// A failure at any step of the switch itself (keeping the old database, renaming the database,
// renaming the version file), injected into the program's own calls, leaves exactly the old pair
// and nothing beside it; the next check installs the new pair.
TEST_F(PreCheck, DriveDatabaseSwitchFailureKeepsTheInstalledPair) {
    const std::string db(64 * 1024, 'n');
    const std::string folder = std::string(kDiskDb) + "/";
    struct Step {
        const char* name;
        const char* call;  // the call of the updater that fails
        std::string path;  // its first path
        int err;
        const char* file;  // the installed file that the log names
    };
    const std::vector<Step> steps = {
        {"old database kept", "link", folder + "x.db", EIO, "x.db"},
        {"database renamed", "rename", folder + ".x.db.updt-tmp", EIO, "x.db"},
        {"version file renamed", "rename", folder + ".x.version.updt-tmp", ENOSPC, "x.version"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Reset();
        const Files installed = {{"x.version", "4\n"}, {"x.db", "old"}};
        LayOutDriveDb({{"x.version", "5\n"}, {"x.db", db}}, installed);
        // A counted run on a copy of the same appliance state finds the call's number.
        int n = 0;
        {
            testbed::FaultInjector counted;
            counted.IgnorePrefix("/var/testbed/");
            testbed::Trap trap({.answerSleeps = true, .faults = &counted});
            testbed::RunOptions ro;
            trap.Apply(ro);
            const testbed::RunResult r = App().Run({kUpdater, "-p"}, ro);
            ASSERT_EQ(r.exitCode(), 0) << r.err;
            for (const testbed::WriteCall& c : counted.Calls()) {
                if (c.program == "updater" && c.call.starts_with(step.call) &&
                    c.path == step.path) {
                    n = c.index;
                    break;
                }
            }
        }
        ASSERT_GT(n, 0) << "no " << step.call << " of " << step.path;
        Reset();
        LayOutDriveDb({{"x.version", "5\n"}, {"x.db", db}}, installed);
        testbed::FaultInjector faults;
        faults.IgnorePrefix("/var/testbed/");
        faults.FailCall(n, step.err);
        {
            testbed::Trap trap({.answerSleeps = true, .faults = &faults});
            testbed::RunOptions ro;
            trap.Apply(ro);
            const testbed::RunResult r = App().Run({kUpdater, "-p"}, ro);
            EXPECT_EQ(r.exitCode(), 0) << r.err << Logs();
        }
        ASSERT_TRUE(faults.Fired());
        EXPECT_EQ(InstalledFolder(), (std::map<std::string, std::string>(installed.begin(),
                                                                          installed.end())))
            << Logs();
        EXPECT_TRUE(Logged(std::string("Fail to update ") + folder + step.file +
                           " with /release/disk-compatibility/" + step.file))
            << Logs();

        // Nothing in the way: the next check installs the pair.
        App().ClearLogs();
        EXPECT_EQ(Check().code, 0) << Logs();
        EXPECT_EQ(InstalledFolder(),
                  (std::map<std::string, std::string>{{"x.db", db}, {"x.version", "5\n"}}))
            << Logs();
    }
}

// A release whose database is a link or a pipe does not install it: the link is not followed,
// the pipe is not waited on, and the installed pair stays.
TEST_F(PreCheck, DriveDatabaseOfTheReleaseMustBeARegularFile) {
    for (const char* kind : {"link", "pipe"}) {
        SCOPED_TRACE(kind);
        Reset();
        App().WriteFile("/etc.defaults/secret", "secret");
        App().WriteFile("/tmp/dbsrc/disk-compatibility/x.version", "5\n");
        const std::string special = "/tmp/dbsrc/disk-compatibility/x.db";
        const bool isLink = std::string_view(kind) == "link";
        const testbed::RunResult made = App().RunBody([&] {
            return (isLink ? ::symlink("/etc.defaults/secret", special.c_str())
                           : ::mkfifo(special.c_str(), 0644)) == 0
                       ? 0
                       : 1;
        });
        ASSERT_EQ(made.exitCode(), 0);
        ASSERT_EQ(App().Run({"/bin/tar", "-cf", "/release/DiskCompatibilityDB.tar", "-C",
                             "/tmp/dbsrc", "disk-compatibility"})
                      .exitCode(),
                  0);
        App().Remove("/tmp/dbsrc");
        App().WriteFile(std::string(kDiskDb) + "/x.version", "4\n");
        App().WriteFile(std::string(kDiskDb) + "/x.db", "old");
        const Outcome o = Check();
        EXPECT_EQ(o.code, 0) << Logs();
        EXPECT_EQ(InstalledFolder(),
                  (std::map<std::string, std::string>{{"x.db", "old"}, {"x.version", "4\n"}}));
        EXPECT_TRUE(Logged("Fail to update /var/lib/disk-compatibility/x.db with "
                           "/release/disk-compatibility/x.db"))
            << Logs();
    }
}

// Without the archive the refresh is skipped with its log line.
TEST_F(PreCheck, DriveDatabaseWithoutArchive) {
    EXPECT_EQ(Check().code, 0);
    EXPECT_TRUE(Logged("/release/DiskCompatibilityDB.tar does not exist")) << Logs();
}

// On a SAS model an expansion unit running firmware older than its model's target adds its
// paragraph; together with the full volume paragraph it comes first, as the user reads them.
TEST(PreCheckSas, OutOfDateExpansionUnitComesFirst) {
    TESTBED_REQUIRE();
    testbed::Appliance a;
    a.InstallUpdater(kUpdater);
    a.WriteFile("/etc.defaults/VERSION", RunningVersion(23526));
    a.WriteFile("/etc.defaults/vexoinfo.conf",
                KeyFile({{"unique", "vexo_x86_tb3600"}, {"supportsas", "yes"},
                         {"sas_enclosure_max", "4"}}));
    a.WriteFile(std::string(kRelease) + "/VERSION", ReleaseVersion(1 << 20));
    a.WriteFile(kStrings, kEnglish);
    a.MkdirP("/usr/vexo/sbin");
    a.InstallStandin("sg_vpd", "/usr/vexo/sbin/sg_vpd");
    for (const char* unitRev : {"0206", "0205"}) {
        SCOPED_TRACE(unitRev);
        testbed::sas::Topology topo;
        topo.AddUnit("KE140", unitRev, 0x5001438012a0c000ULL, "host6", "TBA3600000001");
        testbed::sas::LayOut(a, topo);
        testbed::sas::Emulator emu(std::move(topo));
        testbed::RunOptions ro;
        ro.seccompListener = emu.Listener();
        a.Remove(kResult);
        a.ClearLogs();
        const testbed::RunResult r = a.Run({kUpdater, "-p"}, ro);
        const std::string expansion = std::string(unitRev) == "0205" ? "Expansion firmware.<br>" : "";
        EXPECT_EQ(r.exitCode(), UPDT_PRECHECK_INFORM) << version_test::Logs(a);
        EXPECT_EQ(a.ReadFile(kResult), Informed(expansion + "Volume full.<br>"))
            << version_test::Logs(a);
    }
}

// ---- Filling the texts of the string table ----

struct FillCase {
    std::string tmpl;
    std::vector<std::string> args;
    std::size_t cb;
    std::string expected;
};

// Well-formed texts read as printf would fill them; everything else stays as written, and the
// result is cut to its buffer.
TEST(PreCheckTemplate, OnlyTheGivenPlaceholdersAreFilled) {
    const std::vector<FillCase> cases = {
        {"Update to %s first.", {"ZEM 5.0"}, 512, "Update to ZEM 5.0 first."},
        {"%s and %s", {"a", "b"}, 512, "a and b"},
        {"50%% of %s", {"x"}, 512, "50% of x"},
        {"%n%p%d%x%99999d%*s%.*s", {"x"}, 512, "%n%p%d%x%99999d%*s%.*s"},
        {"%s %s %s", {"a"}, 512, "a %s %s"},
        {"%s%", {"a"}, 512, "a%"},
        {"%S %ls %s", {"a"}, 512, "%S %ls a"},
        {"%s", {std::string(600, 'y')}, 512, std::string(511, 'y')},
        {"abc%s", {"def"}, 4, "abc"},
        {"", {}, 512, ""},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.tmpl);
        std::string out;
        if (c.args.empty()) {
            out = updt::precheck::FillTemplate(c.tmpl, {}, c.cb);
        } else if (c.args.size() == 1) {
            out = updt::precheck::FillTemplate(c.tmpl, {c.args[0]}, c.cb);
        } else {
            out = updt::precheck::FillTemplate(c.tmpl, {c.args[0], c.args[1]}, c.cb);
        }
        EXPECT_EQ(out, c.expected);
    }
}

// ---- Drive firmware of the maker's drives ----

namespace sas = testbed::sas;

constexpr const char* kDriveDb = "/var/lib/disk-compatibility/vx1000_host_v7.db";

// A database that answers for every firmware of each model, at every release.
std::string DriveDb(std::initializer_list<std::pair<std::string_view, std::string_view>> models) {
    std::string members;
    for (const auto& [model, answer] : models) {
        if (!members.empty()) members += ", ";
        members += "\"" + std::string(model) + "\": {\"default\": {\"zem_ver\": [], " +
                   "\"compatibility_interval\": [{\"compatibility\": \"" + std::string(answer) +
                   "\"}]}}";
    }
    return "{\"disk_compatbility_info\": {" + members + "}}";
}

sas::DiskSpec Drive(const char* name, const char* model, bool isMaker) {
    sas::DiskSpec d;
    d.name = name;
    d.model = model;
    d.firmware = "FW01";
    d.serial = std::string("S-") + name;
    if (isMaker) d.cacheVendor = "Corvanta";
    return d;
}

struct DriveCase {
    const char* name;
    std::vector<sas::DiskSpec> disks;
    std::string installedDb;
    std::string releaseDb;  // "" when the release carries no database
    std::string reason;
};

// The maker's drives are asked against the release's build after the release's database was
// installed; one unfit drive is enough for the warning; other makers' drives are not asked.
TEST(PreCheckDrives, UnfitMakerDriveWarns) {
    TESTBED_REQUIRE();
    testbed::Options o;
    o.kernelFiles["vexo_hw_version"] = "NH620\n";
    testbed::Appliance a(std::move(o));
    a.InstallUpdater(kUpdater);
    a.WriteFile("/etc.defaults/VERSION", RunningVersion(23526));
    a.WriteFile("/etc.defaults/vexoinfo.conf",
                KeyFile({{"unique", "vexo_x86_tb"}, {"upnpmodelname", "VX1000"},
                         {"support_vexodrive_ability", "yes"}, {"internalportcfg", "0xf"},
                         {"usbportcfg", "0x30"}}));
    a.WriteFile(std::string(kRelease) + "/VERSION", ReleaseVersion(1));
    a.WriteFile(kStrings, kEnglish);
    const std::string fit = DriveDb({{"CV1000", "support"}, {"CV2000", "support"},
                                     {"HD1", "not_support"}});
    const std::string unfit = DriveDb({{"CV1000", "support"}, {"CV2000", "not_support"}});
    const std::vector<DriveCase> cases = {
        {"fit maker drives", {Drive("sda", "CV1000", true), Drive("sdb", "CV2000", true)}, fit,
         "", ""},
        {"one unfit maker drive",
         {Drive("sda", "CV1000", true), Drive("sdb", "CV2000", true)}, unfit, "",
         "Drive firmware.<br>"},
        {"unfit drive of another maker", {Drive("sda", "HD1", false)}, fit, "", ""},
        {"unfit by the release's newer database",
         {Drive("sda", "CV1000", true), Drive("sdb", "CV2000", true)}, fit, unfit,
         "Drive firmware.<br>"},
    };
    for (const DriveCase& c : cases) {
        SCOPED_TRACE(c.name);
        a.Remove("/release/DiskCompatibilityDB.tar");
        a.Remove("/release/disk-compatibility");
        a.Remove(kResult);
        a.WriteFile(kDriveDb, c.installedDb);
        a.WriteFile("/var/lib/disk-compatibility/vx1000_host_v7.version", "1\n");
        if (!c.releaseDb.empty()) {
            a.WriteFile("/tmp/dbsrc/disk-compatibility/vx1000_host_v7.db", c.releaseDb);
            a.WriteFile("/tmp/dbsrc/disk-compatibility/vx1000_host_v7.version", "2\n");
            ASSERT_EQ(a.Run({"/bin/tar", "-cf", "/release/DiskCompatibilityDB.tar", "-C",
                             "/tmp/dbsrc", "disk-compatibility"})
                          .exitCode(),
                      0);
            a.Remove("/tmp/dbsrc");
        }
        sas::Topology topo;
        topo.disks = c.disks;
        sas::LayOut(a, topo);
        sas::Emulator emu(std::move(topo));
        testbed::RunOptions ro;
        ro.seccompListener = emu.Listener();
        a.ClearLogs();
        const testbed::RunResult r = a.Run({kUpdater, "-p"}, ro);
        EXPECT_EQ(r.exitCode(), c.reason.empty() ? 0 : UPDT_PRECHECK_INFORM)
            << version_test::Logs(a);
        EXPECT_EQ(a.ReadFile(kResult), Informed(c.reason)) << version_test::Logs(a);
    }
}

}  // namespace
