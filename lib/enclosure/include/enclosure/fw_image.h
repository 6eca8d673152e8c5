// Personalisation of an LSI expander's configuration image. The image a release carries is a
// template holding a default SAS address and a default module serial number; a private copy gets
// the expander's own values, each edit fixing the checksum byte that sits a fixed distance before
// the field. Only the first 1024 bytes of the image are searched and edited, in place.
#pragma once

#include <cstddef>
#include <cstdint>

// The values every configuration template carries.
inline constexpr uint64_t LSI_DEFAULT_SAS_ADDRESS = 0x50a2e4cf001037ffULL;
inline constexpr char LSI_DEFAULT_SN[] = "P7N0123765489";
// Length of a module serial number in the image (no terminator is stored).
inline constexpr std::size_t LSI_SN_LEN = 13;

// Replaces every 8-byte-aligned occurrence of the default address field by the new address and
// adds the byte-sum difference to each field's checksum byte (7 bytes before the field).
// 0 when at least one field was replaced, -1 otherwise (error slot set). On failure the file is
// left as it was; in particular a template whose address field has no room for its checksum byte
// (a field at offset 0) is refused as a whole.
[[nodiscard]] int VEXOFirmwareFileLsiSasAddrModify(uint64_t ullDefaultAddr, uint64_t ullNewAddr,
                                                   const char* szPath);

// Replaces the first occurrence of the default serial by the new one (both exactly 13 characters)
// and fixes its checksum byte (11 bytes before the field). 0 or -1 (error slot set); on failure
// the file is left as it was.
[[nodiscard]] int VEXOFirmwareFileLsiSnModify(const char* szDefaultSn, const char* szNewSn,
                                              const char* szPath);
