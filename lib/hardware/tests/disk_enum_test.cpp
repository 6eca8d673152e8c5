// Disks by port kind: the disk letter index, the kind of a name under the port masks of the
// settings file, the adapter-card check of M.2 SATA drives, the enumeration order of a kind mask,
// the internal kind without any disk, and the hardware daemon's cached list with its fall-back to
// the direct enumeration and its refusal of links and FIFOs planted at its names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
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
        for (int i = 0; i < 1000 && !VLIBCProcIsProcAlive(daemonName.c_str()); ++i) ::usleep(10000);
        BODY_CHECK(VLIBCProcIsProcAlive(daemonName.c_str()));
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
    // Gone for good before the next body looks: a process killed but not yet reaped still shows.
    (void)daemon.Wait();
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // Without the daemon the direct enumeration answers: no USB disk any more.
    auto d = a_->RunBody([] {
        const uint32_t usb = VEXO_DISK_MASK_USB;
        BODY_EQ(Enumerated(VEXODiskInfoEnum, &usb), "");
        return 0;
    });
    EXPECT_EQ(d.exitCode(), 0) << d.err;
}

// ---- M.2 SATA drives on adapter cards ----

constexpr const char* kCardFunction = "/sys/devices/pci0000:00/0000:00:1c.0/0000:02:00.0";

// An NXC7 card's PCI function, and the M.2 SATA drive NAME eight path components below it, so
// that the card lookup finds the card for it.
void NvcOnCard(testbed::Appliance& a, const std::string& name) {
    a.WriteFile(std::string(kCardFunction) + "/vendor", "0x1b21\n");
    a.WriteFile(std::string(kCardFunction) + "/device", "0x2824\n");
    a.WriteFile(std::string(kCardFunction) + "/subsystem_vendor", "0x1d1d\n");
    a.WriteFile(std::string(kCardFunction) + "/subsystem_device", "0x0c71\n");
    const std::string node = std::string(kCardFunction) +
                             "/0000:03:00.0/0000:04:00.0/ata1/host1/target1:0:0/1:0:0:0/block/" +
                             name;
    a.WriteFile(node + "/size", "2048\n");
    a.MkdirP("/sys/block");
    std::filesystem::create_symlink(".." + node.substr(std::string("/sys").size()),
                                    a.HostPath("/sys/block/" + name));
}

// An M.2 SATA drive in a slot of the main board: no card function above it.
void NvcOnBoard(testbed::Appliance& a, const std::string& name) {
    const std::string node =
        "/sys/devices/pci0000:00/0000:00:1f.2/ata2/host2/target2:0:0/2:0:0:0/block/" + name;
    a.WriteFile(node + "/size", "2048\n");
    a.MkdirP("/sys/block");
    std::filesystem::create_symlink(".." + node.substr(std::string("/sys").size()),
                                    a.HostPath("/sys/block/" + name));
}

// A drive on a card is a cache device only when the adapter-card configuration has the card and
// supports M.2 SATA drives on it; any other card or combination blocks it. The main board's
// slots are not checked.
TEST_F(DiskEnumTest, AdapterCardConfigurationBlocksUnknownCardsAndUnsupportedCombinations) {
    WriteConf(*a_, kPortMasks);
    NvcOnCard(*a_, "nvc1");
    NvcOnBoard(*a_, "nvc2");
    struct Case {
        const char* what;
        const char* conf;  // nullptr: no configuration file
        int cardKind;
        const char* cacheNames;
    };
    const std::vector<Case> cases = {
        {"supported on the card", "[NXC7]\nsata=\"yes\"\nnvme=\"yes\"\n", VEXO_DISK_PORT_CACHE,
         "nvc1,nvc2"},
        {"no configuration: unknown card", nullptr, VEXO_DISK_PORT_BLOCKED, "nvc2"},
        {"unknown card", "[NVA10]\nsata=\"yes\"\n", VEXO_DISK_PORT_BLOCKED, "nvc2"},
        {"card without the drive kind", "[NXC7]\nnvme=\"yes\"\n", VEXO_DISK_PORT_BLOCKED, "nvc2"},
        {"drive kind not supported", "[NXC7]\nsata=\"no\"\n", VEXO_DISK_PORT_BLOCKED, "nvc2"},
    };
    for (const Case& c : cases) {
        a_->Remove(VEXO_M2_ADAPTER_CONF);
        if (c.conf) a_->WriteFile(VEXO_M2_ADAPTER_CONF, c.conf);
        a_->ClearLogs();
        auto r = a_->RunBody([&] {
            BODY_EQ(VEXODiskPortTypeGet("nvc1"), c.cardKind);
            BODY_EQ(VEXODiskPortTypeGet("/dev/nvc1"), c.cardKind);
            BODY_EQ(VEXODiskPortTypeGet("nvc2"), VEXO_DISK_PORT_CACHE);
            vexo::SzBlock<VLIBSZLIST, VLIBCSzListFree> names(VLIBCSzListAlloc(512));
            BODY_EQ(VEXODiskPortEnum(VEXO_DISK_PORT_CACHE, names.addr()), 0);
            char text[256] = {};
            BODY_CHECK(VLIBCSzListDump2Str(names.get(), ",", text, sizeof text) >= 0);
            BODY_EQ(std::string(text), c.cacheNames);
            return 0;
        });
        EXPECT_EQ(r.exitCode(), 0) << c.what << "\n" << r.err << bodycheck::AllLogs(*a_);
        EXPECT_EQ(bodycheck::HasLog(*a_, "external_disk_port_check", "The device nvc1 is blocked",
                                    LOG_INFO),
                  c.cardKind == VEXO_DISK_PORT_BLOCKED)
            << c.what << "\n"
            << bodycheck::AllLogs(*a_);
    }
}

