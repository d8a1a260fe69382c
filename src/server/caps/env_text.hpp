// Reading environment variables the way the engine treats them: a value that
// is not valid UTF-8 counts as unset. The reading itself lives in kv_core so
// the libraries below the server read variables the same way.
#pragma once

#include "core/util/env_text.hpp"

namespace kv::server {

using core::env_text;

}  // namespace kv::server
