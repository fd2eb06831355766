#include "profile/interval_union.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace zerin_profile {

std::size_t normalise_runs(std::span<Interval> intervals) {
  if (intervals.empty()) {
    return 0;
  }
  std::sort(intervals.begin(), intervals.end());
  auto kept = intervals.begin();
  for (auto next = kept + 1; next != intervals.end(); ++next) {
    if (next->start <= kept->end) {
      kept->end = std::max(kept->end, next->end);
    } else {
      *++kept = *next;
    }
  }
  return static_cast<std::size_t>(std::distance(intervals.begin(), kept + 1));
}

std::uint64_t runs_length(std::span<const Interval> runs) {
  std::uint64_t total = 0;
  for (const Interval& run : runs) {
    total += run.end - run.start;
  }
  return total;
}

std::uint64_t union_length(std::span<Interval> intervals) {
  return runs_length(intervals.first(normalise_runs(intervals)));
}

std::size_t merge_runs(std::span<const Interval> left, std::span<const Interval> right,
                       std::span<Interval> out) {
  std::size_t written = 0;
  // The run being built; `next` starts no earlier than it.
  const auto extend = [&out, &written](Interval& run, const Interval& next) {
    if (next.start <= run.end) {
      run.end = std::max(run.end, next.end);
    } else {
      out[written++] = run;
      run = next;
    }
  };
  if (left.empty() || right.empty()) {
    const std::span<const Interval> only = left.empty() ? right : left;
    if (only.empty()) {
      return 0;
    }
    // Still merged: a list sorted by start may overlap itself.
    Interval run = only.front();
    for (const Interval& next : only.subspan(1)) {
      extend(run, next);
    }
    out[written++] = run;
    return written;
  }
  std::size_t l = 0;
  std::size_t r = 0;
  Interval run = left[0].start <= right[0].start ? left[0] : right[0];
  // Where both lists interleave, which one comes next is unpredictable: pick
  // it without a branch. The heads are kept, and the run after each is read
  // before the pick, so that no read waits for the comparison before it.
  if (left.size() > 1 && right.size() > 1) {
    Interval head_left = left[0];
    Interval head_right = right[0];
    while (l + 1 < left.size() && r + 1 < right.size()) {
      const Interval after_left = left[l + 1];
      const Interval after_right = right[r + 1];
      const bool from_left = head_left.start <= head_right.start;
      const Interval next = from_left ? head_left : head_right;
      l += from_left ? 1 : 0;
      r += from_left ? 0 : 1;
      head_left = from_left ? after_left : head_left;
      head_right = from_left ? head_right : after_right;
      extend(run, next);
    }
  }
  while (l < left.size() && r < right.size()) {
    const bool from_left = left[l].start <= right[r].start;
    const Interval next = from_left ? left[l] : right[r];
    l += from_left ? 1 : 0;
    r += from_left ? 0 : 1;
    extend(run, next);
  }
  const std::span<const Interval> rest = l < left.size() ? left.subspan(l) : right.subspan(r);
  for (const Interval& next : rest) {
    extend(run, next);
  }
  out[written++] = run;
  return written;
}

std::uint64_t union_of_runs(std::vector<std::span<const Interval>> lists) {
  if (lists.size() == 1) {
    // A list alone may still overlap itself: merge it with nothing.
    lists.emplace_back();
  }
  std::array<std::vector<Interval>, 2> buffers;
  std::vector<std::pair<std::size_t, std::size_t>> bounds;
  for (std::size_t level = 0; lists.size() > 1; ++level) {
    std::vector<Interval>& out = buffers.at(level % 2);
    std::size_t room = 0;
    for (const std::span<const Interval> list : lists) {
      room += list.size();
    }
    if (out.size() < room) {
      out.resize(room);
    }
    bounds.clear();
    std::size_t written = 0;
    for (std::size_t i = 0; i < lists.size(); i += 2) {
      const std::span<const Interval> second =
          i + 1 < lists.size() ? lists[i + 1] : std::span<const Interval>();
      const std::size_t length =
          merge_runs(lists[i], second, std::span<Interval>(out).subspan(written));
      bounds.emplace_back(written, length);
      written += length;
    }
    lists.clear();
    for (const auto& [first, length] : bounds) {
      lists.emplace_back(std::span<const Interval>(out).subspan(first, length));
    }
  }
  return lists.empty() ? 0 : runs_length(lists.front());
}

}  // namespace zerin_profile
