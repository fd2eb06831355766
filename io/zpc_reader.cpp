// Reading .zpc files; see zpc_reader.h and docs/zpc-format.md.
//
// Nothing the file says is used before it is checked: the trailer's index
// location against the file's size, the index against its checksum, and every
// count, offset and size in the index against the file and each other, in
// 64-bit arithmetic that refuses to overflow. Only then is memory sized by
// the index, and never more than the file (or, for a load, the profile's
// columns within the load's limit).
#include "io/zpc_reader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <zstd.h>

#include "io/format_text.h"
#include "io/profile_input.h"
#include "io/zpc_block.h"
#include "profile/scratch_pool.h"

namespace zerin_io {
namespace {

using zerin_profile::CompactProfileBuilder;
using zerin_profile::StepId;
using zerin_profile::TileColumns;
using zpc::Block;
using zpc::Encoding;
using zpc::Tile;

// Ends an open or a block read; turned into an Error at the boundary.
struct Fault {
  std::string message;
};

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// A fuzzing build reads on past a checksum that does not match, so that the
// fuzzer's changed bytes reach the checks and the decoding behind it.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr bool kChecksums = false;
#else
constexpr bool kChecksums = true;
#endif

// Returns whether a checksum refuses the bytes it covers.
bool mismatch(std::uint64_t stored, std::uint64_t computed) {
  return kChecksums && stored != computed;
}

std::string system_message(int error_number) {
  return std::generic_category().message(error_number);
}

// Checked 64-bit arithmetic: nothing when the result does not fit.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  if (a > kMost - b) {
    return std::nullopt;
  }
  return a + b;
}

std::optional<std::uint64_t> multiply(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMost / a) {
    return std::nullopt;
  }
  return a * b;
}

// Returns whether [offset, offset + size) lies within [low, high).
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t low, std::uint64_t high) {
  const std::optional<std::uint64_t> end = add(offset, size);
  return offset >= low && end && *end <= high;
}

std::string range_text(std::uint64_t offset, std::uint64_t size) {
  return std::to_string(size) + " bytes at byte offset " + std::to_string(offset);
}

// Returns the bytes a raw tile of `count` samples takes: its three columns,
// each padded to 8 bytes; nothing when that does not fit in 64 bits.
std::optional<std::uint64_t> raw_tile_size(std::uint64_t count) {
  const std::optional<std::uint64_t> column = multiply(count, 4);
  if (!column || *column > kMost - zpc::kAlignment) {
    return std::nullopt;
  }
  return multiply(zpc::aligned(*column), 3);
}

const unsigned char* bytes_of(const std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Asks the kernel to back the columns, allocated and not yet touched, with
// huge pages: where a page fault is dear (a virtual machine), filling a large
// profile's columns then costs a few hundred faults instead of tens of
// thousands, most of a load's time there. The columns of one load are
// allocated one after another, so they mostly lie in one range of addresses;
// advising the whole range is only a hint, which other memory in it takes no
// harm from.
void advise_huge_pages(std::vector<TileColumns>& tiles) {
#ifdef MADV_HUGEPAGE
  char* lowest = nullptr;
  std::uintptr_t low = std::numeric_limits<std::uintptr_t>::max();
  std::uintptr_t high = 0;
  for (TileColumns& tile : tiles) {
    for (std::vector<std::uint32_t>* column : {&tile.steps, &tile.start_cycles, &tile.end_cycles}) {
      if (column->capacity() != 0) {
        auto* const start = reinterpret_cast<char*>(column->data());
        const auto at = reinterpret_cast<std::uintptr_t>(start);
        if (at < low) {
          low = at;
          lowest = start;
        }
        high = std::max(high, at + (column->capacity() * sizeof(std::uint32_t)));
      }
    }
  }
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21U;
  const std::uintptr_t first = (low / kHugePage + 1) * kHugePage;
  const std::uintptr_t last = high / kHugePage * kHugePage;
  if (lowest != nullptr && last > first) {
    static_cast<void>(::madvise(lowest + (first - low), last - first, MADV_HUGEPAGE));
  }
#else
  static_cast<void>(tiles);
#endif
}

// Passes how far a load has come to the caller's progress function, from
// any thread, one call at a time and a few hundred calls at most.
class ProgressCount {
 public:
  ProgressCount(const Progress& progress, std::uint64_t total)
      : progress_(progress), total_(total), step_(std::max<std::uint64_t>(total / 256, 1)) {
    if (progress_) {
      progress_(0, total_);
    }
  }

  void add(std::uint64_t bytes) {
    if (!progress_) {
      return;
    }
    const std::scoped_lock lock(mutex_);
    done_ += bytes;
    if (done_ >= reported_ + step_ && done_ < total_) {
      reported_ = done_;
      progress_(done_, total_);
    }
  }

  void finish() {
    if (progress_ && total_ != 0) {
      progress_(total_, total_);
    }
  }

 private:
  const Progress& progress_;
  std::uint64_t total_;
  std::uint64_t step_;
  std::mutex mutex_;
  std::uint64_t done_ = 0;
  std::uint64_t reported_ = 0;
};

}  // namespace

