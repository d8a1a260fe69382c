// Ending the process from any thread while detached threads still run.
#pragma once

namespace kv::platform {

// Flushes the C standard streams and ends the process with `code` at once,
// without running static destructors (other threads may still be using the
// objects they would destroy). Callers flush their own logs first.
[[noreturn]] void exit_process_now(int code);

}  // namespace kv::platform
