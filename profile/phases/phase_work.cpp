// Phase work over a compact profile.
//
// Everything the walk asks of a step (is it a barrier and of which key, does
// it cut compute off, is it counted and in which kernel row) is looked up
// once per distinct step into dense ids. The barriers are measured first, so
// that each barrier's last-arriving tile is known; then every chunk of tiles
// walks its tiles backwards and sums per phase and per (phase, kernel row)
// rather than keeping samples. Chunks merge in profile order: the sums do not
// care, and the few facts where the first or the last tile entry of a
// physical tile wins come out as in one walk over the whole profile.
#include "profile/phases/phase_work.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/archive.h"
#include "core/chunk_loop.h"
#include "profile/detail/barrier_table.h"
#include "profile/detail/step_facts.h"
#include "profile/time_base.h"

namespace zerin_profile::phases {
namespace {

using detail::make_tables;
using detail::StepFacts;
using detail::Tables;

// The sums of one kernel row: what kernels() reports besides the texts and
// the tile count. Sums, minima and maxima, so partial tallies merge in any
// order.
struct KernelTally {
  std::size_t samples = 0;
  std::uint64_t work_cycles = 0;
  std::uint64_t maximum_cycles = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  void add(std::uint64_t sample_start, std::uint64_t sample_end) {
    const std::uint64_t length = sample_end - sample_start;
    start = samples == 0 ? sample_start : std::min(start, sample_start);
    end = samples == 0 ? sample_end : std::max(end, sample_end);
    ++samples;
    work_cycles += length;
    maximum_cycles = std::max(maximum_cycles, length);
  }

  void merge(const KernelTally& other) {
    if (other.samples == 0) {
      return;
    }
    start = samples == 0 ? other.start : std::min(start, other.start);
    end = samples == 0 ? other.end : std::max(end, other.end);
    samples += other.samples;
    work_cycles += other.work_cycles;
    maximum_cycles = std::max(maximum_cycles, other.maximum_cycles);
  }
};

KernelWork kernel_work(std::string_view operation, std::string_view kernel,
                       const KernelTally& tally, std::size_t tiles) {
  return KernelWork{std::string(operation), std::string(kernel),  tally.samples, tiles,
                    tally.work_cycles,      tally.maximum_cycles, tally.start,   tally.end};
}

// Returns whether `left` lists before `right`: heavier work first, then the
// earlier start. Rows equal in both keep their (operation, kernel) order.
bool heavier_first(const KernelWork& left, const KernelWork& right) {
  if (left.work_cycles != right.work_cycles) {
    return left.work_cycles > right.work_cycles;
  }
  return left.start < right.start;
}

std::uint64_t floored_difference(std::uint64_t minuend, std::uint64_t subtrahend) {
  return minuend > subtrahend ? minuend - subtrahend : 0;
}

// Returns work / (factor * tiles) with the product formed first, in doubles.
double ratio(std::uint64_t work, std::uint64_t factor, std::size_t tiles) {
  return static_cast<double>(work) / (static_cast<double>(factor) * static_cast<double>(tiles));
}

// One phase as one chunk's walk sees it.
struct PhasePartial {
  std::uint32_t phase = 0;
  bool counted = false;  // some counted sample; start, end and work are theirs
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t work_cycles = 0;
  std::uint64_t exchange_work = 0;
  bool exchange_described = false;
  // The barriers met just before this one; several when two differ.
  std::optional<std::uint32_t> preceding;
  bool several_preceding = false;
  // On the phase barrier's last-arriving tile: the end of its latest counted
  // compute (the first one the walk meets wins) and its exit from the barrier
  // before (the last assignment wins).
  std::optional<std::uint64_t> late_compute_end;
  std::optional<std::uint64_t> late_preceding_exit;
  // Tile entries with counted samples whose physical number no other entry
  // has (the others are listed in ChunkWork); distinct physical tiles once
  // the shared ones are added.
  std::size_t tiles = 0;
  std::size_t tile_stamp = 0;  // 1 + the chunk's tile entry that last counted it

