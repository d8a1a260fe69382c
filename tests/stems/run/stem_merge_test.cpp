/*
 * Checks how merge_model_outputs adds the outputs of several models into a job's accumulators,
 * without running a model. Each case merges its models in order into a Merged, which keeps the
 * weighted values and the sum of weights for each stem. The division by those sums is not done
 * here, so the tests compare both parts directly.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "stems/run/stem_model.hpp"

namespace kv::stems {
namespace {

// The position in this list is the index into acc and sums, so vocals are at 3.
const std::vector<std::string> kFour{"drums", "bass", "other", "vocals"};

StemModel weighted(std::vector<std::string> stems, std::map<std::string, float> contributes) {
    StemModel m;
    m.stems = std::move(stems);
    m.contributes = std::move(contributes);
    return m;
}

// A job's accumulators after merging models in order, then the weighted mean.
struct Merged {
    std::vector<std::vector<float>> acc = std::vector<std::vector<float>>(4, std::vector<float>(2, 0.0F));
    std::vector<float> sums = std::vector<float>(4, 0.0F);
    void add(const StemModel& m, const std::vector<std::vector<float>>& outputs) {
        merge_model_outputs(acc, sums, kFour, m, outputs);
    }
};

TEST(StemMerge, CascadeTable) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<StemModel> models;
        std::vector<std::vector<std::vector<float>>> outputs;
        std::vector<float> want_sums;
        std::vector<std::vector<float>> want_acc;
    };
    const std::vector<float> z{0, 0};
    // In the first row the weight is for vocals but the model's stem has another name, so nothing
    // is added. In the second, vocals are 1 × 1 + 1 × 3 + 2 × 5 = 14 with weights 1 + 1 + 2 = 4.
    // In the third, other is 0.5 × 4 + 3 = 5 with weight 1.5. The base has a null session, as
    // nothing is run.
    const Case cases[] = {
        {"spectrogram member whose first stem is not vocals",
         {weighted({"instrumental"}, {{"vocals", 1.0F}})},
         {{{1, 1}}},
         {0, 0, 0, 0},
         {z, z, z, z}},
        {"two spectrogram members and a waveform member",
         {weighted({"vocals"}, {{"vocals", 1.0F}}), weighted({"vocals"}, {{"vocals", 1.0F}}),
          weighted({"vocals"}, {{"vocals", 2.0F}})},
         {{{1, 2}}, {{3, 4}}, {{5, 6}}},
         {0, 0, 0, 4},
         {z, z, z, {14, 18}}},
        {"a waveform member's other adds to the base's other; the base's vocals unused",
         {weighted({"vocals", "other"}, {{"vocals", 2.0F}, {"other", 0.5F}}),
          cascade_base_model(nullptr, kFour)},
         {{{1, 1}, {4, 4}}, {{1, 1}, {2, 2}, {3, 3}, {100, 100}}},
         {1, 1, 1.5F, 2},
         {{1, 1}, {2, 2}, {5, 5}, {2, 2}}},
        {"weights that are not finite are skipped",
         {weighted({"vocals", "drums", "bass"}, {{"vocals", inf}, {"drums", nan}, {"bass", -inf}}),
          weighted({"vocals"}, {{"vocals", 1.0F}})},
         {{{1, 1}, {1, 1}, {1, 1}}, {{3, 3}}},
         {0, 0, 0, 1},
         {z, z, z, {3, 3}}},
    };
    for (const Case& c : cases) {
        Merged m;
        for (std::size_t i = 0; i < c.models.size(); ++i) m.add(c.models[i], c.outputs[i]);
        // Exact equality works because these values have exact binary forms. A NaN that slipped in
        // would fail too, as it is not equal to itself.
        EXPECT_EQ(m.sums, c.want_sums) << c.what;
        EXPECT_EQ(m.acc, c.want_acc) << c.what;
    }
}

// Were the infinite weight added, sum and values would both be infinite and their quotient NaN.
// Only the second model counts.
TEST(StemMerge, A1e39WeightFromASideFileLeavesTheStemFinite) {
    // 1e39 is beyond the 32-bit range: the reader keeps it as +inf.
    const auto w = static_cast<float>(1e39);
    Merged m;
    m.add(weighted({"vocals"}, {{"vocals", w}}), {{0.25F, -0.5F}});
    m.add(weighted({"vocals"}, {{"vocals", 1.0F}}), {{0.5F, 0.5F}});
    EXPECT_EQ(m.sums[3], 1.0F);
    EXPECT_EQ(m.acc[3], (std::vector<float>{0.5F, 0.5F}));
}

}  // namespace
}  // namespace kv::stems