// ---- The daemon's cached list: its names are never followed as links ----

// A planted link at either name of the cached list is replaced, not written through: its target
// keeps its content, and the list is a regular file of its own.
TEST_F(DiskEnumTest, CachedListWriteDoesNotFollowLinksAtItsNames) {
    WriteConf(*a_, {{"internalportcfg", "0xf"}, {"usbportcfg", "0x20"}});
    AddBlock(*a_, "sdb");
    a_->WriteFile("/etc/victim.tmp", "keep tmp\n");
    a_->WriteFile("/etc/victim", "keep list\n");
    auto r = a_->RunBody([] {
        BODY_EQ(::symlink("/etc/victim.tmp", VEXO_DISK_ENUM_DETAIL_LIST_TMP), 0);
        BODY_EQ(::symlink("/etc/victim", VEXO_DISK_ENUM_DETAIL_LIST), 0);
        BODY_EQ(VEXODiskEnumDetailListWrite(), 1);
        struct stat st {};
        BODY_EQ(::lstat(VEXO_DISK_ENUM_DETAIL_LIST, &st), 0);
        BODY_CHECK(S_ISREG(st.st_mode));
        BODY_EQ(st.st_size, VEXO_DISK_ENUM_DETAIL_RECORD_SIZE);
        BODY_CHECK(::lstat(VEXO_DISK_ENUM_DETAIL_LIST_TMP, &st) != 0);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*a_);
    EXPECT_EQ(a_->ReadFile("/etc/victim.tmp"), "keep tmp\n");
    EXPECT_EQ(a_->ReadFile("/etc/victim"), "keep list\n");
}

// While the daemon runs, a FIFO at the list's name is refused at once (no wait for a writer) and
// a link there is not followed: both leave the answer to the direct enumeration.
TEST_F(DiskEnumTest, CachedListReadRefusesFifosAndLinks) {
    WriteConf(*a_, {{"internalportcfg", "0xf"}, {"usbportcfg", "0x20"}, {"usbstation", "yes"}});
    // A valid list holding a USB disk that is no longer there, kept aside as a link's target.
    AddBlock(*a_, "sdf", "STICK");
    auto w = a_->RunBody([] {
        BODY_EQ(VEXODiskEnumDetailListWrite(), 1);
        BODY_EQ(::rename(VEXO_DISK_ENUM_DETAIL_LIST, "/tmp/enumlist_aside"), 0);
        return 0;
    });
    ASSERT_EQ(w.exitCode(), 0) << w.err;
    a_->Remove("/sys/block/sdf");
    AddBlock(*a_, "sdb");
    const std::string daemonName = std::string("pm") + "xd";
    testbed::Process daemon = a_->Start({"/bin/sh", "-c", "while :; do sleep 1; done", daemonName});
    auto r = a_->RunBody([&] {
        for (int i = 0; i < 1000 && !VLIBCProcIsProcAlive(daemonName.c_str()); ++i) ::usleep(10000);
        BODY_CHECK(VLIBCProcIsProcAlive(daemonName.c_str()));
        ::alarm(20);  // a read that waits on the FIFO ends the body with SIGALRM
        const uint32_t usb = VEXO_DISK_MASK_USB;
        const uint32_t internal = VEXO_DISK_MASK_INTERNAL;
        // The link first: its target would answer with the USB disk.
        BODY_EQ(::symlink("/tmp/enumlist_aside", VEXO_DISK_ENUM_DETAIL_LIST), 0);
        BODY_EQ(Enumerated(VEXODiskInfoEnum, &usb), "");
        BODY_EQ(Enumerated(VEXODiskInfoEnum, &internal), "/dev/sdb");
        BODY_EQ(::unlink(VEXO_DISK_ENUM_DETAIL_LIST), 0);
        BODY_EQ(::mkfifo(VEXO_DISK_ENUM_DETAIL_LIST, 0644), 0);
        BODY_EQ(Enumerated(VEXODiskInfoEnum, &usb), "");
        BODY_EQ(Enumerated(VEXODiskInfoEnum, &internal), "/dev/sdb");
        // The same list as a regular file answers from the cache.
        BODY_EQ(::unlink(VEXO_DISK_ENUM_DETAIL_LIST), 0);
        BODY_EQ(::rename("/tmp/enumlist_aside", VEXO_DISK_ENUM_DETAIL_LIST), 0);
        BODY_EQ(Enumerated(VEXODiskInfoEnum, &usb), "/dev/sdf");
        ::alarm(0);
        return 0;
    });
    daemon.Kill();
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*a_);
}

}  // namespace
