// User and group records read from the files themselves.
#include "userdb.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testbed/appliance.h"

namespace {

using vexo::userdb::FindUser;
using vexo::userdb::GroupsOf;
using vexo::userdb::UserKey;

// Only root, alice, alice2 and shadowed are usable records. shadowed repeats uid 1000, so file
// order decides what a look-up by that id returns. The unusable lines stand before alice, so
// finding her shows that the scan passes over them instead of ending there.
constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "# ghost:x:1500:100::/:/bin/sh\n"
    "a line without fields\n"
    "\n"
    "eve:x:abc:100::/:/bin/sh\n"
    "+nis:x:1200:100::/:/bin/sh\n"
    "-gone:x:1300:100::/:/bin/sh\n"
    "+\n"
    "   \n"
    "alice:x:1000:100:Alice:/home/alice:/bin/sh\n"
    "alice2:x:1001:101::/:/bin/sh\n"
    "shadowed:x:1000:100::/:/bin/sh\n";

class UserFiles : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = testbed::ScratchDir("userdb"); }
    std::string Put(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }
    std::string dir_;
};

struct UserCase {
    const char* label;
    UserKey key;
    std::optional<uid_t> uid;  // of the record found; none when no record is
    const char* name = "";
};

TEST_F(UserFiles, FindsTheFirstWellFormedRecordOfTheKey) {
    const std::string path = Put("passwd", kPasswd);
    const UserCase cases[] = {
        {"root by id", uid_t{0}, 0, "root"},
        {"user by id, first of two", uid_t{1000}, 1000, "alice"},
        {"user by name", std::string_view("alice"), 1000, "alice"},
        {"name is not a prefix", std::string_view("alic"), std::nullopt},
        {"longer name", std::string_view("alice2"), 1001, "alice2"},
        {"commented out", uid_t{1500}, std::nullopt},
        {"commented out by name", std::string_view("ghost"), std::nullopt},
        {"unparsable id", std::string_view("eve"), std::nullopt},
        {"other directory by id", uid_t{1200}, std::nullopt},
        {"other directory by name", std::string_view("+nis"), std::nullopt},
        {"excluded entry", uid_t{1300}, std::nullopt},
        {"no such id", uid_t{4242}, std::nullopt},
        {"empty name", std::string_view(""), std::nullopt},
    };
    std::vector<char> buf(1024);
    for (const UserCase& c : cases) {
        passwd pw{}, stale{};
        passwd* found = &stale;  // must be replaced
        // A miss returns 0 as well, so only the found pointer tells an absent user from a present
        // one.
        EXPECT_EQ(FindUser(path.c_str(), c.key, pw, buf, &found), 0) << c.label;
        if (!c.uid) {
            EXPECT_EQ(found, nullptr) << c.label;
            continue;
        }
        ASSERT_EQ(found, &pw) << c.label;
        EXPECT_EQ(pw.pw_uid, *c.uid) << c.label;
        EXPECT_STREQ(pw.pw_name, c.name) << c.label;
    }
    passwd pw{};
    passwd* found = nullptr;
    ASSERT_EQ(FindUser(path.c_str(), uid_t{1000}, pw, buf, &found), 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(pw.pw_gid, 100u);
    // alice and shadowed share uid 1000 and gid 100; the home directory shows which of the two
    // records was returned.
    EXPECT_STREQ(pw.pw_dir, "/home/alice");
    EXPECT_STREQ(pw.pw_shell, "/bin/sh");
}

TEST_F(UserFiles, UserLookUpFailuresAreErrorsNotAbsentUsers) {
    // The record has 321 bytes before its newline, too many for the 128 bytes offered below.
    const std::string longLine = "long:x:7:7:" + std::string(300, 'g') + ":/:/bin/sh\n";
    const std::string path = Put("passwd", "root:x:0:0::/:/bin/sh\n" + longLine +
                                               "late:x:8:8::/:/bin/sh\n");
    std::vector<char> small(128);
    const std::string canary(64, 'c');
    small.insert(small.end(), canary.begin(), canary.end());
    // Covers the first 128 bytes and leaves the 64 canary bytes behind it. It must be made after
    // the insert, which may move the vector's storage.
    const std::span<char> bounded(small.data(), 128);
    passwd pw{};
    passwd* found = nullptr;
    // Records before the long line are found; the long line itself ends the scan with ERANGE.
    EXPECT_EQ(FindUser(path.c_str(), uid_t{0}, pw, bounded, &found), 0);
    EXPECT_NE(found, nullptr);
    // uid 8 stands behind the long line, so calling it absent would be wrong. The call must also
    // clear the pointer left by the successful look-up of root.
    EXPECT_EQ(FindUser(path.c_str(), uid_t{8}, pw, bounded, &found), ERANGE);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(FindUser(path.c_str(), std::string_view("long"), pw, bounded, &found), ERANGE);
    EXPECT_EQ(std::string(small.begin() + 128, small.end()), canary);
    EXPECT_EQ(FindUser((dir_ + "/missing").c_str(), uid_t{0}, pw, bounded, &found), ENOENT);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(FindUser(dir_.c_str(), uid_t{0}, pw, bounded, &found), EISDIR);
}

constexpr const char* kGroup =
    "root:x:0:\n"
    "users:x:100:\n"
    "admin:x:101:root,alice,bob\n"
    "not a group line\n"
    "#hidden:x:150:alice\n"
    "backup:x:102:alice\n"
    "prefix:x:103:alice2,alic,xalice\n"
    "bad:x:nan:alice\n"
    "again:x:101:alice\n"
    "self:x:100:alice\n"
    "last:x:104:bob,alice\n";

TEST_F(UserFiles, GroupsAreThePrimaryAndThoseNamingTheUser) {
    const std::string path = Put("group", kGroup);
    struct GroupCase {
        const char* user;
        gid_t primary;
        std::size_t limit;
        std::vector<gid_t> expected;
    };
    // With primary 500, alice gets 500 first, then 101, 102, 100 and 104 in file order; the second
    // 101 is dropped as a duplicate. Members count only as whole names, so group 103 never
    // appears. The limit includes the primary group: 2 gives 100 and 101, and 0 gives nothing at
    // all.
    const GroupCase cases[] = {
        {"alice", 100, 64, {100, 101, 102, 104}},
        {"alice", 500, 64, {500, 101, 102, 100, 104}},
        {"bob", 100, 64, {100, 101, 104}},
        {"carol", 7, 64, {7}},
        {"alice", 100, 2, {100, 101}},
        {"alice", 100, 1, {100}},
        {"alice", 100, 0, {}},
    };
    for (const GroupCase& c : cases) {
        // The old content must be replaced, so 999 may not show up in any result.
        std::vector<gid_t> groups = {999};
        EXPECT_EQ(GroupsOf(path.c_str(), c.user, c.primary, c.limit, groups), 0) << c.user;
        EXPECT_EQ(groups, c.expected) << c.user << " limit " << c.limit;
    }
    std::vector<gid_t> groups;
    // Unlike FindUser, a missing file is no error here: the primary group alone is the answer.
    EXPECT_EQ(GroupsOf((dir_ + "/missing").c_str(), "alice", 100, 64, groups), 0);
    EXPECT_EQ(groups, std::vector<gid_t>{100});
}

TEST_F(UserFiles, GroupScanFailuresAreErrors) {
    // Grows past the library's own limit, so the line stays too long if that constant changes.
    std::string members;
    while (members.size() <= vexo::userdb::kGroupLineMax) members += "member,";
    const std::string path =
        Put("group", "admin:x:101:alice\nbig:x:102:" + members + "alice\nlate:x:103:alice\n");
    std::vector<gid_t> groups;
    // alice was already matched in admin, yet the call fails instead of passing off a partial list
    // as complete.
    EXPECT_EQ(GroupsOf(path.c_str(), "alice", 100, 64, groups), ERANGE);
    EXPECT_EQ(GroupsOf(dir_.c_str(), "alice", 100, 64, groups), EISDIR);
}

}  // namespace
