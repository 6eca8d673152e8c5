// The maker's own drives among the installed disks, and the lookup of a disk in the drive
// compatibility database of the appliance model: from which release on a disk model and firmware
// is supported, unverified or not supported.
#define VLOG_SOURCE "disk_compatibility"

#include <fcntl.h>
#include <json-c/json.h>
#include <regex.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/str.h"
#include "core/unique_fd.h"
#include "core/vlog.h"
#include "core/volume.h"
#include "enclosure/devname.h"
#include "enclosure/enc_cache.h"
#include "hardware/disk.h"

namespace {

constexpr const char* kDatabaseFormat = "/var/lib/disk-compatibility/%s_v7.db";
constexpr const char* kVersionFile = "/etc.defaults/VERSION";
constexpr const char* kMakerVendor = "Corvanta";
constexpr uint32_t kMakerDriveKinds =
    VEXO_DISK_MASK_INTERNAL | VEXO_DISK_MASK_EUNIT | VEXO_DISK_MASK_CACHE | VEXO_DISK_MASK_SYSTEM;

struct JsonPut {
    void operator()(json_object* o) const { json_object_put(o); }
};
using JsonRoot = std::unique_ptr<json_object, JsonPut>;

// Credentials held at root (real and effective) for a scope.
class RootScope {
  public:
    RootScope() { entered_ = VEXODiskCriticalSectionEnter(&saved_, 1) == 0; }
    RootScope(const RootScope&) = delete;
    RootScope& operator=(const RootScope&) = delete;
    ~RootScope() {
        if (entered_) (void)VEXODiskCriticalSectionLeave(&saved_);
    }

  private:
    VEXO_DISK_CREDENTIALS saved_{};
    bool entered_ = false;
};

// Whether the disk is one of the maker's bundle SSDs: a maker's drive that does not rotate.
[[nodiscard]] int IsBundleSsd(const char* szDevPath) {
    const int isMaker = VEXODiskIsVexo(szDevPath);
    if (isMaker != 1) return isMaker;
    std::string_view name(szDevPath);
    if (const size_t slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    const std::string path = "/sys/block/" + std::string(name) + "/queue/rotational";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "r"), std::fclose);
    int rotational = 1;
    if (!f || std::fscanf(f.get(), "%d", &rotational) != 1) return -1;
    return rotational == 0 ? 1 : 0;
}

// The lower-cased host model of the settings file.
[[nodiscard]] std::optional<std::string> HostModel() {
    char model[32] = {};
    if (VLIBCFileGetKeyValue(VLIBC_CONF_DEFAULTS, "upnpmodelname", model, sizeof model, 0) <= 0)
        return std::nullopt;
    char trimmed[32] = {};
    if (VLIBCStrTrimSpace(model, trimmed) < 0 || !VLIBCStrCaseLower(trimmed, nullptr, 0))
        return std::nullopt;
    return std::string(trimmed);
}

// Whether the disk sits in the appliance itself by its port kind: an internal bay, a cache device
// (the M.2 slots on the main board among them) or the system disk. The enclosure list knows only
// the disks behind SAS controllers, so these are not asked of it; on a SAS model the port kind of
// a SAS disk comes from the enclosure list anyway.
[[nodiscard]] bool IsInAppliance(const char* szDevPath) {
    switch (VEXODiskPortTypeGet(szDevPath)) {
        case VEXO_DISK_PORT_INTERNAL:
        case VEXO_DISK_PORT_CACHE:
        case VEXO_DISK_PORT_SYSTEM:
            return true;
        default:
            return false;
    }
}

