// kv-soak: drives a running engine with a hostile front end for a while and
// checks, every so often, that it still does its job.
//
//   kv-soak --pid PID --sandbox DIR [--port 44322] [--seconds 600] [--seed 1]
//           [--clients 6] [--rate 60] [--probe-every 30] [--replay FILE]
//
// Up to --clients connections at once come and go (clean closes and dropped
// sockets), each sending --rate frames a second: real command tags with
// mutated values, valid commands on a small shared pool of ids, races (a
// track removed while its effect is edited, rate and buffer changes during
// exports, transport storms), multi-megabyte note lists and uploads.
// --probe-every seconds after the previous one ended, a probe checks that the engine process is alive,
// /health answers, the audio callback runs (or the streams are suspended),
// the resident memory stays under 2 GiB and a short export completes with
// finite samples. Prints what was sent, the probes and the peak memory;
// exits 1 when a probe failed. tools/soak/run-soak starts the engine for it.
//
// When a handshake goes unanswered, a write stalls or a probe fails, the
// engine's thread stacks are written to stacks-<seconds>.txt in the sandbox
// (eu-stack, else gdb; a few times a run), since a stall is gone by the time
// anyone looks.
//
// --replay FILE sends the file's lines, one text frame each, in order and
// over and over, instead of the hostile mix: a sequence cut from an engine
// log that once went wrong, replayed against a fresh engine.
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "soak_frames.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kv::soak::FrameClass;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Options {
    std::uint16_t port = 44322;
    int seconds = 600;
    std::uint64_t seed = 1;
    int clients = 6;
    int rate = 60;
    int probe_every = 30;
    long pid = 0;
    std::string sandbox;
    std::string replay;
};

constexpr long kRssLimitKib = 2L * 1024 * 1024;  // 2 GiB

