// The statistics behind a noise-aware comparison of two runs: the two-sided
// Mann-Whitney U test and a bootstrap interval of the change of the median.
//
// Both take the two samples as ascending lists of whole numbers (cycle
// counts), so that ranks, ties and order statistics come from a merge of the
// lists rather than from sorting again.
//
// The U test reads the exact null distribution when neither sample has more
// than kExactLimit values and no value occurs twice in the two samples
// together; otherwise it uses the normal approximation with the correction of
// the variance for ties and a continuity correction of 1/2.
//
// The bootstrap resamples each side with replacement and takes the change of
// the lower medians. The median of a resample of n sorted values is the value
// at index floor(n * B), B drawn from Beta(k, n - k + 1) for the median's rank
// k: one draw per side and resample, whatever n is. Draws come from a fixed
// generator seeded by the caller, so an interval is the same on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zerin_profile {

// Samples of at most this many values each, without ties, get the exact test.
inline constexpr std::size_t kExactLimit = 50;

// How a p-value was found.
enum class TestMethod : std::uint8_t {
  Exact = 0,   // the exact null distribution of U
  Normal = 1,  // the normal approximation, ties and continuity corrected
};

// The outcome of a two-sided Mann-Whitney U test of two samples.
struct MannWhitney {
  // U of the first sample: the pairs (x of the first, y of the second) with
  // x > y, each pair with x == y counting one half.
  double u = 0.0;
  double p_value = 1.0;  // two-sided, at most 1
  TestMethod method = TestMethod::Exact;

  bool operator==(const MannWhitney&) const = default;
};

// Returns the test of two ascending samples; absent when either is empty.
// When every value is equal the samples cannot differ, and the p-value is 1.
std::optional<MannWhitney> mann_whitney_u(std::span<const std::uint32_t> first,
                                          std::span<const std::uint32_t> second);

// Returns P(U <= u) under the null hypothesis for samples of m and n values
// without ties; 0 below 0 and 1 from m * n on. m and n at most kExactLimit.
double exact_u_cdf(std::size_t m, std::size_t n, std::int64_t u);

// Returns the element at index (size - 1) / 2 of an ascending list (the lower
// median, percentile 50 of rank_select.h); 0 for an empty list.
std::uint32_t lower_median(std::span<const std::uint32_t> sorted);

// A range of changes, in cycles, both ends included.
struct ChangeInterval {
  std::int64_t low = 0;
  std::int64_t high = 0;

  bool operator==(const ChangeInterval&) const = default;
};

// Resamples of each side the bootstrap draws.
inline constexpr std::size_t kBootstrapResamples = 2000;

// Returns the 95% percentile bootstrap interval of lower_median(second) -
// lower_median(first) over kBootstrapResamples resamples drawn from `seed`:
// of the ascending changes, the one at index floor(0.025 * resamples) and the
// one at index ceil(0.975 * resamples) - 1. Absent when either side is empty.
std::optional<ChangeInterval> median_change_interval(std::span<const std::uint32_t> first,
                                                     std::span<const std::uint32_t> second,
                                                     std::uint64_t seed);

}  // namespace zerin_profile
