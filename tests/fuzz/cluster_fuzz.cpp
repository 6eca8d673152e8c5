// Cluster role and state queries on the files the cluster package leaves behind: the cluster
// configuration, its value cache, the node status file, the joined host name, the appliance
// settings and the daemons' pid files are made from the input, then the queries run on them.
//
// The configuration lies under /usr, which the private file system shares read-only with the
// host: the init lays a private overlay over /usr (usr_overlay.h).
//
// Input: option byte, a node name line, then the configuration, the value cache, the node status
// file, the joined host name file and the settings file, separated by '\x1e' bytes.
#include <unistd.h>

#include <iterator>
#include <string>

#include "core/kvfile.h"
#include "fuzz_target.h"
#include "ha/ha.h"
#include "usr_overlay.h"

namespace {

constexpr const char* kConf = "/usr/vexo/etc/packages/Twinora/ha.conf";
// Every file the queries read or write, in the order of the input's parts.
constexpr const char* kFiles[] = {kConf, "/tmp/.ha.conf", "/tmp/ha/ha_node_status",
                                  "/tmp/.ha.hostname.original", "/etc/vexoinfo.conf"};
constexpr const char* kOtherFiles[] = {"/etc.defaults/vexoinfo.conf", "/var/run/corosync.pid",
                                       "/var/run/pacemaker.pid",      "/tmp/.ha.running",
                                       "/tmp/.ha.not.running",        "/tmp/ha_role_active",
                                       "/var/lib/ha",                 "/tmp/ha",
                                       "/usr/vexo"};

}  // namespace

FUZZ_INIT(cluster) {
    fuzz::EnterSandbox();
    fuzz::OverlayUsr();
    // The lock files stay for the whole run, as on an appliance.
    (void)VLIBCFileLockCheckDir();
}

FUZZ_TARGET(cluster) {
    fuzz::Reader in(data);
    const uint8_t opt = in.Byte();
    const std::string node = in.Line(128);
    const auto parts = fuzz::Split(in.Rest(), '\x1e', std::size(kFiles));
    for (size_t i = 0; i < parts.size(); ++i) {
        // A missing part leaves the file out; bit i of the option leaves it out too.
        if (!(opt & (1u << i))) fuzz::PutFile(kFiles[i], parts[i]);
    }
    fuzz::PutFile("/etc.defaults/vexoinfo.conf", std::string_view("support_ha=\"yes\"\n"));
    if (opt & 0x20) {
        // Both daemons alive: their pid files name this process.
        const std::string pid = std::to_string(::getpid()) + "\n";
        fuzz::PutFile("/var/run/corosync.pid", pid);
        if (!(opt & 0x40)) fuzz::PutFile("/var/run/pacemaker.pid", pid);
    }
    if (opt & 0x80) fuzz::PutFile("/tmp/ha_role_active", std::string_view(""));

    char value[HA_HOSTNAME_SIZE];
    for (int type = 0; type <= HA_CONF_INDEXED_LAST; ++type) {
        const int index = type >= HA_CONF_INDEXED_FIRST ? (opt + type) % (HA_CONF_INDEX_MAX + 2) : 0;
        const int cb = 1 + (type * 7 + opt) % static_cast<int>(sizeof value);
        if (VEXOHAConfGet(type, index, value, cb) == 0 && std::strlen(value) >= static_cast<size_t>(cb)) {
            __builtin_trap();
        }
    }
    (void)VEXOHAIsRunning();
    (void)VEXOHAIsActiveNode();
    (void)VEXOHAClusterStatusGet();
    (void)VEXOHAHasPassiveServer();
    for (int selector = 0; selector <= HA_NODE_HOST1 + 1; ++selector) {
        (void)VEXOHANodeStatusGet(selector);
    }
    (void)VEXOHANodeCrmFlagsGet(node.c_str());
    char host[HA_HOSTNAME_SIZE];
    if (VEXOHALocalHostnameGet(host) >= 0 && std::memchr(host, '\0', sizeof host) == nullptr) {
        __builtin_trap();
    }

    for (const char* path : kFiles) fuzz::RemoveTree(path);
    for (const char* path : kOtherFiles) fuzz::RemoveTree(path);
}
