// The critical path from the barrier chains: the path is chosen from the
// participations alone, so the second walk knows which participation of each
// barrier lies on it and keeps the kinds of its segment's samples.
#include "profile/phases/critical_path.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/archive.h"
#include "core/chunk_loop.h"
#include "core/distribution.h"

#include "core/kinds.h"
#include "profile/detail/barrier_chains.h"
#include "profile/detail/spread_barriers.h"

namespace zerin_profile::phases {
namespace {

using detail::ChainBarrier;
using detail::Chains;
using detail::KernelCycles;
using detail::KindCycles;
using detail::Participation;

std::uint64_t floored_difference(std::uint64_t minuend, std::uint64_t subtrahend) {
  return minuend > subtrahend ? minuend - subtrahend : 0;
}

// One barrier of the path and what lies on it, whichever way it was
// measured.
struct PathBarrier {
  std::uint32_t id = 0;
  std::uint64_t participants = 0;
  std::uint64_t last_entry = 0;  // the late tile's arrival
  std::uint32_t late_tile = 0;   // tile entry
  std::uint64_t segment_start = 0;
  std::uint64_t leave = 0;
  std::vector<KernelCycles> late_work;
  std::vector<KernelCycles> work_sums;  // by kernel row, over the participants; none 0
  KindCycles chosen_kinds{};            // of the late tile's segment
  KindCycles kind_totals{};             // over the participants
  std::uint64_t barrier_time = 0;       // over the participants: exit - last_entry, floored
};

// Returns the path through `barriers` (last first) from `start`, ending at
// the final barrier's last exit `end`, in a run whose latest sample end is
// `profile_span`.
CriticalPath path_through(const CompactProfile& profile, const detail::Tables& tables,
                          std::uint64_t profile_span, std::uint64_t start, std::uint64_t end,
                          std::span<const PathBarrier> barriers) {
  CriticalPath path;
  path.profile_span_cycles = profile_span;
  path.after_path_cycles = path.profile_span_cycles;
  if (barriers.empty()) {
    return path;
  }
  path.start = start;
  path.end = end;
  path.path_span_cycles = floored_difference(path.end, path.start);
  path.after_path_cycles = floored_difference(path.profile_span_cycles, path.end);
  path.barriers = barriers.size();

  // Segments in time order, and what lies on them.
  const std::size_t rows = tables.kernel_rows.size();
  std::vector<std::uint64_t> on_path(rows);
  std::vector<double> mean(rows);  // sum over the path's barriers of the mean work
  std::array<std::uint64_t, detail::kSegmentKinds + 1> kind_on_path{};  // + barrier
  std::array<double, detail::kSegmentKinds + 1> kind_mean{};
  const std::size_t barrier_kind = detail::kSegmentKinds;
  for (std::size_t i = barriers.size(); i-- > 0;) {
    const PathBarrier& barrier = barriers[i];
    const auto participants = static_cast<double>(barrier.participants);
    const auto segment = [&](PathSegmentKind kind, std::optional<std::uint32_t> tile,
                             std::uint64_t from, std::uint64_t to) {
      path.segments.push_back({kind, tables.barriers.keys[barrier.id].epoch,
                               tables.barriers.keys[barrier.id].phase, tile, from, to,
                               floored_difference(to, from)});
    };
    segment(PathSegmentKind::Tile, profile.tiles()[barrier.late_tile].physical_tile,
            barrier.segment_start, barrier.last_entry);
    segment(PathSegmentKind::Barrier, std::nullopt, barrier.last_entry, barrier.leave);

    for (const KernelCycles& work : barrier.late_work) {
      on_path[work.kernel_row] += work.cycles;
    }
    for (const KernelCycles& sum : barrier.work_sums) {
      mean[sum.kernel_row] += static_cast<double>(sum.cycles) / participants;
    }
    for (std::size_t k = 0; k < detail::kSegmentKinds; ++k) {
      kind_on_path[k] += barrier.chosen_kinds[k];
      kind_mean[k] += static_cast<double>(barrier.kind_totals[k]) / participants;
    }
    kind_on_path[barrier_kind] += floored_difference(barrier.leave, barrier.last_entry);
    kind_mean[barrier_kind] += static_cast<double>(barrier.barrier_time) / participants;
  }

  const auto imbalance = [](std::uint64_t time, double typical) {
    return std::max(0.0, static_cast<double>(time) - typical);
  };
  for (std::size_t row = 0; row < rows; ++row) {
    if (on_path[row] != 0) {
      path.kernels.push_back({std::string(tables.kernel_rows[row].first),
                              std::string(tables.kernel_rows[row].second), on_path[row],
                              imbalance(on_path[row], mean[row])});
    }
  }
  std::stable_sort(path.kernels.begin(), path.kernels.end(),
                   [](const PathKernel& left, const PathKernel& right) {
                     return left.on_path_cycles > right.on_path_cycles;
                   });
  // Exchange steps are always barrier samples, so they never lie in a tile
  // segment; the other kinds are listed in a fixed order.
  const std::array<std::pair<std::size_t, std::string_view>, 6> listed{{
      {static_cast<std::size_t>(StepKind::Compute), step_kind_name(StepKind::Compute)},
      {static_cast<std::size_t>(StepKind::Synchronization),
       step_kind_name(StepKind::Synchronization)},
      {static_cast<std::size_t>(StepKind::Idle), step_kind_name(StepKind::Idle)},
      {detail::kUnknownKind, kUnknownKindName},
      {detail::kUnaccounted, "unaccounted"},
      {barrier_kind, "barrier"},
  }};
  for (const auto& [index, name] : listed) {
    if (kind_on_path[index] != 0) {
      path.kinds.push_back({std::string(name), kind_on_path[index],
                            imbalance(kind_on_path[index], kind_mean[index])});
    }
  }
  std::stable_sort(path.kinds.begin(), path.kinds.end(),
                   [](const PathKind& left, const PathKind& right) {
                     return left.on_path_cycles > right.on_path_cycles;
                   });
  return path;
}

// Adds what barrier `id`'s participants in `chains` did: their work by
// kernel row (in `sums`, a scratch by row left as found, touched in order),
// their kinds' totals and their barrier time.
void add_participants(const Chains& chains, std::size_t id, std::uint64_t last_entry,
                      std::vector<std::uint64_t>& sums, PathBarrier& barrier) {
  std::vector<std::uint32_t> touched;
  for (const std::size_t index : chains.participants(id)) {
    for (const KernelCycles& work : chains.work_of(index)) {
      if (sums[work.kernel_row] == 0) {
        touched.push_back(work.kernel_row);
      }
      sums[work.kernel_row] += work.cycles;
    }
    barrier.barrier_time += floored_difference(chains.participations[index].exit, last_entry);
  }
  for (const std::uint32_t row : touched) {
    barrier.work_sums.push_back({row, sums[row]});
    sums[row] = 0;
  }
}

// Returns the path from chains of every tile with their compute, in one
// order, the walk and its segments' kinds.
CriticalPath path_of(const CompactProfile& profile, const Chains& chains,
                     const std::optional<detail::PathWalk>& walk,
                     const detail::SegmentKinds& kinds) {
  std::uint64_t profile_span = 0;
  for (const detail::ChainTile& tile : chains.tiles) {
    profile_span = std::max(profile_span, tile.end);
  }
  if (!walk) {
    return path_through(profile, chains.tables, profile_span, 0, 0, {});
  }
  std::vector<PathBarrier> barriers;
  std::vector<std::uint64_t> sums(chains.tables.kernel_rows.size());
  for (std::size_t i = 0; i < walk->late.size(); ++i) {
    const std::size_t late = walk->late[i];
    const Participation& participation = chains.participations[late];
    const ChainBarrier& facts = chains.barriers[participation.barrier];
    PathBarrier& barrier = barriers.emplace_back();
    barrier.id = participation.barrier;
    barrier.participants = facts.participants;
    barrier.last_entry = facts.last_entry;
    barrier.late_tile = participation.tile;
    barrier.segment_start = chains.segment_start(late);
    barrier.leave = walk->leave[i];
    const std::span<const KernelCycles> work = chains.work_of(late);
    barrier.late_work.assign(work.begin(), work.end());
    add_participants(chains, barrier.id, facts.last_entry, sums, barrier);
    barrier.chosen_kinds = kinds.chosen[barrier.id];
    barrier.kind_totals = kinds.totals[barrier.id];
  }
  return path_through(profile, chains.tables, profile_span, walk->start,
                      chains.barriers[walk->final].last_exit, barriers);
}

Error order_error(const CompactProfile& profile, const Chains& chains, const BarrierOrder& order) {
  return Error{order_conflict_message(profile, chains.tables.barriers.keys, order.conflicts.front(),
                                      "the critical path needs one order")};
}

// Spread over ranks: the links of a rank's chains (chain_links) and the
// latest end of its tiles' samples.
struct RankLinks {
  std::uint64_t profile_span = 0;
  std::vector<BarrierLink> links;
};

void encode_partial(ArchiveWriter& writer, const RankLinks& rank) {
  writer.integer(rank.profile_span);
  writer.integer(static_cast<std::uint64_t>(rank.links.size()));
  for (const BarrierLink& link : rank.links) {
    writer.integer(link.before);
    writer.integer(link.after);
    writer.integer(link.tile);
  }
}

RankLinks decode_partial(ArchiveReader& reader, std::type_identity<RankLinks> /*type*/) {
  RankLinks rank;
  rank.profile_span = reader.integer<std::uint64_t>();
  rank.links.resize(reader.length(3 * sizeof(std::uint32_t)));
  for (BarrierLink& link : rank.links) {
    link.before = reader.integer<std::uint32_t>();
    link.after = reader.integer<std::uint32_t>();
    link.tile = reader.integer<std::uint32_t>();
  }
  return rank;
}

// Spread over ranks: what a rank's tiles did at each barrier of the path, in
// the walk's order (last first).
struct RankPath {
  struct Barrier {
    bool late = false;  // the late tile is this rank's: its work and kinds follow
    std::vector<KernelCycles> late_work;
    KindCycles chosen_kinds{};
    std::vector<KernelCycles> work_sums;
    KindCycles kind_totals{};
    std::uint64_t barrier_time = 0;
  };
  std::vector<Barrier> barriers;
};

void encode_work(ArchiveWriter& writer, const std::vector<KernelCycles>& work) {
  writer.integer(static_cast<std::uint64_t>(work.size()));
  for (const KernelCycles& entry : work) {
    writer.integer(entry.kernel_row);
    writer.integer(entry.cycles);
  }
}

std::vector<KernelCycles> decode_work(ArchiveReader& reader) {
  std::vector<KernelCycles> work(reader.length(4 + 8));
  for (KernelCycles& entry : work) {
    entry.kernel_row = reader.integer<std::uint32_t>();
    entry.cycles = reader.integer<std::uint64_t>();
  }
  return work;
}

void encode_partial(ArchiveWriter& writer, const RankPath& rank) {
  writer.integer(static_cast<std::uint64_t>(rank.barriers.size()));
  for (const RankPath::Barrier& barrier : rank.barriers) {
    writer.integer(barrier.late);
    if (barrier.late) {
      encode_work(writer, barrier.late_work);
      writer.integers(std::span<const std::uint64_t>(barrier.chosen_kinds));
    }
    encode_work(writer, barrier.work_sums);
    writer.integers(std::span<const std::uint64_t>(barrier.kind_totals));
    writer.integer(barrier.barrier_time);
  }
}

KindCycles decode_kinds(ArchiveReader& reader) {
  const std::vector<std::uint64_t> values = reader.integers<std::uint64_t>();
  KindCycles kinds{};
  if (values.size() != kinds.size()) {
    throw ArchiveError("archive: " + std::to_string(values.size()) +
                       " kinds of time where there are " + std::to_string(kinds.size()));
  }
  std::copy(values.begin(), values.end(), kinds.begin());
  return kinds;
}

RankPath decode_partial(ArchiveReader& reader, std::type_identity<RankPath> /*type*/) {
  RankPath rank;
  rank.barriers.resize(reader.length(1 + 8 + 8 + 8));
  for (RankPath::Barrier& barrier : rank.barriers) {
    barrier.late = reader.integer<bool>();
    if (barrier.late) {
      barrier.late_work = decode_work(reader);
      barrier.chosen_kinds = decode_kinds(reader);
    }
    barrier.work_sums = decode_work(reader);
    barrier.kind_totals = decode_kinds(reader);
    barrier.barrier_time = reader.integer<std::uint64_t>();
  }
  return rank;
}

// Throws unless every work entry names a kernel row of the profile.
void check_rows(const std::vector<KernelCycles>& work, std::size_t rows) {
  for (const KernelCycles& entry : work) {
    if (entry.kernel_row >= rows) {
      throw ArchiveError("archive: work of a kernel the profile does not have");
    }
  }
}

// The critical path spread over ranks: each rank measures its own chunks'
// chains; the chains' links and the barriers' facts are gathered, from which
// every rank walks the one path; then each rank sends what its tiles did at
// the path's barriers, and every rank makes the path of one process.
Result<CriticalPath> spread_critical_path(const CompactProfile& profile, bool shared_clock,
                                          Threads threads) {
  ChunkDistribution& distribution = *threads.distribution;
  Chains chains = detail::measure_chains(profile, shared_clock, threads, detail::ChunkScope::Own);
  const std::size_t count = chains.barriers.size();
  const std::size_t rows = chains.tables.kernel_rows.size();

  RankLinks mine;
  mine.links = detail::chain_links(chains);
  for (const detail::ChainTile& tile : chains.tiles) {
    mine.profile_span = std::max(mine.profile_span, tile.end);
  }
  std::uint64_t profile_span = 0;
  std::vector<BarrierLink> links;
  merge_ranks_partials(distribution, mine, [&](RankLinks&& rank) {
    for (const BarrierLink& link : rank.links) {
      if (link.before >= count || link.after >= count || link.tile >= profile.tiles().size()) {
        throw ArchiveError("archive: a link of a barrier or tile the profile does not have");
      }
    }
    profile_span = std::max(profile_span, rank.profile_span);
    links.insert(links.end(), rank.links.begin(), rank.links.end());
  });
  const BarrierOrder order = barrier_order(count, detail::distinct_links(count, links));
  if (!order.conflicts.empty()) {
    return order_error(profile, chains, order);
  }

  const detail::GatheredBarriers gathered =
      detail::gather_barriers(profile, chains, distribution, false);
  std::optional<std::size_t> final;
  for (std::size_t id = 0; id < count; ++id) {
    const ChainBarrier& barrier = gathered.barriers[id];
    // Ids ascend with the key, so >= lets the larger key win a tie.
    if (barrier.present && (!final || barrier.last_exit >= gathered.barriers[*final].last_exit)) {
      final = id;
    }
  }
  if (!final) {
    return path_through(profile, chains.tables, profile_span, 0, 0, {});
  }
  // The walk back, as walk_path takes it; each step reaches a barrier
  // earlier in the one order, unless the facts are damaged.
  std::vector<PathBarrier> barriers;
  std::uint64_t start = 0;
  std::size_t id = *final;
  std::uint64_t leave = gathered.barriers[id].last_exit;
  while (true) {
    if (barriers.size() == count || !gathered.barriers[id].present) {
      throw ArchiveError("archive: barrier facts that lead to no start of a path");
    }
    PathBarrier& barrier = barriers.emplace_back();
    barrier.id = static_cast<std::uint32_t>(id);
    barrier.participants = gathered.barriers[id].participants;
    barrier.last_entry = gathered.barriers[id].last_entry;
    barrier.late_tile = gathered.late_tiles[id];
    barrier.segment_start = gathered.segment_starts[id];
    barrier.leave = leave;
    start = barrier.segment_start;
    if (!gathered.previous[id]) {
      break;
    }
    leave = barrier.segment_start;
    id = *gathered.previous[id];
  }

  // This rank's participations on the path, for the kinds of their segments.
  std::vector<std::optional<std::size_t>> chosen(count);
  for (const PathBarrier& barrier : barriers) {
    const detail::ChainTile& tile = chains.tiles[barrier.late_tile];
    for (std::size_t p = tile.first; p < tile.last; ++p) {
      if (chains.participations[p].barrier == barrier.id) {
        chosen[barrier.id] = p;
      }
    }
  }
  const detail::SegmentKinds kinds =
      detail::add_phase_compute(profile, chains, threads, chosen, detail::ChunkScope::Own);
  RankPath part;
  std::vector<std::uint64_t> sums(rows);
  for (const PathBarrier& barrier : barriers) {
    RankPath::Barrier& sent = part.barriers.emplace_back();
    if (chains.barriers[barrier.id].present) {
      PathBarrier own;
      add_participants(chains, barrier.id, barrier.last_entry, sums, own);
      sent.work_sums = std::move(own.work_sums);
      sent.barrier_time = own.barrier_time;
      sent.kind_totals = kinds.totals[barrier.id];
    }
    if (const std::optional<std::size_t> late = chosen[barrier.id]) {
      sent.late = true;
      const std::span<const KernelCycles> work = chains.work_of(*late);
      sent.late_work.assign(work.begin(), work.end());
      sent.chosen_kinds = kinds.chosen[barrier.id];
    }
  }

  // Every rank's sums by kernel row, added up per barrier.
  std::vector<std::vector<std::uint64_t>> row_sums(barriers.size());
  std::vector<std::size_t> claimed(barriers.size());
  merge_ranks_partials(distribution, part, [&](RankPath&& rank) {
    if (rank.barriers.size() != barriers.size()) {
      throw ArchiveError("archive: the work of another path");
    }
    for (std::size_t i = 0; i < barriers.size(); ++i) {
      RankPath::Barrier& sent = rank.barriers[i];
      PathBarrier& barrier = barriers[i];
      check_rows(sent.work_sums, rows);
      check_rows(sent.late_work, rows);
      for (const KernelCycles& sum : sent.work_sums) {
        if (row_sums[i].empty()) {
          row_sums[i].resize(rows);
        }
        row_sums[i][sum.kernel_row] += sum.cycles;
      }
      for (std::size_t k = 0; k < detail::kSegmentKinds; ++k) {
        barrier.kind_totals[k] += sent.kind_totals[k];
      }
      barrier.barrier_time += sent.barrier_time;
      if (sent.late) {
        ++claimed[i];
        barrier.late_work = std::move(sent.late_work);
        barrier.chosen_kinds = sent.chosen_kinds;
      }
    }
  });
  for (std::size_t i = 0; i < barriers.size(); ++i) {
    if (claimed[i] != 1) {
      throw ArchiveError("archive: " + std::to_string(claimed[i]) +
                         " tiles arrived last at a barrier of the path");
    }
    for (std::uint32_t row = 0; row < row_sums[i].size(); ++row) {
      if (row_sums[i][row] != 0) {
        barriers[i].work_sums.push_back({row, row_sums[i][row]});
      }
    }
  }
  return path_through(profile, chains.tables, profile_span, start,
                      gathered.barriers[*final].last_exit, barriers);
}

}  // namespace

Result<CriticalPath> critical_path(const CompactProfile& profile, bool shared_clock,
                                   Threads threads) {
  if (threads.distribution != nullptr && threads.distribution->ranks() > 1) {
    return spread_critical_path(profile, shared_clock, threads);
  }
  Chains chains = detail::measure_chains(profile, shared_clock, threads);
  const BarrierOrder order = detail::chain_order(chains);
  if (!order.conflicts.empty()) {
    return order_error(profile, chains, order);
  }
  const std::optional<detail::PathWalk> walk = detail::walk_path(chains);
  if (!walk) {
    return path_of(profile, chains, walk, {});
  }
  const detail::SegmentKinds kinds = detail::add_phase_compute(
      profile, chains, threads, detail::path_participations(chains, walk));
  return path_of(profile, chains, walk, kinds);
}

Result<CriticalPath> critical_path(const CompactProfile& profile,
                                   const MeasuredBarriers& measured) {
  const detail::Measurement& measurement = *measured.measurement;
  if (!measurement.order.conflicts.empty()) {
    return order_error(profile, measurement.chains, measurement.order);
  }
  return path_of(profile, measurement.chains, measurement.path, measurement.kinds);
}

Result<CriticalPath> critical_path(const ProfileReport& report, bool shared_clock) {
  return critical_path(compact_profile(report), shared_clock);
}

}  // namespace zerin_profile::phases
