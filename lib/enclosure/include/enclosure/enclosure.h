// The enclosure list: the appliance's own chassis (when its disks hang on its SAS HBAs directly)
// and every SAS expansion unit chained behind it, each with its identity (`unique`), model,
// expanders and wide ports; how the list is built from sysfs and SMP answers, the cable walk and
// the lookup.
// The records are also written byte for byte into the serialized list, so their layout
// (little-endian, 64-bit references) is fixed; the static_asserts below pin it.
// Operations return 0 on success and -1 on failure unless their comment says otherwise; failures
// are logged at error priority and most also set the error slot (0x0D00 bad parameter, 0x0200
// memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/szlist.h"

struct VEXO_ENCLOSURE_INFO;

// Sets one disk LED / all disk LEDs of an enclosure (the HBA or the SES form).
using VEXO_ENC_DISK_LED_SET = int (*)(const VEXO_ENCLOSURE_INFO* pEnc, int diskIdx, int state);
using VEXO_ENC_DISK_LED_SET_ALL = int (*)(const VEXO_ENCLOSURE_INFO* pEnc, int state);

// Port roles.
inline constexpr uint32_t VEXO_PORT_ROLE_UPLINK = 1;
inline constexpr uint32_t VEXO_PORT_ROLE_DOWNLINK = 2;  // an HBA counts as a down-link port

// VEXO_SAS_ENC_TYPE: path type of a multipath enclosure record.
inline constexpr uint32_t VEXO_SAS_ENC_TYPE_NONE = 0;
inline constexpr uint32_t VEXO_SAS_ENC_TYPE_PRIMARY = 1;
inline constexpr uint32_t VEXO_SAS_ENC_TYPE_SECONDARY = 2;

// Wide-port entry, 32 bytes.
struct VEXO_WIDE_PORT {
    uint32_t targetPhyUsage;      // number of the remote device's wide port 1-4; 0 = HBA w/o table
    uint32_t reserved0;
    uint64_t attachedSASAddress;  // address of the device cabled to this port, 0 = none
    uint32_t remotePortRole;      // VEXO_PORT_ROLE_*
    uint32_t portRole;            // own role, VEXO_PORT_ROLE_*
    int32_t linkState;            // 1 in a new record
    uint32_t reserved1;
};
static_assert(sizeof(VEXO_WIDE_PORT) == 32);

// One HBA of the appliance, 96 bytes.
struct VEXO_HBA_INFO {
    uint32_t hostNo;       // SCSI host number
    uint32_t reserved0;
    uint64_t sasAddress;   // host_sas_address
    char hostName[64];     // "host6"
    uint32_t controllerID; // controller model identifier
    uint32_t reserved1;
    VEXO_HBA_INFO* next;
};
static_assert(sizeof(VEXO_HBA_INFO) == 96);

// One expander, 192 bytes, zero-filled when allocated.
struct VEXO_EXPANDER_INFO {
    uint32_t isMaster;       // 1 for the expander whose product identifies the enclosure
    uint32_t reserved0;
    uint64_t sasAddress;     // /sys/class/sas_device/<expanderName>/sas_address
    char devName[32];        // SCSI generic node of its SES device ("sg5"), no "/dev/"
    char expanderName[64];   // "expander-H:N"
    char modelName[64];      // vendor_id "-" product_id
    uint32_t modelID;        // VEXO_EXP_MODEL_*, 0 = not identified
    uint32_t reserved1;
    VEXO_EXPANDER_INFO* next;
};
static_assert(sizeof(VEXO_EXPANDER_INFO) == 192);