// The name part of the database path for the disk: host model, plus M.2 card or container.
[[nodiscard]] std::optional<std::string> DatabaseName(const char* szDevPath) {
    const std::optional<std::string> host = HostModel();
    if (!host) return std::nullopt;
    std::string name;
    const int card = VEXOM2CardModelIDGetByDev(szDevPath);
    if (card >= VEXO_M2_CARD_NVA10 && card <= VEXO_M2_CARD_NVA12) {
        const char* cardName = VEXOM2CardModelNameGet(card);
        if (!cardName) return std::nullopt;
        name = *host + "_" + cardName;
    } else if (VLIBCConfSupportVexodriveAbility() == 1) {
        name = *host + "_host";
    } else {
        bool isInternal = false;
        char label[128] = {};
        {
            const RootScope root;
            isInternal = IsInAppliance(szDevPath);
            if (!isInternal) {
                int isInternalUnit = 0;
                if (VEXOEnclosureIsInternalByDev(szDevPath, &isInternalUnit) < 0)
                    return std::nullopt;
                isInternal = isInternalUnit != 0;
            }
            if (!isInternal && VEXOEnclosureModelGetByDev(szDevPath, label, sizeof label, 1) < 0)
                return std::nullopt;
        }
        if (isInternal) {
            name = *host + "_host";
        } else {
            // The unit's name without its number: "KE140-1" -> "KE140".
            std::string_view unit(label);
            const size_t dash = unit.rfind('-');
            if (dash != std::string_view::npos && dash + 1 < unit.size() &&
                unit.find_first_not_of("0123456789", dash + 1) == std::string_view::npos)
                unit = unit.substr(0, dash);
            name = unit;
        }
    }
    std::string lower(name.size() + 1, '\0');
    if (!VLIBCStrCaseLower(name.data(), lower.data(), static_cast<int>(lower.size()))) {
        VLOG_ERR("Failed to lower case container name %s", name.c_str());
        return std::nullopt;
    }
    lower.resize(name.size());
    return lower;
}

// A release text or mark read as a floating-point number.
[[nodiscard]] std::optional<float> TimeTag(const char* text) {
    float value = 0;
    if (!text || std::sscanf(text, "%f", &value) != 1) {
        VLOG_ERR("unexpected input string: %s", text ? text : "");
        VLOG_ERR("Failed to transform timetag: %s from char to float", text ? text : "");
        return std::nullopt;
    }
    return value;
}

[[nodiscard]] int AnswerOfText(std::string_view text) {
    if (text == "support") return VEXO_DISK_COMPAT_SUPPORT;
    if (text == "not_support") return VEXO_DISK_COMPAT_NOT_SUPPORT;
    return VEXO_DISK_COMPAT_UNVERIFIED;
}

// Whether ARRAY is an array whose elements all pass IS_ELEMENT.
template <typename Pred>
[[nodiscard]] bool IsArrayOf(json_object* array, Pred isElement) {
    if (!json_object_is_type(array, json_type_array)) return false;
    const size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; ++i)
        if (!isElement(json_object_array_get_idx(array, i))) return false;
    return true;
}

// A release mark: a text, or a number, which reads as its own text.
[[nodiscard]] bool IsMark(json_object* mark) {
    return json_object_is_type(mark, json_type_string) ||
           json_object_is_type(mark, json_type_int) || json_object_is_type(mark, json_type_double);
}

[[nodiscard]] bool IsObject(json_object* value) {
    return json_object_is_type(value, json_type_object);
}

// Whether the members of a time line that the lookup reads have the types of the format: the time
// line an object, "zem_ver" an array of marks (texts; a number is read as its text, as a reader of
// the format would), "compatibility_interval" an array of objects whose "compatibility" is a text.
// A member that is absent is the lookup's concern, not a type error; one of another type (a JSON
// null among them) makes the database one that cannot be parsed.
[[nodiscard]] bool TimeLineWellTyped(json_object* timeLine) {
    if (!json_object_is_type(timeLine, json_type_object)) return false;
    json_object* member = nullptr;
    if (json_object_object_get_ex(timeLine, "zem_ver", &member) && !IsArrayOf(member, IsMark))
        return false;
    if (!json_object_object_get_ex(timeLine, "compatibility_interval", &member)) return true;
    if (!IsArrayOf(member, IsObject)) return false;
    const size_t n = json_object_array_length(member);
    for (size_t i = 0; i < n; ++i) {
        json_object* text = nullptr;
        if (json_object_object_get_ex(json_object_array_get_idx(member, i), "compatibility",
                                      &text) &&
            !json_object_is_type(text, json_type_string))
            return false;
    }
    return true;
}

