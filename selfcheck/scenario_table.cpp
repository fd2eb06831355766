/*
 * Declares every scenario in the namespace where it is defined, lists them all in one fixed table
 * with the suite name each runs under, and registers that table with GoogleTest before the tests
 * run. Each entry points at the Scenario object that ZERIN_SCENARIO defines beside its function,
 * so the runner takes the test's name, file and line from there. ScenarioTest wraps a scenario's
 * function pointer as a test whose body just calls it.
 */
#include "selfcheck/scenario_table.h"

#include <array>

#include <gtest/gtest.h>

namespace zerin_profile {
// These declarations must sit in the same namespace as the definitions, since the macro names its
// extern object inside whatever namespace encloses it.
ZERIN_SCENARIO_DECLARE(boundaries_separate_arrival_skew_and_preserve_epochs_across_clock_wrap);
ZERIN_SCENARIO_DECLARE(calibration_excludes_merged_calls_without_uniform_geometry);
ZERIN_SCENARIO_DECLARE(calibration_normalizes_merged_invocations_and_excludes_graph_metadata);
ZERIN_SCENARIO_DECLARE(common_origin_does_not_turn_first_exchange_skew_into_later_skew);
ZERIN_SCENARIO_DECLARE(filters_by_normalized_time_and_metadata_across_counter_wrap);
ZERIN_SCENARIO_DECLARE(groups_by_semantic_metadata_value);
ZERIN_SCENARIO_DECLARE(groups_parallel_samples_by_kernel);
ZERIN_SCENARIO_DECLARE(phase_cycles_include_sequential_repeated_operations);
ZERIN_SCENARIO_DECLARE(randomized_exchange_role_accounting_tracks_simultaneous_intervals);
ZERIN_SCENARIO_DECLARE(randomized_queries_crop_one_common_initial_entry_span);
ZERIN_SCENARIO_DECLARE(useful_work_is_weighted_and_cut_samples_are_unavailable);
}  // namespace zerin_profile

namespace zerin_profile::phases {
ZERIN_SCENARIO_DECLARE(groups_different_local_indices_at_the_same_barrier);
ZERIN_SCENARIO_DECLARE(preserves_empty_rounds_epochs_and_opaque_repeat_boundaries);
ZERIN_SCENARIO_DECLARE(synchronization_only_tiles_can_determine_barrier_arrival);
}  // namespace zerin_profile::phases

namespace zerin_selfcheck {
namespace {

// The two suite names match the two namespaces declared above.
constexpr const char* kProfile = "zerin_profile";
// kTable's declared size must equal its number of entries: any entry left out of the initializer
// would hold a null scenario, which register_scenarios dereferences.
constexpr const char* kPhases = "zerin_profile.phases";

// Phase-analysis scenarios first, then the others in ascending name order.
const std::array<ScenarioEntry, 14> kTable{{
    {kPhases, &zerin_profile::phases::groups_different_local_indices_at_the_same_barrier_scenario},
    {kPhases,
     &zerin_profile::phases::preserves_empty_rounds_epochs_and_opaque_repeat_boundaries_scenario},
    {kPhases,
     &zerin_profile::phases::synchronization_only_tiles_can_determine_barrier_arrival_scenario},
    {kProfile, &zerin_profile::
                   boundaries_separate_arrival_skew_and_preserve_epochs_across_clock_wrap_scenario},
    {kProfile, &zerin_profile::calibration_excludes_merged_calls_without_uniform_geometry_scenario},
    {kProfile, &zerin_profile::
                   calibration_normalizes_merged_invocations_and_excludes_graph_metadata_scenario},
    {kProfile,
     &zerin_profile::common_origin_does_not_turn_first_exchange_skew_into_later_skew_scenario},
    {kProfile,
     &zerin_profile::filters_by_normalized_time_and_metadata_across_counter_wrap_scenario},
    {kProfile, &zerin_profile::groups_by_semantic_metadata_value_scenario},
    {kProfile, &zerin_profile::groups_parallel_samples_by_kernel_scenario},
    {kProfile, &zerin_profile::phase_cycles_include_sequential_repeated_operations_scenario},
    {kProfile,
     &zerin_profile::randomized_exchange_role_accounting_tracks_simultaneous_intervals_scenario},
    {kProfile, &zerin_profile::randomized_queries_crop_one_common_initial_entry_span_scenario},
    {kProfile, &zerin_profile::useful_work_is_weighted_and_cut_samples_are_unavailable_scenario},
}};

class ScenarioTest : public testing::Test {
 public:
  explicit ScenarioTest(void (*run)()) : run_(run) {}
  // GoogleTest calls TestBody once per created instance; the scenario runs entirely inside it.
  void TestBody() override { run_(); }

 private:
  void (*run_)();
};

}  // namespace

// kTable has static storage, so the returned span stays valid for the whole program.
std::span<const ScenarioEntry> scenario_table() { return kTable; }

void register_scenarios(std::span<const ScenarioEntry> table) {
  for (const ScenarioEntry& entry : table) {
    const Scenario& scenario = *entry.scenario;
    // The two null arguments leave out the type and value parameters. The factory captures only
    // the function pointer, and GoogleTest calls it to get a new ScenarioTest each time the test
    // runs and takes ownership of it.
    testing::RegisterTest(
        entry.suite, scenario.name, nullptr, nullptr, scenario.file, scenario.line,
        [run = scenario.run]() -> testing::Test* { return new ScenarioTest(run); });
  }
}

}  // namespace zerin_selfcheck
