// The compact profile: what every analysis runs on.
//
// A real profile runs the same few thousand steps on every tile, epoch after
// epoch, so the records of package/profile.h, where each sample owns a copy of
// its step, spend hundreds of bytes on a sample whose own facts are three
// numbers. The compact profile keeps:
//
//   the clock     cycles per second of the tiles;
//   a step table  every distinct step once; a sample refers to it by StepId;
//   per tile      its physical number and three columns of equal length:
//                 step id, start cycle, end cycle (12 bytes a sample), in the
//                 tile's execution order.
//
// A tile's columns are views (TileColumns) over memory the profile keeps
// alive but need not have filled: vectors a producer built, a buffer a file's
// blocks were decoded into, or a file mapped into memory, read in place. The
// profile holds shared owners of that memory, so a copy of a profile shares
// its columns (copying costs in the tiles, not the samples) and keeps them
// alive after the original is gone.
//
// A profile may also be loaded in part: one rank of several loads only the
// tiles of its own chunks, and keeps of every other tile its physical number,
// its sample count and its first sample's start (what a file's index says),
// with no samples. Such a profile is `partial()`: its counts, its chunks and
// its time axis are those of the whole profile, and the chunk loop refuses to
// scan a chunk whose samples were left out, so that no analysis reads an
// empty tile where the profile has samples.
//
// A profile may also be streamed: every tile is left out, and the profile
// holds a TileSource that reads any run of its tiles back on demand (the
// blocks of a file, say). The chunk loop then has each chunk's tiles read by
// the worker that scans it, right before the scan, and frees them after it,
// so a pass over the profile holds one chunk's samples per worker at a time,
// however many the profile has.
//
// A profile is made by CompactProfileBuilder (which checks that every step id
// refers into the table, unless the tile's producer has checked them itself)
// or converted from the records, and cannot change
// afterwards: every member function is const and nothing is cached behind
// them, so one profile can be read by any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/debug_check.h"
#include "core/result.h"
#include "package/profile.h"

namespace zerin_profile {

using zerin_package::profile::CycleSample;
using zerin_package::profile::ProfileReport;
using zerin_package::profile::ProfileStep;
using zerin_package::profile::TileProfile;

// Index of a step in a profile's step table.
using StepId = std::uint32_t;

// One tile's samples as three columns of equal length, in execution order,
// viewed where they lie; the profile they come from keeps them alive.
struct TileColumns {
  std::uint32_t physical_tile = 0;
  std::span<const StepId> steps;
  std::span<const std::uint32_t> start_cycles;  // the tile's counter; wraps modulo 2^32
  std::span<const std::uint32_t> end_cycles;

  std::size_t size() const { return steps.size(); }
  // Compares the physical number and the columns' contents, not where they lie.
  bool operator==(const TileColumns& other) const;
};

// One tile's columns in vectors of its own: how a producer builds a tile
// before handing it to a profile.
struct OwnedTileColumns {
  std::uint32_t physical_tile = 0;
  std::vector<StepId> steps;
  std::vector<std::uint32_t> start_cycles;  // the tile's counter; wraps modulo 2^32
  std::vector<std::uint32_t> end_cycles;

  std::size_t size() const { return steps.size(); }
  bool operator==(const OwnedTileColumns&) const = default;
};

// Returns views over the vectors, which must outlive them.
TileColumns view_of(const OwnedTileColumns& tile);

// Returns a copy of the columns in vectors of their own.
OwnedTileColumns owned_copy(const TileColumns& tile);

// What a profile knows of a tile whether or not its samples are loaded.
struct TileExtent {
  std::size_t sample_count = 0;
  std::optional<std::uint32_t> first_start;  // absent without samples
  bool loaded = true;

  bool operator==(const TileExtent&) const = default;
};

// Some consecutive tiles of a profile, read back by a TileSource.
struct SourcedTiles {
  std::vector<TileColumns> tiles;
  std::shared_ptr<const void> owner;  // what their columns lie in
};

// Where a streamed profile's samples stay until a scan needs them. Any number
// of threads may read from one source at once.
class TileSource {
 public:
  TileSource() = default;
  virtual ~TileSource() = default;
  TileSource(const TileSource&) = delete;
  TileSource& operator=(const TileSource&) = delete;
  TileSource(TileSource&&) = delete;
  TileSource& operator=(TileSource&&) = delete;

  // Returns tiles [first, last) of the profile: those that `reads` flags (a
  // flag per tile of the run; empty: every tile) with their samples, the
  // others with their physical number only. Or why they cannot be read, the
  // same message a whole load of the first faulty one would give.
  virtual Result<SourcedTiles> read(std::size_t first, std::size_t last,
                                    std::span<const std::uint8_t> reads) const = 0;
};

// Thrown by a pass over a streamed profile whose source cannot read a chunk;
// says what the source said.
class TileSourceFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CompactProfile {
 public:
  // An empty profile: clock 0, no steps, no tiles.
  CompactProfile() = default;

