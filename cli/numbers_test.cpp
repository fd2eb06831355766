#include "cli/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zerin_cli {
namespace {

TEST(ParseDecimal, CountsExactlyInTheRangesUnits) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> units;  // absent: refused
  };
  // Hundredths to ten thousand: 0.01 to 100 in units of 10^-4.
  const DecimalRange range{4, 100, 1'000'000};
  const std::vector<Case> cases = {
      {"2", 20'000},
      {"1.5", 15'000},
      {"0.01", 100},         // the least
      {"100", 1'000'000},    // the greatest
      {"007.2500", 72'500},  // leading zeros, and zeros after the decimals
      {"1.00000000000000000000", 10'000},
      {"0.0099", std::nullopt},
      {"100.0001", std::nullopt},
      {"1.00001", std::nullopt},               // a fifth decimal
      {"99999999999999999999", std::nullopt},  // beyond 64 bits once scaled
      {"2.", std::nullopt},
      {".5", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e2", std::nullopt},
      {" 1", std::nullopt},
      {"1.5.2", std::nullopt},
      {"inf", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_decimal(c.text, range);
    if (c.units) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
      EXPECT_EQ(parsed.value(), *c.units) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(
          parsed.error().message,
          "expected a number from 0.01 to 100 with at most 4 decimals, found \"" + c.text + "\"");
    }
  }
}

}  // namespace
}  // namespace zerin_cli