  // Folds in the same phase of a later chunk.
  void merge(const PhasePartial& later) {
    if (later.counted) {
      start = counted ? std::min(start, later.start) : later.start;
      end = counted ? std::max(end, later.end) : later.end;
      counted = true;
      work_cycles += later.work_cycles;
    }
    tiles += later.tiles;
    exchange_work += later.exchange_work;
    exchange_described = exchange_described || later.exchange_described;
    if (!preceding) {
      preceding = later.preceding;
    } else if (later.preceding && *later.preceding != *preceding) {
      several_preceding = true;
    }
    several_preceding = several_preceding || later.several_preceding;
    if (!late_compute_end) {
      late_compute_end = later.late_compute_end;
    }
    if (later.late_preceding_exit) {
      late_preceding_exit = later.late_preceding_exit;
    }
  }
};

// One (phase, kernel row) of counted samples, on every tile and on the phase
// barrier's last-arriving tile alone.
struct RowPartial {
  std::uint32_t phase = 0;
  std::uint32_t kernel_row = 0;
  KernelTally all;
  KernelTally late;
  std::size_t tiles = 0;       // as in PhasePartial
  std::size_t tile_stamp = 0;  // as in PhasePartial
};

// What one chunk's walk gathers. Per tile entry of the chunk whose physical
// number another entry shares, the phases and rows it has counted samples in
// are listed once each (as indices into `phases` and `rows`); entry i's lie in
// [offsets[i], offsets[i + 1]).
struct ChunkWork {
  std::size_t first_tile = 0;  // the chunk's tile entries: [first_tile, last_tile)
  std::size_t last_tile = 0;
  std::vector<PhasePartial> phases;  // in order of first touch
  std::vector<RowPartial> rows;
  std::vector<std::size_t> tile_phases;
  std::vector<std::size_t> tile_phase_offsets;
  std::vector<std::size_t> tile_rows;
  std::vector<std::size_t> tile_row_offsets;
};

// An open-addressing map from (phase id, kernel row id) to a row index that
// empties in O(1): a slot is in use only when it carries the current round.
class RowIndex {
 public:
  // Returns the index stored for the key, storing `next` on first sight.
  std::size_t find_or_add(std::uint32_t phase, std::uint32_t kernel_row, std::size_t next) {
    if (2 * (size_ + 1) > slots_.size()) {
      grow();
    }
    const std::uint64_t key = (std::uint64_t{phase} << 32U) | kernel_row;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = slot_of(key);; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.round != round_) {
        slot = Slot{key, next, round_};
        ++size_;
        return next;
      }
      if (slot.key == key) {
        return slot.value;
      }
    }
  }

  void clear() {
    ++round_;
    size_ = 0;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::size_t value = 0;
    std::uint64_t round = 0;
  };

  std::size_t slot_of(std::uint64_t key) const {
    // Fibonacci hashing: the top bits of the product spread consecutive ids.
    // Slots exist only once grow() has set bits_ to 6 or more.
    // NOLINTNEXTLINE(clang-analyzer-core.BitwiseShift)
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> (64U - bits_));
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    bits_ = std::max<unsigned>(bits_ + 1, 6);
    slots_.assign(std::size_t{1} << bits_, Slot{});
    size_ = 0;
    const std::uint64_t round = round_;
    round_ = 1;
    for (const Slot& slot : old) {
      if (slot.round == round) {
        find_or_add(static_cast<std::uint32_t>(slot.key >> 32U),
                    static_cast<std::uint32_t>(slot.key), slot.value);
      }
    }
  }

  std::vector<Slot> slots_;
  unsigned bits_ = 0;
  std::size_t size_ = 0;
  std::uint64_t round_ = 1;  // fresh slots carry round 0: free
};

// Folds the work of the next chunk (whose tile entries follow on from
// `into`'s) into `into`: the work of a run of consecutive chunks, as one
// chunk would have gathered it. `phase_place` (by phase id) and `row_index`
// find `into`'s entries and are kept up to date with it.
void combine_work(ChunkWork& into, ChunkWork&& next,
                  std::vector<std::optional<std::size_t>>& phase_place, RowIndex& row_index) {
  if (into.first_tile == into.last_tile) {
    into.first_tile = next.first_tile;
  }
  into.last_tile = next.last_tile;
  std::vector<std::size_t> phase_at(next.phases.size());
  for (std::size_t k = 0; k < next.phases.size(); ++k) {
    const PhasePartial& phase = next.phases[k];
    std::optional<std::size_t>& place = phase_place[phase.phase];
    if (!place) {
      place = into.phases.size();
      into.phases.emplace_back().phase = phase.phase;
    }
    into.phases[*place].merge(phase);
    phase_at[k] = *place;
  }
  std::vector<std::size_t> row_at(next.rows.size());
  for (std::size_t k = 0; k < next.rows.size(); ++k) {
    const RowPartial& row = next.rows[k];
    const std::size_t index = row_index.find_or_add(row.phase, row.kernel_row, into.rows.size());
    if (index == into.rows.size()) {
      RowPartial& added = into.rows.emplace_back();
      added.phase = row.phase;
      added.kernel_row = row.kernel_row;
    }
    RowPartial& total = into.rows[index];
    total.all.merge(row.all);
    total.late.merge(row.late);
    total.tiles += row.tiles;
    row_at[k] = index;
  }
  // The entries' lists carry on from the last entry's end.
  for (std::size_t entry = 0; entry + 1 < next.tile_phase_offsets.size(); ++entry) {
    for (std::size_t k = next.tile_phase_offsets[entry]; k < next.tile_phase_offsets[entry + 1];
         ++k) {
      into.tile_phases.push_back(phase_at[next.tile_phases[k]]);
    }
    for (std::size_t k = next.tile_row_offsets[entry]; k < next.tile_row_offsets[entry + 1]; ++k) {
      into.tile_rows.push_back(row_at[next.tile_rows[k]]);
    }
    into.tile_phase_offsets.push_back(into.tile_phases.size());
    into.tile_row_offsets.push_back(into.tile_rows.size());
  }
}

