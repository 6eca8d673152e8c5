// The system-migration backup onto the system disk's root partition and the list of the release
// files that it copies.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hardware/cksum.h"
#include "lib/hardware/tests/hw_test_support.h"
#include "updater/run/staging.h"
#include "updater/tests/version_testbed.h"
#include "updater/run/version.h"

namespace {
// A namespace of its own: the test files of a program compile as one unit.
namespace recovery_backup_test {

using version_test::HasSourceLog;
using version_test::InRoot;
using version_test::KeyFile;
using version_test::Logs;

constexpr const char* kUpdDir = "/volume1/upd@te";
// Lies under the mount point, so it shows the partition's content only while the system disk is
// mounted there.
constexpr const char* kFolder = "/tmpRoot/.vexo/patch";

// The names UPDTPatchFileNamesGet lists for the folder, sorted, or the failure code.
std::string ListNames(const char* szDir, std::size_t cbNames) {
    // The extra zero byte ends the last name even if the call fills all cbNames bytes, so building
    // a string from a slot cannot run past the array.
    std::vector<char> names(cbNames + 1, '\0');
    // Starts at -1 so that the failure text tells whether the call got as far as setting the
    // count: "-1 after -1" means it did not, "-7 after 32" means that 32 names were stored before
    // the space ran out.
    int count = -1;
    const int ret = UPDTPatchFileNamesGet(szDir, names.data(), cbNames, &count);
    if (ret != 0) return std::to_string(ret) + " after " + std::to_string(count);
    std::vector<std::string> sorted;
    // Each name has a slot of fixed width, so the i-th one starts at i times that width whatever
    // the lengths of the names before it.
    for (int i = 0; i < count; ++i) sorted.emplace_back(names.data() + i * UPDT_PATCH_NAME_BYTES);
    // Directory order is not fixed; sorting makes the text comparable.
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for (const auto& n : sorted) text += n + ",";
    return text;
}

// What is mounted at "/tmpRoot", "-" when nothing.
std::string RootMountSource() {
    std::ifstream in("/proc/mounts");
    std::string dev, dir, rest, found = "-";
    // The rest of the line has to be consumed as well, or the next round would take the file
    // system type for a device.
    while (in >> dev >> dir && std::getline(in, rest)) {
        // The last match wins, because a later mount on the same point covers an earlier one.
        if (dir == UPDT_ROOT_MOUNT_POINT) found = dev;
    }
    return found;
}

// A set, so two checksum files compare equal whatever the order of their lines. Repeated lines
// count once.
std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.insert(l);
    return lines;
}

class RecoveryBackup : public version_test::ApplianceSuite {
  protected:
    static void SetUpTestSuite() {
        testbed::Options opts;
        opts.answerSleeps = true;  // the run's fixed waits pass at once
        // 64u << 20 is 64 MiB: ample for a release of about 350 KB, yet small enough for a test to
        // fill to the last block.
        opts.disks.push_back({"sda1", 64u << 20, "ext2"});
        StartAppliance(opts);
        // The appliance is missing on a host that cannot run it, and then there is nowhere to
        // install the tool.
        if (app_) hwtest::InstallCksumTool(*app_);
    }
    // Tests with a table of cases call this again for each case to get an empty update directory.
    // It does not touch the system disk's partition, so what a case needs there it has to put
    // there itself.
    void SetUp() override {
        ApplianceSuite::SetUp();
        // A skip or fatal failure in the base class returns from that function alone. Without this
        // check the lines below would go on to use an appliance that may not exist.
        if (IsSkipped() || HasFatalFailure()) return;
        App().WriteFile(UPDT_SYS_MODEL_FILE,
                        KeyFile({{"supportraid", "no"}, {"supportsas", "no"}}));
        if (App().Exists(kUpdDir)) App().Remove(kUpdDir);
        App().MkdirP(kUpdDir);
    }

