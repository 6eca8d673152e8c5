// SES and SMP transport.
#include "enclosure/transport.h"
