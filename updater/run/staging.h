// Staging of the release payload onto the data volume with the checksum file of the staged root
// file system archive, the clean-up of the staged names, and the system-migration backup of the
// release files onto the system disk's root partition.
#pragma once

#include <cstddef>

#include "updater/run/version.h"

// Names in the update directory.
inline constexpr const char* UPDT_PATCH_ARCHIVE = "hda1.tgz";
inline constexpr const char* UPDT_PATCH_PACKAGES = "packages";
inline constexpr const char* UPDT_PATCH_INDEXDB = "indexdb.txz";
inline constexpr const char* UPDT_PATCH_HDPACK = "vexohdpack_img.txz";
inline constexpr const char* UPDT_PATCH_SAS_TOOL = "sas_fw_upgrade_tool";

// Names staged in the volume.
inline constexpr const char* UPDT_STAGED_TAR = "VexoUpgrade.tar";
inline constexpr const char* UPDT_STAGED_TGZ = "VexoUpgrade.tar.gz";
inline constexpr const char* UPDT_STAGED_PACKAGES = "VexoUpgradePackages";
inline constexpr const char* UPDT_STAGED_INDEXDB = "VexoUpgradeIndexdb.txz";
inline constexpr const char* UPDT_STAGED_HDPACK = "VexoUpgradeVexohdpackImg.txz";
inline constexpr const char* UPDT_STAGED_SAS_TOOL = "sas_fw_upgrade_tool";

// The recovery patch on the system disk's root partition (under "/tmpRoot" while mounted).
inline constexpr const char* UPDT_RECOVERY_DIR = "/.vexo/patch";
// A new recovery patch is built here and renamed into place only when complete; the old patch is
// set aside under the second name while that happens.
inline constexpr const char* UPDT_RECOVERY_DIR_NEW = "/.vexo/patch.new";
inline constexpr const char* UPDT_RECOVERY_DIR_OLD = "/.vexo/patch.old";
// Scratch copy of the recovery patch's checksum lines.
inline constexpr const char* UPDT_RECOVERY_CKSUM_TMP = "/tmp/checksum.vexo.recover";

// Every name of UPDTPatchFileNamesGet's array takes this many bytes (at most 255 characters kept).
inline constexpr std::size_t UPDT_PATCH_NAME_BYTES = 256;
// Size of the name array of the system-migration backup: at most 32 names.
inline constexpr std::size_t UPDT_PATCH_NAMES_BYTES = 8192;

// Results of UPDTPatchFileNamesGet.
inline constexpr int UPDT_NAMES_ERR_PARAM = -1;
inline constexpr int UPDT_NAMES_ERR_OPEN = -5;
inline constexpr int UPDT_NAMES_ERR_FULL = -7;

// Stages the payload of the update directory onto the volume of the run settings: the root file
// system archive decompressed (always with isAlwaysDecompress, else when the volume has room for
// the release's extract sizes plus 10 MiB) or moved unchanged, its checksum file, then the
// packages, index database, disk image pack and SAS tool folder. 0, or -1 after a failure of the
// archive or its checksum file, which leaves no staged name behind: a moved archive goes back to
// the update directory as "hda1.tgz" (see UPDTStagedFilesRemove).
[[nodiscard]] int UPDTPayloadStage(const UPDT_PATCH_INFO* pPatch, int isAlwaysDecompress);

// Deletes the staged names from the volume; the volume's checksum file stays. The moved archive
// "VexoUpgrade.tar.gz" is the release's only copy of "hda1.tgz" while the update directory has
// none: then it is moved back there as "hda1.tgz" instead (and kept in the volume when that move
// fails).
void UPDTStagedFilesRemove();

// Names of szDir that belong to the recovery patch: regular files except the excluded names, and
// the SAS tool folder; each stored in a 256-byte row of pNames. 0 with *pCount set, or -1 (null
// argument), -5 (the directory cannot be opened), -7 (the array is full).
[[nodiscard]] int UPDTPatchFileNamesGet(const char* szDir, char* pNames, std::size_t cbNames,
                                        int* pCount);

// The system-migration backup: copies the release files of the working directory (the update
// directory) with their checksum lines into a new folder beside the recovery folder of the system
// disk's root partition, which replaces the recovery folder once complete. 0, or -1 with the
// recovery folder as it was.
[[nodiscard]] int UPDTRecoveryPatchBackup();
