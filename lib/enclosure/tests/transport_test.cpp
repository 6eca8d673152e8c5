// SES and SMP transport: the DISCOVER LIST response judged and listed, the SES node found in a
// hand-made sysfs, and (through the testbed's SG_IO trap) the WRITE BUFFER and DISCOVER LIST
// exchanges with emulated expanders.
#include "enclosure/transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../core/tests/body_check.h"
#include "core/errslot.h"
#include "testbed/appliance.h"
#include "testbed/sas.h"

extern "C" {
#include <scsi/sg_lib.h>
}

namespace {

// Tag of the log lines under test. Both Logged helpers filter on it, and
// RefusedBeforeTheDeviceIsUsed checks that each line starts with it and a colon.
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
    // A 48-byte header, 24 bytes for each descriptor and 4 trailing bytes left at zero. Two
    // descriptors give 48 + 48 + 4 = 100 bytes. Bytes that are not set below stay zero.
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
        // The type sits above a non-zero low nibble, so a parser that forgets to mask and shift is
        // caught: type 2 becomes 0x2a, and has to be read back as 2.
        d[2] = static_cast<uint8_t>((s.deviceType & 7) << 4) | 0x0a;  // low bits: link rate noise
        d[6] = s.routing;
        d[10] = s.phyId;
        // The address is stored most significant byte first. For 0x5000c50012345671, i = 0 shifts
        // by 56 and puts 0x50 in byte 12, and i = 7 shifts by 0 and puts 0x71 in byte 19.
        for (int i = 0; i < 8; ++i) d[12 + i] = static_cast<uint8_t>(s.address >> (56 - 8 * i));
        d[20] = 0xee;  // bytes past the address are not read into the node
    }
    return f;
}

// A comparable copy of one list node without its link. phyIndex is the phy on the expander that
// was asked, while phyId is the phy at the other end of the cable: {4, address, 0, 2} means that
// phy 4 here leads to phy 0 of an expander.
struct Listed {
    uint32_t phyIndex;
    uint64_t address;
    uint32_t phyId;
    int32_t deviceType;
    bool operator==(const Listed&) const = default;
};

// Lets gtest print readable values when a comparison of lists fails. The stream goes back to
// decimal after the address, or the ids that follow would come out in hex.
std::ostream& operator<<(std::ostream& os, const Listed& l) {
    return os << "{" << l.phyIndex << "," << std::hex << l.address << std::dec << "," << l.phyId
              << "," << l.deviceType << "}";
}

// Frees a list through the library's own function. unique_ptr does not call its deleter for a null
// pointer, so the -1 that the function returns for null does not arise here.
struct ListFreer {
    void operator()(VEXO_SMP_PHY_INFO* p) const { (void)VEXOSMPExpanderPhyListFree(p); }
};
using PhyList = std::unique_ptr<VEXO_SMP_PHY_INFO, ListFreer>;

// Walks the list in link order and copies the values out, so the result stays usable after the
// list is freed. A null head gives an empty vector.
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
    // The values are gathered while stderr is captured and judged by the caller afterwards. The
    // list member owns the nodes, so they are freed when the outcome goes out of scope, also when
    // an assertion ends the test early.
    int rc;
    std::string err;
    PhyList list;
};

// len is the length the parser is told, and may be less than the frame to imitate a response that
// was cut short. The frame's own count byte is left as it was, so the two can disagree.
ParseOutcome Parse(const std::vector<uint8_t>& frame, std::size_t len) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len == 0 ? 1 : len]);
    std::memcpy(copy.get(), frame.data(), std::min(len, frame.size()));
    // Starts as null so that a parser which lists nothing, or fails, can be seen to have left it
    // alone.
    VEXO_SMP_PHY_INFO* head = nullptr;
    // The capture surrounds the call alone. It must be ended before another one starts, which is
    // why it is closed here and not by the callers.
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
    // The whole frame is handed over, trailing 4 bytes included; they must not be taken for the
    // start of another descriptor.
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

