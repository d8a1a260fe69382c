// kv-ws-load: drives a running engine with many /ws clients at a fixed
// command rate and reports what they saw.
//
//   kv-ws-load [--port 44322] [--clients 8] [--rate 1000] [--seconds 120] [--pid PID]
//
// Each client sends {"action":"SET_FADER","track_id":"load-<c>","value":<n>}
// on an absolute schedule (rate per second, late sends go out at once) and
// times each one until the TRACK_PATCHED carrying its own track and value
// arrives. Every client receives every client's events, so at 8 x 1,000/s
// each reads 8,000 events a second. A "SNAPSHOT" after the first one is a
// resync (the engine dropped events for that client). With --pid the
// engine's resident memory is sampled once a second.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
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
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Completions come back as a tuple whose first element is the error code, so a failed read or
// write is tested in place and doesn't throw.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Options {
    std::uint16_t port = 44322;
    int clients = 8;
    int rate = 1000;
    int seconds = 120;
    // 0 means no process is watched, which leaves out the memory sampling and the last report
    // line.
    long pid = 0;
};

// Shared between one client thread, the monitor and main. The two vectors are sized before the
// threads start and are not locked: the client thread alone touches them until main has joined it.
// The atomics can be read while the client runs.
struct ClientStats {
    std::vector<Clock::time_point> sent;  // by sequence number
    std::vector<double> latencies_us;     // by sequence number; < 0 while unanswered
    std::atomic<std::uint64_t> events{0};
    std::atomic<std::uint64_t> resyncs{0};
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> sent_count{0};
    std::atomic<bool> failed{false};
};

// The fader value of a TRACK_PATCHED for `track` in `text`, or -1.
long long reply_sequence(std::string_view text, std::string_view track_key) {
    // The key includes the closing quote, so "load-1" doesn't match an event for "load-10".
    if (text.find(track_key) == std::string_view::npos) return -1;
    constexpr std::string_view kFader = R"("patch":{"fader":)";
    const auto at = text.find(kFader);
    if (at == std::string_view::npos) return -1;
    long long value = -1;
    const char* first = text.data() + at + kFader.size();
    // Parsing stops at the first character that is not part of an integer, so both 250} and 250.0}
    // give 250.
    const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), value);
    (void)ptr;
    return ec == std::errc{} ? value : -1;
}

// Runs until a read fails, which is also how it ends normally, once sender has closed the socket.
// The references point at locals of run_client, which outlive both coroutines because ioc.run()
// returns only after they finish; the key is taken by value and lives in the coroutine frame.
asio::awaitable<void> reader(websocket::stream<beast::tcp_stream>& ws, ClientStats& stats, std::string track_key,
                             const bool& done) {
    beast::flat_buffer buf;
    bool first_snapshot = true;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buf, use_tuple);
        if (ec) {
            if (!done) stats.failed = true;
            co_return;
        }
        // Taken before the text is searched, so the tool's own parsing of this message isn't
        // counted in its latency.
        const auto now = Clock::now();
        const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
        stats.events.fetch_add(1, std::memory_order_relaxed);
        if (text.find(R"("event":"SNAPSHOT")") != std::string_view::npos) {
            if (!first_snapshot) stats.resyncs.fetch_add(1, std::memory_order_relaxed);
            first_snapshot = false;
        } else {
            const long long seq = reply_sequence(text, track_key);
            // The sequence number indexes both vectors, so it is checked against their size first.
            // The negative latency test lets only the first reply to a command count; a repeated
            // one would otherwise overwrite the time and raise the answered count twice.
            if (seq >= 0 && static_cast<std::size_t>(seq) < stats.sent.size() &&
                stats.latencies_us[static_cast<std::size_t>(seq)] < 0.0) {
                const auto i = static_cast<std::size_t>(seq);
                stats.latencies_us[i] = std::chrono::duration<double, std::micro>(now - stats.sent[i]).count();
                stats.answered.fetch_add(1, std::memory_order_relaxed);
            }
        }
        // async_read appends to the buffer, so without this the next message would be joined to
        // the old one. The text view must not be used after it.
        buf.consume(buf.size());
    }
}

