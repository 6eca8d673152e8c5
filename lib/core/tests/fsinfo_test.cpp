// File-system information from the real mount table of a throwaway appliance root: sizes of
// size-limited tmpfs volumes, read-only detection, stacked mounts, the mount point filter and the
// recursive directory maker.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "body_check.h"
#include "core/errslot.h"
#include "core/szlist.h"
#include "core/volume.h"
#include "testbed/appliance.h"

namespace {
// A namespace of its own: the test files of a program compile as one unit.
namespace fsinfo_test {

constexpr uint64_t kMiB = 1024 * 1024;

// Limits /volume1 to 32 MiB, so that tests can compare its total with an exact number.
testbed::Options Volume32m() {
    testbed::Options o;
    o.volumeSize = "32m";
    return o;
}

// The result of mkdir is ignored on purpose: the directory may exist already, as when a second
// mount is stacked on /volume5. Just one level is made, so parents must be there. A tmpfs takes
// any text as its source, which comes back as szDevice and lets tests tell mounts apart.
int MountTmpfs(const char* source, const char* dir, const char* opts, unsigned long flags = 0) {
    ::mkdir(dir, 0755);
    return ::mount(source, dir, "tmpfs", flags, opts);
}

// Push gets the address of the list and reports failure with a negative value. The caller then
// receives an empty SzList instead of a partly filled one.
vexo::SzList ListOf(std::initializer_list<const char*> items) {
    vexo::SzList list(VLIBCSzListAlloc(512));
    for (const char* item : items)
        if (VLIBCSzListPush(list.addr(), item) < 0) return vexo::SzList();
    return list;
}

// Writes in blocks of 64 KiB, so 4 MiB take 64 of them. The loop ends at the first write that
// fails, and what was written until then stays in the file, which is how a volume gets filled up.
// The close stands left of the && so that it runs after a failed write too.
bool WriteBytes(const char* path, size_t n) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::string block(65536, 'x');
    bool ok = true;
    for (size_t done = 0; ok && done < n; done += block.size())
        ok = ::write(fd, block.data(), std::min(block.size(), n - done)) > 0;
    return ::close(fd) == 0 && ok;
}

TEST(FSInfo, RecordsForMountedPointsAndGapsForTheRest) {
    TESTBED_REQUIRE();
    testbed::Appliance tb(Volume32m());
    EXPECT_BODY_OK(tb, [] {
        BODY_EQ(MountTmpfs("tmpfs", "/volume2", "size=16m", MS_RDONLY), 0);
        BODY_CHECK(::mkdir("/volume1/sub", 0755) == 0);
        auto list =
            ListOf({"/volume1", "/nonexistent", "/tmp", "/proc", "/volume2", "/volume1/sub"});
        BODY_CHECK(list);
        FS_INFO** rg = nullptr;
        // The result array runs parallel to the list: slot i belongs to item i and is null where
        // no record could be made. The return value counts the filled slots, here /volume1, /tmp
        // and /volume2, and is not the length of the array.
        BODY_EQ(FSInfoGetAll(list.get(), &rg), 3);
        BODY_CHECK(rg != nullptr);
        // /volume1: a 32 MiB read-write tmpfs.
        BODY_CHECK(rg[0] != nullptr);
        BODY_EQ(std::string(rg[0]->szMountPoint), std::string("/volume1"));
        BODY_EQ(std::string(rg[0]->szDevice), std::string("tmpfs"));
        BODY_EQ(rg[0]->fsType, FS_TYPE_EXT3);  // tmpfs, by its magic number
        BODY_EQ(rg[0]->readOnly, FS_READ_WRITE);
        BODY_EQ(rg[0]->cbTotal, 32 * kMiB);
        BODY_CHECK(rg[0]->cbAvail > 0 && rg[0]->cbAvail <= rg[0]->cbTotal);
        BODY_CHECK(rg[0]->nTotalInodes > 0 && rg[0]->nFreeInodes <= rg[0]->nTotalInodes);
        BODY_CHECK(rg[1] == nullptr);  // not there
        BODY_CHECK(rg[2] != nullptr);  // /tmp
        BODY_EQ(rg[2]->readOnly, FS_READ_WRITE);
        BODY_CHECK(rg[3] == nullptr);  // proc: no code for its type
        BODY_CHECK(rg[4] != nullptr);  // /volume2: read-only
        BODY_EQ(rg[4]->readOnly, FS_READ_ONLY);
        BODY_EQ(rg[4]->cbTotal, 16 * kMiB);
        // Nothing has been written to this mount, so all of its 16 MiB count as available even
        // though it is read-only.
        BODY_EQ(rg[4]->cbAvail, 16 * kMiB);
        BODY_CHECK(rg[5] == nullptr);  // a directory, not a mount point
        // Freed with the number of list items, 6, and not with the 3 that was returned: the
        // records are spread over the array with null gaps between them.
        FSInfoFreeAll(rg, list->nItem);
        return 0;
    });
}

TEST(FSInfo, AvailableBytesFollowWhatIsWritten) {
    TESTBED_REQUIRE();
    testbed::Appliance tb(Volume32m());
    EXPECT_BODY_OK(tb, [] {
        FS_INFO* before = nullptr;
        BODY_EQ(VLIBCFSInfoGet("/volume1", &before), 1);
        // A tmpfs charges file data in whole pages. 4 MiB is a multiple of the page size, so the
        // available bytes drop by exactly that much, and the new file costs one inode.
        BODY_CHECK(WriteBytes("/volume1/blob", 4 * kMiB));
        FS_INFO* after = nullptr;
        BODY_EQ(VLIBCFSInfoGet("/volume1", &after), 1);
        BODY_EQ(before->cbAvail - after->cbAvail, 4 * kMiB);
        BODY_EQ(after->cbTotal, 32 * kMiB);
        BODY_EQ(before->nFreeInodes - after->nFreeInodes, 1u);
        BODY_EQ(VLIBCFSGetFSAvailSize("/volume1"), after->cbAvail);
        // The size query accepts a path inside the file system, here a file, whereas
        // VLIBCFSInfoGet wants the mount point itself.
        BODY_EQ(VLIBCFSGetFSAvailSize("/volume1/blob"), after->cbAvail);
        VLIBCFSInfoFree(before);
        VLIBCFSInfoFree(after);
        // A full volume has nothing left.
        BODY_CHECK(!WriteBytes("/volume1/fill", 40 * kMiB));
        // With the 4 MiB blob in place 28 MiB were free, so writing 40 MiB had to fail, and the
        // partial file now holds the rest.
        BODY_EQ(VLIBCFSGetFSAvailSize("/volume1"), uint64_t{0});
        return 0;
    });
}

TEST(FSInfo, SingleMountPointLookup) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    EXPECT_BODY_OK(tb, [] {
        // The mount table writes a blank as \040, so this point is listed as "/volume\0407" and
        // would not match its real name without decoding.
        BODY_EQ(MountTmpfs("spaced", "/volume 7", "size=4m"), 0);
        BODY_CHECK(::mkdir("/volume1/share", 0755) == 0);
        // Starts as a non-null dummy, so the null check below proves that a lookup without a match
        // clears the output. The return value is 1 for a record, 0 for no match and -1 for a bad
        // argument.
        FS_INFO* fs = reinterpret_cast<FS_INFO*>(1);
        BODY_EQ(VLIBCFSInfoGet("/volume1/share", &fs), 0);
        BODY_CHECK(fs == nullptr);
        BODY_EQ(VLIBCFSInfoGet("/volume1/", &fs), 0);  // exact mount point only
        // /proc is mounted, but its type has no code, so it gives 0 just like a path that is no
        // mount point.
        BODY_EQ(VLIBCFSInfoGet("/proc", &fs), 0);
        // Escaped blanks of the mount table are read back as blanks.
        BODY_EQ(VLIBCFSInfoGet("/volume 7", &fs), 1);
        BODY_EQ(std::string(fs->szDevice), std::string("spaced"));
        BODY_EQ(fs->cbTotal, 4 * kMiB);
        VLIBCFSInfoFree(fs);
        BODY_EQ(VLIBCFSInfoGet(nullptr, &fs), -1);
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_BAD_PARAMETERS});
        FS_INFO** rg = nullptr;
        BODY_EQ(FSInfoGetAll(nullptr, &rg), -1);
        return 0;
    });
    EXPECT_TRUE(bodycheck::HasLog(tb, "fsinfo", " null input found in FSInfoGetAll()", LOG_ERR))
        << bodycheck::AllLogs(tb);
}

