#include "profile/detail/barrier_chains.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>
#include <utility>

#include "core/chunk_loop.h"

namespace zerin_profile::phases::detail {
namespace {

// By barrier id: which tile last met the barrier (1 + its index; 0 for
// none) and the tile's participation in it. Stamps make resets needless.
struct Seen {
  std::size_t stamp = 0;
  std::uint32_t local = 0;
};
using SeenBarriers = std::vector<Seen>;

// Counts the tile's participations; finds the start of its first kept sample
// and the latest end of its samples.
void survey_tile(const TileColumns& tile, std::size_t index, const Chains& chains,
                 SeenBarriers& seen, ChainTile& chain) {
  std::size_t count = 0;
  for (std::size_t s = 0; s < tile.size(); ++s) {
    const Interval placed = place(chains.axis, tile.start_cycles[s], tile.end_cycles[s]);
    chain.end = std::max(chain.end, placed.end);
    if (placed.start == placed.end) {
      continue;  // dropped: no part in any barrier or chain
    }
    if (!chain.has_samples) {
      chain.has_samples = true;
      chain.first_start = placed.start;
    }
    if (const std::optional<std::uint32_t> barrier = chains.tables.step(tile.steps[s]).barrier) {
      if (seen[*barrier].stamp != index + 1) {
        seen[*barrier].stamp = index + 1;
        ++count;
      }
    }
  }
  chain.last = count;  // made an offset once every tile is counted
}

// Writes the tile's participations to their place, in the order of their
// first samples.
void measure_tile(const TileColumns& tile, std::size_t index, Chains& chains, SeenBarriers& seen) {
  const std::size_t first = chains.tiles[index].first;
  std::uint32_t count = 0;
  for (std::size_t s = 0; s < tile.size(); ++s) {
    const std::optional<std::uint32_t> barrier = chains.tables.step(tile.steps[s]).barrier;
    if (!barrier) {
      continue;
    }
    const Interval placed = place(chains.axis, tile.start_cycles[s], tile.end_cycles[s]);
    if (placed.start == placed.end) {
      continue;
    }
    Seen& slot = seen[*barrier];
    if (slot.stamp != index + 1) {
      slot = {index + 1, count++};
      chains.participations[first + slot.local] = {static_cast<std::uint32_t>(index), *barrier,
                                                   placed.start, placed.end};
      continue;
    }
    Participation& participation = chains.participations[first + slot.local];
    participation.arrival = std::min(participation.arrival, placed.start);
    participation.exit = std::max(participation.exit, placed.end);
  }
}

// Fills the barriers' facts and the by-barrier index from the participations.
void sum_up_barriers(Chains& chains) {
  const std::size_t barrier_count = chains.tables.barriers.keys.size();
  chains.barriers.assign(barrier_count, ChainBarrier{});
  chains.barrier_begin.assign(barrier_count + 1, 0);
  for (std::size_t index = 0; index < chains.participations.size(); ++index) {
    const Participation& participation = chains.participations[index];
    ++chains.barrier_begin[participation.barrier + 1];
    ChainBarrier& barrier = chains.barriers[participation.barrier];
    const std::uint64_t arrival = participation.arrival;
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
      barrier.total_wait += barrier.last_entry - arrival;
    }
    const auto median = arrivals.begin() + static_cast<std::ptrdiff_t>((arrivals.size() - 1) / 2);
    std::nth_element(arrivals.begin(), median, arrivals.end());
    barrier.median_arrival = *median;
  }
}

// A chunk's scratch for the compute walk, left as found after every tile.
struct ComputeScratch {
  SeenBarriers seen;                   // by barrier id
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
  std::vector<std::size_t> cursor;
  std::vector<Entry> grouped;
  std::vector<KindCycles> kinds;  // by local participation
};

// What the compute walk reads and where it writes, besides the tile.
struct ComputeWalk {
  Chains& chains;
  const std::vector<std::uint8_t>* kind_of_step;  // null: no kinds
  const std::vector<std::optional<std::size_t>>* chosen;
  std::vector<KindCycles>* chosen_kinds;  // by barrier id; each written by one tile only
};

// Moves the pending compute to the entries of local participation `local`.
void give_pending(ComputeScratch& scratch, std::uint32_t local) {
  for (const std::uint32_t row : scratch.touched) {
    scratch.entries.push_back({local, row, scratch.pending[row]});
    scratch.pending[row] = 0;
  }
  scratch.touched.clear();
}

void drop_pending(ComputeScratch& scratch) {
  for (const std::uint32_t row : scratch.touched) {
    scratch.pending[row] = 0;
  }
  scratch.touched.clear();
}

// Appends the tile's entries to the chunk's store, grouped by participation
// (the tail last) with one entry per kernel row in order of first giving, and
// sets the work ranges of the tile's participations and tail. A counting
// sort: the groups are known and few.
void group_entries(ComputeScratch& scratch, std::size_t tile, std::uint32_t chunk,
                   std::vector<KernelCycles>& store, Chains& chains) {
  ChainTile& chain = chains.tiles[tile];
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
    scratch.grouped[scratch.cursor[entry.local]++] = entry;
  }
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t begin = store.size();
    for (std::size_t e = scratch.group_begin[g]; e < scratch.group_begin[g + 1]; ++e) {
      const ComputeScratch::Entry& entry = scratch.grouped[e];
      std::size_t& position = scratch.position[entry.kernel_row];
      if (position == 0) {
        store.push_back({entry.kernel_row, entry.cycles});
        position = store.size() - begin;
      } else {
        store[begin + position - 1].cycles += entry.cycles;
      }
    }
    for (std::size_t w = begin; w < store.size(); ++w) {
      scratch.position[store[w].kernel_row] = 0;
    }
    const WorkRange range{chunk, static_cast<std::uint32_t>(store.size() - begin), begin};
    if (g + 1 < groups) {
      chains.work[chain.first + g] = range;
    } else {
      chain.tail = range;
    }
  }
  scratch.entries.clear();
}