// The answer of one well-typed time line for the release; 0 when the time line is unusable.
[[nodiscard]] int TimeLineAnswer(json_object* timeLine, const char* release) {
    json_object* marks = nullptr;
    json_object* intervals = nullptr;
    const bool hasMarks = json_object_object_get_ex(timeLine, "zem_ver", &marks);
    const bool hasIntervals =
        json_object_object_get_ex(timeLine, "compatibility_interval", &intervals);
    if (!hasMarks && !hasIntervals) {
        VLOG_ERR("Invalid Input");
        return VEXO_DISK_COMPAT_NONE;
    }
    const size_t nMarks = hasMarks ? json_object_array_length(marks) : 0;
    const size_t nIntervals = hasIntervals ? json_object_array_length(intervals) : 0;
    if (nIntervals != nMarks + 1) {
        VLOG_ERR("length does not match: %s", json_object_to_json_string(timeLine));
        return VEXO_DISK_COMPAT_NONE;
    }
    const std::optional<float> at = TimeTag(release);
    if (!at) return VEXO_DISK_COMPAT_NONE;
    size_t index = nMarks;
    for (size_t i = 0; i < nMarks; ++i) {
        const std::optional<float> mark =
            TimeTag(json_object_get_string(json_object_array_get_idx(marks, i)));
        if (mark && *mark > *at) {
            index = i;
            break;
        }
    }
    json_object* element = json_object_array_get_idx(intervals, index);
    if (!element) {
        VLOG_ERR("Failed to get array's index %d from %s", static_cast<int>(index),
                 json_object_to_json_string(intervals));
        return VEXO_DISK_COMPAT_NONE;
    }
    json_object* text = nullptr;
    if (!json_object_object_get_ex(element, "compatibility", &text)) {
        VLOG_ERR("Failed to get compatibility From Node %s", json_object_to_json_string(element));
        return VEXO_DISK_COMPAT_NONE;
    }
    return AnswerOfText(json_object_get_string(text));
}

[[nodiscard]] int Lookup(const char* szDevPath, int iBuild, int iNano) {
    char model[64] = {};
    if (VEXODiskModelGet(szDevPath, model, sizeof model) < 0) {
        VLOG_ERR("Failed to get Disk Model name %s", szDevPath);
        return VEXO_DISK_COMPAT_NONE;
    }
    char trimmed[64] = {};
    if (VLIBCStrTrim(model, trimmed, nullptr) < 0) {
        VLOG_ERR("Failed to trim space %s", model);
        return VEXO_DISK_COMPAT_NONE;
    }
    char firmware[64] = {};
    char serial[64] = {};
    if (VEXODiskFirmAndSerialGet(szDevPath, firmware, sizeof firmware, serial, sizeof serial) < 0) {
        VLOG_ERR("Failed to get firmware and SN of %s", szDevPath);
        return VEXO_DISK_COMPAT_NONE;
    }
    const std::optional<std::string> dbName = DatabaseName(szDevPath);
    if (!dbName) {
        VLOG_ERR("Failed to get database path on %s", szDevPath);
        return VEXO_DISK_COMPAT_NONE;
    }
    return VEXODiskCompatibilityDatabaseLookup(dbName->c_str(), trimmed, firmware, iBuild, iNano);
}

// A value of the version file as a number; an unparsable one counts as 0.
[[nodiscard]] std::optional<int> VersionNumber(const char* key) {
    char value[64] = {};
    if (VLIBCFileGetKeyValue(kVersionFile, key, value, sizeof value, 0) <= 0) return std::nullopt;
    char trimmed[64] = {};
    if (VLIBCStrTrimSpace(value, trimmed) < 0) return 0;
    return std::atoi(trimmed);
}

// Patterns come from the compatibility database too. A counted repetition copies what it repeats
// when the pattern is compiled, so nested ones multiply ("((a{1,200}){1,200}){1,200}" is eight
// million positions, minutes and gigabytes to compile), and the compile time grows faster than
// the positions where many of them can match nothing ("0***...*{99}", 3,300 positions, takes
// seconds): a pattern that would grow past this many positions is refused as one that does not
// compile. Real model patterns are a few dozen positions; the worst pattern within the limit
// compiles in a few hundredths of a second.
constexpr std::size_t kRegexPositionsMax = 512;

