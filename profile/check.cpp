// The health check over a compact profile.
//
// What depends only on a step (its kind and activity faults, its useful-work
// metadata, its barrier and epoch ids) is worked out once per entry of the
// step table into a few flags and ids. One pass over the sample columns, in
// chunks of tiles, then compares each sample with the one before it on its
// tile, measures what the crop does to it, counts the flagged steps' samples,
// stamps which epochs and barriers each tile takes part in, and records each
// tile's visits to barriers. Chunks combine in profile order, so the first
// places and every tie come out as in one walk over the profile.
#include "profile/check.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <utility>

#include "core/chunk_loop.h"
#include "core/debug_check.h"
#include "profile/detail/barrier_order.h"
#include "profile/detail/barrier_table.h"
#include "profile/exchange.h"
#include "profile/time_base.h"

namespace zerin_profile {
namespace {

constexpr std::size_t kCodeCount = finding::kCodes.size();

// Returns the index of a code in finding::kCodes.
constexpr std::size_t code_index(std::string_view code) {
  for (std::size_t i = 0; i < kCodeCount; ++i) {
    if (finding::kCodes.at(i) == code) {
      return i;
    }
  }
  return kCodeCount;
}

void append(std::string& text, std::string_view part) { text += part; }
void append(std::string& text, std::uint64_t number) { text += std::to_string(number); }

// Returns the parts, texts and numbers, written one after another.
template <typename... Parts>
std::string concat(const Parts&... parts) {
  std::string text;
  (append(text, parts), ...);
  return text;
}

// Returns "1 sample starts" or "2 samples start": the count, then the words
// for one or for many.
std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
  return concat(count, " ", count == 1 ? one : many);
}

// How often a finding occurs and its first places.
struct Tally {
  std::uint64_t count = 0;
  std::vector<FindingPlace> places;

  void add(const FindingPlace& place) {
    ++count;
    if (places.size() < kFindingPlaces) {
      places.push_back(place);
    }
  }

  // Folds in the tally of a later part of the profile.
  void merge(const Tally& later) {
    count += later.count;
    for (const FindingPlace& place : later.places) {
      if (places.size() == kFindingPlaces) {
        break;
      }
      places.push_back(place);
    }
  }
};

// Fault bits of a step, found once per entry of the step table.
constexpr std::uint8_t kUnknownKindFault = 1U << 0U;
constexpr std::uint8_t kOutsideWindowFault = 1U << 1U;
constexpr std::uint8_t kInvertedFault = 1U << 2U;
constexpr std::uint8_t kExceedsFault = 1U << 3U;
constexpr std::uint8_t kUnparsableFault = 1U << 4U;

// The finding each fault bit stands for, bit by bit.
constexpr std::array<std::string_view, 5> kFaultCodes{
    finding::kUnknownKind, finding::kActivityOutsideWindow, finding::kActivityInverted,
    finding::kUsefulExceedsPhysical, finding::kUnparsableWork};

struct StepFacts {
  std::uint8_t faults = 0;
  std::optional<std::uint32_t> barrier;
  std::uint32_t epoch = 0;  // dense id of the step's epoch
};

struct Tables {
  BarrierIds barriers;
  std::vector<std::uint32_t> epochs;  // distinct epochs, ascending; ids index it
  std::vector<StepFacts> steps;
  std::vector<std::string> unparsable;  // by step id: why its work cannot be read

