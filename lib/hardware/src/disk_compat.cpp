// The maker's own drives among the installed disks, and the lookup of a disk in the drive
// compatibility database of the appliance model: from which release on a disk model and firmware
// is supported, unverified or not supported.
#define VLOG_SOURCE "disk_compatibility"

#include <json-c/json.h>
#include <regex.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/str.h"
#include "core/vlog.h"
#include "core/volume.h"
#include "enclosure/devname.h"
#include "enclosure/enc_cache.h"
#include "hardware/disk.h"

namespace {

constexpr const char* kDatabaseFormat = "/var/lib/disk-compatibility/%s_v7.db";
constexpr const char* kVersionFile = "/etc.defaults/VERSION";
constexpr const char* kMakerVendor = "Corvanta";
constexpr uint32_t kMakerDriveKinds = VEXO_DISK_MASK_INTERNAL | VEXO_DISK_MASK_EUNIT |
                                      VEXO_DISK_MASK_CACHE | VEXO_DISK_MASK_SYSTEM;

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

// Whether ARRAY is an array whose elements all have TYPE.
[[nodiscard]] bool IsArrayOf(json_object* array, json_type type) {
    if (!json_object_is_type(array, json_type_array)) return false;
    const size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; ++i)
        if (!json_object_is_type(json_object_array_get_idx(array, i), type)) return false;
    return true;
}

// Whether the members of a time line that the lookup reads have the types of the format: the time
// line an object, "zem_ver" an array of texts, "compatibility_interval" an array of objects whose
// "compatibility" is a text. A member that is absent is the lookup's concern, not a type error;
// one of another type (a JSON null among them) makes the database one that cannot be parsed.
[[nodiscard]] bool TimeLineWellTyped(json_object* timeLine) {
    if (!json_object_is_type(timeLine, json_type_object)) return false;
    json_object* member = nullptr;
    if (json_object_object_get_ex(timeLine, "zem_ver", &member) &&
        !IsArrayOf(member, json_type_string))
        return false;
    if (!json_object_object_get_ex(timeLine, "compatibility_interval", &member)) return true;
    if (!IsArrayOf(member, json_type_object)) return false;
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
    const bool hasIntervals = json_object_object_get_ex(timeLine, "compatibility_interval", &intervals);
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

// The model member for the disk model: the exact name, else the first pattern that matches;
// nothing when no member is the model's. The member's value is as found (null for a JSON null).
[[nodiscard]] std::optional<json_object*> ModelMember(json_object* info, const char* model) {
    json_object* found = nullptr;
    if (json_object_object_get_ex(info, model, &found)) return found;
    json_object_object_foreach(info, key, value) {
        if (VEXORegexMatch(model, key, REG_EXTENDED | REG_ICASE, 0, 0) == 1) return value;
    }
    return std::nullopt;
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

// The count a repetition interval "{m}", "{m,}" or "{m,n}" (the part after the brace, up to the
// closing one) gives at most, and its length; nothing when it is not an interval.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> Interval(std::string_view rest,
                                                                          bool isExtended) {
    const std::string_view close = isExtended ? "}" : "\\}";
    const size_t end = rest.find(close);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view body = rest.substr(0, end);
    if (body.empty() || body.find_first_not_of("0123456789,") != std::string_view::npos) return std::nullopt;
    const size_t comma = body.find(',');
    const std::string_view low = body.substr(0, comma);
    const std::string_view high = comma == std::string_view::npos ? std::string_view() : body.substr(comma + 1);
    // Enough digits to be past any limit are read as the limit.
    auto number = [](std::string_view digits) {
        std::size_t n = 0;
        for (char c : digits) n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(c - '0'), kRegexPositionsMax + 1);
        return n;
    };
    const std::size_t count = high.empty() ? number(low) + 1 : number(high);
    return std::make_pair(std::max<std::size_t>(count, 1), end + close.size());
}

