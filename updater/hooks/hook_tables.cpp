// The two hook tables of this release and the entry that walks one of them.
#include "updater/hooks/hook.h"
#include "updater/hooks/hook_actions.h"
#include "updater/hooks/hook_tables.h"

// Run by `updater -k pre`, in this order.
const UPDT_HOOK UPDTHookPreTable[] = {
    {0, UPDTHookGuestClusterPrepare, UPDT_HOOK_HARD},
    {0, UPDTHookHaAisLegacy, UPDT_HOOK_HARD},
    {0, UPDTHookHaAisPackage, UPDT_HOOK_HARD},
    {0, UPDTHookHaRemoteDiskInfo, UPDT_HOOK_HARD},
    {23722, UpdateVexoPKIVaultKey, UPDT_HOOK_SOFT},
    {25000, UPDTHookKptiSync, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

// Run by `updater -k post`.
const UPDT_HOOK UPDTHookPostTable[] = {
    {0, UPDTHookGuestClusterRollback, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

int UPDTHookRunAll(int kind) {
    return kind == UPDT_HOOK_KIND_PRE ? UPDTHookRunTable(UPDTHookPreTable, 1)
                                      : UPDTHookRunTable(UPDTHookPostTable, 0);
}
