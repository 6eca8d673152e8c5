// Payload staging: the root file system archive decompressed or moved onto the data volume with
// the checksum file that describes it, then the packages, index database, disk image pack and SAS
// tool folder. Every program runs from its path with an argument vector, so the volume path and
// the update directory are always single arguments, whatever characters they hold.
#define VLOG_SOURCE "updater"

#include "updater/run/staging.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/proc.h"
#include "core/vlog.h"
#include "hardware/cksum.h"
#include "updater/run/progress.h"
#include "updater/run/run_settings.h"

namespace {

constexpr const char* kXz = "/usr/bin/xz";
constexpr const char* kMv = "/bin/mv";
constexpr const char* kRm = "/bin/rm";

// Room kept free on the volume beyond the extracted sizes, in KiB.
constexpr int64_t kReserveKiB = 10240;
// Share of stage "C" that the decompression covers; the moves take the rest.
constexpr int kDecompressShare = 70;
// Longest directory or file name part of the archive path that the checksum writer keeps.
constexpr std::size_t kNamePartMax = 255;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

  private:
    int fd_;
};

// A stream of VLIBCPopen, closed with VLIBCPclose.
class PipeStream {
  public:
    explicit PipeStream(std::FILE* stream) : stream_(stream) {}
    PipeStream(const PipeStream&) = delete;
    PipeStream& operator=(const PipeStream&) = delete;
    ~PipeStream() {
        if (stream_ != nullptr) (void)VLIBCPclose(stream_);
    }
    [[nodiscard]] std::FILE* get() const { return stream_; }

  private:
    std::FILE* stream_;
};


[[nodiscard]] std::string PathIn(std::string_view dir, std::string_view name) {
    std::string path(dir);
    path += '/';
    path += name;
    return path;
}

[[nodiscard]] bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// "/bin/mv -f SRC DST" with an argument vector: true when it exited with 0.
[[nodiscard]] bool MoveForced(const std::string& src, const std::string& dst) {
    const int ret = VLIBCExecl(kMv, VLIBC_FORK_TOOL, "-f", src.c_str(), dst.c_str(), nullptr);
    if (ret == 0) return true;
    UPDTExecuteFailureLog((std::string(kMv) + " -f " + src + " " + dst).c_str(), ret);
    return false;
}

// "/bin/rm -rf PATH" when the path is present; a failure is logged.
void RemoveTree(const std::string& path) {
    if (!Exists(path)) return;
    if (VLIBCExecl(kRm, VLIBC_FORK_TOOL, "-rf", path.c_str(), nullptr) != 0)
        VLOG_ERR("remove %s fail [%m]", path.c_str());
}

void UnlinkFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        VLOG_ERR("unlink %s fail [%m]", path.c_str());
}

// Sum of the release's four extract sizes in KiB. A sum beyond the 64-bit range (only a broken
// VERSION gives one) saturates at the end it ran past, so it stays "too large" or "not positive".
[[nodiscard]] int64_t TotalExtractKiB(const UPDT_PATCH_INFO& patch) {
    int64_t total = 0;
    for (const int64_t size : {patch.extractsize, patch.packageextractsize,
                               patch.indexdbextractsize, patch.vexohdpackimgextractsize}) {
        if (__builtin_add_overflow(total, size, &total)) return size > 0 ? INT64_MAX : INT64_MIN;
    }
    return total;
}

// Decompression is chosen with the always flag, or when the extracted sizes plus the reserve fit
// into the volume's free space.
[[nodiscard]] bool ShouldDecompress(const UPDT_PATCH_INFO& patch, bool isAlways,
                                    const char* szVolume) {
    if (isAlways) return true;
    const int64_t total = TotalExtractKiB(patch);
    if (total <= 0) {
        VLOG_ERR("Bad parameters %lld", static_cast<long long>(total));
        return false;
    }
    struct statfs fs {};
    if (::statfs(szVolume, &fs) != 0) {
        VLOG_ERR("Failed to statfs %s [%m]", szVolume);
        return false;
    }
    unsigned long long freeBytes = 0;
    if (__builtin_mul_overflow(static_cast<unsigned long long>(fs.f_bsize),
                               static_cast<unsigned long long>(fs.f_bavail), &freeBytes))
        freeBytes = ULLONG_MAX;
    const unsigned long long freeKiB = freeBytes / 1024;
    // A positive total plus the reserve always fits the unsigned range. A saturated total is no
    // real size: no volume has room for it.
    const unsigned long long requireKiB = static_cast<unsigned long long>(total) + kReserveKiB;
    if (total != INT64_MAX && requireKiB <= freeKiB) return true;
    VLOG_ERR("Require %llu KB > free space %llu KB", requireKiB, freeKiB);
    return false;
}