void encode_tally(ArchiveWriter& writer, const KernelTally& tally) {
  writer.integer(static_cast<std::uint64_t>(tally.samples));
  writer.integer(tally.work_cycles);
  writer.integer(tally.maximum_cycles);
  writer.integer(tally.start);
  writer.integer(tally.end);
}

KernelTally decode_tally(ArchiveReader& reader) {
  KernelTally tally;
  tally.samples = reader.integer<std::uint64_t>();
  tally.work_cycles = reader.integer<std::uint64_t>();
  tally.maximum_cycles = reader.integer<std::uint64_t>();
  tally.start = reader.integer<std::uint64_t>();
  tally.end = reader.integer<std::uint64_t>();
  if (tally.samples == 0 ? tally.work_cycles != 0 || tally.maximum_cycles != 0
                         : tally.start >= tally.end || tally.maximum_cycles == 0) {
    throw ArchiveError("archive: a kernel tally that no samples give");
  }
  return tally;
}

template <typename T>
void encode_optional(ArchiveWriter& writer, const std::optional<T>& value) {
  writer.integer(value.has_value());
  writer.integer(value.value_or(T{}));
}

template <typename T>
std::optional<T> decode_optional(ArchiveReader& reader) {
  const bool present = reader.integer<bool>();
  const T value = reader.integer<T>();
  return present ? std::optional<T>(value) : std::nullopt;
}

// The work of one rank's chunks (a contiguous run) travels as one chunk's
// would, its tile entry lists for the entries that have any alone.
void encode_work(ArchiveWriter& writer, const ChunkWork& work) {
  writer.integer(static_cast<std::uint64_t>(work.first_tile));
  writer.integer(static_cast<std::uint64_t>(work.last_tile));
  writer.integer(static_cast<std::uint64_t>(work.phases.size()));
  for (const PhasePartial& phase : work.phases) {
    writer.integer(phase.phase);
    writer.integer(phase.counted);
    writer.integer(phase.start);
    writer.integer(phase.end);
    writer.integer(phase.work_cycles);
    writer.integer(phase.exchange_work);
    writer.integer(phase.exchange_described);
    encode_optional(writer, phase.preceding);
    writer.integer(phase.several_preceding);
    encode_optional(writer, phase.late_compute_end);
    encode_optional(writer, phase.late_preceding_exit);
    writer.integer(static_cast<std::uint64_t>(phase.tiles));
  }
  writer.integer(static_cast<std::uint64_t>(work.rows.size()));
  for (const RowPartial& row : work.rows) {
    writer.integer(row.phase);
    writer.integer(row.kernel_row);
    encode_tally(writer, row.all);
    encode_tally(writer, row.late);
    writer.integer(static_cast<std::uint64_t>(row.tiles));
  }
  std::vector<std::uint64_t> entries;
  for (std::size_t entry = 0; entry + 1 < work.tile_phase_offsets.size(); ++entry) {
    if (work.tile_phase_offsets[entry] != work.tile_phase_offsets[entry + 1] ||
        work.tile_row_offsets[entry] != work.tile_row_offsets[entry + 1]) {
      entries.push_back(entry);
    }
  }
  writer.integer(static_cast<std::uint64_t>(entries.size()));
  for (const std::uint64_t entry : entries) {
    writer.integer(entry);
    const auto list = [&writer](const std::vector<std::size_t>& items,
                                const std::vector<std::size_t>& offsets, std::size_t at) {
      writer.integer(static_cast<std::uint64_t>(offsets[at + 1] - offsets[at]));
      for (std::size_t k = offsets[at]; k < offsets[at + 1]; ++k) {
        writer.integer(static_cast<std::uint64_t>(items[k]));
      }
    };
    list(work.tile_phases, work.tile_phase_offsets, entry);
    list(work.tile_rows, work.tile_row_offsets, entry);
  }
}

