// Emulated SAS devices behind the seccomp SG_IO trap: SES WRITE BUFFER and SMP DISCOVER LIST.
#include "testbed/sas.h"
