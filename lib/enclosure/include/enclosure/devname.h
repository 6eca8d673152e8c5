// Device lookups of the enclosure library: the partition number of a device name,
// device-mapper (multipath) devices and the disks beneath them, and the M.2 adapter card a drive
// or network port sits on.
#pragma once

#include "core/szlist.h"

enum VEXO_M2_CARD_MODEL : int {
    VEXO_M2_CARD_NVA10 = 0,
    VEXO_M2_CARD_NVA11 = 1,
    VEXO_M2_CARD_NXC7 = 2,
    VEXO_M2_CARD_NVA12 = 3,
    VEXO_M2_CARD_ON_BOARD = 4,
    VEXO_M2_CARD_UNKNOWN = 5,
};

int VEXODevPartitionGet(const char* szPath, char* szName, int cbName);
int VEXODevNameGet(const char* szPath, char* szName, int cbName);
int VEXODiskIsDm(const char* szPath);
int VEXODiskDmSlaveListGet(const char* szPath, VLIBSZLIST** ppList);
int VEXODiskPhysicalNameGet(const char* szPath, char* szName, int cbName);
int VEXODiskListGet(const char* szPath, VLIBSZLIST** ppList);
int VEXOM2CardModelIDGetByDev(const char* szDevPath);
int VEXOM2CardModelIDGetByPath(const char* szPciPath);
// The card name, or none for an identifier above 4.
const char* VEXOM2CardModelNameGet(int modelID);

// Test seam: the pause between two reads of a device-mapper device's slaves (1000 ms by default).
void VEXODiskDmRetryPauseSet(int ms);
