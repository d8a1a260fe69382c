// The real-time guard under the names the audio library's render paths use;
// it lives in kv_core so that the plug-in call runners below this library
// mark their threads too.
#pragma once

#include "core/util/rt_guard.hpp"

namespace kv::audio {

using kv::core::rt_guard_enabled;
using kv::core::rt_guard_enter;
using kv::core::rt_guard_leave;
using kv::core::rt_guard_thread_marked;
using kv::core::RtGuardScope;

}  // namespace kv::audio
