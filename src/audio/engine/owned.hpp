// The audio library's commands, strips and retired objects name Owned<T>
// unqualified; the type itself lives in kv_core so that the plug-in host
// below this library can hand its objects over the same way.
#pragma once

#include "core/util/owned.hpp"

namespace kv::audio {

using kv::core::Owned;
using kv::core::OwnedDeleter;
using kv::core::make_owned;

}  // namespace kv::audio
