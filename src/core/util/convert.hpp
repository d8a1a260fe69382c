// The saturating conversions under the names the engine uses; defined in the
// platform layer, whose device streams convert samples with them as well.
#pragma once

#include "platform/convert.hpp"

namespace kv::core {

using kv::platform::saturate_cast;
using kv::platform::to_f32;

}  // namespace kv::core
