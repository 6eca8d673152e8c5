// Expansion-unit firmware records and lists: the ENC_FW_UPDATE_INFO node and its singly linked
// list, the section form of a node, and the three files kept about units and their firmware:
//   the update record   "/usr/vexo/etc/encFWUpdateRecord"    attempts counted per unit, kept
//   the fail list       "/var/encFWUpdateFailList"           units whose update failed
//   the need-update list "/run/vexosas/encFWNeedUpdateList"  units that need an update
// Every file is a section file: one section per unit, named by its `unique` in "%llx".
// Operations log failures at error priority and return 0 on success, -1 on failure unless their
// comment says otherwise. A list returned empty is a null head with result 0.
#pragma once

#include <cstdint>
#include <memory>

#include "core/szlist.h"

inline constexpr const char* VEXO_ENC_FW_UPDATE_RECORD = "/usr/vexo/etc/encFWUpdateRecord";
inline constexpr const char* VEXO_ENC_FW_UPDATE_FAIL_LIST = "/var/encFWUpdateFailList";
inline constexpr const char* VEXO_ENC_FW_NEED_UPDATE_LIST = "/run/vexosas/encFWNeedUpdateList";

// recordState values.
inline constexpr int32_t ENC_FW_RECORD_NOT_SET = -1;
inline constexpr int32_t ENC_FW_RECORD_NEW_TARGET = 0;   // no earlier attempt at this target
inline constexpr int32_t ENC_FW_RECORD_SAME_TARGET = 1;  // an earlier attempt at this target
inline constexpr int32_t ENC_FW_RECORD_FAILED = 2;       // the update failed in this run

inline constexpr int ENC_FW_MODEL_NAME_MAX = 63;

struct ENC_FW_UPDATE_INFO {
    int32_t encID;                              // position in the topology walk, 0 = head unit
    char modelName[ENC_FW_MODEL_NAME_MAX + 1];  // product identifier (no "Corvanta-" prefix)
    uint64_t unique;                            // enclosure identity
    uint64_t fwTarVer;                          // sum of the target versions of its expanders
    int32_t recordState;                        // ENC_FW_RECORD_*
    ENC_FW_UPDATE_INFO* next;
};

// Nodes and lists.
// A zero-filled node with recordState -1, or none when memory runs out.
[[nodiscard]] ENC_FW_UPDATE_INFO* VEXOEncFWInfoAlloc();
int VEXOEncFWInfoListAppend(ENC_FW_UPDATE_INFO** ppHead, ENC_FW_UPDATE_INFO* pInfo);
// Unlinks the node (not freed, its next cleared); 0 also when it is not in the list; -1 for a
// missing argument or an empty list.
int VEXOEncFWInfoListRemove(ENC_FW_UPDATE_INFO** ppHead, ENC_FW_UPDATE_INFO* pInfo);
int VEXOEncFWInfoListReverse(ENC_FW_UPDATE_INFO** ppHead);
void VEXOEncFWInfoListFree(ENC_FW_UPDATE_INFO* pHead);

// Section form: a new 4-key hash (encID "%d", modelName, fwTarVer "%lx", recordState "%d"), or
// none. The caller frees it with VLIBCSzHashFree.
[[nodiscard]] VLIBSZHASH* VEXOEncFWInfoToHash(const ENC_FW_UPDATE_INFO* pInfo);
// A new node from section szSection of szFile (unique = the name in hexadecimal), or none when the
// file or a key is missing.
[[nodiscard]] ENC_FW_UPDATE_INFO* VEXOEncFWInfoFromSection(const char* szSection,
                                                           const char* szFile);
// Every readable section of szFile in file order; a missing file gives an empty list.
int VEXOEncFWInfoListGetFromFile(ENC_FW_UPDATE_INFO** ppList, const char* szFile);

// Files.
int VEXOEncFWNeedUpdateListRead(ENC_FW_UPDATE_INFO** ppList);
int VEXOEncFWUpdateFailListRead(ENC_FW_UPDATE_INFO** ppList);
// The fail list without the nodes whose recordState is not 2.
int VEXOEncFWUpdateFailedListGet(ENC_FW_UPDATE_INFO** ppList);
// 1 when the fail list exists, else 0.
[[nodiscard]] int VEXOEncFWUpdateFailListExist();

// Builds a need-update list (0 with a list, -1 on failure), such as the enclosure list's
// VEXOEnclosureFirmwareNeedUpdateListGet.
using VEXO_ENC_FW_LIST_GET = int (*)(ENC_FW_UPDATE_INFO** ppList);
// Writes the list built by pfnListGet to the need-update list through a temporary file beside it
// (the list path, ".", the process id in "%4d") renamed over it.
int VEXOEncFWNeedUpdateListWriteFrom(VEXO_ENC_FW_LIST_GET pfnListGet);

// The update record of one unit: 1 when found with all three values, 0 otherwise. A missing file
// or section gives zeros; a damaged section leaves the caller's values untouched.
int VEXOEncFWUpdateRecordGet(uint64_t unique, int* pUpdateTimes, int* pUpdateTimesTotal,
                             uint64_t* pTargetVersion);
// Sets pInfo->recordState to 1 when the record's target equals fwTarVer, else 0.
int VEXOEncFWUpdateRecordStatusGet(ENC_FW_UPDATE_INFO* pInfo);
// Counts one attempt for the unit at its fwTarVer.
int VEXOEncFWUpdateRecordAdd(const ENC_FW_UPDATE_INFO* pInfo);

namespace vexo {
struct EncFWInfoListDeleter {
    void operator()(ENC_FW_UPDATE_INFO* p) const { VEXOEncFWInfoListFree(p); }
};
// Owner of a whole list (frees every node).
using EncFWInfoList = std::unique_ptr<ENC_FW_UPDATE_INFO, EncFWInfoListDeleter>;
}  // namespace vexo
