// Reading columnar profile files (.zpc, docs/zpc-format.md).
//
// Opening a file reads its header, trailer, index, summary and step table
// (or all but the step table), never a sample, so it costs time and memory in
// the number of tiles and blocks. The
// index is checked before anything is believed: its checksum, every offset and
// size inside the file (with checked arithmetic), the blocks of each tile
// contiguous in its sample range and adding up to its sample count, at most
// 65,536 samples a block. A hostile index can therefore never make the reader
// allocate or read beyond what the file holds. Reading a block checks its
// checksum, the size its zstd frame declares (before anything is decoded), that
// it decodes to exactly that size, that its first start is the one the index
// states, and that every step id lies within the step table.
//
// Every fault gives one message that starts with the file's name, names the
// section (header, trailer, index, step table) or the tile and block, and
// gives the byte offset in the file:
//
//   run.zpc: tile 3 (physical 17), block 1 (samples 65536 to 131071, byte offset
//   4718592): the checksum does not match; the block is damaged
//
// A reader is immutable once open: any number of threads may read blocks of
// one reader at once, each with its own scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "core/result.h"
#include "io/profile_file.h"
#include "io/zpc_format.h"
#include "io/zpc_summary.h"
#include "profile/time_base.h"

namespace zerin_io {

using zerin_profile::ProfileStep;
using zerin_profile::Threads;
using ZpcEncoding = zpc::Encoding;
using ZpcBlock = zpc::Block;
using ZpcTile = zpc::Tile;

// What the header, index and summary of a file say.
struct ZpcIndex {
  std::uint16_t major_version = 0;
  std::uint16_t minor_version = 0;
  ZpcEncoding encoding = ZpcEncoding::Raw;
  std::uint16_t flags = 0;
  std::uint64_t clock_hz = 0;
  std::uint64_t file_size = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t step_count = 0;
  // In the file's order; a tile's blocks are blocks[first_block, first_block
  // + block_count), in sample order.
  std::vector<ZpcTile> tiles;
  std::vector<ZpcBlock> blocks;
  // Per tile in the same order; absent in a file without a summary (one of
  // version 1.0).
  std::optional<std::vector<ZpcTileSummary>> summaries;

  bool operator==(const ZpcIndex&) const = default;
};

// Returns the first-sample start of a tile: that of its first block; nothing
// for a tile without samples.
std::optional<std::uint32_t> first_start(const ZpcIndex& index, std::size_t tile);

// The time axis of a file's profile and what it does to the samples.
struct ZpcAxisFigures {
  zerin_profile::TimeAxis axis;
  zerin_profile::CropEffect effect;
  std::uint64_t span_cycles = 0;        // the latest end of a sample on the axis
  std::uint64_t entry_span_cycles = 0;  // initial_sample_entry_span from the origin

  bool operator==(const ZpcAxisFigures&) const = default;
};

// Returns the axis of the profile (time_axis), the crop's effect on its
// samples (crop_effect), the latest end of a sample on it and the first
// samples' spread (initial_sample_entry_span), exactly as
// they are over the samples, from the index and the summary alone; nothing
// when the file has no summary or the summary cannot tell (zpc_summary.h).
std::optional<ZpcAxisFigures> summary_figures(const ZpcIndex& index, bool shared_clock);

// What opening a file reads.
enum class ZpcOpen {
  Everything,  // the header, index, summary and step table
  IndexOnly,   // not the step table: steps() is empty, and load() fails
};

// Buffers and decoder state for reading blocks on one thread, reused from
// block to block.
class ZpcScratch {
 public:
  ZpcScratch();
  ~ZpcScratch();
  ZpcScratch(ZpcScratch&&) noexcept;
  ZpcScratch& operator=(ZpcScratch&&) noexcept;
  ZpcScratch(const ZpcScratch&) = delete;
  ZpcScratch& operator=(const ZpcScratch&) = delete;

 private:
  friend class ZpcReader;
  struct State;
  std::unique_ptr<State> state_;
};

class ZpcReader {
 public:
  // Opens the file at `path`. A file (or a block) that changes while it is
  // read is a damaged file. `limits` bound the step table's JSON text as a
  // JSON profile's, and a load's 12 bytes a sample as its text.
  static Result<ZpcReader> open(const std::filesystem::path& path, const LoadLimits& limits = {},
                                ZpcOpen what = ZpcOpen::Everything);

  // Opens the file held in `contents`, which must outlive the reader, with
  // `name` standing for it in messages.
  static Result<ZpcReader> open_memory(std::string_view contents, std::string_view name,
                                       const LoadLimits& limits = {},
                                       ZpcOpen what = ZpcOpen::Everything);

  ~ZpcReader();
  ZpcReader(ZpcReader&&) noexcept;
  ZpcReader& operator=(ZpcReader&&) noexcept;
  ZpcReader(const ZpcReader&) = delete;
  ZpcReader& operator=(const ZpcReader&) = delete;

  const std::string& name() const;
  const ZpcIndex& index() const;
  std::span<const ProfileStep> steps() const;

  // Reads block `block` (counted within the tile) of tile `tile` into `out`,
  // whose three columns hold exactly the block's sample count. Returns why it
  // cannot, naming the tile, the block and its byte offset; `out` is then
  // left in any state. Tile and block must exist.
  std::optional<Error> read_block(std::size_t tile, std::size_t block, const zpc::ColumnsOut& out,
                                  ZpcScratch& scratch) const;

  // Reads every block into a compact profile, on up to `threads` threads.
  // The columns of a raw file opened by its path are views of the file,
  // mapped read-only, which the profile and its copies keep mapped: each
  // block is checked where it lies, never copied. Changing that file in place
  // while the profile is in use changes its samples unchecked, and cutting
  // it short kills the process (SIGBUS) when an analysis reads past its new
  // end (docs/zpc-format.md, Reading and its checks); a copy of the file, or
  // one read from memory, is safe. Any other file's blocks are decoded or
  // read into one buffer the profile owns. Refuses, before reading any
  // block, a profile of more than limits.max_input_size bytes of columns,
  // mapped or not. The same file gives the same
  // profile, or the same message for its first faulty block in the index's
  // order, with any number of threads. `progress` counts the bytes of
  // columns read (12 a sample); it is called from the load's threads, never
  // two at once. Loading a reader that is going away moves its step table
  // into the profile instead of copying it.
  Result<CompactProfile> load(Threads threads = {}, const Progress& progress = {}) const&;
  Result<CompactProfile> load(Threads threads = {}, const Progress& progress = {}) &&;

  // Reads the blocks of the tiles that `wanted` marks (a flag per tile, in
  // the index's order) into a partial profile (compact_profile.h): every
  // other tile keeps its physical number, sample count and first start, with
  // no samples. Refuses what load() refuses of the whole profile (its size),
  // and a fault gives the message of the first faulty block of the wanted
  // tiles in the index's order. As with load(), a reader that is going away
  // gives its step table to the profile.
  Result<CompactProfile> load_tiles(std::span<const std::uint8_t> wanted, Threads threads = {},
                                    const Progress& progress = {}) const&;
  Result<CompactProfile> load_tiles(std::span<const std::uint8_t> wanted, Threads threads = {},
                                    const Progress& progress = {}) &&;

  // Returns the file's profile streamed (compact_profile.h): no sample is
  // read now; each pass of an analysis reads the blocks of a chunk's tiles
  // on the thread that scans it, and frees them after the scan. A block is
  // checked each time it is read, and its fault gives the message load()
  // gives for it, thrown by the pass as TileSourceFailure. The limit on a
  // profile's size applies to the samples a chunk reads, not the file's;
  // the reader is kept by the profile and its copies.
  Result<CompactProfile> stream() &&;

 private:
  struct State;
  explicit ZpcReader(std::unique_ptr<State> state);

  // Makes a reader: `setup` says where its bytes come from, then the header,
  // index and step table are read and checked.
  template <typename Setup>
  static Result<ZpcReader> opened(std::string_view name, const LoadLimits& limits, ZpcOpen what,
                                  const Setup& setup);

  // Loads the tiles `wanted` marks (every tile when it is empty), its steps
  // moved from `steps_to_take` when that is not null, else copied.
  Result<CompactProfile> load_columns(Threads threads, const Progress& progress,
                                      std::vector<ProfileStep>* steps_to_take,
                                      std::span<const std::uint8_t> wanted = {}) const;

  std::unique_ptr<State> state_;
};

// Returns the profile in the .zpc file at `path`, read on up to
// limits.threads threads.
Result<CompactProfile> load_zpc(const std::filesystem::path& path, const LoadLimits& limits = {},
                                const Progress& progress = {});

// Returns the profile in the .zpc file held in `contents`.
Result<CompactProfile> parse_zpc(std::string_view contents, std::string_view name,
                                 const LoadLimits& limits = {}, const Progress& progress = {});

}  // namespace zerin_io
