// BIOS update from the release: the release may carry a new BIOS image with its flash tool and the
// tool's driver module. The image is flashed when its version is newer than the running BIOS's,
// or always in a group update. Everything is done in the working directory (the update
// directory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Files of the working directory.
inline constexpr const char* UPDT_BIOS_IMAGE = "bios.ROM";
inline constexpr const char* UPDT_BIOS_TOOL = "afulnx_64";
inline constexpr const char* UPDT_BIOS_MODULE = "amifldrv_mod.o";
inline constexpr const char* UPDT_BIOS_REPORT = "new_bios_ver";  // the tool's report on the image
// The installed driver module, preferred to the release's copy.
inline constexpr const char* UPDT_BIOS_MODULE_DIR = "/lib/modules";
// The running BIOS's version, as the firmware reports it.
inline constexpr const char* UPDT_BIOS_VERSION_FILE = "/sys/class/dmi/id/bios_version";
// The key-value reader of the appliance and the report's line with the image's version.
inline constexpr const char* UPDT_KEY_VALUE_READER = "/bin/get_key_value";
inline constexpr const char* UPDT_BIOS_ROM_ID_KEY = "- ROM File ROM ID";
// The memory device the flash tool works through.
inline constexpr const char* UPDT_BIOS_MEM_DEVICE = "/dev/mem";

// Results of UPDTBiosUpdate.
inline constexpr int UPDT_BIOS_FAILED = -1;
inline constexpr int UPDT_BIOS_UP_TO_DATE = 0;
inline constexpr int UPDT_BIOS_FLASHED = 1;

// Version texts hold at most this many characters (the first line of their source).
inline constexpr std::size_t UPDT_BIOS_VERSION_MAX = 15;

// The number of a version text: the decimal value that starts at its sixth character (0 when no
// digits follow or the text is shorter), as an unsigned 32-bit value. Only the first line, cut to
// 15 characters, counts.
[[nodiscard]] uint32_t UPDTBiosVersionNumber(std::string_view text);

// Flashes the release's BIOS image when it is newer than the running BIOS, or always in a group
// update: -1 on failure, 0 when nothing was flashed, 1 when the BIOS was flashed.
[[nodiscard]] int UPDTBiosUpdate();
