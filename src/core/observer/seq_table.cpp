/*
 * Implements the writer's side of the sequence lock, with the wait hint that readers spin on: cell
 * stores belong between begin_write and end_write, which take the word from, say, 4 to 5 to 6.
 */
#include "core/observer/seq_table.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kv::core {

SeqTable::SeqTable(std::size_t cell_count)
    : cells_(new std::atomic<float>[cell_count]), size_(cell_count) {
  for (std::size_t i = 0; i < cell_count; ++i) cells_[i].store(0.0F, std::memory_order_relaxed);
}

void SeqTable::begin_write() noexcept {
  const std::uint64_t s = sequence_.load(std::memory_order_relaxed);
  sequence_.store(s + 1, std::memory_order_relaxed);
  // Keeps the cell stores below from becoming visible before the odd word.
  std::atomic_thread_fence(std::memory_order_release);
}

void SeqTable::end_write() noexcept {
  // A relaxed load is enough, since the single writer reads back its own store.
  const std::uint64_t s = sequence_.load(std::memory_order_relaxed);
  // Release makes the cell stores visible to a reader that acquires this even word.
  sequence_.store(s + 1, std::memory_order_release);
}

void SeqTable::store_bits(std::size_t index, std::uint32_t bits) noexcept {
  cells_[index].store(std::bit_cast<float>(bits), std::memory_order_relaxed);
}

void seq_table_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace kv::core