void compute_tile(const TileColumns& tile, std::size_t index, std::uint32_t chunk,
                  std::vector<KernelCycles>& store, const ComputeWalk& walk,
                  ComputeScratch& scratch, std::vector<KindCycles>& totals) {
  Chains& chains = walk.chains;
  const Tables& tables = chains.tables;
  const ChainTile& chain = chains.tiles[index];
  const bool kinds = walk.kind_of_step != nullptr;
  KindCycles pending_kinds{};
  if (kinds) {
    scratch.kinds.assign(chain.last - chain.first, KindCycles{});
  }
  // The tile's participations by barrier id. A barrier sample of a barrier
  // the tile takes no part in (its samples of it all dropped) still closes
  // the compute before it, as in the phase analysis, but gives it to nothing.
  const auto count = static_cast<std::uint32_t>(chain.last - chain.first);
  for (std::uint32_t local = 0; local < count; ++local) {
    scratch.seen[chains.participations[chain.first + local].barrier] = {index + 1, local};
  }
  for (std::size_t s = 0; s < tile.size(); ++s) {
    const StepId step = tile.steps[s];
    const StepFacts& facts = tables.step(step);
    if (facts.barrier) {
      const Seen& slot = scratch.seen[*facts.barrier];
      if (slot.stamp != index + 1) {
        drop_pending(scratch);
        continue;
      }
      give_pending(scratch, slot.local);
      if (kinds) {
        KindCycles& sums = scratch.kinds[slot.local];
        for (std::size_t k = 0; k < kSegmentKinds; ++k) {
          sums[k] += pending_kinds[k];
        }
        pending_kinds = KindCycles{};
      }
      continue;
    }
    if (kinds || facts.kernel_row) {
      const Interval placed = place(chains.axis, tile.start_cycles[s], tile.end_cycles[s]);
      const std::uint64_t length = placed.end - placed.start;
      if (kinds) {
        pending_kinds[(*walk.kind_of_step)[step]] += length;
      }
      if (facts.kernel_row && length != 0) {
        const std::uint32_t row = *facts.kernel_row;
        if (scratch.pending[row] == 0) {
          scratch.touched.push_back(row);
        }
        scratch.pending[row] += length;
      }
    }
    if (facts.repeat_remainder) {
      drop_pending(scratch);
    }
  }
  give_pending(scratch, count);  // the tail
  group_entries(scratch, index, chunk, store, chains);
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
    const std::uint64_t start = chains.segment_start(p);
    const std::uint64_t length = participation.arrival > start ? participation.arrival - start : 0;
    sums[kUnaccounted] = length > covered ? length - covered : 0;
    KindCycles& total = totals[participation.barrier];
    for (std::size_t k = 0; k < kSegmentKinds; ++k) {
      total[k] += sums[k];
    }
    if ((*walk.chosen)[participation.barrier] == p) {
      (*walk.chosen_kinds)[participation.barrier] = sums;
    }
  }
}

