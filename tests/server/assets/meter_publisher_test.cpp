/*
 * Publishes meter rows into the shared observer state the way the audio side does, then calls the
 * meter tick and checks whether a message is due and what it contains. The publisher keeps its
 * frame number, quiet tick count and copied track ids from tick to tick, so the order of calls
 * within a test matters. Sound is sent on every tick, silence once in thirty. The client counts
 * passed in decide whether the JSON form, the binary form or both are built.
 */
#include "server/publish/meter_publisher.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kv::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct RowSpec {
    float level = 0.0F;  // peak and rms of both sides
    std::uint32_t flags = 0;
};

// Writes rows as the audio thread does: values 0..8, the flags word at 9,
// fx_gr values 0.5, 1.5, ... and ag_trim values -1, -2, ... after it.
void publish_rows(core::ObserverState& o, const std::vector<RowSpec>& rows) {
    // Rows and row count are stored between begin_write and end_write, so a reader can tell a
    // table in the middle of a change from a finished one.
    o.meter_rows.begin_write();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::size_t base = r * o.meter_row_stride;
        for (std::size_t i = 0; i < 4; ++i) o.meter_rows.store(base + i, rows[r].level);
        // Each value equals its index, so a field read from the wrong place shows up: post_peak_l
        // must be 4 and lufs_i must be 8.
        for (std::size_t i = 4; i < 9; ++i) o.meter_rows.store(base + i, static_cast<float>(i));
        // Stored as raw bits. Turning the flags into a float value would change the word.
        o.meter_rows.store_bits(base + 9, rows[r].flags);
        for (std::size_t k = 0; k < o.fx_gr_len; ++k) o.meter_rows.store(base + 10 + k, 0.5F + static_cast<float>(k));
        for (std::size_t k = 0; k < o.ag_trim_len; ++k) {
            o.meter_rows.store(base + 10 + o.fx_gr_len + k, -1.0F - static_cast<float>(k));
        }
    }
    o.meter_row_count.store(rows.size());
    o.meter_rows.end_write();
}

// A new publisher and observer for each test, so counters start at zero and no ids have been
// copied.
class Meters : public ::testing::Test {
protected:
    std::shared_ptr<core::ObserverState> observer_ = core::new_observer_state();
    MeterPublisher state_;
    core::ObserverState& o() { return *observer_; }
};

TEST_F(Meters, NothingWithoutClients) {
    core::store_meter_track_ids(o(), {"a"});
    publish_rows(o(), {{.level = 0.5F}});
    // Both client counts are zero, so the tick ends before it touches the publisher.
    EXPECT_FALSE(meter_tick(state_, o(), 0, 0).has_value());
    EXPECT_EQ(state_.frame_seq, 0U);
    EXPECT_EQ(state_.quiet_ticks, 0U);
    EXPECT_FALSE(state_.ids_generation.has_value());  // nothing was read
}

// With no rows there is no sound: the first tick sends, then 30 ticks pass between messages, which
// gives 1, 31 and 61 within 65.
TEST_F(Meters, EmptyEngineSendsAtRestEveryThirtyTicks) {
    std::vector<int> sent;
    for (int tick = 1; tick <= 65; ++tick) {
        auto out = meter_tick(state_, o(), 1, 1);
        if (!out) continue;
        sent.push_back(tick);
        ASSERT_TRUE(out->json && out->binary);
        EXPECT_EQ(*out->json, R"({"event":"METERS","tracks":[]})");
        if (tick == 1) {
            // The marker byte, frame number 1 in four bytes with the lowest first, and a row count
            // of zero in two bytes.
            EXPECT_EQ(*out->binary, (Bytes{0xA5, 0x01, 0, 0, 0, 0, 0}));
        }
    }
    EXPECT_EQ(sent, (std::vector<int>{1, 31, 61}));
    EXPECT_EQ(state_.frame_seq, 3U);
}

