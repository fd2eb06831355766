#include "profile/statistics.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "profile/rank_select.h"

namespace zerin_profile {
namespace {

// What a merge of the two ascending samples tells about their ranks.
struct RankFacts {
  std::uint64_t twice_u = 0;  // 2U of the first sample, exact
  double tie_term = 0.0;      // sum over groups of equal values of t^3 - t
  bool ties = false;
};

RankFacts rank_facts(std::span<const std::uint32_t> first, std::span<const std::uint32_t> second) {
  RankFacts facts;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < first.size() || j < second.size()) {
    const std::uint32_t value = j == second.size()  ? first[i]
                                : i == first.size() ? second[j]
                                                    : std::min(first[i], second[j]);
    // Values of the second sample below this one: every value before j.
    const std::uint64_t below = j;
    std::uint64_t in_first = 0;
    while (i < first.size() && first[i] == value) {
      ++i;
      ++in_first;
    }
    std::uint64_t in_second = 0;
    while (j < second.size() && second[j] == value) {
      ++j;
      ++in_second;
    }
    facts.twice_u += in_first * (2 * below + in_second);
    const std::uint64_t group = in_first + in_second;
    if (group > 1) {
      facts.ties = true;
      const auto t = static_cast<double>(group);
      facts.tie_term += t * t * t - t;
    }
  }
  return facts;
}

// A small generator whose every step is fixed here (splitmix64), so a seed
// gives the same draws on every platform and with any standard library.
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
  }

  // Returns a uniform draw from (0, 1), never either end.
  double uniform() { return (static_cast<double>(next() >> 11U) + 0.5) * 0x1.0p-53; }

  // Returns a standard normal draw (Box-Muller).
  double normal() {
    const double radius = std::sqrt(-2.0 * std::log(uniform()));
    return radius * std::cos(2.0 * std::numbers::pi * uniform());
  }

  // Returns a Gamma(shape, 1) draw for shape >= 1 (Marsaglia and Tsang).
  double gamma(double shape) {
    const double d = shape - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    while (true) {
      const double x = normal();
      const double root = 1.0 + c * x;
      if (root <= 0.0) {
        continue;
      }
      const double v = root * root * root;
      if (std::log(uniform()) < 0.5 * x * x + d - d * v + d * std::log(v)) {
        return d * v;
      }
    }
  }

  // Returns a Beta(a, b) draw for a, b >= 1.
  double beta(double a, double b) {
    const double x = gamma(a);
    const double y = gamma(b);
    return x / (x + y);
  }

 private:
  std::uint64_t state_;
};

// Returns the lower median of a resample (with replacement) of the sorted
// values: the value at the median's rank among n uniform draws of an index.
std::uint32_t resampled_median(std::span<const std::uint32_t> sorted, Draws& draws) {
  const std::size_t n = sorted.size();
  const std::size_t rank = percentile_rank(n, 50) + 1;  // 1-based
  const double quantile = draws.beta(static_cast<double>(rank), static_cast<double>(n - rank + 1));
  const auto index = static_cast<std::size_t>(quantile * static_cast<double>(n));
  return sorted[std::min(index, n - 1)];
}

}  // namespace

double exact_u_cdf(std::size_t m, std::size_t n, std::int64_t u) {
  if (u < 0) {
    return 0.0;
  }
  if (static_cast<std::uint64_t>(u) >= std::uint64_t{m} * n) {
    return 1.0;
  }
  // f(i, j) is the distribution of U for samples of i and j values. The
  // largest of the i + j values belongs to the first sample with probability
  // i / (i + j), and then beats all j values of the second:
  //   f(i, j)[u] = i / (i + j) * f(i - 1, j)[u - j] + j / (i + j) * f(i, j - 1)[u].
  // Every term is a probability, so nothing cancels. Rows of i are kept two
  // at a time.
  std::vector<std::vector<double>> previous(n + 1, std::vector<double>{1.0});  // i = 0
  std::vector<std::vector<double>> current(n + 1);
  for (std::size_t i = 1; i <= m; ++i) {
    current[0] = {1.0};
    for (std::size_t j = 1; j <= n; ++j) {
      std::vector<double>& next = current[j];
      next.assign(i * j + 1, 0.0);
      const double from_first = static_cast<double>(i) / static_cast<double>(i + j);
      const double from_second = static_cast<double>(j) / static_cast<double>(i + j);
      const std::vector<double>& fewer_first = previous[j];  // f(i - 1, j)
      for (std::size_t k = 0; k < fewer_first.size(); ++k) {
        next[k + j] += from_first * fewer_first[k];
      }
      const std::vector<double>& fewer_second = current[j - 1];  // f(i, j - 1)
      for (std::size_t k = 0; k < fewer_second.size(); ++k) {
        next[k] += from_second * fewer_second[k];
      }
    }
    std::swap(previous, current);
  }
  const std::vector<double>& distribution = previous[n];
  double total = 0.0;
  for (std::size_t k = 0; k <= static_cast<std::size_t>(u); ++k) {
    total += distribution[k];
  }
  return std::min(total, 1.0);
}

std::optional<MannWhitney> mann_whitney_u(std::span<const std::uint32_t> first,
                                          std::span<const std::uint32_t> second) {
  if (first.empty() || second.empty()) {
    return std::nullopt;
  }
  const RankFacts facts = rank_facts(first, second);
  const std::size_t m = first.size();
  const std::size_t n = second.size();
  const std::uint64_t pairs = std::uint64_t{m} * n;
  MannWhitney test;
  test.u = static_cast<double>(facts.twice_u) / 2.0;
  if (!facts.ties && m <= kExactLimit && n <= kExactLimit) {
    // Without ties U is whole, and its distribution is symmetric about m n / 2.
    const std::uint64_t u = facts.twice_u / 2;
    const std::uint64_t tail = std::min(u, pairs - u);
    test.method = TestMethod::Exact;
    test.p_value = std::min(1.0, 2.0 * exact_u_cdf(m, n, static_cast<std::int64_t>(tail)));
    return test;
  }
  test.method = TestMethod::Normal;
  const auto total = static_cast<double>(m + n);
  const double variance = static_cast<double>(pairs) / 12.0 *
                          ((total + 1.0) - facts.tie_term / (total * (total - 1.0)));
  if (variance <= 0.0) {
    test.p_value = 1.0;  // every value is equal
    return test;
  }
  const double mean = static_cast<double>(pairs) / 2.0;
  const double z = (std::abs(test.u - mean) - 0.5) / std::sqrt(variance);
  test.p_value = z <= 0.0 ? 1.0 : std::min(1.0, std::erfc(z / std::numbers::sqrt2));
  return test;
}

std::uint32_t lower_median(std::span<const std::uint32_t> sorted) { return percentile(sorted, 50); }

std::optional<ChangeInterval> median_change_interval(std::span<const std::uint32_t> first,
                                                     std::span<const std::uint32_t> second,
                                                     std::uint64_t seed) {
  if (first.empty() || second.empty()) {
    return std::nullopt;
  }
  Draws draws(seed);
  std::vector<std::int64_t> changes(kBootstrapResamples);
  for (std::int64_t& change : changes) {
    const std::int64_t before = resampled_median(first, draws);
    change = std::int64_t{resampled_median(second, draws)} - before;
  }
  std::sort(changes.begin(), changes.end());
  constexpr std::size_t kLow = kBootstrapResamples * 25 / 1000;
  constexpr std::size_t kHigh = (kBootstrapResamples * 975 + 999) / 1000 - 1;
  return ChangeInterval{changes[kLow], changes[kHigh]};
}

}  // namespace zerin_profile
