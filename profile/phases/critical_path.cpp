// The critical path from the barrier chains: the path is chosen from the
// participations alone, so the second walk knows which participation of each
// barrier lies on it and keeps the kinds of its segment's samples.
#include "profile/phases/critical_path.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/kinds.h"
#include "profile/detail/barrier_chains.h"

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

// Returns the path from chains with their compute, in one order, the walk
// and its segments' kinds.
CriticalPath path_of(const CompactProfile& profile, const Chains& chains,
                     const std::optional<detail::PathWalk>& walk,
                     const detail::SegmentKinds& kinds) {
  CriticalPath path;
  for (const detail::ChainTile& tile : chains.tiles) {
    path.profile_span_cycles = std::max(path.profile_span_cycles, tile.end);
  }
  path.after_path_cycles = path.profile_span_cycles;
  if (!walk) {
    return path;
  }
  const detail::PathWalk& walked = *walk;
  path.start = walked.start;
  path.end = chains.barriers[walked.final].last_exit;
  path.path_span_cycles = floored_difference(path.end, path.start);
  path.after_path_cycles = floored_difference(path.profile_span_cycles, path.end);
  path.barriers = walked.late.size();

  // Segments in time order, and what lies on them.
  const std::size_t rows = chains.tables.kernel_rows.size();
  std::vector<std::uint64_t> on_path(rows);
  std::vector<double> mean(rows);  // sum over the path's barriers of the mean work
  std::vector<std::uint64_t> barrier_work(rows);
  std::vector<std::uint32_t> touched;
  std::array<std::uint64_t, detail::kSegmentKinds + 1> kind_on_path{};  // + barrier
  std::array<double, detail::kSegmentKinds + 1> kind_mean{};
  const std::size_t barrier_kind = detail::kSegmentKinds;
  for (std::size_t i = walked.late.size(); i-- > 0;) {
    const std::size_t late = walked.late[i];
    const Participation& participation = chains.participations[late];
    const std::size_t id = participation.barrier;
    const ChainBarrier& barrier = chains.barriers[id];
    const auto participants = static_cast<double>(barrier.participants);
    const std::uint64_t start = chains.segment_start(late);
    const std::uint64_t leave = walked.leave[i];
    const auto segment = [&](PathSegmentKind kind, std::optional<std::uint32_t> tile,
                             std::uint64_t from, std::uint64_t to) {
      path.segments.push_back({kind, chains.tables.barriers.keys[id].epoch,
                               chains.tables.barriers.keys[id].phase, tile, from, to,
                               floored_difference(to, from)});
    };
    segment(PathSegmentKind::Tile, profile.tiles()[participation.tile].physical_tile, start,
            participation.arrival);
    segment(PathSegmentKind::Barrier, std::nullopt, barrier.last_entry, leave);

    for (const KernelCycles& work : chains.work_of(late)) {
      on_path[work.kernel_row] += work.cycles;
    }
    for (const std::size_t index : chains.participants(id)) {
      for (const KernelCycles& work : chains.work_of(index)) {
        if (barrier_work[work.kernel_row] == 0) {
          touched.push_back(work.kernel_row);
        }
        barrier_work[work.kernel_row] += work.cycles;
      }
    }
    for (const std::uint32_t row : touched) {
      mean[row] += static_cast<double>(barrier_work[row]) / participants;
      barrier_work[row] = 0;
    }
    touched.clear();

    const KindCycles& chosen_kinds = kinds.chosen[id];
    const KindCycles& totals = kinds.totals[id];
    for (std::size_t k = 0; k < detail::kSegmentKinds; ++k) {
      kind_on_path[k] += chosen_kinds[k];
      kind_mean[k] += static_cast<double>(totals[k]) / participants;
    }
    kind_on_path[barrier_kind] += floored_difference(leave, barrier.last_entry);
    std::uint64_t barrier_time = 0;
    for (const std::size_t index : chains.participants(id)) {
      barrier_time += floored_difference(chains.participations[index].exit, barrier.last_entry);
    }
    kind_mean[barrier_kind] += static_cast<double>(barrier_time) / participants;
  }

  const auto imbalance = [](std::uint64_t time, double typical) {
    return std::max(0.0, static_cast<double>(time) - typical);
  };
  for (std::size_t row = 0; row < rows; ++row) {
    if (on_path[row] != 0) {
      path.kernels.push_back({std::string(chains.tables.kernel_rows[row].first),
                              std::string(chains.tables.kernel_rows[row].second), on_path[row],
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

Error order_error(const CompactProfile& profile, const Chains& chains, const BarrierOrder& order) {
  return Error{order_conflict_message(profile, chains.tables.barriers.keys, order.conflicts.front(),
                                      "the critical path needs one order")};
}

}  // namespace

Result<CriticalPath> critical_path(const CompactProfile& profile, bool shared_clock,
                                   Threads threads) {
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
