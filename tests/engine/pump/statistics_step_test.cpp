/*
 * Drives the statistics steps of the event pump with known observer rows and peaks messages, then
 * compares the events a subscriber receives. Rows enter the observer table either through the
 * publishing function or word by word, one step or a whole tick runs, and the drained JSON is
 * checked. One test leaves the pump out and gives the snapshot function a layout that does not fit
 * its own row. Where a test writes rows or the row count directly, it does so between begin_write
 * and end_write, because a step that meets an open update sends nothing.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "audio/engine/observer_publish.hpp"
#include "core/util/json_writer.hpp"
#include "engine/statistics_step.hpp"
#include "pump_fixture.hpp"

namespace kv::engine::test {
namespace {

// Writes one row's id bytes and stated length directly, as a writer that
// states any length would.
void write_raw_id(kv::core::ObserverState& obs, std::size_t row, std::string_view bytes, std::uint32_t length) {
    // The stride counts 32-bit words, not bytes, so row 1 begins one stride after row 0.
    const std::size_t base = row * obs.synth_stats_row_stride;
    // The id field is 16 words of 4 bytes, 64 bytes in all: longer input is cut here and shorter
    // input is padded with zeros.
    for (std::size_t slot = 0; slot < 16; ++slot) {
        std::uint32_t word = 0;
        for (std::size_t b = 0; b < 4; ++b) {
            const std::size_t i = slot * 4 + b;
            const auto byte = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0U;
            // The first byte goes into the lowest 8 bits, so "t1" (0x74, 0x31) becomes the word
            // 0x00003174.
            word |= static_cast<std::uint32_t>(byte) << (8 * b);
        }
        obs.synth_stats_rows.store_bits(base + slot, word);
    }
    // The length is stored as given, even when it exceeds the 64 bytes written above; the id test
    // depends on that.
    obs.synth_stats_rows.store_bits(base + kv::core::kSynthStatsIdLenIndex, length);
}

class StatisticsStep : public PumpFixture {
protected:
    void publish(const std::vector<kv::audio::SynthStatsRowSource>& rows) {
        kv::audio::publish_synth_stats_table_rt(*observer_, rows.size(), [&](std::size_t i) { return rows[i]; });
    }
};

TEST_F(StatisticsStep, NoInstrumentsSendNothing) {
    publish({});
    pump_instrument_stats(*pump_);
    EXPECT_TRUE(drain().empty());
}

TEST_F(StatisticsStep, EachRowBecomesOneInstrumentInRowOrder) {
    const std::vector<float> channels{0.25F, 0.5F};
    kv::audio::SynthStatsRowSource a;
    a.track_id = "t1";
    a.voices = 3;
    // JSON has no NaN, so this value must reach the client as null.
    a.peak_l = std::numeric_limits<float>::quiet_NaN();
    a.peak_r = 0.1F;
    a.seq_step = 7;
    a.blocks[0] = channels;
    kv::audio::SynthStatsRowSource b;
    b.track_id = "second";
    publish({a, b});
    pump_instrument_stats(*pump_);
    const auto events = drain();
    ASSERT_EQ(events.size(), 1U);
    const auto& list = events[0]["instruments"];
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(events[0]["event"], "HYPER_STATS");
    EXPECT_EQ(list[0]["track_id"], "t1");
    EXPECT_EQ(list[1]["track_id"], "second");
    EXPECT_EQ(list[0]["voices"], 3.0);
    EXPECT_TRUE(list[0]["peak_l"].is_null());
    EXPECT_EQ(list[0]["seq_step"], 7.0);
    // A 32-bit value is written with the digits of its widened value.
    EXPECT_EQ(kv::core::write_json(list[0]["peak_r"]), "0.10000000149011612");
    ASSERT_EQ(list[0]["channels"].size(), 10U);  // the series' count in the layout
    EXPECT_EQ(list[0]["channels"][1], 0.5);
    // Two values were supplied for a series of ten, so the third must read as zero rather than be
    // missing.
    EXPECT_EQ(list[0]["channels"][2], 0.0);
    // Row b set nothing but its id, yet its series must still be present as arrays.
    for (const char* key : {"mod_sources", "lfo_phase", "env_pos", "fx_wet", "fx_thru"}) {
        EXPECT_TRUE(list[1][key].is_array()) << key;
    }
    EXPECT_EQ(list[0]["mod_sources"].size(), 17U);

    // Sent again on the next tick although nothing changed.
    pump_instrument_stats(*pump_);
    EXPECT_EQ(drain().size(), 1U);
}

TEST_F(StatisticsStep, IdsAreCutAt64BytesAndInvalidUtf8GivesTheEmptyId) {
    const std::string long_id(70, 'x');
    observer_->synth_stats_rows.begin_write();
    // The stated length of 70 is larger than the field, so the reader has to limit it to 64 or it
    // would run past the id words.
    write_raw_id(*observer_, 0, long_id, 70);
    // 0xff can't occur in UTF-8, and JSON text must be UTF-8. The row stays in the list with an
    // empty id, so later rows keep their positions.
    write_raw_id(*observer_, 1, "\xff\xfe", 2);
    observer_->synth_stats_row_count.store(2);
    observer_->synth_stats_rows.end_write();
    pump_instrument_stats(*pump_);
    const auto events = drain();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]["instruments"][0]["track_id"], std::string(64, 'x'));
    EXPECT_EQ(events[0]["instruments"][1]["track_id"], "");
}

TEST_F(StatisticsStep, ABusyWriterSkipsTheTick) {
    publish({kv::audio::SynthStatsRowSource{.track_id = "t1"}});
    observer_->synth_stats_rows.begin_write();  // the writer never leaves its update
    pump_instrument_stats(*pump_);
    EXPECT_TRUE(drain().empty());
    // Closing the update makes the table readable again. The row published earlier is still there,
    // so the skipped tick only delays it.
    observer_->synth_stats_rows.end_write();
    pump_instrument_stats(*pump_);
    EXPECT_EQ(drain().size(), 1U);
}

TEST(InstrumentStatsSnapshot, EmptySeriesAndBrokenLayoutsStayInsideTheCopy) {
    kv::core::ObserverLayout layout;
    layout.synth_stats_row_capacity = 2;
    layout.synth_stats_row_stride = 40;
    layout.synth_stats_block_len = {0, 4, 30, 2, 2, 2};        // lfo_phase reaches past the row
    layout.synth_stats_block_offset = {28, 28, 32, 99, 32, 34};  // env_pos starts past the row
    kv::core::ObserverState obs(layout);
    obs.synth_stats_rows.begin_write();
    obs.synth_stats_row_count.store(5);  // more rows than the table holds
    obs.synth_stats_rows.end_write();
    InstrumentStatsState st;
    ASSERT_TRUE(snapshot_instrument_stats(obs, st));
    // The stated count of 5 is limited to the capacity of 2.
    ASSERT_EQ(st.records.size(), 2U);
    EXPECT_TRUE(st.records[0].series[0].empty());
    EXPECT_EQ(st.records[0].series[1].size(), 4U);
    // The series starts at word 32 of a 40-word row, so the 30 values asked for are cut to 40 - 32
    // = 8.
    EXPECT_EQ(st.records[0].series[2].size(), 8U);
    // Offset 99 lies beyond the 40 words, which must give no values and not a wrapped result of 40
    // - 99.
    EXPECT_TRUE(st.records[0].series[3].empty());
    const auto ev = hyper_stats_event(st);
    // An empty series is still sent as an empty array, not as null.
    EXPECT_TRUE(ev["instruments"][0]["channels"].is_array());
    EXPECT_TRUE(ev["instruments"][0]["channels"].empty());
}

TEST_F(StatisticsStep, EachWaitingPeaksMessageBecomesOneEvent) {
    kv::audio::RecPeaks three;
    three.generation = 42;
    three.entries = {{"a", -0.5F, 0.5F}, {"b", std::numeric_limits<float>::infinity(), 1.0F}, {"c", 0.0F, 0.25F}};
    kv::audio::RecPeaks one;
    one.generation = 43;
    one.entries = {{"a", -0.1F, 0.1F}};
    ASSERT_TRUE(peaks_tx_.send(three).has_value());
    ASSERT_TRUE(peaks_tx_.send(kv::audio::RecPeaks{{}, 44}).has_value());  // empty: dropped
    ASSERT_TRUE(peaks_tx_.send(one).has_value());
    pump_recording_peaks(*pump_);
    const auto events = drain();
    // Three messages went in and the one without entries vanished, leaving two events in sending
    // order.
    ASSERT_EQ(events.size(), 2U);
    // Keys are written in sorted order, so max comes before min although the entries list min
    // first. The infinite minimum becomes null.
    EXPECT_EQ(kv::core::write_json(events[0]),
              R"({"event":"REC_PEAKS","generation":42,"tracks":[{"max":0.5,"min":-0.5,"track_id":"a"},)"
              R"({"max":1.0,"min":null,"track_id":"b"},{"max":0.25,"min":0.0,"track_id":"c"}]})");
    EXPECT_EQ(events[1]["generation"], 43);

    // The channel is drained: nothing grows while recording.
    pump_recording_peaks(*pump_);
    EXPECT_TRUE(drain().empty());
}

TEST_F(StatisticsStep, AProcessingTickRunsTheStepsInTheirOrder) {
    publish({kv::audio::SynthStatsRowSource{.track_id = "t1"}});
    ASSERT_TRUE(peaks_tx_.send(kv::audio::RecPeaks{{{"t1", -0.1F, 0.1F}}, 1}).has_value());
    // A nonzero drop count gives this tick a diagnostic to send.
    observer_->instrument_events_dropped.store(1);
    run_pump_tick(*pump_);  // the first tick of a stopped engine is a processing tick
    std::vector<std::string> order;
    for (const auto& ev : drain()) order.push_back(ev["event"]);
    EXPECT_EQ(order, (std::vector<std::string>{"PLAYHEAD", "HYPER_STATS", "REC_PEAKS", "ENGINE_DIAGNOSTIC",
                                               "ENGINE_LOAD"}));
    run_pump_tick(*pump_);  // the off-beat of a stopped engine does nothing
    EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace kv::engine::test