  const StepFacts& step(StepId id) const {
    ZERIN_DCHECK(id < steps.size());
    return steps[id];
  }
};

// Returns why the step's useful-work metadata is unusable as a fault bit, and
// the reason text for kUnparsableFault.
std::pair<std::uint8_t, std::string> work_fault(const ProfileStep& step) {
  const std::optional<std::string_view> useful = metadata_value(step, metadata::kUsefulCycles);
  const std::optional<std::string_view> physical =
      metadata_value(step, metadata::kPhysicalWorkCycles);
  if (!useful && !physical) {
    return {0, ""};
  }
  if (!useful || !physical) {
    return {kUnparsableFault,
            concat(useful ? metadata::kUsefulCycles : metadata::kPhysicalWorkCycles, " without ",
                   useful ? metadata::kPhysicalWorkCycles : metadata::kUsefulCycles)};
  }
  const std::optional<double> useful_cycles = parse_work_cycles(*useful);
  const std::optional<double> physical_cycles = parse_work_cycles(*physical);
  if (!useful_cycles || !physical_cycles) {
    const bool useful_bad = !useful_cycles;
    return {kUnparsableFault,
            concat(useful_bad ? metadata::kUsefulCycles : metadata::kPhysicalWorkCycles, " = \"",
                   useful_bad ? *useful : *physical,
                   "\" is not a finite, non-negative decimal number")};
  }
  if (*useful_cycles > *physical_cycles) {
    return {kExceedsFault, ""};
  }
  return {0, ""};
}

std::uint8_t activity_faults(const ProfileStep& step) {
  std::uint8_t faults = 0;
  for (const ProfileExchangeActivity& activity : step.exchange_activities) {
    if (static_cast<std::uint16_t>(activity.kind) >= kActivityKindNames.size()) {
      faults |= kUnknownKindFault;
    }
    if (activity.end_cycle < activity.start_cycle) {
      faults |= kInvertedFault;
    }
    if (step.exchange_event_cycles != 0 &&
        std::max(activity.start_cycle, activity.end_cycle) > step.exchange_event_cycles) {
      faults |= kOutsideWindowFault;
    }
  }
  return faults;
}

Tables make_tables(const CompactProfile& profile) {
  const std::span<const ProfileStep> steps = profile.steps();
  Tables tables;
  tables.barriers = barrier_ids(profile);
  tables.epochs.reserve(steps.size());
  for (const ProfileStep& step : steps) {
    tables.epochs.push_back(step.epoch);
  }
  std::sort(tables.epochs.begin(), tables.epochs.end());
  tables.epochs.erase(std::unique(tables.epochs.begin(), tables.epochs.end()), tables.epochs.end());
  tables.steps.resize(steps.size());
  tables.unparsable.resize(steps.size());
  for (std::size_t id = 0; id < steps.size(); ++id) {
    const ProfileStep& step = steps[id];
    StepFacts& facts = tables.steps[id];
    facts.barrier = tables.barriers.of(static_cast<StepId>(id));
    facts.epoch = static_cast<std::uint32_t>(
        std::lower_bound(tables.epochs.begin(), tables.epochs.end(), step.epoch) -
        tables.epochs.begin());
    if (static_cast<std::uint16_t>(step.kind) >= kStepKindNames.size()) {
      facts.faults |= kUnknownKindFault;
    }
    facts.faults |= activity_faults(step);
    auto [work, reason] = work_fault(step);
    facts.faults |= work;
    tables.unparsable[id] = std::move(reason);
  }
  return tables;
}

// A barrier as one chunk's visits see it: the latest arrival of a tile and
// the earliest exit of a tile, with that tile.
struct BarrierVisits {
  std::uint64_t last_arrival = 0;
  std::uint64_t first_exit = 0;
  std::uint32_t first_exit_tile = 0;

  // Folds in a later visit or a later chunk's visits; on a tie the earlier
  // tile stays.
  void merge(const BarrierVisits& later) {
    last_arrival = std::max(last_arrival, later.last_arrival);
    if (later.first_exit < first_exit) {
      first_exit = later.first_exit;
      first_exit_tile = later.first_exit_tile;
    }
  }
};

struct ChunkBarrier {
  std::uint32_t id = 0;
  BarrierVisits visits;
};

// What one chunk's walk gathers.
struct ChunkCheck {
  std::array<Tally, kCodeCount> tallies;
  std::uint64_t dropped_samples = 0;
  std::uint64_t dropped_cycles = 0;
  std::uint64_t cut_samples = 0;
  std::uint64_t cut_cycles = 0;            // cycles the crop cut off the cut samples
  std::uint32_t longest_overlong = 0;      // the longest end-before-start sample
  std::vector<ChunkBarrier> barriers;      // in order of first visit
  std::vector<BarrierLink> links;          // each tile's steps from one barrier to the next
  std::optional<StepId> first_unparsable;  // the step of the first unparsable-work sample
};

// A worker's scratch: the stamps of the tile that last touched each epoch and
// barrier (1 + its index, unique across the profile, so never reset), the
// tiles counted per epoch and barrier (sums), and where the chunk keeps each
// barrier (reset by the chunk).
struct Scratch {
  std::vector<std::size_t> epoch_stamp;
  std::vector<std::size_t> barrier_stamp;
  std::vector<std::uint64_t> epoch_tiles;
  std::vector<std::uint64_t> barrier_tiles;
  std::vector<std::optional<std::size_t>> barrier_place;
  // By barrier id: the chunk (1 + its index) that last linked into it, and
  // from which barrier.
  struct Link {
    std::size_t chunk = 0;
    std::uint32_t before = 0;
  };
  std::vector<Link> last_link;
};

// One tile's stay in a barrier: consecutive samples of the barrier.
struct Visit {
  bool open = false;
  std::uint32_t barrier = 0;
  std::uint64_t arrival = 0;
  std::uint64_t exit = 0;
};

class ChunkWalk {
 public:
  ChunkWalk(const Tables& tables, const TimeAxis& axis, Scratch& scratch, ChunkCheck& check,
            std::size_t chunk)
      : tables_(tables), axis_(axis), scratch_(scratch), check_(check), chunk_(chunk + 1) {}

