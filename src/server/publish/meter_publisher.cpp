/*
 * Turns the shared meter table into messages for clients. Each tick takes a consistent copy of the
 * table, pairs its rows by position with a cached list of track ids, decides from the levels
 * whether to send, and encodes the same rows as bytes, JSON or both. MeterPublisher carries the
 * buffers, the id cache and the silence count between ticks and has no lock, so one thread at a
 * time may tick it.
 */
#include "server/publish/meter_publisher.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>

#include "core/util/json_writer.hpp"
#include "core/util/number_format.hpp"

namespace kv::server {
namespace {

template <class T>
void meter_publisher_put_le(std::vector<std::uint8_t>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void meter_publisher_put_f32(std::vector<std::uint8_t>& out, float v) { meter_publisher_put_le(out, std::bit_cast<std::uint32_t>(v)); }

void append_value(std::string& out, float v) {
    // JSON has no NaN or infinity, so those become null.
    if (std::isfinite(v)) {
        core::append_number(out, static_cast<double>(v));
    } else {
        out += "null";
    }
}

void append_array(std::string& out, const std::vector<float>& values) {
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out.push_back(',');
        append_value(out, values[i]);
    }
    out.push_back(']');
}

// Copies rows × stride values under the table's sequence word; false after
// eight overlapped attempts.
bool copy_table(MeterPublisher& state, const core::ObserverState& observer, std::size_t& rows) {
    const auto stride = static_cast<std::size_t>(observer.meter_row_stride);
    const auto capacity = static_cast<std::size_t>(observer.meter_row_capacity);
    for (unsigned attempt = 0; attempt < kMeterCopyAttempts; ++attempt) {
        // An odd sequence means a write is under way; waiting it out still uses up an attempt, so
        // the loop always ends.
        if ((observer.meter_rows.sequence() & 1U) != 0) {
            core::seq_table_pause();
            continue;
        }
        const std::size_t wanted =
            std::min<std::size_t>(observer.meter_row_count.load(std::memory_order_relaxed), capacity);
        // The buffer only grows, so it can hold old values past wanted * stride; the caller must
        // stop at `rows`.
        if (state.table.size() < wanted * stride) state.table.resize(wanted * stride);
        // The count is read again inside the guarded read. If it changed since the buffer was
        // sized, say 4 wanted and 5 seen, the copy is dropped and tried again.
        std::size_t seen = 0;
        const bool ok = observer.meter_rows.read_with(
            std::span<float>(state.table.data(), wanted * stride),
            [&] { seen = observer.meter_row_count.load(std::memory_order_relaxed); }, 1);
        if (ok && std::min(seen, capacity) == wanted) {
            rows = wanted;
            return true;
        }
    }
    return false;
}

bool row_is_loud(const MeterRow& row) {
    // Only peak_l, peak_r, rms_l and rms_r are tested; the post values and lufs_i do not keep the
    // meters awake.
    for (std::size_t i = 0; i < 4; ++i) {
        // NaN is not below the threshold, so it counts as sound.
        if (!(row.values[i] < kLoudLevel)) return true;
    }
    return false;
}

}  // namespace

std::optional<MeterOutput> meter_tick(MeterPublisher& state, core::ObserverState& observer,
                                      std::uint64_t json_clients, std::uint64_t binary_clients) {
    // Leaves before any state changes, so the silence count and frame number stand still while
    // nobody listens.
    if (json_clients == 0 && binary_clients == 0) return std::nullopt;
    std::size_t table_rows = 0;
    if (!copy_table(state, observer, table_rows)) return std::nullopt;

    const auto stride = static_cast<std::size_t>(observer.meter_row_stride);
    // A layout whose stride cannot hold both blocks keeps what fits.
    const std::size_t room = stride > core::kMeterFlagsIndex + 1 ? stride - core::kMeterFlagsIndex - 1 : 0;
    const std::size_t fx_count = std::min<std::size_t>(observer.fx_gr_len, room);
    // fx_gr is served first and ag_trim gets the rest: with room for 10, lengths 8 and 4 become 8
    // and 2.
    const std::size_t ag_count = std::min<std::size_t>(observer.ag_trim_len, room - fx_count);

    // Read before the list is copied: if the list changes in between, the new ids are stored under
    // the old generation and the next tick merely copies them again.
    const std::uint64_t generation = observer.meter_ids_generation.load(std::memory_order_acquire);
    if (state.ids_generation != generation) {
        std::lock_guard lock(observer.meter_track_ids_mutex);
        state.ids = observer.meter_track_ids;
        state.ids_generation = generation;
    }

    // The id list and the table are read separately and can differ in length for a moment, so only
    // rows present in both are sent.
    const std::size_t m = std::min(state.ids.size(), table_rows);
    state.rows.resize(m);
    bool loud = false;
    for (std::size_t i = 0; i < m; ++i) {
        MeterRow& row = state.rows[i];
        if (row.track_id != state.ids[i]) row.track_id = state.ids[i];
        const float* src = state.table.data() + i * stride;
        std::copy_n(src, core::kMeterValues, row.values.begin());
        const auto flags = std::bit_cast<std::uint32_t>(src[core::kMeterFlagsIndex]);
        const float* blocks = src + core::kMeterFlagsIndex + 1;
        // Rows are reused, so without clearing, a row whose flag is now off would repeat its last
        // blocks.
        row.fx_gr.clear();
        row.ag_trim.clear();
        if ((flags & core::kMeterFlagFxGr) != 0) row.fx_gr.assign(blocks, blocks + fx_count);
        // The ag_trim block sits after the fx_gr space even when this row's fx_gr flag is off.
        if ((flags & core::kMeterFlagAgTrim) != 0) row.ag_trim.assign(blocks + fx_count, blocks + fx_count + ag_count);
        loud = loud || row_is_loud(row);
    }

    if (loud) {
        state.quiet_ticks = 0;
        state.was_quiet = false;
    } else {
        // The first silent tick is sent at once with the count at 1, ticks 2 to 30 are held back,
        // and 31, 61 and so on go out. One loud row starts this over.
        if (state.quiet_ticks != std::numeric_limits<std::uint64_t>::max()) ++state.quiet_ticks;
        if (state.was_quiet) {
            // Meters at rest: one message about every 480 ms.
            if (state.quiet_ticks % kQuietSendEvery != 1) return std::nullopt;
        } else {
            state.was_quiet = true;
        }
    }

    // Counts sent messages, not ticks, so a thinned silence leaves no gap in the numbers.
    ++state.frame_seq;
    MeterOutput out;
    if (binary_clients > 0) out.binary = encode_meter_frame(state.frame_seq, state.rows);
    if (json_clients > 0) out.json = meters_event_json(state.rows);
    return out;
}

std::vector<std::uint8_t> encode_meter_frame(std::uint32_t frame_seq, const std::vector<MeterRow>& rows) {
    std::vector<std::uint8_t> out;
    out.reserve(64 * rows.size() + 7);
    const std::size_t r = std::min<std::size_t>(rows.size(), 65535);
    out.push_back(kMeterFrameKind);
    meter_publisher_put_le<std::uint32_t>(out, frame_seq);
    meter_publisher_put_le<std::uint16_t>(out, static_cast<std::uint16_t>(r));
    for (std::size_t i = 0; i < r; ++i) {
        const MeterRow& row = rows[i];
        const std::size_t id_len = std::min<std::size_t>(row.track_id.size(), 65535);
        meter_publisher_put_le<std::uint16_t>(out, static_cast<std::uint16_t>(id_len));
        out.insert(out.end(), row.track_id.begin(), row.track_id.begin() + static_cast<std::ptrdiff_t>(id_len));
        for (const float v : row.values) meter_publisher_put_f32(out, v);
        // The count is one byte, so values past 255 are cut to match it.
        const std::size_t nf = std::min<std::size_t>(row.fx_gr.size(), 255);
        out.push_back(static_cast<std::uint8_t>(nf));
        for (std::size_t k = 0; k < nf; ++k) meter_publisher_put_f32(out, row.fx_gr[k]);
        const std::size_t na = std::min<std::size_t>(row.ag_trim.size(), 255);
        out.push_back(static_cast<std::uint8_t>(na));
        for (std::size_t k = 0; k < na; ++k) meter_publisher_put_f32(out, row.ag_trim[k]);
    }
    return out;
}

std::string meters_event_json(const std::vector<MeterRow>& rows) {
    // Keys in byte order, as every event object is written.
    static constexpr std::array<std::pair<const char*, std::size_t>, core::kMeterValues> kScalars{{
        {"lufs_i", 8},
        {"peak_l", 0},
        {"peak_r", 1},
        {"post_peak_l", 4},
        {"post_peak_r", 5},
        {"post_rms_l", 6},
        {"post_rms_r", 7},
        {"rms_l", 2},
        {"rms_r", 3},
    }};
    std::string out = R"({"event":"METERS","tracks":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const MeterRow& row = rows[i];
        if (i != 0) out.push_back(',');
        out += R"({"ag_trim":)";
        append_array(out, row.ag_trim);
        out += R"(,"fx_gr":)";
        append_array(out, row.fx_gr);
        // The number beside each key is its place in row.values, so the key order and the storage
        // order stay independent.
        for (const auto& [key, index] : kScalars) {
            out += ",\"";
            out += key;
            out += "\":";
            append_value(out, row.values[index]);
        }
        out += R"(,"track_id":)";
        core::append_json_string(out, row.track_id);
        out.push_back('}');
    }
    out += "]}";
    return out;
}

void run_meter_tick(MeterPublisher& state, const AppState& app) {
    const std::uint64_t json_clients = app.clients->json_meter_clients.load(std::memory_order_acquire);
    const std::uint64_t binary_clients = app.clients->binary_meter_clients.load(std::memory_order_acquire);
    auto out = meter_tick(state, *app.observer, json_clients, binary_clients);
    if (!out) return;
    if (out->binary) {
        (void)app.meter_frame_tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(*out->binary)));
    }
    if (out->json) (void)app.event_tx.send(make_event_text(std::move(*out->json)));
}

}  // namespace kv::server
