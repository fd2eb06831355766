/*
 * Builds compact profiles and converts them to and from the per-sample ProfileReport.
 * CompactProfileBuilder gathers steps, appended or interned by value, and tiles of column spans
 * that are owned, borrowed with an owner, or left out with only an extent. build() checks column
 * lengths and step id ranges, totals samples (from extents when some tiles are not loaded) and
 * hands ownership of the owned columns to the profile. ids_below does the range check four ids at
 * a time when SSE2 is available.
 */
#include "core/compact_profile.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace zerin_profile {
namespace {

using zerin_package::profile::ProfileExchangeActivity;
using zerin_package::profile::ProfileMetadata;

// Folds value into seed with shifts and an xor, so the result depends on the order of the folds.
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6U) + (seed >> 2U));
}

// Hashes every field that step equality compares, so equal steps collide.
struct StepHash {
  std::size_t operator()(const ProfileStep& step) const {
    const std::hash<std::string_view> text;
    std::size_t hash = mix(step.local_index, step.phase);
    hash = mix(hash, step.epoch);
    hash = mix(hash, static_cast<std::size_t>(step.kind));
    hash = mix(hash, text(step.operation));
    hash = mix(hash, text(step.kernel));
    hash = mix(hash, step.exchange_event_cycles);
    for (const ProfileMetadata& entry : step.metadata) {
      hash = mix(mix(hash, text(entry.name)), text(entry.value));
    }
    for (const ProfileExchangeActivity& activity : step.exchange_activities) {
      hash = mix(hash, activity.start_cycle);
      hash = mix(hash, activity.end_cycle);
      hash = mix(hash, static_cast<std::size_t>(activity.kind));
      hash = mix(hash, activity.fanout);
    }
    return hash;
  }
};

}  // namespace

// True when every id is below count, and for an empty span. A count above StepId's maximum is true
// at once, since no id of that type can reach it.
bool ids_below(std::span<const StepId> ids, std::size_t count) {
  if (count > std::numeric_limits<StepId>::max()) {
    return true;
  }
  const auto limit = static_cast<StepId>(count);
  std::size_t i = 0;
  bool below = true;
#ifdef __SSE2__
  // Four ids a comparison. SSE2 compares signed numbers: flipping the sign
  // bit of both sides makes that the unsigned comparison.
  const __m128i flip = _mm_set1_epi32(std::numeric_limits<std::int32_t>::min());
  // Example: limit 5 and id 0x80000000. Flipped, the id becomes 0 and the bound becomes
  // 0x80000005, which is negative as signed, so bound > id fails and the id is rightly found not
  // below.
  const __m128i bound = _mm_xor_si128(_mm_set1_epi32(static_cast<std::int32_t>(limit)), flip);
  __m128i all_below = _mm_set1_epi32(-1);
  for (; i + 4 <= ids.size(); i += 4) {
    __m128i four{};
    // memcpy loads four ids without relying on the span's alignment.
    std::memcpy(&four, ids.data() + i, sizeof(four));
    all_below = _mm_and_si128(all_below, _mm_cmpgt_epi32(bound, _mm_xor_si128(four, flip)));
  }
  // All sixteen mask bits set means every lane passed.
  below = _mm_movemask_epi8(all_below) == 0xFFFF;
#endif
  // Takes the last fewer than four ids, or every id when SSE2 is absent.
  for (; i < ids.size(); ++i) {
    below = below && ids[i] < limit;
  }
  return below;
}

// Interned steps by value. The keys are copies: the table's vector may move
// its elements when it grows, so it cannot be pointed into.
struct CompactProfileBuilder::Interning {
  std::unordered_map<ProfileStep, StepId, StepHash> ids;
};

CompactProfileBuilder::CompactProfileBuilder(std::uint64_t clock_hz)
    : interning_(std::make_unique<Interning>()) {
  profile_.clock_hz_ = clock_hz;
}

CompactProfileBuilder::~CompactProfileBuilder() = default;
CompactProfileBuilder::CompactProfileBuilder(CompactProfileBuilder&&) noexcept = default;
CompactProfileBuilder& CompactProfileBuilder::operator=(CompactProfileBuilder&&) noexcept = default;

void CompactProfileBuilder::set_clock_hz(std::uint64_t clock_hz) { profile_.clock_hz_ = clock_hz; }

