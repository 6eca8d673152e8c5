// rehearse: a release rehearsed, unchanged, on described appliances.
//
//   rehearse --release DIR --profile FILE [--out DIR]
//   rehearse --release DIR --profiles DIR [-j N] [--shard I/N] [--out DIR]
//   rehearse --merge OUT DIR...
//   rehearse --sample-release DIR
//
// Exit status: 0 every expectation held, 1 one did not (or a rehearsal could not be built),
// 2 bad input (a bad profile, a missing release, bad arguments); nothing is left behind then.
//
// Each rehearsal runs in a child process of its own (its appliance lives in namespaces of that
// process); the children write their part of the report into the scratch folder, which goes away
// at the end.
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "profile.h"
#include "rehearsal.h"
#include "report.h"

namespace {

namespace fs = std::filesystem;

#ifndef REHEARSE_STANDINS
#define REHEARSE_STANDINS ""
#endif
#ifndef REHEARSE_WORKDIR
// This must be a string literal: kUsage joins it to its own text at compile time. The environment
// still comes first where Scratch asks for the folder.
#define REHEARSE_WORKDIR ""
#endif
#ifndef REHEARSE_UPDATER_BIN
#define REHEARSE_UPDATER_BIN ""
#endif

constexpr const char* kUsage =
    "usage: rehearse --release DIR --profile FILE [--out DIR]\n"
    "       rehearse --release DIR --profiles DIR [-j N] [--shard I/N] [--out DIR]\n"
    "                [--answer-sleeps]\n"
    "       rehearse --merge OUT DIR...\n"
    "       rehearse --sample-release DIR\n"
    "\n"
    "Builds each appliance a profile describes in a throwaway root, puts the release folder in\n"
    "its update directory unchanged and runs what the upgrade service runs: updater -p,\n"
    "updater -k pre, the update, updater -k post; then checks what a reboot would find.\n"
    "\n"
    "  --release DIR     the unpacked release (must hold updater and VERSION)\n"
    "  --profile FILE    one appliance profile (TOML), with its fault scenarios\n"
    "  --profiles DIR    every *.toml of DIR, in name order, with their scenarios\n"
    "  -j N              rehearsals at once (default: the number of cores)\n"
    "  --shard I/N       only every N-th rehearsal of the sorted list, from the I-th (1-based)\n"
    "  --answer-sleeps   the updater's fixed waits (settle, retry pauses) pass at once\n"
    "  --out DIR         where report.json and report.html go (default: rehearsal/)\n"
    "  --merge OUT DIR...  joins the report.json of shard folders into OUT\n"
    "  --sample-release DIR  writes the sample release into DIR (new or empty)\n"
    "  --help            this text\n"
    "\n"
    "Exit status: 0 every expectation held, 1 one did not, 2 bad input.\n"
    "Scratch space: $UPDATER_TEST_WORKDIR, else " REHEARSE_WORKDIR "\n";

// Set by SIGINT or SIGTERM: the rehearsals still running are stopped and the scratch folder goes.
volatile std::sig_atomic_t gStop = 0;

// Only sets the flag, as little else is allowed in a signal handler. RunAll looks at it on each
// turn and does the stopping.
void OnStop(int) {
    gStop = 1;
}

// A run stopped by a signal: exit status 130, the scratch folder removed on the way out.
struct Stopped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bad input: exit status 2 with the message.
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A variable that is set but empty counts as unset.
std::string Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// gmtime_r gives UTC, which is what the Z at the end of the format states.
std::string Now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return b;
}

