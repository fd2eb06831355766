#include "profile/rank_select.h"

#include <algorithm>
#include <bit>
#include <utility>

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

void KeyCounts::add(const KeyCounts& other) {
  if (other.counts.empty()) {
    return;
  }
  const std::uint32_t last = other.first + static_cast<std::uint32_t>(other.counts.size() - 1);
  widen(other.first, last);
  const std::size_t offset = other.first - first;
  for (std::size_t i = 0; i < other.counts.size(); ++i) {
    counts[offset + i] += other.counts[i];
  }
}

void KeyCounts::widen(std::uint32_t low, std::uint32_t high) {
  // Whole blocks of 64 keys, and at least twice the span on the side that
  // grows, so that keys arriving one by one widen a few times only.
  constexpr std::uint64_t kBlock = 64;
  constexpr std::uint64_t kKeys = std::uint64_t{1} << 32U;
  const std::uint64_t size = counts.size();
  std::uint64_t new_first = low;
  std::uint64_t new_end = std::uint64_t{high} + 1;
  if (size != 0) {
    const std::uint64_t end = first + size;
    new_first = low < first
                    ? std::min<std::uint64_t>(low, first - std::min<std::uint64_t>(first, size))
                    : first;
    new_end = high >= end ? std::max<std::uint64_t>(new_end, end + size) : end;
  }
  new_first = new_first / kBlock * kBlock;
  new_end = std::min((new_end + kBlock - 1) / kBlock * kBlock, kKeys);
  if (new_first == first && new_end - new_first == size) {
    return;
  }
  std::vector<std::uint64_t> widened(static_cast<std::size_t>(new_end - new_first), 0);
  std::copy(counts.begin(), counts.end(),
            widened.begin() + static_cast<std::ptrdiff_t>(size == 0 ? 0 : first - new_first));
  counts = std::move(widened);
  first = static_cast<std::uint32_t>(new_first);
}

void encode_partial(ArchiveWriter& writer, const KeyCounts& counts) {
  writer.integer(counts.first);
  writer.integers(std::span<const std::uint64_t>(counts.counts));
}

KeyCounts decode_partial(ArchiveReader& reader, std::type_identity<KeyCounts> /*type*/) {
  KeyCounts counts;
  counts.first = reader.integer<std::uint32_t>();
  counts.counts = reader.integers<std::uint64_t>();
  if (counts.counts.size() > (std::uint64_t{1} << 32U) - counts.first) {
    throw ArchiveError("archive: counts run past the last key");
  }
  return counts;
}

namespace {

// Chooses how the next pass narrows the search, unless it is found.
void plan_next_pass(RankSearch& search) {
  constexpr unsigned kKeyBits = 12;  // at most 4,096 keys
  const auto width = static_cast<unsigned>(std::bit_width(search.high - search.low));
  search.shift = width > kKeyBits ? width - kKeyBits : 0;
  // A gathered value takes 4 bytes, a key's count 8: gather when the values
  // take no more room than their counts might, so that what a pass keeps
  // (and a rank sends) is bounded by the keys whatever the number of values.
  const std::uint64_t keys = ((search.high - search.low) >> search.shift) + 1;
  search.gather = !search.found() && search.count <= 2 * keys;
}

}  // namespace

RankSearch locate_rank(const KeyCounts& buckets, std::uint64_t rank) {
  RankSearch search;
  std::uint64_t before = 0;
  std::size_t at = 0;
  while (at < buckets.counts.size() && rank >= before + buckets.counts[at]) {
    before += buckets.counts[at];
    ++at;
  }
  ZERIN_DCHECK(at < buckets.counts.size());
  const std::uint32_t bucket = buckets.first + static_cast<std::uint32_t>(at);
  if (bucket < 256) {
    search.low = bucket;
    search.high = bucket;
  } else {
    // Bucket (shift << 7) + top holds the values top << shift to one below (top + 1) << shift.
    const std::uint32_t shift = (bucket >> 7U) - 1;
    const std::uint32_t top = bucket - (shift << 7U);
    search.low = top << shift;
    search.high = search.low + ((std::uint32_t{1} << shift) - 1);
  }
  search.count = buckets.counts[at];
  search.rank = rank - before;
  plan_next_pass(search);
  return search;
}

void narrow_rank(RankSearch& search, const KeyCounts& keys) {
  std::uint64_t before = 0;
  std::size_t at = 0;
  while (at < keys.counts.size() && search.rank >= before + keys.counts[at]) {
    before += keys.counts[at];
    ++at;
  }
  ZERIN_DCHECK(at < keys.counts.size());
  const std::uint32_t key = keys.first + static_cast<std::uint32_t>(at);
  search.low += key << search.shift;
  search.high = std::min(search.high, search.low + ((std::uint32_t{1} << search.shift) - 1));
  search.count = keys.counts[at];
  search.rank -= before;
  plan_next_pass(search);
}

void settle_rank(RankSearch& search, std::span<std::uint32_t> values) {
  ZERIN_DCHECK(values.size() == search.count && search.rank < values.size());
  const std::uint32_t value = select_rank(values, static_cast<std::size_t>(search.rank));
  search.low = value;
  search.high = value;
  search.count = 0;
  search.rank = 0;
  plan_next_pass(search);
}

}  // namespace zerin_profile
