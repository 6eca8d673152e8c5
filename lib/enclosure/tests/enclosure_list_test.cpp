// Enclosure list and identity: the emulated topology's sysfs layout, the expander records, unit
// identification, the enumeration and the cable walk.
#include "enclosure/enclosure.h"

#include <glob.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../../core/tests/body_check.h"
#include "testbed/appliance.h"
#include "testbed/sas.h"

namespace {

namespace sas = testbed::sas;

std::vector<std::string> Glob(const std::string& pattern) {
    glob_t g{};
    std::vector<std::string> out;
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    return out;
}

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string LastComponent(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

std::string FirstLine(const std::string& path) {
    std::string s = testbed::ReadWholeFile(path);
    return s.substr(0, s.find('\n'));
}

// Head HBA host6 with two units chained behind it, the second with a secondary expander and two
// disks.
sas::Topology ChainTopology() {
    sas::Topology topo;
    topo.hbas.push_back({6, 0x500605b000000006ULL, "SAS9300-8e"});
    topo.AddUnit("KE140", "0205", 0x5000c50000000100ULL, "host6", "S1");
    auto& second = topo.AddUnit("KE240", "0206", 0x5000c50000000200ULL, "expander-6:0", "S2");
    second.disks.push_back({12, 0x5000c5aa00000012ULL, 16 + 3});
    second.disks.push_back({7, 0x5000c5aa00000007ULL, 16 + 0});
    topo.AddSecondary("expander-6:1", "NH550_S1", "0100", 0x5000c50000000300ULL, "S3");
    topo.Finish();
    return topo;
}

class SysfsLayout : public ::testing::Test {
  protected:
    void SetUp() override {
        TESTBED_REQUIRE();
        tb_ = std::make_unique<testbed::Appliance>();
    }
    std::unique_ptr<testbed::Appliance> tb_;
};

TEST_F(SysfsLayout, NamesAndNumbersAreDeterministic) {
    sas::Topology topo = ChainTopology();
    ASSERT_EQ(topo.expanders.size(), 3u);
    EXPECT_EQ(topo.expanders[0].name, "expander-6:0");
    EXPECT_EQ(topo.expanders[1].name, "expander-6:1");
    EXPECT_EQ(topo.expanders[2].name, "expander-6:2");
    EXPECT_EQ(topo.expanders[0].sg, "sg1");
    EXPECT_EQ(topo.expanders[2].sg, "sg3");
    EXPECT_EQ(topo.expanders[0].upstreamPhys, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(topo.expanders[1].upstreamPhys, (std::vector<int>{4, 5, 6, 7}));
    EXPECT_EQ(topo.expanders[2].upstreamPhys, (std::vector<int>{12, 13, 14, 15}));
    EXPECT_EQ(topo.Find("sg2"), &topo.expanders[1]);
    EXPECT_EQ(topo.Find("expander-6:9"), nullptr);

    // Phys of the middle unit: up-link to the first unit (expander), down-link to the secondary,
    // two disks, the virtual SES phy after its 24 slots, the rest vacant.
    const auto& phys = topo.expanders[1].phys;
    ASSERT_EQ(phys.size(), 16u + 24u + 1u);
    for (std::size_t i = 0; i < phys.size(); ++i) EXPECT_EQ(phys[i].index, static_cast<int>(i));
    EXPECT_EQ(phys[0].attached, 0x5000c50000000100ULL);
    EXPECT_EQ(phys[0].attachedPhy, 4);
    EXPECT_EQ(phys[0].deviceType, 2);
    EXPECT_EQ(phys[12].attached, 0x5000c50000000300ULL);
    EXPECT_EQ(phys[15].attachedPhy, 3);
    EXPECT_EQ(phys[19].attached, 0x5000c5aa00000012ULL);
    EXPECT_EQ(phys[19].deviceType, 1);
    EXPECT_TRUE(phys[40].virtualPhy);
    EXPECT_EQ(phys[8].functionResult, 0x16);
    EXPECT_EQ(phys[8].attached, 0u);
    EXPECT_EQ(phys[20].attached, 0u);
    EXPECT_NE(phys[20].functionResult, 0);
    // The first unit hangs on the HBA: end device type on its up-link.
    EXPECT_EQ(topo.expanders[0].phys[2].deviceType, 1);
    EXPECT_EQ(topo.expanders[0].phys[2].attached, 0x500605b000000006ULL);
    EXPECT_EQ(topo.expanders[0].phys[6].attached, 0x5000c50000000200ULL);
}

TEST_F(SysfsLayout, ExplicitPhysAreKept) {
    sas::Topology topo;
    auto& e = topo.AddUnit("KE140", "0205", 0x5000c50000000100ULL, "host2", "S1");
    e.phys.push_back({2, 0x1234, 9, 3, 0, false});
    topo.Finish();
    topo.Finish();
    ASSERT_EQ(topo.hbas.size(), 1u);
    EXPECT_EQ(topo.hbas[0].host, 2);
    const auto& phys = topo.expanders[0].phys;
    ASSERT_EQ(phys.size(), 29u);
    EXPECT_EQ(phys[2].attached, 0x1234u);
    EXPECT_EQ(phys[2].deviceType, 3);
    EXPECT_EQ(phys[1].attached, topo.hbas[0].sasAddress);
}

TEST_F(SysfsLayout, GlobsAndRealPathsResolve) {
    sas::Topology topo = ChainTopology();
    sas::LayOutSysfs(*tb_, topo);
    sas::LayOutSysfs(*tb_, topo);  // a second layout replaces the first
    EXPECT_BODY_OK(*tb_, [] {
        const std::string cls = "/sys/class/sas_expander/";
        BODY_EQ(Glob(cls + "*").size(), 3u);
        BODY_EQ(LastComponent(RealPath(cls + "expander-6:0/../../../../")), "host6");
        BODY_EQ(LastComponent(RealPath(cls + "expander-6:1/../../../../")), "expander-6:0");
        BODY_EQ(LastComponent(RealPath(cls + "expander-6:2/../../../../")), "expander-6:1");
        BODY_EQ(FirstLine(cls + "expander-6:1/vendor_id"), "Corvanta");
        BODY_EQ(FirstLine(cls + "expander-6:1/product_id"), "KE240");
        BODY_EQ(FirstLine(cls + "expander-6:1/product_rev"), "0206");
        BODY_EQ(FirstLine("/sys/class/sas_device/expander-6:1/sas_address"), "0x5000c50000000200");
        BODY_EQ(FirstLine("/sys/class/bsg/expander-6:1/dev").substr(0, 4), "246:");
        BODY_EQ(Glob("/sys/class/sas_device/expander-*").size(), 3u);

        auto ses = Glob(cls + "expander-6:1/device/port-*/end_device-*/target*/*/enclosure/*/device/scsi_generic/*");
        BODY_EQ(ses.size(), 1u);
        BODY_EQ(LastComponent(ses[0]), "sg2");
        BODY_EQ(FirstLine(ses[0] + "/dev"), "21:2");

        auto disks = Glob(cls + "expander-6:1/device/port-*/end_device-*/target*/*/block:*");
        BODY_EQ(disks.size(), 2u);
        BODY_EQ(LastComponent(disks[0]), "block:sas12");
        BODY_EQ(FirstLine(disks[0] + "/device/sas_address"), "0x5000c5aa00000012");
        BODY_EQ(LastComponent(disks[1]), "block:sas7");
        BODY_EQ(FirstLine(disks[1] + "/device/sas_address"), "0x5000c5aa00000007");
        BODY_EQ(Glob(cls + "expander-6:0/device/port-*/end_device-*/target*/*/block:*").size(), 0u);

        BODY_EQ(Glob("/sys/class/sas_host/host*").size(), 1u);
        BODY_EQ(FirstLine("/sys/class/sas_host/host6/device/scsi_host/host6/host_sas_address"),
                "0x500605b000000006");
        BODY_EQ(FirstLine("/sys/class/scsi_host/host6/board_name"), "SAS9300-8e");
        auto ports = Glob("/sys/class/sas_host/host6/device/port-*");
        BODY_EQ(ports.size(), 1u);
        BODY_EQ(Glob(ports[0] + "/phy-*").size(), 4u);
        BODY_EQ(FirstLine(ports[0] + "/phy-6:2/sas_phy/phy-6:2/phy_identifier"), "2");
        BODY_EQ(Glob(ports[0] + "/expander-*").size(), 1u);
        BODY_EQ(Glob("/sys/class/sas_phy/phy-6:*").size(), 8u);
        return 0;
    });
}

}  // namespace
