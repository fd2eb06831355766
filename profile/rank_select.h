// Exact order statistics: the value of a given rank among many values,
// without sorting them all.
//
// Ranks count from 0 in ascending order. A percentile is a rank:
// percentile_rank(n, p) = (n - 1) * p / 100 rounded down, the lower
// neighbour, never an interpolation; the median is percentile 50.
//
// Values one may reorder are selected in place (select_ranks). Values that
// stay where they are, in several parts (a group's durations, as the chunks
// of a pass leave them), are selected in two passes: a histogram of the
// values' high bits finds the bucket of each wanted rank, then only the
// values in those buckets are gathered and selected from. Both passes take
// the values part by part, in any order of the parts: counts add up and
// candidates append, which is what a pass over chunks needs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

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

// How many values fall in each bucket of their high bits.
struct RankHistogram {
  unsigned shift = 0;                 // a value v counts in bucket v >> shift
  std::vector<std::uint64_t> counts;  // by bucket
};

// Returns an empty histogram for `count` values, none above `maximum`: about
// as many buckets as values, at least 256 and at most 65536. With shift 0 a
// bucket is a single value, so the histogram alone answers every rank.
RankHistogram rank_histogram(std::size_t count, std::uint32_t maximum);

// Counts the values, none above the histogram's maximum.
void count_values(RankHistogram& histogram, std::span<const std::uint32_t> values);

// What the second pass keeps: the bucket of each wanted rank, its rank among
// the values in the wanted buckets, and those values. With shift 0 a bucket is
// its value, and nothing is gathered.
struct RankCandidates {
  unsigned shift = 0;
  std::vector<std::uint32_t> buckets;  // per wanted rank; ascending
  std::vector<std::size_t> ranks;      // per wanted rank, among `values`
  std::vector<std::uint32_t> values;   // gathered so far, in no order
};

// Returns where the wanted ranks (ascending, each below the values counted)
// lie, ready to gather the values of their buckets.
RankCandidates rank_candidates(const RankHistogram& histogram, std::span<const std::size_t> ranks);

// Appends those of the values that lie in a wanted bucket; nothing with shift
// 0, which needs no second pass.
void gather_candidates(RankCandidates& candidates, std::span<const std::uint32_t> values);

// Returns the values of the wanted ranks, once all values were gathered;
// reorders the candidates.
std::vector<std::uint32_t> select_candidates(RankCandidates& candidates);

// Returns the values of the wanted ranks (ascending, each below the values'
// count) among the values of all parts, none above `maximum`: both passes
// over the parts, which are read twice and never moved.
std::vector<std::uint32_t> select_ranks_of_parts(
    std::span<const std::span<const std::uint32_t>> parts, std::uint32_t maximum,
    std::span<const std::size_t> ranks);

}  // namespace zerin_profile