// Refuses what no walk gives: tile entries out of order, outside the run or
// past the profile's `tile_count`, list items that name no phase or row of
// the work, tallies that no samples give. What needs the profile's tables is
// checked by the merge.
ChunkWork decode_work(ArchiveReader& reader, std::size_t tile_count) {
  const auto bad = [](const char* what) {
    throw ArchiveError(std::string("archive: phase work with ") + what);
  };
  ChunkWork work;
  work.first_tile = reader.integer<std::uint64_t>();
  work.last_tile = reader.integer<std::uint64_t>();
  if (work.first_tile > work.last_tile || work.last_tile > tile_count) {
    bad("its tiles out of order or past the profile's");
  }
  work.phases.resize(reader.length(64));
  for (PhasePartial& phase : work.phases) {
    phase.phase = reader.integer<std::uint32_t>();
    phase.counted = reader.integer<bool>();
    phase.start = reader.integer<std::uint64_t>();
    phase.end = reader.integer<std::uint64_t>();
    phase.work_cycles = reader.integer<std::uint64_t>();
    phase.exchange_work = reader.integer<std::uint64_t>();
    phase.exchange_described = reader.integer<bool>();
    phase.preceding = decode_optional<std::uint32_t>(reader);
    phase.several_preceding = reader.integer<bool>();
    phase.late_compute_end = decode_optional<std::uint64_t>(reader);
    phase.late_preceding_exit = decode_optional<std::uint64_t>(reader);
    phase.tiles = reader.integer<std::uint64_t>();
    if (phase.counted ? phase.start >= phase.end : phase.work_cycles != 0) {
      bad("a phase that no samples give");
    }
  }
  work.rows.resize(reader.length(96));
  for (RowPartial& row : work.rows) {
    row.phase = reader.integer<std::uint32_t>();
    row.kernel_row = reader.integer<std::uint32_t>();
    row.all = decode_tally(reader);
    row.late = decode_tally(reader);
    row.tiles = reader.integer<std::uint64_t>();
  }
  const std::size_t entries = reader.length(24);
  const std::size_t tiles = work.last_tile - work.first_tile;
  work.tile_phase_offsets.push_back(0);
  work.tile_row_offsets.push_back(0);
  for (std::size_t e = 0; e < entries; ++e) {
    const auto entry = reader.integer<std::uint64_t>();
    if (entry < work.tile_phase_offsets.size() - 1 || entry >= tiles) {
      bad("its tile entries out of order");
    }
    work.tile_phase_offsets.resize(entry + 1, work.tile_phases.size());
    work.tile_row_offsets.resize(entry + 1, work.tile_rows.size());
    const auto list = [&](std::vector<std::size_t>& items, std::size_t bound) {
      const std::size_t count = reader.length(8);
      for (std::size_t k = 0; k < count; ++k) {
        const auto item = reader.integer<std::uint64_t>();
        if (item >= bound) {
          bad("a tile entry's list naming what it does not have");
        }
        items.push_back(item);
      }
    };
    list(work.tile_phases, work.phases.size());
    list(work.tile_rows, work.rows.size());
    work.tile_phase_offsets.push_back(work.tile_phases.size());
    work.tile_row_offsets.push_back(work.tile_rows.size());
  }
  work.tile_phase_offsets.resize(tiles + 1, work.tile_phases.size());
  work.tile_row_offsets.resize(tiles + 1, work.tile_rows.size());
  return work;
}

// A chunk's dense lookups by id; each chunk leaves them as it found them.
struct WalkScratch {
  std::vector<std::optional<std::size_t>> phase_place;  // by phase id: index in phases
  // By kernel row id: the phase and row index of its last use, so that the
  // row index is consulted once per (tile, phase, kernel) visit.
  struct Recent {
    std::optional<std::uint32_t> phase;
    std::size_t row = 0;
  };
  std::vector<Recent> recent;
  RowIndex rows;
};

// The walk of one chunk.
class ChunkWalk {
 public:
  ChunkWalk(const Tables& tables, const TimeAxis& axis,
            const std::vector<std::optional<std::uint32_t>>& late_tiles, WalkScratch& scratch,
            ChunkWork& work)
      : tables_(tables), axis_(axis), late_tiles_(late_tiles), scratch_(scratch), work_(work) {}

  ChunkWalk(const ChunkWalk&) = delete;
  ChunkWalk& operator=(const ChunkWalk&) = delete;
  ChunkWalk(ChunkWalk&&) = delete;
  ChunkWalk& operator=(ChunkWalk&&) = delete;

  // Leaves the scratch as the walk found it.
  ~ChunkWalk() {
    for (const PhasePartial& phase : work_.phases) {
      scratch_.phase_place[phase.phase].reset();
    }
    for (const RowPartial& row : work_.rows) {
      scratch_.recent[row.kernel_row].phase.reset();
    }
    scratch_.rows.clear();
  }