// Skipped descriptors leave gaps in the numbering instead of shifting it: the survivors of
// positions 0-5 keep the indexes 1, 4 and 5. The pair 0x80 and 0x81 shows that the whole routing
// byte is compared, since a test of the top bit alone would drop both.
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

// An empty list is a success, so callers must expect rc 0 together with a null head. The two
// frames reach that state differently: one has no descriptors, the other has two that are both
// skipped.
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
    // 48 + 48 + 10 = 106 bytes, of which 58 follow the header. That is two whole descriptors and
    // 10 bytes of a third, which must be dropped although the count byte promises five.
    auto out = Parse(frame, 48 + 24 * 2 + 10);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(Entries(out.list.get()).size(), 2u);

    // A count larger than the 1028-byte response can hold: the descriptors that fit, 0-39.
    std::vector<Desc> many(42, Desc{0, 1, 1, 0x77, 0});
    auto big = Frame(many);
    // The frame is 48 + 24 * 42 + 4 = 1060 bytes. Forty descriptors end at byte 1008, while a
    // forty-first would end at 1032, past 1028, so the limit holds even when the caller passes a
    // longer buffer.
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
    // Number of bytes given to the parser, which is not the frame's size. The rows with 56 pass
    // the header and 8 bytes of a descriptor, since the verdict must come from the header.
    std::size_t len;
    // The complete stderr text, compared for equality. It is empty for result 0x10, which fails
    // silently.
    const char* err;
};

// Each row must end in -1 with no list, whatever the descriptors say. The length is judged before
// the content: the three-byte row holds a valid type, function and result, yet is refused as too
// short.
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
    // release() hands the nodes over before they are freed by hand. With get() the deleter would
    // free them a second time at the end of the test.
    EXPECT_EQ(VEXOSMPExpanderPhyListFree(out.list.release()), 0);
}

// ---- Hand-made sysfs, inside the appliance ----------------------------------------------------

class TransportSysfs : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each test, so every test starts with its own appliance, and
    // neither sysfs entries nor log lines carry over from one to the next.
    void SetUp() override {
        TESTBED_REQUIRE();
        tb_ = std::make_unique<testbed::Appliance>();
    }
    // The SES chain of an expander down to its scsi_generic directory for node `sg`.
    std::string SesDir(const std::string& expander, const std::string& sg) {
        // Only the expander and the sg name vary; the port, target and enclosure numbers are
        // fixed. Calling it twice for one expander with different nodes therefore puts both nodes
        // in the same scsi_generic directory.
        return "/sys/class/sas_expander/" + expander +
               "/device/port-6:0:4/end_device-6:0:4/target6:0:4/6:0:4:0/enclosure/6:0:4:0/"
               "device/scsi_generic/" +
               sg;
    }
    bool Logged(std::string_view text) { return bodycheck::HasLog(*tb_, kSource, text, LOG_ERR); }
    std::unique_ptr<testbed::Appliance> tb_;
};

// Two nodes are offered to show which one is chosen. The names are sorted as text, so sg12 comes
// before sg5 because '1' sorts before '5'; a numeric sort would pick the other.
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
        // Three bytes leave room for two characters and the terminator, so sg12 is cut to sg. The
        // call still returns 0, which means a caller cannot learn from the result that the name
        // was shortened.
        BODY_EQ(VEXOSESExpanderDevNodeGet("expander-6:0", small, sizeof(small)), 0);
        BODY_EQ(std::string(small), "sg");
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
}

TEST_F(TransportSysfs, SesNodeKeptWhenPresent) {
    tb_->WriteFile(SesDir("expander-6:1", "sg7") + "/dev", "21:7\n");
    // A regular file stands where the device node would be. Had the library replaced it, the
    // S_ISREG check would fail, because the sysfs number 21:7 would have produced a character
    // device.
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

// Finding the name and making the node are separate outcomes: the call returns 0 and the name even
// if /dev has no such node afterwards. Only a missing scsi_generic entry gives -1, so a caller
// still has to handle a failing open.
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
    // One line for four calls: the missing dev file is reported, while the malformed number and
    // the two lookups that find nothing add no line of their own.
    EXPECT_EQ(tb_->Logs().size(), 1u) << bodycheck::AllLogs(*tb_);  // the bad number is silent
}