TEST(FSInfo, EarlierMountOfAPointFillsItsSlotFirst) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    EXPECT_BODY_OK(tb, [] {
        BODY_EQ(MountTmpfs("first", "/volume5", "size=8m"), 0);
        BODY_EQ(MountTmpfs("second", "/volume5", "size=16m"), 0);
        auto one = ListOf({"/volume5"});
        FS_INFO** rg = nullptr;
        // Both mounts appear in the mount table, the lower one first. It takes the single slot,
        // and the second mount finds none left, so the count is 1.
        BODY_EQ(FSInfoGetAll(one.get(), &rg), 1);
        BODY_EQ(std::string(rg[0]->szDevice), std::string("first"));
        FSInfoFreeAll(rg, 1);
        // The same point twice in the list: each mount takes the next empty slot of its point,
        // searching on from the slot after the last match (/tmp, mounted earlier, was slot 1).
        auto two = ListOf({"/volume5", "/tmp", "/volume5"});
        // Traced: /tmp fills slot 1, so the search goes on at slot 2, which "first" takes. For
        // "second" it wraps round to slot 0.
        BODY_EQ(FSInfoGetAll(two.get(), &rg), 3);
        BODY_EQ(std::string(rg[1]->szMountPoint), std::string("/tmp"));
        BODY_EQ(std::string(rg[2]->szDevice), std::string("first"));
        BODY_EQ(std::string(rg[0]->szDevice), std::string("second"));
        // Sizes come from the file system seen at the path: the upper mount.
        BODY_EQ(rg[0]->cbTotal, 16 * kMiB);
        FSInfoFreeAll(rg, 3);
        auto none = ListOf({});
        // An empty list is no error: the count is 0, but an array is still handed out and has to
        // be freed.
        BODY_EQ(FSInfoGetAll(none.get(), &rg), 0);
        BODY_CHECK(rg != nullptr);
        FSInfoFreeAll(rg, 0);
        return 0;
    });
}

