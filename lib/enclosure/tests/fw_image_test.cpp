// Personalisation of the LSI configuration image, checked on images built here: random filler with
// the default fields placed at chosen offsets. The expected checksum bytes are worked out in the
// test from the sums of the whole old and new field bytes, and checked again by the invariant the
// rule keeps: the checksum byte minus the byte sum of its field stays the same modulo 256.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errslot.h"
#include "enclosure/fw_image.h"

// The system log of the code under test is caught here: the library writes each finished line
// through syslog(), which this program provides.
namespace {
struct CaughtLine {
    int priority;
    std::string text;
};
std::vector<CaughtLine>& Caught() {
    static std::vector<CaughtLine> lines;
    return lines;
}
}  // namespace

extern "C" void syslog(int priority, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    Caught().push_back({priority, buf});
}

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int kLogErr = 3;  // LOG_ERR
constexpr uint64_t kDefaultAddr = 0x50a2e4cf001037ffULL;
constexpr std::string_view kDefaultSn = "P7N0123765489";
// The default address as the template stores it.
const Bytes kDefaultAddrBytes = {0xcf, 0xe4, 0xa2, 0x50, 0xff, 0x37, 0x10, 0x00};

// The stored form of an address, byte by byte: high word then low word, each least significant
// byte first.
Bytes AddrBytes(uint64_t a) {
    const uint64_t hi = a / 0x100000000ULL;
    const uint64_t lo = a % 0x100000000ULL;
    Bytes out;
    for (uint64_t word : {hi, lo}) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(word % 256));
            word /= 256;
        }
    }
    return out;
}

Bytes SnBytes(std::string_view sn) { return Bytes(sn.begin(), sn.end()); }

// The checksum byte after a field changed from oldField to newField: the old checksum plus the sum
// of all new bytes minus the sum of all old bytes, brought into 0..255.
uint8_t ExpectedChecksum(uint8_t oldChecksum, const Bytes& oldField, const Bytes& newField) {
    long s = oldChecksum;
    for (uint8_t b : newField) s += b;
    for (uint8_t b : oldField) s -= b;
    return static_cast<uint8_t>(((s % 256) + 256) % 256);
}

// The quantity the checksum rule keeps: checksum byte minus the byte sum of the field, mod 256.
int Invariant(const Bytes& img, std::size_t checksumAt, std::size_t fieldAt, std::size_t len) {
    long s = img[checksumAt];
    for (std::size_t i = 0; i < len; ++i) s -= img[fieldAt + i];
    return static_cast<int>(((s % 256) + 256) % 256);
}

// Random filler that holds neither field by chance: no byte 0xcf (first byte of the stored
// default address) and no 'P' (first character of the default serial).
Bytes Filler(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(0, 255);
    Bytes b(size);
    for (auto& x : b) {
        x = static_cast<uint8_t>(dist(gen));
        if (x == 0xcf || x == 'P') x = 0x5a;
    }
    return b;
}

void Place(Bytes& img, std::size_t at, const Bytes& field) {
    ASSERT_LE(at + field.size(), img.size());
    std::copy(field.begin(), field.end(), img.begin() + static_cast<std::ptrdiff_t>(at));
}

class FwImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TEST_TMPDIR");
        ASSERT_NE(tmp, nullptr) << "TEST_TMPDIR is not set";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::path(tmp) / (std::string("fw_image_") + info->name());
        fs::remove_all(dir_);
        ASSERT_TRUE(fs::create_directories(dir_));
        path_ = (dir_ / "unit.bin").string();
        Caught().clear();
    }
    void TearDown() override { fs::remove_all(dir_); }

    void Write(const Bytes& img) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
        ASSERT_TRUE(out.good());
    }
    Bytes Read() const {
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Caught lines "fw_image:<line> <text>" at error priority.
    static int CountLogs(std::string_view text) {
        int n = 0;
        for (const CaughtLine& l : Caught()) {
            std::string_view t = l.text;
            constexpr std::string_view head = "fw_image:";
            if (l.priority != kLogErr || t.substr(0, head.size()) != head) continue;
            t.remove_prefix(head.size());
            std::size_t digits = 0;
            while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
            if (digits == 0 || t.size() <= digits || t[digits] != ' ') continue;
            if (t.substr(digits + 1) == text) ++n;
        }
        return n;
    }
    static std::string Dump() {
        std::string all;
        for (const CaughtLine& l : Caught()) all += "  <" + std::to_string(l.priority) + "> " + l.text + "|\n";
        return all;
    }
    static std::string PatternLine(uint64_t newAddr, uint8_t checksum, std::size_t at) {
        // The stored bytes read as one little-endian number put the low word above the high word.
        const uint64_t swapped = (newAddr << 32) | (newAddr >> 32);
        char buf[128];
        std::snprintf(buf, sizeof buf, "pattern become %llx, cksum:%x @ %d\n",
                      static_cast<unsigned long long>(swapped), static_cast<unsigned>(checksum),
                      static_cast<int>(at));
        return buf;
    }

    // Expects the address fields at the given offsets replaced (in this order), their checksum
    // bytes adjusted and every other byte untouched.
    void ExpectAddrEdit(const Bytes& before, uint64_t newAddr, const std::vector<std::size_t>& at) {
        Bytes expected = before;
        const Bytes newField = AddrBytes(newAddr);
        for (std::size_t off : at) {
            Place(expected, off, newField);
            expected[off - 7] = ExpectedChecksum(expected[off - 7], kDefaultAddrBytes, newField);
        }
        const Bytes after = Read();
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after, expected);
        for (std::size_t off : at) {
            EXPECT_EQ(CountLogs(PatternLine(newAddr, after[off - 7], off)), 1) << Dump();
        }
    }

    fs::path dir_;
    std::string path_;
};

// ---- SAS address ---------------------------------------------------------------------------

TEST_F(FwImageTest, DefaultAddressStoredForm) {
    EXPECT_EQ(AddrBytes(kDefaultAddr), kDefaultAddrBytes);
    EXPECT_EQ(LSI_DEFAULT_SAS_ADDRESS, kDefaultAddr);
    EXPECT_EQ(std::string_view(LSI_DEFAULT_SN), kDefaultSn);
    EXPECT_EQ(LSI_SN_LEN, kDefaultSn.size());
}

TEST_F(FwImageTest, AddrOneFieldReplacedWithChecksum) {
    Bytes img = Filler(4096, 1);
    Place(img, 64, kDefaultAddrBytes);
    img[57] = 0x10;
    Write(img);
    const uint64_t newAddr = 0x5000c50012345678ULL;
    ASSERT_EQ(VEXOFirmwareFileLsiSasAddrModify(kDefaultAddr, newAddr, path_.c_str()), 0);
    const Bytes after = Read();
    // Spelled out: 00 c5 00 50 78 56 34 12 at 64.
    EXPECT_EQ(Bytes(after.begin() + 64, after.begin() + 72),
              (Bytes{0x00, 0xc5, 0x00, 0x50, 0x78, 0x56, 0x34, 0x12}));
    // 0x10 + (0x229 - 0x3eb) = 0x10 - 0x1c2 -> 0x4e modulo 256.
    EXPECT_EQ(after[57], 0x4e);
    EXPECT_EQ(Invariant(after, 57, 64, 8), Invariant(img, 57, 64, 8));
    ExpectAddrEdit(img, newAddr, {64});
    EXPECT_EQ(Caught().size(), 1u) << Dump();
}

TEST_F(FwImageTest, AddrInLastSlotOfRegion) {
    Bytes img = Filler(4096, 2);
    Place(img, 1016, kDefaultAddrBytes);
    Write(img);
    const uint64_t newAddr = 0x500605b0000272bfULL;
    ASSERT_EQ(VEXOFirmwareFileLsiSasAddrModify(kDefaultAddr, newAddr, path_.c_str()), 0);
    ExpectAddrEdit(img, newAddr, {1016});
}

