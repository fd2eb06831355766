/*
 * Checks the U test and the bootstrap interval of statistics.h against hand counts of orderings,
 * printed critical values and worked normal approximations. The table-driven tests run
 * mann_whitney_u on ascending samples and check which method it chose, the U it found and the
 * p-value. Other tests check the bounds of exact_u_cdf, that median_change_interval gives one
 * interval per seed and covers a known shift, and that lower_median takes the lower of the two
 * middle values.
 */
#include "profile/statistics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace zerin_profile {
namespace {

using testing::DoubleNear;
using testing::Field;
using testing::Optional;

using Values = std::vector<std::uint32_t>;

// No case has ties and no side has more than 50 values, so each must take the exact path, where p
// is twice the smaller tail capped at 1: for {1, 2, 3} against {4, 5, 6}, U = 0, P(U <= 0) = 1/20
// and p = 0.1.
TEST(MannWhitneyU, ExactPValuesOfSmallSamplesMatchHandCounts) {
  struct Case {
    const char* why;
    Values first;
    Values second;
    double u;
    double p_value;
  };
  const std::vector<Case> cases = {
      {"3 and 3 wholly apart: 1 of C(6,3) = 20 orderings each way", {1, 2, 3}, {4, 5, 6}, 0, 0.1},
      {"4 and 4 apart: 2 of 70", {1, 2, 3, 4}, {5, 6, 7, 8}, 0, 2.0 / 70},
      {"5 and 5 apart: 2 of 252, below 0.01", {1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, 0, 2.0 / 252},
      {"the larger sample first gives U = m n and the same p", {6, 7, 8}, {1, 2, 3}, 9, 0.1},
      {"3 and 4 with one inversion: U = 0 or 1 in 2 of 35, twice",
       {1, 2, 4},
       {3, 5, 6, 7},
       1,
       4.0 / 35},
      {"U at the centre m n / 2: the p-value is capped at 1", {1, 4}, {2, 3}, 2, 1.0},
  };
  // In the centre case only 4 > 2 and 4 > 3 count, so U = 2 = m n / 2; the doubled tail then
  // passes 1 and the cap gives exactly 1.
  for (const Case& c : cases) {
    const std::optional<MannWhitney> test = mann_whitney_u(c.first, c.second);
    ASSERT_TRUE(test.has_value()) << c.why;
    EXPECT_EQ(test->method, TestMethod::Exact) << c.why;
    // Exact equality of doubles holds because U is half the whole count 2U, which a double
    // represents exactly.
    EXPECT_EQ(test->u, c.u) << c.why;
    EXPECT_THAT(test->p_value, DoubleNear(c.p_value, 1e-12)) << c.why;
  }
}

// A critical value c must satisfy 2 P(U <= c) <= alpha < 2 P(U <= c + 1), so both sides of the
// boundary are checked.
TEST(MannWhitneyU, ExactDistributionAgreesWithTheTextbookCriticalValues) {
  // Critical values of U for two-sided tests with equal sample sizes, as the
  // printed tables give them: U at the critical value is significant at
  // alpha, one more is not.
  struct Case {
    std::size_t n;
    double alpha;
    std::int64_t critical;
  };
  for (const Case& c : {Case{5, 0.05, 2}, Case{6, 0.05, 5}, Case{7, 0.05, 8}, Case{8, 0.05, 13},
                        Case{9, 0.05, 17}, Case{10, 0.05, 23}, Case{20, 0.05, 127},
                        Case{8, 0.01, 7}, Case{10, 0.01, 16}, Case{20, 0.01, 105}}) {
    const double at = 2 * exact_u_cdf(c.n, c.n, c.critical);
    const double above = 2 * exact_u_cdf(c.n, c.n, c.critical + 1);
    EXPECT_LE(at, c.alpha) << "n = " << c.n << ", alpha = " << c.alpha;
    EXPECT_GT(above, c.alpha) << "n = " << c.n << ", alpha = " << c.alpha;
  }
  // Below 0 and from m n = 12 on, exact_u_cdf returns 0 and 1 before building any table.
  EXPECT_EQ(exact_u_cdf(3, 4, -1), 0.0);
  EXPECT_EQ(exact_u_cdf(3, 4, 12), 1.0);
  // 50 and 50 is the largest pair of sizes the exact path takes; the expected value is half of a
  // two-sided p.
  EXPECT_THAT(exact_u_cdf(50, 50, 900), DoubleNear(0.015523945230712185 / 2, 1e-12))
      << "the largest exact case, from an independent count of the orderings";
}

// Ties, or a side with more than kExactLimit values, force the normal path. The tolerance is
// relative so that the p-value near 1e-21 is held as tightly as the larger ones.
TEST(MannWhitneyU, NormalApproximationCorrectsForTiesAndContinuity) {
  struct Case {
    const char* why;
    Values first;
    Values second;
    double u;
    double p_value;
  };
  // The two lists share no value and lie wholly apart, so U = 0 with 60 values a side, past
  // kExactLimit.
  std::vector<std::uint32_t> low(60);
  std::vector<std::uint32_t> high(60);
  for (std::uint32_t i = 0; i < 60; ++i) {
    low[i] = i;
    high[i] = 60 + i;
  }
  const std::vector<Case> cases = {
      // Ranks 1, 3, 3, 7 (ties at 2 and 4 share ranks 2-4 and 6-8): R = 14,
      // U = 14 - 10 = 4. Variance 20/12 (10 - (24 + 24) / 72) = 140/9;
      // z = (|4 - 10| - 0.5) / sqrt(140/9) = 1.39450; p = erfc(z / sqrt 2).
      {"ties force the approximation even for small samples",
       {1, 2, 2, 4},
       {2, 3, 4, 4, 5},
       4,
       0.16316530543754276},
      // 60 and 60 apart, no ties: variance 3600/12 * 121 = 36300,
      // z = 1799.5 / 190.526 = 9.44493.
      {"more than 50 values on a side", low, high, 0, 3.556570974984777e-21},
      {"every value equal: no difference at all", {7, 7, 7}, {7, 7}, 3, 1.0},
  };
  // In the all-equal case one group of t = 5 gives a tie term of 120, and the variance 6/12 (6 -
  // 120/20) is 0, so p is 1 without computing z.
  for (const Case& c : cases) {
    const std::optional<MannWhitney> test = mann_whitney_u(c.first, c.second);
    ASSERT_TRUE(test.has_value()) << c.why;
    EXPECT_EQ(test->method, TestMethod::Normal) << c.why;
    EXPECT_EQ(test->u, c.u) << c.why;
    EXPECT_THAT(test->p_value, DoubleNear(c.p_value, c.p_value * 1e-9)) << c.why;
  }
}

TEST(MannWhitneyU, NeedsValuesOnBothSides) {
  EXPECT_EQ(mann_whitney_u({}, Values{1}), std::nullopt);
  EXPECT_EQ(mann_whitney_u(Values{1}, {}), std::nullopt);
}

// Both lists have the same 200 consecutive values, the second moved up by 50.
TEST(MedianChangeInterval, IsReproducibleAndCoversTheShift) {
  Values base(200);
  Values shifted(200);
  for (std::uint32_t i = 0; i < 200; ++i) {
    base[i] = 1000 + i;
    shifted[i] = 1050 + i;
  }
  const std::optional<ChangeInterval> interval = median_change_interval(base, shifted, 7);
  ASSERT_TRUE(interval.has_value());
  EXPECT_EQ(interval, median_change_interval(base, shifted, 7)) << "a seed gives one interval";
  EXPECT_LE(interval->low, 50);
  EXPECT_GE(interval->high, 50);
  EXPECT_GT(interval->low, 0) << "a shift of a quarter of the spread is well resolved";

  EXPECT_THAT(median_change_interval(base, base, 7),
              Optional(testing::AllOf(Field(&ChangeInterval::low, testing::Le(0)),
                                      Field(&ChangeInterval::high, testing::Ge(0)))))
      << "no change: the interval holds 0";
  // With one value a side, every resampled index is clamped to 0 by min(index, n - 1), so each of
  // the changes is 4 - 10.
  EXPECT_EQ(median_change_interval(Values{10}, Values{4}, 1), (ChangeInterval{-6, -6}))
      << "one value a side leaves nothing to resample";
  EXPECT_EQ(median_change_interval({}, Values{4}, 1), std::nullopt);
}

// The index is (size - 1) / 2, which is 1 for both four and three values.
TEST(LowerMedian, TakesTheLowerOfTheMiddleTwo) {
  EXPECT_EQ(lower_median(Values{1, 2, 3, 4}), 2U);
  EXPECT_EQ(lower_median(Values{1, 2, 3}), 2U);
  EXPECT_EQ(lower_median({}), 0U);
}

}  // namespace
}  // namespace zerin_profile