// Progress of the decompression: 70 % of the share of the extracted size written so far, kept
// within 0..70 when the archive turns out larger than the release said.
[[nodiscard]] int DecompressProgress(int64_t cbWritten, int64_t extractKiB) {
    if (extractKiB <= 0 || cbWritten <= 0) return 0;
    int64_t scaled = 0;
    if (__builtin_mul_overflow(cbWritten / 1024, int64_t{100}, &scaled)) return kDecompressShare;
    const int64_t percent = std::min<int64_t>(scaled / extractKiB, 100);
    return static_cast<int>(kDecompressShare / 100.0 * static_cast<double>(percent));
}

// The decompression child: the target on its standard output, then xz over the archive. The exit
// statuses of a failed redirection (2) and of a program that cannot run (127) are the shell's.
[[noreturn]] void DecompressChild(char* const argv[], const char* szTarget) {
    const int fd = ::open(szTarget, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(2);
    if (fd != STDOUT_FILENO) ::close(fd);
    ::execv(kXz, argv);
    ::_exit(127);
}

// Waits up to one second for the child's end; returns early when it ends.
void WaitTick(int pidfd) {
    if (pidfd < 0) {
        ::sleep(1);
        return;
    }
    struct pollfd p = {.fd = pidfd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) ::sleep(1);
}

// Decompresses the archive into the target in a child process while the progress record follows
// the target's size once a second. 0 or -1.
[[nodiscard]] int Decompress(const UPDT_PATCH_INFO& patch, const std::string& archive,
                             const std::string& target) {
    VLOG_ERR("Decompress %s to %s", UPDT_PATCH_ARCHIVE, UPDT_STAGED_TAR);
    const std::string command = std::string(kXz) + " -cd " + archive + " > " + target;
    std::string argArchive = archive;
    char argXz[] = "/usr/bin/xz";
    char argCd[] = "-cd";
    char* const argv[] = {argXz, argCd, argArchive.data(), nullptr};

    const vexo::proc::ChildrenWaitable waitable;
    const pid_t pid = VLIBCProcForkCloseIo();
    if (pid < 0) {
        VLOG_ERR("VLIBCProcFork fail" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return -1;
    }
    if (pid == 0) DecompressChild(argv, target.c_str());

    // The descriptor becomes readable when the child ends, which ends the wait of that second.
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    int64_t cbWritten = 0;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            VLOG_ERR("failed to wait for pid %d [%m]", static_cast<int>(pid));
            status = -1;
            break;
        }
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0) {
            cbWritten = st.st_size;
        } else if (errno != ENOENT) {
            VLOG_ERR("failed to stat %s, err=%m", target.c_str());
        }
        UPDTProgressSet(UPDT_STAGE_COPY, DecompressProgress(cbWritten, patch.extractsize));
        WaitTick(pidfd.get());
    }
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;

    int ret = -1;
    if (status != -1) {
        if (WIFEXITED(status)) ret = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) ret = 128 + WTERMSIG(status);
    }
    UPDTExecuteFailureLog(command.c_str(), ret);
    VLOG_ERR("UPDTExecute(%s) fail.", command.c_str());
    return -1;
}

// Moves the archive unchanged into the volume. 0 or -1.
[[nodiscard]] int MoveArchive(const std::string& archive, const std::string& target) {
    VLOG_ERR("Move %s to %s", UPDT_PATCH_ARCHIVE, UPDT_STAGED_TGZ);
    if (MoveForced(archive, target)) return 0;
    VLOG_ERR("UPDTExecute(%s) fail.", (std::string(kMv) + " -f " + archive + " " + target).c_str());
    return -1;
}

