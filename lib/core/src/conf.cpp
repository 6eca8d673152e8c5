// Platform flags of the system settings files. Most answers are read once per process; the
// dual-head and disaster-recovery answers are also kept in marker files under /tmp, which live
// until the next boot.
#include <strings.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string_view>

#include "core/kvfile.h"
#include "core/vlog.h"
#include "core/volume.h"

namespace {

// The key's value read into a buffer of N bytes; empty when the key is absent, empty or longer
// than the buffer holds.
template <size_t N>
std::array<char, N> ReadValue(const char* szFile, const char* szKey) {
    std::array<char, N> buf{};
    if (VLIBCFileGetKeyValue(szFile, szKey, buf.data(), static_cast<int>(N), 0) <= 0) buf[0] = '\0';
    return buf;
}

// A flag whose value must equal "yes" exactly, read into a buffer of N bytes.
template <size_t N>
int ExactYes(const char* szKey) {
    return std::strcmp(ReadValue<N>(VLIBC_CONF_DEFAULTS, szKey).data(), "yes") == 0 ? 1 : 0;
}

bool Exists(const char* szPath) {
    return ::access(szPath, F_OK) == 0;
}

// The marker-file protocol shared by the dual-head and disaster-recovery queries: an existing
// marker answers; otherwise the settings key decides and the matching marker is created.
int MarkedFlag(const char* szYesMarker, const char* szNoMarker, const char* szFile,
               const char* szKey) {
    if (Exists(szYesMarker)) return 1;
    if (Exists(szNoMarker)) return 0;
    int answer = VLIBCFileCheckKeyValue(szFile, szKey, "yes", 0) == 1 ? 1 : 0;
    const char* marker = answer ? szYesMarker : szNoMarker;
    if (VLIBCFileTouch(marker) != 0) VLOG_ERR("Failed to touch '%s'", marker);
    return answer;
}

}  // namespace

int VLIBCConfKeyIsYes(const char* szKey) {
    if (!szKey) return 0;
    return ::strcasecmp(ReadValue<5>(VLIBC_CONF_DEFAULTS, szKey).data(), "yes") == 0 ? 1 : 0;
}

// Each cached flag keeps its first answer in a function-local static.
int VLIBCConfIsUsbStation() {
    static const int answer = VLIBCConfKeyIsYes("usbstation");
    return answer;
}

int VLIBCConfSupportRaid() {
    static const int answer = VLIBCConfKeyIsYes("supportraid");
    return answer;
}

int VLIBCConfSupportSas() {
    static const int answer = VLIBCConfKeyIsYes("supportsas");
    return answer;
}

int VLIBCConfBlockM2Sata() {
    static const int answer = VLIBCConfKeyIsYes("blockm2sata");
    return answer;
}

int VLIBCConfRootOnIsolatedDisk() {
    static const int answer = VLIBCConfKeyIsYes("root_on_isolated_disk");
    return answer;
}

int VLIBCConfSupportDiskCompatibility() {
    static const int answer = VLIBCConfKeyIsYes("support_disk_compatibility");
    return answer;
}

int VLIBCConfSupportDiskStatusDebug() {
    static const int answer = VLIBCConfKeyIsYes("support_disk_status_debug");
    return answer;
}

int VLIBCConfSupportMultipath() {
    static const int answer = VLIBCConfKeyIsYes("support_multipath");
    return answer;
}

int VLIBCConfSupportVexodriveAbility() {
    static const int answer = VLIBCConfKeyIsYes("support_vexodrive_ability");
    return answer;
}

int VLIBCConfIsAliZem() {
    static const int answer = ExactYes<16>("ali_zem");
    return answer;
}

int VLIBCConfSupportUart2() {
    static const int answer = ExactYes<512>("supportuart2");
    return answer;
}

int VLIBCConfSupportDualHead() {
    static const int answer = MarkedFlag("/tmp/.dualhead", "/tmp/.not.dualhead",
                                         VLIBC_CONF_DEFAULTS, "support_dual_head");
    return answer;
}

int VLIBCConfIsVirtualPlatform() {
    static const int answer = [] {
        const auto value = ReadValue<16>(VLIBC_CONF_DEFAULTS, "vexobios");
        const std::string_view bios = value.data();
        return bios == "kvmx64" || bios == "nextkvmx64" || bios == "kvmcloud" ? 1 : 0;
    }();
    return answer;
}

int VLIBCConfSystemdrRunning() {
    return MarkedFlag("/tmp/.systemdr.running", "/tmp/.systemdr.not.running", VLIBC_CONF_CURRENT,
                      "runsystemdr");
}
