/*
 * Checks parse_decimal over a table of texts against one range: each accepted text must yield the
 * listed fraction in lowest terms, and each refused one must yield the exact message that names
 * the range and repeats the text.
 */
#include "commands/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zerin_commands {
namespace {

TEST(ParseDecimal, ReadsTheTextAsAnExactFraction) {
  struct Case {
    std::string text;
    std::optional<zerin_profile::Fraction> value;  // in lowest terms; absent: refused
  };
  // From 1/100 to 100 with at most four decimals; 100 times 10^4 is far below 2^64, as
  // DecimalRange requires.
  const DecimalRange range{{1, 100}, {100, 1}, 4};
  const std::vector<Case> cases = {
      {"2", zerin_profile::Fraction{2, 1}},
      {"1.5", zerin_profile::Fraction{3, 2}},
      {"0.01", zerin_profile::Fraction{1, 100}},     // the least
      {"100", zerin_profile::Fraction{100, 1}},      // the greatest
      {"007.2500", zerin_profile::Fraction{29, 4}},  // leading zeros, and zeros after the decimals
      {"1.00000000000000000000", zerin_profile::Fraction{1, 1}},
      {"0.0099", std::nullopt},
      {"100.0001", std::nullopt},
      {"1.00001", std::nullopt},               // a fifth decimal
      {"99999999999999999999", std::nullopt},  // beyond 64 bits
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
    if (c.value) {
      // The streamed message is built only when the assertion fails, that is, only when parsing
      // was refused, so error() is read only on a refusal; ASSERT ends the test before value()
      // could be read without a value.
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
      EXPECT_EQ(parsed.value(), *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(
          parsed.error().message,
          "expected a number from 0.01 to 100 with at most 4 decimals, found \"" + c.text + "\"");
    }
  }
}

}  // namespace
}  // namespace zerin_commands
