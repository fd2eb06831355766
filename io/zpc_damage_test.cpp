// Damaged and hostile .zpc files: each is refused with a message that names
// the file, the section or the tile and block, and the byte offset; none is
// read past its end or makes the reader allocate what the file does not hold.
// Hostile files are made by taking a good file apart into its sections,
// changing a field, and putting it together again with every checksum right,
// so that the reader's own checks of the field are what refuse it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>
#include <zstd.h>

#include "core/compact_profile.h"
#include "io/profile_file.h"
#include "io/zpc_block.h"
#include "io/zpc_format.h"
#include "io/zpc_reader.h"
#include "io/zpc_writer.h"

namespace zerin_io {
namespace {

using testing::StartsWith;
using zerin_package::profile::StepKind;
using zerin_profile::CompactProfileBuilder;
using zerin_profile::OwnedTileColumns;

// The largest 64-bit value. The hostile cases below build counts and sizes from it, so that adding
// an offset to them, or multiplying them by a record's size, would wrap around, and the expected
// messages show each such field refused with its own numbers as read.
constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// Two steps; tile 0 (physical 7) of 5 samples, tile 1 (physical 9) of 65,539
// samples in two blocks, tile 2 (physical 7 again) empty.
CompactProfile base_profile() {
  CompactProfileBuilder builder(1000);
  // Two steps: a compute step with kernel "k" and an exchange step whose kernel is left as
  // constructed. The samples refer to them only by the ids 0 and 1, and the damage cases below
  // expect a table of 2 steps.
  ProfileStep compute;
  compute.kind = StepKind::Compute;
  compute.kernel = "k";
  ProfileStep exchange;
  exchange.kind = StepKind::Exchange;
  builder.add_step(compute);
  builder.add_step(exchange);
  // Builds `count` samples, each 10 cycles long and back to back, alternating between step 0 and
  // step 1. They start near the top of the 32-bit range, so the cycles wrap: sample 29 starts at
  // 4294967290 and ends at 4294967300 - 2^32 = 4.
  const auto tile = [](std::uint32_t physical, std::size_t count) {
    OwnedTileColumns columns{physical, {}, {}, {}};
    std::uint32_t cycle = 4294967000U;
    for (std::size_t i = 0; i < count; ++i) {
      columns.steps.push_back(static_cast<StepId>(i % 2));
      columns.start_cycles.push_back(cycle);
      cycle += 10;
      columns.end_cycles.push_back(cycle);
    }
    return columns;
  };
  // 65539 is 3 more than the 65536 samples that the messages below allow in a block. So tile 1
  // fills one block and starts a second, of samples 65536 to 65538. Tile 2 repeats physical 7 and,
  // being empty, has no block. That makes 3 blocks: blocks[0] for tile 0, and blocks[1] and
  // blocks[2] for tile 1.
  builder.add_tile(tile(7, 5));
  builder.add_tile(tile(9, 65539));
  builder.add_tile(tile(7, 0));
  return std::move(builder).build().value();
}

// Writes the whole file to memory. A failed write is reported through the EXPECT, but whatever
// bytes were written are still returned.
std::string zpc_bytes(const CompactProfile& profile, ZpcEncoding encoding) {
  std::ostringstream out;
  EXPECT_TRUE(write_zpc(out, profile, encoding).has_value());
  return out.str();
}

// Views the string's bytes as unsigned, the form that zpc::load, zpc::store and zpc::checksum take
// here.
const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// A .zpc file taken apart. assemble() lays it out again: header, data, step
// table, index and trailer, each at a multiple of 8 bytes, with the header's,
// the index's and the step table's checksums recomputed and the index's
// counts and step table location as they are here.
struct Layout {
  // Kept byte for byte except its checksum, which assemble() recomputes. A test can therefore
  // change the version, the encoding or the flags and reach the reader's check of that field
  // rather than its checksum check.
  std::string header;  // 32 bytes
  // Includes any padding after the last tile's data. Its size therefore puts the step table back
  // at the offset the original file had.
  std::string data;    // the tiles' data: bytes [32, step table offset)
  std::string steps;
  // The four counts are written back to the index as they are, not derived from the record
  // vectors. A test can therefore make them disagree with the records that follow.
  std::uint64_t tile_count = 0;
  std::uint64_t block_count = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t step_count = 0;
  // Tile records and then block records, in the index's order. numbered() sets each tile's
  // first_block before reseal() or replace_frame() index into blocks with it.
  std::vector<zpc::Tile> tiles;
  std::vector<zpc::Block> blocks;
  // Where the step table is said to be; absent: where it is put.
  std::optional<std::uint64_t> steps_offset;
  // When set, the index claims this size, while the bytes written are still layout.steps.
  std::optional<std::uint64_t> steps_size;
  // The summary section's content (written with its head and checksum when
  // not empty), and sections after it as they are, head and all.
  std::string summary;
  std::string sections;
};

// Returns a section of `content` under `tag`, head, checksum and padding.
std::string section(const std::array<unsigned char, 8>& tag, const std::string& content) {
  // The head holds the tag, the content's size and the content's checksum at their fixed offsets
  // within kSectionHeadSize bytes.
  std::array<unsigned char, zpc::kSectionHeadSize> head{};
  std::copy(tag.begin(), tag.end(), head.begin() + zpc::kSectionTag);
  zpc::store(head.data() + zpc::kSectionSize, std::uint64_t{content.size()});
  zpc::store(head.data() + zpc::kSectionChecksum,
             zpc::checksum(std::span(bytes_of(content), content.size())));
  // The checksum covers the content only. The zero padding up to a multiple of 8 follows the
  // content and lies outside it.
  std::string bytes(reinterpret_cast<const char*>(head.data()), head.size());
  bytes += content;
  bytes.resize(zpc::aligned(bytes.size()), '\0');
  return bytes;
}

// Expects a well-formed file as write_zpc writes it. Nothing here checks offsets or sizes, so a
// damaged file must be damaged only after it has been taken apart.
Layout take_apart(const std::string& file) {
  Layout layout;
  const unsigned char* bytes = bytes_of(file);
  // The trailer's fixed size places it at the file's end. Its index offset leads to the index
  // head, which holds the counts and the step table's place.
  const std::uint64_t trailer = file.size() - zpc::kTrailerSize;
  const auto index_offset = zpc::load<std::uint64_t>(bytes + trailer + zpc::kTrailerIndexOffset);
  const unsigned char* head = bytes + index_offset;
  layout.header = file.substr(0, zpc::kHeaderSize);
  layout.tile_count = zpc::load<std::uint64_t>(head + zpc::kIndexTileCount);
  layout.block_count = zpc::load<std::uint64_t>(head + zpc::kIndexBlockCount);
  layout.sample_count = zpc::load<std::uint64_t>(head + zpc::kIndexSampleCount);
  layout.step_count = zpc::load<std::uint64_t>(head + zpc::kIndexStepCount);
  const auto steps_offset = zpc::load<std::uint64_t>(head + zpc::kIndexStepsOffset);
  const auto steps_size = zpc::load<std::uint64_t>(head + zpc::kIndexStepsSize);
  // The data is everything from the end of the header up to the step table, so padding after the
  // last tile comes along with it.
  layout.data = file.substr(zpc::kHeaderSize, steps_offset - zpc::kHeaderSize);
  layout.steps = file.substr(steps_offset, steps_size);
  // The summary is read as the section that begins at the first multiple of 8 after the step
  // table.
  const std::uint64_t summary_at = zpc::aligned(steps_offset + steps_size);
  const auto summary_size =
      zpc::load<std::uint64_t>(bytes + summary_at + zpc::kSectionSize);  // this writer's only one
  layout.summary = file.substr(summary_at + zpc::kSectionHeadSize, summary_size);
  // Any sections between the summary's padded end and the index are kept raw, head and all, for
  // assemble() to copy back.
  const std::uint64_t after = zpc::aligned(summary_at + zpc::kSectionHeadSize + summary_size);
  layout.sections = file.substr(after, index_offset - after);
  // The index head is followed by tile_count fixed-size tile records and then block_count block
  // records.
  const unsigned char* record = head + zpc::kIndexHeadSize;
  for (std::uint64_t t = 0; t < layout.tile_count; ++t) {
    layout.tiles.push_back(zpc::load_tile(record));
    record += zpc::kTileRecordSize;
  }
  for (std::uint64_t b = 0; b < layout.block_count; ++b) {
    layout.blocks.push_back(zpc::load_block(record));
    record += zpc::kBlockRecordSize;
  }
  return layout;
}

// Zero-fills the file up to the next multiple of 8, the alignment every part after the header
// starts at.
void pad(std::string& file) { file.resize(zpc::aligned(file.size()), '\0'); }

std::string assemble(const Layout& layout) {
  std::string header = layout.header;
  auto* head = reinterpret_cast<unsigned char*>(header.data());
  // The header checksum covers the bytes before its own field. Recomputing it lets an edited
  // header field pass the checksum check.
  zpc::store(head + zpc::kHeaderChecksum, zpc::checksum(std::span(head, zpc::kHeaderChecksum)));
  std::string file = header + layout.data;
  pad(file);
  // The step table starts where the padded data ends. For an unchanged layout this is the original
  // offset, because the data already ran up to it.
  const std::uint64_t steps_offset = file.size();
  file += layout.steps;
  pad(file);
  // An empty summary writes no section at all, not even a head.
  if (!layout.summary.empty()) {
    file += section(zpc::kSummaryTag, layout.summary);
  }
  // Copied verbatim, so a test can place a head that is cut short, or a size that lies, right
  // before the index.
  file += layout.sections;
  const std::uint64_t index_offset = file.size();
  // Sized from the record vectors, not the counts. With 3 tiles and 3 blocks, raising tile_count
  // to 4 leaves 216 bytes of records that no longer fit the claimed counts, and that is what the
  // reader's message reports.
  std::vector<unsigned char> index(zpc::kIndexHeadSize +
                                   (zpc::kTileRecordSize * layout.tiles.size()) +
                                   (zpc::kBlockRecordSize * layout.blocks.size()));
  zpc::store(index.data() + zpc::kIndexTileCount, layout.tile_count);
  zpc::store(index.data() + zpc::kIndexBlockCount, layout.block_count);
  zpc::store(index.data() + zpc::kIndexSampleCount, layout.sample_count);
  // The override lets a test make the index point the step table somewhere other than where it was
  // written.
  zpc::store(index.data() + zpc::kIndexStepsOffset, layout.steps_offset.value_or(steps_offset));
  zpc::store(index.data() + zpc::kIndexStepsSize, layout.steps_size.value_or(layout.steps.size()));
  // The step table's checksum is always recomputed from layout.steps. A replaced step table
  // therefore reaches the reader's parse of its contents.
  zpc::store(index.data() + zpc::kIndexStepsChecksum,
             zpc::checksum(std::span(bytes_of(layout.steps), layout.steps.size())));
  zpc::store(index.data() + zpc::kIndexStepCount, layout.step_count);
  unsigned char* record = index.data() + zpc::kIndexHeadSize;
  for (const zpc::Tile& tile : layout.tiles) {
    zpc::store_tile(record, tile);
    record += zpc::kTileRecordSize;
  }
  for (const zpc::Block& block : layout.blocks) {
    zpc::store_block(record, block);
    record += zpc::kBlockRecordSize;
  }
  file.append(reinterpret_cast<const char*>(index.data()), index.size());
  std::array<unsigned char, zpc::kTrailerSize> trailer{};
  zpc::store(trailer.data() + zpc::kTrailerIndexOffset, index_offset);
  zpc::store(trailer.data() + zpc::kTrailerIndexSize, std::uint64_t{index.size()});
  // The index checksum covers the whole index after all hostile counts and records are stored, so
  // only the reader's own consistency checks can refuse them.
  zpc::store(trailer.data() + zpc::kTrailerIndexChecksum, zpc::checksum(index));
  std::copy(zpc::kEndMark.begin(), zpc::kEndMark.end(), trailer.begin() + zpc::kTrailerEndMark);
  file.append(reinterpret_cast<const char*>(trailer.data()), trailer.size());
  return file;
}

// Returns where assemble() puts the summary's content and the index.
std::uint64_t summary_offset_of(const Layout& layout) {
  // Mirrors assemble(): the header and data padded to 8, then the step table padded to 8, then one
  // section head. The result is where the summary's content begins.
  return zpc::aligned(zpc::kHeaderSize + layout.data.size()) + zpc::aligned(layout.steps.size()) +
         zpc::kSectionHeadSize;
}

std::uint64_t index_offset_of(const Layout& layout) {
  // Steps back over the summary's head to where its section starts. It then adds the whole section
  // (head, content and padding) when there is a summary, and then the raw later sections.
  return summary_offset_of(layout) - zpc::kSectionHeadSize +
         (layout.summary.empty() ? 0 : section(zpc::kSummaryTag, layout.summary).size()) +
         layout.sections.size();
}

// Sets the checksum of block `b` of tile `t` to match the data as it is now.
void reseal(Layout& layout, std::size_t t, std::size_t b) {
  // Needed after any change to a block's bytes, so that the checksum passes and the reader's later
  // checks are the ones that refuse the block.
  const zpc::Tile& tile = layout.tiles[t];
  zpc::Block& block = layout.blocks[tile.first_block + b];
  // Maps a file offset to layout.data by subtracting the header's size, since the data starts
  // right after the header.
  const auto at = [&](std::uint64_t offset) {
    return reinterpret_cast<const std::uint32_t*>(layout.data.data() + offset - zpc::kHeaderSize);
  };
  // In a raw tile, the step, start and end columns lie one after another, each padded to 8 bytes,
  // and a block's checksum covers its slice of each column. For tile 1's second block: column =
  // aligned(4 × 65539) = 262160, and skip = 4 × 65536 = 262144, so the slices are 3 values each.
  if (layout.header[zpc::kHeaderEncoding] == 0) {
    const std::uint64_t column = zpc::aligned(4 * tile.sample_count);
    const std::uint64_t skip = 4 * block.first_sample;
    block.checksum =
        zpc::raw_checksum({std::span(at(tile.offset + skip), block.sample_count),
                           std::span(at(tile.offset + column + skip), block.sample_count),
                           std::span(at(tile.offset + (2 * column) + skip), block.sample_count)});
  } else {
    // A zstd block's checksum is taken over its compressed bytes as they lie in the data.
    block.checksum = zpc::checksum(
        std::span(reinterpret_cast<const unsigned char*>(at(block.offset)), block.size));
  }
}

// Sets the first_block of every tile from the block counts, as a reader
// would.
Layout numbered(Layout layout) {
  // Numbers the blocks in tile order. For the base profile: tile 0 gets 0, tile 1 gets 1, and the
  // empty tile 2 gets 3, one past the last block. Every test calls this before using reseal() or
  // replace_frame().
  std::uint64_t next = 0;
  for (zpc::Tile& tile : layout.tiles) {
    tile.first_block = next;
    next += tile.block_count;
  }
  return layout;
}

std::string refusal(const std::string& file, const LoadLimits& limits = {}) {
  // Parses from memory under the name "bad.zpc". Success maps to the string "loaded", so a single
  // comparison checks either outcome.
  const Result<CompactProfile> result = parse_profile(file, "bad.zpc", {}, limits);
  return result ? "loaded" : result.error().message;
}

// Replaces a zstd block with a frame of `content`, which declares
// `declared` bytes of content, and reseals it.
void replace_frame(Layout& layout, std::size_t t, std::size_t b, const std::string& content,
                   std::uint64_t declared) {
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  // A real frame of `content` at level 3. Its header is then edited, so the frame can declare a
  // size that its content does not have.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3));
  // The frame header: magic, descriptor (content size field size in its top
  // two bits, single segment flag in bit 5), then the window byte unless
  // single segment, then the content size.
  const auto descriptor = static_cast<unsigned char>(frame[4]);
  // The bit layout of the frame descriptor follows the zstd frame format. The position of the
  // content size field depends on whether a window byte precedes it.
  const bool single = ((descriptor >> 5U) & 1U) != 0;
  const unsigned size_code = descriptor >> 6U;
  const std::size_t field = 5 + (single ? 0 : 1);
  // The declared size is written at the width the size code gives. The two-byte form stores the
  // size less 256, as the zstd format defines for that width.
  if (size_code == 0) {
    frame[field] = static_cast<char>(declared);
  } else if (size_code == 1) {
    zpc::store(reinterpret_cast<unsigned char*>(frame.data() + field),
               static_cast<std::uint16_t>(declared - 256));
  } else {
    zpc::store(reinterpret_cast<unsigned char*>(frame.data() + field),
               static_cast<std::uint32_t>(declared));
  }
  // The new frame may be longer or shorter than the old block. The block's size, its tile's size,
  // and the offsets of every later block and later tile all move by the same amount, so that the
  // index stays consistent.
  zpc::Tile& tile = layout.tiles[t];
  zpc::Block& block = layout.blocks[tile.first_block + b];
  const std::uint64_t at = block.offset - zpc::kHeaderSize;
  layout.data.replace(at, block.size, frame);
  // Signed, because a shorter frame gives a negative shift. For example, a 50-byte frame replacing
  // a 60-byte block moves later offsets back by 10.
  const std::int64_t grown =
      static_cast<std::int64_t>(frame.size()) - static_cast<std::int64_t>(block.size);
  block.size = frame.size();
  tile.size = static_cast<std::uint64_t>(static_cast<std::int64_t>(tile.size) + grown);
  for (std::size_t later = tile.first_block + b + 1; later < layout.blocks.size(); ++later) {
    layout.blocks[later].offset =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(layout.blocks[later].offset) + grown);
  }
  for (std::size_t other = t + 1; other < layout.tiles.size(); ++other) {
    layout.tiles[other].offset =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(layout.tiles[other].offset) + grown);
  }
  // The checksum is sealed last, over the frame as it now lies, so the block passes its checksum
  // and fails only on what the frame holds.
  reseal(layout, t, b);
}

