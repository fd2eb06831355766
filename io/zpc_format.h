// The fixed layout of the columnar profile file (.zpc, docs/zpc-format.md),
// shared by its reader, its writer and the tests that damage files on
// purpose. Every number is little-endian; every section starts at a multiple
// of 8 bytes.
//
//   header       32 bytes at offset 0: magic, version, encoding, flags, clock
//                and the header's own checksum
//   tile data    per tile its blocks of at most kMaxBlockSamples samples
//   step table   one zstd frame of a JSON profile with no tiles
//   index        every tile and every block, where they lie and what they hold
//   trailer      32 bytes at the very end: where the index lies, its checksum
//                and the end mark
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "core/compact_profile.h"

namespace zerin_io::zpc {

using zerin_profile::StepId;

// The three columns of a run of samples, equally long, read only.
struct Columns {
  std::span<const StepId> steps;
  std::span<const std::uint32_t> start_cycles;
  std::span<const std::uint32_t> end_cycles;
};

// The three columns of a run of samples, equally long, to fill.
struct ColumnsOut {
  std::span<StepId> steps;
  std::span<std::uint32_t> start_cycles;
  std::span<std::uint32_t> end_cycles;
};

// The first eight bytes of every .zpc file. 0x89 cannot begin a JSON text
// (not ASCII, not a byte-order mark) nor a zstd frame; the line endings and
// the end-of-file character show a file that a text transfer has mangled.
inline constexpr std::array<unsigned char, 8> kMagic{0x89, 'Z', 'P', 'C', '\r', '\n', 0x1A, '\n'};
// The last eight bytes of every complete .zpc file.
inline constexpr std::array<unsigned char, 8> kEndMark{0x89, 'Z', 'P', 'C', 'E', 'N', 'D', '\n'};

inline constexpr std::uint16_t kMajorVersion = 1;
inline constexpr std::uint16_t kMinorVersion = 0;

// How the blocks of a file store their samples.
enum class Encoding : std::uint16_t {
  Raw = 0,   // the columns as they are, each tile's three contiguous
  Zstd = 1,  // each block one zstd frame of its transformed columns
};

// Samples per block at most. Fixed by the format, so that a reader can bound
// what one block costs before it reads it.
inline constexpr std::uint32_t kMaxBlockSamples = std::uint32_t{1} << 16U;
// Bytes of one sample in the columns: step id, start cycle, end cycle.
inline constexpr std::uint64_t kSampleBytes = 12;
inline constexpr std::uint64_t kAlignment = 8;

// Header, at offset 0.
inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kHeaderMajor = 8;      // u16
inline constexpr std::size_t kHeaderMinor = 10;     // u16
inline constexpr std::size_t kHeaderEncoding = 12;  // u16
inline constexpr std::size_t kHeaderFlags = 14;     // u16, 0 in version 1
inline constexpr std::size_t kHeaderClock = 16;     // u64
inline constexpr std::size_t kHeaderChecksum = 24;  // u64, of bytes [0, 24)

// Trailer, the last kTrailerSize bytes.
inline constexpr std::size_t kTrailerSize = 32;
inline constexpr std::size_t kTrailerIndexOffset = 0;     // u64
inline constexpr std::size_t kTrailerIndexSize = 8;       // u64
inline constexpr std::size_t kTrailerIndexChecksum = 16;  // u64
inline constexpr std::size_t kTrailerEndMark = 24;        // 8 bytes

// Index: its head, then kTileRecordSize bytes per tile, then kBlockRecordSize
// bytes per block (tile by tile, each tile's blocks in sample order).
inline constexpr std::size_t kIndexHeadSize = 56;
inline constexpr std::size_t kIndexTileCount = 0;       // u64
inline constexpr std::size_t kIndexBlockCount = 8;      // u64
inline constexpr std::size_t kIndexSampleCount = 16;    // u64
inline constexpr std::size_t kIndexStepsOffset = 24;    // u64
inline constexpr std::size_t kIndexStepsSize = 32;      // u64
inline constexpr std::size_t kIndexStepsChecksum = 40;  // u64
inline constexpr std::size_t kIndexStepCount = 48;      // u64

inline constexpr std::size_t kTileRecordSize = 32;
inline constexpr std::size_t kTilePhysical = 0;     // u32
inline constexpr std::size_t kTileBlockCount = 4;   // u32
inline constexpr std::size_t kTileSampleCount = 8;  // u64
inline constexpr std::size_t kTileDataOffset = 16;  // u64
inline constexpr std::size_t kTileDataSize = 24;    // u64

inline constexpr std::size_t kBlockRecordSize = 40;
inline constexpr std::size_t kBlockOffset = 0;        // u64
inline constexpr std::size_t kBlockSize = 8;          // u64
inline constexpr std::size_t kBlockFirstSample = 16;  // u64
inline constexpr std::size_t kBlockSampleCount = 24;  // u32
inline constexpr std::size_t kBlockFirstStart = 28;   // u32
inline constexpr std::size_t kBlockChecksum = 32;     // u64

// One block of a tile, as its record in the index holds it.
struct Block {
  std::uint64_t offset = 0;        // of its first stored byte in the file
  std::uint64_t size = 0;          // bytes stored
  std::uint64_t first_sample = 0;  // its first sample's index within the tile
  std::uint32_t sample_count = 0;  // 1 to kMaxBlockSamples
  std::uint32_t first_start = 0;   // start cycle of its first sample
  std::uint64_t checksum = 0;      // XXH3-64 of what it stores

