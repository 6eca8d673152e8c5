// Emulated SAS topology: building the description and laying it out in the appliance's sysfs.
#include "testbed/sas.h"
