// The enclosure list cache (/run/vexosas/.encList, a serialized copy of the sorted list with a
// version trailer), the enclosure numbers and the disk-to-enclosure queries.
#pragma once

#include <cstdint>

#include "enclosure/enclosure.h"

inline constexpr const char* VEXO_ENC_LIST_CACHE = "/run/vexosas/.encList";
inline constexpr const char* VEXO_ENC_LIST_CACHE_TMP = "/run/vexosas/encListTmp";
inline constexpr const char* VEXO_ENC_LIST_CACHE_COPY = "/var/lib/vexosas/.encList";
inline constexpr const char* VEXO_ENC_LIST_SNAPSHOT = "/run/vexosas/.encSnapShot";
inline constexpr const char* VEXO_ENC_ID_MAPPING = "/run/vexosas/sas_enclosure_id_mapping";

int VEXOEnclosureEnumByValidLink(VEXO_ENCLOSURE_LIST** ppList, uint32_t* pSortStatus);
int VEXOEnclosureListSort(VEXO_ENCLOSURE_LIST** ppList, uint32_t* pSortStatus);
// Serialized list of a fresh sorted enumeration in *ppBlock (freed with free()); its size or -1.
// The enclosures follow one another without gaps, so only the first one is sure to be aligned:
// read the others through byte copies, or through the cache readers below.
int VEXOEnclosureSerializedListGet(void** ppBlock);
int VEXOEnclosureListSerialize(const VEXO_ENCLOSURE_LIST* pList, void* pBlock, int cbBlock);
int VEXOEnclosureListCacheUpdate();
int VEXOEnclosureListCacheGet(VEXO_ENCLOSURE_LIST** ppList);
int VEXOEnclosureListSnapShotGet(VEXO_ENCLOSURE_LIST** ppList);
// Reads a serialized list in file form; the list is one block (oneBlock 1) with each enclosure
// aligned. A file whose trailer is not this build's gives a live enumeration instead.
int VEXOEnclosureListGetFromFile(VEXO_ENCLOSURE_LIST** ppList, const char* szPath);
int VEXOEnclosureIdGet(const VEXO_ENCLOSURE_INFO* pEnc, int* pId);
int VEXOEnclosureGetByDiskID(VEXO_ENCLOSURE_LIST* pList, VEXO_ENCLOSURE_INFO** ppEnc,
                             uint32_t diskID);
int VEXOEnclosureModelGet(const VEXO_ENCLOSURE_INFO* pEnc, char* szModel, int cbModel);
// The location label of a disk ("KE140-1", or the model alone); *pIsInternal (may be null) tells
// whether the disk sits in the appliance's own chassis.
int VEXOEnclosureModelGetByDev(const char* szDev, char* szLabel, int cbLabel, int isWithNumber);
int VEXOEnclosureIsInternalByDev(const char* szDev, int* pIsInternal);

// Test seams: the pause between two enumerations of a list still marked incomplete (500 ms by
// default) and between two reads of the enclosure number mapping (2000 ms by default).
void VEXOEnclosureEnumRetryPauseSet(int ms);
void VEXOEnclosureIdRetryPauseSet(int ms);
