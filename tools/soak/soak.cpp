// kv-soak: drives a running engine with a hostile front end for a while and
// checks, every so often, that it still does its job.
//
//   kv-soak --pid PID --sandbox DIR [--port 44322] [--seconds 600] [--seed 1]
//           [--clients 6] [--rate 60] [--probe-every 30]
//
// Up to --clients connections at once come and go (clean closes and dropped
// sockets), each sending --rate frames a second: real command tags with
// mutated values, valid commands on a small shared pool of ids, races (a
// track removed while its effect is edited, rate and buffer changes during
// exports, transport storms), multi-megabyte note lists and uploads. Every
// --probe-every seconds a probe checks that the engine process is alive,
// /health answers, the audio callback runs (or the streams are suspended),
// the resident memory stays under 2 GiB and a short export completes with
// finite samples. Prints what was sent, the probes and the peak memory;
// exits 1 when a probe failed. tools/soak/run-soak starts the engine for it.
#include <sys/socket.h>
#include <sys/time.h>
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
#include <fstream>
#include <iterator>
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
};

Totals g_totals;
std::atomic<bool> g_stop{false};
// While the probe's export runs, the clients send only mutated frames: the
// valid transport, rate and device commands of the mix cancel any render,
// and a probe is a health check, not a race.
std::atomic<bool> g_probing{false};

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

// ---- the hostile clients ---------------------------------------------------

asio::awaitable<void> drain(websocket::stream<beast::tcp_stream>& ws) {
    beast::flat_buffer buf;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buf, use_tuple);
        if (ec) co_return;
        g_totals.events.fetch_add(1, std::memory_order_relaxed);
        buf.consume(buf.size());
    }
}

// A write the engine does not take within 30 s ends the connection (the
// slot connects again) and counts as stalled.
asio::awaitable<bool> send_frame(websocket::stream<beast::tcp_stream>& ws, const kv::soak::Frame& f) {
    ws.text(f.text);
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await ws.async_write(asio::buffer(f.data), use_tuple);
    beast::get_lowest_layer(ws).expires_never();
    if (ec == beast::error::timeout) g_totals.stalled_writes.fetch_add(1, std::memory_order_relaxed);
    if (!ec) g_totals.bytes.fetch_add(f.data.size(), std::memory_order_relaxed);
    co_return !ec;
}

asio::awaitable<void> hostile_sender(websocket::stream<beast::tcp_stream>& ws, kv::soak::Rng& rng,
                                     const Options& opt, Clock::time_point leave_at) {
    const kv::soak::Sandbox box{opt.sandbox};
    asio::steady_timer timer(ws.get_executor());
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / std::max(opt.rate, 1));
    auto due = Clock::now();
    std::uniform_real_distribution<double> roll(0.0, 1.0);
    while (!g_stop && Clock::now() < leave_at) {
        const double r = roll(rng);
        if (r < 0.02 && !g_probing) {
            for (const auto& f : kv::soak::make_race(rng, box)) {
                if (!co_await send_frame(ws, f)) co_return;
            }
            g_totals.races.fetch_add(1, std::memory_order_relaxed);
        } else {
            const FrameClass cls = g_probing   ? FrameClass::Mutated
                                   : r < 0.025 ? FrameClass::Large
                                   : r < 0.03  ? FrameClass::Upload
                                   : r < 0.35  ? FrameClass::Valid
                                               : FrameClass::Mutated;
            if (!co_await send_frame(ws, kv::soak::make_frame(rng, box, cls))) co_return;
            g_totals.by_class[static_cast<std::size_t>(cls)].fetch_add(1, std::memory_order_relaxed);
        }
        due += period;
        if (Clock::now() < due) {
            timer.expires_at(due);
            co_await timer.async_wait(use_tuple);
        } else {
            due = Clock::now();  // late: no catching up in a burst
        }
    }
    beast::error_code ec;
    if (roll(rng) < 0.5) {
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
        co_await ws.async_close(websocket::close_code::normal, use_tuple);
    }
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
}

