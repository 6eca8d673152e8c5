// The vault re-sealing hook action on the appliance: a vault of the legacy key is sealed again
// with the current key and the packages' own certificate libraries go; a vault that is new already
// and one that cannot be read stay as they are.
#include <sodium.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/boot_lock.h"
#include "hardware/vault.h"
#include "testbed/appliance.h"
#include "updater/hooks/hook_actions.h"
#include "updater/tests/log_match.h"

namespace {

namespace vault = vexo::hw::vault;

using Record = std::array<unsigned char, VEXO_VAULT_RECORD_SIZE>;

constexpr const char* kVaultCopy = "/tmp/vault.copy";  // the vault as a body saw it last
constexpr const char* kDockerLib = "/var/packages/Docker/target/lib/libvexopki.so";
constexpr const char* kSwiftaroLib = "/var/packages/Swiftaro/target/lib/libvexopki.so.6";

testbed::Options VaultAppliance(bool isBootFs = true) {
    testbed::Options o;
    o.kernelFiles["vexo_serial"] = "TB0000001\n";
    o.kernelFiles["vexo_internal_netif_num"] = "1\n";
    o.kernelFiles["vexo_mac_addresses"] = "001132aabbcc\n";
    if (!isBootFs) o.bootFs[2] = "none";
    return o;
}

Record Pattern() {
    Record r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<unsigned char>(i * 13 + 5);
    return r;
}

// Body: seals the pattern with the key of that kind as the unit's vault (or writes BYTES).
int PlaceVault(vault::KeyKind kind) {
    if (::sodium_init() < 0 || VEXOBootPartitionUnlock() != 0) return 10;
    std::array<unsigned char, vault::kKeyBytes> key{};
    std::array<unsigned char, vault::kNonceBytes> nonce{};
    if (!vault::DeriveKey(kind, key) || !vault::DeriveNonce(nonce)) return 11;
    const Record rec = Pattern();
    std::array<unsigned char, VEXO_VAULT_FILE_SIZE> sealed{};
    if (crypto_secretbox_easy(sealed.data(), rec.data(), rec.size(), nonce.data(), key.data()) != 0)
        return 12;
    if (!testbed::WriteWholeFile(VEXO_VAULT_PATH, {reinterpret_cast<const char*>(sealed.data()),
                                                   sealed.size()}) ||
        ::chmod(VEXO_VAULT_PATH, 0400) != 0)
        return 13;
    return VEXOBootPartitionLock() == 0 ? 0 : 14;
}

// Body: copies the vault to kVaultCopy; 0, or 20 when the current key does not open it to the
// pattern.
int InspectVault() {
    if (VEXOVaultOpen() != 1) return 21;
    Record back{};
    const bool isPattern = VEXOVaultLoad(back.data(), back.size()) == 1 && back == Pattern();
    const bool isCopied = testbed::WriteWholeFile(kVaultCopy, testbed::ReadWholeFile(VEXO_VAULT_PATH));
    (void)VEXOVaultClose();
    if (!isCopied) return 22;
    return isPattern ? 0 : 20;
}

void PlacePackageLibraries(testbed::Appliance& a) {
    a.WriteFile(kDockerLib, "docker's copy");
    a.WriteFile(kSwiftaroLib, "swiftaro's copy");
}

bool HasHookLog(testbed::Appliance& a, const std::string& text) {
    return !updater_test::FindSourceLogs(a, "updater_hook_pre_lib", text).empty();
}

TEST(VaultHook, LegacyVaultIsSealedAgainAndPackageLibrariesGo) {
    TESTBED_REQUIRE();
    testbed::Appliance a(VaultAppliance());
    ASSERT_EQ(a.RunBody([] { return PlaceVault(vault::KeyKind::kLegacy); }).exitCode(), 0);
    ASSERT_EQ(a.RunBody(InspectVault).exitCode(), 20) << "the current key must not open it yet";
    PlacePackageLibraries(a);

    const testbed::RunResult r = a.RunBody([] { return UpdateVexoPKIVaultKey(); });
    EXPECT_EQ(r.exitCode(), 0) << updater_test::DumpLogs(a);
    EXPECT_EQ(a.RunBody(InspectVault).exitCode(), 0);
    EXPECT_EQ(a.ReadFile(kVaultCopy).size(), VEXO_VAULT_FILE_SIZE);
    EXPECT_FALSE(a.Exists(kDockerLib));
    EXPECT_FALSE(a.Exists(kSwiftaroLib));
    EXPECT_FALSE(HasHookLog(a, "new vault, skip update"));
}

TEST(VaultHook, NewVaultIsLeftAsItIs) {
    TESTBED_REQUIRE();
    testbed::Appliance a(VaultAppliance());
    ASSERT_EQ(a.RunBody([] { return PlaceVault(vault::KeyKind::kCurrent); }).exitCode(), 0);
    ASSERT_EQ(a.RunBody(InspectVault).exitCode(), 0);
    const std::string before = a.ReadFile(kVaultCopy);
    PlacePackageLibraries(a);

    const testbed::RunResult r = a.RunBody([] { return UpdateVexoPKIVaultKey(); });
    EXPECT_EQ(r.exitCode(), 0) << updater_test::DumpLogs(a);
    EXPECT_TRUE(HasHookLog(a, "new vault, skip update")) << updater_test::DumpLogs(a);
    ASSERT_EQ(a.RunBody(InspectVault).exitCode(), 0);
    EXPECT_EQ(a.ReadFile(kVaultCopy), before);
    EXPECT_TRUE(a.Exists(kDockerLib));
    EXPECT_TRUE(a.Exists(kSwiftaroLib));
}

// A vault that neither key opens (here: of another unit) fails the action and stays as it was;
// so does a boot partition that cannot be mounted.
TEST(VaultHook, UnreadableVaultOrPartitionFailsAndChangesNothing) {
    TESTBED_REQUIRE();
    {
        testbed::Appliance a(VaultAppliance());
        ASSERT_EQ(a.RunBody([] { return PlaceVault(vault::KeyKind::kLegacy); }).exitCode(), 0);
        a.WriteFile("/proc/sys/kernel/vexo_serial", "ANOTHERUNIT\n");
        ASSERT_EQ(a.RunBody(InspectVault).exitCode(), 20);
        const std::string before = a.ReadFile(kVaultCopy);
        PlacePackageLibraries(a);

        const testbed::RunResult r = a.RunBody([] { return UpdateVexoPKIVaultKey(); });
        EXPECT_EQ(r.exitCode(), 255) << updater_test::DumpLogs(a);
        EXPECT_TRUE(HasHookLog(a, "UpdateVexoPKIVaultKey fail (load)")) << updater_test::DumpLogs(a);
        ASSERT_EQ(a.RunBody(InspectVault).exitCode(), 20);
        EXPECT_EQ(a.ReadFile(kVaultCopy), before);
        EXPECT_TRUE(a.Exists(kDockerLib));
    }
    {
        testbed::Appliance a(VaultAppliance(false));
        const testbed::RunResult r = a.RunBody([] { return UpdateVexoPKIVaultKey(); });
        EXPECT_EQ(r.exitCode(), 255) << updater_test::DumpLogs(a);
        EXPECT_TRUE(HasHookLog(a, "UpdateVexoPKIVaultKey fail (open)")) << updater_test::DumpLogs(a);
        EXPECT_FALSE(HasHookLog(a, "UpdateVexoPKIVaultKey fail (close)"));
    }
}

}  // namespace
