// Wait states from the barrier chains. Everything after the two walks is a
// pass over the participations in a fixed order (barrier ids, then profile
// order), so sums of doubles come out the same with any number of threads.
#include "profile/phases/waits.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/archive.h"
#include "core/chunk_loop.h"
#include "core/distribution.h"

#include "profile/detail/barrier_chains.h"
#include "profile/detail/spread_barriers.h"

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

// Sets `shares` to a barrier's shares, by kernel row (`other` for
// "(other)"), unsorted; zero shares are left out. `late` is the late tile's
// work by kernel row, and values[place] the non-zero work of every
// participant (the late tile too) on late[place]'s row. Reorders `values`.
void blame_shares(std::uint64_t total_wait, std::uint64_t lateness, std::size_t participants,
                  std::span<const KernelCycles> late,
                  std::vector<std::vector<std::uint64_t>>& values, std::uint32_t other,
                  std::vector<Share>& shares) {
  shares.clear();
  if (total_wait == 0) {
    return;
  }
  const auto total = static_cast<double>(total_wait);
  if (lateness == 0) {
    shares.push_back({other, total});
    return;
  }
  // Excesses are whole cycles; their sum is formed in 64 bits.
  std::vector<KernelCycles> excesses(late.begin(), late.end());
  std::uint64_t excess_sum = 0;
  for (std::size_t place = 0; place < late.size(); ++place) {
    std::vector<std::uint64_t>& row_values = values[place];
    const std::uint64_t typical = lower_median(row_values, participants - row_values.size());
    const std::uint64_t work = late[place].cycles;
    excesses[place].cycles = work > typical ? work - typical : 0;
    excess_sum += excesses[place].cycles;
  }
  const auto divisor = static_cast<double>(std::max(excess_sum, lateness));
  for (const KernelCycles& excess : excesses) {
    if (excess.cycles != 0) {
      shares.push_back({excess.kernel_row, total * static_cast<double>(excess.cycles) / divisor});
    }
  }
  if (excess_sum < lateness) {
    shares.push_back({other, total * static_cast<double>(lateness - excess_sum) /
                                 static_cast<double>(lateness)});
  }
}

// The same from chains with their compute, for barrier `id`.
void blame_barrier(const Chains& chains, std::size_t id, BlameScratch& scratch,
                   std::vector<Share>& shares) {
  const ChainBarrier& barrier = chains.barriers[id];
  const auto other = static_cast<std::uint32_t>(chains.tables.kernel_rows.size());
  const std::uint64_t lateness = barrier.last_entry - barrier.median_arrival;
  const std::span<const KernelCycles> late = chains.work_of(barrier.late);
  if (barrier.total_wait != 0 && lateness != 0) {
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
    for (const KernelCycles& work : late) {
      scratch.slot[work.kernel_row] = 0;
    }
  }
  blame_shares(barrier.total_wait, lateness, barrier.participants, late, scratch.values, other,
               shares);
}

// Returns whether share `left` lists before `right`: larger first, then by
// kernel row (texts in byte order), "(other)" last.
bool larger_share(const Share& left, const Share& right) {
  if (left.cycles != right.cycles) {
    return left.cycles > right.cycles;
  }
  return left.row < right.row;
}

// Every barrier's facts over all its participants, by barrier id, and the
// tile entry that arrived last at each: what the records are made of. The
// facts' `late` is not read.
struct BarrierFacts {
  std::vector<ChainBarrier> barriers;
  std::vector<std::uint32_t> late_tiles;
};

BarrierFacts facts_of(const Chains& chains) {
  BarrierFacts facts;
  facts.barriers = chains.barriers;
  facts.late_tiles.resize(chains.barriers.size());
  for (std::size_t id = 0; id < chains.barriers.size(); ++id) {
    if (chains.barriers[id].present) {
      facts.late_tiles[id] = chains.participations[chains.barriers[id].late].tile;
    }
  }
  return facts;
}