TEST_F(Meters, OnlyTheWantedFormIsBuilt) {
    auto json_only = meter_tick(state_, o(), 2, 0);
    ASSERT_TRUE(json_only.has_value());
    EXPECT_TRUE(json_only->json.has_value());
    EXPECT_FALSE(json_only->binary.has_value());
    MeterPublisher other;
    auto binary_only = meter_tick(other, o(), 0, 1);
    ASSERT_TRUE(binary_only.has_value());
    EXPECT_FALSE(binary_only->json.has_value());
    EXPECT_TRUE(binary_only->binary.has_value());
}

TEST_F(Meters, SoundSendsEveryTickAndSilenceFallsToRest) {
    core::store_meter_track_ids(o(), {"t1", "__master__"});
    publish_rows(o(), {{.level = 0.5F}, {.level = 0.0F}});
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(meter_tick(state_, o(), 1, 0).has_value());
    // Just under the threshold of 1e-4. The change to silence is sent at once, so clients see the
    // meters drop without waiting for the thirtieth tick.
    publish_rows(o(), {{.level = 0.99e-4F}, {.level = 0.0F}});
    EXPECT_TRUE(meter_tick(state_, o(), 1, 0).has_value());   // the first silent tick
    EXPECT_FALSE(meter_tick(state_, o(), 1, 0).has_value());  // then thinned
    publish_rows(o(), {{.level = 1e-4F}, {.level = 0.0F}});    // exactly the threshold is sound
    EXPECT_TRUE(meter_tick(state_, o(), 1, 0).has_value());
    // NaN counts as sound. Both ticks send, where silence would have sent at most the first.
    publish_rows(o(), {{.level = std::nanf("")}, {.level = 0.0F}});
    EXPECT_TRUE(meter_tick(state_, o(), 1, 0).has_value());
    EXPECT_TRUE(meter_tick(state_, o(), 1, 0).has_value());
    // Five loud ticks, one silent, one at the threshold and two with NaN. The thinned tick takes
    // no number.
    EXPECT_EQ(state_.frame_seq, 9U);
}

TEST_F(Meters, RowsInBothForms) {
    // The row count decides how many tracks go out, so the third id is left out.
    core::store_meter_track_ids(o(), {"t1", "__master__", "extra-id-without-row"});
    // The flags choose the lists of each row: the first has just fx_gr, the second both. A list
    // that is not flagged goes out empty, although its values are in the table.
    publish_rows(o(), {{.level = 0.5F, .flags = core::kMeterFlagFxGr}, {.level = std::nanf(""), .flags = 3}});
    auto out = meter_tick(state_, o(), 1, 1);
    ASSERT_TRUE(out.has_value());

    const auto j = nlohmann::json::parse(*out->json);
    ASSERT_EQ(j["tracks"].size(), 2U);
    const auto& t1 = j["tracks"][0];
    EXPECT_EQ(t1["track_id"], "t1");
    EXPECT_EQ(t1["peak_l"], 0.5);
    EXPECT_EQ(t1["post_peak_l"], 4.0);
    EXPECT_EQ(t1["lufs_i"], 8.0);
    EXPECT_EQ(t1["fx_gr"].size(), o().fx_gr_len);
    EXPECT_EQ(t1["fx_gr"][1], 1.5);
    EXPECT_TRUE(t1["ag_trim"].empty());
    const auto& master = j["tracks"][1];
    // JSON has no NaN, so the value becomes null there, while the binary form keeps the float.
    EXPECT_TRUE(master["rms_r"].is_null());
    EXPECT_EQ(master["ag_trim"].size(), o().ag_trim_len);
    EXPECT_EQ(master["ag_trim"][0], -1.0);
    // Keys in byte order.
    const std::string start = R"({"event":"METERS","tracks":[{"ag_trim":[],"fx_gr":[0.5,1.5,2.5,)";
    EXPECT_EQ(out->json->substr(0, start.size()), start);

    const Bytes& b = *out->binary;
    ASSERT_GE(b.size(), 7U);
    EXPECT_EQ(b[0], 0xA5);
    EXPECT_EQ(b[5], 2);
    EXPECT_EQ(b[7], 2);  // "t1"
    EXPECT_EQ(b[9], 't');
    float peak_l = 0.0F;
    std::memcpy(&peak_l, &b[11], 4);
    EXPECT_EQ(peak_l, 0.5F);
    // A row holds a two-byte id length, the id, nine floats (36 bytes) and two lists with a count
    // byte each. With the 7-byte header and "t1" the floats start at 11, so the first list starts
    // at 47.
    const std::size_t fx_at = 11 + 36;
    EXPECT_EQ(b[fx_at], o().fx_gr_len);
    EXPECT_EQ(b[fx_at + 1 + 4 * o().fx_gr_len], 0);  // no ag_trim on the first row
    const std::size_t row1 = fx_at + 1 + 4 * o().fx_gr_len + 1;
    // Adds the second row: length field, the ten letters of "__master__", floats and both lists in
    // full. The end must equal the frame size, so no stray bytes follow.
    const std::size_t row2 = row1 + 2 + 10 + 36 + 1 + 4 * o().fx_gr_len + 1 + 4 * o().ag_trim_len;
    EXPECT_EQ(b.size(), row2);
    std::uint32_t nan_bits = 0;
    std::memcpy(&nan_bits, &b[row1 + 2 + 10], 4);
    EXPECT_TRUE(std::isnan(std::bit_cast<float>(nan_bits)));  // passed through as published
}

