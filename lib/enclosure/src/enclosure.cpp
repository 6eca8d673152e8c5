// The enclosure list: records, model identification, the model and enclosure type tables, the
// enumeration from sysfs and SMP answers, the cable walk and the lookup.
#include "enclosure/enclosure.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errslot.h"
#include "core/szlist.h"
#include "core/volume.h"
#include "enclosure/transport.h"

// Builds one linked list of SAS enclosures out of sysfs and SMP phy lists, then serves lookups in
// it and a walk along its cables. VEXOEnclosureListEnum drives the work: master expanders become
// records, the built-in HBAs become a record in front, secondary expanders are hung under the
// record they are cabled to, and disks, wide ports and identities are filled in last. The order
// matters, because secondaries are matched by names stored earlier and the multipath merge
// compares identities that FillRest stores. Two constant tables lead from a model ID to an
// enclosure type and from there to slot and port counts, and ModelTables derives the phy maps.
#define VLOG_SOURCE "enclosure"
#include "core/vlog.h"

namespace {

constexpr const char* kVendor = "Corvanta";
constexpr const char* kModelPrefix = "Corvanta-";
constexpr const char* kExpanderClass = "/sys/class/sas_expander/";
// VEXOSESExpanderEnum cuts this many characters off each glob match to get the bare expander name,
// so the number must change together with the path.
constexpr std::size_t kExpanderClassLen = 24;  // strlen(kExpanderClass)
constexpr const char* kHwVersionFile = "/proc/sys/kernel/vexo_hw_version";
constexpr int kAttrMax = 255;  // longest sysfs attribute line kept

// Phys 0-15 leave room for four wide ports of four phys each. A type with a fifth port would run
// into the disk phys.
constexpr int kFirstDiskPhy = 16;
// Positions 7 to 66 are 60 disk slots and 68 to 71 are four cache slots; 67 belongs to neither.
// The phy tables hold 0 for a phy without a slot, which StoreDisk ignores because it lies outside
// both ranges.
constexpr int kPosDiskFirst = 7;
constexpr int kPosDiskLast = 66;
constexpr int kPosCacheFirst = 68;
constexpr int kPosCacheLast = 71;
constexpr int kHbaPhysPerPort = 4;
// Three secondaries with 20 slots each cover the 60 disk positions: the last one starts at 7 + 40
// = 47 and ends at 66, which is kPosDiskLast.
constexpr int kSecondarySlots = 20;
// The attached device types of an SMP phy entry. An end device can be a disk or an HBA, so the
// code tells them apart by whether the phy belongs to a wide port or to a slot.
constexpr int kDeviceEnd = 1;
constexpr int kDeviceExpander = 2;
constexpr int kDeviceFanout = 3;

// ---------------------------------------------------------------------------------------------
// Small helpers.

class Glob {
  public:
    // A pattern without a match also makes glob() return non-zero, so an error and an empty
    // directory look alike: size() is 0 and the callers' loops do not run.
    explicit Glob(const std::string& pattern) { ok_ = ::glob(pattern.c_str(), 0, nullptr, &g_) == 0; }
    // g_ starts zeroed, so this call is harmless after a glob that failed. Copies are deleted
    // because two objects would free the same path array.
    ~Glob() { ::globfree(&g_); }
    Glob(const Glob&) = delete;
    Glob& operator=(const Glob&) = delete;
    [[nodiscard]] std::size_t size() const { return ok_ ? g_.gl_pathc : 0; }
    // There is no bounds check: i must be below size(). The returned pointer dies with the Glob.
    [[nodiscard]] const char* operator[](std::size_t i) const { return g_.gl_pathv[i]; }

  private:
    glob_t g_{};
    bool ok_ = false;
};

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

// The first line of a file without trailing newlines and blanks, at most `maxLen` characters;
// nothing when the file cannot be opened or read.
[[nodiscard]] std::optional<std::string> FirstLine(const std::string& path, int maxLen = kAttrMax) {
    File f(std::fopen(path.c_str(), "r"));
    if (!f) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        return std::nullopt;
    }
    // fgets gets maxLen + 1 as its size, so it stores at most maxLen characters and a terminator.
    // A longer line is cut, not rejected.
    std::vector<char> buf(static_cast<std::size_t>(maxLen) + 2, '\0');
    if (std::fgets(buf.data(), maxLen + 1, f.get()) == nullptr) {
        if (std::ferror(f.get())) {
            VLIBC_ERR_SET(ERR_READ_FAILED);
            return std::nullopt;
        }
        // End of file before any character counts as an empty line, not as a failure. A caller
        // that needs content has to test for it, as VEXOEnclosureSASAddressGet does.
        return std::string();
    }
    std::string line(buf.data());
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    // Blanks at the end would break the exact comparisons further down: "KE600   " has to become
    // "KE600" before VEXOEnclosureUnitModelIDGet can match it.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.pop_back();
    return line;
}

[[nodiscard]] std::string ExpanderAttr(std::string_view name, std::string_view attr) {
    std::string p(kExpanderClass);
    p += name;
    p += '/';
    p += attr;
    return p;
}

