// Writing .zpc files; see zpc_writer.h and docs/zpc-format.md.
#include "io/zpc_writer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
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
constexpr std::array<unsigned char, zpc::kAlignment> kZeros{};

// Returns the columns [first, first + count) of `columns`.
Columns slice(const Columns& columns, std::size_t first, std::size_t count) {
  return {columns.steps.subspan(first, count), columns.start_cycles.subspan(first, count),
          columns.end_cycles.subspan(first, count)};
}

// The largest step id a tile refers to, and the first sample that has it.
struct StepUse {
  StepId step = 0;
  std::size_t tile = 0;
  std::uint64_t sample = 0;
};

}  // namespace

struct ZpcWriter::State {
  std::unique_ptr<OutputFile> file;  // null when writing to a caller's stream
  std::ostream* out = nullptr;
  std::string name;  // "path: " for messages, or empty
  Encoding encoding = Encoding::Raw;
  std::uint64_t clock_hz = 0;
  std::uint64_t position = 0;
  std::optional<Error> error;
  bool finished = false;

  std::vector<Tile> tiles;
  std::vector<Block> blocks;
  std::optional<StepUse> largest_step;

  // The open tile, if any, and its samples not yet written: all of them for a
  // raw file, those of the unfinished block for a zstd one.
  std::optional<Tile> open;
  std::vector<StepId> pending_steps;
  std::vector<std::uint32_t> pending_starts;
  std::vector<std::uint32_t> pending_ends;

  // Reused by every zstd block.
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context{nullptr, &ZSTD_freeCCtx};
  std::vector<unsigned char> transformed;
  std::vector<unsigned char> compressed;

  void fail(std::string message) {
    if (!error) {
      error = Error{name + std::move(message)};
    }
  }