TEST_F(Meters, BinaryCapsItsLengthFields) {
    std::vector<MeterRow> rows(1);
    rows[0].track_id.assign(70000, 'x');
    rows[0].fx_gr.assign(300, 1.0F);
    const Bytes b = encode_meter_frame(7, rows);
    // The id length has two bytes and a list count has one. Id and list are cut to 65535 bytes and
    // 255 values along with their counts; otherwise a reader would lose its place in the frame.
    EXPECT_EQ(b[7] | (b[8] << 8), 65535);
    EXPECT_EQ(b[9 + 65535 + 36], 255);
    EXPECT_EQ(b.size(), 7U + 2 + 65535 + 36 + 1 + 4 * 255 + 1);
    // The JSON form keeps the whole id.
    EXPECT_NE(meters_event_json(rows).find(std::string(70000, 'x')), std::string::npos);
}

TEST_F(Meters, SequenceWrapsAndBusyTableSkipsTheTick) {
    state_.frame_seq = 0xFFFFFFFFU;
    auto out = meter_tick(state_, o(), 0, 1);
    ASSERT_TRUE(out.has_value());
    // The number goes up before the frame is built, so the frame carries the wrapped 0.
    EXPECT_EQ(state_.frame_seq, 0U);
    EXPECT_EQ((*out->binary)[1], 0);

    // A table that stays mid-write: nothing sent, nothing counted.
    o().meter_rows.begin_write();
    EXPECT_FALSE(meter_tick(state_, o(), 1, 1).has_value());
    o().meter_rows.end_write();
    EXPECT_EQ(state_.frame_seq, 0U);
    // The one quiet tick is the empty one sent first. The skipped tick left the count alone.
    EXPECT_EQ(state_.quiet_ticks, 1U);
}

TEST_F(Meters, IdsAreCopiedOnlyWhenTheirGenerationMoves) {
    core::store_meter_track_ids(o(), {"a"});
    publish_rows(o(), {{.level = 0.5F}});
    ASSERT_TRUE(meter_tick(state_, o(), 1, 0).has_value());
    EXPECT_EQ(state_.rows[0].track_id, "a");
    {
        // A change without a new generation is not seen.
        std::lock_guard lock(o().meter_track_ids_mutex);
        o().meter_track_ids = {"stale"};
    }
    ASSERT_TRUE(meter_tick(state_, o(), 1, 0).has_value());
    EXPECT_EQ(state_.rows[0].track_id, "a");
    // This call also moves the generation, which the direct write above did not, so the next tick
    // copies the ids again.
    core::store_meter_track_ids(o(), {"b"});
    ASSERT_TRUE(meter_tick(state_, o(), 1, 0).has_value());
    EXPECT_EQ(state_.rows[0].track_id, "b");
}

}  // namespace
}  // namespace kv::server
