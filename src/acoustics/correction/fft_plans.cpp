/*
 * Finds a plan by length in a short thread_local list, or builds one. A hit does not reorder the
 * list, so the plan dropped is the one built earliest.
 */
#include "acoustics/correction/fft_plans.hpp"

#include <algorithm>
#include <deque>

namespace kv::acoustics {

std::shared_ptr<const dsp::FftPlan64> shared_fft_plan(std::size_t n) {
    constexpr std::size_t kKeptPlans = 4;
    constexpr std::size_t kLongestKept = 65536;
    if (n > kLongestKept) return std::make_shared<const dsp::FftPlan64>(dsp::new_fft_plan_f64(n));
    thread_local std::deque<std::shared_ptr<const dsp::FftPlan64>> plans;
    const auto found = std::find_if(plans.begin(), plans.end(), [n](const auto& p) { return p->n == n; });
    if (found != plans.end()) return *found;
    // Callers still holding the dropped plan keep it alive through their shared_ptr.
    if (plans.size() == kKeptPlans) plans.pop_back();
    plans.push_front(std::make_shared<const dsp::FftPlan64>(dsp::new_fft_plan_f64(n)));
    return plans.front();
}

}  // namespace kv::acoustics
