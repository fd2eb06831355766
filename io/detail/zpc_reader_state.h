// The state of an open .zpc file, internal to the reader: what reading the
// index and reading a block share (the file, its checked index and the
// arithmetic and messages of the checks). The reader's API and its load are in
// io/zpc_reader.cpp, opening and checking the index in zpc_index_read.cpp, and
// reading and decoding one block in zpc_block_read.cpp.
//
// Nothing the file says is used before it is checked: the trailer's index
// location against the file's size, the index against its checksum, and every
// count, offset and size in the index against the file and each other, in
// 64-bit arithmetic that refuses to overflow. Only then is memory sized by
// the index, and never more than the file (or, for a load, the profile's
// columns within the load's limit).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <zstd.h>

#include "io/detail/step_table.h"
#include "io/zpc_block.h"
#include "io/zpc_reader.h"

namespace zerin_io {
namespace detail {

// Ends an open or a block read; turned into an Error at the boundary.
struct Fault {
  std::string message;
};

inline constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// The bytes of a section read at a time for its checksum.
inline constexpr std::uint64_t kChecksumPiece = std::uint64_t{1} << 20U;

// A fuzzing build reads on past a checksum that does not match, so that the
// fuzzer's changed bytes reach the checks and the decoding behind it.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
inline constexpr bool kChecksums = false;
#else
inline constexpr bool kChecksums = true;
#endif

// Returns whether a checksum refuses the bytes it covers.
inline bool mismatch(std::uint64_t stored, std::uint64_t computed) {
  return kChecksums && stored != computed;
}

inline std::string system_message(int error_number) {
  return std::generic_category().message(error_number);
}

// Checked 64-bit arithmetic: nothing when the result does not fit.
inline std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  if (a > kMost - b) {
    return std::nullopt;
  }
  return a + b;
}

inline std::optional<std::uint64_t> multiply(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMost / a) {
    return std::nullopt;
  }
  return a * b;
}

// Returns whether [offset, offset + size) lies within [low, high).
inline bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t low,
                   std::uint64_t high) {
  const std::optional<std::uint64_t> end = add(offset, size);
  return offset >= low && end && *end <= high;
}

inline std::string range_text(std::uint64_t offset, std::uint64_t size) {
  return std::to_string(size) + " bytes at byte offset " + std::to_string(offset);
}

// Returns the bytes a raw tile of `count` samples takes: its three columns,
// each padded to 8 bytes; nothing when that does not fit in 64 bits.
inline std::optional<std::uint64_t> raw_tile_size(std::uint64_t count) {
  const std::optional<std::uint64_t> column = multiply(count, 4);
  if (!column || *column > kMost - zpc::kAlignment) {
    return std::nullopt;
  }
  return multiply(zpc::aligned(*column), 3);
}

inline const unsigned char* bytes_of(const std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace detail

struct ZpcScratch::State {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context{nullptr, &ZSTD_freeDCtx};
  std::vector<unsigned char> stored;
  std::vector<unsigned char> decoded;
};

struct ZpcReader::State {
  std::string name;
  LoadLimits limits;
  int descriptor = -1;      // owned; -1 when reading memory
  std::string_view memory;  // the file, when held in memory
  ZpcIndex index;
  std::vector<ProfileStep> steps;
  std::uint64_t index_offset = 0;
  ZpcOpen what = ZpcOpen::Everything;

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

  using Block = zpc::Block;
  using Encoding = zpc::Encoding;
  using StepId = zerin_profile::StepId;
  using Tile = zpc::Tile;

  [[noreturn]] void fail(const std::string& problem) const {
    throw detail::Fault{name + ": " + problem};
  }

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
        fail(place() + ": cannot read " + detail::range_text(offset, size) + ": " +
             detail::system_message(errno));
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

  bool interleaved() const { return (index.flags & zpc::kFlagInterleaved) != 0; }

  // Opening: the header, the trailer and the index, the sections and the
  // step table, each checked (zpc_index_read.cpp).

  void open();

  void read_header();

  // Reads the trailer, then the index it points to, and checks the index's
  // checksum and size.
  std::vector<unsigned char> read_index();

  [[noreturn]] void fail_index(std::size_t at, const std::string& problem) const;

  [[noreturn]] void fail_tile(std::size_t tile, std::size_t at, const std::string& problem) const;

  void read_tiles(const std::vector<unsigned char>& raw);

  // Reads and checks the blocks of tile `t`: each of 1 to kMaxBlockSamples
  // samples, following on from the one before in sample range, together
  // exactly the tile's samples, and where the encoding puts them in the
  // tile's data.
  void read_blocks(const std::vector<unsigned char>& raw, std::size_t t);

  // Reads the sections between the step table and the index: the summary,
  // and any that a later minor version adds, which are skipped.
  void read_sections();

  // Reads the summary's records, each checked against its tile.
  void read_summary(const std::vector<unsigned char>& bytes, std::uint64_t offset);

  // Reads the step table, a zstd-compressed JSON profile without tiles,
  // through the JSON reader, with its limits and messages: streamed
  // (step_table.h), or parsed whole when it is laid out otherwise than a
  // stream can follow.
  void read_steps(const std::vector<unsigned char>& raw);

  // Returns the checksum of the step table's bytes, read a piece at a time.
  std::uint64_t steps_checksum() const;

  // Reads the step table by a load of its whole text.
  detail::StepTable whole_step_table(const std::string& text_name,
                                     const LoadLimits& json_limits) const;

  // One block (zpc_block_read.cpp).

  // Names a block in messages: "tile 3 (physical 17), block 1 (samples 65536 to
  // 131071, byte offset 4718592)".
  std::string block_place(std::size_t t, std::size_t k) const;

  void read_raw(std::size_t t, std::size_t k, const Tile& tile, const Block& block,
                const zpc::ColumnsOut& out) const;

  // Returns the stored bytes of a zstd block: in place for a file in memory,
  // else read into the scratch.
  std::span<const unsigned char> stored(std::size_t t, std::size_t k, const Block& block,
                                        ZpcScratch::State& scratch) const;

  [[noreturn]] void fail_block(std::size_t t, std::size_t k, const std::string& problem) const;

  void decode_zstd(std::span<const unsigned char> frame, std::size_t t, std::size_t k,
                   const Block& block, const zpc::ColumnsOut& out,
                   ZpcScratch::State& scratch) const;

  void read_block(std::size_t t, std::size_t k, const zpc::ColumnsOut& out,
                  ZpcScratch::State& scratch) const;

  // Checks the samples of a raw block where they lie (in a mapped file) as
  // read_block checks those it reads: the checksum, then the samples.
  void check_raw_block(std::size_t t, std::size_t k, const zpc::Columns& in) const;

  // Checks the samples of a block, read and decoded: its first start against
  // the index and its step ids against the step table.
  void check_samples(std::size_t t, std::size_t k, const Block& block,
                     const zpc::Columns& in) const;

  struct Location {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  Location steps_location;
};

}  // namespace zerin_io
