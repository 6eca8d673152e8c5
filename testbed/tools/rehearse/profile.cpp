// Reading a profile: the TOML document is parsed whole, then every table is walked against the
// keys it may hold, each value checked for its type, its set of words or its range, and at the
// end the parts that name each other (disks and units, the cabling, the expected firmware) are
// checked against each other. The first thing wrong ends the reading with a ProfileError.
#include "profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <map>
#include <span>
#include <utility>

#include <toml++/toml.h>

namespace rehearse {

namespace {

// A plain function, because the message has to exist before the exception's base class is built.
// With a key it gives text such as `p.toml:12: units[0].serial: must not be empty`; an empty key
// drops out together with its colon.
std::string Compose(const std::string& file, int line, const std::string& key,
                    const std::string& what) {
    std::string text = file + ":" + std::to_string(line) + ": ";
    if (!key.empty()) text += key + ": ";
    return text + what;
}

}  // namespace

// The base class is initialised before the members, so Compose reads file and key while they are
// still intact and only then are they moved into the fields.
ProfileError::ProfileError(std::string file, int line, std::string key, const std::string& what)
    : std::runtime_error(Compose(file, line, key, what)),
      file_(std::move(file)),
      line_(line),
      key_(std::move(key)) {}

namespace {

// These word lists are handed to Section::Word, and the message for a bad value lists the words in
// the order they stand here. A list of exactly two is worded with "or".
constexpr std::array<std::string_view, 2> kLanguages = {"enu", "ger"};
constexpr std::array<std::string_view, 3> kVaults = {"none", "legacy", "current"};
constexpr std::array<std::string_view, 2> kStates = {"enabled", "disabled"};
constexpr std::array<std::string_view, 2> kBuses = {"sata", "sas"};
constexpr std::array<std::string_view, 3> kRoles = {"none", "active", "passive"};
constexpr std::array<std::string_view, 3> kPrechecks = {"passes", "informs", "blocks"};
constexpr std::array<std::string_view, 3> kUpdates = {"succeeds", "fails", "not-run"};
constexpr std::array<std::string_view, 2> kBootSets = {"new", "old"};
constexpr std::array<std::string_view, 4> kFaults = {"EIO", "ENOSPC", "EROFS", "KILL"};
// The write-side calls the fault injector traps, by the names it records them under.
constexpr std::array<std::string_view, 24> kCalls = {
    "openat",   "open",      "creat",           "write",     "pwrite64",
    "writev",   "ftruncate", "fsync",           "fdatasync", "rename",
    "renameat", "renameat2", "unlink",          "unlinkat",  "mkdir",
    "mkdirat",  "link",      "linkat",          "symlink",   "symlinkat",
    "mount",    "umount2",   "copy_file_range", "sendfile"};

// A value as it appears in a message: quoted, with quotes, backslashes and control characters
// escaped.
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // The cast keeps bytes from 0x80 up out of the control range: as a signed char they would
        // be negative and pass the test for less than 0x20. UTF-8 text therefore goes through
        // unchanged, while a newline becomes \x0a.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Hex(std::uint64_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    // Digits come out lowest first and are put in front of those already found, so 0x1f yields "f"
    // and then "1f". The loop runs at least once so that zero gives "0x0" and not a bare prefix.
    do {
        digits.insert(digits.begin(), kHex[value & 0xf]);
        value >>= 4;
    } while (value != 0);
    return "0x" + digits;
}

// 'must be "a" or "b"', 'must be one of "a", "b", "c"'.
std::string MustBeOneOf(std::span<const std::string_view> words) {
    std::string text = words.size() == 2 ? "must be " : "must be one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += words.size() == 2 ? " or " : ", ";
        text += Quote(words[i]);
    }
    return text;
}

