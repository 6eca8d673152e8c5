// The block-level recorder: a recorded device's requests reach the log in order, replaying them
// gives back the served image, an image cut at a flush is one the file system can recover from,
// the real update run completes on a recorded boot device, and the appliance's end leaves nothing
// mounted or attached.
#include "testbed/appliance.h"
#include "testbed/blockrec.h"
#include "testbed/sample_appliance.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testbed::blockrec::Op;
using testbed::blockrec::Recording;

namespace {

constexpr const char* kMount = "/tmp/rec";
constexpr const char* kTimes = "/tmp/fsync-times";  // when the body's fsync started and ended

std::uint64_t Now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// The content of the file the body writes: 200 KiB of numbered lines.
std::string FileContent() {
    std::string s;
    for (int i = 0; s.size() < (200u << 10); ++i)
        s += "line " + std::to_string(i) + " of the file\n";
    return s;
}

// Inside the appliance: mounts /dev/vexoboot2, writes /f, fsyncs it (noting when, in kTimes),
// then unmounts.
int WriteFsyncUnmount() {
    ::mkdir(kMount, 0755);
    if (::mount("/dev/vexoboot2", kMount, "ext2", 0, nullptr) != 0) return 10;
    const std::string content = FileContent();
    const int fd = ::open((std::string(kMount) + "/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 ||
        ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        return 11;
    const std::uint64_t before = Now();
    if (::fsync(fd) != 0) return 12;
    const std::uint64_t after = Now();
    ::close(fd);
    if (!testbed::WriteWholeFile(kTimes, std::to_string(before) + " " + std::to_string(after)))
        return 13;
    return ::umount(kMount) == 0 ? 0 : 14;
}

// Runs a host tool; its exit status (-1 when it did not exit), its output in OUT.
int Tool(const std::string& command, std::string* out = nullptr) {
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int st = ::pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<std::size_t> AllOps(const Recording& rec) {
    std::vector<std::size_t> all(rec.Ops().size());
    std::iota(all.begin(), all.end(), 0);
    return all;
}

std::size_t Count(const Recording& rec, Op::Kind kind) {
    return static_cast<std::size_t>(
        std::ranges::count_if(rec.Ops(), [kind](const Op& o) { return o.kind == kind; }));
}

// Whether the mount table of the caller's mount namespace shows the recorder's file system.
bool ShowsRecorder() {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);)
        if (line.find(" - fuse.blockrec ") != std::string::npos) return true;
    return false;
}

// Whether some process of the host sees the recorder's file system of the appliance whose work
// folder is WORK: its daemon, in a mount namespace of its own. Recorders of other tests that run
// meanwhile serve from their own work folders.
bool AnyProcessShowsRecorder(const std::string& work) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "mountinfo");
        for (std::string line; std::getline(in, line);)
            if (line.find(" - fuse.blockrec ") != std::string::npos &&
                line.find(" " + work + "/served-") != std::string::npos)
                return true;
    }
    return false;
}

bool LoopAttached(int n) {
    return ::access(("/sys/block/loop" + std::to_string(n) + "/loop/backing_file").c_str(), F_OK) ==
           0;
}

testbed::Options Recorded(std::vector<std::string> devices) {
    testbed::Options o;
    o.recordDevices = std::move(devices);
    return o;
}

// Whether every problem e2fsck -n reports (each one a line before its refused question, "Fix?
// no") is one that a file system mounted without a journal leaves when its writes stop at a flush
// without an unmount: bitmaps and summary counts behind the blocks and inodes in use, which a
// check mends without loss.
bool OnlyUncleanUnmountFindings(const std::string& report) {
    static const char* const kAllowed[] = {
        "Block bitmap differences:", "Inode bitmap differences:", "Free blocks count wrong",
        "Free inodes count wrong",   "Directories count wrong",   "Padding at end of"};
    std::istringstream in(report);
    std::string problem;
    for (std::string line; std::getline(in, line);) {
        if (line.ends_with("? no")) {
            if (std::ranges::none_of(kAllowed,
                                     [&](const char* a) { return problem.starts_with(a); }))
                return false;
        } else if (!line.empty()) {
            problem = line;
        }
    }
    return true;
}

