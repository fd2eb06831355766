// The contents of a .zpc block: its checksum and, for zstd blocks, the
// transform of its columns before compression. Internal to the .zpc reader
// and writer.
//
// A zstd block compresses 12 bytes a sample, three columns one after another,
// each byte-transposed (the first bytes of every value, then the second
// bytes, ...): step ids as they are; gaps, the start of each sample less the
// end of the one before (the end before the first sample counts as 0);
// durations, end less start; all modulo 2^32. Gaps and durations are small where starts and ends
// are not, and the transpose puts their zero high bytes together.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "io/zpc_format.h"

namespace zerin_io::zpc {

// Returns the XXH3-64 hash (seed 0) of the bytes.
std::uint64_t checksum(std::span<const unsigned char> bytes);

// Returns the checksum of bytes that `next` gives a piece at a time, an empty
// piece after the last: the checksum of all of them one after another.
std::uint64_t checksum(const std::function<std::span<const unsigned char>()>& next);

// Returns the checksum of a raw block: the hash of its step ids, start cycles
// and end cycles as stored, one column after another.
std::uint64_t raw_checksum(const Columns& columns);

// Writes the transformed columns (12 bytes a sample) to `out`, whose size is
// 12 times the number of samples.
void encode_columns(const Columns& columns, std::span<unsigned char> out);

// Reverses encode_columns: fills `out` (sample count = out.steps.size()) from
// `in`, whose size is 12 times that count.
void decode_columns(std::span<const unsigned char> in, const ColumnsOut& out);

}  // namespace zerin_io::zpc