std::string_view TypeName(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::table:
            return "a table";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date-time";
        // Not a default label, so that a compiler can still warn about a node type without a case
        // of its own.
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

std::string Expected(std::string_view what, const toml::node& found) {
    return "expected " + std::string(what) + ", found " + std::string(TypeName(found));
}

// "must not be negative (found -1)", "must be between 0 and 255 (found 256)".
std::string RangeText(std::int64_t lo, std::int64_t hi, std::int64_t found) {
    // The largest int or int64 stands for "no upper limit was given". It is left out of the text
    // only when the value is too low; one that is too high still needs the limit named, as in
    // "must be between 0 and 2147483647 (found 3000000000)".
    const bool noUpperBound =
        hi == std::numeric_limits<std::int64_t>::max() || hi == std::numeric_limits<int>::max();
    std::string text;
    if (found < lo && noUpperBound) {
        text = lo == 0   ? "must not be negative"
               : lo == 1 ? "must be greater than 0"
                         : "must be at least " + std::to_string(lo);
    } else {
        text = "must be between " + std::to_string(lo) + " and " + std::to_string(hi);
    }
    return text + " (found " + std::to_string(found) + ")";
}

// The line recorded by the parser when it read the node; it counts from 1, which leaves 0 free for
// errors that belong to no line.
int LineOf(const toml::node& node) {
    return static_cast<int>(node.source().begin.line);
}

// Empty text is not a number here, and callers rely on that to look at the first character
// afterwards. The limit on length is the only bound on the value.
bool IsDigits(std::string_view text, std::size_t maxDigits) {
    return !text.empty() && text.size() <= maxDigits &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Upper and lower case are both accepted, and the text is kept as written, not folded to one case.
bool IsFirmware(std::string_view text) {
    return text.size() == 4 && std::all_of(text.begin(), text.end(), IsHexDigit);
}

// "/volume<N>", N from 1 without leading zeros.
bool IsVolumePath(std::string_view path) {
    constexpr std::string_view kPrefix = "/volume";
    if (!path.starts_with(kPrefix)) return false;
    const std::string_view n = path.substr(kPrefix.size());
    // IsDigits has to come first, since it rules out an empty rest before n[0] is read.
    // "/volume12" passes; "/volume", "/volume0" and "/volume01" do not, nor does a number of more
    // than 6 digits.
    return IsDigits(n, 6) && n[0] != '0';
}

// "host<N>".
bool IsHost(std::string_view text) {
    constexpr std::string_view kPrefix = "host";
    // Unlike volume paths, zero and leading zeros are fine here: "host0" and "host007" both pass,
    // up to 4 digits.
    return text.starts_with(kPrefix) && IsDigits(text.substr(kPrefix.size()), 4);
}

// The file the errors name.
class Context {
  public:
    // Only a reference is kept, so the string must outlive the Context and the sections made from
    // it.
    explicit Context(const std::string& file) : file_(file) {}
    // Marked as not returning so that readers can use a value right after the check that would
    // have failed, with no return of their own on the failing branch.
    [[noreturn]] void Fail(int line, std::string key, const std::string& what) const {
        throw ProfileError(file_, line, std::move(key), what);
    }

  private:
    const std::string& file_;
};

// One table of the document under its dotted path, with typed and checked reads of its keys.
// The reads return nothing for an absent key; a value of the wrong type or out of its set or
// range fails the reading.
class Section {
  public:
    // Holds pointers and not copies, so a Section is cheap to copy into vectors and optionals, but
    // it is valid only while the parsed root table and the Context are alive.
    Section(const Context& ctx, const toml::table& table, std::string path)
        : ctx_(&ctx), table_(&table), path_(std::move(path)) {}

    [[nodiscard]] int Line() const { return LineOf(*table_); }
    [[nodiscard]] const toml::table& Table() const { return *table_; }
    // The root section has an empty path, which keeps a leading dot off the top-level keys. Deeper
    // down, "units[1]" and "serial" give "units[1].serial".
    [[nodiscard]] std::string KeyOf(std::string_view key) const {
        return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    }
    [[nodiscard]] const toml::node* Node(std::string_view key) const { return table_->get(key); }
    // The line of KEY's value, or of the table when KEY is absent.
    [[nodiscard]] int LineOfKey(std::string_view key) const {
        const toml::node* node = Node(key);
        return node != nullptr ? LineOf(*node) : Line();
    }
    [[noreturn]] void Fail(std::string_view key, const std::string& what) const {
        // For a missing key the line is that of the table that should have held it, while the key
        // path still names the missing key itself.
        ctx_->Fail(LineOfKey(key), KeyOf(key), what);
    }

    // Fails on the first key (in the order of the file) that is not one of ALLOWED.
    void Allow(std::initializer_list<std::string_view> allowed) const {
        const toml::key* first = nullptr;
        // The parser's table iterates in key order, not file order, so the loop cannot stop at the
        // first unknown key. It goes through them all and keeps the one with the earliest source
        // position.
        for (auto&& [key, value] : *table_) {
            if (std::find(allowed.begin(), allowed.end(), key.str()) != allowed.end()) continue;
            if (first == nullptr || key.source().begin < first->source().begin) first = &key;
        }
        if (first == nullptr) return;
        std::string list;
        for (const std::string_view name : allowed)
            list += (list.empty() ? "" : ", ") + std::string(name);
        ctx_->Fail(static_cast<int>(first->source().begin.line), KeyOf(first->str()),
                   "unknown key (allowed here: " + list + ")");
    }

    [[nodiscard]] std::optional<std::string> String(std::string_view key) const {
        const toml::node* node = Node(key);
        if (node == nullptr) return std::nullopt;
        // An empty string counts as present and is returned as such; refusing it is left to
        // Required and to the individual readers.
        if (const auto* value = node->as_string()) return value->get();
        Fail(key, Expected("a string", *node));
    }

    // A string that must be there and not be empty.
    [[nodiscard]] std::string Required(std::string_view key) const {
        std::optional<std::string> value = String(key);
        // A wrong type has already failed inside String, so an empty optional here can only mean
        // that the key is absent.
        if (!value) Fail(key, "required key is missing");
        if (value->empty()) Fail(key, "must not be empty");
        return *value;
    }

    // A string that must be one of WORDS.
    [[nodiscard]] std::optional<std::string> Word(std::string_view key,
                                                  std::span<const std::string_view> words) const {
        std::optional<std::string> value = String(key);
        // Nothing comes back only when the key is absent; an empty string is looked up like any
        // other word. ReadScenarios depends on this when it dereferences the result after testing
        // that the key exists.
        if (value && std::find(words.begin(), words.end(), *value) == words.end())
            Fail(key, MustBeOneOf(words) + " (found " + Quote(*value) + ")");
        return value;
    }

    // An integer within [LO, HI].
    [[nodiscard]] std::optional<std::int64_t> Integer(
        std::string_view key, std::int64_t lo,
        std::int64_t hi = std::numeric_limits<std::int64_t>::max()) const {
        const toml::node* node = Node(key);
        if (node == nullptr) return std::nullopt;
        // No conversion takes place: a float such as 1.0 is not an integer node and is refused as
        // the wrong type.
        const auto* value = node->as_integer();
        if (value == nullptr) Fail(key, Expected("an integer", *node));
        if (value->get() < lo || value->get() > hi) Fail(key, RangeText(lo, hi, value->get()));
        return value->get();
    }
    [[nodiscard]] std::optional<int> Int(std::string_view key, int lo,
                                         int hi = std::numeric_limits<int>::max()) const {
        // The range is checked on the full 64-bit value before narrowing, so 4294967297 is
        // reported as out of range and does not turn into 1 in the cast.
        std::optional<std::int64_t> value = Integer(key, lo, hi);
        if (!value) return std::nullopt;
        return static_cast<int>(*value);
    }

    [[nodiscard]] std::optional<bool> Boolean(std::string_view key) const {
        const toml::node* node = Node(key);
        if (node == nullptr) return std::nullopt;
        if (const auto* value = node->as_boolean()) return value->get();
        Fail(key, Expected("a boolean", *node));
    }

    // A non-zero 64-bit SAS address: "0x" and 1 to 16 hex digits, or a non-negative integer.
    [[nodiscard]] std::optional<std::uint64_t> SasAddress(std::string_view key) const {
        const toml::node* node = Node(key);
        if (node == nullptr) return std::nullopt;
        std::uint64_t address = 0;
        if (const auto* text = node->as_string()) {
            const std::string_view s = text->get();
            // The length test keeps substr within the text. A bare "0x" leaves the digits empty
            // and fails below along with a missing prefix.
            const std::string_view digits = s.size() > 2 ? s.substr(2) : std::string_view{};
            // Sixteen hex digits are exactly 64 bits, so the shifting loop below cannot push a
            // digit out at the top. Leading zeros count towards the sixteen.
            if (!(s.starts_with("0x") || s.starts_with("0X")) || digits.size() > 16 ||
                digits.empty() || !std::all_of(digits.begin(), digits.end(), IsHexDigit)) {
                Fail(key, "must be \"0x\" and 1 to 16 hex digits (found " + Quote(s) + ")");
            }
            for (const char c : digits) {
                // In ASCII the digits sort below the letters, and setting bit 0x20 turns a capital
                // into its small letter: 'A' (0x41) becomes 'a' (0x61) and gives 10. For "0x1f"
                // the address goes from 1 to 1 * 16 + 15 = 31.
                const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
                address = (address << 4) | static_cast<std::uint64_t>(v);
            }
        } else if (const auto* number = node->as_integer()) {
            // TOML integers are signed 64-bit numbers here, so an address with its top bit set can
            // only be written as a hex string.
            if (number->get() < 0)
                Fail(key, "must not be negative (found " + std::to_string(number->get()) + ")");
            address = static_cast<std::uint64_t>(number->get());
        } else {
            Fail(key, Expected("a hex string or an integer", *node));
        }
        // Stands after both branches, so it catches the integer 0 and strings such as "0x0000"
        // alike.
        if (address == 0) Fail(key, "must not be zero");
        return address;
    }

    // Four hex digits, the way a unit reports its firmware.
    [[nodiscard]] std::optional<std::string> Firmware(std::string_view key) const {
        std::optional<std::string> value = String(key);
        if (value && !IsFirmware(*value))
            Fail(key, "must be 4 hex digits (found " + Quote(*value) + ")");
        return value;
    }

    [[nodiscard]] std::optional<std::vector<std::string>> StringList(std::string_view key) const {
        const toml::node* node = Node(key);
        if (node == nullptr) return std::nullopt;
        const auto* array = node->as_array();
        if (array == nullptr) Fail(key, Expected("an array of strings", *node));
        std::vector<std::string> out;
        // The first element of the wrong type fails under its own line and index, such as
        // "expect.log_lines[2]". An empty array gives an empty list, which callers can tell from
        // an absent key.
        for (std::size_t i = 0; i < array->size(); ++i) {
            const toml::node& element = *array->get(i);
            const auto* text = element.as_string();
            if (text == nullptr)
                ctx_->Fail(LineOf(element), Indexed(key, i), Expected("a string", element));
            out.push_back(text->get());
        }
        return out;
    }

    // A table of strings: its keys and values as given, each value checked by CHECK (which fails
    // through the section it gets with the value's key).
    template <typename Check>
    [[nodiscard]] std::optional<std::map<std::string, std::string>> StringMap(std::string_view key,
                                                                              Check check) const {
        std::optional<Section> sub = Sub(key);
        if (!sub) return std::nullopt;
        std::map<std::string, std::string> out;
        for (auto&& [name, value] : sub->Table()) {
            // The name comes from walking this same table, so String finds the key and either
            // returns a value or fails on its type; the optional is never empty at this point.
            const std::string text = *sub->String(name.str());
            check(*sub, name.str(), text);
            out.emplace(std::string(name.str()), text);
        }
        return out;
    }

    [[nodiscard]] std::optional<Section> Sub(std::string_view key) const {
        const toml::node* node = Node(key);
        if (node == nullptr) return std::nullopt;
        const auto* table = node->as_table();
        if (table == nullptr) Fail(key, Expected("a table", *node));
        // The new section carries the extended path, so errors inside it name the whole way down
        // from the root. A table that is present but empty still gives a section.
        return Section(*ctx_, *table, KeyOf(key));
    }

    // An array of tables ([[key]] or an array of inline tables).
    [[nodiscard]] std::optional<std::vector<Section>> Tables(std::string_view key) const {
        const toml::node* node = Node(key);
        if (node == nullptr) return std::nullopt;
        const auto* array = node->as_array();
        if (array == nullptr) Fail(key, Expected("an array of tables", *node));
        std::vector<Section> out;
        for (std::size_t i = 0; i < array->size(); ++i) {
            const toml::node& element = *array->get(i);
            const auto* table = element.as_table();
            if (table == nullptr)
                ctx_->Fail(LineOf(element), Indexed(key, i), Expected("a table", element));
            // Sections are added in array order with none skipped, so entry i of the result is
            // element i of the document. ReadUnits relies on that to find the section belonging to
            // a unit by its index.
            out.emplace_back(*ctx_, *table, Indexed(key, i));
        }
        return out;
    }

  private:
    [[nodiscard]] std::string Indexed(std::string_view key, std::size_t i) const {
        return KeyOf(key) + "[" + std::to_string(i) + "]";
    }

    const Context* ctx_;
    const toml::table* table_;
    std::string path_;
};

// Remembers where each value of a kind was first seen, to fail on the second.
class Unique {
  public:
    explicit Unique(std::string what) : what_(std::move(what)) {}
    // Fails when VALUE was seen before; SHOWN is how the message writes it.
    void Add(const Section& section, std::string_view key, const std::string& value,
             const std::string& shown) {
        // When the value is already there, emplace changes nothing and returns the old entry, so
        // the message can point at the first place: 'duplicate unit serial "A" (also
        // units[0].serial)'. VALUE is what gets compared; SHOWN appears only in the text.
        const auto [it, added] = seen_.emplace(value, section.KeyOf(key));
        if (!added)
            section.Fail(key, "duplicate " + what_ + " " + shown + " (also " + it->second + ")");
    }

  private:
    std::string what_;
    std::map<std::string, std::string> seen_;
};

void ReadModel(const Section& s, Model& model) {
    // Checking the names first means a misspelt key is reported and not silently passed over. Each
    // read below assigns only when its key is present, so an absent key leaves the field as the
    // caller handed it in.
    s.Allow({"name", "unique", "hw_version", "supports", "sas_enclosure_max", "bios_version",
             "bios_eunit", "settings"});
    if (auto v = s.String("name")) model.name = *v;
    if (auto v = s.String("unique")) model.unique = *v;
    if (auto v = s.String("hw_version")) model.hwVersion = *v;
    if (auto v = s.StringList("supports")) model.supports = *v;
    if (auto v = s.Int("sas_enclosure_max", 0)) model.sasEnclosureMax = *v;
    if (auto v = s.String("bios_version")) model.biosVersion = *v;
    // The upper limit is the largest 32-bit value, which makes the cast lossless. Absence matters
    // too: BiosEUnitAnswer works out an answer only when this field was left unset.
    if (auto v = s.Integer("bios_eunit", 0, 0xffffffff))
        model.biosEUnit = static_cast<uint32_t>(*v);
    // The check does nothing because a setting may hold any string; StringMap still insists that
    // each value is a string.
    if (auto v =
            s.StringMap("settings", [](const Section&, std::string_view, const std::string&) {}))
        model.settings = *v;
}

void ReadRunning(const Section& s, Running& running) {
    s.Allow({"major", "minor", "buildphase", "buildnumber", "productversion"});
    if (auto v = s.Int("major", 0)) running.major = *v;
    if (auto v = s.Int("minor", 0)) running.minor = *v;
    if (auto v = s.Int("buildphase", 0)) running.buildphase = *v;
    // The build number starts at 1, while the other numbers of the version may be 0.
    if (auto v = s.Int("buildnumber", 1)) running.buildnumber = *v;
    if (auto v = s.String("productversion")) running.productversion = *v;
}

// The serials of the profile's units, for the keys and values that name one.
using UnitSerials = std::vector<std::string>;

// An exact, case-sensitive comparison against the units' own serials; ParseProfile does not put
// the serials of secondaries in the list.
bool NamesUnit(const UnitSerials& units, std::string_view serial) {
    return std::find(units.begin(), units.end(), serial) != units.end();
}

// Serves both the expectations of the whole profile and those of a single scenario; the section's
// path tells the two apart in messages.
void ReadExpect(const Section& s, const UnitSerials& units, Expect& expect) {
    s.Allow({"precheck", "update", "update_exit", "boot_set", "unit_firmware", "log_lines"});
    // The optional is stored as it comes, so an expectation that was not given stays empty and can
    // be told from one that was.
    expect.precheck = s.Word("precheck", kPrechecks);
    expect.update = s.Word("update", kUpdates);
    // Limited to 0 to 255, the range an exit status has when a parent process reads it on POSIX
    // systems.
    expect.updateExit = s.Int("update_exit", 0, 255);
    expect.bootSet = s.Word("boot_set", kBootSets);
    // Here the keys are data: each is a unit's serial. Failing through the map's own section puts
    // that serial into the reported path, as in "expect.unit_firmware.A1".
    const auto check = [&units](const Section& map, std::string_view serial,
                                const std::string& firmware) {
        if (!NamesUnit(units, serial)) map.Fail(serial, "names no unit of the profile");
        if (!IsFirmware(firmware))
            map.Fail(serial, "must be 4 hex digits (found " + Quote(firmware) + ")");
    };
    if (auto v = s.StringMap("unit_firmware", check)) expect.unitFirmware = *v;
    if (auto v = s.StringList("log_lines")) expect.logLines = *v;
}

void ReadPackages(const Section& top, std::vector<Package>& packages) {
    const auto tables = top.Tables("packages");
    if (!tables) return;
    // Lives outside the loop so that it sees the names of all packages; the message for a second
    // one gives the index of the first.
    Unique names("package name");
    for (const Section& s : *tables) {
        s.Allow({"name", "version", "state"});
        Package p;
        p.name = s.Required("name");
        names.Add(s, "name", p.name, Quote(p.name));
        p.version = s.Required("version");
        if (auto v = s.Word("state", kStates)) p.state = *v;
        packages.push_back(std::move(p));
    }
}

void ReadVolumes(const Section& top, std::vector<Volume>& volumes) {
    const auto tables = top.Tables("volumes");
    if (!tables) return;  // the default: /volume1 alone
    // An array that is present but empty is refused, whereas an absent one keeps the volumes the
    // profile already has.
    if (tables->empty()) top.Fail("volumes", "must hold at least one volume (\"/volume1\")");
    // The default entry has to go before the file's own volumes are added. The check for the first
    // volume below also depends on it, as it takes an empty vector to mean the first round.
    volumes.clear();
    Unique paths("volume path");
    for (const Section& s : *tables) {
        s.Allow({"path", "size_mib", "free_mib"});
        Volume v;
        v.path = s.Required("path");
        if (!IsVolumePath(v.path))
            s.Fail("path", "must be \"/volume<N>\" (found " + Quote(v.path) + ")");
        if (volumes.empty() && v.path != "/volume1")
            s.Fail("path", "the first volume must be \"/volume1\" (found " + Quote(v.path) + ")");
        paths.Add(s, "path", v.path, Quote(v.path));
        if (auto n = s.Integer("size_mib", 1)) v.sizeMiB = static_cast<std::uint64_t>(*n);
        if (auto n = s.Integer("free_mib", 0)) v.freeMiB = static_cast<std::uint64_t>(*n);
        // Compared after both reads, so when only one of the two is given it is measured against
        // the other's default. With size_mib = 100, a free_mib of 100 passes and 101 fails. If
        // free_mib is absent, the error shows the line of the table.
        if (v.freeMiB > v.sizeMiB)
            s.Fail("free_mib", "must be at most size_mib (" + std::to_string(v.sizeMiB) +
                                   ") (found " + std::to_string(v.freeMiB) + ")");
        volumes.push_back(std::move(v));
    }
}

// Reads the units; checks serials and SAS addresses for duplicates (across units and their
// secondaries) and the cabling: every unit hangs on an HBA or on another unit, never in a circle.
void ReadUnits(const Section& top, std::vector<Unit>& units) {
    const auto tables = top.Tables("units");
    if (!tables) return;
    // One set for serials and one for addresses, each shared by units and secondaries, so a
    // secondary cannot repeat a value of its own unit or of any other.
    Unique serials("unit serial");
    Unique addresses("SAS address");
    const auto address = [&addresses](const Section& s, std::uint64_t value) {
        // Compared as a number, not as written: "0xFF", "0xff" and 255 are the same address and
        // count as duplicates. The message shows it in hex.
        addresses.Add(s, "sas_address", std::to_string(value), Hex(value));
    };
    for (const Section& s : *tables) {
        s.Allow({"model", "firmware", "sas_address", "serial", "secondaries", "cabled_to",
                 "refuses_download"});
        Unit u;
        if (auto v = s.String("model")) u.model = *v;
        if (auto v = s.Firmware("firmware")) u.firmware = *v;
        // Required reads only strings, while an address may also be an integer, so its absence is
        // tested separately.
        const std::optional<std::uint64_t> sas = s.SasAddress("sas_address");
        if (!sas) s.Fail("sas_address", "required key is missing");
        u.sasAddress = *sas;
        address(s, u.sasAddress);
        u.serial = s.Required("serial");
        serials.Add(s, "serial", u.serial, Quote(u.serial));
        if (auto v = s.String("cabled_to")) u.cabledTo = *v;
        if (auto v = s.Boolean("refuses_download")) u.refusesDownload = *v;
        if (const auto secondaries = s.Tables("secondaries")) {
            for (const Section& t : *secondaries) {
                t.Allow({"model", "firmware", "sas_address", "serial"});
                // A secondary starts with its unit's model and firmware and replaces them only
                // where it has its own, so both must have been read from the unit before this
                // point.
                Secondary sec{.model = u.model, .firmware = u.firmware};
                if (auto v = t.String("model")) sec.model = *v;
                if (auto v = t.Firmware("firmware")) sec.firmware = *v;
                const std::optional<std::uint64_t> secSas = t.SasAddress("sas_address");
                if (!secSas) t.Fail("sas_address", "required key is missing");
                sec.sasAddress = *secSas;
                address(t, sec.sasAddress);
                if (auto v = t.String("serial")) sec.serial = *v;
                // A secondary may go without a serial. Empty ones stay out of the duplicate check,
                // or the second secondary without a serial would be reported.
                if (!sec.serial.empty()) serials.Add(t, "serial", sec.serial, Quote(sec.serial));
                u.secondaries.push_back(std::move(sec));
            }
        }
        units.push_back(std::move(u));
    }

    // Built only once all units are read, so a unit may be cabled to one that comes later in the
    // file. Secondaries are not in it, so naming a secondary's serial in cabled_to fails.
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < units.size(); ++i) index.emplace(units[i].serial, i);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::string& to = units[i].cabledTo;
        // A value of the form host<N> is taken as an HBA even if some unit has that very serial;
        // the walk below tests in the same order.
        if (!IsHost(to) && !index.contains(to))
            (*tables)[i].Fail(
                "cabled_to",
                "must be \"host<N>\" or the serial of another unit (found " + Quote(to) + ")");
    }
    // Follow each unit's cabling up to an HBA; meeting a unit twice on the way is a circle.
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::vector<std::size_t> path;
        std::size_t at = i;
        // Each round either leaves the loop or adds an index not yet in the path, so the walk ends
        // after at most one round more than there are units.
        while (true) {
            const auto met = std::find(path.begin(), path.end(), at);
            if (met != path.end()) {
                // Told from the unit of the circle that comes first in the file.
                std::vector<std::size_t> circle(met, path.end());
                // Turns the circle so that its lowest index stands first while keeping the cabling
                // order, so the message does not depend on where the walk entered. A circle 2, 1
                // becomes 1, 2 and reads "B -> C -> B", reported at B.
                std::rotate(circle.begin(), std::min_element(circle.begin(), circle.end()),
                            circle.end());
                std::string text;
                for (const std::size_t u : circle) text += units[u].serial + " -> ";
                text += units[circle.front()].serial;
                (*tables)[circle.front()].Fail("cabled_to",
                                               "the cabling runs in a circle: " + text);
            }
            path.push_back(at);
            const auto up = index.find(units[at].cabledTo);
            if (IsHost(units[at].cabledTo) || up == index.end()) break;
            at = up->second;
        }
    }
}

