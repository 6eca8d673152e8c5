// Disks by port kind: the disk letter index, the kind of a name under the port masks of the
// settings file, the enumeration order of a kind mask, the internal kind without any disk, and
// the hardware daemon's cached list with its fall-back to the direct enumeration.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../core/tests/body_check.h"
#include "core/errslot.h"
#include "core/proc.h"
#include "core/szlist.h"
#include "hardware/disk.h"
#include "testbed/appliance.h"

namespace {

using Conf = std::map<std::string, std::string>;

void WriteConf(testbed::Appliance& a, const Conf& conf) {
    std::string text;
    for (const auto& [k, v] : conf) text += k + "=\"" + v + "\"\n";
    a.WriteFile("/etc.defaults/vexoinfo.conf", text);
}

// A block device as the kernel shows it: size in sectors, vendor and model of its device.
void AddBlock(testbed::Appliance& a, const std::string& name, const std::string& model = "M") {
    a.WriteFile("/sys/block/" + name + "/size", "2048\n");
    a.WriteFile("/sys/block/" + name + "/device/vendor", "ATA     \n");
    a.WriteFile("/sys/block/" + name + "/device/model", model + "\n");
}

using EnumFn = int (*)(const uint32_t*, DISK_INFO_LIST**);

// The device paths of an enumeration, blank-separated; "fail" for -1.
std::string Enumerated(EnumFn fn, const uint32_t* pMask) {
    DISK_INFO_LIST* list = nullptr;
    const int n = fn(pMask, &list);
    if (n < 0) return "fail";
    std::string out;
    for (const DISK_INFO_LIST* p = list; p; p = p->next) {
        if (!out.empty()) out += ' ';
        out += p->pDisk->szDevPath;
    }
    VEXODiskInfoListFree(list);
    int counted = 0;
    for (const char* p = out.c_str(); *p; ++p) counted += *p == ' ';
    if (!out.empty() && counted + 1 != n) return "count " + std::to_string(n) + ": " + out;
    return out;
}

const Conf kPortMasks = {{"internalportcfg", "0xf"},
                         {"esataportcfg", "0x10"},
                         {"usbportcfg", "0x60"},
                         {"upnpmodelname", "VX1"}};

class DiskEnumTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TESTBED_REQUIRE();
        a_ = std::make_unique<testbed::Appliance>();
    }
    std::unique_ptr<testbed::Appliance> a_;
};

TEST(DiskLetterIndex, BijectiveBase26AfterTheFamily) {
    const std::vector<std::pair<const char*, int>> cases = {
        {"sda", 0},  {"sdz", 25},       {"sdaa", 26}, {"sdaz", 51}, {"sdba", 52},
        {"/dev/sdc", 2}, {"sdb3", 1}, {"sd", -1},   {"sd1", -1},  {"hda", -1}};
    for (const auto& [name, index] : cases)
        EXPECT_EQ(VEXODiskLetterIndexGet(name), index) << name;
}

TEST_F(DiskEnumTest, PortMasksDecideTheKindOfEachName) {
    WriteConf(*a_, kPortMasks);
    struct Case {
        const char* name;
        bool sdeBehindUnit;
        int kind;
    };
    const std::vector<Case> cases = {
        {"sdc", false, VEXO_DISK_PORT_INTERNAL},  {"/dev/sdc", false, VEXO_DISK_PORT_INTERNAL},
        {"sdf", false, VEXO_DISK_PORT_USB},       {"sde", true, VEXO_DISK_PORT_EUNIT},
        {"sde", false, VEXO_DISK_PORT_ESATA},     {"sdh", false, VEXO_DISK_PORT_UNLISTED},
        {"sdaa", true, VEXO_DISK_PORT_UNLISTED},  {"sysd1", false, VEXO_DISK_PORT_SYSTEM},
        {"mmcblk0", false, VEXO_DISK_PORT_MMC},   {"vexoboot", false, VEXO_DISK_PORT_BOOT},
        {"isda", false, VEXO_DISK_PORT_ISCSI},    {"hda", false, VEXO_DISK_PORT_UNKNOWN},
    };
    for (const Case& c : cases) {
        a_->Remove("/sys/class/scsi_host");
        a_->MkdirP("/sys/class/scsi_host/host0");
        a_->WriteFile("/sys/class/scsi_host/host1/vexo_pm_info",
                      c.sdeBehindUnit ? "vexo_device_list=\"/dev/sdx,/dev/sde\"\n" : "other=1\n");
        auto r = a_->RunBody([&] {
            BODY_EQ(VEXODiskPortTypeGet(c.name), c.kind);
            return 0;
        });
        EXPECT_EQ(r.exitCode(), 0) << c.name << (c.sdeBehindUnit ? " behind a unit\n" : "\n")
                                   << r.err;
    }
}