  std::uint64_t clock_hz() const { return clock_hz_; }
  std::span<const ProfileStep> steps() const { return steps_; }
  const ProfileStep& step(StepId id) const {
    ZERIN_DCHECK(id < steps_.size());
    return steps_[id];
  }
  // The tiles in the producer's order; physical numbers may repeat.
  std::span<const TileColumns> tiles() const { return tiles_; }
  const TileColumns& tile(std::size_t index) const {
    ZERIN_DCHECK(index < tiles_.size());
    return tiles_[index];
  }
  // The samples of every tile, loaded or not.
  std::size_t sample_count() const { return sample_count_; }

  // Whether the samples of some tile were left out of the load.
  bool partial() const { return !extents_.empty(); }
  // A tile's sample count and first start, loaded or not, and whether its
  // samples are loaded.
  TileExtent tile_extent(std::size_t index) const;
  // Where the tiles left out are read from when a scan needs them; null
  // unless the profile is streamed.
  const TileSource* tile_source() const { return source_.get(); }

  // Compares the clock, the steps and the tiles' contents; not where the
  // columns lie.
  bool operator==(const CompactProfile& other) const;

  // Gives the step table away from a profile that is going: for a reader
  // that parses a step table as a profile, so that it need not copy it.
  std::vector<ProfileStep> take_steps() && { return std::move(steps_); }

 private:
  friend class CompactProfileBuilder;

  std::uint64_t clock_hz_ = 0;
  std::vector<ProfileStep> steps_;
  std::vector<TileColumns> tiles_;
  std::size_t sample_count_ = 0;
  std::vector<TileExtent> extents_;  // per tile when partial, else empty
  // What the columns lie in, each held once; never written through, so
  // copies of the profile may share it across threads.
  std::vector<std::shared_ptr<const void>> owners_;
  std::shared_ptr<const TileSource> source_;
};

// Who checks that a tile's step ids refer into the step table: build(), or
// the producer, which read every id of the tile and compared it with the size
// of the table the builder ends with (the .zpc reader does so block by block
// as it reads them), sparing build() a second pass over every sample.
enum class StepIdCheck : std::uint8_t { ByBuilder, ByProducer };

// Collects a profile's steps and tiles, then checks and seals them. Steps may
// be added after tiles that refer to them; ids are checked by build().
class CompactProfileBuilder {
 public:
  explicit CompactProfileBuilder(std::uint64_t clock_hz = 0);
  ~CompactProfileBuilder();
  CompactProfileBuilder(CompactProfileBuilder&&) noexcept;
  CompactProfileBuilder& operator=(CompactProfileBuilder&&) noexcept;
  CompactProfileBuilder(const CompactProfileBuilder&) = delete;
  CompactProfileBuilder& operator=(const CompactProfileBuilder&) = delete;

  void set_clock_hz(std::uint64_t clock_hz);

  // Appends the step to the table as it is and returns its id; equal steps
  // added this way get ids of their own, as a file's step table may have.
  StepId add_step(ProfileStep step);

  // Appends the steps as add_step() does, one after another; the vector is
  // taken over, not copied, when the table is empty.
  void add_steps(std::vector<ProfileStep> steps);

  // Returns the id of the step equal to `step` among those interned so far,
  // appending it on first sight.
  StepId intern_step(const ProfileStep& step);

  std::size_t step_count() const;

  // Appends a tile whose vectors the profile takes over.
  void add_tile(OwnedTileColumns tile);

  // Appends a tile whose columns lie in memory that `owner` keeps alive and
  // that nothing changes while any profile built here or copied from one
  // lives; the profile shares `owner`. Tiles added one after another with the
  // same owner hold it once. Its step ids are checked by build() unless
  // `check` says the producer has checked them.
  void add_tile(TileColumns tile, std::shared_ptr<const void> owner,
                StepIdCheck check = StepIdCheck::ByBuilder);

  // Appends a tile whose samples are left out: the profile is partial unless
  // the tile has none.
  void add_left_out_tile(std::uint32_t physical_tile, std::size_t sample_count,
                         std::optional<std::uint32_t> first_start);

  // Makes the profile streamed: its tiles left out are read from `source`
  // when a scan needs them.
  void set_tile_source(std::shared_ptr<const TileSource> source);

  // Returns the profile, or an error naming the first tile whose columns
  // differ in length or whose sample refers to a step outside the table.
  Result<CompactProfile> build() &&;

 private:
  struct Interning;
  CompactProfile profile_;
  std::unique_ptr<Interning> interning_;
  std::vector<std::optional<TileExtent>> left_out_;  // per tile added
  std::vector<StepIdCheck> id_checks_;               // per tile added
  std::vector<OwnedTileColumns> owned_;              // the vectors of tiles added by value
};

// Returns whether every id is below `count`, the size of a step table.
bool ids_below(std::span<const StepId> ids, std::size_t count);

// Returns the compact form of the records: equal steps are stored once, in the
// order of their first use (tiles in order, samples in order).
CompactProfile compact_profile(const ProfileReport& report);

// Returns the records of a compact profile; every sample owns a copy of its
// step. compact_profile of the result equals a profile whose step table holds
// only used steps in order of first use.
ProfileReport profile_report(const CompactProfile& profile);

}  // namespace zerin_profile