// The tool's line for the file: the last line of "/usr/bin/cksum -o 3 NAME", without its newline.
[[nodiscard]] bool ToolLine(const char* szName, std::string& line) {
    PipeStream tool(VLIBCPopen(VEXO_CKSUM_TOOL, "r", "-o", "3", szName, nullptr));
    if (tool.get() == nullptr) {
        VLOG_ERR("cksum popen failed!");
        return false;
    }
    char* raw = nullptr;
    std::size_t cbRaw = 0;
    ssize_t cch = 0;
    while ((cch = ::getline(&raw, &cbRaw, tool.get())) >= 0) line.assign(raw, cch);
    const std::unique_ptr<char, FreeDeleter> buffer(raw);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return true;
}

// Writes "checksum.vexo" next to the archive in the working directory of the archive.
[[nodiscard]] bool WriteChecksumLine(const char* szName, const std::string& dir) {
    if (!VLIBCFileIsRegular(szName)) {
        VLOG_ERR("%s not exists!", szName);
        return false;
    }
    std::string toolLine;
    if (!ToolLine(szName, toolLine)) return false;
    long offset = -1, sum = 0, size = 0;
    if (toolLine.empty() || VEXOCksumSample(szName, &offset, &sum, &size) != VEXO_CKSUM_OK) {
        VLOG_ERR("Failed to calculate checksum of %s", szName);
        return false;
    }

    char line[1024];
    const int cchLine =
        std::snprintf(line, sizeof line, "%s %ld %ld\n", toolLine.c_str(), offset + size, sum);
    if (cchLine < 0 || static_cast<std::size_t>(cchLine) >= sizeof line) {
        VLOG_ERR("Failed to calculate checksum of %s", szName);
        return false;
    }
    const std::string path = PathIn(dir, VEXO_CKSUM_FILE).substr(0, kNamePartMax);
    std::FILE* out = std::fopen(path.c_str(), "we");
    if (out == nullptr) {
        VLOG_ERR("Failed to open file %s", path.c_str());
        VLOG_ERR("Failed to write checksum file");
        return false;
    }
    bool ok = true;
    if (std::fwrite(line, 1, cchLine, out) != static_cast<std::size_t>(cchLine)) {
        VLOG_ERR("writing unequal bytes to file");
        ok = false;
    } else if (std::fflush(out) != 0) {
        VLOG_ERR("Failed to flush file: %m");
        ok = false;
    } else if (::fsync(::fileno(out)) != 0) {
        VLOG_ERR("Failed to sync file: %m");
        ok = false;
    }
    if (std::fclose(out) != 0 && ok) {
        VLOG_ERR("Failed to close file: %m");
        ok = false;
    }
    if (!ok) VLOG_ERR("Failed to write checksum file");
    return ok;
}

// The checksum file of the staged archive, in the archive's directory. true on success.
[[nodiscard]] bool WriteArchiveChecksum(const std::string& archive) {
    const std::unique_ptr<char, FreeDeleter> cwd(::getcwd(nullptr, 0));
    if (!cwd) {
        VLOG_ERR("Failed to getcwd [%m]");
        return false;
    }
    const std::size_t slash = archive.rfind('/');
    const std::string dir =
        (slash == std::string::npos ? std::string(".") : archive.substr(0, slash))
            .substr(0, kNamePartMax);
    const std::string name =
        (slash == std::string::npos ? archive : archive.substr(slash + 1)).substr(0, kNamePartMax);
    if (::chdir(dir.c_str()) != 0) {
        VLOG_ERR("Failed to chdir [%m]");
        return false;
    }
    bool ok = WriteChecksumLine(name.c_str(), dir);
    if (::chdir(cwd.get()) != 0) {
        VLOG_ERR("Failed to chdir back to %s [%m]", cwd.get());
        ok = false;
    } else if (ok) {
        VLOG_ERR("checksum of %s is written", name.c_str());
    }
    if (!ok) VLOG_ERR("Failed to write checksum of %s under %s", name.c_str(), dir.c_str());
    return ok;
}

