// Reading one block of a .zpc file: raw columns read into the load's buffer
// (a whole tile in one read where it can) or checked where they lie in a
// mapped file, or a zstd frame checked, decoded and split into columns; then
// its first start and its step ids checked against the index and the step
// table.
#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <span>
#include <string>

#include <sys/uio.h>

#include "io/detail/zpc_reader_state.h"

namespace zerin_io {

using detail::bytes_of;
using detail::mismatch;

// The sample range shown is inclusive: a block of 10 samples starting at 20 reads "samples 20 to
// 29".
std::string ZpcReader::State::block_place(std::size_t t, std::size_t k) const {
  const Tile& tile = index.tiles[t];
  const Block& block = index.blocks[static_cast<std::size_t>(tile.first_block + k)];
  return "tile " + std::to_string(t) + " (physical " + std::to_string(tile.physical_tile) +
         "), block " + std::to_string(k) + " (samples " + std::to_string(block.first_sample) +
         " to " + std::to_string(block.first_sample + block.sample_count - 1) + ", byte offset " +
         std::to_string(block.offset) + ")";
}

// A raw tile holds three columns of 4-byte values (steps, starts, ends), each padded to `column`
// bytes, at tile.offset, +column and +2·column. A block's values sit `skip` bytes into each
// column. The single-read path is taken only with a file descriptor and a block that spans the
// whole tile.
void ZpcReader::State::read_raw(std::size_t t, std::size_t k, const Tile& tile, const Block& block,
                                const zpc::ColumnsOut& out) const {
  const std::uint64_t column = zpc::aligned(4 * tile.sample_count);
  const std::uint64_t skip = 4 * block.first_sample;
  if (descriptor >= 0 && block.sample_count == tile.sample_count) {
    // The block is the whole tile: one read of its three columns, the
    // padding between them read into a scrap.
    std::array<unsigned char, zpc::kAlignment> scrap{};
    // The padding after the steps and the starts columns is read into `scrap`, so one preadv
    // covers the tile with no gaps between destinations.
    const std::size_t gap = static_cast<std::size_t>(column) - out.steps.size_bytes();
    std::array<::iovec, 5> parts{{{out.steps.data(), out.steps.size_bytes()},
                                  {scrap.data(), gap},
                                  {out.start_cycles.data(), out.start_cycles.size_bytes()},
                                  {scrap.data(), gap},
                                  {out.end_cycles.data(), out.end_cycles.size_bytes()}}};
    ::ssize_t count = 0;
    do {
      // preadv is retried when a signal interrupts it before any bytes are read.
      count = ::preadv(descriptor, parts.data(), static_cast<int>(parts.size()),
                       static_cast<::off_t>(tile.offset));
    } while (count < 0 && errno == EINTR);
    // Counts the whole tile less the padding after its last column: two padded columns plus one
    // unpadded one.
    if (count >= 0 &&
        static_cast<std::uint64_t>(count) == tile.size - column + out.steps.size_bytes()) {
      return;
    }
    // A short or failed read: the reads below say why.
  }
  // Taken without a descriptor, for a block that is part of a tile, or after a short or failed
  // read. Each column slice is read alone, and the place text is built only if read_at needs it.
  const auto place = [&] { return block_place(t, k); };
  read_at(tile.offset + skip, out.steps.data(), out.steps.size_bytes(), place);
  read_at(tile.offset + column + skip, out.start_cycles.data(), out.start_cycles.size_bytes(),
          place);
  read_at(tile.offset + (2 * column) + skip, out.end_cycles.data(), out.end_cycles.size_bytes(),
          place);
}

// For a mapped file, the span points into the mapping with no copy. Otherwise the block is read
// into scratch.stored, which is reused across blocks, so the span stays valid only until that
// scratch is used again.
std::span<const unsigned char> ZpcReader::State::stored(std::size_t t, std::size_t k,
                                                        const Block& block,
                                                        ZpcScratch::State& scratch) const {
  const auto size = static_cast<std::size_t>(block.size);
  if (descriptor < 0) {
    return {bytes_of(memory) + block.offset, size};
  }
  scratch.stored.resize(size);
  read_at(block.offset, scratch.stored.data(), size, [&] { return block_place(t, k); });
  return scratch.stored;
}

void ZpcReader::State::fail_block(std::size_t t, std::size_t k, const std::string& problem) const {
  fail(block_place(t, k) + ": " + problem);
}

// The frame's declared size is checked against sample_count × kSampleBytes before any output is
// allocated, so the buffer size comes from the index rather than from the frame. Bytes after the
// frame are refused. The context and the decoded buffer live in `scratch` and are reused by later
// blocks.
void ZpcReader::State::decode_zstd(std::span<const unsigned char> frame, std::size_t t,
                                   std::size_t k, const Block& block, const zpc::ColumnsOut& out,
                                   ZpcScratch::State& scratch) const {
  const std::uint64_t expected = zpc::kSampleBytes * block.sample_count;
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // CONTENTSIZE_ERROR means the bytes do not start a zstd frame; CONTENTSIZE_UNKNOWN means the
  // header does not record the size.
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    fail_block(t, k, "it is not a zstd frame");
  }
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    fail_block(t, k, "its zstd frame does not declare its size");
  }
  if (declared != expected) {
    fail_block(t, k,
               "its zstd frame declares " + std::to_string(declared) + " bytes, but " +
                   std::to_string(block.sample_count) + " samples take " +
                   std::to_string(expected));
  }
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  // Only a frame whose size can be found is checked for trailing bytes. An error here is left for
  // the decompression call to report.
  if (ZSTD_isError(frame_size) == 0 && frame_size != frame.size()) {
    fail_block(t, k, std::to_string(frame.size() - frame_size) + " bytes follow its zstd frame");
  }
  if (!scratch.context) {
    scratch.context.reset(ZSTD_createDCtx());
    if (!scratch.context) {
      // A null context from ZSTD_createDCtx is treated as running out of memory.
      throw std::bad_alloc();
    }
  }
  scratch.decoded.resize(static_cast<std::size_t>(expected));
  const std::size_t decoded =
      ZSTD_decompressDCtx(scratch.context.get(), scratch.decoded.data(), scratch.decoded.size(),
                          frame.data(), frame.size());
  if (ZSTD_isError(decoded) != 0) {
    fail_block(t, k,
               std::string("its zstd frame cannot be decoded: ") + ZSTD_getErrorName(decoded));
  }
  // A frame can decode to fewer bytes than its header declared, and this check catches that.
  if (decoded != expected) {
    fail_block(t, k,
               "its zstd frame decodes to " + std::to_string(decoded) + " bytes, not the " +
                   std::to_string(expected) + " it declares");
  }
  zpc::decode_columns(scratch.decoded, out);
}

