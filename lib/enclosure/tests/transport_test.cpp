// SES and SMP transport: the DISCOVER LIST response judged and listed, the SES node found in a
// hand-made sysfs, and (through the testbed's SG_IO trap) the WRITE BUFFER and DISCOVER LIST
// exchanges with emulated expanders.
#include "enclosure/transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../core/tests/body_check.h"
#include "testbed/appliance.h"

namespace {

constexpr const char* kSource = "transport";

// ---- DISCOVER LIST responses ------------------------------------------------------------------

struct Desc {
    uint8_t result = 0;      // descriptor byte 1
    int deviceType = 0;      // bits 6-4 of byte 2
    uint8_t phyId = 0;       // byte 10
    uint64_t address = 0;    // bytes 12-19
    uint8_t routing = 0;     // byte 6
};

// A response frame with the descriptors (count in byte 9), its 4 CRC bytes included.
std::vector<uint8_t> Frame(const std::vector<Desc>& descs, uint8_t frameType = 0x41,
                           uint8_t function = 0x20, uint8_t result = 0) {
    std::vector<uint8_t> f(48 + 24 * descs.size() + 4, 0);
    f[0] = frameType;
    f[1] = function;
    f[2] = result;
    f[9] = static_cast<uint8_t>(descs.size());
    f[11] = 0x01;
    for (std::size_t k = 0; k < descs.size(); ++k) {
        uint8_t* d = f.data() + 48 + 24 * k;
        const Desc& s = descs[k];
        d[0] = static_cast<uint8_t>(k);
        d[1] = s.result;
        d[2] = static_cast<uint8_t>((s.deviceType & 7) << 4) | 0x0a;  // low bits: link rate noise
        d[6] = s.routing;
        d[10] = s.phyId;
        for (int i = 0; i < 8; ++i) d[12 + i] = static_cast<uint8_t>(s.address >> (56 - 8 * i));
        d[20] = 0xee;  // bytes past the address are not read into the node
    }
    return f;
}

struct Listed {
    uint32_t phyIndex;
    uint64_t address;
    uint32_t phyId;
    int32_t deviceType;
    bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Listed& l) {
    return os << "{" << l.phyIndex << "," << std::hex << l.address << std::dec << "," << l.phyId
              << "," << l.deviceType << "}";
}

struct ListFreer {
    void operator()(VEXO_SMP_PHY_INFO* p) const { (void)VEXOSMPExpanderPhyListFree(p); }
};
using PhyList = std::unique_ptr<VEXO_SMP_PHY_INFO, ListFreer>;

std::vector<Listed> Entries(const VEXO_SMP_PHY_INFO* p) {
    std::vector<Listed> out;
    for (; p != nullptr; p = p->next)
        out.push_back({p->phyIndex, p->attachedSASAddress, p->attachedPhyID,
                       p->attachedDeviceType});
    return out;
}

// Parses exactly the given bytes (a copy sized to them, so reading past them is caught under the
// sanitizer) and returns the result with what went to stderr.
struct ParseOutcome {
    int rc;
    std::string err;
    PhyList list;
};

ParseOutcome Parse(const std::vector<uint8_t>& frame, std::size_t len) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len == 0 ? 1 : len]);
    std::memcpy(copy.get(), frame.data(), std::min(len, frame.size()));
    VEXO_SMP_PHY_INFO* head = nullptr;
    testing::internal::CaptureStderr();
    int rc = VEXOSMPDiscoverListParse(copy.get(), static_cast<int>(len), &head);
    std::string err = testing::internal::GetCapturedStderr();
    return {rc, err, PhyList(head)};
}

TEST(SmpDiscoverList, ListsAttachedPhysInOrder) {
    auto frame = Frame({
        {0, 1, 0, 0x5000c50012345671ULL, 0},   // end device
        {0, 2, 4, 0x500143800000aa3fULL, 0},   // expander, attached phy 4
        {0, 3, 7, 0xffffffffffffffffULL, 0},   // fan-out expander, all address bits set
        {0, 0, 0, 0, 0},                       // nothing attached: still listed, type 0
    });
    auto out = Parse(frame, frame.size());
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.err, "");
    const std::vector<Listed> want = {
        {0, 0x5000c50012345671ULL, 0, 1},
        {1, 0x500143800000aa3fULL, 4, 2},
        {2, 0xffffffffffffffffULL, 7, 3},
        {3, 0, 0, 0},
    };
    EXPECT_EQ(Entries(out.list.get()), want);
}

TEST(SmpDiscoverList, SkipsMissingVacantAndVirtualPhys) {
    auto frame = Frame({
        {0x10, 1, 1, 0x11, 0},  // phy does not exist
        {0, 1, 2, 0x22, 0},
        {0x16, 1, 3, 0x33, 0},  // phy vacant
        {0, 1, 4, 0x44, 0x80},  // the expander's own virtual SES phy
        {0, 1, 5, 0x55, 0x81},  // other routing attributes are listed
        {0x02, 1, 6, 0x66, 0},  // a descriptor that failed otherwise is listed
    });
    auto out = Parse(frame, frame.size());
    EXPECT_EQ(out.rc, 0);
    const std::vector<Listed> want = {{1, 0x22, 2, 1}, {4, 0x55, 5, 1}, {5, 0x66, 6, 1}};
    EXPECT_EQ(Entries(out.list.get()), want);
}

