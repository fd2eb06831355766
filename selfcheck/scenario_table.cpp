#include "selfcheck/scenario_table.h"

#include <array>

#include <gtest/gtest.h>

namespace zerin_profile {
ZERIN_SCENARIO_DECLARE(calibration_excludes_merged_calls_without_uniform_geometry);
ZERIN_SCENARIO_DECLARE(calibration_normalizes_merged_invocations_and_excludes_graph_metadata);
}  // namespace zerin_profile

namespace zerin_selfcheck {
namespace {

constexpr const char* kProfile = "zerin_profile";
constexpr const char* kPhases = "zerin_profile.phases";

// Phase-analysis scenarios first, then the others in ascending name order.
const std::array<ScenarioEntry, 2> kTable{{
    {kProfile, &zerin_profile::calibration_excludes_merged_calls_without_uniform_geometry_scenario},
    {kProfile, &zerin_profile::
                   calibration_normalizes_merged_invocations_and_excludes_graph_metadata_scenario},
}};

class ScenarioTest : public testing::Test {
 public:
  explicit ScenarioTest(void (*run)()) : run_(run) {}
  void TestBody() override { run_(); }

 private:
  void (*run_)();
};

}  // namespace

std::span<const ScenarioEntry> scenario_table() { return kTable; }

void register_scenarios(std::span<const ScenarioEntry> table) {
  for (const ScenarioEntry& entry : table) {
    const Scenario& scenario = *entry.scenario;
    testing::RegisterTest(
        entry.suite, scenario.name, nullptr, nullptr, scenario.file, scenario.line,
        [run = scenario.run]() -> testing::Test* { return new ScenarioTest(run); });
  }
}

}  // namespace zerin_selfcheck