// The raw checksum is computed over the columns as read. The zstd path instead checks the stored
// frame before decoding.
void ZpcReader::State::check_raw_block(std::size_t t, std::size_t k, const zpc::Columns& in) const {
  const Block& block = index.blocks[static_cast<std::size_t>(index.tiles[t].first_block + k)];
  if (mismatch(block.checksum, zpc::raw_checksum(in))) {
    fail_block(t, k, "the checksum does not match; the block is damaged");
  }
  check_samples(t, k, block, in);
}

// Both checks compare the samples against what the index and step table promise. find_if runs only
// after ids_below has failed, to name the first offending sample, numbered from the tile's start
// by adding first_sample to its position in the block.
void ZpcReader::State::check_samples(std::size_t t, std::size_t k, const Block& block,
                                     const zpc::Columns& in) const {
  if (in.start_cycles[0] != block.first_start) {
    fail_block(t, k,
               "its first sample starts at cycle " + std::to_string(in.start_cycles[0]) +
                   ", but the index says " + std::to_string(block.first_start));
  }
  if (!zerin_profile::ids_below(in.steps, step_count)) {
    const auto outside =
        std::find_if(in.steps.begin(), in.steps.end(), [&](StepId id) { return id >= step_count; });
    fail_block(t, k,
               "sample " +
                   std::to_string(block.first_sample +
                                  static_cast<std::uint64_t>(outside - in.steps.begin())) +
                   " refers to step " + std::to_string(*outside) + ", but the step table has " +
                   std::to_string(step_count) + " steps");
  }
}

// This is the entry point for one block. The caller's columns must hold exactly sample_count
// values each. For zstd, the checksum of the stored frame is checked before decoding, so a damaged
// frame is reported as damaged rather than as a decoding error.
void ZpcReader::State::read_block(std::size_t t, std::size_t k, const zpc::ColumnsOut& out,
                                  ZpcScratch::State& scratch) const {
  const Tile& tile = index.tiles[t];
  const Block& block = index.blocks[static_cast<std::size_t>(tile.first_block + k)];
  if (out.steps.size() != block.sample_count || out.start_cycles.size() != block.sample_count ||
      out.end_cycles.size() != block.sample_count) {
    fail_block(t, k,
               "the columns to read it into do not hold its " + std::to_string(block.sample_count) +
                   " samples");
  }
  // `in` views the same memory as `out`, so the checks after the read see exactly what was written
  // there.
  const zpc::Columns in{out.steps, out.start_cycles, out.end_cycles};
  if (index.encoding == Encoding::Raw) {
    read_raw(t, k, tile, block, out);
    check_raw_block(t, k, in);
    return;
  }
  const std::span<const unsigned char> frame = stored(t, k, block, scratch);
  if (mismatch(block.checksum, zpc::checksum(frame))) {
    fail_block(t, k, "the checksum does not match; the block is damaged");
  }
  decode_zstd(frame, t, k, block, out, scratch);
  check_samples(t, k, block, in);
}

}  // namespace zerin_io
