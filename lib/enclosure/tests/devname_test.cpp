// Device lookups: partition names, device-mapper slaves and the M.2 adapter cards over a
// hand-made sysfs PCI tree.
#include "enclosure/devname.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <syslog.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/szlist.h"

#include "../../core/tests/body_check.h"
#include "testbed/appliance.h"

namespace {

// The source name Logged hands to bodycheck::HasLog with each expected message.
constexpr const char* kSource = "devname";

// One row of the table: the path given, then the disk name and partition number expected for it,
// with 0 standing for a whole disk.
struct PartitionCase {
    const char* path;
    const char* name;
    int partition;
};

TEST(DevPartition, NameAndNumberOfEachKind) {
    // The rows set the two naming styles against each other. An sd name ends at its first digit,
    // so sda12 is sda and 12. A disk name that itself ends in a digit needs a p before the
    // partition, so nvme0n1p3 gives 3, while nvme0n1 and md2 give 0. isdb5 shows that sd may also
    // follow another letter.
    const PartitionCase cases[] = {
        {"sda12", "sda", 12},          {"sdb", "sdb", 0},         {"nvme0n1p3", "nvme0n1", 3},
        {"md2", "md2", 0},             {"/dev/sda1", "sda", 1},   {"/dev/isdb5", "isdb", 5},
        {"/dev/nvme1n1", "nvme1n1", 0}, {"sas12p2", "sas12", 2},
    };
    for (const auto& c : cases) {
        // A fresh zeroed buffer for each row keeps the name of the row before from passing the
        // comparison when a call writes nothing.
        char name[32] = {};
        EXPECT_EQ(VEXODevPartitionGet(c.path, name, sizeof(name)), c.partition) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
    }
}

TEST(DevName, DropsTheFolderAndThePartition) {
    char name[32] = {};
    ASSERT_EQ(VEXODevNameGet("/dev/nvme0n1p1", name, sizeof(name)), 0);
    EXPECT_STREQ(name, "nvme0n1");
    // The buffer still holds nvme0n1, so the shorter result must bring its own terminator; without
    // one the text would read sdce0n1.
    ASSERT_EQ(VEXODevNameGet("/dev/sdc3", name, sizeof(name)), 0);
    EXPECT_STREQ(name, "sdc");
}

// Base of the fixtures that need an emulated system. A test prepares the tree through tb_, runs
// the lookups in a body whose exit code carries the verdict, and afterwards searches the log with
// Logged.
class DevLookup : public ::testing::Test {
  protected:
    void SetUp() override {
        TESTBED_REQUIRE();
        tb_ = std::make_unique<testbed::Appliance>();
    }
    // The target is stored as given, so a relative one resolves from the folder that holds the
    // link; just the link's own location is mapped to the host. That parent folder must already
    // exist, or create_symlink throws.
    void Symlink(const std::string& target, const std::string& inside) {
        std::filesystem::create_symlink(target, tb_->HostPath(inside));
    }
    bool Logged(const std::string& text, int prio = LOG_ERR) { return bodycheck::HasLog(*tb_, kSource, text, prio); }
    std::unique_ptr<testbed::Appliance> tb_;
};

TEST_F(DevLookup, NamesThatCannotBeScannedAreRefused) {
    auto r = tb_->RunBody([] {
        char name[32] = {};
        BODY_EQ(VEXODevPartitionGet("p1", name, sizeof(name)), -1);
        BODY_EQ(VEXODevPartitionGet("/dev/", name, sizeof(name)), -1);
        // The bare name nvme0n1 would fit in 8 bytes with its terminator, yet refusal is expected,
        // because the size is judged against the whole path of 14 characters.
        char small[8] = {};
        BODY_EQ(VEXODevNameGet("/dev/nvme0n1p1", small, sizeof(small)), -1);
        BODY_EQ(VEXODevPartitionGet(nullptr, name, sizeof(name)), -1);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(Logged("Failed to scanf partition number from p1")) << bodycheck::AllLogs(*tb_);
    EXPECT_TRUE(Logged("Failed to scanf partition number from /dev/"));
    EXPECT_TRUE(Logged("cbDevName should be longer than string length of szPath"));
    // The expected text shows NULL in its expanded C form, as a checking macro prints it when its
    // condition is expanded before being turned into a string.
    EXPECT_TRUE(Logged("Invaild Argument (((void *)0) != szPath)=[0]"));
}

// ---------------------------------------------------------------------------------------------
// Device-mapper devices.

// The system's device table with a device-mapper major of 253, put over /proc/devices of the body.
int UseDeviceTable() {
    // Major 253 stands under the block devices and matches the 253:0 that the fixture gives dm-0,
    // while the sas disks use major 8. The return codes 90 and 91 tell a failed write from a
    // failed mount.
    if (!testbed::WriteWholeFile("/tmp/devices", "Character devices:\n  1 mem\n\nBlock devices:\n  8 sd\n253 device-mapper\n"))
        return 90;
    // A file under /proc cannot be rewritten like an ordinary one, so the prepared table is
    // bind-mounted over it. Bodies call this before their first lookup.
    if (::mount("/tmp/devices", "/proc/devices", nullptr, MS_BIND, nullptr) != 0) return 91;
    return 0;
}

class DeviceMapper : public DevLookup {
  protected:
    void SetUp() override {
        DevLookup::SetUp();
        // A return in the base SetUp leaves just that function, so tb_ may still be null here and
        // the writes below would dereference it.
        if (!tb_) return;
        tb_->WriteFile("/sys/block/dm-0/dev", "253:0\n");
        tb_->WriteFile("/sys/block/sas3/dev", "8:32\n");
        tb_->WriteFile("/sys/block/sas4/dev", "8:48\n");
        tb_->WriteFile("/sys/block/sas5/dev", "8:64\n");
    }
    void Slaves(const std::string& dm, const std::vector<std::string>& disks) {
        tb_->MkdirP("/sys/block/" + dm + "/slaves");
        // The link text resolves from the slaves folder: ../../sas3 seen from
        // /sys/block/dm-0/slaves is /sys/block/sas3.
        for (const auto& d : disks) Symlink("../../" + d, "/sys/block/" + dm + "/slaves/" + d);
    }
};

TEST_F(DeviceMapper, TwoSlavesAreTheDisksBeneath) {
    Slaves("dm-0", {"sas4", "sas3"});
    EXPECT_BODY_OK(*tb_, [] {
        // A nonzero code ends the body at once, so a failed table setup shows as 90 or 91 and not
        // as a wrong lookup.
        if (int rc = UseDeviceTable()) return rc;
        BODY_EQ(VEXODiskIsDm("/dev/dm-0"), 1);
        BODY_EQ(VEXODiskIsDm("/dev/sas3"), 0);
        BODY_EQ(VEXODiskIsDm("/dev/sas9"), 0);  // no such device
        vexo::SzList list;
        BODY_EQ(VEXODiskDmSlaveListGet("/dev/dm-0", list.addr()), 0);
        BODY_EQ(list->nItem, 2);
        // Directory entries come in no fixed order, so the list is sorted before entries are
        // compared by position.
        BODY_EQ(VLIBCSzListSort(list.get(), VLIBSZLIST_SORT_BYTE), 0);
        BODY_EQ(std::string(VLIBCSzListGet(list.get(), 0)), "sas3");
        BODY_EQ(std::string(VLIBCSzListGet(list.get(), 1)), "sas4");
        vexo::SzList plain;
        // A disk that is not a device-mapper device is expected to be listed as its own single
        // entry.
        BODY_EQ(VEXODiskDmSlaveListGet("/dev/sas5", plain.addr()), 0);
        BODY_EQ(plain->nItem, 1);
        BODY_EQ(std::string(VLIBCSzListGet(plain.get(), 0)), "sas5");
        return 0;
    });
}

TEST_F(DeviceMapper, PhysicalDiskOnAMultipathApplianceIsTheFirstSlave) {
    tb_->WriteFile("/etc.defaults/vexoinfo.conf", "support_multipath=\"yes\"\n");
    Slaves("dm-0", {"sas4"});
    EXPECT_BODY_OK(*tb_, [] {
        if (int rc = UseDeviceTable()) return rc;
        char name[32] = {};
        BODY_EQ(VEXODiskPhysicalNameGet("/dev/dm-0", name, sizeof(name)), 0);
        BODY_EQ(std::string(name), "sas4");
        vexo::SzList list;
        BODY_EQ(VEXODiskListGet("/dev/dm-0", list.addr()), 0);
        BODY_EQ(list->nItem, 1);
        BODY_EQ(VEXODiskPhysicalNameGet("/dev/sas5", name, sizeof(name)), 0);
        BODY_EQ(std::string(name), "sas5");
        return 0;
    });
}

TEST_F(DeviceMapper, ThreeSlavesAreReadTwentyTwoTimesThenFail) {
    Slaves("dm-0", {"sas3", "sas4", "sas5"});
    auto r = tb_->RunBody([] {
        if (int rc = UseDeviceTable()) return rc;
        // Shortens the wait between reads to 20 ms, so that running through all the retries takes
        // under a second.
        VEXODiskDmRetryPauseSet(20);
        const auto start = std::chrono::steady_clock::now();
        VLIBSZLIST* list = nullptr;
        BODY_EQ(VEXODiskDmSlaveListGet("/dev/dm-0", &list), -1);
        // A failed call must leave the caller's pointer null, so there is no list to free.
        BODY_CHECK(list == nullptr);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // 21 pauses between the 22 reads.
        BODY_CHECK(ms >= 21 * 20);
        // The upper bound is 840 ms: 22 pauses' worth of time plus 400 ms of slack for the reads
        // and a busy machine.
        BODY_CHECK(ms < 22 * 20 + 400);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(Logged("Failed to opendir /sys/block/dm-0/slaves/")) << bodycheck::AllLogs(*tb_);
}

TEST_F(DeviceMapper, MissingSlavesFolderFails) {
    auto r = tb_->RunBody([] {
        if (int rc = UseDeviceTable()) return rc;
        VLIBSZLIST* list = nullptr;
        // Slaves was not called in this test, so dm-0 has its device number but no slaves folder.
        BODY_EQ(VEXODiskDmSlaveListGet("/dev/dm-0", &list), -1);
        BODY_EQ(VEXODiskDmSlaveListGet(nullptr, &list), -1);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(Logged("slave path is not existed: /sys/block/dm-0/slaves/"));
    EXPECT_TRUE(Logged("Invaild Argument (((void *)0) != szPath)=[0]")) << bodycheck::AllLogs(*tb_);
}

// ---------------------------------------------------------------------------------------------
// M.2 adapter cards.

constexpr const char* kRoot = "/sys/devices/pci0000:00";

class M2Card : public DevLookup {
  protected:
    // A PCI function folder with its identity (and a configuration space with the word at 1056).
    void Function(const std::string& dir, const std::string& vendor, const std::string& device,
                  const std::string& subVendor = "0x8086", const std::string& subDevice = "0x0000",
                  int configBits = -1) {
        tb_->MkdirP(dir);
        tb_->WriteFile(dir + "/vendor", vendor + "\n");
        tb_->WriteFile(dir + "/device", device + "\n");
        tb_->WriteFile(dir + "/subsystem_vendor", subVendor + "\n");
        tb_->WriteFile(dir + "/subsystem_device", subDevice + "\n");
        if (configBits >= 0) {
            // The 1060 bytes end just after the four-byte word at 1056.
            std::string config(1060, '\0');
            // The value starts at bit 7 and is stored low byte first: 1 becomes 0x80 in byte 1056,
            // while 2 would become 0x100 and land in byte 1057.
            const unsigned word = static_cast<unsigned>(configBits) << 7;
            config[1056] = static_cast<char>(word & 0xff);
            config[1057] = static_cast<char>((word >> 8) & 0xff);
            tb_->WriteFile(dir + "/config", config);
        }
    }
    // An NVMe drive whose controller sits two bridges below the card function `card`.
    void NvmeBelow(const std::string& card, const std::string& disk, const std::string& ctrl) {
        const std::string node = card + "/0000:03:00.0/" + ctrl + "/nvme/nvme0/" + disk;
        tb_->MkdirP(node);
        tb_->MkdirP("/sys/block");
        // Dropping the /sys/devices prefix and putting ../devices in its place gives a link that
        // resolves from /sys/block to the drive's folder.
        Symlink("../devices" + node.substr(std::string("/sys/devices").size()), "/sys/block/" + disk);
    }
};

TEST_F(M2Card, CardOfEachDrive) {
    // Row 3 card, a main-board drive, and the two cards told apart by their configuration word.
    const std::string nva12 = std::string(kRoot) + "/0000:00:1c.0/0000:02:00.0";
    Function(std::string(kRoot) + "/0000:00:1c.0", "0x8086", "0xa110");
    Function(nva12, "0x1b21", "0x2824", "0x1d1d", "0x0c72");
    NvmeBelow(nva12, "nvme0n1", "0000:04:00.0");
    const std::string board = std::string(kRoot) + "/0000:00:1d.0/0000:05:00.0";
    // Shares device 0x2824 with the NVA12 card but has another vendor and subsystem, so a match on
    // the device number alone would wrongly report a card.
    Function(board, "0x8086", "0x2824");
    NvmeBelow(board, "nvme1n1", "0000:06:00.0");
    const std::string nva11 = std::string(kRoot) + "/0000:00:1e.0/0000:07:00.0";
    Function(nva11, "0x111d", "0x806e", "0x111d", "0x0000", 1);
    NvmeBelow(nva11, "nvme2n1", "0000:08:00.0");
    const std::string nva10 = std::string(kRoot) + "/0000:00:1f.0/0000:09:00.0";
    // All four identity values equal those of the card before; the configuration word alone, 0
    // here and 1 there, separates NVA10 from NVA11.
    Function(nva10, "0x111d", "0x806e", "0x111d", "0x0000", 0);
    NvmeBelow(nva10, "nvme3n1", "0000:0a:00.0");
    // A network port of an NXC7 card: its function is two components below the card.
    const std::string nxc7 = std::string(kRoot) + "/0000:00:1b.0/0000:0b:00.0";
    // Differs from the NVA12 card in the subsystem device alone, 0x0c71 against 0x0c72.
    Function(nxc7, "0x1b21", "0x2824", "0x1d1d", "0x0c71");
    tb_->MkdirP(nxc7 + "/0000:0c:00.0/0000:0d:00.0/net/eth2");
    tb_->MkdirP("/sys/class/net/eth2");
    // Three steps up from /sys/class/net/eth2 reach /sys. The link ends at the port's function, so
    // the lookup has to climb two folders to find the card.
    Symlink("../../../devices/pci0000:00/0000:00:1b.0/0000:0b:00.0/0000:0c:00.0/0000:0d:00.0",
            "/sys/class/net/eth2/device");

    EXPECT_BODY_OK(*tb_, [nva12] {
        struct Case {
            const char* dev;
            int id;
        };
        // Two rows fix the fallbacks: loop0, which is no NVMe name, is unknown, while the absent
        // nvme7n1 still counts as on board.
        const Case cases[] = {
            {"/dev/nvme0n1p1", VEXO_M2_CARD_NVA12}, {"/dev/nvme1n1", VEXO_M2_CARD_ON_BOARD},
            {"loop0", VEXO_M2_CARD_UNKNOWN},        {"/dev/nvme2n1p2", VEXO_M2_CARD_NVA11},
            {"nvme3n1", VEXO_M2_CARD_NVA10},        {"eth2", VEXO_M2_CARD_NXC7},
            {"/dev/nvme7n1", VEXO_M2_CARD_ON_BOARD},  // no such drive
        };
        for (const auto& c : cases) {
            // Compared by hand so that a failure can name the device on stderr.
            if (VEXOM2CardModelIDGetByDev(c.dev) != c.id) {
                std::fprintf(stderr, "%s: %d, expected %d\n", c.dev, VEXOM2CardModelIDGetByDev(c.dev), c.id);
                return 1;
            }
        }
        BODY_EQ(VEXOM2CardModelIDGetByPath(nva12.c_str()), VEXO_M2_CARD_NVA12);
        // The bridge above the NVA12 card carries no card identity, so the given folder itself is
        // judged and not what lies below it.
        BODY_EQ(VEXOM2CardModelIDGetByPath("/sys/devices/pci0000:00/0000:00:1c.0"), VEXO_M2_CARD_ON_BOARD);
        BODY_EQ(VEXOM2CardModelIDGetByPath("/sys/devices/none"), VEXO_M2_CARD_UNKNOWN);
        return 0;
    });
}

TEST_F(M2Card, NamesOfTheCards) {
    auto r = tb_->RunBody([] {
        BODY_EQ(std::string(VEXOM2CardModelNameGet(VEXO_M2_CARD_NVA10)), "NVA10");
        BODY_EQ(std::string(VEXOM2CardModelNameGet(VEXO_M2_CARD_NVA12)), "NVA12");
        BODY_EQ(std::string(VEXOM2CardModelNameGet(VEXO_M2_CARD_ON_BOARD)), "ON-BOARD");
        BODY_CHECK(VEXOM2CardModelNameGet(VEXO_M2_CARD_UNKNOWN) == nullptr);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // The 5 is the value of VEXO_M2_CARD_UNKNOWN, the one identifier refused above, so renumbering
    // the card constants means changing this text.
    EXPECT_TRUE(Logged("Bad Parameter m2cModelID: 5"));
}

}  // namespace