void ReadDisks(const Section& top, const UnitSerials& unitSerials, std::vector<Disk>& disks) {
    const auto tables = top.Tables("disks");
    if (!tables) return;
    Unique ports("disk port");
    // Filled only for disks that sit in a unit; a disk without one may share its slot number with
    // others.
    Unique slots("slot");
    for (const Section& s : *tables) {
        s.Allow({"port", "maker", "model", "firmware", "serial", "bus", "unit", "slot"});
        Disk d;
        d.port = s.Required("port");
        ports.Add(s, "port", d.port, Quote(d.port));
        if (auto v = s.String("maker")) d.maker = *v;
        d.model = s.Required("model");
        d.firmware = s.Required("firmware");
        d.serial = s.Required("serial");
        if (auto v = s.Word("bus", kBuses)) d.bus = *v;
        if (auto v = s.String("unit")) d.unit = *v;
        // An empty unit means the disk belongs to none and is not looked up.
        if (!d.unit.empty() && !NamesUnit(unitSerials, d.unit))
            s.Fail("unit", "names no unit of the profile (found " + Quote(d.unit) + ")");
        if (auto v = s.Int("slot", 0)) d.slot = *v;
        // The newline keeps serial and slot apart: without it, unit "A1" with slot 2 and unit "A"
        // with slot 12 would both give "A12". The slot is taken with its default when absent, so
        // two disks of one unit that both omit it collide.
        if (!d.unit.empty())
            slots.Add(s, "slot", d.unit + '\n' + std::to_string(d.slot),
                      std::to_string(d.slot) + " of unit " + Quote(d.unit));
        disks.push_back(std::move(d));
    }
}