// Puts a blank behind the last name as well, which is why the expected output lines end in a blank
// before the newline.
std::string Joined(const VLIBSZLIST* list) {
    std::string s;
    for (int i = 0; i < list->nItem; ++i) s += std::string(list->pszItem[i]) + " ";
    return s;
}

// The body prints one line per flag value, and the comparison is made outside on its output, so a
// change to the printf format must be matched there.
TEST(FSPathEnum, FiltersMountPointsByPrefixAndAccess) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    auto r = tb.RunBody([] {
        BODY_EQ(MountTmpfs("tmpfs", "/volume2", "size=4m", MS_RDONLY), 0);
        ::mkdir("/volumeUSB1", 0755);
        BODY_EQ(MountTmpfs("tmpfs", "/volumeUSB1/usbshare1", "size=4m"), 0);
        // The prefix is compared as plain characters and not as a path component, so
        // "/volumes-not" passes the "/volume" filter too.
        BODY_EQ(MountTmpfs("tmpfs", "/volumes-not", "size=4m"), 0);
        // The values are printed in this order as 1, 2, 3 and 0. A mount here is either writable
        // or read-only, so 3 and 0 list the same four points.
        for (int flags : {FS_PATH_RW, FS_PATH_RO, FS_PATH_RW_OR_RO, FS_PATH_ANY}) {
            vexo::SzList list(VLIBCSzListAlloc(512));
            FS_PATH_FILTER f{"/volume", flags};
            BODY_EQ(VLIBCFSPathEnum(&f, list.addr()), 0);
            std::printf("%d: %s\n", flags, Joined(list.get()).c_str());
        }
        vexo::SzList all(VLIBCSzListAlloc(512));
        // A null filter lets through all kinds of mount points, including /proc, for which
        // FSInfoGetAll makes no record.
        BODY_EQ(VLIBCFSPathEnum(nullptr, all.addr()), 0);
        BODY_CHECK(VLIBCSzListFind(all.get(), "/") >= 0);
        BODY_CHECK(VLIBCSzListFind(all.get(), "/proc") >= 0);
        BODY_CHECK(VLIBCSzListFind(all.get(), "/volume2") >= 0);
        BODY_EQ(VLIBCFSPathEnum(nullptr, nullptr), -1);
        return 0;
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out,
              "1: /volume1 /volumeUSB1/usbshare1 /volumes-not \n"
              "2: /volume2 \n"
              "3: /volume1 /volume2 /volumeUSB1/usbshare1 /volumes-not \n"
              "0: /volume1 /volume2 /volumeUSB1/usbshare1 /volumes-not \n");
}