  ChunkWalk(const ChunkWalk&) = delete;
  ChunkWalk& operator=(const ChunkWalk&) = delete;
  ChunkWalk(ChunkWalk&&) = delete;
  ChunkWalk& operator=(ChunkWalk&&) = delete;

  // Leaves the barrier places as the walk found them.
  ~ChunkWalk() {
    for (const ChunkBarrier& barrier : check_.barriers) {
      scratch_.barrier_place[barrier.id].reset();
    }
  }

  // Walks tile entry t of the profile.
  void walk(const TileColumns& tile, std::size_t t) {
    const std::size_t stamp = t + 1;
    const std::uint32_t physical = tile.physical_tile;
    Visit visit;
    std::optional<std::uint32_t> met;  // the barrier the tile met last for the first time
    std::uint32_t previous_start = 0;
    std::uint32_t previous_length = 0;
    for (std::size_t s = 0; s < tile.size(); ++s) {
      const StepFacts& facts = tables_.step(tile.steps[s]);
      const std::uint32_t start = tile.start_cycles[s];
      const std::uint32_t length = tile.end_cycles[s] - start;
      const FindingPlace place{physical, s, std::nullopt, std::nullopt};
      if (s > 0) {
        // The wrapped difference read as two's complement, as the origin is
        // found: a start 2^31 or more after the previous one lies before it.
        const std::uint32_t delta = start - previous_start;
        if (static_cast<std::int32_t>(delta) < 0) {
          tally(finding::kOutOfOrderOnTile).add(place);
        } else if (delta < previous_length) {
          tally(finding::kOverlapOnTile).add(place);
        }
      }
      previous_start = start;
      previous_length = length;
      if (length == 0) {
        tally(finding::kZeroLengthSample).add(place);
      } else if (static_cast<std::int32_t>(length) < 0) {
        // Half the counter's range or more: an end before the start, read
        // across the wrap, far likelier than a real step that long.
        tally(finding::kEndBeforeStart).add(place);
        check_.longest_overlong = std::max(check_.longest_overlong, length);
      }
      const Interval raw = raw_interval(start, tile.end_cycles[s], axis_.origin);
      if (raw.start < axis_.crop && length != 0) {
        tally(finding::kCropDropsSamples).add(place);
        if (raw.end <= axis_.crop) {
          ++check_.dropped_samples;
          check_.dropped_cycles += length;
        } else {
          ++check_.cut_samples;
          check_.cut_cycles += axis_.crop - raw.start;
        }
      }
      if (facts.faults != 0) {
        if ((facts.faults & kUnparsableFault) != 0 && !check_.first_unparsable) {
          check_.first_unparsable = tile.steps[s];
        }
        for (std::size_t bit = 0; bit < kFaultCodes.size(); ++bit) {
          if ((facts.faults & (1U << bit)) != 0) {
            tally(kFaultCodes.at(bit)).add(place);
          }
        }
      }
      // A sample of zero length on the axis takes part in no barrier and
      // puts its tile in no epoch.
      if (length == 0 || raw.end <= axis_.crop) {
        continue;
      }
      if (scratch_.epoch_stamp[facts.epoch] != stamp) {
        scratch_.epoch_stamp[facts.epoch] = stamp;
        ++scratch_.epoch_tiles[facts.epoch];
      }
      if (!facts.barrier) {
        close(visit, physical);
        continue;
      }
      const std::uint32_t barrier = *facts.barrier;
      if (visit.open && visit.barrier == barrier) {
        visit.exit = std::max(visit.exit, raw.end);
        continue;
      }
      close(visit, physical);
      visit = Visit{true, barrier, raw.start, raw.end};
      if (scratch_.barrier_stamp[barrier] != stamp) {
        // The tile meets the barrier for the first time: its chain goes on
        // from the barrier it met before.
        scratch_.barrier_stamp[barrier] = stamp;
        ++scratch_.barrier_tiles[barrier];
        if (met) {
          link(*met, barrier, t);
        }
        met = barrier;
      }
    }
    close(visit, physical);
  }

