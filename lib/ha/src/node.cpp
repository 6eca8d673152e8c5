// Node states, read from the node status file that the cluster package keeps.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/root_file.h"
#include "ha/ha.h"

namespace {

constexpr const char* kNodeStatusFile = "/tmp/ha/ha_node_status";
// The file holds a line per cluster node; what lies beyond this is not read.
constexpr size_t kNodeStatusMax = 64 * 1024;

struct StatusWord {
    std::string_view word;
    int flag;
};
constexpr StatusWord kStatusWords[] = {
    {"UNCLEAN", HA_CRM_UNCLEAN}, {"ONLINE", HA_CRM_ONLINE}, {"OFFLINE", HA_CRM_OFFLINE},
    {"STANDBY", HA_CRM_STANDBY}, {"ONFAIL", HA_CRM_ONFAIL}, {"PENDING", HA_CRM_PENDING},
};

// Flags of the status words that occur anywhere in the text.
[[nodiscard]] int FlagsOf(std::string_view words) {
    int flags = 0;
    for (const StatusWord& w : kStatusWords)
        if (words.find(w.word) != std::string_view::npos) flags |= w.flag;
    return flags;
}

// Maps a node's flags to its state code.
[[nodiscard]] constexpr int StateOf(int flags) {
    if (flags & HA_CRM_ONFAIL) return HA_NODE_FAILED;
    if (flags == HA_CRM_OFFLINE || flags == (HA_CRM_OFFLINE | HA_CRM_UNCLEAN))
        return HA_NODE_OFFLINE;
    if (flags & HA_CRM_OFFLINE) return HA_NODE_OFFLINE_FLAGGED;
    if (flags & HA_CRM_ONLINE)
        return flags == HA_CRM_ONLINE ? HA_NODE_ONLINE : HA_NODE_ONLINE_FLAGGED;
    return HA_NODE_UNKNOWN;
}

// A configured host name, empty when it cannot be read.
void ConfName(int type, char (&name)[HA_HOSTNAME_SIZE]) {
    if (VEXOHAConfGet(type, 0, name, sizeof name) != 0) name[0] = '\0';
}

}  // namespace

int VEXOHANodeCrmFlagsGet(const char* szNode) {
    // Only the cluster package's own file counts: a name planted in "/tmp" (a link, a FIFO, a file
    // of another user) reads as a file that cannot be opened.
    const std::optional<std::string> text =
        vexo::ReadRootOwnedFile(kNodeStatusFile, kNodeStatusMax);
    if (!text) {
        VEXOHA_LOG(LOG_ERR, "Failed to open /tmp/ha/ha_node_status: %m");
        return 0;
    }
    // One line per node: the name, ":", then the status words. A later line of the same node
    // replaces an earlier one.
    const std::string_view wanted = szNode != nullptr ? szNode : "";
    int flags = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (line.substr(0, colon) == wanted) flags = FlagsOf(line.substr(colon + 1));
    }
    return flags;
}

int VEXOHANodeStatusGet(int selector) {
    if (selector == 0) return HA_NODE_UNKNOWN;
    if (!VEXOHAIsRunning() || !VEXOHAServicesRunning())
        return selector == HA_NODE_LOCAL || selector == HA_NODE_HOST0 ? HA_NODE_NOT_RUNNING
                                                                      : HA_NODE_NONE;

    char local[HA_HOSTNAME_SIZE] = {};
    if (VEXOHALocalHostnameGet(local) < 0) {
        VEXOHA_LOG(LOG_ERR, "Failed to get host name");
        local[0] = '\0';
    }
    char host0[HA_HOSTNAME_SIZE];
    char host1[HA_HOSTNAME_SIZE];
    ConfName(HA_CONF_HOST0, host0);
    ConfName(HA_CONF_HOST1, host1);

    const char* node = nullptr;
    switch (selector) {
        case HA_NODE_LOCAL:
        case HA_NODE_REMOTE: {
            bool localIs0 = std::strcmp(host0, local) == 0;
            if (!localIs0 && std::strcmp(host1, local) != 0) {
                VEXOHA_LOG(LOG_INFO, "Failed to check node %d", selector);
                return HA_NODE_UNKNOWN;
            }
            node = (localIs0 == (selector == HA_NODE_LOCAL)) ? host0 : host1;
            break;
        }
        case HA_NODE_HOST0:
            node = host0;
            break;
        case HA_NODE_HOST1:
            node = host1;
            break;
        default:
            return HA_NODE_UNKNOWN;
    }
    if (node[0] == '\0') return HA_NODE_NONE;

    int flags = VEXOHANodeCrmFlagsGet(node);
    VEXOHA_LOG(LOG_INFO, "node:%d. crmst:0x%x", selector, flags);
    return StateOf(flags);
}
