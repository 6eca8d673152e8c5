// The certificate vault: key derivation against fixed vectors, and the vault operations on the
// boot partition of the appliance.
#include <cpuid.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/boot_lock.h"
#include "hardware/vault.h"
#include "hw_test_support.h"
#include "testbed/appliance.h"

namespace {
// A namespace of its own: the test files of a program compile as one unit.
namespace vault_test {

namespace vault = vexo::hw::vault;

// Body step that must hold; otherwise the body ends with the step's number.
#define STEP(n, cond)            \
    do {                         \
        if (!(cond)) return (n); \
    } while (0)

// Writes two lower-case digits per byte, high half first, so 0x2d becomes "2d". The expected
// vectors are compared as text, so the digit case and order must stay as they are.
std::string Hex(const unsigned char* p, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

template <size_t N>
std::string Hex(const std::array<unsigned char, N>& a) {
    return Hex(a.data(), N);
}

// The reverse of Hex. The loop needs a full pair, so an odd last digit is dropped ("abc" gives the
// one byte 0xab) and empty input gives an empty vector. std::stoi throws on a pair that does not
// start with a hex digit.
std::vector<unsigned char> Bytes(std::string_view hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// ---- derivation against vectors computed independently (Python's hashlib.blake2b) ------------

constexpr std::string_view kSerial = "TESTSERIAL0001";
// Three addresses of 12 digits each, joined without separators: 18 bytes once Bytes has converted
// them.
constexpr std::string_view kMacs = "001132aabbcc001132aabbcd0c1234567890";
constexpr uint32_t kSignature = 0x000906EA;
constexpr std::string_view kBrand = "Intel(R) Xeon(R) E-2236 CPU @ 3.40GHz";
constexpr std::string_view kCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 3400.000\nmodel name\t: Test CPU\n"
    "bogomips\t: 6799.99\nflags\t\t: fpu vme\n\nprocessor\t: 1\ncpu MHz\t\t: 800.000\n"
    "bogomips\t: 6799.99\n";

// 32 digits, that is 16 bytes, for each of the four prints. The keys below have 64 digits (32
// bytes) and the nonce has 48 (24 bytes).
constexpr std::string_view kSerialPrint = "2d3385aef1083868dc2b0e671b4fa960";
constexpr std::string_view kNetworkPrint = "ebc702b0532af0ca534d93c2c5e33a27";
constexpr std::string_view kProcessorPrint = "aca3ee2892b70aa34c4b59710bb92301";
constexpr std::string_view kCpuinfoPrint = "2c0e9768de73eef79b96df930f194b69";
constexpr std::string_view kKey =
    "ee84ffba3ce935371a708bfc0eb2343a9ac3cf4f8ea3d32a22a7a97da18b7490";
constexpr std::string_view kLegacyKey =
    "59a54f6e093f6d956bee0a66c831739e5b5f5dcac7f3774d181188c22c814ff6";
constexpr std::string_view kNonce = "cb300e83f791ef00c583a7cde8a7c8606acc05520a3c33bb";
// The same serial as kSerialPrint and kNonce, at 64 bytes of output. The three values share no
// prefix because BLAKE2b mixes the output length into its starting state, so a shorter print
// cannot be had by cutting a longer one.
constexpr std::string_view kSerialPrint64 =
    "862bcc03df64f7521d80e601b4bd489408e57e7327b3b9cabb94a098d92a7bd766fcf0397e63d592f099e3b2d6a648"
    "7339c56230649ddc3fda50bb65028df700";

// A view and not a copy: the characters behind it must outlive the span. The terminating zero of a
// literal is not part of it.
std::span<const unsigned char> AsBytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(VaultKeys, MatchIndependentVectors) {
    using Print = std::array<unsigned char, vault::kFingerprintBytes>;
    Print serial{}, network{}, processor{}, cpuinfo{};
    const std::vector<unsigned char> macs = Bytes(kMacs);
    std::array<char, vault::kBrandBytes> brand{};
    // The 37 characters are copied without a terminator and the rest of the array stays zero from
    // its initialiser. The print covers this padded form, so an uninitialised tail would change
    // the result.
    std::memcpy(brand.data(), kBrand.data(), kBrand.size());

    ASSERT_TRUE(vault::Fingerprint(AsBytes(kSerial), serial));
    ASSERT_TRUE(vault::Fingerprint(macs, network));
    ASSERT_TRUE(vault::ProcessorFingerprint(kSignature, brand, processor));
    ASSERT_TRUE(vault::CpuinfoFingerprint(kCpuinfo, cpuinfo));
    EXPECT_EQ(Hex(serial), kSerialPrint);
    EXPECT_EQ(Hex(network), kNetworkPrint);
    EXPECT_EQ(Hex(processor), kProcessorPrint);
    EXPECT_EQ(Hex(cpuinfo), kCpuinfoPrint);

    std::array<unsigned char, vault::kKeyBytes> key{}, legacy{};
    // The two keys differ in the third print alone: the current key takes the processor's
    // signature and brand, the legacy key the text of cpuinfo. Serial and network prints are
    // shared.
    ASSERT_TRUE(vault::KeyFromFingerprints(serial, network, processor, key));
    ASSERT_TRUE(vault::KeyFromFingerprints(serial, network, cpuinfo, legacy));
    EXPECT_EQ(Hex(key), kKey);
    EXPECT_EQ(Hex(legacy), kLegacyKey);

    std::array<unsigned char, vault::kNonceBytes> nonce{};
    // The nonce is the serial's print again, asked for at nonce length, so it is fixed for a given
    // serial.
    ASSERT_TRUE(vault::Fingerprint(AsBytes(kSerial), nonce));
    EXPECT_EQ(Hex(nonce), kNonce);

    // Output lengths: 16 to 64 bytes only.
    std::array<unsigned char, 65> big{};
    // The 65-byte buffer serves both ends of the range: its first 64 bytes are the longest
    // accepted output, the whole of it is one too many and its first 15 are one too few.
    ASSERT_TRUE(vault::Fingerprint(AsBytes(kSerial), std::span(big).first(64)));
    EXPECT_EQ(Hex(big.data(), 64), kSerialPrint64);
    EXPECT_FALSE(vault::Fingerprint(AsBytes(kSerial), std::span(big).first(15)));
    EXPECT_FALSE(vault::Fingerprint(AsBytes(kSerial), std::span(big)));
    // The limits must hold for the processor and cpuinfo prints as well, each tried at one end of
    // the range.
    EXPECT_FALSE(vault::ProcessorFingerprint(kSignature, brand, std::span(big).first(15)));
    EXPECT_FALSE(vault::CpuinfoFingerprint(kCpuinfo, std::span(big)));
}

// ---- the vault on the appliance --------------------------------------------------------------

constexpr const char* kMacFile = "001132aabbcc\n001132aabbcd\n";

testbed::Options VaultAppliance() {
    testbed::Options o;
    o.kernelFiles["vexo_serial"] = "TB0000001\n";
    // The count has to agree with the two lines of kMacFile; a test further down changes one
    // without the other and expects the key derivation or the load to fail. Kernel files not named
    // here keep the defaults of testbed::Options.
    o.kernelFiles["vexo_internal_netif_num"] = "2\n";
    o.kernelFiles["vexo_mac_addresses"] = kMacFile;
    return o;
}

using Record = std::array<unsigned char, VEXO_VAULT_RECORD_SIZE>;

// Byte i is i * 7 + seed modulo 256: with seed 3 the record starts 3, 10, 17, and byte 37 wraps
// from 262 to 6. Two different seeds differ in every byte, so a mix of two records cannot pass for
// either.
Record Pattern(unsigned char seed) {
    Record r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<unsigned char>(i * 7 + seed);
    return r;
}

// The inode is compared along with the bytes, so replacing the vault by a new file with equal
// content still counts as a change. The mode includes the file type.
struct FileState {
    std::string bytes;
    ino_t ino = 0;
    mode_t mode = 0;
    bool operator==(const FileState&) const = default;
};

FileState VaultState() {
    FileState s;
    struct stat st {};
    // lstat reports on the name itself and does not follow a symbolic link. A missing vault gives
    // the default state, with inode 0.
    if (::lstat(VEXO_VAULT_PATH, &st) != 0) return s;
    s.ino = st.st_ino;
    s.mode = st.st_mode;
    // Only a regular file is read: opening a FIFO that has no writer would block. Other types are
    // compared by inode and mode.
    if (S_ISREG(st.st_mode)) s.bytes = testbed::ReadWholeFile(VEXO_VAULT_PATH);
    return s;
}

// Names in the boot partition's root other than the vault and lost+found.
int StrayFiles() {
    int n = 0;
    // A folder that cannot be opened counts as 0 strays, so the result means something only while
    // the boot partition is mounted there.
    if (DIR* d = ::opendir(VEXO_BOOT_MOUNT_POINT)) {
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name != "." && name != ".." && name != "lost+found" && name != "Sone.9") ++n;
        }
        ::closedir(d);
    }
    return n;
}

// Body: the boot partition's vault opens with the current key into REC.
int OpensAs(const Record& rec) {
    // The step number becomes the exit status of the body, which tells the test outside which call
    // failed; 0 means that all steps held.
    Record back{};
    STEP(1, VEXOVaultOpen() == 1);
    STEP(2, VEXOVaultLoad(back.data(), back.size()) == 1 && back == rec);
    STEP(3, VEXOVaultClose() == 1);
    return 0;
}

// Priority of the caught "vault:<line> <text>" line, -1 when there is none.
int VaultLogPriority(testbed::Appliance& a, std::string_view text) {
    for (const testbed::LogLine& l : a.Logs()) {
        std::string_view t = l.text;
        // The length test keeps prefix and text from overlapping, so the subtraction on the next
        // line cannot wrap below zero.
        if (!t.starts_with("vault:") || !t.ends_with(text) || t.size() <= 6 + text.size()) continue;
        // What is left between prefix and text must be digits and one space. For "vault:123 fail
        // to decrypt vault", 31 characters with a text of 21, that is 31 - 6 - 21 = 4 characters,
        // "123 ". The source line number can therefore change without breaking the tests.
        std::string_view num = t.substr(6, t.size() - 6 - text.size());
        if (num.size() < 2 || num.back() != ' ') continue;
        num.remove_suffix(1);
        if (num.find_first_not_of("0123456789") == std::string_view::npos) return l.priority;
    }
    return -1;
}

TEST(Vault, RoundTripWithTheCurrentKey) {
    TESTBED_REQUIRE();
    testbed::Appliance a(VaultAppliance());
    // The body runs in a child process, so it reports by exit status; a gtest failure recorded
    // there would be lost to the test. Log checks follow outside, once the body has ended.
    testbed::RunResult r = a.RunBody([] {
        STEP(1, VEXOVaultOpen() == 1);
        STEP(2, VEXOVaultExists() == 0);
        // 1 here stands for a vault that the current key opens. A missing vault gives 0, and so
        // does one sealed with the legacy key.
        STEP(3, VEXOVaultIsNew() == 0);
        const Record rec = Pattern(3);
        STEP(4, VEXOVaultFlush(rec.data(), rec.size()) == 1);
        STEP(5, VEXOVaultExists() == 1);
        struct stat st {};
        STEP(6, ::lstat(VEXO_VAULT_PATH, &st) == 0 && S_ISREG(st.st_mode));
        // 512 bytes are the 496 of the record plus the 16-byte tag of the secretbox. The mask
        // 07777 drops the file type and keeps the special bits, so 0400 has to match exactly.
        STEP(7, st.st_size == 512 && (st.st_mode & 07777) == 0400);
        // Flushing must not leave a temporary name behind.
        STEP(8, StrayFiles() == 0);
        STEP(9, VEXOVaultIsNew() == 1);
        Record back{};
        STEP(10, VEXOVaultLoad(back.data(), back.size()) == 1 && back == rec);
        Record legacy{};
        // A failed load hands out nothing: the record keeps its zeros. This call also causes the
        // decryption error that is looked up in the log afterwards.
        STEP(11, VEXOVaultLoadLegacy(legacy.data(), legacy.size()) == 0 && legacy == Record{});

        // The file opens with the key built here from the identity inputs themselves: serial
        // "TB0000001", the two addresses, this processor's signature and brand string.
        using Print = std::array<unsigned char, vault::kFingerprintBytes>;
        Print fs{}, fn{}, fp{};
        std::array<unsigned char, vault::kKeyBytes> key{};
        std::array<unsigned char, vault::kNonceBytes> nonce{};
        // The same digits as kMacFile with the line ends taken out: the print is over the 12 raw
        // address bytes and not over the text of the kernel file.
        const std::vector<unsigned char> macs = Bytes("001132aabbcc001132aabbcd");
        unsigned regs[4] = {};
        __get_cpuid(1, &regs[0], &regs[1], &regs[2], &regs[3]);
        // Leaf 1 returns the processor signature in EAX. It has to be saved now because the brand
        // loop below reuses the registers.
        const uint32_t signature = regs[0];
        std::array<char, vault::kBrandBytes> brand{};
        for (unsigned leaf = 0; leaf < 3; ++leaf) {
            __get_cpuid(0x80000002u + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
            // Each of the three leaves returns 16 characters in the order EAX, EBX, ECX, EDX,
            // which is the order of regs. Leaf 2 of the loop fills bytes 32 to 47, the end of the
            // 48-character brand string.
            std::memcpy(brand.data() + 16 * leaf, regs, 16);
        }
        STEP(12, vault::Fingerprint(AsBytes("TB0000001"), fs) && vault::Fingerprint(macs, fn) &&
                     vault::ProcessorFingerprint(signature, brand, fp) &&
                     vault::KeyFromFingerprints(fs, fn, fp, key) &&
                     vault::Fingerprint(AsBytes("TB0000001"), nonce));
        const std::string sealed = testbed::ReadWholeFile(VEXO_VAULT_PATH);
        Record opened{};
        // The size is checked first because the open writes size - 16 bytes, and 512 - 16 = 496
        // just fits the record. It returns 0 only when the tag verifies, which proves both key and
        // nonce.
        STEP(13, sealed.size() == 512 &&
                     crypto_secretbox_open_easy(
                         opened.data(), reinterpret_cast<const unsigned char*>(sealed.data()),
                         sealed.size(), nonce.data(), key.data()) == 0 &&
                     opened == rec);
        // The key is known only in the child, so it goes out through a file for the log search
        // that follows the run.
        STEP(14, testbed::WriteWholeFile("/tmp/secrets", Hex(key) + "\n" + Hex(nonce) + "\n"));
        // A second flush replaces the vault in the same way.
        const Record rec2 = Pattern(90);
        STEP(15, VEXOVaultFlush(rec2.data(), rec2.size()) == 1);
        STEP(16, VEXOVaultLoad(back.data(), back.size()) == 1 && back == rec2);
        STEP(17, ::lstat(VEXO_VAULT_PATH, &st) == 0 && st.st_size == 512 &&
                     (st.st_mode & 07777) == 0400 && StrayFiles() == 0);
        STEP(18, VEXOVaultClose() == 1);
        // After closing, the answer is 0 even though the vault was still there one step earlier.
        STEP(19, VEXOVaultExists() == 0);
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    // The vault was not there before the first flush; the legacy key does not open it.
    EXPECT_EQ(VaultLogPriority(a, "unable to load the Vault (open), No such file or directory"),
              LOG_CRIT);
    EXPECT_EQ(VaultLogPriority(a, "fail to decrypt vault"), LOG_ERR);
    // Neither the key nor the nonce reaches the log.
    const std::string secrets = a.ReadFile("/tmp/secrets");
    // The file holds 64 key digits, a line end and 48 nonce digits, so the nonce starts at 65. The
    // search below covers the lower-case hex form that Hex writes.
    const std::string key = secrets.substr(0, 64), nonce = secrets.substr(65, 48);
    ASSERT_EQ(key.size(), 64u);
    for (const testbed::LogLine& l : a.Logs()) {
        EXPECT_EQ(l.text.find(key), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find(nonce), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("TB0000001"), std::string::npos) << l.text;
    }
}

TEST(Vault, LegacySealedVaultIsNotNewAndLoadsWithTheLegacyKey) {
    TESTBED_REQUIRE();
    testbed::Appliance a(VaultAppliance());
    testbed::RunResult r = a.RunBody([] {
        STEP(1, VEXOVaultOpen() == 1);
        // A vault as the older derivation sealed it.
        const Record rec = Pattern(11);
        std::array<unsigned char, vault::kKeyBytes> key{};
        std::array<unsigned char, vault::kNonceBytes> nonce{};
        // Derived inside the body, where the appliance's kernel files are in place. DeriveNonce
        // takes no key kind: both kinds of vault use the same nonce.
        STEP(2, vault::DeriveKey(vault::KeyKind::kLegacy, key) && vault::DeriveNonce(nonce));
        std::array<unsigned char, VEXO_VAULT_FILE_SIZE> sealed{};
        STEP(3, crypto_secretbox_easy(sealed.data(), rec.data(), rec.size(), nonce.data(),
                                      key.data()) == 0);
        STEP(4,
             testbed::WriteWholeFile(
                 VEXO_VAULT_PATH, {reinterpret_cast<const char*>(sealed.data()), sealed.size()}));
        STEP(5, ::chmod(VEXO_VAULT_PATH, 0400) == 0);
        // Taken after the chmod, since the mode is part of the state; earlier, the comparison
        // after the failed load would not hold.
        const FileState before = VaultState();

        STEP(6, VEXOVaultIsNew() == 0);
        Record back{};
        // The record must still be zero here, so that its content after the next load can only
        // have come from the legacy key.
        STEP(7, VEXOVaultLoad(back.data(), back.size()) == 0 && back == Record{});
        STEP(8, VaultState() == before);
        STEP(9, VEXOVaultLoadLegacy(back.data(), back.size()) == 1 && back == rec);

        // Re-sealed with the current key, as the update hook does.
        STEP(10, VEXOVaultFlush(back.data(), back.size()) == 1);
        STEP(11, VEXOVaultIsNew() == 1);
        Record again{};
        STEP(12, VEXOVaultLoad(again.data(), again.size()) == 1 && again == rec);
        // The flush replaced the file, so the legacy key no longer opens it: a vault is sealed
        // with one of the two keys, not with both.
        STEP(13, VEXOVaultLoadLegacy(again.data(), again.size()) == 0);
        STEP(14, VEXOVaultClose() == 1);
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(VaultLogPriority(a, "fail to decrypt vault"), LOG_ERR);
}

TEST(Vault, FilesOtherThan512RegularBytesAreRefused) {
    TESTBED_REQUIRE();
    struct Row {
        const char* name;
        int size;  // bytes of a regular file; -1: a directory, -2: a FIFO
        const char* log;
    };
    const Row rows[] = {
        {"511 bytes", 511, "invalid Vault: st_size"}, {"513 bytes", 513, "invalid Vault: st_size"},
        {"empty", 0, "invalid Vault: st_size"},       {"directory", -1, "invalid Vault: !S_ISREG"},
        {"fifo", -2, "invalid Vault: !S_ISREG"},
    };
    testbed::Appliance a(VaultAppliance());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows share one appliance and several expect the same message, so a line left from an
        // earlier row could satisfy a later one.
        a.ClearLogs();
        testbed::RunResult r = a.RunBody([&row] {
            STEP(1, VEXOVaultOpen() == 1);
            if (row.size >= 0) {
                STEP(2,
                     testbed::WriteWholeFile(VEXO_VAULT_PATH, std::string(size_t(row.size), 'v')));
            } else if (row.size == -1) {
                STEP(2, ::mkdir(VEXO_VAULT_PATH, 0700) == 0);
            } else {
                // A plain read-only open of a FIFO waits for a writer. A refusal that waited would
                // run into the 60-second limit of RunOptions and fail the row.
                STEP(2, ::mkfifo(VEXO_VAULT_PATH, 0600) == 0);
            }
            const FileState before = VaultState();
            // Filled with a pattern and not zeros, so that a refused load which cleared the buffer
            // would be noticed as well.
            Record back = Pattern(1);
            STEP(3, VEXOVaultIsNew() == 0);
            STEP(4, VEXOVaultLoad(back.data(), back.size()) == 0);
            STEP(5, VEXOVaultLoadLegacy(back.data(), back.size()) == 0);
            STEP(6, back == Pattern(1) && VaultState() == before);
            // The next row creates its own file under the same name, so this one has to go, and a
            // directory needs rmdir.
            if (row.size == -1)
                STEP(7, ::rmdir(VEXO_VAULT_PATH) == 0);
            else
                STEP(7, ::unlink(VEXO_VAULT_PATH) == 0);
            STEP(8, VEXOVaultClose() == 1);
            return 0;
        });
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        EXPECT_EQ(VaultLogPriority(a, row.log), LOG_CRIT);
        // The refusal has to come from the file's type or size, before any attempt to decrypt.
        EXPECT_EQ(VaultLogPriority(a, "fail to decrypt vault"), -1);
    }
}

TEST(Vault, WrongRecordSizeFailsWithoutTouchingTheFile) {
    TESTBED_REQUIRE();
    testbed::Appliance a(VaultAppliance());
    testbed::RunResult r = a.RunBody([] {
        STEP(1, VEXOVaultOpen() == 1);
        const Record rec = Pattern(5);
        STEP(2, VEXOVaultFlush(rec.data(), rec.size()) == 1);
        const FileState before = VaultState();
        // Larger than the largest size tried, so that a write past the stated size stays inside
        // the buffer and shows up in the 0xEE check.
        std::array<unsigned char, 600> buf{};
        int step = 10;
        // One byte to either side of the 496-byte record, nothing at all, and the size of the
        // sealed file. Each size has its own ten step numbers: exit status 32 means that the load
        // (+2) accepted size 497 (30).
        for (size_t size : {size_t{0}, size_t{495}, size_t{497}, size_t{512}}) {
            buf.fill(0xEE);
            STEP(step + 1, VEXOVaultFlush(buf.data(), size) == 0);
            STEP(step + 2, VEXOVaultLoad(buf.data(), size) == 0);
            STEP(step + 3, VEXOVaultLoadLegacy(buf.data(), size) == 0);
            for (unsigned char c : buf) STEP(step + 4, c == 0xEE);
            STEP(step + 5, VaultState() == before);
            step += 10;
        }
        // The right size with a null pointer has to fail in the same way and leave the file alone.
        STEP(3, VEXOVaultFlush(nullptr, VEXO_VAULT_RECORD_SIZE) == 0);
        STEP(4, VEXOVaultLoad(nullptr, VEXO_VAULT_RECORD_SIZE) == 0);
        STEP(5, VaultState() == before);
        Record back{};
        STEP(6, VEXOVaultLoad(back.data(), back.size()) == 1 && back == rec);
        STEP(7, VEXOVaultClose() == 1);
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
}

TEST(Vault, ChangedIdentityMakesEveryLoadFailAndLeavesTheFile) {
    TESTBED_REQUIRE();
    struct Row {
        const char* name;
        const char* file;  // under /proc/sys/kernel/
        const char* content;
    };
    // By these rows the order of the addresses matters and the count has to fit the list, while
    // the letter case does not matter, because the addresses enter the print as bytes.
    const Row rows[] = {
        {"other serial", "vexo_serial", "TB0000002\n"},
        {"serial missing", "vexo_serial", ""},
        {"other address", "vexo_mac_addresses", "001132aabbcc\n001132aabbce\n"},
        {"addresses swapped", "vexo_mac_addresses", "001132aabbcd\n001132aabbcc\n"},
        {"one address fewer", "vexo_internal_netif_num", "1\n"},
        {"count above the list", "vexo_internal_netif_num", "3\n"},
        {"count zero", "vexo_internal_netif_num", "0\n"},
        {"malformed line", "vexo_mac_addresses", "001132aabbcc\n001132aabbc\n"},
        {"upper case is the same address", "vexo_mac_addresses", "001132AABBCC\n001132AABBCD\n"},
    };
    testbed::Appliance a(VaultAppliance());
    // Sealed once under the unit's own identity. The boot image lives as long as the appliance, so
    // each later body finds this same vault.
    testbed::RunResult seal = a.RunBody([] {
        const Record rec = Pattern(21);
        STEP(1, VEXOVaultOpen() == 1);
        STEP(2, VEXOVaultFlush(rec.data(), rec.size()) == 1);
        STEP(3, VEXOVaultClose() == 1);
        return 0;
    });
    ASSERT_EQ(seal.exitCode(), 0) << seal.err;

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = std::string("/proc/sys/kernel/") + row.file;
        const std::string saved = a.ReadFile(path);
        a.WriteFile(path, row.content);
        // The expectation hangs on the row's name: renaming the upper-case row would turn its
        // result round.
        const bool same = std::string_view(row.name).starts_with("upper case");
        testbed::RunResult r = a.RunBody([same] {
            STEP(1, VEXOVaultOpen() == 1);
            const FileState before = VaultState();
            STEP(2, before.bytes.size() == 512);
            Record back{};
            STEP(3, VEXOVaultIsNew() == (same ? 1 : 0));
            STEP(4, VEXOVaultLoad(back.data(), back.size()) == (same ? 1 : 0));
            // 0 in every row, the upper-case one included, because the vault was sealed with the
            // current key.
            STEP(5, VEXOVaultLoadLegacy(back.data(), back.size()) == 0);
            STEP(6, back == (same ? Pattern(21) : Record{}));
            STEP(7, VaultState() == before);
            STEP(8, VEXOVaultClose() == 1);
            return 0;
        });
        // A failed expectation does not leave the loop, so the kernel file is put back and the
        // next row starts from the unit's own identity.
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        a.WriteFile(path, saved);
    }
    // Back to the unit's own identity, the vault opens again.
    testbed::RunResult back = a.RunBody([] { return OpensAs(Pattern(21)); });
    EXPECT_EQ(back.exitCode(), 0) << back.err;
    // The log is not cleared between rows, so it is enough that one of them fails while the key is
    // being built; others get a key that does not fit.
    EXPECT_TRUE(hwtest::HasLogAroundLine(a, "vault:", " fail to get key"));
    EXPECT_TRUE(hwtest::HasLogAroundLine(a, "vault:", " fail to get legacy key"));
}

TEST(Vault, FailedFlushLeavesTheOldVault) {
    TESTBED_REQUIRE();
    struct Row {
        const char* name;
        bool fill;  // fill the boot partition, else make it read-only
        const char* log;
    };
    const Row rows[] = {
        {"boot partition full", true, "unable to flush the Vault (write), No space left on device"},
        {"temporary file cannot be created", false,
         "unable to flush the Vault (open), Read-only file system"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testbed::Options o = VaultAppliance();
        // 2 MiB in place of the default 16 MiB, so there is less to fill. Each row has an
        // appliance of its own, as one leaves its partition read-only.
        o.bootImageBytes = 2u << 20;
        testbed::Appliance a(o);
        testbed::RunResult r = a.RunBody([&row] {
            STEP(1, VEXOVaultOpen() == 1);
            const Record rec = Pattern(33);
            STEP(2, VEXOVaultFlush(rec.data(), rec.size()) == 1);
            const FileState before = VaultState();
            if (row.fill) {
                int fd = ::open("/tmp/bootmnt/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                STEP(3, fd >= 0);
                std::vector<char> block(4096, 'f');
                // Whole blocks first, until a write fails or returns 0; the single bytes after
                // that use up whatever space is left.
                while (::write(fd, block.data(), block.size()) > 0) {
                }
                // Also the last partial block.
                while (::write(fd, block.data(), 1) > 0) {
                }
                ::fsync(fd);
                ::close(fd);
            } else {
                // A remount takes only the target and the flags; source, type and data may be
                // null.
                STEP(3, ::mount(nullptr, VEXO_BOOT_MOUNT_POINT, nullptr, MS_REMOUNT | MS_RDONLY,
                                nullptr) == 0);
            }
            const Record next = Pattern(44);
            STEP(4, VEXOVaultFlush(next.data(), next.size()) == 0);
            // The same inode as before shows that the old file was kept and not rewritten with its
            // old content.
            STEP(5, VaultState() == before);
            Record back{};
            STEP(6, VEXOVaultLoad(back.data(), back.size()) == 1 && back == rec);
            if (row.fill) {
                // A count of 1 also shows that the failed flush removed its own temporary file.
                STEP(7, StrayFiles() == 1);  // the filler only
                STEP(8, ::unlink("/tmp/bootmnt/filler") == 0);
                STEP(9, VEXOVaultFlush(next.data(), next.size()) == 1);
                STEP(10, VEXOVaultLoad(back.data(), back.size()) == 1 && back == next);
            }
            STEP(11, VEXOVaultClose() == 1);
            return 0;
        });
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        EXPECT_EQ(VaultLogPriority(a, row.log), LOG_CRIT);
    }
}

// A flush killed at any point leaves the old or the new vault, whole; the next flush clears what
// the killed one left behind.
TEST(Vault, KilledFlushLeavesAWholeVault) {
    TESTBED_REQUIRE();
    using namespace std::chrono_literals;
    testbed::Appliance a(VaultAppliance());
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // The marker of the previous round would end the wait below before the new process has
        // flushed anything.
        a.Remove("/tmp/flushing");
        testbed::Process p = a.StartBody([] {
            if (VEXOVaultOpen() != 1) return 1;
            for (unsigned i = 0;; ++i) {
                // Two alternating records let the check afterwards tell a whole vault from a mixed
                // one, whichever flush the kill interrupted.
                const Record rec = Pattern(i % 2 == 0 ? 1 : 2);
                if (VEXOVaultFlush(rec.data(), rec.size()) != 1) return 2;
                // Written after the first flush has succeeded, so there is a complete vault on the
                // partition by the time the kill comes.
                if (i == 0) (void)testbed::WriteWholeFile("/tmp/flushing", "");
            }
        });
        // Waits up to 500 * 10 ms = 5 s for the marker.
        for (int i = 0; i < 500 && !a.Exists("/tmp/flushing"); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(a.Exists("/tmp/flushing"));
        // Delays of 3, 10, 17, 24, 31 and 38 ms, so that the kill meets the flush loop at
        // different points.
        std::this_thread::sleep_for(std::chrono::milliseconds(7 * round + 3));
        p.Kill(9);
        testbed::RunResult killed = p.Wait(10s);
        // Makes sure that the kill ended the process: its own exits, 1 for the open and 2 for a
        // flush, would mean the round tested nothing.
        ASSERT_EQ(killed.signal(), 9) << killed.err;

        testbed::RunResult r = a.RunBody([] {
            STEP(1, VEXOVaultOpen() == 1);
            struct stat st {};
            STEP(2, ::lstat(VEXO_VAULT_PATH, &st) == 0 && S_ISREG(st.st_mode) &&
                        st.st_size == 512 && (st.st_mode & 07777) == 0400);
            Record back{};
            STEP(3, VEXOVaultLoad(back.data(), back.size()) == 1);
            STEP(4, back == Pattern(1) || back == Pattern(2));
            STEP(5, VEXOVaultFlush(back.data(), back.size()) == 1);
            // Checked after a flush, since a killed one may leave its temporary file until then.
            STEP(6, StrayFiles() == 0);
            STEP(7, VEXOVaultClose() == 1);
            return 0;
        });
        ASSERT_EQ(r.exitCode(), 0) << r.err;
    }
}

// The serial the key is built from, by the system settings and the cluster's state. Each row seals
// a vault under its settings; the vault must then open on a plain unit whose kernel serial is the
// expected one.
TEST(Vault, ClusterAwareSerial) {
    TESTBED_REQUIRE();
    struct Row {
        const char* name;
        const char* settings;  // "/etc.defaults/vexoinfo.conf"
        bool haRunning;
        const char* haConf;  // the cluster configuration, nullptr: none
        const char* expect;  // serial the key is built from, nullptr: the flush fails
    };
    // The long serial has 39 characters, and the expected one is its first 35: 26 letters and the
    // digits 0 to 8. In the first row the cluster has a serial too, but without the flag the
    // kernel's serial counts.
    const Row rows[] = {
        {"no flag", "support_xa=\"no\"\n", true, "serial=\"HA0000009\"\n", "TB0000001"},
        {"cluster serial", "support_xa=\"yes\"\n", true, "serial=\"HA0000009\"\n", "HA0000009"},
        {"cluster without serial", "support_xa=\"yes\"\n", true, "host0=\"a\"\n", "TB0000001"},
        {"cluster serial cut to 35", "support_xa=\"yes\"\n", true,
         "serial=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789XYZ\"\n",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345678"},
        {"no cluster", "support_xa=\"yes\"\n", false, nullptr, "TB0000001"},
        {"dual controller", "support_xa=\"yes\"\nsupport_dual_head=\"yes\"\n", false, nullptr,
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testbed::Appliance a(VaultAppliance());
        a.WriteFile("/etc.defaults/vexoinfo.conf", row.settings);
        a.WriteFile(row.haRunning ? "/tmp/.ha.running" : "/tmp/.ha.not.running", "");
        if (row.haConf) a.WriteFile("/usr/vexo/etc/packages/Twinora/ha.conf", row.haConf);
        const bool fails = row.expect == nullptr;
        testbed::RunResult r = a.RunBody([fails] {
            const Record rec = Pattern(55);
            STEP(1, VEXOVaultOpen() == 1);
            STEP(2, VEXOVaultFlush(rec.data(), rec.size()) == (fails ? 0 : 1));
            // When no key can be built, the flush must fail before a vault file appears.
            STEP(3, VEXOVaultExists() == (fails ? 0 : 1));
            STEP(4, VEXOVaultClose() == 1);
            return 0;
        });
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        if (fails) {
            EXPECT_TRUE(hwtest::HasLogAroundLine(a, "vault:", " fail to get key"));
            continue;
        }
        // With the flag off the kernel's serial is used, as the first row shows, even though the
        // cluster's files are still in place. Setting that serial to the expected one makes this
        // the plain unit.
        a.WriteFile("/etc.defaults/vexoinfo.conf", "support_xa=\"no\"\n");
        a.WriteFile("/proc/sys/kernel/vexo_serial", std::string(row.expect) + "\n");
        // The serial goes into both key and nonce, so the vault opens here only if it was sealed
        // under exactly the expected serial.
        testbed::RunResult check = a.RunBody([] { return OpensAs(Pattern(55)); });
        EXPECT_EQ(check.exitCode(), 0) << check.err;
    }
}

}  // namespace vault_test
}  // namespace
