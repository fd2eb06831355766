// Opening a .zpc file: the header, the trailer and the index it points to,
// every tile's and block's record, the sections (the summary) and the step
// table, each checked against the file and the others before anything is
// sized by it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "io/detail/step_table.h"
#include "io/detail/zpc_reader_state.h"
#include "io/format_text.h"

namespace zerin_io {

using detail::add;
using detail::bytes_of;
using detail::Fault;
using detail::kChecksumPiece;
using detail::mismatch;
using detail::multiply;
using detail::range_text;
using detail::raw_tile_size;
using detail::within;

// Runs the checks in the order they depend on each other. The header comes first, since its
// encoding and flags decide how tiles are checked. The index comes next, since its offset bounds
// the step table. The tiles follow and record the step table's location, and then the sections
// that lie after it. The step table itself is checked only when everything is asked for. Each
// failed check throws a Fault through fail, so no later step sees a value that has not been
// checked.
void ZpcReader::State::open() {
  const std::uint64_t file_size = index.file_size;
  constexpr std::uint64_t kLeast = zpc::kHeaderSize + zpc::kTrailerSize;
  // The smallest possible file is a header directly followed by a trailer. Refusing anything
  // shorter here keeps file_size - kTrailerSize in read_index from wrapping below zero.
  if (file_size < kLeast) {
    fail("the file is " + std::to_string(file_size) + " bytes, shorter than a .zpc header and " +
         "trailer (" + std::to_string(kLeast) + " bytes); it is truncated");
  }
  read_header();
  // The index bytes are read from the file once and kept, since both read_tiles and read_steps
  // take fields from them.
  const std::vector<unsigned char> raw_index = read_index();
  read_tiles(raw_index);
  read_sections();
  // With any other ZpcOpen value, the step table is located and bounded but neither checksummed
  // nor parsed, and steps stays empty.
  if (what == ZpcOpen::Everything) {
    read_steps(raw_index);
  }
}

void ZpcReader::State::read_header() {
  std::array<unsigned char, zpc::kHeaderSize> header{};
  read_at(0, header.data(), header.size(), [] { return section_place("header", 0); });
  // The magic is checked before the checksum, so a file of another kind gets this plainer message
  // rather than a checksum failure.
  if (!zpc::has_magic(
          std::string_view(reinterpret_cast<const char*>(header.data()), header.size()))) {
    fail("header (byte offset 0): the file does not begin with the .zpc magic bytes");
  }
  // The stored checksum covers only the header bytes that come before the checksum field,
  // kHeaderChecksum of them.
  if (mismatch(zpc::load<std::uint64_t>(header.data() + zpc::kHeaderChecksum),
               zpc::checksum(std::span(header).first(zpc::kHeaderChecksum)))) {
    fail("header (byte offset 0): the checksum does not match; the header is damaged");
  }
  index.major_version = zpc::load<std::uint16_t>(header.data() + zpc::kHeaderMajor);
  index.minor_version = zpc::load<std::uint16_t>(header.data() + zpc::kHeaderMinor);
  // Only the major version must match. Any minor version is accepted, and read_sections skips the
  // sections it does not recognise.
  if (index.major_version != zpc::kMajorVersion) {
    fail("header (byte offset " + std::to_string(zpc::kHeaderMajor) +
         "): unsupported format version " + std::to_string(index.major_version) + "." +
         std::to_string(index.minor_version) + "; this reader reads " +
         std::to_string(zpc::kMajorVersion) + ".x files");
  }
  const auto encoding = zpc::load<std::uint16_t>(header.data() + zpc::kHeaderEncoding);
  // Values above Zstd are refused before the cast below, so index.encoding only ever holds a value
  // this reader handles.
  if (encoding > static_cast<std::uint16_t>(Encoding::Zstd)) {
    fail("header (byte offset " + std::to_string(zpc::kHeaderEncoding) + "): unknown encoding " +
         std::to_string(encoding) + " (0 raw, 1 zstd)");
  }
  index.encoding = static_cast<Encoding>(encoding);
  index.flags = zpc::load<std::uint16_t>(header.data() + zpc::kHeaderFlags);
  // Masking off the known flags leaves only the bits this reader cannot interpret. For example, if
  // the known mask were 1, flags 3 would be reported as unknown flags 2.
  if ((index.flags & ~zpc::kKnownFlags) != 0) {
    fail("header (byte offset " + std::to_string(zpc::kHeaderFlags) + "): unknown flags " +
         std::to_string(index.flags & ~zpc::kKnownFlags) + "; this reader knows only " +
         std::to_string(zpc::kKnownFlags) + ", interleaved zstd blocks");
  }
  // Interleaving only loosens where zstd blocks may lie (see read_blocks). Raw blocks are placed
  // by their sample numbers, so the flag has no meaning in a raw file.
  if ((index.flags & zpc::kFlagInterleaved) != 0 && index.encoding == Encoding::Raw) {
    fail("header (byte offset " + std::to_string(zpc::kHeaderFlags) +
         "): the flag of interleaved blocks is set in a raw file, whose tiles lie whole");
  }
  index.clock_hz = zpc::load<std::uint64_t>(header.data() + zpc::kHeaderClock);
}

std::vector<unsigned char> ZpcReader::State::read_index() {
  const std::uint64_t file_size = index.file_size;
  // This cannot wrap, because open has already refused a file smaller than a header plus a
  // trailer.
  const std::uint64_t trailer_offset = file_size - zpc::kTrailerSize;
  std::array<unsigned char, zpc::kTrailerSize> trailer{};
  read_at(trailer_offset, trailer.data(), trailer.size(),
          [&] { return section_place("trailer", trailer_offset); });
  // The end mark is checked before any trailer field is used, so a truncated file is named as such
  // rather than giving a bad index location.
  if (!std::equal(zpc::kEndMark.begin(), zpc::kEndMark.end(),
                  trailer.begin() + zpc::kTrailerEndMark)) {
    fail("trailer (byte offset " + std::to_string(trailer_offset + zpc::kTrailerEndMark) +
         "): the file does not end with the .zpc end mark; it is truncated or was not "
         "finished");
  }
  index_offset = zpc::load<std::uint64_t>(trailer.data() + zpc::kTrailerIndexOffset);
  const auto size = zpc::load<std::uint64_t>(trailer.data() + zpc::kTrailerIndexSize);
  // The index must start on an aligned offset, lie between the header and the trailer, end exactly
  // where the trailer begins, and hold at least its fixed head, which read_tiles reads without
  // further checks. The checked add inside within refuses an offset plus size that would overflow.
  if (index_offset % zpc::kAlignment != 0 ||
      !within(index_offset, size, zpc::kHeaderSize, trailer_offset) ||
      index_offset + size != trailer_offset || size < zpc::kIndexHeadSize) {
    fail("trailer (byte offset " + std::to_string(trailer_offset) + "): an index of " +
         range_text(index_offset, size) + " does not fit between the header and the trailer " +
         "at byte offset " + std::to_string(trailer_offset) + "; the file is damaged");
  }
  // The size was just bounded by trailer_offset, so this allocation is never larger than the file.
  std::vector<unsigned char> bytes = read_section("index", index_offset, size);
  if (mismatch(zpc::load<std::uint64_t>(trailer.data() + zpc::kTrailerIndexChecksum),
               zpc::checksum(bytes))) {
    fail("index (byte offset " + std::to_string(index_offset) +
         "): the checksum does not match; the index is damaged");
  }
  return bytes;
}

// `at` is an offset within the index bytes. Adding index_offset turns it into the absolute byte
// offset reported in the file.
void ZpcReader::State::fail_index(std::size_t at, const std::string& problem) const {
  fail("index (byte offset " + std::to_string(index_offset + at) + "): " + problem);
}

// This reads index.tiles[tile].physical_tile, so the tile's record must already be loaded.
// read_tiles calls it only after load_tile has filled that tile.
void ZpcReader::State::fail_tile(std::size_t tile, std::size_t at,
                                 const std::string& problem) const {
  fail("index (byte offset " + std::to_string(index_offset + at) + "): tile " +
       std::to_string(tile) + " (physical " + std::to_string(index.tiles[tile].physical_tile) +
       "): " + problem);
}

void ZpcReader::State::read_tiles(const std::vector<unsigned char>& raw) {
  const unsigned char* head = raw.data();
  const auto tile_count = zpc::load<std::uint64_t>(head + zpc::kIndexTileCount);
  const auto block_count = zpc::load<std::uint64_t>(head + zpc::kIndexBlockCount);
  // This cannot wrap, because read_index refused an index smaller than kIndexHeadSize.
  const std::uint64_t records = raw.size() - zpc::kIndexHeadSize;
  const std::optional<std::uint64_t> tile_bytes = multiply(tile_count, zpc::kTileRecordSize);
  const std::optional<std::uint64_t> block_bytes = multiply(block_count, zpc::kBlockRecordSize);
  const std::optional<std::uint64_t> needed =
      tile_bytes && block_bytes ? add(*tile_bytes, *block_bytes) : std::nullopt;
  // Both products and their sum are overflow-checked, and together they must fill the record bytes
  // exactly. For example, 2 tiles and 3 blocks need 2 × kTileRecordSize + 3 × kBlockRecordSize
  // bytes. This is what bounds the resizes further down by the file's size.
  if (!needed || *needed != records) {
    fail_index(zpc::kIndexTileCount, std::to_string(tile_count) + " tiles and " +
                                         std::to_string(block_count) +
                                         " blocks do not fill the index's " +
                                         std::to_string(records) + " bytes of records");
  }
  index.sample_count = zpc::load<std::uint64_t>(head + zpc::kIndexSampleCount);
  index.step_count = zpc::load<std::uint64_t>(head + zpc::kIndexStepCount);
  const auto steps_offset = zpc::load<std::uint64_t>(head + zpc::kIndexStepsOffset);
  const auto steps_size = zpc::load<std::uint64_t>(head + zpc::kIndexStepsSize);
  // The step table must lie after the header and before the index. Tiles must lie before the step
  // table, and sections lie between the step table and the index.
  if (!within(steps_offset, steps_size, zpc::kHeaderSize, index_offset)) {
    fail_index(zpc::kIndexStepsOffset, "a step table of " + range_text(steps_offset, steps_size) +
                                           " lies outside the file's data (byte offsets " +
                                           std::to_string(zpc::kHeaderSize) + " to " +
                                           std::to_string(index_offset) + ")");
  }

  index.tiles.resize(static_cast<std::size_t>(tile_count));
  index.blocks.resize(static_cast<std::size_t>(block_count));
  // Blocks are handed to tiles in order. Tile t owns the contiguous run of blocks that starts
  // where tile t-1's run ended.
  std::uint64_t next_block = 0;
  std::uint64_t samples = 0;
  for (std::size_t t = 0; t < index.tiles.size(); ++t) {
    const std::size_t at = zpc::kIndexHeadSize + (t * zpc::kTileRecordSize);
    Tile& tile = index.tiles[t];
    tile = zpc::load_tile(raw.data() + at);
    tile.first_block = next_block;
    // Comparing against the blocks still unassigned avoids the overflow that next_block +
    // tile.block_count could cause. next_block never exceeds block_count at this point, so the
    // subtraction cannot wrap.
    if (tile.block_count > block_count - next_block) {
      fail_tile(t, at + zpc::kTileBlockCount,
                "the tiles' block counts add up to more than the index's " +
                    std::to_string(block_count) + " blocks");
    }
    next_block += tile.block_count;
    if (!within(tile.offset, tile.size, zpc::kHeaderSize, steps_offset)) {
      fail_tile(t, at + zpc::kTileDataOffset,
                "its data, " + range_text(tile.offset, tile.size) +
                    ", lies outside the tiles' data (byte offsets " +
                    std::to_string(zpc::kHeaderSize) + " to " + std::to_string(steps_offset) + ")");
    }
    // A raw tile's size follows from its sample count. For example, 5 samples make 20-byte
    // columns, each padded to 24, and three columns take 72 bytes.
    if (index.encoding == Encoding::Raw) {
      const std::optional<std::uint64_t> expected = raw_tile_size(tile.sample_count);
      if (!expected || *expected != tile.size || tile.offset % zpc::kAlignment != 0) {
        fail_tile(t, at + zpc::kTileSampleCount,
                  std::to_string(tile.sample_count) + " raw samples do not fit its data of " +
                      range_text(tile.offset, tile.size) +
                      " (three columns of 4 bytes a sample, each padded to 8 bytes, at an "
                      "offset that is a multiple of 8)");
      }
    }
    // The tile's first_block, offset and size must be set before this call, since read_blocks
    // checks every block against them.
    read_blocks(raw, t);
    // Summing through the checked add means a file whose tile counts overflow is refused rather
    // than wrapping to match the index's total.
    const std::optional<std::uint64_t> sum = add(samples, tile.sample_count);
    if (!sum) {
      fail_tile(t, at + zpc::kTileSampleCount, "the tiles' sample counts overflow");
    }
    samples = *sum;
  }
  // Each tile's run was bounded above, but the runs together may still fall short. This catches
  // blocks that no tile claims.
  if (next_block != block_count) {
    fail_index(zpc::kIndexBlockCount, "the tiles' block counts add up to " +
                                          std::to_string(next_block) + ", not the index's " +
                                          std::to_string(block_count) + " blocks");
  }
  if (samples != index.sample_count) {
    fail_index(zpc::kIndexSampleCount, "the tiles' sample counts add up to " +
                                           std::to_string(samples) + ", not the index's " +
                                           std::to_string(index.sample_count) + " samples");
  }
  // The step table's location is recorded only once every tile and block has passed.
  // read_sections, steps_checksum, read_steps and whole_step_table all rely on it.
  steps_location = {steps_offset, steps_size};
}

void ZpcReader::State::read_blocks(const std::vector<unsigned char>& raw, std::size_t t) {
  const Tile& tile = index.tiles[t];
  // Block records follow all the tile records in the index. For example, with 4 tiles they start
  // at kIndexHeadSize + 4 × kTileRecordSize.
  const std::size_t blocks_at = zpc::kIndexHeadSize + (index.tiles.size() * zpc::kTileRecordSize);
  std::uint64_t next_sample = 0;
  // next_sample and next_offset track where the previous block ended: in samples counted from the
  // tile's start, and in file bytes.
  std::uint64_t next_offset = tile.offset;
  for (std::size_t k = 0; k < tile.block_count; ++k) {
    // j stays below block_count, because read_tiles checked this tile's run before calling here.
    const auto j = static_cast<std::size_t>(tile.first_block + k);
    const std::size_t at = blocks_at + (j * zpc::kBlockRecordSize);
    Block& block = index.blocks[j];
    block = zpc::load_block(raw.data() + at);
    const std::string which = "block " + std::to_string(k) + ": ";
    if (block.sample_count == 0 || block.sample_count > zpc::kMaxBlockSamples) {
      fail_tile(t, at + zpc::kBlockSampleCount,
                which + "holds " + std::to_string(block.sample_count) +
                    " samples; a block holds 1 to " + std::to_string(zpc::kMaxBlockSamples));
    }
    // Block sample ranges must follow on without gaps or overlap. For example, blocks of 100 and
    // 50 samples must begin at samples 0 and 100.
    if (block.first_sample != next_sample) {
      fail_tile(t, at + zpc::kBlockFirstSample,
                which + "begins at sample " + std::to_string(block.first_sample) +
                    ", but the blocks before it end at sample " + std::to_string(next_sample));
    }
    next_sample += block.sample_count;  // below 2^64: at most 2^16 a block
    if (next_sample > tile.sample_count) {
      fail_tile(t, at + zpc::kBlockSampleCount,
                which + "ends at sample " + std::to_string(next_sample) + ", past the tile's " +
                    std::to_string(tile.sample_count) + " samples");
    }
    // By default a block starts exactly where the previous one ended. In an interleaved file, a
    // block after the first may start anywhere at or after that point. The gap may then hold other
    // bytes, but the first block must still start at the tile's offset.
    std::uint64_t expected_offset = next_offset;
    std::uint64_t expected_size = block.size;
    if (interleaved() && k != 0 && block.offset >= next_offset) {
      expected_offset = block.offset;  // anywhere after the block before
    }
    // In raw files the expected offset and size are derived from the block's own samples rather
    // than from the block before it, so the stored values must match them.
    if (index.encoding == Encoding::Raw) {
      expected_offset = tile.offset + (4 * block.first_sample);
      expected_size = zpc::kSampleBytes * block.sample_count;
    }
    // Besides lying in the expected place, a block must be non-empty and lie inside its tile's
    // data. This bounds every later read of the block.
    if (block.offset != expected_offset || block.size != expected_size || block.size == 0 ||
        !within(block.offset, block.size, tile.offset, tile.offset + tile.size)) {
      fail_tile(t, at + zpc::kBlockOffset,
                which + range_text(block.offset, block.size) +
                    " is not where the tile's blocks go (its data is " +
                    range_text(tile.offset, tile.size) + ", the block expected at byte offset " +
                    std::to_string(expected_offset) + ")");
    }
    // This cannot overflow, because the block was just checked to lie within the tile's data.
    next_offset = block.offset + block.size;
  }
  // Together with the overshoot check above, this makes the blocks cover exactly the tile's
  // samples.
  if (next_sample != tile.sample_count) {
    fail_tile(t, zpc::kIndexHeadSize + (t * zpc::kTileRecordSize) + zpc::kTileSampleCount,
              "its blocks hold " + std::to_string(next_sample) + " samples, not its " +
                  std::to_string(tile.sample_count));
  }
  // For zstd tiles, the last block must end exactly at the end of the tile's data, leaving no
  // bytes that no block covers.
  if (index.encoding == Encoding::Zstd && next_offset != tile.offset + tile.size) {
    fail_tile(t, zpc::kIndexHeadSize + (t * zpc::kTileRecordSize) + zpc::kTileDataSize,
              "its blocks take " + std::to_string(next_offset - tile.offset) +
                  " bytes, not its data's " + std::to_string(tile.size));
  }
}

void ZpcReader::State::read_sections() {
  // Sections begin at the first aligned offset after the step table and are walked one after
  // another until the index.
  std::uint64_t at = zpc::aligned(steps_location.offset + steps_location.size);
  while (at < index_offset) {
    const std::string place = section_place("section", at);
    // The room left is checked before the head is read, so read_section never reads into the
    // index.
    if (index_offset - at < zpc::kSectionHeadSize) {
      fail(place + ": " + std::to_string(index_offset - at) +
           " bytes before the index are too few for a section's head (" +
           std::to_string(zpc::kSectionHeadSize) + " bytes)");
    }
    const std::vector<unsigned char> head = read_section("section", at, zpc::kSectionHeadSize);
    const auto size = zpc::load<std::uint64_t>(head.data() + zpc::kSectionSize);
    const std::uint64_t content = at + zpc::kSectionHeadSize;
    // With content as the lower bound, only the end is tested here. A size that runs into the
    // index, or that overflows, is refused.
    if (!within(content, size, content, index_offset)) {
      fail(place + ": its content of " + range_text(content, size) +
           " runs past the index at byte offset " + std::to_string(index_offset));
    }
    // Sections with any other tag are passed over by their size, without their content being read.
    if (std::equal(zpc::kSummaryTag.begin(), zpc::kSummaryTag.end(),
                   head.begin() + zpc::kSectionTag)) {
      const std::vector<unsigned char> bytes = read_section("summary", content, size);
      if (mismatch(zpc::load<std::uint64_t>(head.data() + zpc::kSectionChecksum),
                   zpc::checksum(bytes))) {
        fail(section_place("summary", content) +
             ": the checksum does not match; the summary is damaged");
      }
      // A second summary section is refused rather than replacing the first.
      if (index.summaries) {
        fail(section_place("summary", content) + ": the file has a summary already");
      }
      read_summary(bytes, content);
    }
    at = zpc::aligned(content + size);
  }
}

void ZpcReader::State::read_summary(const std::vector<unsigned char>& bytes, std::uint64_t offset) {
  // Offsets given to fail_at are relative to the summary's content. Adding the content's file
  // offset turns them into absolute byte offsets.
  const auto fail_at = [&](std::uint64_t at, const std::string& problem) {
    fail(section_place("summary", offset + at) + ": " + problem);
  };
  // The length is checked before the tile count is loaded, so loading the count never reads past
  // the bytes.
  if (bytes.size() < zpc::kSummaryHeadSize ||
      zpc::load<std::uint64_t>(bytes.data() + zpc::kSummaryTileCount) != index.tiles.size()) {
    fail_at(0,
            "it does not begin with the index's tile count, " + std::to_string(index.tiles.size()));
  }
  std::vector<ZpcTileSummary> summaries(index.tiles.size());
  std::uint64_t at = zpc::kSummaryHeadSize;
  for (std::size_t t = 0; t < summaries.size(); ++t) {
    const std::string which = "tile " + std::to_string(t) + ": ";
    // `at` never exceeds bytes.size() at this point: it starts at the head size, which was
    // checked, and grows only after a check. So the subtraction cannot wrap.
    if (bytes.size() - at < zpc::kSummaryTileSize) {
      fail_at(at, which + "its record runs past the summary's end");
    }
    const unsigned char* record = bytes.data() + at;
    const auto edges = zpc::load<std::uint32_t>(record + zpc::kSummaryEdgeCount);
    const std::uint64_t samples = index.tiles[t].sample_count;
    ZpcTileSummary& summary = summaries[t];
    summary.rest_least_start = zpc::load<std::uint32_t>(record + zpc::kSummaryRestLeast);
    summary.rest_most_start = zpc::load<std::uint32_t>(record + zpc::kSummaryRestMost);
    summary.rest_latest_end = zpc::load<std::uint64_t>(record + zpc::kSummaryRestLatest);
    // Rests are the samples that are not edges. For example, 10 samples with 3 edges give 7 rests.
    // When edges exceed samples the count is set to 0 here, and the record is refused below.
    summary.rest_count = edges <= samples ? samples - edges : 0;
    // A tile with no rests must have all three fields zero. Otherwise the least start must not
    // exceed the most start, the latest end must not come before the most start, and their
    // difference must fit in 32 bits.
    const bool plausible = summary.rest_count == 0
                               ? summary.rest_least_start == 0 && summary.rest_most_start == 0 &&
                                     summary.rest_latest_end == 0
                               : summary.rest_least_start <= summary.rest_most_start &&
                                     summary.rest_latest_end >= summary.rest_most_start &&
                                     summary.rest_latest_end - summary.rest_most_start <=
                                         std::numeric_limits<std::uint32_t>::max();
    if (edges > samples || !plausible ||
        zpc::load<std::uint32_t>(record + zpc::kSummaryReserved) != 0) {
      fail_at(at, which + "its record does not fit its " + std::to_string(samples) + " samples (" +
                      std::to_string(edges) + " edges)");
    }
    at += zpc::kSummaryTileSize;
    // Dividing the bytes left, rather than multiplying edges by the edge size, cannot overflow.
    // For example, if edges took 8 bytes, 20 bytes left would allow 2 edges.
    if ((bytes.size() - at) / zpc::kSummaryEdgeSize < edges) {
      fail_at(at, which + "its " + std::to_string(edges) + " edges run past the summary's end");
    }
    summary.edges.resize(edges);
    for (ZpcEdge& edge : summary.edges) {
      edge.relative_start = zpc::load<std::uint32_t>(bytes.data() + at);
      edge.duration = zpc::load<std::uint32_t>(bytes.data() + at + 4);
      at += zpc::kSummaryEdgeSize;
    }
  }
  // The last tile's edges must end the summary exactly, so no bytes may follow.
  if (at != bytes.size()) {
    fail_at(at, std::to_string(bytes.size() - at) + " bytes follow the last tile's record");
  }
  // The summaries are stored only after every record has passed, so a failed open leaves
  // index.summaries unset.
  index.summaries = std::move(summaries);
}

std::uint64_t ZpcReader::State::steps_checksum() const {
  const auto [offset, size] = steps_location;
  // For a file held in memory, the whole table is checksummed in one pass without being copied.
  if (descriptor < 0) {
    return zpc::checksum(std::span(bytes_of(memory.substr(offset, size)), size));
  }
  // A file read from a descriptor is checksummed through one reused buffer of at most
  // kChecksumPiece bytes. For example, a 3 MiB table is read into one 1 MiB buffer three times.
  // The function passed to zpc::checksum returns each next piece.
  std::vector<unsigned char> piece(static_cast<std::size_t>(std::min(size, kChecksumPiece)));
  std::uint64_t done = 0;
  return zpc::checksum([&]() -> std::span<const unsigned char> {
    const auto count = static_cast<std::size_t>(std::min(size - done, kChecksumPiece));
    read_at(offset + done, piece.data(), count,
            [&] { return section_place("step table", offset); });
    done += count;
    return std::span(piece).first(count);
  });
}

void ZpcReader::State::read_steps(const std::vector<unsigned char>& raw) {
  const auto [offset, size] = steps_location;
  const std::string place = section_place("step table", offset);
  // The step table's checksum is stored in the index head rather than beside the table.
  if (mismatch(zpc::load<std::uint64_t>(raw.data() + zpc::kIndexStepsChecksum), steps_checksum())) {
    fail(place + ": the checksum does not match; the step table is damaged");
  }
  std::array<unsigned char, format::kZstdMagic.size()> magic{};
  // The magic is read only when the table is long enough to hold it. A shorter table fails just
  // below without any read.
  if (size >= magic.size()) {
    read_at(offset, magic.data(), magic.size(), [&] { return std::string(place); });
  }
  if (size < magic.size() || magic != format::kZstdMagic) {
    fail(place + ": it is not a zstd frame");
  }
  LoadLimits json_limits = limits;
  // The step table is parsed under a copy of the load's limits that uses a single thread.
  json_limits.threads = Threads{1};
  const std::string text_name = name + ": " + place;
  // The steps the index says, when they take no more than a text a load
  // accepts, are the table's room as it grows.
  const std::size_t reserve = index.step_count <= limits.max_input_size / sizeof(ProfileStep)
                                  ? static_cast<std::size_t>(index.step_count)
                                  : 0;
  std::optional<detail::StepTable> table;
  try {
    std::optional<detail::InputSource> source;
    if (descriptor < 0) {
      source.emplace(memory.substr(offset, size));
    } else {
      source.emplace(descriptor, offset, size, text_name);
    }
    // When the streamed reader returns nothing, the table is parsed whole instead.
    table = detail::stream_step_table(*source, text_name, json_limits, reserve);
    if (!table) {
      table = whole_step_table(text_name, json_limits);
    }
  } catch (detail::LoadFailure& failure) {
    // A failure from the JSON reader is rethrown as a Fault, so a failed open throws one exception
    // type.
    throw Fault{std::move(failure.message)};
  }
  // The parsed table must agree with the file: it must hold no tiles, its clock must match the
  // header's, and its step count must match the index's.
  if (table->tile_count != 0) {
    fail(place + ": it holds tiles; a .zpc step table holds steps only");
  }
  if (table->clock_hz != index.clock_hz) {
    fail(place + ": its clock_hz " + std::to_string(table->clock_hz) +
         " differs from the header's " + std::to_string(index.clock_hz));
  }
  if (table->steps.size() != index.step_count) {
    fail(place + ": it holds " + std::to_string(table->steps.size()) +
         " steps, but the index says " + std::to_string(index.step_count));
  }
  // Steps are stored only after all three checks have passed.
  steps = std::move(table->steps);
}

detail::StepTable ZpcReader::State::whole_step_table(const std::string& text_name,
                                                     const LoadLimits& json_limits) const {
  const auto [offset, size] = steps_location;
  // The whole compressed table is read into memory. Its size was bounded by the index when the
  // tiles were read.
  const std::vector<unsigned char> bytes = read_section("step table", offset, size);
  Result<CompactProfile> parsed =
      parse_profile(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    text_name, {}, json_limits);
  if (!parsed) {
    // A parse error's message becomes a Fault, as with the streamed reader.
    throw Fault{parsed.error().message};
  }
  const CompactProfile& profile = parsed.value();
  detail::StepTable table;
  table.clock_hz = profile.clock_hz();
  table.tile_count = profile.tiles().size();
  // Only the clock, the tile count and the steps are taken from the parsed profile. read_steps
  // then checks them.
  table.steps.assign(profile.steps().begin(), profile.steps().end());
  return table;
}

}  // namespace zerin_io
