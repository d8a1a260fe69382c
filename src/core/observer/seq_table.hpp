// A fixed-capacity table of f32 values published under a sequence lock: one
// writer (the audio callback) rewrites rows in place, any number of readers
// copy them out and retry when a write overlapped their copy.
//
// Every cell is an atomic word accessed with relaxed ordering and the
// sequence word is fenced on both sides, so a reader that overlaps a write
// sees a changed sequence word and retries; nothing here is a data race in
// the C++ memory model.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kv::core {

class SeqTable {
 public:
  SeqTable() = default;
  // Allocates `cell_count` zeroed cells. Set-up only.
  explicit SeqTable(std::size_t cell_count);

  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  // Writer side (one thread only; never blocks, never allocates).
  // begin_write makes the sequence word odd; end_write makes it even again.
  void begin_write() noexcept;
  void end_write() noexcept;
  void store(std::size_t index, float value) noexcept {
    cells_[index].store(value, std::memory_order_relaxed);
  }
  void store_bits(std::size_t index, std::uint32_t bits) noexcept;
  [[nodiscard]] float load_relaxed(std::size_t index) const noexcept {
    return cells_[index].load(std::memory_order_relaxed);
  }

  // Reader side, any thread. Copies min(out.size(), size()) cells from the
  // start of the table into `out`; `extra` runs inside the same protected
  // section (used to copy the row count). Gives up after `max_attempts`
  // overlapped attempts (0 = retry until it succeeds). Returns whether a
  // consistent copy was made. Never blocks the writer.
  template <class Extra>
  bool read_with(std::span<float> out, Extra&& extra, unsigned max_attempts = 0) const noexcept;
  bool read(std::span<float> out, unsigned max_attempts = 0) const noexcept {
    return read_with(out, [] {}, max_attempts);
  }

  [[nodiscard]] std::uint64_t sequence() const noexcept {
    return sequence_.load(std::memory_order_acquire);
  }

 private:
  std::unique_ptr<std::atomic<float>[]> cells_;
  std::size_t size_ = 0;
  std::atomic<std::uint64_t> sequence_{0};
};

void seq_table_pause() noexcept;

template <class Extra>
bool SeqTable::read_with(std::span<float> out, Extra&& extra, unsigned max_attempts) const noexcept {
  const std::size_t n = out.size() < size_ ? out.size() : size_;
  for (unsigned attempt = 0; max_attempts == 0 || attempt < max_attempts; ++attempt) {
    std::uint64_t s1 = sequence_.load(std::memory_order_acquire);
    while ((s1 & 1U) != 0) {
      seq_table_pause();
      s1 = sequence_.load(std::memory_order_acquire);
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = cells_[i].load(std::memory_order_relaxed);
    extra();
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == s1) return true;
  }
  return false;
}

}  // namespace kv::core