  // Walks one tile's samples from last to first, giving each counted compute
  // sample to the barrier that follows it on the tile; `entry` counts the
  // chunk's tiles from 1, `shared` tells whether another tile entry has the
  // same physical number.
  void walk(const TileColumns& tile, std::size_t entry, bool shared) {
    work_.tile_phase_offsets.push_back(work_.tile_phases.size());
    work_.tile_row_offsets.push_back(work_.tile_rows.size());
    // The barrier the walk is in; none after the tile's last barrier or a
    // repeat remainder. (A flag beside the id: an optional here trips a false
    // uninitialised warning of the compiler.)
    bool in_barrier = false;
    std::uint32_t current = 0;
    for (std::size_t s = tile.size(); s-- > 0;) {
      const StepFacts& facts = tables_.step(tile.steps[s]);
      if (facts.barrier) {
        const std::uint32_t key = *facts.barrier;
        // A second sample of the barrier the walk is already in (a marked
        // synchronization step beside the exchange step) is the same barrier,
        // not the one before it.
        if (in_barrier && current != key) {
          PhasePartial& closing = phase(current);
          if (late_tiles_[current] == tile.physical_tile) {
            closing.late_preceding_exit =
                place(axis_, tile.start_cycles[s], tile.end_cycles[s]).end;
          }
          if (!closing.preceding) {
            closing.preceding = key;
          } else if (*closing.preceding != key) {
            closing.several_preceding = true;
          }
        }
        in_barrier = true;
        current = key;
        if (facts.described) {
          PhasePartial& barrier = phase(key);
          barrier.exchange_work += facts.exchange_work;
          barrier.exchange_described = true;
        }
        continue;
      }
      if (facts.repeat_remainder) {
        in_barrier = false;
        continue;
      }
      if (!facts.kernel_row) {
        continue;
      }
      const Interval placed = place(axis_, tile.start_cycles[s], tile.end_cycles[s]);
      if (placed.start >= placed.end) {
        continue;
      }
      count(tile.physical_tile, entry, shared, in_barrier ? current : facts.open_phase,
            *facts.kernel_row, placed);
    }
  }

  // Closes the tile entry lists.
  void finish() {
    work_.tile_phase_offsets.push_back(work_.tile_phases.size());
    work_.tile_row_offsets.push_back(work_.tile_rows.size());
  }

 private:
  // Returns the index of the phase in the chunk's list, adding it on first
  // touch.
  std::size_t phase_index(std::uint32_t id) {
    std::optional<std::size_t>& place = scratch_.phase_place[id];
    if (!place) {
      place = work_.phases.size();
      work_.phases.emplace_back().phase = id;
    }
    return *place;
  }

  PhasePartial& phase(std::uint32_t id) { return work_.phases[phase_index(id)]; }

  // Adds a counted sample to its phase and its kernel row.
  void count(std::uint32_t physical_tile, std::size_t entry, bool shared, std::uint32_t phase_id,
             std::uint32_t kernel_row, const Interval& placed) {
    const std::size_t index = phase_index(phase_id);
    PhasePartial& phase = work_.phases[index];
    phase.start = phase.counted ? std::min(phase.start, placed.start) : placed.start;
    phase.end = phase.counted ? std::max(phase.end, placed.end) : placed.end;
    phase.counted = true;
    phase.work_cycles += placed.end - placed.start;
    if (phase.tile_stamp != entry) {
      phase.tile_stamp = entry;
      if (shared) {
        work_.tile_phases.push_back(index);
      } else {
        ++phase.tiles;
      }
    }
    const bool late = late_tiles_[phase_id] == physical_tile;
    if (late && !phase.late_compute_end) {
      phase.late_compute_end = placed.end;
    }

    WalkScratch::Recent& recent = scratch_.recent[kernel_row];
    if (recent.phase != phase_id) {
      recent.phase = phase_id;
      recent.row = scratch_.rows.find_or_add(phase_id, kernel_row, work_.rows.size());
      if (recent.row == work_.rows.size()) {
        RowPartial& row = work_.rows.emplace_back();
        row.phase = phase_id;
        row.kernel_row = kernel_row;
      }
    }
    RowPartial& row = work_.rows[recent.row];
    row.all.add(placed.start, placed.end);
    if (late) {
      row.late.add(placed.start, placed.end);
    }
    if (row.tile_stamp != entry) {
      row.tile_stamp = entry;
      if (shared) {
        work_.tile_rows.push_back(recent.row);
      } else {
        ++row.tiles;
      }
    }
  }

  const Tables& tables_;
  const TimeAxis& axis_;
  const std::vector<std::optional<std::uint32_t>>& late_tiles_;
  WalkScratch& scratch_;
  ChunkWork& work_;
};

// A kernel row over the whole profile.
struct RowTotal {
  std::uint32_t phase = 0;
  std::uint32_t kernel_row = 0;
  KernelTally all;
  KernelTally late;
  std::size_t tiles = 0;  // distinct physical tiles among all samples
};

// The tile entries whose physical number another entry has too.
struct SharedTiles {
  std::vector<bool> shared;                      // by tile entry
  std::vector<std::vector<std::size_t>> groups;  // entries by number, in profile order
};