  // Fails for a write the stream refused; an OutputFile names the reason.
  void fail_write() {
    if (file) {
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

  void pad() { write(kZeros.data(), static_cast<std::size_t>(zpc::aligned(position) - position)); }

  void write_header() {
    std::array<unsigned char, zpc::kHeaderSize> header{};
    std::copy(zpc::kMagic.begin(), zpc::kMagic.end(), header.begin());
    zpc::store(header.data() + zpc::kHeaderMajor, zpc::kMajorVersion);
    zpc::store(header.data() + zpc::kHeaderMinor, zpc::kMinorVersion);
    zpc::store(header.data() + zpc::kHeaderEncoding, static_cast<std::uint16_t>(encoding));
    zpc::store(header.data() + zpc::kHeaderFlags, std::uint16_t{0});
    zpc::store(header.data() + zpc::kHeaderClock, clock_hz);
    zpc::store(header.data() + zpc::kHeaderChecksum,
               zpc::checksum(std::span(header).first(zpc::kHeaderChecksum)));
    write(header.data(), header.size());
  }

  // Notes the largest step id of samples [first, first + ids.size()) of the
  // open tile.
  void note_steps(std::span<const StepId> ids, std::uint64_t first) {
    const auto largest = std::max_element(ids.begin(), ids.end());
    if (largest != ids.end() && (!largest_step || *largest > largest_step->step)) {
      largest_step = StepUse{*largest, tiles.size(),
                             first + static_cast<std::uint64_t>(largest - ids.begin())};
    }
  }

  // Writes a whole raw tile: its three columns, each padded to 8 bytes, and
  // its blocks as ranges within them.
  void write_raw_tile(const Columns& columns) {
    Tile& tile = *open;
    const std::size_t count = columns.steps.size();
    note_steps(columns.steps, 0);
    tile.offset = position;
    for (const std::span<const std::uint32_t> column :
         {columns.steps, columns.start_cycles, columns.end_cycles}) {
      write(column.data(), column.size_bytes());
      pad();
    }
    tile.size = position - tile.offset;
    for (std::size_t first = 0; first < count; first += zpc::kMaxBlockSamples) {
      const std::size_t size = std::min<std::size_t>(zpc::kMaxBlockSamples, count - first);
      const Columns part = slice(columns, first, size);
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
    const std::size_t column_bytes = 4 * count;
    note_steps(columns.steps, open->sample_count);
    if (!context) {
      context.reset(ZSTD_createCCtx());
      transformed.resize(zpc::kSampleBytes * zpc::kMaxBlockSamples);
      compressed.resize(ZSTD_compressBound(zpc::kSampleBytes * zpc::kMaxBlockSamples));
      if (!context) {
        throw std::bad_alloc();
      }
    }
    const std::span<unsigned char> input(transformed.data(), 3 * column_bytes);
    zpc::encode_columns(columns, input);
    // One frame that declares its size; each column ends a zstd block, so
    // each gets entropy tables of its own, which saves about a tenth.
    ZSTD_CCtx* const cctx = context.get();
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kZstdLevel);
    ZSTD_CCtx_setPledgedSrcSize(cctx, input.size());
    ZSTD_outBuffer output{compressed.data(), compressed.size(), 0};
    for (std::size_t c = 0; c < 3; ++c) {
      ZSTD_inBuffer in{input.data() + (c * column_bytes), column_bytes, 0};
      const ZSTD_EndDirective directive = c == 2 ? ZSTD_e_end : ZSTD_e_flush;
      std::size_t remaining = 0;
      do {
        remaining = ZSTD_compressStream2(cctx, &output, &in, directive);
        if (ZSTD_isError(remaining) != 0) {
          fail(std::string("cannot compress a block: ") + ZSTD_getErrorName(remaining));
          return;
        }
      } while (remaining != 0);
    }
    const std::span<const unsigned char> frame(compressed.data(), output.pos);
    blocks.push_back({position, frame.size(), open->sample_count, static_cast<std::uint32_t>(count),
                      columns.start_cycles[0], zpc::checksum(frame)});
    ++open->block_count;
    open->sample_count += count;
    write(frame.data(), frame.size());
  }

  // Writes the pending samples of a zstd tile as one block.
  void flush_pending() {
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

  void begin(std::uint32_t physical_tile) {
    if (open) {
      fail("a tile was begun before the one before it was ended");
      return;
    }
    if (encoding == Encoding::Raw) {
      pad();
    }
    open = Tile{physical_tile, 0, 0, position, 0, blocks.size()};
  }

  void end() {
    if (!open) {
      fail("a tile was ended that was not begun");
      return;
    }
    if (encoding == Encoding::Raw) {
      write_raw_tile({pending_steps, pending_starts, pending_ends});
    } else {
      flush_pending();
      open->size = position - open->offset;
    }
    clear_pending();
    tiles.push_back(*open);
    open.reset();
  }

  // Checks that every column of a tile or piece of one has the same length.
  bool same_lengths(const Columns& columns) {
    if (columns.steps.size() != columns.start_cycles.size() ||
        columns.steps.size() != columns.end_cycles.size()) {
      fail("tile " + std::to_string(tiles.size()) + ": its columns differ in length (" +
           std::to_string(columns.steps.size()) + " step ids, " +
           std::to_string(columns.start_cycles.size()) + " start cycles, " +
           std::to_string(columns.end_cycles.size()) + " end cycles)");
      return false;
    }
    return true;
  }

  void append(const Columns& columns) {
    if (!open) {
      fail("samples were appended outside a tile");
      return;
    }
    if (!same_lengths(columns)) {
      return;
    }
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
    if (open) {
      fail("a tile was added before the one before it was ended");
      return;
    }
    if (!same_lengths(columns)) {
      return;
    }
    begin(tile.physical_tile);
    if (encoding == Encoding::Raw) {
      write_raw_tile(columns);  // straight from the caller's columns
    } else {
      append(columns);
      flush_pending();
      open->size = position - open->offset;
    }
    tiles.push_back(*open);
    open.reset();
  }

  // Returns why the step table cannot be written, if it cannot.
  std::optional<std::string> step_fault(std::span<const ProfileStep> steps) const {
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

  void write_steps(std::span<const ProfileStep> steps) {
    zerin_profile::CompactProfileBuilder builder(clock_hz);
    for (const ProfileStep& step : steps) {
      builder.add_step(step);
    }
    // No tiles, so the build cannot fail.
    const CompactProfile table = std::move(builder).build().value();
    std::ostringstream text;
    const Result<std::uint64_t> encoded = write_profile(text, table, Compression::Zstd);
    if (!encoded) {
      fail(encoded.error().message);
      return;
    }
    const std::string bytes = std::move(text).str();
    pad();
    const std::uint64_t offset = position;
    write(bytes.data(), bytes.size());
    steps_offset = offset;
    steps_size = bytes.size();
    steps_checksum = zpc::checksum(
        std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    step_count = steps.size();
  }

  void write_index() {
    pad();
    const std::uint64_t offset = position;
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

    std::array<unsigned char, zpc::kTrailerSize> trailer{};
    zpc::store(trailer.data() + zpc::kTrailerIndexOffset, offset);
    zpc::store(trailer.data() + zpc::kTrailerIndexSize, std::uint64_t{index.size()});
    zpc::store(trailer.data() + zpc::kTrailerIndexChecksum, zpc::checksum(index));
    std::copy(zpc::kEndMark.begin(), zpc::kEndMark.end(), trailer.begin() + zpc::kTrailerEndMark);
    write(trailer.data(), trailer.size());
  }

  Result<std::uint64_t> finish(std::span<const ProfileStep> steps) {
    if (finished) {
      return Error{name + "finish() was called twice"};
    }
    finished = true;
    if (open) {
      fail("the last tile was begun but not ended");
    }
    if (!error) {
      if (const std::optional<std::string> fault = step_fault(steps)) {
        fail(*fault);
      }
    }
    if (!error) {
      write_steps(steps);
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
    if (file) {
      return file->commit();
    }
    return position;
  }

  std::uint64_t steps_offset = 0;
  std::uint64_t steps_size = 0;
  std::uint64_t steps_checksum = 0;
  std::uint64_t step_count = 0;
};

ZpcWriter::ZpcWriter(std::ostream& out, std::uint64_t clock_hz, ZpcEncoding encoding)
    : state_(std::make_unique<State>()) {
  state_->out = &out;
  state_->encoding = encoding;
  state_->clock_hz = clock_hz;
  state_->write_header();
}

ZpcWriter::ZpcWriter(const std::filesystem::path& path, std::uint64_t clock_hz,
                     ZpcEncoding encoding)
    : state_(std::make_unique<State>()) {
  state_->file = std::make_unique<OutputFile>(path);
  state_->out = &state_->file->stream();
  state_->name = path.string() + ": ";
  state_->encoding = encoding;
  state_->clock_hz = clock_hz;
  if (std::optional<Error> failure = state_->file->error()) {
    state_->error = std::move(failure);
    return;
  }
  state_->write_header();
}

ZpcWriter::~ZpcWriter() = default;
ZpcWriter::ZpcWriter(ZpcWriter&&) noexcept = default;
ZpcWriter& ZpcWriter::operator=(ZpcWriter&&) noexcept = default;

// Runs one call of the writer unless it has failed before; running out of
// memory is its fault too.
template <typename Call>
void ZpcWriter::guarded(const Call& call) {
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
  guarded([&](State& state) { state.append({steps, start_cycles, end_cycles}); });
}

void ZpcWriter::end_tile() {
  guarded([&](State& state) { state.end(); });
}

std::optional<Error> ZpcWriter::error() const { return state_->error; }

Result<std::uint64_t> ZpcWriter::finish(std::span<const ProfileStep> steps) {
  try {
    return state_->finish(steps);
  } catch (const std::bad_alloc&) {
    return Error{state_->name + "out of memory while writing"};
  }
}

Result<std::uint64_t> write_zpc(std::ostream& out, const CompactProfile& profile,
                                ZpcEncoding encoding) {
  try {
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
