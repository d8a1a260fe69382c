// Command round trips over /ws: each client sends a command the engine does
// not support and waits for its "ENGINE_UNSUPPORTED_ACTION" reply, 10,000
// commands in all, from 1 and from 8 clients at once. Beside it, two floors:
// a plain Beast WebSocket echo server on the same machine, driven the same
// way, once on one runtime shared by a thread per processor and once laid
// out like the engine's connections (one single-threaded runtime per usable
// processor, each connection bound to one of them in turn). Reported per
// run: p50 and p99 round-trip latency and commands/s.
// A real command, SET_FADER on a track of each client's own, is timed the
// same way until its TRACK_PATCHED comes back; with 8 clients each client
// also reads the other clients' events.
//
// Last, a new client's wait for its "SNAPSHOT" while lagged clients are
// resynchronised: a session of 200 tracks and 4,000 clips of 10 notes (a text
// of a few MB), 20 clients that read their greeting and then nothing more,
// and a client that floods SET_FADER edits (each one an event for every
// client, so the silent ones fall behind the event broadcast). New clients
// then connect one after another, 200 ms apart, and each one's time from the
// start of its connect to its SNAPSHOT is taken: p50, the largest, and the
// snapshot's size. Run it on the processors the figure is for (taskset -c
// 0,1, with a processor burner beside it for "busy"): the server has a
// connection runtime per usable processor, as the engine does.
//
// The server's WARN line per unsupported command is switched off so that the
// terminal's speed does not enter the figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "../core/note_clips_fixture.hpp"
#include "audio/engine/audio_command.hpp"
#include "core/log/log.hpp"
#include "core/session/session_state.hpp"
#include "platform/processors.hpp"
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

// The server over a session that `fill` sets up (none: an empty session),
// with an event broadcast made as the engine makes it.
EngineServer* start_engine_server(void (*fill)(kv::core::EngineState&)) {
    kv::core::logger(kv::core::LogTarget::ServerRoutes).set_level(spdlog::level::err);
    auto [event_tx, event_rx] = kv::core::broadcast_channel<kv::server::EventText>(
        512, kv::core::BroadcastByteBound<kv::server::EventText>{kv::server::kEventBroadcastBytes,
                                                                 &kv::server::event_text_bytes});
    auto channels = kv::audio::new_audio_command_channels();
    auto session = kv::core::new_session_state();
    if (fill != nullptr) fill(session->state);
    kv::server::ServerInputs inputs{
        .engine_state = std::move(session),
        .event_tx = std::move(event_tx),
        .commands = std::make_shared<kv::audio::AudioCommandSenders>(channels.senders),
        .observer = kv::core::new_observer_state({}, channels.senders.refused_commands),
        .token = {},
        .shutdown_notifier = std::make_shared<kv::core::ShutdownSignal>(),
    };
    auto* es = new EngineServer{kv::server::assemble_app_state(std::move(inputs), {}), std::move(channels.receivers),
                                nullptr};
    kv::server::ServerConfig config;
    config.port = 0;
    auto started = kv::server::ServerInstance::start(es->assembled.app, config);
    if (!started) std::abort();
    es->server = std::move(*started);
    return es;
}

EngineServer& engine_server() {
    static EngineServer* s = start_engine_server(nullptr);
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

// Opens `acceptor` on a free loopback port; the port.
std::uint16_t listen_on_loopback(tcp::acceptor& acceptor) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    return acceptor.local_endpoint().port();
}

EchoServer& echo_server() {
    static EchoServer* s = [] {
        auto* es = new EchoServer();
        es->port = listen_on_loopback(es->acceptor);
        asio::co_spawn(es->ioc, echo_accept(es->acceptor), asio::detached);
        const unsigned n = std::max(1U, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) es->threads.emplace_back([es] { es->ioc.run(); });
        return es;
    }();
    return *s;
}

// The floor laid out like the engine: a runtime of one thread per usable
// processor, each with a concurrency hint of 1, connections dealt to them in
// turn; the listener runs on a runtime of its own.
struct EchoRuntimes {
    asio::io_context accept_ioc;
    tcp::acceptor acceptor{accept_ioc};
    std::vector<std::unique_ptr<asio::io_context>> runtimes;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
};