// One client slot: connections one after another, each for a few seconds
// to a minute, until the run ends.
void run_client_slot(int slot, const Options& opt, Clock::time_point end) {
    kv::soak::Rng rng(opt.seed * 1000003ULL + static_cast<std::uint64_t>(slot));
    std::uniform_int_distribution<int> lifetime_s(2, 60);
    while (!g_stop && Clock::now() < end) {
        asio::io_context ioc;
        websocket::stream<beast::tcp_stream> ws(ioc);
        try {
            beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), opt.port));
            ws.read_message_max(0);
            ws.handshake("127.0.0.1", "/ws");
        } catch (const std::exception&) {
            g_totals.refused_connections.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        g_totals.connections.fetch_add(1, std::memory_order_relaxed);
        const auto leave_at = std::min(end, Clock::now() + std::chrono::seconds(lifetime_s(rng)));
        asio::co_spawn(ioc, drain(ws), asio::detached);
        asio::co_spawn(ioc, hostile_sender(ws, rng, opt, leave_at), asio::detached);
        ioc.run();
    }
}

// ---- the probe -------------------------------------------------------------

void set_socket_timeout(tcp::socket& s, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<nlohmann::json> get_health(std::uint16_t port) {
    try {
        asio::io_context ioc;
        tcp::socket sock(ioc);
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        set_socket_timeout(sock, std::chrono::seconds(10));
        http::request<http::empty_body> req(http::verb::get, "/health", 11);
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        http::write(sock, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(sock, buf, res);
        if (res.result() != http::status::ok) return std::nullopt;
        return nlohmann::json::parse(res.body(), nullptr, false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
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
        if (auto h = get_health(port); h && h->is_object() && h->contains("audio")) {
            const auto& a = (*h)["audio"];
            const bool ready = a.value("ready", false);
            const bool initializing = a.value("initializing", false);
            const auto age = a.contains("heartbeat_age_ms") && a["heartbeat_age_ms"].is_number()
                                 ? std::optional<double>(a["heartbeat_age_ms"].get<double>())
                                 : std::nullopt;
            if (ready && age && *age < 2000.0) return {true, "running (heartbeat " + std::to_string(static_cast<long>(*age)) + " ms)"};
            if (!ready && !initializing) return {true, "suspended"};
            last = ready ? "ready, heartbeat " + (age ? std::to_string(static_cast<long>(*age)) + " ms old" : "none")
                         : "starting";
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

// A one-beat export completes with finite samples. Exports the hostile
// clients start, and their rate changes, may refuse or cancel one: it is
// tried again until 120 s have passed.
std::pair<bool, std::string> probe_export(const Options& opt, int probe) {
    const auto until = Clock::now() + std::chrono::seconds(120);
    std::string last = "never answered";
    for (int attempt = 0; Clock::now() < until; ++attempt) {
        try {
            asio::io_context ioc;
            websocket::stream<tcp::socket> ws(ioc);
            ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), opt.port));
            // A read that times out leaves the stream unusable: the limit is
            // the whole wait for the answer (events come many times a second).
            set_socket_timeout(ws.next_layer(), std::chrono::seconds(60));
            ws.read_message_max(0);
            ws.handshake("127.0.0.1", "/ws");
            const std::uint32_t request_id = 900000U + static_cast<std::uint32_t>(probe) * 100U + static_cast<std::uint32_t>(attempt);
            const std::string path = opt.sandbox + "/files/probe-" + std::to_string(request_id) + ".wav";
            const nlohmann::json cmd{{"action", "EXPORT_MIX"}, {"path", path},        {"start_beats", 0.0},
                                     {"end_beats", 1.0},       {"bit_depth", 32},     {"request_id", request_id}};
            ws.text(true);
            ws.write(asio::buffer(cmd.dump()));
            const auto started = Clock::now();
            const auto answer_by = std::min(until, started + std::chrono::seconds(60));
            beast::flat_buffer buf;
            while (Clock::now() < answer_by) {
                ws.read(buf);
                const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
                if (text.find("EXPORT_") != std::string_view::npos &&
                    text.find(std::to_string(request_id)) != std::string_view::npos) {
                    const auto e = nlohmann::json::parse(text, nullptr, false);
                    if (e.is_object() && e.value("request_id", 0U) == request_id) {
                        const std::string name = e.value("event", "");
                        if (name == "EXPORT_DONE") {
                            std::string why;
                            const double secs = std::chrono::duration<double>(Clock::now() - started).count();
                            if (!finite_wav(path, why)) return {false, "export done but " + why};
                            std::remove(path.c_str());
                            char msg[96];
                            std::snprintf(msg, sizeof msg, "export ok (try %d, %.1f s)", attempt + 1, secs);
                            return {true, msg};
                        }
                        if (name == "EXPORT_FAILED") {
                            last = "failed: " + e.value("message", std::string("?"));
                            break;
                        }
                    }
                }
                buf.consume(buf.size());
            }
            beast::error_code ec;
            ws.next_layer().close(ec);
        } catch (const std::exception& e) {
            last = std::string("connection: ") + e.what();
        }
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
    std::printf("kv-soak: seed %llu, %d s, up to %d clients x %d frames/s, probe every %d s, engine pid %ld\n",
                static_cast<unsigned long long>(opt.seed), opt.seconds, opt.clients, opt.rate, opt.probe_every,
                opt.pid);
    std::fflush(stdout);
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(opt.seconds);
    long rss_start = status_kib(opt.pid, "VmRSS");
    std::atomic<long> rss_peak{rss_start};

    std::vector<std::thread> slots;
    for (int c = 0; c < opt.clients; ++c) slots.emplace_back([&, c] { run_client_slot(c, opt, end); });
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
        const auto health = alive ? get_health(opt.port) : std::nullopt;
        const bool health_ok = health && health->is_object() && health->value("ok", false);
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
                    ok ? "PASS" : "FAIL", alive ? "yes" : "NO", health_ok ? "ok" : "NO ANSWER", audio.text.c_str(),
                    rss / 1024, export_text.c_str());
        std::printf("  sent so far: %llu mutated, %llu valid, %llu large, %llu uploads, %llu races; %llu connections\n",
                    static_cast<unsigned long long>(g_totals.by_class[0].load()),
                    static_cast<unsigned long long>(g_totals.by_class[1].load()),
                    static_cast<unsigned long long>(g_totals.by_class[2].load()),
                    static_cast<unsigned long long>(g_totals.by_class[3].load()),
                    static_cast<unsigned long long>(g_totals.races.load()),
                    static_cast<unsigned long long>(g_totals.connections.load()));
        std::fflush(stdout);
        dead = !alive;
        if (final_probe) break;
        next_probe += std::chrono::seconds(opt.probe_every);
    }
    g_stop = true;
    for (auto& s : slots) s.join();
    sampler.join();

    std::uint64_t frames = 0;
    for (const auto& c : g_totals.by_class) frames += c.load();
    std::printf("\nseed %llu: %llu frames sent (%llu mutated, %llu valid, %llu large, %llu uploads) + %llu races, "
                "%.1f MB; %llu connections (%llu refused, %llu writes stalled 30 s); %llu events read\n",
                static_cast<unsigned long long>(opt.seed), static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(g_totals.by_class[0].load()),
                static_cast<unsigned long long>(g_totals.by_class[1].load()),
                static_cast<unsigned long long>(g_totals.by_class[2].load()),
                static_cast<unsigned long long>(g_totals.by_class[3].load()),
                static_cast<unsigned long long>(g_totals.races.load()),
                static_cast<double>(g_totals.bytes.load()) / 1e6,
                static_cast<unsigned long long>(g_totals.connections.load()),
                static_cast<unsigned long long>(g_totals.refused_connections.load()),
                static_cast<unsigned long long>(g_totals.stalled_writes.load()),
                static_cast<unsigned long long>(g_totals.events.load()));
    std::printf("probes passed %d of %d; engine RSS start %ld MB, peak %ld MB, end %ld MB\n", passed, probes,
                rss_start / 1024, rss_peak.load() / 1024, status_kib(opt.pid, "VmRSS") / 1024);
    return passed == probes && !dead ? 0 : 1;
}