struct ZpcScratch::State {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context{nullptr, &ZSTD_freeDCtx};
  std::vector<unsigned char> stored;
  std::vector<unsigned char> decoded;
};

ZpcScratch::ZpcScratch() : state_(std::make_unique<State>()) {}
ZpcScratch::~ZpcScratch() = default;
ZpcScratch::ZpcScratch(ZpcScratch&&) noexcept = default;
ZpcScratch& ZpcScratch::operator=(ZpcScratch&&) noexcept = default;

struct ZpcReader::State {
  std::string name;
  LoadLimits limits;
  int descriptor = -1;      // owned; -1 when reading memory
  std::string_view memory;  // the file, when held in memory
  ZpcIndex index;
  std::vector<ProfileStep> steps;
  std::uint64_t index_offset = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  State(State&&) = delete;
  State& operator=(State&&) = delete;
  ~State() {
    if (descriptor >= 0) {
      static_cast<void>(::close(descriptor));
    }
  }

  [[noreturn]] void fail(const std::string& problem) const { throw Fault{name + ": " + problem}; }

  // Reads `size` bytes at `offset`, which the caller has checked lie within
  // the file as it was opened; a failure is named by place(), the section or
  // block read.
  template <typename Place>
  void read_at(std::uint64_t offset, void* target, std::size_t size, const Place& place) const {
    if (descriptor < 0) {
      std::memcpy(target, memory.data() + offset, size);
      return;
    }
    auto* out = static_cast<char*>(target);
    std::size_t done = 0;
    while (done < size) {
      const ::ssize_t count =
          ::pread(descriptor, out + done, size - done, static_cast<::off_t>(offset + done));
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count < 0) {
        fail(place() + ": cannot read " + range_text(offset, size) + ": " + system_message(errno));
      }
      if (count == 0) {
        fail(place() + ": the file ends at byte offset " + std::to_string(offset + done) +
             " although it was " + std::to_string(index.file_size) +
             " bytes when opened; it changed while being read");
      }
      done += static_cast<std::size_t>(count);
    }
  }

  // Reads the section `name` of `size` bytes at `offset`.
  std::vector<unsigned char> read_section(std::string_view section, std::uint64_t offset,
                                          std::uint64_t size) const {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    read_at(offset, bytes.data(), bytes.size(), [&] { return section_place(section, offset); });
    return bytes;
  }

  static std::string section_place(std::string_view section, std::uint64_t offset) {
    return std::string(section) + " (byte offset " + std::to_string(offset) + ")";
  }

  void open() {
    const std::uint64_t file_size = index.file_size;
    constexpr std::uint64_t kLeast = zpc::kHeaderSize + zpc::kTrailerSize;
    if (file_size < kLeast) {
      fail("the file is " + std::to_string(file_size) + " bytes, shorter than a .zpc header and " +
           "trailer (" + std::to_string(kLeast) + " bytes); it is truncated");
    }
    read_header();
    const std::vector<unsigned char> raw_index = read_index();
    read_tiles(raw_index);
    read_steps(raw_index);
  }

  void read_header() {
    std::array<unsigned char, zpc::kHeaderSize> header{};
    read_at(0, header.data(), header.size(), [] { return section_place("header", 0); });
    if (!zpc::has_magic(
            std::string_view(reinterpret_cast<const char*>(header.data()), header.size()))) {
      fail("header (byte offset 0): the file does not begin with the .zpc magic bytes");
    }
    if (mismatch(zpc::load<std::uint64_t>(header.data() + zpc::kHeaderChecksum),
                 zpc::checksum(std::span(header).first(zpc::kHeaderChecksum)))) {
      fail("header (byte offset 0): the checksum does not match; the header is damaged");
    }
    index.major_version = zpc::load<std::uint16_t>(header.data() + zpc::kHeaderMajor);
    index.minor_version = zpc::load<std::uint16_t>(header.data() + zpc::kHeaderMinor);
    if (index.major_version != zpc::kMajorVersion) {
      fail("header (byte offset " + std::to_string(zpc::kHeaderMajor) +
           "): unsupported format version " + std::to_string(index.major_version) + "." +
           std::to_string(index.minor_version) + "; this reader reads " +
           std::to_string(zpc::kMajorVersion) + ".x files");
    }
    const auto encoding = zpc::load<std::uint16_t>(header.data() + zpc::kHeaderEncoding);
    if (encoding > static_cast<std::uint16_t>(Encoding::Zstd)) {
      fail("header (byte offset " + std::to_string(zpc::kHeaderEncoding) + "): unknown encoding " +
           std::to_string(encoding) + " (0 raw, 1 zstd)");
    }
    index.encoding = static_cast<Encoding>(encoding);
    const auto flags = zpc::load<std::uint16_t>(header.data() + zpc::kHeaderFlags);
    if (flags != 0) {
      fail("header (byte offset " + std::to_string(zpc::kHeaderFlags) + "): unknown flags " +
           std::to_string(flags) + "; version 1 sets none");
    }
    index.clock_hz = zpc::load<std::uint64_t>(header.data() + zpc::kHeaderClock);
  }

  // Reads the trailer, then the index it points to, and checks the index's
  // checksum and size.
  std::vector<unsigned char> read_index() {
    const std::uint64_t file_size = index.file_size;
    const std::uint64_t trailer_offset = file_size - zpc::kTrailerSize;
    std::array<unsigned char, zpc::kTrailerSize> trailer{};
    read_at(trailer_offset, trailer.data(), trailer.size(),
            [&] { return section_place("trailer", trailer_offset); });
    if (!std::equal(zpc::kEndMark.begin(), zpc::kEndMark.end(),
                    trailer.begin() + zpc::kTrailerEndMark)) {
      fail("trailer (byte offset " + std::to_string(trailer_offset + zpc::kTrailerEndMark) +
           "): the file does not end with the .zpc end mark; it is truncated or was not "
           "finished");
    }
    index_offset = zpc::load<std::uint64_t>(trailer.data() + zpc::kTrailerIndexOffset);
    const auto size = zpc::load<std::uint64_t>(trailer.data() + zpc::kTrailerIndexSize);
    if (index_offset % zpc::kAlignment != 0 ||
        !within(index_offset, size, zpc::kHeaderSize, trailer_offset) ||
        index_offset + size != trailer_offset || size < zpc::kIndexHeadSize) {
      fail("trailer (byte offset " + std::to_string(trailer_offset) + "): an index of " +
           range_text(index_offset, size) + " does not fit between the header and the trailer " +
           "at byte offset " + std::to_string(trailer_offset) + "; the file is damaged");
    }
    std::vector<unsigned char> bytes = read_section("index", index_offset, size);
    if (mismatch(zpc::load<std::uint64_t>(trailer.data() + zpc::kTrailerIndexChecksum),
                 zpc::checksum(bytes))) {
      fail("index (byte offset " + std::to_string(index_offset) +
           "): the checksum does not match; the index is damaged");
    }
    return bytes;
  }

  [[noreturn]] void fail_index(std::size_t at, const std::string& problem) const {
    fail("index (byte offset " + std::to_string(index_offset + at) + "): " + problem);
  }

  [[noreturn]] void fail_tile(std::size_t tile, std::size_t at, const std::string& problem) const {
    fail("index (byte offset " + std::to_string(index_offset + at) + "): tile " +
         std::to_string(tile) + " (physical " + std::to_string(index.tiles[tile].physical_tile) +
         "): " + problem);
  }

  void read_tiles(const std::vector<unsigned char>& raw) {
    const unsigned char* head = raw.data();
    const auto tile_count = zpc::load<std::uint64_t>(head + zpc::kIndexTileCount);
    const auto block_count = zpc::load<std::uint64_t>(head + zpc::kIndexBlockCount);
    const std::uint64_t records = raw.size() - zpc::kIndexHeadSize;
    const std::optional<std::uint64_t> tile_bytes = multiply(tile_count, zpc::kTileRecordSize);
    const std::optional<std::uint64_t> block_bytes = multiply(block_count, zpc::kBlockRecordSize);
    const std::optional<std::uint64_t> needed =
        tile_bytes && block_bytes ? add(*tile_bytes, *block_bytes) : std::nullopt;
    if (!needed || *needed != records) {
      fail_index(zpc::kIndexTileCount, std::to_string(tile_count) + " tiles and " +
                                           std::to_string(block_count) +
                                           " blocks do not fill the index's " +
                                           std::to_string(records) + " bytes of records");
    }
    index.sample_count = zpc::load<std::uint64_t>(head + zpc::kIndexSampleCount);
    const auto steps_offset = zpc::load<std::uint64_t>(head + zpc::kIndexStepsOffset);
    const auto steps_size = zpc::load<std::uint64_t>(head + zpc::kIndexStepsSize);
    if (!within(steps_offset, steps_size, zpc::kHeaderSize, index_offset)) {
      fail_index(zpc::kIndexStepsOffset, "a step table of " + range_text(steps_offset, steps_size) +
                                             " lies outside the file's data (byte offsets " +
                                             std::to_string(zpc::kHeaderSize) + " to " +
                                             std::to_string(index_offset) + ")");
    }

    index.tiles.resize(static_cast<std::size_t>(tile_count));
    index.blocks.resize(static_cast<std::size_t>(block_count));
    std::uint64_t next_block = 0;
    std::uint64_t samples = 0;
    for (std::size_t t = 0; t < index.tiles.size(); ++t) {
      const std::size_t at = zpc::kIndexHeadSize + (t * zpc::kTileRecordSize);
      Tile& tile = index.tiles[t];
      tile = zpc::load_tile(raw.data() + at);
      tile.first_block = next_block;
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
                      std::to_string(zpc::kHeaderSize) + " to " + std::to_string(steps_offset) +
                      ")");
      }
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
      read_blocks(raw, t);
      const std::optional<std::uint64_t> sum = add(samples, tile.sample_count);
      if (!sum) {
        fail_tile(t, at + zpc::kTileSampleCount, "the tiles' sample counts overflow");
      }
      samples = *sum;
    }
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
    steps_location = {steps_offset, steps_size};
  }

  // Reads and checks the blocks of tile `t`: each of 1 to kMaxBlockSamples
  // samples, following on from the one before in sample range, together
  // exactly the tile's samples, and where the encoding puts them in the
  // tile's data.
  void read_blocks(const std::vector<unsigned char>& raw, std::size_t t) {
    const Tile& tile = index.tiles[t];
    const std::size_t blocks_at = zpc::kIndexHeadSize + (index.tiles.size() * zpc::kTileRecordSize);
    std::uint64_t next_sample = 0;
    std::uint64_t next_offset = tile.offset;
    for (std::size_t k = 0; k < tile.block_count; ++k) {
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
      std::uint64_t expected_offset = next_offset;
      std::uint64_t expected_size = block.size;
      if (index.encoding == Encoding::Raw) {
        expected_offset = tile.offset + (4 * block.first_sample);
        expected_size = zpc::kSampleBytes * block.sample_count;
      }
      if (block.offset != expected_offset || block.size != expected_size || block.size == 0 ||
          !within(block.offset, block.size, tile.offset, tile.offset + tile.size)) {
        fail_tile(t, at + zpc::kBlockOffset,
                  which + range_text(block.offset, block.size) +
                      " is not where the tile's blocks go (its data is " +
                      range_text(tile.offset, tile.size) + ", the block expected at byte offset " +
                      std::to_string(expected_offset) + ")");
      }
      next_offset = block.offset + block.size;
    }
    if (next_sample != tile.sample_count) {
      fail_tile(t, zpc::kIndexHeadSize + (t * zpc::kTileRecordSize) + zpc::kTileSampleCount,
                "its blocks hold " + std::to_string(next_sample) + " samples, not its " +
                    std::to_string(tile.sample_count));
    }
    if (index.encoding == Encoding::Zstd && next_offset != tile.offset + tile.size) {
      fail_tile(t, zpc::kIndexHeadSize + (t * zpc::kTileRecordSize) + zpc::kTileDataSize,
                "its blocks take " + std::to_string(next_offset - tile.offset) +
                    " bytes, not its data's " + std::to_string(tile.size));
    }
  }

  // Reads the step table, a zstd-compressed JSON profile without tiles,
  // through the JSON reader, with its limits and messages.
  void read_steps(const std::vector<unsigned char>& raw) {
    const auto [offset, size] = steps_location;
    const std::vector<unsigned char> bytes = read_section("step table", offset, size);
    const std::string place = section_place("step table", offset);
    if (mismatch(zpc::load<std::uint64_t>(raw.data() + zpc::kIndexStepsChecksum),
                 zpc::checksum(bytes))) {
      fail(place + ": the checksum does not match; the step table is damaged");
    }
    if (bytes.size() < format::kZstdMagic.size() ||
        !std::equal(format::kZstdMagic.begin(), format::kZstdMagic.end(), bytes.begin())) {
      fail(place + ": it is not a zstd frame");
    }
    LoadLimits json_limits = limits;
    json_limits.threads = Threads{1};
    Result<CompactProfile> table =
        parse_profile(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      name + ": " + place, {}, json_limits);
    if (!table) {
      throw Fault{table.error().message};
    }
    const CompactProfile& profile = table.value();
    if (!profile.tiles().empty()) {
      fail(place + ": it holds tiles; a .zpc step table holds steps only");
    }
    if (profile.clock_hz() != index.clock_hz) {
      fail(place + ": its clock_hz " + std::to_string(profile.clock_hz()) +
           " differs from the header's " + std::to_string(index.clock_hz));
    }
    const auto step_count = zpc::load<std::uint64_t>(raw.data() + zpc::kIndexStepCount);
    if (profile.steps().size() != step_count) {
      fail(place + ": it holds " + std::to_string(profile.steps().size()) +
           " steps, but the index says " + std::to_string(step_count));
    }
    steps.assign(profile.steps().begin(), profile.steps().end());
  }

  // Names a block in messages: "tile 3 (physical 17), block 1 (samples 65536 to
  // 131071, byte offset 4718592)".
  std::string block_place(std::size_t t, std::size_t k) const {
    const Tile& tile = index.tiles[t];
    const Block& block = index.blocks[static_cast<std::size_t>(tile.first_block + k)];
    return "tile " + std::to_string(t) + " (physical " + std::to_string(tile.physical_tile) +
           "), block " + std::to_string(k) + " (samples " + std::to_string(block.first_sample) +
           " to " + std::to_string(block.first_sample + block.sample_count - 1) + ", byte offset " +
           std::to_string(block.offset) + ")";
  }

  void read_raw(std::size_t t, std::size_t k, const Tile& tile, const Block& block,
                const zpc::ColumnsOut& out) const {
    const std::uint64_t column = zpc::aligned(4 * tile.sample_count);
    const std::uint64_t skip = 4 * block.first_sample;
    if (descriptor >= 0 && block.sample_count == tile.sample_count) {
      // The block is the whole tile: one read of its three columns, the
      // padding between them read into a scrap.
      std::array<unsigned char, zpc::kAlignment> scrap{};
      const std::size_t gap = static_cast<std::size_t>(column) - out.steps.size_bytes();
      std::array<::iovec, 5> parts{{{out.steps.data(), out.steps.size_bytes()},
                                    {scrap.data(), gap},
                                    {out.start_cycles.data(), out.start_cycles.size_bytes()},
                                    {scrap.data(), gap},
                                    {out.end_cycles.data(), out.end_cycles.size_bytes()}}};
      ::ssize_t count = 0;
      do {
        count = ::preadv(descriptor, parts.data(), static_cast<int>(parts.size()),
                         static_cast<::off_t>(tile.offset));
      } while (count < 0 && errno == EINTR);
      if (count >= 0 &&
          static_cast<std::uint64_t>(count) == tile.size - column + out.steps.size_bytes()) {
        return;
      }
      // A short or failed read: the reads below say why.
    }
    const auto place = [&] { return block_place(t, k); };
    read_at(tile.offset + skip, out.steps.data(), out.steps.size_bytes(), place);
    read_at(tile.offset + column + skip, out.start_cycles.data(), out.start_cycles.size_bytes(),
            place);
    read_at(tile.offset + (2 * column) + skip, out.end_cycles.data(), out.end_cycles.size_bytes(),
            place);
  }

  // Returns the stored bytes of a zstd block: in place for a file in memory,
  // else read into the scratch.
  std::span<const unsigned char> stored(std::size_t t, std::size_t k, const Block& block,
                                        ZpcScratch::State& scratch) const {
    const auto size = static_cast<std::size_t>(block.size);
    if (descriptor < 0) {
      return {bytes_of(memory) + block.offset, size};
    }
    scratch.stored.resize(size);
    read_at(block.offset, scratch.stored.data(), size, [&] { return block_place(t, k); });
    return scratch.stored;
  }

  [[noreturn]] void fail_block(std::size_t t, std::size_t k, const std::string& problem) const {
    fail(block_place(t, k) + ": " + problem);
  }

  void decode_zstd(std::span<const unsigned char> frame, std::size_t t, std::size_t k,
                   const Block& block, const zpc::ColumnsOut& out,
                   ZpcScratch::State& scratch) const {
    const std::uint64_t expected = zpc::kSampleBytes * block.sample_count;
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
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
    if (ZSTD_isError(frame_size) == 0 && frame_size != frame.size()) {
      fail_block(t, k, std::to_string(frame.size() - frame_size) + " bytes follow its zstd frame");
    }
    if (!scratch.context) {
      scratch.context.reset(ZSTD_createDCtx());
      if (!scratch.context) {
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
    if (decoded != expected) {
      fail_block(t, k,
                 "its zstd frame decodes to " + std::to_string(decoded) + " bytes, not the " +
                     std::to_string(expected) + " it declares");
    }
    zpc::decode_columns(scratch.decoded, out);
  }

  void read_block(std::size_t t, std::size_t k, const zpc::ColumnsOut& out,
                  ZpcScratch::State& scratch) const {
    const Tile& tile = index.tiles[t];
    const Block& block = index.blocks[static_cast<std::size_t>(tile.first_block + k)];
    if (out.steps.size() != block.sample_count || out.start_cycles.size() != block.sample_count ||
        out.end_cycles.size() != block.sample_count) {
      fail_block(t, k,
                 "the columns to read it into do not hold its " +
                     std::to_string(block.sample_count) + " samples");
    }
    if (index.encoding == Encoding::Raw) {
      read_raw(t, k, tile, block, out);
      if (mismatch(block.checksum,
                   zpc::raw_checksum({out.steps, out.start_cycles, out.end_cycles}))) {
        fail_block(t, k, "the checksum does not match; the block is damaged");
      }
    } else {
      const std::span<const unsigned char> frame = stored(t, k, block, scratch);
      if (mismatch(block.checksum, zpc::checksum(frame))) {
        fail_block(t, k, "the checksum does not match; the block is damaged");
      }
      decode_zstd(frame, t, k, block, out, scratch);
    }
    if (out.start_cycles[0] != block.first_start) {
      fail_block(t, k,
                 "its first sample starts at cycle " + std::to_string(out.start_cycles[0]) +
                     ", but the index says " + std::to_string(block.first_start));
    }
    if (!zerin_profile::ids_below(out.steps, steps.size())) {
      const auto outside = std::find_if(out.steps.begin(), out.steps.end(),
                                        [&](StepId id) { return id >= steps.size(); });
      fail_block(t, k,
                 "sample " +
                     std::to_string(block.first_sample +
                                    static_cast<std::uint64_t>(outside - out.steps.begin())) +
                     " refers to step " + std::to_string(*outside) + ", but the step table has " +
                     std::to_string(steps.size()) + " steps");
    }
  }

  struct Location {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  Location steps_location;
};

template <typename Setup>
Result<ZpcReader> ZpcReader::opened(std::string_view name, const LoadLimits& limits,
                                    const Setup& setup) {
  try {
    auto state = std::make_unique<State>();
    state->name = std::string(name);
    state->limits = limits;
    setup(*state);
    state->open();
    return ZpcReader(std::move(state));
  } catch (Fault& fault) {
    return Error{std::move(fault.message)};
  } catch (const std::bad_alloc&) {
    return Error{std::string(name) + ": out of memory while opening"};
  }
}

ZpcReader::ZpcReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZpcReader::~ZpcReader() = default;
ZpcReader::ZpcReader(ZpcReader&&) noexcept = default;
ZpcReader& ZpcReader::operator=(ZpcReader&&) noexcept = default;

Result<ZpcReader> ZpcReader::open(const std::filesystem::path& path, const LoadLimits& limits) {
  return opened(path.string(), limits, [&](State& opening) {
    opening.descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opening.descriptor < 0) {
      opening.fail("cannot open: " + system_message(errno));
    }
    struct stat status {};
    if (::fstat(opening.descriptor, &status) != 0) {
      opening.fail("cannot open: " + system_message(errno));
    }
    if (!S_ISREG(status.st_mode)) {
      opening.fail("cannot open: a .zpc file is read from a regular file or from memory");
    }
    opening.index.file_size = static_cast<std::uint64_t>(status.st_size);
  });
}

Result<ZpcReader> ZpcReader::open_memory(std::string_view contents, std::string_view name,
                                         const LoadLimits& limits) {
  return opened(name, limits, [&](State& opening) {
    opening.memory = contents;
    opening.index.file_size = contents.size();
  });
}

const std::string& ZpcReader::name() const { return state_->name; }
const ZpcIndex& ZpcReader::index() const { return state_->index; }
std::span<const ProfileStep> ZpcReader::steps() const { return state_->steps; }

std::optional<Error> ZpcReader::read_block(std::size_t tile, std::size_t block,
                                           const zpc::ColumnsOut& out, ZpcScratch& scratch) const {
  try {
    state_->read_block(tile, block, out, *scratch.state_);
    return std::nullopt;
  } catch (Fault& fault) {
    return Error{std::move(fault.message)};
  } catch (const std::bad_alloc&) {
    return Error{state_->name + ": out of memory while reading " +
                 state_->block_place(tile, block)};
  }
}

Result<CompactProfile> ZpcReader::load(Threads threads, const Progress& progress) const& {
  return load_columns(threads, progress, nullptr);
}

Result<CompactProfile> ZpcReader::load(Threads threads, const Progress& progress) && {
  return load_columns(threads, progress, &state_->steps);
}

Result<CompactProfile> ZpcReader::load_columns(Threads threads, const Progress& progress,
                                               std::vector<ProfileStep>* steps_to_take) const {
  const State& state = *state_;
  const ZpcIndex& index = state.index;
  const std::optional<std::uint64_t> bytes = multiply(index.sample_count, zpc::kSampleBytes);
  if (!bytes || *bytes > state.limits.max_input_size) {
    return Error{state.name + ": the profile's " + std::to_string(index.sample_count) +
                 " samples take " +
                 (bytes ? detail::size_text(*bytes) : std::string("more than 2^64 bytes")) +
                 " (12 bytes a sample), more than the limit of " +
                 detail::size_text(state.limits.max_input_size) +
                 " on the size of a profile; --max-input-size raises it"};
  }
  try {
    std::vector<TileColumns> tiles(index.tiles.size());
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      const auto count = static_cast<std::size_t>(index.tiles[t].sample_count);
      tiles[t].steps.reserve(count);
      tiles[t].start_cycles.reserve(count);
      tiles[t].end_cycles.reserve(count);
    }
    advise_huge_pages(tiles);
    zerin_profile::parallel_for(threads, tiles.size(), [&](std::size_t t) {
      const auto count = static_cast<std::size_t>(index.tiles[t].sample_count);
      tiles[t].physical_tile = index.tiles[t].physical_tile;
      tiles[t].steps.resize(count);
      tiles[t].start_cycles.resize(count);
      tiles[t].end_cycles.resize(count);
    });

    // The tile of every block, for the loop over blocks.
    std::vector<std::size_t> tile_of(index.blocks.size());
    for (std::size_t t = 0; t < index.tiles.size(); ++t) {
      const ZpcTile& tile = index.tiles[t];
      std::fill_n(tile_of.begin() + static_cast<std::ptrdiff_t>(tile.first_block), tile.block_count,
                  t);
    }
    // Blocks after a failed one are skipped, those before it never: so the
    // failure reported is that of the first faulty block, whatever the
    // threads did.
    std::atomic<std::size_t> first_failure{index.blocks.size()};
    std::mutex failure_mutex;
    std::optional<Error> failure;
    ProgressCount counted(progress, *bytes);
    zerin_profile::ScratchPool<ZpcScratch> pool([] { return ZpcScratch(); });
    zerin_profile::parallel_for(threads, index.blocks.size(), [&](std::size_t j) {
      if (j > first_failure.load(std::memory_order_relaxed)) {
        return;
      }
      const std::size_t t = tile_of[j];
      const ZpcBlock& block = index.blocks[j];
      TileColumns& tile = tiles[t];
      const auto first = static_cast<std::size_t>(block.first_sample);
      const std::size_t count = block.sample_count;
      const zpc::ColumnsOut out{std::span(tile.steps).subspan(first, count),
                                std::span(tile.start_cycles).subspan(first, count),
                                std::span(tile.end_cycles).subspan(first, count)};
      const auto scratch = pool.take();
      std::optional<Error> error =
          read_block(t, static_cast<std::size_t>(j - index.tiles[t].first_block), out, *scratch);
      if (error) {
        const std::scoped_lock lock(failure_mutex);
        if (j < first_failure.load(std::memory_order_relaxed)) {
          first_failure.store(j, std::memory_order_relaxed);
          failure = std::move(error);
        }
        return;
      }
      counted.add(zpc::kSampleBytes * count);
    });
    if (failure) {
      return std::move(*failure);
    }
    counted.finish();
    CompactProfileBuilder builder(index.clock_hz);
    if (steps_to_take != nullptr) {
      for (ProfileStep& step : *steps_to_take) {
        builder.add_step(std::move(step));
      }
      steps_to_take->clear();
    } else {
      for (const ProfileStep& step : state.steps) {
        builder.add_step(step);
      }
    }
    for (TileColumns& tile : tiles) {
      builder.add_tile(std::move(tile));
    }
    return std::move(builder).build();
  } catch (const std::bad_alloc&) {
    return Error{state.name + ": out of memory while loading"};
  }
}

