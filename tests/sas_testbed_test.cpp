// The emulated SAS devices and the SG_IO trap: raw SG_IO calls made by a child inside the
// appliance reach the emulator, which answers as the SES device or the expander would.
#include <fcntl.h>
#include <linux/bsg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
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
// The discover test looks for this address among the phys of expander-6:0 to recognise the link
// down to the second unit, so the two addresses must differ.
constexpr uint64_t kSecondAddress = 0x500605b000c0aa00ULL;

// Two units on host 6: expander-6:0 (sg1) and behind it expander-6:1 (sg2).
Topology TwoUnits() {
    // Names and sg nodes follow the order in which units are added. The second call names its
    // parent as expander-6:0, which is the unit added just before it, so swapping the calls would
    // change what that name means.
    Topology t;
    t.AddUnit("KE140", "0205", kUnitAddress, "host6", "SN-UNIT-1");
    t.AddUnit("KE140", "0205", kSecondAddress, "expander-6:0", "SN-UNIT-2");
    return t;
}

// Lays the topology out in the appliance and hands it on by value, so that Bench can do the layout
// inside its member initializer list, before the emulator is built from the result.
Topology LaidOut(Appliance& app, Topology topo) {
    LayOut(app, topo);
    return topo;
}

// An appliance with the SAS layout of a topology and the emulator of its devices.
struct Bench {
    // The order of these members matters. The topology is initialised by laying it out in app, and
    // the emulator is built from that topology; on destruction the emulator goes first, while the
    // appliance still exists. The tests also unpack the struct by position with a structured
    // binding, so a new or moved member changes what their names refer to.
    Appliance app;
    Topology topo;
    Emulator emu;
    explicit Bench(Topology t = TwoUnits()) : topo(LaidOut(app, std::move(t))), emu(topo) {}
};

// Passing the emulator's listener is what turns the trap on: a run without these options reaches
// the bare nodes, where SG_IO fails with ENOTTY. The emulator has to be alive for the whole run,
// because it answers the calls the child is blocked in.
RunOptions Trapped(Emulator& emu) {
    RunOptions ro;
    ro.seccompListener = emu.Listener();
    ro.timeout = std::chrono::milliseconds(20000);
    return ro;
}

// What the caller sees of one v3 SCSI command, printed by the child on one line.
struct V3Seen {
    // An rc of -2 means the node could not be opened, which keeps that case apart from the -1 of a
    // failed ioctl.
    int rc = 0, err = 0;
    int status = 0, masked = 0, sbLen = 0, host = 0, driver = 0, resid = 0;
    // Both stay -1 unless enough sense data came back, so "key=-1 asc=-1" in the expected lines
    // means that no sense was returned. Zero would not do, since an aborted command is expected
    // with asc=0.
    int senseKey = -1, asc = -1;
};

// The tests compare this line as a whole, so changing a label, the order or a field means changing
// the expected strings too. The residual is left out of the line.
std::string Show(const V3Seen& s) {
    // Nine ints of at most 11 characters and 54 characters of labels and spaces make 153, so the
    // line fits with its terminator.
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "rc=%d errno=%d status=%d masked=%d sb=%d host=%d driver=%d key=%d asc=%d", s.rc,
                  s.err, s.status, s.masked, s.sbLen, s.host, s.driver, s.senseKey, s.asc);
    return buf;
}

// An sg_io_v4 header for a SCSI command and its sense buffer; the caller adds the data.
sg_io_v4 V4Header(std::vector<uint8_t>& cdb, std::array<uint8_t, 64>& sense) {
    // The header keeps the bare addresses of cdb and sense. They are taken by reference for that
    // reason, and the caller must keep both alive and unresized until the ioctl returns. The
    // timeout is half of the one in V3Header, and the tests use the difference to check that the
    // emulator sees the value of the header that was really sent.
    return sg_io_v4{.guard = 'Q',
                    .protocol = BSG_PROTOCOL_SCSI,
                    .subprotocol = BSG_SUB_PROTOCOL_SCSI_CMD,
                    .request_len = static_cast<uint32_t>(cdb.size()),
                    .request = reinterpret_cast<uintptr_t>(cdb.data()),
                    .max_response_len = static_cast<uint32_t>(sense.size()),
                    .response = reinterpret_cast<uintptr_t>(sense.data()),
                    .timeout = 30000};
}

// An sg_io_hdr for a SCSI command and its sense buffer; the caller adds the data.
sg_io_hdr V3Header(std::vector<uint8_t>& cdb, std::array<uint8_t, 64>& sense) {
    // Zeroing the header first leaves the result fields at 0, so after an ioctl that fails without
    // filling them the caller still reads defined values. As in V4Header, cdb and sense must
    // outlive the call.
    sg_io_hdr h{};
    h.interface_id = 'S';
    h.cmd_len = static_cast<unsigned char>(cdb.size());
    h.cmdp = cdb.data();
    h.mx_sb_len = sense.size();
    h.sbp = sense.data();
    h.timeout = 60000;
    // This is the right direction for a command without data, such as TEST UNIT READY. SendV3
    // overrides it when it has a buffer to pass.
    h.dxfer_direction = SG_DXFER_NONE;
    return h;
}

// Sends one SCSI command with sg_io_hdr (v3) on NODE; data-out when OUT is set.
V3Seen SendV3(const char* node, std::vector<uint8_t> cdb, const std::string* out,
              std::vector<uint8_t>* in = nullptr) {
    V3Seen s;
    // The layout makes these nodes null character devices, so the open succeeds with no sg driver
    // present; it is the SG_IO further down that the emulator answers.
    int fd = ::open(node, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        s.rc = -2;
        s.err = errno;
        return s;
    }
    std::array<uint8_t, 64> sense{};
    sg_io_hdr h = V3Header(cdb, sense);
    // When both buffers are given, OUT wins and IN is not filled. The two are exclusive because
    // the header has a single data pointer and a single direction.
    if (out) {
        h.dxfer_direction = SG_DXFER_TO_DEV;
        h.dxfer_len = static_cast<unsigned>(out->size());
        // The cast is needed because dxferp is not const. With SG_DXFER_TO_DEV the data is only
        // read, so the caller's string stays as it was.
        h.dxferp = const_cast<char*>(out->data());
    } else if (in) {
        h.dxfer_direction = SG_DXFER_FROM_DEV;
        h.dxfer_len = static_cast<unsigned>(in->size());
        h.dxferp = in->data();
    }
    s.rc = ::ioctl(fd, SG_IO, &h);
    // errno is taken before the close below, which could overwrite it.
    s.err = s.rc < 0 ? errno : 0;
    ::close(fd);
    s.status = h.status;
    s.masked = h.masked_status;
    s.sbLen = h.sb_len_wr;
    s.host = h.host_status;
    s.driver = h.driver_status;
    s.resid = h.resid;
    // This reads fixed-format sense, where the key is the low four bits of byte 2 and the
    // additional sense code is byte 12. Shorter sense leaves both at -1 instead of reporting bytes
    // that were not written. The emulator's faults are expected with 18 bytes.
    if (h.sb_len_wr >= 14) {
        s.senseKey = sense[2] & 0x0f;
        s.asc = sense[12];
    }
    // Cuts the buffer to what was really transferred: 96 bytes with a residual of 60 become 36. A
    // negative residual counts as zero, so the buffer cannot grow here. After a failed ioctl the
    // residual is still 0 and the full length remains.
    if (in) in->resize(in->size() - static_cast<std::size_t>(std::max(h.resid, 0)));
    return s;
}