// The transformed columns of `count` samples of step `step`, each 10 cycles
// long from cycle `start` on, as a zstd block holds them.
std::string block_content(std::size_t count, StepId step, std::uint32_t start) {
  // Builds columns of samples that all share one step id. Choosing an id, a count or a start that
  // the index does not expect gives a block that lies about its contents.
  std::vector<StepId> steps(count, step);
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> ends;
  for (std::size_t i = 0; i < count; ++i) {
    starts.push_back(start + static_cast<std::uint32_t>(10 * i));
    ends.push_back(starts.back() + 10);
  }
  // 12 bytes a sample (three 4-byte values), the size that the messages below expect a frame to
  // declare: 5 samples take 60.
  std::string content(12 * count, '\0');
  zpc::encode_columns({steps, starts, ends},
                      std::span(reinterpret_cast<unsigned char*>(content.data()), content.size()));
  return content;
}

TEST(ZpcDamage, TheBaseOfTheDamagedFilesLoads) {
  for (const ZpcEncoding encoding : {ZpcEncoding::Raw, ZpcEncoding::Zstd}) {
    const std::string good = zpc_bytes(base_profile(), encoding);
    // An exact round trip shows that the helpers change nothing on their own, so each refusal
    // below comes from its case's change.
    EXPECT_EQ(assemble(numbered(take_apart(good))), good) << "taking apart is exact";
    EXPECT_EQ(refusal(good), "loaded");
  }
}

