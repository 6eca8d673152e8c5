// SES and SMP transport of the enclosure library: the SCSI generic node of an expander's SES
// device, image downloads with WRITE BUFFER, and the phy listing with SMP DISCOVER LIST over the
// expander's bsg node.
// SES failures are logged at error priority; the SMP exchange writes its diagnostics to stderr.
#pragma once

#include <cstdint>

// One attached phy of an expander (32 bytes, singly linked).
struct VEXO_SMP_PHY_INFO {
    uint32_t phyIndex;            // position of the descriptor in the DISCOVER LIST response
    uint32_t reserved0;
    uint64_t attachedSASAddress;  // SAS address of the device attached to the phy
    uint32_t attachedPhyID;       // phy identifier on the attached device
    int32_t attachedDeviceType;   // 1 end device, 2 expander, 3 fan-out expander
    VEXO_SMP_PHY_INFO* next;
};
static_assert(sizeof(VEXO_SMP_PHY_INFO) == 32);

inline constexpr int VEXO_SES_IMAGE_FIRMWARE = 0;  // buffer ID 0
inline constexpr int VEXO_SES_IMAGE_CONFIG = 1;    // buffer ID 1
inline constexpr int VEXO_SES_WRITE_BUFFER_MODE_DEFERRED = 0x0E;
inline constexpr int VEXO_SES_IMAGE_BUFFER_SIZE = 8 * 1024 * 1024;  // an image must be smaller

// The SCSI generic node name (e.g. "sg5") of the SES device behind the expander; creates
// "/dev/<node>" from sysfs when missing. 0 or -1 (no SES device found).
int VEXOSESExpanderDevNodeGet(const char* szExpanderName, char* szNode, int cbNode);
// Downloads one image with WRITE BUFFER mode 0x0E (save, deferred activation). 0 or -1.
int VEXOSESFirmwareUpdate(const char* szDevPath, const char* szImagePath, int imageType);
// The general form with any mode.
int VEXOSESWriteBuffer(const char* szDevPath, const char* szImagePath, int mode, int imageType);

// The attached phys of the expander with that SAS address. 0 or -1; *ppList is set only when at
// least one phy is listed, so callers pass it empty.
int VEXOSMPExpanderPhyEnum(uint64_t sasAddress, VEXO_SMP_PHY_INFO** ppList);
// Judges a DISCOVER LIST response frame of cbResponse bytes (as received, at most 1028 are
// looked at) and lists its attached phys as VEXOSMPExpanderPhyEnum does; the diagnostics go to
// stderr. 0 or -1; *ppList is set only when at least one phy is listed.
int VEXOSMPDiscoverListParse(const uint8_t* pResponse, int cbResponse, VEXO_SMP_PHY_INFO** ppList);
// Frees node by node: -1 for an empty list, else 0.
int VEXOSMPExpanderPhyListFree(VEXO_SMP_PHY_INFO* pList);
