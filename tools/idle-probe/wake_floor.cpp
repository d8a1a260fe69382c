// kv-wake-floor: what the wakes alone cost on this machine. One thread per
// period given sleeps on absolute CLOCK_MONOTONIC deadlines and does nothing
// else; after the window each thread's exact run time (schedstat) and wakes
// are printed, in the idle probe's format. The idle probe runs it beside an
// idle engine with the engine's required cadences, so the engine's idle
// figure can be read against the cost of waking that often at all.
//   kv-wake-floor <window seconds> <period us>...
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace {

struct Sleeper {
  long period_ns = 0;
  long wakes = 0;
  unsigned long long run_ns = 0;
};

unsigned long long thread_run_ns() {
  std::ifstream in("/proc/thread-self/schedstat");
  unsigned long long ns = 0;
  in >> ns;
  return ns;
}

void advance(timespec& t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1'000'000'000L) {
    t.tv_nsec -= 1'000'000'000L;
    ++t.tv_sec;
  }
}

void sleep_on_grid(Sleeper& s, double window_s) {
  const unsigned long long start_ns = thread_run_ns();
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  const auto count = static_cast<long>(window_s * 1e9 / static_cast<double>(s.period_ns));
  for (long i = 0; i < count; ++i) {
    advance(t, s.period_ns);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
    ++s.wakes;
  }
  s.run_ns = thread_run_ns() - start_ns;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kv-wake-floor <window seconds> <period us>...\n");
    return 2;
  }
  const double window = std::atof(argv[1]);
  if (!(window > 0.0)) {
    std::fprintf(stderr, "kv-wake-floor: the window must be a positive number of seconds\n");
    return 2;
  }
  std::vector<Sleeper> sleepers;
  for (int i = 2; i < argc; ++i) {
    const long us = std::atol(argv[i]);
    if (us <= 0) {
      std::fprintf(stderr, "kv-wake-floor: period '%s' is not a positive number of microseconds\n", argv[i]);
      return 2;
    }
    sleepers.push_back({us * 1000L, 0, 0});
  }
  std::vector<std::thread> threads;
  for (Sleeper& s : sleepers) threads.emplace_back([&s, window] { sleep_on_grid(s, window); });
  for (std::thread& t : threads) t.join();
  unsigned long long total = 0;
  for (const Sleeper& s : sleepers) total += s.run_ns;
  std::printf("  wakes alone, same cadences: %.2f %% of a core\n", 100.0 * static_cast<double>(total) / 1e9 / window);
  for (const Sleeper& s : sleepers) {
    std::printf("  every %6.2f ms   %5.2f %%  %7.1f wakes/s  %.1f us/wake\n", static_cast<double>(s.period_ns) / 1e6,
                100.0 * static_cast<double>(s.run_ns) / 1e9 / window, static_cast<double>(s.wakes) / window,
                s.wakes ? static_cast<double>(s.run_ns) / static_cast<double>(s.wakes) / 1000.0 : 0.0);
  }
  return 0;
}