TEST(ZpcDamage, TruncatedAtEverySectionIsRefused) {
  for (const ZpcEncoding encoding : {ZpcEncoding::Raw, ZpcEncoding::Zstd}) {
    const std::string good = zpc_bytes(base_profile(), encoding);
    const Layout layout = numbered(take_apart(good));
    // The data runs up to the step table, so its end gives the step table's offset.
    const std::uint64_t steps_offset = zpc::kHeaderSize + layout.data.size();
    const std::uint64_t index_offset = index_offset_of(layout);
    const struct {
      const char* section;
      std::uint64_t size;
      std::string message;
    } cases[] = {
        {"header", 20,
         "bad.zpc: the file is 20 bytes, shorter than a .zpc header and trailer (64 bytes); it is "
         "truncated"},
        {"tile data", layout.blocks[1].offset + 7, ""},
        {"step table", steps_offset + 10, ""},
        {"summary", summary_offset_of(layout) + 4, ""},
        {"index", index_offset + 60, ""},
        {"trailer", good.size() - 1, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.section);
      const std::string cut = good.substr(0, c.size);
      // Every cut after the first 64 bytes fails the end-mark check on the file's last 8 bytes.
      // That is why the offset in the message is the cut size less 8.
      EXPECT_EQ(refusal(cut),
                c.message.empty()
                    ? "bad.zpc: trailer (byte offset " + std::to_string(c.size - 8) +
                          "): the file does not end with the .zpc end mark; it is truncated or "
                          "was not finished"
                    : c.message);
    }
  }
}