// The first address asked for is one above that of expander-6:0, so a near miss must not match.
// The second exists in sysfs, but under an end_device entry, which the search must not consider.
// The unparsable address of expander-6:1 must not match either.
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

// An address file that cannot be read is treated differently from one with junk in it: it ends the
// whole search. The result is the same -1 as for an unknown address, and nothing is printed.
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

// ---- Exchanges with emulated expanders, through the SG_IO trap --------------------------------

namespace sas = testbed::sas;

constexpr uint64_t kUnitAddress = 0x5001438000000a00ULL;
constexpr uint64_t kOtherAddress = 0x5001438000000b00ULL;
// Not handed to the topology anywhere in this code. It is the address expected on the first unit's
// phys 0-3, so it has to agree with what the testbed gives the host named host6.
constexpr uint64_t kHostAddress = 0x500605b000000006ULL;
constexpr uint64_t kDisk1 = 0x5000c50011111111ULL;
constexpr uint64_t kDisk2 = 0x5000c50022222222ULL;

// The error slot every body sets first, and the suffix it gives the log lines.
constexpr int kSlotLine = 4242;
// The 4242 repeats kSlotLine, so the two have to change together. Messages are joined to the
// suffix directly, without a space between them.
const std::string kSuffix = "[0x0D00 caller.cpp:4242]";
// Called inside the body, ahead of the library calls whose log lines are compared. One call is
// enough for a whole body: the seven lines of RefusedBeforeTheDeviceIsUsed all carry this same
// suffix.
void PresetSlot() { VLIBCErrSet(ERR_BAD_PARAMETERS, "caller.cpp", kSlotLine); }

class TransportEmulated : public ::testing::Test {
  protected:
    void SetUp() override {
        TESTBED_REQUIRE();
        tb_ = std::make_unique<testbed::Appliance>();
        sas::Expander& unit = topo_.AddUnit("KE140", "0205", kUnitAddress, "host6", "SN0001");
        // The last number is the expander phy that the disk hangs on: PhysOfEachExpander finds
        // kDisk1 at phy 16 and kDisk2 at phy 18.
        unit.disks = {{1, kDisk1, 16}, {2, kDisk2, 18}};
        // A second unit behind the first: the first's phys 4-7 lead to it.
        topo_.AddUnit("KE140", "0205", kOtherAddress, unit.name, "SN0002");
        // The topology has to be complete by now, because both the sysfs layout and the emulator
        // are made from it. An expander added later would be in neither.
        sas::LayOut(*tb_, topo_);
        emu_ = std::make_unique<sas::Emulator>(topo_);
    }
    // Runs the body under the trap (a fresh listener each time).
    testbed::RunResult Run(const std::function<int()>& body) {
        testbed::RunOptions ro;
        ro.seccompListener = emu_->Listener();
        return tb_->RunBody(body, ro);
    }
    bool Logged(const std::string& text) {
        return bodycheck::HasLog(*tb_, kSource, text, LOG_ERR);
    }
    // Downloads /tmp/img to /dev/sg1 under the trap, expecting the download to fail.
    testbed::RunResult RunFailingUpdate() {
        return Run([] {
            PresetSlot();
            BODY_EQ(VEXOSESFirmwareUpdate("/dev/sg1", "/tmp/img", 0), -1);
            return 0;
        });
    }
    std::unique_ptr<testbed::Appliance> tb_;
    // Declared before emu_, so it is destroyed after the emulator that was built from it.
    sas::Topology topo_;
    std::unique_ptr<sas::Emulator> emu_;
};

