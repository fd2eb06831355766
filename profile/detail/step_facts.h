// Internal to the analysis library: what the phase walks ask of a step,
// looked up once per distinct step of a profile, shared by phase work
// and by the barrier chains of the wait analyses, so that every one of them
// gives compute to barriers by the same rule.
//
// Phases have dense ids: the barrier ids first (a barrier id is the id of the
// phase it closes), then one per epoch of counted compute for the open phases.
// Kernel rows have dense ids in ascending (operation, kernel) byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compact_profile.h"
#include "core/debug_check.h"
#include "profile/detail/barrier_table.h"

namespace zerin_profile::phases::detail {

// Returns whether the step is compute that the phase analysis counts (when
// it is not empty on the axis).
bool is_counted_compute(const ProfileStep& step);

struct StepFacts {
  std::optional<std::uint32_t> barrier;     // barrier id of a barrier step
  bool repeat_remainder = false;            // a "repeat-remainder" step that is no barrier
  std::optional<std::uint32_t> kernel_row;  // of counted compute only
  std::uint32_t open_phase = 0;             // of counted compute only
  bool described = false;                   // a barrier step with an event timeline
  std::uint64_t exchange_work = 0;          // ... and its send + receive - simultaneous
};

// Everything a walk looks up by id, made once per call.
struct Tables {
  BarrierIds barriers;
  std::vector<std::uint32_t> open_epochs;  // epoch of open phase barriers.keys.size() + i
  std::vector<std::pair<std::string_view, std::string_view>> kernel_rows;
  std::vector<StepFacts> steps;

  std::size_t phase_count() const { return barriers.keys.size() + open_epochs.size(); }
  const StepFacts& step(StepId id) const {
    ZERIN_DCHECK(id < steps.size());
    return steps[id];
  }
};

// Returns the tables of the profile; the kernel rows' texts point into its
// step table.
Tables make_tables(const CompactProfile& profile);

}  // namespace zerin_profile::phases::detail