// One enclosure, 224 bytes.
struct VEXO_ENCLOSURE_INFO {
    uint32_t isInternal;        // 0: the appliance's own chassis
    uint32_t encType;           // 4: enclosure type (table)
    uint32_t typeAttr1;         // 8: type record word 1
    uint32_t typeAttr2;         // 12: type record word 2
    uint32_t typeAttr4;         // 16: type record word 4
    int32_t diskMax;            // 20
    int32_t widePortNumber;     // 24
    uint32_t reserved28;        // 28
    uint64_t unique;            // 32: identity
    char modelName[64];         // 40: "Corvanta-" + product identifier
    uint32_t typeAttr5;         // 104: type record word 5
    uint32_t typeAttr3;         // 108: type record word 3
    uint32_t* diskIDs;          // 112: diskMax identifiers, 0 = empty slot
    uint32_t cacheMax;          // 120
    uint32_t reserved124;       // 124
    int32_t* cacheIDs;          // 128: cacheMax identifiers
    VEXO_HBA_INFO* HBAInfoList;             // 136: only for the appliance's chassis
    VEXO_EXPANDER_INFO* expanderInfoList;   // 144: master first
    VEXO_WIDE_PORT* widePorts;              // 152: widePortNumber entries
    int32_t hostID;             // 160: from the master expander's name "expander-%d:"
    uint32_t reserved164;       // 164
    int32_t isDirectHost;       // 168: HBA phys and no expander
    uint32_t reserved172;       // 172
    VEXO_ENC_DISK_LED_SET pfnDiskLedSet;         // 176
    VEXO_ENC_DISK_LED_SET_ALL pfnDiskLedSetAll;  // 184
    uint32_t pathType;          // 192: VEXO_SAS_ENC_TYPE_*
    int32_t pathCount;          // 196: 0 to 2
    VEXO_ENCLOSURE_INFO* pathRecords[2];  // 200: primary, secondary (owned)
    uint32_t numberFollows;     // 216: 0 in a live list, 1 in a serialized one
    uint32_t reserved220;       // 220
};
static_assert(sizeof(VEXO_ENCLOSURE_INFO) == 224);
static_assert(offsetof(VEXO_ENCLOSURE_INFO, unique) == 32);
static_assert(offsetof(VEXO_ENCLOSURE_INFO, diskIDs) == 112);
static_assert(offsetof(VEXO_ENCLOSURE_INFO, hostID) == 160);
static_assert(offsetof(VEXO_ENCLOSURE_INFO, pathType) == 192);
static_assert(offsetof(VEXO_ENCLOSURE_INFO, numberFollows) == 216);

// One list node per enclosure, 24 bytes.
struct VEXO_ENCLOSURE_LIST {
    VEXO_ENCLOSURE_INFO* enclosure;  // owned
    VEXO_ENCLOSURE_LIST* next;
    uint32_t incomplete;  // same in every node: some port or disk was not readable
    uint32_t oneBlock;    // 1 when the whole list is one memory block
};
static_assert(sizeof(VEXO_ENCLOSURE_LIST) == 24);

// Model identifiers of an expander's product.
enum VEXO_EXP_MODEL : uint32_t {
    VEXO_EXP_MODEL_UNKNOWN = 0,
    VEXO_EXP_MODEL_NH410 = 1,
    VEXO_EXP_MODEL_KE120 = 2,
    VEXO_EXP_MODEL_KE125 = 3,
    VEXO_EXP_MODEL_NH430 = 4,
    VEXO_EXP_MODEL_NH435 = 5,
    VEXO_EXP_MODEL_KE130 = 6,
    VEXO_EXP_MODEL_NH440 = 7,
    VEXO_EXP_MODEL_KE140 = 8,
    VEXO_EXP_MODEL_KE240 = 9,
    VEXO_EXP_MODEL_KE145 = 10,
    VEXO_EXP_MODEL_MXQ9_EDGE_L = 11,
    VEXO_EXP_MODEL_MXQ9_EDGE_C = 12,
    VEXO_EXP_MODEL_MXQ9_EDGE_R = 13,
    VEXO_EXP_MODEL_NH550_S1 = 14,
    VEXO_EXP_MODEL_NH550_S2 = 15,
    VEXO_EXP_MODEL_NH550_S3 = 16,
    VEXO_EXP_MODEL_KE600 = 17,
    VEXO_EXP_MODEL_KE600_S1 = 18,
    VEXO_EXP_MODEL_KE600_S2 = 19,
    VEXO_EXP_MODEL_KE600_S3 = 20,
    VEXO_EXP_MODEL_KF_9_10 = 21,
    VEXO_EXP_MODEL_KE150 = 22,
};

// What the system knows of an expander model: phy and port tables and the target firmware.
struct VEXO_EXPANDER_SPEC {
    uint32_t modelID;
    int phyNumber;          // phys of the expander
    int widePortNumber;     // wide ports of the enclosure
    char modelName[64];     // product identifier
    uint64_t fwVersion;     // target firmware version, 0 = none
    const int* phyToWidePort;       // phyNumber entries: wide port 1..n, 0 = none
    const int* phyToPosition;       // phyNumber entries: position code (7-66 disks, 68-71 cache)
    const int* const* portPhys;     // widePortNumber lists of phys, each ending with -1
    const uint32_t* portRoles;      // widePortNumber roles (VEXO_PORT_ROLE_*)
};

inline constexpr const char* VEXO_RUN_VEXOSAS_DIR = "/run/vexosas/";

