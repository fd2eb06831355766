// The union of intervals on the time axis, and its length.
//
// A run list is the simplest form of a union: intervals sorted by start, no
// two of which overlap or touch (each starts after the one before it ends).
// Every function here merges intervals that overlap or touch ([1, 3) and
// [3, 5) make [1, 5)), so each gives the same union whatever the order and
// the overlaps of its input. An interval of no length adds nothing to a
// union's length, though it may stand in a run list as a run of its own.
//
// A union built in parts, a tile or a chunk of tiles at a time, is a run list
// per part; merge_runs and union_of_runs combine such lists without sorting
// them again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

#include "profile/time_base.h"

namespace zerin_profile {

// Sorts the intervals and merges those that overlap or touch into a run list
// at their front; returns its length. Nothing for none.
std::size_t normalise_runs(std::span<Interval> intervals);

// Returns the summed length of intervals that do not overlap, a run list's.
std::uint64_t runs_length(std::span<const Interval> runs);

// Returns the length of the union of the intervals, in any order; reorders
// and overwrites them (normalise_runs). 0 when there are none.
std::uint64_t union_length(std::span<Interval> intervals);

// Writes the union of two lists of intervals, each sorted by start (a run
// list, or any list in that order), to the front of `out` as one run list,
// and returns its length. `out` has room for both lists and overlaps
// neither.
std::size_t merge_runs(std::span<const Interval> left, std::span<const Interval> right,
                       std::span<Interval> out);

// Returns the length of the union of lists sorted by start, merged pairwise,
// level by level: the lists' runs move about log2(lists) times, and lists
// whose runs line up shrink at every level.
std::uint64_t union_of_runs(std::vector<std::span<const Interval>> lists);

// The union of intervals that come as lists, each mostly in order of start
// (a group's samples, tile after tile), every interval ending before
// 2^64 - 1. When the lists line up, as tiles running one program do, most
// intervals fall in or beside a run the earlier lists made: a cursor walks
// the held runs along with the list, and an interval inside a run, one that
// widens a run without reaching the next, or one after the last run changes
// the held runs in place, with no merge. The others wait in run lists of
// their own, merged pairwise as each list ends, and join the held runs once
// they are a quarter as many: however the lists lie, each interval moves
// O(log n) times.
struct RunUnion {
  explicit RunUnion(std::pmr::memory_resource* memory)
      : held(memory), waiting(memory), lists(memory) {
    held.assign(2, kSentinel);
  }

  // Ends the held runs twice, so that the cursor never passes the first and
  // a run's next always exists: the walk along them needs no bounds checks.
  static constexpr Interval kSentinel{UINT64_MAX, UINT64_MAX};

  // A list of waiting runs: where it begins in `waiting`, and its level (a
  // list of level n merges about 2^n lists).
  struct WaitingList {
    std::size_t first = 0;
    std::uint32_t level = 0;
  };

  std::pmr::vector<Interval> held;  // a run list, then two sentinels
  std::size_t cursor = 0;           // every held run before it ends before the last start
  std::uint64_t last_start = 0;     // of the list in progress
  // The waiting run lists one after another, then the finished runs of the
  // list in progress (from `open_first`); its last run, which later intervals
  // may still extend, is `open_run` while `open`.
  std::pmr::vector<Interval> waiting;
  std::pmr::vector<WaitingList> lists;
  std::size_t open_first = 0;
  Interval open_run;
  bool open = false;
  bool unsorted = false;  // the list in progress left order among its waiting runs
};

// Returns the held runs, without their sentinels.
inline std::span<const Interval> held_runs(const RunUnion& runs) {
  return std::span<const Interval>(runs.held).first(runs.held.size() - 2);
}

// Returns the first of the held runs after `passed`, which ends before
// `start`, that ends at or after `start`, galloping from `passed`.
std::size_t seek_held(std::span<const Interval> held, std::size_t passed, std::uint64_t start);

// Adds an interval that no held run at the cursor takes in place: after every
// held run, or to the waiting runs.
void add_elsewhere(RunUnion& runs, Interval interval);

// Adds an interval to the list in progress.
inline void add_interval(RunUnion& runs, Interval interval) {
  Interval* const held = runs.held.data();
  // Out of order, the cursor may stand past the interval's place.
  std::size_t at = interval.start < runs.last_start ? 0 : runs.cursor;
  runs.last_start = interval.start;
  // Mostly the interval's run is the one at the cursor or one of the next
  // two: step over those that end before it without a branch, whose way
  // would often be guessed wrong, and gallop only when that is not enough.
  at += static_cast<std::size_t>(held[at].end < interval.start);
  at += static_cast<std::size_t>(held[at].end < interval.start);
  if (held[at].end < interval.start) {
    at = seek_held(held_runs(runs), at, interval.start);
  }
  runs.cursor = at;
  // Every held run before `at` ends before the interval starts: it may widen
  // the run at `at` unless it reaches the one after (a sentinel takes none).
  Interval& run = held[at];
  const std::uint64_t end = std::max(run.end, interval.end);
  const auto meets = static_cast<unsigned>(interval.end >= run.start);
  const auto stays_apart = static_cast<unsigned>(end < held[at + 1].start);
  if ((meets & stays_apart) != 0U) {
    run.start = std::min(run.start, interval.start);
    run.end = end;
    return;
  }
  add_elsewhere(runs, interval);
}

// Empties the union and releases its memory.
void clear_union(RunUnion& runs);

// Ends the list in progress; the next interval begins a new one. `scratch`
// is room for merging.
void end_list(RunUnion& runs, std::vector<Interval>& scratch);

// Ends the list in progress and returns the union as a run list.
std::span<const Interval> finish_union(RunUnion& runs, std::vector<Interval>& scratch);

}  // namespace zerin_profile
