// Wait states from the barrier chains. Everything after the two walks is a
// pass over the participations in a fixed order (barrier ids, then profile
// order), so sums of doubles come out the same with any number of threads.
#include "profile/phases/waits.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Spread over ranks, once the barriers' facts are known, each rank sends
// its tiles' records, and per barrier its tiles take part in, their arrivals
// and, where some tile waited, their non-zero work on each kernel row of the
// late tile's: the lower medians need the values themselves. Each list is
// sorted, as a median needs only the values, and written as the differences
// from one value to the next (the first from the barrier's first arrival, or
// from 0), seven bits to a byte: arrivals lie within the barrier's spread,
// mostly a few hundred cycles apart.

// Appends `values`, ascending and none below `base`, to `bytes`.
void append_sorted(std::string& bytes, std::vector<std::uint64_t>& values, std::uint64_t base) {
  std::sort(values.begin(), values.end());
  std::uint64_t before = base;
  for (const std::uint64_t value : values) {
    std::uint64_t delta = value - before;
    before = value;
    while (delta >= 0x80U) {
      bytes.push_back(static_cast<char>((delta & 0x7FU) | 0x80U));
      delta >>= 7U;
    }
    bytes.push_back(static_cast<char>(delta));
  }
}

// Reads `count` values that append_sorted wrote from `bytes` at `at`,
// appending them to `values`; refuses bytes that end first or a value past
// `most`.
void read_sorted(std::string_view bytes, std::size_t& at, std::size_t count, std::uint64_t base,
                 std::uint64_t most, std::vector<std::uint64_t>& values) {
  std::uint64_t value = base;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t delta = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (at == bytes.size() || shift > 63) {
        throw ArchiveError("archive: a list of values that ends too soon");
      }
      const auto byte = static_cast<unsigned char>(bytes[at++]);
      delta |= static_cast<std::uint64_t>(byte & 0x7FU) << shift;
      if ((byte & 0x80U) == 0) {
        break;
      }
    }
    if (delta > most - value) {
      throw ArchiveError("archive: a value past the largest there is");
    }
    value += delta;
    values.push_back(value);
  }
}

// Returns this rank's part: its chains (of its own tiles) measured against
// every barrier's facts.
std::string rank_waits(const CompactProfile& profile, const Chains& chains,
                       const detail::GatheredBarriers& gathered, const BarrierFacts& facts) {
  ArchiveWriter writer;
  std::vector<TileWait> records;
  add_tile_waits(profile, chains, facts, records);
  writer.integer(static_cast<std::uint64_t>(records.size()));
  std::size_t next = 0;
  for (std::size_t t = 0; t < chains.tiles.size(); ++t) {
    if (chains.tiles[t].first != chains.tiles[t].last) {
      const TileWait& record = records[next++];
      writer.integer(static_cast<std::uint32_t>(t));
      writer.integer(static_cast<std::uint64_t>(record.barriers));
      writer.integer(static_cast<std::uint64_t>(record.times_last));
      writer.integer(record.wait_endured_cycles);
      writer.integer(record.wait_imposed_tile_cycles);
    }
  }
  // Per barrier, in the order of this rank's facts: its arrivals, then per
  // late kernel row the count of its non-zero work values and the values.
  std::string values;
  std::vector<std::uint64_t> list;
  std::vector<std::vector<std::uint64_t>> rows;
  std::vector<std::size_t> slot(chains.tables.kernel_rows.size());  // 1 + place; 0: none
  for (std::size_t id = 0; id < chains.barriers.size(); ++id) {
    if (!chains.barriers[id].present) {
      continue;
    }
    list.clear();
    for (const std::size_t index : chains.participants(id)) {
      list.push_back(chains.participations[index].arrival);
    }
    append_sorted(values, list, facts.barriers[id].first_arrival);
    if (facts.barriers[id].total_wait == 0) {
      continue;
    }
    const std::vector<KernelCycles>& late = gathered.late_work[id];
    rows.assign(late.size(), {});
    for (std::size_t place = 0; place < late.size(); ++place) {
      slot[late[place].kernel_row] = place + 1;
    }
    for (const std::size_t index : chains.participants(id)) {
      for (const KernelCycles& work : chains.work_of(index)) {
        if (const std::size_t place = slot[work.kernel_row]; place != 0) {
          rows[place - 1].push_back(work.cycles);
        }
      }
    }
    for (const KernelCycles& work : late) {
      slot[work.kernel_row] = 0;
    }
    for (std::vector<std::uint64_t>& row : rows) {
      writer.integer(static_cast<std::uint64_t>(row.size()));
      append_sorted(values, row, 0);
    }
  }
  writer.text(values);
  return writer.take();
}

