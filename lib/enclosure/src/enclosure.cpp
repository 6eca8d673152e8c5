// Enclosure list and identity.
#include "enclosure/enclosure.h"
