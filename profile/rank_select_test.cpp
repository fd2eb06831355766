/*
 * Checks the rank-selection code against plain sorting: percentile rounding, in-place selection of
 * several ranks, value buckets against a loop that halves the value, KeyCounts widening and
 * merging, and the multi-pass RankSearch. The helper search_ranks follows the order a query needs.
 * It counts buckets and locates each rank, then for each unfound search either gathers or counts
 * keys in its range, and settles or narrows it, until every range is one value.
 */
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

// Ranks round down. With 20 values, p50 is rank 19 * 50 / 100 = 9 (value 10) and p95 is rank 18
// (value 19); with two values p95 is rank 0, and only p100 reaches the second.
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
  // For one value all four are rank 0, so the repeats select_ranks allows are exercised.
  std::vector<std::size_t> ranks{0, percentile_rank(count, 50), percentile_rank(count, 95),
                                 count - 1};
  for (int extra = 0; extra < 3; ++extra) {
    ranks.push_back(std::uniform_int_distribution<std::size_t>(0, count - 1)(random));
  }
  // Sorted because select_ranks takes its ranks ascending; duplicates stay.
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
// With 1 to 3 values the wanted ranks mostly fall on the first or last value, the cases that swap
// in the minimum or maximum instead of calling nth_element.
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
      // Selection may only reorder, so the values must stay a permutation of the input.
      EXPECT_TRUE(std::is_permutation(values.begin(), values.end(), sorted.begin()));
      const std::size_t median = percentile_rank(count, 50);
      EXPECT_EQ(select_rank(std::span<std::uint64_t>(values), median), sorted[median]);
    }
  }
}

// A plain bucket: the value below 256, else 128 per doubling, by the
// value's top 8 bits, counted from the lowest.
std::uint32_t plain_bucket(std::uint32_t value) {
  // Each halving until the value fits in 8 bits adds a doubling of 128 buckets. For example, 512
  // halves twice to 128, giving 2 * 128 + 128 = 384, the same as value_bucket's shift 2 plus 512
  // >> 2.
  std::uint32_t bucket = value;
  std::uint32_t top = value;
  for (std::uint32_t doubling = 1; top > 255; ++doubling) {
    top /= 2;
    bucket = 128 * doubling + top;
  }
  return bucket;
}

TEST(ValueBucket, AgreesWithThePlainBucketAtEveryEdge) {
  // Values around each power of two from 2^9 to 2^31, where value_bucket's shift grows by one.
  std::vector<std::uint32_t> values{0, 1, 127, 128, 255, 256, 257, 511, 512, 0xffffffffU};
  for (std::uint32_t bit = 9; bit < 32; ++bit) {
    const std::uint32_t power = std::uint32_t{1} << bit;
    values.insert(values.end(),
                  {power - 1, power, power + 1, power + (power >> 8U) - 1, power + (power >> 8U)});
  }
  for (const std::uint32_t value : values) {
    EXPECT_EQ(value_bucket(value), plain_bucket(value)) << value;
  }
  // The largest value has shift 24 and top 255, so its bucket is 24 * 128 + 255 = 3327, the last
  // of kValueBuckets.
  EXPECT_EQ(value_bucket(0xffffffffU), kValueBuckets - 1);
}

TEST(KeyCounts, WidensBothWaysAndAddsAnother) {
  KeyCounts counts;
  std::vector<std::uint64_t> plain(5000, 0);
  // Tracing widen: 700 gives keys 640 to 703, one block of 64. Then 3 rounds the start down to 0,
  // and 4999 grows the end to at least twice the size, rounded up to 5056. After that, 64 and 63
  // fit without widening.
  for (const std::uint32_t key : {700U, 700U, 3U, 4999U, 64U, 63U}) {
    counts.add(key);
    ++plain[key];
  }
  KeyCounts other;
  other.add(4000, 5);
  plain[4000] += 5;
  counts.add(other);
  for (std::uint32_t key = 0; key < plain.size(); ++key) {
    // The subtraction is in 32 bits, so a key below first wraps to a large offset and reads as
    // zero.
    const std::uint64_t at = key - counts.first;
    EXPECT_EQ(at < counts.counts.size() ? counts.counts[at] : 0, plain[key]) << key;
  }
  KeyCounts top;
  top.add(0xffffffffU);
  // widen clamps the end to 2^32, so the single block starts at 0xffffffc0 and ends exactly at the
  // last key.
  EXPECT_EQ(top.first + (top.counts.size() - 1), 0xffffffffU) << "never past the last key";
}