// A repetition interval "{m}", "{m,}" or "{m,n}": the count it gives at most, its length (the
// part after the brace, up to the closing one), its least count and whether it is unbounded.
struct IntervalBounds {
    std::size_t count;
    std::size_t length;
    std::size_t low;
    bool isUnbounded;
};

// The interval at REST (just after its brace); nothing when it is not an interval.
[[nodiscard]] std::optional<IntervalBounds> Interval(std::string_view rest, bool isExtended) {
    const std::string_view close = isExtended ? "}" : "\\}";
    const size_t end = rest.find(close);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view body = rest.substr(0, end);
    if (body.empty() || body.find_first_not_of("0123456789,") != std::string_view::npos)
        return std::nullopt;
    const size_t comma = body.find(',');
    const std::string_view low = body.substr(0, comma);
    const std::string_view high =
        comma == std::string_view::npos ? std::string_view() : body.substr(comma + 1);
    // Enough digits to be past any limit are read as the limit.
    auto number = [](std::string_view digits) {
        std::size_t n = 0;
        for (char c : digits)
            n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(c - '0'),
                                      kRegexPositionsMax + 1);
        return n;
    };
    const std::size_t count = high.empty() ? number(low) + 1 : number(high);
    return IntervalBounds{std::max<std::size_t>(count, 1), end + close.size(), number(low),
                          comma != std::string_view::npos && high.empty()};
}

