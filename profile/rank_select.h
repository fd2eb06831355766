// Exact order statistics: the value of a given rank among many values,
// without sorting them all.
//
// Ranks count from 0 in ascending order. A percentile is a rank:
// percentile_rank(n, p) = (n - 1) * p / 100 rounded down, the lower
// neighbour, never an interpolation; the median is percentile 50.
//
// Values one may reorder are selected in place (select_ranks). Values that
// are never kept (a group's durations, met once per pass over a profile) are
// selected in passes: the first counts them by value bucket, which finds the
// range of values holding each wanted rank; each further pass either gathers
// the few values of that range, or counts them by finer keys, until the
// range is one value. Counts add up and gathered values append in any
// order, so every pass may take the values chunk by chunk, on any rank, and
// what a pass keeps is bounded by its keys, never by the number of values.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <type_traits>
#include <vector>

#include "core/archive.h"
#include "core/debug_check.h"

namespace zerin_profile {

// Returns the rank of a percentile (0 to 100) among `count` values (at least
// one).
std::size_t percentile_rank(std::size_t count, std::size_t percentage);

// Returns the percentile of an ascending list; 0 for an empty list.
std::uint32_t percentile(std::span<const std::uint32_t> sorted, std::size_t percentage);

namespace detail {

// Selects the wanted ranks (ascending, possibly repeated) among `values`,
// which are the values of ranks [base, base + values.size()) of the whole.
template <typename T>
void select_within(std::span<T> values, std::size_t base, std::span<const std::size_t> ranks) {
  while (!ranks.empty()) {
    // The rank nearest the middle splits the values into the smallest parts.
    const std::size_t middle = base + values.size() / 2;
    auto pick = std::lower_bound(ranks.begin(), ranks.end(), middle);
    if (pick == ranks.end() || (pick != ranks.begin() && *pick - middle > middle - pick[-1])) {
      --pick;
    }
    const std::size_t rank = *pick;
    ZERIN_DCHECK(rank >= base && rank - base < values.size());
    const std::size_t at = rank - base;
    if (at == 0) {
      std::iter_swap(values.begin(), std::min_element(values.begin(), values.end()));
    } else if (at + 1 == values.size()) {
      std::iter_swap(values.end() - 1, std::max_element(values.begin(), values.end()));
    } else {
      std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at),
                       values.end());
    }
    const auto below = std::lower_bound(ranks.begin(), pick, rank);
    const auto above = std::upper_bound(pick, ranks.end(), rank);
    select_within(values.first(at), base,
                  ranks.first(static_cast<std::size_t>(std::distance(ranks.begin(), below))));
    values = values.subspan(at + 1);
    base = rank + 1;
    ranks = ranks.subspan(static_cast<std::size_t>(std::distance(ranks.begin(), above)));
  }
}

}  // namespace detail

// Reorders the values so that values[r] holds the value of rank r for every
// r of `ranks` (ascending, repeats allowed, each below values.size()).
// Leaves the rest in no particular order.
template <typename T>
void select_ranks(std::span<T> values, std::span<const std::size_t> ranks) {
  detail::select_within(values, 0, ranks);
}

// Returns the value of rank `rank` (below values.size()); reorders the values.
template <typename T>
T select_rank(std::span<T> values, std::size_t rank) {
  const std::size_t ranks[] = {rank};
  select_ranks(values, std::span<const std::size_t>(ranks));
  return values[rank];
}

// Counts by key over a range of keys that widens as keys arrive: a
// histogram that costs the span of the keys seen, not the span of all keys.
struct KeyCounts {
  std::uint32_t first = 0;            // the key of counts[0]
  std::vector<std::uint64_t> counts;  // by key from `first`; empty before the first key

  // Counts `count` more of `key`.
  void add(std::uint32_t key, std::uint64_t count = 1) {
    if (key - first >= counts.size()) {  // below `first` wraps to a large offset
      widen(key, key);
    }
    counts[key - first] += count;
  }

  // Adds every count of `other`.
  void add(const KeyCounts& other);

  bool operator==(const KeyCounts&) const = default;

 private:
  // Makes the counts cover the keys from `low` to `high`.
  void widen(std::uint32_t low, std::uint32_t high);
};

// Counts as they travel between processes (within a partial result): read
// back equal to the ones written. Reading throws ArchiveError on input it does
// not hold, counts past the last key included.
void encode_partial(ArchiveWriter& writer, const KeyCounts& counts);
KeyCounts decode_partial(ArchiveReader& reader, std::type_identity<KeyCounts> type);

// Values are counted first by bucket: below 256 a bucket per value, above
// 128 buckets per doubling (the top 8 bits of a value), 3,328 buckets in all.
inline std::uint32_t value_bucket(std::uint32_t value) {
  // Without a branch: a group's durations may sit on both sides of 256.
  const auto width = static_cast<std::uint32_t>(std::bit_width(value));
  const std::uint32_t shift = std::max(width, 8U) - 8;
  return (shift << 7U) + (value >> shift);
}

// The number of value buckets: value_bucket(2^32 - 1) + 1.
inline constexpr std::uint32_t kValueBuckets = 3328;

// Where the value of one wanted rank lies while passes over the values
// narrow it down: among the `count` values in [low, high], at `rank` among
// them. The next pass either gathers those values, when they take no more
// room than counting them would, or counts them by key: (value - low) >>
// shift, at most 4,096 keys. So a pass keeps at most 32 KiB per search.
struct RankSearch {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  std::uint64_t count = 0;
  std::uint64_t rank = 0;
  unsigned shift = 0;
  bool gather = false;

  bool found() const { return low == high; }
  bool holds(std::uint32_t value) const { return value >= low && value <= high; }
  std::uint32_t key(std::uint32_t value) const { return (value - low) >> shift; }

  bool operator==(const RankSearch&) const = default;
};

// Returns the search for `rank` (below the total count) in a histogram of
// value_bucket keys.
RankSearch locate_rank(const KeyCounts& buckets, std::uint64_t rank);

// Narrows the search with the counts of its values by key(value).
void narrow_rank(RankSearch& search, const KeyCounts& keys);

// Ends the search with its values gathered (every value in [low, high]);
// reorders them.
void settle_rank(RankSearch& search, std::span<std::uint32_t> values);

}  // namespace zerin_profile