TEST(SmpDiscoverList, NoPhyListedLeavesTheListUnset) {
    for (const auto& frame : {Frame({}), Frame({{0x16, 1, 0, 1, 0}, {0, 1, 0, 2, 0x80}})}) {
        auto out = Parse(frame, frame.size());
        EXPECT_EQ(out.rc, 0);
        EXPECT_EQ(out.list, nullptr);
    }
}

TEST(SmpDiscoverList, NeverReadsPastTheResponse) {
    // The count says 5 but only 2 whole descriptors came back (the third is cut short).
    std::vector<Desc> five(5, Desc{0, 1, 9, 0x99, 0});
    auto frame = Frame(five);
    auto out = Parse(frame, 48 + 24 * 2 + 10);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(Entries(out.list.get()).size(), 2u);

    // A count larger than the 1028-byte response can hold: the descriptors that fit, 0-39.
    std::vector<Desc> many(42, Desc{0, 1, 1, 0x77, 0});
    auto big = Frame(many);
    auto outBig = Parse(big, big.size());
    EXPECT_EQ(outBig.rc, 0);
    auto entries = Entries(outBig.list.get());
    ASSERT_EQ(entries.size(), 40u);
    EXPECT_EQ(entries.back().phyIndex, 39u);

    // A header alone (no count byte): nothing listed.
    auto shortOne = Parse(Frame({}), 8);
    EXPECT_EQ(shortOne.rc, 0);
    EXPECT_EQ(shortOne.list, nullptr);
}

struct Judgement {
    const char* name;
    std::vector<uint8_t> frame;
    std::size_t len;
    const char* err;
};