struct ImageCase {
    std::size_t size;
    // Passed as the firmware type and expected back as the buffer id of the WRITE BUFFER command.
    int type;
};

TEST_F(TransportEmulated, ImagesSentWholeInOneWriteBuffer) {
    // The sizes are the edges of the accepted range: an empty image, which is still sent as a
    // command of length 0, a single byte, and 8388607, one below the refused size.
    const std::vector<ImageCase> cases = {{0, 0}, {4096, 1}, {8388607, 0}, {8388607, 1}, {1, 1}};
    std::vector<std::string> images;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Cut to the exact size, so the length check further down holds even if the image maker
        // returns more than was asked for, as it might for sizes 0 and 1.
        images.push_back(sas::MakeFirmwareImage("0206", cases[i].size).substr(0, cases[i].size));
        tb_->WriteFile("/tmp/img" + std::to_string(i), images.back());
    }
    auto r = Run([&] {
        PresetSlot();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const std::string path = "/tmp/img" + std::to_string(i);
            BODY_EQ(VEXOSESFirmwareUpdate("/dev/sg1", path.c_str(), cases[i].type), 0);
        }
        // The general form with another mode.
        BODY_EQ(VEXOSESWriteBuffer("/dev/sg1", "/tmp/img1", 0x05, 1), 0);
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    auto writes = emu_->Writes();
    ASSERT_EQ(writes.size(), cases.size() + 1);
    // Runs one past the cases. The extra round is the direct VEXOSESWriteBuffer call, which reused
    // image 1 and buffer 1 but asked for mode 0x05, whereas the firmware update is expected to use
    // 0x0E.
    for (std::size_t i = 0; i <= cases.size(); ++i) {
        SCOPED_TRACE(i);
        const bool general = i == cases.size();
        const auto& w = writes[i];
        const std::size_t at = general ? 1 : i;
        EXPECT_EQ(w.device, "/dev/sg1");
        EXPECT_EQ(w.mode, general ? 0x05 : 0x0E);
        EXPECT_EQ(w.bufferId, cases[at].type);
        EXPECT_EQ(w.offset, 0u);
        EXPECT_EQ(w.length, cases[at].size);
        // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing up to 8 MB of image
        // data, which EXPECT_EQ would try to do.
        EXPECT_TRUE(w.data == images[at]);
        EXPECT_EQ(w.timeoutMs, 60000u);
        EXPECT_TRUE(w.accepted);
    }
    // Buffer 1 last got the whole 4096-byte image in mode 0x05.
    EXPECT_TRUE(emu_->Stored(topo_.expanders[0].name, 1) == images[1]);
    EXPECT_TRUE(tb_->Logs().empty()) << bodycheck::AllLogs(*tb_);
}