    // A release: files of the patch, excluded files, a folder that is skipped, a link, and the
    // checksum file made inside the appliance with one line per listed file path.
    static void MakeRelease(const std::vector<std::string>& listed) {
        // The checksum lines are computed from the files as they lie in the update directory, so
        // the files must be written first and "checksum.vexo" last. A test that adds or changes a
        // listed file afterwards has to write the list again.
        const std::string dir = kUpdDir;
        App().WriteFile(dir + "/zImage", std::string(200000, 'k'));
        App().WriteFile(dir + "/rd.gz", std::string(150000, 'r'));
        App().WriteFile(dir + "/VERSION", "buildnumber=\"9000\"\n");
        App().WriteFile(dir + "/sas_fw_upgrade_tool/tool.bin", "tool");
        for (const char* excluded :
             {"hda1.tgz", "indexdb.txz", "vexohdpack_img.txz", "Corvanta.sig", "updater_manutil",
              "createvolume", "SkipCheckPackingMatch", "RedBoot.msys", "configupdate"})
            App().WriteFile(dir + "/" + excluded, excluded);
        // Neither this folder nor its content appears in the list; "sas_fw_upgrade_tool" is the
        // one folder that does.
        App().WriteFile(dir + "/otherdir/x", "x");
        // The link points to a regular file and is still left out of the list, so the entry's own
        // type decides and not that of its target.
        ASSERT_EQ(App().Run({"/bin/ln", "-s", "zImage", dir + "/link"}).exitCode(), 0);
        const std::string list = InRoot(App(), [&listed] {
            std::string text;
            for (const auto& name : listed) text += hwtest::ChecksumLine(kUpdDir, name);
            return text;
        });
        // The list of patch files does not report this file, though the finished backup folder
        // contains one.
        App().WriteFile(dir + "/checksum.vexo", list);
    }