// Whether the compiled pattern stays within kRegexPositionsMax positions: each character or
// bracket expression is one, a group the sum of its content, an interval multiplies what it
// follows by its largest count, "+" doubles it (it is compiled as the atom and then the atom
// repeated) and "*" or "?" keeps it; each repetition adds one position of its own. So stacked
// operators ("a++++...") are counted as the compiled pattern grows: twice per "+".
//
// It also refuses an unbounded repetition ("*", "+", "{m,}") of something that can match the
// empty string ("a**", "(a*)*", "(a?)+", "(a|)*", "()*", "(^)*"): next to an anchor the compile
// time of such a repetition doubles with each copy an interval makes ("$a**{22}" takes over ten
// seconds with 60 positions). It matches nothing that one repetition of its non-empty part would
// not, so no model pattern needs it.
[[nodiscard]] bool RegexSizeBounded(std::string_view pattern, bool isExtended) {
    struct Level {
        std::size_t total = 0;
        std::size_t last = 0;  // the positions of the last atom, which an interval repeats
        // Whether the last atom, the branch before it and an earlier branch of this level can
        // match the empty string. A branch without atoms can.
        bool hasAtom = false;
        bool isLastNullable = true;
        bool isPrefixNullable = true;
        bool isEarlierBranchNullable = false;
        [[nodiscard]] bool IsBranchNullable() const { return isPrefixNullable && isLastNullable; }
    };
    std::vector<Level> levels(1);
    const auto add = [&levels](std::size_t n, bool isNullable) {
        Level& level = levels.back();
        level.total = std::min(level.total + n, kRegexPositionsMax + 1);
        level.last = n;
        level.isPrefixNullable = level.IsBranchNullable();
        level.isLastNullable = isNullable;
        level.hasAtom = true;
    };
    // A repetition of the last atom with at most COUNT copies and at least LOW matches; false for
    // an unbounded one of an atom that can match the empty string.
    const auto repeat = [&levels](std::size_t count, std::size_t low, bool isUnbounded) {
        Level& level = levels.back();
        if (isUnbounded && level.hasAtom && level.isLastNullable) return false;
        const std::size_t grown = std::min(level.last * count + 1, kRegexPositionsMax + 1);
        level.total = std::min(level.total - level.last + grown, kRegexPositionsMax + 1);
        level.last = grown;
        level.isLastNullable = level.isLastNullable || low == 0;
        return true;
    };
    struct Postfix {
        std::size_t copies;  // of its atom
        std::size_t length;  // 0: no postfix operator here
        std::size_t low;
        bool isUnbounded;
    };
    const auto postfix = [isExtended](std::string_view rest) -> Postfix {
        if (rest[0] == '*') return {1, 1, 0, true};
        const std::size_t length = isExtended ? 1 : 2;
        const char op =
            isExtended ? rest[0] : (rest[0] == '\\' && rest.size() > 1 ? rest[1] : '\0');
        if (op == '+') return {2, length, 1, true};
        if (op == '?') return {1, length, 0, false};
        return {0, 0, 0, false};
    };
    // Anchors match the empty string.
    const auto isAnchor = [](std::string_view rest) {
        return rest[0] == '^' || rest[0] == '$' ||
               (rest[0] == '\\' && rest.size() > 1 && std::strchr("bB<>`'", rest[1]) != nullptr &&
                rest[1] != '\0');
    };
    const std::string_view open = isExtended ? "(" : "\\(";
    const std::string_view close = isExtended ? ")" : "\\)";
    const std::string_view brace = isExtended ? "{" : "\\{";
    const std::string_view bar = isExtended ? "|" : "\\|";
    for (size_t i = 0; i < pattern.size();) {
        const std::string_view rest = pattern.substr(i);
        if (rest.starts_with(open)) {
            levels.emplace_back();
            i += open.size();
        } else if (rest.starts_with(close) && levels.size() > 1) {
            const std::size_t inner = levels.back().total + 1;
            const bool isNullable =
                levels.back().isEarlierBranchNullable || levels.back().IsBranchNullable();
            levels.pop_back();
            add(inner, isNullable);
            i += close.size();
        } else if (rest.starts_with(bar)) {
            Level& level = levels.back();
            level.total = std::min(level.total + 1, kRegexPositionsMax + 1);
            level.isEarlierBranchNullable =
                level.isEarlierBranchNullable || level.IsBranchNullable();
            level.hasAtom = false;
            level.isLastNullable = level.isPrefixNullable = true;
            level.last = 0;
            i += bar.size();
        } else if (const auto interval = rest.starts_with(brace)
                                             ? Interval(rest.substr(brace.size()), isExtended)
                                             : std::nullopt) {
            if (!repeat(interval->count, interval->low, interval->isUnbounded)) return false;
            i += brace.size() + interval->length;
        } else if (const Postfix op = postfix(rest); op.length > 0) {
            if (!repeat(op.copies, op.low, op.isUnbounded)) return false;
            i += op.length;
        } else if (isAnchor(rest)) {
            add(1, true);
            i += rest[0] == '\\' ? 2 : 1;
        } else if (rest[0] == '[') {
            // A bracket expression: a leading "]" (after an optional "^") is one of its members.
            size_t j = rest.size() > 1 && rest[1] == '^' ? 2 : 1;
            if (j < rest.size() && rest[j] == ']') ++j;
            while (j < rest.size() && rest[j] != ']') {
                const bool isClass =
                    rest[j] == '[' && j + 1 < rest.size() && std::strchr(":.=", rest[j + 1]);
                j = isClass ? std::min(rest.find(']', j + 2), rest.size() - 1) + 1 : j + 1;
            }
            add(1, false);
            i += std::min(j + 1, rest.size());
        } else {
            add(1, false);
            i += rest[0] == '\\' && rest.size() > 1 ? 2 : 1;
        }
        if (levels.back().total > kRegexPositionsMax) return false;
    }
    return levels.front().total <= kRegexPositionsMax;
}

struct RegexFree {
    void operator()(regex_t* re) const {
        ::regfree(re);
        delete re;
    }
};
using Regex = std::unique_ptr<regex_t, RegexFree>;

// The pattern compiled with CFLAGS; nothing for one that does not compile or would grow too big.
[[nodiscard]] Regex Compile(const char* pattern, int cflags) {
    if (!RegexSizeBounded(pattern, (cflags & REG_EXTENDED) != 0)) return nullptr;
    auto re = std::make_unique<regex_t>();
    if (::regcomp(re.get(), pattern, cflags) != 0) return nullptr;
    return Regex(re.release());
}

// What identifies one version of a file: a file replaced (renamed over, removed and written
// again) or rewritten in place differs in one of these, unless the change came within the same
// tick of the clock that stamps the file (see FileRead::isSettled).
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    explicit FileIdentity(const struct stat& st)
        : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
    [[nodiscard]] bool operator==(const FileIdentity& o) const {
        const auto same = [](const timespec& a, const timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) &&
               same(ctime, o.ctime);
    }
};