// Builds the 10-byte WRITE BUFFER command. Offset and length are 24-bit big-endian fields, so
// higher bits are dropped: an offset of 4096 becomes 00 10 00 and a length of 5000 becomes 00 13
// 88. The length is taken as given and not compared with the data, which lets a test announce a
// wrong one.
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

// Sends one SCSI command with sg_io_v4 on NODE, data-out only.
V3Seen SendV4Scsi(const char* node, std::vector<uint8_t> cdb, const std::string& out) {
    V3Seen s;
    int fd = ::open(node, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        s.rc = -2;
        return s;
    }
    std::array<uint8_t, 64> sense{};
    // V4Header sets the lengths and addresses of command and sense; only the data-out part is left
    // to add here.
    sg_io_v4 h = V4Header(cdb, sense);
    h.dout_xfer_len = static_cast<uint32_t>(out.size());
    h.dout_xferp = reinterpret_cast<uintptr_t>(out.data());
    s.rc = ::ioctl(fd, SG_IO, &h);
    s.err = s.rc < 0 ? errno : 0;
    ::close(fd);
    // sg_io_v4 has no masked status, so that field keeps its 0 in the printed line, and the
    // residual is not copied either.
    s.status = static_cast<int>(h.device_status);
    s.sbLen = static_cast<int>(h.response_len);
    s.host = static_cast<int>(h.transport_status);
    s.driver = static_cast<int>(h.driver_status);
    if (h.response_len >= 14) {
        s.senseKey = sense[2] & 0x0f;
        s.asc = sense[12];
    }
    return s;
}

// Sends the DISCOVER LIST request through the bsg node with sg_io_v4; prints the ioctl result,
// the statuses, then the response bytes in hex.
std::string SendDiscoverList(const char* node) {
    // A 32-byte SMP frame: 4 bytes of header, six dwords announced by the 0x06, and 4 bytes for
    // the CRC. Byte 9 asks for at most 40 descriptors, which the discover test checks on the frame
    // the emulator recorded.
    std::array<uint8_t, 32> req{0x40, 0x20, 0xFF, 0x06, 0, 0, 0, 0, 0, 0x28, 0, 0x01};
    // Room for the largest answer the request allows: 48 bytes of header, 40 descriptors of 24
    // bytes and 4 bytes of CRC make 1012.
    std::array<uint8_t, 1028> resp{};
    int fd = ::open(node, O_RDWR);
    if (fd < 0) return "open failed";
    sg_io_v4 h{.guard = 'Q',
               .protocol = BSG_PROTOCOL_SCSI,
               .subprotocol = BSG_SUB_PROTOCOL_SCSI_TRANSPORT,
               .request_len = req.size(),
               .request = reinterpret_cast<uintptr_t>(req.data()),
               .dout_xfer_len = req.size(),
               .din_xfer_len = resp.size(),
               .dout_xferp = reinterpret_cast<uintptr_t>(req.data()),
               .din_xferp = reinterpret_cast<uintptr_t>(resp.data()),
               .timeout = 60000};
    int rc = ::ioctl(fd, SG_IO, &h);
    // Saved before the close, which may change errno.
    int err = rc < 0 ? errno : 0;
    ::close(fd);
    std::ostringstream os;
    os << "rc=" << rc << " errno=" << err << " transport=" << h.transport_status
       << " device=" << h.device_status << " driver=" << h.driver_status << "\n";
    // The residual tells how much of the buffer was filled. A failed ioctl counts as no data, so
    // the hex line is still printed but empty. The callers rely on this: they read two lines for
    // each request.
    int len = rc < 0 ? 0 : static_cast<int>(h.din_xfer_len) - h.din_resid;
    char hex[4];
    for (int i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", resp[static_cast<std::size_t>(i)]);
        os << hex;
    }
    os << "\n";
    return os.str();
}

// Turns pairs of hex digits into bytes, so "4120" gives 0x41 and 0x20. An odd last digit is
// ignored, an empty line gives no bytes, and a pair that does not start with a hex digit makes
// std::stoi throw.
std::vector<uint8_t> ParseHex(const std::string& line) {
    std::vector<uint8_t> b;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    return b;
}

// Reads eight bytes, most significant first. There is no bounds check, so the caller must have
// made sure that at + 8 is within the vector, as the discover test does by checking the size
// first.
uint64_t Be64(const std::vector<uint8_t>& b, std::size_t at) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
    return v;
}

