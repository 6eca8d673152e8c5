// Expansion-unit firmware auto-update.
#include "enclosure/fw_update.h"