TEST(Recorder, LogsAFileSystemRunThatReplaysToTheServedImage) {
    TESTBED_REQUIRE();
    const std::string out = testbed::ScratchDir("replays");
    std::optional<testbed::Appliance> box(std::in_place, Recorded({"vexoboot2"}));
    testbed::Appliance& app = *box;
    const int loop = app.LoopNumber(2);
    {
        EXPECT_EQ(testbed::ReadWholeFile("/sys/block/loop" + std::to_string(loop) + "/loop/dio"),
                  "1\n");
        EXPECT_FALSE(ShowsRecorder());
        EXPECT_TRUE(AnyProcessShowsRecorder(app.WorkDir()));
        const testbed::RunResult r =
            app.RunBody([] { return ShowsRecorder() ? 20 : WriteFsyncUnmount(); });
        ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
        std::istringstream times(app.ReadFile(kTimes));
        std::uint64_t before = 0, after = 0;
        times >> before >> after;
        const std::string dir = app.RecordingDir("vexoboot2");
    const std::string work = app.WorkDir();
        const Recording rec = Recording::Open(dir);
        EXPECT_GT(Count(rec, Op::Kind::kWrite), 0u);
        ASSERT_GE(Count(rec, Op::Kind::kFlush), 1u);
        EXPECT_EQ(rec.ImageBytes(), fs::file_size(app.BootImage(2)));
        EXPECT_TRUE(std::ranges::is_sorted(rec.Ops(), {}, &Op::ns));

        // Every op applied: the image the daemon served, byte for byte.
        const std::string whole = out + "/whole.img";
        rec.Materialize(whole, AllOps(rec));
        EXPECT_TRUE(testbed::ReadWholeFile(whole) == testbed::ReadWholeFile(app.BootImage(2)));

        // Cut at the flush of the file's fsync: what a power cut just after it leaves.
        const auto flush = std::ranges::find_if(rec.Ops(), [&](const Op& o) {
            return o.kind == Op::Kind::kFlush && o.ns >= before && o.ns <= after;
        });
        ASSERT_NE(flush, rec.Ops().end()) << "no flush during the fsync";
        std::vector<std::size_t> upTo(static_cast<std::size_t>(flush - rec.Ops().begin()) + 1);
        std::iota(upTo.begin(), upTo.end(), 0);
        const std::string cut = out + "/cut.img";
        rec.Materialize(cut, upTo);
        std::string report;
        const int fsck = Tool("/usr/sbin/e2fsck -fn " + cut, &report);
        EXPECT_TRUE(fsck == 0 || fsck == 4) << report;
        EXPECT_TRUE(OnlyUncleanUnmountFindings(report)) << report;
        std::string data;
        EXPECT_EQ(Tool("/usr/sbin/debugfs -R 'cat /f' " + cut + " 2>/dev/null", &data), 0);
        EXPECT_TRUE(data.find(FileContent()) != std::string::npos) << data.substr(0, 200);

        // Nothing applied: the starting image, its holes kept.
        const std::string start = out + "/none.img";
        rec.Materialize(start, {});
        struct stat st {};
        ASSERT_EQ(::stat(start.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), rec.ImageBytes());
        EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, rec.ImageBytes() / 2);
        std::string none;
        EXPECT_EQ(Tool("/usr/sbin/debugfs -R 'stat /f' " + start, &none), 0);
        EXPECT_NE(none.find("File not found"), std::string::npos) << none;

        const std::size_t kept[] = {1, 0};
        EXPECT_THROW(rec.Materialize(out + "/bad.img", kept), std::invalid_argument);
        const std::size_t beyond[] = {rec.Ops().size()};
        EXPECT_THROW(rec.Materialize(out + "/bad.img", beyond), std::out_of_range);
    }
    // Gone with the appliance: the loop device, the daemon and its mount; the recording stays.
    const std::string dir = app.RecordingDir("vexoboot2");
    const std::string work = app.WorkDir();
    const std::size_t ops = Recording::Open(dir).Ops().size();
    box.reset();
    EXPECT_FALSE(LoopAttached(loop));
    EXPECT_FALSE(AnyProcessShowsRecorder(work));
    EXPECT_EQ(Recording::Open(dir).Ops().size(), ops);
}

