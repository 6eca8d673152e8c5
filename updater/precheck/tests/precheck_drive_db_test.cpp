// The drive firmware rule of the pre-update check through the real program ("updater -p") inside
// the appliance testbed, where the maker's drives are looked up in the drive compatibility
// database: a database with members of the wrong type, and the database of the appliance's own
// disks on models without the drive ability setting and on SAS models.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testbed/appliance.h"
#include "testbed/sas.h"
#include "updater/precheck/precheck.h"
#include "updater/tests/log_match.h"
#include "updater/tests/version_testbed.h"

namespace {
// A namespace of its own: the test files of a program compile as one unit.
namespace precheck_drive_db_test {

namespace sas = testbed::sas;
using version_test::KeyFile;

constexpr const char* kRelease = "/release";
constexpr const char* kUpdater = "/release/updater";
constexpr const char* kResult = UPDT_PRECHECK_RESULT;
constexpr const char* kDriveDb = "/var/lib/disk-compatibility/vx1000_host_v7.db";
constexpr const char* kNote = "Read this first.";
constexpr const char* kWarning = "Drive firmware.<br>";

constexpr std::string_view kEnglish =
    "fwupgrade_upgrade_zem_warning=Drive firmware.\n"
    "must_read_description_short=Read this first.\n";

std::string RunningVersion() {
    return KeyFile({{"majorversion", "7"},
                    {"minorversion", "1"},
                    {"buildphase", "0"},
                    {"productversion", "7.1"},
                    {"buildnumber", "23526"},
                    {"smallfixnumber", "0"}});
}

std::string ReleaseVersion() {
    return KeyFile({{"unique", "vexo_x86_tb"},
                    {"majorversion", "7"},
                    {"minorversion", "2"},
                    {"buildphase", "0"},
                    {"productversion", "7.2"},
                    {"buildnumber", "30000"},
                    {"extractsize", "100"},
                    {"packageextractsize", "1"},
                    {"indexdbextractsize", "30"},
                    {"vexohdpackimgextractsize", "40"}});
}

std::string Informed(std::string_view reason) {
    return "leading_note=" + std::string(kNote) +
           "\ncan_continue=yes\nreason=" + std::string(reason) + "\n";
}

// A database whose one model CV1000 has the given default time line.
std::string DriveDb(const std::string& timeLine) {
    return "{\"disk_compatbility_info\": {\"CV1000\": {\"default\": " + timeLine + "}}}";
}
std::string Answering(std::string_view answer) {
    return DriveDb("{\"zem_ver\": [], \"compatibility_interval\": [{\"compatibility\": \"" +
                   std::string(answer) + "\"}]}");
}

sas::DiskSpec MakerDrive(const char* name) {
    sas::DiskSpec d;
    d.name = name;
    d.model = "CV1000";
    d.firmware = "FW01";
    d.serial = std::string("S-") + name;
    d.cacheVendor = "Corvanta";
    return d;
}

struct DriveCase {
    const char* name;
    std::string conf;  // the model's settings
    std::string db;    // the host's database
    bool sasModel;     // an internal SAS disk of another maker on an HBA, the maker's drive "nvc1"
    const char* reason;
    const char* log;  // a log line of "disk_compatibility" that the run must show, or ""
};

class PreCheckDriveDb : public ::testing::Test {
  protected:
    void SetUp() override {
        TESTBED_REQUIRE();
        testbed::Options o;
        o.kernelFiles["vexo_hw_version"] = "NH620\n";
        a_ = std::make_unique<testbed::Appliance>(std::move(o));
        a_->InstallUpdater(kUpdater);
        a_->WriteFile("/etc.defaults/VERSION", RunningVersion());
        a_->WriteFile(std::string(kRelease) + "/VERSION", ReleaseVersion());
        a_->WriteFile(std::string(kRelease) + "/texts/enu/strings", kEnglish);
    }

