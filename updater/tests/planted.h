// Names that a local user (uid 1000 inside the appliance) plants where a root program looks for
// files of its own: a file of the user's, a FIFO that no one writes, a link to an endless device
// or to a file of the system.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "testbed/appliance.h"

namespace updater_test {

inline constexpr uid_t kLocalUser = 1000;

enum class Plant {
    kUserFile,    // a regular file of the user's, with the given content
    kFifo,        // a FIFO
    kLinkToZero,  // a symbolic link to /dev/zero
    kLinkTo,      // a symbolic link to the path given as content
};

inline const char* PlantName(Plant kind) {
    switch (kind) {
        case Plant::kUserFile:
            return "user's file";
        case Plant::kFifo:
            return "FIFO";
        case Plant::kLinkToZero:
            return "link to /dev/zero";
        case Plant::kLinkTo:
            return "link";
    }
    return "?";
}

// Creates the name as the local user, its missing parent folder too (the user's own). True when
// it was made.
[[nodiscard]] inline bool PlantAsUser(testbed::Appliance& app, const std::string& inside,
                                      Plant kind, std::string_view content = "") {
    const testbed::RunResult r = app.RunBody([&] {
        if (::setgid(kLocalUser) != 0 || ::setuid(kLocalUser) != 0) return 1;
        const std::string parent = inside.substr(0, inside.rfind('/'));
        if (!parent.empty() && ::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return 2;
        switch (kind) {
            case Plant::kUserFile:
                return testbed::WriteWholeFile(inside, content) ? 0 : 3;
            case Plant::kFifo:
                return ::mkfifo(inside.c_str(), 0644) == 0 ? 0 : 3;
            case Plant::kLinkToZero:
                return ::symlink("/dev/zero", inside.c_str()) == 0 ? 0 : 3;
            case Plant::kLinkTo:
                return ::symlink(std::string(content).c_str(), inside.c_str()) == 0 ? 0 : 3;
        }
        return 4;
    });
    return r.exitCode() == 0;
}

}  // namespace updater_test
