// Writing columnar profile files (.zpc, docs/zpc-format.md).
//
// A ZpcWriter writes a profile as it comes: the header at once, then each
// tile as it is added, then, at finish(), the step table, the index and the
// trailer. It never holds more than one block of a zstd file, or one tile of a
// raw file that arrives in pieces, besides an index entry per tile and block;
// a whole tile given at once is written from the caller's columns.
//
// An interleaved writer takes the tiles side by side instead, as a simulation
// makes them: samples go to any tile in any order of tiles (each tile's in
// sample order), and each tile's zstd block is written when it fills. It holds
// one open block per tile, so its blocks are smaller when there are many tiles.
//
// The first fault (columns of different lengths, a call out of order, a write
// that fails) is kept; later calls do nothing and finish() returns it. A
// writer to a file writes through OutputFile (io/output_file.h): the file
// appears only when finish() succeeds, and a failure leaves an old file at the
// path whole and no temporary behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "core/compact_profile.h"
#include "core/result.h"
#include "io/zpc_format.h"

namespace zerin_io {

using zerin_profile::CompactProfile;
using zerin_profile::Error;
using zerin_profile::ProfileStep;
using zerin_profile::Result;
using zerin_profile::StepId;
using zerin_profile::TileColumns;
using ZpcEncoding = zpc::Encoding;

// The tiles of an interleaved writer, which writes zstd blocks.
struct ZpcInterleaving {
  // The profile's tiles in order, by physical number.
  std::vector<std::uint32_t> physical_tiles;
  // Samples per block, 1 to 65,536; absent: zpc_interleaved_block_samples().
  std::optional<std::uint32_t> block_samples;
};

// Returns the samples per block of an interleaved writer of `tiles` tiles: the
// most, up to 65,536, that keep every tile's open block within 64 MiB
// together, a power of two and at least 1,024.
std::uint32_t zpc_interleaved_block_samples(std::size_t tiles);

class ZpcWriter {
 public:
  // Writes to `out`, which must outlive the writer; messages name no file.
  ZpcWriter(std::ostream& out, std::uint64_t clock_hz, ZpcEncoding encoding);

  // Writes to the file at `path`, put in place by finish().
  ZpcWriter(const std::filesystem::path& path, std::uint64_t clock_hz, ZpcEncoding encoding);

  // An interleaved writer (zstd, header flag kFlagInterleaved), to `out` or to
  // the file at `path`. It takes samples by append_to() only.
  ZpcWriter(std::ostream& out, std::uint64_t clock_hz, ZpcInterleaving tiles);
  ZpcWriter(const std::filesystem::path& path, std::uint64_t clock_hz, ZpcInterleaving tiles);

  ~ZpcWriter();
  ZpcWriter(const ZpcWriter&) = delete;
  ZpcWriter& operator=(const ZpcWriter&) = delete;
  ZpcWriter(ZpcWriter&&) noexcept;
  ZpcWriter& operator=(ZpcWriter&&) noexcept;

  // Writes a whole tile.
  void add_tile(const TileColumns& tile);

  // Starts a tile, whose samples append() then adds in execution order and
  // end_tile() closes.
  void begin_tile(std::uint32_t physical_tile);
  void append(std::span<const StepId> steps, std::span<const std::uint32_t> start_cycles,
              std::span<const std::uint32_t> end_cycles);
  void end_tile();

  // Adds samples to the end of tile `tile` (its place in the interleaving's
  // tiles) of an interleaved writer, writing its block whenever it fills.
  void append_to(std::size_t tile, std::span<const StepId> steps,
                 std::span<const std::uint32_t> start_cycles,
                 std::span<const std::uint32_t> end_cycles);

  // Returns the first fault so far.
  std::optional<Error> error() const;

  // Writes the step table (every step id written must be below its size),
  // the index and the trailer, puts a file in place, and returns the bytes
  // written. Fails with the first fault, a step id outside the table (naming
  // a sample that has it) or a text of a step that is not UTF-8 (as steps[i]).
  // Call it once.
  Result<std::uint64_t> finish(std::span<const ProfileStep> steps);
  // As above, taking the step table over rather than copying it.
  Result<std::uint64_t> finish(std::vector<ProfileStep>&& steps);

 private:
  struct State;

  template <typename Call>
  void guarded(const Call& call);

  std::unique_ptr<State> state_;
};

// Writes the profile as a .zpc file to `out` and returns the bytes written.
Result<std::uint64_t> write_zpc(std::ostream& out, const CompactProfile& profile,
                                ZpcEncoding encoding);

// Saves the profile as a .zpc file at `path`, replacing it only once all of it
// is written, and returns the bytes written.
Result<std::uint64_t> save_zpc(const std::filesystem::path& path, const CompactProfile& profile,
                               ZpcEncoding encoding);

}  // namespace zerin_io
