// User and group records read straight from the appliance's own files. The program is linked
// statically: the C library's look-ups by name and id would load its name-service modules at run
// time, which on the appliance belong to another build of the C library or are not there at all.
// Private to the core library.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace vexo::userdb {

inline constexpr const char* kPasswdFile = "/etc/passwd";
inline constexpr const char* kGroupFile = "/etc/group";

// The longest group line the group scan takes (with its member pointers): a member list may be
// long, but a line beyond this is an error rather than a reason to grow without end.
inline constexpr std::size_t kGroupLineMax = 65536;

// A user record is looked up by id or by name.
using UserKey = std::variant<uid_t, std::string_view>;

// The first user record of the file with the key, parsed into `pw` over `buf` (its strings point
// into `buf`). Lines the C library cannot parse are skipped, and so are the records whose name
// starts with "+" or "-" (entries of other directories, as the C library leaves them). Returns 0
// with `*found` = &pw, or null when there is no such user; otherwise an error number: ERANGE for a
// line longer than `buf`, or why the file could not be opened or read.
[[nodiscard]] int FindUser(const char* path, UserKey key, passwd& pw, std::span<char> buf,
                           passwd** found);

// The supplementary groups of `user`: `primary` first, then every group of the file whose member
// list names the user, each once, at most `limit` in all (the rest are left out, as the C library
// does). A missing file leaves the primary group alone. Returns 0, or an error number: ERANGE for
// a line longer than kGroupLineMax, ENOMEM, or why the file could not be opened or read.
[[nodiscard]] int GroupsOf(const char* path, std::string_view user, gid_t primary,
                           std::size_t limit, std::vector<gid_t>& groups);

}  // namespace vexo::userdb
