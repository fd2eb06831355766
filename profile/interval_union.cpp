/*
 * Turns intervals into run lists and merges them: normalise_runs sorts and coalesces in place,
 * merge_runs walks two start-ordered lists with one run under construction, and union_of_runs
 * merges many lists pairwise through two alternating buffers. A RunUnion is fed by add_interval
 * per interval, end_list per list, then finish_union once; intervals that miss the held runs wait
 * in a stack of lists that merge by level and later join the held runs.
 */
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
  // Sorting lets one pass merge each interval into the run just kept. For [5,15), [0,10), [20,30):
  // [5,15) widens [0,10) to [0,15), [20,30) goes to the second slot, and 2 is returned.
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
    // `next` never starts before the run, so overlap comes down to its start against the run's
    // end.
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
  // l and r stay 0, so this head is taken again below; extending a run with itself changes
  // nothing.
  Interval run = left[0].start <= right[0].start ? left[0] : right[0];
  // Where both lists interleave, which one comes next is unpredictable: pick
  // it without a branch. The heads are kept, and the run after each is read
  // before the pick, so that no read waits for the comparison before it.
  if (left.size() > 1 && right.size() > 1) {
    Interval head_left = left[0];
    Interval head_right = right[0];
    // Each list keeps a run after its head, so the reads at l + 1 and r + 1 stay in bounds; the
    // plain loop below finishes the rest.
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
  // extend never writes the run under construction, so the last one goes out here; `out` needs
  // room for every input interval.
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
  // With no lists the loop never runs and 0 comes back; each level halves the count, rounding up,
  // so 5 lists become 3, 2, then 1.
  for (std::size_t level = 0; lists.size() > 1; ++level) {
    // This level's input spans point into the other buffer (or the caller's lists at level 0), so
    // writing here overwrites nothing unread, and resizing here cannot move them.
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

namespace {

// Makes `buffer` hold at least `size` runs.
void make_room(std::vector<Interval>& buffer, std::size_t size) {
  if (buffer.size() < size) {
    buffer.resize(size);
  }
}

// Merges the two topmost waiting lists into one, through `scratch`.
void merge_top_lists(RunUnion& runs, std::vector<Interval>& scratch) {
  // Copied before pop_back, which would leave a reference to it dangling.
  const RunUnion::WaitingList upper = runs.lists.back();
  runs.lists.pop_back();
  RunUnion::WaitingList& lower = runs.lists.back();
  const std::span<const Interval> waiting(runs.waiting);
  make_room(scratch, waiting.size() - lower.first);
  // merge_runs needs an output apart from its inputs, so the merge goes to scratch and is copied
  // back over lower's place; the two lists are adjacent, upper reaching the end of `waiting`.
  const std::size_t merged = merge_runs(waiting.subspan(lower.first, upper.first - lower.first),
                                        waiting.subspan(upper.first), scratch);
  std::copy_n(scratch.begin(), merged,
              runs.waiting.begin() + static_cast<std::ptrdiff_t>(lower.first));
  runs.waiting.resize(lower.first + merged);
  // Lists merge only at equal levels, like carries in a binary counter, so each run moves about
  // log2(lists) times.
  lower.level = std::max(lower.level, upper.level) + 1;
}

// Merges every waiting run into the held runs.
void join_waiting(RunUnion& runs, std::vector<Interval>& scratch) {
  while (runs.lists.size() > 1) {
    merge_top_lists(runs, scratch);
  }
  const std::span<const Interval> held = held_runs(runs);
  make_room(scratch, held.size() + runs.waiting.size());
  const std::size_t merged = merge_runs(held, runs.waiting, scratch);
  // The sentinels are appended again, since held_runs and the cursor walk rely on them.
  runs.held.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(merged));
  runs.held.insert(runs.held.end(), 2, RunUnion::kSentinel);
  runs.waiting.clear();
  runs.lists.clear();
}

}  // namespace

void add_elsewhere(RunUnion& runs, Interval interval) {
  // The cursor reaches the first sentinel only when every held run ends before the interval, so
  // inserting just before the sentinels keeps a run list, and the cursor then names the new run.
  if (runs.cursor == runs.held.size() - 2) {
    runs.held.insert(runs.held.end() - 2, interval);  // after every held run
    return;
  }
  if (!runs.open) {
    runs.open = true;
    runs.open_first = runs.waiting.size();
    runs.open_run = interval;
    return;
  }
  Interval& open = runs.open_run;
  if (interval.start >= open.start && interval.start <= open.end) {
    open.end = std::max(open.end, interval.end);
    return;
  }
  // Rarely out of order: then the list's runs are sorted when it ends.
  runs.unsorted = runs.unsorted || interval.start < open.start;
  runs.waiting.push_back(open);
  open = interval;
}

std::size_t seek_held(std::span<const Interval> held, std::size_t passed, std::uint64_t start) {
  const auto ends_before = [start](const Interval& run) { return run.end < start; };
  // Look 1, 2, 4, ... runs further, then search the last stride.
  std::size_t step = 1;
  // Relies on ends rising along a run list. Example: ends 1, 3, 5, 7, 9, 11, 13, passed 2, start
  // 11: index 3 ends at 7, so passed becomes 3 and step 2; index 5 ends at 11, not before, so [4,
  // 5) is searched and 5 returned.
  while (passed + step < held.size() && ends_before(held[passed + step])) {
    passed += step;
    step *= 2;
  }
  const auto first = held.begin() + static_cast<std::ptrdiff_t>(passed + 1);
  const auto last =
      held.begin() + static_cast<std::ptrdiff_t>(std::min(passed + step, held.size()));
  // If every run in the stride ends before `start` and it reaches past the runs, this gives
  // held.size(), the first sentinel's index.
  return static_cast<std::size_t>(std::partition_point(first, last, ends_before) - held.begin());
}

void end_list(RunUnion& runs, std::vector<Interval>& scratch) {
  runs.cursor = 0;
  runs.last_start = 0;
  if (!runs.open) {
    return;
  }
  runs.open = false;
  runs.waiting.push_back(runs.open_run);
  if (runs.unsorted) {
    const std::size_t kept =
        normalise_runs(std::span<Interval>(runs.waiting).subspan(runs.open_first));
    runs.waiting.resize(runs.open_first + kept);
    runs.unsorted = false;
  }
  runs.lists.push_back(RunUnion::WaitingList{runs.open_first, 0});
  while (runs.lists.size() > 1 && runs.lists.back().level == runs.lists.end()[-2].level) {
    merge_top_lists(runs, scratch);
  }
  // With no held runs this always joins; otherwise the waiting runs join once they are a quarter
  // as many, such as 25 against 100.
  if (runs.waiting.size() * 4 >= held_runs(runs).size()) {
    join_waiting(runs, scratch);
  }
}

std::span<const Interval> finish_union(RunUnion& runs, std::vector<Interval>& scratch) {
  end_list(runs, scratch);
  if (!runs.lists.empty()) {
    join_waiting(runs, scratch);
  }
  return held_runs(runs);
}

// A fresh RunUnion on the same memory resource restores the two sentinels and the empty state.
void clear_union(RunUnion& runs) { runs = RunUnion(runs.held.get_allocator().resource()); }

}  // namespace zerin_profile
