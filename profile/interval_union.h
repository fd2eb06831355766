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

#include <cstddef>
#include <cstdint>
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

}  // namespace zerin_profile
