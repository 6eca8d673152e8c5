// The actions of the version hook tables. Each takes no arguments and returns 0 for success (or
// when it does not apply) and a failure status otherwise; the dispatcher runs each in a child
// process of its own, whose exit status carries the low 8 bits of the result.
#pragma once

// Pre-hook actions.
// Virtual machine cluster upgrade prepare: 0, 56, 57 or 58.
int UPDTHookGuestClusterPrepare();
// Cluster event script patched with the update handlers and pushed to the peer, for the older
// cluster layout (no package INFO file) and for the current package layout: 0 or -1.
int UPDTHookHaAisLegacy();
int UPDTHookHaAisPackage();
// The peer's disk information copied from "/tmp/ha/" to "/var/lib/ha/": always 0.
int UPDTHookHaRemoteDiskInfo();
// The certificate vault sealed again with the current key: 0 or -1.
int UpdateVexoPKIVaultKey();
// The page-table isolation setting copied to the passive node: 0 or -1.
int UPDTHookKptiSync();
// Asks the peer to set page-table isolation to isEnable and waits for its answer: 1 when the peer
// confirmed the setting, 0 otherwise.
int UPDTHookSetRemoteKpti(int isEnable);

// The cluster software's layout: true when its current package layout is installed (the package's
// information file is there), false for the older layout.
inline constexpr const char* UPDT_HA_PACKAGE_INFO = "/var/packages/Twinora/INFO";
[[nodiscard]] bool UPDTHookIsHaPackageLayout();

// Post-hook action: rolls back the virtual machine cluster upgrade prepare: 0 or -1.
int UPDTHookGuestClusterRollback();
