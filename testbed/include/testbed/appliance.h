// The appliance testbed: a throwaway appliance root in private mount, IPC and PID namespaces, in
// which a test runs the real updater binary or a test body.
//
// Inside the root: a tmpfs "/" with the host's /usr (and /bin, /lib, /lib64, /sbin) read-only;
// fresh tmpfs /tmp, /run, /var, /etc, /etc.defaults and /sys; a size-limited tmpfs /volume1; /dev
// with null, zero, urandom and the block devices /dev/vexoboot1 and /dev/vexoboot2 on loop devices
// over ext2 image files; /proc of the new PID namespace with a tmpfs /proc/sys/kernel holding the
// appliance's kernel files; a catcher bound at /dev/log that keeps every system-log line.
//
// The host sees none of it: the tmpfs and mounts die with the namespace, the loop devices clear
// themselves when the last user goes, and image files live in the test's scratch directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testbed {

class Trap;  // testbed/trap.h
namespace blockrec {
class Daemon;  // serves a recorded device's image (blockrec.cpp)
}

// A scratch directory for one test under the build tree ($UPDATER_TEST_WORKDIR), created empty.
[[nodiscard]] std::string ScratchDir(std::string_view tag = "");

// Whole-file helpers usable on either side: on the host, or inside the appliance in a body.
// The content of PATH ("" when it cannot be read).
[[nodiscard]] std::string ReadWholeFile(const std::string& path);
// Replaces PATH with CONTENT: true when all of it was written.
[[nodiscard]] bool WriteWholeFile(const std::string& path, std::string_view content);
// For a body inside the appliance: /var shrunk to a small size and filled up, so that nothing more
// can be written there. 0, or 80 (not remounted), 81 (no file to fill it with), 82 (not full).
[[nodiscard]] int FillVar();

struct Options {
    std::string volumeSize = "64m";  // size of the /volume1 tmpfs
    // Further data volumes: mount point ("/volume2") and size of its tmpfs ("32m").
    std::vector<std::pair<std::string, std::string>> moreVolumes;
    std::uint64_t bootImageBytes = 16u << 20;  // size of each ext2 boot image
    int bootDevices = 2;                       // /dev/vexoboot1 .. /dev/vexobootN
    // File system made on each boot image, by device number from 1: "ext2" (the default for
    // devices not listed) or "none" (zeros only, so no file system can be mounted from it).
    std::map<int, std::string> bootFs;
    // Further block devices under /dev on loop devices, such as the system disk's partitions.
    struct Disk {
        std::string name;                 // node name under /dev, e.g. "sda1"
        std::uint64_t bytes = 32u << 20;  // image size
        std::string fs = "ext2";          // "ext2" or "none"
    };
    std::vector<Disk> disks;
    // Files of /proc/sys/kernel/ (name -> content); defaults describe an installed appliance.
    std::map<std::string, std::string> kernelFiles = {{"vexo_hw_version", "VX-TB1\n"},
                                                      {"vexo_install_flag", "0\n"},
                                                      {"vexo_serial", "TB0000001\n"}};
    // Stand-ins to install (names of files under testbed/standins/, see standins/README).
    std::vector<std::string> standins;
    bool initrd = true;  // create "/initrd" (installed system); false simulates a network install
    // Sleeps (nanosleep, clock_nanosleep) of every run without a trap of its own return at once,
    // answered by a trap of the appliance (testbed/trap.h): the program's fixed waits (the
    // pauses between verification passes, the settle wait after a flash) pass without waiting.
    bool answerSleeps = false;
    // The library folders under /usr hold no name-service modules (libnss_*), as on an appliance
    // whose C library is another build than the host's: a program that would load them fails.
    bool hideNssModules = false;
    // Block devices under /dev ("vexoboot1", "vexoboot2", a disk's name such as "sda1") whose
    // image is served through the block-level recorder (testbed/blockrec.h); none by default.
    std::vector<std::string> recordDevices;
};

struct LogLine {
    int priority = 0;  // LOG_ERR, LOG_INFO, ...
    std::string tag;   // syslog tag (program name)
    std::string text;  // message text after "tag: " (or "tag[pid]: ")
};

// What the seccomp trap of a run (RunOptions::seccompListener) turns into user notifications;
// every other call runs as usual. testbed/trap.h serves all three through one listener.
struct TrapSet {
    bool sgIo = true;     // ioctl(fd, SG_IO, ...)
    bool sleeps = false;  // nanosleep, clock_nanosleep, semtimedop
    // The write side of the file system: open/openat for writing or creating, creat, write,
    // pwrite64, writev, ftruncate, fsync, fdatasync, rename(at,at2), unlink(at), mkdir(at),
    // link(at), symlink(at), mount, umount2, copy_file_range, sendfile.
    bool writes = false;
    // ioctl(fd, kBiosEUnitRequest, ...): the BIOS driver's expansion-unit question (trap.h).
    bool bios = false;
};

struct RunOptions {
    std::string cwd = "/";
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::string stdinText;
    std::chrono::milliseconds timeout{60000};  // the run is killed after this
    // When set, the program (and everything it starts) runs under a seccomp filter that turns
    // every ioctl(fd, SG_IO, ...) (or what `trap` names) into a user notification; the filter's
    // listener descriptor is handed to this function in the test process once the run has
    // started (it takes ownership). See testbed/sas.h and testbed/trap.h.
    std::function<void(int)> seccompListener;
    // What that filter traps (only with seccompListener set); by default SG_IO alone.
    TrapSet trap;
};