    void RunCases(const std::vector<DriveCase>& cases) {
        for (const DriveCase& c : cases) {
            SCOPED_TRACE(c.name);
            a_->Remove(kResult);
            a_->WriteFile("/etc.defaults/vexoinfo.conf", c.conf);
            a_->WriteFile(kDriveDb, c.db);
            sas::Topology topo;
            if (c.sasModel) {
                topo.hbas.push_back({0, 0x500605b000000006ULL, "VX-SAS3008-INT"});
                sas::DiskSpec own;
                own.name = "sas3";
                own.vendor = "SEAGATE";
                own.model = "HD1";
                own.firmware = "AB12";
                own.serial = "I1";
                own.bus = sas::DiskBus::kSas;
                own.host = 0;
                topo.disks.push_back(own);
                topo.disks.push_back(MakerDrive("nvc1"));
            } else {
                topo.disks.push_back(MakerDrive("sda"));
            }
            topo.Finish();
            sas::LayOut(*a_, topo);
            sas::Emulator emu(std::move(topo));
            testbed::RunOptions ro;
            ro.seccompListener = emu.Listener();
            a_->ClearLogs();
            const testbed::RunResult r = a_->Run({kUpdater, "-p"}, ro);
            ASSERT_TRUE(r.exited()) << r.err << version_test::Logs(*a_);
            EXPECT_EQ(r.exitCode(), *c.reason ? UPDT_PRECHECK_INFORM : 0)
                << version_test::Logs(*a_);
            ASSERT_TRUE(a_->Exists(kResult)) << version_test::Logs(*a_);
            EXPECT_EQ(a_->ReadFile(kResult), Informed(c.reason)) << version_test::Logs(*a_);
            if (*c.log) {
                EXPECT_FALSE(updater_test::FindSourceLogs(*a_, "disk_compatibility", c.log).empty())
                    << version_test::Logs(*a_);
            }
            for (const testbed::LogLine& l : a_->Logs())
                EXPECT_EQ(l.text.find("Failed to get database path"), std::string::npos) << l.text;
        }
    }

    std::unique_ptr<testbed::Appliance> a_;
};

const std::string kAbilityModel = KeyFile({{"unique", "vexo_x86_tb"},
                                           {"upnpmodelname", "VX1000"},
                                           {"support_vexodrive_ability", "yes"},
                                           {"internalportcfg", "0xf"},
                                           {"usbportcfg", "0x30"}});

// A database member of the wrong type is a database that cannot be parsed: the drive has no
// answer, so the check warns, and the verdict is written (the program used to abort).
TEST_F(PreCheckDriveDb, DatabaseWithMembersOfTheWrongTypeWarns) {
    const std::string unparsable =
        std::string("Failed to parse compatibility database ") + kDriveDb;
    const std::string intervals = "[{\"compatibility\": \"support\"}]";
    RunCases({
        {"well-formed", kAbilityModel, Answering("support"), false, "", ""},
        {"zem_ver a text", kAbilityModel,
         DriveDb("{\"zem_ver\": \"42000.0\", \"compatibility_interval\": " + intervals + "}"),
         false, kWarning, unparsable.c_str()},
        {"zem_ver null", kAbilityModel,
         DriveDb("{\"zem_ver\": null, \"compatibility_interval\": " + intervals + "}"), false,
         kWarning, unparsable.c_str()},
        {"compatibility_interval a number", kAbilityModel,
         DriveDb("{\"zem_ver\": [], \"compatibility_interval\": 7}"), false, kWarning,
         unparsable.c_str()},
        {"compatibility_interval an object", kAbilityModel,
         DriveDb("{\"zem_ver\": [], \"compatibility_interval\": {\"compatibility\": \"support\"}}"),
         false, kWarning, unparsable.c_str()},
    });
}

// Without the drive ability setting an internal disk still has the host's database, on a model
// with "sd" ports and on a SAS model for its M.2 SATA drive in a slot of the main board: a fit
// drive gives no warning, an unfit one warns.
TEST_F(PreCheckDriveDb, InternalMakerDrivesUseTheHostDatabase) {
    const std::string sdModel = KeyFile({{"unique", "vexo_x86_tb"},
                                         {"upnpmodelname", "VX1000"},
                                         {"internalportcfg", "0xf"},
                                         {"usbportcfg", "0x30"}});
    const std::string sasModel =
        KeyFile({{"unique", "vexo_x86_tb"}, {"upnpmodelname", "VX1000"}, {"supportsas", "yes"}});
    RunCases({
        {"internal bay, fit", sdModel, Answering("support"), false, "", ""},
        {"internal bay, unfit", sdModel, Answering("not_support"), false, kWarning, ""},
        {"M.2 on the main board of a SAS model, fit", sasModel, Answering("support"), true, "", ""},
        {"M.2 on the main board of a SAS model, unfit", sasModel, Answering("not_support"), true,
         kWarning, ""},
    });
}

}  // namespace precheck_drive_db_test
}  // namespace
