// The emulated SAS devices and the SG_IO trap: raw SG_IO calls made by a child inside the
// appliance reach the emulator, which answers as the SES device or the expander would.
#include <fcntl.h>
#include <linux/bsg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/appliance.h"
#include "testbed/sas.h"

namespace {

using testbed::Appliance;
using testbed::RunOptions;
using namespace testbed::sas;

constexpr uint64_t kUnitAddress = 0x500605b000c0ffe0ULL;
constexpr uint64_t kSecondAddress = 0x500605b000c0aa00ULL;

// Two units on host 6: expander-6:0 (sg1) and behind it expander-6:1 (sg2).
Topology TwoUnits() {
    Topology t;
    t.AddUnit("KE140", "0205", kUnitAddress, "host6", "SN-UNIT-1");
    t.AddUnit("KE140", "0205", kSecondAddress, "expander-6:0", "SN-UNIT-2");
    return t;
}

RunOptions Trapped(Emulator& emu) {
    RunOptions ro;
    ro.seccompListener = emu.Listener();
    ro.timeout = std::chrono::milliseconds(20000);
    return ro;
}

// What the caller sees of one v3 SCSI command, printed by the child on one line.
struct V3Seen {
    int rc = 0, err = 0;
    int status = 0, masked = 0, sbLen = 0, host = 0, driver = 0, resid = 0;
    int senseKey = -1, asc = -1;
};

std::string Show(const V3Seen& s) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "rc=%d errno=%d status=%d masked=%d sb=%d host=%d driver=%d key=%d asc=%d",
                  s.rc, s.err, s.status, s.masked, s.sbLen, s.host, s.driver, s.senseKey, s.asc);
    return buf;
}

// Sends one SCSI command with sg_io_hdr (v3) on NODE; data-out when OUT is set.
V3Seen SendV3(const char* node, std::vector<uint8_t> cdb, const std::string* out,
              std::vector<uint8_t>* in = nullptr) {
    V3Seen s;
    int fd = ::open(node, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        s.rc = -2;
        s.err = errno;
        return s;
    }
    std::array<uint8_t, 64> sense{};
    sg_io_hdr h{};
    h.interface_id = 'S';
    h.cmd_len = static_cast<unsigned char>(cdb.size());
    h.cmdp = cdb.data();
    h.mx_sb_len = sense.size();
    h.sbp = sense.data();
    h.timeout = 60000;
    if (out) {
        h.dxfer_direction = SG_DXFER_TO_DEV;
        h.dxfer_len = static_cast<unsigned>(out->size());
        h.dxferp = const_cast<char*>(out->data());
    } else if (in) {
        h.dxfer_direction = SG_DXFER_FROM_DEV;
        h.dxfer_len = static_cast<unsigned>(in->size());
        h.dxferp = in->data();
    } else {
        h.dxfer_direction = SG_DXFER_NONE;
    }
    s.rc = ::ioctl(fd, SG_IO, &h);
    s.err = s.rc < 0 ? errno : 0;
    ::close(fd);
    s.status = h.status;
    s.masked = h.masked_status;
    s.sbLen = h.sb_len_wr;
    s.host = h.host_status;
    s.driver = h.driver_status;
    s.resid = h.resid;
    if (h.sb_len_wr >= 14) {
        s.senseKey = sense[2] & 0x0f;
        s.asc = sense[12];
    }
    if (in) in->resize(in->size() - static_cast<std::size_t>(std::max(h.resid, 0)));
    return s;
}

std::vector<uint8_t> WriteBufferCdb(int mode, int bufferId, uint32_t offset, uint32_t length) {
    return {0x3B,
            static_cast<uint8_t>(mode),
            static_cast<uint8_t>(bufferId),
            static_cast<uint8_t>(offset >> 16),
            static_cast<uint8_t>(offset >> 8),
            static_cast<uint8_t>(offset),
            static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            0};
}

// Sends the DISCOVER LIST request through the bsg node with sg_io_v4; prints the ioctl result,
// the statuses, then the response bytes in hex.
std::string SendDiscoverList(const char* node) {
    std::array<uint8_t, 32> req{0x40, 0x20, 0xFF, 0x06, 0, 0, 0, 0, 0, 0x28, 0, 0x01};
    std::array<uint8_t, 1028> resp{};
    int fd = ::open(node, O_RDWR);
    if (fd < 0) return "open failed";
    sg_io_v4 h{};
    h.guard = 'Q';
    h.protocol = BSG_PROTOCOL_SCSI;
    h.subprotocol = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
    h.request_len = req.size();
    h.request = reinterpret_cast<uintptr_t>(req.data());
    h.dout_xfer_len = req.size();
    h.dout_xferp = reinterpret_cast<uintptr_t>(req.data());
    h.din_xfer_len = resp.size();
    h.din_xferp = reinterpret_cast<uintptr_t>(resp.data());
    h.timeout = 60000;
    int rc = ::ioctl(fd, SG_IO, &h);
    int err = rc < 0 ? errno : 0;
    ::close(fd);
    std::ostringstream os;
    os << "rc=" << rc << " errno=" << err << " transport=" << h.transport_status
       << " device=" << h.device_status << " driver=" << h.driver_status << "\n";
    int len = rc < 0 ? 0 : static_cast<int>(h.din_xfer_len) - h.din_resid;
    char hex[4];
    for (int i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", resp[static_cast<std::size_t>(i)]);
        os << hex;
    }
    os << "\n";
    return os.str();
}

