// The system host name, read under the host-name lock so that it is never seen half changed.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "ha/ha.h"

namespace {

constexpr int kLockTimeoutSec = 5;
constexpr size_t kHostnameMax = 64;  // bytes read, NUL included

// Holds lock_host shared for one scope.
class HostLock {
  public:
    HostLock() : held_(VLIBCFileLock(VLIBC_LOCK_HOST | VLIBC_LOCK_SH_NB, kLockTimeoutSec) == 0) {}
    ~HostLock() {
        if (held_) VLIBCFileUnlock(VLIBC_LOCK_HOST);
    }
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;
    [[nodiscard]] bool held() const { return held_; }

  private:
    bool held_;
};

// Reads the host name into out (NUL-terminated) and cuts it at the first ".".
[[nodiscard]] bool ReadHostname(std::span<char> out) {
    char name[kHostnameMax + 1] = {};
    if (::gethostname(name, kHostnameMax) != 0) {
        VLIBC_ERR_SET(errno == ENAMETOOLONG ? ERR_BUFFER_TOO_SMALL : ERR_SYSTEM_CALL);
        return false;
    }
    name[kHostnameMax] = '\0';
    if (char* dot = std::strchr(name, '.')) *dot = '\0';
    size_t len = std::strlen(name);
    if (len >= out.size()) {
        VLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return false;
    }
    std::memcpy(out.data(), name, len + 1);
    return true;
}

}  // namespace

int VEXOHANetLnxGetHostname(char* szHostname, int cbHostname) {
    if (szHostname == nullptr || cbHostname <= 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    HostLock lock;
    if (!lock.held()) return -1;  // the lock layer has set the error slot
    if (!ReadHostname({szHostname, static_cast<size_t>(cbHostname)})) return -1;
    return 0;
}