TEST_F(DiskEnumTest, ExpansionUnitListTooLongLeavesTheESataKind) {
    WriteConf(*a_, kPortMasks);
    // Eight hosts of 22 names each pass the 1024 bytes of the device text before sde is read.
    std::string list;
    for (int i = 0; i < 22; ++i) list += std::string(i ? "," : "") + "/dev/sdxyz";
    for (int h = 0; h < 8; ++h)
        a_->WriteFile("/sys/class/scsi_host/host" + std::to_string(h) + "/vexo_pm_info",
                      "vexo_device_list=\"" + list + (h == 7 ? ",/dev/sde" : "") + "\"\n");
    auto r = a_->RunBody([] {
        BODY_EQ(VEXODiskPortTypeGet("sde"), VEXO_DISK_PORT_ESATA);
        BODY_EQ(VLIBCErrGet(), 0xBE00u);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // The same names in one host fit.
    a_->Remove("/sys/class/scsi_host");
    a_->WriteFile("/sys/class/scsi_host/host0/vexo_pm_info",
                  "vexo_device_list=\"" + list + ",/dev/sde\"\n");
    auto f = a_->RunBody([] {
        BODY_EQ(VEXODiskPortTypeGet("sde"), VEXO_DISK_PORT_EUNIT);
        return 0;
    });
    EXPECT_EQ(f.exitCode(), 0) << f.err;
}

TEST_F(DiskEnumTest, MissingUsbMaskLeavesNamesUnknown) {
    WriteConf(*a_, {{"internalportcfg", "0xf"}});
    auto r = a_->RunBody([] {
        BODY_EQ(VEXODiskPortTypeGet("sda"), VEXO_DISK_PORT_UNKNOWN);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(bodycheck::HasLog(*a_, "external_disk_port_check",
                                  "Get usbportcfg key from /etc.defaults/vexoinfo.conf Error",
                                  LOG_ERR))
        << bodycheck::AllLogs(*a_);
}

TEST_F(DiskEnumTest, MakerDriveMaskListsInternalThenCacheThenSystemDisks) {
    // sda sits on a cache port, sdb and sdc are internal, sdf on USB, sde on eSATA.
    WriteConf(*a_, {{"internalportcfg", "0x6"},
                    {"cacheportcfg", "0x1"},
                    {"esataportcfg", "0x10"},
                    {"usbportcfg", "0x20"}});
    for (const char* name : {"sda", "sdb", "sdc", "sde", "sdf", "sysd1"}) AddBlock(*a_, name);
    auto r = a_->RunBody([] {
        const uint32_t mask = 0xa3;
        BODY_EQ(Enumerated(DiskInfoEnum, &mask),
                "/dev/sdb /dev/sdc /dev/sda /dev/sysd1");
        BODY_EQ(Enumerated(DiskInfoEnum, nullptr),
                "/dev/sdb /dev/sdc /dev/sda /dev/sdf /dev/sde /dev/sysd1");
        DISK_INFO disk{};
        BODY_EQ(VEXODiskInfoGet("sdb", &disk), 1);
        BODY_EQ(disk.kindMask, VEXO_DISK_MASK_INTERNAL);
        BODY_EQ(disk.cbSize, 2048ULL * 512);
        BODY_EQ(std::string(disk.szVendor), "ATA");
        BODY_EQ(VEXODiskInfoGet("sdq", &disk), 0);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*a_);
}

TEST_F(DiskEnumTest, PortEnumListsTheNamesOfOneKindInByteOrder) {
    WriteConf(*a_, kPortMasks);
    for (const char* name : {"sdc", "sdb", "sdaa", "sdf", "vexoboot", "isda"}) AddBlock(*a_, name);
    struct Case {
        int kind;
        int rc;
        const char* names;
    };
    const std::vector<Case> cases = {{VEXO_DISK_PORT_INTERNAL, 0, "sdb,sdc"},
                                     {VEXO_DISK_PORT_USB, 0, "sdf"},
                                     {VEXO_DISK_PORT_BOOT, 0, "vexoboot"},
                                     {VEXO_DISK_PORT_ISCSI, 0, "isda"},
                                     {VEXO_DISK_PORT_ESATA, 0, ""},
                                     {VEXO_DISK_PORT_UNKNOWN, -1, ""},
                                     {VEXO_DISK_PORT_UNLISTED, -1, ""}};
    auto r = a_->RunBody([&] {
        for (const Case& c : cases) {
            vexo::SzBlock<VLIBSZLIST, VLIBCSzListFree> names(VLIBCSzListAlloc(512));
            BODY_EQ(VEXODiskPortEnum(c.kind, names.addr()), c.rc);
            char text[256] = {};
            BODY_CHECK(VLIBCSzListDump2Str(names.get(), ",", text, sizeof text) >= 0);
            BODY_EQ(std::string(text), c.names);
        }
        BODY_EQ(VEXODiskPortEnum(VEXO_DISK_PORT_INTERNAL, nullptr), -1);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(bodycheck::HasLog(*a_, "external_disk_port_enum", "disk port type doesn't exist",
                                  LOG_ERR))
        << bodycheck::AllLogs(*a_);
}

TEST_F(DiskEnumTest, InternalKindWithoutDiskFailsUnlessTheModelAllowsIt) {
    struct Case {
        const char* key;  // "" none
        int expected;
    };
    const std::vector<Case> cases = {{"", -1},
                                     {"usbstation", 0},
                                     {"root_on_isolated_disk", 0},
                                     {"support_dual_head", 0}};
    AddBlock(*a_, "sdf");
    for (const Case& c : cases) {
        Conf conf = {{"internalportcfg", "0xf"}, {"usbportcfg", "0x20"}};
        if (*c.key) conf[c.key] = "yes";
        WriteConf(*a_, conf);
        a_->Remove("/tmp/.dualhead");
        a_->Remove("/tmp/.not.dualhead");
        auto r = a_->RunBody([&] {
            const uint32_t mask = 0xa3;
            DISK_INFO_LIST* list = nullptr;
            BODY_EQ(DiskInfoEnum(&mask, &list), c.expected);
            BODY_CHECK(list == nullptr);
            return 0;
        });
        EXPECT_EQ(r.exitCode(), 0) << c.key << "\n" << r.err;
    }
}

TEST_F(DiskEnumTest, DaemonCacheAnswersWhileItMatchesAndFallsBackOtherwise) {
    // A USB station: no internal disk, only sdf on USB when the cache is written.
    WriteConf(*a_, {{"internalportcfg", "0xf"}, {"usbportcfg", "0x20"}, {"usbstation", "yes"}});
    AddBlock(*a_, "sdf", "STICK");
    auto w = a_->RunBody([] {
        BODY_EQ(VEXODiskEnumDetailListWrite(), 1);
        return 0;
    });
    ASSERT_EQ(w.exitCode(), 0) << w.err;
    EXPECT_EQ(a_->ReadFile("/tmp/enumlist_det").size(), 320u);
    EXPECT_FALSE(a_->Exists("/tmp/enumlist_det.tmp"));
    // The cached USB disk is gone now and an internal one has come.
    a_->Remove("/sys/block/sdf");
    AddBlock(*a_, "sdb");
    const std::string daemonName = std::string("pm") + "xd";
    testbed::Process daemon =
        a_->Start({"/bin/sh", "-c", "while :; do sleep 1; done", daemonName});
    auto r = a_->RunBody([&] {
        for (int i = 0; i < 200 && !VLIBCProcIsProcAlive(daemonName.c_str()); ++i) ::usleep(10000);
        const uint32_t usb = VEXO_DISK_MASK_USB;
        DISK_INFO_LIST* list = nullptr;
        BODY_EQ(VEXODiskInfoEnum(&usb, &list), 1);
        BODY_CHECK(list != nullptr);
        BODY_EQ(std::string(list->pDisk->szModel), "STICK");
        BODY_EQ(std::string(list->pDisk->szDevPath), "/dev/sdf");
        VEXODiskInfoListFree(list);
        const uint32_t maker = 0xa3;
        BODY_EQ(Enumerated(VEXODiskInfoEnum, &maker), "/dev/sdb");
        return 0;
    });
    daemon.Kill();
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // Without the daemon the direct enumeration answers: no USB disk any more.
    auto d = a_->RunBody([] {
        const uint32_t usb = VEXO_DISK_MASK_USB;
        BODY_EQ(Enumerated(VEXODiskInfoEnum, &usb), "");
        return 0;
    });
    EXPECT_EQ(d.exitCode(), 0) << d.err;
}

}  // namespace
