// Logging of the cluster library and the local node's host name.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/errslot.h"
#include "core/root_file.h"
#include "ha/ha.h"

namespace {

constexpr const char* kOriginalNameFiles[] = {"/tmp/.ha.hostname.original",
                                              "/var/lib/ha/ha.hostname.original"};

}  // namespace

void VEXOHALogOpen() {
    int saved = errno;
    openlog(nullptr, LOG_PID | LOG_CONS, LOG_USER);
    errno = saved;
}

void VEXOHALog(int priority, const char* szFormat, ...) {
    int saved = errno;
    VEXOHALogOpen();
    va_list ap;
    va_start(ap, szFormat);
    errno = saved;  // for "%m"
    vsyslog(priority, szFormat, ap);
    va_end(ap);
    errno = saved;
}

int VEXOHALocalHostnameGet(char* szHostname) {
    if (szHostname == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The name under which this node joined the cluster: the first of the two files that opens
    // decides, its first line (up to 63 bytes) taken as read. Only a file of root's opens here; a
    // name planted in "/tmp" (a link, a FIFO, another user's file) counts as missing.
    std::optional<std::string> original;
    for (const char* path : kOriginalNameFiles) {
        original = vexo::ReadRootOwnedFile(path, HA_HOSTNAME_SIZE - 1);
        if (original) break;
    }
    if (original) {
        // The cluster package writes the name as a line; its line end is not part of the name
        // (kept, it would never match the configured node names). The name ends at the first NUL
        // too, as a C string would.
        const std::string_view line(original->c_str());
        const std::string_view name = line.substr(0, line.find_first_of("\r\n"));
        if (!name.empty()) {
            std::memcpy(szHostname, name.data(), name.size());
            szHostname[name.size()] = '\0';
            return 1;
        }
    }

    char name[HA_HOSTNAME_SIZE] = {};
    if (VEXOHANetLnxGetHostname(name, sizeof name) < 0) {
        VEXOHA_LOG(LOG_ERR, "Failed to get hostname." VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return -1;
    }
    std::memcpy(szHostname, name, sizeof name);
    return name[0] != '\0' ? 1 : 0;
}