void ReadCluster(const Section& s, Cluster& cluster) {
    s.Allow({"role", "peer"});
    if (auto v = s.Word("role", kRoles)) cluster.role = *v;
    if (auto v = s.String("peer")) cluster.peer = *v;
    // Tested on the final values, after both keys are read, so the order of the keys in the file
    // does not matter and an empty peer is treated like a missing one.
    if (cluster.role != "none" && cluster.peer.empty())
        s.Fail("peer", "required when role is " + Quote(cluster.role));
}

void ReadScenarios(const Section& top, const UnitSerials& units, std::vector<Scenario>& scenarios) {
    const auto tables = top.Tables("scenarios");
    if (!tables) return;
    Unique names("scenario name");
    for (const Section& s : *tables) {
        s.Allow({"name", "call", "path", "occurrence", "fault", "expect"});
        Scenario sc;
        sc.name = s.Required("name");
        names.Add(s, "name", sc.name, Quote(sc.name));
        // Word returns nothing for an absent key, so this test is what allows its result to be
        // dereferenced on the next line. The same pairing is used for the fault.
        if (!s.Node("call")) s.Fail("call", "required key is missing");
        sc.call = *s.Word("call", kCalls);
        if (auto v = s.String("path")) sc.path = *v;
        // Occurrences count from 1, so 0 is refused.
        if (auto v = s.Int("occurrence", 1)) sc.occurrence = *v;
        if (!s.Node("fault")) s.Fail("fault", "required key is missing");
        sc.fault = *s.Word("fault", kFaults);
        // Nothing is merged with the profile's own expectations here; the scenario holds only what
        // its own table gives.
        if (auto e = s.Sub("expect")) ReadExpect(*e, units, sc.expect);
        scenarios.push_back(std::move(sc));
    }
}

}  // namespace

