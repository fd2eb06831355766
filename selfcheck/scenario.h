// A self-check scenario: a named function that builds small profiles, runs one
// analysis and checks the results with GoogleTest assertions. A failed check
// ends the scenario at once and the runner reports its message.
//
// Define one with ZERIN_SCENARIO(name) { ... } inside the namespace of the code
// it exercises; declare it for the table with ZERIN_SCENARIO_DECLARE(name).
#pragma once

namespace zerin_selfcheck {

struct Scenario {
  const char* name = nullptr;  // the function's unqualified name
  void (*run)() = nullptr;
  const char* file = nullptr;  // where the scenario is defined
  int line = 0;
};

}  // namespace zerin_selfcheck

// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define ZERIN_SCENARIO_DECLARE(name) extern const ::zerin_selfcheck::Scenario name##_scenario

#define ZERIN_SCENARIO(name)                                                             \
  void name();                                                                           \
  ZERIN_SCENARIO_DECLARE(name);                                                          \
  const ::zerin_selfcheck::Scenario name##_scenario{#name, &(name), __FILE__, __LINE__}; \
  void name()
// NOLINTEND(cppcoreguidelines-macro-usage)
