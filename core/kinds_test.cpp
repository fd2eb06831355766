/*
 * Checks that step_kind_name and step_kind_named agree. Each known kind maps to its name and back,
 * while values past the named kinds print as "unknown", and that name parses to nothing.
 */
#include "core/kinds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zerin_profile {
namespace {

using zerin_package::profile::StepKind;

TEST(StepKindName, NamesEveryKindAndAnUnknownValueAndReadsTheNamesBack) {
  struct Case {
    std::uint16_t kind;
    std::string_view name;
  };
  for (const Case& c : {Case{0, "exchange"}, Case{1, "compute"}, Case{2, "synchronization"},
                        Case{3, "idle"}, Case{4, "unknown"}, Case{65535, "unknown"}}) {
    const auto kind = static_cast<StepKind>(c.kind);
    EXPECT_EQ(step_kind_name(kind), c.name) << "kind " << c.kind;
    // Only kinds below kStepKindNames.size() read back; for kinds 4 and 65535 the name "unknown"
    // must give nullopt.
    EXPECT_EQ(step_kind_named(c.name),
              c.kind < kStepKindNames.size() ? std::optional(kind) : std::nullopt)
        << c.name;
  }
}

}  // namespace
}  // namespace zerin_profile
