// Logging of the cluster library and the local node's host name.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/errslot.h"
#include "ha/ha.h"

namespace {

constexpr const char* kOriginalNameFiles[] = {"/tmp/.ha.hostname.original",
                                              "/var/lib/ha/ha.hostname.original"};

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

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
    // decides, its first line taken as read.
    File original;
    for (const char* path : kOriginalNameFiles) {
        original.reset(std::fopen(path, "r"));
        if (original) break;
    }
    if (original) {
        char line[HA_HOSTNAME_SIZE] = {};
        // The cluster package writes the name as a line; its line end is not part of the name
        // (kept, it would never match the configured node names).
        if (std::fgets(line, sizeof line, original.get()) != nullptr) {
            line[std::strcspn(line, "\r\n")] = '\0';
            if (line[0] != '\0') {
                std::memcpy(szHostname, line, sizeof line);
                return 1;
            }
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
