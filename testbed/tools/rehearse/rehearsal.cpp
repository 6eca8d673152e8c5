// The rehearsal of a release on one profile: the appliance the profile describes, built in a
// throwaway root; the release folder copied into its update directory as it is; the four commands
// of the upgrade service run in order under one trap each (the SAS emulator answers the units and
// disks, sleeps return at once, a scenario's fault goes into the update run); then what a reboot
// would find, and the profile's expectations judged.
#include "rehearsal.h"

#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "../../../lib/hardware/tests/hw_test_support.h"
#include "hardware/boot_lock.h"
#include "hardware/cksum.h"
#include "hardware/vault.h"
#include "testbed/appliance.h"
#include "testbed/sample_appliance.h"
#include "testbed/sas.h"
#include "testbed/trap.h"

namespace rehearse {
namespace {

namespace fs = std::filesystem;
namespace sas = testbed::sas;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// These paths are as seen from inside the appliance. Code running on the host goes through
// HostPath or ReadFile to reach the same files.
constexpr const char* kUpdateDir = testbed::kSampleUpdateDir;
constexpr const char* kProgress = "/tmp/update.progress";
constexpr const char* kVerdict = "/tmp/customized_reason";
constexpr const char* kMessage = "/tmp/update.message";
constexpr const char* kSettings = "/etc.defaults/vexoinfo.conf";
constexpr const char* kVersion = "/etc.defaults/VERSION";
constexpr const char* kBootDevice = "/dev/vexoboot2";
constexpr const char* kBootMnt = "/tmp/bootmnt";
constexpr const char* kSeedDir = "/tmp/rehearse-seed";
constexpr const char* kInspectMnt = "/tmp/rehearse-boot";
constexpr const char* kInspectList = "/tmp/rehearse-boot.list";
constexpr const char* kStagedList = "/volume1/checksum.vexo";
constexpr const char* kInternalBoard = "VX-SAS3008-INT";
constexpr int kDefaultHost = 0;  // the chassis' HBA when no unit names one
// A disk in a unit gets this base plus its number as its address: disk 103 becomes
// 0x5000c500d0000067. Addresses stay distinct as long as the numbers do.
constexpr uint64_t kDiskBaseAddress = 0x5000c500d0000000ULL;
// One limit serves three places in RunStep: the run options, the watch loop and the final wait.
constexpr auto kStepTimeout = std::chrono::minutes(5);
constexpr auto kPollEvery = 20ms;
// The files of a boot set: the ones compared between the running system and the release.
constexpr const char* kSetFiles[] = {"zImage", "rd.gz", "grub_cksum.vexo"};

// Lines the updater logs at error priority on its passing path: they say nothing failed.
constexpr std::string_view kPassingPathErrorLines[] = {"Reelvane INFO access failed",
                                                       "CheckPackageSizeFullVolume, err=0"};
// Words of a message that says something failed (matched in lower case).
constexpr std::string_view kFailureWords[] = {"fail",   "error",  "err=",  "errno",
                                              "unable", "cannot", "can't", "bad "};

// The cluster package's layout on the active node.
constexpr const char* kHaRunning = "/tmp/.ha.running";
// Written for the active role alone, while kHaRunning is written for the active and the passive
// role.
constexpr const char* kHaActive = "/tmp/ha_role_active";
constexpr const char* kHaInfo = "/var/packages/Twinora/INFO";
constexpr const char* kHaTool = "/var/packages/Twinora/target/sbin/vexoha";
constexpr const char* kHaLocalTool = "/usr/local/bin/vexoha";
constexpr const char* kHaScript = "/var/packages/Twinora/target/sbin/handle_ais.sh";
constexpr const char* kRsync = "/usr/bin/rsync";
// The peer's disk information as the cluster package keeps it, and the copy the pre-update hooks
// take of it.
constexpr const char* kHaRemoteDiskInfo = "/tmp/ha/info_hd.remote";
// Rehearse compares this copy with kHaRemoteDiskInfo after the steps. Build makes the directory
// but not the file, so a copy found there came from a step.
constexpr const char* kHaRemoteDiskInfoCopy = "/var/lib/ha/info_hd.remote";

// Strips the end of the text only; leading blanks stay. The NUL is in the set so that a padded
// record compares equal to its plain text.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\0' ||
                          s.back() == '\r' || s.back() == '\t'))
        s.pop_back();
    return s;
}

