#include "server/publish/server_tasks.hpp"

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/assets/asset_upload.hpp"
#include "server/publish/meter_publisher.hpp"
#include "server/publish/tap_publishers.hpp"
#include "server/publish/tick_runtime.hpp"

namespace kv::server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Calls `tick` at once and then on every boundary of the grid `origin` +
// k x `period`; a tick that falls behind skips the boundaries it missed
// instead of catching up.
asio::awaitable<void> every(Clock::duration period, Clock::time_point origin, std::function<void()> tick) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        tick();
        const Clock::duration since = Clock::now() - origin;
        const auto index = since.count() < 0 ? 1 : since / period + 1;
        timer.expires_at(origin + index * period);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> every(Clock::duration period, std::function<void()> tick) {
    co_await every(period, Clock::now(), std::move(tick));
}

}  // namespace

void start_server_publishers(asio::io_context& io, const AppState& app) {
    auto meters = std::make_shared<MeterPublisher>();
    // On the event pump's grid, so the two share the tick thread's wakes.
    asio::co_spawn(tick_runtime(),
                   every(std::chrono::milliseconds(16), tick_grid_origin(),
                         [meters, app] { run_meter_tick(*meters, app); }),
                   asio::detached);
    if (app.taps) {
        const auto sink = [tx = app.binary_frame_tx](FrameBytes bytes) {
            (void)tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
        };
        // The three tap publishers share one 33 ms timer on the tick thread:
        // on the engine's runtime each tick woke several of its threads. Each
        // tick only copies what its taps hold and never waits.
        constexpr auto kTapPeriod = std::chrono::milliseconds(33);
        auto viz = std::make_shared<VizTapPublisher>();
        asio::co_spawn(tick_runtime(),
                       every(kTapPeriod,
                             [viz, taps = app.taps, sink] {
                                 run_viz_tap_tick(*viz, *taps, sink);
                                 run_analysis_tap_tick(*taps, audio::AnalysisTapKind::Bass, sink);
                                 run_analysis_tap_tick(*taps, audio::AnalysisTapKind::Harmonizer, sink);
                             }),
                       asio::detached);
        asio::co_spawn(io, every(kTapPeriod, [taps = app.taps, sink] { run_eq_analysis_tick(*taps, sink); }),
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