struct Totals {
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(FrameClass::Count)> by_class{};
    std::atomic<std::uint64_t> races{0};
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> refused_connections{0};
    std::atomic<std::uint64_t> events{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> stalled_writes{0};
    std::atomic<std::uint64_t> handshake_timeouts{0};
    std::atomic<std::uint64_t> stuck_connections{0};
    std::atomic<std::uint64_t> replayed{0};
};

Totals g_totals;
std::atomic<bool> g_stop{false};
// While the probe's export runs, the clients stay connected and keep
// reading but send nothing: most commands of the mix, mutated or not, stop,
// move or change what a render plays and so cancel it (a soak of an earlier
// version, which kept sending mutated frames, needed up to 46 tries for one
// one-beat export), and a probe is a health check, not a race.
std::atomic<bool> g_probing{false};
// The frames of --replay, read once before the clients start.
std::vector<std::string> g_replay;

long status_kib(long pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0 && line.size() > field.size() && line[field.size()] == ':') {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

// Alive: the process exists and is not a zombie.
bool engine_alive(long pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// ---- deadlines -------------------------------------------------------------

// Every network operation of the tool has a limit: a Beast stream closes its
// socket when the limit set before an operation passes, and each exchange
// runs on an io_context of its own for at most a little longer than its
// operations' limits together, so nothing here can wait for good on an
// engine that stopped answering.
template <class T>
T run_bounded(std::chrono::seconds limit, T on_timeout, std::function<asio::awaitable<T>()> body) {
    asio::io_context ioc;
    std::optional<T> out;
    std::string thrown;
    asio::co_spawn(ioc, body(), [&](std::exception_ptr e, T v) {
        if (!e) {
            out = std::move(v);
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            thrown = x.what();
        } catch (...) {
            thrown = "unknown exception";
        }
    });
    ioc.run_for(limit);
    if (!out && !thrown.empty()) on_timeout.second = "exception: " + thrown;
    return out ? std::move(*out) : std::move(on_timeout);
}

std::string seconds_since(Clock::time_point t0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f s", std::chrono::duration<double>(Clock::now() - t0).count());
    return buf;
}

// The engine's threads by name, state and kernel wait, for the lines that
// report a stall: "kv-ws x3 S futex_wait_queue; ...".
std::string engine_threads(long pid) {
    std::map<std::string, int> groups;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        std::string comm, wchan, stat;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        std::getline(std::ifstream(entry.path() / "wchan"), wchan);
        std::getline(std::ifstream(entry.path() / "stat"), stat);
        const auto close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        ++groups[comm + " " + state + " " + (wchan.empty() || wchan == "0" ? "-" : wchan)];
    }
    std::string out;
    for (const auto& [key, n] : groups) {
        if (!out.empty()) out += "; ";
        out += key + (n > 1 ? " x" + std::to_string(n) : "");
    }
    return out.empty() ? "no threads readable" : out;
}

// The engine's thread stacks, written to stacks-<seconds>.txt in the sandbox,
// for the first few stalls of a run and at least 20 s apart (the tracer
// stops the engine for a moment). The file's name, or why there is none.
std::string dump_stacks(const Options& opt, Clock::time_point t0, std::string_view why) {
    constexpr int kMaxDumps = 4;
    static std::mutex mutex;
    static int dumps = 0;
    static std::optional<Clock::time_point> last;
    const std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return "stacks being taken";
    if (dumps >= kMaxDumps) return "no more stacks this run";
    if (last && Clock::now() - *last < std::chrono::seconds(20)) return "stacks taken moments ago";
    ++dumps;
    last = Clock::now();
    const auto secs = static_cast<long>(std::chrono::duration<double>(Clock::now() - t0).count());
    const std::string file = opt.sandbox + "/stacks-" + std::to_string(secs) + ".txt";
    {
        std::ofstream out(file);
        out << "at " << secs << " s: " << why << "\n" << engine_threads(opt.pid) << "\n\n";
    }
    // eu-stack reads a large binary's symbols in seconds where gdb may take
    // minutes on a loaded machine. A tracer ended by its time limit leaves
    // the engine stopped, so it is always continued afterwards.
    const std::string pid = std::to_string(opt.pid);
    const std::string cmd = "if command -v eu-stack >/dev/null; then timeout 120 eu-stack -p " + pid +
                            "; else timeout 300 gdb -p " + pid + " -batch -ex 'thread apply all bt'; fi >>'" + file +
                            "' 2>&1 </dev/null";
    const int rc = std::system(cmd.c_str());
    ::kill(static_cast<pid_t>(opt.pid), SIGCONT);
    return rc == 0 ? "stacks in " + file : "the stack tool failed (" + std::to_string(rc) + "), see " + file;
}

// ---- the hostile clients ---------------------------------------------------

using WsClient = websocket::stream<beast::tcp_stream>;

// Reads until the connection ends; the sender ends it on every way out, and
// the connection's own limit ends it if the sender cannot.
asio::awaitable<void> drain(WsClient& ws) {
    beast::flat_buffer buf;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buf, use_tuple);
        if (ec) co_return;
        g_totals.events.fetch_add(1, std::memory_order_relaxed);
        buf.consume(buf.size());
    }
}

void close_socket(WsClient& ws) {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
}

constexpr auto kWriteLimit = std::chrono::seconds(30);

// A write the engine does not take within 30 s ends the connection (the
// slot connects again) and counts as stalled, with a line that says when
// and what the engine's threads were doing.
asio::awaitable<bool> send_frame(WsClient& ws, const kv::soak::Frame& f, const Options& opt, int slot,
                                 Clock::time_point t0) {
    ws.text(f.text);
    beast::get_lowest_layer(ws).expires_after(kWriteLimit);
    auto [ec, n] = co_await ws.async_write(asio::buffer(f.data), use_tuple);
    beast::get_lowest_layer(ws).expires_never();
    if (ec == beast::error::timeout) {
        const auto k = g_totals.stalled_writes.fetch_add(1, std::memory_order_relaxed);
        std::printf("  [%s] client %d: a %zu-byte %s frame not taken within %lld s; reconnecting%s%s\n",
                    seconds_since(t0).c_str(), slot, f.data.size(), f.text ? "text" : "binary",
                    static_cast<long long>(kWriteLimit.count()), k < 5 ? "; engine threads: " : "",
                    k < 5 ? engine_threads(opt.pid).c_str() : "");
        std::fflush(stdout);
        std::printf("  [%s] %s\n", seconds_since(t0).c_str(),
                    dump_stacks(opt, t0, "client " + std::to_string(slot) + ": a write not taken within 30 s").c_str());
        std::fflush(stdout);
    }
    if (!ec) g_totals.bytes.fetch_add(f.data.size(), std::memory_order_relaxed);
    co_return !ec;
}