TEST(Recorder, MkfsZeroesRangesThatReplay) {
    TESTBED_REQUIRE();
    testbed::Appliance app(Recorded({"vexoboot1"}));
    const testbed::RunResult r = app.Run({"/usr/sbin/mkfs.ext2", "-q", "-F", "/dev/vexoboot1"});
    ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
    const Recording rec = Recording::Open(app.RecordingDir("vexoboot1"));
    EXPECT_GT(Count(rec, Op::Kind::kZero), 0u);
    EXPECT_GT(Count(rec, Op::Kind::kWrite), 0u);
    const std::string whole = testbed::ScratchDir("replays") + "/whole.img";
    rec.Materialize(whole, AllOps(rec));
    EXPECT_TRUE(testbed::ReadWholeFile(whole) == testbed::ReadWholeFile(app.BootImage(1)));
    std::string report;
    EXPECT_EQ(Tool("/usr/sbin/e2fsck -fn " + whole, &report), 0) << report;
}

TEST(Recorder, SampleUpdateCompletesOnARecordedBootDevice) {
    TESTBED_REQUIRE();
    testbed::Options o;
    o.volumeSize = "128m";
    o.disks.push_back({"sda1", 64u << 20, "ext2"});
    o.answerSleeps = true;
    o.recordDevices = {"vexoboot2"};
    testbed::Appliance app(o);
    testbed::SampleSizes sizes;
    sizes.rootfsPayload = 1u << 20;
    testbed::AssembleSampleAppliance(app, sizes);
    testbed::GenerateSampleRelease(app, sizes);
    const std::size_t before = Recording::Open(app.RecordingDir("vexoboot2")).Ops().size();
    testbed::RunOptions ro;
    ro.timeout = std::chrono::minutes(3);
    const testbed::RunResult r = app.Run({std::string(testbed::kSampleUpdateDir) + "/updater"}, ro);
    ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
    const Recording rec = Recording::Open(app.RecordingDir("vexoboot2"));
    EXPECT_GT(rec.Ops().size(), before);
    EXPECT_GT(Count(rec, Op::Kind::kFlush), 0u);
    const std::string whole = testbed::ScratchDir("replays") + "/whole.img";
    rec.Materialize(whole, AllOps(rec));
    EXPECT_TRUE(testbed::ReadWholeFile(whole) == testbed::ReadWholeFile(app.BootImage(2)));
}

// A recording folder made unusable in one way each: Open names the folder and what is wrong.
TEST(Recorder, OpenRefusesABrokenRecording) {
    TESTBED_REQUIRE();
    std::string good;
    {
        testbed::Appliance app(Recorded({"vexoboot2"}));
        ASSERT_EQ(app.RunBody(WriteFsyncUnmount).exitCode(), 0);
        good = app.RecordingDir("vexoboot2");
    }
    ASSERT_NO_THROW((void)Recording::Open(good));
    struct Case {
        std::string what;
        std::string dir;
    };
    std::vector<Case> cases = {{"no folder", good + "/missing"}, {"empty folder", ""}};
    const std::string empty = testbed::ScratchDir("empty-recording");
    cases[1].dir = empty;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(good)) files.push_back(e.path());
    for (const fs::path& file : files) {
        for (const bool remove : {true, false}) {
            const std::string copy = testbed::ScratchDir("broken-recording");
            fs::copy(good, copy);
            const fs::path target = fs::path(copy) / file.filename();
            if (remove)
                fs::remove(target);
            else
                fs::resize_file(target, fs::file_size(target) - 1);
            cases.push_back(
                {(remove ? "without " : "cut short: ") + file.filename().string(), copy});
        }
    }
    for (const Case& c : cases) {
        try {
            (void)Recording::Open(c.dir);
            ADD_FAILURE() << c.what << ": opened";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.dir), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

}  // namespace