// Runs scan(const Chunk&, Scratch&) -> Partial over the chunks of `scope`,
// calling merge(Partial&&) in chunk order.
template <typename MakeScratch, typename Scan, typename Merge>
void walk_chunks(const CompactProfile& profile, Threads threads, ChunkScope scope,
                 MakeScratch&& make_scratch, Scan&& scan, Merge&& merge) {
  if (scope == ChunkScope::Own) {
    run_own_chunks(profile, threads, make_scratch, scan, merge);
  } else {
    run_chunks(profile, threads, make_scratch, scan, merge);
  }
}

void add_compute(const CompactProfile& profile, Chains& chains, Threads threads,
                 const std::vector<std::optional<std::size_t>>* chosen, SegmentKinds* kinds,
                 ChunkScope scope) {
  const std::size_t barrier_count = chains.tables.barriers.keys.size();
  std::vector<std::uint8_t> kind_of_step;
  if (kinds != nullptr) {
    kind_of_step.reserve(profile.steps().size());
    for (const ProfileStep& step : profile.steps()) {
      const auto value = static_cast<std::size_t>(step.kind);
      kind_of_step.push_back(
          static_cast<std::uint8_t>(value < kUnknownKind ? value : kUnknownKind));
    }
    kinds->chosen.assign(barrier_count, KindCycles{});
  }
  const ComputeWalk walk{chains, kinds != nullptr ? &kind_of_step : nullptr, chosen,
                         kinds != nullptr ? &kinds->chosen : nullptr};
  chains.work.assign(chains.participations.size(), WorkRange{});
  chains.work_store.clear();
  if (kinds != nullptr) {
    kinds->totals.assign(barrier_count, KindCycles{});
  }
  // A worker's scratch, with its sums of the kinds by barrier (sums of
  // integers, whichever chunks a worker took), kept here to be added up.
  struct Scratch {
    ComputeScratch compute;
    std::vector<KindCycles>* totals = nullptr;
  };
  std::mutex made_mutex;
  std::deque<std::vector<KindCycles>> made_totals;
  walk_chunks(
      profile, threads, scope,
      [&] {
        Scratch scratch;
        scratch.compute.seen.resize(barrier_count);
        scratch.compute.pending.resize(chains.tables.kernel_rows.size());
        scratch.compute.position.resize(chains.tables.kernel_rows.size());
        const std::scoped_lock lock(made_mutex);
        scratch.totals = &made_totals.emplace_back(kinds != nullptr ? barrier_count : 0);
        return scratch;
      },
      [&](const Chunk& chunk, Scratch& scratch) {
        // At most one entry per counted compute sample: reserving that much
        // keeps the store from ever moving, and only what is used is touched.
        std::vector<KernelCycles> store;
        store.reserve(chunk.sample_count());
        const auto index = static_cast<std::uint32_t>(chunk.index);
        for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
          compute_tile(chunk.tiles[i], chunk.first_tile + i, index, store, walk, scratch.compute,
                       *scratch.totals);
        }
        return std::pair(index, std::move(store));
      },
      // A chunk's store goes at its index, whichever chunks are walked.
      [&chains](std::pair<std::uint32_t, std::vector<KernelCycles>>&& store) {
        if (chains.work_store.size() <= store.first) {
          chains.work_store.resize(store.first + 1);
        }
        chains.work_store[store.first] = std::move(store.second);
      });
  if (kinds != nullptr) {
    for (const std::vector<KindCycles>& totals : made_totals) {
      for (std::size_t id = 0; id < totals.size(); ++id) {
        for (std::size_t k = 0; k < kSegmentKinds; ++k) {
          kinds->totals[id][k] += totals[id][k];
        }
      }
    }
  }
}

}  // namespace

