// The expansion-unit stage of the update run, through the real program on a SAS model with
// emulated expansion units: what the units receive, the files the stage leaves, and how a unit
// that fails ends the run.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/kvfile.h"
#include "core/proc.h"
#include "enclosure/fw_record.h"
#include "enclosure/fw_update.h"
#include "hardware/boot_lock.h"
#include "hardware/sysquery.h"
#include "hw_test_support.h"
#include "lib/enclosure/tests/config_image.h"
#include "testbed/appliance.h"
#include "testbed/sas.h"
#include "updater/run/progress.h"
#include "updater/tests/log_match.h"

namespace {

using namespace fwtest;
using testbed::sas::Emulator;
using testbed::sas::SesFault;
using testbed::sas::SmpFault;
using testbed::sas::Topology;

constexpr const char* kRelease = "/volume1/upd@te";
constexpr const char* kImages = "/volume1/upd@te/vexo_sas_exp_fw";
constexpr const char* kTag = "/volume1/vexo_exp_fw_updated";
constexpr const char* kBackup = "/volume1/vexob@ckup";

// The expanders of the emulated units: SAS address and module serial.
struct ExpanderId {
    uint64_t sas;
    const char* serial;
};
constexpr ExpanderId kA = {0x5001438012a0c000ULL, "TBA3600000001"};
constexpr ExpanderId kB = {0x5001438012a0d000ULL, "TBB3600000002"};
constexpr ExpanderId kEdge = {0x5001438012a0e000ULL, "TBE3600000003"};
constexpr ExpanderId kC = {0x5001438012a0f000ULL, "TBC3600000004"};

// The model identity shared by the running system and the release.
constexpr const char* kModelKey = "vexo_x86_tb3600";

using Files = std::map<std::string, std::string>;

// The boot files of the running system and of the release.
const Files kOldBoot = {{"zImage", "running kernel 7400"},
                        {"rd.gz", "running ramdisk 7400"},
                        {"grub_cksum.vexo", "g1"}};
const Files kNewBoot = {{"zImage", "release kernel 7500"},
                        {"rd.gz", "release ramdisk 7500"},
                        {"grub_cksum.vexo", "g2"}};

std::string Quoted(const Files& kv) {
    std::string text;
    for (const auto& [key, value] : kv) text += key + "=\"" + value + "\"\n";
    return text;
}

// Inside the appliance: the boot partition holds FILES and their checksum file.
int InstallBootFiles(const Files& files) {
    if (VEXOBootPartitionUnlock() != 0) return 70;
    const std::string mnt = VEXO_BOOT_MOUNT_POINT;
    std::string sums;
    for (const auto& [name, content] : files) {
        if (!testbed::WriteWholeFile(mnt + "/" + name, content)) return 71;
        sums += hwtest::ChecksumLine(mnt, name);
    }
    if (!testbed::WriteWholeFile(mnt + "/checksum.vexo", sums)) return 72;
    return VEXOBootPartitionLock() == 0 ? 0 : 73;
}

// Inside the appliance: prints the boot files named in FILES as "name=content" lines.
int PrintBootFiles(const Files& files) {
    if (VEXOBootPartitionUnlock() != 0) return 74;
    for (const auto& [name, content] : files) {
        std::printf(
            "%s=%s\n", name.c_str(),
            testbed::ReadWholeFile(std::string(VEXO_BOOT_MOUNT_POINT) + "/" + name).c_str());
    }
    return VEXOBootPartitionLock() == 0 ? 0 : 75;
}

std::string BootText(const Files& files) {
    std::string text;
    for (const auto& [name, content] : files) text += name + "=" + content + "\n";
    return text;
}

// A SAS model running build 7400 with release 7500 unpacked in the volume, the release carrying
// the expansion-unit images (KE140, KE240 and an edge secondary) and the SCSI tool.
class ExpansionStage : public ::testing::Test {
  protected:
    void SetUp() override {
        TESTBED_REQUIRE();
        testbed::Options o;
        o.answerSleeps = true;          // the run's fixed waits pass at once
        o.bootImageBytes = 128u << 20;  // the release's program goes onto the boot partition
        o.volumeSize = "192m";
        o.disks.push_back({"sda1", 16u << 20, "ext2"});
        app_ = std::make_unique<testbed::Appliance>(o);
        testbed::Appliance& a = *app_;
        hwtest::InstallCksumTool(a);
        for (const auto& [standin, path] : std::vector<std::pair<const char*, std::string>>{
                 {"sfdisk", "/usr/sbin/sfdisk"},
                 {"generic", VEXO_SYSTEM_DUMP_PATH},
                 {"get_key_value", "/bin/get_key_value"},
                 {"sg_vpd", std::string(kImages) + "/sg_vpd"},
                 {"afulnx_64", std::string(kRelease) + "/afulnx_64"}})
            a.InstallStandin(standin, path);
        a.SetStandinOutput("sfdisk", "/dev/sda1 2048 4982783 4980736 83\n");
        a.SetStandinOutput("afulnx_64", "- ROM File ROM ID = BIOS-21\n");
        a.WriteFile("/sys/class/dmi/id/bios_version", "BIOS-21\n");
        a.WriteFile("/etc.defaults/VERSION", Quoted({{"majorversion", "6"},
                                                     {"minorversion", "2"},
                                                     {"buildphase", "3"},
                                                     {"productversion", "6.2"},
                                                     {"buildnumber", "7400"}}));
        a.WriteFile(
            "/etc.defaults/vexoinfo.conf",
            Quoted({{"unique", kModelKey}, {"supportsas", "yes"}, {"sas_enclosure_max", "4"}}));
        a.MkdirP("/var/log");
        a.MkdirP("/usr/vexo/etc");
        a.MkdirP("/usr/vexo/sbin");

        a.InstallUpdater(std::string(kRelease) + "/updater");
        Files release = kNewBoot;
        release["VERSION"] = Quoted({{"unique", kModelKey},
                                     {"majorversion", "6"},
                                     {"minorversion", "2"},
                                     {"buildphase", "1"},
                                     {"productversion", "6.2.1"},
                                     {"buildnumber", "7500"},
                                     {"extractsize", "100"},
                                     {"packageextractsize", "20"},
                                     {"indexdbextractsize", "30"},
                                     {"vexohdpackimgextractsize", "40"}});
        release["packages/base.spk"] = "package";
        release["bios.ROM"] = "bios image";
        release["amifldrv_mod.o"] = "flash module";
        for (const auto& [name, content] : release)
            a.WriteFile(std::string(kRelease) + "/" + name, content);
        for (const auto& [product, version] : std::vector<std::pair<std::string, std::string>>{
                 {"KE140", "0206"}, {"KE240", "0206"}, {"-L", "0107"}}) {
            a.WriteFile(std::string(kImages) + "/" + product + "/" + VEXO_SAS_FW_IMAGE,
                        Firmware(product, version));
            a.WriteFile(std::string(kImages) + "/" + product + "/" + VEXO_SAS_CONFIG_IMAGE,
                        ConfigTemplate());
        }
        const testbed::RunResult r = a.RunBody([] {
            const std::string archive = std::string(kRelease) + "/hda1.tgz";
            if (VLIBCExecl("/bin/sh", 0, "-c",
                           ("printf 'root' | /usr/bin/xz -c > " + archive).c_str(), nullptr) != 0)
                return 60;
            std::string sums;
            for (const char* name : {"zImage", "rd.gz", "grub_cksum.vexo", "VERSION", "updater",
                                     "hda1.tgz", "bios.ROM", "amifldrv_mod.o", "afulnx_64"})
                sums += hwtest::ChecksumLine(kRelease, name);
            if (!testbed::WriteWholeFile(std::string(kRelease) + "/checksum.vexo", sums)) return 61;
            return InstallBootFiles(kOldBoot);
        });
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        a.ClearLogs();
    }

