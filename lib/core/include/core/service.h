// Service configuration store: per service up to three JSON object files, merged key by key at
// the top level (a later layer's key replaces the earlier one):
//   layer 0  "/usr/vexo/etc/vexoservice.d/%s.cfg"        the definition (schema-checked)
//   layer 1  "/usr/vexo/etc/vexoservice.override/%s.cfg" administrator overrides
//   layer 2  "/run/vexoservice/service/%s.cfg"           run-time state
// The store never writes layer 0. JSON objects handed out are released by the caller
// (json_object_put).
#pragma once

#include <cstdint>

#include "core/szlist.h"

struct json_object;

inline constexpr const char* VLIBC_SERVICE_DEF_DIR = "/usr/vexo/etc/vexoservice.d";
inline constexpr const char* VLIBC_SERVICE_ERROR_DIR = "/usr/vexo/etc/vexoservice.d/error";

inline constexpr int VLIBC_SERVICE_LAYER_DEF = 0;
inline constexpr int VLIBC_SERVICE_LAYER_OVERRIDE = 1;
inline constexpr int VLIBC_SERVICE_LAYER_RUN = 2;

// Configuration-info types: one string array of the merged configuration each.
inline constexpr int VLIBC_SERVICE_INFO_VOLUME = 0x1;     // required_resource.volume
inline constexpr int VLIBC_SERVICE_INFO_SHARE = 0x2;      // required_resource.share
inline constexpr int VLIBC_SERVICE_INFO_UPSTART = 0x4;    // init_job_map.upstart
inline constexpr int VLIBC_SERVICE_INFO_SYSV = 0x8;       // init_job_map.sysv
inline constexpr int VLIBC_SERVICE_INFO_REQUIRED = 0x10;  // required_vexoservice
inline constexpr int VLIBC_SERVICE_INFO_CONFLICT = 0x20;  // conflict_vexoservice
inline constexpr int VLIBC_SERVICE_INFO_FIREWALL = 0x40;  // firewall_section_map
inline constexpr int VLIBC_SERVICE_INFO_CUSTOM = 0x80;    // custom (stop reasons, layer 2)
inline constexpr int VLIBC_SERVICE_INFO_REQUEST = 0x100;  // request_service

// The stop reason that an update puts on package services.
inline constexpr const char* VLIBC_SERVICE_REASON_UPGRADE = "zem-upgrade";

// Run states.
inline constexpr int VLIBC_SERVICE_ENABLED = 1;
inline constexpr int VLIBC_SERVICE_DISABLED = 2;
inline constexpr int VLIBC_SERVICE_PAUSED = 3;

// Appends the names of the valid definitions; invalid ones are moved into the error folder.
// 0 or -1.
int VLIBCServiceEnum(VLIBSZLIST** ppList);
// 1 when the merged configuration has "is_package" = "yes".
[[nodiscard]] int VLIBCServiceIsPackage(const char* szService);
// 1 when the run state is enabled or paused.
[[nodiscard]] int VLIBCServiceIsEnabled(const char* szService);
// The run state (VLIBC_SERVICE_ENABLED/DISABLED/PAUSED) from "auto_start" and "pause"; 0 or -1.
int VLIBCServiceCfgServiceRunkeyGet(const char* szService, int* pState);
// Copies a top-level string value (truncated to the buffer): 1 found, 0 absent, -1 on error.
int VLIBCServiceCfgStringValueGet(const char* szService, const char* szKey, char* szBuf, int cbBuf);
// Appends the strings of the type's array that the list does not hold yet; 0 or -1.
int VLIBCServiceCfgConfigInfoGet(const char* szService, int type, VLIBSZLIST** ppList);
// Replaces the type's array in its layer file by the list (empty or absent: removed); 0 or -1.
int VLIBCServiceCfgConfigInfoSet(const char* szService, int type, const VLIBSZLIST* pList);
// The merged configuration, absent on failure.
[[nodiscard]] json_object* VLIBCServiceCfgRootObjectGet(const char* szService);
// Writes one layer file (1 or 2) atomically with mode 0644; 0 or -1.
int VLIBCServiceCfgRootObjectSet(const char* szService, json_object* pObj, int layer);
// Formats the path of a layer file; 0, or -1 for a layer other than 0, 1, 2.
int VLIBCServiceCfgConfigPathGet(int layer, const char* szService, char* szPath, int cbPath);
// 0 when the file passes the definition schema, -1 otherwise.
int VLIBCServiceCfgValidate(const char* szFile);