// One of the later moves: only when the source exists; a failure is only logged.
void MoveOptional(const std::string& updDir, const std::string& volume, const char* szSource,
                  const char* szStaged) {
    const std::string src = PathIn(updDir, szSource);
    if (!Exists(src)) return;
    if (!MoveForced(src, PathIn(volume, szStaged)))
        VLOG_ERR("mv %s to %s/%s fail.", szSource, volume.c_str(), szStaged);
}

[[nodiscard]] bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The moved archive is the release's only copy of the root file system archive while the update
// directory has none: it goes back there under its own name, so that the update can be run again.
// A stale archive beside an update directory that still has its own is deleted. When the way back
// fails the archive stays where it is rather than being lost.
void ReturnOrRemoveMovedArchive(const std::string& updDir, const std::string& staged) {
    if (!Exists(staged)) return;
    const std::string source = PathIn(updDir, UPDT_PATCH_ARCHIVE);
    if (updDir.empty() || Exists(source) || !IsDirectory(updDir)) {
        UnlinkFile(staged);
        return;
    }
    VLOG_ERR("Move %s back to %s", UPDT_STAGED_TGZ, source.c_str());
    if (!MoveForced(staged, source))
        VLOG_ERR("keep %s, the only copy of %s", staged.c_str(), UPDT_PATCH_ARCHIVE);
}

}  // namespace

int UPDTPayloadStage(const UPDT_PATCH_INFO* pPatch, int isAlwaysDecompress) {
    if (pPatch == nullptr) {
        VLOG_ERR("Bad parameters");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::string updDir = g_updtRun.szUpdateDir;
    const std::string volume = g_updtRun.szVolumePath;
    const std::string source = PathIn(updDir, UPDT_PATCH_ARCHIVE);

    if (Exists(source)) {
        std::string staged;
        int ret = 0;
        if (ShouldDecompress(*pPatch, isAlwaysDecompress != 0, volume.c_str())) {
            staged = PathIn(volume, UPDT_STAGED_TAR);
            ret = Decompress(*pPatch, source, staged);
        } else {
            staged = PathIn(volume, UPDT_STAGED_TGZ);
            ret = MoveArchive(source, staged);
        }
        if (ret != 0 || !WriteArchiveChecksum(staged)) {
            UPDTStagedFilesRemove();
            return -1;
        }
    }

    UPDTProgressSet(UPDT_STAGE_COPY, kDecompressShare);

    MoveOptional(updDir, volume, UPDT_PATCH_PACKAGES, UPDT_STAGED_PACKAGES);
    MoveOptional(updDir, volume, UPDT_PATCH_INDEXDB, UPDT_STAGED_INDEXDB);
    MoveOptional(updDir, volume, UPDT_PATCH_HDPACK, UPDT_STAGED_HDPACK);

    const std::string sasTool = PathIn(updDir, UPDT_PATCH_SAS_TOOL);
    if (Exists(sasTool)) {
        const std::string stagedTool = PathIn(volume, UPDT_STAGED_SAS_TOOL);
        RemoveTree(stagedTool);
        if (!MoveForced(sasTool, stagedTool))
            VLOG_ERR("%s fail.", (std::string(kMv) + " -f " + sasTool + " " + stagedTool).c_str());
    }
    return 0;
}

void UPDTStagedFilesRemove() {
    const std::string volume = g_updtRun.szVolumePath;
    UnlinkFile(PathIn(volume, UPDT_STAGED_TAR));
    ReturnOrRemoveMovedArchive(g_updtRun.szUpdateDir, PathIn(volume, UPDT_STAGED_TGZ));
    RemoveTree(PathIn(volume, UPDT_STAGED_PACKAGES));
    UnlinkFile(PathIn(volume, UPDT_STAGED_INDEXDB));
    UnlinkFile(PathIn(volume, UPDT_STAGED_HDPACK));
    RemoveTree(PathIn(volume, UPDT_STAGED_SAS_TOOL));
}
