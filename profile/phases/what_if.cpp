// What-if from the barrier chains. The model is a pass over the barriers in
// an order that respects every tile's chain (Kahn's algorithm, ready barriers
// taken in id order), so it never looks at a barrier before the ones its
// participants left just before it. Each participation's change is worked
// out once, from its counted compute per kernel row and the rows' factors.
#include "profile/phases/what_if.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <string_view>
#include <tuple>

#include "profile/phases/barrier_chains.h"

namespace zerin_profile::phases {
namespace {

using detail::ChainBarrier;
using detail::Chains;
using detail::ChainTile;
using detail::KernelCycles;
using detail::Participation;

bool positive_finite(double factor) { return std::isfinite(factor) && factor > 0.0; }

// Returns whether the kernel row (operation, kernel) is what `name` names:
// the kernel, or "operation:kernel".
bool names_row(std::string_view name, const std::pair<std::string_view, std::string_view>& row) {
  if (name == row.second) {
    return true;
  }
  return name.size() == row.first.size() + 1 + row.second.size() && name.starts_with(row.first) &&
         name[row.first.size()] == ':' && name.substr(row.first.size() + 1) == row.second;
}

std::string barrier_text(const Chains& chains, std::size_t id) {
  const auto& key = chains.tables.barriers.keys[id];
  return std::to_string(key.epoch) + "/" + std::to_string(key.phase);
}

// Returns the shortest text that reads back as the same double.
std::string number_text(double value) {
  std::array<char, 32> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return error == std::errc() ? std::string(buffer.data(), end) : std::string("?");
}

// The factor that divides each kernel row's compute, and each tile entry's.
struct Factors {
  std::vector<double> rows;
  std::vector<double> tiles;
};

Factors factors_of(const CompactProfile& profile, const Chains& chains,
                   const WhatIfChanges& changes) {
  Factors factors{std::vector<double>(chains.tables.kernel_rows.size(), 1.0),
                  std::vector<double>(profile.tiles().size(), 1.0)};
  for (const KernelSpeedup& speedup : changes.kernels) {
    for (std::size_t row = 0; row < factors.rows.size(); ++row) {
      if (names_row(speedup.kernel, chains.tables.kernel_rows[row])) {
        factors.rows[row] *= speedup.factor;
      }
    }
  }
  for (const TileSpeedup& speedup : changes.tiles) {
    for (std::size_t t = 0; t < factors.tiles.size(); ++t) {
      if (profile.tiles()[t].physical_tile == speedup.physical_tile) {
        factors.tiles[t] *= speedup.factor;
      }
    }
  }
  return factors;
}

// A stretch of compute before and after the change.
struct Scaled {
  std::uint64_t measured = 0;
  double changed = 0.0;
};

Scaled scale(std::span<const KernelCycles> work, const Factors& factors, std::size_t tile) {
  Scaled scaled;
  for (const KernelCycles& entry : work) {
    scaled.measured += entry.cycles;
    scaled.changed +=
        static_cast<double>(entry.cycles) / (factors.rows[entry.kernel_row] * factors.tiles[tile]);
  }
  return scaled;
}

// Returns how much shorter the change makes a stretch of `length` cycles
// whose compute goes from `measured` to `changed`: never below 0, or below
// the length itself when that is already negative.
std::int64_t new_length(std::int64_t length, std::uint64_t measured, double changed) {
  const std::int64_t result = length - static_cast<std::int64_t>(measured) +
                              static_cast<std::int64_t>(std::llround(changed));
  return std::max(result, std::min<std::int64_t>(length, 0));
}

// Replaces each value's changed compute by the mean over its group;
// group(i) is the group of values[i], below group_count.
template <typename Group>
void balance(std::vector<Scaled>& values, Group group, std::size_t group_count) {
  std::vector<double> sums(group_count);
  std::vector<std::size_t> counts(group_count);
  for (std::size_t i = 0; i < values.size(); ++i) {
    sums[group(i)] += values[i].changed;
    ++counts[group(i)];
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i].changed = sums[group(i)] / static_cast<double>(counts[group(i)]);
  }
}

auto as_signed(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// Returns the error for barriers left unpredicted: each waits for a chain
// predecessor that is unpredicted too, so following those leads into a
// cycle; the message names two barriers of it and a tile that meets them.
std::optional<Error> contradiction(const CompactProfile& profile, const Chains& chains,
                                   const std::vector<bool>& predicted) {
  const std::size_t barrier_count = chains.barriers.size();
  std::optional<std::size_t> at;
  for (std::size_t id = 0; id < barrier_count && !at; ++id) {
    if (chains.barriers[id].present && !predicted[id]) {
      at = id;
    }
  }
  if (!at) {
    return std::nullopt;
  }
  // By barrier: the unpredicted predecessor followed, and the tile it is on.
  std::vector<std::optional<std::pair<std::size_t, std::uint32_t>>> followed(barrier_count);
  while (!followed[*at]) {
    for (const std::size_t p : chains.participants(*at)) {
      const std::optional<std::size_t> before = chains.previous(p);
      if (before && !predicted[chains.participations[*before].barrier]) {
        followed[*at] = {chains.participations[*before].barrier,
                         profile.tiles()[chains.participations[p].tile].physical_tile};
        break;
      }
    }
    if (!followed[*at]) {
      return Error{"barrier " + barrier_text(chains, *at) + " could not be placed in the model"};
    }
    at = followed[*at]->first;
  }
  // `at` lies on the cycle, and so does the barrier followed from it.
  const std::string here = barrier_text(chains, *at);
  const std::string there = barrier_text(chains, followed[*at]->first);
  return Error{"the tiles meet the barriers in no single order: tile " +
               std::to_string(followed[*at]->second) + " meets " + here + " after " + there +
               ", and other tiles lead from " + here + " back to " + there +
               "; the what-if model needs one order"};
}

}  // namespace

std::optional<Error> check_changes(const CompactProfile& profile, const WhatIfChanges& changes) {
  const detail::Tables tables = detail::make_tables(profile);
  for (const KernelSpeedup& speedup : changes.kernels) {
    if (!positive_finite(speedup.factor)) {
      return Error{"speed factor " + number_text(speedup.factor) + " of kernel \"" +
                   speedup.kernel + "\" is not a positive finite number"};
    }
    if (std::none_of(tables.kernel_rows.begin(), tables.kernel_rows.end(),
                     [&speedup](const auto& row) { return names_row(speedup.kernel, row); })) {
      return Error{"no counted compute step runs kernel \"" + speedup.kernel +
                   "\" (name a kernel or operation:kernel)"};
    }
  }
  for (const TileSpeedup& speedup : changes.tiles) {
    if (!positive_finite(speedup.factor)) {
      return Error{"speed factor " + number_text(speedup.factor) + " of tile " +
                   std::to_string(speedup.physical_tile) + " is not a positive finite number"};
    }
    const std::span<const TileColumns> tiles = profile.tiles();
    if (std::none_of(tiles.begin(), tiles.end(), [&speedup](const TileColumns& tile) {
          return tile.physical_tile == speedup.physical_tile;
        })) {
      return Error{"no tile has physical number " + std::to_string(speedup.physical_tile)};
    }
  }
  return std::nullopt;
}

Result<WhatIf> what_if(const CompactProfile& profile, bool shared_clock,
                       const WhatIfChanges& changes, Threads threads) {
  if (std::optional<Error> error = check_changes(profile, changes)) {
    return *std::move(error);
  }
  Chains chains = detail::measure_chains(profile, shared_clock, threads);
  detail::add_phase_compute(profile, chains, threads);
  const Factors factors = factors_of(profile, chains, changes);
  const std::vector<Participation>& participations = chains.participations;
  const std::size_t barrier_count = chains.barriers.size();

  // The compute of every segment and tail before and after the change.
  std::vector<Scaled> segments(participations.size());
  for (std::size_t p = 0; p < participations.size(); ++p) {
    segments[p] = scale(chains.work_of(p), factors, participations[p].tile);
  }
  std::vector<Scaled> tails(chains.tiles.size());
  for (std::size_t t = 0; t < chains.tiles.size(); ++t) {
    const ChainTile& tile = chains.tiles[t];
    tails[t] = scale(chains.work_of(tile.tail), factors, t);
  }
  if (changes.balance) {
    balance(
        segments, [&participations](std::size_t p) { return participations[p].barrier; },
        barrier_count);
    // Tails by the tile's last barrier; tiles without barriers, and without
    // samples (whose tail is empty and never read), make one more group.
    balance(
        tails,
        [&chains, barrier_count](std::size_t t) -> std::size_t {
          const ChainTile& tile = chains.tiles[t];
          return tile.first == tile.last ? barrier_count
                                         : chains.participations[tile.last - 1].barrier;
        },
        barrier_count + 1);
  }

  // Barriers in an order that respects every chain.
  std::vector<std::size_t> waiting(barrier_count);  // chain predecessors not yet predicted
  for (std::size_t p = 0; p < participations.size(); ++p) {
    if (chains.previous(p)) {
      ++waiting[participations[p].barrier];
    }
  }
  std::deque<std::size_t> ready;
  for (std::size_t id = 0; id < barrier_count; ++id) {
    if (chains.barriers[id].present && waiting[id] == 0) {
      ready.push_back(id);
    }
  }
  WhatIf answer;
  std::vector<std::int64_t> predicted_exit(participations.size());
  std::vector<std::int64_t> predicted_entry(barrier_count);
  std::vector<bool> predicted(barrier_count);
  while (!ready.empty()) {
    const std::size_t id = ready.front();
    ready.pop_front();
    const ChainBarrier& barrier = chains.barriers[id];
    std::optional<std::int64_t> entry;
    for (const std::size_t p : chains.participants(id)) {
      const Participation& participation = participations[p];
      const std::optional<std::size_t> before = chains.previous(p);
      const std::uint64_t start = chains.segment_start(p);
      const std::int64_t predicted_start = before ? predicted_exit[*before] : as_signed(start);
      const std::int64_t arrival =
          predicted_start + new_length(as_signed(participation.arrival) - as_signed(start),
                                       segments[p].measured, segments[p].changed);
      entry = entry ? std::max(*entry, arrival) : arrival;
    }
    predicted_entry[id] = *entry;
    predicted[id] = true;
    for (const std::size_t p : chains.participants(id)) {
      const Participation& participation = participations[p];
      if (participation.exit < barrier.last_entry) {
        ++answer.model_violations;
      }
      predicted_exit[p] = *entry + as_signed(participation.exit > barrier.last_entry
                                                 ? participation.exit - barrier.last_entry
                                                 : 0);
      const ChainTile& tile = chains.tiles[participation.tile];
      if (p + 1 < tile.last) {
        const std::size_t next = participations[p + 1].barrier;
        if (--waiting[next] == 0) {
          ready.push_back(next);
        }
      }
    }
  }
  if (const std::optional<Error> error = contradiction(profile, chains, predicted)) {
    return *error;
  }

  // Spans: the latest end of any tile, measured and predicted.
  std::optional<std::int64_t> span;
  for (std::size_t t = 0; t < chains.tiles.size(); ++t) {
    const ChainTile& tile = chains.tiles[t];
    if (!tile.has_samples) {
      continue;
    }
    answer.measured_span_cycles = std::max(answer.measured_span_cycles, tile.end);
    const bool chained = tile.first != tile.last;
    const std::uint64_t from = chained ? participations[tile.last - 1].exit : tile.first_start;
    const std::int64_t predicted_from =
        chained ? predicted_exit[tile.last - 1] : as_signed(tile.first_start);
    const std::int64_t end = predicted_from + new_length(as_signed(tile.end) - as_signed(from),
                                                         tails[t].measured, tails[t].changed);
    span = span ? std::max(*span, end) : end;
  }
  answer.predicted_span_cycles = span && *span > 0 ? static_cast<std::uint64_t>(*span) : 0;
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
    BarrierGain& gain = answer.barriers.emplace_back();
    gain.epoch = chains.tables.barriers.keys[id].epoch;
    gain.phase = chains.tables.barriers.keys[id].phase;
    gain.last_entry = barrier.last_entry;
    gain.predicted_last_entry = predicted_entry[id];
    gain.moved_cycles = as_signed(barrier.last_entry) - predicted_entry[id];
    gain.gain_cycles = gain.moved_cycles;
    if (const std::optional<std::size_t> before = chains.previous(barrier.late)) {
      const std::size_t previous = participations[*before].barrier;
      gain.gain_cycles -=
          as_signed(chains.barriers[previous].last_entry) - predicted_entry[previous];
    }
  }
  std::stable_sort(answer.barriers.begin(), answer.barriers.end(),
                   [](const BarrierGain& left, const BarrierGain& right) {
                     return std::tie(left.gain_cycles, left.moved_cycles) >
                            std::tie(right.gain_cycles, right.moved_cycles);
                   });
  return answer;
}

Result<WhatIf> what_if(const ProfileReport& report, bool shared_clock,
                       const WhatIfChanges& changes) {
  return what_if(compact_profile(report), shared_clock, changes);
}

}  // namespace zerin_profile::phases