StepId CompactProfileBuilder::add_step(ProfileStep step) {
  // Ids are positions in steps_, so the new step's id is the size before the push.
  const auto id = static_cast<StepId>(profile_.steps_.size());
  profile_.steps_.push_back(std::move(step));
  return id;
}

void CompactProfileBuilder::add_steps(std::vector<ProfileStep> steps) {
  // Steps added here or by add_step are not entered in the interning table, so intern_step may
  // later append an equal step again.
  if (profile_.steps_.empty()) {
    profile_.steps_ = std::move(steps);
    return;
  }
  profile_.steps_.insert(profile_.steps_.end(), std::make_move_iterator(steps.begin()),
                         std::make_move_iterator(steps.end()));
}

StepId CompactProfileBuilder::intern_step(const ProfileStep& step) {
  // Inserts the step with the next id only if no equal step is present; otherwise it returns the
  // earlier id and appends nothing.
  const auto [found, added] =
      interning_->ids.try_emplace(step, static_cast<StepId>(profile_.steps_.size()));
  if (added) {
    profile_.steps_.push_back(step);
  }
  return found->second;
}

std::size_t CompactProfileBuilder::step_count() const { return profile_.steps_.size(); }

// The spans borrow the tile's vectors and stay valid only while those vectors' buffers do.
TileColumns view_of(const OwnedTileColumns& tile) {
  return {tile.physical_tile, tile.steps, tile.start_cycles, tile.end_cycles};
}

OwnedTileColumns owned_copy(const TileColumns& tile) {
  return {tile.physical_tile,
          {tile.steps.begin(), tile.steps.end()},
          {tile.start_cycles.begin(), tile.start_cycles.end()},
          {tile.end_cycles.begin(), tile.end_cycles.end()}};
}

bool TileColumns::operator==(const TileColumns& other) const {
  return physical_tile == other.physical_tile && std::ranges::equal(steps, other.steps) &&
         std::ranges::equal(start_cycles, other.start_cycles) &&
         std::ranges::equal(end_cycles, other.end_cycles);
}

// Tiles are compared by their contents; owners and the tile source are not compared.
bool CompactProfile::operator==(const CompactProfile& other) const {
  return clock_hz_ == other.clock_hz_ && steps_ == other.steps_ && tiles_ == other.tiles_ &&
         sample_count_ == other.sample_count_ && extents_ == other.extents_;
}

void CompactProfileBuilder::add_tile(OwnedTileColumns tile) {
  // Moving a vector keeps its elements where they are, so the view stays
  // valid as owned_ grows and when build() hands it to the profile.
  profile_.tiles_.push_back(view_of(tile));
  owned_.push_back(std::move(tile));
  // An empty optional marks a loaded tile.
  left_out_.emplace_back();
  // ByBuilder makes build() check the ids in every build.
  id_checks_.push_back(StepIdCheck::ByBuilder);
}

void CompactProfileBuilder::add_tile(TileColumns tile, std::shared_ptr<const void> owner,
                                     StepIdCheck check) {
  profile_.tiles_.push_back(tile);
  // Consecutive tiles sharing one owner keep a single entry, since only the last owner is
  // compared.
  if (owner && (profile_.owners_.empty() || profile_.owners_.back() != owner)) {
    profile_.owners_.push_back(std::move(owner));
  }
  left_out_.emplace_back();
  id_checks_.push_back(check);
}

void CompactProfileBuilder::add_left_out_tile(std::uint32_t physical_tile, std::size_t sample_count,
                                              std::optional<std::uint32_t> first_start) {
  profile_.tiles_.push_back(TileColumns{physical_tile, {}, {}, {}});
  // A tile with no samples counts as loaded, so it alone does not make the profile partial.
  left_out_.emplace_back(TileExtent{sample_count, first_start, sample_count == 0});
  id_checks_.push_back(StepIdCheck::ByBuilder);  // no samples to read
}

void CompactProfileBuilder::set_tile_source(std::shared_ptr<const TileSource> source) {
  profile_.source_ = std::move(source);
}

TileExtent CompactProfile::tile_extent(std::size_t index) const {
  // extents_ is filled only when build() found a left-out tile that was not loaded.
  if (!extents_.empty()) {
    ZERIN_DCHECK(index < extents_.size());
    return extents_[index];
  }
  const TileColumns& columns = tile(index);
  // Otherwise the extent comes from the loaded columns: their size and first start, if any.
  return {columns.size(),
          columns.start_cycles.empty() ? std::nullopt : std::optional(columns.start_cycles.front()),
          true};
}

