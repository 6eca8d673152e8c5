// A writable /usr for targets whose files live under it (the package and service folders): a
// private overlay over the host's read-only /usr whose writes go to a tmpfs under /tmp. Call
// after fuzz::EnterSandbox(); ends the process when the overlay cannot be made.
#pragma once

#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz_target.h"

namespace fuzz {

inline void OverlayUsr() {
    static bool done = false;
    if (done) return;
    MakeDirs("/tmp/usr-overlay/upper");
    MakeDirs("/tmp/usr-overlay/work");
    if (::mount("overlay", "/usr", "overlay", 0,
                "lowerdir=/usr,upperdir=/tmp/usr-overlay/upper,workdir=/tmp/usr-overlay/work") !=
        0) {
        std::perror("fuzz sandbox: overlay over /usr");
        std::_Exit(2);
    }
    done = true;
}

}  // namespace fuzz
