#include "audio/engine/load_accounting.hpp"

#include <gtest/gtest.h>

#include "core/observer/observer_state.hpp"

namespace kv::audio {
namespace {

constexpr float kLoadAccountingRate = 48000.0F;
constexpr std::uint64_t kFrames = 256;
const double kPeriod = static_cast<double>(kFrames) / static_cast<double>(kLoadAccountingRate);

struct Accounting {
  core::ObserverState obs;
  LoadAccounting state;
  void pass_grace() {
    for (std::uint32_t i = 0; i < kDeadlineGraceBlocks; ++i) run(0.5);
  }
  void run(double periods) { account_callback_load_rt(state, obs, periods * kPeriod, kFrames, kLoadAccountingRate); }
  std::uint64_t xruns() const { return obs.xruns.load(); }
};

TEST(LoadAccounting, LongCallbacksAfterTheGracePeriodCountWholePeriodsOfLateness) {
  Accounting a;
  a.pass_grace();
  ASSERT_EQ(a.xruns(), 0U);
  a.run(2.5);
  EXPECT_EQ(a.xruns(), 1U);
  a.run(3.0);
  EXPECT_EQ(a.xruns(), 3U);  // two more
}

// A 10.1 ms callback against a 5.33 ms period is one block heard late,
// though its lateness is less than a whole period; the short blocks after
// it add nothing.
TEST(LoadAccounting, OneLongCallbackCountsAsLate) {
  Accounting a;
  a.pass_grace();
  account_callback_load_rt(a.state, a.obs, 0.0101, kFrames, kLoadAccountingRate);
  EXPECT_EQ(a.xruns(), 1U);
  for (int i = 0; i < 8; ++i) a.run(0.1);
  EXPECT_EQ(a.xruns(), 1U);
  EXPECT_EQ(a.state.deadline_debt_secs, 0.0);
}

TEST(LoadAccounting, DebtCarriesOverAndIsPaidBack) {
  struct Case {
    std::vector<double> periods;
    std::uint64_t xruns;
    double debt_periods;
  };
  // A callback past its own period counts at least once; whole periods of
  // lateness count each, and the debt they leave is paid back below it.
  const std::vector<Case> cases{
      {{1.5}, 1, 0.5},        {{1.5, 0.7}, 1, 0.2}, {{2.0}, 1, 0.0},
      {{3.0}, 2, 0.0},        {{1.99}, 1, 0.99},    {{1.99, 1.01}, 2, 0.0},
      {{0.2, 0.3, 0.9}, 0, 0.0}, {{1.0}, 0, 0.0},   {{1.5, 1.5}, 2, 0.0},
      {{1.9, 1.9, 1.9}, 3, 0.7}, {{1.5, 1.0, 1.0}, 1, 0.5},
  };
  for (const Case& c : cases) {
    Accounting a;
    a.pass_grace();
    for (double p : c.periods) a.run(p);
    EXPECT_EQ(a.xruns(), c.xruns) << c.periods.size() << " callbacks, first " << c.periods[0];
    EXPECT_NEAR(a.state.deadline_debt_secs / kPeriod, c.debt_periods, 1e-6);
  }
}

TEST(LoadAccounting, GraceBlocksNeverCountAndLeaveNoDebt) {
  Accounting a;
  for (std::uint32_t i = 0; i < kDeadlineGraceBlocks; ++i) a.run(10.0);
  EXPECT_EQ(a.xruns(), 0U);
  EXPECT_EQ(a.state.deadline_grace_blocks, 0U);
  EXPECT_EQ(a.state.deadline_debt_secs, 0.0);
  a.run(1.0);
  EXPECT_EQ(a.xruns(), 0U);
}

TEST(LoadAccounting, ZeroFramesChangeNothing) {
  Accounting a;
  account_callback_load_rt(a.state, a.obs, 1.0, 0, kLoadAccountingRate);
  EXPECT_EQ(a.state.deadline_grace_blocks, kDeadlineGraceBlocks);
  EXPECT_EQ(a.obs.callback_load.load(), 0U);
}

TEST(LoadAccounting, LoadIsSetThenAveragedBySixteenths) {
  Accounting a;
  a.run(0.5);
  EXPECT_EQ(a.obs.callback_load.load(), 500000U);  // first sample taken as is
  a.run(0.0);
  EXPECT_EQ(a.obs.callback_load.load(), 500000U - 500000U / 16U);
  a.obs.callback_load.store(0);
  a.run(0.25);
  EXPECT_EQ(a.obs.callback_load.load(), 250000U);  // a stored 0 is replaced outright
  a.obs.callback_load.store(0);
  a.run(5000.0);  // above 4294.967295 periods
  EXPECT_EQ(a.obs.callback_load.load(), 4294967295U);
}

}  // namespace
}  // namespace kv::audio