// `replay_at` is the slot's place in --replay's frames, kept across its
// connections.
asio::awaitable<void> hostile_sender(WsClient& ws, kv::soak::Rng& rng, const Options& opt, int slot,
                                     Clock::time_point t0, Clock::time_point leave_at, std::size_t& replay_at) {
    const kv::soak::Sandbox box{opt.sandbox};
    asio::steady_timer timer(ws.get_executor());
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / std::max(opt.rate, 1));
    auto due = Clock::now();
    std::uniform_real_distribution<double> roll(0.0, 1.0);
    bool open = true;
    while (open && !g_stop && Clock::now() < leave_at) {
        const double r = roll(rng);
        if (g_probing) {
            // Sends nothing this period (see g_probing).
        } else if (!g_replay.empty()) {
            // A named frame: g++ 12 destroys an aggregate temporary inside a
            // co_await expression twice.
            const kv::soak::Frame f{true, g_replay[replay_at % g_replay.size()]};
            open = co_await send_frame(ws, f, opt, slot, t0);
            if (open) {
                ++replay_at;
                g_totals.replayed.fetch_add(1, std::memory_order_relaxed);
            }
        } else if (r < 0.02) {
            for (const auto& f : kv::soak::make_race(rng, box)) {
                if (!co_await send_frame(ws, f, opt, slot, t0)) {
                    open = false;
                    break;
                }
            }
            if (open) g_totals.races.fetch_add(1, std::memory_order_relaxed);
        } else {
            const FrameClass cls = r < 0.025 ? FrameClass::Large
                                   : r < 0.03  ? FrameClass::Upload
                                   : r < 0.35  ? FrameClass::Valid
                                               : FrameClass::Mutated;
            open = co_await send_frame(ws, kv::soak::make_frame(rng, box, cls), opt, slot, t0);
            if (open) g_totals.by_class[static_cast<std::size_t>(cls)].fetch_add(1, std::memory_order_relaxed);
        }
        due += period;
        if (Clock::now() < due) {
            timer.expires_at(due);
            co_await timer.async_wait(use_tuple);
        } else {
            due = Clock::now();  // late: no catching up in a burst
        }
    }
    if (open && roll(rng) < 0.5) {
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
        co_await ws.async_close(websocket::close_code::normal, use_tuple);
    }
    close_socket(ws);  // also ends the drain
}

// One connection: its handshake within 10 s, then frames until `leave_at`.
// Past `leave_at` + 45 s (a stalled write's 30 s, the close's 5 s and some
// room) the connection is cut and counted as stuck. False when the
// handshake failed.
bool run_connection(int slot, const Options& opt, kv::soak::Rng& rng, Clock::time_point t0,
                    std::chrono::seconds lifetime, std::size_t& replay_at) {
    asio::io_context ioc;
    WsClient ws(ioc);
    bool connected = false;
    Clock::time_point leave_at{};
    asio::steady_timer limit(ioc);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            auto& lowest = beast::get_lowest_layer(ws);
            lowest.expires_after(std::chrono::seconds(10));
            auto [cec] = co_await lowest.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), opt.port),
                                                       use_tuple);
            if (cec) co_return;
            ws.read_message_max(0);
            auto [hec] = co_await ws.async_handshake("127.0.0.1", "/ws", use_tuple);
            lowest.expires_never();
            if (hec) {
                if (hec == beast::error::timeout) {
                    g_totals.handshake_timeouts.fetch_add(1, std::memory_order_relaxed);
                    std::printf("  [%s] client %d: no handshake answer within 10 s; engine threads: %s\n",
                                seconds_since(t0).c_str(), slot, engine_threads(opt.pid).c_str());
                    std::fflush(stdout);
                    std::printf("  [%s] %s\n", seconds_since(t0).c_str(),
                                dump_stacks(opt, t0, "client " + std::to_string(slot) + ": no handshake answer within 10 s")
                                    .c_str());
                    std::fflush(stdout);
                }
                close_socket(ws);
                co_return;
            }
            connected = true;
            leave_at = Clock::now() + lifetime;
            limit.expires_at(leave_at + std::chrono::seconds(45));
            limit.async_wait([&](beast::error_code ec) {
                if (ec) return;
                g_totals.stuck_connections.fetch_add(1, std::memory_order_relaxed);
                std::printf("  [%s] client %d: connection still busy 45 s after its end; cut\n",
                            seconds_since(t0).c_str(), slot);
                std::fflush(stdout);
                close_socket(ws);
            });
            asio::co_spawn(ioc, drain(ws), asio::detached);
            co_await hostile_sender(ws, rng, opt, slot, t0, leave_at, replay_at);
            // The drain ends with the socket; the limit is not needed past here.
            limit.cancel();
        },
        asio::detached);
    ioc.run();
    return connected;
}

