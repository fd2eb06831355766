/*
 * Checks TopK and top_k against a full sort. Values 0 to 9 tie often and the place field breaks
 * each tie, so `before` is a strict total order. The first test shuffles items and requires both
 * the streaming TopK and the one-shot top_k to match naive_first over many counts and limits. The
 * second keeps each 64-item chunk's first items and offers them all to one more TopK.
 */
#include "profile/top_k.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

namespace zerin_profile {
namespace {

using ::testing::ElementsAreArray;

// An item whose value ties often; its place breaks the ties.
struct Item {
  std::uint32_t value = 0;
  std::size_t place = 0;

  bool operator==(const Item&) const = default;
};

// Larger values first, then earlier places.
bool before(const Item& left, const Item& right) {
  // Larger value first, then smaller place: {6,9} comes before {5,0} since 5 < 6, and {5,3} before
  // {5,7} since (5,3) < (5,7).
  return std::tie(right.value, left.place) < std::tie(left.value, right.place);
}

std::vector<Item> naive_first(std::vector<Item> items, std::size_t limit) {
  std::sort(items.begin(), items.end(), before);
  // A limit above the count keeps every item, as TopK and top_k must.
  items.resize(std::min(limit, items.size()));
  return items;
}

std::vector<Item> random_items(std::mt19937_64& random, std::size_t count) {
  std::vector<Item> items;
  items.reserve(count);
  for (std::size_t place = 0; place < count; ++place) {
    items.push_back({std::uniform_int_distribution<std::uint32_t>(0, 9)(random), place});
  }
  return items;
}

TEST(TopK, KeepsTheFirstItemsInOrderAsSortingAllWould) {
  std::mt19937_64 random(24);
  for (const std::size_t count : {0U, 1U, 2U, 7U, 100U, 1000U}) {
    std::vector<Item> items = random_items(random, count);
    // Offered in an order of their own, not the listing's.
    std::shuffle(items.begin(), items.end(), random);
    for (const std::size_t limit :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, count / 2, count, count + 5}) {
      const std::vector<Item> expected = naive_first(items, limit);
      TopK<Item, decltype(&before)> kept(limit, &before);
      for (const Item& item : items) {
        kept.offer(item);
      }
      EXPECT_THAT(std::move(kept).take(), ElementsAreArray(expected))
          << count << " items, limit " << limit;
      EXPECT_THAT(top_k(items, limit, before), ElementsAreArray(expected))
          << count << " items, limit " << limit;
    }
  }
}

// Chunks keep their own first items; offering them all to one more gives
// the first items of the whole.
TEST(TopK, ThePartsKeptByChunksMergeIntoTheWholesFirstItems) {
  std::mt19937_64 random(7);
  const std::vector<Item> items = random_items(random, 500);
  for (const std::size_t limit : {1U, 10U, 499U}) {
    TopK<Item, decltype(&before)> merged(limit, &before);
    // The last chunk of 500 holds 52 items; limit 499 exceeds every chunk, so chunks keep
    // everything.
    for (std::size_t first = 0; first < items.size(); first += 64) {
      TopK<Item, decltype(&before)> chunk(limit, &before);
      for (std::size_t i = first; i < std::min(items.size(), first + 64); ++i) {
        chunk.offer(items[i]);
      }
      for (const Item& item : std::move(chunk).take()) {
        merged.offer(item);
      }
    }
    EXPECT_THAT(std::move(merged).take(), ElementsAreArray(naive_first(items, limit)))
        << "limit " << limit;
  }
}

}  // namespace
}  // namespace zerin_profile
