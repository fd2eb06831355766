/*
 * Tests the exact fractions: products either stay exact in lowest terms or are refused when a term
 * overflows 64 bits, division rounds exact halves up, and text and doubles come from the exact
 * decimal. Each case carries its own expected answer.
 */
#include "core/fraction.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zerin_profile {
namespace {

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// Example: 15/10 × 8/10 reduces to 3/2 × 4/5, cancels the 4 against the 2, and gives 6/5. The last
// case is 2^32 × (2^32 − 1) = 2^64 − 2^32, which still fits.
TEST(Fraction, ProductsStayExactOrAreRefused) {
  struct Case {
    const char* why;
    Fraction left;
    Fraction right;
    std::optional<Fraction> product;
  };
  const std::vector<Case> cases = {
      {"1.5 x 0.8 is 1.2 in lowest terms", {15, 10}, {8, 10}, Fraction{6, 5}},
      {"terms cancel across before they multiply", {kMost, 3}, {3, kMost}, Fraction{1, 1}},
      {"a numerator beyond 64 bits", {kMost, 1}, {2, 1}, std::nullopt},
      {"a denominator beyond 64 bits", {1, 1ULL << 32}, {1, 1ULL << 32}, std::nullopt},
      {"just within 64 bits",
       {1ULL << 32, 1},
       {(1ULL << 32) - 1, 1},
       Fraction{kMost - (1ULL << 32) + 1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(multiply(c.left, c.right), c.product) << c.why;
  }
}

TEST(Fraction, DividesRoundingExactHalvesUp) {
  struct Case {
    const char* why;
    std::uint64_t value;
    Fraction by;
    Uint128 quotient;
  };
  // 3 / (6/5) is 15/6: quotient 2, remainder 3, and 2 × 3 ≥ 6 rounds it up to 3.
  const std::vector<Case> cases = {
      {"1.5 rounds up", 3, {2, 1}, 2},
      {"2.5 rounds up, not to even", 5, {2, 1}, 3},
      {"3 / 1.2 is 2.5 exactly", 3, {6, 5}, 3},
      {"2.33 rounds down", 7, {3, 1}, 2},
      {"2.67 rounds up", 8, {3, 1}, 3},
      {"nothing stays nothing", 0, {7, 3}, 0},
      {"the quotient needs all 128 bits", kMost, {1, kMost}, Uint128{kMost} * kMost},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(divide_rounded(c.value, c.by) == c.quotient) << c.why;
  }
}

TEST(Fraction, WritesTheExactDecimal) {
  struct Case {
    Fraction fraction;
    std::string text;
    double value;
  };
  const std::vector<Case> cases = {
      {{6, 5}, "1.2", 1.2},
      {{1, 1'000'000}, "0.000001", 1e-6},
      {{2'000'000, 2}, "1000000", 1e6},
      {{999'999'999'999, 1'000'000'000'000}, "0.999999999999", 0.999999999999},
      {{1, 3}, "1/3", 1.0 / 3.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimal_text(c.fraction), c.text);
    EXPECT_EQ(to_double(c.fraction), c.value) << c.text;
  }
  // A denominator of 0 has no decimal, so it falls back to the slash form.
  EXPECT_EQ(decimal_text({1, 0}), "1/0");
}

}  // namespace
}  // namespace zerin_profile
