// report.json: the report written member by member (keys are the snake_case names of the
// members, in member order), read back strictly, and the join of shard reports.
#include "report.h"

#include <json-c/json.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <concepts>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace rehearse {

namespace {

// JsonPtr holds one counted reference, and json_object_put on a container also drops the values
// inside it, so the tree is freed with its root. Give a JsonPtr only a reference that is owned,
// not the borrowed pointers Reader works with.
struct JsonPut {
    void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

struct TokenerFree {
    void operator()(json_tokener* t) const { json_tokener_free(t); }
};

// Matches T with or without const, because ToJson hands Members a const Report and FromJson a
// mutable one. Each Members overload thereby accepts exactly one record type, and the calls nested
// in Writer and Reader pick theirs by the type of the member.
template <class T, class U>
concept Is = std::same_as<std::remove_const_t<T>, U>;

// The members of each record, in order, once for writing and reading alike. `v.Time` marks the
// members that carry a duration or a time: left out of a report written without times, and
// optional when read.
template <class V, Is<ProgressRecord> T>
void Members(V& v, T& x) {
    v.Time("at", x.at);
    v("text", x.text);
}

template <class V, Is<LogEntry> T>
void Members(V& v, T& x) {
    v("priority", x.priority);
    v("tag", x.tag);
    v("text", x.text);
    v("failure", x.failure);
}

template <class V, Is<Step> T>
void Members(V& v, T& x) {
    v("name", x.name);
    v("argv", x.argv);
    v("ran", x.ran);
    v("exit_status", x.exitStatus);
    v("signal", x.signal);
    v.Time("seconds", x.seconds);
    v("progress", x.progress);
    v("verdict", x.verdict);
    v("message", x.message);
    v("log", x.log);
}

template <class V, Is<BootFile> T>
void Members(V& v, T& x) {
    v("name", x.name);
    v("bytes", x.bytes);
    v("md5", x.md5);
}

template <class V, Is<BootPartition> T>
void Members(V& v, T& x) {
    v("device", x.device);
    v("files", x.files);
    v("verifies", x.verifies);
    v("set", x.set);
}

template <class V, Is<UnitReport> T>
void Members(V& v, T& x) {
    v("serial", x.serial);
    v("model", x.model);
    v("firmware_before", x.firmwareBefore);
    v("firmware_after", x.firmwareAfter);
    v("commands", x.commands);
}

template <class V, Is<Check> T>
void Members(V& v, T& x) {
    v("what", x.what);
    v("held", x.held);
    v("detail", x.detail);
}

// Each plain v line is a required key and Finish refuses keys that have no line, so adding or
// removing a line here makes report.json files written before the change unreadable, with
// "missing" or "unknown member".
template <class V, Is<Rehearsal> T>
void Members(V& v, T& x) {
    v("profile", x.profile);
    v("profile_file", x.profileFile);
    v("scenario", x.scenario);
    v("description", x.description);
    v("language", x.language);
    v("expected", x.expected);
    v("happened", x.happened);
    v("held", x.held);
    v.Time("seconds", x.seconds);
    v("steps", x.steps);
    v("boot_before", x.bootBefore);
    v("boot_after", x.bootAfter);
    v("units", x.units);
    v("version_after", x.versionAfter);
    v("staged_checksum", x.stagedChecksum);
    v("checks", x.checks);
}

template <class V, Is<Report> T>
void Members(V& v, T& x) {
    v("release", x.release);
    v("release_version", x.releaseVersion);
    v.Time("created", x.created);
    v("shard", x.shard);
    v("rehearsals", x.rehearsals);
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- writing ------------------------------------------------------------------------------

class Writer {
  public:
    // Borrows obj, which has to outlive the writer; ToJson keeps the root in a JsonPtr and Make
    // keeps a nested object in its guard.
    Writer(json_object* obj, bool withTimes) : obj_(obj), withTimes_(withTimes) {}

    template <class T>
    void operator()(const char* key, const T& value) {
        // json_object_object_add takes the value over, also when it fails.
        if (json_object_object_add(obj_, key, Make(value)) != 0)
            throw std::runtime_error(std::string("report.json: cannot add ") + key);
    }
    template <class T>
    void Time(const char* key, const T& value) {
        if (withTimes_) (*this)(key, value);
    }

  private:
    // Builds the JSON value for one member and returns a reference the caller owns. The branches
    // test for the exact type, so a new member of, say, type long would reach the last branch and
    // fail to compile for want of a Members overload.
    template <class T>
    json_object* Make(const T& value) {
        json_object* o = nullptr;
        if constexpr (std::is_same_v<T, std::string>) {
            o = json_object_new_string_len(value.data(), static_cast<int>(value.size()));
        } else if constexpr (std::is_same_v<T, bool>) {
            o = json_object_new_boolean(value ? 1 : 0);
        } else if constexpr (std::is_same_v<T, int>) {
            o = json_object_new_int(value);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            o = json_object_new_uint64(value);
        } else if constexpr (std::is_same_v<T, double>) {
            // Milliseconds are plenty; a fixed form also reads back to the same text.
            double d = std::isfinite(value) ? value : 0.0;
            char text[64];
            std::snprintf(text, sizeof text, "%.3f", d);
            // json-c prints the given text in place of its own rendering of d: 1.23456 is written
            // as 1.235, which reads back as 1.235 and is written as 1.235 again.
            o = json_object_new_double_s(d, text);
        } else if constexpr (IsVector<T>::value) {
            o = json_object_new_array();
            if (o) {
                for (const auto& item : value) {
                    if (json_object_array_add(o, Make(item)) != 0) {
                        json_object_put(o);
                        o = nullptr;
                        break;
                    }
                }
            }
        } else {
            o = json_object_new_object();
            if (o) {
                // Members can throw from a nested member, so the guard owns the half-built object
                // until release hands it to the caller. Passing withTimes_ on makes the choice
                // hold at every depth.
                JsonPtr guard(o);
                Writer inner(o, withTimes_);
                Members(inner, value);
                o = guard.release();
            }
        }
        // Every branch above leaves o null when json-c cannot allocate its value, so this one test
        // turns those failures into an exception.
        if (!o) throw std::runtime_error("report.json: out of memory");
        return o;
    }

    json_object* obj_;
    bool withTimes_;
};

// ---- reading ------------------------------------------------------------------------------

[[noreturn]] void Bad(const std::string& path, const std::string& what) {
    // path is built up on the way down, so a message reads like "report.json:
    // rehearsals[2].steps[0].signal: missing". An empty path stands for the document itself.
    throw std::runtime_error("report.json: " + (path.empty() ? std::string("top level") : path) +
                             ": " + what);
}

std::string TypeName(json_object* o) {
    return json_type_to_name(json_object_get_type(o));
}

class Reader {
  public:
    Reader(json_object* obj, std::string path) : obj_(obj), path_(std::move(path)) {}

    template <class T>
    void operator()(const char* key, T& value) {
        if (json_object* o = Member(key, false)) Parse(o, Join(key), value);
    }
    // Only absence is tolerated: a key that is present goes through the same type checks as any
    // other member, and a null there is refused too.
    template <class T>
    void Time(const char* key, T& value) {
        if (json_object* o = Member(key, true)) Parse(o, Join(key), value);
    }
    // Every member of the object must have been one of the record's.
    void Finish() const {
        // Call after Members has run, because seen_ holds just the keys asked for so far and an
        // earlier call would report the record's own members as unknown.
        json_object_object_foreach(obj_, key, value) {
            (void)value;
            if (std::find(seen_.begin(), seen_.end(), key) == seen_.end())
                Bad(Join(key), "unknown member");
        }
    }

  private:
    [[nodiscard]] std::string Join(std::string_view key) const {
        return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    }

    // The member's value; null when an optional member is absent.
    json_object* Member(const char* key, bool optional) {
        seen_.emplace_back(key);
        json_object* value = nullptr;
        if (!json_object_object_get_ex(obj_, key, &value)) {
            if (optional) return nullptr;
            Bad(Join(key), "missing");
        }
        if (value == nullptr) Bad(Join(key), "null where a value belongs");
        return value;
    }

    template <class T>
    static void Parse(json_object* o, const std::string& path, T& out) {
        if constexpr (std::is_same_v<T, std::string>) {
            if (!json_object_is_type(o, json_type_string))
                Bad(path, "expected a string, found " + TypeName(o));
            out.assign(json_object_get_string(o),
                       static_cast<std::size_t>(json_object_get_string_len(o)));
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!json_object_is_type(o, json_type_boolean))
                Bad(path, "expected true or false, found " + TypeName(o));
            out = json_object_get_boolean(o) != 0;
        } else if constexpr (std::is_same_v<T, int>) {
            if (!json_object_is_type(o, json_type_int))
                Bad(path, "expected an integer, found " + TypeName(o));
            std::int64_t v = json_object_get_int64(o);
            // Reading 64 bits first makes the range visible: 3000000000 is refused here, where a
            // direct read as int would yield a different number.
            if (v < INT_MIN || v > INT_MAX) Bad(path, "integer out of range");
            out = static_cast<int>(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            if (!json_object_is_type(o, json_type_int))
                Bad(path, "expected an integer, found " + TypeName(o));
            // A count above the int64 range comes back from json_object_get_int64 as the largest
            // int64, so it passes this test and is then read in full as uint64.
            if (json_object_get_int64(o) < 0) Bad(path, "expected a count, found a negative one");
            out = json_object_get_uint64(o);
        } else if constexpr (std::is_same_v<T, double>) {
            if (!json_object_is_type(o, json_type_double) && !json_object_is_type(o, json_type_int))
                Bad(path, "expected a number, found " + TypeName(o));
            out = json_object_get_double(o);
            if (!std::isfinite(out)) Bad(path, "number out of range");
        } else if constexpr (IsVector<T>::value) {
            if (!json_object_is_type(o, json_type_array))
                Bad(path, "expected an array, found " + TypeName(o));
            std::size_t n = json_object_array_length(o);
            // Starting from fresh items matters for the optional times: one that is absent keeps
            // its default and not a value out held before.
            out.assign(n, typename T::value_type{});
            for (std::size_t i = 0; i < n; ++i) {
                std::string at = path + "[" + std::to_string(i) + "]";
                json_object* item = json_object_array_get_idx(o, i);
                if (item == nullptr) Bad(at, "null where a value belongs");
                Parse(item, at, out[i]);
            }
        } else {
            if (!json_object_is_type(o, json_type_object))
                Bad(path, "expected an object, found " + TypeName(o));
            // Each nested object gets its own reader and so its own seen_, and Finish runs at
            // every level, so an unknown key is refused however deep it sits.
            Reader inner(o, path);
            Members(inner, out);
            inner.Finish();
        }
    }

    json_object* obj_;
    std::string path_;
    std::vector<std::string> seen_;
};

}  // namespace

// True also for a report without rehearsals.
bool Report::AllHeld() const {
    return std::all_of(rehearsals.begin(), rehearsals.end(),
                       [](const Rehearsal& r) { return r.held; });
}

std::string ToJson(const Report& report, bool withTimes) {
    JsonPtr root(json_object_new_object());
    if (!root) throw std::runtime_error("report.json: out of memory");
    Writer writer(root.get(), withTimes);
    Members(writer, report);
    const char* text = json_object_to_json_string_ext(
        root.get(),
        JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (text == nullptr) throw std::runtime_error("report.json: out of memory");
    // text points into a buffer owned by root, so it has to be copied before root is released at
    // the end of this function.
    return std::string(text) + "\n";
}

Report FromJson(std::string_view json) {
    if (json.size() >= static_cast<std::size_t>(INT_MAX)) Bad("", "too large");
    std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new());
    if (!tok) throw std::runtime_error("report.json: out of memory");
    json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT);
    JsonPtr root(json_tokener_parse_ex(tok.get(), json.data(), static_cast<int>(json.size())));
    json_tokener_error err = json_tokener_get_error(tok.get());
    // The tokener answers continue when the input stops inside a value, as a truncated file does;
    // that is tested apart from real syntax errors to give the clearer message.
    if (err == json_tokener_continue) Bad("", "not JSON: the text ends too early");
    if (err != json_tokener_success)
        Bad("", std::string("not JSON: ") + json_tokener_error_desc(err));
    std::size_t end = std::min(json_tokener_get_parse_end(tok.get()), json.size());
    if (json.find_first_not_of(" \t\r\n", end) != std::string_view::npos)
        Bad("", "not JSON: text after the report");
    // The text null parses successfully and yields a null root, so the error code alone does not
    // prove there is an object to read.
    if (!root || !json_object_is_type(root.get(), json_type_object))
        Bad("", "expected an object, found " + TypeName(root.get()));
    Report report;
    Reader reader(root.get(), "");
    Members(reader, report);
    reader.Finish();
    return report;
}

Report Merge(const std::vector<Report>& shards) {
    if (shards.empty()) throw std::runtime_error("merge: no report to join");
    Report merged;
    merged.release = shards.front().release;
    merged.releaseVersion = shards.front().releaseVersion;
    for (const Report& shard : shards) {
        // The first shard is compared with itself and passes; a later one must agree in both
        // folder and version before its rehearsals are taken over.
        if (shard.release != merged.release || shard.releaseVersion != merged.releaseVersion) {
            throw std::runtime_error("merge: the reports are of different releases: " +
                                     merged.release + " (" + merged.releaseVersion + ") and " +
                                     shard.release + " (" + shard.releaseVersion + ")");
        }
        merged.created = std::max(merged.created, shard.created);  // ISO-8601 UTC sorts as text
        merged.rehearsals.insert(merged.rehearsals.end(), shard.rehearsals.begin(),
                                 shard.rehearsals.end());
    }
    // std::tie compares by reference without copying the strings, first the file, then the
    // scenario. The plain rehearsal has an empty scenario and so comes before the fault scenarios
    // of the same profile.
    auto key = [](const Rehearsal& r) { return std::tie(r.profileFile, r.scenario); };
    std::stable_sort(merged.rehearsals.begin(), merged.rehearsals.end(),
                     [&](const Rehearsal& a, const Rehearsal& b) { return key(a) < key(b); });
    // Works only on the sorted list, where two rehearsals with the same file and scenario are
    // neighbours. Two shards that both ran the same profile plainly stop the merge here.
    auto twice = std::adjacent_find(
        merged.rehearsals.begin(), merged.rehearsals.end(),
        [&](const Rehearsal& a, const Rehearsal& b) { return key(a) == key(b); });
    if (twice != merged.rehearsals.end()) {
        throw std::runtime_error("merge: " + twice->profileFile +
                                 (twice->scenario.empty() ? "" : " (" + twice->scenario + ")") +
                                 " is in more than one report");
    }
    return merged;
}

}  // namespace rehearse
