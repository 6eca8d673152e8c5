// The service configuration store on layer files of any content: the definition, override and
// run-time JSON files of one service are made from the input, then the store's readers, the
// definition check and one change followed by a read run on them, as they do on an appliance
// whose package left a broken definition or whose run-time state was cut off mid-write.
//
// The definition folder lies under /usr, which the private file system shares read-only with the
// host: the init lays a private overlay over /usr (usr_overlay.h).
//
// Input: the mode byte (fuzz::TakeMode). Structured: op byte, service name line, key line, then
// the definition, override and run-time files and a list of items (separated by ',') for the
// change, the four separated by '\x1e' bytes. Raw: the rest is the layer file the choice picks
// (choice % 3: definition, override, run-time), the others are kBaseline's, for service "svc" and
// key "auto_start"; the info type is kInfoTypes[choice / 3 % 9], and the change always runs.

#include <iterator>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "core/service.h"
#include "core/str.h"
#include "core/szlist.h"
#include "fuzz_target.h"
#include "usr_overlay.h"

namespace {

constexpr const char* kStoreRoots[] = {"/usr/vexo", "/run/vexoservice"};
constexpr int kInfoTypes[] = {
    VLIBC_SERVICE_INFO_VOLUME,   VLIBC_SERVICE_INFO_SHARE,    VLIBC_SERVICE_INFO_UPSTART,
    VLIBC_SERVICE_INFO_SYSV,     VLIBC_SERVICE_INFO_REQUIRED, VLIBC_SERVICE_INFO_CONFLICT,
    VLIBC_SERVICE_INFO_FIREWALL, VLIBC_SERVICE_INFO_CUSTOM,   VLIBC_SERVICE_INFO_REQUEST,
};
// The raw mode's layers (definition, override, run-time) and the change's items.
constexpr const char* kBaseline[] = {
    (R"({"service_name":"svc","auto_start":"yes","user_controllable":"yes",)"
     R"("required_resource":{"volume":["/volume1"],"share":["homes"]},)"
     R"("init_job_map":{"upstart":["svc-job"],"sysv":["svc"]},"required_vexoservice":["net"],)"
     R"("conflict_vexoservice":[],"firewall_section_map":["svc"],"request_service":["a","b"],)"
     R"("is_package":"yes"})"),
    R"({"auto_start":"no","required_resource":{"volume":["/volume2"]}})",
    R"({"pause":"yes","custom":["zem-upgrade"]})",
    "zem-upgrade,other"};

// A name that stays one file name inside the layer folders.
std::string ServiceName(const std::string& raw) {
    std::string name;
    for (const char c : raw) {
        if (c != '/' && c != '\0') name.push_back(c);
        if (name.size() == 48) break;
    }
    if (name.empty() || name == "." || name == "..") name = "svc";
    return name;
}

std::string LayerPath(int layer, const std::string& service) {
    char path[4096];
    if (VLIBCServiceCfgConfigPathGet(layer, service.c_str(), path, sizeof path) != 0) {
        __builtin_trap();  // the three layers always have a path
    }
    return path;
}

}  // namespace

FUZZ_INIT(service_store) {
    fuzz::EnterSandbox();
    fuzz::OverlayUsr();
}

FUZZ_TARGET(service_store) {
    fuzz::Reader in(data);
    const fuzz::Mode mode = fuzz::TakeMode(in);
    char buf[64];
    uint8_t op = 0;
    std::string service = "svc";
    std::string key = "auto_start";
    std::vector<std::string> parts;
    int type = 0;
    size_t cb = sizeof buf;
    if (mode.raw) {
        parts.assign(std::begin(kBaseline), std::end(kBaseline));
        parts[mode.choice % 3] = in.RestString();
        op = 0x80;  // every layer there, the change runs
        type = kInfoTypes[mode.choice / 3 % std::size(kInfoTypes)];
    } else {
        op = in.Byte();
        service = ServiceName(in.Line(64));
        key = in.Line(64);
        parts = fuzz::Split(in.Rest(), '\x1e', 4);
        type = kInfoTypes[(op >> 4) % std::size(kInfoTypes)];
        cb = 1 + (op >> 2) % sizeof buf;
    }

    for (int layer = 0; layer < 3; ++layer) {
        if (static_cast<size_t>(layer) < parts.size() && !(op & (1 << layer))) {
            fuzz::PutFile(LayerPath(layer, service), parts[static_cast<size_t>(layer)]);
        }
    }
    // A second definition that only the enumeration meets.
    if ((op & 0x08) && !parts.empty()) {
        fuzz::PutFile(std::string(VLIBC_SERVICE_DEF_DIR) + "/other.cfg", parts[0]);
    }

    int state = 0;
    (void)VLIBCServiceCfgValidate(LayerPath(0, service).c_str());
    (void)VLIBCServiceCfgServiceRunkeyGet(service.c_str(), &state);
    (void)VLIBCServiceIsEnabled(service.c_str());
    (void)VLIBCServiceIsPackage(service.c_str());
    if (VLIBCServiceCfgStringValueGet(service.c_str(), key.c_str(), buf, static_cast<int>(cb)) == 1 &&
        std::memchr(buf, '\0', sizeof buf) == nullptr) {
        __builtin_trap();
    }
    vexo::SzList info(VLIBCSzListAlloc(0));
    (void)VLIBCServiceCfgConfigInfoGet(service.c_str(), type, info.addr());
    json_object* root = VLIBCServiceCfgRootObjectGet(service.c_str());
    json_object_put(root);

    if (op & 0x80) {
        // A change of the type's array from the input's items, then a read of it.
        vexo::SzList items(VLIBCSzListAlloc(0));
        if (parts.size() > 3) (void)VLIBCStrSep(parts[3].c_str(), ",", items.addr());
        (void)VLIBCServiceCfgConfigInfoSet(service.c_str(), type, items.get());
        vexo::SzList after(VLIBCSzListAlloc(0));
        (void)VLIBCServiceCfgConfigInfoGet(service.c_str(), type, after.addr());
    }

    vexo::SzList services(VLIBCSzListAlloc(0));
    (void)VLIBCServiceEnum(services.addr());

    for (const char* root_dir : kStoreRoots) fuzz::RemoveTree(root_dir);
}
