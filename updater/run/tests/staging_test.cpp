// Payload staging onto the volume: the choice between decompressing and moving the root file
// system archive, the decompression child and its progress, the checksum file of the staged
// archive, the later moves, and the clean-up after a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hardware/cksum.h"
#include "lib/hardware/tests/hw_test_support.h"
#include "updater/run/progress.h"
#include "updater/run/run_settings.h"
#include "updater/run/staging.h"
#include "updater/tests/log_match.h"
#include "updater/tests/version_testbed.h"

namespace {

using version_test::HasSourceLog;
using version_test::InRoot;
using version_test::Logs;

constexpr const char* kVolume = "/volume1";
// The update directory lies inside the volume. The archive in it therefore uses up the same free
// space the staging measures, and emptying the volume removes the directory too.
constexpr const char* kUpdDir = "/volume1/upd@te";

// Text that xz shrinks well but not to nothing.
std::string SampleData(std::size_t cb) {
    std::string data;
    data.reserve(cb);
    for (unsigned i = 0; data.size() < cb; ++i)
        data += "line " + std::to_string(i * 2654435761u % 100003) + " of the root archive\n";
    // The loop stops at or just past the wanted size, so the last line is cut to make the length
    // exact.
    data.resize(cb);
    return data;
}

// A file that is missing or empty gives an empty string. StageWatchingProgress relies on this
// while it waits for the first progress record.
std::string Slurp(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// UPDTPayloadStage takes no paths as parameters; it reads them from the global run record. Each
// body therefore calls this before anything else, within the same InRoot or StartBody run as the
// staging.
void SetRunPaths(const char* szVolume, const char* szUpdDir) {
    UPDTCopyCut(g_updtRun.szVolumePath, szVolume);
    UPDTCopyCut(g_updtRun.szUpdateDir, szUpdDir);
}

// Free space of the volume in KiB, as the staging computes it.
unsigned long long FreeKiB(const char* szVolume) {
    // f_bavail leaves out blocks reserved for the superuser. The tests compare this number with
    // the one in the "Require" log line, so it has to be computed in the same way as there. A
    // failed call gives 0.
    struct statfs fs {};
    if (::statfs(szVolume, &fs) != 0) return 0;
    return static_cast<unsigned long long>(fs.f_bsize) * fs.f_bavail / 1024;
}

// The braces set the remaining fields of the record to zero, so the four sizes, in KiB, are the
// only input a test gives. Their sum is what the staging weighs against the free space.
UPDT_PATCH_INFO PatchWithSizes(int64_t extract, int64_t package, int64_t indexdb, int64_t hdpack) {
    UPDT_PATCH_INFO p{};
    p.extractsize = extract;
    p.packageextractsize = package;
    p.indexdbextractsize = indexdb;
    p.vexohdpackimgextractsize = hdpack;
    return p;
}

class Staging : public version_test::ApplianceSuite {
  protected:
    static void SetUpTestSuite() {
        testbed::Options opts;
        opts.volumeSize = "64m";
        StartAppliance(opts);
        // The start may leave no appliance behind, and then there is nothing to install the
        // checksum tool into.
        if (app_) hwtest::InstallCksumTool(*app_);
    }
    void SetUp() override {
        ApplianceSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Only the contents are deleted, because the volume's own folder is a mount point. Tests
        // that loop over cases call SetUp again for each one, so that no staged file of one case
        // satisfies the checks of the next.
        for (const auto& e : std::filesystem::directory_iterator(App().HostPath(kVolume)))
            std::filesystem::remove_all(e.path());
        // The staging ends by writing "C:70:      ". A record left from an earlier case would make
        // that check pass without any staging.
        if (App().Exists(UPDT_PROGRESS_FILE)) App().Remove(UPDT_PROGRESS_FILE);
        // The loop above has removed the update directory together with the rest of the volume.
        App().MkdirP(kUpdDir);
    }

    // The content compressed with the appliance's xz into the file.
    static void MakeArchive(const std::string& path, const std::string& content) {
        // xz replaces "path.src" by "path.src.xz", which is then renamed to the wanted name, so no
        // extra file remains in the folder. Despite a name such as "hda1.tgz" the content is plain
        // xz data. A failed ASSERT only leaves this function, not the calling test.
        App().WriteFile(path + ".src", content);
        const auto r = App().Run({"/usr/bin/xz", "-z", "-0", "-T1", "-f", path + ".src"});
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        ASSERT_EQ(App().Run({"/bin/mv", "-f", path + ".src.xz", path}).exitCode(), 0);
    }

    // The checksum line the tool and the sampler give for the staged archive, without the sample
    // offset (random) : "CRC SIZE NAME".
    static std::string ToolLine(const std::string& dir, const std::string& name) {
        testbed::RunOptions ro;
        // The tool prints the name as it was given. Running it inside the folder yields the bare
        // file name, as in the checksum file.
        ro.cwd = dir;
        auto r = App().Run({"/usr/bin/cksum", "-o", "3", name}, ro);
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
};

// ---- Decompress or move ----

TEST_F(Staging, DecompressesWhenTheSizesFitAndMovesWhenOneKibibyteIsMissing) {
    // The sample is 307200 bytes, small enough to fit the volume either way. Which path is taken
    // depends only on the sizes declared in the patch record.
    const std::string data = SampleData(300 << 10);
    for (const int missing : {0, 1}) {
        SCOPED_TRACE(missing);
        SetUp();
        MakeArchive(std::string(kUpdDir) + "/hda1.tgz", data);
        const std::string archive = App().ReadFile(std::string(kUpdDir) + "/hda1.tgz");
        const std::string out = InRoot(App(), [missing] {
            SetRunPaths(kVolume, kUpdDir);
            // The space is measured here, with the archive already in place, because the archive
            // takes part of the same volume. A value read before would be too high.
            const auto freeKiB = static_cast<int64_t>(FreeKiB(kVolume));
            // The four sizes add up to exactly the free space less the reserve (plus `missing`).
            const UPDT_PATCH_INFO p = PatchWithSizes(freeKiB - 10240 - 30 + missing, 10, 10, 10);
            // With 65000 KiB free the sizes would be 54730 + 10 + 10 + 10, and the reserve of
            // 10240 brings them to exactly 65000, which still fits. With `missing` at 1 the total
            // is 65001, and the archive is moved instead.
            const int ret = UPDTPayloadStage(&p, 0);
            const int check = VEXOCksumCheckDir(kVolume);
            return std::to_string(ret) + " " + std::to_string(check) + " " +
                   std::to_string(freeKiB);
        });
        std::istringstream in(out);
        int ret = -9, check = -9;
        unsigned long long freeKiB = 0;
        in >> ret >> check >> freeKiB;
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(check, VEXO_CKSUM_OK);
        // The two paths leave different traces. Decompressing writes a new tar and keeps
        // "hda1.tgz" in the update directory, while moving renames the archive and keeps no copy
        // there.
        const std::string staged = missing == 0 ? UPDT_STAGED_TAR : UPDT_STAGED_TGZ;
        const std::string other = missing == 0 ? UPDT_STAGED_TGZ : UPDT_STAGED_TAR;
        EXPECT_FALSE(App().Exists(std::string(kVolume) + "/" + other));
        const std::string stagedText = App().ReadFile(std::string(kVolume) + "/" + staged);
        if (missing == 0) {
            // The comparison is wrapped in EXPECT_TRUE because EXPECT_EQ would print both archives
            // in full when they differ.
            EXPECT_TRUE(stagedText == data) << "decompressed archive differs";
            EXPECT_TRUE(App().Exists(std::string(kUpdDir) + "/hda1.tgz"));
            EXPECT_TRUE(HasSourceLog(App(), "updater", "Decompress hda1.tgz to VexoUpgrade.tar"))
                << Logs(App());
        } else {
            EXPECT_TRUE(stagedText == archive) << "moved archive differs";
            EXPECT_FALSE(App().Exists(std::string(kUpdDir) + "/hda1.tgz"));
            // The sizes and the reserve together come to one KiB more than is free, and the line
            // names both numbers.
            EXPECT_TRUE(HasSourceLog(App(), "updater",
                                     "Require " + std::to_string(freeKiB + 1) +
                                         " KB > free space " + std::to_string(freeKiB) + " KB"))
                << Logs(App());
            EXPECT_TRUE(HasSourceLog(App(), "updater", "Move hda1.tgz to VexoUpgrade.tar.gz"))
                << Logs(App());
        }
        // One line: the tool's line, then the sample offset plus the size and the sample sum.
        const std::string cksum = App().ReadFile(std::string(kVolume) + "/checksum.vexo");
        // The tool is run again on the staged file to obtain the expected start of the line. Only
        // what follows it depends on the random sample offset and is checked by range.
        const std::string tool = ToolLine(kVolume, staged);
        ASSERT_FALSE(tool.empty());
        EXPECT_EQ(cksum.rfind(tool + " ", 0), 0u) << cksum;
        long plusSize = -1, sum = -1;
        char tail = 0;
        // The length is limited because substr throws when the position lies past the end. A
        // checksum file that is too short then fails the sscanf check below, with its text shown.
        const std::string rest = cksum.substr(std::min(cksum.size(), tool.size()));
        // Three conversions mean that two numbers and one more character were read. That character
        // has to be the newline, so nothing may follow the sample sum on the line.
        ASSERT_EQ(std::sscanf(rest.c_str(), " %ld %ld%c", &plusSize, &sum, &tail), 3) << cksum;
        EXPECT_EQ(tail, '\n');
        // The field is the offset plus the size, with the offset from 0 to size - 1. For 307200
        // bytes it thus lies between 307200 and 614399.
        EXPECT_GE(plusSize, static_cast<long>(stagedText.size()));
        EXPECT_LT(plusSize, 2 * static_cast<long>(stagedText.size()));
        EXPECT_TRUE(HasSourceLog(App(), "updater", "checksum of " + staged + " is written"))
            << Logs(App());
        // The record ends at 70 on both paths, padded with blanks to a fixed width.
        EXPECT_EQ(App().ReadFile(UPDT_PROGRESS_FILE), "C:70:      ");
    }
}

// The flag overrules the sizes in both directions: 2^40 KiB would never fit the 64 MiB volume, and
// 0 would count as bad parameters. Without the flag a sum of zero or less is logged, and the
// archive is moved rather than the staging refused.
TEST_F(Staging, ChoiceFollowsTheFlagAndTheSizes) {
    struct Case {
        const char* name;
        int always;
        int64_t extract;
        const char* staged;
        const char* log;  // expected line, or nullptr for none of the choice's lines
    };
    const Case cases[] = {
        {"always flag ignores a huge release", 1, int64_t{1} << 40, UPDT_STAGED_TAR, nullptr},
        {"always flag with extract size 0", 1, 0, UPDT_STAGED_TAR, nullptr},
        {"no sizes without the flag", 0, 0, UPDT_STAGED_TGZ, "Bad parameters 0"},
        {"negative sizes without the flag", 0, -50, UPDT_STAGED_TGZ, "Bad parameters -50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        MakeArchive(std::string(kUpdDir) + "/hda1.tgz", SampleData(64 << 10));
        const std::string out = InRoot(App(), [&c] {
            SetRunPaths(kVolume, kUpdDir);
            const UPDT_PATCH_INFO p = PatchWithSizes(c.extract, 0, 0, 0);
            return std::to_string(UPDTPayloadStage(&p, c.always));
        });
        EXPECT_EQ(out, "0");
        EXPECT_TRUE(App().Exists(std::string(kVolume) + "/" + c.staged));
        EXPECT_TRUE(App().Exists(std::string(kVolume) + "/checksum.vexo"));
        if (c.log != nullptr) {
            EXPECT_TRUE(HasSourceLog(App(), "updater", c.log)) << Logs(App());
        } else {
            // The search is for "Require " alone, since the staging writes other lines in these
            // cases, such as the one about the checksum.
            for (const auto& l : App().Logs())
                EXPECT_EQ(l.text.find("Require "), std::string::npos) << l.text;
        }
    }
}

// ---- Failures leave nothing staged ----

TEST_F(Staging, DecompressionFailureRemovesEveryStagedName) {
    struct Case {
        const char* name;
        bool corrupt;  // else: a volume too full for the decompressed archive
    };
    // The first case makes xz fail on its input, the second on its output. Both have to end in the
    // same clean-up, so they share the checks.
    for (const Case& c : {Case{"corrupt archive", true}, Case{"volume full", false}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.corrupt) {
            // The literal is split after "\xfd" because a hex escape takes in all hex digits that
            // follow it, and the "7" is one.
            App().WriteFile(std::string(kUpdDir) + "/hda1.tgz",
                            "\xfd"
                            "7zXZ this is not xz data");
        } else {
            // Not zeros: those the decompressor writes as holes.
            MakeArchive(std::string(kUpdDir) + "/hda1.tgz", SampleData(16u << 20));
        }
        // Leftovers of an earlier staging that the clean-up takes away; the checksum file stays.
        App().MkdirP(std::string(kVolume) + "/VexoUpgradePackages/sub");
        App().WriteFile(std::string(kVolume) + "/VexoUpgradeIndexdb.txz", "old");
        App().WriteFile(std::string(kVolume) + "/VexoUpgradeVexohdpackImg.txz", "old");
        App().WriteFile(std::string(kVolume) + "/VexoUpgrade.tar.gz", "old");
        App().MkdirP(std::string(kVolume) + "/sas_fw_upgrade_tool");
        App().WriteFile(std::string(kVolume) + "/checksum.vexo", "old\n");
        App().MkdirP(std::string(kUpdDir) + "/packages");
        const bool corrupt = c.corrupt;
        const std::string out = InRoot(App(), [corrupt] {
            SetRunPaths(kVolume, kUpdDir);
            if (!corrupt) {
                // Fill the volume up to 1 MiB.
                const auto freeKiB = static_cast<off_t>(FreeKiB(kVolume));
                const int fd = ::open("/volume1/filler", O_WRONLY | O_CREAT, 0644);
                // posix_fallocate reserves real blocks, where merely setting the file size would
                // leave a hole and the space free. It returns an error number instead of -1, hence
                // the comparison with zero.
                if (fd < 0 || ::posix_fallocate(fd, 0, (freeKiB - 1024) * 1024) != 0)
                    return std::string("filler");
                ::close(fd);
                // If the volume still has more than 2 MiB free, the case would not prove what it
                // is meant to, so the number is returned and fails the comparison with "-1".
                if (FreeKiB(kVolume) > 2048) return "free " + std::to_string(FreeKiB(kVolume));
            }
            // The flag is set so that decompression starts whatever the free space is. By its
            // sizes the full volume would lead to a move instead.
            const UPDT_PATCH_INFO p = PatchWithSizes(1000, 0, 0, 0);
            return std::to_string(UPDTPayloadStage(&p, 1));
        });
        EXPECT_EQ(out, "-1");
        // The clean-up goes by name and not by what this run created. The leftovers planted above
        // are removed too, while "checksum.vexo" is not among the names and keeps its old text.
        for (const char* name : {UPDT_STAGED_TAR, UPDT_STAGED_TGZ, UPDT_STAGED_PACKAGES,
                                 UPDT_STAGED_INDEXDB, UPDT_STAGED_HDPACK, UPDT_STAGED_SAS_TOOL})
            EXPECT_FALSE(App().Exists(std::string(kVolume) + "/" + name)) << name;
        EXPECT_EQ(App().ReadFile(std::string(kVolume) + "/checksum.vexo"), "old\n");
        // The later moves did not run.
        EXPECT_TRUE(App().Exists(std::string(kUpdDir) + "/packages"));
        EXPECT_TRUE(HasSourceLog(
            App(), "updater",
            "UPDTExecute(/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/VexoUpgrade.tar) "
            "fail."))
            << Logs(App());
    }
}

// ---- A moved archive is the release's only copy: it goes back, never away ----

TEST_F(Staging, ChecksumFailureAfterTheMovePutsTheArchiveBack) {
    // Both paths reach the checksum step and fail there, but they need different clean-up. After a
    // move the staged file is the only copy and has to be renamed back; after decompressing the
    // original is still in place and the new tar is simply deleted.
    struct Case {
        const char* name;
        int64_t extract;  // 0: moved ("Bad parameters 0"); else decompressed with the flag
        int always;
    };
    for (const Case& c : {Case{"moved", 0, 0}, Case{"decompressed", 64, 1}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        MakeArchive(std::string(kUpdDir) + "/hda1.tgz", SampleData(64 << 10));
        const std::string archive = App().ReadFile(std::string(kUpdDir) + "/hda1.tgz");
        App().WriteFile(std::string(kUpdDir) + "/indexdb.txz", "indexdb");
        // A leftover of an earlier staging: removed as before.
        App().WriteFile(std::string(kVolume) + "/VexoUpgradeIndexdb.txz", "old");
        // The checksum tool fails: no tool line, no checksum file.
        App().SetStandinExit("cksum", 1);
        const std::string out = InRoot(App(), [&c] {
            SetRunPaths(kVolume, kUpdDir);
            const UPDT_PATCH_INFO p = PatchWithSizes(c.extract, 0, 0, 0);
            return std::to_string(UPDTPayloadStage(&p, c.always));
        });
        // The setting is changed back before the checks, because the appliance is shared and the
        // next case and later tests need the tool to work.
        App().SetStandinExit("cksum", -1);
        EXPECT_EQ(out, "-1");
        EXPECT_TRUE(App().ReadFile(std::string(kUpdDir) + "/hda1.tgz") == archive)
            << "archive in the update directory differs";
        for (const char* name : {UPDT_STAGED_TAR, UPDT_STAGED_TGZ, UPDT_STAGED_INDEXDB})
            EXPECT_FALSE(App().Exists(std::string(kVolume) + "/" + name)) << name;
        // The later moves did not run.
        EXPECT_EQ(App().ReadFile(std::string(kUpdDir) + "/indexdb.txz"), "indexdb");
        EXPECT_TRUE(HasSourceLog(App(), "updater",
                                 "Failed to calculate checksum of " +
                                     std::string(c.always ? UPDT_STAGED_TAR : UPDT_STAGED_TGZ)))
            << Logs(App());
        // The move back is logged once for the moved archive. The decompressed case must not log
        // it, as nothing was taken from the update directory.
        const auto back = updater_test::FindSourceLogs(
            App(), "updater", "Move VexoUpgrade.tar.gz back to /volume1/upd@te/hda1.tgz");
        EXPECT_EQ(back.size(), c.always ? 0u : 1u) << Logs(App());
    }
}

// Here the removal follows a staging that succeeded, so all the later moves have run as well. Only
// the archive returns to the update directory; the packages, the index file and the tool folder
// are deleted from the volume.
TEST_F(Staging, RemovalAfterAStagingMovesTheArchiveBack) {
    MakeArchive(std::string(kUpdDir) + "/hda1.tgz", SampleData(64 << 10));
    const std::string archive = App().ReadFile(std::string(kUpdDir) + "/hda1.tgz");
    App().MkdirP(std::string(kUpdDir) + "/packages/pkg");
    App().WriteFile(std::string(kUpdDir) + "/indexdb.txz", "indexdb");
    App().WriteFile(std::string(kUpdDir) + "/sas_fw_upgrade_tool/t.bin", "tool");
    // A rollback after a later failure removes what a successful staging put in the volume.
    const std::string out = InRoot(App(), [] {
        SetRunPaths(kVolume, kUpdDir);
        const UPDT_PATCH_INFO p = PatchWithSizes(0, 0, 0, 0);  // moved
        const int ret = UPDTPayloadStage(&p, 0);
        // This is looked at before the removal. Otherwise a staging that never moved the archive
        // would give the same end state and pass.
        const bool staged = ::access("/volume1/VexoUpgrade.tar.gz", F_OK) == 0 &&
                            ::access("/volume1/upd@te/hda1.tgz", F_OK) != 0;
        // The first call has already put the archive back, so the next one finds no staged file.
        // It must neither touch "hda1.tgz" nor log a second move, which is why one line is
        // expected below.
        UPDTStagedFilesRemove();
        // A second removal (the rollback after a staging failure) finds nothing more to do.
        UPDTStagedFilesRemove();
        return std::to_string(ret) + (staged ? " staged" : " not staged");
    });
    EXPECT_EQ(out, "0 staged");
    EXPECT_TRUE(App().ReadFile(std::string(kUpdDir) + "/hda1.tgz") == archive)
        << "archive in the update directory differs";
    for (const char* name : {UPDT_STAGED_TAR, UPDT_STAGED_TGZ, UPDT_STAGED_PACKAGES,
                             UPDT_STAGED_INDEXDB, UPDT_STAGED_HDPACK, UPDT_STAGED_SAS_TOOL})
        EXPECT_FALSE(App().Exists(std::string(kVolume) + "/" + name)) << name;
    EXPECT_TRUE(App().Exists(std::string(kVolume) + "/checksum.vexo"));
    EXPECT_EQ(updater_test::FindSourceLogs(
                  App(), "updater", "Move VexoUpgrade.tar.gz back to /volume1/upd@te/hda1.tgz")
                  .size(),
              1u)
        << Logs(App());
}

// What happens to "VexoUpgrade.tar.gz" depends on the update directory. If that has its own
// archive, or does not exist, the staged file is deleted. If the move back is tried and fails, the
// staged file stays, because deleting it would lose the last copy.
TEST_F(Staging, RemovalDeletesAnArchiveThatIsNotTheOnlyCopy) {
    struct Case {
        const char* name;
        const char* updDir;       // the run's update directory
        bool hasOwnArchive;       // the update directory still holds its hda1.tgz
        bool readOnlyUpdDir;      // the way back fails
        bool stagedStays;         // VexoUpgrade.tar.gz still in the volume afterwards
        const char* archiveBack;  // content of hda1.tgz in the update directory afterwards
        const char* log;
    };
    // The texts "own" and "staged" tell the two files apart: reading "own" afterwards shows that
    // the staged file did not overwrite the one already there.
    const Case cases[] = {
        {"update directory keeps its archive", kUpdDir, true, false, false, "own", nullptr},
        {"no update directory", "/volume1/gone", false, false, false, nullptr, nullptr},
        {"way back fails", kUpdDir, false, true, true, nullptr,
         "keep /volume1/VexoUpgrade.tar.gz, the only copy of hda1.tgz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        App().WriteFile(std::string(kVolume) + "/VexoUpgrade.tar.gz", "staged");
        App().WriteFile(std::string(kVolume) + "/VexoUpgrade.tar", "tar");
        if (c.hasOwnArchive) App().WriteFile(std::string(kUpdDir) + "/hda1.tgz", "own");
        const std::string out = InRoot(App(), [&c] {
            SetRunPaths(kVolume, c.updDir);
            // Two calls are needed because the kernel ignores MS_RDONLY when a bind mount is
            // created and applies it only on the remount. The rest of the volume stays writable,
            // so the removal can still delete "VexoUpgrade.tar".
            if (c.readOnlyUpdDir && (::mount(kUpdDir, kUpdDir, nullptr, MS_BIND, nullptr) != 0 ||
                                     ::mount(nullptr, kUpdDir, nullptr,
                                             MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0))
                return std::string("no read-only bind");
            UPDTStagedFilesRemove();
            // The bind mount has to go before the next SetUp, which empties the volume and creates
            // the update directory anew.
            if (c.readOnlyUpdDir) ::umount(kUpdDir);
            return std::string("done");
        });
        EXPECT_EQ(out, "done");
        EXPECT_EQ(App().Exists(std::string(kVolume) + "/VexoUpgrade.tar.gz"), c.stagedStays);
        EXPECT_FALSE(App().Exists(std::string(kVolume) + "/VexoUpgrade.tar"));
        if (c.archiveBack != nullptr) {
            EXPECT_EQ(App().ReadFile(std::string(kUpdDir) + "/hda1.tgz"), c.archiveBack);
        } else {
            EXPECT_FALSE(App().Exists(std::string(kUpdDir) + "/hda1.tgz"));
        }
        // A missing update directory must not be created just to have somewhere to move the
        // archive to.
        EXPECT_FALSE(App().Exists("/volume1/gone"));
        if (c.log != nullptr) {
            EXPECT_TRUE(HasSourceLog(App(), "updater", c.log)) << Logs(App());
        }
    }
}

// ---- Sizes of a broken release record ----

TEST_F(Staging, SizesBeyondTheRangeMoveTheArchive) {
    // The sum of the four sizes is held within these two limits, and the reserve is added
    // afterwards without wrapping.
    constexpr int64_t kMax = INT64_MAX;
    constexpr int64_t kMin = INT64_MIN;
    struct Case {
        const char* name;
        int64_t sizes[4];
        const char* staged;
        std::string log;  // "" for the line with the volume's free space
    };
    // INT64_MAX plus the reserve of 10240 is 9223372036854786047. That number also appears for
    // kMax / 2 + kMax / 2 + 10, whose sum is first cut to INT64_MAX. Below the range the sum stops
    // at INT64_MIN. Small values are added as they are: -5 + 1 + 1 + 1 = -2.
    const Case cases[] = {
        {"largest extract size", {kMax, 0, 0, 0}, UPDT_STAGED_TGZ, "Require 9223372036854786047"},
        {"reserve runs past the range",
         {kMax - 100, 0, 0, 0},
         UPDT_STAGED_TGZ,
         "Require 9223372036854785947"},
        {"sum runs past the range",
         {kMax / 2, kMax / 2, 10, 0},
         UPDT_STAGED_TGZ,
         "Require 9223372036854786047"},
        {"four largest", {kMax, kMax, kMax, kMax}, UPDT_STAGED_TGZ, "Require 9223372036854786047"},
        {"sum runs below the range",
         {kMin, -1, 0, 0},
         UPDT_STAGED_TGZ,
         "Bad parameters -9223372036854775808"},
        {"negative", {-5, 1, 1, 1}, UPDT_STAGED_TGZ, "Bad parameters -2"},
        {"normal", {64, 1, 1, 1}, UPDT_STAGED_TAR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        MakeArchive(std::string(kUpdDir) + "/hda1.tgz", SampleData(32 << 10));
        const std::string out = InRoot(App(), [&c] {
            SetRunPaths(kVolume, kUpdDir);
            const UPDT_PATCH_INFO p =
                PatchWithSizes(c.sizes[0], c.sizes[1], c.sizes[2], c.sizes[3]);
            // The value is taken just before the staging, as the log line names the free space at
            // the time of the decision.
            const unsigned long long freeKiB = FreeKiB(kVolume);
            const int ret = UPDTPayloadStage(&p, 0);
            return std::to_string(ret) + " " + std::to_string(VEXOCksumCheckDir(kVolume)) + " " +
                   std::to_string(freeKiB);
        });
        std::istringstream in(out);
        int ret = -9, check = -9;
        unsigned long long freeKiB = 0;
        in >> ret >> check >> freeKiB;
        EXPECT_EQ(ret, 0) << out;
        EXPECT_EQ(check, VEXO_CKSUM_OK) << out;
        EXPECT_TRUE(App().Exists(std::string(kVolume) + "/" + c.staged));
        EXPECT_EQ(App().ReadFile(UPDT_PROGRESS_FILE), "C:70:      ");
        // The ordinary case fits, with 64 + 3 KiB and the reserve, so neither reason for a move
        // may be logged.
        if (c.log.empty()) {
            for (const auto& l : App().Logs()) {
                EXPECT_EQ(l.text.find("Require "), std::string::npos) << l.text;
                EXPECT_EQ(l.text.find("Bad parameters"), std::string::npos) << l.text;
            }
        } else if (c.log.rfind("Require ", 0) == 0) {
            EXPECT_TRUE(HasSourceLog(App(), "updater",
                                     c.log + " KB > free space " + std::to_string(freeKiB) + " KB"))
                << Logs(App());
        } else {
            EXPECT_TRUE(HasSourceLog(App(), "updater", c.log)) << Logs(App());
        }
    }
}

// ---- Without an archive, and with an empty one ----

TEST_F(Staging, WithoutTheArchiveOnlyTheMovesRun) {
    // A missing "hda1.tgz" is not an error: the return value is 0 and the progress still reaches
    // 70. As there is no staged archive, no checksum file is written either.
    App().MkdirP(std::string(kUpdDir) + "/packages/pkg");
    App().WriteFile(std::string(kUpdDir) + "/packages/pkg/a.spk", "spk");
    App().WriteFile(std::string(kUpdDir) + "/indexdb.txz", "indexdb");
    App().WriteFile(std::string(kUpdDir) + "/vexohdpack_img.txz", "hdpack");
    App().WriteFile(std::string(kUpdDir) + "/sas_fw_upgrade_tool/new.bin", "new tool");
    // The old folder has to be replaced as a whole. Moved onto an existing folder, the new one
    // would otherwise end up inside it or be mixed with the old files.
    App().WriteFile(std::string(kVolume) + "/sas_fw_upgrade_tool/old.bin", "old tool");
    const std::string out = InRoot(App(), [] {
        SetRunPaths(kVolume, kUpdDir);
        const UPDT_PATCH_INFO p = PatchWithSizes(100, 0, 0, 0);
        return std::to_string(UPDTPayloadStage(&p, 0));
    });
    EXPECT_EQ(out, "0");
    EXPECT_FALSE(App().Exists(std::string(kVolume) + "/VexoUpgrade.tar"));
    EXPECT_FALSE(App().Exists(std::string(kVolume) + "/VexoUpgrade.tar.gz"));
    EXPECT_FALSE(App().Exists(std::string(kVolume) + "/checksum.vexo"));
    EXPECT_EQ(App().ReadFile(std::string(kVolume) + "/VexoUpgradePackages/pkg/a.spk"), "spk");
    EXPECT_EQ(App().ReadFile(std::string(kVolume) + "/VexoUpgradeIndexdb.txz"), "indexdb");
    EXPECT_EQ(App().ReadFile(std::string(kVolume) + "/VexoUpgradeVexohdpackImg.txz"), "hdpack");
    EXPECT_EQ(App().ReadFile(std::string(kVolume) + "/sas_fw_upgrade_tool/new.bin"), "new tool");
    EXPECT_FALSE(App().Exists(std::string(kVolume) + "/sas_fw_upgrade_tool/old.bin"));
    // The payloads are moved and not copied, so none of them may remain in the update directory.
    for (const char* gone :
         {"packages", "indexdb.txz", "vexohdpack_img.txz", "sas_fw_upgrade_tool"})
        EXPECT_FALSE(App().Exists(std::string(kUpdDir) + "/" + gone)) << gone;
    EXPECT_EQ(App().ReadFile(UPDT_PROGRESS_FILE), "C:70:      ");
    EXPECT_TRUE(App().Logs().empty()) << Logs(App());
}

// mv puts a file into an existing target folder, where a folder of the same name blocks it here.
// The index file is not essential to the staging, so the result stays 0 and the failure shows only
// in the log.
TEST_F(Staging, FailedLaterMoveIsOnlyLogged) {
    App().WriteFile(std::string(kUpdDir) + "/indexdb.txz", "indexdb");
    // A folder named like the file inside the target folder: the move cannot replace it.
    App().MkdirP(std::string(kVolume) + "/VexoUpgradeIndexdb.txz/indexdb.txz/x");
    const std::string out = InRoot(App(), [] {
        SetRunPaths(kVolume, kUpdDir);
        const UPDT_PATCH_INFO p = PatchWithSizes(100, 0, 0, 0);
        return std::to_string(UPDTPayloadStage(&p, 0));
    });
    EXPECT_EQ(out, "0");
    EXPECT_TRUE(
        HasSourceLog(App(), "updater", "mv indexdb.txz to /volume1/VexoUpgradeIndexdb.txz fail."))
        << Logs(App());
}

// With a size of 0 there is no range to draw an offset from, so the field for offset plus size is
// 0 and the line is the same in each run. It is compared with the tool's output and also with
// fixed text, so a change in the tool itself would be noticed.
TEST_F(Staging, EmptyArchiveGivesSampleZeroAnd2767) {
    App().WriteFile(std::string(kUpdDir) + "/hda1.tgz", "");
    const std::string out = InRoot(App(), [] {
        SetRunPaths(kVolume, kUpdDir);
        const UPDT_PATCH_INFO p = PatchWithSizes(0, 0, 0, 0);  // moved: no sizes
        const int ret = UPDTPayloadStage(&p, 0);
        return std::to_string(ret) + " " + std::to_string(VEXOCksumCheckDir(kVolume));
    });
    EXPECT_EQ(out, "0 0");
    EXPECT_EQ(App().ReadFile(std::string(kVolume) + "/checksum.vexo"),
              ToolLine(kVolume, UPDT_STAGED_TGZ) + " 0 2767\n");
    EXPECT_EQ(App().ReadFile(std::string(kVolume) + "/checksum.vexo"),
              "4294967295 0 VexoUpgrade.tar.gz 0 2767\n");
}

// ---- Paths that hold shell syntax are only ever paths ----

TEST_F(Staging, ShellSyntaxInThePathsStagesIntoTheLiteralFolders) {
    // A shell would run the command in each of these names and create "/tmp/pwned". Taken
    // literally, the slashes within them are ordinary separators, so every name stands for a few
    // nested folders, which MkdirP creates.
    struct Case {
        const char* volume;
        const char* updDir;
        int always;
    };
    const Case cases[] = {
        {"/volume1/x;touch /tmp/pwned", kUpdDir, 1},
        {"/volume1/$(touch /tmp/pwned)", kUpdDir, 0},
        {"/volume1/`touch /tmp/pwned`", "/volume1/u;touch /tmp/pwned", 1},
        {"/volume1/a'b\"c>/tmp/pwned", "/volume1/$(touch /tmp/pwned)u", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume);
        SetUp();
        App().MkdirP(c.volume);
        App().MkdirP(c.updDir);
        MakeArchive(std::string(c.updDir) + "/hda1.tgz", SampleData(32 << 10));
        App().WriteFile(std::string(c.updDir) + "/indexdb.txz", "indexdb");
        App().WriteFile(std::string(c.updDir) + "/sas_fw_upgrade_tool/t.bin", "tool");
        App().WriteFile(std::string(c.volume) + "/sas_fw_upgrade_tool/old.bin", "old");
        const std::string out = InRoot(App(), [&c] {
            SetRunPaths(c.volume, c.updDir);
            // A size of 0 without the flag leads to a move, and 64 with the flag to decompression,
            // so the odd paths go through both.
            const UPDT_PATCH_INFO p = PatchWithSizes(c.always ? 64 : 0, 0, 0, 0);
            const int ret = UPDTPayloadStage(&p, c.always);
            return std::to_string(ret) + " " + std::to_string(VEXOCksumCheckDir(c.volume));
        });
        EXPECT_EQ(out, "0 0");
        const std::string vol = c.volume;
        EXPECT_TRUE(App().Exists(vol + "/" + (c.always ? UPDT_STAGED_TAR : UPDT_STAGED_TGZ)));
        EXPECT_EQ(App().ReadFile(vol + "/VexoUpgradeIndexdb.txz"), "indexdb");
        EXPECT_EQ(App().ReadFile(vol + "/sas_fw_upgrade_tool/t.bin"), "tool");
        EXPECT_FALSE(App().Exists(vol + "/sas_fw_upgrade_tool/old.bin"));
        // Besides the command's own trace, two shortened names are looked for: "/volume1/x" and
        // "/volume1/u" would appear if a path were cut at its semicolon.
        EXPECT_FALSE(App().Exists("/tmp/pwned"));
        EXPECT_FALSE(App().Exists("/volume1/x"));
        EXPECT_FALSE(App().Exists("/volume1/u"));
    }
}

// The decompression cannot create its output, as the folder is missing. The staging has to fail
// without creating the folder or a shortened form of it, and the archive stays where it was.
TEST_F(Staging, VolumeFolderThatDoesNotExistFailsCleanly) {
    MakeArchive(std::string(kUpdDir) + "/hda1.tgz", SampleData(16 << 10));
    const std::string out = InRoot(App(), [] {
        SetRunPaths("/volume1/no;touch /tmp/pwned", kUpdDir);
        const UPDT_PATCH_INFO p = PatchWithSizes(64, 0, 0, 0);
        return std::to_string(UPDTPayloadStage(&p, 1));
    });
    EXPECT_EQ(out, "-1");
    EXPECT_FALSE(App().Exists("/tmp/pwned"));
    EXPECT_FALSE(App().Exists("/volume1/no"));
    EXPECT_TRUE(App().Exists(std::string(kUpdDir) + "/hda1.tgz"));
}

// ---- Progress while decompressing, with a slow decompressor ----

class SlowDecompression : public version_test::ApplianceSuite {
  protected:
    static void SetUpTestSuite() {
        StartAppliance({});
        if (!app_) return;
        // The replacement below covers only xz. The checksum step still runs after the slow
        // decompression and needs its tool.
        hwtest::InstallCksumTool(*app_);
        // Five pieces of 256 KiB, half a second apart; the arguments are kept for the test.
        app_->WriteFile("/usr/bin/xz",
                        "#!/bin/sh\n"
                        "printf '%s\\n' \"$@\" > /tmp/xz.args\n"
                        "for i in 1 2 3 4 5; do head -c 262144 /dev/zero; sleep 0.5; done\n",
                        0755);
    }

    // Stages the archive "slow" with the always flag and the extract size while the test watches
    // the progress record: each new value in turn, up to the final "C:70" (at most 15 seconds).
    static std::vector<std::string> StageWatchingProgress(int64_t extractKiB) {
        App().MkdirP(kUpdDir);
        App().WriteFile(std::string(kUpdDir) + "/hda1.tgz", "slow");
        // A final record left from an earlier case would end the watching loop at once, before the
        // new run has written anything.
        if (App().Exists(UPDT_PROGRESS_FILE)) App().Remove(UPDT_PROGRESS_FILE);
        // The staging runs in its own process so that the test can read the record meanwhile. Its
        // return value is passed on as exit code 0 or 1.
        testbed::Process p = App().StartBody([extractKiB] {
            SetRunPaths(kVolume, kUpdDir);
            const UPDT_PATCH_INFO patch = PatchWithSizes(extractKiB, 0, 0, 0);
            return UPDTPayloadStage(&patch, 1) == 0 ? 0 : 1;
        });
        const std::string progress = App().HostPath(UPDT_PROGRESS_FILE);
        std::vector<std::string> seen;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // As the upgrade service reads it, up to its second colon: the record is rewritten in
        // place, so a read while it is written may show other padding.
        auto head = updater_test::ProgressRecordHead;
        while (std::chrono::steady_clock::now() < until) {
            const std::string now = Slurp(progress);
            // An empty head means that no usable record is there yet, so this reading is skipped.
            if (!head(now).empty()) {
                // A reading with the same head replaces the last one instead of being added. The
                // list thus holds each value once in a row, and its last entry has the final
                // padding even if an earlier reading caught the record half written.
                if (!seen.empty() && head(seen.back()) == head(now))
                    seen.back() = now;
                else
                    seen.push_back(now);
            }
            // The whole record is compared, padding included, so the loop does not stop on a final
            // record that is still being written.
            if (now == "C:70:      ") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const testbed::RunResult r = p.Wait(std::chrono::seconds(15));
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        return seen;
    }
};

TEST_F(SlowDecompression, ProgressRisesOnceASecondUpTo70) {
    // 1280 KiB extracted: every piece is 20 % of it, 14 points of progress.
    const std::vector<std::string> seen = StageWatchingProgress(1280);

    std::string all;
    for (const auto& s : seen) all += "[" + s + "]";
    // How many steps are seen depends on timing, so only three different values are demanded and
    // not a particular series.
    ASSERT_GE(seen.size(), 3u) << all;
    int last = -1;
    for (const std::string& s : seen) {
        int value = -1;
        char colon = 0;
        ASSERT_EQ(std::sscanf(s.c_str(), "C:%d%c", &value, &colon), 2) << all;
        EXPECT_EQ(colon, ':');
        // Equal neighbours were merged while watching, so a value that is not greater than the
        // last means that the progress went backwards.
        EXPECT_GT(value, last) << all;
        EXPECT_LE(value, 70) << all;
        // A piece of 256 KiB out of 1280 gives 256 * 70 / 1280 = 14 points. Whole pieces lead to
        // 0, 14, 28, 42, 56 and 70.
        EXPECT_EQ(value % 14, 0) << all;
        last = value;
    }
    EXPECT_EQ(seen.back(), "C:70:      ");
    // The path arrives as one argument, and the redirection seen in the log text is not part of
    // the arguments.
    EXPECT_EQ(App().ReadFile("/tmp/xz.args"), "-cd\n/volume1/upd@te/hda1.tgz\n");
    EXPECT_EQ(App().ReadFile("/volume1/VexoUpgrade.tar"), std::string(5 * 262144, '\0'));
}

TEST_F(SlowDecompression, ProgressStaysWithinSeventyWhateverTheExtractSize) {
    struct Case {
        const char* name;
        int64_t extract;
        bool onlyZero;  // every value before the end is 0
    };
    // With an extract size of 1 KiB the first piece is already 256 times the expected total, so
    // the value has to be capped at 70. For INT64_MAX the share rounds down to 0, and a negative
    // size must not lead to a negative value.
    const Case cases[] = {
        {"smaller than the archive", 1, false},
        {"largest", INT64_MAX, true},
        {"lowest", INT64_MIN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> seen = StageWatchingProgress(c.extract);
        std::string all;
        for (const auto& s : seen) all += "[" + s + "]";
        ASSERT_FALSE(seen.empty()) << all;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            int value = -1;
            ASSERT_EQ(std::sscanf(seen[i].c_str(), "C:%d:", &value), 1) << all;
            EXPECT_GE(value, 0) << all;
            EXPECT_LE(value, 70) << all;
            // The last entry is left out because it is the closing 70, which is written whatever
            // the extract size was.
            if (c.onlyZero && i + 1 < seen.size()) {
                EXPECT_EQ(value, 0) << all;
            }
        }
        EXPECT_EQ(seen.back(), "C:70:      ");
    }
}

}  // namespace
