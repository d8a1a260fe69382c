#include "plugins/mts_master.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::plugins {
namespace {

// A library double: records each call; has_ipc answers what the test says.
struct Calls {
    std::vector<std::string> log;
    bool ipc = true;
    std::array<double, 128> last{};
};
// The API's lambdas capture nothing, so this pointer is their only way to the running test's
// record.
Calls* g_calls = nullptr;

MtsMasterApi recording_api() {
    MtsMasterApi api;
    api.register_master = [] { g_calls->log.emplace_back("register"); };
    api.deregister_master = [] { g_calls->log.emplace_back("deregister"); };
    api.has_ipc = [] { return g_calls->ipc; };
    api.get_num_clients = [] { return 3; };
    api.set_note_tunings = [](const double* hz) {
        g_calls->log.emplace_back("tunings");
        // The table is copied because the tests read it after the call has returned.
        std::copy(hz, hz + 128, g_calls->last.begin());
    };
    api.set_scale_name = [](const char* name) { g_calls->log.push_back(std::string("scale ") + name); };
    return api;
}

class Mts : public ::testing::Test {
protected:
    void SetUp() override { g_calls = &calls_; }
    void TearDown() override { g_calls = nullptr; }
    Calls calls_;
    int loads_ = 0;
    MtsMaster::Loader with_library = [this] {
        ++loads_;
        return std::optional<MtsMasterApi>(recording_api());
    };
    MtsMaster::Loader without_library = [this] {
        ++loads_;
        return std::optional<MtsMasterApi>();
    };
};

TEST(MtsFrequencies, EqualTemperamentAtA440AndCentOffsets) {
    std::array<double, 128> cents{};
    const auto hz = mts_frequencies(cents);
    EXPECT_DOUBLE_EQ(hz[69], 440.0);
    EXPECT_NEAR(hz[60], 261.6255653005986, 1e-9);
    EXPECT_NEAR(hz[0], 8.175798915643707, 1e-12);
    cents[69] = 100.0;
    // 100 cents is one semitone: 440 * 2^(100/1200) = 466.16 Hz.
    EXPECT_NEAR(mts_frequencies(cents)[69], 466.1637615180899, 1e-9);
}

TEST_F(Mts, WithoutTheLibraryNothingRegistersAndTheLoadIsTriedOnce) {
    MtsMaster master(without_library);
    master.register_master();
    EXPECT_EQ(master.status(), (MtsStatus{false, false, 0}));
    master.set_tunings({}, "scale");
    master.deregister_master();
    master.register_master();
    EXPECT_EQ(master.status(), (MtsStatus{false, false, 0}));
    // A failed load is remembered: two registrations, two status queries, a publish and a
    // deregistration cost one load between them.
    EXPECT_EQ(loads_, 1);
}

TEST_F(Mts, QueryLoadsTheLibraryOnFirstUse) {
    MtsMaster master(with_library);
    // The double reports 3 clients, yet the status shows 0 while the master is not registered.
    EXPECT_EQ(master.status(), (MtsStatus{true, false, 0}));
    EXPECT_EQ(loads_, 1);
    EXPECT_TRUE(calls_.log.empty());
}

TEST_F(Mts, RegistrationFollowsTheIpcAnswer) {
    calls_.ipc = false;
    MtsMaster master(with_library);
    master.register_master();
    EXPECT_EQ(master.status(), (MtsStatus{false, false, 0}));
    master.deregister_master();  // not registered: no call
    master.register_master();    // tried again
    // A registration that finds no IPC does not count as registered, so deregistering logs nothing
    // and the next attempt calls the library again.
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"register", "register"}));

    calls_.ipc = true;
    calls_.log.clear();
    master.register_master();
    master.register_master();  // already registered: nothing
    EXPECT_EQ(master.status(), (MtsStatus{true, true, 3}));
    master.deregister_master();
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"register", "deregister"}));
    EXPECT_EQ(master.status(), (MtsStatus{true, false, 0}));
}

TEST_F(Mts, PublishingRegistersEvenWithoutIpcAndSendsTheTableAndName) {
    calls_.ipc = false;
    MtsMaster master(with_library);
    std::array<double, 128> cents{};
    cents[69] = 100.0;
    master.set_tunings(cents, "Just 7");
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"register", "tunings", "scale Just 7"}));
    EXPECT_NEAR(calls_.last[69], 466.1637615180899, 1e-9);
    EXPECT_NEAR(calls_.last[60], 261.6255653005986, 1e-9);
    EXPECT_TRUE(master.status().registered);

    calls_.log.clear();
    // The length 8 is needed: without it the string would end at the NUL and hold just "bad".
    master.set_tunings({}, std::string("bad\0name", 8));  // a NUL: the name is not sent
    master.set_tunings({}, std::nullopt);
    // Neither publish registers again, since the first one above already did.
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"tunings", "tunings"}));
}

}  // namespace
}  // namespace kv::plugins