TEST(SmpDiscoverList, JudgesTheResponseHeader) {
    const std::vector<Desc> one = {{0, 1, 0, 1, 0}};
    const std::vector<Judgement> rows = {
        {"empty", Frame(one), 0, "response too short, len=0\n"},
        {"three bytes", Frame(one), 3, "response too short, len=3\n"},
        {"request frame type", Frame(one, 0x40), 56, "expected SMP frame response type, got=0x40\n"},
        {"other frame type", Frame(one, 0xc1), 56, "expected SMP frame response type, got=0xc1\n"},
        {"other function", Frame(one, 0x41, 0x10), 56, "Expected function code=0x20, got=0x10\n"},
        {"phy does not exist", Frame(one, 0x41, 0x20, 0x10), 56, ""},
        {"failed", Frame(one, 0x41, 0x20, 0x02), 56, "Discover list result: SMP function failed\n"},
        {"busy", Frame(one, 0x41, 0x20, 0x05), 56, "Discover list result: Busy\n"},
        {"vacant", Frame(one, 0x41, 0x20, 0x16), 56, "Discover list result: Phy vacant\n"},
        {"affiliation", Frame(one, 0x41, 0x20, 0x1a), 56,
         "Discover list result: Affiliation violation\n"},
        {"password", Frame(one, 0x41, 0x20, 0x29), 56,
         "Discover list result: Disabled password not supported\n"},
        {"unknown", Frame(one, 0x41, 0x20, 0x7f), 56,
         "Discover list result: Unknown function result code\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto out = Parse(row.frame, row.len);
        EXPECT_EQ(out.rc, -1);
        EXPECT_EQ(out.err, row.err);
        EXPECT_EQ(out.list, nullptr);
    }
}

TEST(SmpDiscoverList, FreeingAnEmptyList) {
    EXPECT_EQ(VEXOSMPExpanderPhyListFree(nullptr), -1);
    auto frame = Frame({{0, 1, 0, 1, 0}, {0, 1, 0, 2, 0}});
    auto out = Parse(frame, frame.size());
    ASSERT_NE(out.list, nullptr);
    EXPECT_EQ(VEXOSMPExpanderPhyListFree(out.list.release()), 0);
}

// ---- Hand-made sysfs, inside the appliance ----------------------------------------------------

class TransportSysfs : public ::testing::Test {
  protected:
    void SetUp() override {
        TESTBED_REQUIRE();
        tb_ = std::make_unique<testbed::Appliance>();
    }
    // The SES chain of an expander down to its scsi_generic directory for node `sg`.
    std::string SesDir(const std::string& expander, const std::string& sg) {
        return "/sys/class/sas_expander/" + expander +
               "/device/port-6:0:4/end_device-6:0:4/target6:0:4/6:0:4:0/enclosure/6:0:4:0/"
               "device/scsi_generic/" +
               sg;
    }
    bool Logged(std::string_view text) { return bodycheck::HasLog(*tb_, kSource, text, LOG_ERR); }
    std::unique_ptr<testbed::Appliance> tb_;
};

TEST_F(TransportSysfs, SesNodeMadeFromSysfsWhenMissing) {
    tb_->WriteFile(SesDir("expander-6:0", "sg12") + "/dev", "21:12\n");
    tb_->WriteFile(SesDir("expander-6:0", "sg5") + "/dev", "21:5\n");
    auto r = tb_->RunBody([] {
        ::umask(0);
        char node[32] = "x";
        BODY_EQ(VEXOSESExpanderDevNodeGet("expander-6:0", node, sizeof(node)), 0);
        BODY_EQ(std::string(node), "sg12");  // first of the sorted matches
        struct stat st{};
        BODY_EQ(::stat("/dev/sg12", &st), 0);
        BODY_CHECK(S_ISCHR(st.st_mode));
        BODY_EQ(st.st_mode & 07777, 0644u);
        BODY_EQ(major(st.st_rdev), 21u);
        BODY_EQ(minor(st.st_rdev), 12u);
        BODY_EQ(::stat("/dev/sg5", &st), -1);
        // Truncated to the output size.
        char small[3] = "xx";
        BODY_EQ(VEXOSESExpanderDevNodeGet("expander-6:0", small, sizeof(small)), 0);
        BODY_EQ(std::string(small), "sg");
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
}

TEST_F(TransportSysfs, SesNodeKeptWhenPresent) {
    tb_->WriteFile(SesDir("expander-6:1", "sg7") + "/dev", "21:7\n");
    tb_->WriteFile("/dev/sg7", "placeholder");
    auto r = tb_->RunBody([] {
        char node[32] = {};
        BODY_EQ(VEXOSESExpanderDevNodeGet("expander-6:1", node, sizeof(node)), 0);
        BODY_EQ(std::string(node), "sg7");
        struct stat st{};
        BODY_EQ(::stat("/dev/sg7", &st), 0);
        BODY_CHECK(S_ISREG(st.st_mode));
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
}

TEST_F(TransportSysfs, SesNodeNameReturnedEvenWhenNotMade) {
    tb_->MkdirP(SesDir("expander-6:2", "sg9"));         // no dev file
    tb_->WriteFile(SesDir("expander-6:3", "sg10") + "/dev", "garbage\n");
    auto r = tb_->RunBody([] {
        char node[32] = {};
        BODY_EQ(VEXOSESExpanderDevNodeGet("expander-6:2", node, sizeof(node)), 0);
        BODY_EQ(std::string(node), "sg9");
        BODY_EQ(VEXOSESExpanderDevNodeGet("expander-6:3", node, sizeof(node)), 0);
        BODY_EQ(std::string(node), "sg10");
        struct stat st{};
        BODY_EQ(::stat("/dev/sg9", &st), -1);
        BODY_EQ(::stat("/dev/sg10", &st), -1);
        // No SES device behind the expander, or no such expander.
        BODY_EQ(VEXOSESExpanderDevNodeGet("expander-6:4", node, sizeof(node)), -1);
        BODY_EQ(VEXOSESExpanderDevNodeGet("expander-9:9", node, sizeof(node)), -1);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // The path as the pattern spells it, with the class directory's trailing slash.
    const std::string devFile =
        "/sys/class/sas_expander//expander-6:2/device/port-6:0:4/end_device-6:0:4/target6:0:4/"
        "6:0:4:0/enclosure/6:0:4:0/device/scsi_generic/sg9/dev";
    EXPECT_TRUE(Logged("Open " + devFile + " failed. "))
        << bodycheck::AllLogs(*tb_);
    EXPECT_EQ(tb_->Logs().size(), 1u) << bodycheck::AllLogs(*tb_);  // the bad number is silent
}

TEST_F(TransportSysfs, PhyEnumFindsNoExpander) {
    tb_->WriteFile("/sys/class/sas_device/expander-6:0/sas_address", "0x5001438000000a3f\n");
    tb_->WriteFile("/sys/class/sas_device/expander-6:1/sas_address", "junk\n");
    tb_->WriteFile("/sys/class/sas_device/end_device-6:0:1/sas_address", "0x5000000000000001\n");
    auto r = tb_->RunBody([] {
        VEXO_SMP_PHY_INFO* list = nullptr;
        // Unknown address; an end device's address is not an expander's.
        BODY_EQ(VEXOSMPExpanderPhyEnum(0x5001438000000a40ULL, &list), -1);
        BODY_EQ(VEXOSMPExpanderPhyEnum(0x5000000000000001ULL, &list), -1);
        BODY_CHECK(list == nullptr);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
}

TEST_F(TransportSysfs, PhyEnumStopsAtAnUnreadableAddress) {
    // The first expander has no address file: the search ends there although the second matches.
    tb_->MkdirP("/sys/class/sas_device/expander-6:0");
    tb_->WriteFile("/sys/class/sas_device/expander-6:1/sas_address", "0x5001438000000a3f\n");
    auto r = tb_->RunBody([] {
        VEXO_SMP_PHY_INFO* list = nullptr;
        BODY_EQ(VEXOSMPExpanderPhyEnum(0x5001438000000a3fULL, &list), -1);
        BODY_CHECK(list == nullptr);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace
