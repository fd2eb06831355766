// Writing .zpc files; see zpc_writer.h and docs/zpc-format.md.
#include "io/zpc_writer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zstd.h>

#include "io/output_file.h"
#include "io/profile_file.h"
#include "io/zpc_block.h"
#include "io/zpc_summary.h"

namespace zerin_io {
namespace {

using zpc::Block;
using zpc::Columns;
using zpc::Encoding;
using zpc::Tile;

// The JSON writer's level: about as fast as the columns arrive, and a zstd
// .zpc of a generated profile is under 4 bytes a sample. Higher levels save a
// few percent at several times the time.
constexpr int kZstdLevel = 3;
// The zero bytes pad() writes between sections come from this array.
constexpr std::array<unsigned char, zpc::kAlignment> kZeros{};

// Returns the columns [first, first + count) of `columns`.
Columns slice(const Columns& columns, std::size_t first, std::size_t count) {
  // Each column is cut with subspan, so first + count must not pass the columns' length; the
  // result views the caller's memory and copies nothing.
  return {columns.steps.subspan(first, count), columns.start_cycles.subspan(first, count),
          columns.end_cycles.subspan(first, count)};
}

// The open blocks of an interleaved writer take at most about this much.
constexpr std::uint64_t kInterleavedBytes = std::uint64_t{64} << 20U;
// zpc_interleaved_block_samples stops halving once the block size is at or below this, even if the
// open blocks still exceed kInterleavedBytes.
constexpr std::uint32_t kLeastInterleavedBlock = 1024;

// The largest step id a tile refers to, and the first sample that has it.
struct StepUse {
  // Only the first sample with the largest id is kept, so the step table check can name where a
  // bad id was first used.
  StepId step = 0;
  // The tile's place in the index's list: the order of writing for a sequential writer, the lane's
  // index for an interleaved one, which close_lanes() keeps as the list order.
  std::size_t tile = 0;
  // Counted from the tile's first sample, not from the piece the sample came in.
  std::uint64_t sample = 0;
};

}  // namespace

struct ZpcWriter::State {
  std::unique_ptr<OutputFile> file;  // null when writing to a caller's stream
  // Where every byte goes, the caller's stream or the OutputFile's; it is set before the header is
  // written.
  std::ostream* out = nullptr;
  std::string name;  // "path: " for messages, or empty
  Encoding encoding = Encoding::Raw;
  std::uint64_t clock_hz = 0;
  // Bytes written by this writer since its header began. Every offset in the index is a value of
  // this, and it advances only on a write the stream accepted.
  std::uint64_t position = 0;
  // Only the first failure; once set, guarded() skips every later call and finish() returns it.
  std::optional<Error> error;
  bool finished = false;

  std::vector<Tile> tiles;
  // Block records of all tiles in index order; a tile names its own by its first block and block
  // count.
  std::vector<Block> blocks;
  std::vector<ZpcTileSummary> summaries;  // one per tile written
  ZpcSummaryBuilder summary;              // of the open tile
  // Checked against the step table by finish().
  std::optional<StepUse> largest_step;

  // An interleaved writer's tiles, each with its open block, until finish()
  // moves them to `tiles`, `blocks` and `summaries`.
  struct Lane {
    Tile tile;
    std::vector<Block> blocks;
    ZpcSummaryBuilder summary;
    std::vector<StepId> steps;
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> ends;
  };
  bool interleaved = false;
  // An interleaved writer's samples per block; a sequential zstd writer always cuts blocks at
  // kMaxBlockSamples.
  std::uint32_t block_samples = zpc::kMaxBlockSamples;
  std::vector<Lane> lanes;

  // The open tile, if any, and its samples not yet written: all of them for a
  // raw file, those of the unfinished block for a zstd one.
  std::optional<Tile> open;
  // The three pending columns always grow and clear together, so they keep one length.
  std::vector<StepId> pending_steps;
  std::vector<std::uint32_t> pending_starts;
  std::vector<std::uint32_t> pending_ends;

  // Reused by every zstd block.
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context{nullptr, &ZSTD_freeCCtx};
  // A block's columns after encode_columns(), sized once for the largest block.
  std::vector<unsigned char> transformed;
  // Sized by ZSTD_compressBound, so the frame of any block fits.
  std::vector<unsigned char> compressed;

  // Keeps the first message only, with the file's name in front, so a later failure cannot hide
  // the cause.
  void fail(std::string message) {
    if (!error) {
      error = Error{name + std::move(message)};
    }
  }

  // Fails for a write the stream refused; an OutputFile names the reason.
  void fail_write() {
    if (file) {
      // The OutputFile's own error takes the place of the generic message.
      if (std::optional<Error> failure = file->error()) {
        if (!error) {
          error = std::move(failure);
        }
        return;
      }
    }
    fail("cannot write");
  }

  void write(const void* bytes, std::size_t size) {
    // After a failure nothing more is written, so position stops where the accepted bytes end.
    if (error || size == 0) {
      return;
    }
    out->write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    if (!*out) {
      fail_write();
      return;
    }
    position += size;
  }

  // Zeros up to the next aligned position; when position is already aligned the size is 0 and
  // write() does nothing.
  void pad() { write(kZeros.data(), static_cast<std::size_t>(zpc::aligned(position) - position)); }

  void open_file(const std::filesystem::path& path) {
    // If the file could not be opened, its error is stored here and every later write returns at
    // once.
    file = std::make_unique<OutputFile>(path);
    out = &file->stream();
    name = path.string() + ": ";
    if (std::optional<Error> failure = file->error()) {
      error = std::move(failure);
    }
  }

  void interleave(ZpcInterleaving layout) {
    interleaved = true;
    // Always zstd, whatever encoding was asked for: the lanes' blocks are compressed frames.
    encoding = Encoding::Zstd;
    // Without an explicit size, it is chosen from the lane count to keep all open blocks near
    // kInterleavedBytes.
    block_samples =
        layout.block_samples.value_or(zpc_interleaved_block_samples(layout.physical_tiles.size()));
    // A bad size only records the failure; the lanes are still made, and guarded() then turns away
    // every call.
    if (block_samples == 0 || block_samples > zpc::kMaxBlockSamples) {
      fail("blocks of " + std::to_string(block_samples) + " samples; a block holds 1 to " +
           std::to_string(zpc::kMaxBlockSamples));
    }
    lanes.resize(layout.physical_tiles.size());
    for (std::size_t t = 0; t < lanes.size(); ++t) {
      // Lane t takes the physical tile at the same place in the layout; append_to() addresses
      // lanes by this index.
      lanes[t].tile.physical_tile = layout.physical_tiles[t];
    }
  }

  void write_header() {
    std::array<unsigned char, zpc::kHeaderSize> header{};
    std::copy(zpc::kMagic.begin(), zpc::kMagic.end(), header.begin());
    zpc::store(header.data() + zpc::kHeaderMajor, zpc::kMajorVersion);
    zpc::store(header.data() + zpc::kHeaderMinor, zpc::kMinorVersion);
    // The encoding and flags must be final here, so constructors call interleave() before this.
    zpc::store(header.data() + zpc::kHeaderEncoding, static_cast<std::uint16_t>(encoding));
    zpc::store(header.data() + zpc::kHeaderFlags,
               interleaved ? zpc::kFlagInterleaved : std::uint16_t{0});
    zpc::store(header.data() + zpc::kHeaderClock, clock_hz);
    // The checksum covers the header bytes before its own field, so it is computed after every
    // other field is stored.
    zpc::store(header.data() + zpc::kHeaderChecksum,
               zpc::checksum(std::span(header).first(zpc::kHeaderChecksum)));
    write(header.data(), header.size());
  }

  // Notes the largest step id of samples [first, first + ids.size()) of tile
  // `tile`.
  void note_steps(std::span<const StepId> ids, std::size_t tile, std::uint64_t first) {
    // max_element returns the first of equal largest ids, and the strict > keeps an earlier
    // record, so the recorded place is the first use of the largest id.
    const auto largest = std::max_element(ids.begin(), ids.end());
    if (largest != ids.end() && (!largest_step || *largest > largest_step->step)) {
      largest_step =
          StepUse{*largest, tile, first + static_cast<std::uint64_t>(largest - ids.begin())};
    }
  }

  // Writes a whole raw tile: its three columns, each padded to 8 bytes, and
  // its blocks as ranges within them.
  void write_raw_tile(const Columns& columns) {
    Tile& tile = *open;
    const std::size_t count = columns.steps.size();
    // A raw tile is written whole, so its samples start at 0.
    note_steps(columns.steps, tiles.size(), 0);
    summary.add(columns);
    // begin() padded and nothing was written since, so the steps column starts aligned.
    tile.offset = position;
    for (const std::span<const std::uint32_t> column :
         {columns.steps, columns.start_cycles, columns.end_cycles}) {
      write(column.data(), column.size_bytes());
      pad();
    }
    // The tile's size includes the padding after each column.
    tile.size = position - tile.offset;
    // Blocks cut the columns into runs of kMaxBlockSamples; e.g. count = 2·kMaxBlockSamples + 5
    // gives three blocks, the last of 5 samples. An empty tile gets no block.
    for (std::size_t first = 0; first < count; first += zpc::kMaxBlockSamples) {
      const std::size_t size = std::min<std::size_t>(zpc::kMaxBlockSamples, count - first);
      const Columns part = slice(columns, first, size);
      // A block's offset is where its first step id lies in the steps column, at 4 bytes a sample;
      // e.g. the second block's is tile.offset + 4·kMaxBlockSamples.
      blocks.push_back({tile.offset + (std::uint64_t{4} * first), zpc::kSampleBytes * size, first,
                        static_cast<std::uint32_t>(size), part.start_cycles[0],
                        zpc::raw_checksum(part)});
      ++tile.block_count;
    }
    tile.sample_count = count;
  }

  // Compresses one block of at most kMaxBlockSamples samples and writes it.
  void write_zstd_block(const Columns& columns) {
    const std::size_t count = columns.steps.size();
    // open->sample_count still counts the samples before this block, so it is the index of the
    // block's first sample.
    note_steps(columns.steps, tiles.size(), open->sample_count);
    summary.add(columns);
    // A failed compression has already recorded the error; the block is neither listed nor
    // written.
    const std::optional<std::span<const unsigned char>> frame = compress(columns);
    if (!frame) {
      return;
    }
    // Listed at the position before the write, so its offset is where the frame begins.
    blocks.push_back({position, frame->size(), open->sample_count,
                      static_cast<std::uint32_t>(count), columns.start_cycles[0],
                      zpc::checksum(*frame)});
    ++open->block_count;
    open->sample_count += count;
    write(frame->data(), frame->size());
  }

  // Returns the zstd frame of one block of at most kMaxBlockSamples samples,
  // valid until the next block is compressed.
  std::optional<std::span<const unsigned char>> compress(const Columns& columns) {
    // The bytes of each column in the encoded input; e.g. 100 samples give 400-byte columns and
    // 1200 input bytes.
    const std::size_t column_bytes = 4 * columns.steps.size();
    // The context and both buffers are made at the first block and reused for every later one.
    if (!context) {
      context.reset(ZSTD_createCCtx());
      transformed.resize(zpc::kSampleBytes * zpc::kMaxBlockSamples);
      compressed.resize(ZSTD_compressBound(zpc::kSampleBytes * zpc::kMaxBlockSamples));
      if (!context) {
        // Thrown as bad_alloc so guarded() or finish() reports it as running out of memory.
        throw std::bad_alloc();
      }
    }
    // Only the first 3·column_bytes of the buffer are used, one column after another.
    const std::span<unsigned char> input(transformed.data(), 3 * column_bytes);
    zpc::encode_columns(columns, input);
    // One frame that declares its size; each column ends a zstd block, so
    // each gets entropy tables of its own, which saves about a tenth.
    ZSTD_CCtx* const cctx = context.get();
    // Clears the previous frame but keeps the context's allocations.
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kZstdLevel);
    // The pledged size lets the frame header carry the content size.
    ZSTD_CCtx_setPledgedSrcSize(cctx, input.size());
    // The frame grows from the start of `compressed`; output.pos ends as its length.
    ZSTD_outBuffer output{compressed.data(), compressed.size(), 0};
    for (std::size_t c = 0; c < 3; ++c) {
      ZSTD_inBuffer in{input.data() + (c * column_bytes), column_bytes, 0};
      // A flush closes a zstd block after each of the first two columns; the last directive ends
      // the frame.
      const ZSTD_EndDirective directive = c == 2 ? ZSTD_e_end : ZSTD_e_flush;
      std::size_t remaining = 0;
      do {
        // Repeats until zstd reports nothing left to flush, so each column is fully consumed and
        // its block closed before the next starts.
        remaining = ZSTD_compressStream2(cctx, &output, &in, directive);
        if (ZSTD_isError(remaining) != 0) {
          fail(std::string("cannot compress a block: ") + ZSTD_getErrorName(remaining));
          return std::nullopt;
        }
      } while (remaining != 0);
    }
    return std::span<const unsigned char>(compressed.data(), output.pos);
  }

  // Writes the open block of interleaved tile `t`, if it has samples.
  void flush_lane(std::size_t t) {
    Lane& lane = lanes[t];
    if (lane.steps.empty()) {
      return;
    }
    // The lane's vectors are viewed, not copied; they are cleared only after the frame is written.
    const Columns columns{lane.steps, lane.starts, lane.ends};
    const std::size_t count = columns.steps.size();
    note_steps(columns.steps, t, lane.tile.sample_count);
    lane.summary.add(columns);
    const std::optional<std::span<const unsigned char>> frame = compress(columns);
    if (!frame) {
      return;
    }
    if (lane.blocks.empty()) {
      // The tile's data starts at its first block; blocks of other lanes may already lie before
      // it.
      lane.tile.offset = position;
    }
    lane.blocks.push_back({position, frame->size(), lane.tile.sample_count,
                           static_cast<std::uint32_t>(count), columns.start_cycles[0],
                           zpc::checksum(*frame)});
    lane.tile.sample_count += count;
    write(frame->data(), frame->size());
    // The size runs from the tile's first block to the end of this one, so it also covers other
    // tiles' blocks written in between.
    lane.tile.size = position - lane.tile.offset;
    // clear() keeps the capacity, so the buffers reserved once are reused for every later block.
    lane.steps.clear();
    lane.starts.clear();
    lane.ends.clear();
  }

  void append_to(std::size_t t, const Columns& columns) {
    if (!interleaved) {
      fail("append_to() is for an interleaved writer; this one takes tiles one after another");
      return;
    }
    if (t >= lanes.size()) {
      fail("samples were appended to tile " + std::to_string(t) + ", but the writer has " +
           std::to_string(lanes.size()) + " tiles");
      return;
    }
    if (!same_lengths(columns, t)) {
      return;
    }
    Lane& lane = lanes[t];
    if (lane.steps.capacity() == 0) {
      // Once a tile, within the open blocks' bound.
      lane.steps.reserve(block_samples);
      lane.starts.reserve(block_samples);
      lane.ends.reserve(block_samples);
    }
    if (columns.steps.size() == 1) {
      // A simulation's usual piece, without the copies of a range.
      lane.steps.push_back(columns.steps[0]);
      lane.starts.push_back(columns.start_cycles[0]);
      lane.ends.push_back(columns.end_cycles[0]);
      // A full block is written at once, so a lane never holds more than block_samples samples.
      if (lane.steps.size() == block_samples) {
        flush_lane(t);
      }
      return;
    }
    std::size_t done = 0;
    // The loop stops at a failure, leaving the rest of the piece unwritten.
    while (done < columns.steps.size() && !error) {
      // Room left in the open block; e.g. with block_samples 32, 30 open and a piece of 5, 2 are
      // taken and the block written, then 3 open the next.
      const std::size_t take =
          std::min<std::size_t>(block_samples - lane.steps.size(), columns.steps.size() - done);
      const Columns part = slice(columns, done, take);
      lane.steps.insert(lane.steps.end(), part.steps.begin(), part.steps.end());
      lane.starts.insert(lane.starts.end(), part.start_cycles.begin(), part.start_cycles.end());
      lane.ends.insert(lane.ends.end(), part.end_cycles.begin(), part.end_cycles.end());
      if (lane.steps.size() == block_samples) {
        flush_lane(t);
      }
      done += take;
    }
  }

  // Writes every interleaved tile's last block, in the order of tiles, and
  // moves the tiles to the index's lists. A tile without samples has its
  // empty data where the tiles' data ends.
  void close_lanes() {
    // Each tile's last block follows every block written before finish(), in lane order.
    for (std::size_t t = 0; t < lanes.size() && !error; ++t) {
      flush_lane(t);
    }
    for (Lane& lane : lanes) {
      Tile tile = lane.tile;
      tile.block_count = static_cast<std::uint32_t>(lane.blocks.size());
      // A tile's blocks are appended together, so in the index they are contiguous and in sample
      // order though their frames interleave in the file.
      tile.first_block = blocks.size();
      if (tile.sample_count == 0) {
        tile.offset = position;
      }
      tiles.push_back(tile);
      blocks.insert(blocks.end(), lane.blocks.begin(), lane.blocks.end());
      // Pushed alongside the tile, so summaries[i] stays the summary of tiles[i].
      summaries.push_back(lane.summary.finish());
    }
    // Frees the lanes' buffers; their tiles and blocks now live in the index lists.
    lanes = {};
  }

  // Writes the pending samples of a zstd tile as one block.
  void flush_pending() {
    // With nothing pending, no block is written, so a tile whose samples fill whole blocks ends
    // without an empty one.
    if (!pending_steps.empty()) {
      write_zstd_block({pending_steps, pending_starts, pending_ends});
      clear_pending();
    }
  }

  void clear_pending() {
    pending_steps.clear();
    pending_starts.clear();
    pending_ends.clear();
  }

  // Fails for a call that takes tiles one after another on an interleaved
  // writer.
  bool sequential(const char* call) {
    if (interleaved) {
      fail(std::string(call) + " is for a writer of tiles one after another; an interleaved " +
           "writer takes samples by append_to()");
      return false;
    }
    return true;
  }

  void begin(std::uint32_t physical_tile) {
    if (!sequential("begin_tile()")) {
      return;
    }
    if (open) {
      fail("a tile was begun before the one before it was ended");
      return;
    }
    // A raw tile's columns must start aligned; zstd frames are written back to back.
    if (encoding == Encoding::Raw) {
      pad();
    }
    // Its block and sample counts start at 0 and grow as samples arrive.
    open = Tile{physical_tile, 0, 0, position, 0, blocks.size()};
  }

  void end() {
    if (!sequential("end_tile()")) {
      return;
    }
    if (!open) {
      fail("a tile was ended that was not begun");
      return;
    }
    // A raw tile is written only now, from every sample buffered since begin_tile(); a zstd tile
    // lacks only its last partial block.
    if (encoding == Encoding::Raw) {
      write_raw_tile({pending_steps, pending_starts, pending_ends});
    } else {
      flush_pending();
      // From the position at begin() to the end of the last frame.
      open->size = position - open->offset;
    }
    clear_pending();
    close_tile();
  }

  void close_tile() {
    // The tile's index here is tiles.size() before the push, as note_steps() and same_lengths()
    // used for it.
    tiles.push_back(*open);
    // The builder's finish() also starts it over for the next tile.
    summaries.push_back(summary.finish());
    open.reset();
  }

  // Checks that every column of a tile or piece of one has the same length.
  bool same_lengths(const Columns& columns) { return same_lengths(columns, tiles.size()); }

  bool same_lengths(const Columns& columns, std::size_t tile) {
    if (columns.steps.size() != columns.start_cycles.size() ||
        columns.steps.size() != columns.end_cycles.size()) {
      fail("tile " + std::to_string(tile) + ": its columns differ in length (" +
           std::to_string(columns.steps.size()) + " step ids, " +
           std::to_string(columns.start_cycles.size()) + " start cycles, " +
           std::to_string(columns.end_cycles.size()) + " end cycles)");
      return false;
    }
    return true;
  }

  void append(const Columns& columns) {
    if (!sequential("append()")) {
      return;
    }
    if (!open) {
      fail("samples were appended outside a tile");
      return;
    }
    if (!same_lengths(columns)) {
      return;
    }
    // A raw writer only buffers; the columns are written whole at end_tile().
    if (encoding == Encoding::Raw) {
      pending_steps.insert(pending_steps.end(), columns.steps.begin(), columns.steps.end());
      pending_starts.insert(pending_starts.end(), columns.start_cycles.begin(),
                            columns.start_cycles.end());
      pending_ends.insert(pending_ends.end(), columns.end_cycles.begin(), columns.end_cycles.end());
      return;
    }
    std::size_t done = 0;
    while (done < columns.steps.size() && !error) {
      const std::size_t room = zpc::kMaxBlockSamples - pending_steps.size();
      const std::size_t take = std::min(room, columns.steps.size() - done);
      // A piece arriving with nothing pending that covers a whole block is compressed from the
      // caller's memory; e.g. kMaxBlockSamples + 10 samples write one block directly and buffer
      // the last 10.
      if (pending_steps.empty() && take == zpc::kMaxBlockSamples) {
        write_zstd_block(slice(columns, done, take));  // a whole block: no copy
      } else {
        const Columns part = slice(columns, done, take);
        pending_steps.insert(pending_steps.end(), part.steps.begin(), part.steps.end());
        pending_starts.insert(pending_starts.end(), part.start_cycles.begin(),
                              part.start_cycles.end());
        pending_ends.insert(pending_ends.end(), part.end_cycles.begin(), part.end_cycles.end());
        if (pending_steps.size() == zpc::kMaxBlockSamples) {
          flush_pending();
        }
      }
      done += take;
    }
  }

  void add_tile(const TileColumns& tile) {
    const Columns columns{tile.steps, tile.start_cycles, tile.end_cycles};
    if (!sequential("add_tile()")) {
      return;
    }
    if (open) {
      fail("a tile was added before the one before it was ended");
      return;
    }
    if (!same_lengths(columns)) {
      return;
    }
    // Repeats the checks above and, for a raw file, pads.
    begin(tile.physical_tile);
    if (encoding == Encoding::Raw) {
      write_raw_tile(columns);  // straight from the caller's columns
    } else {
      // append() cuts the tile into whole blocks; the flush writes its tail.
      append(columns);
      flush_pending();
      open->size = position - open->offset;
    }
    close_tile();
  }

  // Returns why the step table cannot be written, if it cannot.
  std::optional<std::string> step_fault(std::span<const ProfileStep> steps) const {
    // Step ids index the step table, so the largest must be below its size; with no samples there
    // is nothing to check.
    if (largest_step && largest_step->step >= steps.size()) {
      const Tile& tile = tiles[largest_step->tile];
      return "tile " + std::to_string(largest_step->tile) + " (physical " +
             std::to_string(tile.physical_tile) + "), sample " +
             std::to_string(largest_step->sample) + " refers to step " +
             std::to_string(largest_step->step) + ", but the step table has " +
             std::to_string(steps.size()) + " steps";
    }
    return std::nullopt;
  }

  void write_steps(std::vector<ProfileStep> steps) {
    // Counted before the vector is moved into the builder.
    step_count = steps.size();
    zerin_profile::CompactProfileBuilder builder(clock_hz);
    builder.add_steps(std::move(steps));
    // No tiles, so the build cannot fail.
    const CompactProfile table = std::move(builder).build().value();
    std::ostringstream text;
    // The table is a complete zstd compact profile built in memory, so its size and checksum are
    // known before it is placed.
    const Result<std::uint64_t> encoded = write_profile(text, table, Compression::Zstd);
    if (!encoded) {
      fail(encoded.error().message);
      return;
    }
    const std::string bytes = std::move(text).str();
    // Padded first, so the recorded offset is aligned.
    pad();
    const std::uint64_t offset = position;
    write(bytes.data(), bytes.size());
    // write_index() stores these in the index head.
    steps_offset = offset;
    steps_size = bytes.size();
    steps_checksum = zpc::checksum(
        std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  }

  // Writes the summary section: per tile its record and edges.
  void write_summary() {
    // The size is summed first, so the content is one zero-filled buffer written at once.
    std::size_t size = zpc::kSummaryHeadSize;
    for (const ZpcTileSummary& tile : summaries) {
      size += zpc::kSummaryTileSize + (zpc::kSummaryEdgeSize * tile.edges.size());
    }
    std::vector<unsigned char> content(size);
    zpc::store(content.data() + zpc::kSummaryTileCount, std::uint64_t{summaries.size()});
    // Each tile's record is followed straight by its edges, each its relative start, then its
    // duration 4 bytes on.
    unsigned char* record = content.data() + zpc::kSummaryHeadSize;
    for (const ZpcTileSummary& tile : summaries) {
      zpc::store(record + zpc::kSummaryEdgeCount, static_cast<std::uint32_t>(tile.edges.size()));
      zpc::store(record + zpc::kSummaryRestLeast, tile.rest_least_start);
      zpc::store(record + zpc::kSummaryRestMost, tile.rest_most_start);
      zpc::store(record + zpc::kSummaryRestLatest, tile.rest_latest_end);
      record += zpc::kSummaryTileSize;
      for (const ZpcEdge& edge : tile.edges) {
        zpc::store(record, edge.relative_start);
        zpc::store(record + 4, edge.duration);
        record += zpc::kSummaryEdgeSize;
      }
    }
    // The section head carries the tag, the content's size and its checksum, and precedes the
    // content.
    std::array<unsigned char, zpc::kSectionHeadSize> head{};
    std::copy(zpc::kSummaryTag.begin(), zpc::kSummaryTag.end(), head.begin() + zpc::kSectionTag);
    zpc::store(head.data() + zpc::kSectionSize, std::uint64_t{content.size()});
    zpc::store(head.data() + zpc::kSectionChecksum, zpc::checksum(content));
    pad();
    write(head.data(), head.size());
    write(content.data(), content.size());
  }

  void write_index() {
    pad();
    // Taken after padding; the trailer records it.
    const std::uint64_t offset = position;
    // The head, then every tile record, then every block record, in the order of the lists.
    std::vector<unsigned char> index(zpc::kIndexHeadSize + (zpc::kTileRecordSize * tiles.size()) +
                                     (zpc::kBlockRecordSize * blocks.size()));
    std::uint64_t samples = 0;
    for (const Tile& tile : tiles) {
      samples += tile.sample_count;
    }
    unsigned char* const head = index.data();
    zpc::store(head + zpc::kIndexTileCount, std::uint64_t{tiles.size()});
    zpc::store(head + zpc::kIndexBlockCount, std::uint64_t{blocks.size()});
    zpc::store(head + zpc::kIndexSampleCount, samples);
    zpc::store(head + zpc::kIndexStepsOffset, steps_offset);
    zpc::store(head + zpc::kIndexStepsSize, steps_size);
    zpc::store(head + zpc::kIndexStepsChecksum, steps_checksum);
    zpc::store(head + zpc::kIndexStepCount, step_count);
    unsigned char* record = head + zpc::kIndexHeadSize;
    for (const Tile& tile : tiles) {
      zpc::store_tile(record, tile);
      record += zpc::kTileRecordSize;
    }
    for (const Block& block : blocks) {
      zpc::store_block(record, block);
      record += zpc::kBlockRecordSize;
    }
    write(index.data(), index.size());

    // The trailer, written last, gives the index's offset, size and checksum, then the end mark.
    std::array<unsigned char, zpc::kTrailerSize> trailer{};
    zpc::store(trailer.data() + zpc::kTrailerIndexOffset, offset);
    zpc::store(trailer.data() + zpc::kTrailerIndexSize, std::uint64_t{index.size()});
    zpc::store(trailer.data() + zpc::kTrailerIndexChecksum, zpc::checksum(index));
    std::copy(zpc::kEndMark.begin(), zpc::kEndMark.end(), trailer.begin() + zpc::kTrailerEndMark);
    write(trailer.data(), trailer.size());
  }

  Result<std::uint64_t> finish(std::vector<ProfileStep> steps) {
    // Set before any check, so a second call fails even after a first one that failed.
    if (finished) {
      return Error{name + "finish() was called twice"};
    }
    finished = true;
    // An interleaved writer's last blocks are written only here, and only without an earlier
    // error.
    if (interleaved && !error) {
      close_lanes();
    }
    if (open) {
      fail("the last tile was begun but not ended");
    }
    if (!error) {
      // A bad id is caught before the step table, summary and index are written.
      if (const std::optional<std::string> fault = step_fault(steps)) {
        fail(*fault);
      }
    }
    if (!error) {
      // The index records where the step table lies, so write_steps() must run before
      // write_index().
      write_steps(std::move(steps));
      write_summary();
      write_index();
    }
    if (!error) {
      out->flush();
      if (!*out) {
        fail_write();
      }
    }
    if (error) {
      file.reset();  // removes the temporary file now, not with the writer
      return *error;
    }
    // commit() gives the file's result; a stream writer returns the bytes it wrote.
    if (file) {
      return file->commit();
    }
    return position;
  }

  // Set by write_steps() and read by write_index().
  std::uint64_t steps_offset = 0;
  std::uint64_t steps_size = 0;
  std::uint64_t steps_checksum = 0;
  std::uint64_t step_count = 0;
};

std::uint32_t zpc_interleaved_block_samples(std::size_t tiles) {
  std::uint32_t samples = zpc::kMaxBlockSamples;
  // Halves from kMaxBlockSamples while all tiles' open blocks would exceed kInterleavedBytes; e.g.
  // if tiles·kMaxBlockSamples·kSampleBytes is four times the bound, two halvings bring it down to
  // it.
  while (samples > kLeastInterleavedBlock &&
         std::uint64_t{tiles} * samples * zpc::kSampleBytes > kInterleavedBytes) {
    samples /= 2;
  }
  return samples;
}

ZpcWriter::ZpcWriter(std::ostream& out, std::uint64_t clock_hz, ZpcEncoding encoding)
    : state_(std::make_unique<State>()) {
  state_->out = &out;
  state_->encoding = encoding;
  state_->clock_hz = clock_hz;
  // The header is written at construction, so the encoding is fixed from the start.
  state_->write_header();
}

ZpcWriter::ZpcWriter(const std::filesystem::path& path, std::uint64_t clock_hz,
                     ZpcEncoding encoding)
    : state_(std::make_unique<State>()) {
  state_->encoding = encoding;
  state_->clock_hz = clock_hz;
  // Opened first, so the header goes to the file's stream.
  state_->open_file(path);
  state_->write_header();
}

ZpcWriter::ZpcWriter(std::ostream& out, std::uint64_t clock_hz, ZpcInterleaving tiles)
    : state_(std::make_unique<State>()) {
  state_->out = &out;
  state_->clock_hz = clock_hz;
  // Must run before write_header(), which stores the zstd encoding and interleaved flag it sets.
  state_->interleave(std::move(tiles));
  state_->write_header();
}

ZpcWriter::ZpcWriter(const std::filesystem::path& path, std::uint64_t clock_hz,
                     ZpcInterleaving tiles)
    : state_(std::make_unique<State>()) {
  state_->clock_hz = clock_hz;
  state_->open_file(path);
  state_->interleave(std::move(tiles));
  state_->write_header();
}

// Defined here, where State is complete, as unique_ptr's deleter needs.
ZpcWriter::~ZpcWriter() = default;
ZpcWriter::ZpcWriter(ZpcWriter&&) noexcept = default;
ZpcWriter& ZpcWriter::operator=(ZpcWriter&&) noexcept = default;

// Runs one call of the writer unless it has failed before; running out of
// memory is its fault too.
template <typename Call>
void ZpcWriter::guarded(const Call& call) {
  // After a failure or finish() every call is skipped, so the first error stays the one reported.
  if (state_->error || state_->finished) {
    return;
  }
  try {
    call(*state_);
  } catch (const std::bad_alloc&) {
    state_->fail("out of memory while writing");
  }
}

void ZpcWriter::add_tile(const TileColumns& tile) {
  guarded([&](State& state) { state.add_tile(tile); });
}

void ZpcWriter::begin_tile(std::uint32_t physical_tile) {
  guarded([&](State& state) { state.begin(physical_tile); });
}

void ZpcWriter::append(std::span<const StepId> steps, std::span<const std::uint32_t> start_cycles,
                       std::span<const std::uint32_t> end_cycles) {
  // The lengths of the three spans are checked inside.
  guarded([&](State& state) { state.append({steps, start_cycles, end_cycles}); });
}

void ZpcWriter::end_tile() {
  guarded([&](State& state) { state.end(); });
}

void ZpcWriter::append_to(std::size_t tile, std::span<const StepId> steps,
                          std::span<const std::uint32_t> start_cycles,
                          std::span<const std::uint32_t> end_cycles) {
  guarded([&](State& state) { state.append_to(tile, {steps, start_cycles, end_cycles}); });
}

std::optional<Error> ZpcWriter::error() const { return state_->error; }

Result<std::uint64_t> ZpcWriter::finish(std::span<const ProfileStep> steps) {
  try {
    // The steps are copied into a vector, which can itself run out of memory; that is caught
    // below.
    return state_->finish({steps.begin(), steps.end()});
  } catch (const std::bad_alloc&) {
    return Error{state_->name + "out of memory while writing"};
  }
}

Result<std::uint64_t> ZpcWriter::finish(std::vector<ProfileStep>&& steps) {
  try {
    // The vector is moved in, so no copy is made.
    return state_->finish(std::move(steps));
  } catch (const std::bad_alloc&) {
    return Error{state_->name + "out of memory while writing"};
  }
}

Result<std::uint64_t> write_zpc(std::ostream& out, const CompactProfile& profile,
                                ZpcEncoding encoding) {
  try {
    // Failures of add_tile() are only recorded; finish() returns the first one.
    ZpcWriter writer(out, profile.clock_hz(), encoding);
    for (const TileColumns& tile : profile.tiles()) {
      writer.add_tile(tile);
    }
    return writer.finish(profile.steps());
  } catch (const std::bad_alloc&) {
    return Error{"out of memory while writing"};
  }
}

Result<std::uint64_t> save_zpc(const std::filesystem::path& path, const CompactProfile& profile,
                               ZpcEncoding encoding) {
  try {
    // Same as write_zpc(), but to a file that finish() commits or removes.
    ZpcWriter writer(path, profile.clock_hz(), encoding);
    for (const TileColumns& tile : profile.tiles()) {
      writer.add_tile(tile);
    }
    return writer.finish(profile.steps());
  } catch (const std::bad_alloc&) {
    return Error{path.string() + ": out of memory while writing"};
  }
}

}  // namespace zerin_io
