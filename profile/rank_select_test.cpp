#include "profile/rank_select.h"

#include <gtest/gtest.h>
#include <array>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace zerin_profile {
namespace {

TEST(Percentile, TakesTheLowerNearestRank) {
  std::vector<std::uint32_t> one_to_twenty;
  for (std::uint32_t i = 1; i <= 20; ++i) {
    one_to_twenty.push_back(i);
  }
  const std::vector<std::uint32_t> pair = {10, 20};
  const std::vector<std::uint32_t> single = {7};
  EXPECT_EQ(percentile({}, 50), 0U);
  EXPECT_EQ(percentile(single, 0), 7U);
  EXPECT_EQ(percentile(single, 100), 7U);
  EXPECT_EQ(percentile(one_to_twenty, 50), 10U);
  EXPECT_EQ(percentile(one_to_twenty, 95), 19U);
  EXPECT_EQ(percentile(pair, 95), 10U);
  EXPECT_EQ(percentile(pair, 100), 20U);
}

// The wanted ranks of `count` values: the ends, the median and p95 (which
// repeat one another for few values), and a few more.
std::vector<std::size_t> wanted_ranks(std::size_t count, std::mt19937_64& random) {
  std::vector<std::size_t> ranks{0, percentile_rank(count, 50), percentile_rank(count, 95),
                                 count - 1};
  for (int extra = 0; extra < 3; ++extra) {
    ranks.push_back(std::uniform_int_distribution<std::size_t>(0, count - 1)(random));
  }
  std::sort(ranks.begin(), ranks.end());
  return ranks;
}

template <typename T>
std::vector<T> random_values(std::mt19937_64& random, std::size_t count, T maximum) {
  std::vector<T> values(count);
  std::uniform_int_distribution<T> value(0, maximum);
  for (T& v : values) {
    v = value(random);
  }
  return values;
}

// Value ranges: few distinct values (many ties), a bucket per value, and
// values that need a second pass.
constexpr std::array<std::uint32_t, 5> kMaxima{0, 3, 200, 70'000, 0xffffffffU};
constexpr std::array<std::size_t, 6> kCounts{1, 2, 3, 10, 257, 5000};

TEST(SelectRanks, InPlaceAgreesWithSorting) {
  std::mt19937_64 random(24);
  for (const std::size_t count : kCounts) {
    for (const std::uint32_t maximum : kMaxima) {
      std::vector<std::uint64_t> values = random_values<std::uint64_t>(random, count, maximum);
      std::vector<std::uint64_t> sorted = values;
      std::sort(sorted.begin(), sorted.end());
      const std::vector<std::size_t> ranks = wanted_ranks(count, random);
      select_ranks(std::span<std::uint64_t>(values), ranks);
      for (const std::size_t rank : ranks) {
        EXPECT_EQ(values[rank], sorted[rank])
            << count << " values to " << maximum << ", rank " << rank;
      }
      EXPECT_TRUE(std::is_permutation(values.begin(), values.end(), sorted.begin()));
      const std::size_t median = percentile_rank(count, 50);
      EXPECT_EQ(select_rank(std::span<std::uint64_t>(values), median), sorted[median]);
    }
  }
}

// The values in parts that stay where they are, as chunks leave them: some
// parts empty, the parts counted and gathered one by one.
TEST(SelectRanks, OfPartsAgreesWithSorting) {
  std::mt19937_64 random(7);
  for (const std::size_t count : kCounts) {
    for (const std::uint32_t maximum : kMaxima) {
      const std::vector<std::uint32_t> values =
          random_values<std::uint32_t>(random, count, maximum);
      std::vector<std::uint32_t> sorted = values;
      std::sort(sorted.begin(), sorted.end());
      std::vector<std::span<const std::uint32_t>> parts;
      for (std::size_t first = 0; first < count;) {
        const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 40)(random);
        parts.emplace_back(std::span(values).subspan(first, std::min(size, count - first)));
        first += parts.back().size();
      }
      const std::vector<std::size_t> ranks = wanted_ranks(count, random);
      const std::vector<std::uint32_t> selected =
          select_ranks_of_parts(parts, sorted.back(), ranks);
      ASSERT_EQ(selected.size(), ranks.size());
      for (std::size_t i = 0; i < ranks.size(); ++i) {
        EXPECT_EQ(selected[i], sorted[ranks[i]])
            << count << " values to " << maximum << ", rank " << ranks[i];
      }
    }
  }
}

}  // namespace
}  // namespace zerin_profile