[[nodiscard]] double Seconds(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A file's content as read, with its identity at the time.
struct FileRead {
    FileIdentity identity;
    std::string bytes;
    // Whether the file's last change (its status change time, which only the kernel sets) lies
    // more than a tick of the file clock before the reading began: any later change then gets
    // other timestamps, so the identity alone tells whether the content is still this one. A
    // file changed within the tick may change again unseen, and is compared by content.
    bool isSettled = false;
};

// How long before a reading the file's last change must lie for its identity to be trusted: two
// ticks of the clock the kernel stamps files with, and two seconds for a file system that keeps
// whole seconds (or two) only, as one whose stamps have no fraction may.
[[nodiscard]] double SettleTime(const struct stat& st) {
    if (st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0) return 2.0;
    timespec tick{};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) return 2.0;
    return std::max(2 * Seconds(tick), 0.001);
}

// The content of the file at PATH; nothing when it cannot be opened or read.
[[nodiscard]] std::optional<FileRead> ReadWhole(const char* path) {
    const vexo::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    timespec now{};
    struct stat st {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::fstat(fd.get(), &st) != 0)
        return std::nullopt;
    FileRead read{FileIdentity(st), {}, Seconds(now) - Seconds(st.st_ctim) > SettleTime(st)};
    read.bytes.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
    std::array<char, 65536> buf{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n == 0) return read;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        read.bytes.append(buf.data(), static_cast<std::size_t>(n));
    }
}

struct TokenerFree {
    void operator()(json_tokener* t) const { json_tokener_free(t); }
};

// The JSON document of the bytes as json-c reads a file: the first complete value, at the
// default nesting depth; null when there is none.
[[nodiscard]] JsonRoot ParseJson(const std::string& bytes) {
    const std::unique_ptr<json_tokener, TokenerFree> tok(
        json_tokener_new_ex(JSON_TOKENER_DEFAULT_DEPTH));
    if (!tok || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    return JsonRoot(
        json_tokener_parse_ex(tok.get(), bytes.c_str(), static_cast<int>(bytes.size())));
}

// One compatibility database file as parsed, with the model member patterns compiled so far.
class Database {
  public:
    // An unreadable file.
    Database() = default;

    explicit Database(FileRead read) : read_(std::move(read)), root_(ParseJson(read_->bytes)) {
        json_object* info = nullptr;
        if (root_ && json_object_object_get_ex(root_.get(), "disk_compatbility_info", &info) &&
            json_object_is_type(info, json_type_object))
            info_ = info;
    }

    // Whether the file at the identity seen now is the one parsed, without reading it.
    [[nodiscard]] bool IsSettledAs(const FileIdentity& now) const {
        return read_ && read_->isSettled && read_->identity == now;
    }
    // Whether a new reading of the file has the content parsed; if so, it is the reading to
    // compare with from now on.
    [[nodiscard]] bool Holds(FileRead& read) {
        if (!read_ || read.bytes != read_->bytes) return false;
        read_ = std::move(read);
        return true;
    }

    // Whether the file was read as JSON.
    [[nodiscard]] bool IsLoaded() const { return root_ != nullptr; }
    // "disk_compatbility_info"; null when the content is not a database.
    [[nodiscard]] json_object* Info() const { return info_; }

    // The model member for the disk model: the exact name, else the first member (in file order)
    // whose name, as an extended case-insensitive pattern, matches somewhere in the model; nothing
    // when no member is the model's. The member's value is as found (null for a JSON null).
    [[nodiscard]] std::optional<json_object*> ModelMember(const char* model) {
        json_object* found = nullptr;
        if (json_object_object_get_ex(info_, model, &found)) return found;
        std::size_t i = 0;
        json_object_object_foreach(info_, key, value) {
            if (i == patterns_.size()) patterns_.push_back(Compile(key, REG_EXTENDED | REG_ICASE));
            const Regex& re = patterns_[i++];
            if (!re) {
                VLIBC_ERR_SET(ERR_BAD_FORMAT);
                continue;
            }
            if (::regexec(re.get(), model, 0, nullptr, 0) == 0) return value;
        }
        return std::nullopt;
    }

  private:
    std::optional<FileRead> read_;
    JsonRoot root_;
    json_object* info_ = nullptr;
    std::vector<Regex> patterns_;  // of the members of info_ in order, as far as compiled
};

// Serialises the lookups on the parsed databases.
[[nodiscard]] std::mutex& DatabaseLock() {
    static std::mutex lock;
    return lock;
}

// The database in the file at PATH as the file is now. A file is parsed once for as long as it
// keeps its content (the pre-check asks it for every maker drive): one that is settled with the
// same identity is not read again, any other is read and parsed again unless its content is the
// one parsed. The answer stays valid until the next call; callers hold DatabaseLock().
[[nodiscard]] Database& DatabaseAt(const std::string& path) {
    static std::map<std::string, Database, std::less<>> cache;
    const auto it = cache.find(path);
    struct stat st {};
    if (it != cache.end() && ::stat(path.c_str(), &st) == 0 &&
        it->second.IsSettledAs(FileIdentity(st)))
        return it->second;
    std::optional<FileRead> read = ReadWhole(path.c_str());
    if (!read) {
        // Nothing to remember it by, and trying again costs little.
        if (it != cache.end()) cache.erase(it);
        static Database unreadable;
        return unreadable;
    }
    if (it != cache.end() && it->second.Holds(*read)) return it->second;
    return cache.insert_or_assign(path, Database(std::move(*read))).first->second;
}

}  // namespace

