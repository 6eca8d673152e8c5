// The dispatcher of a run's trap and the fault injector of its write side.
//
// A write-side notification names the caller and the call's arguments: paths are read from the
// caller's memory and resolved against its working directory or the directory descriptor
// (/proc/<pid>/cwd, /proc/<pid>/fd/<n>), descriptors are looked up in /proc/<pid>/fd. The
// notification is checked to be still valid after those reads, so that a record never names a
// process that has gone (or another one that took its PID).
#include "testbed/trap.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <utility>

#include "testbed/sas.h"
#include "blockrec_daemon.h"
#include "serving.h"
#include "trap_calls.h"

namespace testbed {
namespace {

namespace fs = std::filesystem;
using trapcalls::Args;

using detail::InsideLink;
using detail::ProcPath;

[[nodiscard]] std::optional<std::string> ReadString(pid_t pid, uint64_t addr) {
    return detail::CallerMemory(pid).ReadString(addr);
}

// PATH (of the caller's memory at ADDR) resolved against DIRFD (AT_FDCWD: the working directory)
// as the caller sees it; "" when it cannot be read.
[[nodiscard]] std::string Resolve(pid_t pid, int dirfd, uint64_t addr) {
    std::optional<std::string> path = ReadString(pid, addr);
    if (!path) return {};
    if (path->starts_with("/")) return fs::path(*path).lexically_normal().string();
    std::optional<std::string> base =
        dirfd == AT_FDCWD ? InsideLink(pid, "cwd") : InsideLink(pid, "fd/" + std::to_string(dirfd));
    if (!base) return *path;
    if (path->empty()) return *base;  // AT_EMPTY_PATH: the descriptor itself
    std::string p = (fs::path(*base) / *path).lexically_normal().string();
    if (p.size() > 1 && p.ends_with('/')) p.pop_back();
    return p;
}

[[nodiscard]] bool FileSystemObject(mode_t mode) {
    return S_ISREG(mode) || S_ISDIR(mode) || S_ISBLK(mode);
}

// Whether a call on the caller's descriptor FD counts; *path gets what it is open on.
[[nodiscard]] bool FdCounts(pid_t pid, int fd, std::string* path) {
    std::optional<std::string> link = InsideLink(pid, "fd/" + std::to_string(fd));
    if (!link) return false;  // no such descriptor: the call fails by itself
    *path = *link;
    struct stat st {};
    if (::stat(ProcPath(pid, "fd/" + std::to_string(fd)).c_str(), &st) != 0 ||
        !FileSystemObject(st.st_mode))
        return false;
    if (link->ends_with(" (deleted)")) return true;
    // A file outside the appliance (the run's captured output) is not found under its root.
    struct stat inside {};
    const std::string view = ProcPath(pid, "root") + *link;
    return ::stat(view.c_str(), &inside) == 0 && inside.st_dev == st.st_dev &&
           inside.st_ino == st.st_ino;
}

// Whether an open of PATH (as the caller sees it) counts: a new file, or an existing regular file,
// directory or block device.
[[nodiscard]] bool OpenCounts(pid_t pid, const std::string& path) {
    if (path.empty()) return true;
    struct stat st {};
    if (::stat((ProcPath(pid, "root") + path).c_str(), &st) != 0) return true;
    return FileSystemObject(st.st_mode);
}

[[nodiscard]] std::string Comm(pid_t pid) {
    std::ifstream in(ProcPath(pid, "comm"));
    std::string name;
    std::getline(in, name);
    return name;
}

// The parent of a process, -1 when it has gone.
[[nodiscard]] pid_t Parent(pid_t pid) {
    std::ifstream in(ProcPath(pid, "stat"));
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    char state = 0;
    long ppid = -1;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return -1;
    return static_cast<pid_t>(ppid);
}

// The program of the run that PID belongs to: its topmost ancestor below the testbed's helper,
// which is a child of this process. -1 when there is none (an orphan adopted by the appliance's
// init).
[[nodiscard]] pid_t RunProgram(pid_t pid) {
    const pid_t self = ::getpid();
    for (int depth = 0; depth < 256 && pid > 0; ++depth) {
        const pid_t parent = Parent(pid);
        if (parent <= 0) return -1;
        if (Parent(parent) == self) return pid;
        pid = parent;
    }
    return -1;
}

[[nodiscard]] std::string ErrName(int err) {
    const char* name = ::strerrorname_np(err);
    return name ? name : std::to_string(err);
}

void AppendField(std::string& out, std::string_view field) {
    for (char c : field) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
}

// The BIOS driver's answer to its expansion-unit request: ANSWER written to the caller's
// argument, when the descriptor is open on its node.
[[nodiscard]] long AnswerBios(const seccomp_notif& n, int listener, uint32_t answer) {
    const auto pid = static_cast<pid_t>(n.pid);
    const std::optional<std::string> node =
        InsideLink(pid, "fd/" + std::to_string(static_cast<int>(n.data.args[0])));
    if (!detail::NotificationValid(listener, n.id)) return -ENOENT;
    if (node != kBiosNode) return -ENOTTY;
    if (!detail::CallerMemory(pid).Write(n.data.args[2], &answer, sizeof answer)) return -EFAULT;
    return 0;
}

}  // namespace

void AddBiosNode(Appliance& app) {
    const std::string host = app.HostPath(kBiosNode);
    ::unlink(host.c_str());
    if (::mknod(host.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        throw std::runtime_error(std::string("testbed: mknod ") + kBiosNode + ": " +
                                 std::strerror(errno));
}

// ---- FaultInjector ------------------------------------------------------------------------------

void FaultInjector::FailMatching(std::string call, std::string pathSuffix, int occurrence,
                                 int err) {
    std::lock_guard lock(mu_);
    mode_ = err == 0 ? Mode::kKill : Mode::kFail;
    at_ = occurrence;
    err_ = err;
    fired_ = false;
    matching_ = true;
    matchCall_ = std::move(call);
    matchSuffix_ = std::move(pathSuffix);
    matched_ = 0;
}

void FaultInjector::FailCall(int n, int err) {
    std::lock_guard lock(mu_);
    matching_ = false;
    mode_ = Mode::kFail;
    at_ = n;
    err_ = err;
    fired_ = false;
}

void FaultInjector::KillAtCall(int n) {
    std::lock_guard lock(mu_);
    matching_ = false;
    mode_ = Mode::kKill;
    at_ = n;
    fired_ = false;
}

void FaultInjector::Watch(std::function<void(const WriteCall&)> watch) {
    std::lock_guard lock(mu_);
    watch_ = std::move(watch);
}

void FaultInjector::IgnorePrefix(std::string prefix) {
    std::lock_guard lock(mu_);
    ignored_.push_back(std::move(prefix));
}

std::vector<WriteCall> FaultInjector::Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

int FaultInjector::Count() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(calls_.size());
}

int FaultInjector::Uncounted() const {
    std::lock_guard lock(mu_);
    return uncounted_;
}

bool FaultInjector::Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
}

std::string FaultInjector::Tsv() const {
    std::string out = "index\tpid\tprogram\tcall\tpath\tpath2\taction\tns\n";
    for (const WriteCall& c : Calls()) {
        out += std::to_string(c.index) + '\t' + std::to_string(c.pid) + '\t';
        for (const std::string* f : {&c.program, &c.call, &c.path, &c.path2}) {
            AppendField(out, *f);
            out += '\t';
        }
        AppendField(out, c.action);
        out += '\t' + std::to_string(c.ns) + '\n';
    }
    return out;
}

bool FaultInjector::WriteTsv(const std::string& hostPath) const {
    const std::string text = Tsv();
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

void FaultInjector::Reset() {
    std::lock_guard lock(mu_);
    mode_ = Mode::kCount;
    at_ = 0;
    err_ = 0;
    fired_ = false;
    matching_ = false;
    matched_ = 0;
    killedGroups_.clear();
    uncounted_ = 0;
    calls_.clear();
}

FaultInjector::Verdict FaultInjector::Decide(const seccomp_notif& n, int listener) {
    const trapcalls::Call* call = trapcalls::WriteSide(n.data.nr);
    if (call == nullptr) return {};
    const auto pid = static_cast<pid_t>(n.pid);
    const auto& a = n.data.args;
    auto fdArg = [&a](int i) { return static_cast<int>(a[i]); };

    WriteCall rec;
    rec.ns = MonotonicNs();
    rec.pid = pid;
    rec.call = call->name;
    bool counts = true;
    switch (call->args) {
        case Args::kFd0:
            counts = FdCounts(pid, fdArg(0), &rec.path);
            break;
        case Args::kFd2:
            counts = FdCounts(pid, fdArg(2), &rec.path);
            break;
        case Args::kPath0:
            rec.path = Resolve(pid, AT_FDCWD, a[0]);
            break;
        case Args::kAtPath1:
            rec.path = Resolve(pid, fdArg(0), a[1]);
            break;
        case Args::kPath0Path1:
            rec.path = Resolve(pid, AT_FDCWD, a[0]);
            rec.path2 = Resolve(pid, AT_FDCWD, a[1]);
            break;
        case Args::kAt01At23:
            rec.path = Resolve(pid, fdArg(0), a[1]);
            rec.path2 = Resolve(pid, fdArg(2), a[3]);
            break;
        case Args::kSymlink:
            rec.path2 = ReadString(pid, a[0]).value_or("");
            rec.path = Resolve(pid, AT_FDCWD, a[1]);
            break;
        case Args::kSymlinkAt:
            rec.path2 = ReadString(pid, a[0]).value_or("");
            rec.path = Resolve(pid, fdArg(1), a[2]);
            break;
        case Args::kMount:
            rec.path2 = ReadString(pid, a[0]).value_or("");
            rec.path = Resolve(pid, AT_FDCWD, a[1]);
            break;
    }
    if (call->flagsArg >= 0) counts = OpenCounts(pid, rec.path);
    rec.program = Comm(pid);
    // The caller may have gone meanwhile (and its PID be someone else's): then nothing it named
    // is worth a record, and the answer goes nowhere.
    if (!detail::NotificationValid(listener, n.id)) return {};

    std::unique_lock lock(mu_);
    if (!killedGroups_.empty()) {
        // A member of a killed group still waiting here never runs its call.
        const pid_t group = ::getpgid(pid);
        if (group < 0 || std::ranges::find(killedGroups_, group) != killedGroups_.end())
            return {Verdict::kKilled, 0};
    }
    for (const std::string& prefix : ignored_) {
        const bool under =
            rec.path.starts_with(prefix) || (!rec.path2.empty() && rec.path2.starts_with(prefix));
        const bool above = rec.call.starts_with("mkdir") && !rec.path.empty() &&
                           prefix.starts_with(rec.path + "/");
        if (under || above) counts = false;
    }
    if (!counts) {
        ++uncounted_;
        return {};
    }
    rec.index = static_cast<int>(calls_.size()) + 1;
    Verdict v;
    rec.action = "continue";
    bool hit = rec.index == at_;
    if (matching_) {
        const bool named =
            rec.call == matchCall_ && (rec.path.ends_with(matchSuffix_) ||
                                       (!rec.path2.empty() && rec.path2.ends_with(matchSuffix_)));
        hit = named && !fired_ && ++matched_ == at_;
    }
    if (hit && mode_ == Mode::kFail) {
        v = {Verdict::kFail, err_};
        rec.action = "fail " + ErrName(err_);
        fired_ = true;
    } else if (hit && mode_ == Mode::kKill) {
        // The group the run's program leads, and the caller's own when it made one (a process
        // started in a session of its own).
        for (const pid_t member : {RunProgram(pid), pid}) {
            const pid_t group = member > 0 ? ::getpgid(member) : -1;
            if (group > 0 && std::ranges::find(killedGroups_, group) == killedGroups_.end()) {
                ::kill(-group, SIGKILL);
                killedGroups_.push_back(group);
            }
        }
        ::kill(pid, SIGKILL);
        v = {Verdict::kKilled, 0};
        rec.action = "kill";
        fired_ = true;
    }
    calls_.push_back(rec);
    if (watch_ && v.kind == Verdict::kContinue) {
        const std::function<void(const WriteCall&)> watch = watch_;
        lock.unlock();
        watch(rec);
    }
    return v;
}

// ---- Trap ---------------------------------------------------------------------------------------

struct Trap::State {
    Config config;
    mutable std::mutex mu;
    Counts answered;
    // Last: its threads end before what they answer with goes.
    detail::Server server{[this](const seccomp_notif& n, int listener, seccomp_notif_resp& resp) {
        return Answer(n, listener, resp);
    }};

    explicit State(Config c) : config(c) {}

    // Fills the answer to one notification; false when none is to be sent.
    bool Answer(const seccomp_notif& n, int listener, seccomp_notif_resp& resp);
};

bool Trap::State::Answer(const seccomp_notif& n, int listener, seccomp_notif_resp& resp) {
    auto answer = [&resp](long val) { detail::SetResult(resp, val); };
    const long nr = n.data.nr;
    if (n.data.arch == AUDIT_ARCH_X86_64) {
        const auto request = static_cast<uint32_t>(n.data.args[1]);
        if (nr == SYS_ioctl && request == kBiosEUnitRequest && config.biosEUnit) {
            answer(AnswerBios(n, listener, *config.biosEUnit));
            std::lock_guard lock(mu);
            ++answered.bios;
            return true;
        }
        if (nr == SYS_ioctl && request == SG_IO && config.emulator != nullptr) {
            answer(config.emulator->Answer(n, listener));
            std::lock_guard lock(mu);
            ++answered.sgIo;
            return true;
        }
        if (trapcalls::IsSleep(nr) && config.answerSleeps) {
            if (nr == SYS_semtimedop && n.data.args[3] == 0) {
                resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                return true;
            }
            answer(nr == SYS_semtimedop ? -EAGAIN : 0);
            std::lock_guard lock(mu);
            ++answered.sleeps;
            return true;
        }
        if (trapcalls::WriteSide(nr) != nullptr && config.faults != nullptr) {
            const FaultInjector::Verdict v = config.faults->Decide(n, listener);
            {
                std::lock_guard lock(mu);
                ++answered.writes;
            }
            if (v.kind == FaultInjector::Verdict::kKilled) return false;
            if (v.kind == FaultInjector::Verdict::kFail) {
                answer(-v.err);
                return true;
            }
        }
    }
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    return true;
}

Trap::Trap(Config config) : config_(config), st_(std::make_unique<State>(config)) {}

Trap::~Trap() = default;

TrapSet Trap::Set() const {
    TrapSet s;
    s.sgIo = config_.emulator != nullptr;
    s.sleeps = config_.answerSleeps;
    s.writes = config_.faults != nullptr;
    s.bios = config_.biosEUnit.has_value();
    return s;
}

std::function<void(int)> Trap::Listener() {
    return st_->server.Listener();
}

void Trap::Apply(RunOptions& ro) {
    ro.trap = Set();
    ro.seccompListener = Listener();
}

Trap::Counts Trap::Answered() const {
    std::lock_guard lock(st_->mu);
    return st_->answered;
}

}  // namespace testbed