// Finds the wanted ranks as a query does, one pass over every value at a
// time, the values met part by part.
std::vector<std::uint32_t> search_ranks(const std::vector<std::uint32_t>& values,
                                        std::span<const std::size_t> ranks, std::size_t& passes) {
  KeyCounts buckets;
  for (const std::uint32_t value : values) {
    buckets.add(value_bucket(value));
  }
  std::vector<RankSearch> searches;
  for (const std::size_t rank : ranks) {
    searches.push_back(locate_rank(buckets, rank));
  }
  passes = 1;
  while (std::any_of(searches.begin(), searches.end(),
                     [](const RankSearch& search) { return !search.found(); })) {
    ++passes;
    for (RankSearch& search : searches) {
      if (search.found()) {
        continue;
      }
      std::vector<std::uint32_t> gathered;
      KeyCounts keys;
      for (const std::uint32_t value : values) {
        if (search.holds(value)) {
          if (search.gather) {
            gathered.push_back(value);
          } else {
            keys.add(search.key(value));
          }
        }
      }
      // plan_next_pass gathers only when the values number at most twice the keys, which are at
      // most 4,096, so neither buffer may pass 8,192 whatever the number of values.
      EXPECT_LE(std::max(gathered.size(), keys.counts.size()), 8192U);
      if (search.gather) {
        settle_rank(search, gathered);
      } else {
        narrow_rank(search, keys);
      }
    }
  }
  std::vector<std::uint32_t> found;
  found.reserve(searches.size());
  for (const RankSearch& search : searches) {
    found.push_back(search.low);
  }
  return found;
}

// Value ranges as a profile's durations make them: random over a span, or
// crowded into one bucket (more values than are gathered) so that keys must
// narrow it, the widest buckets (near 2^32) twice.
TEST(RankSearch, AgreesWithSorting) {
  struct Case {
    const char* why;
    std::uint32_t low;
    std::uint32_t high;
    std::size_t count;
    std::size_t most_passes;
  };
  // For example, 9,000 equal values near 2^32 share a bucket 2^24 wide. That gives 4,096 keys of
  // 2^12 values, and since 9,000 exceeds 2 * 4,096, keys are counted. The next range is 2^12 wide
  // with shift 0 and is counted again, and its key is then one value, so three passes.
  const std::vector<Case> cases = {
      {"one value", 7, 7, 1, 1},
      {"below 256: the buckets are the values", 0, 255, 5000, 1},
      {"all equal, near 2^32", 0xfffffff0U, 0xfffffff0U, 9000, 3},
      {"spread over the whole range", 0, 0xffffffffU, 5000, 2},
      {"few values per bucket", 1000, 2'000'000, 3000, 2},
      {"crowded into one small bucket", 100'000, 100'300, 20'000, 2},
      {"crowded into one wide bucket", 3'000'000'000U, 3'000'100'000U, 20'000, 3},
      {"ties across a wide bucket", 0x80000000U, 0x80000003U, 10'000, 3},
  };
  std::mt19937_64 random(11);
  for (const Case& c : cases) {
    std::vector<std::uint32_t> values(c.count);
    std::uniform_int_distribution<std::uint32_t> value(c.low, c.high);
    for (std::uint32_t& v : values) {
      v = value(random);
    }
    std::vector<std::uint32_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<std::size_t> ranks = wanted_ranks(c.count, random);
    std::size_t passes = 0;
    const std::vector<std::uint32_t> found = search_ranks(values, ranks, passes);
    for (std::size_t i = 0; i < ranks.size(); ++i) {
      EXPECT_EQ(found[i], sorted[ranks[i]]) << c.why << ", rank " << ranks[i];
    }
    EXPECT_LE(passes, c.most_passes) << c.why;
  }
}

}  // namespace
}  // namespace zerin_profile