    static std::string Firmware(const std::string& product, const std::string& version) {
        return testbed::sas::MakeFirmwareImage(version, product == "KE240" ? 9000 : 7000);
    }

    // Runs the program with the units laid out and their emulator answering.
    testbed::RunResult Update(Topology topo) {
        testbed::sas::LayOut(*app_, topo);
        emu_ = std::make_unique<Emulator>(std::move(topo));
        if (prepare_) prepare_(*emu_);
        testbed::RunOptions ro;
        ro.cwd = "/tmp";
        ro.timeout = std::chrono::milliseconds(120000);
        ro.seccompListener = emu_->Listener();
        return app_->Run({std::string(kRelease) + "/updater"}, ro);
    }

    std::string Progress() {
        return updater_test::ProgressRecordHead(app_->ReadFile(UPDT_PROGRESS_FILE));
    }
    std::string Boot(const Files& files) {
        const testbed::RunResult r = app_->RunBody([&files] { return PrintBootFiles(files); });
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        return r.out;
    }
    bool Logged(std::string_view source, std::string_view text) {
        return !updater_test::FindSourceLogs(*app_, source, text).empty();
    }
    std::string Logs() { return updater_test::DumpLogs(*app_); }
    std::string Section(uint64_t unique, const char* file, const char* key) {
        char v[64] = {};
        return VLIBCFileGetSectionValue(app_->HostPath(file).c_str(), Hex(unique).c_str(), key, v,
                                        sizeof v) == 0
                   ? v
                   : "<none>";
    }