// Whether the compiled pattern stays within kRegexPositionsMax positions: each character or
// bracket expression is one, a group the sum of its content, an interval multiplies what it
// follows by its largest count, "+" doubles it (it is compiled as the atom and then the atom
// repeated) and "*" or "?" keeps it; each repetition adds one position of its own. So stacked
// operators ("a++++...") are counted as the compiled pattern grows: twice per "+".
[[nodiscard]] bool RegexSizeBounded(std::string_view pattern, bool isExtended) {
    struct Level {
        std::size_t total = 0;
        std::size_t last = 0;  // the positions of the last atom, which an interval repeats
    };
    std::vector<Level> levels(1);
    const auto add = [&levels](std::size_t n) {
        levels.back().total = std::min(levels.back().total + n, kRegexPositionsMax + 1);
        levels.back().last = n;
    };
    const auto repeat = [&levels](std::size_t count) {
        Level& level = levels.back();
        const std::size_t grown = std::min(level.last * count + 1, kRegexPositionsMax + 1);
        level.total = std::min(level.total - level.last + grown, kRegexPositionsMax + 1);
        level.last = grown;
    };
    // Postfix repetition operators and the copies of their atom each makes.
    const auto postfix = [isExtended](std::string_view rest) -> std::pair<std::size_t, std::size_t> {
        if (rest[0] == '*') return {1, 1};
        if (isExtended && (rest[0] == '+' || rest[0] == '?')) return {rest[0] == '+' ? 2 : 1, 1};
        if (!isExtended && (rest.starts_with("\\+") || rest.starts_with("\\?")))
            return {rest[1] == '+' ? 2 : 1, 2};
        return {0, 0};
    };
    const std::string_view open = isExtended ? "(" : "\\(";
    const std::string_view close = isExtended ? ")" : "\\)";
    const std::string_view brace = isExtended ? "{" : "\\{";
    for (size_t i = 0; i < pattern.size();) {
        const std::string_view rest = pattern.substr(i);
        if (rest.starts_with(open)) {
            levels.emplace_back();
            i += open.size();
        } else if (rest.starts_with(close) && levels.size() > 1) {
            const std::size_t inner = levels.back().total + 1;
            levels.pop_back();
            add(inner);
            i += close.size();
        } else if (const auto interval = rest.starts_with(brace) ? Interval(rest.substr(brace.size()), isExtended)
                                                               : std::nullopt) {
            repeat(interval->first);
            i += brace.size() + interval->second;
        } else if (const auto [copies, length] = postfix(rest); length > 0) {
            repeat(copies);
            i += length;
        } else if (rest[0] == '[') {
            // A bracket expression: a leading "]" (after an optional "^") is one of its members.
            size_t j = rest.size() > 1 && rest[1] == '^' ? 2 : 1;
            if (j < rest.size() && rest[j] == ']') ++j;
            while (j < rest.size() && rest[j] != ']') {
                const bool isClass = rest[j] == '[' && j + 1 < rest.size() && std::strchr(":.=", rest[j + 1]);
                j = isClass ? std::min(rest.find(']', j + 2), rest.size() - 1) + 1 : j + 1;
            }
            add(1);
            i += std::min(j + 1, rest.size());
        } else {
            add(1);
            i += rest[0] == '\\' && rest.size() > 1 ? 2 : 1;
        }
        if (levels.back().total > kRegexPositionsMax) return false;
    }
    return levels.front().total <= kRegexPositionsMax;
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
    const JsonRoot root(json_object_from_file(path));
    if (!root) {
        VLOG_ERR("Failed to load Compatibility database %s", path);
        return VEXO_DISK_COMPAT_NONE;
    }
    json_object* info = nullptr;
    if (!json_object_object_get_ex(root.get(), "disk_compatbility_info", &info) ||
        !json_object_is_type(info, json_type_object)) {
        VLOG_ERR("Failed to parse compatibility database %s", path);
        return VEXO_DISK_COMPAT_NONE;
    }
    char release[32];
    std::snprintf(release, sizeof release, "%d.%d", iBuild, iNano);
    const auto unparsable = [&path] {
        VLOG_ERR("Failed to parse compatibility database %s", path);
        return VEXO_DISK_COMPAT_NONE;
    };
    const std::optional<json_object*> modelInfo = ModelMember(info, trimmed);
    if (!modelInfo) return VEXO_DISK_COMPAT_UNVERIFIED;
    if (!json_object_is_type(*modelInfo, json_type_object)) return unparsable();
    json_object* timeLine = nullptr;
    if (!json_object_object_get_ex(*modelInfo, firmware, &timeLine) &&
        !json_object_object_get_ex(*modelInfo, "default", &timeLine)) {
        VLOG_ERR("There's no default firmware for disk model info %s",
                 json_object_to_json_string(*modelInfo));
        VLOG_ERR("Failed to get default time line for disk model %s firmware %s", trimmed, firmware);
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
    regex_t re;
    if (!RegexSizeBounded(szPattern, (cflags & REG_EXTENDED) != 0) ||
        ::regcomp(&re, szPattern, cflags) != 0) {
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    std::unique_ptr<regex_t, void (*)(regex_t*)> owner(&re, ::regfree);
    regmatch_t match{};
    const bool wantMatch = !(cflags & REG_NOSUB);
    if (::regexec(&re, szText, wantMatch ? 1 : 0, wantMatch ? &match : nullptr, eflags) != 0)
        return 0;
    if (!isWhole) return 1;
    return wantMatch && match.rm_so == 0 &&
                   static_cast<size_t>(match.rm_eo) == std::strlen(szText)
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
    if (answer == VEXO_DISK_COMPAT_NOT_SUPPORT && isMaker) return VEXO_DISK_COMPAT_MAKER_NOT_SUPPORT;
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
