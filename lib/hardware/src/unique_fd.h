// Owners of descriptors and streams used inside the hardware library.
#pragma once

#include "core/unique_fd.h"

namespace vexo::hw {
using ::vexo::FileCloser;
using ::vexo::PipeStream;
using ::vexo::UniqueFd;
}  // namespace vexo::hw
