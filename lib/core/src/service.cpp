// Service configuration store: the definition, override and run-time JSON layers of each service,
// the definition schema, and the string arrays ("configuration info") that other components
// change. Layer files are written through a temporary file and a rename.
#include "core/service.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/szlist.h"
#include "core/vlog.h"
#include "core/volume.h"

namespace {

// json_object_put drops one reference, so a JsonPtr stands for exactly one owned reference.
// Pointers returned by Member are borrowed and must not be put into one.
struct JsonPut {
    void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

struct TokenerFree {
    void operator()(json_tokener* t) const { json_tokener_free(t); }
};

// Indexed directly by the layer number, so the order here has to match the VLIBC_SERVICE_LAYER_
// constants.
constexpr std::array<const char*, 3> kLayerDir = {
    VLIBC_SERVICE_DEF_DIR,
    "/usr/vexo/etc/vexoservice.override",
    "/run/vexoservice/service",
};
constexpr std::string_view kCfgSuffix = ".cfg";

// Descriptor closed on scope exit.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice, and the second close could hit an unrelated
    // file that had since been given the number.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }

  private:
    int fd_;
};

// ------------------------------------------------------------------------------------------
// Reading JSON files.

enum class ReadStatus { kOk, kMissing, kUnreadable, kBadJson };

struct ReadResult {
    ReadStatus status;
    JsonPtr obj;  // with kOk: the value, absent for a literal null
};

// Reads one JSON value that must fill the whole file (white space aside).
ReadResult ReadJsonFile(const char* szPath) {
    Fd fd(::open(szPath, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return {errno == ENOENT ? ReadStatus::kMissing : ReadStatus::kUnreadable, nullptr};
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return {ReadStatus::kUnreadable, nullptr};
        }
        text.append(buf, static_cast<size_t>(n));
    }
    // The parser takes an int length and is given size + 1, so the largest text that fits has
    // INT_MAX - 1 bytes.
    if (text.size() >= INT_MAX) return {ReadStatus::kBadJson, nullptr};

    std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new());
    if (!tok) return {ReadStatus::kUnreadable, nullptr};
    // The length includes the terminating NUL: the input ends here.
    JsonPtr obj(json_tokener_parse_ex(tok.get(), text.c_str(), static_cast<int>(text.size() + 1)));
    // The returned pointer cannot tell failure from success, because a literal null also parses to
    // a null pointer; only the tokener's status can. A value cut off in the middle leaves the
    // status at "continue", which is refused here too.
    if (json_tokener_get_error(tok.get()) != json_tokener_success)
        return {ReadStatus::kBadJson, nullptr};
    // The parser was also given the terminating NUL, so its end position is clamped to the text.
    // Anything but white space from there on is refused: "{}" followed by a newline passes, "{} x"
    // does not.
    size_t end = std::min(json_tokener_get_parse_end(tok.get()), text.size());
    if (text.find_first_not_of(" \t\r\n", end) != std::string::npos)
        return {ReadStatus::kBadJson, nullptr};
    return {ReadStatus::kOk, std::move(obj)};
}

// False for a null pointer, so a file holding a literal null is not taken for an object.
bool IsObject(const json_object* o) {
    return json_object_is_type(o, json_type_object);
}

// The member of an object, absent when the key is missing or the value is not an object's.
json_object* Member(json_object* obj, const char* szKey) {
    json_object* value = nullptr;
    return json_object_object_get_ex(obj, szKey, &value) ? value : nullptr;
}
// True for a key whose value is JSON null, where Member returns a null pointer just as it does for
// an absent key. Callers ask this first, to tell "absent" from "present with the wrong type".
bool HasMember(json_object* obj, const char* szKey) {
    return json_object_object_get_ex(obj, szKey, nullptr);
}

// Adds or replaces a member; the value is released when the object could not take it.
bool SetMember(json_object* obj, const char* szKey, json_object* value) {
    if (json_object_object_add(obj, szKey, value) == 0) return true;
    json_object_put(value);
    return false;
}