std::vector<uint8_t> ParseHex(const std::string& line) {
    std::vector<uint8_t> b;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    return b;
}

uint64_t Be64(const std::vector<uint8_t>& b, std::size_t at) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
    return v;
}

TEST(SasTrap, WriteBufferReachesTheSesDeviceAndIsStored) {
    TESTBED_REQUIRE();
    Appliance app;
    Topology topo = TwoUnits();
    LayOut(app, topo);
    Emulator emu(topo);
    const std::string image = MakeFirmwareImage("0206", 5000);
    auto r = app.RunBody(
        [&] {
            V3Seen s = SendV3("/dev/sg2", WriteBufferCdb(0x0E, 0, 0, 5000), &image);
            std::printf("%s\n", Show(s).c_str());
            return 0;
        },
        Trapped(emu));
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "rc=0 errno=0 status=0 masked=0 sb=0 host=0 driver=0 key=-1 asc=-1\n");
    auto writes = emu.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].device, "/dev/sg2");
    EXPECT_EQ(writes[0].expander, "expander-6:1");
    EXPECT_EQ(writes[0].mode, 0x0E);
    EXPECT_EQ(writes[0].bufferId, 0);
    EXPECT_EQ(writes[0].offset, 0u);
    EXPECT_EQ(writes[0].length, 5000u);
    EXPECT_EQ(writes[0].timeoutMs, 60000u);
    EXPECT_TRUE(writes[0].accepted);
    EXPECT_EQ(writes[0].data, image);
    EXPECT_EQ(emu.Stored("expander-6:1", 0), image);
    EXPECT_EQ(emu.Stored("expander-6:0", 0), "");
    EXPECT_EQ(ImageVersion(emu.Stored("expander-6:1", 0)), "0206");
}

TEST(SasTrap, DiscoverListAnswersWithTheExpandersPhys) {
    TESTBED_REQUIRE();
    Appliance app;
    Topology topo = TwoUnits();
    LayOut(app, topo);
    Emulator emu(topo);
    auto r = app.RunBody(
        [] {
            std::fputs(SendDiscoverList("/dev/bsg/expander-6:0").c_str(), stdout);
            return 0;
        },
        Trapped(emu));
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    std::istringstream in(r.out);
    std::string status, hex;
    std::getline(in, status);
    std::getline(in, hex);
    EXPECT_EQ(status, "rc=0 errno=0 transport=0 device=0 driver=0");
    auto b = ParseHex(hex);
    Topology seen = emu.topology();
    const Expander& e = *seen.Find("expander-6:0");
    ASSERT_GE(b.size(), 52u);
    EXPECT_EQ(b[0], 0x41);
    EXPECT_EQ(b[1], 0x20);
    EXPECT_EQ(b[2], 0x00);
    const std::size_t n = b[9];
    ASSERT_EQ(n, e.phys.size());
    ASSERT_EQ(b.size(), 48 + 24 * n + 4);
    bool sawVirtual = false, sawDownLink = false, sawUpLink = false;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t d = 48 + 24 * k;
        const Phy& p = e.phys[k];
        EXPECT_EQ(static_cast<int>(k), p.index);
        EXPECT_EQ(b[d + 1], p.functionResult) << "phy " << k;
        EXPECT_EQ((b[d + 2] >> 4) & 7, p.deviceType) << "phy " << k;
        EXPECT_EQ(b[d + 6] == 0x80, p.virtualPhy) << "phy " << k;
        EXPECT_EQ(b[d + 10], p.attachedPhy) << "phy " << k;
        EXPECT_EQ(Be64(b, d + 12), p.attached) << "phy " << k;
        sawVirtual |= b[d + 6] == 0x80;
        sawDownLink |= Be64(b, d + 12) == kSecondAddress && ((b[d + 2] >> 4) & 7) == 2;
        sawUpLink |= k < 4 && ((b[d + 2] >> 4) & 7) == 1;
    }
    EXPECT_TRUE(sawVirtual);
    EXPECT_TRUE(sawDownLink);
    EXPECT_TRUE(sawUpLink);
    EXPECT_EQ(emu.SmpRequests(), 1);
    auto frames = emu.SmpFrames();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].size(), 32u);
    EXPECT_EQ(static_cast<uint8_t>(frames[0][0]), 0x40);
    EXPECT_EQ(static_cast<uint8_t>(frames[0][9]), 0x28);
}

}  // namespace
