// Cluster configuration lookup, with the host names kept in a cache file in /tmp.
#include <fcntl.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/root_file.h"
#include "core/unique_fd.h"
#include "ha/ha.h"

namespace {

constexpr const char* kConfFile = "/usr/vexo/etc/packages/Twinora/ha.conf";
constexpr const char* kCacheFile = "/tmp/.ha.conf";

// Key names by configuration type; the indexed families get their index appended.
constexpr std::array<std::string_view, HA_CONF_INDEXED_LAST + 1> kKeys = {
    "cluster_name",          // HA_CONF_CLUSTER_NAME
    "cluster_ip",            // HA_CONF_CLUSTER_IP
    "cluster_netmask",       // HA_CONF_CLUSTER_NETMASK
    "cluster_iface",         // HA_CONF_CLUSTER_IFACE
    "heartbeat_iface",       // HA_CONF_HEARTBEAT_IFACE
    "heartbeat_ip0",         // HA_CONF_HEARTBEAT_IP0
    "heartbeat_ip1",         // HA_CONF_HEARTBEAT_IP1
    "host0",                 // HA_CONF_HOST0
    "host1",                 // HA_CONF_HOST1
    "host0_ip",              // HA_CONF_HOST0_IP
    "host1_ip",              // HA_CONF_HOST1_IP
    "host0_mac",             // HA_CONF_HOST0_MAC
    "host1_mac",             // HA_CONF_HOST1_MAC
    "serial",                // HA_CONF_SERIAL
    "custom_serial",         // HA_CONF_CUSTOM_SERIAL
    "sync_ip0",              // HA_CONF_SYNC_IP0
    "sync_ip1",              // HA_CONF_SYNC_IP1
    "sync_netmask",          // HA_CONF_SYNC_NETMASK
    "sync_iface",            // HA_CONF_SYNC_IFACE
    "quorum_ip",             // HA_CONF_QUORUM_IP
    "gateway",               // HA_CONF_GATEWAY
    "dns_server",            // HA_CONF_DNS_SERVER
    "split_brain_mode",      // HA_CONF_SPLIT_BRAIN_MODE
    "auto_failover",         // HA_CONF_AUTO_FAILOVER
    "failover_delay",        // HA_CONF_FAILOVER_DELAY
    "notify_email",          // HA_CONF_NOTIFY_EMAIL
    "version",               // HA_CONF_VERSION
    "create_time",           // HA_CONF_CREATE_TIME
    "heartbeat_interval",    // HA_CONF_HEARTBEAT_INTERVAL
    "heartbeat_timeout",     // HA_CONF_HEARTBEAT_TIMEOUT
    "monitor_iface",         // HA_CONF_MONITOR_IFACE
    "iface_ip",              // HA_CONF_IFACE_IP
    "iface_netmask",         // HA_CONF_IFACE_NETMASK
    "iface_gateway",         // HA_CONF_IFACE_GATEWAY
    "iface_mtu",             // HA_CONF_IFACE_MTU
    "vlan_id",               // HA_CONF_VLAN_ID
    "bond_mode",             // HA_CONF_BOND_MODE
    "remote_iface_ip",       // HA_CONF_REMOTE_IFACE_IP
    "remote_iface_netmask",  // HA_CONF_REMOTE_IFACE_NETMASK
    "service_ip",            // HA_CONF_SERVICE_IP
    "service_netmask",       // HA_CONF_SERVICE_NETMASK
};

// The key name of a type, or nothing for an unknown type or an index out of range.
[[nodiscard]] std::optional<std::string> KeyOf(int type, int index) {
    if (type < 0 || type > HA_CONF_INDEXED_LAST) return std::nullopt;
    std::string key(kKeys[static_cast<size_t>(type)]);
    if (type >= HA_CONF_INDEXED_FIRST) {
        if (index < 0 || index > HA_CONF_INDEX_MAX) return std::nullopt;
        key += std::to_string(index);
    }
    return key;
}

[[nodiscard]] constexpr bool IsCached(int type) {
    return type == HA_CONF_HOST0 || type == HA_CONF_HOST1;
}

// The whole value of a key, or nothing when the key is missing, empty or the file unreadable.
[[nodiscard]] std::optional<std::string> ReadValue(const char* file, const std::string& key) {
    int need = VLIBCFileGetKeyValue(file, key.c_str(), nullptr, 0, 0);
    if (need <= 0) return std::nullopt;
    std::string value(static_cast<size_t>(need), '\0');
    if (VLIBCFileGetKeyValue(file, key.c_str(), value.data(), need, 0) <= 0) return std::nullopt;
    value.resize(value.find('\0'));
    return value;
}

// The cache is this library's own file in "/tmp", where anybody can plant a name first. Values are
// taken from it only when it is a file of root's alone; any other name there (a link, a FIFO,
// another user's file) is read as no cache at all.
[[nodiscard]] std::optional<std::string> CachedValue(const std::string& key) {
    if (vexo::ProbeRootOwnedFile(kCacheFile) != vexo::RootFileState::kTrusted) return std::nullopt;
    return ReadValue(kCacheFile, key);
}

// Writes a value into the cache, never through a planted name: a missing cache is created here
// without following anything (a name that appears meanwhile is not used), and an existing one is
// rewritten only when it is root's alone. Root's file in the sticky "/tmp" cannot be swapped by
// another user before the rewrite replaces it.
[[nodiscard]] bool CacheValue(const std::string& key, const std::string& value) {
    switch (vexo::ProbeRootOwnedFile(kCacheFile)) {
        case vexo::RootFileState::kTrusted:
            break;
        case vexo::RootFileState::kMissing:
            if (!vexo::UniqueFd(
                    ::open(kCacheFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)))
                return false;
            break;
        case vexo::RootFileState::kUntrusted:
            return false;
    }
    return VLIBCFileSetKeyValue(kCacheFile, key.c_str(), value.c_str(), nullptr) == 1;
}

}  // namespace

int VEXOHAConfGet(int type, int index, char* szValue, int cbValue) {
    if (szValue == nullptr || cbValue <= 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::optional<std::string> key = KeyOf(type, index);
    if (!key) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }

    std::optional<std::string> value;
    if (IsCached(type)) value = CachedValue(*key);
    if (!value) {
        value = ReadValue(kConfFile, *key);
        if (!value) return -1;
        if (IsCached(type) && !CacheValue(*key, *value)) VEXOHA_LOG(LOG_ERR, "Failed to set key");
    }
    std::snprintf(szValue, static_cast<size_t>(cbValue), "%s", value->c_str());
    return 0;
}
