// The certificate vault: a 496-byte secret record of the certificate library, kept sealed on the
// boot partition as "/tmp/bootmnt/Sone.9" (512 bytes: 16-byte authentication tag, then the
// ciphertext, XSalsa20-Poly1305). The key is derived from the unit's identity (serial number,
// internal network addresses, processor) and never stored, so a vault opens only on the unit that
// wrote it. An older derivation (the "legacy" key) hashed /proc/cpuinfo instead of the processor
// identification; vaults sealed with it are re-sealed with the current key.
//
// The vault is reachable only while the boot partition is mounted: between VEXOVaultOpen and
// VEXOVaultClose, which hold the boot lock. Every operation returns 1 on success and 0 on failure
// and logs its failures. Keys, nonce and decrypted records live in guarded memory for the length
// of one operation and are wiped when it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr const char* VEXO_VAULT_PATH = "/tmp/bootmnt/Sone.9";
inline constexpr size_t VEXO_VAULT_RECORD_SIZE = 496;
inline constexpr size_t VEXO_VAULT_FILE_SIZE = 512;

// Kernel files behind the key.
inline constexpr const char* VEXO_VAULT_SERIAL_PATH = "/proc/sys/kernel/vexo_serial";
inline constexpr const char* VEXO_VAULT_CUSTOM_SERIAL_PATH = "/proc/sys/kernel/vexo_custom_serial";
inline constexpr const char* VEXO_VAULT_NETIF_NUM_PATH = "/proc/sys/kernel/vexo_internal_netif_num";
inline constexpr const char* VEXO_VAULT_MAC_PATH = "/proc/sys/kernel/vexo_mac_addresses";

// Mounts the boot partition with the boot lock (up to 5 attempts, unmounting after each failure).
[[nodiscard]] int VEXOVaultOpen();
// Unmounts the boot partition and gives the lock back (up to 5 attempts).
int VEXOVaultClose();
// 1 when the vault file exists.
[[nodiscard]] int VEXOVaultExists();
// 1 when the vault opens with the current key.
[[nodiscard]] int VEXOVaultIsNew();
// Opens the vault with the current / legacy key into pRecord (cbRecord must be 496). pRecord is
// written only on success.
[[nodiscard]] int VEXOVaultLoad(void* pRecord, size_t cbRecord);
[[nodiscard]] int VEXOVaultLoadLegacy(void* pRecord, size_t cbRecord);
// Seals the record (cbRecord must be 496) with the current key and replaces the vault file: the
// sealed bytes go to a new file beside it that is synced and renamed over the vault, so the old
// vault stays whole until the new one is complete. The vault keeps its name, 512 bytes, mode 0400.
[[nodiscard]] int VEXOVaultFlush(const void* pRecord, size_t cbRecord);

// The derivation behind the operations, on given inputs (the operations read them from the kernel
// files and the processor).
namespace vexo::hw::vault {

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 24;
inline constexpr size_t kFingerprintBytes = 16;
inline constexpr size_t kMaxSerialChars = 35;
inline constexpr size_t kMacBytes = 6;
inline constexpr size_t kBrandBytes = 48;

// Unkeyed BLAKE2b of the input into out, whose size must be 16 to 64 bytes.
[[nodiscard]] bool Fingerprint(std::span<const unsigned char> in, std::span<unsigned char> out);
// BLAKE2b of the processor signature (4 bytes, machine order) and the brand string up to its first
// NUL (48 bytes at most).
[[nodiscard]] bool ProcessorFingerprint(uint32_t signature, std::span<const char> brand,
                                        std::span<unsigned char> out);
// BLAKE2b of the lines of a /proc/cpuinfo text (newline included) that hold neither
// "cpu MHz\t\t:" nor "bogomips\t:".
[[nodiscard]] bool CpuinfoFingerprint(std::string_view cpuinfo, std::span<unsigned char> out);
// The 32-byte key: BLAKE2b of the serial, network and processor fingerprints, in that order.
[[nodiscard]] bool KeyFromFingerprints(std::span<const unsigned char, kFingerprintBytes> serial,
                                       std::span<const unsigned char, kFingerprintBytes> network,
                                       std::span<const unsigned char, kFingerprintBytes> processor,
                                       std::span<unsigned char, kKeyBytes> key);

// Which key the unit's identity gives.
enum class KeyKind { kCurrent, kLegacy };

// This unit's key and nonce, read from the kernel files, the processor and (for a clustered unit)
// the cluster configuration; false (logged) when an input is missing or malformed.
[[nodiscard]] bool DeriveKey(KeyKind kind, std::span<unsigned char, kKeyBytes> key);
[[nodiscard]] bool DeriveNonce(std::span<unsigned char, kNonceBytes> nonce);
// The serial number text the key and nonce are built from (at most 35 characters, cut when
// longer); false when it cannot be had. With "support_xa" set: the cluster's serial on a unit of a
// running cluster, none on a dual-controller model, else the kernel's.
[[nodiscard]] bool SerialGet(char (&szSerial)[kMaxSerialChars + 1]);

}  // namespace vexo::hw::vault