TEST(ZpcDamage, FlippedBytesAreRefusedBySection) {
  for (const ZpcEncoding encoding : {ZpcEncoding::Raw, ZpcEncoding::Zstd}) {
    SCOPED_TRACE(static_cast<int>(encoding));
    const std::string good = zpc_bytes(base_profile(), encoding);
    const Layout layout = numbered(take_apart(good));
    const std::uint64_t steps_offset = zpc::kHeaderSize + layout.data.size();
    const std::uint64_t index_offset = index_offset_of(layout);
    const std::uint64_t trailer = good.size() - zpc::kTrailerSize;
    // blocks[2] is tile 1's second block: samples 65536 to 65538.
    const zpc::Block& second = layout.blocks[2];  // tile 1, block 1
    // A raw block's last byte ends its range of the end cycles column.
    const std::uint64_t last_byte = encoding == ZpcEncoding::Raw
                                        ? layout.tiles[1].offset +
                                              (2 * zpc::aligned(4 * layout.tiles[1].sample_count)) +
                                              (4 * (second.first_sample + second.sample_count)) - 1
                                        : second.offset + second.size - 1;
    // The message prefix that the reader gives for any fault found in that block.
    const std::string block_place =
        "bad.zpc: tile 1 (physical 9), block 1 (samples 65536 to 65538, byte offset " +
        std::to_string(second.offset) + "): ";
    const struct {
      const char* where;
      std::uint64_t at;
      std::string message;
    } cases[] = {
        {"the header's version", zpc::kHeaderMajor,
         "bad.zpc: header (byte offset 0): the checksum does not match; the header is damaged"},
        {"a block", second.offset + 1,
         block_place + "the checksum does not match; the block is damaged"},
        {"the last byte of a block", last_byte,
         block_place + "the checksum does not match; the block is damaged"},
        {"the step table", steps_offset + 20,
         "bad.zpc: step table (byte offset " + std::to_string(steps_offset) +
             "): the checksum does not match; the step table is damaged"},
        {"the summary", summary_offset_of(layout) + 20,
         "bad.zpc: summary (byte offset " + std::to_string(summary_offset_of(layout)) +
             "): the checksum does not match; the summary is damaged"},
        {"the index", index_offset + zpc::kIndexHeadSize + 3,
         "bad.zpc: index (byte offset " + std::to_string(index_offset) +
             "): the checksum does not match; the index is damaged"},
        {"the trailer's index checksum", trailer + zpc::kTrailerIndexChecksum,
         "bad.zpc: index (byte offset " + std::to_string(index_offset) +
             "): the checksum does not match; the index is damaged"},
        {"the trailer's index offset", trailer + zpc::kTrailerIndexOffset + 1,
         "bad.zpc: trailer (byte offset " + std::to_string(trailer) + "): an index of " +
             std::to_string(trailer - index_offset) + " bytes at byte offset " +
             std::to_string(index_offset ^ 256U) +
             " does not fit between the header and the trailer at byte offset " +
             std::to_string(trailer) + "; the file is damaged"},
        {"the trailer's end mark", good.size() - 2,
         "bad.zpc: trailer (byte offset " + std::to_string(good.size() - 8) +
             "): the file does not end with the .zpc end mark; it is truncated or was not "
             "finished"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.where);
      std::string damaged = good;
      // Flips the lowest bit of one byte. None of these cases is resealed, so each is refused by
      // the checksum, or by the check, that covers that byte. The flip in the trailer's index
      // offset lands on the offset's second byte, which moves it by 256: hence index_offset ^ 256
      // in that message.
      damaged[c.at] = static_cast<char>(damaged[c.at] ^ 0x01);
      EXPECT_EQ(refusal(damaged), c.message);
    }
    // A damaged magic is no .zpc file: the reader says so, and the loader
    // reads it as the JSON text it is not.
    std::string no_magic = good;
    // Changing a magic byte leaves the file looking like something other than a .zpc file.
    no_magic[1] = 'X';
    EXPECT_EQ(ZpcReader::open_memory(no_magic, "bad.zpc").error().message,
              "bad.zpc: header (byte offset 0): the file does not begin with the .zpc magic bytes");
    // Only the name prefix is checked, since the JSON reader's message about these bytes is not
    // what this test covers.
    EXPECT_THAT(refusal(no_magic), StartsWith("bad.zpc: "));
  }
}

