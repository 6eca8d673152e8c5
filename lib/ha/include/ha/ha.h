// High-availability cluster library: read-only queries of this appliance's role in a two-node
// cluster and of the cluster's state. Everything is read from files that the cluster package
// maintains; the queries never talk to the cluster daemons. Only two files are ever written: the
// marker "/tmp/.ha.not.running" and the value cache "/tmp/.ha.conf".
#pragma once

#include <syslog.h>

#include "core/vlog.h"

// Configuration types: indexes into the fixed table of configuration key names. Types
// HA_CONF_INDEXED_FIRST .. HA_CONF_INDEXED_LAST are families whose key is the family name followed
// by an index of 0 .. HA_CONF_INDEX_MAX ("monitor_iface3").
enum HA_CONF_TYPE : int {
    HA_CONF_CLUSTER_NAME = 0,
    HA_CONF_CLUSTER_IP = 1,
    HA_CONF_CLUSTER_NETMASK = 2,
    HA_CONF_CLUSTER_IFACE = 3,
    HA_CONF_HEARTBEAT_IFACE = 4,
    HA_CONF_HEARTBEAT_IP0 = 5,
    HA_CONF_HEARTBEAT_IP1 = 6,
    HA_CONF_HOST0 = 7,  // name of the first cluster node
    HA_CONF_HOST1 = 8,  // name of the second cluster node
    HA_CONF_HOST0_IP = 9,
    HA_CONF_HOST1_IP = 10,
    HA_CONF_HOST0_MAC = 11,
    HA_CONF_HOST1_MAC = 12,
    HA_CONF_SERIAL = 13,         // serial number of the cluster unit
    HA_CONF_CUSTOM_SERIAL = 14,  // custom serial number of the cluster unit
    HA_CONF_SYNC_IP0 = 15,
    HA_CONF_SYNC_IP1 = 16,
    HA_CONF_SYNC_NETMASK = 17,
    HA_CONF_SYNC_IFACE = 18,
    HA_CONF_QUORUM_IP = 19,
    HA_CONF_GATEWAY = 20,
    HA_CONF_DNS_SERVER = 21,
    HA_CONF_SPLIT_BRAIN_MODE = 22,
    HA_CONF_AUTO_FAILOVER = 23,
    HA_CONF_FAILOVER_DELAY = 24,
    HA_CONF_NOTIFY_EMAIL = 25,
    HA_CONF_VERSION = 26,
    HA_CONF_CREATE_TIME = 27,
    HA_CONF_HEARTBEAT_INTERVAL = 28,
    HA_CONF_HEARTBEAT_TIMEOUT = 29,
    HA_CONF_MONITOR_IFACE = 30,  // indexed families from here on
    HA_CONF_IFACE_IP = 31,
    HA_CONF_IFACE_NETMASK = 32,
    HA_CONF_IFACE_GATEWAY = 33,
    HA_CONF_IFACE_MTU = 34,
    HA_CONF_VLAN_ID = 35,
    HA_CONF_BOND_MODE = 36,
    HA_CONF_REMOTE_IFACE_IP = 37,
    HA_CONF_REMOTE_IFACE_NETMASK = 38,
    HA_CONF_SERVICE_IP = 39,
    HA_CONF_SERVICE_NETMASK = 40,
};
inline constexpr int HA_CONF_INDEXED_FIRST = HA_CONF_MONITOR_IFACE;
inline constexpr int HA_CONF_INDEXED_LAST = HA_CONF_SERVICE_NETMASK;
inline constexpr int HA_CONF_INDEX_MAX = 11;

// Node status flags, one bit per status word of a node's line in the node status file.
inline constexpr int HA_CRM_UNCLEAN = 0x02;
inline constexpr int HA_CRM_ONLINE = 0x04;
inline constexpr int HA_CRM_OFFLINE = 0x08;
inline constexpr int HA_CRM_STANDBY = 0x10;
inline constexpr int HA_CRM_ONFAIL = 0x20;
inline constexpr int HA_CRM_PENDING = 0x40;