 private:
  Tally& tally(std::string_view code) { return check_.tallies.at(code_index(code)); }

  // Records that tile entry t met `after` next after `before`. Tiles mostly
  // repeat each other's chains: the chunk leaves out a link the same as its
  // last one into `after`, which keeps the first of each anyway.
  void link(std::uint32_t before, std::uint32_t after, std::size_t t) {
    Scratch::Link& last = scratch_.last_link[after];
    if (last.chunk == chunk_ && last.before == before) {
      return;
    }
    last = {chunk_, before};
    check_.links.push_back({before, after, static_cast<std::uint32_t>(t)});
  }

  // Adds a finished visit to its barrier.
  void close(Visit& visit, std::uint32_t physical) {
    if (!visit.open) {
      return;
    }
    visit.open = false;
    const BarrierVisits visits{visit.arrival, visit.exit, physical};
    std::optional<std::size_t>& place = scratch_.barrier_place[visit.barrier];
    if (!place) {
      place = check_.barriers.size();
      check_.barriers.push_back({visit.barrier, visits});
      return;
    }
    check_.barriers[*place].visits.merge(visits);
  }

  const Tables& tables_;
  const TimeAxis& axis_;
  Scratch& scratch_;
  ChunkCheck& check_;
  std::size_t chunk_;  // 1 + the chunk's index
};

// Everything the walk found, over the whole profile.
struct Walked {
  ChunkCheck check;                                  // barriers unused: see visits
  std::vector<std::optional<BarrierVisits>> visits;  // by barrier id
  std::vector<std::uint64_t> epoch_tiles;            // by epoch id
  std::vector<std::uint64_t> barrier_tiles;          // by barrier id
};

Walked walk_profile(const CompactProfile& profile, const Tables& tables, const TimeAxis& axis,
                    Threads threads) {
  const std::size_t barrier_count = tables.barriers.keys.size();
  const std::size_t epoch_count = tables.epochs.size();
  Walked walked;
  walked.visits.resize(barrier_count);
  walked.epoch_tiles.resize(epoch_count);
  walked.barrier_tiles.resize(barrier_count);
  const auto make_scratch = [&] {
    Scratch scratch;
    scratch.epoch_stamp.resize(epoch_count);
    scratch.epoch_tiles.resize(epoch_count);
    scratch.barrier_stamp.resize(barrier_count);
    scratch.barrier_tiles.resize(barrier_count);
    scratch.barrier_place.resize(barrier_count);
    scratch.last_link.resize(barrier_count);
    return scratch;
  };
  const auto scan = [&](const Chunk& chunk, Scratch& scratch) {
    ChunkCheck check;
    ChunkWalk walk(tables, axis, scratch, check, chunk.index);
    for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
      walk.walk(chunk.tiles[i], chunk.first_tile + i);
    }
    return check;
  };
  const auto merge = [&walked](ChunkCheck&& chunk) {
    for (std::size_t code = 0; code < kCodeCount; ++code) {
      walked.check.tallies.at(code).merge(chunk.tallies.at(code));
    }
    walked.check.dropped_samples += chunk.dropped_samples;
    walked.check.dropped_cycles += chunk.dropped_cycles;
    walked.check.cut_samples += chunk.cut_samples;
    walked.check.cut_cycles += chunk.cut_cycles;
    walked.check.longest_overlong = std::max(walked.check.longest_overlong, chunk.longest_overlong);
    if (!walked.check.first_unparsable) {
      walked.check.first_unparsable = chunk.first_unparsable;
    }
    walked.check.links.insert(walked.check.links.end(), chunk.links.begin(), chunk.links.end());
    for (const ChunkBarrier& barrier : chunk.barriers) {
      std::optional<BarrierVisits>& combined = walked.visits[barrier.id];
      if (combined) {
        combined->merge(barrier.visits);
      } else {
        combined = barrier.visits;
      }
    }
  };
  // Integer sums: which worker counted what does not matter.
  const auto drain = [&walked](const Scratch& scratch) {
    for (std::size_t e = 0; e < walked.epoch_tiles.size(); ++e) {
      walked.epoch_tiles[e] += scratch.epoch_tiles[e];
    }
    for (std::size_t b = 0; b < walked.barrier_tiles.size(); ++b) {
      walked.barrier_tiles[b] += scratch.barrier_tiles[b];
    }
  };
  run_chunks(profile, threads, make_scratch, scan, merge, drain);
  return walked;
}