TEST(SasTrap, WriteBufferReachesTheSesDeviceAndIsStored) {
    TESTBED_REQUIRE();
    Bench bench;
    auto& [app, topo, emu] = bench;
    const std::string image = MakeFirmwareImage("0206", 5000);
    auto r = app.RunBody(
        [&] {
            // The body runs in a child, so what it sees can only come back through its output or
            // its exit code. It uses sg2, the second unit, so that an emulator that mixed up the
            // nodes would show in the stored images below.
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
    // The value set in V3Header, carried through the trap unchanged.
    EXPECT_EQ(writes[0].timeoutMs, 60000u);
    EXPECT_TRUE(writes[0].accepted);
    EXPECT_EQ(writes[0].data, image);
    EXPECT_EQ(emu.Stored("expander-6:1", 0), image);
    // The first unit must stay untouched: the write went to one device, not to all that share the
    // emulator.
    EXPECT_EQ(emu.Stored("expander-6:0", 0), "");
    EXPECT_EQ(ImageVersion(emu.Stored("expander-6:1", 0)), "0206");
}

TEST(SasTrap, DiscoverListAnswersWithTheExpandersPhys) {
    TESTBED_REQUIRE();
    Bench bench;
    auto& [app, topo, emu] = bench;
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
    // The topology is held in a local so that the reference taken from it on the next line stays
    // valid to the end of the test.
    Topology seen = emu.topology();
    const Expander& e = *seen.Find("expander-6:0");
    ASSERT_GE(b.size(), 52u);
    EXPECT_EQ(b[0], 0x41);
    EXPECT_EQ(b[1], 0x20);
    EXPECT_EQ(b[2], 0x00);
    // Byte 9 is the number of descriptors in the answer. It is checked against the topology before
    // it is used for the size and the offsets below.
    const std::size_t n = b[9];
    ASSERT_EQ(n, e.phys.size());
    // Header, descriptors and CRC with nothing after them. This also guarantees that the reads in
    // the loop stay inside the vector, as they go up to byte 19 of a 24-byte descriptor.
    ASSERT_EQ(b.size(), 48 + 24 * n + 4);
    bool sawVirtual = false, sawDownLink = false, sawUpLink = false;
    for (std::size_t k = 0; k < n; ++k) {
        // Descriptors follow the 48-byte header back to back, so phy 2 starts at 48 + 48 = 96.
        const std::size_t d = 48 + 24 * k;
        const Phy& p = e.phys[k];
        EXPECT_EQ(static_cast<int>(k), p.index);
        EXPECT_EQ(b[d + 1], p.functionResult) << "phy " << k;
        EXPECT_EQ((b[d + 2] >> 4) & 7, p.deviceType) << "phy " << k;
        EXPECT_EQ(b[d + 6] == 0x80, p.virtualPhy) << "phy " << k;
        EXPECT_EQ(b[d + 10], p.attachedPhy) << "phy " << k;
        EXPECT_EQ(Be64(b, d + 12), p.attached) << "phy " << k;
        sawVirtual |= b[d + 6] == 0x80;
        // The device type sits in bits 4 to 6 of byte 2. The down link has to match both the
        // second unit's address and type 2, an expander; the address alone would not show that the
        // type was filled in.
        sawDownLink |= Be64(b, d + 12) == kSecondAddress && ((b[d + 2] >> 4) & 7) == 2;
        // Type 1 is an end device. Only the first four phys count, so an end device on a later phy
        // cannot pass for the up link.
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

TEST(SasTrap, InjectedSesFaultsAnswerAsTheSgDriverWould) {
    TESTBED_REQUIRE();
    Bench bench;
    auto& [app, topo, emu] = bench;
    struct Case {
        SesFault fault;
        // Status 2 is CHECK CONDITION, and the masked status is the same value shifted right by
        // one, hence 1. The additional sense codes are printed in decimal: 36 is 0x24, 32 is 0x20
        // and 41 is 0x29.
        const char* seen;
    } cases[] = {
        {SesFault::kNotReady, "rc=0 errno=0 status=2 masked=1 sb=18 host=0 driver=8 key=2 asc=4"},
        {SesFault::kIllegalRequest,
         "rc=0 errno=0 status=2 masked=1 sb=18 host=0 driver=8 key=5 asc=36"},
        {SesFault::kUnitAttention,
         "rc=0 errno=0 status=2 masked=1 sb=18 host=0 driver=8 key=6 asc=41"},
        {SesFault::kInvalidOpcode,
         "rc=0 errno=0 status=2 masked=1 sb=18 host=0 driver=8 key=5 asc=32"},
        {SesFault::kAborted, "rc=0 errno=0 status=2 masked=1 sb=18 host=0 driver=8 key=11 asc=0"},
        {SesFault::kTransportError,
         "rc=0 errno=0 status=0 masked=0 sb=0 host=7 driver=0 key=-1 asc=-1"},
    };
    // Faults for one device queue up and each serves one command, so the answers come in the order
    // of the table.
    for (const auto& c : cases) emu.InjectSes("sg1", c.fault);
    emu.InjectSesIoctlFailure("sg1", EIO, 1);
    const std::string image = MakeFirmwareImage("0207", 600);
    // One command for each of the six faults, one for the failed ioctl and one that must succeed:
    // eight in all.
    const int count = static_cast<int>(std::size(cases)) + 2;
    auto r = app.RunBody(
        [&] {
            for (int i = 0; i < count; ++i)
                std::printf(
                    "%s\n",
                    Show(SendV3("/dev/sg1", WriteBufferCdb(0x0E, 0, 0, 600), &image)).c_str());
            return 0;
        },
        Trapped(emu));
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    // The failed ioctl comes first: it never reaches the device, whose faults follow.
    std::string want = "rc=-1 errno=5 status=0 masked=0 sb=0 host=0 driver=0 key=-1 asc=-1\n";
    for (const auto& c : cases) want += std::string(c.seen) + "\n";
    // The faults are used up: the next command is accepted.
    want += "rc=0 errno=0 status=0 masked=0 sb=0 host=0 driver=0 key=-1 asc=-1\n";
    EXPECT_EQ(r.out, want);
    auto writes = emu.Writes();
    // One less than the commands sent, because the failed ioctl leaves no record. The refused
    // writes are recorded, marked as not accepted.
    ASSERT_EQ(writes.size(), static_cast<std::size_t>(count - 1));
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_FALSE(writes[i].accepted) << i;
    EXPECT_TRUE(writes.back().accepted);
    // Six refused writes came before the accepted one, and the buffer holds the image just once.
    EXPECT_EQ(emu.Stored("expander-6:0", 0), image);
}

TEST(SasTrap, SesDeviceChecksItsCommandsLikeADevice) {
    TESTBED_REQUIRE();
    Bench bench;
    auto& [app, topo, emu] = bench;
    auto r = app.RunBody(
        [] {
            const std::string a(4096, 'a'), b(100, 'b'), small(16, 's');
            auto line = [](const V3Seen& s) { std::printf("%s\n", Show(s).c_str()); };
            // Two pieces of one image in buffer 1.
            line(SendV3("/dev/sg1", WriteBufferCdb(0x0E, 1, 0, 4096), &a));
            // Starts where the first piece ended, so buffer 1 must end up with 4096 + 100 = 4196
            // joined bytes.
            line(SendV3("/dev/sg1", WriteBufferCdb(0x0E, 1, 4096, 100), &b));
            // Beyond the 8 MiB buffer; a length that is not the data-out's.
            line(SendV3("/dev/sg1", WriteBufferCdb(0x0E, 0, (8u << 20) - 8, 16), &small));
            // Announces 17 bytes but passes 16. The write before it ended 8 bytes past the end of
            // the 8388608-byte buffer. Both must be refused with the same sense and must store
            // nothing, which the empty buffer 0 shows later.
            line(SendV3("/dev/sg1", WriteBufferCdb(0x0E, 0, 0, 17), &small));
            // The same command through sg_io_v4.
            line(SendV4Scsi("/dev/sg2", WriteBufferCdb(0x0E, 0, 0, 16), small));
            // TEST UNIT READY, INQUIRY, an opcode the device does not know.
            line(SendV3("/dev/sg1", {0, 0, 0, 0, 0, 0}, nullptr));
            std::vector<uint8_t> inq(96);
            // The allocation length in the command equals the size of the buffer, and SendV3 then
            // cuts the buffer to the bytes received. The prints below need at least 36 of them.
            V3Seen s = SendV3("/dev/sg1", {0x12, 0, 0, 0, 96, 0}, nullptr, &inq);
            // The identity fields have fixed widths, are padded with blanks and have no
            // terminator, so the precision in the format is what stops the print at the end of
            // each field. Type 13 is an enclosure services device.
            std::printf("%s type=%d vendor=%.8s product=%.16s rev=%.4s\n", Show(s).c_str(), inq[0],
                        reinterpret_cast<const char*>(&inq[8]),
                        reinterpret_cast<const char*>(&inq[16]),
                        reinterpret_cast<const char*>(&inq[32]));
            line(SendV3("/dev/sg1", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, nullptr));
            return 0;
        },
        Trapped(emu));
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    const std::string good = "rc=0 errno=0 status=0 masked=0 sb=0 host=0 driver=0 key=-1 asc=-1\n";
    const std::string badField =
        "rc=0 errno=0 status=2 masked=1 sb=18 host=0 driver=8 key=5 asc=36\n";
    EXPECT_EQ(r.out,
              good + good + badField + badField +
                  "rc=0 errno=0 status=0 masked=0 sb=0 host=0 driver=0 key=-1 asc=-1\n" + good +
                  "rc=0 errno=0 status=0 masked=0 sb=0 host=0 driver=0 key=-1 asc=-1 type=13 "
                  "vendor=Corvanta product=KE140            rev=0205\n"
                  "rc=0 errno=0 status=2 masked=1 sb=18 host=0 driver=8 key=5 asc=32\n");
    EXPECT_EQ(emu.Stored("expander-6:0", 1), std::string(4096, 'a') + std::string(100, 'b'));
    EXPECT_EQ(emu.Stored("expander-6:0", 0), "");
    EXPECT_EQ(emu.Stored("expander-6:1", 0), std::string(16, 's'));
    auto writes = emu.Writes();
    // Only the WRITE BUFFER commands are recorded, the two refused ones included. TEST UNIT READY,
    // INQUIRY and the unknown opcode leave no entry.
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[1].offset, 4096u);
    EXPECT_EQ(writes[1].bufferId, 1);
    EXPECT_FALSE(writes[2].accepted);
    EXPECT_FALSE(writes[3].accepted);
    EXPECT_EQ(writes[3].length, 17u);
    EXPECT_EQ(writes[4].device, "/dev/sg2");
    EXPECT_EQ(writes[4].timeoutMs, 30000u);
}

TEST(SasTrap, InjectedSmpFaultsReachTheInitiator) {
    TESTBED_REQUIRE();
    Bench bench;
    auto& [app, topo, emu] = bench;
    struct Case {
        SmpFault fault;
        // Matters for kFunctionResult alone, where it becomes the third byte of the answer: 0x10
        // gives the head "412010".
        int code;
        const char* status;
        // Six hex digits are the frame type, the function and the function result, so "412000" is
        // a good DISCOVER LIST answer.
        const char* head;  // first bytes of the response, or its length when short
    } cases[] = {
        {SmpFault::kTransportError, 0, "rc=0 errno=0 transport=7 device=0 driver=0", "412000"},
        {SmpFault::kWrongFrameType, 0, "rc=0 errno=0 transport=0 device=0 driver=0", "402000"},
        {SmpFault::kWrongFunction, 0, "rc=0 errno=0 transport=0 device=0 driver=0", "411000"},
        {SmpFault::kFunctionResult, 0x10, "rc=0 errno=0 transport=0 device=0 driver=0", "412010"},
        {SmpFault::kFunctionResult, 0x02, "rc=0 errno=0 transport=0 device=0 driver=0", "412002"},
        {SmpFault::kShortResponse, 0, "rc=0 errno=0 transport=0 device=0 driver=0", "412000"},
        {SmpFault::kIoctlFails, 0, "rc=-1 errno=5 transport=0 device=0 driver=0", ""},
        {SmpFault::kNone, 0, "rc=0 errno=0 transport=0 device=0 driver=0", "412000"},
    };
    for (const auto& c : cases)
        if (c.fault != SmpFault::kNone) emu.InjectSmp("expander-6:1", c.fault, 1, c.code);
    auto r = app.RunBody(
        [&] {
            // One request per row, in the order in which the faults were queued. The last row has
            // no fault queued and so also proves that the earlier ones are used up.
            for (std::size_t i = 0; i < std::size(cases); ++i)
                std::fputs(SendDiscoverList("/dev/bsg/expander-6:1").c_str(), stdout);
            return 0;
        },
        Trapped(emu));
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    std::istringstream in(r.out);
    for (const auto& c : cases) {
        std::string status, hex;
        std::getline(in, status);
        std::getline(in, hex);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(hex.substr(0, 6), c.head) << c.status;
        if (c.fault == SmpFault::kShortResponse) {
            // The short answer is three bytes long and its head looks like a good one, so only the
            // length gives it away.
            EXPECT_EQ(hex.size(), 6u);
        }
        if (c.fault == SmpFault::kNone) {
            EXPECT_GT(hex.size(), 100u);
        }
    }
    // Unlike a failed ioctl on an SES device, the failed one here is counted and its frame is
    // kept, so the totals equal the number of rows.
    EXPECT_EQ(emu.SmpRequests(), static_cast<int>(std::size(cases)));
    EXPECT_EQ(emu.SmpFrames().size(), std::size(cases));
}

TEST(SasTrap, OtherIoctlsAndOtherNodesAreLeftAlone) {
    TESTBED_REQUIRE();
    Appliance app;
    Topology topo = TwoUnits();
    LayOut(app, topo);
    app.InstallStandin("sg_vpd", "/usr/vexo/sbin/sg_vpd");
    Emulator emu(topo);
    auto r = app.RunBody(
        [] {
            // SG_IO on a node that is no emulated device fails as on a device without the driver.
            int fd = ::open("/dev/null", O_RDWR);
            // The header stays nearly empty on purpose: the call has to be refused because of the
            // node, before any command matters. The expected errno 25 is ENOTTY.
            sg_io_hdr h{};
            h.interface_id = 'S';
            int rc = ::ioctl(fd, SG_IO, &h);
            std::printf("null rc=%d errno=%d\n", rc, rc < 0 ? errno : 0);
            ::close(fd);
            // Another ioctl goes to the kernel.
            int p[2];
            // Three bytes are left unread in the pipe so that FIONREAD has a known answer, which
            // only the kernel can give. The exit code 3 tells a failed setup apart from a wrong
            // result.
            if (::pipe(p) != 0 || ::write(p[1], "abc", 3) != 3) return 3;
            int avail = -1;
            rc = ::ioctl(p[0], FIONREAD, &avail);
            std::printf("fionread rc=%d avail=%d\n", rc, avail);
            return 0;
        },
        Trapped(emu));
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "null rc=-1 errno=25\nfionread rc=0 avail=3\n");
    // A real program and what it starts run under the filter undisturbed.
    auto sh =
        app.Run({"/bin/sh", "-c", "/usr/vexo/sbin/sg_vpd --page sn /dev/sg2 && ls -d /dev/bsg/*"},
                Trapped(emu));
    EXPECT_EQ(sh.exitCode(), 0) << sh.err;
    EXPECT_EQ(sh.out,
              "VPD INQUIRY: Unit serial number page\n  Unit serial number: SN-UNIT-2\n"
              "/dev/bsg/expander-6:0\n/dev/bsg/expander-6:1\n");
    // Without the option nothing is trapped: the node's null driver refuses SG_IO.
    auto plain = app.RunBody([] {
        // This run gets no options, so the ioctl goes to the null device itself and the child
        // reports the outcome through its exit code.
        const std::string data(16, 'd');
        V3Seen s = SendV3("/dev/sg1", WriteBufferCdb(0x0E, 0, 0, 16), &data);
        return s.rc == -1 && s.err == ENOTTY ? 0 : 1;
    });
    EXPECT_EQ(plain.exitCode(), 0) << plain.err;
    // Checked at the end so that it covers all the runs above: neither the call on /dev/null nor
    // the untrapped one may have reached the emulator.
    EXPECT_TRUE(emu.Writes().empty());
    EXPECT_EQ(emu.SmpRequests(), 0);
}

TEST(SasTrap, ResetShowsTheStoredFirmwareVersion) {
    TESTBED_REQUIRE();
    Topology three = TwoUnits();
    three.AddUnit("KE140", "0205", 0x500605b000c0bb00ULL, "expander-6:1", "SN-UNIT-3");
    Bench bench(std::move(three));
    auto& [app, topo, emu] = bench;
    // Without a size the image is 4096 bytes long, which is the length the commands below
    // announce.
    const std::string image = MakeFirmwareImage("0206");
    const std::string other(300, 'x');
    auto r = app.RunBody(
        [&] {
            // A new image for sg1, a configuration image only for sg2, a foreign image for sg3.
            bool ok = SendV3("/dev/sg1", WriteBufferCdb(0x0E, 0, 0, 4096), &image).status == 0 &&
                      SendV3("/dev/sg2", WriteBufferCdb(0x0E, 1, 0, 4096), &image).status == 0 &&
                      SendV3("/dev/sg3", WriteBufferCdb(0x0E, 0, 0, 300), &other).status == 0;
            return ok ? 0 : 1;
        },
        Trapped(emu));
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    auto revOf = [&app](const std::string& name) {
        return app.ReadFile("/sys/class/sas_expander/" + name + "/product_rev");
    };
    // The whole text of the file is kept and only its four version characters are swapped later,
    // so the comparison also shows that Reset leaves the rest of the file as it was.
    const std::string before = revOf("expander-6:0");
    ASSERT_NE(before.find("0205"), std::string::npos);
    emu.Reset(app);
    std::string after = before;
    after.replace(before.find("0205"), 4, "0206");
    EXPECT_EQ(revOf("expander-6:0"), after);
    // The image for sg2 went to buffer 1, which does not set the revision, and the data for sg3
    // carries no version that can be read. Both units therefore keep the old text.
    EXPECT_EQ(revOf("expander-6:1"), before);
    EXPECT_EQ(revOf("expander-6:2"), before);
}

TEST(SasLayout, MakesOpenableNodesAndTheSerialAnswers) {
    TESTBED_REQUIRE();
    Appliance app;
    Topology topo = TwoUnits();
    // Clearing the sg name on the unit in the topology leaves it with a bsg node but no sg node,
    // which is why /dev/sg3 must be missing below while expander-6:2 is present.
    topo.AddUnit("KE140", "0205", 0x500605b000c0bb00ULL, "expander-6:1", "").sg.clear();
    LayOut(app, topo);
    app.InstallStandin("sg_vpd", "/usr/vexo/sbin/sg_vpd");
    for (const char* node : {"/dev/sg1", "/dev/sg2", "/dev/bsg/expander-6:0",
                             "/dev/bsg/expander-6:1", "/dev/bsg/expander-6:2"}) {
        struct stat st {};
        ASSERT_EQ(::stat(app.HostPath(node).c_str(), &st), 0) << node;
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << node;
        // Device 1:3 is the null device, which a process can open without any SCSI driver behind
        // it.
        EXPECT_EQ(major(st.st_rdev), 1u) << node;
        EXPECT_EQ(minor(st.st_rdev), 3u) << node;
    }
    EXPECT_FALSE(app.Exists("/dev/sg3"));
    struct Case {
        // A node without a known serial still succeeds and prints the title alone. Another page, a
        // missing device or a device not given as a path under /dev fails with no output.
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"--page", "sn", "/dev/sg1"},
         0,
         "VPD INQUIRY: Unit serial number page\n  Unit serial number: SN-UNIT-1\n"},
        {{"--page", "sn", "/dev/sg9"}, 0, "VPD INQUIRY: Unit serial number page\n"},
        {{"--page", "di", "/dev/sg1"}, 1, ""},
        {{"--page", "sn"}, 1, ""},
        {{"--page", "sn", "sg1"}, 1, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"/usr/vexo/sbin/sg_vpd"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = app.Run(argv);
        EXPECT_EQ(r.exitCode(), c.status) << c.args.size();
        EXPECT_EQ(r.out, c.out);
    }
    // The refused calls are logged as well. The count has to be taken here, before the runs below
    // add to the log.
    EXPECT_EQ(app.StandinCalls("sg_vpd").size(), std::size(cases));
    EXPECT_EQ(app.StandinCalls("sg_vpd")[0],
              (std::vector<std::string>{"--page", "sn", "/dev/sg1"}));
    // An empty serial gives the title alone; the test's controls still apply.
    app.WriteFile("/var/testbed/sg_vpd/sg2", "");
    EXPECT_EQ(app.Run({"/usr/vexo/sbin/sg_vpd", "--page", "sn", "/dev/sg2"}).out,
              "VPD INQUIRY: Unit serial number page\n");
    // A fixed output set by the test wins over the serial of the layout: sg1 still has SN-UNIT-1
    // on file, yet X must be printed.
    app.SetStandinOutput("sg_vpd",
                         "VPD INQUIRY: Unit serial number page\n  Unit serial number: X\n");
    EXPECT_EQ(app.Run({"/usr/vexo/sbin/sg_vpd", "--page", "sn", "/dev/sg1"}).out,
              "VPD INQUIRY: Unit serial number page\n  Unit serial number: X\n");
    app.SetStandinExit("sg_vpd", 3);
    EXPECT_EQ(app.Run({"/usr/vexo/sbin/sg_vpd", "--page", "sn", "/dev/sg1"}).exitCode(), 3);
    // A new layout replaces the nodes and serials of the earlier one.
    Topology one;
    one.AddUnit("KE140", "0205", kUnitAddress, "host6", "SN-NEW");
    LayOut(app, one);
    EXPECT_TRUE(app.Exists("/dev/sg1"));
    EXPECT_TRUE(app.Exists("/dev/bsg/expander-6:0"));
    EXPECT_FALSE(app.Exists("/dev/sg2"));
    EXPECT_FALSE(app.Exists("/dev/bsg/expander-6:1"));
    EXPECT_FALSE(app.Exists("/dev/bsg/expander-6:2"));
    EXPECT_EQ(app.ReadFile("/var/testbed/sg_vpd/sg1"), "SN-NEW");
    // The test wrote this file itself a few steps earlier, and the new layout must clear it all
    // the same, because its topology has no sg2.
    EXPECT_FALSE(app.Exists("/var/testbed/sg_vpd/sg2"));
}

TEST(SasImages, VersionOfATestImage) {
    const std::string img = MakeFirmwareImage("02A6", 2048);
    // The size is the caller's choice; 4096 is only the default, as checked further down.
    EXPECT_EQ(img.size(), 2048u);
    EXPECT_EQ(ImageVersion(img), "02A6");
    EXPECT_EQ(ImageVersion(MakeFirmwareImage("0100")), "0100");
    EXPECT_EQ(MakeFirmwareImage("0100").size(), 4096u);
    EXPECT_EQ(ImageVersion(std::string(4096, 'x')), "");
    EXPECT_EQ(ImageVersion(""), "");
    // "02A6" is read back but "02G6" is not, since G is no hex digit. An image without a readable
    // version gives an empty string and not an error.
    EXPECT_EQ(ImageVersion(MakeFirmwareImage("02G6")), "");
}

TEST(SasTrap, EmulatorGivesUpOnAProcessLeftBehind) {
    TESTBED_REQUIRE();
    Appliance app;
    Topology topo = LaidOut(app, TwoUnits());
    auto start = std::chrono::steady_clock::now();
    {
        // The inner block makes the emulator's destructor run while the appliance and the sleeping
        // child are still there. The clock was started before it, so the time measured includes
        // that destructor.
        Emulator emu(topo);
        // The run ends, its background child stays under the filter until the appliance goes.
        auto r = app.Run({"/bin/sh", "-c", "sleep 60 >/dev/null 2>&1 </dev/null & echo started"},
                         Trapped(emu));
        // The background child has all its streams on /dev/null, so it does not hold the run's
        // output open and the run can end while it sleeps.
        ASSERT_EQ(r.out, "started\n");
    }
    // Far below the 60 seconds of the sleep, so a destructor that waited for the child to exit
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace

// ---- Disks on their block nodes ----

constexpr uint64_t kDiskAddress = 0x5000c500aa000012ULL;

// Sets the identity strings only. Everything else keeps the defaults of DiskSpec, and the tests
// change single fields such as the signature or the checksum afterwards.
DiskSpec SataDisk(std::string name, std::string model, std::string firmware, std::string serial) {
    DiskSpec d;
    d.name = std::move(name);
    d.model = std::move(model);
    d.firmware = std::move(firmware);
    d.serial = std::move(serial);
    return d;
}

// One unit on host6 with the SAS disk sas12 in slot 3; sda (SATA, with a storage-service vendor
// cache) and sdb (SATA, identify without signature) on the chipset; sas3, a SAS disk on the HBA.
Topology DiskTopology() {
    Topology t;
    Expander& unit = t.AddUnit("KE140", "0205", kUnitAddress, "host6", "SN-UNIT-1");
    Disk d{12, kDiskAddress, 16 + 3};
    d.identity.vendor = "SEAGATE";
    d.identity.model = "ST4000NM0025";
    d.identity.firmware = "CV05";
    d.identity.serial = "ZC1ABCDE";
    // The unit is a reference into the topology, so this puts the disk behind the expander of the
    // topology that is returned.
    unit.disks.push_back(d);
    DiskSpec sda = SataDisk("sda", "WDC WD40EFRX-68N32N0", "82.00A82", "WD-WCC7K0ABCDEF");
    // Only sda gets a cached vendor, so the layout test can check that the cache file exists for
    // it and is missing for sdb.
    sda.cacheVendor = "Western Digital";
    // One GiB is 2097152 sectors of 512 bytes, the number expected in the size file.
    sda.sizeBytes = 1ULL << 30;
    t.disks.push_back(sda);
    DiskSpec sdb = SataDisk("sdb", "HAT5300-8T", "SC60", "ZR10X");
    sdb.identifySignature = false;
    t.disks.push_back(sdb);
    DiskSpec sas3;
    sas3.name = "sas3";
    sas3.vendor = "Corvanta";
    sas3.model = "HAS5300-8T";
    sas3.firmware = "1.02";
    sas3.serial = "S3 SERIAL";
    sas3.bus = DiskBus::kSas;
    // Host 6 is also the expander's host, so the disk appears under the same controller but on a
    // port of its own, with no expander in its path.
    sas3.host = 6;
    t.disks.push_back(sas3);
    return t;
}

TEST(SasDisks, LayoutShowsIdentityFilesAndPathsThroughTheirControllers) {
    TESTBED_REQUIRE();
    Appliance app;
    Topology topo = DiskTopology();
    LayOut(app, topo);
    // The link's target as the appliance resolves it (the tree below holds no further links).
    auto real = [&](const std::string& inside) {
        // The link is read through the host path, but its target is joined to the path as seen
        // inside the appliance and then cleaned of ".." by text alone. Letting the file system
        // resolve it would give a path with the appliance's own root in front.
        std::filesystem::path p(inside);
        return (p.parent_path() / std::filesystem::read_symlink(app.HostPath(inside)))
            .lexically_normal()
            .string();
    };
    const std::string hba = "/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/host6";
    EXPECT_EQ(
        real("/sys/block/sas12"),
        hba + "/port-6:0/expander-6:0/port-6:0:1/end_device-6:0:1/target6:0:1/6:0:1:0/block/sas12");
    EXPECT_EQ(real("/sys/block/sas3"),
              hba + "/port-6:1/end_device-6:1/target6:0:1/6:0:1:0/block/sas3");
    EXPECT_EQ(real("/sys/block/sda"),
              "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda");
    EXPECT_EQ(real("/sys/block/sdb"),
              "/sys/devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdb");
    struct Case {
        // Vendor is padded to 8 characters and model to at least 16, but the 20-character model of
        // sda is not cut. The revision is four characters; of the longer firmware "82.00A82" the
        // last four remain, "0A82".
        std::string disk, vendor, model, rev;
    } cases[] = {
        {"sas12", "SEAGATE \n", "ST4000NM0025    \n", "CV05\n"},
        {"sda", "ATA     \n", "WDC WD40EFRX-68N32N0\n", "0A82\n"},
        {"sdb", "ATA     \n", "HAT5300-8T      \n", "SC60\n"},
        {"sas3", "Corvanta\n", "HAS5300-8T      \n", "1.02\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app.ReadFile("/sys/block/" + c.disk + "/device/vendor"), c.vendor) << c.disk;
        EXPECT_EQ(app.ReadFile("/sys/block/" + c.disk + "/device/model"), c.model) << c.disk;
        EXPECT_EQ(app.ReadFile("/sys/block/" + c.disk + "/device/rev"), c.rev) << c.disk;
        struct stat st {};
        ASSERT_EQ(::stat(app.HostPath("/dev/" + c.disk).c_str(), &st), 0) << c.disk;
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(major(st.st_rdev), 1u);
        EXPECT_EQ(minor(st.st_rdev), 3u);
    }
    EXPECT_EQ(app.ReadFile("/sys/block/sda/size"), "2097152\n");
    EXPECT_EQ(app.ReadFile("/sys/block/sda/dev"), "8:0\n");
    // Linux gives each sd disk 16 minor numbers, so the second one starts at 16. The node under
    // /dev is still the null device, as checked above.
    EXPECT_EQ(app.ReadFile("/sys/block/sdb/dev"), "8:16\n");
    EXPECT_EQ(app.ReadFile("/run/vexostorage/disks/sda/vendor"), "Western Digital");
    EXPECT_FALSE(app.Exists("/run/vexostorage/disks/sdb"));
    // A new layout removes the earlier disks' nodes and caches.
    Topology none;
    none.AddUnit("KE140", "0205", kUnitAddress, "host6", "SN-UNIT-1");
    LayOut(app, none);
    for (const char* gone : {"/dev/sda", "/dev/sas12", "/dev/sas3", "/sys/block/sda",
                             "/run/vexostorage/disks/sda/vendor"})
        EXPECT_FALSE(app.Exists(gone)) << gone;
}

// Sends one data-in command to a disk node as the program does (read-only, non-blocking); prints
// "rc=.. status=.. key=.." and the data in hex.
std::string DiskCommandLine(const char* node, std::vector<uint8_t> cdb, std::size_t inLen,
                            bool v4) {
    int fd = ::open(node, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return "open failed";
    std::vector<uint8_t> in(inLen);
    std::array<uint8_t, 64> sense{};
    int rc = 0, status = 0, senseLen = 0, got = 0;
    if (v4) {
        sg_io_v4 h = V4Header(cdb, sense);
        h.din_xfer_len = static_cast<uint32_t>(in.size());
        h.din_xferp = reinterpret_cast<uintptr_t>(in.data());
        rc = ::ioctl(fd, SG_IO, &h);
        status = static_cast<int>(h.device_status);
        senseLen = static_cast<int>(h.response_len);
        // Requested length minus residual is what arrived, so the printed hex ends where the
        // answer ends and does not show the zeroed rest of the buffer.
        got = static_cast<int>(h.din_xfer_len) - h.din_resid;
    } else {
        sg_io_hdr h = V3Header(cdb, sense);
        h.dxfer_direction = SG_DXFER_FROM_DEV;
        h.dxfer_len = static_cast<unsigned>(in.size());
        h.dxferp = in.data();
        rc = ::ioctl(fd, SG_IO, &h);
        status = h.status;
        senseLen = h.sb_len_wr;
        got = static_cast<int>(h.dxfer_len) - h.resid;
    }
    const int err = rc < 0 ? errno : 0;
    ::close(fd);
    // Fixed-format sense keeps its key in byte 2, descriptor format in byte 1.
    const int key = senseLen < 3                ? -1
                    : (sense[0] & 0x7f) >= 0x72 ? sense[1] & 0x0f
                                                : sense[2] & 0x0f;
    std::ostringstream os;
    os << "rc=" << rc << " errno=" << err << " status=" << status << " key=" << key << "\n";
    char hex[4];
    // After a failed ioctl the data line stays empty, but it is printed. Two lines for each
    // command that got its node open is what the tests count on when they index the output.
    for (int i = 0; rc == 0 && i < got; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", in[static_cast<std::size_t>(i)]);
        os << hex;
    }
    os << "\n";
    return os.str();
}

// The allocation length is a 16-bit big-endian field: 255 becomes 00 ff and 96 becomes 00 60. The
// page only means something when evpd is set, so plain inquiries pass 0.
std::vector<uint8_t> InquiryCdb(bool evpd, uint8_t page, uint16_t alloc) {
    return {0x12,
            static_cast<uint8_t>(evpd ? 1 : 0),
            page,
            static_cast<uint8_t>(alloc >> 8),
            static_cast<uint8_t>(alloc),
            0};
}

// ATA PASS-THROUGH IDENTIFY DEVICE: PIO data-in, one block of 512 bytes.
std::vector<uint8_t> IdentifyCdb(bool sixteen) {
    // The two forms place the same values differently: the block count is in byte 6 here and in
    // byte 4 of the 12-byte form, and the ATA command 0xEC is in byte 14 here and in byte 9 there.
    if (sixteen) return {0x85, 0x08, 0x0e, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
    return {0xA1, 0x08, 0x0e, 0, 0x01, 0, 0, 0, 0, 0xEC, 0, 0};
}

// The lines a child printed: status line and data line per command.
std::vector<std::string> Lines(const std::string& out) {
    std::vector<std::string> v;
    std::istringstream is(out);
    // Empty lines inside the output are kept, so a command without data still takes its two
    // places. The final newline adds no extra entry.
    for (std::string l; std::getline(is, l);) v.push_back(l);
    return v;
}

std::string Text(const std::vector<uint8_t>& b, std::size_t at, std::size_t n,
                 bool swapped = false) {
    std::string s;
    // ATA strings store the two characters of each word in reverse. Flipping the lowest bit of the
    // index reads 1, 0, 3, 2 and so on, which turns "DW C" back into "WDC ". With swapping, n must
    // be even, or the last step reads one byte past the field.
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(b[at + (swapped ? (i ^ 1) : i)]);
    return s;
}

TEST(SasDisks, InquiryAnswersVendorModelRevisionAndSerial) {
    TESTBED_REQUIRE();
    Bench bench(DiskTopology());
    auto& [app, topo, emu] = bench;
    auto r = app.RunBody(
        [&] {
            for (const char* node : {"/dev/sas12", "/dev/sda"})
                for (bool v4 : {false, true}) {
                    std::printf("%s",
                                DiskCommandLine(node, InquiryCdb(false, 0, 96), 96, v4).c_str());
                    std::printf(
                        "%s", DiskCommandLine(node, InquiryCdb(true, 0x80, 255), 255, v4).c_str());
                }
            std::printf(
                "%s",
                DiskCommandLine("/dev/sas12", InquiryCdb(true, 0x00, 255), 255, false).c_str());
            std::printf(
                "%s",
                DiskCommandLine("/dev/sas12", InquiryCdb(true, 0x83, 255), 255, false).c_str());
            return 0;
        },
        Trapped(emu));
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 20u) << r.out;
    for (int i = 0; i < 2; ++i) {
        auto stdData = ParseHex(lines[static_cast<std::size_t>(4 * i + 1)]);
        ASSERT_EQ(stdData.size(), 36u);
        EXPECT_EQ(stdData[0], 0x00);  // direct access block device
        EXPECT_EQ(Text(stdData, 8, 8), "SEAGATE ");
        EXPECT_EQ(Text(stdData, 16, 16), "ST4000NM0025    ");
        EXPECT_EQ(Text(stdData, 32, 4), "CV05");
        auto serial = ParseHex(lines[static_cast<std::size_t>(4 * i + 3)]);
        // Four bytes of page header and the eight characters of the serial, whose length is in
        // byte 3.
        ASSERT_EQ(serial.size(), 12u);
        EXPECT_EQ(serial[1], 0x80);
        EXPECT_EQ(serial[3], 8);
        EXPECT_EQ(Text(serial, 4, 8), "ZC1ABCDE");
    }
    auto sata = ParseHex(lines[9]);
    ASSERT_EQ(sata.size(), 36u);
    // Vendor and model are read as one field of 8 + 16 characters. The model is cut to 16 here,
    // although the model file under /sys shows it whole.
    EXPECT_EQ(Text(sata, 8, 24), "ATA     WDC WD40EFRX-68N");
    EXPECT_EQ(Text(sata, 32, 4), "0A82");
    EXPECT_EQ(lines[16], "rc=0 errno=0 status=0 key=-1");
    EXPECT_EQ(lines[17],
              "00000002"
              "0080");
    EXPECT_EQ(lines[18], "rc=0 errno=0 status=2 key=5");  // page not supported
    auto cmds = emu.DiskCommands();
    ASSERT_EQ(cmds.size(), 10u);
    EXPECT_EQ(cmds[0].device, "/dev/sas12");
    EXPECT_EQ(cmds[0].opcode, 0x12);
    // A plain inquiry is recorded with page -1, which sets it apart from a request for page 0.
    EXPECT_EQ(cmds[0].page, -1);
    EXPECT_FALSE(cmds[0].v4);
    EXPECT_EQ(cmds[1].page, 0x80);
    EXPECT_TRUE(cmds[3].v4);
    EXPECT_TRUE(cmds[3].good);
    EXPECT_FALSE(cmds[9].good);
    // Four commands from the loop and the two extra pages. The refused page counts too, because it
    // did reach the disk.
    EXPECT_EQ(emu.DiskCommandCount("sas12"), 6);
    EXPECT_EQ(emu.DiskCommandCount("sda"), 4);
    EXPECT_EQ(emu.DiskCommandCount(), 10);
}

TEST(SasDisks, IdentifyDeviceCarriesSwappedStringsAndItsChecksum) {
    TESTBED_REQUIRE();
    Topology topo = DiskTopology();
    DiskSpec bad = SataDisk("sdc", "ST8000VN004-2M2101", "SC60    ", "ZA1 B2C3");
    // Only the checksum is spoiled; the signature stays, so the two properties are tested apart
    // from each other.
    bad.badChecksum = true;
    topo.disks.push_back(bad);
    Bench bench(topo);
    auto& [app, t, emu] = bench;
    struct Case {
        const char* node;
        bool sixteen;
        std::string model, firmware, serial;
        // For sdb both are false: without the signature there is no checksum that would bring the
        // sum to zero.
        bool signature, sumsToZero;
    } cases[] = {
        {"/dev/sda", true, "WDC WD40EFRX-68N32N0", "82.00A82", "WD-WCC7K0ABCDEF", true, true},
        {"/dev/sda", false, "WDC WD40EFRX-68N32N0", "82.00A82", "WD-WCC7K0ABCDEF", true, true},
        {"/dev/sdb", true, "HAT5300-8T", "SC60", "ZR10X", false, false},
        {"/dev/sdc", false, "ST8000VN004-2M2101", "SC60    ", "ZA1 B2C3", true, false},
    };
    auto r = app.RunBody(
        [&] {
            for (const auto& c : cases)
                std::printf("%s",
                            DiskCommandLine(c.node, IdentifyCdb(c.sixteen), 512, false).c_str());
            return 0;
        },
        Trapped(emu));
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2 * std::size(cases)) << r.out;
    // The string must not be longer than n, as the subtraction is unsigned and would wrap around.
    auto pad = [](std::string s, std::size_t n) { return s + std::string(n - s.size(), ' '); };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(lines[2 * i], "rc=0 errno=0 status=0 key=-1") << c.node;
        auto id = ParseHex(lines[2 * i + 1]);
        ASSERT_EQ(id.size(), 512u) << c.node;
        // These are the IDENTIFY words 10, 23 and 27, at twice those numbers in bytes. The strings
        // are compared with their padding, so wrong fill characters fail as well.
        EXPECT_EQ(Text(id, 20, 20, true), pad(c.serial, 20)) << c.node;
        EXPECT_EQ(Text(id, 46, 8, true), pad(c.firmware, 8)) << c.node;
        EXPECT_EQ(Text(id, 54, 40, true), pad(c.model, 40)) << c.node;
        // Byte 510 marks the checksum as present. Byte 511 then makes the sum of all 512 bytes a
        // multiple of 256: if the others add up to 0x1234, it is 0xCC.
        EXPECT_EQ(id[510] == 0xA5, c.signature) << c.node;
        unsigned sum = 0;
        for (uint8_t b : id) sum += b;
        EXPECT_EQ(sum % 256 == 0, c.sumsToZero) << c.node;
    }
    auto cmds = emu.DiskCommands();
    ASSERT_EQ(cmds.size(), std::size(cases));
    EXPECT_EQ(cmds[0].opcode, 0x85);
    EXPECT_EQ(cmds[1].opcode, 0xA1);
    for (const auto& c : cmds) EXPECT_EQ(c.ataCommand, 0xEC);
}

TEST(SasDisks, InjectedFailuresReachTheCaller) {
    TESTBED_REQUIRE();
    Bench bench(DiskTopology());
    auto& [app, topo, emu] = bench;
    // Without a count the fault hits one command, so the second inquiry below must succeed. For
    // sdb two failures are asked for and three commands are sent.
    emu.InjectDisk("sas12", DiskFault::kInquiryCheckCondition);
    emu.InjectDisk("sda", DiskFault::kIdentifyAborted);
    emu.InjectDisk("sdb", DiskFault::kIoctlError, 2);
    auto r = app.RunBody(
        [&] {
            const auto inq = InquiryCdb(true, 0x80, 255);
            for (int i = 0; i < 2; ++i)
                std::printf("%s", DiskCommandLine("/dev/sas12", inq, 255, false).c_str());
            for (int i = 0; i < 2; ++i)
                std::printf("%s",
                            DiskCommandLine("/dev/sda", IdentifyCdb(true), 512, false).c_str());
            for (int i = 0; i < 3; ++i)
                std::printf("%s",
                            DiskCommandLine("/dev/sdb", IdentifyCdb(false), 512, true).c_str());
            // A SAS disk knows no ATA pass-through.
            std::printf("%s", DiskCommandLine("/dev/sas3", IdentifyCdb(true), 512, false).c_str());
            return 0;
        },
        Trapped(emu));
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 16u) << r.out;
    EXPECT_EQ(lines[0], "rc=0 errno=0 status=2 key=2");
    EXPECT_EQ(lines[2], "rc=0 errno=0 status=0 key=-1");
    EXPECT_EQ(lines[4], "rc=0 errno=0 status=2 key=11");
    EXPECT_EQ(lines[6], "rc=0 errno=0 status=0 key=-1");
    EXPECT_EQ(lines[8], "rc=-1 errno=5 status=0 key=-1");
    EXPECT_EQ(lines[10], "rc=-1 errno=5 status=0 key=-1");
    EXPECT_EQ(lines[12], "rc=0 errno=0 status=0 key=-1");
    EXPECT_EQ(lines[14], "rc=0 errno=0 status=2 key=5");
    // Failed ioctls never reach the disk.
    EXPECT_EQ(emu.DiskCommandCount("sas12"), 2);
    // An aborted IDENTIFY was still answered by the disk, so it counts, while two of the three
    // calls on sdb do not.
    EXPECT_EQ(emu.DiskCommandCount("sda"), 2);
    EXPECT_EQ(emu.DiskCommandCount("sdb"), 1);
    EXPECT_EQ(emu.DiskCommandCount("sas3"), 1);
}