// Eight calls fail but seven lines are expected, since the null device name is refused without a
// log line. The remaining lines must appear in the order of the calls, as they are compared by
// position.
TEST_F(TransportEmulated, RefusedBeforeTheDeviceIsUsed) {
    const std::string image = sas::MakeFirmwareImage("0206", 8388608);
    tb_->WriteFile("/tmp/big", image);
    tb_->WriteFile("/tmp/small", image.substr(0, 100));
    tb_->MkdirP("/tmp/adir");
    auto r = Run([] {
        PresetSlot();
        BODY_EQ(VEXOSESFirmwareUpdate("/dev/sg1", "/tmp/big", 0), -1);
        // The pair of mistakes shows the order of the checks. Both the size and the device are
        // wrong here, and the expected line complains about the size; the last call, with a small
        // image, is the one that reports the missing device.
        BODY_EQ(VEXOSESFirmwareUpdate("/dev/sg77", "/tmp/big", 1), -1);  // not even opened
        BODY_EQ(VEXOSESFirmwareUpdate("/dev/sg1", "/tmp/small", 2), -1);
        BODY_EQ(VEXOSESWriteBuffer("/dev/sg1", "/tmp/small", 0x0E, -1), -1);
        BODY_EQ(VEXOSESFirmwareUpdate(nullptr, "/tmp/small", 0), -1);
        BODY_EQ(VEXOSESFirmwareUpdate("/dev/sg1", "/tmp/none", 0), -1);
        // Opening a directory for reading succeeds on Linux and the read then fails, so this
        // reaches the read error and not the open error of the call before it.
        BODY_EQ(VEXOSESFirmwareUpdate("/dev/sg1", "/tmp/adir", 0), -1);
        BODY_EQ(VEXOSESFirmwareUpdate("/dev/sg77", "/tmp/small", 0), -1);
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(emu_->Writes().empty());
    const std::vector<std::string> want = {
        "firmware /tmp/big size should smaller than 8388608" + kSuffix,
        "firmware /tmp/big size should smaller than 8388608" + kSuffix,
        "firmware type is not supported, device:/dev/sg1" + kSuffix,
        "firmware type is not supported, device:/dev/sg1" + kSuffix,
        "failed to open firmware file:/tmp/none" + kSuffix,
        "failed to read from firmware file:/tmp/adir" + kSuffix,
        "failed to open device /dev/sg77" + kSuffix,
    };
    auto logs = tb_->Logs();
    ASSERT_EQ(logs.size(), want.size()) << bodycheck::AllLogs(*tb_);
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(logs[i].priority, LOG_ERR);
        EXPECT_TRUE(logs[i].text.starts_with(std::string(kSource) + ":")) << logs[i].text;
        // The start and the end of the line are pinned but not what stands between them, so the
        // prefix that the logger adds can vary.
        EXPECT_TRUE(logs[i].text.ends_with(" " + want[i])) << logs[i].text;
    }
}

struct SesFaultCase {
    sas::SesFault fault;
    // Ends in a comma and a space because the test appends the device name and the suffix to it.
    std::string message;
};

TEST_F(TransportEmulated, WriteBufferFailuresByCategory) {
    const std::vector<SesFaultCase> cases = {
        {sas::SesFault::kNotReady, "Write buffer failed, device not ready, "},
        {sas::SesFault::kIllegalRequest, "bad field in Write buffer cdb, "},
        {sas::SesFault::kUnitAttention, "Write buffer not done, unit attention, "},
        {sas::SesFault::kInvalidOpcode, "Write buffer command not supported, "},
        {sas::SesFault::kAborted, "Write buffer, aborted command, "},
    };
    tb_->WriteFile("/tmp/img", sas::MakeFirmwareImage("0206", 512));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        tb_->ClearLogs();
        // The emulator keeps its record of writes through all the cases, so each one is measured
        // against the count before it. The logs are cleared instead, which lets the single-line
        // check below work per case.
        const std::size_t before = emu_->Writes().size();
        emu_->InjectSes("sg1", c.fault);
        auto r = RunFailingUpdate();
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        EXPECT_EQ(emu_->Writes().size(), before + 1);  // sent once, never repeated
        EXPECT_TRUE(Logged(c.message + "device:/dev/sg1" + kSuffix)) << bodycheck::AllLogs(*tb_);
        EXPECT_EQ(tb_->Logs().size(), 1u) << bodycheck::AllLogs(*tb_);
    }
}