// Returns the first kFindingPlaces (tile, barrier) pairs, barriers in key
// order and tiles in profile order, where a tile with kept samples in a
// listed barrier's epoch does not take part in it. Walks the profile again,
// which only a profile with this finding pays for.
std::vector<FindingPlace> missing_places(const CompactProfile& profile, const Tables& tables,
                                         const TimeAxis& axis,
                                         const std::vector<std::uint32_t>& listed,
                                         Threads threads) {
  // Per tile, bit 2i: has the epoch of listed[i]; bit 2i + 1: takes part in it.
  const std::span<const TileColumns> tiles = profile.tiles();
  std::vector<std::uint16_t> marks(tiles.size());
  for_each_chunk(profile, threads, [&](const Chunk& chunk) {
    for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
      const TileColumns& tile = chunk.tiles[i];
      std::uint16_t& mark = marks[chunk.first_tile + i];
      for (std::size_t s = 0; s < tile.size(); ++s) {
        const Interval placed = place(axis, tile.start_cycles[s], tile.end_cycles[s]);
        if (placed.start == placed.end) {
          continue;
        }
        const StepFacts& facts = tables.step(tile.steps[s]);
        for (std::size_t b = 0; b < listed.size(); ++b) {
          const std::uint32_t barrier = listed[b];
          if (tables.epochs[facts.epoch] == tables.barriers.keys[barrier].epoch) {
            mark |= static_cast<std::uint16_t>(1U << (2 * b));
          }
          if (facts.barrier == barrier) {
            mark |= static_cast<std::uint16_t>(1U << (2 * b + 1));
          }
        }
      }
    }
  });
  std::vector<FindingPlace> places;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const BarrierKey key = tables.barriers.keys[listed[i]];
    for (std::size_t t = 0; t < tiles.size() && places.size() < kFindingPlaces; ++t) {
      if (((std::uint32_t{marks[t]} >> (2 * i)) & 3U) == 1U) {
        places.push_back({tiles[t].physical_tile, std::nullopt, key.epoch, key.phase});
      }
    }
  }
  return places;
}

// The findings that need no pass over the samples: the clock, the tiles and
// their first samples.
void tile_findings(const CompactProfile& profile, const TimeAxis& axis,
                   std::vector<Finding>& findings) {
  if (profile.clock_hz() == 0) {
    findings.push_back({finding::kZeroClock,
                        Severity::Error,
                        1,
                        {},
                        "The profile's clock_hz is 0, so no time can be given in milliseconds: "
                        "every ms figure reads 0.000."});
  }

  const std::span<const TileColumns> tiles = profile.tiles();
  const std::uint64_t spread = initial_sample_entry_span(profile, axis.origin);
  constexpr std::uint64_t kHalfRange = std::uint64_t{1} << 31U;
  if (spread >= kHalfRange) {
    Tally far;
    for (const TileColumns& tile : tiles) {
      if (!tile.start_cycles.empty() &&
          static_cast<std::uint32_t>(tile.start_cycles.front() - axis.origin) >= kHalfRange) {
        far.add({tile.physical_tile, 0, std::nullopt, std::nullopt});
      }
    }
    findings.push_back(
        {finding::kOriginAmbiguous, Severity::Error, far.count, far.places,
         concat("First samples start up to ", spread,
                " cycles after the earliest, 2^31 or more, so the common origin is a guess and ",
                counted(far.count, "tile", "tiles"),
                " may lie 2^32 cycles from where the analyses place ",
                far.count == 1 ? "it." : "them.")});
  }

  // An entry whose physical number an earlier entry has.
  std::vector<std::size_t> order(tiles.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    return tiles[left].physical_tile < tiles[right].physical_tile;
  });
  std::vector<std::size_t> repeated;
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (tiles[order[i]].physical_tile == tiles[order[i - 1]].physical_tile) {
      repeated.push_back(order[i]);
    }
  }
  std::sort(repeated.begin(), repeated.end());
  if (!repeated.empty()) {
    Tally duplicates;
    for (const std::size_t t : repeated) {
      duplicates.add({tiles[t].physical_tile, std::nullopt, std::nullopt, std::nullopt});
    }
    findings.push_back(
        {finding::kDuplicateTile, Severity::Warning, duplicates.count, duplicates.places,
         concat(counted(duplicates.count, "tile entry repeats", "tile entries repeat"),
                " the physical number of an earlier entry, so analyses that count tiles count "
                "them once while their samples mix with the earlier entry's.")});
  }

  Tally empty;
  for (const TileColumns& tile : tiles) {
    if (tile.size() == 0) {
      empty.add({tile.physical_tile, std::nullopt, std::nullopt, std::nullopt});
    }
  }
  if (empty.count != 0) {
    findings.push_back({finding::kEmptyTile, Severity::Info, empty.count, empty.places,
                        concat(counted(empty.count, "tile has", "tiles have"), " no samples; ",
                               empty.count == 1 ? "it counts" : "they count",
                               " in the device's tile count all the same, which occupancy and "
                               "utilisation figures divide by.")});
  }
}

