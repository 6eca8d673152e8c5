// The certificate vault on the boot partition: key and nonce derivation from the unit's identity,
// and the sealed 512-byte vault file.
//
// Secrets (keys, nonce, the identity inputs they come from and decrypted records) are kept in
// libsodium's guarded memory, which is wiped when it is freed at the end of each operation; no
// secret is ever logged or written anywhere but sealed into the vault.
#include "hardware/vault.h"

#include <cpuid.h>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "core/errslot.h"
#include "core/fd_write.h"
#include "core/kvfile.h"
#include "core/vlog.h"
#include "core/volume.h"
#include "ha/ha.h"
#include "hardware/boot_lock.h"
#include "unique_fd.h"

// libsodium receives the key and nonce as plain pointers, which carry no length, so a size in the
// header that differs from its own has to stop the build.
static_assert(crypto_secretbox_KEYBYTES == vexo::hw::vault::kKeyBytes);
static_assert(crypto_secretbox_NONCEBYTES == vexo::hw::vault::kNonceBytes);
// The file is the record plus the 16-byte authentication tag: 496 + 16 = 512. The nonce is not
// stored, which is why opening the vault derives it again.
static_assert(VEXO_VAULT_FILE_SIZE == VEXO_VAULT_RECORD_SIZE + crypto_secretbox_MACBYTES);

