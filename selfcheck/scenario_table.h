// The fixed table of self-check scenarios, in the order the runner lists them:
// the phase-analysis scenarios first, then the others by name.
#pragma once

#include <span>
#include <string_view>

#include "selfcheck/scenario.h"

namespace zerin_selfcheck {

struct ScenarioEntry {
  // The namespace the scenario sits in, written with "." for "::" so that the
  // runner's filter (where ':' and '-' are operators) can select it by name.
  const char* suite = nullptr;
  const Scenario* scenario = nullptr;
};

// Returns the table.
std::span<const ScenarioEntry> scenario_table();

// Registers every scenario of the table with GoogleTest, in table order.
void register_scenarios(std::span<const ScenarioEntry> table);

}  // namespace zerin_selfcheck
