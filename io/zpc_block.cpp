// The contents of a .zpc block; see zpc_block.h.
#include "io/zpc_block.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#define XXH_STATIC_LINKING_ONLY  // for the hash state on the stack
#include <xxhash.h>

namespace zerin_io::zpc {
namespace {

// Raw blocks are hashed and read in place: their bytes are the columns' own.
static_assert(std::endian::native == std::endian::little,
              "raw .zpc columns are little-endian, as this host's integers are");

constexpr std::size_t kPlanes = 4;

// Writes the values byte-transposed: plane p holds byte p of every value.
void transpose(std::span<const std::uint32_t> values, unsigned char* out) {
  const std::size_t count = values.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t value = values[i];
    out[i] = static_cast<unsigned char>(value);
    out[count + i] = static_cast<unsigned char>(value >> 8U);
    out[(2 * count) + i] = static_cast<unsigned char>(value >> 16U);
    out[(3 * count) + i] = static_cast<unsigned char>(value >> 24U);
  }
}

// Reads values written by transpose.
void untranspose(const unsigned char* in, std::span<std::uint32_t> values) {
  const std::size_t count = values.size();
  const unsigned char* plane0 = in;
  const unsigned char* plane1 = in + count;
  const unsigned char* plane2 = in + (2 * count);
  const unsigned char* plane3 = in + (3 * count);
  for (std::size_t i = 0; i < count; ++i) {
    values[i] = std::uint32_t{plane0[i]} | (std::uint32_t{plane1[i]} << 8U) |
                (std::uint32_t{plane2[i]} << 16U) | (std::uint32_t{plane3[i]} << 24U);
  }
}

void hash_column(XXH3_state_t& state, std::span<const std::uint32_t> values) {
  XXH3_64bits_update(&state, values.data(), values.size_bytes());
}

}  // namespace

std::uint64_t checksum(std::span<const unsigned char> bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

std::uint64_t checksum(const std::function<std::span<const unsigned char>()>& next) {
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  for (std::span<const unsigned char> piece = next(); !piece.empty(); piece = next()) {
    XXH3_64bits_update(&state, piece.data(), piece.size());
  }
  return XXH3_64bits_digest(&state);
}

std::uint64_t raw_checksum(const Columns& columns) {
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  hash_column(state, columns.steps);
  hash_column(state, columns.start_cycles);
  hash_column(state, columns.end_cycles);
  return XXH3_64bits_digest(&state);
}

void encode_columns(const Columns& columns, std::span<unsigned char> out) {
  const std::size_t count = columns.steps.size();
  const std::size_t column_bytes = kPlanes * count;
  transpose(columns.steps, out.data());
  // Gaps and durations go one value at a time into their planes. The end
  // before the first sample counts as 0, so its gap is its start.
  unsigned char* gaps = out.data() + column_bytes;
  unsigned char* durations = out.data() + (2 * column_bytes);
  std::uint32_t previous_end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t start = columns.start_cycles[i];
    const std::uint32_t end = columns.end_cycles[i];
    const std::uint32_t gap = start - previous_end;
    const std::uint32_t duration = end - start;
    for (std::size_t p = 0; p < kPlanes; ++p) {
      gaps[(p * count) + i] = static_cast<unsigned char>(gap >> (8 * p));
      durations[(p * count) + i] = static_cast<unsigned char>(duration >> (8 * p));
    }
    previous_end = end;
  }
}

void decode_columns(std::span<const unsigned char> in, const ColumnsOut& out) {
  const std::size_t count = out.steps.size();
  const std::size_t column_bytes = kPlanes * count;
  untranspose(in.data(), out.steps);
  // The gaps land in the starts and the durations in the ends, then one pass
  // adds them up: start = previous end + gap, end = start + duration.
  untranspose(in.data() + column_bytes, out.start_cycles);
  untranspose(in.data() + (2 * column_bytes), out.end_cycles);
  std::uint32_t previous_end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t start = previous_end + out.start_cycles[i];
    const std::uint32_t end = start + out.end_cycles[i];
    out.start_cycles[i] = start;
    out.end_cycles[i] = end;
    previous_end = end;
  }
}

}  // namespace zerin_io::zpc