SharedTiles shared_tiles(std::span<const TileColumns> tiles) {
  std::vector<std::size_t> by_physical(tiles.size());
  std::iota(by_physical.begin(), by_physical.end(), std::size_t{0});
  std::stable_sort(by_physical.begin(), by_physical.end(),
                   [&](std::size_t left, std::size_t right) {
                     return tiles[left].physical_tile < tiles[right].physical_tile;
                   });
  SharedTiles result;
  result.shared.resize(tiles.size());
  for (std::size_t first = 0; first < by_physical.size();) {
    std::size_t last = first + 1;
    while (last < by_physical.size() &&
           tiles[by_physical[last]].physical_tile == tiles[by_physical[first]].physical_tile) {
      ++last;
    }
    if (last - first > 1) {
      std::vector<std::size_t>& group = result.groups.emplace_back();
      for (std::size_t i = first; i < last; ++i) {
        result.shared[by_physical[i]] = true;
        group.push_back(by_physical[i]);
      }
    }
    first = last;
  }
  return result;
}

// Returns the rows in kernels() order: heavier first, then earlier start, then
// (operation, kernel), which the kernel row ids follow. With `late`, of the
// samples on the late tile only (one tile), leaving out rows without any.
std::vector<KernelWork> listed_rows(std::span<const std::size_t> indices,
                                    const std::vector<RowTotal>& rows, const Tables& tables,
                                    bool late) {
  std::vector<std::pair<std::uint32_t, KernelWork>> listed;
  listed.reserve(indices.size());
  for (const std::size_t index : indices) {
    const RowTotal& row = rows[index];
    const KernelTally& tally = late ? row.late : row.all;
    if (tally.samples == 0) {
      continue;
    }
    const auto& [operation, kernel] = tables.kernel_rows[row.kernel_row];
    listed.emplace_back(row.kernel_row,
                        kernel_work(operation, kernel, tally, late ? 1 : row.tiles));
  }
  std::sort(listed.begin(), listed.end(), [](const auto& left, const auto& right) {
    if (heavier_first(left.second, right.second)) {
      return true;
    }
    if (heavier_first(right.second, left.second)) {
      return false;
    }
    return left.first < right.first;
  });
  std::vector<KernelWork> result;
  result.reserve(listed.size());
  for (auto& entry : listed) {
    result.push_back(std::move(entry.second));
  }
  return result;
}

// Everything derive() reads besides the phase itself.
struct Combined {
  const Tables& tables;
  const std::vector<std::optional<ExchangeBoundary>>& barriers;  // cropped, by barrier id
  const std::vector<PhasePartial>& phases;                       // merged over the chunks
  const std::vector<RowTotal>& rows;
  const std::vector<std::size_t>& rows_by_phase;
  const std::vector<std::size_t>& row_offsets;  // phase id's rows in [offsets[id], offsets[id + 1])
  std::size_t tile_count = 0;
};

PhaseWork derive(std::uint32_t id, const Combined& all) {
  const std::size_t barrier_count = all.tables.barriers.keys.size();
  const PhasePartial& work = all.phases[id];
  PhaseWork record;
  if (id < barrier_count) {
    record.epoch = all.tables.barriers.keys[id].epoch;
    record.next_exchange_phase = all.tables.barriers.keys[id].phase;
    record.exchange = all.barriers[id];
  } else {
    record.epoch = all.tables.open_epochs[id - barrier_count];
  }
  const std::uint64_t fallback = record.exchange ? record.exchange->last_entry : 0;
  record.start = work.counted ? work.start : fallback;
  record.end = work.counted ? work.end : fallback;
  record.span_cycles = record.end - record.start;
  record.work_cycles = work.work_cycles;
  record.active_tiles = work.tiles;
  if (record.span_cycles != 0 && all.tile_count != 0) {
    record.occupancy = ratio(record.work_cycles, record.span_cycles, all.tile_count);
  }
  const std::span<const std::size_t> rows(all.rows_by_phase.data() + all.row_offsets[id],
                                          all.row_offsets[id + 1] - all.row_offsets[id]);
  record.kernels = listed_rows(rows, all.rows, all.tables, false);
  if (!record.exchange) {
    return record;
  }

  const ExchangeBoundary& barrier = *record.exchange;
  if (work.preceding && !work.several_preceding) {
    if (const std::optional<ExchangeBoundary>& previous = all.barriers[*work.preceding]) {
      record.exposed_preparation_cycles =
          floored_difference(barrier.last_entry, previous->last_exit);
    }
  }
  if (barrier.scheduled_event_cycles.value_or(0) != 0 && work.exchange_described &&
      all.tile_count != 0) {
    record.exchange_occupancy =
        ratio(work.exchange_work, *barrier.scheduled_event_cycles, all.tile_count);
  }
  record.late_tile_kernels = listed_rows(rows, all.rows, all.tables, true);
  const std::optional<std::uint64_t> reference =
      work.late_compute_end ? work.late_compute_end : work.late_preceding_exit;
  if (reference) {
    record.unattributed_before_barrier_cycles = floored_difference(barrier.last_entry, *reference);
  }
  return record;
}