// A file that cannot be opened reads as "" and raises no error. RunAll builds on this: a missing
// result and an empty one both mean that the child delivered none.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The explicit flush brings a full disk to light here; left to the stream's destructor, the
// failure would pass unnoticed.
void WriteFile(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

// Takes the first line whose text before the first '=' is exactly KEY and drops one pair of double
// quotes around the value: key="7.1" gives 7.1. Spaces are not trimmed, and a missing key gives ""
// just as an empty value does.
std::string KeyValue(const std::string& text, std::string_view key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || line.substr(0, eq) != key) continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

// A scratch folder under the work folder, removed with everything in it at the end.
class Scratch {
  public:
    // mkdtemp fills in the X's in place and creates the folder, so runs sharing a work folder do
    // not collide. The process id in the name shows which run a folder belongs to.
    Scratch() {
        const std::string base = Env("UPDATER_TEST_WORKDIR", REHEARSE_WORKDIR);
        if (base.empty()) throw std::runtime_error("no work folder: set UPDATER_TEST_WORKDIR");
        fs::create_directories(base);
        std::string name = base + "/rehearse-" + std::to_string(::getpid()) + "-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr)
            throw std::runtime_error("cannot make a scratch folder in " + base);
        path_ = name;
    }
    // Also runs when an exception passes through on its way to main's handlers. The children of
    // RunAll must not get here, or they would delete the folder under their siblings. Errors are
    // dropped because a destructor should not throw.
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would remove the folder while the other object still uses it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Both pointers lead into the profile list that Rehearse holds. That list must outlive the items
// and must not grow once they are made.
struct Item {
    const rehearse::Profile* profile;
    const rehearse::Scenario* scenario;  // null: the plain rehearsal
};

// The terminal: one line per finished rehearsal, a progress bar on stderr.
class Terminal {
  public:
    // Colour follows stdout and the bar follows stderr: with stdout sent to a file, the lines in
    // it stay plain while the bar still moves on the terminal.
    explicit Terminal(std::size_t total)
        : total_(total), color_(::isatty(1) != 0), bar_(::isatty(2) != 0) {}

    // The bar is wiped first and drawn again below the new line; on a terminal that shows both
    // streams the result would otherwise land in the middle of the bar.
    void Finished(const rehearse::Rehearsal& r) {
        ++done_;
        Clear();
        std::string name = r.profile;
        if (!r.scenario.empty()) name += " [" + r.scenario + "]";
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.1f s", r.seconds);
        const char* mark = r.held ? "\u2714" : "\u2718";
        if (color_) std::cout << (r.held ? "\033[32m" : "\033[31m");
        std::cout << mark << ' ' << name << ' ' << secs << "  expected " << r.expected
                  << " / happened " << r.happened;
        if (color_) std::cout << "\033[0m";
        std::cout << '\n';
        if (!r.held)
            for (const rehearse::Check& c : r.checks)
                if (!c.held) std::cout << "    not held: " << c.what << ": " << c.detail << '\n';
        // Flushed before the bar is drawn so that the two streams keep their order, and also
        // because RunAll may fork next and a child must not inherit unwritten text.
        std::cout.flush();
        Draw();
    }
    void Draw() {
        // The test for zero also guards the division below.
        if (!bar_ || total_ == 0) return;
        constexpr std::size_t kWidth = 30;
        // Rounded down to whole cells: 7 of 20 done gives 7 * 30 / 20 = 10. The bar is therefore
        // full only when everything is done.
        const std::size_t filled = done_ * kWidth / total_;
        std::string bar(filled, '#');
        bar.resize(kWidth, '.');
        std::fprintf(stderr, "\r[%s] %zu/%zu rehearsed", bar.c_str(), done_, total_);
        std::fflush(stderr);
    }
    void Clear() {
        if (bar_) std::fprintf(stderr, "\r\033[K");
    }
    ~Terminal() { Clear(); }

  private:
    std::size_t total_, done_ = 0;
    bool color_, bar_;
};

// Zero and empty stand for "not given": jobs 0 means one per core, shardN 0 the whole list.
struct Args {
    std::string release, profile, profiles, out = "rehearsal", sampleRelease, mergeOut;
    std::vector<std::string> mergeDirs;
    int jobs = 0;
    int shardI = 0, shardN = 0;
    bool answerSleeps = false;
    bool help = false;
};

// stoi stops at the first character that does not fit, so the length used is compared with the
// whole: "4x" uses 1 of 2 and is refused. A text that is no number, or too big for an int, throws
// inside and leaves USED at 0. An empty text then matches in length but fails on v < 1.
int ParsePositive(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    int v = 0;
    try {
        v = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || v < 1) throw BadInput(what + ": not a positive number: " + text);
    return v;
}

// Checks only the form of the arguments. Whether they go together and exist on disk is left to the
// mode that main picks.
Args Parse(int argc, char** argv) {
    Args a;
    std::vector<std::string> v(argv + 1, argv + argc);
    auto value = [&](std::size_t& i) -> std::string {
        if (i + 1 >= v.size()) throw BadInput(v[i] + " needs a value");
        return v[++i];
    };
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::string& o = v[i];
        if (o == "--help" || o == "-h") {
            a.help = true;
        } else if (o == "--release") {
            a.release = value(i);
        } else if (o == "--profile") {
            a.profile = value(i);
        } else if (o == "--profiles") {
            a.profiles = value(i);
        } else if (o == "--out") {
            a.out = value(i);
        } else if (o == "-j") {
            a.jobs = ParsePositive(value(i), "-j");
        } else if (o == "--shard") {
            const std::string s = value(i);
            const auto slash = s.find('/');
            if (slash == std::string::npos) throw BadInput("--shard: not I/N: " + s);
            a.shardI = ParsePositive(s.substr(0, slash), "--shard");
            a.shardN = ParsePositive(s.substr(slash + 1), "--shard");
            if (a.shardI > a.shardN) throw BadInput("--shard: I above N: " + s);
        } else if (o == "--merge") {
            // After OUT, the arguments up to the next one that starts with "--" are taken as
            // folders. A folder whose name starts that way needs "./" in front.
            a.mergeOut = value(i);
            while (i + 1 < v.size() && !v[i + 1].starts_with("--")) a.mergeDirs.push_back(v[++i]);
            if (a.mergeDirs.empty()) throw BadInput("--merge needs OUT and at least one DIR");
        } else if (o == "--answer-sleeps") {
            a.answerSleeps = true;
        } else if (o == "--sample-release") {
            a.sampleRelease = value(i);
        } else {
            throw BadInput("unknown argument: " + o);
        }
    }
    return a;
}

// UPDATER_BIN and TESTBED_STANDINS in the environment override what the build set. SampleRelease
// passes an empty RELEASE, since it is about to write one.
rehearse::RehearseOptions Options(const std::string& release, const std::string& workDir,
                                  bool answerSleeps = false) {
    rehearse::RehearseOptions o;
    o.answerSleeps = answerSleeps;
    o.release = release;
    o.updaterBin = Env("UPDATER_BIN", REHEARSE_UPDATER_BIN);
    o.standins = Env("TESTBED_STANDINS", REHEARSE_STANDINS);
    o.workDir = workDir;
    return o;
}

// A failed write throws before the first rename, so reports already in OUT stay as they were.
void WriteReport(const std::string& out, const rehearse::Report& report) {
    // Both files are made beside their final names and renamed in.
    fs::create_directories(out);
    const fs::path dir(out);
    WriteFile(dir / ".report.json.tmp", rehearse::ToJson(report));
    WriteFile(dir / ".report.html.tmp", rehearse::ToHtml(report));
    fs::rename(dir / ".report.json.tmp", dir / "report.json");
    fs::rename(dir / ".report.html.tmp", dir / "report.html");
}

// A rehearsal that could not be done: it counts as not held.
rehearse::Rehearsal Broken(const Item& item, const std::string& why) {
    // Filled from the profile like a real result, so that it sorts and is reported in its proper
    // place. The profile's file is given by its bare name, without the folder.
    rehearse::Rehearsal r;
    r.profile = item.profile->name;
    r.profileFile = fs::path(item.profile->file).filename().string();
    r.scenario = item.scenario ? item.scenario->name : "";
    r.description = item.profile->description;
    r.language = item.profile->language;
    r.expected = "a rehearsal";
    r.happened = "the rehearsal could not be done: " + why;
    // The reason is given twice: HAPPENED feeds the summary line, the check the list of what did
    // not hold.
    r.checks.push_back({"the appliance was built and rehearsed", false, why});
    return r;
}

// Runs the items, JOBS at once, each in a child process.
std::vector<rehearse::Rehearsal> RunAll(const std::vector<Item>& items, int jobs,
                                        const std::string& release, const std::string& scratch,
                                        bool answerSleeps) {
    // Results are stored by the item's index, so the order in which the children finish does not
    // matter.
    std::vector<rehearse::Rehearsal> results(items.size());
    std::map<pid_t, std::size_t> running;
    std::size_t next = 0;
    Terminal term(items.size());
    term.Draw();
    // Item 3 works in 3.work and leaves either 3.json, its report, or 3.err, the reason it failed.
    // The index keeps parallel children out of each other's files.
    auto file = [&scratch](std::size_t k, const char* ext) {
        return scratch + "/" + std::to_string(k) + ext;
    };
    // fork copies buffers not yet written, and the child's own flush would then print the parent's
    // text a second time.
    std::cout.flush();
    std::fflush(nullptr);
    while (next < items.size() || !running.empty()) {
        // Fills every free place before waiting: with 4 jobs and 10 items four start at once, and
        // each child that ends makes room for one more.
        while (next < items.size() && static_cast<int>(running.size()) < jobs) {
            const std::size_t k = next++;
            const pid_t pid = ::fork();
            if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
            // The child goes back to the default signal actions. With the inherited handler a
            // signal would merely set the child's own copy of gStop, which is not looked at on
            // this path, and the child would run on.
            if (pid == 0) {
                ::signal(SIGINT, SIG_DFL);
                ::signal(SIGTERM, SIG_DFL);
                int status = 0;
                try {
                    const std::string work = file(k, ".work");
                    const rehearse::Rehearsal r = rehearse::Rehearse(
                        *items[k].profile, items[k].scenario, Options(release, work, answerSleeps));
                    // A report holding a single rehearsal carries the result between the
                    // processes, so the parent can read it with the usual FromJson.
                    rehearse::Report part;
                    part.rehearsals.push_back(r);
                    WriteFile(file(k, ".json"), rehearse::ToJson(part));
                } catch (const std::exception& e) {
                    // The message travels in a file because an exit status has no room for text.
                    std::ofstream(file(k, ".err")) << e.what();
                    status = 1;
                }
                // Leaving by _exit keeps the child from unwinding into its copies of the parent's
                // objects, above all Scratch, whose destructor would remove the folder that all
                // children share.
                std::fflush(nullptr);
                ::_exit(status);
            }
            running[pid] = k;
        }
        int status = 0;
        // SIGKILL cannot be caught, so the waits below do end. The children are collected before
        // the throw because the scratch folder goes on the way out, and a living child could still
        // write into it.
        if (gStop) {
            for (const auto& [pid, k] : running) ::kill(pid, SIGKILL);
            while (!running.empty()) {
                const pid_t gone = ::waitpid(-1, &status, 0);
                if (gone > 0) running.erase(gone);
                // A second signal only interrupts the wait, which is then repeated; any other
                // error, such as no child being left, ends the loop.
                if (gone < 0 && errno != EINTR) break;
            }
            throw Stopped("stopped");
        }
        // Waits for whichever child ends first. When a signal interrupts it, the loop starts over
        // and meets the test of gStop above.
        const pid_t done = ::waitpid(-1, &status, 0);
        if (done < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
        }
        const auto it = running.find(done);
        if (it == running.end()) continue;
        const std::size_t k = it->second;
        running.erase(it);
        try {
            const std::string json = ReadFile(file(k, ".json"));
            // The missing report decides, not the exit status. The reason comes from the .err
            // file, or from how the process ended if it died before writing one.
            if (json.empty()) {
                std::string why = ReadFile(file(k, ".err"));
                if (why.empty())
                    why = WIFSIGNALED(status)
                              ? "ended by signal " + std::to_string(WTERMSIG(status))
                              : "ended with status " + std::to_string(WEXITSTATUS(status));
                results[k] = Broken(items[k], why);
            } else {
                rehearse::Report part = rehearse::FromJson(json);
                if (part.rehearsals.size() != 1) throw std::runtime_error("no rehearsal in it");
                results[k] = std::move(part.rehearsals.front());
            }
        } catch (const std::exception& e) {
            // A damaged report costs only this one entry; the other rehearsals go on.
            results[k] = Broken(items[k], std::string("its report cannot be read: ") + e.what());
        }
        std::error_code ec;
        // The parent clears up, so a child that was killed leaves nothing behind either, and
        // finished rehearsals do not pile up on the disk.
        fs::remove_all(file(k, ".work"), ec);
        term.Finished(results[k]);
    }
    return results;
}

// All shard reports are read and joined before OUT is written. A missing or unreadable report, or
// shards that cannot be merged, count as bad input and end with status 2.
int Merge(const Args& a) {
    std::vector<rehearse::Report> shards;
    for (const std::string& dir : a.mergeDirs) {
        const fs::path p = fs::path(dir) / "report.json";
        if (!fs::is_regular_file(p)) throw BadInput("no report: " + p.string());
        try {
            shards.push_back(rehearse::FromJson(ReadFile(p)));
        } catch (const std::exception& e) {
            throw BadInput(p.string() + ": " + e.what());
        }
    }
    rehearse::Report merged;
    try {
        merged = rehearse::Merge(shards);
    } catch (const std::exception& e) {
        throw BadInput(e.what());
    }
    WriteReport(a.mergeOut, merged);
    std::cout << "merged " << shards.size() << " reports: " << merged.rehearsals.size()
              << " rehearsals, " << (merged.AllHeld() ? "every expectation held" : "NOT ALL HELD")
              << "\nreport: " << (fs::path(a.mergeOut) / "report.html").string() << '\n';
    return merged.AllHeld() ? 0 : 1;
}

int SampleRelease(const Args& a) {
    const fs::path dir(a.sampleRelease);
    std::error_code ec;
    if (fs::exists(dir, ec) && !(fs::is_directory(dir, ec) && fs::is_empty(dir, ec)))
        throw BadInput("not a new or empty folder: " + dir.string());
    // Noted before the writing starts: after a failure only a folder made by this run is removed,
    // not one the user had already created.
    const bool made = !fs::exists(dir, ec);
    Scratch scratch;
    try {
        rehearse::WriteSampleRelease(dir.string(), Options("", scratch.path()));
    } catch (const std::exception& e) {
        if (made) fs::remove_all(dir, ec);
        std::cerr << "rehearse: the sample release could not be written: " << e.what() << '\n';
        return 1;
    }
    std::cout << "sample release " << KeyValue(ReadFile(dir / "VERSION"), "productversion") << '-'
              << KeyValue(ReadFile(dir / "VERSION"), "buildnumber") << " written to "
              << dir.string() << '\n';
    return 0;
}

int Rehearse(const Args& a) {
    // Everything is checked before anything is made.
    if ((a.profile.empty()) == (a.profiles.empty()))
        throw BadInput("give --release with either --profile FILE or --profiles DIR");
    if (a.release.empty()) throw BadInput("--release DIR is missing");
    const fs::path release(a.release);
    if (!fs::is_directory(release)) throw BadInput("no release folder: " + a.release);
    for (const char* f : {"updater", "VERSION"})
        if (!fs::is_regular_file(release / f))
            throw BadInput("not a release: " + (release / f).string() + " is missing");
    const std::string version = ReadFile(release / "VERSION");
    std::vector<std::string> files;
    if (!a.profile.empty()) {
        if (!fs::is_regular_file(a.profile)) throw BadInput("no profile file: " + a.profile);
        files.push_back(a.profile);
    } else {
        if (!fs::is_directory(a.profiles)) throw BadInput("no profile folder: " + a.profiles);
        for (const auto& e : fs::directory_iterator(a.profiles))
            if (e.is_regular_file() && e.path().extension() == ".toml")
                files.push_back(e.path().string());
        // The order of a directory listing is arbitrary. Sorting by name gives each shard the same
        // list; otherwise shards run on different machines could overlap or leave rehearsals out.
        std::ranges::sort(files, {},
                          [](const std::string& f) { return fs::path(f).filename().string(); });
        if (files.empty()) throw BadInput("no *.toml profile in " + a.profiles);
    }
    std::vector<rehearse::Profile> profiles;
    profiles.reserve(files.size());
    // A ProfileError from here ends in main with status 2, so one bad profile stops the whole run
    // before any rehearsal has started.
    for (const std::string& f : files) profiles.push_back(rehearse::LoadProfile(f));

    std::vector<Item> items;
    for (const rehearse::Profile& p : profiles) {
        // The plain rehearsal stays at the front, so the sort starts at the second entry. It has
        // no scenario, and comparing it by name would follow a null pointer.
        std::vector<Item> own = {{&p, nullptr}};
        for (const rehearse::Scenario& s : p.scenarios) own.push_back({&p, &s});
        std::stable_sort(own.begin() + 1, own.end(), [](const Item& x, const Item& y) {
            return x.scenario->name < y.scenario->name;
        });
        items.insert(items.end(), own.begin(), own.end());
    }
    if (a.shardN > 0) {
        std::vector<Item> shard;
        // Shard 2/3 of 8 items takes the indices 1, 4 and 7, that is the 2nd, 5th and 8th. Over
        // all N shards each item comes up exactly once.
        for (std::size_t k = static_cast<std::size_t>(a.shardI - 1); k < items.size();
             k += static_cast<std::size_t>(a.shardN))
            shard.push_back(items[k]);
        items = std::move(shard);
    }
    // hardware_concurrency returns 0 when it cannot tell. At least one job must remain, or RunAll
    // would start no child.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int jobs = a.jobs > 0 ? a.jobs : static_cast<int>(cores);

    // Made only after the checks above, so bad input leaves no folder behind.
    Scratch scratch;
    rehearse::Report report;
    report.release = a.release;
    report.releaseVersion =
        KeyValue(version, "productversion") + "-" + KeyValue(version, "buildnumber");
    report.created = Now();
    if (a.shardN > 0) report.shard = std::to_string(a.shardI) + "/" + std::to_string(a.shardN);
    // The absolute path keeps the release reachable whatever the working directory is when a child
    // uses it.
    report.rehearsals =
        RunAll(items, jobs, fs::absolute(release).string(), scratch.path(), a.answerSleeps);
    // An empty scenario name sorts before any other, so the plain rehearsal leads its profile's
    // entries.
    std::ranges::stable_sort(
        report.rehearsals, [](const rehearse::Rehearsal& x, const rehearse::Rehearsal& y) {
            return std::tie(x.profileFile, x.scenario) < std::tie(y.profileFile, y.scenario);
        });
    WriteReport(a.out, report);
    const auto held = std::ranges::count_if(report.rehearsals, &rehearse::Rehearsal::held);
    std::cout << held << " of " << report.rehearsals.size() << " rehearsals of release "
              << report.releaseVersion
              << " held every expectation\nreport: " << (fs::path(a.out) / "report.html").string()
              << '\n';
    return report.AllHeld() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction stop {};
    stop.sa_handler = OnStop;  // no SA_RESTART: the wait for the rehearsals returns
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    try {
        const Args a = Parse(argc, argv);
        if (a.help) {
            std::cout << kUsage;
            return 0;
        }
        // When several modes are asked for, the first in this order wins: help, merge, sample
        // release, rehearsal.
        if (!a.mergeOut.empty()) return Merge(a);
        if (!a.sampleRelease.empty()) return SampleRelease(a);
        return Rehearse(a);
    } catch (const rehearse::ProfileError& e) {
        std::cerr << e.what() << '\n';
        return 2;
    } catch (const Stopped& e) {
        // Stopped and BadInput derive from runtime_error, so their handlers must stand before the
        // one for std::exception; after it they would never be reached and the status would be 1.
        std::cerr << "rehearse: " << e.what() << '\n';
        // 128 + 2, the shell's status for an end by SIGINT; a stop by SIGTERM gives the same.
        return 130;
    } catch (const BadInput& e) {
        std::cerr << "rehearse: " << e.what() << '\n';
        // A call without arguments arrives here too, as Rehearse then finds neither --profile nor
        // --profiles. Only in that case is the usage added to the message.
        if (argc <= 1) std::cerr << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "rehearse: " << e.what() << '\n';
        return 1;
    }
}