Result<CompactProfile> CompactProfileBuilder::build() && {
  const std::size_t steps = profile_.steps_.size();
  std::size_t samples = 0;
  for (std::size_t t = 0; t < profile_.tiles_.size(); ++t) {
    const TileColumns& tile = profile_.tiles_[t];
    const auto place = [&] {
      return "tiles[" + std::to_string(t) + "] (physical tile " +
             std::to_string(tile.physical_tile) + ")";
    };
    // A left-out tile has all columns empty, so it passes here and adds no samples.
    if (tile.start_cycles.size() != tile.size() || tile.end_cycles.size() != tile.size()) {
      return Error{place() + ": columns of different lengths (" + std::to_string(tile.size()) +
                   " step ids, " + std::to_string(tile.start_cycles.size()) + " starts, " +
                   std::to_string(tile.end_cycles.size()) + " ends)"};
    }
    // A producer's word is taken, but not by a debug build.
    const bool checked = id_checks_[t] == StepIdCheck::ByProducer;
    ZERIN_DCHECK(!checked || ids_below(tile.steps, steps));
    if (!checked && !ids_below(tile.steps, steps)) {
      // Finds the first offending id for the message. With one step and id 3 at sample 2 it reads
      // ".samples[2]: step id 3 is out of range: the profile has 1 step".
      const auto outside = std::find_if(tile.steps.begin(), tile.steps.end(),
                                        [steps](StepId id) { return id >= steps; });
      return Error{place() + ".samples[" + std::to_string(outside - tile.steps.begin()) +
                   "]: step id " + std::to_string(*outside) + " is out of range: the profile has " +
                   std::to_string(steps) + (steps == 1 ? " step" : " steps")};
    }
    samples += tile.size();
  }
  profile_.sample_count_ = samples;
  // If any tile awaits loading, the total comes from each tile's extent rather than from the
  // loaded columns.
  if (std::any_of(left_out_.begin(), left_out_.end(), [](const std::optional<TileExtent>& extent) {
        return extent && !extent->loaded;
      })) {
    profile_.sample_count_ = 0;
    std::vector<TileExtent> extents;
    extents.reserve(profile_.tiles_.size());
    for (std::size_t t = 0; t < profile_.tiles_.size(); ++t) {
      // extents_ is still empty here, so tile_extent derives a loaded tile's extent from its
      // columns.
      extents.push_back(left_out_[t] ? *left_out_[t] : profile_.tile_extent(t));
      profile_.sample_count_ += extents.back().sample_count;
    }
    profile_.extents_ = std::move(extents);
  }
  if (!owned_.empty()) {
    // The owned columns move into one shared vector; their buffers stay put, so the views taken in
    // add_tile remain valid.
    profile_.owners_.push_back(
        std::make_shared<const std::vector<OwnedTileColumns>>(std::move(owned_)));
  }
  left_out_.clear();
  id_checks_.clear();
  interning_.reset();
  return std::move(profile_);
}

CompactProfile compact_profile(const ProfileReport& report) {
  CompactProfileBuilder builder(report.clock_hz);
  for (const TileProfile& tile : report.tiles) {
    OwnedTileColumns columns;
    columns.physical_tile = tile.physical_tile;
    columns.steps.reserve(tile.samples.size());
    columns.start_cycles.reserve(tile.samples.size());
    columns.end_cycles.reserve(tile.samples.size());
    for (const CycleSample& sample : tile.samples) {
      // Equal steps share one id through interning.
      columns.steps.push_back(builder.intern_step(sample.step));
      columns.start_cycles.push_back(sample.start_cycle);
      columns.end_cycles.push_back(sample.end_cycle);
    }
    builder.add_tile(std::move(columns));
  }
  // Every id came from the builder itself, so the checks cannot fail.
  return std::move(builder).build().value();
}

ProfileReport profile_report(const CompactProfile& profile) {
  ProfileReport report;
  report.clock_hz = profile.clock_hz();
  report.tiles.reserve(profile.tiles().size());
  for (const TileColumns& columns : profile.tiles()) {
    TileProfile tile;
    tile.physical_tile = columns.physical_tile;
    tile.samples.reserve(columns.size());
    for (std::size_t s = 0; s < columns.size(); ++s) {
      // Each id is turned back into its full step.
      tile.samples.push_back(CycleSample{profile.step(columns.steps[s]), columns.start_cycles[s],
                                         columns.end_cycles[s]});
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

}  // namespace zerin_profile
