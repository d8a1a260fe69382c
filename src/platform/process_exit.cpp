/*
 * Flushes stdio before _Exit, which skips atexit handlers and may not flush.
 */
#include "platform/process_exit.hpp"

#include <cstdio>
#include <cstdlib>

namespace kv::platform {

void exit_process_now(int code) {
    (void)std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace kv::platform