// The findings of the barriers: tiles that a barrier of their epoch leaves
// out, barriers met in contradicting orders, and tiles that leave a barrier
// before the last one arrives.
void barrier_findings(const CompactProfile& profile, const Tables& tables, const TimeAxis& axis,
                      const Walked& walked, Threads threads, std::vector<Finding>& findings) {
  std::uint64_t absences = 0;
  std::vector<std::uint32_t> lacking;  // the first barriers with absences
  Tally early;
  for (std::size_t b = 0; b < walked.visits.size(); ++b) {
    if (!walked.visits[b]) {
      continue;
    }
    const BarrierKey key = tables.barriers.keys[b];
    const auto epoch = static_cast<std::size_t>(
        std::lower_bound(tables.epochs.begin(), tables.epochs.end(), key.epoch) -
        tables.epochs.begin());
    // Every tile that takes part has a sample in the epoch: the barrier's own.
    const std::uint64_t missing = walked.epoch_tiles[epoch] - walked.barrier_tiles[b];
    if (missing != 0) {
      absences += missing;
      if (lacking.size() < kFindingPlaces) {
        lacking.push_back(static_cast<std::uint32_t>(b));
      }
    }
    const BarrierVisits& visits = *walked.visits[b];
    if (visits.first_exit < visits.last_arrival) {
      early.add({visits.first_exit_tile, std::nullopt, key.epoch, key.phase});
    }
  }
  if (absences != 0) {
    findings.push_back(
        {finding::kBarrierMissingTiles, Severity::Warning, absences,
         missing_places(profile, tables, axis, lacking, threads),
         concat(counted(absences, "time", "times"),
                " a tile with samples in a barrier's epoch takes no part in that barrier, so the "
                "barrier's arrival spread and last-arriving tile leave the tile out.")});
  }
  const BarrierOrder order = barrier_order(tables.barriers.keys.size(), walked.check.links);
  if (!order.conflicts.empty()) {
    Tally crossed;
    for (const OrderConflict& conflict : order.conflicts) {
      const BarrierKey key = tables.barriers.keys[conflict.barrier];
      crossed.add(
          {profile.tiles()[conflict.tile].physical_tile, std::nullopt, key.epoch, key.phase});
    }
    findings.push_back(
        {finding::kContradictingBarrierOrder, Severity::Error, crossed.count, crossed.places,
         concat(counted(crossed.count, "barrier is", "barriers are"),
                " met by the tiles in contradicting orders (",
                order_conflict_text(profile, tables.barriers.keys, order.conflicts.front()),
                "), which true barriers cannot allow: critical-path and what-if have no answer, "
                "and the waits measured there are not to be trusted.")});
  }
  if (early.count != 0) {
    findings.push_back(
        {finding::kExitBeforeLastArrival, Severity::Warning, early.count, early.places,
         concat("At ", counted(early.count, "barrier", "barriers"),
                " a tile leaves before the last tile arrives, which a true barrier cannot allow: "
                "the tiles' counters are probably not aligned, and arrival spreads and waits "
                "there are not to be trusted.")});
  }
}

}  // namespace

std::string_view severity_name(Severity severity) {
  switch (severity) {
    case Severity::Info:
      return "info";
    case Severity::Warning:
      return "warning";
    case Severity::Error:
      return "error";
  }
  return "unknown";
}