TEST_F(TransportEmulated, WriteBufferOtherFailures) {
    // A node that no device answers: the pass-through itself fails (ENOTTY), which the library
    // reports as its operating-system error category.
    tb_->WriteFile("/tmp/img", sas::MakeFirmwareImage("0206", 512));
    auto r = Run([] {
        PresetSlot();
        // Character device 1:3 is the null device on Linux. It opens normally but does not know
        // the SG_IO request, so the failure comes from the ioctl and not from the open.
        BODY_EQ(::mknod("/dev/sg9", S_IFCHR | 0660, makedev(1, 3)), 0);
        BODY_EQ(VEXOSESFirmwareUpdate("/dev/sg9", "/tmp/img", 0), -1);
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(emu_->Writes().empty());
    EXPECT_TRUE(Logged("Write buffer failed res=" + std::to_string(SG_LIB_OS_BASE_ERR + ENOTTY) +
                       ", device:/dev/sg9" + kSuffix))
        << bodycheck::AllLogs(*tb_);
}

TEST_F(TransportEmulated, WriteBufferIoctlFailures) {
    // The SG_IO call itself fails on the device's node: the operating-system error category,
    // errno values past the library's range folded into its base value.
    struct IoctlCase {
        int err;
        // The number expected after res= in the log line. EIO is 5 on Linux, giving the base plus
        // 5, while EOVERFLOW is usually 75, too large to be added, and leaves the bare base value.
        int res;
    };
    const std::vector<IoctlCase> cases = {
        {EIO, SG_LIB_OS_BASE_ERR + EIO},
        {EINTR, SG_LIB_OS_BASE_ERR + EINTR},
        {EOVERFLOW, SG_LIB_OS_BASE_ERR},
    };
    tb_->WriteFile("/tmp/img", sas::MakeFirmwareImage("0206", 512));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        tb_->ClearLogs();
        emu_->InjectSesIoctlFailure("sg1", c.err);
        auto r = RunFailingUpdate();
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        // Only the start is compared, since the rest of the message describes the particular
        // errno.
        EXPECT_TRUE(r.err.starts_with("Write buffer: pass-through os error: ")) << r.err;
        EXPECT_TRUE(Logged("Write buffer failed res=" + std::to_string(c.res) +
                           ", device:/dev/sg1" + kSuffix))
            << bodycheck::AllLogs(*tb_);
        EXPECT_EQ(tb_->Logs().size(), 1u) << bodycheck::AllLogs(*tb_);
    }
    // A request whose ioctl fails is not recorded as a write, in contrast to the transport error
    // in the next test, which is recorded but not accepted.
    EXPECT_TRUE(emu_->Writes().empty());
}

TEST_F(TransportEmulated, WriteBufferTransportErrorIsAFailure) {
    // The device never answered (host status DID_ERROR): the download failed, sent once only.
    tb_->WriteFile("/tmp/img", sas::MakeFirmwareImage("0206", 512));
    emu_->InjectSes("sg1", sas::SesFault::kTransportError);
    auto r = RunFailingUpdate();
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_NE(r.err.find("Write buffer: transport: Host_status=0x07"), std::string::npos) << r.err;
    ASSERT_EQ(emu_->Writes().size(), 1u);
    EXPECT_FALSE(emu_->Writes()[0].accepted);
    EXPECT_TRUE(Logged("Write buffer failed res=" + std::to_string(SG_LIB_CAT_OTHER) +
                       ", device:/dev/sg1" + kSuffix))
        << bodycheck::AllLogs(*tb_);
    EXPECT_EQ(tb_->Logs().size(), 1u) << bodycheck::AllLogs(*tb_);
}

// The DISCOVER LIST request as it must reach the expander.
std::string DiscoverListRequestBytes() {
    std::string req(32, '\0');
    req[0] = 0x40;
    req[1] = 0x20;
    req[2] = static_cast<char>(0xFF);
    req[3] = 0x06;
    // 0x28 is 40, the number of descriptors asked for and the reason why OnlyTheFirstFortyPhys
    // sees phys 0-39. The bytes that are not set, the last four included, have to reach the
    // expander as zeros.
    req[9] = 0x28;
    req[11] = 0x01;
    return req;
}

TEST_F(TransportEmulated, PhysOfEachExpander) {
    auto r = Run([] {
        VEXO_SMP_PHY_INFO* head = nullptr;
        BODY_EQ(VEXOSMPExpanderPhyEnum(kUnitAddress, &head), 0);
        // Copied before the list is freed, because the comparison comes after the free.
        const auto first = Entries(head);
        BODY_EQ(VEXOSMPExpanderPhyListFree(head), 0);
        // Phys that are missing here, such as 8-15 and 17, must not show up in the list at all.
        // The index therefore jumps from 7 to 16 and then to 18.
        const std::vector<Listed> wantFirst = {
            {0, kHostAddress, 0, 1}, {1, kHostAddress, 1, 1}, {2, kHostAddress, 2, 1},
            {3, kHostAddress, 3, 1}, {4, kOtherAddress, 0, 2}, {5, kOtherAddress, 1, 2},
            {6, kOtherAddress, 2, 2}, {7, kOtherAddress, 3, 2}, {16, kDisk1, 0, 1},
            {18, kDisk2, 0, 1},
        };
        BODY_CHECK(first == wantFirst);
        // Freeing takes the pointer by value and cannot clear it, so the old address has to be
        // dropped by hand before head is used again.
        head = nullptr;
        BODY_EQ(VEXOSMPExpanderPhyEnum(kOtherAddress, &head), 0);
        const auto behind = Entries(head);
        BODY_EQ(VEXOSMPExpanderPhyListFree(head), 0);
        // The same cable seen from the other end: phy 4 of the first unit leads to phy 0 of the
        // second, so phy 0 here has to report phy 4 of the first.
        const std::vector<Listed> wantBehind = {
            {0, kUnitAddress, 4, 2}, {1, kUnitAddress, 5, 2},
            {2, kUnitAddress, 6, 2}, {3, kUnitAddress, 7, 2},
        };
        BODY_CHECK(behind == wantBehind);
        // No expander with that address: nothing is sent.
        head = nullptr;
        BODY_EQ(VEXOSMPExpanderPhyEnum(kDisk1, &head), -1);
        BODY_CHECK(head == nullptr);
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Two successful lookups make two requests. The third lookup, for a disk's address, fails in
    // sysfs and must not add one.
    EXPECT_EQ(emu_->SmpRequests(), 2);
    const auto frames = emu_->SmpFrames();
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& f : frames) EXPECT_EQ(f, DiscoverListRequestBytes());
}

TEST_F(TransportEmulated, OnlyTheFirstFortyPhys) {
    // A topology of its own replaces the fixture's in the same appliance. It needs its own
    // emulator as well, so the body is run with that listener and not through Run, which uses
    // emu_.
    sas::Topology topo;
    sas::Expander& e = topo.AddUnit("KE140", "0205", kUnitAddress, "host6", "SN0001");
    std::vector<Listed> want;
    for (int i = 0; i < 48; ++i) {
        sas::Phy p;
        p.index = i;
        p.attached = 0x5000c50000000000ULL + static_cast<uint64_t>(i);
        // The remainders give neighbouring phys different values, so a field read from the wrong
        // descriptor is noticed: phy 13 gets attached phy 6 and type 2, phy 14 gets 0 and 3.
        p.attachedPhy = i % 7;
        p.deviceType = 1 + i % 3;
        if (i == 9) p.functionResult = 0x16;
        if (i == 11) p.functionResult = 0x10;
        if (i == 30) p.virtualPhy = true;
        e.phys.push_back(p);
        // Of the first forty phys, 9, 11 and 30 are left out for the three skip reasons, so 37
        // entries are expected. Phys 40-47 exist on the expander but must not appear.
        if (i < 40 && i != 9 && i != 11 && i != 30)
            want.push_back({static_cast<uint32_t>(i), p.attached, static_cast<uint32_t>(i % 7),
                            1 + i % 3});
    }
    sas::LayOut(*tb_, topo);
    sas::Emulator emu(topo);
    testbed::RunOptions ro;
    ro.seccompListener = emu.Listener();
    auto r = tb_->RunBody(
        [&] {
            VEXO_SMP_PHY_INFO* head = nullptr;
            BODY_EQ(VEXOSMPExpanderPhyEnum(kUnitAddress, &head), 0);
            PhyList list(head);
            BODY_CHECK(Entries(head) == want);
            return 0;
        },
        ro);
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    // The library does not send a second request for the phys past the fortieth.
    EXPECT_EQ(emu.SmpRequests(), 1);
}

struct SmpFaultCase {
    const char* name;
    sas::SmpFault fault;
    // The function result to answer with. It matters for kFunctionResult and is 0 in the rows with
    // other faults.
    int code;
    std::string err;
};

// The parser's verdicts again, now for responses that come through a real exchange, together with
// the two ways in which the exchange itself can fail. In each case the caller gets -1 and an
// untouched head, and the reason goes to stderr and not to the log.
TEST_F(TransportEmulated, DiscoverListJudgements) {
    const std::vector<SmpFaultCase> cases = {
        {"ioctl", sas::SmpFault::kIoctlFails, 0,
         "smp_send_req failed, res=-1\n    try adding '-v' option for more debug\n"},
        {"transport", sas::SmpFault::kTransportError, 0, "smp_send_req transport_error=7\n"},
        {"short", sas::SmpFault::kShortResponse, 0, "response too short, len=3\n"},
        {"frame type", sas::SmpFault::kWrongFrameType, 0,
         "expected SMP frame response type, got=0x40\n"},
        {"function", sas::SmpFault::kWrongFunction, 0, "Expected function code=0x20, got=0x10\n"},
        {"no such phy", sas::SmpFault::kFunctionResult, 0x10, ""},
        {"failed", sas::SmpFault::kFunctionResult, 0x02, "Discover list result: SMP function failed\n"},
        {"zoning", sas::SmpFault::kFunctionResult, 0x21,
         "Discover list result: No management access rights\n"},
        {"unknown", sas::SmpFault::kFunctionResult, 0x3c,
         "Discover list result: Unknown function result code\n"},
    };
    const std::string name = topo_.expanders[0].name;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu_->InjectSmp(name, c.fault, 1, c.code);
        auto r = Run([] {
            VEXO_SMP_PHY_INFO* head = nullptr;
            BODY_EQ(VEXOSMPExpanderPhyEnum(kUnitAddress, &head), -1);
            BODY_CHECK(head == nullptr);
            return 0;
        });
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
    // One frame for each case: the failed request is recorded as well, even when the ioctl fails,
    // and it is not sent again.
    EXPECT_EQ(emu_->SmpFrames().size(), cases.size());
    EXPECT_TRUE(tb_->Logs().empty()) << bodycheck::AllLogs(*tb_);
}

TEST_F(TransportEmulated, BsgNodeMadeFromSysfsWhenMissing) {
    // Without the device manager's node the exchange goes through a node made from the sysfs
    // number (here the null device's, so that nothing outside is reached); the trap does not know
    // that node and fails the request. The node and its directory are gone afterwards.
    const std::string name = topo_.expanders[0].name;
    // The ready-made node has to go first, or the lookup would have no reason to make one from the
    // sysfs number.
    tb_->Remove("/dev/bsg/" + name);
    tb_->WriteFile("/sys/class/bsg/" + name + "/dev", "1:3\n");
    auto r = Run([] {
        VEXO_SMP_PHY_INFO* head = nullptr;
        BODY_EQ(VEXOSMPExpanderPhyEnum(kUnitAddress, &head), -1);
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.err, "smp_send_req failed, res=-1\n    try adding '-v' option for more debug\n");
    EXPECT_EQ(emu_->SmpRequests(), 0);
    std::size_t left = 0;
    // Looks at the appliance's /dev from outside, after the body has ended, and counts names that
    // start with .vexosmp, so both a leftover node and a leftover directory at that level would be
    // found.
    for (const auto& entry : std::filesystem::directory_iterator(tb_->HostPath("/dev")))
        left += entry.path().filename().string().starts_with(".vexosmp") ? 1 : 0;
    EXPECT_EQ(left, 0u);
}

}  // namespace
