#include "acoustics/correction/fft_plans.hpp"

#include <algorithm>
#include <deque>

namespace kv::acoustics {

const dsp::FftPlan64& shared_fft_plan(std::size_t n) {
    constexpr std::size_t kKeptPlans = 4;
    thread_local std::deque<dsp::FftPlan64> plans;
    const auto found = std::find_if(plans.begin(), plans.end(), [n](const dsp::FftPlan64& p) { return p.n == n; });
    if (found != plans.end()) return *found;
    if (plans.size() == kKeptPlans) plans.pop_back();
    plans.push_front(dsp::new_fft_plan_f64(n));
    return plans.front();
}

}  // namespace kv::acoustics