Profile ParseProfile(std::string_view text, const std::string& file) {
    const Context ctx(file);
    // Declared outside the try block because every section made below points into it; it has to
    // live until the last reader is done.
    toml::table root;
    try {
        root = toml::parse(text, std::string_view(file));
    } catch (const toml::parse_error& e) {
        // A syntax error belongs to no key, so the key is empty and the message has only file,
        // line and the parser's description. It leaves as a ProfileError like every other failure
        // of the reading.
        ctx.Fail(static_cast<int>(e.source().begin.line), "", std::string(e.description()));
    }

    Profile p;
    p.file = file;
    const Section top(ctx, root, "");
    top.Allow({"name", "description", "language", "vault", "model", "running", "packages",
               "volumes", "disks", "units", "cluster", "expect", "scenarios"});
    if (auto v = top.String("name")) {
        // An empty name is an error, while an absent one falls back to the file name without
        // directory and last extension: "lab/two-units.toml" gives "two-units".
        if (v->empty()) top.Fail("name", "must not be empty");
        p.name = *v;
    } else {
        p.name = std::filesystem::path(file).stem().string();
    }
    if (auto v = top.String("description")) p.description = *v;
    if (auto v = top.Word("language", kLanguages)) p.language = *v;
    if (auto v = top.Word("vault", kVaults)) p.vault = *v;
    if (auto s = top.Sub("model")) ReadModel(*s, p.model);
    if (auto s = top.Sub("running")) ReadRunning(*s, p.running);
    ReadPackages(top, p.packages);
    ReadVolumes(top, p.volumes);
    // The units must come before the disks, the expectations and the scenarios, since all three
    // are checked against the serials gathered here.
    ReadUnits(top, p.units);
    UnitSerials unitSerials;
    for (const Unit& u : p.units) unitSerials.push_back(u.serial);
    ReadDisks(top, unitSerials, p.disks);
    if (auto s = top.Sub("cluster")) ReadCluster(*s, p.cluster);
    if (auto s = top.Sub("expect")) ReadExpect(*s, unitSerials, p.expect);
    ReadScenarios(top, unitSerials, p.scenarios);
    return p;
}