int VEXODiskCompatibilityDatabaseLookup(const char* szDatabase, const char* szModel,
                                        const char* szFirmware, int iBuild, int iNano) {
    if (!szDatabase || !szModel || !szFirmware) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return VEXO_DISK_COMPAT_NONE;
    }
    const char* trimmed = szModel;
    const char* firmware = szFirmware;
    char path[512];
    std::snprintf(path, sizeof path, kDatabaseFormat, szDatabase);
    if (VLIBCFileIsRegular(path) != 1) {
        VLOG_ERR("Compatibility database %s is not exist", path);
        return VEXO_DISK_COMPAT_NONE;
    }
    const std::lock_guard lock(DatabaseLock());
    Database& database = DatabaseAt(path);
    if (!database.IsLoaded()) {
        VLOG_ERR("Failed to load Compatibility database %s", path);
        return VEXO_DISK_COMPAT_NONE;
    }
    json_object* info = database.Info();
    if (!info) {
        VLOG_ERR("Failed to parse compatibility database %s", path);
        return VEXO_DISK_COMPAT_NONE;
    }
    char release[32];
    std::snprintf(release, sizeof release, "%d.%d", iBuild, iNano);
    const auto unparsable = [&path] {
        VLOG_ERR("Failed to parse compatibility database %s", path);
        return VEXO_DISK_COMPAT_NONE;
    };
    const std::optional<json_object*> modelInfo = database.ModelMember(trimmed);
    if (!modelInfo) return VEXO_DISK_COMPAT_UNVERIFIED;
    if (!json_object_is_type(*modelInfo, json_type_object)) return unparsable();
    json_object* timeLine = nullptr;
    if (!json_object_object_get_ex(*modelInfo, firmware, &timeLine) &&
        !json_object_object_get_ex(*modelInfo, "default", &timeLine)) {
        VLOG_ERR("There's no default firmware for disk model info %s",
                 json_object_to_json_string(*modelInfo));
        VLOG_ERR("Failed to get default time line for disk model %s firmware %s", trimmed,
                 firmware);
        VLOG_ERR("Failed to get compatibility info");
        return VEXO_DISK_COMPAT_NONE;
    }
    if (!TimeLineWellTyped(timeLine)) return unparsable();
    const int answer = TimeLineAnswer(timeLine, release);
    if (answer == VEXO_DISK_COMPAT_NONE)
        VLOG_ERR("Failed to get compatibility timeline from database");
    return answer;
}