// One client slot: connections one after another, each for a few seconds
// to a minute, until the run ends.
void run_client_slot(int slot, const Options& opt, Clock::time_point t0, Clock::time_point end) {
    kv::soak::Rng rng(opt.seed * 1000003ULL + static_cast<std::uint64_t>(slot));
    std::uniform_int_distribution<int> lifetime_s(2, 60);
    std::size_t replay_at = 0;
    while (!g_stop && Clock::now() < end) {
        const auto lifetime = std::min(std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now()),
                                       std::chrono::seconds(lifetime_s(rng)));
        if (run_connection(slot, opt, rng, t0, lifetime, replay_at)) {
            g_totals.connections.fetch_add(1, std::memory_order_relaxed);
        } else {
            g_totals.refused_connections.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
}

// ---- the probe -------------------------------------------------------------

constexpr auto kHealthLimit = std::chrono::seconds(10);

struct Health {
    std::optional<nlohmann::json> body;
    std::string why;  // when there is no body
};

// GET /health within 10 s.
Health get_health(std::uint16_t port) {
    using R = std::pair<std::optional<nlohmann::json>, std::string>;
    auto [body, why] = run_bounded<R>(kHealthLimit + std::chrono::seconds(2), R{std::nullopt, "no answer within 10 s"},
                                      [port]() -> asio::awaitable<R> {
        beast::tcp_stream s(co_await asio::this_coro::executor);
        s.expires_after(kHealthLimit);
        auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
        if (cec) co_return R{std::nullopt, "connect: " + cec.message()};
        http::request<http::empty_body> req(http::verb::get, "/health", 11);
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        auto [wec, wn] = co_await http::async_write(s, req, use_tuple);
        if (wec) co_return R{std::nullopt, "request: " + wec.message()};
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        auto [rec, rn] = co_await http::async_read(s, buf, res, use_tuple);
        if (rec == beast::error::timeout) co_return R{std::nullopt, "no answer within 10 s"};
        if (rec) co_return R{std::nullopt, "answer: " + rec.message()};
        if (res.result() != http::status::ok) co_return R{std::nullopt, "status " + std::to_string(res.result_int())};
        auto j = nlohmann::json::parse(res.body(), nullptr, false);
        if (j.is_discarded()) co_return R{std::nullopt, "not JSON"};
        co_return R{std::move(j), ""};
    });
    return {std::move(body), std::move(why)};
}

struct AudioState {
    bool ok = false;
    std::string text;
};

// Running (a recent heartbeat) or suspended (not ready, not starting);
// a stream still starting is looked at again for up to 20 s.
AudioState probe_audio(std::uint16_t port) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    std::string last = "no answer";
    while (Clock::now() < until) {
        const Health h = get_health(port);
        if (h.body && h.body->is_object() && h.body->contains("audio")) {
            const auto& a = (*h.body)["audio"];
            const bool ready = a.value("ready", false);
            const bool initializing = a.value("initializing", false);
            const auto age = a.contains("heartbeat_age_ms") && a["heartbeat_age_ms"].is_number()
                                 ? std::optional<double>(a["heartbeat_age_ms"].get<double>())
                                 : std::nullopt;
            if (ready && age && *age < 2000.0) return {true, "running (heartbeat " + std::to_string(static_cast<long>(*age)) + " ms)"};
            if (!ready && !initializing) return {true, "suspended"};
            last = ready ? "ready, heartbeat " + (age ? std::to_string(static_cast<long>(*age)) + " ms old" : "none")
                         : "starting";
        } else {
            last = h.body ? "no audio section" : h.why;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return {false, last};
}

// Whether a 32-bit float WAV file holds samples, all finite.
bool finite_wav(const std::string& path, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) {
        why = "no RIFF file";
        return false;
    }
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 4;
            if (n == 0) {
                why = "no samples";
                return false;
            }
            for (std::size_t i = 0; i < n; ++i) {
                float v = 0.0F;
                std::memcpy(&v, bytes.data() + at + 8 + 4 * i, 4);
                if (!std::isfinite(v)) {
                    why = "a non-finite sample";
                    return false;
                }
            }
            return true;
        }
        at += 8 + size + (size & 1U);
    }
    why = "no data chunk";
    return false;
}