namespace vexo::hw::vault {
namespace {

constexpr int kMountAttempts = 5;
constexpr size_t kMinFingerprint = 16;
constexpr size_t kMaxFingerprint = 64;
constexpr size_t kSerialFileBytes = 256;
constexpr size_t kMacLineBytes = 13;  // twelve hexadecimal digits and a newline
// Bounds the memory requested on the word of a file: at most 65535 * 13 = 851955 bytes of text.
constexpr unsigned kMaxNetifs = 65535;
constexpr const char* kVaultDir = VEXO_BOOT_MOUNT_POINT;

// sodium_init may be called again and then returns 1, so a negative result is the failure and each
// user can simply call this first.
[[nodiscard]] bool SodiumReady() {
    if (::sodium_init() < 0) {
        VLOG_ERR("fail to initialise the crypto library");
        return false;
    }
    return true;
}

// Zero-filled bytes in libsodium's guarded memory, wiped and released when it goes.
class Secret {
  public:
    // A failed allocation leaves the pointer null and sets the error code, so test the object
    // before using data(). size() gives the requested size even then.
    explicit Secret(size_t n) : n_(n) {
        if (SodiumReady()) p_ = static_cast<unsigned char*>(::sodium_malloc(n == 0 ? 1 : n));
        // sodium_malloc hands out memory filled with a nonzero pattern, while readers of text in a
        // Secret count on zero bytes after what was read.
        if (p_ != nullptr)
            std::memset(p_, 0, n);
        else
            VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() {
        if (p_ != nullptr) ::sodium_free(p_);
    }
    explicit operator bool() const { return p_ != nullptr; }
    [[nodiscard]] unsigned char* data() const { return p_; }
    [[nodiscard]] size_t size() const { return n_; }
    // N must not exceed size(), because the span is built without comparing the two.
    template <size_t N>
    [[nodiscard]] std::span<unsigned char, N> fixed() const {
        return std::span<unsigned char, N>(p_, N);
    }

  private:
    unsigned char* p_ = nullptr;
    size_t n_ = 0;
};

// Reads at most cap bytes of a file into guarded memory; the count read, or -1.
[[nodiscard]] ssize_t ReadSmallFile(const char* path, Secret& buf) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    size_t got = 0;
    // A read may return fewer bytes than asked, so the loop goes on until the buffer is full or
    // the file ends. A full buffer does not tell whether more followed; a caller who cares
    // compares the count with the size.
    while (got < buf.size()) {
        ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            VLIBC_ERR_SET(ERR_READ_FAILED);
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The first line of a serial number file, cut to 35 characters. False when the file cannot be
// read or its first line is empty.
[[nodiscard]] bool ReadSerialFile(const char* path, char (&szSerial)[kMaxSerialChars + 1]) {
    Secret buf(kSerialFileBytes);
    if (!buf) return false;
    ssize_t n = ReadSmallFile(path, buf);
    if (n <= 0) return false;
    const char* text = reinterpret_cast<const char*>(buf.data());
    size_t len = 0;
    while (len < static_cast<size_t>(n) && text[len] != '\n' && text[len] != '\0') ++len;
    if (len == 0) return false;
    if (len > kMaxSerialChars) len = kMaxSerialChars;
    std::memcpy(szSerial, text, len);
    szSerial[len] = '\0';
    return true;
}

// The serial number recorded in the cluster configuration (the custom one when asked), else the
// kernel's.
[[nodiscard]] bool ClusterSerial(bool isCustom, char (&szSerial)[kMaxSerialChars + 1]) {
    char value[kMaxSerialChars + 1] = {};
    const int type = isCustom ? HA_CONF_CUSTOM_SERIAL : HA_CONF_SERIAL;
    bool ok = VEXOHAConfGet(type, 0, value, sizeof value) == 0 && value[0] != '\0';
    if (ok) {
        std::memcpy(szSerial, value, sizeof value);
    } else {
        ok = ReadSerialFile(isCustom ? VEXO_VAULT_CUSTOM_SERIAL_PATH : VEXO_VAULT_SERIAL_PATH,
                            szSerial);
    }
    ::sodium_memzero(value, sizeof value);
    if (!ok) VEXOHA_LOG(LOG_ERR, "Failed to get serial number");
    return ok;
}

[[nodiscard]] bool ClusterAwareSerial() {
    char value[8] = {};
    const bool yes = VLIBCFileGetKeyValue(VLIBC_CONF_DEFAULTS, "support_xa", value,
                                          static_cast<int>(sizeof value), 0) > 0 &&
                     std::strcmp(value, "yes") == 0;
    return yes;
}

// Fingerprint of the 6-byte hardware addresses of the internal network interfaces, in the
// kernel's order, collected in guarded memory.
[[nodiscard]] bool NetworkFingerprint(std::span<unsigned char> out) {
    unsigned count = 0;
    {
        Secret num(32);
        if (!num) return false;
        ssize_t n = ReadSmallFile(VEXO_VAULT_NETIF_NUM_PATH, num);
        // At most 31 bytes are accepted, so that a zero byte of the zero-filled Secret still ends
        // the text for sscanf. An empty file is refused too.
        if (n <= 0 || static_cast<size_t>(n) >= num.size()) {
            VLOG_ERR("unable to read %s", VEXO_VAULT_NETIF_NUM_PATH);
            return false;
        }
        if (std::sscanf(reinterpret_cast<const char*>(num.data()), "%u", &count) != 1 ||
            count < 1 || count > kMaxNetifs) {
            VLOG_ERR("invalid interface count in %s", VEXO_VAULT_NETIF_NUM_PATH);
            return false;
        }
    }
    // Only the first count lines are used: exactly that many well-formed lines fit.
    Secret text(static_cast<size_t>(count) * kMacLineBytes);
    Secret macs(static_cast<size_t>(count) * kMacBytes);
    if (!text || !macs) return false;
    ssize_t n = ReadSmallFile(VEXO_VAULT_MAC_PATH, text);
    if (n < 0) {
        VLOG_ERR("unable to read %s", VEXO_VAULT_MAC_PATH);
        return false;
    }
    // Each line: exactly twelve hexadecimal digits and a newline; the first other line ends the
    // list.
    unsigned found = 0;
    const char* p = reinterpret_cast<const char*>(text.data());
    // The test on at keeps a partial last line from being read. Lines start at multiples of 13, so
    // there is no search for line ends.
    for (size_t at = 0; found < count && at + kMacLineBytes <= static_cast<size_t>(n);
         at += kMacLineBytes) {
        const char* line = p + at;
        bool ok = line[12] == '\n';
        for (size_t i = 0; ok && i < 12; ++i)
            ok = std::isxdigit(static_cast<unsigned char>(line[i]));
        if (!ok) break;
        for (size_t b = 0; b < kMacBytes; ++b) {
            const auto nibble = [](char c) -> unsigned {
                // The characters have passed isxdigit, so one above '9' is a letter. The OR with
                // 0x20 makes it lower case: 'B' becomes 'b' and gives 11. The pair "1F" gives 1 *
                // 16 + 15 = 31.
                return c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
            };
            macs.data()[found * kMacBytes + b] =
                static_cast<unsigned char>(nibble(line[2 * b]) << 4 | nibble(line[2 * b + 1]));
        }
        ++found;
    }
    // A short list is refused rather than hashed, since fewer addresses would yield a different
    // key.
    if (found < count) {
        VLOG_ERR("%u of %u network addresses in %s", found, count, VEXO_VAULT_MAC_PATH);
        return false;
    }
    return Fingerprint(std::span<const unsigned char>(macs.data(), macs.size()), out);
}

// Signature and brand string of this processor.
[[nodiscard]] bool ThisProcessorFingerprint(std::span<unsigned char> out) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        VLOG_ERR("no processor identification");
        return false;
    }
    const uint32_t signature = eax;
    // The brand string sits in extended leaves 0x80000002 to 0x80000004, so the highest one must
    // exist before they are read.
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) < 0x80000004u) {
        VLOG_ERR("no processor brand string");
        return false;
    }
    std::array<char, kBrandBytes> brand{};
    // Each leaf returns 16 characters in four registers, so the copies go to offsets 0, 16 and 32,
    // 48 bytes in all.
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        std::array<unsigned, 4> regs{};
        __get_cpuid(0x80000002u + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
        std::memcpy(brand.data() + 16 * leaf, regs.data(), 16);
    }
    const bool ok = ProcessorFingerprint(signature, brand, out);
    ::sodium_memzero(brand.data(), brand.size());
    return ok;
}