void CopyText(char* dst, std::size_t size, std::string_view text) {
    // Text that does not fit is cut and still terminated: ten characters into a buffer of 8 copy
    // 7. The size must be at least 1, since size - 1 would wrap around at 0.
    const std::size_t n = std::min(size - 1, text.size());
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// Zero-filled storage for n records; sets the memory code when there is none.
template <typename T>
[[nodiscard]] T* ZeroAlloc(std::size_t n = 1) {
    // The code relies on the zeros: they stand for empty lists, null owners, free disk slots and
    // unknown addresses. No constructor runs, and the memory goes back through std::free, so T
    // must stay a plain struct.
    auto* p = static_cast<T*>(std::calloc(n, sizeof(T)));
    if (p == nullptr) VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
    return p;
}

// The failure of a call with a missing or bad argument.
int BadParameter() {
    VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
    VLOG_ERR("Bad parameter");
    return -1;
}

// The last "/"-separated component of the real path, or nothing.
[[nodiscard]] std::optional<std::string> RealLastComponent(const std::string& path) {
    char buf[PATH_MAX];
    // realpath resolves a symlink before it applies the ".." parts behind it. SecondaryPass
    // depends on this to climb the device tree and not the /sys/class directory.
    if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
    std::string_view r(buf);
    return std::string(r.substr(r.rfind('/') + 1));
}

// ---------------------------------------------------------------------------------------------
// Model and enclosure type tables.

struct ModelRow {
    uint32_t id;
    const char* product;
    uint32_t encType;   // 0: none
    // Says whether TablesOf holds phy tables for this model. Without them FillExpanders skips the
    // expander and VEXOEnclosureExpanderSpecGet fails.
    bool hasSpec;
    uint64_t fwVersion;
    int secondaryIndex;  // -1 for a master; else which third of the enclosure's slots it serves
};

// Several expanders can share one enclosure type: the three MXQ9 Edge rows all point to type 14
// and differ in the third they serve. Type 24 has no row in kEncTypes, so VEXOEnclosureInfoInit
// rejects it and MasterPass passes over a KE600 unit.
constexpr ModelRow kModels[] = {
    {VEXO_EXP_MODEL_NH410, "NH410", 1, true, 0, -1},
    {VEXO_EXP_MODEL_KE120, "KE120", 2, true, 0, -1},
    {VEXO_EXP_MODEL_KE125, "KE125", 3, true, 0, -1},
    {VEXO_EXP_MODEL_NH430, "NH430", 4, true, 0, -1},
    {VEXO_EXP_MODEL_NH435, "NH435", 5, true, 0, -1},
    {VEXO_EXP_MODEL_KE130, "KE130", 6, true, 0, -1},
    {VEXO_EXP_MODEL_NH440, "NH440", 7, true, 0, -1},
    {VEXO_EXP_MODEL_KE140, "KE140", 9, true, 0x206, -1},
    {VEXO_EXP_MODEL_KE240, "KE240", 10, true, 0x206, -1},
    {VEXO_EXP_MODEL_KE145, "KE145", 11, true, 0, -1},
    {VEXO_EXP_MODEL_MXQ9_EDGE_L, "MXQ9 Edge-L", 14, true, 0, 0},
    {VEXO_EXP_MODEL_MXQ9_EDGE_C, "MXQ9 Edge-C", 14, true, 0, 1},
    {VEXO_EXP_MODEL_MXQ9_EDGE_R, "MXQ9 Edge-R", 14, true, 0, 2},
    {VEXO_EXP_MODEL_NH550_S1, "NH550_S1", 22, false, 0, 0},
    {VEXO_EXP_MODEL_NH550_S2, "NH550_S2", 22, false, 0, 1},
    {VEXO_EXP_MODEL_NH550_S3, "NH550_S3", 22, false, 0, 2},
    {VEXO_EXP_MODEL_KE600, "KE600", 24, false, 0, -1},
    {VEXO_EXP_MODEL_KE600_S1, "KE600_S1", 24, false, 0, 0},
    {VEXO_EXP_MODEL_KE600_S2, "KE600_S2", 24, false, 0, 1},
    {VEXO_EXP_MODEL_KE600_S3, "KE600_S3", 24, false, 0, 2},
    {VEXO_EXP_MODEL_KF_9_10, "KF_9_10", 25, true, 0, -1},
    {VEXO_EXP_MODEL_KE150, "KE150", 26, true, 0, -1},
};

[[nodiscard]] const ModelRow* FindModel(uint32_t id) {
    for (const auto& m : kModels)
        if (m.id == id) return &m;
    return nullptr;
}

// attrs: the five words of a type record (fans, power supplies, temperature sensors, LED style,
// slot columns); the library copies them into every record.
struct EncTypeRow {
    uint32_t type;
    const char* model;
    int diskMax;
    int widePorts;
    // Copied to isInternal; EncHeadGet starts the cable walk at the first record where it is 1.
    uint32_t internal;
    uint32_t cacheMax;
    uint32_t attrs[5];
};

// Rows are found by their type value and not by index, so gaps in the numbering do no harm. Type 0
// must stay unused, because it means "no type" to the callers.
constexpr EncTypeRow kEncTypes[] = {
    {1, "NH410", 10, 2, 1, 2, {2, 1, 2, 1, 5}},   {2, "KE120", 12, 4, 0, 0, {2, 2, 2, 2, 4}},
    {3, "KE125", 12, 2, 0, 0, {2, 2, 2, 2, 4}},   {4, "NH430", 12, 2, 1, 0, {2, 2, 2, 1, 4}},
    {5, "NH435", 12, 2, 1, 0, {2, 2, 2, 1, 4}},   {6, "KE130", 12, 4, 0, 0, {2, 2, 2, 2, 4}},
    {7, "NH440", 12, 2, 1, 0, {2, 2, 2, 1, 4}},   {8, "NH450", 12, 1, 1, 0, {2, 2, 2, 1, 4}},
    {9, "KE140", 12, 2, 0, 0, {2, 2, 2, 2, 4}},   {10, "KE240", 24, 2, 0, 0, {4, 2, 3, 2, 6}},
    {11, "KE145", 12, 2, 0, 0, {2, 2, 2, 2, 4}},  {12, "NH510", 12, 1, 1, 0, {2, 2, 2, 1, 4}},
    {13, "NH520", 12, 1, 1, 0, {2, 2, 2, 1, 4}},  {14, "NH540", 60, 1, 1, 0, {6, 2, 6, 3, 12}},
    {15, "NH610", 24, 1, 1, 0, {4, 2, 3, 1, 6}},  {16, "NH620", 24, 1, 1, 0, {4, 2, 3, 1, 6}},
    {17, "NH650", 12, 1, 1, 0, {2, 2, 2, 1, 4}},  {19, "NH630", 24, 1, 1, 0, {4, 2, 3, 1, 6}},
    {20, "NH640", 24, 1, 1, 0, {4, 2, 3, 1, 6}},  {23, "NH530", 12, 1, 1, 0, {2, 2, 2, 1, 4}},
    {25, "KF910", 24, 2, 0, 0, {4, 2, 3, 2, 6}},  {26, "KE150", 12, 2, 0, 0, {2, 2, 2, 2, 4}},
};

[[nodiscard]] const EncTypeRow* FindEncType(uint32_t type) {
    for (const auto& t : kEncTypes)
        if (t.type == type) return &t;
    return nullptr;
}

// Phy tables of one model, built once: masters carry wide port 1 on phys 0-3 (up-link), 2 on 4-7
// (down-link), on four-port models 3 on 8-11 (up-link) and 4 on 12-15 (down-link); disk slot s on
// phy 16 + s, cache slots after the disks, the virtual SES phy last. A secondary expander carries
// one up-link port on phys 0-3 and its third of the enclosure's slots from phy 16 on.
struct ModelTables {
    // Counts the slots of the table plus the last phy: NH410 gives 16 + 10 disks + 2 caches + 1 =
    // 29, and a secondary gives 16 + 20 + 1 = 37.
    int phyNumber = 0;
    int widePorts = 0;
    // Indexed by phy. Port numbers start at 1, and 0 marks a phy that is in no wide port.
    std::vector<int> phyToPort;
    std::vector<int> phyToPosition;
    std::vector<std::vector<int>> portPhyLists;
    // These pointers aim at the buffers inside portPhyLists. Moving a ModelTables keeps those
    // buffers, but a copy would still point into the object it was copied from, so the tables are
    // moved into the map in TablesOf.
    std::vector<const int*> portPhys;
    std::vector<uint32_t> portRoles;

    explicit ModelTables(const ModelRow& m) {
        const EncTypeRow* t = FindEncType(m.encType);
        const bool secondary = m.secondaryIndex >= 0;
        // A secondary has a fixed number of slots whatever its type says, while a master takes
        // diskMax from the type row. With no row the disk count is 0 and the tables hold no slots.
        const int disks = secondary ? kSecondarySlots : (t ? t->diskMax : 0);
        const int caches = secondary || !t ? 0 : static_cast<int>(t->cacheMax);
        widePorts = secondary ? 1 : (t ? t->widePorts : 0);
        phyNumber = kFirstDiskPhy + disks + caches + 1;
        phyToPort.assign(static_cast<std::size_t>(phyNumber), 0);
        phyToPosition.assign(static_cast<std::size_t>(phyNumber), 0);
        for (int p = 0; p < widePorts; ++p) {
            std::vector<int> phys;
            for (int k = 0; k < 4; ++k) {
                phys.push_back(4 * p + k);
                phyToPort[static_cast<std::size_t>(4 * p + k)] = p + 1;
            }
            // The list is handed out as a bare pointer without a length, so -1 marks its end: port
            // 2 is 4, 5, 6, 7, -1.
            phys.push_back(-1);
            portPhyLists.push_back(std::move(phys));
            // p counts from 0, so ports 1 and 3 are up-links and ports 2 and 4 are down-links.
            portRoles.push_back(p % 2 == 0 ? VEXO_PORT_ROLE_UPLINK : VEXO_PORT_ROLE_DOWNLINK);
        }
        for (const auto& l : portPhyLists) portPhys.push_back(l.data());
        // Shifts a secondary to its part of the enclosure. MXQ9 Edge-C has index 1, so the base is
        // 20 and its phy 16 maps to position 7 + 20 = 27.
        const int slotBase = secondary ? kSecondarySlots * m.secondaryIndex : 0;
        for (int s = 0; s < disks; ++s)
            phyToPosition[static_cast<std::size_t>(kFirstDiskPhy + s)] = kPosDiskFirst + slotBase + s;
        // Cache phys follow straight after the disk phys: on NH410 phys 26 and 27 map to positions
        // 68 and 69.
        for (int c = 0; c < caches; ++c)
            phyToPosition[static_cast<std::size_t>(kFirstDiskPhy + disks + c)] = kPosCacheFirst + c;
    }
};

[[nodiscard]] const ModelTables& TablesOf(const ModelRow& m) {
    // Built on the first call and kept until the program ends, so references and raw pointers into
    // the tables can be handed out. The language makes this first initialisation thread-safe.
    static const std::map<uint32_t, ModelTables> kTables = [] {
        std::map<uint32_t, ModelTables> t;
        for (const auto& row : kModels)
            if (row.hasSpec) t.emplace(row.id, ModelTables(row));
        return t;
    }();
    // at() throws for a model without a spec, so callers have to test hasSpec first.
    return kTables.at(m.id);
}

// ---------------------------------------------------------------------------------------------
// Records.

struct InfoDelete {
    void operator()(VEXO_ENCLOSURE_INFO* p) const { VEXOEnclosureInfoFree(p); }
};
using EncPtr = std::unique_ptr<VEXO_ENCLOSURE_INFO, InfoDelete>;

struct CFree {
    void operator()(void* p) const { std::free(p); }
};
using ExpPtr = std::unique_ptr<VEXO_EXPANDER_INFO, CFree>;
using HbaPtr = std::unique_ptr<VEXO_HBA_INFO, CFree>;

struct PhyListDelete {
    void operator()(VEXO_SMP_PHY_INFO* p) const { VEXOSMPExpanderPhyListFree(p); }
};
using PhyList = std::unique_ptr<VEXO_SMP_PHY_INFO, PhyListDelete>;

// Walks to the null link at the end and stores the item there, which makes an empty list need no
// special case. The item's own next must already be null, as it is in zeroed records.
template <typename T>
void AppendTail(T** ppHead, T* pItem) {
    while (*ppHead != nullptr) ppHead = &(*ppHead)->next;
    *ppHead = pItem;
}

// FillRest installs these four functions as LED callbacks. They log and return -1, so a caller
// gets a plain failure and not a null function pointer. The "set all" forms pass -1 as the slot,
// which appears in the log.
int HbaLedSet(const VEXO_ENCLOSURE_INFO* pEnc, int diskIdx, int state) {
    VLOG_ERR("Disk LED of slot %d (state %d) on enclosure %llx is not supported on the HBA path", diskIdx,
             state, pEnc ? static_cast<unsigned long long>(pEnc->unique) : 0ULL);
    return -1;
}
int HbaLedSetAll(const VEXO_ENCLOSURE_INFO* pEnc, int state) { return HbaLedSet(pEnc, -1, state); }
int SesLedSet(const VEXO_ENCLOSURE_INFO* pEnc, int diskIdx, int state) {
    VLOG_ERR("Disk LED of slot %d (state %d) on enclosure %llx is not supported on the SES path", diskIdx,
             state, pEnc ? static_cast<unsigned long long>(pEnc->unique) : 0ULL);
    return -1;
}
int SesLedSetAll(const VEXO_ENCLOSURE_INFO* pEnc, int state) { return SesLedSet(pEnc, -1, state); }

// The list under construction; frees what it holds unless released.
class ListBuilder {
  public:
    ListBuilder() = default;
    // An early return from VEXOEnclosureListEnum ends here and frees the nodes together with their
    // records. After Release() head_ is null and the call does nothing.
    ~ListBuilder() { VEXOEnclosureListFree(head_); }
    ListBuilder(const ListBuilder&) = delete;
    ListBuilder& operator=(const ListBuilder&) = delete;

    [[nodiscard]] bool Append(EncPtr enc) { return Insert(std::move(enc), false); }
    [[nodiscard]] bool Prepend(EncPtr enc) { return Insert(std::move(enc), true); }
    [[nodiscard]] VEXO_ENCLOSURE_LIST* head() const { return head_; }
    [[nodiscard]] VEXO_ENCLOSURE_LIST* Release() { return std::exchange(head_, nullptr); }

  private:
    bool Insert(EncPtr enc, bool front) {
        VEXO_ENCLOSURE_LIST* node = nullptr;
        // If no node can be had, enc still owns the record and frees it on return. Ownership moves
        // to the node once it exists.
        if (VEXOEnclosureListInit(&node) != 0) return false;
        node->enclosure = enc.release();
        if (front) {
            node->next = head_;
            head_ = node;
        } else {
            AppendTail(&head_, node);
        }
        return true;
    }
    VEXO_ENCLOSURE_LIST* head_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The appliance's own chassis.

// Board names of the controllers built into the appliance.
constexpr const char* kInternalBoards[] = {"VX-SAS3008-INT", "VX-SAS3108-INT", "VX-SAS3408-INT"};

struct ApplianceModel {
    const char* model;
    uint32_t encType;
};
constexpr ApplianceModel kApplianceModels[] = {
    {"NH610", 15}, {"NH450", 8},  {"NH620", 16}, {"NH630", 19}, {"NH640", 20},
    {"NH650", 17}, {"NH510", 12}, {"NH520", 13}, {"NH530", 23}, {"NH540", 14},
};

[[nodiscard]] int InternalBoardID(std::string_view board) {
    // The result is the index plus one, so that 0 can mean "not a built-in board":
    // "VX-SAS3108-INT" gives 2.
    for (std::size_t i = 0; i < std::size(kInternalBoards); ++i)
        if (board == kInternalBoards[i]) return static_cast<int>(i) + 1;
    return 0;
}

[[nodiscard]] uint32_t ApplianceTypeOf(std::string_view model) {
    // The whole name must match, without the vendor prefix: "NH540" gives 14, but "Corvanta-NH540"
    // gives 0.
    for (const auto& m : kApplianceModels)
        if (model == m.model) return m.encType;
    return 0;
}

[[nodiscard]] std::string HostName(uint32_t host) { return "host" + std::to_string(host); }

// Builds the appliance enclosure from its internal SAS HBAs into *pOut (none when it has none).
// false on failure.
[[nodiscard]] bool PseudoEncInfoGet(EncPtr* pOut) {
    std::vector<HbaPtr> hbas;
    // glob sorts by name, so host10 comes before host2. The order matters, because the first HBA
    // in the list supplies the identity of the enclosure.
    Glob hosts("/sys/class/sas_host/host*");
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        std::string_view path(hosts[i]);
        std::string name(path.substr(path.rfind('/') + 1));
        unsigned host = 0;
        if (std::sscanf(name.c_str(), "host%u", &host) != 1) continue;
        auto board = FirstLine("/sys/class/scsi_host/" + name + "/board_name");
        // A host without a readable board name is passed over. Once a built-in board is
        // recognised, though, a missing address makes the whole function fail.
        if (!board) continue;
        const int controller = InternalBoardID(*board);
        if (controller == 0) continue;
        HbaPtr hba(ZeroAlloc<VEXO_HBA_INFO>());
        if (!hba) return false;
        hba->hostNo = host;
        hba->controllerID = static_cast<uint32_t>(controller);
        CopyText(hba->hostName, sizeof(hba->hostName), name);
        char addr[128];
        std::snprintf(addr, sizeof(addr), "/sys/class/sas_host/host%u/device/scsi_host/host%u/host_sas_address",
                      host, host);
        if (VEXOEnclosureSASAddressGet(addr, &hba->sasAddress) != 0) return false;
        hbas.push_back(std::move(hba));
    }
    // Having no built-in HBA is a success with *pOut left empty; the caller then needs at least
    // one expander enclosure.
    if (hbas.empty()) return true;

    auto model = FirstLine(kHwVersionFile);
    if (!model) {
        VLOG_ERR("VEXOEnclosureFileContentGet() failed, path %s" VLIBC_ERR_FMT, kHwVersionFile, VLIBC_ERR_ARGS);
        return false;
    }
    // The model is read after an HBA was found, so an unknown appliance model is an error just on
    // machines with built-in controllers.
    const uint32_t type = ApplianceTypeOf(*model);
    if (type == 0) {
        VLOG_ERR("Unknown Model:%s to get model ID", model->c_str());
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return false;
    }
    VEXO_ENCLOSURE_INFO* raw = nullptr;
    if (VEXOEnclosureInfoInit(&raw, type) != 0) return false;
    EncPtr enc(raw);
    for (auto& h : hbas) AppendTail(&enc->HBAInfoList, h.release());
    *pOut = std::move(enc);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Disks and wide ports.

// The identity an enclosure will carry (its first HBA's or its first master's address); the
// disks are placed before the identities are stored.
[[nodiscard]] uint64_t Identity(const VEXO_ENCLOSURE_INFO* enc) {
    // Keep this order in step with FillRest, or the log lines would name another identity than the
    // one stored later.
    if (enc->HBAInfoList != nullptr) return enc->HBAInfoList->sasAddress;
    for (auto* e = enc->expanderInfoList; e != nullptr; e = e->next)
        if (e->isMaster) return e->sasAddress;
    return enc->unique;
}

class PortFiller {
  public:
    // The list is borrowed and must outlive the filler. RemoteTables searches it for the far end
    // of a cable, so masters, the appliance and secondaries have to be in it before filling
    // starts.
    explicit PortFiller(VEXO_ENCLOSURE_LIST* list) : list_(list) {}
    [[nodiscard]] bool incomplete() const { return incomplete_; }

    void FillHba(VEXO_ENCLOSURE_INFO* enc) {
        for (auto* hba = enc->HBAInfoList; hba != nullptr; hba = hba->next) {
            const std::string host = HostName(hba->hostNo);
            const std::string dev = "/sys/class/sas_host/" + host + "/device/";
            Glob ports(dev + "port-*");
            for (std::size_t i = 0; i < ports.size(); ++i) FillHbaPort(enc, hba, ports[i]);
            Glob disks(dev + "port-*/end_device-*/target*/*/block:*");
            for (std::size_t i = 0; i < disks.size(); ++i) FillHbaDisk(enc, hba, disks[i]);
        }
    }

    void FillExpanders(VEXO_ENCLOSURE_INFO* enc) {
        for (auto* exp = enc->expanderInfoList; exp != nullptr; exp = exp->next) {
            const ModelRow* m = FindModel(exp->modelID);
            // Without phy tables there is no way from a phy to a port or slot. Such an expander is
            // skipped and the result is not marked incomplete for it.
            if (m == nullptr || !m->hasSpec) continue;
            const ModelTables& t = TablesOf(*m);
            const VEXO_SMP_PHY_INFO* phys = Phys(exp->sasAddress);
            if (phys == nullptr) continue;
            // The enclosure's wide ports are described by its master alone. Disks are taken from
            // masters and secondaries alike, and each secondary adds its own third to the same
            // diskIDs array.
            if (exp->isMaster) FillExpanderPorts(enc, t, phys);
            FillExpanderDisks(enc, exp, t, phys);
        }
    }

  private:
    // The attached phys of an expander, listed once per enumeration.
    const VEXO_SMP_PHY_INFO* Phys(uint64_t address) {
        // A failed query is stored as a null list, so an expander that does not answer is asked
        // once and not again for each cable that ends at it.
        auto it = phys_.find(address);
        if (it != phys_.end()) return it->second.get();
        VEXO_SMP_PHY_INFO* raw = nullptr;
        if (VEXOSMPExpanderPhyEnum(address, &raw) != 0) {
            VLOG_ERR("VEXOSMPExpanderPhyEnum() failed. ExpanderAddress:%llx" VLIBC_ERR_FMT,
                     static_cast<unsigned long long>(address), VLIBC_ERR_ARGS);
            incomplete_ = true;
        }
        return phys_.emplace(address, PhyList(raw)).first->second.get();
    }

    // The model tables of the listed expander with that address.
    [[nodiscard]] const ModelTables* RemoteTables(uint64_t address) const {
        for (auto* n = list_; n != nullptr; n = n->next)
            for (auto* e = n->enclosure->expanderInfoList; e != nullptr; e = e->next) {
                if (e->sasAddress != address) continue;
                const ModelRow* m = FindModel(e->modelID);
                // The result is null both for an address that is not in the list and for an
                // expander without a spec; callers treat the two the same.
                return m && m->hasSpec ? &TablesOf(*m) : nullptr;
            }
        return nullptr;
    }

    static int PortOfPhy(const ModelTables& t, uint32_t phy) {
        // A phy number beyond the table gives 0, the same as a phy outside the wide ports.
        return phy < t.phyToPort.size() ? t.phyToPort[phy] : 0;
    }

    void FillExpanderPorts(VEXO_ENCLOSURE_INFO* enc, const ModelTables& t, const VEXO_SMP_PHY_INFO* phys) {
        // The record's port array and the expander's table are sized by different rows, so the
        // index is held below both.
        for (int p = 0; p < enc->widePortNumber && p < t.widePorts; ++p) {
            VEXO_WIDE_PORT& port = enc->widePorts[p];
            port.portRole = t.portRoles[static_cast<std::size_t>(p)];
            const VEXO_SMP_PHY_INFO* hit = nullptr;
            // The first phy of the port that reports a neighbour decides for the whole port. With
            // phy 4 dark and phy 5 linked, port 2 still gets its address from phy 5.
            for (auto* ph = phys; ph != nullptr && hit == nullptr; ph = ph->next)
                if (PortOfPhy(t, ph->phyIndex) == p + 1 && ph->attachedSASAddress != 0) hit = ph;
            if (hit == nullptr) continue;
            port.attachedSASAddress = hit->attachedSASAddress;
            if (hit->attachedDeviceType == kDeviceEnd) {  // an HBA
                // A usage of 0 next to a non-zero address is the mark of an HBA on the other end.
                // EncHeadGet looks for exactly this pair when there is no internal enclosure.
                port.targetPhyUsage = 0;
                port.remotePortRole = VEXO_PORT_ROLE_DOWNLINK;
                continue;
            }
            if (hit->attachedDeviceType != kDeviceExpander && hit->attachedDeviceType != kDeviceFanout) continue;
            const ModelTables* remote = RemoteTables(hit->attachedSASAddress);
            if (remote == nullptr) {
                VLOG_ERR("Failed to get remote expander's phy spec.");
                incomplete_ = true;
                continue;
            }
            // The far phy number is looked up in the far expander's own table: attachedPhyID 5
            // means its port 2, whose role is portRoles[1], a down-link.
            const int usage = PortOfPhy(*remote, hit->attachedPhyID);
            if (usage == 0) {
                VLOG_ERR("Illegal targetPhyUsage %d, not remote wide port", usage);
                incomplete_ = true;
                continue;
            }
            if (usage > 4) {
                VLIBC_ERR_SET(ERR_BAD_FORMAT);
                VLOG_ERR("bind-4 linkage is illegal." VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
                incomplete_ = true;
                continue;
            }
            port.targetPhyUsage = static_cast<uint32_t>(usage);
            // Port numbers start at 1 and portRoles at 0, hence the - 1. The check for 0 above
            // keeps the index from wrapping.
            port.remotePortRole = remote->portRoles[static_cast<std::size_t>(usage - 1)];
        }
    }

    void StoreDisk(VEXO_ENCLOSURE_INFO* enc, int position, uint32_t diskID) {
        if (position >= kPosDiskFirst && position <= kPosDiskLast) {
            // Turns a position into an array index: position 9 is diskIDs[2]. The check that
            // follows matters because diskIDs has just diskMax entries; with 12 slots, index 12 is
            // dropped and logged.
            const int idx = position - kPosDiskFirst;
            if (idx >= enc->diskMax) {
                VLOG_ERR("diskIdx:%d of diskId:%u exceeds diskMax:%d in enclosure %llx, please check enclosure hw "
                         "spec, model:%s",
                         idx, diskID, enc->diskMax, static_cast<unsigned long long>(Identity(enc)), enc->modelName);
                return;
            }
            enc->diskIDs[idx] = diskID;
        } else if (position >= kPosCacheFirst && position <= kPosCacheLast) {
            const int idx = position - kPosCacheFirst;
            if (idx >= static_cast<int>(enc->cacheMax)) {
                VLOG_ERR("diskIdx:%d of diskId:%u exceeds cacheMax:%u in enclosure %llx, please check enclosure "
                         "hw spec, model:%s",
                         idx, diskID, enc->cacheMax, static_cast<unsigned long long>(Identity(enc)), enc->modelName);
                return;
            }
            enc->cacheIDs[idx] = static_cast<int32_t>(diskID);
        }
    }

    // The disk identifier: the first non-zero decimal number after the last ":" ("sas12" -> 12).
    static uint32_t DiskID(std::string_view path) {
        // "block:sas12" leaves "sas12" and gives 12. A run of zeros is skipped, so "sas0p3" would
        // give 3. Without a non-zero number the result is 0, which is also the value of an empty
        // slot.
        std::string_view tail = path.substr(path.rfind(':') + 1);
        for (std::size_t i = 0; i < tail.size(); ++i) {
            if (tail[i] < '0' || tail[i] > '9') continue;
            unsigned long v = std::strtoul(std::string(tail.substr(i)).c_str(), nullptr, 10);
            if (v != 0) return static_cast<uint32_t>(v);
            while (i + 1 < tail.size() && tail[i + 1] >= '0' && tail[i + 1] <= '9') ++i;
        }
        return 0;
    }

    [[nodiscard]] std::optional<uint64_t> DiskAddress(const std::string& match) {
        const std::string path = match + "/device/sas_address";
        uint64_t address = 0;
        if (VEXOEnclosureSASAddressGet(path.c_str(), &address) != 0) {
            VLOG_ERR("VEXOEnclosureSASAddressGet() failed. DiskAddressPath:%s " VLIBC_ERR_FMT, path.c_str(),
                     VLIBC_ERR_ARGS);
            // One disk without a readable address marks the result incomplete, but the other disks
            // are still placed.
            incomplete_ = true;
            return std::nullopt;
        }
        return address;
    }

    void FillExpanderDisks(VEXO_ENCLOSURE_INFO* enc, const VEXO_EXPANDER_INFO* exp, const ModelTables& t,
                           const VEXO_SMP_PHY_INFO* phys) {
        Glob disks(std::string(kExpanderClass) + exp->expanderName +
                   "/device/port-*/end_device-*/target*/*/block:*");
        for (std::size_t i = 0; i < disks.size(); ++i) {
            const uint32_t id = DiskID(disks[i]);
            auto address = DiskAddress(disks[i]);
            if (!address) continue;
            // A block device shows its address and not its slot, so the address is looked up among
            // the attached phys and the phy number gives the position. On a KE120 a disk seen on
            // phy 19 has position 10 and lands in diskIDs[3].
            for (auto* ph = phys; ph != nullptr; ph = ph->next) {
                if (ph->attachedDeviceType != kDeviceEnd || ph->attachedSASAddress != *address) continue;
                // The phy number comes from the device and may lie beyond the table. A phy with
                // position 0 is passed on and ignored by StoreDisk.
                if (ph->phyIndex < t.phyToPosition.size()) StoreDisk(enc, t.phyToPosition[ph->phyIndex], id);
                break;
            }
        }
    }

    // HBA port: phys 0-3 are wide port 1, 4-7 wide port 2, both down-link.
    void FillHbaPort(VEXO_ENCLOSURE_INFO* enc, const VEXO_HBA_INFO* hba, const std::string& dir) {
        Glob phys(dir + "/phy-*");
        if (phys.size() == 0) return;
        unsigned host = 0, phy = 0;
        std::string_view first(phys[0]);
        if (std::sscanf(std::string(first.substr(first.rfind('/') + 1)).c_str(), "phy-%u:%u", &host, &phy) != 2)
            return;
        // The lowest-sorted phy of the sysfs port picks the wide port: phy 6 gives 6 / 4 + 1 = 2.
        // A number above the record's port count is dropped without an error.
        const int number = static_cast<int>(phy) / kHbaPhysPerPort + 1;
        if (number > enc->widePortNumber) return;
        VEXO_WIDE_PORT& port = enc->widePorts[number - 1];
        port.portRole = VEXO_PORT_ROLE_DOWNLINK;
        // More than one sysfs port, or several HBAs, can map to the same wide port. The first with
        // an address wins and later ones leave it alone.
        if (port.attachedSASAddress != 0) return;
        uint64_t attached = 0;
        std::string name;
        Glob expanders(dir + "/expander-*");
        Glob ends(dir + "/end_device-*");
        // An expander is preferred over an end device. For an end device just the address is
        // stored, and the target usage keeps its initial 0.
        if (expanders.size() > 0) {
            std::string_view e(expanders[0]);
            name = e.substr(e.rfind('/') + 1);
        } else if (ends.size() > 0) {
            std::string_view e(ends[0]);
            name = e.substr(e.rfind('/') + 1);
        } else {
            return;
        }
        if (VEXOEnclosureSASAddressGet(("/sys/class/sas_device/" + name + "/sas_address").c_str(), &attached) != 0) {
            incomplete_ = true;
            return;
        }
        port.attachedSASAddress = attached;
        if (expanders.size() == 0) return;
        // The expander's port on the other end of the cable.
        const ModelTables* remote = RemoteTables(attached);
        // If the phy query failed, rphys is null and the loop below does not run; Phys() has
        // already marked the result incomplete.
        const VEXO_SMP_PHY_INFO* rphys = remote ? Phys(attached) : nullptr;
        if (remote == nullptr) {
            VLOG_ERR("Failed to get remote expander's phy spec.");
            incomplete_ = true;
            return;
        }
        for (auto* ph = rphys; ph != nullptr; ph = ph->next) {
            // Looks from the far side for the phy that reports this HBA as its neighbour. If that
            // is phy 2, the cable sits in port 1 of the expander. The address of this very HBA is
            // needed here, not the enclosure's identity.
            if (ph->attachedSASAddress != hba->sasAddress) continue;
            const int usage = PortOfPhy(*remote, ph->phyIndex);
            if (usage == 0) {
                VLOG_ERR("Illegal targetPhyUsage %d, not remote wide port", usage);
                incomplete_ = true;
                return;
            }
            port.targetPhyUsage = static_cast<uint32_t>(usage);
            port.remotePortRole = remote->portRoles[static_cast<std::size_t>(usage - 1)];
            return;
        }
    }

    // A disk directly on an HBA phy: slot = the phy number.
    void FillHbaDisk(VEXO_ENCLOSURE_INFO* enc, const VEXO_HBA_INFO* hba, const std::string& match) {
        const std::string_view m(match);
        // Searching for "/port-" and adding 1 drops the slash, so
        // ".../device/port-0:3/end_device-0:3/..." becomes "port-0:3", the directory that holds
        // the phy entries.
        const std::string_view portPart = m.substr(m.find("/port-") + 1);
        const std::string portDir =
            "/sys/class/sas_host/" + HostName(hba->hostNo) + "/device/" + std::string(portPart.substr(0, portPart.find('/')));
        Glob phys(portDir + "/phy-*");
        unsigned host = 0, phy = 0;
        if (phys.size() == 0) return;
        std::string_view first(phys[0]);
        if (std::sscanf(std::string(first.substr(first.rfind('/') + 1)).c_str(), "phy-%u:%u", &host, &phy) != 2)
            return;
        // Goes through a position so that StoreDisk applies its range check: phy 5 becomes
        // position 12 and ends in diskIDs[5].
        StoreDisk(enc, kPosDiskFirst + static_cast<int>(phy), DiskID(match));
    }

    VEXO_ENCLOSURE_LIST* list_;
    // Owns the phy lists, keyed by expander address. Pointers from Phys() stay valid for the
    // filler's lifetime, because map entries do not move and none is erased.
    std::map<uint64_t, PhyList> phys_;
    bool incomplete_ = false;
};

// ---------------------------------------------------------------------------------------------
// Enumeration steps.

[[nodiscard]] bool NewExpander(const char* name, int isMaster, ExpPtr* pOut) {
    ExpPtr exp(ZeroAlloc<VEXO_EXPANDER_INFO>());
    // On failure exp still owns the half-filled record and frees it; *pOut changes on success
    // alone.
    if (exp && VEXOEnclosureExpanderInfoGet(name, exp.get(), isMaster) == 0) {
        *pOut = std::move(exp);
        return true;
    }
    VLOG_ERR("VEXOEnclosureExpanderInfoGet() failed. Expander:%s " VLIBC_ERR_FMT, name, VLIBC_ERR_ARGS);
    return false;
}

[[nodiscard]] bool MasterPass(const VLIBSZLIST* names, ListBuilder& list) {
    for (int i = 0; i < names->nItem; ++i) {
        const char* name = VLIBCSzListGet(names, i);
        const uint32_t model = VEXOEnclosureUnitModelIDGet(name);
        // 0 covers secondaries, unknown products and unreadable attributes. These names are not an
        // error here, and SecondaryPass looks at the same list again.
        if (model == 0) continue;
        const uint32_t type = VEXOEnclosureTypeOfModel(model);
        VEXO_ENCLOSURE_INFO* raw = nullptr;
        // A type without a table row skips this one unit. By contrast, a recognised master whose
        // details cannot be read ends the whole enumeration below.
        if (VEXOEnclosureInfoInit(&raw, type) != 0) {
            VLOG_ERR("VEXOEnclosureInfoInit() failed. encID:%d " VLIBC_ERR_FMT, static_cast<int>(type),
                     VLIBC_ERR_ARGS);
            continue;
        }
        EncPtr enc(raw);
        ExpPtr exp;
        if (!NewExpander(name, 1, &exp)) return false;
        enc->expanderInfoList = exp.release();
        if (!list.Append(std::move(enc))) return false;
    }
    return true;
}

[[nodiscard]] bool SecondaryPass(const VLIBSZLIST* names, ListBuilder& list) {
    for (int i = 0; i < names->nItem; ++i) {
        const char* name = VLIBCSzListGet(names, i);
        if (VEXOEnclosureSecondaryModelIDGet(name) == 0) continue;
        // The class entry links to .../<parent>/port-N/expander-N/sas_expander/expander-N in the
        // device tree. Four steps up from there give the parent, which is either a host such as
        // "host0" or another expander such as "expander-0:0".
        auto upstream = RealLastComponent(std::string(kExpanderClass) + name + "/../../../../");
        if (!upstream) {
            VLOG_ERR("Failed to get master device name of %s", name);
            continue;
        }
        VEXO_ENCLOSURE_INFO* target = nullptr;
        for (auto* n = list.head(); n != nullptr && target == nullptr; n = n->next) {
            // A secondary belongs to the enclosure whose HBA or master expander it hangs on. The
            // HBA names exist because the appliance record was put into the list before this pass.
            for (auto* h = n->enclosure->HBAInfoList; h != nullptr; h = h->next)
                if (*upstream == h->hostName) target = n->enclosure;
            for (auto* e = n->enclosure->expanderInfoList; e != nullptr; e = e->next)
                if (e->isMaster && *upstream == e->expanderName) target = n->enclosure;
        }
        // A secondary whose parent is in no record is left out and the pass goes on.
        if (target == nullptr) continue;
        ExpPtr exp;
        if (!NewExpander(name, 0, &exp)) return false;
        AppendTail(&target->expanderInfoList, exp.release());
    }
    return true;
}

[[nodiscard]] bool FillRest(VEXO_ENCLOSURE_LIST* list) {
    for (auto* n = list; n != nullptr; n = n->next) {
        VEXO_ENCLOSURE_INFO* enc = n->enclosure;
        if (enc->HBAInfoList != nullptr) {
            // The identity is the address of the first HBA, or of the master when there is no HBA.
            // CorrectHbaWidePorts, MergeMultipath and the lookups compare this value, so it has to
            // be set before they run.
            enc->unique = enc->HBAInfoList->sasAddress;
        } else {
            const VEXO_EXPANDER_INFO* master = enc->expanderInfoList;
            while (master != nullptr && !master->isMaster) master = master->next;
            if (master == nullptr) {
                VLOG_ERR("It's a pure expander enclosure and has no master");
                return false;
            }
            enc->unique = master->sasAddress;
            // "expander-2:0" gives host 2. A record with HBAs does not come through here and keeps
            // the 0 from its allocation.
            if (std::sscanf(master->expanderName, "expander-%d:", &enc->hostID) != 1) {
                VLOG_ERR("failed to parse host id from expander name %s", master->expanderName);
                return false;
            }
        }
        // Expanders take precedence: an appliance with its own HBAs and secondary expanders counts
        // as not directly attached and gets the SES callbacks.
        if (enc->expanderInfoList != nullptr) {
            enc->isDirectHost = 0;
            enc->pfnDiskLedSet = SesLedSet;
            enc->pfnDiskLedSetAll = SesLedSetAll;
        } else if (enc->HBAInfoList != nullptr) {
            enc->isDirectHost = 1;
            enc->pfnDiskLedSet = HbaLedSet;
            enc->pfnDiskLedSetAll = HbaLedSetAll;
        } else {
            VLOG_ERR("Has no both HBAInfoList and expanderInfoList");
            return false;
        }
    }
    return true;
}

// Units cabled straight to an HBA learn the HBA enclosure's identity and port on their up-link.
void CorrectHbaWidePorts(VEXO_ENCLOSURE_LIST* list) {
    for (auto* n = list; n != nullptr; n = n->next) {
        const VEXO_ENCLOSURE_INFO* hbaEnc = n->enclosure;
        if (hbaEnc->HBAInfoList == nullptr) continue;
        for (int p = 0; p < hbaEnc->widePortNumber; ++p) {
            const VEXO_WIDE_PORT& hp = hbaEnc->widePorts[p];
            // An address of 0 means nothing was found on this port.
            if (hp.attachedSASAddress == 0) continue;
            for (auto* m = list; m != nullptr; m = m->next) {
                VEXO_ENCLOSURE_INFO* unit = m->enclosure;
                if (unit->unique != hp.attachedSASAddress) continue;
                const uint32_t usage = hp.targetPhyUsage;
                // The usage is a port number counted from 1 and is 0 when the far port stayed
                // unknown, so the range has to be checked before it serves as an index.
                if (usage < 1 || usage > static_cast<uint32_t>(unit->widePortNumber)) {
                    VLOG_ERR("Invalid targetPhyUsage(%d) on enclousre %llx", static_cast<int>(usage),
                             static_cast<unsigned long long>(unit->unique));
                    continue;
                }
                VEXO_WIDE_PORT& up = unit->widePorts[usage - 1];
                // Replaces what FillExpanderPorts stored for an HBA, namely that HBA's own address
                // and usage 0. The identity is the first HBA's address, so a unit on the second
                // HBA also leads back to this enclosure. HBA port index 0 is stored as usage 1.
                up.attachedSASAddress = hbaEnc->unique;
                up.targetPhyUsage = static_cast<uint32_t>(p + 1);
                up.remotePortRole = hp.portRole;
                up.linkState = hp.linkState;
            }
        }
    }
}

// Returns null for an empty source and also when memory runs out, so the caller has to check that
// the source is not empty before it reads null as a failure.
[[nodiscard]] VEXO_EXPANDER_INFO* CopyExpanders(const VEXO_EXPANDER_INFO* src) {
    VEXO_EXPANDER_INFO* head = nullptr;
    for (; src != nullptr; src = src->next) {
        ExpPtr e(ZeroAlloc<VEXO_EXPANDER_INFO>());
        if (!e) {
            while (head != nullptr) std::free(std::exchange(head, head->next));
            return nullptr;
        }
        *e = *src;
        // The struct copy also brings the source's link along. Unless it is cleared, AppendTail
        // would chain the copy to the source list and both would be freed twice.
        e->next = nullptr;
        AppendTail(&head, e.release());
    }
    return head;
}

// Enclosures seen over two paths (the same identity twice) become one merged record that owns
// both path records.
[[nodiscard]] bool MergeMultipath(VEXO_ENCLOSURE_LIST* list) {
    for (auto* n = list; n != nullptr; n = n->next) {
        // pp points to the link that leads to the current node, so a duplicate can be unlinked
        // without tracking its predecessor. After a merge pp stays in place, since the link
        // already leads to the next node.
        for (auto** pp = &n->next; *pp != nullptr;) {
            VEXO_ENCLOSURE_LIST* other = *pp;
            if (other->enclosure->unique != n->enclosure->unique) {
                pp = &other->next;
                continue;
            }
            const VEXO_ENCLOSURE_INFO* primary = n->enclosure;
            VEXO_ENCLOSURE_INFO* raw = nullptr;
            // Up to the transfer below the list still owns both records, so a failure here or in
            // the copy leaves it intact for ListBuilder to free.
            if (VEXOEnclosureInfoInit(&raw, primary->encType) != 0) return false;
            EncPtr merged(raw);
            merged->unique = primary->unique;
            merged->hostID = primary->hostID;
            merged->isDirectHost = primary->isDirectHost;
            merged->pfnDiskLedSet = primary->pfnDiskLedSet;
            merged->pfnDiskLedSetAll = primary->pfnDiskLedSetAll;
            // The first path wins for each slot and the second fills its gaps: 0 on the first and
            // 12 on the second gives 12.
            for (int i = 0; i < merged->diskMax; ++i)
                merged->diskIDs[i] = primary->diskIDs[i] ? primary->diskIDs[i] : other->enclosure->diskIDs[i];
            for (int i = 0; i < merged->widePortNumber; ++i) merged->widePorts[i] = primary->widePorts[i];
            if (primary->expanderInfoList != nullptr) {
                // The path record keeps its own expander list and is freed separately, so the
                // merged record needs a copy and not the same pointers.
                merged->expanderInfoList = CopyExpanders(primary->expanderInfoList);
                if (merged->expanderInfoList == nullptr) return false;
            }
            n->enclosure->pathType = VEXO_SAS_ENC_TYPE_PRIMARY;
            other->enclosure->pathType = VEXO_SAS_ENC_TYPE_SECONDARY;
            merged->pathType = VEXO_SAS_ENC_TYPE_PRIMARY;
            merged->pathCount = 2;
            // Ownership of both records passes to the merged one. VEXOEnclosureInfoFree frees them
            // through pathRecords.
            merged->pathRecords[0] = n->enclosure;
            merged->pathRecords[1] = other->enclosure;
            n->enclosure = merged.release();
            *pp = other->next;
            // Frees the node alone, because its enclosure now lives on in the merged record.
            std::free(other);
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records.

int VEXOEnclosureListInit(VEXO_ENCLOSURE_LIST** ppNode) {
    if (ppNode == nullptr) return BadParameter();
    auto* node = ZeroAlloc<VEXO_ENCLOSURE_LIST>();
    if (node == nullptr) {
        VLOG_ERR("Out of memory");
        return -1;
    }
    *ppNode = node;
    return 0;
}

void VEXOEnclosureListFree(VEXO_ENCLOSURE_LIST* pHead) {
    if (pHead == nullptr) return;
    // With oneBlock set to 1 the list is released by a single free of the head, and no node or
    // record is visited. Nodes from VEXOEnclosureListInit have 0 here and are freed one by one.
    if (pHead->oneBlock == 1) {
        std::free(pHead);
        return;
    }
    while (pHead != nullptr) {
        // The link has to be read before the node is freed.
        VEXO_ENCLOSURE_LIST* next = pHead->next;
        VEXOEnclosureInfoFree(pHead->enclosure);
        std::free(pHead);
        pHead = next;
    }
}

int VEXOEnclosureInfoInit(VEXO_ENCLOSURE_INFO** ppEnc, uint32_t encType) {
    const EncTypeRow* t = FindEncType(encType);
    if (ppEnc == nullptr || t == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Until release() at the end, EncPtr owns the record, so a failed array allocation below frees
    // whatever was already obtained. *ppEnc stays untouched on failure.
    EncPtr enc(ZeroAlloc<VEXO_ENCLOSURE_INFO>());
    if (!enc) return -1;
    enc->isInternal = t->internal;
    enc->encType = t->type;
    enc->typeAttr1 = t->attrs[0];
    enc->typeAttr2 = t->attrs[1];
    enc->typeAttr3 = t->attrs[2];
    enc->typeAttr4 = t->attrs[3];
    enc->typeAttr5 = t->attrs[4];
    enc->diskMax = t->diskMax;
    enc->widePortNumber = t->widePorts;
    enc->cacheMax = t->cacheMax;
    std::snprintf(enc->modelName, sizeof(enc->modelName), "%s%s", kModelPrefix, t->model);
    enc->diskIDs = ZeroAlloc<uint32_t>(static_cast<std::size_t>(t->diskMax));
    enc->widePorts = ZeroAlloc<VEXO_WIDE_PORT>(static_cast<std::size_t>(t->widePorts));
    // Types without cache slots keep a null cacheIDs, so cacheMax must be checked before the array
    // is used, as StoreDisk does.
    if (t->cacheMax > 0) enc->cacheIDs = ZeroAlloc<int32_t>(t->cacheMax);
    if (enc->diskIDs == nullptr || enc->widePorts == nullptr || (t->cacheMax > 0 && enc->cacheIDs == nullptr))
        return -1;
    // Ports start with link state 1; the other port fields start at 0, which reads as "nothing
    // attached".
    for (int i = 0; i < t->widePorts; ++i) enc->widePorts[i].linkState = 1;
    *ppEnc = enc.release();
    return 0;
}

void VEXOEnclosureInfoFree(VEXO_ENCLOSURE_INFO* pEnc) {
    if (pEnc == nullptr) return;
    while (pEnc->expanderInfoList != nullptr) std::free(std::exchange(pEnc->expanderInfoList, pEnc->expanderInfoList->next));
    while (pEnc->HBAInfoList != nullptr) std::free(std::exchange(pEnc->HBAInfoList, pEnc->HBAInfoList->next));
    // A merged enclosure owns the records of its paths, and this recursion frees them. Unused
    // entries are null and return at once.
    for (auto* path : pEnc->pathRecords) VEXOEnclosureInfoFree(path);
    std::free(pEnc->diskIDs);
    std::free(pEnc->cacheIDs);
    std::free(pEnc->widePorts);
    std::free(pEnc);
}

int VEXOEnclosurePortCountGet(const VEXO_ENCLOSURE_INFO* pEnc) {
    if (pEnc == nullptr || pEnc->widePortNumber < 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    return pEnc->widePortNumber;
}

uint32_t VEXOEnclosureTypeOfModel(uint32_t modelID) {
    const ModelRow* m = FindModel(modelID);
    // 0 stands for an unknown model and matches no type row, so VEXOEnclosureInfoInit rejects it.
    return m ? m->encType : 0;
}

int VEXOEnclosureExpanderSpecGet(uint32_t modelID, VEXO_EXPANDER_SPEC** ppSpec) {
    const ModelRow* m = FindModel(modelID);
    if (ppSpec == nullptr || m == nullptr || !m->hasSpec) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        VLOG_ERR("No expander spec of model %u", modelID);
        return -1;
    }
    auto* spec = ZeroAlloc<VEXO_EXPANDER_SPEC>();
    if (spec == nullptr) {
        VLOG_ERR("Out of memory");
        return -1;
    }
    const ModelTables& t = TablesOf(*m);
    spec->modelID = m->id;
    spec->phyNumber = t.phyNumber;
    spec->widePortNumber = t.widePorts;
    CopyText(spec->modelName, sizeof(spec->modelName), m->product);
    spec->fwVersion = m->fwVersion;
    // The four arrays are borrowed from the static model tables and shared by all specs of the
    // model. They stay valid after the spec is freed and must not be freed by the caller.
    spec->phyToWidePort = t.phyToPort.data();
    spec->phyToPosition = t.phyToPosition.data();
    spec->portPhys = t.portPhys.data();
    spec->portRoles = t.portRoles.data();
    *ppSpec = spec;
    return 0;
}

// Frees the struct alone, since its arrays belong to the static tables.
void VEXOEnclosureExpanderSpecFree(VEXO_EXPANDER_SPEC* pSpec) { std::free(pSpec); }

// ---------------------------------------------------------------------------------------------
// Expanders.

int VEXOEnclosureFileContentGet(const char* szPath, char* szOut, int cbOut) {
    if (szPath == nullptr || szOut == nullptr || cbOut <= 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // One byte is kept for the terminator; a longer line is cut to fit.
    auto line = FirstLine(szPath, cbOut - 1);
    if (!line) return -1;
    CopyText(szOut, static_cast<std::size_t>(cbOut), *line);
    return 0;
}

int VEXOSESExpanderEnum(VLIBSZLIST** ppList) {
    if (ppList == nullptr) return BadParameter();
    // A null list is allocated here, and an existing one is appended to. The list belongs to the
    // caller even when this function fails later.
    if (*ppList == nullptr && (*ppList = VLIBCSzListAlloc(512)) == nullptr) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    Glob g(std::string(kExpanderClass) + "*");
    for (std::size_t i = 0; i < g.size(); ++i) {
        std::string_view path(g[i]);
        if (path.size() <= kExpanderClassLen) continue;
        // The list pointer is passed by address, so use *ppList after the call and not an older
        // copy of it.
        if (VLIBCSzListPush(ppList, std::string(path.substr(kExpanderClassLen)).c_str()) < 0) return -1;
    }
    return 0;
}

int VEXOEnclosureSASAddressGet(const char* szPath, uint64_t* pAddress) {
    if (szPath == nullptr || pAddress == nullptr) return BadParameter();
    // The address is text such as "0x1f": the first two characters are skipped unchecked and the
    // rest is read as hex, giving 31. A line of one or two characters gives 0 and still counts as
    // success, while an empty line is an error.
    auto line = FirstLine(szPath);
    if (!line) {
        VLOG_ERR("Open %s failed. ", szPath);
        return -1;
    }
    if (line->empty()) {
        VLIBC_ERR_SET(ERR_READ_FAILED);
        VLOG_ERR("%s have no address. ", szPath);
        return -1;
    }
    *pAddress = line->size() > 2 ? std::strtoull(line->c_str() + 2, nullptr, 16) : 0;
    return 0;
}

int VEXOEnclosureExpanderModelGet(const char* szExpanderName, char* szModel, int cbModel) {
    if (szExpanderName == nullptr || szModel == nullptr || cbModel <= 0) return BadParameter();
    auto vendor = FirstLine(ExpanderAttr(szExpanderName, "vendor_id"));
    if (!vendor) return -1;
    auto product = FirstLine(ExpanderAttr(szExpanderName, "product_id"));
    if (!product) return -1;
    // Joins the two trimmed attributes, so vendor "Corvanta" and product "KE120" give
    // "Corvanta-KE120". A result longer than the buffer is cut.
    std::snprintf(szModel, static_cast<std::size_t>(cbModel), "%s-%s", vendor->c_str(), product->c_str());
    return 0;
}

int VEXOEnclosureExpanderInfoGet(const char* szExpanderName, VEXO_EXPANDER_INFO* pInfo, int isMaster) {
    if (szExpanderName == nullptr || pInfo == nullptr) return BadParameter();
    // Fields are filled one after another, so after a failure the record is partly written and the
    // caller should drop it, as NewExpander does. The next link is not touched.
    pInfo->isMaster = isMaster ? 1 : 0;
    CopyText(pInfo->expanderName, sizeof(pInfo->expanderName), szExpanderName);
    if (VEXOSESExpanderDevNodeGet(szExpanderName, pInfo->devName, sizeof(pInfo->devName)) != 0) {
        VLOG_ERR("VEXOSESExpanderDevNodeGet() failed. expandername:%s " VLIBC_ERR_FMT, szExpanderName,
                 VLIBC_ERR_ARGS);
        return -1;
    }
    const std::string addr = "/sys/class/sas_device/" + std::string(szExpanderName) + "/sas_address";
    if (VEXOEnclosureSASAddressGet(addr.c_str(), &pInfo->sasAddress) != 0) {
        VLOG_ERR("VEXOEnclosureSASAddressGet() failed. expandername:%s " VLIBC_ERR_FMT, szExpanderName,
                 VLIBC_ERR_ARGS);
        return -1;
    }
    if (VEXOEnclosureExpanderModelGet(szExpanderName, pInfo->modelName, sizeof(pInfo->modelName)) != 0) {
        VLOG_ERR("VEXOEnclosureExpanderModelGet() failed. expandername:%s " VLIBC_ERR_FMT, szExpanderName,
                 VLIBC_ERR_ARGS);
        return -1;
    }
    // isMaster picks the name table, because masters and secondaries are recognised by separate
    // functions. An unknown model stores 0 and is not a failure here.
    pInfo->modelID =
        isMaster ? VEXOEnclosureUnitModelIDGet(szExpanderName) : VEXOEnclosureSecondaryModelIDGet(szExpanderName);
    return 0;
}

namespace {

// The expander's model name, or nothing (logged).
[[nodiscard]] std::optional<std::string> ModelOf(const char* szExpanderName) {
    char model[256];
    if (szExpanderName == nullptr ||
        VEXOEnclosureExpanderModelGet(szExpanderName, model, sizeof(model)) != 0) {
        VLOG_ERR("VEXOEnclosureExpanderModelGet() failed. expandername:%s " VLIBC_ERR_FMT,
                 szExpanderName ? szExpanderName : "", VLIBC_ERR_ARGS);
        return std::nullopt;
    }
    return std::string(model);
}

[[nodiscard]] bool HasProduct(std::string_view model, std::string_view product) {
    // Just the start of the product has to match, so a product with a suffix is still recognised.
    // Names that are a prefix of another model need an exact comparison instead.
    return model.starts_with(kModelPrefix) && model.substr(std::strlen(kModelPrefix)).starts_with(product);
}

// NH430 is shared by three head units: the appliance's own model decides.
[[nodiscard]] uint32_t ResolveNH430() {
    char hw[256];
    if (VEXOEnclosureFileContentGet(kHwVersionFile, hw, sizeof(hw)) != 0) {
        VLOG_ERR("VEXOEnclosureFileContentGet() failed, path %s" VLIBC_ERR_FMT, kHwVersionFile, VLIBC_ERR_ARGS);
        return 0;
    }
    // The file holds the bare model, so the vendor is put in front before the comparison. Any
    // other appliance gives 0, and MasterPass then skips the expander.
    const std::string appliance = std::string(kVendor) + "-" + hw;
    if (appliance == "Corvanta-NH430") return VEXO_EXP_MODEL_NH430;
    if (appliance == "Corvanta-NH435") return VEXO_EXP_MODEL_NH435;
    if (appliance == "Corvanta-NH440") return VEXO_EXP_MODEL_NH440;
    return 0;
}

}  // namespace

uint32_t VEXOEnclosureUnitModelIDGet(const char* szExpanderName) {
    auto model = ModelOf(szExpanderName);
    if (!model) return 0;
    if (HasProduct(*model, "NH410")) return VEXO_EXP_MODEL_NH410;
    if (HasProduct(*model, "NH430")) return ResolveNH430();
    static constexpr std::pair<const char*, uint32_t> kUnits[] = {
        {"KE120", VEXO_EXP_MODEL_KE120}, {"KE125", VEXO_EXP_MODEL_KE125}, {"NH435", VEXO_EXP_MODEL_NH435},
        {"KE130", VEXO_EXP_MODEL_KE130}, {"NH440", VEXO_EXP_MODEL_NH440}, {"KE140", VEXO_EXP_MODEL_KE140},
        {"KE240", VEXO_EXP_MODEL_KE240}, {"KE145", VEXO_EXP_MODEL_KE145},
    };
    for (const auto& [product, id] : kUnits)
        if (HasProduct(*model, product)) return id;
    // Compared in full, because "KE600_S1" to "KE600_S3" start with the same letters and would
    // otherwise pass as masters.
    if (*model == std::string(kModelPrefix) + "KE600") return VEXO_EXP_MODEL_KE600;
    if (HasProduct(*model, "KF_9_10")) return VEXO_EXP_MODEL_KF_9_10;
    if (HasProduct(*model, "KE150")) return VEXO_EXP_MODEL_KE150;
    return 0;
}

uint32_t VEXOEnclosureSecondaryModelIDGet(const char* szExpanderName) {
    auto model = ModelOf(szExpanderName);
    if (!model) return 0;
    static constexpr std::pair<const char*, uint32_t> kPrefixed[] = {
        {"NH550_S1", VEXO_EXP_MODEL_NH550_S1}, {"NH550_S2", VEXO_EXP_MODEL_NH550_S2},
        {"NH550_S3", VEXO_EXP_MODEL_NH550_S3}};
    static constexpr std::pair<const char*, uint32_t> kExact[] = {
        {"KE600_S1", VEXO_EXP_MODEL_KE600_S1}, {"KE600_S2", VEXO_EXP_MODEL_KE600_S2},
        {"KE600_S3", VEXO_EXP_MODEL_KE600_S3}};
    // These names are compared without the vendor prefix. The text is vendor, "-", product, so
    // "MXQ9 Edge-L" matches a vendor "MXQ9 Edge" with a product that starts with "L".
    static constexpr std::pair<const char*, uint32_t> kEdge[] = {{"MXQ9 Edge-L", VEXO_EXP_MODEL_MXQ9_EDGE_L},
                                                                 {"MXQ9 Edge-C", VEXO_EXP_MODEL_MXQ9_EDGE_C},
                                                                 {"MXQ9 Edge-R", VEXO_EXP_MODEL_MXQ9_EDGE_R}};
    for (const auto& [product, id] : kPrefixed)
        if (HasProduct(*model, product)) return id;
    for (const auto& [product, id] : kExact)
        if (*model == std::string(kModelPrefix) + product) return id;
    for (const auto& [product, id] : kEdge)
        if (model->starts_with(product)) return id;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Enumeration, walk and lookup.

int VEXOEnclosureListEnum(VEXO_ENCLOSURE_LIST** ppEnclosureHead) {
    // The caller must pass a pointer that is already null; this keeps an existing list from being
    // overwritten and lost. It stays null on failure.
    if (ppEnclosureHead == nullptr || *ppEnclosureHead != nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        VLOG_ERR("ppEnclosureHead must be null.");
        return -1;
    }
    vexo::SzList names;
    if (VEXOSESExpanderEnum(names.addr()) != 0) {
        VLOG_ERR("VEXOSESExpanderEnum() failed. " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return -1;
    }
    // On a dual-head system without expanders the call succeeds and the list stays null, so
    // callers must accept a null list together with 0.
    if (names->nItem == 0 && VLIBCConfSupportDualHead()) return 0;

    ListBuilder list;
    if (!MasterPass(names.get(), list)) {
        VLOG_ERR("Enum master expander enclosure failed.");
        return -1;
    }
    EncPtr appliance;
    if (!PseudoEncInfoGet(&appliance)) {
        VLOG_ERR("VEXOEnclosurePseudoEncInfoGet() failed. please wait it become ready" VLIBC_ERR_FMT,
                 VLIBC_ERR_ARGS);
        VLOG_ERR("Enum internal pseudo enclosure failed.");
        return -1;
    }
    if (appliance) {
        // The appliance goes to the front of the list, and it must be there before SecondaryPass,
        // which attaches secondaries to HBAs by host name.
        if (!list.Prepend(std::move(appliance))) return -1;
    } else if (list.head() == nullptr) {
        VLOG_ERR("failed to get enclosure head, please check enclosure firmware/hardware");
        return -1;
    }
    // Runs once the records exist, because each secondary is added to one of them, and before the
    // filler, which reads the disks of secondaries too.
    if (!SecondaryPass(names.get(), list)) {
        VLOG_ERR("Enum Slave expander enclosure failed.");
        return -1;
    }

    // One filler serves both loops, so phy lists fetched for the HBA cables are used again for the
    // expanders, and one incomplete flag covers the whole run.
    PortFiller filler(list.head());
    for (auto* n = list.head(); n != nullptr; n = n->next) filler.FillHba(n->enclosure);
    for (auto* n = list.head(); n != nullptr; n = n->next) filler.FillExpanders(n->enclosure);

    if (!FillRest(list.head())) {
        VLOG_ERR("Fill reset of enclosure info failed");
        return -1;
    }
    // Needs the identities from FillRest and the port data of both filler loops, and overwrites
    // part of the latter.
    CorrectHbaWidePorts(list.head());
    // Merging comes after the port correction, so the merged record copies wide ports that are
    // already corrected.
    if (VLIBCConfSupportMultipath() && !MergeMultipath(list.head())) {
        VLOG_ERR("Failed to merge Multipath enclosure");
        return -1;
    }
    // The flag describes the whole enumeration: one unreadable disk marks each node in the list,
    // not just the enclosure it sits in.
    for (auto* n = list.head(); n != nullptr; n = n->next) n->incomplete = filler.incomplete() ? 1 : 0;
    *ppEnclosureHead = list.Release();
    return 0;
}

int VEXOEnclosureGet(VEXO_ENCLOSURE_LIST* pList, VEXO_ENCLOSURE_INFO** ppEnc, uint64_t unique) {
    // An identity of 0 is refused because it marks a record whose identity was not set. Not
    // finding the enclosure is no error: the result is 0 with *ppEnc null, so callers must check
    // both.
    if (pList == nullptr || ppEnc == nullptr || unique == 0) return BadParameter();
    *ppEnc = nullptr;
    for (auto* n = pList; n != nullptr; n = n->next)
        if (n->enclosure != nullptr && n->enclosure->unique == unique) {
            *ppEnc = n->enclosure;
            break;
        }
    return 0;
}

VEXO_ENCLOSURE_LIST* EncHeadGet(VEXO_ENCLOSURE_LIST* pList) {
    if (pList == nullptr) {
        VLOG_ERR("Error parameter for EncHeadGet()");
        return nullptr;
    }
    // An internal enclosure is the natural start and wins wherever it stands in the list; the
    // ports are examined just when there is none.
    for (auto* n = pList; n != nullptr; n = n->next)
        if (n->enclosure->isInternal == 1) return n;
    for (auto* n = pList; n != nullptr; n = n->next) {
        const int ports = VEXOEnclosurePortCountGet(n->enclosure);
        if (ports < 0) {
            VLOG_ERR("Fail to VEXOEnclosurePortCountGet().");
            return nullptr;
        }
        for (int p = 0; p < ports; ++p) {
            const VEXO_WIDE_PORT& wp = n->enclosure->widePorts[p];
            // An address with usage 0 is what FillExpanderPorts stores for a port cabled to an
            // HBA, so this unit is the one nearest to the host.
            if (wp.attachedSASAddress != 0 && wp.targetPhyUsage == 0) return n;
        }
    }
    return nullptr;
}

VEXO_ENCLOSURE_LIST* EncListNextGet(VEXO_ENCLOSURE_LIST* pList, VEXO_ENCLOSURE_LIST* pCur,
                                    VEXO_ENCLOSURE_LIST* pHead) {
    if (pList == nullptr || pCur == nullptr || pHead == nullptr || pCur->enclosure == nullptr) {
        VLOG_ERR("Error parameter for EncListNextGet().");
        return nullptr;
    }
    const VEXO_ENCLOSURE_INFO* cur = pCur->enclosure;
    uint64_t next = 0;
    // With multipath support the internal HBA enclosure follows its port 1 whatever roles are
    // stored there. Otherwise the roles decide, as in the branch below.
    if (cur->HBAInfoList != nullptr && cur->isInternal == 1 && VLIBCConfSupportMultipath()) {
        // The HBA's port 1 is its down-link port.
        constexpr int kDownLinkPort = 1;
        if (kDownLinkPort > cur->widePortNumber) {
            VLOG_ERR("%d out of widePortNumber", kDownLinkPort);
            return nullptr;
        }
        next = cur->widePorts[kDownLinkPort - 1].attachedSASAddress;
    } else {
        for (int p = 0; p < cur->widePortNumber && next == 0; ++p) {
            const VEXO_WIDE_PORT& wp = cur->widePorts[p];
            // A cable is followed downwards from a down-link to an up-link and not back up, and
            // the first such port wins. For example, port 2 of one unit leads to port 1 of the
            // next.
            if (wp.portRole == VEXO_PORT_ROLE_DOWNLINK && wp.attachedSASAddress != 0 &&
                wp.remotePortRole == VEXO_PORT_ROLE_UPLINK)
                next = wp.attachedSASAddress;
        }
    }
    if (next == 0) return nullptr;
    // The current node and the head are never returned. A cable that leads back to the head
    // therefore ends the walk with null.
    for (auto* n = pList; n != nullptr; n = n->next)
        if (n != pCur && n != pHead && n->enclosure != nullptr && n->enclosure->unique == next) return n;
    return nullptr;
}

namespace vexo {

// cur_ is initialised from head_, and members are initialised in the order of their declaration,
// so head_ must be declared before cur_ in the class. The head counts as visited from the start.
EncCableWalk::EncCableWalk(VEXO_ENCLOSURE_LIST* pList)
    : list_(pList), head_(pList != nullptr ? EncHeadGet(pList) : nullptr), cur_(head_) {
    if (cur_ != nullptr) seen_.push_back(cur_);
}

VEXO_ENCLOSURE_LIST* EncCableWalk::Next() {
    if (cur_ == nullptr) return nullptr;
    VEXO_ENCLOSURE_LIST* next = EncListNextGet(list_, cur_, head_);
    // Comparing with all visited nodes catches loops of any length below the head. For A, B, C and
    // back to B, the third step finds B in seen_, sets loop_ and ends the walk.
    if (next != nullptr && std::find(seen_.begin(), seen_.end(), next) != seen_.end()) {
        VLOG_ERR("Cabling loop: enclosure %llx behind %llx was reached already, walk ends",
                 static_cast<unsigned long long>(next->enclosure->unique),
                 static_cast<unsigned long long>(cur_->enclosure->unique));
        loop_ = true;
        next = nullptr;
    }
    if (next != nullptr) seen_.push_back(next);
    // At the end cur_ becomes null, so further calls keep returning null without another search.
    cur_ = next;
    return cur_;
}

}  // namespace vexo

int VEXOEnclosureRunVexosasFolderCreate() {
    if (::mkdir(VEXO_RUN_VEXOSAS_DIR, 0755) == 0) return 0;
    // An existing directory counts as success, so the function can be called repeatedly. The type
    // is checked because a plain file of that name also gives EEXIST.
    if (errno == EEXIST) {
        struct stat st {};
        if (::stat(VEXO_RUN_VEXOSAS_DIR, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        // Replaces EEXIST with the real reason, since the log line prints errno through %m.
        errno = ENOTDIR;
    }
    VLIBC_ERR_SET(ERR_MKDIR_FAILED);
    VLOG_ERR("Fail to mkdir %s. err=%m", VEXO_RUN_VEXOSAS_DIR);
    return -1;
}

uint32_t VEXOEnclosureInternalControllerGet(const char* szBoardName) {
    // The result counts from 1 in the order of kInternalBoards, and 0 covers both a null name and
    // an unknown board.
    return szBoardName == nullptr ? 0 : static_cast<uint32_t>(InternalBoardID(szBoardName));
}

uint32_t VEXOEnclosureApplianceTypeGet(const char* szModel) {
    // 0 covers both a null name and an unknown model; it is no valid type for
    // VEXOEnclosureInfoInit.
    return szModel == nullptr ? 0 : ApplianceTypeOf(szModel);
}