// The fader value is the loop index, which is what lets reader match a reply to its send time.
asio::awaitable<void> sender(websocket::stream<beast::tcp_stream>& ws, ClientStats& stats, int client,
                             const Options& opt, bool& done) {
    // Integer nanoseconds: a rate of 1000 gives 1,000,000. The division relies on parse keeping
    // the rate at 1 or more.
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / opt.rate);
    const std::size_t total = stats.sent.size();
    asio::steady_timer timer(ws.get_executor());
    const auto start = Clock::now();
    std::string frame;
    for (std::size_t i = 0; i < total; ++i) {
        // Computed from the start and not from the previous send, so delays don't add up. At 1000
        // per second command 250 is due at 250 ms; if the coroutine only gets there at 253 ms,
        // commands 250 to 253 follow without a wait.
        const auto due = start + period * static_cast<long long>(i);
        if (Clock::now() < due) {
            timer.expires_at(due);
            co_await timer.async_wait(use_tuple);
        }
        frame = R"({"action":"SET_FADER","track_id":"load-)" + std::to_string(client) + R"(","value":)" +
                std::to_string(i) + "}";
        // Stored before the write, so the entry is set by the time a reply can arrive, and the
        // latency includes the time the write itself takes.
        stats.sent[i] = Clock::now();
        // The buffer only refers to the frame string, which must stay unchanged until the write
        // completes. Awaiting it here ensures that, and keeps to one write at a time on the
        // stream, as Beast requires.
        auto [ec, n] = co_await ws.async_write(asio::buffer(frame), use_tuple);
        if (ec) {
            stats.failed = true;
            break;
        }
        // Counted only after a successful write, and the loop stops at the first failure, so the
        // commands sent are exactly the indexes below this count. The final tally in main relies
        // on that.
        stats.sent_count.fetch_add(1, std::memory_order_relaxed);
    }
    // Late replies still count for a moment.
    timer.expires_after(std::chrono::seconds(2));
    co_await timer.async_wait(use_tuple);
    // Must be set before the socket is closed: closing ends reader's pending read with an error,
    // which reader would otherwise record as a failed connection. A plain bool is enough because
    // both coroutines run on the one thread inside ioc.run().
    done = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
}

// Thread body of one client, with its own io_context. Connecting and the handshake are blocking
// calls that throw; a failure there leaves sent_count at 0, so the client adds nothing to the
// unanswered total and shows up only through the failed flag.
void run_client(int client, const Options& opt, ClientStats& stats) {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws(ioc);
    try {
        beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), opt.port));
        // Turns off Nagle's algorithm, which could hold back these small frames and distort the
        // measured round trip.
        beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
        // 0 lifts Beast's limit on message size, so a large snapshot doesn't end the read with an
        // error.
        ws.read_message_max(0);
        ws.handshake("127.0.0.1", "/ws");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "client %d: %s\n", client, e.what());
        stats.failed = true;
        return;
    }
    ws.text(true);
    bool done = false;
    const std::string track_key = R"("track_id":"load-)" + std::to_string(client) + "\"";
    asio::co_spawn(ioc, reader(ws, stats, track_key, done), asio::detached);
    asio::co_spawn(ioc, sender(ws, stats, client, opt, done), asio::detached);
    ioc.run();
}

