// User and group records read straight from the appliance's own files.
#include "userdb.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "core/unique_fd.h"

namespace vexo::userdb {
namespace {

[[nodiscard]] bool OtherDirectoryEntry(const char* name) {
    return name[0] == '+' || name[0] == '-';
}

[[nodiscard]] bool Matches(const passwd& pw, const UserKey& key) {
    // Tested before the key, so that a look-up by id cannot match such an entry through its id
    // field either.
    if (OtherDirectoryEntry(pw.pw_name)) return false;
    if (const uid_t* uid = std::get_if<uid_t>(&key)) return pw.pw_uid == *uid;
    return std::get<std::string_view>(key) == pw.pw_name;
}

[[nodiscard]] bool NamesMember(const group& gr, std::string_view user) {
    for (char** member = gr.gr_mem; member != nullptr && *member != nullptr; ++member)
        if (user == *member) return true;
    return false;
}

// fgetpwent_r and fgetgrent_r end a whole read with ENOENT; whatever else they return is an error.
[[nodiscard]] int EndOfScan(int rc) { return rc == ENOENT ? 0 : rc; }

}  // namespace

int FindUser(const char* path, UserKey key, passwd& pw, std::span<char> buf, passwd** found) {
    *found = nullptr;
    // The "e" mode closes the descriptor on exec, so programs started meanwhile do not inherit it.
    UniqueFile file(std::fopen(path, "re"));
    if (!file) return errno;
    for (;;) {
        passwd* entry = nullptr;
        // Each round overwrites pw and buf. After a miss or an error they hold leftovers, and only
        // *found tells whether pw is a result.
        const int rc = ::fgetpwent_r(file.get(), &pw, buf.data(), buf.size(), &entry);
        if (rc != 0 || entry == nullptr) return EndOfScan(rc);
        if (Matches(pw, key)) {
            *found = &pw;
            return 0;
        }
    }
}

int GroupsOf(const char* path, std::string_view user, gid_t primary, std::size_t limit,
             std::vector<gid_t>& groups) {
    groups.clear();
    try {
        // A limit of 0 gives an empty list and a limit of 1 just the primary group, both without
        // opening the file.
        if (limit == 0) return 0;
        groups.push_back(primary);
        if (groups.size() == limit) return 0;
        UniqueFile file(std::fopen(path, "re"));
        if (!file) return errno == ENOENT ? 0 : errno;
        std::unique_ptr<char[]> buf(new char[kGroupLineMax]);
        for (;;) {
            group gr{};
            group* entry = nullptr;
            const int rc = ::fgetgrent_r(file.get(), &gr, buf.get(), kGroupLineMax, &entry);
            // On a read error the groups gathered so far stay in the vector, so callers must check
            // the result before using it.
            if (rc != 0 || entry == nullptr) return EndOfScan(rc);
            if (!NamesMember(gr, user) ||
                std::find(groups.begin(), groups.end(), gr.gr_gid) != groups.end())
                continue;
            // Only the number is kept: the strings of gr point into buf, which the next read
            // overwrites.
            groups.push_back(gr.gr_gid);
            if (groups.size() == limit) return 0;
        }
    } catch (const std::bad_alloc&) {
        groups.clear();
        return ENOMEM;
    }
}

}  // namespace vexo::userdb
