// zerin-selfcheck: runs the scenario table. The command line, the report and
// the exit status are GoogleTest's: --gtest_list_tests shows the table, and
// --gtest_filter selects scenarios by name.
#include <gtest/gtest.h>

#include "selfcheck/scenario_table.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  zerin_selfcheck::register_scenarios(zerin_selfcheck::scenario_table());
  return RUN_ALL_TESTS();
}