TEST(ZpcDamage, HostileIndexesAreRefusedBeforeTheyAreBelieved) {
  using Change = std::function<void(Layout&)>;
  const struct {
    const char* why;
    ZpcEncoding encoding;
    Change change;
    std::string message;  // after "bad.zpc: "; {I} stands for the index's offset
  } cases[] = {
      {"an unknown major version", ZpcEncoding::Raw,
       [](Layout& l) { l.header[zpc::kHeaderMajor] = 2; },
       "header (byte offset 8): unsupported format version 2.1; this reader reads 1.x files"},
      {"an unknown encoding", ZpcEncoding::Raw,
       [](Layout& l) { l.header[zpc::kHeaderEncoding] = 7; },
       "header (byte offset 12): unknown encoding 7 (0 raw, 1 zstd)"},
      {"unknown flags", ZpcEncoding::Zstd, [](Layout& l) { l.header[zpc::kHeaderFlags] = 3; },
       "header (byte offset 14): unknown flags 2; this reader knows only 1, interleaved zstd "
       "blocks"},
      {"the flag of interleaved blocks in a raw file", ZpcEncoding::Raw,
       [](Layout& l) { l.header[zpc::kHeaderFlags] = 1; },
       "header (byte offset 14): the flag of interleaved blocks is set in a raw file, whose "
       "tiles lie whole"},
      {"more tiles than the index holds", ZpcEncoding::Raw, [](Layout& l) { l.tile_count = 4; },
       "index (byte offset {I}): 4 tiles and 3 blocks do not fill the index's 216 bytes of "
       "records"},
      {"a tile count whose records overflow", ZpcEncoding::Raw,
       [](Layout& l) { l.tile_count = kMost / 16; },
       "index (byte offset {I}): 1152921504606846975 tiles and 3 blocks do not fill the index's "
       "216 bytes of records"},
      {"a step table past the index", ZpcEncoding::Zstd,
       [](Layout& l) { l.steps_size = 1U << 20U; },
       "index (byte offset {I+24}): a step table of 1048576 bytes at byte offset {S} lies "
       "outside the file's data (byte offsets 32 to {I})"},
      {"a step table size that overflows", ZpcEncoding::Zstd,
       [](Layout& l) { l.steps_size = kMost; },
       "index (byte offset {I+24}): a step table of 18446744073709551615 bytes at byte offset "
       "{S} lies outside the file's data (byte offsets 32 to {I})"},
      {"a tile's data past the end of the data", ZpcEncoding::Zstd,
       [](Layout& l) { l.tiles[1].offset += 1U << 30U; },
       "index (byte offset {I+104}): tile 1 (physical 9): its data, {T1} bytes at byte offset "
       "{O1+2^30}, lies outside the tiles' data (byte offsets 32 to {S})"},
      {"a tile's data size that overflows", ZpcEncoding::Zstd,
       [](Layout& l) { l.tiles[1].size = kMost - 8; },
       "index (byte offset {I+104}): tile 1 (physical 9): its data, 18446744073709551607 bytes at "
       "byte offset {O1}, lies outside the tiles' data (byte offsets 32 to {S})"},
      {"a raw tile count whose columns overflow", ZpcEncoding::Raw,
       [](Layout& l) { l.tiles[1].sample_count = kMost / 4; },
       "index (byte offset {I+96}): tile 1 (physical 9): 4611686018427387903 raw samples do "
       "not fit its data of {T1} bytes at byte offset {O1} (three columns of 4 bytes a sample, "
       "each padded to 8 bytes, at an offset that is a multiple of 8)"},
      {"tiles that claim more blocks than there are", ZpcEncoding::Zstd,
       [](Layout& l) { l.tiles[2].block_count = 1; },
       "index (byte offset {I+124}): tile 2 (physical 7): the tiles' block counts add up to "
       "more than the index's 3 blocks"},
      {"tiles that claim fewer blocks than there are", ZpcEncoding::Zstd,
       [](Layout& l) {
         // A copy of the last block record that no tile claims, so the tiles' block counts add up
         // to one fewer than the index's.
         l.blocks.push_back(l.blocks.back());
         ++l.block_count;
       },
       "index (byte offset {I+8}): the tiles' block counts add up to 3, not the index's 4 "
       "blocks"},
      {"a sample count that disagrees with the tiles'", ZpcEncoding::Raw,
       [](Layout& l) { ++l.sample_count; },
       "index (byte offset {I+16}): the tiles' sample counts add up to 65544, not the index's "
       "65545 samples"},
      {"a block of no samples", ZpcEncoding::Zstd, [](Layout& l) { l.blocks[0].sample_count = 0; },
       "index (byte offset {B0+24}): tile 0 (physical 7): block 0: holds 0 samples; a block "
       "holds 1 to 65536"},
      {"a block of too many samples", ZpcEncoding::Raw,
       [](Layout& l) { l.blocks[1].sample_count = 65537; },
       "index (byte offset {B1+24}): tile 1 (physical 9): block 0: holds 65537 samples; a "
       "block holds 1 to 65536"},
      {"a block that leaves a gap", ZpcEncoding::Zstd,
       [](Layout& l) { l.blocks[2].first_sample = 65537; },
       "index (byte offset {B2+16}): tile 1 (physical 9): block 1: begins at sample 65537, "
       "but the blocks before it end at sample 65536"},
      {"a block past its tile's samples", ZpcEncoding::Zstd,
       [](Layout& l) { l.blocks[2].sample_count = 5; },
       "index (byte offset {B2+24}): tile 1 (physical 9): block 1: ends at sample 65541, past "
       "the tile's 65539 samples"},
      {"blocks that hold fewer samples than their tile", ZpcEncoding::Zstd,
       [](Layout& l) { l.tiles[0].sample_count = 6; },
       "index (byte offset {I+64}): tile 0 (physical 7): its blocks hold 5 samples, not its 6"},
      {"a zstd block outside its tile's data", ZpcEncoding::Zstd,
       [](Layout& l) { l.blocks[2].offset += 4; },
       "index (byte offset {B2}): tile 1 (physical 9): block 1: {Z2} bytes at byte offset "
       "{Z2O+4} is not where the tile's blocks go (its data is {T1} bytes at byte offset {O1}, "
       "the block expected at byte offset {Z2O})"},
      {"a zstd block size that overflows", ZpcEncoding::Zstd,
       [](Layout& l) { l.blocks[2].size = kMost; },
       "index (byte offset {B2}): tile 1 (physical 9): block 1: 18446744073709551615 bytes at "
       "byte offset {Z2O} is not where the tile's blocks go (its data is {T1} bytes at byte "
       "offset {O1}, the block expected at byte offset {Z2O})"},
      {"a raw block at the wrong place", ZpcEncoding::Raw,
       [](Layout& l) { l.blocks[2].offset -= 4; },
       "index (byte offset {B2}): tile 1 (physical 9): block 1: 36 bytes at byte offset {Z2O-4} "
       "is not where the tile's blocks go (its data is {T1} bytes at byte offset {O1}, the "
       "block expected at byte offset {Z2O})"},
      {"zstd blocks that leave part of their tile's data", ZpcEncoding::Zstd,
       [](Layout& l) { l.tiles[0].size += 8; },
       "index (byte offset {I+80}): tile 0 (physical 7): its blocks take {T0} bytes, not its "
       "data's {T0+8}"},
      {"interleaved zstd blocks without the flag", ZpcEncoding::Zstd,
       [](Layout& l) { l.blocks[2].offset += 8; },
       "index (byte offset {B2}): tile 1 (physical 9): block 1: {Z2} bytes at byte offset "
       "{Z2O+8} is not where the tile's blocks go (its data is {T1} bytes at byte offset {O1}, "
       "the block expected at byte offset {Z2O})"},
      {"interleaved zstd blocks out of order", ZpcEncoding::Zstd,
       [](Layout& l) {
         // The interleaved flag allows gaps between a tile's blocks, but moving a block 4 bytes
         // back makes it overlap the block before. It is still refused.
         l.header[zpc::kHeaderFlags] = 1;
         l.blocks[2].offset -= 4;
       },
       "index (byte offset {B2}): tile 1 (physical 9): block 1: {Z2} bytes at byte offset "
       "{Z2O-4} is not where the tile's blocks go (its data is {T1} bytes at byte offset {O1}, "
       "the block expected at byte offset {Z2O})"},
      {"a section head cut short by the index", ZpcEncoding::Raw,
       [](Layout& l) { l.sections = std::string(16, 'x'); },
       "section (byte offset {X}): 16 bytes before the index are too few for a section's head "
       "(24 bytes)"},
      {"a section that runs past the index", ZpcEncoding::Raw,
       [](Layout& l) {
         // A section with an unknown tag and 8 bytes of content. It then gets a size of 9, whose
         // ninth byte would lie in the index, since 8 bytes need no padding.
         l.sections = section({'L', 'A', 'T', 'E', 'R', 0, 0, 0}, "12345678");
         l.sections[zpc::kSectionSize] = 9;
       },
       "section (byte offset {X}): its content of 9 bytes at byte offset {X+24} runs past the "
       "index at byte offset {I}"},
      {"a second summary", ZpcEncoding::Raw,
       [](Layout& l) { l.sections = section(zpc::kSummaryTag, l.summary); },
       "summary (byte offset {X+24}): the file has a summary already"},
      {"a summary of another tile count", ZpcEncoding::Zstd, [](Layout& l) { l.summary[0] = 4; },
       "summary (byte offset {U}): it does not begin with the index's tile count, 3"},
      {"a summary record of more edges than samples", ZpcEncoding::Zstd,
       [](Layout& l) { l.summary[zpc::kSummaryHeadSize] = 6; },
       "summary (byte offset {U+8}): tile 0: its record does not fit its 5 samples (6 edges)"},
      {"a summary record whose rest is out of order", ZpcEncoding::Zstd,
       [](Layout& l) {
         // Tile 1's record, after tile 0's and its 5 edges: least above most.
         l.summary[zpc::kSummaryHeadSize + zpc::kSummaryTileSize + (5 * zpc::kSummaryEdgeSize) +
                   zpc::kSummaryRestLeast + 3] = 1;
       },
       "summary (byte offset {U+72}): tile 1: its record does not fit its 65539 samples (16 "
       "edges)"},
      {"a summary whose edges run past its end", ZpcEncoding::Raw,
       [](Layout& l) { l.summary.resize(l.summary.size() - 32); },
       "summary (byte offset {U+96}): tile 1: its 16 edges run past the summary's end"},
      {"bytes after the summary's last record", ZpcEncoding::Raw,
       [](Layout& l) { l.summary += std::string(8, '\0'); },
       "summary (byte offset {U+248}): 8 bytes follow the last tile's record"},
      {"a step count that disagrees with the table", ZpcEncoding::Raw,
       [](Layout& l) { l.step_count = 3; },
       "step table (byte offset {S}): it holds 2 steps, but the index says 3"},
      {"a step table that is not a zstd frame", ZpcEncoding::Raw,
       [](Layout& l) { l.steps = R"({"format": "zerin-profile"})"; },
       "step table (byte offset {S}): it is not a zstd frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Every case starts from a fresh base file, so one case's change cannot leak into the next.
    Layout layout = numbered(take_apart(zpc_bytes(base_profile(), c.encoding)));
    // Changes may move blocks and tiles. The placeholders that name original offsets and sizes are
    // filled from this copy, and those that name positions after the change are filled from the
    // layout as changed.
    const Layout before = layout;
    c.change(layout);
    const std::string file = assemble(layout);
    const std::uint64_t steps_offset = zpc::kHeaderSize + layout.data.size();
    const std::uint64_t index_offset = index_offset_of(layout);
    // Block records start after the index head and all tile records. The {B…} keys count from
    // here.
    const std::uint64_t blocks_at =
        index_offset + zpc::kIndexHeadSize + (zpc::kTileRecordSize * layout.tiles.size());
    const std::uint64_t summary_offset = summary_offset_of(layout);
    // Any later sections lie just before the index, so the index offset less their size gives
    // where they begin.
    const std::uint64_t sections_offset = index_offset - layout.sections.size();
    std::string expected = "bad.zpc: " + c.message;
    // Replaces every occurrence of `key`, since one message may name the same value more than
    // once.
    const auto put = [&](const std::string& key, std::uint64_t value) {
      for (std::size_t at = expected.find(key); at != std::string::npos; at = expected.find(key)) {
        expected.replace(at, key.size(), std::to_string(value));
      }
    };
    put("{I+8}", index_offset + 8);
    put("{I+16}", index_offset + 16);
    put("{I+24}", index_offset + 24);
    put("{I+64}", index_offset + 64);
    put("{I+80}", index_offset + 80);
    put("{I+96}", index_offset + 96);
    put("{I+104}", index_offset + 104);
    put("{I+124}", index_offset + 124);
    put("{I}", index_offset);
    put("{U+8}", summary_offset + 8);
    put("{U+72}", summary_offset + 72);
    put("{U+96}", summary_offset + 96);
    put("{U+248}", summary_offset + 248);
    put("{U}", summary_offset);
    put("{X+24}", sections_offset + 24);
    put("{X}", sections_offset);
    put("{Z2O+8}", before.blocks[2].offset + 8);
    put("{S}", steps_offset);
    put("{B0+24}", blocks_at + 24);
    put("{B1+24}", blocks_at + 40 + 24);
    put("{B2+16}", blocks_at + 80 + 16);
    put("{B2+24}", blocks_at + 80 + 24);
    put("{B2}", blocks_at + 80);
    put("{T0+8}", before.tiles[0].size + 8);
    put("{T0}", before.tiles[0].size);
    put("{O1+2^30}", before.tiles[1].offset + (1U << 30U));
    put("{T1}", before.tiles[1].size);
    put("{O1}", before.tiles[1].offset);
    put("{Z2O+4}", before.blocks[2].offset + 4);
    put("{Z2O-4}", before.blocks[2].offset - 4);
    put("{Z2O}", before.blocks[2].offset);
    put("{Z2}", before.blocks[2].size);
    EXPECT_EQ(refusal(file), expected);
  }
}

// A section that a later minor version adds is skipped; interleaved zstd
// blocks load where the header's flag allows them.
TEST(ZpcDamage, WhatALaterWriterMayDoIsRead) {
  Layout later = numbered(take_apart(zpc_bytes(base_profile(), ZpcEncoding::Raw)));
  // An unknown tag after the summary is skipped, so the file loads.
  later.sections = section({'L', 'A', 'T', 'E', 'R', 0, 0, 0}, "not read");
  EXPECT_EQ(refusal(assemble(later)), "loaded");

  // Tile 1's second block moved 8 bytes on: a gap, with the flag set.
  Layout apart = numbered(take_apart(zpc_bytes(base_profile(), ZpcEncoding::Zstd)));
  apart.header[zpc::kHeaderFlags] = 1;
  zpc::Block& block = apart.blocks[2];
  // Eight bytes go in before tile 1's second block, which needs no reseal: a zstd block's checksum
  // covers only its own bytes, and assemble() recomputes the index checksum. Tile 1 grows by 8,
  // and tile 2, which comes after it, moves by 8.
  apart.data.insert(block.offset - zpc::kHeaderSize, 8, 'x');
  block.offset += 8;
  apart.tiles[1].size += 8;
  apart.tiles[2].offset += 8;
  const Result<CompactProfile> loaded = parse_profile(assemble(apart), "apart.zpc");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  // The gap is read past, not into the samples, so the loaded profile is the base one.
  EXPECT_TRUE(loaded.value() == base_profile());
}

// A step table's text is read as a JSON profile's text: its fields in any
// order, and a fault refused at its step and its place in the text.
TEST(ZpcDamage, StepTablesAreReadAsProfileTexts) {
  const std::string compute = R"({"phase": 0, "epoch": 0, "kind": "compute", "kernel": "k"})";
  const std::string exchange = R"({"phase": 0, "epoch": 0, "kind": "exchange"})";
  const std::string head = R"({"format": "zerin-profile", "version": "1.0", "clock_hz": 1000, )";
  const struct {
    std::string why;
    std::string text;
    std::string message;
  } cases[] = {
      {"fields in another order",
       R"({"steps": [)" + compute + ", " + exchange +
           R"(], "clock_hz": 1000, "tiles": [], "version": "1.0", "format": "zerin-profile"})",
       "loaded"},
      {"a step of an unknown kind",
       head + "\"steps\": [" + compute + ",\n" + R"({"phase": 0, "epoch": 0, "kind": "nap"}],)" +
           "\n\"tiles\": []}",
       "bad.zpc: step table (byte offset {S}): steps[1].kind: unknown step kind \"nap\" (known: "
       "\"exchange\", \"compute\", \"synchronization\" or \"idle\") (line 2, column 34, byte "
       "offset 167)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Layout layout = numbered(take_apart(zpc_bytes(base_profile(), ZpcEncoding::Zstd)));
    // The step table becomes a zstd frame of a whole profile text. assemble() recomputes the step
    // table's checksum, so the reader goes on to parse the text.
    layout.steps.assign(ZSTD_compressBound(c.text.size()), '\0');
    layout.steps.resize(
        ZSTD_compress(layout.steps.data(), layout.steps.size(), c.text.data(), c.text.size(), 3));
    std::string expected = c.message;
    const std::size_t at = expected.find("{S}");
    if (at != std::string::npos) {
      // {S} stands for the step table's offset, which is where the header and data end.
      expected.replace(at, 3, std::to_string(zpc::kHeaderSize + layout.data.size()));
    }
    EXPECT_EQ(refusal(assemble(layout)), expected);
  }
}

TEST(ZpcDamage, BlocksThatLieAboutTheirContentsAreRefused) {
  // Tile 0's only block starts at offset 32, the first byte after the header, since tile 0's data
  // comes first.
  const std::string block_place =
      "bad.zpc: tile 0 (physical 7), block 0 (samples 0 to 4, byte offset 32): ";
  using Change = std::function<void(Layout&)>;
  const struct {
    const char* why;
    ZpcEncoding encoding;
    Change change;
    std::string message;
  } cases[] = {
      {"a step id outside the table", ZpcEncoding::Raw,
       [](Layout& l) {
         // Raw data starts with tile 0's step column, 4 bytes a sample, so byte 12 is the low byte
         // of sample 3's step.
         l.data[std::size_t{3} * 4] = 9;  // sample 3's step id
         reseal(l, 0, 0);
       },
       "sample 3 refers to step 9, but the step table has 2 steps"},
      {"a step id outside the table, compressed", ZpcEncoding::Zstd,
       [](Layout& l) { replace_frame(l, 0, 0, block_content(5, 2, 4294967000U), 60); },
       "sample 0 refers to step 2, but the step table has 2 steps"},
      {"a first start that is not the index's", ZpcEncoding::Raw,
       [](Layout& l) { ++l.blocks[0].first_start; },
       "its first sample starts at cycle 4294967000, but the index says 4294967001"},
      {"a frame that decodes beyond its declared size", ZpcEncoding::Zstd,
       [](Layout& l) { replace_frame(l, 0, 0, block_content(6, 0, 4294967000U), 60); },
       "its zstd frame cannot be decoded: "},
      {"a frame that declares other than 12 bytes a sample", ZpcEncoding::Zstd,
       [](Layout& l) { replace_frame(l, 0, 0, block_content(6, 0, 4294967000U), 72); },
       "its zstd frame declares 72 bytes, but 5 samples take 60"},
      {"a frame that decodes short of its declared size", ZpcEncoding::Zstd,
       [](Layout& l) { replace_frame(l, 0, 0, block_content(4, 0, 4294967000U), 60); },
       "its zstd frame cannot be decoded: "},
      {"bytes that are no zstd frame", ZpcEncoding::Zstd,
       [](Layout& l) {
         // Overwrites the whole frame with 'x' and reseals it, so the checksum passes and only the
         // frame check is left to fail.
         std::fill_n(l.data.begin(), l.blocks[0].size, 'x');
         reseal(l, 0, 0);
       },
       "it is not a zstd frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Layout layout = numbered(take_apart(zpc_bytes(base_profile(), c.encoding)));
    c.change(layout);
    EXPECT_THAT(refusal(assemble(layout)), StartsWith(block_place + c.message));
  }
}

// A frame followed by more bytes in its block is refused, not half read.
TEST(ZpcDamage, BytesAfterABlocksFrameAreRefused) {
  Layout layout = numbered(take_apart(zpc_bytes(base_profile(), ZpcEncoding::Zstd)));
  replace_frame(layout, 0, 0, block_content(5, 0, 4294967000U), 60);
  // Two bytes after the frame, inside the block.
  zpc::Block& block = layout.blocks[0];
  // Block 0 is the first bytes of the data, so index block.size in layout.data falls just after
  // its frame. The two bytes grow the block and tile 0, and every later block and tile moves by 2.
  layout.data.insert(block.size, "zz");
  block.size += 2;
  layout.tiles[0].size += 2;
  for (std::size_t later = 1; later < layout.blocks.size(); ++later) {
    layout.blocks[later].offset += 2;
  }
  for (std::size_t t = 1; t < layout.tiles.size(); ++t) {
    layout.tiles[t].offset += 2;
  }
  // Resealed so that the checksum covers the two trailing bytes, and the refusal names them rather
  // than a checksum.
  reseal(layout, 0, 0);
  EXPECT_EQ(refusal(assemble(layout)),
            "bad.zpc: tile 0 (physical 7), block 0 (samples 0 to 4, byte offset 32): 2 bytes "
            "follow its zstd frame");
}

TEST(ZpcDamage, TheFirstFaultyBlockIsNamedWithAnyThreads) {
  for (const ZpcEncoding encoding : {ZpcEncoding::Raw, ZpcEncoding::Zstd}) {
    std::string file = zpc_bytes(base_profile(), encoding);
    const Layout layout = numbered(take_apart(file));
    for (const std::size_t b : {std::size_t{2}, std::size_t{1}}) {
      // Flips bit 2 of one byte in each of tile 1's two blocks directly in the file, with no
      // reseal, so both blocks fail their checksums.
      file[layout.blocks[b].offset + 2] = static_cast<char>(file[layout.blocks[b].offset + 2] ^ 4);
    }
    for (const std::size_t threads : {1U, 2U, 3U}) {
      // With 1, 2 or 3 threads, the message names block 0 of tile 1, the earlier of the two faulty
      // blocks.
      EXPECT_THAT(refusal(file, {.threads = {threads}}),
                  StartsWith("bad.zpc: tile 1 (physical 9), block 0 "));
    }
  }
}

// A raw file read where it lies (mapped) is checked as one read into memory:
// each damage gives the same message, naming the first faulty block with any
// number of threads.
TEST(ZpcDamage, ARawFileReadInPlaceIsRefusedAsOneReadIntoMemory) {
  // The process id keeps concurrent runs of this test from sharing the directory.
  const std::filesystem::path directory = std::filesystem::temp_directory_path() /
                                          ("zerin-zpc-damage-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const Layout good = numbered(take_apart(zpc_bytes(base_profile(), ZpcEncoding::Raw)));
  // Where a byte of the data section lies in the file's tile data.
  const auto flip = [](Layout& l, std::uint64_t offset) {
    l.data[offset - zpc::kHeaderSize] = static_cast<char>(l.data[offset - zpc::kHeaderSize] ^ 1);
  };
  // Tile 1's end-cycle column starts after its step and start columns, each padded to 8 bytes.
  const std::uint64_t end_column =
      good.tiles[1].offset + (2 * zpc::aligned(4 * good.tiles[1].sample_count));
  using Change = std::function<void(Layout&)>;
  const struct {
    const char* why;
    Change change;
    std::string message;
  } cases[] = {
      {"a step id in a tile's second block", [&](Layout& l) { flip(l, good.blocks[2].offset + 4); },
       "tile 1 (physical 9), block 1 "},
      {"the last end cycle of a tile",
       [&](Layout& l) { flip(l, end_column + (std::uint64_t{4} * 65539) - 1); },
       "tile 1 (physical 9), block 1 "},
      {"two blocks, the second first in the file's order",
       [&](Layout& l) {
         flip(l, good.blocks[2].offset);
         flip(l, good.blocks[1].offset + 8);
       },
       "tile 1 (physical 9), block 0 "},
      {"a step id outside the table",
       [](Layout& l) {
         // Step 9 in a table of 2 steps, resealed so that the step check is what refuses the
         // block.
         l.data[std::size_t{3} * 4] = 9;
         reseal(l, 0, 0);
       },
       "tile 0 (physical 7), block 0 "},
      {"a first start that is not the index's", [](Layout& l) { ++l.blocks[2].first_start; },
       "tile 1 (physical 9), block 1 "},
  };
  const std::filesystem::path file = directory / "bad.zpc";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Layout layout = good;
    c.change(layout);
    const std::string bytes = assemble(layout);
    // The stream is a temporary, so the file is flushed and closed before the load reads it.
    std::ofstream(file, std::ios::binary) << bytes;
    for (const std::size_t threads : {1U, 2U}) {
      const LoadLimits limits{.threads = {threads}};
      const Result<CompactProfile> mapped = load_profile(file, {}, limits);
      ASSERT_FALSE(mapped.has_value());
      EXPECT_THAT(mapped.error().message, StartsWith(file.string() + ": " + c.message));
      // The load from the file and the parse of the same bytes in memory, under the same name and
      // thread count, must give the same message.
      EXPECT_EQ(mapped.error().message,
                parse_profile(bytes, file.string(), {}, limits).error().message);
    }
  }
  std::filesystem::remove_all(directory);
}

// Every cut and every changed byte of a small file either is refused with a
// message that names it or, in padding that nothing reads, loads the same
// profile: no byte outside the checksums changes what is read.
TEST(ZpcDamage, SurvivesEveryTruncationAndByteChange) {
  CompactProfileBuilder builder(1000);
  ProfileStep step;
  step.kernel = "k";
  builder.add_step(step);
  // Three samples, one starting at 4294967290 and ending at 1 across the 32-bit wrap, then an
  // empty tile and a one-sample tile. The file is small enough that every cut and every byte
  // change can be tried.
  builder.add_tile({3, {0, 0, 0}, {4294967290U, 2, 9}, {1, 5, 20}});
  builder.add_tile({4, {}, {}, {}});
  builder.add_tile({5, {0}, {7}, {8}});
  const CompactProfile profile = std::move(builder).build().value();
  for (const ZpcEncoding encoding : {ZpcEncoding::Raw, ZpcEncoding::Zstd}) {
    SCOPED_TRACE(static_cast<int>(encoding));
    const std::string good = zpc_bytes(profile, encoding);
    for (std::size_t size = 0; size < good.size(); ++size) {
      // Every proper prefix of the file, from 0 bytes up to one byte short, is refused with a
      // message that names it.
      EXPECT_THAT(refusal(good.substr(0, size)), StartsWith("bad.zpc: ")) << size;
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
      // Flips the low bit, the high bit and all bits of each byte. A change that still loads must
      // give back the same profile.
      for (const unsigned flip : {0x01U, 0x80U, 0xFFU}) {
        std::string damaged = good;
        damaged[at] = static_cast<char>(static_cast<unsigned char>(damaged[at]) ^ flip);
        const Result<CompactProfile> result = parse_profile(damaged, "bad.zpc");
        if (result) {
          EXPECT_TRUE(result.value() == profile) << at;
        } else {
          EXPECT_THAT(result.error().message, StartsWith("bad.zpc: ")) << at;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zerin_io