// The wait states spread over ranks: each rank measures its own chunks'
// chains; the barriers' facts are gathered (gather_barriers); each rank
// sends its tiles' records and its part of the barriers' medians, and every
// rank makes the records of one process from what the ranks sent, a barrier
// at a time.
WaitReport spread_waits(const CompactProfile& profile, bool shared_clock, Threads threads) {
  ChunkDistribution& distribution = *threads.distribution;
  Chains chains = detail::measure_chains(profile, shared_clock, threads, detail::ChunkScope::Own);
  detail::add_phase_compute(profile, chains, threads, detail::ChunkScope::Own);
  const detail::GatheredBarriers gathered =
      detail::gather_barriers(profile, chains, distribution, true);
  BarrierFacts facts{gathered.barriers, gathered.late_tiles};
  const std::string mine = rank_waits(profile, chains, gathered, facts);
  const detail::Tables tables = std::move(chains.tables);
  chains = Chains{};  // what the ranks send is all that is read from here on
  const std::vector<std::string> sent = distribution.all_gather(mine);

  // Each rank's tiles' records, in rank order: profile order.
  std::vector<ArchiveReader> readers(sent.begin(), sent.end());
  std::vector<TileWait> tiles;
  std::optional<std::uint32_t> last_tile;
  for (ArchiveReader& reader : readers) {
    const std::size_t count = reader.length(4 + 4 * 8);
    for (std::size_t i = 0; i < count; ++i) {
      const auto index = reader.integer<std::uint32_t>();
      TileWait record;
      record.barriers = reader.integer<std::uint64_t>();
      record.times_last = reader.integer<std::uint64_t>();
      record.wait_endured_cycles = reader.integer<std::uint64_t>();
      record.wait_imposed_tile_cycles = reader.integer<std::uint64_t>();
      if (index >= profile.tiles().size() || (last_tile && index <= *last_tile) ||
          record.barriers == 0 || record.times_last > record.barriers) {
        throw ArchiveError("archive: tiles' waits that no samples give");
      }
      last_tile = index;
      record.physical_tile = profile.tiles()[index].physical_tile;
      record.last_share =
          static_cast<double>(record.times_last) / static_cast<double>(record.barriers);
      tiles.push_back(record);
    }
  }

  // The barriers in id order, each from the ranks that listed it in their
  // facts, in rank order: each rank's row counts first, then its values.
  const std::size_t ranks = sent.size();
  std::vector<std::string> values(ranks);
  std::vector<std::size_t> at(ranks);
  std::vector<std::size_t> listed(ranks);  // barriers of each rank's facts read so far
  std::vector<std::uint64_t> arrivals;
  std::vector<std::vector<std::uint64_t>> row_work;
  std::vector<std::vector<Share>> shares(facts.barriers.size());
  const auto other = static_cast<std::uint32_t>(tables.kernel_rows.size());
  // The row counts lie before the values: read the counts of every barrier
  // first.
  std::vector<std::vector<std::uint64_t>> counts(ranks);
  for (std::size_t r = 0; r < ranks; ++r) {
    for (const auto& [id, participants] : gathered.by_rank[r]) {
      if (facts.barriers[id].total_wait == 0) {
        continue;
      }
      for (std::size_t place = 0; place < gathered.late_work[id].size(); ++place) {
        const auto count = readers[r].integer<std::uint64_t>();
        if (count > participants) {
          throw ArchiveError("archive: more work values than participants");
        }
        counts[r].push_back(count);
      }
    }
    values[r] = readers[r].text();
    readers[r].finish();
  }
  std::vector<std::size_t> next_count(ranks);
  for (std::size_t id = 0; id < facts.barriers.size(); ++id) {
    ChainBarrier& barrier = facts.barriers[id];
    if (!barrier.present) {
      continue;
    }
    const std::size_t late_rows = barrier.total_wait == 0 ? 0 : gathered.late_work[id].size();
    arrivals.clear();
    row_work.assign(late_rows, {});
    for (std::size_t r = 0; r < ranks; ++r) {
      const auto& facts_listed = gathered.by_rank[r];
      if (listed[r] == facts_listed.size() || facts_listed[listed[r]].first != id) {
        continue;
      }
      read_sorted(values[r], at[r], facts_listed[listed[r]].second, barrier.first_arrival,
                  barrier.last_entry, arrivals);
      for (std::size_t place = 0; place < late_rows; ++place) {
        read_sorted(values[r], at[r], counts[r][next_count[r]++], 0,
                    std::numeric_limits<std::uint64_t>::max(), row_work[place]);
      }
      ++listed[r];
    }
    const auto median = arrivals.begin() + static_cast<std::ptrdiff_t>((arrivals.size() - 1) / 2);
    std::nth_element(arrivals.begin(), median, arrivals.end());
    barrier.median_arrival = *median;
    blame_shares(barrier.total_wait, barrier.last_entry - barrier.median_arrival,
                 barrier.participants, gathered.late_work[id], row_work, other, shares[id]);
  }
  for (std::size_t r = 0; r < ranks; ++r) {
    if (at[r] != values[r].size()) {
      throw ArchiveError("archive: " + std::to_string(values[r].size() - at[r]) +
                         " bytes left over at the end of the input");
    }
  }
  return assemble(
      profile, tables, facts,
      [&](std::size_t id, std::vector<Share>& found) { found = std::move(shares[id]); },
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
