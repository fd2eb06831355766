#include "profile/rank_select.h"

#include <algorithm>

namespace zerin_profile {

std::size_t percentile_rank(std::size_t count, std::size_t percentage) {
  ZERIN_DCHECK(count > 0 && percentage <= 100);
  return (count - 1) * percentage / 100;
}

std::uint32_t percentile(std::span<const std::uint32_t> sorted, std::size_t percentage) {
  if (sorted.empty()) {
    return 0;
  }
  return sorted[percentile_rank(sorted.size(), percentage)];
}

RankHistogram rank_histogram(std::size_t count, std::uint32_t maximum) {
  constexpr std::size_t kFewestBuckets = 256;
  constexpr std::size_t kMostBuckets = std::size_t{1} << 16U;
  const std::size_t most = std::clamp(count, kFewestBuckets, kMostBuckets);
  RankHistogram histogram;
  while ((maximum >> histogram.shift) >= most) {
    ++histogram.shift;
  }
  histogram.counts.assign((maximum >> histogram.shift) + 1, 0);
  return histogram;
}

void count_values(RankHistogram& histogram, std::span<const std::uint32_t> values) {
  for (const std::uint32_t value : values) {
    ZERIN_DCHECK((value >> histogram.shift) < histogram.counts.size());
    ++histogram.counts[value >> histogram.shift];
  }
}

RankCandidates rank_candidates(const RankHistogram& histogram, std::span<const std::size_t> ranks) {
  RankCandidates candidates;
  candidates.shift = histogram.shift;
  candidates.buckets.reserve(ranks.size());
  candidates.ranks.reserve(ranks.size());
  std::uint64_t before = 0;    // values in the buckets passed
  std::uint64_t gathered = 0;  // ... of them in wanted buckets
  std::size_t found = 0;
  for (std::uint32_t bucket = 0; found < ranks.size(); ++bucket) {
    ZERIN_DCHECK(bucket < histogram.counts.size());
    const std::uint64_t count = histogram.counts[bucket];
    const std::size_t first = found;
    while (found < ranks.size() && ranks[found] < before + count) {
      ZERIN_DCHECK(found == 0 || ranks[found - 1] <= ranks[found]);
      candidates.buckets.push_back(bucket);
      candidates.ranks.push_back(static_cast<std::size_t>(gathered + (ranks[found] - before)));
      ++found;
    }
    if (found != first) {
      gathered += count;
    }
    before += count;
  }
  if (histogram.shift != 0) {
    candidates.values.reserve(static_cast<std::size_t>(gathered));
  }
  return candidates;
}

void gather_candidates(RankCandidates& candidates, std::span<const std::uint32_t> values) {
  if (candidates.shift == 0) {
    return;
  }
  const unsigned shift = candidates.shift;
  const std::span<const std::uint32_t> buckets(candidates.buckets);
  for (const std::uint32_t value : values) {
    const std::uint32_t bucket = value >> shift;
    if (std::find(buckets.begin(), buckets.end(), bucket) != buckets.end()) {
      candidates.values.push_back(value);
    }
  }
}

std::vector<std::uint32_t> select_candidates(RankCandidates& candidates) {
  if (candidates.shift == 0) {
    return candidates.buckets;  // each bucket is its one value
  }
  select_ranks(std::span<std::uint32_t>(candidates.values), candidates.ranks);
  std::vector<std::uint32_t> values;
  values.reserve(candidates.ranks.size());
  for (const std::size_t rank : candidates.ranks) {
    values.push_back(candidates.values[rank]);
  }
  return values;
}

std::vector<std::uint32_t> select_ranks_of_parts(
    std::span<const std::span<const std::uint32_t>> parts, std::uint32_t maximum,
    std::span<const std::size_t> ranks) {
  std::size_t count = 0;
  for (const std::span<const std::uint32_t> part : parts) {
    count += part.size();
  }
  RankHistogram histogram = rank_histogram(count, maximum);
  for (const std::span<const std::uint32_t> part : parts) {
    count_values(histogram, part);
  }
  RankCandidates candidates = rank_candidates(histogram, ranks);
  for (const std::span<const std::uint32_t> part : parts) {
    gather_candidates(candidates, part);
  }
  return select_candidates(candidates);
}

}  // namespace zerin_profile