asio::awaitable<void> echo_accept_dealt(EchoRuntimes& es) {
    for (std::size_t next = 0;; ++next) {
        auto& runtime = *es.runtimes[next % es.runtimes.size()];
        auto [ec, sock] = co_await es.acceptor.async_accept(runtime, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        sock.set_option(tcp::no_delay(true));
        asio::co_spawn(runtime, echo_session(websocket::stream<beast::tcp_stream>(std::move(sock))), asio::detached);
    }
}

EchoRuntimes& echo_runtimes() {
    static EchoRuntimes* s = [] {
        auto* es = new EchoRuntimes();
        es->port = listen_on_loopback(es->acceptor);
        const unsigned n = std::max(1U, kv::platform::usable_processors());
        for (unsigned i = 0; i < n; ++i) es->runtimes.push_back(std::make_unique<asio::io_context>(1));
        asio::co_spawn(es->accept_ioc, echo_accept_dealt(*es), asio::detached);
        es->threads.emplace_back([es] { es->accept_ioc.run(); });
        for (auto& runtime : es->runtimes) {
            es->threads.emplace_back([es, ctx = runtime.get()] {
                const auto guard = asio::make_work_guard(*ctx);
                ctx->run();
            });
        }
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

void BM_BeastEchoFloorEngineLayout(benchmark::State& state) {
    run_round_trips(state, echo_runtimes().port, Load::Echo);
}

BENCHMARK(BM_EngineUnsupportedRoundTrip)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineSetFaderRoundTrip)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeastEchoFloor)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeastEchoFloorEngineLayout)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- a new client's snapshot while others lag ------------------------------

constexpr int kTracks = 200;
constexpr int kSilentClients = 20;
constexpr int kNewClients = 10;

void fill_session(kv::core::EngineState& s) {
    for (int t = 0; t < kTracks; ++t) {
        kv::core::Track track;
        track.id = "track-" + std::to_string(t);
        track.name = "Track " + std::to_string(t);
        track.kind = "midi";
        track.color = "#336699";
        track.fader = 0.8;
        track.index = static_cast<std::uint64_t>(t);
        s.tracks.push_back(std::move(track));
    }
    kv::bench::add_note_clips(s, 4000, kTracks);
}

EngineServer& lagged_server() {
    static EngineServer* s = start_engine_server(&fill_session);
    return *s;
}

using Ws = websocket::stream<tcp::socket>;

// Connects, with a small receive buffer when asked, so a client that stops reading
// stops its session's writes soon.
std::unique_ptr<Ws> connect(asio::io_context& ioc, std::uint16_t port, bool small_buffer) {
    auto ws = std::make_unique<Ws>(ioc);
    ws->next_layer().open(tcp::v4());
    if (small_buffer) ws->next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws->next_layer().set_option(tcp::no_delay(true));
    ws->read_message_max(0);
    ws->handshake("127.0.0.1", "/ws");
    return ws;
}

void read_greeting(Ws& ws) {
    beast::flat_buffer buf;
    ws.read(buf);  // SNAPSHOT
    buf.consume(buf.size());
    ws.read(buf);  // CAPABILITIES
}

// Sends SET_FADER edits in batches of 64, each batch closed by a command the
// engine answers this client alone, and reads up to that answer, until
// `stop`.
void flood(std::uint16_t port, const std::atomic<bool>& stop) {
    asio::io_context ioc;
    auto ws = connect(ioc, port, false);
    read_greeting(*ws);
    ws->text(true);
    beast::flat_buffer buf;
    for (int i = 0; !stop.load(); ++i) {
        for (int k = 0; k < 64; ++k) {
            const int n = i * 64 + k;
            const std::string edit = R"({"action":"SET_FADER","track_id":"track-)" + std::to_string(n % kTracks) +
                                     R"(","value":)" + std::to_string(0.25 + 0.5 * ((n % 97) / 97.0)) + "}";
            ws->write(asio::buffer(edit));
        }
        ws->write(asio::buffer(std::string_view(R"({"action":"BENCH_UNSUPPORTED"})")));
        for (bool answered = false; !answered;) {
            ws->read(buf);
            const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
            answered = text.find("ENGINE_UNSUPPORTED_ACTION") != std::string_view::npos;
            buf.consume(buf.size());
        }
    }
}

void BM_NewClientSnapshotWhileClientsLag(benchmark::State& state) {
    const std::uint16_t port = lagged_server().server->port();
    std::vector<double> waits_ms;
    std::size_t snapshot_bytes = 0;
    for (auto _ : state) {
        asio::io_context ioc;
        std::vector<std::unique_ptr<Ws>> silent;
        for (int c = 0; c < kSilentClients; ++c) {
            silent.push_back(connect(ioc, port, true));
            read_greeting(*silent.back());
        }
        std::atomic<bool> stop{false};
        std::thread flooder([&] { flood(port, stop); });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int k = 0; k < kNewClients; ++k) {
            const auto t0 = Clock::now();
            auto ws = connect(ioc, port, false);
            beast::flat_buffer buf;
            ws->read(buf);
            waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            snapshot_bytes = buf.size();
            beast::error_code ec;
            ws->next_layer().close(ec);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        stop.store(true);
        flooder.join();
        for (auto& ws : silent) {
            beast::error_code ec;
            ws->next_layer().close(ec);
        }
    }
    std::sort(waits_ms.begin(), waits_ms.end());
    state.counters["p50_ms"] = waits_ms[waits_ms.size() / 2];
    state.counters["max_ms"] = waits_ms.back();
    state.counters["snapshot_MB"] = static_cast<double>(snapshot_bytes) / 1e6;
}

BENCHMARK(BM_NewClientSnapshotWhileClientsLag)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