Chains measure_chains(const CompactProfile& profile, bool shared_clock, Threads threads,
                      ChunkScope scope) {
  Chains chains;
  chains.axis = time_axis(profile, shared_clock);
  chains.tables = make_tables(profile);
  const auto make_seen = [&chains] { return SeenBarriers(chains.tables.barriers.keys.size()); };
  chains.tiles.resize(profile.tiles().size());
  const auto nothing = [](auto&&) {};
  walk_chunks(
      profile, threads, scope, make_seen,
      [&](const Chunk& chunk, SeenBarriers& seen) {
        for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
          const std::size_t t = chunk.first_tile + i;
          survey_tile(chunk.tiles[i], t, chains, seen, chains.tiles[t]);
        }
      },
      nothing);
  std::size_t participations = 0;
  for (ChainTile& tile : chains.tiles) {
    tile.first = participations;
    participations += tile.last;
    tile.last = participations;
  }
  // The stamps of the first walk are 1 + the tile index too: fresh scratches.
  chains.participations.resize(participations);
  walk_chunks(
      profile, threads, scope, make_seen,
      [&](const Chunk& chunk, SeenBarriers& seen) {
        for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
          measure_tile(chunk.tiles[i], chunk.first_tile + i, chains, seen);
        }
      },
      nothing);
  sum_up_barriers(chains);
  return chains;
}

std::vector<BarrierLink> chain_links(const Chains& chains) {
  // Tiles mostly repeat each other's chains: a link the same as the last one
  // into its barrier is left out, which keeps the first of each anyway.
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> last_before(chains.barriers.size(), kNone);
  std::vector<BarrierLink> links;
  for (std::size_t p = 0; p < chains.participations.size(); ++p) {
    if (const std::optional<std::size_t> before = chains.previous(p)) {
      const Participation& participation = chains.participations[p];
      const std::uint32_t from = chains.participations[*before].barrier;
      if (last_before[participation.barrier] != from) {
        last_before[participation.barrier] = from;
        links.push_back({from, participation.barrier, participation.tile});
      }
    }
  }
  return links;
}

std::vector<BarrierLink> distinct_links(std::size_t barrier_count,
                                        std::span<const BarrierLink> links) {
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> last_before(barrier_count, kNone);
  std::vector<BarrierLink> kept;
  for (const BarrierLink& link : links) {
    if (last_before[link.after] != link.before) {
      last_before[link.after] = link.before;
      kept.push_back(link);
    }
  }
  return kept;
}

BarrierOrder chain_order(const Chains& chains) {
  return barrier_order(chains.barriers.size(), chain_links(chains));
}

std::optional<PathWalk> walk_path(const Chains& chains) {
  std::optional<std::size_t> final;
  for (std::size_t id = 0; id < chains.barriers.size(); ++id) {
    const ChainBarrier& barrier = chains.barriers[id];
    // Ids ascend with the key, so >= lets the larger key win a tie.
    if (barrier.present && (!final || barrier.last_exit >= chains.barriers[*final].last_exit)) {
      final = id;
    }
  }
  if (!final) {
    return std::nullopt;
  }
  // Every step back reaches a barrier earlier in the one order.
  PathWalk walk;
  walk.final = *final;
  std::size_t id = *final;
  std::uint64_t leave = chains.barriers[id].last_exit;
  while (true) {
    const std::size_t late = chains.barriers[id].late;
    walk.late.push_back(late);
    walk.leave.push_back(leave);
    walk.start = chains.segment_start(late);
    const std::optional<std::size_t> before = chains.previous(late);
    if (!before) {
      break;
    }
    leave = chains.participations[*before].exit;
    id = chains.participations[*before].barrier;
  }
  return walk;
}

std::vector<std::optional<std::size_t>> path_participations(const Chains& chains,
                                                            const std::optional<PathWalk>& walk) {
  std::vector<std::optional<std::size_t>> chosen(chains.barriers.size());
  if (walk) {
    for (const std::size_t late : walk->late) {
      chosen[chains.participations[late].barrier] = late;
    }
  }
  return chosen;
}

void add_phase_compute(const CompactProfile& profile, Chains& chains, Threads threads,
                       ChunkScope scope) {
  add_compute(profile, chains, threads, nullptr, nullptr, scope);
}

SegmentKinds add_phase_compute(const CompactProfile& profile, Chains& chains, Threads threads,
                               const std::vector<std::optional<std::size_t>>& chosen,
                               ChunkScope scope) {
  SegmentKinds kinds;
  add_compute(profile, chains, threads, &chosen, &kinds, scope);
  return kinds;
}

}  // namespace zerin_profile::phases::detail