// Reads the resident size from Linux's /proc. For "VmRSS:   123456 kB" the parse starts after the
// six-character label, skips the blanks and stops before the unit. Gives -1 if the file can't be
// opened or has no such line.
long resident_kib(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

Options parse(int argc, char** argv) {
    Options o;
    // Options come as name and value pairs, hence the step of two. Clients, rate and seconds are
    // raised to at least 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const long v = std::strtol(argv[i + 1], nullptr, 10);
        if (key == "--port") o.port = static_cast<std::uint16_t>(v);
        else if (key == "--clients") o.clients = static_cast<int>(std::max(1L, v));
        else if (key == "--rate") o.rate = static_cast<int>(std::max(1L, v));
        else if (key == "--seconds") o.seconds = static_cast<int>(std::max(1L, v));
        else if (key == "--pid") o.pid = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    // Widened before multiplying, so the product isn't limited to int. The defaults give 1000 x
    // 120 = 120,000 commands for each client.
    const auto per_client = static_cast<std::size_t>(opt.rate) * static_cast<std::size_t>(opt.seconds);
    std::vector<std::unique_ptr<ClientStats>> stats;
    for (int c = 0; c < opt.clients; ++c) {
        // Held by pointer because the atomics make the struct neither copyable nor movable, which
        // a growing vector of values would need.
        auto s = std::make_unique<ClientStats>();
        s->sent.resize(per_client);
        s->latencies_us.assign(per_client, -1.0);
        stats.push_back(std::move(s));
    }
    const long rss_start = opt.pid > 0 ? resident_kib(opt.pid) : -1;
    long rss_max = rss_start;
    std::printf("%d clients x %d commands/s for %d s (%zu commands each)\n", opt.clients, opt.rate, opt.seconds,
                per_client);
    std::vector<std::thread> threads;
    // The index is captured by value since the loop changes it while threads start; the rest is by
    // reference and stays alive until the joins below.
    for (int c = 0; c < opt.clients; ++c) threads.emplace_back([&, c] { run_client(c, opt, *stats[static_cast<std::size_t>(c)]); });

    std::atomic<bool> finished{false};
    std::thread monitor([&] {
        const auto start = Clock::now();
        int tick = 0;
        // The flag is checked once per sleep, so the monitor can outlast the clients by about a
        // second.
        while (!finished) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            ++tick;
            const long rss = opt.pid > 0 ? resident_kib(opt.pid) : -1;
            // Written by the monitor alone while it runs; main reads it after the join. A failed
            // sample of -1 can't lower the maximum.
            rss_max = std::max(rss_max, rss);
            if (tick % 10 == 0) {
                std::uint64_t sent = 0, answered = 0, resyncs = 0;
                for (auto& s : stats) {
                    sent += s->sent_count.load();
                    answered += s->answered.load();
                    resyncs += s->resyncs.load();
                }
                std::printf("t=%3.0f s  sent %llu  answered %llu  resyncs %llu  engine RSS %ld KiB\n",
                            std::chrono::duration<double>(Clock::now() - start).count(),
                            static_cast<unsigned long long>(sent), static_cast<unsigned long long>(answered),
                            static_cast<unsigned long long>(resyncs), rss);
                std::fflush(stdout);
            }
        }
    });
    for (auto& t : threads) t.join();
    finished = true;
    monitor.join();
    const long rss_end = opt.pid > 0 ? resident_kib(opt.pid) : -1;

    std::vector<double> all;
    std::uint64_t missing = 0, resyncs = 0, events = 0, sent = 0;
    bool failed = false;
    for (auto& s : stats) {
        const std::size_t n = s->sent_count.load();
        sent += n;
        // Stops at the number sent, so commands that never went out after a failure aren't
        // reported as unanswered.
        for (std::size_t i = 0; i < n; ++i) {
            if (s->latencies_us[i] < 0.0) {
                ++missing;
            } else {
                all.push_back(s->latencies_us[i]);
            }
        }
        resyncs += s->resyncs.load();
        events += s->events.load();
        failed = failed || s->failed.load();
    }
    std::vector<double> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    // Picks an existing sample by rounding the rank down, without interpolation, and turns
    // microseconds into milliseconds. With 960,000 samples p50 is index 479,999. The empty check
    // also keeps size() - 1 from wrapping around.
    auto pct = [&](double p) { return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))] / 1000.0; };
    std::printf("sent %llu, answered %zu, unanswered %llu, events read %llu, resyncs %llu%s\n",
                static_cast<unsigned long long>(sent), all.size(), static_cast<unsigned long long>(missing),
                static_cast<unsigned long long>(events), static_cast<unsigned long long>(resyncs),
                failed ? ", a connection FAILED" : "");
    std::printf("round trip ms: p50 %.3f  p90 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", pct(0.50), pct(0.90),
                pct(0.99), pct(0.999), pct(1.0));
    if (opt.pid > 0) {
        std::printf("engine RSS KiB: start %ld  end %ld  max %ld\n", rss_start, rss_end, rss_max);
    }
    // Only a failed connection changes the exit status; unanswered commands and resyncs are just
    // reported.
    return failed ? 1 : 0;
}