// Node selectors of VEXOHANodeStatusGet.
inline constexpr int HA_NODE_LOCAL = 1;
inline constexpr int HA_NODE_REMOTE = 2;
inline constexpr int HA_NODE_HOST0 = 3;
inline constexpr int HA_NODE_HOST1 = 4;

// Node state codes (results of VEXOHANodeStatusGet).
inline constexpr int HA_NODE_UNKNOWN = 0;
inline constexpr int HA_NODE_NOT_RUNNING = 1;
inline constexpr int HA_NODE_NONE = 2;
inline constexpr int HA_NODE_ONLINE = 3;
inline constexpr int HA_NODE_ONLINE_FLAGGED = 4;
inline constexpr int HA_NODE_OFFLINE_FLAGGED = 5;
inline constexpr int HA_NODE_OFFLINE = 6;
inline constexpr int HA_NODE_FAILED = 7;

// Cluster status codes (results of VEXOHAClusterStatusGet).
inline constexpr int HA_CLUSTER_ALL_ONLINE = 1;
inline constexpr int HA_CLUSTER_DEGRADED = 2;
inline constexpr int HA_CLUSTER_NODE_FAILED = 3;
inline constexpr int HA_CLUSTER_NOT_RUNNING = 4;
inline constexpr int HA_CLUSTER_SINGLE_NODE = 5;

// Size of a node or host name buffer.
inline constexpr int HA_HOSTNAME_SIZE = 64;

// 1 when the cluster runs on this appliance, else 0 (and "/tmp/.ha.not.running" is created when
// the settings say that it cannot run).
[[nodiscard]] int VEXOHAIsRunning();
// 1 when the cluster runs and this node holds the active role, else 0.
[[nodiscard]] int VEXOHAIsActiveNode();
// 1 when the cluster has its passive node, 0 when it has none, -1 when that cannot be told.
[[nodiscard]] int VEXOHAHasPassiveServer();
// Cluster status code (HA_CLUSTER_*).
[[nodiscard]] int VEXOHAClusterStatusGet();
// Node state code (HA_NODE_* states) of the node picked by the selector.
[[nodiscard]] int VEXOHANodeStatusGet(int selector);
// Status flags (HA_CRM_*) of the named node; 0 when it has no line or the file cannot be read.
[[nodiscard]] int VEXOHANodeCrmFlagsGet(const char* szNode);
// 1 when both cluster daemons are alive, else 0.
[[nodiscard]] int VEXOHAServicesRunning();
// Value of a configuration key, cut to cbValue - 1 bytes; 0 or -1 (unknown type, bad index, key
// missing or empty, file unreadable). Host names are kept in the cache "/tmp/.ha.conf".
int VEXOHAConfGet(int type, int index, char* szValue, int cbValue);
// The name under which this node joined the cluster, else the system host name cut at the first
// "." (szHostname holds HA_HOSTNAME_SIZE bytes): 1 found, 0 empty host name, -1 failure.
int VEXOHALocalHostnameGet(char* szHostname);
// The system host name read under the host-name lock: 0 on success (cbHostname bytes at most,
// NUL included), -1 on failure with the error slot set.
int VEXOHANetLnxGetHostname(char* szHostname, int cbHostname);
// Writes one line to the system log (process id added, console fallback, user facility).
[[gnu::format(printf, 2, 3)]] void VEXOHALog(int priority, const char* szFormat, ...);

// Level word of the library's log lines for a priority ("ERROR", "WARN", "INFO", "DEBUG").
[[nodiscard]] constexpr const char* VEXOHALogLevel(int priority) {
    if (priority <= LOG_ERR) return "ERROR";
    if (priority == LOG_WARNING) return "WARN";
    if (priority <= LOG_INFO) return "INFO";
    return "DEBUG";
}
// Opens the system log the way VEXOHALog does; the caller's errno survives.
void VEXOHALogOpen();

// One line of the library: "[HA-<level>] <source>:<line>: " followed by the message.
#define VEXOHA_LOG(prio, fmt, ...)                                             \
    do {                                                                       \
        VEXOHALogOpen();                                                       \
        VLOG_HA((prio), VEXOHALogLevel(prio), fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