    // True when some caught line of the updater holds the text.
    static bool LogContains(const std::string& text) {
        for (const auto& l : App().Logs()) {
            // rfind with position 0 tests for a prefix. The text itself may stand anywhere in the
            // line, which suits messages with a file name in the middle that the test cannot
            // predict.
            if (l.text.rfind("updater:", 0) == 0 && l.text.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // Runs the backup in the update directory, then looks at the recovery folder after mounting
    // the partition again: "<result> <mounted after> <check> | <sorted names>".
    static std::string BackupAndInspect() {
        testbed::RunOptions ro;
        // The backup takes no path argument, so the update directory has to be the working
        // directory.
        ro.cwd = kUpdDir;
        const testbed::RunResult r = App().RunBody(
            [] {
                const int ret = UPDTRecoveryPatchBackup();
                // Must be read before the mount below. "-" shows that the backup released the
                // mount point itself, on failure as well as on success.
                const std::string after = RootMountSource();
                std::string text = std::to_string(ret) + " " + after;
                // The exit code 9 fails the check after the run, so a partition that cannot be
                // mounted is not mistaken for an empty folder.
                if (UPDTRootMount("/dev/sda1") != 0) return 9;
                text += " " + std::to_string(VEXOCksumCheckDir(kFolder)) + " |";
                std::vector<std::string> names;
                std::error_code ec;
                // With the error code a missing folder gives an empty list of names instead of an
                // exception.
                for (const auto& e : std::filesystem::directory_iterator(kFolder, ec))
                    names.push_back(e.path().filename().string());
                std::sort(names.begin(), names.end());
                for (const auto& n : names) text += " " + n;
                // Callers split at this first newline: the summary stands before it, the text of
                // the copied checksum file after it.
                text += "\n";
                std::ifstream in(std::string(kFolder) + "/checksum.vexo");
                std::ostringstream s;
                s << in.rdbuf();
                text += s.str();
                in.close();  // an open file would keep the partition busy, and mounted
                ::umount(UPDT_ROOT_MOUNT_POINT);
                std::fputs(text.c_str(), stdout);
                return 0;
            },
            ro);
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        return r.out;
    }
};

// ---- The list of release files ----

TEST_F(RecoveryBackup, ListTakesRegularFilesAndTheToolFolderOnly) {
    // Just one file gets a checksum line, yet four names are expected: the listing goes by the
    // directory and not by the checksum file.
    MakeRelease({"zImage"});
    const std::string out = InRoot(App(), [] { return ListNames(kUpdDir, 8192); });
    EXPECT_EQ(out, "VERSION,rd.gz,sas_fw_upgrade_tool,zImage,");
    EXPECT_TRUE(App().Logs().empty()) << Logs(App());
}

TEST_F(RecoveryBackup, ListFailures) {
    struct Case {
        const char* name;
        int files;            // plain files in the update directory
        std::size_t cbNames;  // array size
        const char* dir;
        std::string out;
        const char* log;
    };
    // 32 names fit in 8192 bytes and 33 do not, so a slot is at most 256 bytes. In 300 bytes one
    // slot fits and a second does not, hence "-7 after 1". The last two cases fail before the
    // count is set.
    const Case cases[] = {
        {"32 names fit 8192 bytes", 32, 8192, kUpdDir, "", nullptr},
        {"a 33rd does not", 33, 8192, kUpdDir, "-7 after 32",
         "not enough space for rgszPathInfo[][]"},
        {"an array of 300 bytes holds one", 2, 300, kUpdDir, "-7 after 1",
         "not enough space for rgszPathInfo[][]"},
        {"missing directory", 0, 8192, "/volume1/none", "-5 after -1",
         "failed to open /volume1/none directory"},
        {"null directory", 0, 8192, nullptr, "-1 after -1", "parameter cannot be NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the update directory, so the files of the previous case do not add to the count
        // of this one.
        SetUp();
        for (int i = 0; i < c.files; ++i)
            App().WriteFile(std::string(kUpdDir) + "/f" + std::to_string(100 + i), "f");
        const std::string out = InRoot(App(), [&c] { return ListNames(c.dir, c.cbNames); });
        if (c.log == nullptr) {
            // ListNames puts a comma after each name, so the commas count the names.
            EXPECT_EQ(std::count(out.begin(), out.end(), ','), c.files) << out;
            EXPECT_TRUE(App().Logs().empty()) << Logs(App());
        } else {
            EXPECT_EQ(out, c.out);
            EXPECT_TRUE(HasSourceLog(App(), "updater", c.log)) << Logs(App());
        }
    }
}

// ---- The backup ----

TEST_F(RecoveryBackup, CopiesTheListedFilesWithAChecksumFileThatVerifies) {
    // "hda1.tgz" has a checksum line but is an excluded file. It must be missing from the copy,
    // and its line from the copied checksum file.
    MakeRelease({"zImage", "rd.gz", "VERSION", "sas_fw_upgrade_tool/tool.bin", "hda1.tgz"});
    // A leftover of an earlier backup, cleared first.
    InRoot(App(), [] {
        if (UPDTRootMount("/dev/sda1") != 0) return std::string("mount");
        std::filesystem::create_directories(kFolder);
        // The temporary stream closes at the end of this statement; an open file would make the
        // unmount fail.
        std::ofstream(std::string(kFolder) + "/stale") << "stale";
        ::umount(UPDT_ROOT_MOUNT_POINT);
        return std::string();
    });
    const std::string out = BackupAndInspect();
    const std::string head = out.substr(0, out.find('\n'));
    // Reads as: result 0, nothing mounted afterwards, checksum check 0, then the names in byte
    // order with capitals first. "stale" is not among them.
    EXPECT_EQ(head, "0 - 0 | VERSION checksum.vexo rd.gz sas_fw_upgrade_tool zImage");
    const std::string release = App().ReadFile(std::string(kUpdDir) + "/checksum.vexo");
    std::set<std::string> expected = Lines(release);
    // The expected lines are those of the release less the one for the excluded file. The spaces
    // around the name keep the match to the whole name field.
    expected.erase(*std::find_if(expected.begin(), expected.end(), [](const std::string& l) {
        return l.find(" hda1.tgz ") != std::string::npos;
    }));
    EXPECT_EQ(Lines(out.substr(out.find('\n') + 1)), expected);
    EXPECT_TRUE(HasSourceLog(
        App(), "updater",
        "successfully backup image for System Migration in path (/tmpRoot/.vexo/patch)."))
        << Logs(App());
}

TEST_F(RecoveryBackup, ChecksumLinesAreFoundWithoutRegardToCase) {
    MakeRelease({"zImage", "rd.gz", "VERSION", "sas_fw_upgrade_tool/tool.bin"});
    // The line of "VERSION" written in other letters still belongs to it.
    std::string list = App().ReadFile(std::string(kUpdDir) + "/checksum.vexo");
    const std::size_t at = list.find(" VERSION ");
    ASSERT_NE(at, std::string::npos);
    // Both texts are 9 characters long, so the rest of the line keeps its place.
    list.replace(at, 9, " version ");
    App().WriteFile(std::string(kUpdDir) + "/checksum.vexo", list);
    const std::string out = BackupAndInspect();
    // Compares the backup's result alone and leaves the checksum check of the folder open.
    EXPECT_EQ(out.substr(0, 2), "0 ") << out;
    // The line is copied with the spelling of the release, not rewritten to match the file's name.
    EXPECT_NE(out.find(" version "), std::string::npos) << out;
}

TEST_F(RecoveryBackup, FailuresUnmountAndSayWhy) {
    struct Case {
        const char* name;
        std::vector<std::string> listed;
        int extraFiles;
        std::string head;  // result and mount source after the backup
        std::vector<std::string> logs;
    };
    // The second case counts directory entries: zImage, rd.gz, VERSION and the tool folder are 4,
    // and 29 extra files make 33, one more than the list holds. It stops at the listing, so the
    // extra files need no checksum lines.
    const Case cases[] = {
        {"a file without a checksum line",
         {"zImage", "rd.gz", "sas_fw_upgrade_tool/tool.bin"},
         0,
         "-1 -",
         {"failed to get checksum, file(VERSION), Error[1]",
          "fail to back up image to /tmpRoot/.vexo/patch"}},
        {"33 files",
         {"zImage", "rd.gz", "VERSION", "sas_fw_upgrade_tool/tool.bin"},
         29,
         "-1 -",
         {"not enough space for rgszPathInfo[][]", "fail to get system patch file names"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        MakeRelease(c.listed);
        for (int i = 0; i < c.extraFiles; ++i)
            App().WriteFile(std::string(kUpdDir) + "/extra" + std::to_string(i), "e");
        const std::string out = BackupAndInspect();
        // The size plus one takes in the space after the mount field. The check result and names
        // that follow are not compared here.
        EXPECT_EQ(out.substr(0, c.head.size() + 1), c.head + " ") << out;
        for (const auto& log : c.logs)
            EXPECT_TRUE(HasSourceLog(App(), "updater", log)) << Logs(App());
    }
}

// ---- The recovery patch in place is replaced whole or not at all ----

// How VexoTree shows a file: its size and a hash of its content.
std::string FileShown(const std::string& content) {
    // "old kernel" gives "10 #" and its hash. The value of std::hash is good for comparing within
    // one program run but not for writing down as an expected constant, so both sides are computed
    // by this function.
    return std::to_string(content.size()) + " #" +
           std::to_string(std::hash<std::string>{}(content));
}

// Every entry under "/tmpRoot/.vexo" of the system disk's root partition, one line each: the path,
// then "<dir>" for a folder or FileShown for a file. Runs inside the root.
std::string VexoTree() {
    // The text matches no expected tree, so a failed mount shows up in the comparison.
    if (UPDTRootMount("/dev/sda1") != 0) return "no mount";
    std::string text;
    std::error_code ec;
    std::vector<std::string> lines;
    // A missing folder or a read error ends the loop without an exception. The iterator lives in
    // the loop alone and is gone before the unmount, which an open directory would block.
    for (auto it = std::filesystem::recursive_directory_iterator("/tmpRoot/.vexo", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        if (it->is_directory()) {
            lines.push_back(path + " <dir>");
        } else {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            lines.push_back(path + " " + FileShown(s.str()));
        }
    }
    // Makes two trees comparable as text. A space sorts before a slash, so a folder's own line
    // comes before those of its content.
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) text += l + "\n";
    ::umount(UPDT_ROOT_MOUNT_POINT);
    return text;
}

// Writes folders and files under "/tmpRoot/.vexo" (paths relative to it; a name ending in "/" is
// a folder), after removing what was there. Runs inside the root.
bool PutVexoTree(const std::vector<std::pair<std::string, std::string>>& entries) {
    if (UPDTRootMount("/dev/sda1") != 0) return false;
    std::error_code ec;
    // Leaves ".vexo" present but empty when there are no entries, which is the starting point of a
    // first backup.
    std::filesystem::remove_all("/tmpRoot/.vexo", ec);
    std::filesystem::create_directories("/tmpRoot/.vexo", ec);
    for (const auto& [name, content] : entries) {
        const std::string path = "/tmpRoot/.vexo/" + name;
        // Looks at the last character, so a name must not be empty.
        if (name.back() == '/') {
            std::filesystem::create_directories(path, ec);
        } else {
            // Parent folders come from the path itself, so "patch/zImage" needs no separate entry
            // for "patch/".
            std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
            std::ofstream(path, std::ios::binary) << content;
        }
    }
    // Fails while a file is still open on the partition, so true also means that the written files
    // were closed.
    return ::umount(UPDT_ROOT_MOUNT_POINT) == 0;
}

// A recovery patch of an earlier release, made by an earlier backup.
const std::vector<std::pair<std::string, std::string>> kOldPatch = {
    {"patch/zImage", "old kernel"},
    {"patch/rd.gz", "old ramdisk"},
    {"patch/sas_fw_upgrade_tool/tool.bin", "old tool"},
    {"patch/checksum.vexo", "old checksum lines\n"},
};

TEST_F(RecoveryBackup, FailedBackupLeavesThePreviousPatchAsItWas) {
    struct Case {
        const char* name;
        std::vector<std::string> listed;
        bool fillPartition;  // leaves room for a folder and small files, not for "zImage"
        std::vector<std::string> logs;
    };
    const Case cases[] = {
        {"partition too small for the copy",
         {"zImage", "rd.gz", "VERSION", "sas_fw_upgrade_tool/tool.bin"},
         true,
         {"fail to backup image files. file(", "), to path(/tmpRoot/.vexo/patch)",
          "fail to back up image to /tmpRoot/.vexo/patch"}},
        {"a file without a checksum line",
         {"zImage", "rd.gz", "sas_fw_upgrade_tool/tool.bin"},
         false,
         {"failed to get checksum, file(VERSION), Error[1]",
          "fail to back up image to /tmpRoot/.vexo/patch"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        MakeRelease(c.listed);
        std::vector<std::pair<std::string, std::string>> before = kOldPatch;
        // A new patch's folder left by an interrupted backup goes first.
        before.emplace_back("patch.new/leftover", "partial");
        ASSERT_EQ(InRoot(App(), [&before] { return PutVexoTree(before) ? "ok" : "no"; }), "ok");
        // Taken before the partition is filled. The filler lies outside ".vexo" and would not
        // appear here in any case.
        const std::string old = InRoot(App(), [] { return VexoTree(); });
        const bool fill = c.fillPartition;
        if (fill) {
            const std::string filled = InRoot(App(), [] {
                if (UPDTRootMount("/dev/sda1") != 0) return std::string("no mount");
                // Full to the last block, then 64 KiB given back.
                const std::string chunk(1 << 16, 'f');
                std::FILE* f = std::fopen("/tmpRoot/filler", "w");
                if (f == nullptr) return std::string("no filler");
                // Runs until a write comes up short, which happens when the partition has no block
                // left.
                while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) {
                }
                std::fclose(f);
                const auto size = std::filesystem::file_size("/tmpRoot/filler");
                // The 65536 bytes given back hold a folder, VERSION and the tool, but neither
                // rd.gz with 150000 bytes nor zImage with 200000. The copy therefore starts and
                // then breaks off part way, which is the state to recover from.
                std::filesystem::resize_file("/tmpRoot/filler", size - (1 << 16));
                ::umount(UPDT_ROOT_MOUNT_POINT);
                return std::string("ok");
            });
            ASSERT_EQ(filled, "ok");
        }
        const std::string out = BackupAndInspect();
        // Result -1 and nothing mounted, although the backup had begun to write.
        EXPECT_EQ(out.substr(0, 5), "-1 - ") << out;
        const std::string after = InRoot(App(), [fill] {
            // The partition outlives this case, so the filler has to go or later backups would
            // find no room.
            if (fill) {
                if (UPDTRootMount("/dev/sda1") != 0) return std::string("no mount");
                ::unlink("/tmpRoot/filler");
                ::umount(UPDT_ROOT_MOUNT_POINT);
            }
            return VexoTree();
        });
        // The old patch byte for byte; no new patch's folder, no retired one.
        const std::string expected = [&old] {
            // The snapshot includes the leftover "patch.new" that was put there on purpose. Its
            // lines are dropped, since even a failed backup is expected to clear that folder.
            std::string text;
            std::istringstream in(old);
            for (std::string l; std::getline(in, l);)
                if (l.find("/patch.new") == std::string::npos) text += l + "\n";
            return text;
        }();
        EXPECT_EQ(after, expected);
        // The comparison above would also hold for two empty trees; this one demands that the old
        // kernel is really there.
        EXPECT_NE(after.find("/tmpRoot/.vexo/patch/zImage " + FileShown("old kernel") + "\n"),
                  std::string::npos)
            << after;
        // Every expected text is in some line (the name of the file whose copy fails depends on
        // the order of the directory).
        for (const auto& log : c.logs) EXPECT_TRUE(LogContains(log)) << log << "\n" << Logs(App());
        EXPECT_FALSE(LogContains("successfully backup image")) << Logs(App());
    }
}

TEST_F(RecoveryBackup, SuccessfulBackupReplacesThePatchWhole) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> before;
    };
    // Each variant below is a state in which an earlier backup can have stopped. All of them have
    // to end in the same finished tree.
    std::vector<std::pair<std::string, std::string>> withLeftovers = kOldPatch;
    withLeftovers.emplace_back("patch.new/leftover", "partial");
    withLeftovers.emplace_back("patch.old/zImage", "retired kernel");
    // Only the retired patch: a replacement that stopped between its two renames.
    std::vector<std::pair<std::string, std::string>> retiredOnly;
    // substr(6) drops "patch/", so "patch/rd.gz" becomes "patch.old/rd.gz". No "patch" folder
    // exists in this state.
    for (const auto& [name, content] : kOldPatch)
        retiredOnly.emplace_back("patch.old/" + name.substr(6), content);
    // A swap that stopped before the patch it replaced was removed: that one under the new name.
    std::vector<std::pair<std::string, std::string>> swappedOut = kOldPatch;
    // The prefix "earlier " makes the content under "patch.new" differ from that under "patch", so
    // the two copies can be told apart from each other and from the release.
    for (const auto& [name, content] : kOldPatch)
        swappedOut.emplace_back("patch.new/" + name.substr(6), "earlier " + content);
    const Case cases[] = {
        {"over an earlier patch", kOldPatch},
        {"over leftovers of an interrupted backup", withLeftovers},
        {"after a replacement that stopped half way", retiredOnly},
        {"after a swap that stopped before the removal", swappedOut},
        {"first backup", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        MakeRelease({"zImage", "rd.gz", "VERSION", "sas_fw_upgrade_tool/tool.bin"});
        // Sets up the whole folder anew, so the result of the previous case does not carry over.
        ASSERT_EQ(InRoot(App(), [&c] { return PutVexoTree(c.before) ? "ok" : "no"; }), "ok");
        const std::string out = BackupAndInspect();
        EXPECT_EQ(out.substr(0, out.find('\n')),
                  "0 - 0 | VERSION checksum.vexo rd.gz sas_fw_upgrade_tool zImage");
        const std::string tree = InRoot(App(), [] { return VexoTree(); });
        const std::string lines = out.substr(out.find('\n') + 1);
        // The comparison covers the whole tree, so a remaining "patch.new" or "patch.old", an old
        // file or an excluded file would each break it. The size and hash of every file prove that
        // the content is the release's and not the old patch's.
        EXPECT_EQ(tree,
                  "/tmpRoot/.vexo/patch <dir>\n"
                  "/tmpRoot/.vexo/patch/VERSION " +
                      FileShown("buildnumber=\"9000\"\n") +
                      "\n/tmpRoot/.vexo/patch/checksum.vexo " + FileShown(lines) +
                      "\n/tmpRoot/.vexo/patch/rd.gz " + FileShown(std::string(150000, 'r')) +
                      "\n/tmpRoot/.vexo/patch/sas_fw_upgrade_tool <dir>"
                      "\n/tmpRoot/.vexo/patch/sas_fw_upgrade_tool/tool.bin " +
                      FileShown("tool") + "\n/tmpRoot/.vexo/patch/zImage " +
                      FileShown(std::string(200000, 'k')) + "\n");
        const std::string release = App().ReadFile(std::string(kUpdDir) + "/checksum.vexo");
        // No line is missing from the copy, because this release lists just files that are copied.
        EXPECT_EQ(Lines(lines), Lines(release));
        EXPECT_TRUE(HasSourceLog(
            App(), "updater",
            "successfully backup image for System Migration in path (/tmpRoot/.vexo/patch)."))
            << Logs(App());
    }
}

TEST_F(RecoveryBackup, NamesWithShellSyntaxAreCopiedLiterally) {
    // Writes the files with an empty checksum file; the full list follows once the odd file
    // exists.
    MakeRelease({});
    // A shell that got this name unquoted would run touch, with ${IFS} expanding to the separator
    // before the argument. The name itself contains no space, which would split the fields of its
    // checksum line.
    const std::string odd = "$(touch${IFS}pwned);touch${IFS}pwned2";
    App().WriteFile(std::string(kUpdDir) + "/" + odd, "odd");
    const std::string list = InRoot(App(), [&odd] {
        std::string text;
        for (const std::string& name :
             {std::string("zImage"), std::string("rd.gz"), std::string("VERSION"),
              std::string("sas_fw_upgrade_tool/tool.bin"), odd})
            text += hwtest::ChecksumLine(kUpdDir, name);
        return text;
    });
    App().WriteFile(std::string(kUpdDir) + "/checksum.vexo", list);
    const std::string out = BackupAndInspect();
    // The odd name comes first because '$' sorts before the letters. The check result 0 shows that
    // it was found under its exact name in the checksum file as well.
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "0 - 0 | " + odd + " VERSION checksum.vexo rd.gz sas_fw_upgrade_tool zImage");
    // touch with a relative name creates its file in the working directory, which is the update
    // directory for the backup. The root is checked too, for a command run from there.
    EXPECT_FALSE(App().Exists(std::string(kUpdDir) + "/pwned"));
    EXPECT_FALSE(App().Exists(std::string(kUpdDir) + "/pwned2"));
    EXPECT_FALSE(App().Exists("/pwned"));
}

}  // namespace recovery_backup_test
}  // namespace