// Refuses ranks' work that does not fit the profile: phases and kernel rows
// outside its tables or listed twice by one rank, tile entries of a rank
// outside its run, runs that do not follow on from each other and cover
// every tile entry.
void check_ranks_work(const std::vector<ChunkWork>& work, const Tables& tables,
                      std::size_t tile_count) {
  const auto bad = [](const char* what) {
    throw ArchiveError(std::string("archive: phase work with ") + what);
  };
  const std::size_t phase_count = tables.phase_count();
  std::vector<std::size_t> phase_seen(phase_count);  // 1 + the rank that listed it
  std::size_t next_tile = 0;
  for (std::size_t r = 0; r < work.size(); ++r) {
    const ChunkWork& rank = work[r];
    if (rank.first_tile == rank.last_tile ? rank.first_tile != 0 : rank.first_tile != next_tile) {
      bad("tile entries that do not follow on from the rank before");
    }
    next_tile = std::max(next_tile, rank.last_tile);
    for (const PhasePartial& phase : rank.phases) {
      if (phase.phase >= phase_count || phase_seen[phase.phase] == r + 1) {
        bad("a phase outside the profile's or listed twice");
      }
      if (phase.preceding && *phase.preceding >= tables.barriers.keys.size()) {
        bad("a preceding barrier outside the profile's");
      }
      phase_seen[phase.phase] = r + 1;
    }
    RowIndex rows;
    for (std::size_t k = 0; k < rank.rows.size(); ++k) {
      const RowPartial& row = rank.rows[k];
      if (row.phase >= phase_count || row.kernel_row >= tables.kernel_rows.size() ||
          rows.find_or_add(row.phase, row.kernel_row, k) != k) {
        bad("a kernel row outside the profile's or listed twice");
      }
    }
  }
  if (next_tile != tile_count) {
    bad("tile entries that do not cover the profile");
  }
}

}  // namespace

std::vector<KernelWork> kernels(std::span<const PhaseSample> samples) {
  std::map<std::pair<std::string_view, std::string_view>,
           std::pair<KernelTally, std::set<std::uint32_t>>>
      rows;
  for (const PhaseSample& sample : samples) {
    const ProfileStep& step = sample.sample.get().step;
    auto& [tally, tiles] = rows[{step.operation, step.kernel}];
    tally.add(sample.start, sample.end);
    tiles.insert(sample.tile);
  }

  std::vector<KernelWork> result;
  result.reserve(rows.size());
  for (const auto& [key, row] : rows) {
    result.push_back(kernel_work(key.first, key.second, row.first, row.second.size()));
  }
  std::stable_sort(result.begin(), result.end(), heavier_first);
  return result;
}

