#include "engine/server_stage.hpp"

#include <chrono>
#include <thread>

namespace kv::engine {

kv::core::Status run_server_stage(boost::asio::io_context& io, ServerHandOff hand_off) {
    (void)io;
    // Until the control server joins, the engine has no clients: it serves
    // nothing and lives until a lifetime trigger raises the shutdown. The exit
    // task then ends the process while this thread still waits here.
    hand_off.shutdown->wait();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace kv::engine
