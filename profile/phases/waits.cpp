// Wait states from the barrier chains. Everything after the two walks is a
// pass over the participations in a fixed order (barrier ids, then profile
// order), so sums of doubles come out the same with any number of threads.
#include "profile/phases/waits.h"

#include <algorithm>
#include <tuple>

#include "profile/detail/barrier_chains.h"

namespace zerin_profile::phases {
namespace {

using detail::ChainBarrier;
using detail::Chains;
using detail::KernelCycles;
using detail::Participation;

// A share by kernel row; the row count stands for "(other)".
struct Share {
  std::uint32_t row = 0;
  double cycles = 0.0;
};

// The kernel rows of the late tile at one barrier, with the work the other
// participants did on them.
struct BlameScratch {
  std::vector<std::size_t> slot;  // by kernel row: 1 + its place among the late rows
  std::vector<KernelCycles> late;
  std::vector<std::vector<std::uint64_t>> values;  // by place: the non-zero work of each tile
};

// Returns the lower median of `values` padded with `zeros` zeros: the element
// at index (n - 1) / 2 of them all, ascending. Reorders `values`.
std::uint64_t lower_median(std::vector<std::uint64_t>& values, std::size_t zeros) {
  const std::size_t n = values.size() + zeros;
  const std::size_t index = (n - 1) / 2;
  if (index < zeros) {
    return 0;
  }
  const auto nth = values.begin() + static_cast<std::ptrdiff_t>(index - zeros);
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

// Returns the barrier's shares, by kernel row (the row count for "(other)"),
// unsorted; zero shares are left out.
void blame_barrier(const Chains& chains, std::size_t id, BlameScratch& scratch,
                   std::vector<Share>& shares) {
  shares.clear();
  const ChainBarrier& barrier = chains.barriers[id];
  const auto other = static_cast<std::uint32_t>(chains.tables.kernel_rows.size());
  if (barrier.total_wait == 0) {
    return;
  }
  const std::uint64_t lateness = barrier.last_entry - barrier.median_arrival;
  const auto total = static_cast<double>(barrier.total_wait);
  if (lateness == 0) {
    shares.push_back({other, total});
    return;
  }
  const std::span<const KernelCycles> late = chains.work_of(barrier.late);
  scratch.late.assign(late.begin(), late.end());
  if (scratch.values.size() < late.size()) {
    scratch.values.resize(late.size());
  }
  for (std::size_t place = 0; place < late.size(); ++place) {
    scratch.slot[late[place].kernel_row] = place + 1;
    scratch.values[place].clear();
  }
  for (const std::size_t index : chains.participants(id)) {
    for (const KernelCycles& work : chains.work_of(index)) {
      if (const std::size_t slot = scratch.slot[work.kernel_row]; slot != 0) {
        scratch.values[slot - 1].push_back(work.cycles);
      }
    }
  }
  // Excesses are whole cycles; their sum is formed in 64 bits.
  std::uint64_t excess_sum = 0;
  for (std::size_t place = 0; place < late.size(); ++place) {
    scratch.slot[late[place].kernel_row] = 0;
    std::vector<std::uint64_t>& values = scratch.values[place];
    const std::uint64_t typical = lower_median(values, barrier.participants - values.size());
    const std::uint64_t work = late[place].cycles;
    scratch.late[place].cycles = work > typical ? work - typical : 0;
    excess_sum += scratch.late[place].cycles;
  }
  const auto divisor = static_cast<double>(std::max(excess_sum, lateness));
  for (const KernelCycles& excess : scratch.late) {
    if (excess.cycles != 0) {
      shares.push_back({excess.kernel_row, total * static_cast<double>(excess.cycles) / divisor});
    }
  }
  if (excess_sum < lateness) {
    shares.push_back({other, total * static_cast<double>(lateness - excess_sum) /
                                 static_cast<double>(lateness)});
  }
}

// Returns whether share `left` lists before `right`: larger first, then by
// kernel row (texts in byte order), "(other)" last.
bool larger_share(const Share& left, const Share& right) {
  if (left.cycles != right.cycles) {
    return left.cycles > right.cycles;
  }
  return left.row < right.row;
}

// Returns the wait states from chains with their compute.
WaitReport wait_report(const CompactProfile& profile, const Chains& chains) {
  const std::size_t rows = chains.tables.kernel_rows.size();
  const auto text_of = [&chains, rows](std::uint32_t row) {
    return row == rows
               ? std::pair<std::optional<std::string>, std::optional<std::string>>()
               : std::pair(std::optional<std::string>(chains.tables.kernel_rows[row].first),
                           std::optional<std::string>(chains.tables.kernel_rows[row].second));
  };

  WaitReport report;
  report.participations = chains.participations.size();
  BlameScratch scratch;
  scratch.slot.resize(rows);
  std::vector<Share> shares;
  std::vector<double> blamed(rows + 1);  // by kernel row, then "(other)"
  std::vector<std::size_t> blamed_barriers(rows + 1);
  for (std::size_t id = 0; id < chains.barriers.size(); ++id) {
    const ChainBarrier& barrier = chains.barriers[id];
    if (!barrier.present) {
      continue;
    }
    const BarrierArrival arrival = detail::arrival_of(profile, chains, id);
    BarrierWait& record = report.barriers.emplace_back();
    record.epoch = arrival.epoch;
    record.phase = arrival.phase;
    record.participants = arrival.participants;
    record.first_arrival = arrival.first_arrival;
    record.last_arrival = arrival.last_arrival;
    record.last_exit = arrival.last_exit;
    record.last_arriving_tile = arrival.last_arriving_tile;
    record.spread_cycles = arrival.spread_cycles;
    record.slack_cycles = barrier.last_entry - barrier.second_arrival;
    record.lateness_cycles = barrier.last_entry - barrier.median_arrival;
    record.wait_tile_cycles = barrier.total_wait;
    report.wait_tile_cycles += barrier.total_wait;

    blame_barrier(chains, id, scratch, shares);
    std::sort(shares.begin(), shares.end(), larger_share);
    for (const Share& share : shares) {
      auto [operation, kernel] = text_of(share.row);
      record.blame.push_back({std::move(operation), std::move(kernel), share.cycles});
      blamed[share.row] += share.cycles;
      ++blamed_barriers[share.row];
    }
  }

  // Per tile, in profile order: tiles are the participations' first key.
  const std::vector<ChainBarrier>& barriers = chains.barriers;
  for (std::size_t t = 0; t < chains.tiles.size(); ++t) {
    const detail::ChainTile& tile = chains.tiles[t];
    if (tile.first == tile.last) {
      continue;
    }
    TileWait& record = report.tiles.emplace_back();
    record.physical_tile = profile.tiles()[t].physical_tile;
    record.barriers = tile.last - tile.first;
    for (std::size_t p = tile.first; p < tile.last; ++p) {
      const Participation& participation = chains.participations[p];
      const ChainBarrier& barrier = barriers[participation.barrier];
      record.wait_endured_cycles += barrier.last_entry - participation.arrival;
      if (barrier.late == p) {
        ++record.times_last;
        record.wait_imposed_tile_cycles += barrier.total_wait;
      }
    }
    record.last_share =
        static_cast<double>(record.times_last) / static_cast<double>(record.barriers);
  }

  for (std::uint32_t row = 0; row <= rows; ++row) {
    if (blamed_barriers[row] == 0) {
      continue;
    }
    auto [operation, kernel] = text_of(row);
    KernelWait& record = report.kernels.emplace_back();
    record.operation = std::move(operation);
    record.kernel = std::move(kernel);
    record.blamed_wait_tile_cycles = blamed[row];
    record.barriers_blamed = blamed_barriers[row];
    if (report.wait_tile_cycles != 0) {
      record.share_of_wait = blamed[row] / static_cast<double>(report.wait_tile_cycles);
    }
  }

  // Stable sorts: equal keys keep the order above (barrier keys, profile
  // order, kernel rows with "(other)" last).
  std::stable_sort(report.barriers.begin(), report.barriers.end(),
                   [](const BarrierWait& left, const BarrierWait& right) {
                     return left.wait_tile_cycles > right.wait_tile_cycles;
                   });
  std::stable_sort(report.tiles.begin(), report.tiles.end(),
                   [](const TileWait& left, const TileWait& right) {
                     return std::tie(left.wait_imposed_tile_cycles, left.wait_endured_cycles) >
                            std::tie(right.wait_imposed_tile_cycles, right.wait_endured_cycles);
                   });
  std::stable_sort(report.kernels.begin(), report.kernels.end(),
                   [](const KernelWait& left, const KernelWait& right) {
                     return left.blamed_wait_tile_cycles > right.blamed_wait_tile_cycles;
                   });
  return report;
}

}  // namespace

WaitReport waits(const CompactProfile& profile, bool shared_clock, Threads threads) {
  Chains chains = detail::measure_chains(profile, shared_clock, threads);
  detail::add_phase_compute(profile, chains, threads);
  return wait_report(profile, chains);
}

WaitReport waits(const CompactProfile& profile, const MeasuredBarriers& measured) {
  return wait_report(profile, measured.measurement->chains);
}

WaitReport waits(const ProfileReport& report, bool shared_clock) {
  return waits(compact_profile(report), shared_clock);
}

}  // namespace zerin_profile::phases
