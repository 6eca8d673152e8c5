// Disks of the appliance: port classification and enumeration by port kind, the maker's own
// drives, disk identity (vendor, model, firmware revision, serial number) and the lookup of a disk
// in the drive compatibility database.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/szlist.h"

// Port kinds.
enum VEXO_DISK_PORT_TYPE : int {
    VEXO_DISK_PORT_UNKNOWN = 0,
    VEXO_DISK_PORT_INTERNAL = 1,
    VEXO_DISK_PORT_ESATA = 2,
    VEXO_DISK_PORT_EUNIT = 3,
    VEXO_DISK_PORT_USB = 4,
    VEXO_DISK_PORT_BOOT = 5,
    VEXO_DISK_PORT_ISCSI = 6,
    VEXO_DISK_PORT_CACHE = 7,
    VEXO_DISK_PORT_UNLISTED = 8,
    VEXO_DISK_PORT_MMC = 9,
    VEXO_DISK_PORT_BLOCKED = 10,
    VEXO_DISK_PORT_SYSTEM = 11,
};

// Kind mask bits.
inline constexpr uint32_t VEXO_DISK_MASK_INTERNAL = 0x01;
inline constexpr uint32_t VEXO_DISK_MASK_EUNIT = 0x02;
inline constexpr uint32_t VEXO_DISK_MASK_USB = 0x04;
inline constexpr uint32_t VEXO_DISK_MASK_ESATA = 0x08;
inline constexpr uint32_t VEXO_DISK_MASK_CACHE = 0x20;
inline constexpr uint32_t VEXO_DISK_MASK_SYSTEM = 0x80;

// Compatibility answers.
inline constexpr int VEXO_DISK_COMPAT_NONE = 0;
inline constexpr int VEXO_DISK_COMPAT_SUPPORT = 1;
inline constexpr int VEXO_DISK_COMPAT_UNVERIFIED = 2;
inline constexpr int VEXO_DISK_COMPAT_NOT_SUPPORT = 3;
inline constexpr int VEXO_DISK_COMPAT_OFF = 4;
inline constexpr int VEXO_DISK_COMPAT_MAKER_NOT_SUPPORT = 5;

// Drive bundle types.
inline constexpr int VEXO_DRIVE_BUNDLE_SSD = 1;
inline constexpr int VEXO_DRIVE_MAKER = 3;

// One disk. Beyond the device path and the kind mask the fields are the library's own.
struct DISK_INFO {
    char szDevPath[64];     // "/dev/sda", "/dev/sas12"
    char szName[32];        // "sda", "sas12"
    uint32_t kindMask;      // VEXO_DISK_MASK_* bit of its port kind
    int portType;           // VEXO_DISK_PORT_*
    char szVendor[64];
    char szModel[128];
    uint64_t cbSize;        // bytes
    int temperature;
    int scsiProtocol;       // 1 SATA, 2 SAS, 0 unknown
};

struct DISK_INFO_LIST {
    DISK_INFO* pDisk;  // owned
    DISK_INFO_LIST* next;
};

void VEXODiskInfoListFree(DISK_INFO_LIST* pList);

// Enumeration.
int VEXODiskInfoEnum(const uint32_t* pMask, DISK_INFO_LIST** ppList);
int DiskInfoEnum(const uint32_t* pMask, DISK_INFO_LIST** ppList);
int VEXODiskPortEnum(int kind, VLIBSZLIST** ppNames);
int VEXODiskPathGlobAndPortCheck(const VLIBSZLIST* pPatterns, const int* pKinds, int nKinds,
                                 VLIBSZLIST** ppNames);
int VEXODiskPortTypeGet(const char* szName);
int VEXODiskLetterIndexGet(const char* szName);
int VEXOEUnitSupported();
// The record of one disk: 1 filled, 0 no such disk, negative on failure.
int VEXODiskInfoGet(const char* szName, DISK_INFO* pDisk);
// SCSI protocol of a disk (device path or name): 1 SATA, 2 SAS, 0 unknown.
int VEXODiskScsiProtocolGet(const char* szDevPath);