int VEXORegexMatch(const char* szText, const char* szPattern, int cflags, int eflags, int isWhole) {
    if (!szText || !szPattern) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const Regex re = Compile(szPattern, cflags);
    if (!re) {
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    regmatch_t match{};
    const bool wantMatch = !(cflags & REG_NOSUB);
    if (::regexec(re.get(), szText, wantMatch ? 1 : 0, wantMatch ? &match : nullptr, eflags) != 0)
        return 0;
    if (!isWhole) return 1;
    return wantMatch && match.rm_so == 0 && static_cast<size_t>(match.rm_eo) == std::strlen(szText)
               ? 1
               : 0;
}

int VEXODiskIsVexo(const char* szDevPath) {
    if (!szDevPath) {
        VLOG_ERR("Invalide input parameters");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    char vendor[256] = {};
    if (VEXODiskVendorGet(szDevPath, vendor, sizeof vendor) < 0) return -1;
    return VEXORegexMatch(vendor, kMakerVendor, REG_EXTENDED | REG_ICASE, 0, 0) == 1 ? 1 : 0;
}

int VEXODriveBundleEnum(DISK_INFO_LIST** ppList, int type) {
    if (!ppList || (type != VEXO_DRIVE_MAKER && type != VEXO_DRIVE_BUNDLE_SSD)) {
        VLOG_ERR("Invalid input arguments");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const uint32_t mask = kMakerDriveKinds;
    DISK_INFO_LIST* all = nullptr;
    if (VEXODiskInfoEnum(&mask, &all) < 0) {
        VLOG_ERR("Failed to enum all disk");
        return -1;
    }
    // Unlink every unwanted node, keeping the order of the others.
    DISK_INFO_LIST** link = &all;
    int count = 0;
    while (*link) {
        DISK_INFO_LIST* node = *link;
        const char* dev = node->pDisk->szDevPath;
        bool keep = std::strstr(dev, "sysd") == nullptr;
        if (keep && type == VEXO_DRIVE_MAKER) {
            const int isMaker = VEXODiskIsVexo(dev);
            if (isMaker < 0) VLOG_ERR("Failed to check if %s is bundle drive", dev);
            keep = isMaker == 1;
        } else if (keep) {
            const int isSsd = IsBundleSsd(dev);
            if (isSsd < 0) VLOG_ERR("Failed to check if %s is bundle ssd", dev);
            keep = isSsd == 1;
        }
        if (keep) {
            ++count;
            link = &node->next;
        } else {
            *link = node->next;
            node->next = nullptr;
            VEXODiskInfoListFree(node);
        }
    }
    if (count == 0) {
        VEXODiskInfoListFree(all);
        return 0;
    }
    *ppList = all;
    return count;
}

int VEXOMakerDriveEnum(DISK_INFO_LIST** ppList) {
    return VEXODriveBundleEnum(ppList, VEXO_DRIVE_MAKER);
}

int VEXOMakerSsdEnum(DISK_INFO_LIST** ppList) {
    return VEXODriveBundleEnum(ppList, VEXO_DRIVE_BUNDLE_SSD);
}

int VEXODiskCompatibilityGet(const char* szDevPath, int iBuild, int iNano, int isForce) {
    if (!szDevPath) {
        VLOG_ERR("Invalid argument");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return VEXO_DISK_COMPAT_NONE;
    }
    const bool isMaker = VEXODiskIsVexo(szDevPath) == 1;
    if (!isForce && VLIBCConfSupportDiskCompatibility() != 1) return VEXO_DISK_COMPAT_OFF;
    const int answer = Lookup(szDevPath, iBuild, iNano);
    if (answer == VEXO_DISK_COMPAT_NOT_SUPPORT && isMaker)
        return VEXO_DISK_COMPAT_MAKER_NOT_SUPPORT;
    return answer;
}

int VEXODiskCompatibilityCurrentGet(const char* szDevPath, int isForce) {
    const std::optional<int> build = VersionNumber("base");
    if (!build) {
        VLOG_ERR("Fail to get build number from %s", kVersionFile);
        VLOG_ERR("Failed to get ZEM base number");
        return VEXO_DISK_COMPAT_NONE;
    }
    std::optional<int> nano = VersionNumber("nano");
    if (!nano) {
        VLOG_ERR("Fail to get nano from %s", kVersionFile);
        nano = 0;
    }
    return VEXODiskCompatibilityGet(szDevPath, *build, *nano, isForce);
}