TEST(FSAvailSize, MissingOrUnknownPathGivesZero) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    EXPECT_BODY_OK(tb, [] {
        // A full volume also gives 0, so the result alone does not show a failure. For a null path
        // the error slot does.
        BODY_EQ(VLIBCFSGetFSAvailSize(nullptr), uint64_t{0});
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_BAD_PARAMETERS});
        BODY_EQ(VLIBCFSGetFSAvailSize("/no/such/path"), uint64_t{0});
        struct statfs s;
        BODY_CHECK(::statfs("/volume1", &s) == 0);
        // Uses f_bavail, the blocks open to unprivileged users, and not f_bfree, which may include
        // a reserved part.
        BODY_EQ(VLIBCFSGetFSAvailSize("/volume1"), uint64_t(s.f_bsize) * s.f_bavail);
        return 0;
    });
    // The log line is matched by its start and end, leaving the text between the parentheses open.
    bool logged = false;
    for (const auto& l : tb.Logs())
        logged |=
            l.text.starts_with("VLIBCFSGetFSAvailSize(") && l.text.ends_with(")bad parameter");
    EXPECT_TRUE(logged) << bodycheck::AllLogs(tb);
}

// ------------------------------------------------------------------------------------------
// Recursive directory creation.

mode_t ModeOf(const char* path) {
    // The mask keeps the set-id and sticky bits besides the permissions, so a stray one would fail
    // the comparison. A missing path gives 0, which differs from the modes expected below.
    struct stat st;
    return ::stat(path, &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool IsDir(const char* path) {
    struct stat st;
    // stat follows links, so a link to a directory passes and one left dangling does not.
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// For chown, -1 means that the owner or group is left as it is.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);

TEST(MkdirP, CreatesEveryMissingDirectoryWithTheExactMode) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    EXPECT_BODY_OK(tb, [] {
        ::umask(022);
        const char* path = "/volume1/a/b/c";
        const char* failAt = nullptr;
        BODY_EQ(VEXOFSMkdirP(path, &failAt, 0, kNoUid, kNoGid, 0750), 0);
        // On success failAt points to the end of the path. It is a pointer into the string of the
        // caller, not a copy, so that string has to outlive it.
        BODY_CHECK(failAt == path + std::strlen(path));
        for (const char* d : {"/volume1/a", "/volume1/a/b", "/volume1/a/b/c"})
            BODY_EQ(ModeOf(d), mode_t{0750});
        BODY_EQ(ModeOf("/volume1"), mode_t{0755});  // existing directories are left alone
        // umask can report the mask only by setting a new one, so the old value is read by setting
        // 022 again.
        BODY_EQ(::umask(022), mode_t{022});         // the mask is restored
        // The path exists now, so the call succeeds without applying 0700.
        BODY_EQ(VEXOFSMkdirP(path, nullptr, 0, kNoUid, kNoGid, 0700), 0);
        BODY_EQ(ModeOf(path), mode_t{0750});

        // -1: 0777 under the process's mask.
        ::umask(027);
        BODY_EQ(VEXOFSMkdirP("/volume1/m/n", nullptr, 0, kNoUid, kNoGid, -1), 0);
        // 0777 without the bits of 027 is 0750.
        BODY_EQ(ModeOf("/volume1/m/n"), mode_t{0750});
        BODY_EQ(::umask(022), mode_t{027});

        // Doubled and trailing slashes; a symbolic link to a directory is walked through.
        BODY_EQ(VEXOFSMkdirP("/volume1//x///y/", nullptr, 0, kNoUid, kNoGid, 0755), 0);
        BODY_CHECK(IsDir("/volume1/x/y"));
        BODY_CHECK(::symlink("/volume1/x", "/volume1/link") == 0);
        BODY_EQ(VEXOFSMkdirP("/volume1/link/z", nullptr, 0, kNoUid, kNoGid, 0755), 0);
        BODY_CHECK(IsDir("/volume1/x/z"));
        return 0;
    });
}

TEST(MkdirP, SetsOwnershipOnCreatedDirectoriesOnly) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    EXPECT_BODY_OK(tb, [] {
        BODY_EQ(VEXOFSMkdirP("/volume1/o/p", nullptr, 0, 1234, kNoGid, 0755), 0);
        struct stat st;
        for (const char* d : {"/volume1/o", "/volume1/o/p"}) {
            BODY_CHECK(::stat(d, &st) == 0);
            BODY_EQ(st.st_uid, uid_t{1234});
            BODY_EQ(st.st_gid, ::getegid());
        }
        BODY_CHECK(::stat("/volume1", &st) == 0);
        BODY_EQ(st.st_uid, uid_t{0});
        // Just q is new here, so /volume1/o keeps its group, and q belongs to the calling user
        // although its parent belongs to 1234.
        BODY_EQ(VEXOFSMkdirP("/volume1/o/q", nullptr, 0, kNoUid, 77, 0755), 0);
        BODY_CHECK(::stat("/volume1/o/q", &st) == 0);
        BODY_EQ(st.st_uid, ::geteuid());
        BODY_EQ(st.st_gid, gid_t{77});
        BODY_CHECK(::stat("/volume1/o", &st) == 0);
        BODY_EQ(st.st_gid, ::getegid());
        return 0;
    });
}

TEST(MkdirP, NonDirectoryInTheWayFailsUnlessReplaced) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    EXPECT_BODY_OK(tb, [] {
        BODY_CHECK(::close(::creat("/volume1/f", 0644)) == 0);
        const char* inner = "/volume1/f/g";
        const char* failAt = nullptr;
        // Cleared so that the ENOTDIR checked below must come from this call.
        errno = 0;
        BODY_EQ(VEXOFSMkdirP(inner, &failAt, 0, kNoUid, kNoGid, 0755), -1);
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_NOT_DIR});
        BODY_EQ(errno, ENOTDIR);
        // failAt points just behind the component that stopped the walk. "/volume1/f" has 10
        // characters, so it is inner + 10, where "/g" begins.
        BODY_CHECK(failAt == inner + std::strlen("/volume1/f"));
        BODY_CHECK(!IsDir("/volume1/f"));

        const char* last = "/volume1/f";
        // The same file is now the last component, and the error becomes ERR_EXIST instead of
        // ERR_NOT_DIR.
        BODY_EQ(VEXOFSMkdirP(last, &failAt, 0, kNoUid, kNoGid, 0755), -1);
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_EXIST});
        BODY_EQ(errno, EEXIST);
        BODY_CHECK(failAt == last + std::strlen(last));

        // The third argument, 1, lets the file give way to a directory, so whatever it held is
        // lost.
        BODY_EQ(VEXOFSMkdirP(inner, nullptr, 1, kNoUid, kNoGid, 0755), 0);
        BODY_CHECK(IsDir("/volume1/f/g"));
        // mkdir fails with EEXIST on a dangling link although nothing is found behind it, so such
        // a link has to be replaced too.
        BODY_CHECK(::symlink("/nowhere", "/volume1/dangling") == 0);
        BODY_EQ(VEXOFSMkdirP("/volume1/dangling", nullptr, 1, kNoUid, kNoGid, 0755), 0);
        BODY_CHECK(IsDir("/volume1/dangling"));
        return 0;
    });
}