// Every line of /proc/cpuinfo except the clock and bogomips lines.
[[nodiscard]] bool ThisCpuinfoFingerprint(std::span<unsigned char> out) {
    UniqueFd fd(::open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC));
    if (!fd) {
        VLOG_ERR("unable to read /proc/cpuinfo");
        return false;
    }
    std::string text;
    char chunk[4096];
    // Files under /proc do not report their length, so the text grows until a read returns 0.
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            VLOG_ERR("unable to read /proc/cpuinfo");
            ::sodium_memzero(text.data(), text.size());
            return false;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    const bool ok = CpuinfoFingerprint(text, out);
    ::sodium_memzero(chunk, sizeof chunk);
    ::sodium_memzero(text.data(), text.size());
    return ok;
}

// Derives the key (logged on failure as the operation's key) and the nonce into guarded memory.
struct KeyAndNonce {
    Secret key{kKeyBytes};
    Secret nonce{kNonceBytes};
};

[[nodiscard]] bool Derive(KeyKind kind, KeyAndNonce& kn) {
    if (!kn.key || !kn.nonce) return false;
    if (!DeriveKey(kind, kn.key.fixed<kKeyBytes>())) {
        VLOG_ERR(kind == KeyKind::kCurrent ? "fail to get key" : "fail to get legacy key");
        return false;
    }
    if (!DeriveNonce(kn.nonce.fixed<kNonceBytes>())) {
        VLOG_ERR("fail to get nonce");
        return false;
    }
    return true;
}

