#include "server/publish/server_tasks.hpp"

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/taps/tap_registry.hpp"
#include "server/assets/asset_upload.hpp"
#include "server/context/event_text.hpp"
#include "server/publish/meter_publisher.hpp"
#include "server/publish/monitor_excursion.hpp"
#include "server/publish/tap_publishers.hpp"
#include "server/publish/tick_runtime.hpp"

namespace kv::server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Calls `tick` at once and then every `period` from then on; a tick that
// falls behind skips the boundaries it missed instead of catching up.
asio::awaitable<void> every(Clock::duration period, std::function<void()> tick) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const Clock::time_point origin = Clock::now();
    for (;;) {
        tick();
        const auto index = (Clock::now() - origin) / period + 1;
        timer.expires_at(origin + index * period);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// As `every`, but after a tick that leaves `active` false the task sleeps on
// `doze` until someone cancels it (wake_dozing_task), then ticks at once
// and counts its period from that tick, as a task started then would.
// `doze` belongs to the task's executor, which must run one handler at a
// time (the tick thread or a strand): the check and the wait then run in
// one handler, so a wake posted after the state changed cannot slip in
// between them and be lost.
asio::awaitable<void> every_while(Clock::duration period, std::function<bool()> active,
                                  std::shared_ptr<asio::steady_timer> doze, std::function<void()> tick) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Clock::time_point origin = Clock::now();
    for (;;) {
        tick();
        if (!active()) {
            doze->expires_at(Clock::time_point::max());
            (void)co_await doze->async_wait(asio::as_tuple(asio::use_awaitable));
            origin = Clock::now();
            continue;
        }
        const auto index = (Clock::now() - origin) / period + 1;
        timer.expires_at(origin + index * period);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// The task's frame owns its timer: once the task's runtime is gone (a
// test's runtime torn down) there is nothing left to wake.
void wake_dozing_task(const std::weak_ptr<asio::steady_timer>& weak) {
    if (auto doze = weak.lock()) asio::post(doze->get_executor(), [doze] { doze->cancel(); });
}

}  // namespace

void start_server_publishers(asio::io_context& io, const AppState& app) {
    // The monitor excursion reports sleep while the audio side reports no
    // excursion and nothing is left to say (a quiet tick sends nothing); the
    // meter publisher's tick, which wakes the tick thread anyway, looks at
    // the flag and wakes them. A quiet engine then pays no wakes of their
    // own, and the first report comes within one 16 ms tick of the flag.
    std::shared_ptr<asio::steady_timer> excursion_doze;
    if (app.observer) excursion_doze = std::make_shared<asio::steady_timer>(tick_runtime());
    auto meters = std::make_shared<MeterPublisher>();
    // On the event pump's grid, so the two share the tick thread's wakes.
    add_grid_tick([meters, app, excursion = std::weak_ptr(excursion_doze)] {
        run_meter_tick(*meters, app);
        // Same thread as the excursion task: a dozing task resumes in this
        // round, a ticking one is not waiting on this timer.
        if (app.observer && app.observer->monitor_excursion_active.load(std::memory_order_relaxed) != 0) {
            if (auto doze = excursion.lock()) doze->cancel();
        }
    });
    if (app.taps) {
        const auto sink = [tx = app.binary_frame_tx](FrameBytes bytes) {
            (void)tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
        };
        // The three tap publishers share one 33 ms timer on the tick thread:
        // on the engine's runtime each tick woke several of its threads. Each
        // tick only copies what its taps hold and never waits.
        // Both sleep while the registry gives them nothing to read (no tap
        // mounted, no EQ analysis subscribed) and a registration wakes them.
        constexpr auto kTapPeriod = std::chrono::milliseconds(33);
        auto viz = std::make_shared<VizTapPublisher>();
        auto tap_doze = std::make_shared<asio::steady_timer>(tick_runtime());
        const auto eq_strand = asio::make_strand(io);
        auto eq_doze = std::make_shared<asio::steady_timer>(eq_strand);
        audio::set_tap_entry_hook(*app.taps, [tap_weak = std::weak_ptr(tap_doze), eq_weak = std::weak_ptr(eq_doze)] {
            wake_dozing_task(tap_weak);
            wake_dozing_task(eq_weak);
        });
        asio::co_spawn(tick_runtime(),
                       every_while(kTapPeriod, [taps = app.taps] { return audio::has_client_taps(*taps); }, std::move(tap_doze),
                                   [viz, taps = app.taps, sink] {
                                       run_viz_tap_tick(*viz, *taps, sink);
                                       run_analysis_tap_tick(*taps, audio::AnalysisTapKind::Bass, sink);
                                       run_analysis_tap_tick(*taps, audio::AnalysisTapKind::Harmonizer, sink);
                                       run_pedal_tap_tick(*taps, sink);
                                   }),
                       asio::detached);
        asio::co_spawn(eq_strand,
                       every_while(kTapPeriod, [taps = app.taps] { return audio::has_eq_subscriptions(*taps); },
                                   std::move(eq_doze), [taps = app.taps, sink] { run_eq_analysis_tick(*taps, sink); }),
                       asio::detached);
    }
    if (app.observer) {
        // A report every 50 ms while the monitor processor meters excursion,
        // one more when it stops; a tick that came late skips those missed.
        // Once that last report is out the task dozes (see above).
        auto excursion = std::make_shared<MonitorExcursionTask>();
        asio::co_spawn(tick_runtime(),
                       every_while(std::chrono::milliseconds(50), [excursion] { return excursion->was_active; },
                                   std::move(excursion_doze),
                                   [excursion, observer = app.observer, tx = app.event_tx] {
                                       if (auto text = run_monitor_excursion_tick(*excursion, *observer)) {
                                           (void)tx.send(make_event_text(std::move(*text)));
                                       }
                                   }),
                       asio::detached);
    }
    asio::co_spawn(io,
                   every(std::chrono::seconds(30),
                         [uploads = app.pending_uploads] {
                             expire_abandoned_uploads(*uploads, UploadLimits{}, Clock::now());
                         }),
                   asio::detached);
}

}  // namespace kv::server