TEST(MkdirP, FailuresOfTheFileSystemAndOfTheArguments) {
    TESTBED_REQUIRE();
    testbed::Appliance tb;
    EXPECT_BODY_OK(tb, [] {
        BODY_EQ(MountTmpfs("tmpfs", "/volume2", "size=1m", MS_RDONLY), 0);
        const char* path = "/volume2/new/deeper";
        const char* failAt = nullptr;
        BODY_EQ(VEXOFSMkdirP(path, &failAt, 0, kNoUid, kNoGid, 0755), -1);
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_MKDIR_FAILED});
        BODY_EQ(errno, EROFS);
        // The walk stops at the first directory it cannot make, "new", and does not go on to
        // "deeper".
        BODY_CHECK(failAt == path + std::strlen("/volume2/new"));

        BODY_EQ(VEXOFSMkdirP(nullptr, nullptr, 0, kNoUid, kNoGid, 0755), -1);
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_BAD_PARAMETERS});
        BODY_EQ(VEXOFSMkdirP("", nullptr, 0, kNoUid, kNoGid, 0755), -1);
        BODY_EQ(VLIBCErrGet(), uint32_t{ERR_BAD_PARAMETERS});
        return 0;
    });
    std::string logs = bodycheck::AllLogs(tb);
    EXPECT_NE(logs.find("fsinfo:"), std::string::npos) << logs;
    // The logged text is the checked condition as the preprocessor expands it, with NULL as ((void
    // *)0). Rewording the check in the library therefore changes this message.
    EXPECT_NE(logs.find(" Invaild Argument (((void *)0) != szPath)=[0]"), std::string::npos)
        << logs;
    EXPECT_NE(logs.find(" Invaild Argument (0 != *szPath)=[0]"), std::string::npos) << logs;
}

}  // namespace fsinfo_test
}  // namespace