// List.
int VEXOEnclosureListEnum(VEXO_ENCLOSURE_LIST** ppEnclosureHead);
void VEXOEnclosureListFree(VEXO_ENCLOSURE_LIST* pHead);
int VEXOEnclosureListInit(VEXO_ENCLOSURE_LIST** ppNode);
// The enclosure with that unique in *ppEnc, or none with result 0; -1 for a missing argument or 0.
int VEXOEnclosureGet(VEXO_ENCLOSURE_LIST* pList, VEXO_ENCLOSURE_INFO** ppEnc, uint64_t unique);
// First enclosure of the cable walk, or none.
VEXO_ENCLOSURE_LIST* EncHeadGet(VEXO_ENCLOSURE_LIST* pList);
// The enclosure cabled behind pCur (pHead: the list head), or none.
VEXO_ENCLOSURE_LIST* EncListNextGet(VEXO_ENCLOSURE_LIST* pList, VEXO_ENCLOSURE_LIST* pCur,
                                    VEXO_ENCLOSURE_LIST* pHead);

// Expanders.
int VEXOSESExpanderEnum(VLIBSZLIST** ppList);
int VEXOEnclosureExpanderInfoGet(const char* szExpanderName, VEXO_EXPANDER_INFO* pInfo,
                                 int isMaster);
int VEXOEnclosureExpanderModelGet(const char* szExpanderName, char* szModel, int cbModel);
int VEXOEnclosureSASAddressGet(const char* szPath, uint64_t* pAddress);
// The first line of a file without trailing newlines and blanks, truncated to cbOut - 1.
int VEXOEnclosureFileContentGet(const char* szPath, char* szOut, int cbOut);
// Model identification of a master (unit) / a secondary expander: the model identifier or 0.
uint32_t VEXOEnclosureUnitModelIDGet(const char* szExpanderName);
uint32_t VEXOEnclosureSecondaryModelIDGet(const char* szExpanderName);
// The enclosure type of a master's model identifier, 0 when it has none.
uint32_t VEXOEnclosureTypeOfModel(uint32_t modelID);
// The controller model identifier of a SAS HBA built into the appliance (1..n) from its board
// name, 0 for any other controller.
uint32_t VEXOEnclosureInternalControllerGet(const char* szBoardName);
// The enclosure type of the appliance's own chassis for an appliance model (the first line of the
// kernel's hardware version file), 0 when the model has none.
uint32_t VEXOEnclosureApplianceTypeGet(const char* szModel);

// Model tables and enclosure records. A model's table is freed by the caller with
// VEXOEnclosureExpanderSpecFree.
int VEXOEnclosureExpanderSpecGet(uint32_t modelID, VEXO_EXPANDER_SPEC** ppSpec);
void VEXOEnclosureExpanderSpecFree(VEXO_EXPANDER_SPEC* pSpec);
int VEXOEnclosureInfoInit(VEXO_ENCLOSURE_INFO** ppEnc, uint32_t encType);
void VEXOEnclosureInfoFree(VEXO_ENCLOSURE_INFO* pEnc);
// Number of wide ports of the enclosure, or -1.
int VEXOEnclosurePortCountGet(const VEXO_ENCLOSURE_INFO* pEnc);

// "/run/vexosas/" with mode 0755 when missing; an existing folder counts as success.
int VEXOEnclosureRunVexosasFolderCreate();

namespace vexo {
struct EnclosureListDeleter {
    void operator()(VEXO_ENCLOSURE_LIST* p) const { VEXOEnclosureListFree(p); }
};
using EnclosureList = std::unique_ptr<VEXO_ENCLOSURE_LIST, EnclosureListDeleter>;
struct ExpanderSpecDeleter {
    void operator()(VEXO_EXPANDER_SPEC* p) const { VEXOEnclosureExpanderSpecFree(p); }
};
using ExpanderSpec = std::unique_ptr<VEXO_EXPANDER_SPEC, ExpanderSpecDeleter>;

// The cable walk over a list: EncHeadGet, then EncListNextGet from each enclosure, with every
// enclosure visited at most once. A mis-cabled loop (a down-link cabled back to a unit already
// walked) ends the walk at the first enclosure reached a second time, which is logged.
class EncCableWalk {
  public:
    explicit EncCableWalk(VEXO_ENCLOSURE_LIST* pList);
    // The enclosure the walk stands on; none before a head was found or after the walk ended.
    [[nodiscard]] VEXO_ENCLOSURE_LIST* Current() const { return cur_; }
    [[nodiscard]] VEXO_ENCLOSURE_LIST* Head() const { return head_; }
    // Steps to the enclosure cabled behind the current one: none at the end of the chain or when
    // that enclosure was walked already.
    VEXO_ENCLOSURE_LIST* Next();
    // True when the walk ended at an enclosure it had reached before.
    [[nodiscard]] bool LoopFound() const { return loop_; }

  private:
    VEXO_ENCLOSURE_LIST* list_;
    VEXO_ENCLOSURE_LIST* head_;
    VEXO_ENCLOSURE_LIST* cur_;
    std::vector<const VEXO_ENCLOSURE_LIST*> seen_;
    bool loop_ = false;
};
}  // namespace vexo