// ------------------------------------------------------------------------------------------
// Definition schema.

struct SchemaRow {
    const char* key;
    const char* parent;  // absent: top level
    json_type type;
    bool required;
};

// Only keys listed here are checked; others, such as "pause" or "is_package", pass unseen.
// required_resource has no row of its own and is checked only through its children.
constexpr auto kSchema = std::to_array<SchemaRow>({
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_vexoservice", nullptr, json_type_array, false},
    {"conflict_vexoservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
});

// Checks the rows in order and logs the first violation.
bool CheckSchema(json_object* root) {
    // Checks presence, type and non-empty arrays, but neither the text of strings nor the elements
    // of arrays.
    for (const SchemaRow& row : kSchema) {
        json_object* scope = root;
        if (row.parent) {
            if (!HasMember(root, row.parent)) {
                // An absent parent excuses its optional children: without required_resource the
                // "volume" row is skipped.
                if (!row.required) continue;
                VLOG_ERR("required object [%s] is not exist", row.parent);
                return false;
            }
            scope = Member(root, row.parent);
            if (!IsObject(scope)) {
                VLOG_ERR("[%s] is not a json type object", row.parent);
                return false;
            }
        }
        // A key set to JSON null counts as present, so it gets past this test and fails the type
        // check below, even when the key is optional.
        if (!HasMember(scope, row.key)) {
            if (!row.required) continue;
            VLOG_ERR("required key [%s] not exist", row.key);
            return false;
        }
        json_object* value = Member(scope, row.key);
        if (!json_object_is_type(value, row.type)) {
            VLOG_ERR("[%s] json type is not correct", row.key);
            return false;
        }
        // Applies to optional keys as well: a definition with nothing to list has to leave the key
        // out instead of giving an empty array.
        if (row.type == json_type_array && json_object_array_length(value) == 0) {
            VLOG_ERR("[%s] json array is empty", row.key);
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------------------------------------------
// Layers.

JsonPtr NewObject(const char* szService) {
    JsonPtr obj(json_object_new_object());
    if (!obj) {
        VLOG_ERR("Failed to create json object for service [%s]", szService);
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
    }
    return obj;
}

// One layer as an object: the definition must exist and pass the schema; a missing override or
// run-time layer is an empty object, and one that holds no JSON object is removed.
JsonPtr ReadLayer(const char* szService, int layer) {
    char path[4096];
    if (VLIBCServiceCfgConfigPathGet(layer, szService, path, sizeof path) != 0) {
        VLOG_ERR("Fail to get config for service [%s]", szService);
        return nullptr;
    }
    ReadResult r = ReadJsonFile(path);
    switch (r.status) {
        case ReadStatus::kMissing:
            if (layer != VLIBC_SERVICE_LAYER_DEF) return NewObject(szService);
            VLOG_ERR("service config for service [%s] is not exist", szService);
            VLIBC_ERR_SET(ERR_NOT_EXIST);
            return nullptr;
        case ReadStatus::kUnreadable:
            VLIBC_ERR_SET(ERR_OPEN_FAILED);
            return nullptr;
        // Text that does not parse fails the call and the file stays. Only a layer that parses to
        // something other than an object is removed and replaced by an empty one, further down.
        case ReadStatus::kBadJson:
            VLOG_ERR("[%s] is not a json format file.", path);
            VLIBC_ERR_SET(ERR_BAD_FORMAT);
            return nullptr;
        case ReadStatus::kOk:
            break;
    }
    if (layer == VLIBC_SERVICE_LAYER_DEF) {
        if (!IsObject(r.obj.get())) {
            VLOG_ERR("Incorrect object format on service [%s]", szService);
            VLIBC_ERR_SET(ERR_BAD_FORMAT);
            return nullptr;
        }
        // Validation goes by path, so the definition is read a second time. It sets the error code
        // itself, which is why none is set here.
        if (VLIBCServiceCfgValidate(path) != 0) {
            VLOG_ERR("Failed to validate service file [%s]", path);
            return nullptr;
        }
        // The move has to be spelled out: obj is a member of a local, which return does not move
        // implicitly, and a JsonPtr cannot be copied.
        return std::move(r.obj);
    }
    if (!IsObject(r.obj.get())) {
        VLOG_ERR("Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                 szService, layer, path);
        ::unlink(path);
        return NewObject(szService);
    }
    return std::move(r.obj);
}

// The definition with the top-level keys of the override and run-time layers put over it.
JsonPtr ReadMerged(const char* szService) {
    JsonPtr root = ReadLayer(szService, VLIBC_SERVICE_LAYER_DEF);
    if (!root) return nullptr;
    // The run-time layer comes last and so wins over the override. Whole top-level values are
    // replaced, not merged: if the definition has init_job_map with "upstart" and "sysv" and the
    // override has one with only "upstart", the result has no "sysv".
    for (int layer : {VLIBC_SERVICE_LAYER_OVERRIDE, VLIBC_SERVICE_LAYER_RUN}) {
        JsonPtr over = ReadLayer(szService, layer);
        if (!over) return nullptr;
        for (auto it = json_object_iter_begin(over.get()), end = json_object_iter_end(over.get());
             !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
            // json_object_get takes an extra reference for root, because over drops its own at the
            // end of this round. Without it the value would be freed while still in root.
            if (!SetMember(root.get(), json_object_iter_peek_name(&it),
                           json_object_get(json_object_iter_peek_value(&it)))) {
                VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
                return nullptr;
            }
        }
    }
    // Only the definition was checked against the schema. Values from the other layers can have
    // any type, so users of the result check types again.
    return root;
}

// A top-level string value copied into the buffer (truncated): 1 found, 0 absent, -1 when the
// value is not a string.
int CopyString(json_object* root, const char* szKey, char* szBuf, int cbBuf) {
    if (!HasMember(root, szKey)) return 0;
    json_object* value = Member(root, szKey);
    if (!json_object_is_type(value, json_type_string)) {
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    const char* text = json_object_get_string(value);
    // Expects cbBuf of at least 1, since 0 would turn into a huge size after the cast. With cbBuf
    // 6, "disabled" is cut to "disab".
    size_t n = std::min(std::strlen(text), static_cast<size_t>(cbBuf - 1));
    std::memcpy(szBuf, text, n);
    szBuf[n] = '\0';
    return 1;
}

// Says where a configuration list lives: under parent, or at the top level when parent is null.
// VLIBCServiceCfgConfigInfoSet writes to the given layer, while VLIBCServiceCfgConfigInfoGet reads
// the merged view and ignores that field.
struct InfoType {
    int type;
    const char* key;
    const char* parent;
    int layer;
};

constexpr auto kInfoTypes = std::to_array<InfoType>({
    {VLIBC_SERVICE_INFO_VOLUME, "volume", "required_resource", VLIBC_SERVICE_LAYER_OVERRIDE},
    {VLIBC_SERVICE_INFO_SHARE, "share", "required_resource", VLIBC_SERVICE_LAYER_OVERRIDE},
    {VLIBC_SERVICE_INFO_UPSTART, "upstart", "init_job_map", VLIBC_SERVICE_LAYER_OVERRIDE},
    {VLIBC_SERVICE_INFO_SYSV, "sysv", "init_job_map", VLIBC_SERVICE_LAYER_OVERRIDE},
    {VLIBC_SERVICE_INFO_REQUIRED, "required_vexoservice", nullptr, VLIBC_SERVICE_LAYER_OVERRIDE},
    {VLIBC_SERVICE_INFO_CONFLICT, "conflict_vexoservice", nullptr, VLIBC_SERVICE_LAYER_OVERRIDE},
    {VLIBC_SERVICE_INFO_FIREWALL, "firewall_section_map", nullptr, VLIBC_SERVICE_LAYER_OVERRIDE},
    {VLIBC_SERVICE_INFO_CUSTOM, "custom", nullptr, VLIBC_SERVICE_LAYER_RUN},
    {VLIBC_SERVICE_INFO_REQUEST, "request_service", nullptr, VLIBC_SERVICE_LAYER_OVERRIDE},
});

// Returns a pointer into the static table, or null for an unknown type, which both callers report
// as a bad parameter.
const InfoType* FindInfoType(int type) {
    auto it = std::find_if(kInfoTypes.begin(), kInfoTypes.end(),
                           [type](const InfoType& t) { return t.type == type; });
    return it == kInfoTypes.end() ? nullptr : &*it;
}

// Compares the way the list itself is sorted, so in a list sorted without regard to case "Web"
// counts as present once "web" is.
bool ListHas(const VLIBSZLIST* pList, const char* szItem) {
    return (pList->nSortType == VLIBSZLIST_SORT_UNICODE_CASE ? VLIBCSzListCaseFind(pList, szItem)
                                                             : VLIBCSzListFind(pList, szItem)) >= 0;
}

// A temporary file beside a target, removed unless it was renamed over the target.
class TempFile {
  public:
    // mkstemp replaces the X's inside path_, which afterwards holds the real name for the rename
    // or unlink. Being in the target's directory keeps the rename within one file system, where it
    // replaces the target in one step.
    explicit TempFile(const std::string& target)
        : path_(target + ".XXXXXX"), fd_(::mkstemp(path_.data())), created_(fd_ >= 0) {}
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        // Decided by created_ rather than fd_, because SyncAndClose resets fd_ to -1 while the
        // file still exists and has to be removed if the rename never happens.
        if (created_ && !renamed_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    [[nodiscard]] bool ok() const { return fd_ >= 0; }
    bool Write(std::string_view text) {
        while (!text.empty()) {
            ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            // write may take only part of the text; if 4 of 10 bytes went out, the next round
            // sends the remaining 6.
            text.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    bool SyncAndClose() {
        bool synced = ::fsync(fd_) == 0;
        // Closes even when the sync failed, so the descriptor does not leak; success needs both.
        // Setting fd_ to -1 then keeps the destructor from closing it again.
        bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return synced && closed;
    }
    bool RenameOver(const char* szTarget) {
        renamed_ = ::rename(path_.c_str(), szTarget) == 0;
        return renamed_;
    }

  private:
    // Members are initialised in this order: mkstemp needs path_ built first, and created_ reads
    // fd_.
    std::string path_;
    int fd_;
    bool created_;
    bool renamed_ = false;
};

}  // namespace

int VLIBCServiceCfgConfigPathGet(int layer, const char* szService, char* szPath, int cbPath) {
    if (layer < 0 || layer >= static_cast<int>(kLayerDir.size()) || !szService || !szPath ||
        cbPath <= 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string path = std::string(kLayerDir[static_cast<size_t>(layer)]) + "/" + szService;
    path += kCfgSuffix;
    // The terminator needs a place too, so a path of 40 characters needs cbPath of at least 41. A
    // path that does not fit is refused, not cut, and the buffer stays untouched.
    if (path.size() >= static_cast<size_t>(cbPath)) {
        VLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    std::memcpy(szPath, path.c_str(), path.size() + 1);
    return 0;
}

int VLIBCServiceCfgValidate(const char* szFile) {
    if (!szFile) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (::access(szFile, R_OK) != 0) {
        VLIBC_ERR_SET(errno == ENOENT ? ERR_NOT_EXIST : ERR_SYSTEM_CALL);
        return -1;
    }
    ReadResult r = ReadJsonFile(szFile);
    switch (r.status) {
        // Still possible after the access check, as the file can vanish between the two calls.
        case ReadStatus::kMissing:
            VLIBC_ERR_SET(ERR_NOT_EXIST);
            return -1;
        case ReadStatus::kUnreadable:
            VLIBC_ERR_SET(ERR_SYSTEM_CALL);
            return -1;
        case ReadStatus::kBadJson:
            VLOG_ERR("[%s] is not a json format file.", szFile);
            VLIBC_ERR_SET(ERR_BAD_FORMAT);
            return -1;
        case ReadStatus::kOk:
            break;
    }
    // A top-level value that is no object has no members, so it fails at "auto_start", the first
    // required row.
    if (!CheckSchema(r.obj.get())) {
        VLOG_ERR("[%s] CheckFromat failed", szFile);
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    return 0;
}

// Lists the services whose definition passes validation, adding to what the list already holds.
// The result is 0 on success, not a count. Enumerating also changes the disk, because invalid
// definitions are moved away.
int VLIBCServiceEnum(VLIBSZLIST** ppList) {
    if (!ppList || !*ppList) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    vexo::SzList files(VLIBCSzListAlloc(1024));
    if (!files) return -1;
    if (VLIBCFileEnumDir(VLIBC_SERVICE_DEF_DIR, ".cfg", files.addr(),
                         VLIBC_ENUM_REG | VLIBC_MATCH_SUFFIX) < 0)
        return -1;
    for (int i = 0; i < files->nItem; ++i) {
        const std::string_view name = files->pszItem[i];
        // A file named just ".cfg" would give an empty service name.
        if (!name.ends_with(kCfgSuffix) || name.size() == kCfgSuffix.size()) continue;
        const std::string path = std::string(VLIBC_SERVICE_DEF_DIR) + "/" + std::string(name);
        if (VLIBCServiceCfgValidate(path.c_str()) == 0) {
            // Cuts the four characters of the suffix: "web.cfg" has 7, so the first 3 are kept and
            // "web" is pushed.
            const std::string service(name.substr(0, name.size() - kCfgSuffix.size()));
            if (VLIBCSzListPush(ppList, service.c_str()) < 0) return -1;
            continue;
        }
        // An invalid definition goes out of the way, into the error folder.
        if (::mkdir(VLIBC_SERVICE_ERROR_DIR, 0755) != 0)
            VLOG_ERR("Failed to mkdir [%s] errno=%d/%m", VLIBC_SERVICE_ERROR_DIR, errno);
        // The file keeps its name, so a file of that name already in the error folder is replaced
        // by the rename.
        const std::string moved = std::string(VLIBC_SERVICE_ERROR_DIR) + "/" + std::string(name);
        if (::rename(path.c_str(), moved.c_str()) != 0)
            VLOG_ERR("Failed to move file [%s] to [%s] errno=%d/%m", path.c_str(), moved.c_str(),
                     errno);
    }
    return 0;
}

json_object* VLIBCServiceCfgRootObjectGet(const char* szService) {
    if (!szService) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // release hands the reference to the caller, who has to drop it with json_object_put. A failed
    // read gives null.
    return ReadMerged(szService).release();
}

// Writes the whole object as the new content of one layer. The definition layer is refused, so
// only the override and run-time files can be changed this way. pObj stays the caller's.
int VLIBCServiceCfgRootObjectSet(const char* szService, json_object* pObj, int layer) {
    if (!szService || !pObj ||
        (layer != VLIBC_SERVICE_LAYER_OVERRIDE && layer != VLIBC_SERVICE_LAYER_RUN)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    char path[4096];
    if (VLIBCServiceCfgConfigPathGet(layer, szService, path, sizeof path) != 0) {
        VLOG_ERR("Fail to get config for service [%s]", szService);
        return -1;
    }
    const std::string_view whole = path;
    const size_t slash = whole.rfind('/');
    if (slash == std::string_view::npos || slash == 0) {
        VLOG_ERR("faild to get dir path [%s]", path);
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // For "/run/vexoservice/service/web.cfg" this is "/run/vexoservice/service". It has to exist
    // before the temporary file, which is created inside it.
    const std::string dir(whole.substr(0, slash));
    if (VEXOFSMkdirP(dir.c_str(), nullptr, 1, 0, 0, 0755) != 0) {
        VLOG_ERR("VEXOFSMkdirP(%s) failed. " VLIBC_ERR_FMT " (%m)", dir.c_str(), VLIBC_ERR_ARGS);
        return -1;
    }

    TempFile temp(path);
    if (!temp.ok()) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    // The text belongs to pObj and is not freed here; it has to be used before the object is
    // changed or serialised again.
    const char* text = json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PRETTY);
    // Writing, syncing and closing all come before the rename, so the target name never refers to
    // a half-written file. On any failure here the old file stays and TempFile removes the new
    // one.
    if (!text || !temp.Write(text) || !temp.SyncAndClose()) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (!temp.RenameOver(path)) {
        VLIBC_ERR_SET(ERR_RENAME_FAILED);
        return -1;
    }
    // mkstemp creates the file with mode 0600, so other users can read the layer only after this
    // call. If it fails, the result is -1 although the new content is already in place.
    if (::chmod(path, 0644) != 0) {
        VLOG_ERR("Fail to chmod [%s]. errno=%m", path);
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

// Returns 1 when found, 0 when the key is absent and -1 on failure, so a caller must not take 0
// for success. Only top-level keys of the merged view are looked up.
int VLIBCServiceCfgStringValueGet(const char* szService, const char* szKey, char* szBuf,
                                  int cbBuf) {
    if (!szService || !szKey || !szBuf || cbBuf <= 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    JsonPtr root = ReadMerged(szService);
    if (!root) return -1;
    return CopyString(root.get(), szKey, szBuf, cbBuf);
}

int VLIBCServiceCfgServiceRunkeyGet(const char* szService, int* pState) {
    if (!szService || !pState) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    JsonPtr root = ReadMerged(szService);
    if (!root) return -1;
    // Six bytes hold "pause", the longest word compared below, with its terminator.
    char autoStart[6];
    int found = CopyString(root.get(), "auto_start", autoStart, sizeof autoStart);
    if (found < 0) return -1;
    // The schema demands auto_start in the definition, and merging replaces keys but never removes
    // one, so this branch is only a safeguard.
    if (found == 0) {
        VLIBC_ERR_SET(ERR_KEY_NOT_FOUND);
        return -1;
    }
    if (::strcasecmp(autoStart, "yes") == 0) {
        // With auto_start "yes" a separate "pause" key decides. Absent or anything but "yes" means
        // enabled; a value that is not a string fails the call.
        char pause[6];
        int paused = CopyString(root.get(), "pause", pause, sizeof pause);
        if (paused < 0) return -1;
        *pState = paused == 1 && ::strcasecmp(pause, "yes") == 0 ? VLIBC_SERVICE_PAUSED
                                                                 : VLIBC_SERVICE_ENABLED;
        return 0;
    }
    if (::strcasecmp(autoStart, "no") == 0) {
        *pState = VLIBC_SERVICE_DISABLED;
        return 0;
    }
    // The paused state can also be given directly in auto_start, without the "pause" key.
    if (::strcasecmp(autoStart, "pause") == 0) {
        *pState = VLIBC_SERVICE_PAUSED;
        return 0;
    }
    VLIBC_ERR_SET(ERR_BAD_FORMAT);
    return -1;
}

// A paused service counts as enabled. Any failure, such as an unknown service, gives 0 just like a
// disabled one; only the error slot tells them apart.
int VLIBCServiceIsEnabled(const char* szService) {
    int state = 0;
    if (VLIBCServiceCfgServiceRunkeyGet(szService, &state) != 0) return 0;
    return state == VLIBC_SERVICE_ENABLED || state == VLIBC_SERVICE_PAUSED ? 1 : 0;
}

// The match is case-sensitive, unlike that of auto_start: "Yes" gives 0 here. Failure gives 0 as
// well.
int VLIBCServiceIsPackage(const char* szService) {
    char value[32];
    return VLIBCServiceCfgStringValueGet(szService, "is_package", value, sizeof value) == 1 &&
                   std::strcmp(value, "yes") == 0
               ? 1
               : 0;
}

int VLIBCServiceCfgConfigInfoGet(const char* szService, int type, VLIBSZLIST** ppList) {
    const InfoType* info = FindInfoType(type);
    if (!info || !szService || !ppList || !*ppList) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    JsonPtr root = ReadMerged(szService);
    if (!root) return -1;
    json_object* scope = root.get();
    if (!IsObject(scope)) {
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    if (info->parent) {
        // An absent parent or key means an empty list: success, with nothing added.
        if (!HasMember(scope, info->parent)) return 0;
        scope = Member(scope, info->parent);
        if (!IsObject(scope)) {
            VLIBC_ERR_SET(ERR_BAD_FORMAT);
            return -1;
        }
    }
    if (!HasMember(scope, info->key)) return 0;
    json_object* array = Member(scope, info->key);
    if (!json_object_is_type(array, json_type_array)) {
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    const size_t count = json_object_array_length(array);
    for (size_t i = 0; i < count; ++i) {
        json_object* item = json_object_array_get_idx(array, i);
        // Elements that are not strings are passed over without an error, as the schema does not
        // check what arrays contain.
        if (!json_object_is_type(item, json_type_string)) continue;
        const char* text = json_object_get_string(item);
        // Compares with all that the list holds, including items from before the call, so one list
        // can gather several types or services without repeats.
        if (ListHas(*ppList, text)) continue;
        if (VLIBCSzListPush(ppList, text) < 0) return -1;
    }
    return 0;
}

int VLIBCServiceCfgConfigInfoSet(const char* szService, int type, const VLIBSZLIST* pList) {
    const InfoType* info = FindInfoType(type);
    if (!info || !szService) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Starts from the one layer to be written, not from the merged view; otherwise the
    // definition's values would be copied into the override and hide later changes to it. Other
    // keys of the layer are kept.
    JsonPtr layer = ReadLayer(szService, info->layer);
    if (!layer) {
        VLOG_ERR("Failed to get json object for set service config info");
        return -1;
    }
    json_object* scope = layer.get();
    if (info->parent) {
        json_object* parent = Member(scope, info->parent);
        // A parent that is absent, or is there but no object, is replaced by a new empty one.
        if (!IsObject(parent)) {
            parent = json_object_new_object();
            if (!parent || !SetMember(scope, info->parent, parent)) {
                VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
                return -1;
            }
        }
        // scope is only borrowed from here on: the layer owns the parent and frees it on each
        // return.
        scope = parent;
    }
    // With a null or empty list this removal is the whole change. For a top-level key such as
    // "request_service" the definition's own list then shows through again in the merged view.
    json_object_object_del(scope, info->key);
    if (pList && pList->nItem > 0) {
        // The array is attached before it is filled, so the layer owns it and the error returns
        // below need not free it.
        json_object* array = json_object_new_array();
        if (!array || !SetMember(scope, info->key, array)) {
            VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        for (int i = 0; i < pList->nItem; ++i) {
            json_object* item = json_object_new_string(pList->pszItem[i]);
            if (!item || json_object_array_add(array, item) != 0) {
                // A successful add takes over the item's reference; a failed one leaves it here to
                // be dropped. For a null item the call does nothing.
                json_object_put(item);
                VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
                return -1;
            }
        }
    }
    // Saving is the last step, so an error while building the list leaves the stored layer as it
    // was.
    return VLIBCServiceCfgRootObjectSet(szService, layer.get(), info->layer);
}
