// Volume paths, the storage daemon's volume table and the kernel's mount list: the table and the
// mount list are made from the input (the mount list is bound over this process's own
// /proc/self/mounts inside the private file system), then the volume and file-system readers run
// on them, as they do on an appliance whose storage state a crash or a bad daemon left behind.
//
// Input: the mode byte (fuzz::TakeMode). Structured: option byte, a path line for the path
// grammar, an attribute line, then the volume table and the mount list separated by a '\x1e' byte.
// Raw: the choice's bit 0 picks the file the rest is, the volume table (the mount list is
// kMountList) or the mount list (the table is kTable); the option byte is the choice's bits 1-6
// shifted up by two, the path "/volume1/share", no attribute.
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/szlist.h"
#include "core/volume.h"
#include "fuzz_target.h"

namespace {

constexpr const char* kMounts = "/tmp/fuzz-mounts";
// The raw mode's other file.
constexpr const char* kTable =
    "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
    "/dev/vg2/volume_2\t/volumeX2\tcrashed\tbuilding\tloc-eunit\tcnr-eunit\n";
constexpr const char* kMountList =
    "/dev/vg1/volume_1 /volume1 ext4 rw,relatime 0 0\n"
    "/dev/vg2/volume_2 /volumeX2 btrfs ro,relatime 0 0\nproc /proc proc rw 0 0\n";

// Mount points the table names directly under the root (such as "/volume1") are made as
// directories, so that the file-system queries reach them; returns what was made.
std::vector<std::string> MakeMountPoints(const std::string& table, std::string_view attr) {
    std::vector<std::string> made;
    size_t start = 0;
    while (start < table.size() && made.size() < 8) {
        size_t end = table.find('\n', start);
        if (end == std::string::npos) end = table.size();
        const std::string line = table.substr(start, end - start);
        start = end + 1;
        const size_t a = line.find_first_of(" \t");
        if (a == std::string::npos) continue;
        const size_t b = line.find_first_not_of(" \t", a);
        if (b == std::string::npos) continue;
        const std::string dir = line.substr(b, line.find_first_of(" \t", b) - b);
        if (dir.size() < 2 || dir.size() > 64 || dir[0] != '/' || !dir.starts_with("/volume") ||
            dir.find('/', 1) != std::string::npos || dir.find('\0') != std::string::npos ||
            ::access(dir.c_str(), F_OK) == 0) {
            continue;
        }
        fuzz::MakeDirs(dir);
        made.push_back(dir);
        if (!attr.empty()) {
            (void)::setxattr(dir.c_str(), VOL_ATTR_XATTR, attr.data(), attr.size(), 0);
        }
        if (line.find("@brick") != std::string::npos) fuzz::MakeDirs(dir + "/@brick");
    }
    return made;
}

int FilterByCtx(const VOL_TABLE_ROW* pRow, void* pCtx) {
    const int mode = *static_cast<const int*>(pCtx);
    return (pRow->location + pRow->status + mode) & 3;
}

int GlusterNode() { return 1; }

}  // namespace

FUZZ_INIT(volume) {
    fuzz::EnterSandbox();
    fuzz::PutFile(kMounts, std::string_view(""));
    char self[64];
    std::snprintf(self, sizeof self, "/proc/%d/mounts", static_cast<int>(::getpid()));
    if (::mount(kMounts, self, nullptr, MS_BIND, nullptr) != 0) {
        std::perror("fuzz volume: bind mount list");
        std::_Exit(2);
    }
}

FUZZ_TARGET(volume) {
    fuzz::Reader in(data);
    const fuzz::Mode mode = fuzz::TakeMode(in);
    uint8_t opt = 0;
    std::string path = "/volume1/share";
    std::string attr;
    std::string table = kTable;
    std::string mounts = kMountList;
    if (mode.raw) {
        opt = static_cast<uint8_t>((mode.choice >> 1) << 2);
        ((mode.choice & 1) ? mounts : table) = in.RestString();
    } else {
        opt = in.Byte();
        path = in.Line();
        attr = in.Line(16);
        const auto parts = fuzz::Split(in.Rest(), '\x1e', 2);
        table = parts[0];
        mounts = parts.size() > 1 ? parts[1] : std::string();
    }

    VOL_PATH vol{};
    (void)VLIBCVolumePathParse(path.c_str(), &vol);

    fuzz::PutFile(VOL_TABLE_PATH, table);
    fuzz::PutFile(kMounts, mounts);
    const std::vector<std::string> made = MakeMountPoints(table, attr);

    int filterMode = opt & 3;
    const VOL_TABLE_FILTER filter{FilterByCtx, &filterMode};
    VOL_TABLE_ROW* rows = nullptr;
    if (VLIBCVolumeTableEnum(&rows, (opt & 4) ? &filter : nullptr) == 0) {
        for (const VOL_TABLE_ROW* r = rows; r; r = r->pNext) {
            if (r->szDevPath[sizeof r->szDevPath - 1] != '\0' ||
                r->szMountPoint[sizeof r->szMountPoint - 1] != '\0') {
                __builtin_trap();
            }
        }
    }
    VLIBCVolumeTableFree(rows);

    VLIBCVolumeSetGlusterNodeQuery((opt & 8) ? GlusterNode : nullptr);
    VOL_INFO* vols = VLIBCVolumeMountVolAllEnum(opt & 0x10, (opt >> 5) & 0x0F, (opt >> 6) & 3);
    VLIBCVolumeInfoListFree(vols);
    VLIBCVolumeSetGlusterNodeQuery(nullptr);

    const FS_PATH_FILTER pathFilter{path.empty() ? nullptr : path.c_str(), opt & 3};
    vexo::SzList list(VLIBCSzListAlloc(0));
    (void)VLIBCFSPathEnum((opt & 0x80) ? &pathFilter : nullptr, list.addr());
    FS_INFO* info = nullptr;
    if (VLIBCFSInfoGet(path.c_str(), &info) == 1 && info == nullptr) __builtin_trap();
    VLIBCFSInfoFree(info);
    if (list && list->nItem > 0) {
        FS_INFO** all = nullptr;
        const int n = FSInfoGetAll(list.get(), &all);
        if (n > list->nItem) __builtin_trap();
        if (n >= 0) FSInfoFreeAll(all, list->nItem);
    }

    for (const std::string& dir : made) fuzz::RemoveTree(dir);
    fuzz::RemoveTree(VOL_TABLE_PATH);
}
