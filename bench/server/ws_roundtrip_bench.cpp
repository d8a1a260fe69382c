// Command round trips over /ws: each client sends a command the engine does
// not support and waits for its "ENGINE_UNSUPPORTED_ACTION" reply, 10,000
// commands in all, from 1 and from 8 clients at once. Beside it, the floor:
// a plain Beast WebSocket echo server on the same machine, driven the same
// way. Reported per run: p50 and p99 round-trip latency and commands/s.
// A real command, SET_FADER on a track of each client's own, is timed the
// same way until its TRACK_PATCHED comes back; with 8 clients each client
// also reads the other clients' events.
//
// The server's WARN line per unsupported command is switched off so that the
// terminal's speed does not enter the figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "audio/engine/audio_command.hpp"
#include "core/log/log.hpp"
#include "server/context/app_state.hpp"
#include "server/http/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kCommands = 10'000;

// ---- the engine's server, in process -------------------------------------

struct EngineServer {
    kv::server::AssembledState assembled;
    kv::audio::AudioCommandReceivers command_rx;
    std::unique_ptr<kv::server::ServerInstance> server;
};

EngineServer& engine_server() {
    static EngineServer* s = [] {
        kv::core::logger(kv::core::LogTarget::ServerRoutes).set_level(spdlog::level::err);
        auto [event_tx, event_rx] = kv::core::broadcast_channel<kv::server::EventText>(512);
        auto channels = kv::audio::new_audio_command_channels();
        kv::server::ServerInputs inputs{
            .engine_state = kv::core::new_session_state(),
            .event_tx = std::move(event_tx),
            .commands = std::make_shared<kv::audio::AudioCommandSenders>(channels.senders),
            .observer = kv::core::new_observer_state({}, channels.senders.refused_commands),
            .token = {},
            .shutdown_notifier = std::make_shared<kv::core::ShutdownSignal>(),
        };
        auto* es = new EngineServer{kv::server::assemble_app_state(std::move(inputs), {}),
                                    std::move(channels.receivers), nullptr};
        kv::server::ServerConfig config;
        config.port = 0;
        auto started = kv::server::ServerInstance::start(es->assembled.app, config);
        if (!started) std::abort();
        es->server = std::move(*started);
        return es;
    }();
    return *s;
}

// ---- the floor: a Beast echo server ----------------------------------------

asio::awaitable<void> echo_session(websocket::stream<beast::tcp_stream> ws) {
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    beast::flat_buffer buf;
    for (;;) {
        auto [rec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        ws.text(ws.got_text());
        auto [wec, m] = co_await ws.async_write(buf.data(), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
        buf.consume(buf.size());
    }
}

asio::awaitable<void> echo_accept(tcp::acceptor& acceptor) {
    auto& ioc = static_cast<asio::io_context&>(acceptor.get_executor().context());
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        sock.set_option(tcp::no_delay(true));
        const auto ex = sock.get_executor();
        asio::co_spawn(ex, echo_session(websocket::stream<beast::tcp_stream>(std::move(sock))), asio::detached);
    }
}

struct EchoServer {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
};

EchoServer& echo_server() {
    static EchoServer* s = [] {
        auto* es = new EchoServer();
        const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        es->acceptor.open(ep.protocol());
        es->acceptor.bind(ep);
        es->acceptor.listen();
        es->port = es->acceptor.local_endpoint().port();
        asio::co_spawn(es->ioc, echo_accept(es->acceptor), asio::detached);
        const unsigned n = std::max(1U, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) es->threads.emplace_back([es] { es->ioc.run(); });
        return es;
    }();
    return *s;
}

// ---- the clients -----------------------------------------------------------

struct Totals {
    std::mutex mutex;
    std::vector<double> latencies_us;
};

enum class Load { Echo, Unsupported, Fader };

// One client: connects, (for the engine) skips the two greeting frames, then
// sends `count` commands one at a time and times each reply.
void run_client(std::uint16_t port, Load load, int client, int count, Totals& totals) {
    const bool engine = load != Load::Echo;
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.read_message_max(0);
    ws.handshake("127.0.0.1", "/ws");
    beast::flat_buffer buf;
    if (engine) {
        ws.read(buf);  // SNAPSHOT
        buf.consume(buf.size());
        ws.read(buf);  // CAPABILITIES
        buf.consume(buf.size());
    }
    const std::string track = "bench-" + std::to_string(client);
    const std::string command = load == Load::Fader
                                    ? R"({"action":"SET_FADER","track_id":")" + track + R"(","value":0.5})"
                                    : std::string(R"({"action":"BENCH_UNSUPPORTED"})");
    const std::string mine_marker = R"("track_id":")" + track + "\"";
    std::vector<double> mine;
    mine.reserve(static_cast<std::size_t>(count));
    ws.text(true);
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        ws.write(asio::buffer(command));
        for (;;) {
            ws.read(buf);
            const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
            const bool reply = load != Load::Fader || text.find(mine_marker) != std::string_view::npos;
            buf.consume(buf.size());
            if (reply) break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ws.close(websocket::close_code::normal);
    std::lock_guard lock(totals.mutex);
    totals.latencies_us.insert(totals.latencies_us.end(), mine.begin(), mine.end());
}

void run_round_trips(benchmark::State& state, std::uint16_t port, Load load) {
    const int clients = static_cast<int>(state.range(0));
    Totals totals;
    double seconds = 0.0;
    for (auto _ : state) {
        totals.latencies_us.clear();
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                const int share = kCommands / clients + (c < kCommands % clients ? 1 : 0);
                run_client(port, load, c, share, totals);
            });
        }
        for (auto& t : threads) t.join();
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    auto& lat = totals.latencies_us;
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat[static_cast<std::size_t>(p * static_cast<double>(lat.size() - 1))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["cmds_per_s"] = static_cast<double>(lat.size()) / seconds;
}

void BM_EngineUnsupportedRoundTrip(benchmark::State& state) {
    run_round_trips(state, engine_server().server->port(), Load::Unsupported);
}

void BM_EngineSetFaderRoundTrip(benchmark::State& state) {
    run_round_trips(state, engine_server().server->port(), Load::Fader);
}

void BM_BeastEchoFloor(benchmark::State& state) { run_round_trips(state, echo_server().port, Load::Echo); }

BENCHMARK(BM_EngineUnsupportedRoundTrip)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineSetFaderRoundTrip)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeastEchoFloor)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