std::vector<Finding> check_profile(const CompactProfile& profile, bool shared_clock,
                                   Threads threads) {
  ZERIN_DCHECK(!profile.partial());  // it reads every sample
  const TimeAxis axis = time_axis(profile, shared_clock);
  const Tables tables = make_tables(profile);
  std::vector<Finding> findings;
  tile_findings(profile, axis, findings);

  const Walked walked = walk_profile(profile, tables, axis, threads);
  const ChunkCheck& check = walked.check;
  const auto add = [&](std::string_view code, Severity severity, std::string_view one,
                       std::string_view many, std::string_view rest) {
    const Tally& tally = check.tallies.at(code_index(code));
    if (tally.count != 0) {
      findings.push_back({code, severity, tally.count, tally.places,
                          concat(counted(tally.count, one, many), rest)});
    }
  };

  add(finding::kOverlapOnTile, Severity::Error, "sample starts", "samples start",
      " before the previous sample on the same tile ended, so the tile counts twice while they "
      "overlap.");
  add(finding::kOutOfOrderOnTile, Severity::Error, "sample starts", "samples start",
      " before the previous sample on the same tile started; the analyses read that as a counter "
      "wrap and place such a sample about 2^32 cycles later.");
  add(finding::kEndBeforeStart, Severity::Error, "sample lasts", "samples last",
      concat(" 2^31 cycles or more (the longest ", std::uint64_t{check.longest_overlong},
             "): almost surely an end_cycle before its start_cycle, read across the counter "
             "wrap, which stretches the span, the tile's work and the step's durations."));

  const std::uint64_t sample_count = profile.sample_count();
  const bool dropping = check.dropped_samples != 0 &&
                        check.dropped_samples * 100 >= sample_count * kDroppedSamplesWarningPercent;
  add(finding::kCropDropsSamples, dropping ? Severity::Warning : Severity::Info, "sample lies",
      "samples lie",
      concat(" in the initial sample entry span that the crop cuts away (", axis.crop,
             " cycles): ", check.dropped_samples, " wholly (", check.dropped_cycles,
             " cycles dropped) and ", check.cut_samples, " in part (", check.cut_cycles,
             " cycles cut); the analyses leave those cycles out unless --shared-clock keeps the "
             "span."));

  barrier_findings(profile, tables, axis, walked, threads, findings);

  add(finding::kActivityOutsideWindow, Severity::Warning, "sample has", "samples have",
      " exchange activities that reach beyond the step's exchange_event_cycles; the role split "
      "clips them to that window.");
  add(finding::kActivityInverted, Severity::Warning, "sample has", "samples have",
      " exchange activities that end before they start; the role split leaves them out.");
  add(finding::kUnknownKind, Severity::Warning, "sample has", "samples have",
      " a step kind or an exchange activity kind outside the named ones: such a step is neither "
      "compute nor barrier, and such an activity takes no role.");
  add(finding::kUsefulExceedsPhysical, Severity::Warning, "sample declares", "samples declare",
      " usefulCycles above physicalWorkCycles, so the query engine counts that useful work as "
      "unavailable.");
  if (check.first_unparsable) {
    add(finding::kUnparsableWork, Severity::Warning, "sample carries", "samples carry",
        concat(" useful-work metadata the query engine cannot read (the first: ",
               tables.unparsable[*check.first_unparsable],
               "), so that useful work counts as unavailable."));
  }
  add(finding::kZeroLengthSample, Severity::Info, "sample has", "samples have",
      " zero length (end equals start); such samples take part in no analysis beyond the sample "
      "counts.");

  std::stable_sort(findings.begin(), findings.end(), [](const Finding& left, const Finding& right) {
    if (left.severity != right.severity) {
      return left.severity > right.severity;
    }
    return code_index(left.code) < code_index(right.code);
  });
  return findings;
}

std::vector<Finding> check_profile(const ProfileReport& report, bool shared_clock) {
  return check_profile(compact_profile(report), shared_clock);
}

FindingTally tally(const std::vector<Finding>& findings) {
  FindingTally result;
  for (const Finding& found : findings) {
    switch (found.severity) {
      case Severity::Error:
        ++result.errors;
        break;
      case Severity::Warning:
        ++result.warnings;
        break;
      case Severity::Info:
        ++result.notes;
        break;
    }
  }
  return result;
}

}  // namespace zerin_profile