// The value of KEY in a key-value text (one pair of quotes removed), "" when absent.
std::string KeyValue(std::string_view text, std::string_view key) {
    // The first line with the key wins. With buildnumber="42218" in the text, the key
    // "buildnumber" yields 42218.
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        // The key is trimmed at its end only, so "key = value" matches while an indented key does
        // not. Lines without '=' are passed over.
        if (eq == std::string::npos || Trim(line.substr(0, eq)) != key) continue;
        std::string v = Trim(line.substr(eq + 1));
        // The size test keeps a lone quote as it is: with one character, front and back are the
        // same quote, and size - 2 would wrap around.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

// Seconds on the steady clock, so a change of the system time during a rehearsal does not disturb
// the durations.
double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The testbed takes its programs and scratch space from the environment.
void UseEnvironment(const RehearseOptions& o) {
    // An empty option leaves the caller's environment as it was; a given one replaces the
    // variable. The change is process-wide and must come before an Appliance is constructed.
    if (!o.updaterBin.empty()) ::setenv("UPDATER_BIN", o.updaterBin.c_str(), 1);
    if (!o.standins.empty()) ::setenv("TESTBED_STANDINS", o.standins.c_str(), 1);
    if (!o.workDir.empty()) {
        // The throwing overload: a scratch directory that cannot be made ends the rehearsal here,
        // before anything is built.
        fs::create_directories(o.workDir);
        ::setenv("UPDATER_TEST_WORKDIR", o.workDir.c_str(), 1);
    }
}

// With the defaults of Running this gives "7.1-42218". Build puts the label into the kernel and
// ramdisk payloads and the boot configuration, which ties the old boot set to the running version.
std::string RunningLabel(const Running& r) {
    const std::string product = r.productversion.empty()
                                    ? std::to_string(r.major) + "." + std::to_string(r.minor)
                                    : r.productversion;
    return product + "-" + std::to_string(r.buildnumber);
}

// With REHEARSE_TIMING set, the phases of a rehearsal go to stderr with their times.
Clock::time_point gPhaseStart = Clock::now();
// The times are cumulative: each is counted from gPhaseStart, which Rehearse sets at its start,
// not from the phase before. The environment is asked once per process.
void Phase(const char* what) {
    static const bool timing = std::getenv("REHEARSE_TIMING") != nullptr;
    if (timing) std::fprintf(stderr, "%6.3f s %s\n", Since(gPhaseStart), what);
}

// ---- inside the appliance ----------------------------------------------------------------------

// Mounts DEV read-only at POINT; a file system still mounted writable by a killed run is seen
// through a read-only bind of a second mount of it.
bool MountReadOnly(const char* dev, const char* point) {
    ::mkdir(point, 0755);
    // The plain case: nobody else has the device mounted writable.
    if (::mount(dev, point, "ext2", MS_RDONLY, nullptr) == 0) return true;
    // EBUSY is what the kernel answers when the file system is already mounted with the other
    // read/write mode. A second writable mount shares that superblock and is accepted.
    if (errno != EBUSY || ::mount(dev, point, "ext2", 0, nullptr) != 0) return false;
    // MS_BIND together with MS_REMOUNT changes the flags of this mount point alone. Without it the
    // remount would try to turn the shared superblock read-only, under the mount that is still
    // writing.
    return ::mount(nullptr, point, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// MD5 (RFC 1321) of a file's content, as hex; "" when it cannot be read. Computed here rather
// than by a tool: the rehearsal's own work stays small beside the work it rehearses.
std::string Md5Hex(const std::string& path) {
    static constexpr std::array<uint32_t, 64> kK = [] {
        std::array<uint32_t, 64> k{};
        constexpr uint32_t kTable[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
            0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
            0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
            0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
            0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
            0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
            0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
            0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
            0xeb86d391};
        for (std::size_t i = 0; i < 64; ++i) k[i] = kTable[i];
        return k;
    }();
    static constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                       5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                       4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                       6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Taken before the padding goes in, because the trailer must hold the length of the content
    // itself.
    const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
    // The padding is one 0x80 byte, zeros up to 56 modulo 64, then the 8-byte length. A 3-byte
    // file fills one block (3 + 1 + 52 + 8 = 64); a 56-byte file needs two, since 57 is already
    // past 56 and the zeros run on to 120.
    data.push_back(static_cast<char>(0x80));
    while (data.size() % 64 != 56) data.push_back('\0');
    // The bit length goes in with its lowest byte first, as MD5 wants it.
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (std::size_t at = 0; at < data.size(); at += 64) {
        uint32_t m[16];
        // The sixteen words of a block are put together byte by byte, lowest first, so the result
        // does not depend on the host's byte order.
        for (int i = 0; i < 16; ++i) {
            m[i] = 0;
            for (int b = 0; b < 4; ++b)
                m[i] |= static_cast<uint32_t>(static_cast<unsigned char>(data[at + 4 * i + b]))
                        << (8 * b);
        }
        // The round works on copies; the chaining values in h are needed unchanged for the
        // additions after the 64 steps.
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (int i = 0; i < 64; ++i) {
            uint32_t f = 0;
            int g = 0;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            // Computed before the registers move on, since it needs the old a and the f made from
            // the old b, c and d.
            const uint32_t sum = a + f + kK[static_cast<std::size_t>(i)] + m[g];
            a = d;
            d = c;
            c = b;
            // At this point b still holds its old value, which c has just received. The shifts in
            // kShift run from 4 to 23, so neither shift reaches 0 or 32 bits, where the second one
            // would be undefined.
            b += (sum << kShift[i]) | (sum >> (32 - kShift[i]));
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
    // The digest bytes are printed lowest first within each word. An empty file gives
    // d41d8cd98f00b204e9800998ecf8427e, so "" remains free to mean "not readable".
    std::string hex;
    char two[3];
    for (const uint32_t word : h)
        for (int i = 0; i < 4; ++i) {
            std::snprintf(two, sizeof two, "%02x", (word >> (8 * i)) & 0xff);
            hex += two;
        }
    return hex;
}

// The md5 sums of FILES (absolute paths), by path; missing ones are left out.
std::map<std::string, std::string> Md5Sums(const std::vector<std::string>& files) {
    std::map<std::string, std::string> sums;
    // Callers tell a missing file from one with a sum by its absence from the map; InspectBoot
    // writes "-" for it.
    for (const std::string& f : files)
        if (std::string sum = Md5Hex(f); !sum.empty()) sums[f] = std::move(sum);
    return sums;
}

// The line the appliance's checksum tool prints for a file ("CRC SIZE NAME", the POSIX cksum
// CRC), computed here; "" when the file cannot be read.
std::string CksumToolLine(const std::string& dir, const std::string& name) {
    // One entry per leading byte, made on first use and kept. The register is shifted to the left,
    // highest bit first, unlike the reflected CRC-32 of zip files.
    static const std::array<uint32_t, 256> kTable = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    std::ifstream in(dir + "/" + name, std::ios::binary);
    if (!in) return "";
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The register starts at 0 and is complemented only at the end.
    uint32_t crc = 0;
    auto feed = [&crc](unsigned char byte) { crc = (crc << 8) ^ kTable[(crc >> 24) ^ byte]; };
    for (const char ch : data) feed(static_cast<unsigned char>(ch));
    // After the content come the bytes of its length, lowest first and without leading zeros: 300
    // bytes (0x012c) feed 0x2c, then 0x01. An empty file feeds nothing.
    for (uint64_t n = data.size(); n != 0; n >>= 8) feed(static_cast<unsigned char>(n & 0xff));
    // An empty file leaves the register at 0, so its line is "4294967295 0 NAME". The name is the
    // bare one, without the directory.
    return std::to_string(~crc) + " " + std::to_string(data.size()) + " " + name;
}

// A checksum line as the staging writer makes it (see hwtest::ChecksumLine), with the tool's part
// computed here and the sample at the file's first bytes, so that the same profile gives the same
// set; "" on failure.
std::string ChecksumLine(const std::string& dir, const std::string& name) {
    // The tool's part is made first and left empty on a read failure; the test below then returns
    // before the sample is taken.
    const std::string tool = CksumToolLine(dir, name);
    std::error_code ec;
    const auto size = static_cast<long>(fs::file_size(dir + "/" + name, ec));
    // offset goes into the sample call by address holding the file size and is read again
    // afterwards, so the line uses what the call left in it.
    long offset = size, sum = 0, bytes = 0;
    if (tool.empty() || ec ||
        VEXOCksumSample((dir + "/" + name).c_str(), &offset, &sum, &bytes) != VEXO_CKSUM_OK)
        return "";
    // The line reads CRC, SIZE, NAME, the end of the sampled range and the sample's sum. A sample
    // of 512 bytes at offset 0 would put 512 in the fourth field.
    return tool + " " + std::to_string(offset + bytes) + " " + std::to_string(sum) + "\n";
}

// Lists the boot partition into kInspectList: "file NAME BYTES MD5" lines, "verifies 0|1", and
// "release NAME MD5" for the release's set files while they are in the update directory. AFTER
// adds what else a reboot finds: "staged 0|1" (the volume's staged files match their checksum
// file) and "vault new|old" (the certificate vault opens with the current key or not).
int InspectBoot(bool after) {
    // Truncating makes the second inspection, after the steps, replace the one from Build.
    // ReadBoot therefore sees the latest state.
    std::ofstream list(kInspectList, std::ios::trunc);
    // Written before the mount is tried, so the release's sums are in the list even when the
    // partition cannot be mounted. Files missing from the update directory get no line.
    for (const auto& [path, sum] : Md5Sums([] {
             std::vector<std::string> v;
             for (const char* f : kSetFiles) v.push_back(std::string(kUpdateDir) + "/" + f);
             return v;
         }()))
        list << "release " << fs::path(path).filename().string() << ' ' << sum << '\n';
    // Without a checksum file on the volume there is no "staged" line, and ReadBoot keeps its
    // default of false.
    if (after) {
        std::error_code ec;
        if (fs::exists(kStagedList, ec))
            list << "staged " << (VEXOCksumCheckDir("/volume1") == VEXO_CKSUM_OK ? 1 : 0) << '\n';
    }
    if (!MountReadOnly(kBootDevice, kInspectMnt)) {
        // ReadBoot has no case for this word and skips it, so such a partition is reported with no
        // files.
        list << "unmountable\n";
        return 1;
    }
    std::vector<std::string> files;
    std::error_code ec;
    // The iteration order is unspecified; ReadBoot sorts the files by name afterwards. The error
    // code keeps a failing directory read from throwing inside the appliance.
    for (const auto& e : fs::directory_iterator(kInspectMnt, ec))
        if (e.is_regular_file() && e.path().filename() != "lost+found")
            files.push_back(e.path().string());
    const auto sums = Md5Sums(files);
    for (const std::string& f : files)
        list << "file " << fs::path(f).filename().string() << ' ' << fs::file_size(f, ec) << ' '
             << (sums.contains(f) ? sums.at(f) : "-") << '\n';
    // The check reads the partition through the inspection mount, so it has to come before the
    // unmount.
    list << "verifies " << (VEXOCksumCheckDir(kInspectMnt) == VEXO_CKSUM_OK ? 1 : 0) << '\n';
    (void)::umount(kInspectMnt);
    // Runs once the inspection mount is gone. sodium_init gives 0 the first time and 1 when it was
    // already done, hence >= 0. With no vault there is no line, which ReadBoot turns into an empty
    // kind.
    if (after && ::sodium_init() >= 0 && VEXOVaultOpen() == 1) {
        if (VEXOVaultExists() == 1)
            list << "vault " << (VEXOVaultIsNew() == 1 ? "new" : "old") << '\n';
        (void)VEXOVaultClose();
    }
    return 0;
}

// Puts the running system's boot set (staged in kSeedDir) on the boot partition with its boot
// configuration and checksum file.
int InstallRunningBootSet(const std::string& label) {
    ::mkdir(kBootMnt, 0755);
    // Build sees the exit code: 1 when the mount fails, 2 when the unmount fails, 3 when a
    // checksum line or the cleanup of the seeds fails. PlaceVault starts at 10, so the two do not
    // mix.
    if (::mount(kBootDevice, kBootMnt, "ext2", 0, nullptr) != 0) return 1;
    const std::string mnt = kBootMnt;
    std::error_code ec;
    for (const char* f : {"zImage", "rd.gz"})
        fs::copy_file(std::string(kSeedDir) + "/" + f, mnt + "/" + f,
                      fs::copy_options::overwrite_existing, ec);
    // The stream is a temporary and is closed at the end of this statement. That matters because
    // the loop below reads the file back to sum it.
    std::ofstream(mnt + "/grub_cksum.vexo") << "boot configuration " << label << "\n";
    std::string lines;
    bool summed = true;
    // Sums are taken from the files on the partition, after all three are in place, so they
    // describe what a boot would read.
    for (const char* f : kSetFiles) {
        const std::string line = ChecksumLine(mnt, f);
        summed = summed && !line.empty();
        lines += line;
    }
    std::ofstream(mnt + "/checksum.vexo") << lines;
    // The seeds are needed no longer, and removing them keeps them out of what the steps find in
    // /tmp.
    fs::remove_all(kSeedDir, ec);
    // Unmounting writes the files out; nothing else of the host needs a sync.
    if (::umount(kBootMnt) != 0) return 2;
    return ec || !summed ? 3 : 0;
}

// Seals a vault record with the key of that kind onto the boot partition.
int PlaceVault(vexo::hw::vault::KeyKind kind) {
    namespace vault = vexo::hw::vault;
    // The partition must be unlocked before the write. On this return nothing is left to lock
    // again; past it, each path runs through the lock at the end.
    if (::sodium_init() < 0 || VEXOBootPartitionUnlock() != 0) return 10;
    std::array<unsigned char, vault::kKeyBytes> key{};
    std::array<unsigned char, vault::kNonceBytes> nonce{};
    std::array<unsigned char, VEXO_VAULT_RECORD_SIZE> record{};
    // A fixed pattern (5, 18, 31, ... modulo 256), so the same profile seals the same record.
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<unsigned char>(i * 13 + 5);
    std::array<unsigned char, VEXO_VAULT_FILE_SIZE> sealed{};
    int rc = 0;
    // The chain stops at the first failure and keeps its number in rc instead of returning, so
    // that the partition is locked again first. The file receives the box alone; the nonce is
    // derived, not stored with it.
    if (!vault::DeriveKey(kind, key) || !vault::DeriveNonce(nonce))
        rc = 11;
    else if (crypto_secretbox_easy(sealed.data(), record.data(), record.size(), nonce.data(),
                                   key.data()) != 0)
        rc = 12;
    else if (!testbed::WriteWholeFile(
                 VEXO_VAULT_PATH, {reinterpret_cast<const char*>(sealed.data()), sealed.size()}) ||
             ::chmod(VEXO_VAULT_PATH, 0400) != 0)
        rc = 13;
    // A failed lock is reported as 14 even when an earlier step had already failed.
    return VEXOBootPartitionLock() == 0 ? rc : 14;
}

// ---- building the appliance --------------------------------------------------------------------

bool Supports(const Profile& p, std::string_view what) {
    return std::ranges::find(p.model.supports, what) != p.model.supports.end();
}

// What the rehearsal keeps of the built appliance.
struct Bench {
    bool answerSleeps = false;  // RehearseOptions::answerSleeps
    uint32_t biosEUnit = 0;     // the BIOS driver's answer of the model
    // Declared before the emulator and so destroyed after it, the same order Rehearse uses for its
    // explicit resets.
    std::unique_ptr<testbed::Appliance> app;
    std::unique_ptr<testbed::sas::Emulator> emu;
    // This map and the next two also hold the secondary expanders, under their own serials.
    std::map<std::string, std::string> expanderOf;  // unit serial -> expander name
    std::map<std::string, std::string> modelOf;     // unit serial -> model
    std::map<std::string, std::string> firmwareOf;  // unit serial -> firmware before
    std::vector<std::string> unitOrder;             // serials in profile order
};

testbed::Options ApplianceOptions(const Profile& p) {
    testbed::Options o;
    // The conditional makes a temporary Volume in both cases, and binding it to a const reference
    // keeps it alive to the end of the function. A profile without volumes thus gets the default
    // size of 64 MiB.
    const Volume& first = p.volumes.empty() ? Volume{} : p.volumes.front();
    o.volumeSize = std::to_string(first.sizeMiB) + "m";
    // Starts at 1 because the first volume is described by volumeSize above.
    for (std::size_t i = 1; i < p.volumes.size(); ++i)
        o.moreVolumes.emplace_back(p.volumes[i].path, std::to_string(p.volumes[i].sizeMiB) + "m");
    o.kernelFiles["vexo_hw_version"] = p.model.hwVersion + "\n";
    o.kernelFiles["vexo_serial"] = "TB0000001\n";
    o.kernelFiles["vexo_internal_netif_num"] = "1\n";
    o.kernelFiles["vexo_mac_addresses"] = "001132aabbcc\n";
    // The system partition: the array on a RAID model, the first disk's partition otherwise.
    if (Supports(p, "raid"))
        testbed::UseSampleSasSystem(o);
    else
        o.disks.push_back({"sda1", 64u << 20, "ext2"});
    return o;
}

// Later assignments win: the defaults, then the supported features, then the enclosure limit, then
// the profile's own settings. Supporting "sas" turns supportsas to "yes", yet a settings entry of
// that name would still override it. The map writes the keys in sorted order.
std::string SettingsText(const Profile& p) {
    std::map<std::string, std::string> keys = {
        {"unique", p.model.unique}, {"os_name", "ZEM"},    {"upnpmodelname", p.model.name},
        {"supportsas", "no"},       {"supportraid", "no"}, {"support_emmc_boot", "no"},
        {"support_dual_head", "no"}};
    for (const std::string& s : p.model.supports) keys["support" + s] = "yes";
    if (Supports(p, "sas")) keys["sas_enclosure_max"] = std::to_string(p.model.sasEnclosureMax);
    for (const auto& [k, v] : p.model.settings) keys[k] = v;
    std::string text;
    for (const auto& [k, v] : keys) text += k + "=\"" + v + "\"\n";
    return text;
}

// The build number written here is what Rehearse later compares with the boot set, by reading it
// back through KeyValue.
std::string VersionText(const Running& r) {
    return "majorversion=\"" + std::to_string(r.major) + "\"\nminorversion=\"" +
           std::to_string(r.minor) + "\"\nbuildphase=\"" + std::to_string(r.buildphase) +
           "\"\nbuildnumber=\"" + std::to_string(r.buildnumber) + "\"\nproductversion=\"" +
           (r.productversion.empty() ? std::to_string(r.major) + "." + std::to_string(r.minor)
                                     : r.productversion) +
           "\"\n";
}

// Leaves name and host alone, because they depend on where the disk sits; MakeTopology fills them
// in.
sas::DiskSpec DiskIdentity(const Disk& d) {
    sas::DiskSpec s;
    s.vendor = d.maker;
    s.model = d.model;
    s.firmware = d.firmware;
    s.serial = d.serial;
    // Any bus other than "sas" counts as SATA here.
    s.bus = d.bus == "sas" ? sas::DiskBus::kSas : sas::DiskBus::kSata;
    return s;
}

// The units, their secondaries and the disks as the kernel would show them.
sas::Topology MakeTopology(const Profile& p, Bench& b) {
    sas::Topology topo;
    // The chassis' HBA: the one the first unit hangs on, so that the chassis heads the cable walk
    // and its units stay in reach, as on a real appliance.
    int chassisHost = kDefaultHost;
    for (const Unit& u : p.units)
        if (u.cabledTo.starts_with("host")) {
            // Skips the four letters of "host", so "host6" gives 6. Units hanging on other units
            // are passed over in this search.
            chassisHost = std::atoi(u.cabledTo.c_str() + 4);
            break;
        }
    std::map<std::string, std::size_t> unitIndex;
    std::vector<const Unit*> pending;
    for (const Unit& u : p.units) pending.push_back(&u);
    // Units in cabling order: one hanging on another comes after it.
    while (!pending.empty()) {
        // Picks the first waiting unit whose upstream is an HBA or is already placed. If A hangs
        // on B and B on host6, B goes in first and A on the next pass, whatever their order in the
        // profile.
        const auto next = std::ranges::find_if(pending, [&](const Unit* u) {
            return u->cabledTo.starts_with("host") || b.expanderOf.contains(u->cabledTo);
        });
        // Each pass places one unit or throws, so the loop ends. A cable to an unknown serial
        // lands here, and so do two units cabled to each other.
        if (next == pending.end())
            throw std::runtime_error("unit " + pending.front()->serial + " is cabled to " +
                                     pending.front()->cabledTo + ", which is no HBA or unit");
        // Refers to the unit in the profile, not to the entry of pending, so it remains valid
        // after the erase below.
        const Unit& u = **next;
        const std::string upstream =
            u.cabledTo.starts_with("host") ? u.cabledTo : b.expanderOf.at(u.cabledTo);
        sas::Expander& e = topo.AddUnit(u.model, u.firmware, u.sasAddress, upstream, u.serial);
        b.expanderOf[u.serial] = e.name;
        b.modelOf[u.serial] = u.model;
        b.firmwareOf[u.serial] = u.firmware;
        // A copy of the name, so that adding secondaries does not depend on the reference e
        // staying valid while the topology grows.
        const std::string master = e.name;
        for (const Secondary& s : u.secondaries) {
            sas::Expander& se =
                topo.AddSecondary(master, s.model, s.firmware, s.sasAddress, s.serial);
            b.expanderOf[s.serial] = se.name;
            b.modelOf[s.serial] = s.model;
            b.firmwareOf[s.serial] = s.firmware;
        }
        pending.erase(next);
    }
    // A second pass, because the loop above may have placed the units in another order than the
    // profile's. Reports follow unitOrder, with each unit ahead of its secondaries.
    for (const Unit& u : p.units) {
        b.unitOrder.push_back(u.serial);
        for (const Secondary& s : u.secondaries) b.unitOrder.push_back(s.serial);
        // The right side is evaluated before operator[] inserts the key, so the first unit gets 1
        // and the second 2. Secondaries get no number, and a disk naming one as its unit is
        // refused below.
        unitIndex[u.serial] = unitIndex.size() + 1;
    }
    bool internal = false;
    for (const Disk& d : p.disks) {
        sas::DiskSpec identity = DiskIdentity(d);
        if (!d.unit.empty()) {
            if (!unitIndex.contains(d.unit))
                throw std::runtime_error("disk " + d.serial + " sits in unit " + d.unit +
                                         ", which the profile does not have");
            // Its name is its port when that is "sas<N>", else "sas<100 * unit + slot>".
            int id = static_cast<int>(100 * unitIndex.at(d.unit)) + d.slot;
            // The length test excludes a bare "sas". Slot 3 of the second unit is disk 203 by
            // default, while the port "sas7" makes it 7.
            if (d.port.size() > 3 && d.port.starts_with("sas") &&
                d.port.find_first_not_of("0123456789", 3) == std::string::npos)
                id = std::atoi(d.port.c_str() + 3);
            sas::Disk disk{id, kDiskBaseAddress + static_cast<uint64_t>(id), 16 + d.slot};
            identity.name.clear();
            disk.identity = identity;
            // The disk goes to its unit's expander and not to the topology's own list, which takes
            // the disks outside units.
            topo.Find(b.expanderOf.at(d.unit))->disks.push_back(disk);
            continue;
        }
        identity.name = d.port;
        // Bays named "sas<N>" hang on the chassis' HBA. Chipset and M.2 disks keep the default
        // host and do not count as internal.
        if (d.port.starts_with("sas")) {
            identity.host = chassisHost;
            internal = true;
        }
        topo.disks.push_back(identity);
    }
    // The chassis' board is added only when some disk sits in an internal bay.
    if (internal) topo.AddHba(chassisHost).boardName = kInternalBoard;
    return topo;
}

void InstallCluster(const Profile& p, testbed::Appliance& a) {
    // For "none" the appliance shows no trace of the cluster package at all.
    if (p.cluster.role == "none") return;
    a.WriteFile(kHaRunning, "");
    if (p.cluster.role == "active") a.WriteFile(kHaActive, "");
    a.WriteFile(kHaInfo, "package=\"Twinora\"\n");
    a.InstallStandin("vexoha", kHaTool);
    a.InstallStandin("vexoha", kHaLocalTool);
    a.InstallStandin("handle_ais.sh", kHaScript);
    a.InstallStandin("rsync", kRsync);
    if (!p.cluster.peer.empty()) a.SetStandinOutput("vexoha.remote-drbdip", p.cluster.peer + "\n");
    // A healthy peer has sent its disk information: the disks of its bays, which mirror this
    // node's.
    std::string disks;
    // Only disks outside expansion units are listed. A disk at port sas1 becomes the line
    // disk="sas1".
    for (const Disk& d : p.disks)
        if (d.unit.empty()) disks += "disk=\"" + d.port + "\"\n";
    a.WriteFile(kHaRemoteDiskInfo, disks);
    a.MkdirP("/var/lib/ha");
}

// Fills the first volume so that FREE MiB stay free.
void FillVolume(testbed::Appliance& a, const Volume& v) {
    // 0 means the volume is left as it is, not that it should be full.
    if (v.freeMiB == 0) return;
    struct statvfs st {};
    const std::string host = a.HostPath(v.path);
    if (::statvfs(host.c_str(), &st) != 0) throw std::runtime_error("statvfs " + host);
    // f_bavail counts blocks of f_frsize bytes and leaves out those reserved for root.
    const uint64_t avail = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    const uint64_t keep = v.freeMiB << 20;
    // Nothing to do when the volume already has no more than the wanted space. The test also keeps
    // the unsigned subtraction below from wrapping.
    if (avail <= keep) return;
    const std::string filler = host + "/.rehearse-filler";
    // Creates the file, since the "r+" mode below opens existing files only.
    std::ofstream(filler).close();
    if (::truncate(filler.c_str(), 0) != 0) throw std::runtime_error("filler " + filler);
    // tmpfs allocates on write; fallocate makes the pages count at once.
    std::FILE* f = std::fopen(filler.c_str(), "r+");
    if (f == nullptr) throw std::runtime_error("filler " + filler);
    // With 64 MiB available and 20 to stay free, the filler takes 44 MiB. posix_fallocate returns
    // its error number and does not set errno, hence strerror(rc) below.
    const int rc = ::posix_fallocate(::fileno(f), 0, static_cast<off_t>(avail - keep));
    std::fclose(f);
    if (rc != 0) throw std::runtime_error("filling " + v.path + ": " + std::strerror(rc));
}

// The order matters: the release must be in place before the inspection lists its sums, the
// running boot set before that same inspection, and the filler comes last. A failure that throws
// destroys the appliance along with the Bench.
Bench Build(const Profile& p, const RehearseOptions& o) {
    Bench b;
    b.app = std::make_unique<testbed::Appliance>(ApplianceOptions(p));
    Phase("appliance");
    testbed::Appliance& a = *b.app;
    const std::string label = RunningLabel(p.running);
    a.WriteFile(kVersion, VersionText(p.running));
    a.WriteFile(kSettings, SettingsText(p));
    a.WriteFile("/etc/vexoinfo.conf", "runha=\"no\"\n");
    hwtest::InstallCksumTool(a);
    a.InstallStandin("sfdisk", "/sbin/sfdisk");
    // The first three numbers are start, end and size in sectors and have to agree: 4982527 - 2048
    // + 1 = 4980480. The line for partition 3 follows the same rule.
    a.SetStandinOutput("sfdisk.-N1", "/dev/sda1 2048 4982527 4980480 fd\n");
    a.SetStandinOutput("sfdisk.-N3", "/dev/sda3 9437184 3907015007 3897577824 fd\n");
    a.InstallStandin("generic", "/usr/vexo/sbin/vexo_system_dump");
    a.WriteFile("/sys/class/dmi/id/bios_version", p.model.biosVersion + "\n");
    testbed::AddBiosNode(a);
    b.biosEUnit = BiosEUnitAnswer(p.model);
    a.InstallStandin("get_key_value", "/bin/get_key_value");
    a.MkdirP("/usr/vexo/etc");
    a.MkdirP("/var/lib/disk-compatibility");
    // Seeds of 600 KiB and 300 KiB, placed here from the host and moved onto the boot partition
    // later, from inside the appliance.
    a.WriteFile(std::string(kSeedDir) + "/zImage", testbed::Payload("kernel " + label, 600u << 10));
    a.WriteFile(std::string(kSeedDir) + "/rd.gz", testbed::Payload("ramdisk " + label, 300u << 10));
    for (const Package& pkg : p.packages) {
        a.WriteFile("/var/packages/" + pkg.name + "/INFO",
                    "package=\"" + pkg.name + "\"\nversion=\"" + pkg.version + "\"\n");
        // The state is shown by the presence of this file alone; a disabled package still has its
        // INFO.
        if (pkg.state == "enabled") a.WriteFile("/var/packages/" + pkg.name + "/enabled", "");
    }
    InstallCluster(p, a);

    // The release, byte for byte with its modes.
    a.MkdirP(kUpdateDir);
    // Links are copied as links, and the throwing overload ends the build on an incomplete copy.
    fs::copy(o.release, a.HostPath(kUpdateDir),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                 fs::copy_options::overwrite_existing);

    Phase("release copied");
    sas::Topology topo = MakeTopology(p, b);
    // A profile with neither units nor disks gets no device tree and no mapping file; the emulator
    // is made all the same.
    if (!topo.expanders.empty() || !topo.disks.empty()) {
        sas::LayOut(a, topo);
        std::string mapping;
        int number = 0;
        // Expanders without an sg node are skipped and use up no number, so the numbering runs 1,
        // 2, 3 without gaps. A line looks like /dev/sg3="1".
        for (const auto& e : topo.expanders)
            if (!e.sg.empty())
                mapping += "/dev/" + e.sg + "=\"" + std::to_string(++number) + "\"\n";
        a.WriteFile("/run/vexosas/sas_enclosure_id_mapping", mapping);
    }
    b.emu = std::make_unique<sas::Emulator>(topo);
    for (const Unit& u : p.units) {
        if (!u.refusesDownload) continue;
        // The topology is searched by expander name, so the unit's serial is translated first. An
        // expander without an sg node cannot be sent a download and gets no fault.
        const sas::Expander* e = topo.Find(b.expanderOf.at(u.serial));
        if (e != nullptr && !e->sg.empty())
            b.emu->InjectSes(e->sg, sas::SesFault::kIllegalRequest, 1 << 20);
    }
    Phase("topology");
    // Inside the appliance at once: the running system's boot set, the vault, and the boot
    // partition as the rehearsal finds it before the first step.
    const std::string vault = p.vault;
    testbed::CheckRun(a.RunBody([&label, &vault] {
        // The first failing part sets the exit code of the whole body, and the parts after it are
        // not tried.
        if (const int rc = InstallRunningBootSet(label); rc != 0) return rc;
        if (vault != "none") {
            const auto kind = vault == "legacy" ? vexo::hw::vault::KeyKind::kLegacy
                                                : vexo::hw::vault::KeyKind::kCurrent;
            if (const int rc = PlaceVault(kind); rc != 0) return rc;
        }
        return InspectBoot(false);
    }),
                      "installing the running system's boot partition");
    Phase("boot set");
    // Done last, because everything placed on the volume before also takes space, and the wanted
    // amount should be free when the first step starts.
    if (!p.volumes.empty()) FillVolume(a, p.volumes.front());
    return b;
}

// ---- the steps ---------------------------------------------------------------------------------

struct BootView {
    BootPartition partition;
    std::map<std::string, std::string> release;  // the release's set files: name -> md5
    bool staged = false;  // the volume's staged files match their checksum file
    std::string vault;    // "new", "old" or "" (none)
};

// What InspectBoot left; with RUN, it is run first (for the state after the steps).
BootView ReadBoot(testbed::Appliance& a, bool run) {
    BootView v;
    v.partition.device = kBootDevice;
    // The exit status is dropped on purpose: a partition that cannot be mounted still leaves a
    // list, and that state has to be reported too.
    if (run) (void)a.RunBody([] { return InspectBoot(true); });
    std::istringstream in(testbed::ReadWholeFile(a.HostPath(kInspectList)));
    for (std::string line; std::getline(in, line);) {
        // Fields are split at blanks, in the order InspectBoot writes them. Unknown kinds fall
        // through without effect.
        std::istringstream f(line);
        std::string kind;
        f >> kind;
        if (kind == "file") {
            BootFile bf;
            f >> bf.name >> bf.bytes >> bf.md5;
            v.partition.files.push_back(bf);
        } else if (kind == "verifies") {
            int ok = 0;
            f >> ok;
            v.partition.verifies = ok == 1;
        } else if (kind == "staged") {
            int ok = 0;
            f >> ok;
            v.staged = ok == 1;
        } else if (kind == "vault") {
            f >> v.vault;
        } else if (kind == "release") {
            std::string name, sum;
            f >> name >> sum;
            v.release[name] = sum;
        }
    }
    // Makes reports comparable between runs, whatever order the directory was read in.
    std::ranges::sort(v.partition.files, {}, &BootFile::name);
    return v;
}

// A missing file gives "", which SetOf uses to treat "absent on both sides" as equal.
std::string Md5Of(const BootPartition& b, std::string_view name) {
    for (const BootFile& f : b.files)
        if (f.name == name) return f.md5;
    return "";
}

// "old", "new" or "mixed": the set files against the running system's and the release's.
std::string SetOf(const BootPartition& now, const BootPartition& before,
                  const std::map<std::string, std::string>& release) {
    // Both flags start true and each set file can clear them. A new zImage beside an old rd.gz
    // clears both, which gives "mixed".
    bool old = true, fresh = true;
    for (const char* name : kSetFiles) {
        const std::string sum = Md5Of(now, name);
        if (sum != Md5Of(before, name)) old = false;
        const auto r = release.find(name);
        // A file the release does not carry must be absent from the partition as well for the set
        // to count as new.
        if (sum != (r == release.end() ? "" : r->second)) fresh = false;
    }
    // "old" is asked first, so a release whose set files equal the running ones is reported as
    // old.
    return old ? "old" : fresh ? "new" : "mixed";
}

// One command of the upgrade service, run as the service runs it, watched while it runs.
Step RunStep(Bench& b, const std::string& name, std::vector<std::string> argv,
             testbed::FaultInjector* faults) {
    testbed::Appliance& a = *b.app;
    Step s;
    s.name = name;
    s.argv = argv;
    s.ran = true;
    // Both files outlast a step, so their texts are kept to tell what this step wrote from what an
    // earlier one left. A step that writes exactly the same text again is reported without one.
    const std::string verdictBefore = testbed::ReadWholeFile(a.HostPath(kVerdict));
    const std::string messageBefore = testbed::ReadWholeFile(a.HostPath(kMessage));
    const std::string progressPath = a.HostPath(kProgress);
    // With the logs emptied here, the lines collected at the end belong to this step alone.
    a.ClearLogs();
    testbed::RunResult r;
    {
        // The trap lives in this inner scope and is gone before the results are gathered. A null
        // injector means that no fault is asked for.
        testbed::Trap trap({.emulator = b.emu.get(),
                            .answerSleeps = b.answerSleeps,
                            .faults = faults,
                            .biosEUnit = b.biosEUnit});
        testbed::RunOptions ro;
        ro.cwd = kUpdateDir;
        ro.timeout = kStepTimeout;
        trap.Apply(ro);
        const auto start = Clock::now();
        testbed::Process p = a.Start(argv, ro);
        // The record left by the step before is taken as already seen and does not appear as
        // progress of this one.
        std::string last = Trim(testbed::ReadWholeFile(progressPath));
        // The program's end wakes the watch at once (a descriptor of the process that becomes
        // readable when it ends); meanwhile the progress record is read every kPollEvery.
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, p.pid(), 0));
        // Waits one polling interval and tells whether the program still runs. Without a
        // descriptor (pidfd_open fails on older kernels) it falls back to sleeping and looking at
        // the process.
        auto running = [&p, ended] {
            if (ended >= 0) {
                pollfd pf{ended, POLLIN, 0};
                // poll returns 0 when the interval passed without an event, so the program is
                // still running. Any other result ends the watch, and Wait below still collects
                // the process.
                return ::poll(&pf, 1, static_cast<int>(kPollEvery.count())) == 0;
            }
            std::this_thread::sleep_for(kPollEvery);
            // Signal 0 only asks whether the process exists. It also succeeds for one that has
            // ended but has not been waited for, which is why the state in /proc is read next.
            if (::kill(p.pid(), 0) != 0) return false;
            std::ifstream st("/proc/" + std::to_string(p.pid()) + "/stat");
            std::string pid, comm, state;
            return static_cast<bool>(st >> pid >> comm >> state) && state != "Z";
        };
        for (bool alive = true; alive;) {
            // The record is read once more after the end has been seen, so one written just before
            // the exit is not lost.
            alive = running() && Clock::now() - start < kStepTimeout;
            const std::string rec = Trim(testbed::ReadWholeFile(progressPath));
            // An empty record is not reported but is remembered in last, so a text that is cleared
            // and then written again counts as two entries.
            if (rec != last && !rec.empty()) s.progress.push_back({Since(start), rec});
            last = rec;
        }
        if (ended >= 0) ::close(ended);
        // The process is collected only here. Until then its number cannot be given to another
        // process, so the looks at /proc and the signal above refer to this program.
        r = p.Wait(kStepTimeout);
        s.seconds = Since(start);
    }
    s.exitStatus = r.exitCode();
    s.signal = r.signal();
    const std::string verdict = testbed::ReadWholeFile(a.HostPath(kVerdict));
    const std::string message = testbed::ReadWholeFile(a.HostPath(kMessage));
    if (verdict != verdictBefore) s.verdict = verdict;
    if (message != messageBefore) s.message = message;
    for (const testbed::LogLine& l : a.Logs())
        s.log.push_back({l.priority, l.tag, l.text, IsFailureLine(l.priority, l.text)});
    return s;
}

// Leaves ran as the type sets it; RunStep is what turns it on. The arguments are kept so that a
// report can show the command that was not reached.
Step NotRun(const std::string& name, std::vector<std::string> argv) {
    Step s;
    s.name = name;
    s.argv = std::move(argv);
    return s;
}

// ---- judging -----------------------------------------------------------------------------------

// What the pre-check step showed: "passes", "informs", "blocks", or "failed (N)".
std::string PrecheckOutcome(const Step& s) {
    // Exit status 62 does not decide by itself: can_continue in the verdict says whether it
    // informs or blocks. A 62 without a usable value, or without a new verdict, becomes "failed
    // (62)".
    const std::string cont = KeyValue(s.verdict, "can_continue");
    if (s.exitStatus == 0) return "passes";
    if (s.exitStatus == 62 && cont == "yes") return "informs";
    if (s.exitStatus == 62 && cont == "no") return "blocks";
    return s.signal ? "ended by signal " + std::to_string(s.signal)
                    : "failed (" + std::to_string(s.exitStatus) + ")";
}

std::string UpdateOutcome(const Step& s) {
    if (!s.ran) return "not-run";
    return s.exitStatus == 0 ? "succeeds" : "fails";
}

// The signal is asked first, because an exit status means nothing for a program ended by one.
std::string ExitText(const Step& s) {
    if (!s.ran) return "not run";
    if (s.signal) return "signal " + std::to_string(s.signal);
    return "exit " + std::to_string(s.exitStatus);
}

// The firmware version the release carries for a unit model ("" when none).
std::string ReleaseFirmware(const std::string& release, const std::string& model) {
    std::error_code ec;
    const fs::path dir = fs::path(release) / "vexo_sas_exp_fw" / model;
    // A model without a directory in the release gives an error code and no entries, and so "".
    // Among several images, the first in which ImageVersion finds a version decides.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (!e.is_regular_file()) continue;
        const std::string v = sas::ImageVersion(testbed::ReadWholeFile(e.path().string()));
        if (!v.empty()) return v;
    }
    return "";
}

// Whether a step ended the way the upgrade service goes on from: the pre-check passing or only
// informing, any other step with status 0.
bool Passed(const Step& s) {
    // A pre-check with status 62 that only informs counts as passed, so its log lines are searched
    // for failures too.
    if (s.name == "precheck") {
        const std::string outcome = PrecheckOutcome(s);
        return outcome == "passes" || outcome == "informs";
    }
    return s.ran && s.exitStatus == 0 && s.signal == 0;
}

// The failure lines of the steps that passed, as "STEP: TEXT".
std::vector<std::string> FailuresOfPassingSteps(const std::vector<Step>& steps) {
    // Steps that failed or did not run are left out: a failing step may well log errors, while one
    // that claims success should not.
    std::vector<std::string> lines;
    for (const Step& s : steps)
        if (Passed(s))
            for (const LogEntry& l : s.log)
                if (l.failure) lines.push_back(s.name + ": " + l.text);
    return lines;
}

std::string JoinComma(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

}  // namespace

bool IsFailureLine(int priority, std::string_view text) {
    // Syslog numbers the more urgent priorities lower, so this lets LOG_ERR and everything more
    // urgent through and drops warnings and below.
    if (priority > LOG_ERR) return false;
    // The message after the place it was logged from ("updater_util:555 ").
    std::string_view message = text;
    // Cuts the first word only when it ends in a colon and digits. "error: no space" keeps its
    // first word, because nothing follows the colon there, and is then found by "error".
    if (const auto blank = text.find(' '); blank != std::string_view::npos) {
        const std::string_view place = text.substr(0, blank);
        const auto colon = place.rfind(':');
        if (colon != std::string_view::npos && colon + 1 < place.size() &&
            place.find_first_not_of("0123456789", colon + 1) == std::string_view::npos)
            message = text.substr(blank + 1);
    }
    // Compared whole, after the place is removed. "updater_util:555 CheckPackageSizeFullVolume,
    // err=0" passes here, though "err=" would match below; the same text with err=5 is a failure.
    for (const std::string_view passing : kPassingPathErrorLines)
        if (message == passing) return false;
    std::string lower(message);
    // The character is taken as unsigned because tolower is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Found anywhere in the message, also inside longer words: "failed" matches "fail". The blank
    // in "bad " keeps "badge" from matching.
    for (const std::string_view word : kFailureWords)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// Builds the appliance, runs the steps until one does not pass, inspects what is left and judges
// it. A failed expectation goes into the checks; exceptions are left for rehearsals that could not
// be carried out.
Rehearsal Rehearse(const Profile& profile, const Scenario* scenario,
                   const RehearseOptions& options) {
    const auto start = Clock::now();
    gPhaseStart = start;
    UseEnvironment(options);
    Rehearsal out;
    out.profile = profile.name;
    out.profileFile = fs::path(profile.file).filename().string();
    out.scenario = scenario ? scenario->name : "";
    out.description = profile.description;
    out.language = profile.language;

    // The expectations: a scenario's own, with the profile's pre-check (a fault of the update run
    // does not change the verdict before it).
    Expect expect = scenario ? scenario->expect : profile.expect;
    // The pre-check is the one expectation a scenario inherits; the others stay unchecked unless
    // it sets them itself.
    if (scenario && !expect.precheck) expect.precheck = profile.expect.precheck;

    Bench b = Build(profile, options);
    // Must be set before the first RunStep, which hands it to the trap.
    b.answerSleeps = options.answerSleeps;
    Phase("built");
    testbed::Appliance& a = *b.app;
    const std::string updater = std::string(kUpdateDir) + "/updater";
    // Read before the steps, because the update may rewrite the file and the version check needs
    // the old build number.
    const std::string runningVersion = a.ReadFile(kVersion);
    // Uses the list Build left behind. Its release sums date from before the updater ran, which is
    // why SetOf is given them and not those of the later inspection.
    const BootView before = ReadBoot(a, false);
    out.bootBefore = before.partition;
    out.bootBefore.set = "old";
    Phase("boot before");

    // The upgrade service's sequence; a step it would stop at ends it.
    std::vector<std::string> precheckArgv = {updater, "-p"};
    if (!profile.language.empty())
        precheckArgv.insert(precheckArgv.end(), {"-l", profile.language});
    const std::vector<std::string> preArgv = {updater, "-k", "pre"};
    const std::vector<std::string> updateArgv = {updater};
    const std::vector<std::string> postArgv = {updater, "-k", "post"};

    testbed::FaultInjector faults;
    faults.IgnorePrefix("/var/testbed/");
    if (scenario) {
        // KILL has no error number and is passed on as 0, as is any other name.
        const int err = scenario->fault == "EIO"      ? EIO
                        : scenario->fault == "ENOSPC" ? ENOSPC
                        : scenario->fault == "EROFS"  ? EROFS
                                                      : 0;
        // Set up once, but handed to the update run alone, so matching calls in the pre-check or
        // the hooks do not use up the occurrence count.
        faults.FailMatching(scenario->call, scenario->path, scenario->occurrence, err);
    }

    out.steps.reserve(4);  // the references below stay valid
    out.steps.push_back(RunStep(b, "precheck", precheckArgv, nullptr));
    const std::string precheck = PrecheckOutcome(out.steps[0]);
    // "blocks", a signal and any other status all end the sequence. The steps after it are still
    // recorded as not run, so out.steps has four entries in each case.
    const bool goOn = precheck == "passes" || precheck == "informs";
    if (goOn)
        out.steps.push_back(RunStep(b, "hook-pre", preArgv, nullptr));
    else
        out.steps.push_back(NotRun("hook-pre", preArgv));
    const Step& pre = out.steps[1];
    if (pre.ran && pre.exitStatus == 0 && pre.signal == 0)
        out.steps.push_back(RunStep(b, "update", updateArgv, scenario ? &faults : nullptr));
    else
        out.steps.push_back(NotRun("update", updateArgv));
    const Step& update = out.steps[2];
    if (update.ran && update.exitStatus == 0 && update.signal == 0)
        out.steps.push_back(RunStep(b, "hook-post", postArgv, nullptr));
    else
        out.steps.push_back(NotRun("hook-post", postArgv));

    Phase("steps");
    // What a reboot would find.
    const BootView after = ReadBoot(a, true);
    out.bootAfter = after.partition;
    // Judged against the set before the steps and the release as it was delivered.
    out.bootAfter.set = SetOf(out.bootAfter, before.partition, before.release);
    out.versionAfter = a.ReadFile(kVersion);
    {
        std::istringstream in(testbed::ReadWholeFile(a.HostPath(kStagedList)));
        // Matches the archive with and without .gz, as the presence test below does. If several
        // lines match, the last one is kept.
        for (std::string line; std::getline(in, line);)
            if (line.find("VexoUpgrade.tar") != std::string::npos) out.stagedChecksum = line;
    }
    const bool stagedPresent =
        a.Exists("/volume1/VexoUpgrade.tar.gz") || a.Exists("/volume1/VexoUpgrade.tar");
    // Both are needed: the checksum file could match the other staged files while the archive
    // itself is absent.
    const bool stagedVerifies = stagedPresent && after.staged;
    const std::vector<sas::SesWrite> writes = b.emu->Writes();
    Phase("after");
    // The expectations speak of the firmware after a reset, so this must precede the reading of
    // product_rev below. It also comes after the inspection of the partition, which needs the
    // state the steps left.
    b.emu->Reset(a);
    for (const std::string& serial : b.unitOrder) {
        UnitReport u;
        u.serial = serial;
        u.model = b.modelOf[serial];
        u.firmwareBefore = b.firmwareOf[serial];
        const std::string& expander = b.expanderOf[serial];
        u.firmwareAfter = Trim(a.ReadFile("/sys/class/sas_expander/" + expander + "/product_rev"));
        for (const sas::SesWrite& w : writes) {
            // The writes are recorded by expander name, so each unit picks out its own,
            // secondaries included.
            if (w.expander != expander) continue;
            char line[200];
            std::snprintf(line, sizeof line,
                          "WRITE BUFFER mode 0x%02X buffer %d offset %u length %u %s", w.mode,
                          w.bufferId, w.offset, w.length, w.accepted ? "accepted" : "refused");
            std::string text = line;
            // The version is added only for writes in whose data ImageVersion finds one; the
            // others show just mode, position and length.
            if (const std::string v = sas::ImageVersion(w.data); !v.empty())
                text += " (firmware " + v + ")";
            u.commands.push_back(text);
        }
        out.units.push_back(u);
    }

    // The checks.
    auto check = [&out](std::string what, bool held, std::string detail) {
        // Checks are collected and none ends the judging, so a report shows every deviation at
        // once.
        out.checks.push_back({std::move(what), held, std::move(detail)});
    };
    // Two parallel summaries for the report: expected holds only what was asked for, while
    // happened also tells what nobody asked about.
    std::vector<std::string> expected, happened;
    happened.push_back("precheck " + precheck);
    if (expect.precheck) {
        expected.push_back("precheck " + *expect.precheck);
        check("precheck " + *expect.precheck, precheck == *expect.precheck,
              "updater -p: " + ExitText(out.steps[0]) + ", " + precheck);
    }
    if (pre.ran && (pre.exitStatus != 0 || pre.signal != 0))
        happened.push_back("hook-pre " + ExitText(pre));
    const std::string updateOutcome = UpdateOutcome(update);
    happened.push_back(update.ran ? "update " + ExitText(update) : "update not run");
    if (expect.update) {
        expected.push_back("update " + *expect.update);
        check("update " + *expect.update, updateOutcome == *expect.update,
              "update run: " + ExitText(update));
    }
    if (expect.updateExit) {
        expected.push_back("exit " + std::to_string(*expect.updateExit));
        // The signal is tested too, so a killed run cannot satisfy an expected exit status.
        check("update exit " + std::to_string(*expect.updateExit),
              update.ran && update.signal == 0 && update.exitStatus == *expect.updateExit,
              "update run: " + ExitText(update));
    }
    happened.push_back("boot set " + out.bootAfter.set);
    if (expect.bootSet) {
        expected.push_back("boot set " + *expect.bootSet);
        check("boot set " + *expect.bootSet, out.bootAfter.set == *expect.bootSet,
              "boot partition holds the " + out.bootAfter.set + " set");
    }
    for (const auto& [serial, firmware] : expect.unitFirmware) {
        expected.push_back(serial + " on " + firmware);
        const auto u = std::ranges::find(out.units, serial, &UnitReport::serial);
        // A serial the appliance does not have turns into a failed check and not into an error.
        const std::string found = u == out.units.end() ? "no such unit" : u->firmwareAfter;
        check("unit " + serial + " runs " + firmware, found == firmware, "after a reset: " + found);
    }
    // Units whose firmware neither changed nor was expected to be anything stay out of the
    // summary.
    for (const UnitReport& u : out.units)
        if (u.firmwareAfter != u.firmwareBefore || expect.unitFirmware.contains(u.serial))
            happened.push_back(u.serial + " on " + u.firmwareAfter);
    for (const std::string& text : expect.logLines) {
        bool found = false;
        // The text may stand anywhere in a line of any step. Steps that did not run have no lines
        // and cannot match.
        for (const Step& s : out.steps)
            for (const LogEntry& l : s.log) found = found || l.text.find(text) != std::string::npos;
        expected.push_back("log \"" + text + "\"");
        check("log line \"" + text + "\"", found, found ? "logged" : "not logged");
    }
    {
        const std::vector<std::string> failures = FailuresOfPassingSteps(out.steps);
        check("no failure logged by a passing step", failures.empty(),
              failures.empty() ? "none" : JoinComma(failures));
    }
    if (scenario) {
        // A fault that did not fire fails the scenario. Otherwise an undisturbed update would pass
        // for a rehearsal of the fault.
        const bool fired = faults.Fired();
        check("fault " + scenario->fault + " at " + scenario->call + " " + scenario->path, fired,
              fired ? "injected" : "the call never came");
        if (!fired) happened.push_back("fault never injected");
    }

    // The reboot checks.
    check("boot partition verifies", out.bootAfter.verifies,
          out.bootAfter.verifies ? "every line of checksum.vexo matches"
                                 : "checksum.vexo does not match the partition");
    {
        const std::string build = KeyValue(out.versionAfter, "buildnumber");
        const std::string runningBuild = KeyValue(runningVersion, "buildnumber");
        const std::string releaseBuild =
            KeyValue(testbed::ReadWholeFile(options.release + "/VERSION"), "buildnumber");
        // Stays false for a mixed set, which no version record can match.
        bool held = false;
        std::string detail = "VERSION build " + build + ", boot set " + out.bootAfter.set;
        // After a failed update, for instance, the old set has to be paired with the running build
        // number, such as 42218.
        if (out.bootAfter.set == "old") {
            held = build == runningBuild;
        } else if (out.bootAfter.set == "new") {
            // The new system's records come with the staged archive at the next boot.
            held = build == releaseBuild || (build == runningBuild && stagedPresent);
            if (!stagedPresent) detail += ", no staged archive";
        }
        check("version records match the boot set", held, detail);
    }
    // After a failed or skipped update neither a staged archive nor new unit firmware is required.
    if (update.ran && update.exitStatus == 0 && update.signal == 0) {
        check("staged archive present with a matching checksum", stagedVerifies,
              !stagedPresent               ? "no VexoUpgrade.tar(.gz) on /volume1"
              : out.stagedChecksum.empty() ? "no checksum line for it"
              : stagedVerifies             ? "its checksum line and the other staged files match"
                                           : "checksum.vexo of /volume1 does not match");
        for (const UnitReport& u : out.units) {
            const std::string target = ReleaseFirmware(options.release, u.model);
            // No image for the model in the release means nothing to compare, so the unit gets no
            // check of this kind.
            if (target.empty()) continue;
            check("unit " + u.serial + " on the release's firmware", u.firmwareAfter == target,
                  "runs " + u.firmwareAfter + ", release carries " + target);
        }
    }

    // Holds for "legacy" profiles too: there the steps must have sealed the vault anew with the
    // current key. A vault that has disappeared fails as well.
    if (profile.vault != "none")
        check("certificate vault opens with the current key", after.vault == "new",
              after.vault.empty()
                  ? "no vault on the boot partition"
                  : "the vault is sealed with the " +
                        std::string(after.vault == "new" ? "current" : "legacy") + " key");
    // Asked of the active node only, and only once the pre-update hook has succeeded, since that
    // step takes the copy and a blocked pre-check would leave both out.
    if (profile.cluster.role == "active" && pre.ran && pre.exitStatus == 0) {
        const std::string dest = "root@" + profile.cluster.peer + "::vexoha_root";
        bool pushed = false;
        // rsync takes its destination as the last argument. One matching call is enough.
        for (const auto& call : a.StandinCalls("rsync"))
            pushed = pushed || (!call.empty() && call.back() == dest);
        check("cluster event script pushed to the peer", pushed,
              pushed ? "rsync to " + dest : "no rsync to " + dest);
        // Presence is tested first, so the files are compared only when a copy exists. The content
        // must be identical, not merely present.
        const bool copied = a.Exists(kHaRemoteDiskInfoCopy) &&
                            a.ReadFile(kHaRemoteDiskInfoCopy) == a.ReadFile(kHaRemoteDiskInfo);
        check("peer's disk information copied", copied,
              copied ? std::string(kHaRemoteDiskInfoCopy) + " as the peer sent it"
                     : std::string("no copy of ") + kHaRemoteDiskInfo + " in " +
                           kHaRemoteDiskInfoCopy);
    }

    // One failed check is enough to fail the rehearsal.
    out.held = std::ranges::all_of(out.checks, &Check::held);
    out.expected = expected.empty() ? "nothing in particular" : JoinComma(expected);
    out.happened = JoinComma(happened);
    Phase("checks");
    // Taken down explicitly, the emulator before the appliance, so that the teardown is counted in
    // out.seconds.
    b.emu.reset();
    b.app.reset();
    Phase("teardown");
    out.seconds = Since(start);
    return out;
}

// Makes its own throwaway appliance, generates the sample release in its update directory and
// copies that out. The result can then serve as the release of a rehearsal.
void WriteSampleRelease(const std::string& dir, const RehearseOptions& options) {
    UseEnvironment(options);
    testbed::Options o;
    o.volumeSize = "256m";
    testbed::UseSampleChassis(o);
    testbed::UseSampleSasSystem(o);
    testbed::Appliance a(o);
    testbed::SampleSizes sizes;
    // 1 MiB of root file system payload, set before both calls below because they must work with
    // the same sizes.
    sizes.rootfsPayload = 1u << 20;
    testbed::AssembleSampleAppliance(a, sizes);
    testbed::GenerateSampleRelease(a, sizes);
    testbed::PrecheckShape shape;
    shape.internalDisks = 2;
    shape.unitsOnChassisHba = true;
    shape.oldFirmwareDisk = 0;
    (void)testbed::MakeSamplePrecheckModel(a, shape);
    fs::create_directories(dir);
    // Copied with the same options as in Build, so links stay links. Files of the same name in dir
    // are replaced; others already there remain.
    fs::copy(a.HostPath(kUpdateDir), dir,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                 fs::copy_options::overwrite_existing);
}

}  // namespace rehearse
