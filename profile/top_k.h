// The first k items in an order, kept while the items stream by.
//
// The longest samples of a query and the tiles that arrive last most often
// are each the first few of many in some order. TopK keeps them in memory
// proportional to the smaller of k and the items offered, at a cost close to
// one comparison per item once it is full; two TopKs of the same order merge
// by offering one's kept items to the other, which is how the partial lists
// of chunks are combined.
//
// `Before` must be a strict total order (no two items equivalent, a last
// field such as the item's place in the profile breaks every tie), so that
// the items kept are the same whatever order they are offered in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace zerin_profile {

template <typename T, typename Before>
class TopK {
 public:
  TopK(std::size_t limit, Before before) : limit_(limit), before_(std::move(before)) {}

  void offer(const T& item) {
    if (limit_ == 0 || (full_ && !before_(item, threshold_))) {
      return;
    }
    kept_.push_back(item);
    // Pruned when twice the limit: a selection per `limit` items offered.
    if (kept_.size() / 2 >= limit_) {
      prune();
    }
  }

  // Returns the first `limit` of the items offered (all, when fewer), in
  // order.
  std::vector<T> take() && {
    if (kept_.size() > limit_) {
      prune();
    }
    std::sort(kept_.begin(), kept_.end(), before_);
    return std::move(kept_);
  }

 private:
  // Keeps the first `limit` of the kept items; the last of them becomes the
  // threshold an item must come before.
  void prune() {
    const auto last = kept_.begin() + static_cast<std::ptrdiff_t>(limit_ - 1);
    std::nth_element(kept_.begin(), last, kept_.end(), before_);
    kept_.erase(std::next(last), kept_.end());
    threshold_ = kept_.back();
    full_ = true;
  }

  std::size_t limit_;
  Before before_;
  std::vector<T> kept_;
  T threshold_{};  // the last kept item, once full_
  bool full_ = false;
};

// Returns the first `limit` of the items in the order `before` (all, when
// fewer), in order.
template <typename T, typename Before>
std::vector<T> top_k(std::vector<T> items, std::size_t limit, Before before) {
  const auto end = items.begin() + static_cast<std::ptrdiff_t>(std::min(limit, items.size()));
  std::partial_sort(items.begin(), end, items.end(), before);
  items.erase(end, items.end());
  return items;
}

}  // namespace zerin_profile
