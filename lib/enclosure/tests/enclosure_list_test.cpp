// Enclosure list and identity: the emulated topology's sysfs layout, the expander records, unit
// identification, the enumeration and the cable walk.
#include "enclosure/enclosure.h"

#include <glob.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/szlist.h"

#include "../../core/tests/body_check.h"
#include "testbed/appliance.h"
#include "testbed/sas.h"

namespace {

namespace sas = testbed::sas;

// Returns the matches in glob's sorted order, which later checks rely on when they index the
// result. A pattern without a match makes glob return non-zero, so the vector is simply empty and
// callers can test for size 0.
std::vector<std::string> Glob(const std::string& pattern) {
    // Zero-initialised because globfree runs on the failure path too, where glob may have stored
    // nothing.
    glob_t g{};
    std::vector<std::string> out;
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    return out;
}

// Resolves symlinks and ".." components against the file system. An unresolvable path gives an
// empty string, so a comparison with an expected name fails instead of reading an undefined
// buffer.
std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// A path without a slash comes back whole: rfind gives npos, and npos + 1 wraps to 0. A trailing
// slash would give an empty string, so callers pass the output of RealPath or Glob.
std::string LastComponent(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Sysfs attributes end in a newline, which is cut here. Without a newline, find gives npos and the
// entire content is returned.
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
    // The third value is the phy. Drive slots start at phy 16, after the phys kept for cabling, so
    // 16 + 3 is slot 3. Disk 12 is added before disk 7 and sits in the higher slot, so insertion
    // order, disk number and slot order can be told apart.
    second.disks.push_back({12, 0x5000c5aa00000012ULL, 16 + 3});
    second.disks.push_back({7, 0x5000c5aa00000007ULL, 16 + 0});
    topo.AddSecondary("expander-6:1", "NH550_S1", "0100", 0x5000c50000000300ULL, "S3");
    topo.Finish();
    return topo;
}

// Gives each layout test its own appliance. The requirement check stands before the construction
// in SetUp, so the appliance is not built ahead of it.
class SysfsLayout : public ::testing::Test {
  protected:
    void SetUp() override {
        TESTBED_REQUIRE();
        tb_ = std::make_unique<testbed::Appliance>();
    }
    std::unique_ptr<testbed::Appliance> tb_;
};

// Pins the numbering the other tests quote literally. Expanders behind host6 are numbered from 0
// in the order they were added, while sg nodes start at 1, so the second unit is expander-6:1 and
// sg2.
TEST(SasTopology, NamesAndNumbersAreDeterministic) {
    sas::Topology topo = ChainTopology();
    ASSERT_EQ(topo.expanders.size(), 3u);
    EXPECT_EQ(topo.expanders[0].name, "expander-6:0");
    EXPECT_EQ(topo.expanders[1].name, "expander-6:1");
    EXPECT_EQ(topo.expanders[2].name, "expander-6:2");
    EXPECT_EQ(topo.expanders[0].sg, "sg1");
    EXPECT_EQ(topo.expanders[2].sg, "sg3");
    // upstreamPhys holds phys of the upstream device, not of the expander itself: 0 to 3 on the
    // HBA, 4 to 7 on the first unit's down-link port, and 12 to 15 on the second unit, where the
    // secondary is attached.
    EXPECT_EQ(topo.expanders[0].upstreamPhys, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(topo.expanders[1].upstreamPhys, (std::vector<int>{4, 5, 6, 7}));
    EXPECT_EQ(topo.expanders[2].upstreamPhys, (std::vector<int>{12, 13, 14, 15}));
    EXPECT_EQ(topo.Find("sg2"), &topo.expanders[1]);
    EXPECT_EQ(topo.Find("expander-6:9"), nullptr);

    // Phys of the middle unit: up-link to the first unit (expander), down-link to the secondary,
    // two disks, the virtual SES phy after its 24 slots, the rest vacant.
    const auto& phys = topo.expanders[1].phys;
    ASSERT_EQ(phys.size(), 16u + 24u + 1u);
    // Phys are looked up by position in the checks below, so the vector has to be dense and in
    // index order.
    for (std::size_t i = 0; i < phys.size(); ++i) EXPECT_EQ(phys[i].index, static_cast<int>(i));
    // Both ends of a cable must agree. Phy 0 here reports phy 4 of the first unit, and that unit's
    // phy 6 reports this unit's address. Likewise phy 15 is the fourth lane to the secondary and
    // so meets its phy 3.
    EXPECT_EQ(phys[0].attached, 0x5000c50000000100ULL);
    EXPECT_EQ(phys[0].attachedPhy, 4);
    EXPECT_EQ(phys[0].deviceType, 2);
    EXPECT_EQ(phys[12].attached, 0x5000c50000000300ULL);
    EXPECT_EQ(phys[15].attachedPhy, 3);
    EXPECT_EQ(phys[19].attached, 0x5000c5aa00000012ULL);
    EXPECT_EQ(phys[19].deviceType, 1);
    EXPECT_TRUE(phys[40].virtualPhy);
    // Phy 8 lies between the down-link port (4 to 7) and the link to the secondary (12 to 15), and
    // phy 20 is slot 4, which holds no disk. Both report address 0 together with a non-zero
    // function result.
    EXPECT_EQ(phys[8].functionResult, 0x16);
    EXPECT_EQ(phys[8].attached, 0u);
    EXPECT_EQ(phys[20].attached, 0u);
    EXPECT_NE(phys[20].functionResult, 0);
    // The first unit hangs on the HBA: end device type on its up-link.
    EXPECT_EQ(topo.expanders[0].phys[2].deviceType, 1);
    EXPECT_EQ(topo.expanders[0].phys[2].attached, 0x500605b000000006ULL);
    EXPECT_EQ(topo.expanders[0].phys[6].attached, 0x5000c50000000200ULL);
}

// Finish must fill the gaps around hand-set phys without overwriting them, and running it twice
// must add nothing. No HBA is given here; the single one found afterwards, with host number 2,
// comes from the upstream name "host2". Tests that cable units wrongly on purpose depend on this.
TEST(SasTopology, ExplicitPhysAreKept) {
    sas::Topology topo;
    auto& e = topo.AddUnit("KE140", "0205", 0x5000c50000000100ULL, "host2", "S1");
    e.phys.push_back({2, 0x1234, 9, 3, 0, false});
    topo.Finish();
    topo.Finish();
    ASSERT_EQ(topo.hbas.size(), 1u);
    EXPECT_EQ(topo.hbas[0].host, 2);
    const auto& phys = topo.expanders[0].phys;
    // A KE140 has 12 slots, so the count is 16 + 12 + 1 = 29. The one explicit phy takes its place
    // at index 2 and is not appended as a thirtieth.
    ASSERT_EQ(phys.size(), 29u);
    EXPECT_EQ(phys[2].attached, 0x1234u);
    EXPECT_EQ(phys[2].deviceType, 3);
    // The neighbour in the same up-link port was not set by hand and is derived from the cabling,
    // so it shows the HBA.
    EXPECT_EQ(phys[1].attached, topo.hbas[0].sasAddress);
}

TEST_F(SysfsLayout, GlobsAndRealPathsResolve) {
    sas::Topology topo = ChainTopology();
    sas::LayOutSysfs(*tb_, topo);
    sas::LayOutSysfs(*tb_, topo);  // a second layout replaces the first
    EXPECT_BODY_OK(*tb_, [] {
        const std::string cls = "/sys/class/sas_expander/";
        BODY_EQ(Glob(cls + "*").size(), 3u);
        // The class entry is a symlink, and ".." applies to its target. Four levels up from there
        // is the upstream device: the host for the first unit, the parent expander for the others.
        // Collapsing the dots as text would end at the root directory instead.
        BODY_EQ(LastComponent(RealPath(cls + "expander-6:0/../../../../")), "host6");
        BODY_EQ(LastComponent(RealPath(cls + "expander-6:1/../../../../")), "expander-6:0");
        BODY_EQ(LastComponent(RealPath(cls + "expander-6:2/../../../../")), "expander-6:1");
        BODY_EQ(FirstLine(cls + "expander-6:1/vendor_id"), "Corvanta");
        BODY_EQ(FirstLine(cls + "expander-6:1/product_id"), "KE240");
        BODY_EQ(FirstLine(cls + "expander-6:1/product_rev"), "0206");
        BODY_EQ(FirstLine("/sys/class/sas_device/expander-6:1/sas_address"), "0x5000c50000000200");
        // The prefix alone is compared, as the minor number is not part of what this test fixes.
        BODY_EQ(FirstLine("/sys/class/bsg/expander-6:1/dev").substr(0, 4), "246:");
        BODY_EQ(Glob("/sys/class/sas_device/expander-*").size(), 3u);

        // The unit's own SES device is an end device directly below one of its ports. The pattern
        // allows no further expander in between, so chained units do not add matches and exactly
        // one sg node is expected.
        auto ses = Glob(cls + "expander-6:1/device/port-*/end_device-*/target*/*/enclosure/*/device/scsi_generic/*");
        BODY_EQ(ses.size(), 1u);
        BODY_EQ(LastComponent(ses[0]), "sg2");
        // Major 21 is the SCSI generic driver, and the minor number equals the number in the node
        // name, here 2 for sg2.
        BODY_EQ(FirstLine(ses[0] + "/dev"), "21:2");

        // The two disks are ordered by full path, in which the port and end-device parts come
        // before the block name. The number after "block:sas" is the disk number.
        auto disks = Glob(cls + "expander-6:1/device/port-*/end_device-*/target*/*/block:*");
        BODY_EQ(disks.size(), 2u);
        BODY_EQ(LastComponent(disks[0]), "block:sas12");
        BODY_EQ(FirstLine(disks[0] + "/device/sas_address"), "0x5000c5aa00000012");
        BODY_EQ(LastComponent(disks[1]), "block:sas7");
        BODY_EQ(FirstLine(disks[1] + "/device/sas_address"), "0x5000c5aa00000007");
        // The disks belong to the second unit. Although it is chained behind the first, the
        // pattern for the first must not find them.
        BODY_EQ(Glob(cls + "expander-6:0/device/port-*/end_device-*/target*/*/block:*").size(), 0u);

        BODY_EQ(Glob("/sys/class/sas_host/host*").size(), 1u);
        BODY_EQ(FirstLine("/sys/class/sas_host/host6/device/scsi_host/host6/host_sas_address"),
                "0x500605b000000006");
        BODY_EQ(FirstLine("/sys/class/scsi_host/host6/board_name"), "SAS9300-8e");
        // The host's one wide port gathers four phys and leads to one expander, which is the first
        // unit. The units further down hang below that expander and do not show up as ports of the
        // host.
        auto ports = Glob("/sys/class/sas_host/host6/device/port-*");
        BODY_EQ(ports.size(), 1u);
        BODY_EQ(Glob(ports[0] + "/phy-*").size(), 4u);
        BODY_EQ(FirstLine(ports[0] + "/phy-6:2/sas_phy/phy-6:2/phy_identifier"), "2");
        BODY_EQ(Glob(ports[0] + "/expander-*").size(), 1u);
        // Eight phys are listed for the host while its port uses four, so code that reads the phy
        // class sees unconnected phys too.
        BODY_EQ(Glob("/sys/class/sas_phy/phy-6:*").size(), 8u);
        return 0;
    });
}

// ---------------------------------------------------------------------------------------------
// The enclosure list over emulated topologies.

constexpr const char* kSource = "enclosure";
// These addresses appear as literals in the expected texts below, and the first two units of
// ChainTopology use the same values, which the loop test compares against. Changing one means
// changing them together.
constexpr uint64_t kHba = 0x500605b000000006ULL;
constexpr uint64_t kUnit1 = 0x5000c50000000100ULL;
constexpr uint64_t kUnit2 = 0x5000c50000000200ULL;
constexpr uint64_t kUnit3 = 0x5000c50000000300ULL;
// An HBA with this board name is taken as belonging to the appliance chassis, which then becomes
// an enclosure of its own. "SAS9300-8e", used elsewhere, counts as external and yields no chassis.
constexpr const char* kInternalBoard = "VX-SAS3008-INT";

// Lower case without prefix or padding, so 0 prints as "0". An unconnected port therefore shows
// "addr=0" in the descriptions.
std::string Hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%" PRIx64, v);
    return buf;
}

// One line per enclosure in list order, then its expanders, ports and filled slots, then the cable
// walk: what a test compares.
std::string Describe(VEXO_ENCLOSURE_LIST* list) {
    std::string out;
    // The arguments pass through C varargs, so strings must be given as char pointers. The
    // temporaries made by Hex(...).c_str() stay alive until the call's full expression ends. Lines
    // longer than 511 characters would be cut.
    auto line = [&out](const char* fmt, auto... args) {
        char buf[512];
        std::snprintf(buf, sizeof(buf), fmt, args...);
        out += buf;
        out += '\n';
    };
    for (auto* n = list; n != nullptr; n = n->next) {
        const VEXO_ENCLOSURE_INFO* e = n->enclosure;
        line("enc %s type=%u model=%s internal=%u direct=%d host=%d incomplete=%u", Hex(e->unique).c_str(),
             e->encType, e->modelName, e->isInternal, e->isDirectHost, e->hostID, n->incomplete);
        for (auto* h = e->HBAInfoList; h != nullptr; h = h->next)
            line(" hba %s %s", h->hostName, Hex(h->sasAddress).c_str());
        for (auto* x = e->expanderInfoList; x != nullptr; x = x->next)
            line(" exp %s master=%u id=%u dev=%s addr=%s model=%s", x->expanderName, x->isMaster, x->modelID,
                 x->devName, Hex(x->sasAddress).c_str(), x->modelName);
        // Ports are printed counting from 1, as in the phy-to-port tables, so "port1" is
        // widePorts[0]. Disk and cache slots below keep their zero-based index, and empty ones are
        // left out to keep the expected texts short.
        for (int p = 0; p < e->widePortNumber; ++p) {
            const VEXO_WIDE_PORT& w = e->widePorts[p];
            line(" port%d usage=%u addr=%s remote=%u own=%u link=%d", p + 1, w.targetPhyUsage,
                 Hex(w.attachedSASAddress).c_str(), w.remotePortRole, w.portRole, w.linkState);
        }
        for (int d = 0; d < e->diskMax; ++d)
            if (e->diskIDs[d] != 0) line(" disk %d=%u", d, e->diskIDs[d]);
        for (uint32_t c = 0; c < e->cacheMax; ++c)
            if (e->cacheIDs[c] != 0) line(" cache %u=%d", c, e->cacheIDs[c]);
    }
    std::string walk = "walk";
    // EncHeadGet logs an error for a null list, so it is not called then and the walk line stays
    // bare.
    VEXO_ENCLOSURE_LIST* head = list ? EncHeadGet(list) : nullptr;
    // EncListNextGet has no memory of visited units and would circle on a cabling loop, so the
    // walk is cut after ten steps.
    int guard = 0;
    for (auto* n = head; n != nullptr && guard < 10; n = EncListNextGet(list, n, head), ++guard)
        walk += " " + Hex(n->enclosure->unique);
    out += walk + "\n";
    return out;
}

// Enumerates and prints the description (or "enum failed"); exit status 0.
int EnumBody() {
    // The enumeration requires the output pointer to be null on entry. On failure it is checked
    // again, because a failed call must not leave a list behind; the differing text makes a test
    // that expects "enum failed" notice it.
    VEXO_ENCLOSURE_LIST* list = nullptr;
    if (VEXOEnclosureListEnum(&list) != 0) {
        std::fputs(list == nullptr ? "enum failed\n" : "enum failed, list set\n", stdout);
        return 0;
    }
    // Takes ownership only after success, so the list is freed when the body returns, after
    // Describe has read it.
    vexo::EnclosureList owner(list);
    std::fputs(list == nullptr ? "empty\n" : Describe(list).c_str(), stdout);
    return 0;
}

// Drives the library through emulated topologies. A test may call Start first to choose the
// appliance model or write configuration files; Run then lays out the topology, starts the
// emulator and executes the body in the appliance. The appliance is kept afterwards, so its log
// can be queried through Logged and LoggedPart.
class EnclosureList : public ::testing::Test {
  protected:
    void SetUp() override { TESTBED_REQUIRE(); }
    void Start(testbed::Options opts = {}) {
        // Replaces an appliance that may already exist, along with its files and logs. Files must
        // therefore be written after Start, not before it.
        tb_ = std::make_unique<testbed::Appliance>(std::move(opts));
    }
    // Lays the topology out and runs the body under the SG_IO trap.
    testbed::RunResult Run(sas::Topology& topo, const std::function<int()>& body) {
        // Creates a default appliance only when the test has not started one, so a model or
        // configuration set earlier survives. A second Run in the same test reuses the appliance,
        // and its logs build up unless cleared.
        if (!tb_) Start();
        sas::LayOut(*tb_, topo);
        // The emulator has to outlive the run, since its listener answers the requests the body
        // makes. As a local declared before RunBody it goes away only after the result is there.
        sas::Emulator emu(topo);
        testbed::RunOptions ro;
        ro.seccompListener = emu.Listener();
        return tb_->RunBody(body, ro);
    }
    // Returns the text printed by EnumBody. A failed enumeration still exits with 0 and is
    // recognised by its text; a non-zero exit code means the body itself went wrong.
    std::string Enum(sas::Topology& topo) {
        auto r = Run(topo, EnumBody);
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        return r.out;
    }
    bool Logged(const std::string& text) { return bodycheck::HasLog(*tb_, kSource, text, LOG_ERR); }
    // Some error line of the library that contains the text.
    bool LoggedPart(const std::string& text) {
        // Meant for messages that carry an error code and a source position, such as "[0x0D00
        // enclosure.cpp:". The tests give the text up to the position, so moving code in the
        // library does not break them. The prefix check keeps other programs' errors out.
        for (const auto& l : tb_->Logs())
            if (l.priority == LOG_ERR && l.text.starts_with(std::string(kSource) + ":") &&
                l.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::unique_ptr<testbed::Appliance> tb_;
};

// The content appears as /proc/sys/kernel/vexo_hw_version in the appliance, where the library
// reads the model name. The trailing newline belongs to the file format and has to be stripped by
// the reader.
testbed::Options ApplianceModel(const std::string& model) {
    testbed::Options o;
    o.kernelFiles["vexo_hw_version"] = model + "\n";
    return o;
}

TEST_F(EnclosureList, ChainOfThreeUnitsBehindAnHba) {
    sas::Topology topo;
    topo.hbas.push_back({6, kHba, "SAS9300-8e"});
    topo.AddUnit("KE140", "0205", kUnit1, "host6", "S1");
    topo.AddUnit("KE240", "0206", kUnit2, "expander-6:0", "S2");
    topo.AddUnit("KE145", "0100", kUnit3, "expander-6:1", "S3");
    // Renamed so that the names (the list order) run against the cables: 6:2, 6:0, 6:1.
    const char* names[] = {"expander-6:2", "expander-6:0", "expander-6:1"};
    for (int i = 2; i >= 0; --i) {
        // An upstream is stored as a name, so renaming an expander means rewriting the reference
        // held by the unit behind it. The names come from the array, which makes the direction of
        // the loop irrelevant.
        topo.expanders[i].name = names[i];
        if (i > 0) topo.expanders[i].upstream = names[i - 1];
    }
    // The list follows the expander names, so the second unit comes first, while the walk line
    // follows the cables from the first unit. Usage is 2 on an up-link to another unit, 0 towards
    // an external HBA and 1 on a down-link to a unit. An empty port keeps its own role and link=1.
    // Note that type and id are separate numberings: a KE140 is type 9 but model id 8.
    EXPECT_EQ(Enum(topo),
              "enc 5000c50000000200 type=10 model=Corvanta-KE240 internal=0 direct=0 host=6 incomplete=0\n"
              " exp expander-6:0 master=1 id=9 dev=sg2 addr=5000c50000000200 model=Corvanta-KE240\n"
              " port1 usage=2 addr=5000c50000000100 remote=2 own=1 link=1\n"
              " port2 usage=1 addr=5000c50000000300 remote=1 own=2 link=1\n"
              "enc 5000c50000000300 type=11 model=Corvanta-KE145 internal=0 direct=0 host=6 incomplete=0\n"
              " exp expander-6:1 master=1 id=10 dev=sg3 addr=5000c50000000300 model=Corvanta-KE145\n"
              " port1 usage=2 addr=5000c50000000200 remote=2 own=1 link=1\n"
              " port2 usage=0 addr=0 remote=0 own=2 link=1\n"
              "enc 5000c50000000100 type=9 model=Corvanta-KE140 internal=0 direct=0 host=6 incomplete=0\n"
              " exp expander-6:2 master=1 id=8 dev=sg1 addr=5000c50000000100 model=Corvanta-KE140\n"
              " port1 usage=0 addr=500605b000000006 remote=2 own=1 link=1\n"
              " port2 usage=1 addr=5000c50000000200 remote=1 own=2 link=1\n"
              "walk 5000c50000000100 5000c50000000200 5000c50000000300\n");
}

// Units A, B, C chained behind the HBA, with C's down-link port cabled back to B's up-link phys:
// a mis-cabled loop.
sas::Topology LoopTopology() {
    sas::Topology topo;
    topo.hbas.push_back({6, kHba, "SAS9300-8e"});
    topo.AddUnit("KE140", "0205", kUnit1, "host6", "S1");
    topo.AddUnit("KE240", "0205", kUnit2, "expander-6:0", "S2");
    sas::Expander& c = topo.AddUnit("KE140", "0205", kUnit3, "expander-6:1", "S3");
    // Set by hand because a tree of upstream names cannot express a loop. B's up-link phys still
    // lead to A, so A stays the head and the loop shows only when C's down-link is followed: A, B,
    // C, then B again.
    for (int i = 0; i < 4; ++i) {
        sas::Phy p;
        p.index = 4 + i;  // C's down-link port
        p.attached = kUnit2;
        p.attachedPhy = i;  // B's up-link port
        p.deviceType = 2;
        c.phys.push_back(p);
    }
    return topo;
}

// Each enclosure of a loop is walked once: the walk ends where it would reach B again, and says
// so; a plain chain is walked to its end without that message.
TEST_F(EnclosureList, CableWalkVisitsEachUnitOnceOnALoop) {
    const auto walk = [] {
        VEXO_ENCLOSURE_LIST* raw = nullptr;
        BODY_EQ(VEXOEnclosureListEnum(&raw), 0);
        // The wrapper frees the list at the end of the body. The node pointers taken below point
        // into it and must not outlive it.
        vexo::EnclosureList list(raw);
        // Next get alone goes round the loop: C leads back to B.
        VEXO_ENCLOSURE_LIST* head = EncHeadGet(list.get());
        BODY_CHECK(head != nullptr);
        VEXO_ENCLOSURE_LIST* b = EncListNextGet(list.get(), head, head);
        BODY_CHECK(b != nullptr);
        VEXO_ENCLOSURE_LIST* c = EncListNextGet(list.get(), b, head);
        BODY_CHECK(c != nullptr);
        // This single step compares with the head alone. B is not the head, so it is returned
        // again, which is why a caller without its own record of visited units would not
        // terminate.
        VEXO_ENCLOSURE_LIST* again = EncListNextGet(list.get(), c, head);
        std::printf("after c: %s\n", again ? Hex(again->enclosure->unique).c_str() : "none");
        std::string order = "walk";
        // The walk object remembers what it has passed. Current gives the starting unit, Next the
        // following one, and null means the end; LoopFound then tells whether it ended at a repeat
        // or at the last unit.
        vexo::EncCableWalk w(list.get());
        for (auto* n = w.Current(); n != nullptr; n = w.Next())
            order += " " + Hex(n->enclosure->unique);
        std::printf("%s loop=%d\n", order.c_str(), w.LoopFound() ? 1 : 0);
        BODY_CHECK(w.Next() == nullptr);  // an ended walk stays ended
        return 0;
    };
    sas::Topology loop = LoopTopology();
    testbed::RunResult r = Run(loop, walk);
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "after c: " + Hex(kUnit2) + "\nwalk " + Hex(kUnit1) + " " + Hex(kUnit2) + " " +
                         Hex(kUnit3) + " loop=1\n");
    // The message names the unit reached twice and the unit whose cable led there, which
    // identifies the wrong cable.
    EXPECT_TRUE(Logged("Cabling loop: enclosure " + Hex(kUnit2) + " behind " + Hex(kUnit3) +
                       " was reached already, walk ends"));

    sas::Topology chain = ChainTopology();
    // The appliance still holds the loop message of the first run. Without clearing it, the check
    // that a plain chain logs no loop would fail.
    tb_->ClearLogs();
    r = Run(chain, [] {
        VEXO_ENCLOSURE_LIST* raw = nullptr;
        BODY_EQ(VEXOEnclosureListEnum(&raw), 0);
        vexo::EnclosureList list(raw);
        std::string order = "walk";
        vexo::EncCableWalk w(list.get());
        for (auto* n = w.Current(); n != nullptr; n = w.Next())
            order += " " + Hex(n->enclosure->unique);
        std::printf("%s loop=%d\n", order.c_str(), w.LoopFound() ? 1 : 0);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // ChainTopology has three expanders but two enclosures: its secondary is no unit of its own
    // and does not appear in the walk.
    EXPECT_EQ(r.out, "walk " + Hex(kUnit1) + " " + Hex(kUnit2) + " loop=0\n");
    EXPECT_FALSE(LoggedPart("Cabling loop"));
}

TEST_F(EnclosureList, ApplianceChassisIsTheHeadAndItsHbaPortIsCorrectedIntoTheFirstUnit) {
    Start(ApplianceModel("NH610"));
    sas::Topology topo;
    topo.hbas.push_back({3, kHba, kInternalBoard});
    topo.hbas.push_back({7, 0x500605b000000077ULL, "SAS9300-8e"});  // external: not the chassis
    auto& u1 = topo.AddUnit("KE140", "0205", kUnit1, "host3", "S1");
    topo.AddUnit("KE140", "0205", kUnit2, u1.name, "S2");
    // The chassis takes its HBA's address as identity and reports host 0, although the HBA is
    // host3. The external HBA host7 is missing from its list. The first unit's up-link shows usage
    // 1 here, where an external HBA gives 0, because the far end is now an enclosure in the list.
    // The second unit is cabled to an expander and keeps usage 2.
    EXPECT_EQ(Enum(topo),
              "enc 500605b000000006 type=15 model=Corvanta-NH610 internal=1 direct=1 host=0 incomplete=0\n"
              " hba host3 500605b000000006\n"
              " port1 usage=1 addr=5000c50000000100 remote=1 own=2 link=1\n"
              "enc 5000c50000000100 type=9 model=Corvanta-KE140 internal=0 direct=0 host=3 incomplete=0\n"
              " exp expander-3:0 master=1 id=8 dev=sg1 addr=5000c50000000100 model=Corvanta-KE140\n"
              " port1 usage=1 addr=500605b000000006 remote=2 own=1 link=1\n"
              " port2 usage=1 addr=5000c50000000200 remote=1 own=2 link=1\n"
              "enc 5000c50000000200 type=9 model=Corvanta-KE140 internal=0 direct=0 host=3 incomplete=0\n"
              " exp expander-3:1 master=1 id=8 dev=sg2 addr=5000c50000000200 model=Corvanta-KE140\n"
              " port1 usage=2 addr=5000c50000000100 remote=2 own=1 link=1\n"
              " port2 usage=0 addr=0 remote=0 own=2 link=1\n"
              "walk 500605b000000006 5000c50000000100 5000c50000000200\n");
}

TEST_F(EnclosureList, CorrectionGivesTheChassisIdentityToAUnitOnItsSecondHba) {
    Start(ApplianceModel("NH450"));
    sas::Topology topo;
    topo.hbas.push_back({1, 0x500605b000000011ULL, kInternalBoard});
    topo.hbas.push_back({2, 0x500605b000000022ULL, "VX-SAS3108-INT"});
    // Cabled to the second internal HBA on purpose. Its up-link reports an address ending in 22,
    // which is no enclosure's identity, so the link has to be rewritten to the address ending in
    // 11 before it can be matched to the chassis.
    topo.AddUnit("KE140", "0205", kUnit1, "host2", "S1");
    const std::string out = Enum(topo);
    // The unit saw host2's address on its up-link; the chassis is known by its first HBA.
    EXPECT_EQ(out,
              "enc 500605b000000011 type=8 model=Corvanta-NH450 internal=1 direct=1 host=0 incomplete=0\n"
              " hba host1 500605b000000011\n"
              " hba host2 500605b000000022\n"
              " port1 usage=1 addr=5000c50000000100 remote=1 own=2 link=1\n"
              "enc 5000c50000000100 type=9 model=Corvanta-KE140 internal=0 direct=0 host=2 incomplete=0\n"
              " exp expander-2:0 master=1 id=8 dev=sg1 addr=5000c50000000100 model=Corvanta-KE140\n"
              " port1 usage=1 addr=500605b000000011 remote=2 own=1 link=1\n"
              " port2 usage=0 addr=0 remote=0 own=2 link=1\n"
              "walk 500605b000000011 5000c50000000100\n");
}

TEST_F(EnclosureList, DisksAndCacheDevicesInTheirSlots) {
    sas::Topology topo;
    auto& u1 = topo.AddUnit("KE240", "0206", kUnit1, "host6", "S1");
    // Phys 16, 20 and 39 are slots 0, 4 and 23. The disks are added out of order, while the
    // description goes by slot.
    u1.disks = {{7, 0x5000c5aa00000007ULL, 16}, {23, 0x5000c5aa00000023ULL, 16 + 23}, {9, 0x5000c5aa00000009ULL, 20}};
    auto& u2 = topo.AddUnit("NH410", "0100", kUnit2, u1.name, "S2");
    // An NH410 has 10 disk slots followed by 2 cache slots. Phy 25 is position 9, the last disk
    // slot. Phy 27 is position 11, which lies past the disks and becomes cache 11 - 10 = 1.
    u2.disks = {{31, 0x5000c5aa00000031ULL, 16 + 9}, {40, 0x5000c5aa00000040ULL, 16 + 11}};
    const std::string out = Enum(topo);
    EXPECT_NE(out.find(" disk 0=7\n disk 4=9\n disk 23=23\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" disk 9=31\n cache 1=40\n"), std::string::npos) << out;
}

TEST_F(EnclosureList, UnknownProductAndOrphanSecondaryAreIgnoredAndASecondaryJoinsItsMaster) {
    sas::Topology topo;
    auto& u1 = topo.AddUnit("KE140", "0205", kUnit1, "host6", "S1");
    // A product that cannot be identified produces no enclosure, but the known unit cabled to it
    // suffers: the far port's role cannot be determined, so that port has an address with usage 0
    // and remote role 0, and the unit is marked incomplete.
    topo.AddUnit("ZZ999", "0100", kUnit2, u1.name, "S2");
    topo.AddSecondary("expander-6:1", "NH550_S2", "0100", 0x5000c50000000401ULL, "S4");  // behind nothing known
    // Attached to a known master, so it appears as a second expander record of that unit with
    // master=0. It is expander-6:3 and sg4, since the ignored expanders still use up their
    // numbers.
    topo.AddSecondary("expander-6:0", "NH550_S1", "0100", 0x5000c50000000400ULL, "S3");
    const std::string out = Enum(topo);
    EXPECT_EQ(out,
              "enc 5000c50000000100 type=9 model=Corvanta-KE140 internal=0 direct=0 host=6 incomplete=1\n"
              " exp expander-6:0 master=1 id=8 dev=sg1 addr=5000c50000000100 model=Corvanta-KE140\n"
              " exp expander-6:3 master=0 id=14 dev=sg4 addr=5000c50000000400 model=Corvanta-NH550_S1\n"
              " port1 usage=0 addr=500605b000000006 remote=2 own=1 link=1\n"
              " port2 usage=0 addr=5000c50000000200 remote=0 own=2 link=1\n"
              "walk 5000c50000000100\n");
    EXPECT_TRUE(Logged("Failed to get remote expander's phy spec."));
}

TEST_F(EnclosureList, SecondaryOnTheChassisHbaServesItsThirdOfTheSlots) {
    Start(ApplianceModel("NH540"));
    sas::Topology topo;
    topo.hbas.push_back({0, kHba, kInternalBoard});
    auto& edge = topo.AddSecondary("host0", "C", "0100", 0x5000c50000000500ULL, "S5");
    // Identification uses vendor and product together. With this vendor, the product "C" stands
    // for model id 12; the vendor has to be set after AddSecondary, which takes no vendor.
    edge.vendor = "MXQ9 Edge";
    edge.disks = {{5, 0x5000c5aa00000005ULL, 16 + 1}};
    const std::string out = Enum(topo);
    // The NH540 has 60 slots, 20 for each of its three edge expanders. "C" serves the second
    // third, so its local slot 1 (phy 17) becomes 20 + 1 = 21. The chassis has an HBA and yet
    // direct=0, because an expander stands between the HBA and the disks.
    EXPECT_NE(out.find("enc 500605b000000006 type=14 model=Corvanta-NH540 internal=1 direct=0 host=0 incomplete=0\n"
                       " hba host0 500605b000000006\n"
                       " exp expander-0:0 master=0 id=12 dev=sg1 addr=5000c50000000500 model=MXQ9 Edge-C\n"
                       " port1 usage=1 addr=5000c50000000500 remote=1 own=2 link=1\n"
                       " disk 21=5\n"),
              std::string::npos)
        << out;
}

// The edge expander "R" serves the last third of a 60-slot chassis, so its first slot is 40.
// Attached to a KE140 with 12 slots, that index lies outside the disk array; it must be logged and
// dropped, and the enumeration goes on.
TEST_F(EnclosureList, SlotBeyondTheEnclosureIsReportedAndNotStored) {
    sas::Topology topo;
    topo.AddUnit("KE140", "0205", kUnit1, "host6", "S1");
    auto& edge = topo.AddSecondary("expander-6:0", "R", "0100", 0x5000c50000000500ULL, "S5");
    edge.vendor = "MXQ9 Edge";
    edge.disks = {{8, 0x5000c5aa00000008ULL, 16}};
    const std::string out = Enum(topo);
    EXPECT_NE(out.find(" exp expander-6:1 master=0 id=13 dev=sg2 addr=5000c50000000500 model=MXQ9 Edge-R\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(" disk "), std::string::npos) << out;
    EXPECT_TRUE(Logged("diskIdx:40 of diskId:8 exceeds diskMax:12 in enclosure 5000c50000000100, please check "
                       "enclosure hw spec, model:Corvanta-KE140"));
}

TEST_F(EnclosureList, DiskOnTheChassisHbaTakesTheSlotOfItsPhy) {
    Start(ApplianceModel("NH620"));
    sas::Topology topo;
    topo.hbas.push_back({0, kHba, kInternalBoard});
    // Has to come before the entries made by hand, because laying out a topology replaces the
    // sysfs tree.
    sas::LayOut(*tb_, topo);
    // A disk straight on phy 2 of the HBA, as the kernel shows it.
    const std::string host = "/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/host0";
    const std::string port = host + "/port-0:0";
    const std::string scsi = port + "/end_device-0:0/target0:0:0/0:0:0:0";
    tb_->MkdirP(scsi + "/block/sas5");
    tb_->WriteFile(scsi + "/sas_address", "0x5000c5aa00000005\n");
    tb_->WriteFile(port + "/end_device-0:0/sas_device/end_device-0:0/sas_address", "0x5000c5aa00000005\n");
    // The port directory names its phys by links. The 2 in phy-0:2 is what puts the disk in slot
    // 2, since without an expander there is no SES slot to go by.
    std::filesystem::create_symlink("../phy-0:2", tb_->HostPath(port + "/phy-0:2"));
    std::filesystem::create_symlink("../../devices/pci0000:00/0000:00:01.0/0000:01:00.0/host0/"
                                    "port-0:0/end_device-0:0/sas_device/end_device-0:0",
                                    tb_->HostPath("/sys/class/sas_device/end_device-0:0"));
    std::filesystem::create_symlink("block/sas5", tb_->HostPath(scsi + "/block:sas5"));
    // Leads from the block device back up to its SCSI device, so that
    // block:sas5/device/sas_address reaches the address file written above.
    std::filesystem::create_symlink("../..", tb_->HostPath(scsi + "/block/sas5/device"));
    // Runs without an emulator, as the topology has no expander that could be queried. The port
    // shows the disk's address but usage 0, since a disk is not an enclosure.
    auto r = tb_->RunBody(EnumBody);
    EXPECT_EQ(r.out,
              "enc 500605b000000006 type=16 model=Corvanta-NH620 internal=1 direct=1 host=0 incomplete=0\n"
              " hba host0 500605b000000006\n"
              " port1 usage=0 addr=5000c5aa00000005 remote=0 own=2 link=1\n"
              " disk 2=5\n"
              "walk 500605b000000006\n")
        << r.err;
}

TEST_F(EnclosureList, NoExpanderOnADualHeadModelIsAnEmptyList) {
    Start();
    // On a dual-head model, finding nothing is a valid state: the call succeeds and the list stays
    // null. Callers must not take a null list for an error there.
    tb_->WriteFile("/etc.defaults/vexoinfo.conf", "support_dual_head=\"yes\"\n");
    sas::Topology topo;
    EXPECT_EQ(Enum(topo), "empty\n");
}

// Without the dual-head setting, a list with no possible head is an error. The external HBA makes
// no difference, as its board name does not mark it as a chassis.
TEST_F(EnclosureList, NoExpanderAndNoChassisFails) {
    sas::Topology topo;
    topo.hbas.push_back({6, kHba, "SAS9300-8e"});
    EXPECT_EQ(Enum(topo), "enum failed\n");
    EXPECT_TRUE(Logged("failed to get enclosure head, please check enclosure firmware/hardware"));
}

TEST_F(EnclosureList, UnknownApplianceModelWithAnInternalHbaFails) {
    sas::Topology topo;  // the default appliance model is not a chassis model
    topo.hbas.push_back({6, kHba, kInternalBoard});
    // This unit could be read without trouble. It is there to show that a chassis that cannot be
    // identified fails the call as a whole instead of returning the remaining units.
    topo.AddUnit("KE140", "0205", kUnit1, "host6", "S1");
    EXPECT_EQ(Enum(topo), "enum failed\n");
    EXPECT_TRUE(Logged("Unknown Model:VX-TB1 to get model ID"));
    EXPECT_TRUE(LoggedPart("VEXOEnclosurePseudoEncInfoGet() failed. please wait it become ready[0x0D00 enclosure.cpp:"));
    EXPECT_TRUE(Logged("Enum internal pseudo enclosure failed."));
}

// KE600 is identified as model 17 and mapped to type 24, but type 24 has no row in the type table,
// so creating its record fails. That costs only this unit; the other one is still listed and
// becomes the head.
TEST_F(EnclosureList, KE600MasterHasNoTypeRowAndIsSkipped) {
    sas::Topology topo;
    topo.AddUnit("KE600", "0100", kUnit1, "host6", "S1");
    topo.AddUnit("KE140", "0205", kUnit2, "host6", "S2");
    const std::string out = Enum(topo);
    EXPECT_NE(out.find("walk 5000c50000000200\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("5000c50000000100"), std::string::npos) << out;
    EXPECT_TRUE(LoggedPart("VEXOEnclosureInfoInit() failed. encID:24 [0x0D00 enclosure.cpp:"));
}

TEST_F(EnclosureList, MasterWithoutSesDeviceFailsTheEnumeration) {
    sas::Topology topo;
    auto& u1 = topo.AddUnit("KE140", "0205", kUnit1, "host6", "S1");
    // Leaves the master without an SES device node. Unlike a missing type row, this is no reason
    // to skip the unit: the error is passed up through the expander record to the master
    // enumeration, and each level logs its own line.
    u1.sg.clear();
    EXPECT_EQ(Enum(topo), "enum failed\n");
    EXPECT_TRUE(LoggedPart("VEXOSESExpanderDevNodeGet() failed. expandername:expander-6:0 ["));
    EXPECT_TRUE(LoggedPart("VEXOEnclosureExpanderInfoGet() failed. Expander:expander-6:0 ["));
    EXPECT_TRUE(Logged("Enum master expander enclosure failed."));
}

TEST_F(EnclosureList, SmpFailureMarksTheListIncomplete) {
    Start();
    sas::Topology topo;
    topo.AddUnit("KE140", "0205", kUnit1, "host6", "S1");
    sas::LayOut(*tb_, topo);
    sas::Emulator emu(topo);
    // The fault must be set before the body runs, which is why this test builds the emulator
    // itself instead of using Run.
    emu.InjectSmp("expander-6:0", sas::SmpFault::kIoctlFails, 5);
    testbed::RunOptions ro;
    ro.seccompListener = emu.Listener();
    auto r = tb_->RunBody(EnumBody, ro);
    EXPECT_NE(r.out.find("incomplete=1\n"), std::string::npos) << r.out;
    // The enclosure is kept although its phys could not be read. Its port stays as the record was
    // created: address and roles are 0, while link=1 is the initial value and says nothing about a
    // cable.
    EXPECT_NE(r.out.find(" port1 usage=0 addr=0 remote=0 own=0 link=1\n"), std::string::npos) << r.out;
    EXPECT_TRUE(LoggedPart("VEXOSMPExpanderPhyEnum() failed. ExpanderAddress:5000c50000000100["));
}

TEST_F(EnclosureList, UnitSeenOverTwoPathsIsMergedWhenMultipathIsSupported) {
    Start();
    tb_->WriteFile("/etc.defaults/vexoinfo.conf", "support_multipath=\"yes\"\n");
    sas::Topology topo;
    topo.hbas.push_back({6, kHba, "SAS9300-8e"});
    topo.hbas.push_back({7, 0x500605b000000007ULL, "SAS9300-8e"});
    auto& a = topo.AddUnit("KE140", "0205", kUnit1, "host6", "S1");
    a.disks = {{3, 0x5000c5aa00000003ULL, 16 + 2}};
    // The same address behind another HBA is what marks the two expanders as one unit. The disk is
    // given on the first path only, so finding it in the merged record shows that the primary path
    // supplies the contents.
    topo.AddUnit("KE140", "0205", kUnit1, "host7", "S1");  // the same unit through the second HBA
    auto r = Run(topo, [] {
        VEXO_ENCLOSURE_LIST* list = nullptr;
        BODY_EQ(VEXOEnclosureListEnum(&list), 0);
        vexo::EnclosureList owner(list);
        // One node remains. It carries the data of the primary path, and the second path lives on
        // in pathRecords[1]. Its expander must not be appended to the merged expander list, where
        // it would look like another expander of the unit.
        BODY_CHECK(list->next == nullptr);
        const VEXO_ENCLOSURE_INFO* merged = list->enclosure;
        BODY_EQ(merged->unique, kUnit1);
        BODY_EQ(merged->pathCount, 2);
        BODY_EQ(merged->pathType, VEXO_SAS_ENC_TYPE_PRIMARY);
        BODY_EQ(merged->pathRecords[0]->pathType, VEXO_SAS_ENC_TYPE_PRIMARY);
        BODY_EQ(merged->pathRecords[1]->pathType, VEXO_SAS_ENC_TYPE_SECONDARY);
        BODY_EQ(std::string(merged->pathRecords[1]->expanderInfoList->expanderName), "expander-7:0");
        BODY_EQ(std::string(merged->expanderInfoList->expanderName), "expander-6:0");
        BODY_CHECK(merged->expanderInfoList->next == nullptr);
        BODY_EQ(merged->diskIDs[2], 3u);
        BODY_EQ(merged->widePorts[0].attachedSASAddress, kHba);
        BODY_CHECK(EncHeadGet(list) == list);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
}

// Merging depends on the configuration. Without it the path through host7 stays an entry of its
// own, so the same unique can occur more than once in a list.
TEST_F(EnclosureList, UnitSeenOverTwoPathsStaysTwiceWithoutMultipath) {
    sas::Topology topo;
    topo.AddUnit("KE140", "0205", kUnit1, "host6", "S1");
    topo.AddUnit("KE140", "0205", kUnit1, "host7", "S1");
    const std::string out = Enum(topo);
    EXPECT_NE(out.find("enc 5000c50000000100 type=9 model=Corvanta-KE140 internal=0 direct=0 host=7 incomplete=0\n"),
              std::string::npos)
        << out;
}

TEST_F(EnclosureList, LookupByUnique) {
    sas::Topology topo;
    topo.AddUnit("KE140", "0205", kUnit1, "host6", "S1");
    auto r = Run(topo, [] {
        VEXO_ENCLOSURE_LIST* list = nullptr;
        BODY_EQ(VEXOEnclosureListEnum(&list), 0);
        vexo::EnclosureList owner(list);
        // Aliases the existing list to provoke the refusal. It is not given to an owner, since the
        // node already belongs to the one above.
        VEXO_ENCLOSURE_LIST* other = list;  // output must start empty
        BODY_EQ(VEXOEnclosureListEnum(&other), -1);
        VEXO_ENCLOSURE_INFO* enc = nullptr;
        BODY_EQ(VEXOEnclosureGet(list, &enc, kUnit1), 0);
        BODY_CHECK(enc == list->enclosure);
        // Not finding a unit is a success with a null result. The pointer still holds the previous
        // hit at this point, so the check also shows that it is cleared. Callers have to test the
        // pointer as well as the return value.
        BODY_EQ(VEXOEnclosureGet(list, &enc, kUnit2), 0);
        BODY_CHECK(enc == nullptr);
        // Zero is not accepted as an identity; a freshly created record has unique 0.
        BODY_EQ(VEXOEnclosureGet(list, &enc, 0), -1);
        BODY_EQ(VEXOEnclosureGet(nullptr, &enc, kUnit1), -1);
        BODY_EQ(VEXOEnclosureGet(list, nullptr, kUnit1), -1);
        BODY_CHECK(EncHeadGet(nullptr) == nullptr);
        BODY_CHECK(EncListNextGet(list, nullptr, list) == nullptr);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(Logged("ppEnclosureHead must be null."));
    EXPECT_TRUE(Logged("Error parameter for EncHeadGet()"));
    EXPECT_TRUE(Logged("Error parameter for EncListNextGet()."));
}

// ---------------------------------------------------------------------------------------------
// Identification and records.

struct IdCase {
    const char* vendor;
    const char* product;
    uint32_t unit;       // unit identification
    uint32_t secondary;  // secondary identification
};

// The row index becomes the expander number. KE140-B and NH550_S3x match with extra characters at
// the end, while KE600_S3X is refused, so the products are not compared in one uniform way. The
// last row shows that the vendor counts too. NH430 has its own test, because its result also
// depends on the appliance model.
constexpr IdCase kIdCases[] = {
    {"Corvanta", "NH410", 1, 0},          {"Corvanta", "KE120", 2, 0},       {"Corvanta", "KE125", 3, 0},
    {"Corvanta", "NH435", 5, 0},          {"Corvanta", "KE130", 6, 0},       {"Corvanta", "NH440", 7, 0},
    {"Corvanta", "KE140", 8, 0},          {"Corvanta", "KE240", 9, 0},       {"Corvanta", "KE145", 10, 0},
    {"Corvanta", "KE140-B", 8, 0},        {"Corvanta", "KE600", 17, 0},      {"Corvanta", "KE600_S1", 0, 18},
    {"Corvanta", "KE600_S2", 0, 19},      {"Corvanta", "KE600_S3", 0, 20},   {"Corvanta", "KE600_S3X", 0, 0},
    {"Corvanta", "KF_9_10", 21, 0},       {"Corvanta", "KE150", 22, 0},      {"Corvanta", "NH550_S1", 0, 14},
    {"Corvanta", "NH550_S2", 0, 15},      {"Corvanta", "NH550_S3x", 0, 16},  {"MXQ9 Edge", "L", 0, 11},
    {"MXQ9 Edge", "C", 0, 12},            {"MXQ9 Edge", "R2", 0, 13},        {"Corvanta", "ZZ999", 0, 0},
    {"Other", "KE140", 0, 0},
};

// Expanders without cabling: enough for the name-based look-ups.
sas::Topology LooseExpanders(const std::vector<std::pair<std::string, std::string>>& models) {
    sas::Topology topo;
    topo.hbas.push_back({1, kHba, "SAS9300-8e"});
    for (std::size_t i = 0; i < models.size(); ++i) {
        sas::Expander e;
        // Built field by field instead of through AddUnit, so there are no phys and no slots.
        // Number, address and sg node all follow from the index, for example row 0 is expander-1:0
        // on sg1.
        e.name = "expander-1:" + std::to_string(i);
        e.vendor = models[i].first;
        e.product = models[i].second;
        e.productRev = "0100";
        e.sasAddress = 0x5000c50000001000ULL + i;
        e.upstream = "host1";
        e.sg = "sg" + std::to_string(i + 1);
        e.sgMinor = static_cast<int>(i + 1);
        topo.expanders.push_back(e);
    }
    return topo;
}

TEST_F(EnclosureList, UnitAndSecondaryIdentification) {
    Start();
    std::vector<std::pair<std::string, std::string>> models;
    // Keeps the order of the table, since the body derives expander names from the row index.
    for (const auto& c : kIdCases) models.emplace_back(c.vendor, c.product);
    sas::LayOutSysfs(*tb_, LooseExpanders(models));
    auto r = tb_->RunBody([] {
        for (std::size_t i = 0; i < std::size(kIdCases); ++i) {
            const std::string name = "expander-1:" + std::to_string(i);
            // The results travel back as text and are compared as a whole, so one run shows every
            // row that deviates.
            std::printf("%s-%s %u %u\n", kIdCases[i].vendor, kIdCases[i].product,
                        VEXOEnclosureUnitModelIDGet(name.c_str()), VEXOEnclosureSecondaryModelIDGet(name.c_str()));
        }
        return 0;
    });
    std::string expect;
    for (const auto& c : kIdCases)
        expect += std::string(c.vendor) + "-" + c.product + " " + std::to_string(c.unit) + " " +
                  std::to_string(c.secondary) + "\n";
    EXPECT_EQ(r.out, expect);
}

TEST_F(EnclosureList, NH430IsResolvedWithTheApplianceModel) {
    // The expander reports the same product in all cases; the appliance model decides which id it
    // gets. A model outside this family, such as NH610, yields 0.
    const std::pair<const char*, uint32_t> cases[] = {{"NH430", 4}, {"NH435", 5}, {"NH440", 7}, {"NH610", 0}};
    for (const auto& [model, id] : cases) {
        Start(ApplianceModel(model));
        sas::LayOutSysfs(*tb_, LooseExpanders({{"Corvanta", "NH430"}}));
        // The id is returned as the exit code, which works because these ids are small; an exit
        // status keeps only 8 bits.
        auto r = tb_->RunBody([] { return static_cast<int>(VEXOEnclosureUnitModelIDGet("expander-1:0")); });
        EXPECT_EQ(r.exitCode(), static_cast<int>(id)) << model;
    }
    // The last appliance was an NH610, which gives 0 as well. The log line is therefore what
    // proves that the missing file was noticed.
    tb_->Remove("/proc/sys/kernel/vexo_hw_version");
    auto r = tb_->RunBody([] { return static_cast<int>(VEXOEnclosureUnitModelIDGet("expander-1:0")); });
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_TRUE(LoggedPart("VEXOEnclosureFileContentGet() failed, path /proc/sys/kernel/vexo_hw_version[0x0900 "));
}

TEST_F(EnclosureList, ExpanderRecordAndItsFailures) {
    Start();
    auto topo = LooseExpanders({{"Corvanta", "KE240"}, {"Corvanta", "KE140"}, {"Corvanta", "KE145"}});
    sas::LayOutSysfs(*tb_, topo);
    // Two different failures: an address file that exists but is empty, and a product file that is
    // absent. Each must fail the record and leave its own message. A path that does not exist is
    // tried separately further down.
    tb_->WriteFile("/sys/class/sas_device/expander-1:1/sas_address", "");
    tb_->Remove("/sys/class/sas_expander/expander-1:2/product_id");
    auto r = tb_->RunBody([] {
        VEXO_EXPANDER_INFO info{};
        BODY_EQ(VEXOEnclosureExpanderInfoGet("expander-1:0", &info, 1), 0);
        BODY_EQ(info.isMaster, 1u);
        BODY_EQ(std::string(info.expanderName), "expander-1:0");
        BODY_EQ(std::string(info.devName), "sg1");
        BODY_EQ(info.sasAddress, 0x5000c50000001000ULL);
        BODY_EQ(std::string(info.modelName), "Corvanta-KE240");
        BODY_EQ(info.modelID, 9u);
        VEXO_EXPANDER_INFO second{};
        // The last argument selects the identification table. Read as a secondary, a KE240 is
        // unknown and gets model id 0, yet the call succeeds, so an id of 0 is no sign of a failed
        // read.
        BODY_EQ(VEXOEnclosureExpanderInfoGet("expander-1:0", &second, 0), 0);
        BODY_EQ(second.isMaster, 0u);
        BODY_EQ(second.modelID, 0u);
        BODY_EQ(VEXOEnclosureExpanderInfoGet("expander-1:1", &info, 1), -1);
        BODY_EQ(VEXOEnclosureExpanderInfoGet("expander-1:2", &info, 1), -1);
        uint64_t address = 0;
        BODY_EQ(VEXOEnclosureSASAddressGet("/sys/class/sas_device/expander-1:9/sas_address", &address), -1);
        // "Corvanta-KE240" needs 14 characters and the terminator, so it just fits into 16 bytes.
        char model[16];
        BODY_EQ(VEXOEnclosureExpanderModelGet("expander-1:0", model, sizeof(model)), 0);
        BODY_EQ(std::string(model), "Corvanta-KE240");
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(Logged("/sys/class/sas_device/expander-1:1/sas_address have no address. "));
    EXPECT_TRUE(LoggedPart("VEXOEnclosureSASAddressGet() failed. expandername:expander-1:1 [0x0A00 "));
    EXPECT_TRUE(LoggedPart("VEXOEnclosureExpanderModelGet() failed. expandername:expander-1:2 [0x0900 "));
    EXPECT_TRUE(Logged("Open /sys/class/sas_device/expander-1:9/sas_address failed. "));
}

TEST_F(EnclosureList, ExpanderNames) {
    Start();
    auto r = tb_->RunBody([] {
        vexo::SzList names(VLIBCSzListAlloc(512));
        // Without any expander the call succeeds with an empty list; -1 is kept for errors such as
        // the null argument below.
        BODY_EQ(VEXOSESExpanderEnum(names.addr()), 0);
        BODY_EQ(names->nItem, 0);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    sas::LayOutSysfs(*tb_, LooseExpanders({{"Corvanta", "KE140"}, {"Corvanta", "KE140"}, {"Corvanta", "KE140"}}));
    r = tb_->RunBody([] {
        vexo::SzList names(VLIBCSzListAlloc(512));
        BODY_EQ(VEXOSESExpanderEnum(names.addr()), 0);
        BODY_EQ(names->nItem, 3);
        BODY_EQ(std::string(VLIBCSzListGet(names.get(), 0)), "expander-1:0");
        BODY_EQ(std::string(VLIBCSzListGet(names.get(), 2)), "expander-1:2");
        BODY_EQ(VEXOSESExpanderEnum(nullptr), -1);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
}

// Shared by the two tests that follow, so that together they cover every id from 0 to 23 exactly
// once. Ids 14 to 20 are the NH550 secondaries and the KE600 family, which can be identified but
// have no specification; 23 is the first id past the end.
bool HasNoSpec(uint32_t id) {
    return id == 0 || (id >= 14 && id <= 20) || id > 22;
}

TEST_F(EnclosureList, ModelsWithoutSpecification) {
    Start();  // the refusals are logged: inside the appliance
    auto r = tb_->RunBody([] {
        for (uint32_t id = 0; id <= 23; ++id) {
            if (!HasNoSpec(id)) continue;
            VEXO_EXPANDER_SPEC* spec = nullptr;
            BODY_EQ(VEXOEnclosureExpanderSpecGet(id, &spec), -1);
            // The output must stay null on refusal, so that a caller that frees it unconditionally
            // does not free a stray pointer.
            BODY_CHECK(spec == nullptr);
        }
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(Logged("No expander spec of model 17"));
}

TEST(EnclosureSpec, TargetFirmwareAndTables) {
    for (uint32_t id = 0; id <= 23; ++id) {
        if (HasNoSpec(id)) continue;
        VEXO_EXPANDER_SPEC* raw = nullptr;
        ASSERT_EQ(VEXOEnclosureExpanderSpecGet(id, &raw), 0) << id;
        // Frees the specification at the end of each pass, including when an ASSERT below leaves
        // the test early.
        vexo::ExpanderSpec spec(raw);
        EXPECT_EQ(spec->modelID, id);
        // Models 8 and 9, the KE140 and KE240, have a target firmware version; 0 means the model
        // has none.
        EXPECT_EQ(spec->fwVersion, id == 8 || id == 9 ? 0x206u : 0u) << id;
        ASSERT_GE(spec->widePortNumber, 1);
        // Wide ports are numbered from 1 in phyToWidePort, where 0 stands for no port, but index
        // portPhys and portRoles from 0. The first port has four phys, and -1 ends its list.
        EXPECT_EQ(spec->phyToWidePort[0], 1);
        EXPECT_EQ(spec->portPhys[0][0], 0);
        EXPECT_EQ(spec->portPhys[0][4], -1);
        EXPECT_EQ(spec->portRoles[0], VEXO_PORT_ROLE_UPLINK);
        EXPECT_EQ(spec->phyToPosition[spec->phyNumber - 1], 0) << "virtual SES phy";
    }
    VEXO_EXPANDER_SPEC* raw = nullptr;
    ASSERT_EQ(VEXOEnclosureExpanderSpecGet(VEXO_EXP_MODEL_KE240, &raw), 0);
    vexo::ExpanderSpec spec(raw);
    EXPECT_EQ(spec->phyNumber, 16 + 24 + 1);
    EXPECT_STREQ(spec->modelName, "KE240");
    EXPECT_EQ(spec->portRoles[1], VEXO_PORT_ROLE_DOWNLINK);
    EXPECT_EQ(spec->phyToWidePort[7], 2);
    EXPECT_EQ(spec->phyToWidePort[8], 0);
    // The 24 slot phys 16 to 39 map to positions 7 to 30 without gaps, so a position is not the
    // zero-based slot number.
    EXPECT_EQ(spec->phyToPosition[16], 7);
    EXPECT_EQ(spec->phyToPosition[39], 30);
}

// A list built by hand: units A -> B -> C by their down-link ports, listed C, A, B.
TEST(EnclosureWalk, HeadAndNextFollowTheDownLinks) {
    auto unit = [](uint64_t unique, uint64_t up, uint64_t down, uint32_t downRemoteRole) {
        VEXO_ENCLOSURE_INFO* e = nullptr;
        // EXPECT is used because an ASSERT returns without a value and would not compile in a
        // lambda that returns a pointer.
        EXPECT_EQ(VEXOEnclosureInfoInit(&e, 9), 0);
        e->unique = unique;
        // Port 1 is the up-link, as in an enumerated record: usage 0 towards the HBA and 2 towards
        // another unit.
        e->widePorts[0] = {up == kHba ? 0u : 2u, 0, up, VEXO_PORT_ROLE_DOWNLINK, VEXO_PORT_ROLE_UPLINK, 1, 0};
        e->widePorts[1] = {1, 0, down, downRemoteRole, VEXO_PORT_ROLE_DOWNLINK, 1, 0};
        return e;
    };
    VEXO_ENCLOSURE_LIST* nodes[3] = {};
    for (auto*& n : nodes) ASSERT_EQ(VEXOEnclosureListInit(&n), 0);
    nodes[0]->enclosure = unit(kUnit3, kUnit2, 0, 0);
    nodes[1]->enclosure = unit(kUnit1, kHba, kUnit2, VEXO_PORT_ROLE_UPLINK);
    nodes[2]->enclosure = unit(kUnit2, kUnit1, kUnit3, VEXO_PORT_ROLE_UPLINK);
    nodes[0]->next = nodes[1];
    nodes[1]->next = nodes[2];
    // Owns the chain once it is linked and frees the nodes with their enclosures. The nodes array
    // keeps plain pointers for comparison.
    vexo::EnclosureList list(nodes[0]);
    VEXO_ENCLOSURE_LIST* head = EncHeadGet(list.get());
    // A is the head because its up-link goes to the HBA and not to a listed unit; its place in the
    // list, here second, does not matter.
    EXPECT_EQ(head, nodes[1]);
    EXPECT_EQ(EncListNextGet(list.get(), head, head), nodes[2]);
    EXPECT_EQ(EncListNextGet(list.get(), nodes[2], head), nodes[0]);
    // C's down-link has address 0, which ends the walk.
    EXPECT_EQ(EncListNextGet(list.get(), nodes[0], head), nullptr);
    // A down-link whose far end is not an up-link port leads nowhere; neither does one back to
    // the head.
    nodes[2]->enclosure->widePorts[1].remotePortRole = VEXO_PORT_ROLE_DOWNLINK;
    EXPECT_EQ(EncListNextGet(list.get(), nodes[2], head), nullptr);
    // A cable back to the head is stopped by comparing with the head argument. That covers this
    // one kind of loop; one that closes further down the chain needs EncCableWalk.
    nodes[2]->enclosure->widePorts[1] = {1, 0, kUnit1, VEXO_PORT_ROLE_UPLINK, VEXO_PORT_ROLE_DOWNLINK, 1, 0};
    EXPECT_EQ(EncListNextGet(list.get(), nodes[2], head), nullptr);
    // An internal enclosure is the head wherever it stands.
    nodes[0]->enclosure->isInternal = 1;
    EXPECT_EQ(EncHeadGet(list.get()), nodes[0]);
}

TEST(EnclosureRecord, TypeTable) {
    struct Row {
        uint32_t type;
        const char* model;
        int disks, ports;
        uint32_t internal, cache;
    };
    // Types without a usable row are tried after the loop. The number of ports varies between 1
    // and 4, so code must go by widePortNumber and not assume one up-link and one down-link.
    const Row rows[] = {{1, "NH410", 10, 2, 1, 2},  {2, "KE120", 12, 4, 0, 0},  {10, "KE240", 24, 2, 0, 0},
                        {14, "NH540", 60, 1, 1, 0}, {23, "NH530", 12, 1, 1, 0}, {25, "KF910", 24, 2, 0, 0},
                        {26, "KE150", 12, 2, 0, 0}};
    for (const auto& row : rows) {
        VEXO_ENCLOSURE_INFO* enc = nullptr;
        ASSERT_EQ(VEXOEnclosureInfoInit(&enc, row.type), 0) << row.type;
        EXPECT_EQ(enc->encType, row.type);
        EXPECT_EQ(std::string(enc->modelName), std::string("Corvanta-") + row.model);
        EXPECT_EQ(enc->diskMax, row.disks);
        EXPECT_EQ(enc->widePortNumber, row.ports);
        EXPECT_EQ(VEXOEnclosurePortCountGet(enc), row.ports);
        EXPECT_EQ(enc->isInternal, row.internal);
        EXPECT_EQ(enc->cacheMax, row.cache);
        EXPECT_EQ(enc->unique, 0u);
        // Ports start out with link state 1, before any phy has been read.
        for (int p = 0; p < enc->widePortNumber; ++p) EXPECT_EQ(enc->widePorts[p].linkState, 1);
        for (int d = 0; d < enc->diskMax; ++d) EXPECT_EQ(enc->diskIDs[d], 0u);
        VEXOEnclosureInfoFree(enc);
    }
    // Numbers inside the range can be unassigned, so a type must be checked through the return
    // value and not by its bounds. Type 24 is among them although the KE600 model maps to it.
    for (uint32_t type : {0u, 18u, 21u, 22u, 24u, 27u}) {
        VEXO_ENCLOSURE_INFO* enc = nullptr;
        EXPECT_EQ(VEXOEnclosureInfoInit(&enc, type), -1) << type;
        EXPECT_EQ(enc, nullptr);
    }
    EXPECT_EQ(VEXOEnclosureTypeOfModel(VEXO_EXP_MODEL_KE140), 9u);
    EXPECT_EQ(VEXOEnclosureTypeOfModel(VEXO_EXP_MODEL_KE600), 24u);
    EXPECT_EQ(VEXOEnclosureTypeOfModel(0), 0u);
    VEXO_ENCLOSURE_LIST* node = nullptr;
    ASSERT_EQ(VEXOEnclosureListInit(&node), 0);
    EXPECT_EQ(node->enclosure, nullptr);
    EXPECT_EQ(node->incomplete, 0u);
    // A node without an enclosure can be freed, and so can a null list, so error paths need no
    // check of their own.
    VEXOEnclosureListFree(node);
    VEXOEnclosureListFree(nullptr);
}

TEST_F(EnclosureList, RunFolder) {
    Start();
    auto r = tb_->RunBody([] {
        BODY_EQ(VEXOEnclosureRunVexosasFolderCreate(), 0);
        // The second call finds the folder in place and must succeed, as callers create it
        // whenever they need it.
        BODY_EQ(VEXOEnclosureRunVexosasFolderCreate(), 0);
        struct stat st {};
        BODY_EQ(::stat("/run/vexosas", &st), 0);
        BODY_EQ(st.st_mode & 07777, 0755u);
        BODY_EQ(::rmdir("/run/vexosas"), 0);
        // A plain file under the same name is not accepted as the folder. The folder has to be
        // removed first to make room for it.
        BODY_CHECK(testbed::WriteWholeFile("/run/vexosas", "x"));
        BODY_EQ(VEXOEnclosureRunVexosasFolderCreate(), -1);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(Logged("Fail to mkdir /run/vexosas/. err=Not a directory"));
}

}  // namespace