std::vector<PhaseWork> phase_work(const CompactProfile& profile, bool shared_clock,
                                  Threads threads) {
  const TimeAxis axis = time_axis(profile, shared_clock);
  const Tables tables = make_tables(profile);
  const std::size_t phase_count = tables.phase_count();

  // Barriers first, so that the walk knows every barrier's last-arriving tile.
  const std::vector<std::optional<ExchangeBoundary>> barriers =
      boundaries_by_id(profile, tables.barriers, axis, threads);
  std::vector<std::optional<std::uint32_t>> late_tiles(phase_count);
  for (std::size_t id = 0; id < barriers.size(); ++id) {
    if (barriers[id]) {
      late_tiles[id] = barriers[id]->last_arriving_tile;
    }
  }

  const std::span<const TileColumns> tiles = profile.tiles();
  const SharedTiles shared = shared_tiles(tiles);
  // Each rank (one process: the only one) folds its own chunks, a contiguous
  // run, into one chunk's work in chunk order; the ranks' work then merges in
  // rank order, which is chunk order, so that first-wins and last-wins facts
  // of the late tile come out as in one walk over the profile.
  ChunkWork mine;
  mine.tile_phase_offsets.push_back(0);
  mine.tile_row_offsets.push_back(0);
  {
    std::vector<std::optional<std::size_t>> phase_place(phase_count);
    RowIndex row_index;
    run_own_chunks(
        profile, threads,
        [&] {
          WalkScratch scratch;
          scratch.phase_place.resize(phase_count);
          scratch.recent.resize(tables.kernel_rows.size());
          return scratch;
        },
        [&](const Chunk& chunk, WalkScratch& scratch) {
          ChunkWork chunk_work;
          chunk_work.first_tile = chunk.first_tile;
          chunk_work.last_tile = chunk.first_tile + chunk.tiles.size();
          {
            ChunkWalk walk(tables, axis, late_tiles, scratch, chunk_work);
            for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
              walk.walk(chunk.tiles[i], i + 1, shared.shared[chunk.first_tile + i]);
            }
            walk.finish();
          }
          return chunk_work;
        },
        [&](ChunkWork&& next) { combine_work(mine, std::move(next), phase_place, row_index); });
  }
  std::vector<ChunkWork> work;
  if (threads.distribution != nullptr && threads.distribution->ranks() > 1) {
    ArchiveWriter writer;
    encode_work(writer, mine);
    for (const std::string& bytes : threads.distribution->all_gather(writer.take())) {
      ArchiveReader reader(bytes);
      work.push_back(decode_work(reader, tiles.size()));
      reader.finish();
    }
    check_ranks_work(work, tables, tiles.size());
  } else {
    work.push_back(std::move(mine));
  }

  std::vector<PhasePartial> phases(phase_count);
  std::vector<RowTotal> rows;
  std::vector<std::vector<std::size_t>> row_totals(work.size());  // per chunk row
  RowIndex row_index;
  for (std::size_t c = 0; c < work.size(); ++c) {
    for (const PhasePartial& phase : work[c].phases) {
      phases[phase.phase].merge(phase);
    }
    row_totals[c].reserve(work[c].rows.size());
    for (const RowPartial& row : work[c].rows) {
      const std::size_t index = row_index.find_or_add(row.phase, row.kernel_row, rows.size());
      if (index == rows.size()) {
        RowTotal& total = rows.emplace_back();
        total.phase = row.phase;
        total.kernel_row = row.kernel_row;
      }
      rows[index].all.merge(row.all);
      rows[index].late.merge(row.late);
      rows[index].tiles += row.tiles;
      row_totals[c].push_back(index);
    }
  }

  // A physical number that several tile entries share counts once per phase
  // and row: the group's entries stamp what they count with the group.
  std::vector<std::size_t> chunk_of(tiles.size());
  for (std::size_t c = 0; c < work.size(); ++c) {
    std::fill(chunk_of.begin() + static_cast<std::ptrdiff_t>(work[c].first_tile),
              chunk_of.begin() + static_cast<std::ptrdiff_t>(work[c].last_tile), c);
  }
  std::vector<std::size_t> phase_group(phase_count);  // 1 + the group that last counted it
  std::vector<std::size_t> row_group(rows.size());
  for (std::size_t g = 0; g < shared.groups.size(); ++g) {
    for (const std::size_t t : shared.groups[g]) {
      const std::size_t c = chunk_of[t];
      const ChunkWork& chunk = work[c];
      const std::size_t entry = t - chunk.first_tile;
      for (std::size_t k = chunk.tile_phase_offsets[entry]; k < chunk.tile_phase_offsets[entry + 1];
           ++k) {
        const std::uint32_t id = chunk.phases[chunk.tile_phases[k]].phase;
        if (phase_group[id] != g + 1) {
          phase_group[id] = g + 1;
          ++phases[id].tiles;
        }
      }
      for (std::size_t k = chunk.tile_row_offsets[entry]; k < chunk.tile_row_offsets[entry + 1];
           ++k) {
        const std::size_t index = row_totals[c][chunk.tile_rows[k]];
        if (row_group[index] != g + 1) {
          row_group[index] = g + 1;
          ++rows[index].tiles;
        }
      }
    }
  }

  // The rows of each phase, by a counting sort on the phase id.
  std::vector<std::size_t> row_offsets(phase_count + 1);
  for (const RowTotal& row : rows) {
    ++row_offsets[row.phase + 1];
  }
  std::partial_sum(row_offsets.begin(), row_offsets.end(), row_offsets.begin());
  std::vector<std::size_t> rows_by_phase(rows.size());
  std::vector<std::size_t> cursor(row_offsets.begin(), row_offsets.end() - 1);
  for (std::size_t index = 0; index < rows.size(); ++index) {
    rows_by_phase[cursor[rows[index].phase]++] = index;
  }

  const Combined all{tables, barriers, phases, rows, rows_by_phase, row_offsets, tiles.size()};
  std::vector<PhaseWork> result;
  for (std::size_t id = 0; id < phase_count; ++id) {
    const bool present = id < barriers.size() ? barriers[id].has_value() : phases[id].counted;
    if (present) {
      result.push_back(derive(static_cast<std::uint32_t>(id), all));
    }
  }
  // Keys are distinct, so the order is total.
  std::sort(result.begin(), result.end(), [](const PhaseWork& left, const PhaseWork& right) {
    return std::tie(left.start, left.epoch, left.next_exchange_phase) <
           std::tie(right.start, right.epoch, right.next_exchange_phase);
  });
  return result;
}

std::vector<PhaseWork> phase_work(const ProfileReport& report, bool shared_clock) {
  return phase_work(compact_profile(report), shared_clock);
}

}  // namespace zerin_profile::phases
