// Cluster role and state queries on the files the cluster package leaves behind: the cluster
// configuration, its value cache, the node status file, the joined host name, the appliance
// settings and the daemons' pid files are made from the input, then the queries run on them.
//
// The configuration lies under /usr, which the private file system shares read-only with the
// host: the init lays a private overlay over /usr (usr_overlay.h).
//
// Input: the mode byte (fuzz::TakeMode). Structured: option byte, a node name line, then the
// configuration, the value cache, the node status file, the joined host name file and the
// settings file, separated by '\x1e' bytes. Raw: the rest is the file the choice picks (choice % 5,
// in that order), the others are kBaseline's (a running two-node cluster seen from "nodeA", no
// value cache), both daemons alive.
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
// The raw mode's other files, in the order of kFiles.
constexpr const char* kBaseline[] = {
    ("cluster_name=\"clu\"\nhost0=\"nodeA\"\nhost1=\"nodeB\"\nmonitor_iface0=eth0\n"
     "iface_ip3=10.0.0.3\nserial=ABC123\n"),
    "", "nodeA:ONLINE\nnodeB:ONLINE\n", "nodeA\n", "runha=\"yes\"\n"};
static_assert(std::size(kBaseline) == std::size(kFiles));

}  // namespace

FUZZ_INIT(cluster) {
    fuzz::EnterSandbox();
    fuzz::OverlayUsr();
    // The lock files stay for the whole run, as on an appliance.
    (void)VLIBCFileLockCheckDir();
}

FUZZ_TARGET(cluster) {
    fuzz::Reader in(data);
    const fuzz::Mode mode = fuzz::TakeMode(in);
    uint8_t opt = 0;
    std::string node;
    std::vector<std::string> parts;
    if (mode.raw) {
        const size_t chosen = mode.choice % std::size(kFiles);
        parts.assign(std::begin(kBaseline), std::end(kBaseline));
        parts[chosen] = in.RestString();
        // Both daemons alive; the value cache only when it is the raw file.
        opt = chosen == 1 ? 0x20 : 0x22;
        node = "nodeA";
    } else {
        opt = in.Byte();
        node = in.Line(128);
        parts = fuzz::Split(in.Rest(), '\x1e', std::size(kFiles));
    }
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