// The hardware daemon's cached disk list: fixed 320-byte records, one per disk.
inline constexpr const char* VEXO_DISK_ENUM_DETAIL_LIST = "/tmp/enumlist_det";
inline constexpr const char* VEXO_DISK_ENUM_DETAIL_LIST_TMP = "/tmp/enumlist_det.tmp";
inline constexpr int VEXO_DISK_ENUM_DETAIL_RECORD_SIZE = 320;
// Writes the cached list afresh (kinds 1, 3, 7, 11, 4, 2); the number of records or -1.
int VEXODiskEnumDetailListWrite();

// The model's M.2 adapter-card configuration (section file): one section per card, named as the
// card lookup names it ("NVA10", "NXC7", ...), whose key "sata" is "yes" when M.2 SATA drives
// ("nvc" names) are supported on that card. A drive on a card without a section, or on one whose
// section does not say "yes", is classified VEXO_DISK_PORT_BLOCKED; drives in the main board's
// M.2 slots are not checked.
inline constexpr const char* VEXO_M2_ADAPTER_CONF = "/etc.defaults/m2_adapter_cards.conf";
inline constexpr const char* VEXO_M2_ADAPTER_SATA_KEY = "sata";

// Maker drives.
int VEXODriveBundleEnum(DISK_INFO_LIST** ppList, int type);
int VEXOMakerDriveEnum(DISK_INFO_LIST** ppList);
int VEXOMakerSsdEnum(DISK_INFO_LIST** ppList);
int VEXODiskIsVexo(const char* szDevPath);

// Identity.
int VEXODiskVendorGet(const char* szDevPath, char* szVendor, int cbVendor);
int VEXODiskModelGet(const char* szDevPath, char* szModel, int cbModel);
// Firmware revision (cbFirm >= 8) and serial number (cbSerial >= 20) from the drive itself.
int VEXODiskFirmAndSerialGet(const char* szDevPath, char* szFirm, int cbFirm, char* szSerial,
                             int cbSerial);
// The same two values decoded from the drive's answers as they are read: the ATA IDENTIFY DEVICE
// block (VEXO_ATA_IDENTIFY_SIZE bytes; -1 when it carries the checksum signature 0xA5 and its
// byte sum is not 0), or the SCSI standard INQUIRY data (VEXO_SCSI_INQUIRY_SIZE bytes) with the
// unit serial number page (VEXO_SCSI_SERIAL_PAGE_SIZE bytes). 0 or -1, sizes as above.
inline constexpr int VEXO_ATA_IDENTIFY_SIZE = 512;
inline constexpr int VEXO_SCSI_INQUIRY_SIZE = 96;
inline constexpr int VEXO_SCSI_SERIAL_PAGE_SIZE = 255;
int VEXODiskAtaIdentifyDecode(const uint8_t* pIdentify, char* szFirm, int cbFirm, char* szSerial,
                              int cbSerial);
int VEXODiskScsiInquiryDecode(const uint8_t* pInquiry, const uint8_t* pSerialPage, char* szFirm,
                              int cbFirm, char* szSerial, int cbSerial);

// Credentials switched to root around a device or enclosure access ("critical section"): with
// isReal the real, effective and saved ids, otherwise the effective ones only. Enter answers 0 or
// -1 (logged); Leave restores what Enter saved.
struct VEXO_DISK_CREDENTIALS {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    int isReal;
    int isEntered;
};
int VEXODiskCriticalSectionEnter(VEXO_DISK_CREDENTIALS* pSaved, int isReal);
int VEXODiskCriticalSectionLeave(VEXO_DISK_CREDENTIALS* pSaved);

// Compatibility database.
int VEXODiskCompatibilityGet(const char* szDevPath, int iBuild, int iNano, int isForce);
int VEXODiskCompatibilityCurrentGet(const char* szDevPath, int isForce);
// The database part of the lookup: the answer for a disk model (as trimmed from the kernel's
// model) and firmware revision at release iBuild.iNano in the database named szDatabase
// ("/var/lib/disk-compatibility/<name>_v7.db", the name as the lookup derives it for the disk).
int VEXODiskCompatibilityDatabaseLookup(const char* szDatabase, const char* szModel,
                                        const char* szFirmware, int iBuild, int iNano);
// 1 when the POSIX pattern (compiled with cflags) matches the text, covering all of it with isWhole;
// 0 when not; -1 for a pattern that does not compile or whose counted repetitions would grow it
// past 512 positions.
int VEXORegexMatch(const char* szText, const char* szPattern, int cflags, int eflags, int isWhole);
