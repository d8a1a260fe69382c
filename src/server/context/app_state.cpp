/*
 * Assembles the shared server context from what the main routine hands over, and keeps a
 * process-wide handle for waking the schedule builder. Assembly creates the channels and shared
 * objects, moves the inputs in, publishes the waker and returns the receiving ends beside the
 * context. Code without the context can then mark the schedule stale through the same dirty byte
 * and wake channel.
 */
#include "server/context/app_state.hpp"

#include <utility>

#include "audio/taps/tap_registry.hpp"
#include "server/assets/asset_table.hpp"
#include "server/assets/asset_upload.hpp"
#include "server/context/note_outbox.hpp"
#include "server/jobs/output_watchdog.hpp"
#include "server/midi/midi_io.hpp"

namespace kv::server {
namespace {

// Guards only the slot; the flags and channel behind a waker are used without it.
std::mutex g_waker_mutex;
std::optional<ScheduleWaker> g_waker;  // guarded by g_waker_mutex

}  // namespace

// Takes over the inputs by moving from them, so each one is consumed once. A second call in the
// same process builds a full state, but the waker keeps pointing at the first.
AssembledState assemble_app_state(ServerInputs inputs, std::vector<std::string> extra_origins) {
    auto [binary_tx, binary_rx] = core::broadcast_channel<BinaryFrame>(kBinaryFrameCapacity);
    auto [meter_tx, meter_rx] = core::broadcast_channel<BinaryFrame>(kMeterFrameCapacity);
    // Room for one wake-up is enough: what needs rebuilding is kept in the dirty bits, not in the
    // message.
    auto [wake_tx, wake_rx] = core::bounded_channel<ScheduleWake>(1);

    AppState app{
        .engine_state = std::move(inputs.engine_state),
        .event_tx = std::move(inputs.event_tx),
        .binary_frame_tx = std::move(binary_tx),
        .meter_frame_tx = std::move(meter_tx),
        .commands = std::move(inputs.commands),
        .viz_rx = std::make_shared<Locked<VizReceiver>>(),
        .observer = std::move(inputs.observer),
        .token = std::make_shared<const std::string>(std::move(inputs.token)),
        .extra_origins = std::make_shared<const std::vector<std::string>>(std::move(extra_origins)),
        .assets = std::make_shared<AssetTable>(),
        .schedule_dirty = std::make_shared<std::atomic<std::uint8_t>>(0),
        .schedule_wake_tx = std::move(wake_tx),
        .schedule_busy = std::make_shared<std::atomic<std::uint8_t>>(0),
        .transport_generation = std::make_shared<std::atomic<std::uint32_t>>(0),
        .ws_clients = std::make_shared<std::atomic<std::uint64_t>>(0),
        .output_owner = std::make_shared<Locked<OwnerClaim>>(),
        .shutdown_notifier = std::move(inputs.shutdown_notifier),
        .pending_uploads = std::make_shared<PendingUploads>(),
        .capture_lock = std::make_shared<Locked<OwnerClaim>>(),
        .clients = std::make_shared<ClientCounters>(),
        .hosting = core::PluginHostingFeatures{.asio = inputs.low_latency_host},
        // Given here, not replaced after: a private one zeroes its 9 MB of
        // rings, a cost start-up would pay for nothing.
        .engine_flags = inputs.recorder ? std::move(inputs.recorder) : audio::new_recorder_shared(),
        .plugin_host_tx = std::move(inputs.plugin_host_commands),
    };
    // Filled in after construction because a Locked holds a mutex and cannot be moved into place.
    // No lock is taken, as no other thread has the state yet.
    app.viz_rx->value = std::move(inputs.viz_rx);
    app.recorder_tx = std::move(inputs.recorder_commands);
    app.device_scans->capture = std::move(inputs.input_capture);
    app.output_watch = std::make_shared<OutputWatch>();
    app.midi = std::make_shared<MidiIo>();
    app.taps = std::make_shared<audio::TapRegistry>();
    app.note_outbox = std::make_shared<NoteOutbox>();
    app.midi->control = std::move(inputs.midi_out_control);
    app.midi->messages = std::move(inputs.midi_out);
    // Must come before app is moved into the result; the waker copies the handles and so shares
    // the same atomics.
    publish_schedule_waker(ScheduleWaker{app.schedule_dirty, app.schedule_wake_tx, app.schedule_progress});
    return AssembledState{
        .app = std::move(app),
        .held_binary_rx = std::move(binary_rx),
        .held_meter_rx = std::move(meter_rx),
        .schedule_wake_rx = std::move(wake_rx),
        .recorder_takes = std::move(inputs.recorder_takes),
    };
}

void publish_schedule_waker(ScheduleWaker waker) {
    std::lock_guard lock(g_waker_mutex);
    if (!g_waker.has_value()) g_waker = std::move(waker);
}

void mark_schedule_dirty_via_waker(std::uint8_t bits) {
    // Copied out so the lock is released before the send; the copy's shared pointers keep the
    // atomics alive meanwhile.
    std::optional<ScheduleWaker> copy;
    {
        std::lock_guard lock(g_waker_mutex);
        copy = g_waker;
    }
    if (!copy) return;
    // The bits go in before the count and the wake-up, so a builder roused by this call finds
    // them. OR keeps earlier requests: clips (1) then mixer (4) leaves 5. A full channel already
    // holds a wake-up, so the send's result can be ignored.
    copy->dirty->fetch_or(bits, std::memory_order_acq_rel);
    if (copy->progress) copy->progress->requested.fetch_add(1, std::memory_order_acq_rel);
    (void)copy->wake_tx.try_send(ScheduleWake{});
}

}  // namespace kv::server
