// The hook tables of this release, run by `updater -k pre` and `updater -k post`.
#pragma once

#include "updater/hooks/hook.h"

inline constexpr int UPDT_HOOK_KIND_PRE = 1;   // the pre-hook table
inline constexpr int UPDT_HOOK_KIND_POST = 0;  // any other kind: the post-hook table

// Each ends with a row whose action is null.
extern const UPDT_HOOK UPDTHookPreTable[];
extern const UPDT_HOOK UPDTHookPostTable[];

// Walks the pre-hook table (kind 1) or the post-hook table (any other kind): for pre-hooks 0 or
// the status of the first hard row that failed, for post-hooks always 0.
[[nodiscard]] int UPDTHookRunAll(int kind);
