// What-if from the barrier chains. The model is a pass over the barriers in
// an order that respects every tile's chain (barrier_order.h), so it never
// looks at a barrier before the ones its participants left just before it.
// Each participation's change is worked out once, from its counted compute
// per kernel row and the exact factor of each row on its tile. Lengths and
// times are formed in 128 bits and must come back within 63 before they are
// kept, so nothing wraps.
#include "profile/phases/what_if.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>
#include <tuple>

#include "profile/detail/barrier_chains.h"

namespace zerin_profile::phases {
namespace {

using detail::ChainBarrier;
using detail::Chains;
using detail::ChainTile;
using detail::KernelCycles;
using detail::Participation;

constexpr Fraction kUnit{1, 1};
constexpr std::int64_t kMostCycles = std::numeric_limits<std::int64_t>::max();

bool in_range(Fraction factor) {
  return factor.denominator != 0 && compare(factor, kMinimumFactor) >= 0 &&
         compare(factor, kMaximumFactor) <= 0;
}

std::string range_text() {
  return decimal_text(kMinimumFactor) + " to " + decimal_text(kMaximumFactor);
}

// Returns whether the kernel row (operation, kernel) is what `name` names:
// the kernel, or "operation:kernel".
bool names_row(std::string_view name, const std::pair<std::string_view, std::string_view>& row) {
  if (name == row.second) {
    return true;
  }
  return name.size() == row.first.size() + 1 + row.second.size() && name.starts_with(row.first) &&
         name[row.first.size()] == ':' && name.substr(row.first.size() + 1) == row.second;
}

std::string row_text(const std::pair<std::string_view, std::string_view>& row) {
  return "\"" + std::string(row.first) + ":" + std::string(row.second) + "\"";
}

// The factor that divides each kernel row's compute, and each tile entry's;
// the compute of row r on tile t is divided by their product.
struct Factors {
  std::vector<Fraction> rows;
  std::vector<Fraction> tiles;
};

// Returns the factors, or why two that meet do not multiply within 64 bits.
Result<Factors> factors_of(const CompactProfile& profile, const detail::Tables& tables,
                           const WhatIfChanges& changes) {
  Factors factors{std::vector<Fraction>(tables.kernel_rows.size(), kUnit),
                  std::vector<Fraction>(profile.tiles().size(), kUnit)};
  for (const KernelSpeedup& speedup : changes.kernels) {
    for (std::size_t row = 0; row < factors.rows.size(); ++row) {
      if (!names_row(speedup.kernel, tables.kernel_rows[row])) {
        continue;
      }
      const std::optional<Fraction> product = multiply(factors.rows[row], speedup.factor);
      if (!product) {
        return Error{"the speed factors of kernel " + row_text(tables.kernel_rows[row]) +
                     " multiply to a fraction whose terms do not fit in 64 bits"};
      }
      factors.rows[row] = *product;
    }
  }
  for (const TileSpeedup& speedup : changes.tiles) {
    for (std::size_t t = 0; t < factors.tiles.size(); ++t) {
      if (profile.tiles()[t].physical_tile != speedup.physical_tile) {
        continue;
      }
      const std::optional<Fraction> product = multiply(factors.tiles[t], speedup.factor);
      if (!product) {
        return Error{"the speed factors of tile " + std::to_string(speedup.physical_tile) +
                     " multiply to a fraction whose terms do not fit in 64 bits"};
      }
      factors.tiles[t] = *product;
    }
  }
  // A tile's factor meets the factor of every kernel the tile runs.
  for (std::size_t t = 0; t < factors.tiles.size(); ++t) {
    if (factors.tiles[t] == kUnit) {
      continue;
    }
    for (const StepId step : profile.tiles()[t].steps) {
      const std::optional<std::uint32_t> row = tables.step(step).kernel_row;
      if (row && !multiply(factors.rows[*row], factors.tiles[t])) {
        return Error{"the speed factors of kernel " + row_text(tables.kernel_rows[*row]) +
                     " and of tile " + std::to_string(profile.tiles()[t].physical_tile) +
                     " multiply to a fraction whose terms do not fit in 64 bits"};
      }
    }
  }
  return factors;
}

// Why a prediction has no answer when a time would not fit.
Error too_long() {
  return Error{"the changes predict a time beyond " + std::to_string(kMostCycles) +
               " cycles, more than the prediction can hold"};
}

std::optional<std::int64_t> narrowed(Int128 value) {
  if (value > kMostCycles || value < -kMostCycles) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

// A stretch of compute before and after the change, in whole cycles.
struct Scaled {
  std::uint64_t measured = 0;
  std::uint64_t changed = 0;
};

// Returns the stretch's compute before and after the change, or nothing when
// the new compute does not fit in 63 bits.
std::optional<Scaled> scale(std::span<const KernelCycles> work, const Factors& factors,
                            std::size_t tile) {
  Scaled scaled;
  Uint128 changed = 0;
  const Fraction tile_factor = factors.tiles[tile];
  for (const KernelCycles& entry : work) {
    scaled.measured += entry.cycles;
    const Fraction row_factor = factors.rows[entry.kernel_row];
    // Both factors are known to multiply within 64 bits (factors_of).
    const Fraction factor = tile_factor == kUnit  ? row_factor
                            : row_factor == kUnit ? tile_factor
                                                  : *multiply(row_factor, tile_factor);
    // Most compute is unchanged: no 128-bit division for it.
    changed += factor == kUnit ? Uint128{entry.cycles} : divide_rounded(entry.cycles, factor);
    if (changed > static_cast<Uint128>(kMostCycles)) {
      return std::nullopt;
    }
  }
  scaled.changed = static_cast<std::uint64_t>(changed);
  return scaled;
}

// Returns the new length of a stretch of `length` cycles whose compute goes
// from `measured` to `changed`: never below 0, or below the length itself
// when that is already negative.
Int128 new_length(std::int64_t length, const Scaled& compute) {
  const Int128 result = Int128{length} - compute.measured + compute.changed;
  return std::max(result, Int128{std::min<std::int64_t>(length, 0)});
}

// Replaces each value's changed compute by the mean over its group, rounded
// to whole cycles, halves up; group(i) is the group of values[i], below
// group_count, or group_count for a value that takes no part.
template <typename Group>
void balance(std::vector<Scaled>& values, Group group, std::size_t group_count) {
  std::vector<Uint128> sums(group_count);
  std::vector<std::uint64_t> counts(group_count);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (const std::size_t g = group(i); g < group_count) {
      sums[g] += values[i].changed;
      ++counts[g];
    }
  }
  // The means, once per group; the mean of values below 2^63 is below 2^63 too.
  std::vector<std::uint64_t> means(group_count);
  for (std::size_t g = 0; g < group_count; ++g) {
    if (counts[g] != 0) {
      const Uint128 quotient = sums[g] / counts[g];
      const Uint128 remainder = sums[g] % counts[g];
      means[g] = static_cast<std::uint64_t>(quotient + (2 * remainder >= counts[g]));
    }
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (const std::size_t g = group(i); g < group_count) {
      values[i].changed = means[g];
    }
  }
}

auto as_signed(std::uint64_t value) { return static_cast<std::int64_t>(value); }

}  // namespace

std::optional<Error> check_changes(const CompactProfile& profile, const WhatIfChanges& changes) {
  const detail::Tables tables = detail::make_tables(profile);
  for (const KernelSpeedup& speedup : changes.kernels) {
    if (!in_range(speedup.factor)) {
      return Error{"speed factor " + decimal_text(speedup.factor) + " of kernel \"" +
                   speedup.kernel + "\" is outside " + range_text()};
    }
    if (std::none_of(tables.kernel_rows.begin(), tables.kernel_rows.end(),
                     [&speedup](const auto& row) { return names_row(speedup.kernel, row); })) {
      return Error{"no counted compute step runs kernel \"" + speedup.kernel +
                   "\" (name a kernel or operation:kernel)"};
    }
  }
  for (const TileSpeedup& speedup : changes.tiles) {
    if (!in_range(speedup.factor)) {
      return Error{"speed factor " + decimal_text(speedup.factor) + " of tile " +
                   std::to_string(speedup.physical_tile) + " is outside " + range_text()};
    }
    const std::span<const TileColumns> tiles = profile.tiles();
    if (std::none_of(tiles.begin(), tiles.end(), [&speedup](const TileColumns& tile) {
          return tile.physical_tile == speedup.physical_tile;
        })) {
      return Error{"no tile has physical number " + std::to_string(speedup.physical_tile)};
    }
  }
  const Result<Factors> factors = factors_of(profile, tables, changes);
  if (!factors) {
    return factors.error();
  }
  return std::nullopt;
}

namespace {

// A prediction's working columns, by participation, tile and barrier: kept
// from one set of changes to the next, since fresh memory of that size costs
// more than the prediction's arithmetic.
struct Columns {
  std::vector<Scaled> segments;
  std::vector<Scaled> tails;
  std::vector<std::int64_t> predicted_exit;
  std::vector<std::int64_t> predicted_entry;
};

// Returns the answer to one set of changes that apply, from chains with their
// compute and a barrier order without conflicts.
Result<WhatIf> predict(const CompactProfile& profile, const Chains& chains,
                       const BarrierOrder& order, const WhatIfChanges& changes, Columns& columns) {
  const Factors factors = factors_of(profile, chains.tables, changes).value();
  const std::vector<Participation>& participations = chains.participations;
  const std::size_t barrier_count = chains.barriers.size();

  // The compute of every segment and tail before and after the change.
  std::vector<Scaled>& segments = columns.segments;
  segments.assign(participations.size(), Scaled{});
  for (std::size_t p = 0; p < participations.size(); ++p) {
    const std::optional<Scaled> scaled = scale(chains.work_of(p), factors, participations[p].tile);
    if (!scaled) {
      return too_long();
    }
    segments[p] = *scaled;
  }
  std::vector<Scaled>& tails = columns.tails;
  tails.assign(chains.tiles.size(), Scaled{});
  for (std::size_t t = 0; t < chains.tiles.size(); ++t) {
    const std::optional<Scaled> scaled = scale(chains.work_of(chains.tiles[t].tail), factors, t);
    if (!scaled) {
      return too_long();
    }
    tails[t] = *scaled;
  }
  if (changes.balance) {
    balance(
        segments, [&participations](std::size_t p) { return participations[p].barrier; },
        barrier_count);
    // Tails by the tile's last barrier; the tiles without barriers make one
    // more group, and tiles without kept samples (no tail at all) none.
    balance(
        tails,
        [&chains, barrier_count](std::size_t t) -> std::size_t {
          const ChainTile& tile = chains.tiles[t];
          if (!tile.has_samples) {
            return barrier_count + 1;
          }
          return tile.first == tile.last ? barrier_count
                                         : chains.participations[tile.last - 1].barrier;
        },
        barrier_count + 1);
  }

  // The barriers in an order that respects every chain: the participants'
  // previous barriers are predicted before them.
  WhatIf answer;
  std::vector<std::int64_t>& predicted_exit = columns.predicted_exit;
  predicted_exit.assign(participations.size(), 0);
  std::vector<std::int64_t>& predicted_entry = columns.predicted_entry;
  predicted_entry.assign(barrier_count, 0);
  for (const std::uint32_t id : order.order) {
    const ChainBarrier& barrier = chains.barriers[id];
    if (!barrier.present) {
      continue;
    }
    std::optional<Int128> entry;
    for (const std::size_t p : chains.participants(id)) {
      const Participation& participation = participations[p];
      const std::optional<std::size_t> before = chains.previous(p);
      const std::uint64_t start = chains.segment_start(p);
      const Int128 arrival =
          (before ? predicted_exit[*before] : as_signed(start)) +
          new_length(as_signed(participation.arrival) - as_signed(start), segments[p]);
      entry = entry ? std::max(*entry, arrival) : arrival;
    }
    const std::optional<std::int64_t> kept_entry = narrowed(*entry);
    if (!kept_entry) {
      return too_long();
    }
    predicted_entry[id] = *kept_entry;
    for (const std::size_t p : chains.participants(id)) {
      const Participation& participation = participations[p];
      if (participation.exit < barrier.last_entry) {
        ++answer.model_violations;
      }
      const std::uint64_t offset =
          participation.exit > barrier.last_entry ? participation.exit - barrier.last_entry : 0;
      const std::optional<std::int64_t> exit = narrowed(*entry + offset);
      if (!exit) {
        return too_long();
      }
      predicted_exit[p] = *exit;
    }
  }

  // Spans: the latest end of any tile, measured and predicted.
  std::optional<Int128> span;
  for (std::size_t t = 0; t < chains.tiles.size(); ++t) {
    const ChainTile& tile = chains.tiles[t];
    answer.measured_span_cycles = std::max(answer.measured_span_cycles, tile.end);
    if (!tile.has_samples) {
      // Nothing of it is kept, so nothing of it changes.
      span = span ? std::max(*span, Int128{tile.end}) : Int128{tile.end};
      continue;
    }
    const bool chained = tile.first != tile.last;
    const std::uint64_t from = chained ? participations[tile.last - 1].exit : tile.first_start;
    const Int128 end = (chained ? predicted_exit[tile.last - 1] : as_signed(tile.first_start)) +
                       new_length(as_signed(tile.end) - as_signed(from), tails[t]);
    span = span ? std::max(*span, end) : end;
  }
  const std::optional<std::int64_t> predicted_span = narrowed(span ? *span : 0);
  if (!predicted_span) {
    return too_long();
  }
  answer.predicted_span_cycles =
      *predicted_span > 0 ? static_cast<std::uint64_t>(*predicted_span) : 0;
  answer.gain_cycles =
      as_signed(answer.measured_span_cycles) - as_signed(answer.predicted_span_cycles);
  if (answer.measured_span_cycles != 0) {
    answer.gain_share =
        static_cast<double>(answer.gain_cycles) / static_cast<double>(answer.measured_span_cycles);
  }

  for (std::size_t id = 0; id < barrier_count; ++id) {
    const ChainBarrier& barrier = chains.barriers[id];
    if (!barrier.present) {
      continue;
    }
    const auto moved = [&](std::size_t at) {
      return Int128{as_signed(chains.barriers[at].last_entry)} - predicted_entry[at];
    };
    Int128 gain = moved(id);
    if (const std::optional<std::size_t> before = chains.previous(barrier.late)) {
      gain -= moved(participations[*before].barrier);
    }
    const std::optional<std::int64_t> kept_moved = narrowed(moved(id));
    const std::optional<std::int64_t> kept_gain = narrowed(gain);
    if (!kept_moved || !kept_gain) {
      return too_long();
    }
    answer.barriers.push_back({chains.tables.barriers.keys[id].epoch,
                               chains.tables.barriers.keys[id].phase, barrier.last_entry,
                               predicted_entry[id], *kept_moved, *kept_gain});
  }
  std::stable_sort(answer.barriers.begin(), answer.barriers.end(),
                   [](const BarrierGain& left, const BarrierGain& right) {
                     return std::tie(left.gain_cycles, left.moved_cycles) >
                            std::tie(right.gain_cycles, right.moved_cycles);
                   });
  return answer;
}

// Returns why each set of changes cannot apply, absent for those that can.
std::vector<std::optional<Error>> refusals(const CompactProfile& profile,
                                           std::span<const WhatIfChanges> changes) {
  std::vector<std::optional<Error>> refused;
  refused.reserve(changes.size());
  for (const WhatIfChanges& change : changes) {
    refused.push_back(check_changes(profile, change));
  }
  return refused;
}

// Returns the answers from chains in `order`, with their compute unless the
// order has conflicts; the refused changes keep their errors.
std::vector<Result<WhatIf>> answer_all(const CompactProfile& profile, const Chains& chains,
                                       const BarrierOrder& order,
                                       std::span<const WhatIfChanges> changes,
                                       std::vector<std::optional<Error>> refused) {
  std::optional<Error> conflict;
  if (!order.conflicts.empty()) {
    conflict =
        Error{order_conflict_message(profile, chains.tables.barriers.keys, order.conflicts.front(),
                                     "the what-if model needs one order")};
  }
  std::vector<Result<WhatIf>> answers;
  answers.reserve(changes.size());
  Columns columns;
  for (std::size_t c = 0; c < changes.size(); ++c) {
    if (refused[c]) {
      answers.emplace_back(*std::move(refused[c]));
    } else if (conflict) {
      answers.emplace_back(*conflict);
    } else {
      answers.push_back(predict(profile, chains, order, changes[c], columns));
    }
  }
  return answers;
}

}  // namespace

std::vector<Result<WhatIf>> what_ifs(const CompactProfile& profile, bool shared_clock,
                                     std::span<const WhatIfChanges> changes, Threads threads) {
  std::vector<std::optional<Error>> refused = refusals(profile, changes);
  if (std::all_of(refused.begin(), refused.end(),
                  [](const std::optional<Error>& error) { return error.has_value(); })) {
    std::vector<Result<WhatIf>> answers;
    answers.reserve(changes.size());
    for (std::optional<Error>& error : refused) {
      answers.emplace_back(*std::move(error));
    }
    return answers;
  }
  Chains chains = detail::measure_chains(profile, shared_clock, threads);
  const BarrierOrder order = detail::chain_order(chains);
  if (order.conflicts.empty()) {
    detail::add_phase_compute(profile, chains, threads);
  }
  return answer_all(profile, chains, order, changes, std::move(refused));
}

std::vector<Result<WhatIf>> what_ifs(const CompactProfile& profile,
                                     const MeasuredBarriers& measured,
                                     std::span<const WhatIfChanges> changes) {
  const detail::Measurement& measurement = *measured.measurement;
  return answer_all(profile, measurement.chains, measurement.order, changes,
                    refusals(profile, changes));
}

Result<WhatIf> what_if(const CompactProfile& profile, bool shared_clock,
                       const WhatIfChanges& changes, Threads threads) {
  return std::move(what_ifs(profile, shared_clock, std::span(&changes, 1), threads).front());
}

Result<WhatIf> what_if(const ProfileReport& report, bool shared_clock,
                       const WhatIfChanges& changes) {
  return what_if(compact_profile(report), shared_clock, changes);
}

}  // namespace zerin_profile::phases