TEST_F(FwImageTest, AddrJustBeyondRegionNotFound) {
    Bytes img = Filler(4096, 3);
    Place(img, 1024, kDefaultAddrBytes);
    Write(img);
    EXPECT_EQ(VEXOFirmwareFileLsiSasAddrModify(kDefaultAddr, 0x5000c50012345678ULL, path_.c_str()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_KEY_NOT_FOUND);
    EXPECT_EQ(Read(), img);
    EXPECT_TRUE(Caught().empty()) << Dump();
}

TEST_F(FwImageTest, AddrTwiceBothReplaced) {
    Bytes img = Filler(4096, 4);
    Place(img, 136, kDefaultAddrBytes);
    Place(img, 1016, kDefaultAddrBytes);
    Place(img, 2048, kDefaultAddrBytes);  // beyond the region: stays
    Write(img);
    const uint64_t newAddr = 0x5001438011223344ULL;
    ASSERT_EQ(VEXOFirmwareFileLsiSasAddrModify(kDefaultAddr, newAddr, path_.c_str()), 0);
    ExpectAddrEdit(img, newAddr, {136, 1016});
    int patternLines = 0;
    for (const CaughtLine& l : Caught()) patternLines += l.text.find("pattern become ") != std::string::npos;
    EXPECT_EQ(patternLines, 2) << Dump();
}

TEST_F(FwImageTest, AddrAdjacentFieldsTakenInTurn) {
    // The second field's checksum byte (offset 9) lies inside the first field, which is replaced
    // first; its checksum then adds to the new byte there.
    Bytes img = Filler(4096, 5);
    Place(img, 8, kDefaultAddrBytes);
    Place(img, 16, kDefaultAddrBytes);
    Write(img);
    const uint64_t newAddr = 0x5000c5009abcdef0ULL;
    ASSERT_EQ(VEXOFirmwareFileLsiSasAddrModify(kDefaultAddr, newAddr, path_.c_str()), 0);
    ExpectAddrEdit(img, newAddr, {8, 16});
}

TEST_F(FwImageTest, AddrUnalignedNotFound) {
    Bytes img = Filler(4096, 6);
    Place(img, 100, kDefaultAddrBytes);
    Place(img, 1020, kDefaultAddrBytes);
    Write(img);
    EXPECT_EQ(VEXOFirmwareFileLsiSasAddrModify(kDefaultAddr, 0x5000c50012345678ULL, path_.c_str()), -1);
    EXPECT_EQ(Read(), img);
}

TEST_F(FwImageTest, AddrInFileShorterThanRegion) {
    Bytes img = Filler(500, 7);
    Place(img, 488, kDefaultAddrBytes);  // the last aligned slot of a 500-byte file
    Write(img);
    const uint64_t newAddr = 0x5000c50012345678ULL;
    ASSERT_EQ(VEXOFirmwareFileLsiSasAddrModify(kDefaultAddr, newAddr, path_.c_str()), 0);
    ExpectAddrEdit(img, newAddr, {488});
}

TEST_F(FwImageTest, AddrCutByEndOfFileNotFound) {
    // The last aligned slot holds only the first 7 bytes of the field: no match, nothing written,
    // the file does not grow.
    Bytes img = Filler(503, 8);
    Place(img, 496, Bytes(kDefaultAddrBytes.begin(), kDefaultAddrBytes.end() - 1));
    Write(img);
    EXPECT_EQ(VEXOFirmwareFileLsiSasAddrModify(kDefaultAddr, 0x5000c50012345678ULL, path_.c_str()), -1);
    EXPECT_EQ(Read(), img);
}

TEST_F(FwImageTest, AddrTemplateWithoutDefaultRefusedUnchanged) {
    Bytes img = Filler(4096, 9);
    Place(img, 64, AddrBytes(0x5000c50012345678ULL));  // an already personalised image
    Write(img);
    EXPECT_EQ(VEXOFirmwareFileLsiSasAddrModify(kDefaultAddr, 0x5000c500aaaaaaaaULL, path_.c_str()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_KEY_NOT_FOUND);
    EXPECT_EQ(Read(), img);
    EXPECT_TRUE(Caught().empty()) << Dump();
}

TEST_F(FwImageTest, AddrSameByteSumLeavesChecksum) {
    // 0x50a2cfe4001037ff is stored as e4 cf a2 50 ff 37 10 00: the default's bytes, two swapped.
    Bytes img = Filler(4096, 10);
    Place(img, 320, kDefaultAddrBytes);
    Write(img);
    const uint64_t newAddr = 0x50a2cfe4001037ffULL;
    ASSERT_EQ(VEXOFirmwareFileLsiSasAddrModify(kDefaultAddr, newAddr, path_.c_str()), 0);
    const Bytes after = Read();
    EXPECT_EQ(after[313], img[313]);
    ExpectAddrEdit(img, newAddr, {320});
}

TEST_F(FwImageTest, AddrChecksumWrapsAround) {
    Bytes img = Filler(4096, 11);
    Place(img, 512, kDefaultAddrBytes);
    img[505] = 0xfe;
    Write(img);
    // ff ff ff ff ff ff ff ff: sum 0x7f8 against 0x3eb, delta 0x40d -> 0x0d; 0xfe + 0x0d = 0x10b.
    const uint64_t newAddr = 0xffffffffffffffffULL;
    ASSERT_EQ(VEXOFirmwareFileLsiSasAddrModify(kDefaultAddr, newAddr, path_.c_str()), 0);
    EXPECT_EQ(Read()[505], 0x0b);
    ExpectAddrEdit(img, newAddr, {512});
}

TEST_F(FwImageTest, AddrAtOffsetZeroRefusedUnchanged) {
    // A field at offset 0 has no checksum byte before it: the template is refused as a whole,
    // also the well-formed field further on is left alone.
    Bytes img = Filler(4096, 12);
    Place(img, 0, kDefaultAddrBytes);
    Place(img, 64, kDefaultAddrBytes);
    Write(img);
    EXPECT_EQ(VEXOFirmwareFileLsiSasAddrModify(kDefaultAddr, 0x5000c50012345678ULL, path_.c_str()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_FORMAT);
    EXPECT_EQ(Read(), img);
    EXPECT_EQ(CountLogs("No checksum byte before the SAS address at 0 in " + path_ + ".\n"), 1) << Dump();
}

TEST_F(FwImageTest, AddrMissingPathSilent) {
    EXPECT_EQ(VEXOFirmwareFileLsiSasAddrModify(kDefaultAddr, 1, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_TRUE(Caught().empty()) << Dump();
}

TEST_F(FwImageTest, AddrFileMissing) {
    const std::string missing = (dir_ / "absent.bin").string();
    EXPECT_EQ(VEXOFirmwareFileLsiSasAddrModify(kDefaultAddr, 1, missing.c_str()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(CountLogs("Failed to open file " + missing + ".\n"), 1) << Dump();
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(FwImageTest, AddrEmptyFileSilent) {
    Write({});
    EXPECT_EQ(VEXOFirmwareFileLsiSasAddrModify(kDefaultAddr, 1, path_.c_str()), -1);
    EXPECT_TRUE(Caught().empty()) << Dump();
    EXPECT_TRUE(Read().empty());
}

// ---- Serial number -------------------------------------------------------------------------

// Expects the serial at `at` replaced, its checksum adjusted and nothing else changed.
void ExpectSnEdit(const Bytes& before, const Bytes& after, std::string_view newSn, std::size_t at) {
    Bytes expected = before;
    Place(expected, at, SnBytes(newSn));
    expected[at - 11] = ExpectedChecksum(before[at - 11], SnBytes(kDefaultSn), SnBytes(newSn));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after, expected);
    EXPECT_EQ(Invariant(after, at - 11, at, 13), Invariant(before, at - 11, at, 13));
}

TEST_F(FwImageTest, SnReplacedWithChecksum) {
    Bytes img = Filler(4096, 21);
    Place(img, 300, SnBytes(kDefaultSn));
    img[289] = 0x80;
    Write(img);
    ASSERT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", "Q9X4411000217", path_.c_str()), 0);
    const Bytes after = Read();
    // Sums: "Q9X4411000217" 0x2d6, "P7N0123765489" 0x2e2; 0x80 - 0x0c = 0x74.
    EXPECT_EQ(after[289], 0x74);
    ExpectSnEdit(img, after, "Q9X4411000217", 300);
    EXPECT_TRUE(Caught().empty()) << Dump();
}

TEST_F(FwImageTest, SnEndingAtRegionEdgeFound) {
    Bytes img = Filler(4096, 22);
    Place(img, 1011, SnBytes(kDefaultSn));  // bytes 1011..1023
    Write(img);
    ASSERT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", "A1B2C3D4E5F6G", path_.c_str()), 0);
    ExpectSnEdit(img, Read(), "A1B2C3D4E5F6G", 1011);
}

TEST_F(FwImageTest, SnCrossingRegionEdgeNotFound) {
    Bytes img = Filler(4096, 23);
    Place(img, 1012, SnBytes(kDefaultSn));  // would end at byte 1024
    Place(img, 1500, SnBytes(kDefaultSn));
    Write(img);
    EXPECT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", "A1B2C3D4E5F6G", path_.c_str()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_KEY_NOT_FOUND);
    EXPECT_EQ(Read(), img);
    EXPECT_EQ(CountLogs("Can't find default SN in " + path_ + ".\n"), 1) << Dump();
}

TEST_F(FwImageTest, SnTwiceOnlyFirstChanged) {
    Bytes img = Filler(4096, 24);
    Place(img, 40, SnBytes(kDefaultSn));
    Place(img, 700, SnBytes(kDefaultSn));
    Write(img);
    ASSERT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", "ZZZZZZZZZZZZZ", path_.c_str()), 0);
    ExpectSnEdit(img, Read(), "ZZZZZZZZZZZZZ", 40);
}

TEST_F(FwImageTest, SnBeforeChecksumRoomRefusedUnchanged) {
    // The checksum byte of a serial at offset 5 would lie before the start of the file.
    Bytes img = Filler(4096, 25);
    Place(img, 5, SnBytes(kDefaultSn));
    Write(img);
    EXPECT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", "A1B2C3D4E5F6G", path_.c_str()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_FORMAT);
    EXPECT_EQ(Read(), img);
    EXPECT_EQ(CountLogs("lseek checksum position fail"), 1) << Dump();
}

TEST_F(FwImageTest, SnAtOffsetElevenUsesFirstByte) {
    Bytes img = Filler(64, 26);
    Place(img, 11, SnBytes(kDefaultSn));
    Write(img);
    ASSERT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", "A1B2C3D4E5F6G", path_.c_str()), 0);
    ExpectSnEdit(img, Read(), "A1B2C3D4E5F6G", 11);
}

TEST_F(FwImageTest, SnWrongLengthFileNotOpened) {
    const std::string missing = (dir_ / "absent.bin").string();
    EXPECT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", "A1B2C3D4E5F6", missing.c_str()), -1);
    EXPECT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", "A1B2C3D4E5F6G7", missing.c_str()), -1);
    EXPECT_EQ(VEXOFirmwareFileLsiSnModify("P7N012376548", "A1B2C3D4E5F6G", missing.c_str()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(CountLogs("Incorrect SN length"), 3) << Dump();
    EXPECT_EQ(Caught().size(), 3u) << Dump();  // no open failure: the file was not tried

    Bytes img = Filler(4096, 27);
    Place(img, 300, SnBytes(kDefaultSn));
    Write(img);
    EXPECT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", "A1B2C3D4E5F6", path_.c_str()), -1);
    EXPECT_EQ(Read(), img);
}

TEST_F(FwImageTest, SnMissingArgument) {
    Bytes img = Filler(128, 28);
    Write(img);
    EXPECT_EQ(VEXOFirmwareFileLsiSnModify(nullptr, "A1B2C3D4E5F6G", path_.c_str()), -1);
    EXPECT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", nullptr, path_.c_str()), -1);
    EXPECT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", "A1B2C3D4E5F6G", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(CountLogs("Bad Parameter"), 3) << Dump();
}

TEST_F(FwImageTest, SnInFileShorterThanRegion) {
    Bytes img = Filler(200, 29);
    Place(img, 187, SnBytes(kDefaultSn));  // the file's last 13 bytes
    Write(img);
    ASSERT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", "A1B2C3D4E5F6G", path_.c_str()), 0);
    ExpectSnEdit(img, Read(), "A1B2C3D4E5F6G", 187);
}

TEST_F(FwImageTest, SnCutByEndOfFileNotFound) {
    Bytes img = Filler(199, 30);
    Place(img, 187, SnBytes(kDefaultSn.substr(0, 12)));
    Write(img);
    EXPECT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", "A1B2C3D4E5F6G", path_.c_str()), -1);
    EXPECT_EQ(Read(), img);
}

TEST_F(FwImageTest, SnTemplateWithoutDefaultRefusedUnchanged) {
    Bytes img = Filler(4096, 31);
    Place(img, 300, SnBytes("Q9X4411000217"));
    Place(img, 600, SnBytes(kDefaultSn.substr(0, 12)));  // all but the last character
    Write(img);
    EXPECT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", "A1B2C3D4E5F6G", path_.c_str()), -1);
    EXPECT_EQ(Read(), img);
    EXPECT_EQ(CountLogs("Can't find default SN in " + path_ + ".\n"), 1) << Dump();
}

TEST_F(FwImageTest, SnFileMissing) {
    const std::string missing = (dir_ / "absent.bin").string();
    EXPECT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", "A1B2C3D4E5F6G", missing.c_str()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(CountLogs("Failed to open file " + missing + ".\n"), 1) << Dump();
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(FwImageTest, SnChecksumWrapsAround) {
    Bytes img = Filler(4096, 32);
    Place(img, 400, SnBytes(kDefaultSn));
    img[389] = 0x05;
    Write(img);
    // "0000000000000" sums to 0x270 against 0x2e2: delta -0x72, 0x05 - 0x72 -> 0x93.
    ASSERT_EQ(VEXOFirmwareFileLsiSnModify("P7N0123765489", "0000000000000", path_.c_str()), 0);
    const Bytes after = Read();
    EXPECT_EQ(after[389], 0x93);
    ExpectSnEdit(img, after, "0000000000000", 400);
}

// ---- Both edits, as a unit's copy receives them ---------------------------------------------

TEST_F(FwImageTest, AddressThenSerial) {
    Bytes img = Filler(8192, 41);
    Place(img, 248, kDefaultAddrBytes);
    Place(img, 600, SnBytes(kDefaultSn));
    Write(img);
    const uint64_t newAddr = 0x5000c50012345678ULL;
    ASSERT_EQ(VEXOFirmwareFileLsiSasAddrModify(LSI_DEFAULT_SAS_ADDRESS, newAddr, path_.c_str()), 0);
    ASSERT_EQ(VEXOFirmwareFileLsiSnModify(LSI_DEFAULT_SN, "Q9X4411000217", path_.c_str()), 0);
    Bytes expected = img;
    Place(expected, 248, AddrBytes(newAddr));
    expected[241] = ExpectedChecksum(img[241], kDefaultAddrBytes, AddrBytes(newAddr));
    Place(expected, 600, SnBytes("Q9X4411000217"));
    expected[589] = ExpectedChecksum(img[589], SnBytes(kDefaultSn), SnBytes("Q9X4411000217"));
    EXPECT_EQ(Read(), expected);
    // A second run finds no default left and changes nothing.
    EXPECT_EQ(VEXOFirmwareFileLsiSasAddrModify(LSI_DEFAULT_SAS_ADDRESS, newAddr, path_.c_str()), -1);
    EXPECT_EQ(VEXOFirmwareFileLsiSnModify(LSI_DEFAULT_SN, "Q9X4411000217", path_.c_str()), -1);
    EXPECT_EQ(Read(), expected);
}

}  // namespace
