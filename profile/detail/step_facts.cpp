/*
 * Builds the per-step lookup tables of one profile in two passes. The first pass takes each step's
 * barrier id from barrier_ids, works out the exchange work of barrier steps that have an event
 * timeline, flags repeat-remainder steps, and collects the ids, epochs and (operation, kernel)
 * pairs of counted compute. The second pass runs after those epochs and pairs are sorted into
 * distinct tables, and it gives each counted step its dense ids by binary search. A barrier step
 * is never taken as counted compute, because the barrier test comes first.
 */
#include "profile/detail/step_facts.h"

#include <algorithm>
#include <span>

#include "profile/exchange.h"
#include "profile/metadata.h"

namespace zerin_profile::phases::detail {
namespace {

// Returns the sorted distinct values.
template <typename T>
std::vector<T> distinct(std::vector<T> values) {
  // Sorting before std::unique is needed, since unique only drops adjacent repeats.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// Returns the index of `value` in a sorted distinct table; the value must be present, or the index
// of the next larger entry comes back.
template <typename T>
std::uint32_t id_of(const std::vector<T>& sorted, const T& value) {
  return static_cast<std::uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), value) -
                                    sorted.begin());
}

}  // namespace

// Compute steps marked inactive by metadata are left out of the count.
bool is_counted_compute(const ProfileStep& step) {
  return step.kind == StepKind::Compute && !has_metadata(step, metadata::kActive, metadata::kFalse);
}

Tables make_tables(const CompactProfile& profile) {
  const std::span<const ProfileStep> steps = profile.steps();
  Tables tables;
  tables.barriers = barrier_ids(profile);
  tables.steps.resize(steps.size());
  std::vector<std::size_t> counted;
  std::vector<std::uint32_t> epochs;
  // These views point into the profile's step table, so the tables must not outlive the profile.
  std::vector<std::pair<std::string_view, std::string_view>> rows;
  for (std::size_t id = 0; id < steps.size(); ++id) {
    const ProfileStep& step = steps[id];
    StepFacts& facts = tables.steps[id];
    facts.barrier = tables.barriers.of_step[id];
    if (facts.barrier) {
      // A zero event-cycle count means the step has no timeline, and its exchange work stays 0.
      facts.described = step.exchange_event_cycles != 0;
      if (facts.described) {
        const ExchangeRoleCycles roles =
            exchange_role_cycles(step.exchange_activities, step.exchange_event_cycles);
        // Overlapping send and receive time is counted once: send 10, receive 8, simultaneous 5
        // gives 13.
        facts.exchange_work = roles.send + roles.receive - roles.simultaneous;
      }
    } else if (step.kernel == kRepeatRemainder) {
      facts.repeat_remainder = true;
    } else if (is_counted_compute(step)) {
      counted.push_back(id);
      epochs.push_back(step.epoch);
      rows.emplace_back(step.operation, step.kernel);
    }
  }

  tables.open_epochs = distinct(std::move(epochs));
  tables.kernel_rows = distinct(std::move(rows));
  const auto barrier_count = static_cast<std::uint32_t>(tables.barriers.keys.size());
  for (const std::size_t id : counted) {
    const ProfileStep& step = steps[id];
    StepFacts& facts = tables.steps[id];
    facts.kernel_row = id_of(tables.kernel_rows, {step.operation, step.kernel});
    // Open-phase ids follow every barrier id: with 4 barriers and open epochs {2, 7}, a step of
    // epoch 7 gets 4 + 1 = 5.
    facts.open_phase = barrier_count + id_of(tables.open_epochs, step.epoch);
  }
  return tables;
}

}  // namespace zerin_profile::phases::detail
