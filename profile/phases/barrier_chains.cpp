/*
 * Builds, for each tile, its participations in barriers and, for each barrier, facts drawn from
 * them, then can give the tile's kernel compute between barrier samples to those participations.
 * measure_chains walks the profile's tile chunks in parallel. Each tile records, for every barrier
 * it has samples of, the earliest placed start and latest placed end on the time axis. The chunks
 * are then joined in order with their indices rebased, and each barrier's first, second and last
 * arrivals, late participation, total wait and median are summed up. add_phase_compute needs
 * chains made by measure_chains: its second walk repeats the first walk's participation order per
 * tile and fills work ranges into chains.work, optionally with time per segment kind. Scratch
 * comes from pools and is put back to its empty state after every tile, so a reused scratch starts
 * clean.
 */
#include "profile/phases/barrier_chains.h"

#include <algorithm>
#include <memory>
#include <numeric>

#include "profile/scratch_pool.h"

namespace zerin_profile::phases::detail {
namespace {

// The first walk's result for one chunk: its tiles (participation indices
// relative to the chunk) and their participations.
struct ChunkChains {
  // One per tile of the chunk, in tile order; first and last index this chunk's participations
  // until measure_chains adds the chunk's base.
  std::vector<ChainTile> tiles;
  // Each tile's participations are contiguous, in the order the tile first met each barrier.
  std::vector<Participation> participations;
};

// By barrier id: the index of the tile's participation in it, while one tile
// is walked; reset after the tile.
using LocalIndex = std::vector<std::optional<std::uint32_t>>;

// Appends one ChainTile, and one Participation per distinct barrier among the tile's samples.
// Every sample, barrier or not, counts toward end (the largest placed end); first_start comes from
// sample 0 only. local must be all empty on entry; only the slots this tile set are reset, so the
// cost follows the tile's participations, not the number of barriers.
void measure_tile(const TileColumns& tile, std::uint32_t index, const Tables& tables,
                  const TimeAxis& axis, LocalIndex& local, ChunkChains& chunk) {
  ChainTile& chain = chunk.tiles.emplace_back();
  chain.first = chunk.participations.size();
  chain.has_samples = tile.size() != 0;
  for (std::size_t s = 0; s < tile.size(); ++s) {
    const Interval placed = place(axis, tile.start_cycles[s], tile.end_cycles[s]);
    if (s == 0) {
      chain.first_start = placed.start;
    }
    chain.end = std::max(chain.end, placed.end);
    const std::optional<std::uint32_t> barrier = tables.steps[tile.steps[s]].barrier;
    if (!barrier) {
      continue;
    }
    std::optional<std::uint32_t>& slot = local[*barrier];
    if (!slot) {
      // The slot holds the index relative to chain.first: a later sample of the barrier at slot 1
      // widens participations[chain.first + 1].
      slot = static_cast<std::uint32_t>(chunk.participations.size() - chain.first);
      chunk.participations.push_back({index, *barrier, placed.start, placed.end, 0, 0});
      continue;
    }
    Participation& participation = chunk.participations[chain.first + *slot];
    participation.arrival = std::min(participation.arrival, placed.start);
    participation.exit = std::max(participation.exit, placed.end);
  }
  chain.last = chunk.participations.size();
  // Resetting only these slots puts local back to all empty for the next tile.
  for (std::size_t p = chain.first; p < chain.last; ++p) {
    local[chunk.participations[p].barrier].reset();
  }
}

// Fills the barriers' facts and the by-barrier index from the participations.
void sum_up_barriers(Chains& chains) {
  // Barriers no participation names keep present false and are skipped below.
  const std::size_t barrier_count = chains.tables.barriers.keys.size();
  chains.barriers.assign(barrier_count, ChainBarrier{});
  chains.barrier_begin.assign(barrier_count + 1, 0);
  for (std::size_t index = 0; index < chains.participations.size(); ++index) {
    const Participation& participation = chains.participations[index];
    // Counted at barrier + 1 so the partial sum turns counts into begin offsets: slots [0, 2, 1]
    // for two barriers become [0, 2, 3], giving barrier 0 the range [0, 2) and barrier 1 the range
    // [2, 3).
    ++chains.barrier_begin[participation.barrier + 1];
    ChainBarrier& barrier = chains.barriers[participation.barrier];
    const std::uint64_t arrival = participation.arrival;
    // The first participation sets every bound; while it is alone, second_arrival equals its own
    // arrival.
    if (!barrier.present) {
      barrier.present = true;
      barrier.first_arrival = arrival;
      barrier.last_entry = arrival;
      barrier.second_arrival = arrival;
      barrier.last_exit = participation.exit;
      barrier.late = index;
    } else {
      barrier.first_arrival = std::min(barrier.first_arrival, arrival);
      barrier.last_exit = std::max(barrier.last_exit, participation.exit);
      // Only a strictly later arrival replaces the late tile, so on a tie the
      // first tile in profile order stays (and the tie leaves no slack).
      if (arrival > barrier.last_entry) {
        // The displaced last entry becomes the second-largest arrival.
        barrier.second_arrival = barrier.last_entry;
        barrier.last_entry = arrival;
        barrier.late = index;
      } else if (barrier.participants == 1 || arrival > barrier.second_arrival) {
        barrier.second_arrival = arrival;
      }
    }
    ++barrier.participants;
  }
  std::partial_sum(chains.barrier_begin.begin(), chains.barrier_begin.end(),
                   chains.barrier_begin.begin());
  chains.by_barrier.resize(chains.participations.size());
  // cursor starts at each barrier's begin; filling in participation order keeps each barrier's
  // list in profile order.
  std::vector<std::size_t> cursor(chains.barrier_begin.begin(), chains.barrier_begin.end() - 1);
  for (std::size_t index = 0; index < chains.participations.size(); ++index) {
    chains.by_barrier[cursor[chains.participations[index].barrier]++] = index;
  }

  std::vector<std::uint64_t> arrivals;
  for (std::size_t id = 0; id < barrier_count; ++id) {
    ChainBarrier& barrier = chains.barriers[id];
    if (!barrier.present) {
      continue;
    }
    arrivals.clear();
    for (const std::size_t index : chains.participants(id)) {
      const std::uint64_t arrival = chains.participations[index].arrival;
      arrivals.push_back(arrival);
      // The late tile adds 0; every other participant adds its distance to the last entry.
      barrier.total_wait += barrier.last_entry - arrival;
    }
    // Lower median, index (n - 1) / 2: of 4 arrivals, the second smallest. A present barrier has
    // at least one participation, so arrivals is not empty. nth_element reorders only this copy.
    const auto median = arrivals.begin() + static_cast<std::ptrdiff_t>((arrivals.size() - 1) / 2);
    std::nth_element(arrivals.begin(), median, arrivals.end());
    barrier.median_arrival = *median;
  }
}

// A chunk's scratch for the second walk, left as found after every tile.
struct ComputeScratch {
  LocalIndex local;                    // by barrier id
  std::vector<std::uint64_t> pending;  // by kernel row: counted compute not yet given
  std::vector<std::uint32_t> touched;  // kernel rows with pending compute
  std::vector<std::size_t> position;   // by kernel row: 1 + its entry in the merged list
  struct Entry {
    std::uint32_t local = 0;  // participation of the tile; its count for the tail
    std::uint32_t kernel_row = 0;
    std::uint64_t cycles = 0;
  };
  std::vector<Entry> entries;            // the tile's given compute, in order of giving
  std::vector<std::size_t> group_begin;  // by local participation, during the grouping
  // Write position per group while grouping; grouped receives the entries stably by group.
  std::vector<std::size_t> cursor;
  std::vector<Entry> grouped;
  std::vector<KindCycles> kinds;  // by local participation
};

// The second walk's result for one chunk.
struct ChunkCompute {
  // Kernel rows with cycles, per tile grouped by participation and then the tail; ranges point
  // here, relative to the chunk, until add_compute adds the chunk's base.
  std::vector<KernelCycles> work;
  std::vector<KindCycles> totals;  // by barrier id; empty without kinds
};

// What the second walk reads besides the tile.
struct ComputeWalk {
  const Chains& chains;
  const std::vector<std::uint8_t>* kind_of_step;  // null: no kinds
  // By barrier id, the participation index whose kind sums are copied out; read only when kinds
  // are kept.
  const std::vector<std::optional<std::size_t>>* chosen;
  std::vector<KindCycles>* chosen_kinds;  // by barrier id; each written by one tile only
};

// Moves the pending compute to the entries of local participation `local`.
void give_pending(ComputeScratch& scratch, std::uint32_t local) {
  // touched lists rows in the order they first got compute since the last give, so entries keep
  // that order; pending returns to all zero.
  for (const std::uint32_t row : scratch.touched) {
    scratch.entries.push_back({local, row, scratch.pending[row]});
    scratch.pending[row] = 0;
  }
  scratch.touched.clear();
}

// Discards the pending compute without giving it to any participation.
void drop_pending(ComputeScratch& scratch) {
  for (const std::uint32_t row : scratch.touched) {
    scratch.pending[row] = 0;
  }
  scratch.touched.clear();
}

// Appends the tile's entries to the chunk's work, grouped by participation
// (the tail last) with one entry per kernel row in order of first giving, and
// sets the work ranges, relative to the chunk, of the tile's participations
// and tail. A counting sort: the groups are known and few.
void group_entries(ComputeScratch& scratch, std::size_t tile, Chains& chains, ChunkCompute& chunk) {
  ChainTile& chain = chains.tiles[tile];
  // One group per participation plus the tail, whose local index equals the participation count.
  const std::size_t groups = chain.last - chain.first + 1;
  scratch.group_begin.assign(groups + 1, 0);
  for (const ComputeScratch::Entry& entry : scratch.entries) {
    ++scratch.group_begin[entry.local + 1];
  }
  std::partial_sum(scratch.group_begin.begin(), scratch.group_begin.end(),
                   scratch.group_begin.begin());
  scratch.cursor.assign(scratch.group_begin.begin(), scratch.group_begin.end() - 1);
  scratch.grouped.resize(scratch.entries.size());
  for (const ComputeScratch::Entry& entry : scratch.entries) {
    // Stable: within a group, entries keep their order of giving.
    scratch.grouped[scratch.cursor[entry.local]++] = entry;
  }
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t begin = chunk.work.size();
    for (std::size_t e = scratch.group_begin[g]; e < scratch.group_begin[g + 1]; ++e) {
      const ComputeScratch::Entry& entry = scratch.grouped[e];
      // position 0 means the row has no work entry in this group yet, otherwise it is 1 + its
      // offset from begin. Entries (row 3, 5), (row 2, 4), (row 3, 6) in one group give row 3: 11
      // then row 2: 4.
      std::size_t& position = scratch.position[entry.kernel_row];
      if (position == 0) {
        chunk.work.push_back({entry.kernel_row, entry.cycles});
        position = chunk.work.size() - begin;
      } else {
        chunk.work[begin + position - 1].cycles += entry.cycles;
      }
    }
    // Clearing this group's rows keeps position all zero for the next group and tile.
    for (std::size_t w = begin; w < chunk.work.size(); ++w) {
      scratch.position[chunk.work[w].kernel_row] = 0;
    }
    // The last group is the tail.
    if (g + 1 < groups) {
      Participation& participation = chains.participations[chain.first + g];
      participation.work_begin = begin;
      participation.work_end = chunk.work.size();
    } else {
      chain.tail_begin = begin;
      chain.tail_end = chunk.work.size();
    }
  }
  scratch.entries.clear();
}

// Compute up to each barrier sample goes to that barrier's participation, and what follows the
// last barrier sample goes to the tail. Local indices are handed out in the order barriers are
// first met, the same order measure_tile gave the participations, so local i is
// participations[chain.first + i].
void compute_tile(const TileColumns& tile, std::size_t index, const ComputeWalk& walk,
                  Chains& chains, ComputeScratch& scratch, ChunkCompute& chunk) {
  const Tables& tables = chains.tables;
  const ChainTile& chain = chains.tiles[index];
  const bool kinds = walk.kind_of_step != nullptr;
  KindCycles pending_kinds{};
  if (kinds) {
    scratch.kinds.assign(chain.last - chain.first, KindCycles{});
  }
  std::uint32_t count = 0;
  for (std::size_t s = 0; s < tile.size(); ++s) {
    const StepId step = tile.steps[s];
    const StepFacts& facts = tables.steps[step];
    if (facts.barrier) {
      std::optional<std::uint32_t>& slot = scratch.local[*facts.barrier];
      if (!slot) {
        slot = count++;
      }
      give_pending(scratch, *slot);
      if (kinds) {
        KindCycles& sums = scratch.kinds[*slot];
        for (std::size_t k = 0; k < kSegmentKinds; ++k) {
          sums[k] += pending_kinds[k];
        }
        pending_kinds = KindCycles{};
      }
      // A barrier sample's own length counts toward no compute or kind.
      continue;
    }
    // Placing is skipped for steps that feed neither sum.
    if (kinds || facts.kernel_row) {
      const Interval placed = place(chains.axis, tile.start_cycles[s], tile.end_cycles[s]);
      const std::uint64_t length = placed.end - placed.start;
      if (kinds) {
        pending_kinds[(*walk.kind_of_step)[step]] += length;
      }
      // Zero lengths are skipped so that a row enters touched only when its pending goes from 0 to
      // non-zero, once per give.
      if (facts.kernel_row && length != 0) {
        const std::uint32_t row = *facts.kernel_row;
        if (scratch.pending[row] == 0) {
          scratch.touched.push_back(row);
        }
        scratch.pending[row] += length;
      }
    }
    // Kernel compute gathered since the last barrier sample, this step's included, is thrown away;
    // the kind sums are kept.
    if (facts.repeat_remainder) {
      drop_pending(scratch);
    }
  }
  give_pending(scratch, count);  // the tail
  // Puts local back to all empty, as measure_tile does.
  for (std::size_t p = chain.first; p < chain.last; ++p) {
    scratch.local[chains.participations[p].barrier].reset();
  }
  group_entries(scratch, index, chains, chunk);
  if (!kinds) {
    return;
  }
  for (std::size_t p = chain.first; p < chain.last; ++p) {
    const Participation& participation = chains.participations[p];
    KindCycles& sums = scratch.kinds[p - chain.first];
    std::uint64_t covered = 0;
    for (std::size_t k = 0; k < kUnaccounted; ++k) {
      covered += sums[k];
    }
    // The part of the segment no kind covers: its length up to the arrival, less the covered time,
    // clamped at 0. With segment_start 100, arrival 160 and 45 covered, 15 is unaccounted; with 70
    // covered, 0.
    const std::uint64_t start = chains.segment_start(p);
    const std::uint64_t length = participation.arrival > start ? participation.arrival - start : 0;
    sums[kUnaccounted] = length > covered ? length - covered : 0;
    KindCycles& total = chunk.totals[participation.barrier];
    for (std::size_t k = 0; k < kSegmentKinds; ++k) {
      total[k] += sums[k];
    }
    // An optional holding p compares equal to p; an empty one matches no participation.
    if ((*walk.chosen)[participation.barrier] == p) {
      (*walk.chosen_kinds)[participation.barrier] = sums;
    }
  }
}

// The two callers pass chosen and kinds together or neither; with neither, only the work ranges
// are filled.
void add_compute(const CompactProfile& profile, Chains& chains, Threads threads,
                 const std::vector<std::optional<std::size_t>>* chosen, SegmentKinds* kinds) {
  const std::span<const TileColumns> tiles = profile.tiles();
  const std::vector<TileChunk> chunks = tile_chunks(profile);
  const std::size_t barrier_count = chains.tables.barriers.keys.size();
  std::vector<std::uint8_t> kind_of_step;
  if (kinds != nullptr) {
    kind_of_step.reserve(profile.steps().size());
    for (const ProfileStep& step : profile.steps()) {
      const auto value = static_cast<std::size_t>(step.kind);
      // Step kinds at or past kUnknownKind all count as kUnknownKind.
      kind_of_step.push_back(
          static_cast<std::uint8_t>(value < kUnknownKind ? value : kUnknownKind));
    }
    kinds->chosen.assign(barrier_count, KindCycles{});
  }
  const ComputeWalk walk{chains, kinds != nullptr ? &kind_of_step : nullptr, chosen,
                         kinds != nullptr ? &kinds->chosen : nullptr};
  std::vector<ChunkCompute> computed(chunks.size());
  // compute_tile leaves local, pending, touched, position and entries as made here, so one scratch
  // can serve many chunks.
  ScratchPool<ComputeScratch> pool([&] {
    ComputeScratch scratch;
    scratch.local.resize(barrier_count);
    scratch.pending.resize(chains.tables.kernel_rows.size());
    scratch.position.resize(chains.tables.kernel_rows.size());
    return scratch;
  });
  // Each chunk writes only its own tiles' ChainTile and participation entries, and its own
  // ChunkCompute.
  parallel_for(threads, chunks.size(), [&](std::size_t c) {
    const auto scratch = pool.take();
    ChunkCompute& chunk = computed[c];
    if (kinds != nullptr) {
      chunk.totals.assign(barrier_count, KindCycles{});
    }
    for (std::size_t t = chunks[c].first_tile; t < chunks[c].last_tile; ++t) {
      compute_tile(tiles[t], t, walk, chains, *scratch, chunk);
    }
  });

  // Each chunk's ranges are relative to its own work; join in chunk order.
  std::size_t total = 0;
  for (const ChunkCompute& chunk : computed) {
    total += chunk.work.size();
  }
  // Ranges relative to a chunk's work become indices into chains.work by adding the chunk's base:
  // with chunk sizes 4 and 3, the second chunk's range [1, 3) becomes [5, 7).
  chains.work.clear();
  chains.work.reserve(total);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const std::size_t base = chains.work.size();
    chains.work.insert(chains.work.end(), computed[c].work.begin(), computed[c].work.end());
    for (std::size_t t = chunks[c].first_tile; t < chunks[c].last_tile; ++t) {
      ChainTile& chain = chains.tiles[t];
      chain.tail_begin += base;
      chain.tail_end += base;
      for (std::size_t p = chain.first; p < chain.last; ++p) {
        chains.participations[p].work_begin += base;
        chains.participations[p].work_end += base;
      }
    }
  }
  // Sums every chunk's per-barrier kind sums.
  if (kinds != nullptr) {
    kinds->totals.assign(barrier_count, KindCycles{});
    for (const ChunkCompute& chunk : computed) {
      for (std::size_t id = 0; id < barrier_count; ++id) {
        for (std::size_t k = 0; k < kSegmentKinds; ++k) {
          kinds->totals[id][k] += chunk.totals[id][k];
        }
      }
    }
  }
}

}  // namespace