// Reads and opens the vault with the key into out (guarded, 496 bytes). A failed authentication
// is logged only when logDecrypt is set.
[[nodiscard]] bool OpenVault(KeyKind kind, const Secret& out, bool logDecrypt) {
    // The key is derived before the file is opened, so a unit whose identity cannot be read fails
    // without touching the vault.
    KeyAndNonce kn;
    if (!Derive(kind, kn) || !out) return false;

    // Non-blocking, so that a FIFO at the vault's name cannot hold the caller.
    int raw = ::open(VEXO_VAULT_PATH, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        VLOG(LOG_CRIT, "unable to load the Vault (open), %s", std::strerror(errno));
        return false;
    }
    UniqueFd fd(raw);
    // After the open, failures clear ok instead of returning, so that each path reaches the
    // checked close at the end.
    bool ok = true;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        VLIBC_ERR_SET(ERR_STAT_FAILED);
        VLOG(LOG_CRIT, "unable to load the Vault (stat), %s", std::strerror(errno));
        ok = false;
    } else if (!S_ISREG(st.st_mode)) {
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        VLOG(LOG_CRIT, "invalid Vault: !S_ISREG");
        ok = false;
    } else if (st.st_size != static_cast<off_t>(VEXO_VAULT_FILE_SIZE)) {
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        VLOG(LOG_CRIT, "invalid Vault: st_size");
        ok = false;
    }
    if (ok) {
        std::array<unsigned char, VEXO_VAULT_FILE_SIZE> sealed{};
        size_t got = 0;
        while (got < sealed.size()) {
            ssize_t n = ::read(fd.get(), sealed.data() + got, sealed.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != sealed.size()) {
            VLIBC_ERR_SET(ERR_READ_FAILED);
            VLOG(LOG_CRIT, "unable to read the Vault");
            ok = false;
        } else if (::crypto_secretbox_open_easy(out.data(), sealed.data(), sealed.size(),
                                                kn.nonce.data(), kn.key.data()) != 0) {
            // The tag is verified before anything is decrypted, so out is not filled in this case.
            // A wrong key and an altered file look the same here.
            VLIBC_ERR_SET(ERR_BAD_FORMAT);
            // VEXOVaultIsNew turns this message off, because for its question a failure is an
            // ordinary answer.
            if (logDecrypt) VLOG_ERR("fail to decrypt vault");
            ok = false;
        }
    }
    // release() gives up ownership first, so the destructor does not close the descriptor a second
    // time. A failed close makes the result false even though out may already be filled.
    if (::close(fd.release()) != 0) {
        VLIBC_ERR_SET(ERR_CLOSE_FAILED);
        VLOG(LOG_CRIT, "unable to load the Vault (close), %s", std::strerror(errno));
        ok = false;
    }
    return ok;
}

[[nodiscard]] bool RecordSizeOk(const void* pRecord, size_t cbRecord) {
    if (pRecord != nullptr && cbRecord == VEXO_VAULT_RECORD_SIZE) return true;
    VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
    VLOG_ERR("invalid Vault record (%zu bytes)", cbRecord);
    return false;
}

// Returns 1 or 0. The record is decrypted into guarded memory and copied out after success alone,
// so a failure leaves the caller's buffer as it was. From then on the plain copy is the caller's
// to wipe.
int Load(KeyKind kind, void* pRecord, size_t cbRecord) {
    if (!RecordSizeOk(pRecord, cbRecord)) return 0;
    Secret record(VEXO_VAULT_RECORD_SIZE);
    if (!OpenVault(kind, record, true)) return 0;
    std::memcpy(pRecord, record.data(), VEXO_VAULT_RECORD_SIZE);
    return 1;
}

// A flush that was killed before its rename leaves its new file behind. Only the holder of the
// boot lock writes on the boot partition, so every such file found there is a leftover.
void RemoveLeftovers() {
    // Has to stay in step with the template in ReplaceVault: 8 characters here plus 6 random ones
    // make a name of 14. Otherwise leftovers would be missed.
    constexpr std::string_view kPrefix = ".Sone.9.";
    constexpr size_t kSuffix = 6;  // the XXXXXX of the template
    DIR* d = ::opendir(kVaultDir);
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() == kPrefix.size() + kSuffix && name.starts_with(kPrefix))
            (void)::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