// One export request on a connection of its own. `done` is true once the
// answer is EXPORT_DONE; the text is the outcome or why there is none. The
// handshake and the request have 10 s each, the answer until `answer_by`.
using ExportTry = std::pair<bool, std::string>;
asio::awaitable<ExportTry> export_once(const Options& opt, std::uint32_t request_id, std::string path,
                                       Clock::time_point answer_by) {
    WsClient ws(co_await asio::this_coro::executor);
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(std::chrono::seconds(10));
    auto [cec] = co_await lowest.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), opt.port), use_tuple);
    if (cec) co_return ExportTry{false, "connect: " + cec.message()};
    ws.read_message_max(0);
    auto [hec] = co_await ws.async_handshake("127.0.0.1", "/ws", use_tuple);
    if (hec) co_return ExportTry{false, "handshake: " + hec.message()};
    const nlohmann::json cmd{{"action", "EXPORT_MIX"}, {"path", path},    {"start_beats", 0.0},
                             {"end_beats", 1.0},       {"bit_depth", 32}, {"request_id", request_id}};
    ws.text(true);
    lowest.expires_after(std::chrono::seconds(10));
    auto [wec, wn] = co_await ws.async_write(asio::buffer(cmd.dump()), use_tuple);
    if (wec) co_return ExportTry{false, "request: " + wec.message()};
    beast::flat_buffer buf;
    for (;;) {
        lowest.expires_at(answer_by);
        buf.consume(buf.size());
        auto [rec, rn] = co_await ws.async_read(buf, use_tuple);
        if (rec == beast::error::timeout) co_return ExportTry{false, "no answer by the probe's limit"};
        if (rec) co_return ExportTry{false, "connection: " + rec.message()};
        const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
        if (text.find("EXPORT_") == std::string_view::npos ||
            text.find(std::to_string(request_id)) == std::string_view::npos) {
            continue;
        }
        const auto e = nlohmann::json::parse(text, nullptr, false);
        if (!e.is_object() || e.value("request_id", 0U) != request_id) continue;
        const std::string name = e.value("event", "");
        if (name == "EXPORT_DONE") co_return ExportTry{true, "done"};
        if (name == "EXPORT_FAILED") co_return ExportTry{false, "failed: " + e.value("message", std::string("?"))};
    }
}