// Runs the first walk and sums up the barriers; chains.work is left untouched until
// add_phase_compute fills it.
Chains measure_chains(const CompactProfile& profile, bool shared_clock, Threads threads) {
  Chains chains;
  chains.axis = time_axis(profile, shared_clock);
  chains.tables = make_tables(profile);
  const std::span<const TileColumns> tiles = profile.tiles();
  const std::vector<TileChunk> chunks = tile_chunks(profile);
  std::vector<ChunkChains> measured(chunks.size());
  // A fresh LocalIndex has every slot empty, as measure_tile requires.
  ScratchPool<LocalIndex> pool(
      [&chains] { return LocalIndex(chains.tables.barriers.keys.size()); });
  parallel_for(threads, chunks.size(), [&](std::size_t c) {
    const auto local = pool.take();
    for (std::size_t t = chunks[c].first_tile; t < chunks[c].last_tile; ++t) {
      measure_tile(tiles[t], static_cast<std::uint32_t>(t), chains.tables, chains.axis, *local,
                   measured[c]);
    }
  });

  // Chunks are appended in order and the later loops index chains.tiles by tile number, so the
  // chunks must hold consecutive tiles.
  chains.tiles.reserve(tiles.size());
  for (ChunkChains& chunk : measured) {
    const std::size_t base = chains.participations.size();
    for (ChainTile& tile : chunk.tiles) {
      // Chunk-relative participation bounds become global by adding the count of participations
      // already joined.
      tile.first += base;
      tile.last += base;
      chains.tiles.push_back(tile);
    }
    chains.participations.insert(chains.participations.end(), chunk.participations.begin(),
                                 chunk.participations.end());
    // Frees the chunk's copy as soon as it is joined.
    chunk = ChunkChains{};
  }
  sum_up_barriers(chains);
  return chains;
}

// Fills only the work ranges, with no kind sums.
void add_phase_compute(const CompactProfile& profile, Chains& chains, Threads threads) {
  add_compute(profile, chains, threads, nullptr, nullptr);
}

// Also returns kind sums per barrier: totals over all its participations, and the sums of the
// participation chosen names for it.
SegmentKinds add_phase_compute(const CompactProfile& profile, Chains& chains, Threads threads,
                               const std::vector<std::optional<std::size_t>>& chosen) {
  SegmentKinds kinds;
  add_compute(profile, chains, threads, &chosen, &kinds);
  return kinds;
}

}  // namespace zerin_profile::phases::detail