// Appends the records of the tiles that `chains` holds participations of, in
// profile order, measured against every barrier's facts.
void add_tile_waits(const CompactProfile& profile, const Chains& chains, const BarrierFacts& facts,
                    std::vector<TileWait>& tiles) {
  for (std::size_t t = 0; t < chains.tiles.size(); ++t) {
    const detail::ChainTile& tile = chains.tiles[t];
    if (tile.first == tile.last) {
      continue;
    }
    TileWait& record = tiles.emplace_back();
    record.physical_tile = profile.tiles()[t].physical_tile;
    record.barriers = tile.last - tile.first;
    for (std::size_t p = tile.first; p < tile.last; ++p) {
      const Participation& participation = chains.participations[p];
      const ChainBarrier& barrier = facts.barriers[participation.barrier];
      record.wait_endured_cycles += barrier.last_entry - participation.arrival;
      if (facts.late_tiles[participation.barrier] == participation.tile) {
        ++record.times_last;
        record.wait_imposed_tile_cycles += barrier.total_wait;
      }
    }
    record.last_share =
        static_cast<double>(record.times_last) / static_cast<double>(record.barriers);
  }
}

// Returns the wait states from every barrier's facts, the shares that
// blame(id, shares) gives each present barrier (as blame_shares does) and the
// tiles' records in profile order.
template <typename Blame>
WaitReport assemble(const CompactProfile& profile, const detail::Tables& tables,
                    const BarrierFacts& facts, Blame&& blame, std::vector<TileWait> tiles) {
  const std::size_t rows = tables.kernel_rows.size();
  const auto text_of = [&tables, rows](std::uint32_t row) {
    return row == rows ? std::pair<std::optional<std::string>, std::optional<std::string>>()
                       : std::pair(std::optional<std::string>(tables.kernel_rows[row].first),
                                   std::optional<std::string>(tables.kernel_rows[row].second));
  };

  WaitReport report;
  std::vector<Share> shares;
  std::vector<double> blamed(rows + 1);  // by kernel row, then "(other)"
  std::vector<std::size_t> blamed_barriers(rows + 1);
  for (std::size_t id = 0; id < facts.barriers.size(); ++id) {
    const ChainBarrier& barrier = facts.barriers[id];
    if (!barrier.present) {
      continue;
    }
    report.participations += barrier.participants;
    BarrierWait& record = report.barriers.emplace_back();
    record.epoch = tables.barriers.keys[id].epoch;
    record.phase = tables.barriers.keys[id].phase;
    record.participants = barrier.participants;
    record.first_arrival = barrier.first_arrival;
    record.last_arrival = barrier.last_entry;
    record.last_exit = barrier.last_exit;
    record.last_arriving_tile = profile.tiles()[facts.late_tiles[id]].physical_tile;
    record.spread_cycles = barrier.last_entry - barrier.first_arrival;
    record.slack_cycles = barrier.last_entry - barrier.second_arrival;
    record.lateness_cycles = barrier.last_entry - barrier.median_arrival;
    record.wait_tile_cycles = barrier.total_wait;
    report.wait_tile_cycles += barrier.total_wait;

    blame(id, shares);
    std::sort(shares.begin(), shares.end(), larger_share);
    for (const Share& share : shares) {
      auto [operation, kernel] = text_of(share.row);
      record.blame.push_back({std::move(operation), std::move(kernel), share.cycles});
      blamed[share.row] += share.cycles;
      ++blamed_barriers[share.row];
    }
  }
  report.tiles = std::move(tiles);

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

// Returns the wait states from chains of every tile with their compute.
WaitReport wait_report(const CompactProfile& profile, const Chains& chains) {
  const BarrierFacts facts = facts_of(chains);
  BlameScratch scratch;
  scratch.slot.resize(chains.tables.kernel_rows.size());
  std::vector<TileWait> tiles;
  add_tile_waits(profile, chains, facts, tiles);
  return assemble(
      profile, chains.tables, facts,
      [&](std::size_t id, std::vector<Share>& shares) {
        blame_barrier(chains, id, scratch, shares);
      },
      std::move(tiles));
}

// Spread over ranks: what one rank sends once the barriers' facts are
// known. Its tiles' records, and per barrier its tiles take part in, their
// arrivals and, where some tile waited, their non-zero work on each kernel
// row of the late tile's: the medians need the values themselves.
struct RankWaits {
  struct Tile {
    std::uint32_t index = 0;  // tile entry
    TileWait record;
  };
  struct Barrier {
    std::uint32_t id = 0;
    std::vector<std::uint64_t> arrivals;
    std::vector<std::vector<std::uint64_t>> late_row_work;  // by place in the late tile's work
  };
  std::vector<Tile> tiles;
  std::vector<Barrier> barriers;
};

void encode_partial(ArchiveWriter& writer, const RankWaits& rank) {
  writer.integer(static_cast<std::uint64_t>(rank.tiles.size()));
  for (const RankWaits::Tile& tile : rank.tiles) {
    writer.integer(tile.index);
    writer.integer(static_cast<std::uint64_t>(tile.record.barriers));
    writer.integer(static_cast<std::uint64_t>(tile.record.times_last));
    writer.integer(tile.record.wait_endured_cycles);
    writer.integer(tile.record.wait_imposed_tile_cycles);
  }
  writer.integer(static_cast<std::uint64_t>(rank.barriers.size()));
  for (const RankWaits::Barrier& barrier : rank.barriers) {
    writer.integer(barrier.id);
    writer.integers(std::span<const std::uint64_t>(barrier.arrivals));
    writer.integer(static_cast<std::uint64_t>(barrier.late_row_work.size()));
    for (const std::vector<std::uint64_t>& values : barrier.late_row_work) {
      writer.integers(std::span<const std::uint64_t>(values));
    }
  }
}

RankWaits decode_partial(ArchiveReader& reader, std::type_identity<RankWaits> /*type*/) {
  RankWaits rank;
  rank.tiles.resize(reader.length(4 + 4 * 8));
  for (RankWaits::Tile& tile : rank.tiles) {
    tile.index = reader.integer<std::uint32_t>();
    tile.record.barriers = reader.integer<std::uint64_t>();
    tile.record.times_last = reader.integer<std::uint64_t>();
    tile.record.wait_endured_cycles = reader.integer<std::uint64_t>();
    tile.record.wait_imposed_tile_cycles = reader.integer<std::uint64_t>();
    if (tile.record.barriers == 0 || tile.record.times_last > tile.record.barriers) {
      throw ArchiveError("archive: a tile's waits that no samples give");
    }
  }
  rank.barriers.resize(reader.length(4 + 2 * 8));
  for (RankWaits::Barrier& barrier : rank.barriers) {
    barrier.id = reader.integer<std::uint32_t>();
    barrier.arrivals = reader.integers<std::uint64_t>();
    barrier.late_row_work.resize(reader.length(8));
    for (std::vector<std::uint64_t>& values : barrier.late_row_work) {
      values = reader.integers<std::uint64_t>();
    }
  }
  return rank;
}

// This rank's part, its chains (of its own tiles) measured against every
// barrier's facts.
RankWaits rank_waits(const CompactProfile& profile, const Chains& chains,
                     const detail::GatheredBarriers& gathered, const BarrierFacts& facts) {
  RankWaits rank;
  std::vector<TileWait> records;
  add_tile_waits(profile, chains, facts, records);
  std::size_t next = 0;
  for (std::size_t t = 0; t < chains.tiles.size(); ++t) {
    if (chains.tiles[t].first != chains.tiles[t].last) {
      rank.tiles.push_back({static_cast<std::uint32_t>(t), records[next++]});
    }
  }
  std::vector<std::size_t> slot(chains.tables.kernel_rows.size());  // 1 + place; 0: none
  for (std::size_t id = 0; id < chains.barriers.size(); ++id) {
    if (!chains.barriers[id].present) {
      continue;
    }
    RankWaits::Barrier& barrier = rank.barriers.emplace_back();
    barrier.id = static_cast<std::uint32_t>(id);
    for (const std::size_t index : chains.participants(id)) {
      barrier.arrivals.push_back(chains.participations[index].arrival);
    }
    if (facts.barriers[id].total_wait == 0) {
      continue;
    }
    const std::vector<KernelCycles>& late = gathered.late_work[id];
    barrier.late_row_work.resize(late.size());
    for (std::size_t place = 0; place < late.size(); ++place) {
      slot[late[place].kernel_row] = place + 1;
    }
    for (const std::size_t index : chains.participants(id)) {
      for (const KernelCycles& work : chains.work_of(index)) {
        if (const std::size_t place = slot[work.kernel_row]; place != 0) {
          barrier.late_row_work[place - 1].push_back(work.cycles);
        }
      }
    }
    for (const KernelCycles& work : late) {
      slot[work.kernel_row] = 0;
    }
  }
  return rank;
}

// The wait states spread over ranks: each rank measures its own chunks'
// chains; the barriers' facts are gathered (gather_barriers); each rank
// sends its tiles' records and its part of the barriers' medians, and every
// rank makes the records of one process from what the ranks sent.
WaitReport spread_waits(const CompactProfile& profile, bool shared_clock, Threads threads) {
  ChunkDistribution& distribution = *threads.distribution;
  Chains chains = detail::measure_chains(profile, shared_clock, threads, detail::ChunkScope::Own);
  detail::add_phase_compute(profile, chains, threads, detail::ChunkScope::Own);
  detail::GatheredBarriers gathered = detail::gather_barriers(profile, chains, distribution, true);
  BarrierFacts facts{gathered.barriers, gathered.late_tiles};

  // By barrier id: every rank's arrivals, and every rank's work on each of
  // the late tile's rows, in rank order.
  const std::size_t count = facts.barriers.size();
  std::vector<std::vector<std::uint64_t>> arrivals(count);
  std::vector<std::vector<std::vector<std::uint64_t>>> row_work(count);
  std::vector<TileWait> tiles;
  std::optional<std::uint32_t> last_tile;
  std::size_t rank_index = 0;
  merge_ranks_partials(
      distribution, rank_waits(profile, chains, gathered, facts), [&](RankWaits&& rank) {
        const auto& listed = gathered.by_rank[rank_index++];
        if (rank.barriers.size() != listed.size()) {
          throw ArchiveError("archive: waits of other barriers than the facts'");
        }
        for (std::size_t b = 0; b < listed.size(); ++b) {
          RankWaits::Barrier& barrier = rank.barriers[b];
          const std::uint32_t id = listed[b].first;
          const std::size_t wanted =
              facts.barriers[id].total_wait == 0 ? 0 : gathered.late_work[id].size();
          if (barrier.id != id || barrier.arrivals.size() != listed[b].second ||
              barrier.late_row_work.size() != wanted) {
            throw ArchiveError("archive: waits of other barriers than the facts'");
          }
          arrivals[id].insert(arrivals[id].end(), barrier.arrivals.begin(), barrier.arrivals.end());
          row_work[id].resize(wanted);
          for (std::size_t place = 0; place < wanted; ++place) {
            std::vector<std::uint64_t>& values = barrier.late_row_work[place];
            if (values.size() > barrier.arrivals.size()) {
              throw ArchiveError("archive: more work values than participants");
            }
            row_work[id][place].insert(row_work[id][place].end(), values.begin(), values.end());
          }
        }
        for (RankWaits::Tile& tile : rank.tiles) {
          if (tile.index >= profile.tiles().size() || (last_tile && tile.index <= *last_tile)) {
            throw ArchiveError("archive: tiles' waits out of order");
          }
          last_tile = tile.index;
          tile.record.physical_tile = profile.tiles()[tile.index].physical_tile;
          tile.record.last_share = static_cast<double>(tile.record.times_last) /
                                   static_cast<double>(tile.record.barriers);
          tiles.push_back(tile.record);
        }
      });

  for (std::size_t id = 0; id < count; ++id) {
    if (facts.barriers[id].present) {
      std::vector<std::uint64_t>& values = arrivals[id];
      const auto median = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
      std::nth_element(values.begin(), median, values.end());
      facts.barriers[id].median_arrival = *median;
    }
  }
  const auto other = static_cast<std::uint32_t>(chains.tables.kernel_rows.size());
  return assemble(
      profile, chains.tables, facts,
      [&](std::size_t id, std::vector<Share>& shares) {
        const ChainBarrier& barrier = facts.barriers[id];
        blame_shares(barrier.total_wait, barrier.last_entry - barrier.median_arrival,
                     barrier.participants, gathered.late_work[id], row_work[id], other, shares);
      },
      std::move(tiles));
}

}  // namespace

WaitReport waits(const CompactProfile& profile, bool shared_clock, Threads threads) {
  if (threads.distribution != nullptr && threads.distribution->ranks() > 1) {
    return spread_waits(profile, shared_clock, threads);
  }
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