  bool operator==(const Block&) const = default;
};

// One tile, as its record in the index holds it, and where its blocks are in
// the index's list of blocks (first_block, which is not stored: it is the sum
// of the block counts of the tiles before it).
struct Tile {
  std::uint32_t physical_tile = 0;
  std::uint32_t block_count = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t offset = 0;  // of its data in the file
  std::uint64_t size = 0;    // bytes of its data
  std::uint64_t first_block = 0;

  bool operator==(const Tile&) const = default;
};

// Returns whether `bytes` begin with the magic of a .zpc file.
inline bool has_magic(std::string_view bytes) {
  return bytes.size() >= kMagic.size() &&
         std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) == 0;
}

// Returns `value` rounded up to a multiple of kAlignment; value must be at
// most 2^64 - kAlignment.
constexpr std::uint64_t aligned(std::uint64_t value) {
  return (value + kAlignment - 1) / kAlignment * kAlignment;
}

// Little-endian unsigned numbers in a byte buffer.
template <typename T>
T load(const unsigned char* bytes) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>(value | static_cast<T>(T{bytes[i]} << (8 * i)));
  }
  return value;
}

template <typename T>
void store(unsigned char* bytes, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

inline void store_tile(unsigned char* record, const Tile& tile) {
  store(record + kTilePhysical, tile.physical_tile);
  store(record + kTileBlockCount, tile.block_count);
  store(record + kTileSampleCount, tile.sample_count);
  store(record + kTileDataOffset, tile.offset);
  store(record + kTileDataSize, tile.size);
}

// Returns the tile of a record; first_block is left 0.
inline Tile load_tile(const unsigned char* record) {
  Tile tile;
  tile.physical_tile = load<std::uint32_t>(record + kTilePhysical);
  tile.block_count = load<std::uint32_t>(record + kTileBlockCount);
  tile.sample_count = load<std::uint64_t>(record + kTileSampleCount);
  tile.offset = load<std::uint64_t>(record + kTileDataOffset);
  tile.size = load<std::uint64_t>(record + kTileDataSize);
  return tile;
}

inline void store_block(unsigned char* record, const Block& block) {
  store(record + kBlockOffset, block.offset);
  store(record + kBlockSize, block.size);
  store(record + kBlockFirstSample, block.first_sample);
  store(record + kBlockSampleCount, block.sample_count);
  store(record + kBlockFirstStart, block.first_start);
  store(record + kBlockChecksum, block.checksum);
}

inline Block load_block(const unsigned char* record) {
  Block block;
  block.offset = load<std::uint64_t>(record + kBlockOffset);
  block.size = load<std::uint64_t>(record + kBlockSize);
  block.first_sample = load<std::uint64_t>(record + kBlockFirstSample);
  block.sample_count = load<std::uint32_t>(record + kBlockSampleCount);
  block.first_start = load<std::uint32_t>(record + kBlockFirstStart);
  block.checksum = load<std::uint64_t>(record + kBlockChecksum);
  return block;
}

}  // namespace zerin_io::zpc
