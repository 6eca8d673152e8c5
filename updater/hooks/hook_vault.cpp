// The certificate vault re-sealed with the current key, for running releases whose vault may
// still be sealed with the legacy key.
#define VLOG_SOURCE "updater_hook_pre_lib"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "core/vlog.h"
#include "hardware/vault.h"
#include "updater/hooks/hook_actions.h"

namespace {

// The packages' own copies of the certificate library: once the vault is re-sealed they must load
// the system's copy, which knows the current key.
constexpr std::array<const char*, 8> kPackagePkiLibraries = {
    "/var/packages/Docker/target/lib/libvexopki.so",
    "/var/packages/Docker/target/lib/libvexopki.so.6",
    "/var/packages/Guestara/target/lib/libvexopki.so",
    "/var/packages/Guestara/target/lib/libvexopki.so.6",
    "/var/packages/Postara-Server/target/lib/libvexopki.so",
    "/var/packages/Postara-Server/target/lib/libvexopki.so.6",
    "/var/packages/Swiftaro/target/lib/libvexopki.so",
    "/var/packages/Swiftaro/target/lib/libvexopki.so.6",
};

// The decrypted record, in guarded memory that is wiped when it goes.
class SecretRecord {
  public:
    SecretRecord() : p_(::sodium_malloc(VEXO_VAULT_RECORD_SIZE)) {}
    ~SecretRecord() { ::sodium_free(p_); }
    SecretRecord(const SecretRecord&) = delete;
    SecretRecord& operator=(const SecretRecord&) = delete;
    [[nodiscard]] void* data() const { return p_; }

  private:
    void* p_;
};

// The vault is open (the boot partition mounted under the boot lock): re-seals it when needed.
[[nodiscard]] int ResealOpenVault() {
    if (VEXOVaultIsNew() == 1) {
        VLOG_ERR("new vault, skip update");
        return 0;
    }
    SecretRecord record;
    if (record.data() == nullptr ||
        VEXOVaultLoadLegacy(record.data(), VEXO_VAULT_RECORD_SIZE) != 1) {
        VLOG_ERR("UpdateVexoPKIVaultKey fail (load)");
        return -1;
    }
    if (VEXOVaultFlush(record.data(), VEXO_VAULT_RECORD_SIZE) != 1) {
        VLOG_ERR("UpdateVexoPKIVaultKey fail (flush)");
        return -1;
    }
    for (const char* szLibrary : kPackagePkiLibraries) {
        // A library a package does not carry is nothing to remove.
        (void)::unlink(szLibrary);
    }
    return 0;
}

}  // namespace

int UpdateVexoPKIVaultKey() {
    if (::sodium_init() < 0) return -1;
    int result = -1;
    if (VEXOVaultOpen() != 1) {
        VLOG_ERR("UpdateVexoPKIVaultKey fail (open)");
    } else {
        result = ResealOpenVault();
    }
    // Closed in every case, a failed open included: it may have left the partition mounted.
    if (VEXOVaultClose() != 1) VLOG_ERR("UpdateVexoPKIVaultKey fail (close)");
    return result;
}
