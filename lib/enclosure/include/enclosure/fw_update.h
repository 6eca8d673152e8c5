// Expansion-unit firmware auto-update: which units need an update, and bringing every attached
// unit whose expanders do not run their model's target firmware to that firmware (the expander
// firmware "sas3xfw.fw" with buffer ID 0, then a personalised copy of the configuration image
// "unit.bin" with buffer ID 1, on every expander of the unit). Attempts go to the update record,
// failed units to the fail list. Failures are logged at error priority.
#pragma once

#include <cstdint>

#include "enclosure/enclosure.h"
#include "enclosure/fw_record.h"

inline constexpr const char* VEXO_SAS_FW_IMAGE = "sas3xfw.fw";
inline constexpr const char* VEXO_SAS_CONFIG_IMAGE = "unit.bin";
inline constexpr const char* VEXO_SG_VPD = "/usr/vexo/sbin/sg_vpd";
inline constexpr int VEXO_MODULE_SN_MIN = 33;  // smallest serial buffer
inline constexpr int VEXO_MODULE_SN_TRIES = 10;

// What one update of all units did, counted in this run alone (whatever the fail list could
// record).
struct ENC_FW_UPDATE_RESULT {
    int nUpdated;      // units that took both images on every expander
    int nFailed;       // units whose update failed, also when the fail list could not be written
    int isIncomplete;  // 1 when an enumeration of this run was incomplete: a unit may be unreached
};

// Entry: 0 also when units failed (they are in the fail list); -1 for a null dir, when the
// need-update list cannot be built or when the enclosure list cannot be enumerated.
// A unit found up to date or updated has its section removed from the fail list (the file goes
// with its last section), so the list holds the units whose latest attempt failed.
int VEXOEnclosureFirmwareAutoUpdateAll(const char* szDir);
// The same, with the counts of this run in *pResult (zeroed first; may be null).
int VEXOEnclosureFirmwareAutoUpdateAll(const char* szDir, ENC_FW_UPDATE_RESULT* pResult);
// A new list of the units that need an update (empty: 0 with a null head); -1 on failure.
int VEXOEnclosureFirmwareNeedUpdateListGet(ENC_FW_UPDATE_INFO** ppList);
int VEXOEnclosureFirmwareIsUpToDate(const VEXO_ENCLOSURE_INFO* pEnc, int* pIsUpToDate);
// Both images on every expander of one enclosure; any failure ends the enclosure at once.
int EnclosureFirmwareAutoUpdate(const VEXO_ENCLOSURE_INFO* pEnc, const char* szDir);
int VEXOEnclosureExpanderFirmwareUpdate(const VEXO_EXPANDER_INFO* pExp, const char* szImage);
int VEXOEnclosureExpanderConfigUpdate(const VEXO_EXPANDER_INFO* pExp, const char* szImage);
// The running firmware of an expander: product_rev read as hexadecimal ("0206" -> 0x206).
int VEXOEnclosureExpanderFirmwareVersionGet(const char* szExpanderName, uint64_t* pVersion);
// The unit serial number of the SES device /dev/<devName> through sg_vpd; cbSN >= 33.
int VEXOEnclosureModuleSNGet(const char* szDevName, char* szSN, int cbSN);
