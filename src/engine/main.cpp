// kv-engine: the audio engine process (or, with --scan-plugin, the plug-in
// probe child). Builds the runtime and runs start-up on it.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log/log.hpp"
#include "engine/command_line.hpp"
#include "engine/run_engine.hpp"
#include "platform/heap_release.hpp"
#include "platform/process_exit.hpp"
#include "platform/processors.hpp"
#include "platform/thread.hpp"
#include "plugins/probe_child.hpp"

int main(int argc, char** argv) {
    // Before any thread exists: the allocator's arenas are fixed then.
    kv::platform::bound_heap_retention();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    // The probe child starts nothing of the engine, not even the runtime:
    // it inspects one plug-in and ends.
    if (auto probe = kv::engine::parse_command_line(args)) kv::plugins::run_plugin_scan(probe->path, probe->format);

    // The runtime: one io_context run by one worker per logical processor.
    // It lives until the process ends; the exit task ends the process without
    // tearing it down.
    auto* io = new boost::asio::io_context();
    auto* work = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(io->get_executor());
    (void)work;
    try {
        const unsigned workers = kv::platform::usable_processors();
        for (unsigned i = 0; i < workers; ++i) {
            std::thread([io] {
                kv::platform::set_current_thread_name("kv-runtime");
                io->run();
            }).detach();
        }
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        kv::platform::exit_process_now(1);
    }

    kv::core::Status result = kv::engine::run_engine(*io, args);
    kv::core::flush_logs();
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().message.c_str());
        kv::platform::exit_process_now(1);
    }
    kv::platform::exit_process_now(0);
}
