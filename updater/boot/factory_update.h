// The factory partition of the boot device: the boot files the appliance falls back to. The
// update run changes it in two ways: the model-dependent factory update (no model of this system
// needs one) and, in a group update whose release carries the tag file, the special update that
// puts the release's kernel, ramdisk and boot configuration on it.
#pragma once

// Tag file in the update directory: the release wants the special update in a group update.
inline constexpr const char* UPDT_FACTORY_TAG = ".update_vexoboot1";
// Attempts of the special update before it gives up.
inline constexpr int UPDT_FACTORY_ATTEMPTS = 5;
// Result of the factory update on a bad argument.
inline constexpr int UPDT_FACTORY_ERR_PARAM = 21;

// The factory update: clears *pisRebootNeeded and returns 0; 21 when the argument is null.
[[nodiscard]] int UPDTFactoryUpdate(int* pisRebootNeeded);
// Whether this model needs a factory update: always 0 in this system (logs the hardware version).
[[nodiscard]] int UPDTFactoryUpdateNeeded();
// True in a group update whose update directory holds the tag file.
[[nodiscard]] bool UPDTFactorySpecialUpdateRequested();
// Puts "rd.gz", "zImage" and "grub.conf" of the working directory (the update directory) on the
// factory partition as one set: all three are copied and flushed before the first of them replaces
// its target, so a failed attempt before the switch leaves the old set whole. Up to five attempts:
// 0 on success, -1 after the last failed attempt.
[[nodiscard]] int UPDTFactorySpecialUpdate();