// The sealed bytes into a new file beside the vault, then renamed over it.
[[nodiscard]] bool ReplaceVault(const std::array<unsigned char, VEXO_VAULT_FILE_SIZE>& sealed) {
    // Hidden name in the vault's directory, so that the rename stays within one file system.
    char tmp[] = "/tmp/bootmnt/.Sone.9.XXXXXX";
    // Runs before the new file exists, since that file would match the pattern and be deleted.
    RemoveLeftovers();
    int raw = ::mkostemp(tmp, O_CLOEXEC | O_SYNC);
    if (raw < 0) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        VLOG(LOG_CRIT, "unable to flush the Vault (open), %s", std::strerror(errno));
        return false;
    }
    UniqueFd fd(raw);
    // Removes the new file unless it has become the vault.
    struct TempGuard {
        const char* path;
        // Stays false through the early returns before the rename, so a failed step removes the
        // new file and the old vault remains.
        bool keep = false;
        ~TempGuard() {
            if (!keep) (void)::unlink(path);
        }
    } guard{tmp};

    // mkostemp creates the file with mode 0600; this narrows it to reading by the owner before the
    // content goes in. The descriptor already open can still write.
    if (::fchmod(fd.get(), 0400) != 0) {
        VLIBC_ERR_SET(ERR_SYSTEM_CALL);
        VLOG(LOG_CRIT, "unable to flush the Vault (open), %s", std::strerror(errno));
        return false;
    }
    if (!vexo::WriteAll(fd.get(), std::as_bytes(std::span(sealed)))) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        VLOG(LOG_CRIT, "unable to flush the Vault (write), %s", std::strerror(errno));
        return false;
    }
    // The content must be on disk before the rename, or a power cut could leave the vault's name
    // on an incomplete file.
    if (::fsync(fd.get()) != 0) {
        VLIBC_ERR_SET(ERR_SYSTEM_CALL);
        VLOG(LOG_CRIT, "unable to flush the Vault (fsync), %s", std::strerror(errno));
        return false;
    }
    // Closed by hand so that an error reported at close is seen while the old vault is still in
    // place.
    if (::close(fd.release()) != 0) {
        VLIBC_ERR_SET(ERR_CLOSE_FAILED);
        VLOG(LOG_CRIT, "unable to flush the Vault (close), %s", std::strerror(errno));
        return false;
    }
    // The rename replaces the name in one step: a reader opens either the old file or the new one.
    if (::rename(tmp, VEXO_VAULT_PATH) != 0) {
        VLIBC_ERR_SET(ERR_RENAME_FAILED);
        VLOG(LOG_CRIT, "unable to flush the Vault (rename), %s", std::strerror(errno));
        return false;
    }
    guard.keep = true;
    // The rename itself is made durable through the directory.
    UniqueFd dir(::open(kVaultDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // False here does not mean that the old vault is still there: the rename has happened, and
    // what remains unconfirmed is its durability.
    if (!dir || ::fsync(dir.get()) != 0) {
        VLIBC_ERR_SET(ERR_SYSTEM_CALL);
        VLOG(LOG_CRIT, "unable to flush the Vault (fsync), %s", std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

// An unkeyed BLAKE2b hash, for output lengths of 16 to 64 bytes. The length is mixed into the
// hash, so a short print is not the beginning of a longer one over the same input.
bool Fingerprint(std::span<const unsigned char> in, std::span<unsigned char> out) {
    if (out.size() < kMinFingerprint || out.size() > kMaxFingerprint || !SodiumReady())
        return false;
    return ::crypto_generichash(out.data(), out.size(), in.data(), in.size(), nullptr, 0) == 0;
}

bool ProcessorFingerprint(uint32_t signature, std::span<const char> brand,
                          std::span<unsigned char> out) {
    if (out.size() < kMinFingerprint || out.size() > kMaxFingerprint || !SodiumReady())
        return false;
    if (brand.size() > kBrandBytes) brand = brand.first(kBrandBytes);
    // Bytes after the terminator are left out, so padding does not change the result: "AB" in a
    // 48-byte field adds 2 characters to the 4 signature bytes.
    size_t brandLen = 0;
    while (brandLen < brand.size() && brand[brandLen] != '\0') ++brandLen;
    unsigned char sig[sizeof signature];
    std::memcpy(sig, &signature, sizeof sig);
    crypto_generichash_state st;
    bool ok = ::crypto_generichash_init(&st, nullptr, 0, out.size()) == 0 &&
              ::crypto_generichash_update(&st, sig, sizeof sig) == 0 &&
              ::crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(brand.data()),
                                          brandLen) == 0 &&
              ::crypto_generichash_final(&st, out.data(), out.size()) == 0;
    ::sodium_memzero(&st, sizeof st);
    ::sodium_memzero(sig, sizeof sig);
    return ok;
}

bool CpuinfoFingerprint(std::string_view cpuinfo, std::span<unsigned char> out) {
    if (out.size() < kMinFingerprint || out.size() > kMaxFingerprint || !SodiumReady())
        return false;
    crypto_generichash_state st;
    bool ok = ::crypto_generichash_init(&st, nullptr, 0, out.size()) == 0;
    while (ok && !cpuinfo.empty()) {
        size_t end = cpuinfo.find('\n');
        // A line keeps its newline, and a last line without one takes the rest: "a\nb" is hashed
        // as "a\n" and then "b". end is at least 1, so the loop moves on.
        end = end == std::string_view::npos ? cpuinfo.size() : end + 1;
        const std::string_view line = cpuinfo.substr(0, end);
        cpuinfo.remove_prefix(end);
        // The clock varies while the system runs, and hashing it would give a key that does not
        // repeat. The names are matched together with their tabs, so a line spaced otherwise is
        // not skipped.
        if (line.find("cpu MHz\t\t:") != std::string_view::npos ||
            line.find("bogomips\t:") != std::string_view::npos)
            continue;
        ok = ::crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(line.data()),
                                         line.size()) == 0;
    }
    ok = ok && ::crypto_generichash_final(&st, out.data(), out.size()) == 0;
    ::sodium_memzero(&st, sizeof st);
    return ok;
}

// Hashes the three prints one after another. Their fixed length makes separators unnecessary;
// another order or length would give another key, and existing vaults would no longer open.
bool KeyFromFingerprints(std::span<const unsigned char, kFingerprintBytes> serial,
                         std::span<const unsigned char, kFingerprintBytes> network,
                         std::span<const unsigned char, kFingerprintBytes> processor,
                         std::span<unsigned char, kKeyBytes> key) {
    if (!SodiumReady()) return false;
    crypto_generichash_state st;
    bool ok = ::crypto_generichash_init(&st, nullptr, 0, key.size()) == 0;
    for (auto part : {serial, network, processor})
        ok = ok && ::crypto_generichash_update(&st, part.data(), part.size()) == 0;
    ok = ok && ::crypto_generichash_final(&st, key.data(), key.size()) == 0;
    ::sodium_memzero(&st, sizeof st);
    return ok;
}

// Used for both the key and the nonce. With support_xa on and the cluster running, the number
// comes from ClusterSerial; with support_xa on, no cluster and a dual-head model, the call fails
// instead of using the serial file. Other cases read that file. A failure leaves szSerial empty.
bool SerialGet(char (&szSerial)[kMaxSerialChars + 1]) {
    szSerial[0] = '\0';
    if (ClusterAwareSerial()) {
        if (VEXOHAIsRunning() == 1) return ClusterSerial(false, szSerial);
        if (VLIBCConfSupportDualHead() == 1) {
            VLOG_ERR("no unit serial number on a dual-controller model");
            return false;
        }
    }
    if (!ReadSerialFile(VEXO_VAULT_SERIAL_PATH, szSerial)) {
        VLOG_ERR("unable to read %s", VEXO_VAULT_SERIAL_PATH);
        return false;
    }
    return true;
}

// Hashes the serial number, the network addresses and the processor into prints 0, 1 and 2, then
// joins them. kind changes the third alone: cpuid data for kCurrent, the /proc/cpuinfo text
// otherwise. The first failure returns before key is written.
bool DeriveKey(KeyKind kind, std::span<unsigned char, kKeyBytes> key) {
    Secret serial(kMaxSerialChars + 1);
    Secret prints(3 * kFingerprintBytes);
    if (!serial || !prints) return false;
    // Lets SerialGet write straight into guarded memory, without another copy on this function's
    // stack.
    auto& szSerial = *reinterpret_cast<char(*)[kMaxSerialChars + 1]>(serial.data());
    auto print = [&](size_t i) {
        return std::span<unsigned char, kFingerprintBytes>(prints.data() + i * kFingerprintBytes,
                                                           kFingerprintBytes);
    };
    if (!SerialGet(szSerial)) return false;
    if (!Fingerprint(std::span<const unsigned char>(serial.data(), std::strlen(szSerial)),
                     print(0)))
        return false;
    if (!NetworkFingerprint(print(1))) return false;
    const bool cpu = kind == KeyKind::kCurrent ? ThisProcessorFingerprint(print(2))
                                               : ThisCpuinfoFingerprint(print(2));
    if (!cpu) return false;
    return KeyFromFingerprints(print(0), print(1), print(2), key);
}

// A hash of the serial number's characters at nonce length. It depends on nothing else, so opening
// the vault arrives at the value used for sealing as long as the serial number is the same.
bool DeriveNonce(std::span<unsigned char, kNonceBytes> nonce) {
    Secret serial(kMaxSerialChars + 1);
    if (!serial) return false;
    auto& szSerial = *reinterpret_cast<char(*)[kMaxSerialChars + 1]>(serial.data());
    if (!SerialGet(szSerial)) return false;
    return Fingerprint(std::span<const unsigned char>(serial.data(), std::strlen(szSerial)), nonce);
}

}  // namespace vexo::hw::vault

namespace vault = vexo::hw::vault;

// Returns 1 with the boot partition unlocked, which leaves the caller to call VEXOVaultClose, or 0
// after five failed attempts. The vault functions below use a path on that partition and do not
// unlock it themselves.
int VEXOVaultOpen() {
    for (int attempt = 0; attempt < vault::kMountAttempts; ++attempt) {
        // A failed attempt is followed by a lock, to undo what it may have left half done before
        // the next one.
        if (VEXOBootPartitionUnlock() == 0) return 1;
        (void)VEXOBootPartitionLock();
    }
    VLOG_ERR("unable to open the Vault (mount)");
    return 0;
}

int VEXOVaultClose() {
    for (int attempt = 0; attempt < vault::kMountAttempts; ++attempt) {
        if (VEXOBootPartitionLock() == 0) return 1;
    }
    VLOG_ERR("unable to close the Vault (umount)");
    return 0;
}

// Answers 1 for any kind of file at that name; type, size and key are tested on loading. A stat
// that fails for another reason than a missing file also reads as 0.
int VEXOVaultExists() {
    struct stat st {};
    return ::stat(VEXO_VAULT_PATH, &st) == 0 ? 1 : 0;
}

// Opens the vault in full and drops the record. 1 means that the current key fits; 0 covers the
// other failures too, such as a missing file, so it does not prove that the vault is a legacy one.
int VEXOVaultIsNew() {
    vault::Secret record(VEXO_VAULT_RECORD_SIZE);
    return vault::OpenVault(vault::KeyKind::kCurrent, record, false) ? 1 : 0;
}

int VEXOVaultLoad(void* pRecord, size_t cbRecord) {
    return vault::Load(vault::KeyKind::kCurrent, pRecord, cbRecord);
}

// Follows the same path as VEXOVaultLoad, with the key built from /proc/cpuinfo. Passing the
// loaded record to VEXOVaultFlush seals it under the current key.
int VEXOVaultLoadLegacy(void* pRecord, size_t cbRecord) {
    return vault::Load(vault::KeyKind::kLegacy, pRecord, cbRecord);
}

// Seals in memory first, so a failed derivation or encryption leaves the disk untouched.
int VEXOVaultFlush(const void* pRecord, size_t cbRecord) {
    if (!vault::RecordSizeOk(pRecord, cbRecord)) return 0;
    std::array<unsigned char, VEXO_VAULT_FILE_SIZE> sealed{};
    {
        // The block ends the life of key and nonce before the file work starts. The sealed bytes
        // may stay in ordinary memory, as they are ciphertext.
        vault::KeyAndNonce kn;
        if (!vault::Derive(vault::KeyKind::kCurrent, kn)) return 0;
        if (::crypto_secretbox_easy(sealed.data(), static_cast<const unsigned char*>(pRecord),
                                    VEXO_VAULT_RECORD_SIZE, kn.nonce.data(), kn.key.data()) != 0) {
            VLIBC_ERR_SET(ERR_SYSTEM_CALL);
            VLOG(LOG_CRIT, "unable to flush the Vault (encrypt)");
            return 0;
        }
    }
    return vault::ReplaceVault(sealed) ? 1 : 0;
}
