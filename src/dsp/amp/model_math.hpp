// The arithmetic the amplifier networks spend their time in, four lanes at
// a time: gate products over weights laid out in blocks of rows, and the
// exponential, logistic and hyperbolic tangent of whole runs of values.
//
// The products keep each output's order of additions (its start value,
// then input 0, 1, ...), so a blocked product equals the row-by-row one
// exactly. The functions are polynomial forms accurate to a few units in
// the last place of a float (they replace the library's scalar calls,
// which cost more than all the products of a recurrent step together).
// Audio thread; allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kv::dsp::detail {

// Rows of a product are handled kRowBlock at a time.
inline constexpr std::size_t kRowBlock = 8;

// Rows rounded up to whole blocks.
[[nodiscard]] constexpr std::size_t padded_rows(std::size_t rows) noexcept {
    return (rows + kRowBlock - 1) / kRowBlock * kRowBlock;
}

// `rows` × `cols` row-major weights laid out block by block: for block b,
// column j, lane l the value of row b·kRowBlock + l; rows past the end are
// zero. Set-up threads; allocates.
[[nodiscard]] std::vector<float> block_rows(std::span<const float> row_major, std::size_t rows, std::size_t cols);

// out[r] = start[r] + Σ_{j = first}^{last − 1} w[r][j]·x[j − first], for the
// padded_rows(rows) rows of `blocked` (a block_rows layout of `cols`
// columns), additions in the order of j. out and start hold padded_rows.
void blocked_product(const float* blocked, std::size_t rows, std::size_t cols, std::size_t first, std::size_t last,
                     const float* x, const float* start, float* out) noexcept;

// In place over n values.
void sigmoid_run(float* v, std::size_t n) noexcept;
void tanh_run(float* v, std::size_t n) noexcept;

// The same over n values in a buffer with room up to n rounded up to a
// multiple of four; the values past n keep theirs.
void sigmoid_run_padded(float* v, std::size_t n) noexcept;
void tanh_run_padded(float* v, std::size_t n) noexcept;

// An LSTM step's 4H gate values in place (rows of H: input, forget, cell
// candidate, output): the logistic of all but the candidate rows, the tanh
// of those, each value exactly as the runs above give it.
void lstm_gate_run(float* g, std::size_t h) noexcept;

// An LSTM step's cell and hidden state from its 4H squashed gate values:
// cell[k] = f·cell[k] + i·c̃, hidden[k] = o·tanh(cell[k]), four k at a time
// with the very operations of the scalar forms. g holds 4H + 4 values;
// cell and hidden have room to H rounded up to a multiple of four, and their
// values past H keep theirs.
void lstm_cell_run(const float* g, float* cell, float* hidden, std::size_t h) noexcept;

// The same functions for one value (identical results to the runs).
[[nodiscard]] float fast_sigmoid(float v) noexcept;
[[nodiscard]] float fast_tanh(float v) noexcept;

}  // namespace kv::dsp::detail
