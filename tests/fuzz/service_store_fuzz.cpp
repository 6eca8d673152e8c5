// The service configuration store on layer files of any content: the definition, override and
// run-time JSON files of one service are made from the input, then the store's readers, the
// definition check and one change followed by a read run on them, as they do on an appliance
// whose package left a broken definition or whose run-time state was cut off mid-write.
//
// The definition folder lies under /usr, which the private file system shares read-only with the
// host: the init lays a private overlay over /usr (usr_overlay.h).
//
// Input: op byte, service name line, key line, then the definition, override and run-time files
// and a list of items (separated by ',') for the change, the four separated by '\x1e' bytes.

#include <iterator>
#include <string>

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
    const uint8_t op = in.Byte();
    const std::string service = ServiceName(in.Line(64));
    const std::string key = in.Line(64);
    const auto parts = fuzz::Split(in.Rest(), '\x1e', 4);

    for (int layer = 0; layer < 3; ++layer) {
        if (static_cast<size_t>(layer) < parts.size() && !(op & (1 << layer))) {
            fuzz::PutFile(LayerPath(layer, service), parts[static_cast<size_t>(layer)]);
        }
    }
    // A second definition that only the enumeration meets.
    if ((op & 0x08) && !parts.empty()) {
        fuzz::PutFile(std::string(VLIBC_SERVICE_DEF_DIR) + "/other.cfg", parts[0]);
    }

    char buf[64];
    const int type = kInfoTypes[(op >> 4) % std::size(kInfoTypes)];
    int state = 0;
    (void)VLIBCServiceCfgValidate(LayerPath(0, service).c_str());
    (void)VLIBCServiceCfgServiceRunkeyGet(service.c_str(), &state);
    (void)VLIBCServiceIsEnabled(service.c_str());
    (void)VLIBCServiceIsPackage(service.c_str());
    if (VLIBCServiceCfgStringValueGet(service.c_str(), key.c_str(), buf, 1 + (op >> 2) % sizeof buf) == 1 &&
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