std::optional<std::uint32_t> first_start(const ZpcIndex& index, std::size_t tile) {
  const ZpcTile& record = index.tiles.at(tile);
  if (record.block_count == 0) {
    return std::nullopt;
  }
  return index.blocks.at(static_cast<std::size_t>(record.first_block)).first_start;
}

Result<CompactProfile> load_zpc(const std::filesystem::path& path, const LoadLimits& limits,
                                const Progress& progress) {
  Result<ZpcReader> reader = ZpcReader::open(path, limits);
  if (!reader) {
    return reader.error();
  }
  return std::move(reader).value().load(limits.threads, progress);
}

Result<CompactProfile> parse_zpc(std::string_view contents, std::string_view name,
                                 const LoadLimits& limits, const Progress& progress) {
  Result<ZpcReader> reader = ZpcReader::open_memory(contents, name, limits);
  if (!reader) {
    return reader.error();
  }
  return std::move(reader).value().load(limits.threads, progress);
}

namespace detail {

CompactProfile load_columnar(InputSource& source, const std::filesystem::path& path,
                             std::string_view name, const Progress& progress,
                             const LoadLimits& limits) {
  Result<CompactProfile> loaded = Error{};
  if (path != "-" && source.size()) {
    loaded = load_zpc(path, limits, progress);
  } else {
    // A pipe cannot be read out of order: the file is held whole.
    std::string contents;
    constexpr std::size_t kChunk = std::size_t{1} << 20U;
    std::size_t count = kChunk;
    while (count == kChunk) {
      const std::size_t had = contents.size();
      contents.resize(had + kChunk);
      count = source.read_fully(contents.data() + had, kChunk);
      contents.resize(had + count);
      if (contents.size() > limits.max_input_size) {
        throw LoadFailure{std::string(name) + ": the .zpc file is larger than the limit of " +
                          size_text(limits.max_input_size) +
                          " on the size of a profile; --max-input-size raises it"};
      }
    }
    loaded = parse_zpc(contents, name, limits, progress);
  }
  if (!loaded) {
    throw LoadFailure{loaded.error().message};
  }
  return std::move(loaded).value();
}

}  // namespace detail

}  // namespace zerin_io