Profile LoadProfile(const std::string& path) {
    // Closes the descriptor on every way out, including the throws below and an exception while
    // the text grows. The test skips a descriptor that was never opened.
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    };
    const auto fail = [&path](int err) -> ProfileError {
        return ProfileError(path, 0, "",
                            std::string("cannot read the profile: ") + std::strerror(err));
    };
    const Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throw fail(errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) throw fail(errno);
    // Opening a directory for reading succeeds, so it is turned away here with the matching error
    // code before any read is tried.
    if (S_ISDIR(st.st_mode)) throw fail(EISDIR);
    std::string text;
    char buffer[65536];
    while (true) {
        // A read may return less than the buffer holds without being at the end; only 0 ends the
        // loop. A call interrupted by a signal is simply repeated, and nothing is lost as no bytes
        // were taken.
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw fail(errno);
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return ParseProfile(text, path);
}

std::uint32_t BiosEUnitAnswer(const Model& model) {
    // The order of the tests decides: a value set in the profile wins, even when it is 0, then
    // support for "sas" gives 0, and only after that does the port setting count.
    if (model.biosEUnit) return *model.biosEUnit;
    if (std::ranges::find(model.supports, "sas") != model.supports.end()) return 0;
    const auto esata = model.settings.find("esataportcfg");
    if (esata == model.settings.end()) return 0;
    // Read as hex with or without a "0x" prefix, and any non-zero value gives 1: "0xff" gives 1
    // and "0x0" gives 0. Text that does not start with a hex number converts to 0 and so gives 0
    // as well.
    return std::strtoul(esata->second.c_str(), nullptr, 16) != 0 ? 1 : 0;
}

}  // namespace rehearse