    std::unique_ptr<testbed::Appliance> app_;
    std::unique_ptr<Emulator> emu_;
    std::function<void(Emulator&)> prepare_;
};

// Unit A runs the target; unit B (a KE240 with an edge secondary) does not. The SCSI tool is only
// in the release, so the stage puts it in place first. (The boot media stage is left out.)
TEST_F(ExpansionStage, OutOfDateUnitGetsBothImagesOnEveryExpander) {
    app_->WriteFile(std::string(kRelease) + "/noflashupdate", "");
    Topology t;
    t.AddUnit("KE140", "0206", kA.sas, "host6", kA.serial);
    t.AddUnit("KE240", "0205", kB.sas, "expander-6:0", kB.serial);
    t.AddSecondary("expander-6:1", "L", "0100", kEdge.sas, kEdge.serial).vendor = "MXQ9 Edge";
    const testbed::RunResult r = Update(std::move(t));
    EXPECT_EQ(r.exitCode(), 0) << Logs();
    EXPECT_EQ(Progress(), "R:0:");
    EXPECT_EQ(Accepted(emu_->Writes()),
              (std::vector<Download>{{"expander-6:1", 0, Firmware("KE240", "0206")},
                                     {"expander-6:1", 1, Personalised(kB.sas, kB.serial)},
                                     {"expander-6:2", 0, Firmware("-L", "0107")},
                                     {"expander-6:2", 1, Personalised(kEdge.sas, kEdge.serial)}}))
        << Logs();
    EXPECT_EQ(emu_->Writes().size(), 4u);
    EXPECT_EQ(app_->ReadFile(VEXO_SG_VPD), app_->ReadFile(std::string(kImages) + "/sg_vpd"));
    EXPECT_EQ(app_->StandinCalls("sg_vpd"),
              (std::vector<std::vector<std::string>>{{"--page", "sn", "/dev/sg2"},
                                                     {"--page", "sn", "/dev/sg3"}}));
    EXPECT_FALSE(app_->Exists(CopyPath(kB.sas)));
    EXPECT_FALSE(app_->Exists(CopyPath(kEdge.sas)));
    EXPECT_EQ(Section(kB.sas, VEXO_ENC_FW_UPDATE_RECORD, "update_times"), "1");
    EXPECT_EQ(Section(kB.sas, VEXO_ENC_FW_UPDATE_RECORD, "update_times_total"), "1");
    EXPECT_EQ(Section(kB.sas, VEXO_ENC_FW_UPDATE_RECORD, "update_target_version"), "206");
    EXPECT_EQ(Section(kA.sas, VEXO_ENC_FW_UPDATE_RECORD, "update_times"), "<none>");
    EXPECT_FALSE(app_->Exists(VEXO_ENC_FW_UPDATE_FAIL_LIST));
    EXPECT_TRUE(app_->Exists(kTag));
    EXPECT_TRUE(Logged("updater", std::string("Create a file tag: ") + kTag)) << Logs();
}

// The firmware download meets a unit attention: the unit is in the fail list, the run fails with
// 66 and the boot partition is rolled back.
TEST_F(ExpansionStage, RefusedDownloadFailsTheRunAndRollsBack) {
    prepare_ = [](Emulator& emu) { emu.InjectSes("sg1", SesFault::kUnitAttention, 1); };
    app_->InstallStandin("sg_vpd", VEXO_SG_VPD);
    Topology t;
    t.AddUnit("KE140", "0205", kA.sas, "host6", kA.serial);
    const testbed::RunResult r = Update(std::move(t));
    EXPECT_EQ(r.exitCode(), 66) << Logs();
    EXPECT_EQ(Progress(), "P:-66:");
    EXPECT_TRUE(Accepted(emu_->Writes()).empty());
    ASSERT_EQ(emu_->Writes().size(), 1u);
    EXPECT_EQ(emu_->Writes()[0].bufferId, 0);
    EXPECT_EQ(Section(kA.sas, VEXO_ENC_FW_UPDATE_FAIL_LIST, "recordState"), "2");
    EXPECT_EQ(Section(kA.sas, VEXO_ENC_FW_UPDATE_FAIL_LIST, "modelName"), "KE140");
    EXPECT_EQ(Section(kA.sas, VEXO_ENC_FW_UPDATE_RECORD, "update_times"), "1");
    EXPECT_EQ(app_->ReadFile(CopyPath(kA.sas)), Personalised(kA.sas, kA.serial));
    EXPECT_TRUE(Logged("updater", "List of update failed expansions is found")) << Logs();
    EXPECT_TRUE(Logged("enclosure_firmware_update", "Failed to update fw of " + Hex(kA.sas)));
    EXPECT_FALSE(app_->Exists(kTag));
    EXPECT_EQ(Boot(kOldBoot), BootText(kOldBoot));
    EXPECT_FALSE(app_->Exists(kBackup));
}

// Units at their target or of a model without one: nothing is written, no record, and the tag.
TEST_F(ExpansionStage, UnitsUpToDateLeaveOnlyTheTag) {
    app_->InstallStandin("sg_vpd", VEXO_SG_VPD);
    app_->WriteFile(std::string(kRelease) + "/noflashupdate", "");
    Topology t;
    t.AddUnit("KE140", "0206", kA.sas, "host6", kA.serial);
    t.AddUnit("KE120", "0100", kB.sas, "expander-6:0", kB.serial);
    const testbed::RunResult r = Update(std::move(t));
    EXPECT_EQ(r.exitCode(), 0) << Logs();
    EXPECT_EQ(Progress(), "R:0:");
    EXPECT_TRUE(emu_->Writes().empty());
    EXPECT_TRUE(app_->StandinCalls("sg_vpd").empty());
    EXPECT_FALSE(app_->Exists(VEXO_ENC_FW_UPDATE_RECORD));
    EXPECT_FALSE(app_->Exists(VEXO_ENC_FW_UPDATE_FAIL_LIST));
    EXPECT_TRUE(app_->Exists(kTag));
}

// The unit refuses its firmware while /var is full, so the fail list cannot take it: the run
// still fails with 66 and rolls the boot partition back.
TEST_F(ExpansionStage, RefusedDownloadWithVarFullStillFailsTheRun) {
    prepare_ = [this](Emulator& emu) {
        emu.InjectSes("sg1", SesFault::kUnitAttention, 1);
        const testbed::RunResult fill = app_->RunBody(testbed::FillVar);
        ASSERT_EQ(fill.exitCode(), 0) << fill.err;
    };
    app_->InstallStandin("sg_vpd", VEXO_SG_VPD);
    Topology t;
    t.AddUnit("KE140", "0205", kA.sas, "host6", kA.serial);
    const testbed::RunResult r = Update(std::move(t));
    EXPECT_EQ(r.exitCode(), 66) << Logs();
    EXPECT_EQ(Progress(), "P:-66:");
    ASSERT_EQ(emu_->Writes().size(), 1u);
    EXPECT_FALSE(emu_->Writes()[0].accepted);
    EXPECT_EQ(Section(kA.sas, VEXO_ENC_FW_UPDATE_FAIL_LIST, "recordState"), "<none>");
    EXPECT_TRUE(Logged("enclosure_firmware_update",
                       "Failed to add update fail enclosure of " + Hex(kA.sas) + " into file"))
        << Logs();
    EXPECT_TRUE(Logged("updater", "List of update failed expansions is found")) << Logs();
    EXPECT_FALSE(app_->Exists(kTag));
    EXPECT_EQ(Boot(kOldBoot), BootText(kOldBoot));
    EXPECT_FALSE(app_->Exists(kBackup));
}

struct DiscoverFailure {
    const char* name;
    const char* expander;  // whose DISCOVER LIST fails
    SmpFault fault;
    std::vector<std::string> written;  // expanders that take images all the same
};

// A DISCOVER LIST that fails leaves the enclosure list incomplete: the unit on the HBA cannot be
// reached at all, or the unit behind the one that failed is not. The stage cannot know that
// every unit was reached: 66, the boot partition rolled back, no tag.
TEST_F(ExpansionStage, IncompleteEnclosureListFailsTheStage) {
    app_->InstallStandin("sg_vpd", VEXO_SG_VPD);
    const std::vector<DiscoverFailure> cases = {
        {"unit on the HBA, wrong frame type", "expander-6:0", SmpFault::kWrongFrameType, {}},
        {"unit in the middle, transport error",
         "expander-6:1",
         SmpFault::kTransportError,
         {"expander-6:0", "expander-6:0", "expander-6:1", "expander-6:1"}},
    };
    for (const DiscoverFailure& c : cases) {
        SCOPED_TRACE(c.name);
        app_->ClearLogs();
        prepare_ = [&c](Emulator& emu) { emu.InjectSmp(c.expander, c.fault, 1000); };
        Topology t;
        t.AddUnit("KE140", "0205", kA.sas, "host6", kA.serial);
        t.AddUnit("KE240", "0205", kB.sas, "expander-6:0", kB.serial);
        t.AddUnit("KE140", "0205", kC.sas, "expander-6:1", kC.serial);
        const testbed::RunResult r = Update(std::move(t));
        EXPECT_EQ(r.exitCode(), 66) << Logs();
        EXPECT_EQ(Progress(), "P:-66:");
        std::vector<std::string> written;
        for (const auto& d : Accepted(emu_->Writes())) written.push_back(d.expander);
        EXPECT_EQ(written, c.written);
        EXPECT_TRUE(Logged(
            "updater", "Enclosure list is incomplete, not every expansion unit could be checked"))
            << Logs();
        EXPECT_FALSE(Logged("updater", "List of update failed expansions is found"));
        EXPECT_FALSE(app_->Exists(kTag));
        EXPECT_EQ(Boot(kOldBoot), BootText(kOldBoot));
    }
}

// A unit that failed in one run and takes its images in the next leaves the fail list, and the
// next run succeeds; a section left by a unit that is not attached any more does not fail it.
TEST_F(ExpansionStage, FailureOfAnEarlierRunDoesNotFailTheNextOne) {
    app_->InstallStandin("sg_vpd", VEXO_SG_VPD);
    app_->WriteFile(std::string(kRelease) + "/noflashupdate", "");
    app_->WriteFile(
        VEXO_ENC_FW_UPDATE_FAIL_LIST,
        "[" + Hex(kB.sas) + "]\nencID=1\nmodelName=KE140\nfwTarVer=206\nrecordState=2\n");
    const auto unit = [] {
        Topology t;
        t.AddUnit("KE140", "0205", kA.sas, "host6", kA.serial);
        return t;
    };
    prepare_ = [](Emulator& emu) { emu.InjectSes("sg1", SesFault::kUnitAttention, 1); };
    testbed::RunResult r = Update(unit());
    EXPECT_EQ(r.exitCode(), 66) << Logs();
    EXPECT_EQ(Section(kA.sas, VEXO_ENC_FW_UPDATE_FAIL_LIST, "recordState"), "2");
    EXPECT_FALSE(app_->Exists(kTag));

    prepare_ = nullptr;
    app_->ClearLogs();
    r = Update(unit());
    EXPECT_EQ(r.exitCode(), 0) << Logs();
    EXPECT_EQ(Progress(), "R:0:");
    EXPECT_EQ(Accepted(emu_->Writes()).size(), 2u);
    EXPECT_EQ(Section(kA.sas, VEXO_ENC_FW_UPDATE_FAIL_LIST, "recordState"), "<none>");
    EXPECT_EQ(Section(kB.sas, VEXO_ENC_FW_UPDATE_FAIL_LIST, "recordState"), "2");
    EXPECT_EQ(Section(kA.sas, VEXO_ENC_FW_UPDATE_RECORD, "update_times"), "2");
    EXPECT_TRUE(app_->Exists(kTag));
    EXPECT_FALSE(Logged("updater", "List of update failed expansions is found")) << Logs();
}

struct StageFailure {
    const char* name;
    std::function<void(testbed::Appliance&)> prepare;
    const char* log;
};

// Failures of the stage itself, one after the other in one appliance (no boot media stage, so
// nothing is rolled back): each ends the run with 66 and leaves no tag.
TEST_F(ExpansionStage, StageFailuresEndTheRunWith66) {
    app_->WriteFile(std::string(kRelease) + "/noflashupdate", "");
    const std::vector<StageFailure> cases = {
        {"no SCSI tool anywhere",
         [](testbed::Appliance& a) { a.Remove(std::string(kImages) + "/sg_vpd"); },
         "Failed to copy /volume1/upd@te/vexo_sas_exp_fw/sg_vpd to /usr/vexo/sbin/sg_vpd"},
        {"no enclosure limit in the model settings",
         [](testbed::Appliance& a) {
             a.InstallStandin("sg_vpd", VEXO_SG_VPD);
             a.WriteFile("/etc.defaults/vexoinfo.conf",
                         Quoted({{"unique", kModelKey}, {"supportsas", "yes"}}));
         },
         "Internal function error when updating enclosure's firmware"},
    };
    for (const StageFailure& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(*app_);
        app_->ClearLogs();
        Topology t;
        t.AddUnit("KE140", "0206", kA.sas, "host6", kA.serial);
        const testbed::RunResult r = Update(std::move(t));
        EXPECT_EQ(r.exitCode(), 66) << Logs();
        EXPECT_EQ(Progress(), "A:-66:");
        EXPECT_TRUE(Logged("updater", c.log)) << Logs();
        EXPECT_TRUE(emu_->Writes().empty());
        EXPECT_FALSE(app_->Exists(kTag));
        // A copy of the tool that did not complete leaves nothing beside its place.
        EXPECT_FALSE(app_->Exists(std::string(VEXO_SG_VPD) + ".updt-tmp"));
    }
}

}  // namespace