// A one-beat export completes with finite samples. Exports the hostile
// clients start, and their rate changes, may refuse or cancel one: it is
// tried again until 120 s have passed, each try answered within 60 s.
std::pair<bool, std::string> probe_export(const Options& opt, int probe) {
    const auto until = Clock::now() + std::chrono::seconds(120);
    std::string last = "never answered";
    for (int attempt = 0; Clock::now() < until; ++attempt) {
        const std::uint32_t request_id =
            900000U + static_cast<std::uint32_t>(probe) * 100U + static_cast<std::uint32_t>(attempt);
        const std::string path = opt.sandbox + "/files/probe-" + std::to_string(request_id) + ".wav";
        const auto started = Clock::now();
        const auto answer_by = std::min(until, started + std::chrono::seconds(60));
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(answer_by - started) + std::chrono::seconds(25);
        const auto [done, text] = run_bounded<ExportTry>(limit, ExportTry{false, "no answer by the probe's limit"},
                                                         [&]() { return export_once(opt, request_id, path, answer_by); });
        if (done) {
            std::string why;
            const double secs = std::chrono::duration<double>(Clock::now() - started).count();
            if (!finite_wav(path, why)) return {false, "export done but " + why};
            std::remove(path.c_str());
            char msg[96];
            std::snprintf(msg, sizeof msg, "export ok (try %d, %.1f s)", attempt + 1, secs);
            return {true, msg};
        }
        last = text;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return {false, "export never completed (last: " + last + ")"};
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const char* value = argv[i + 1];
        const long v = std::strtol(value, nullptr, 10);
        if (key == "--port") o.port = static_cast<std::uint16_t>(v);
        else if (key == "--seconds") o.seconds = static_cast<int>(std::max(1L, v));
        else if (key == "--seed") o.seed = std::strtoull(value, nullptr, 10);
        else if (key == "--clients") o.clients = static_cast<int>(std::max(1L, v));
        else if (key == "--rate") o.rate = static_cast<int>(std::max(1L, v));
        else if (key == "--probe-every") o.probe_every = static_cast<int>(std::max(1L, v));
        else if (key == "--pid") o.pid = v;
        else if (key == "--sandbox") o.sandbox = value;
        else if (key == "--replay") o.replay = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    if (o.pid <= 0 || o.sandbox.empty() || o.sandbox.front() != '/') {
        std::fprintf(stderr, "kv-soak needs --pid of the engine and an absolute --sandbox folder\n");
        std::exit(2);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    if (!opt.replay.empty()) {
        std::ifstream in(opt.replay);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) g_replay.push_back(line);
        }
        if (g_replay.empty()) {
            std::fprintf(stderr, "nothing to replay in %s\n", opt.replay.c_str());
            return 2;
        }
        std::printf("kv-soak: replaying %zu frames from %s\n", g_replay.size(), opt.replay.c_str());
    }
    std::printf("kv-soak: seed %llu, %d s, up to %d clients x %d frames/s, probe every %d s, engine pid %ld\n",
                static_cast<unsigned long long>(opt.seed), opt.seconds, opt.clients, opt.rate, opt.probe_every,
                opt.pid);
    std::fflush(stdout);
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(opt.seconds);
    long rss_start = status_kib(opt.pid, "VmRSS");
    std::atomic<long> rss_peak{rss_start};

    std::vector<std::thread> slots;
    for (int c = 0; c < opt.clients; ++c) slots.emplace_back([&, c] { run_client_slot(c, opt, start, end); });
    std::thread sampler([&] {
        while (!g_stop && Clock::now() < end) {
            const long rss = status_kib(opt.pid, "VmRSS");
            if (rss > rss_peak) rss_peak = rss;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });

    int probes = 0;
    int passed = 0;
    bool dead = false;
    auto next_probe = start + std::chrono::seconds(opt.probe_every);
    while (!dead) {
        const auto at = std::min(next_probe, end);
        while (Clock::now() < at && engine_alive(opt.pid)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const bool final_probe = Clock::now() >= end;
        ++probes;
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        const bool alive = engine_alive(opt.pid);
        const Health health = alive ? get_health(opt.port) : Health{std::nullopt, "engine gone"};
        const bool health_ok = health.body && health.body->is_object() && health.body->value("ok", false);
        const std::string health_text =
            health_ok ? "ok" : health.body ? "not ok: " + health.body->dump().substr(0, 200) : health.why;
        const AudioState audio = alive ? probe_audio(opt.port) : AudioState{false, "engine gone"};
        const long rss = status_kib(opt.pid, "VmRSS");
        if (rss > rss_peak) rss_peak = rss;
        const bool rss_ok = rss > 0 && rss < kRssLimitKib;
        g_probing = true;
        const auto [export_ok, export_text] =
            alive ? probe_export(opt, probes) : std::pair<bool, std::string>{false, "engine gone"};
        g_probing = false;
        const bool ok = alive && health_ok && audio.ok && rss_ok && export_ok;
        passed += ok ? 1 : 0;
        std::printf("probe %d at %.0f s: %s | alive %s | /health %s | audio %s | RSS %ld MB | %s\n", probes, t,
                    ok ? "PASS" : "FAIL", alive ? "yes" : "NO", health_text.c_str(), audio.text.c_str(),
                    rss / 1024, export_text.c_str());
        if (!ok && alive) {
            std::printf("  engine threads: %s\n  %s\n", engine_threads(opt.pid).c_str(),
                        dump_stacks(opt, start, "probe " + std::to_string(probes) + " failed").c_str());
        }
        std::printf("  sent so far: %llu mutated, %llu valid, %llu large, %llu uploads, %llu races; %llu connections, "
                    "%llu writes stalled, %llu handshakes unanswered, %llu connections cut\n",
                    static_cast<unsigned long long>(g_totals.by_class[0].load()),
                    static_cast<unsigned long long>(g_totals.by_class[1].load()),
                    static_cast<unsigned long long>(g_totals.by_class[2].load()),
                    static_cast<unsigned long long>(g_totals.by_class[3].load()),
                    static_cast<unsigned long long>(g_totals.races.load()),
                    static_cast<unsigned long long>(g_totals.connections.load()),
                    static_cast<unsigned long long>(g_totals.stalled_writes.load()),
                    static_cast<unsigned long long>(g_totals.handshake_timeouts.load()),
                    static_cast<unsigned long long>(g_totals.stuck_connections.load()));
        std::fflush(stdout);
        dead = !alive;
        if (final_probe) break;
        // Counted from the probe's end: a probe can take a minute (its export
        // is tried again while the mix cancels it), and the clients, which
        // pause while it runs, get their full time between probes.
        next_probe = Clock::now() + std::chrono::seconds(opt.probe_every);
    }
    g_stop = true;
    for (auto& s : slots) s.join();
    sampler.join();

    std::uint64_t frames = 0;
    for (const auto& c : g_totals.by_class) frames += c.load();
    std::printf("\nseed %llu: %llu frames sent (%llu mutated, %llu valid, %llu large, %llu uploads) + %llu races, "
                "%.1f MB; %llu connections (%llu refused, %llu handshakes unanswered, %llu writes stalled 30 s, %llu cut); "
                "%llu events read; %llu replayed frames\n",
                static_cast<unsigned long long>(opt.seed), static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(g_totals.by_class[0].load()),
                static_cast<unsigned long long>(g_totals.by_class[1].load()),
                static_cast<unsigned long long>(g_totals.by_class[2].load()),
                static_cast<unsigned long long>(g_totals.by_class[3].load()),
                static_cast<unsigned long long>(g_totals.races.load()),
                static_cast<double>(g_totals.bytes.load()) / 1e6,
                static_cast<unsigned long long>(g_totals.connections.load()),
                static_cast<unsigned long long>(g_totals.refused_connections.load()),
                static_cast<unsigned long long>(g_totals.handshake_timeouts.load()),
                static_cast<unsigned long long>(g_totals.stalled_writes.load()),
                static_cast<unsigned long long>(g_totals.stuck_connections.load()),
                static_cast<unsigned long long>(g_totals.events.load()),
                static_cast<unsigned long long>(g_totals.replayed.load()));
    std::printf("probes passed %d of %d; engine RSS start %ld MB, peak %ld MB, end %ld MB\n", passed, probes,
                rss_start / 1024, rss_peak.load() / 1024, status_kib(opt.pid, "VmRSS") / 1024);
    return passed == probes && !dead ? 0 : 1;
}