struct RunResult {
    int status = -1;       // raw wait status
    std::string out, err;  // captured standard output and error
    bool timedOut = false;
    [[nodiscard]] bool exited() const;
    [[nodiscard]] int exitCode() const;  // exit status 0..255, -1 when killed by a signal
    [[nodiscard]] int signal() const;    // terminating signal, 0 when exited
};

// A program started inside the root that the test may stop at any point.
class Process {
  public:
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();  // kills and reaps a process still running
    // Host PID of the program, which leads a process group of its own (its ID is this PID).
    [[nodiscard]] pid_t pid() const { return pid_; }
    void Kill(int sig = 9);
    RunResult Wait();
    RunResult Wait(std::chrono::milliseconds timeout);  // killed when still running after it

  private:
    friend class Appliance;
    Process() = default;
    pid_t helper_ = -1;  // host process that entered the namespaces and waits for the program
    pid_t pid_ = -1;
    int statusFd_ = -1;
    std::string outPath_, errPath_;
    bool done_ = false;
    RunResult result_;
};

class Appliance {
  public:
    // Why the testbed cannot run here (no root, no namespaces), or nothing when it can.
    [[nodiscard]] static std::optional<std::string> Unsupported();

    explicit Appliance(Options opts = {});
    ~Appliance();
    Appliance(const Appliance&) = delete;
    Appliance& operator=(const Appliance&) = delete;

    // Host path through which the test reaches a path inside the root.
    [[nodiscard]] std::string HostPath(std::string_view inside) const;
    void WriteFile(std::string_view inside, std::string_view content, mode_t mode = 0644);
    [[nodiscard]] std::string ReadFile(std::string_view inside) const;
    [[nodiscard]] bool Exists(std::string_view inside) const;
    void MkdirP(std::string_view inside, mode_t mode = 0755);
    void Remove(std::string_view inside);  // file or whole tree
    // Copies the built updater ($UPDATER_BIN) to the path inside the root (mode 0755).
    void InstallUpdater(std::string_view inside);
    // Installs one stand-in (a file of testbed/standins/) at an absolute path inside the root.
    void InstallStandin(std::string_view name, std::string_view inside);

    // Runs a program inside the root and waits for it.
    RunResult Run(const std::vector<std::string>& argv, const RunOptions& ro = {});
    // Starts a program inside the root without waiting.
    [[nodiscard]] Process Start(const std::vector<std::string>& argv, const RunOptions& ro = {});
    // Runs a function of the test program in a child inside the root; its result is the exit
    // status. Output of the body (stdout/stderr) is captured like a program's.
    RunResult RunBody(const std::function<int()>& body, const RunOptions& ro = {});
    [[nodiscard]] Process StartBody(const std::function<int()>& body, const RunOptions& ro = {});

    // Every system-log line caught since the start (or the last ClearLogs), in order.
    [[nodiscard]] std::vector<LogLine> Logs();
    void ClearLogs();
    // True when some caught line has exactly this text (and priority, when one is given).
    [[nodiscard]] bool HasLog(std::string_view text, int priority = -1);

    // Stand-in control: the exit status a stand-in returns from now on (-1: behave normally), and
    // the argument vectors it was called with (argv[0] excluded).
    void SetStandinExit(std::string_view name, int status);
    void SetStandinOutput(std::string_view name, std::string_view stdoutText);
    [[nodiscard]] std::vector<std::vector<std::string>> StandinCalls(std::string_view name) const;

    [[nodiscard]] std::string BootImage(int n) const;  // host path of /dev/vexobootN's image
    [[nodiscard]] int LoopNumber(int n) const;         // loop device behind /dev/vexobootN
    [[nodiscard]] std::string DiskImage(std::string_view name) const;  // by /dev node name
    [[nodiscard]] int DiskLoop(std::string_view name) const;
    // The host folder of the recording of DEVICE (one of Options::recordDevices), which
    // blockrec::Recording::Open takes. It lives in the test's scratch folder and stays after the
    // appliance is gone.
    [[nodiscard]] std::string RecordingDir(std::string_view device) const;
    [[nodiscard]] pid_t InitPid() const { return init_; }
    [[nodiscard]] const std::string& WorkDir() const { return work_; }

  private:
    void StartNamespace();
    void Teardown();
    Process Launch(const std::function<void()>& childMain, const RunOptions& ro);
    void SyncLogs();

    Options opts_;
    std::string work_;
    struct Device {
        std::string name;   // node under /dev
        std::string image;  // host image file
        int loop = -1;      // loop device number
        int fd = -1;        // open loop device; it clears itself once this closes and it is unused
        std::string recording;                    // recorded devices: the recording's folder
        std::shared_ptr<blockrec::Daemon> daemon;  // recorded devices: the daemon serving the image
    };
    std::vector<Device> devices_;
    std::unique_ptr<Trap> sleepTrap_;  // with Options::answerSleeps
    pid_t holder_ = -1;                // host process that made the namespaces
    pid_t init_ = -1;                  // host PID of the namespace's PID 1
    int lifeFd_ = -1;                  // write end; the namespace ends when it closes
    int nsIpc_ = -1, nsPid_ = -1, nsMnt_ = -1;
    std::size_t logOffset_ = 0;
    unsigned syncSeq_ = 0;
    unsigned runSeq_ = 0;
};

}  // namespace testbed

// Skips the current test with the reason when the testbed cannot run on this machine.
#define TESTBED_REQUIRE()                                                           \
    do {                                                                            \
        if (auto why_ = ::testbed::Appliance::Unsupported()) GTEST_SKIP() << *why_; \
    } while (0)
