/*
 * Checks the interval functions against a plain reading that marks each covered cycle in a bit
 * vector, on short axes. Fixed edge cases and seeded random lists go through union_length,
 * normalise_runs, merge_runs, union_of_runs and a RunUnion fed by union_of_lists; each result must
 * be a run list with the same runs of positive length as the plain reading.
 */
#include "profile/interval_union.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory_resource>
#include <random>
#include <span>
#include <vector>

namespace zerin_profile {
namespace {

using ::testing::ElementsAreArray;

// The plain reading: the cycles covered, one by one, on a short axis.
std::vector<bool> covered(std::span<const Interval> intervals) {
  // One flag per cycle from 0 to the largest end, so the test intervals must stay small.
  std::vector<bool> cycles;
  for (const Interval& interval : intervals) {
    // An interval of no length neither grows the vector nor marks a cycle.
    if (cycles.size() < interval.end) {
      cycles.resize(interval.end);
    }
    for (std::uint64_t at = interval.start; at < interval.end; ++at) {
      cycles[at] = true;
    }
  }
  return cycles;
}

std::uint64_t naive_length(std::span<const Interval> intervals) {
  const std::vector<bool> cycles = covered(intervals);
  return static_cast<std::uint64_t>(std::count(cycles.begin(), cycles.end(), true));
}

// The run list of the covered cycles, from the plain reading.
std::vector<Interval> naive_runs(std::span<const Interval> intervals) {
  const std::vector<bool> cycles = covered(intervals);
  std::vector<Interval> runs;
  for (std::uint64_t at = 0; at < cycles.size(); ++at) {
    if (!cycles[at]) {
      continue;
    }
    // A cycle right after the last run's end extends it; any other opens a run, so a gap of one
    // cycle keeps runs apart.
    if (!runs.empty() && runs.back().end == at) {
      ++runs.back().end;
    } else {
      runs.push_back({at, at + 1});
    }
  }
  return runs;
}

// Leaves out the runs of no length, which cover nothing.
std::vector<Interval> with_length(std::span<const Interval> runs) {
  std::vector<Interval> kept;
  // The functions may keep runs of no length, which the plain reading cannot see, so both sides
  // are compared without them.
  std::copy_if(runs.begin(), runs.end(), std::back_inserter(kept),
               [](const Interval& run) { return run.end > run.start; });
  return kept;
}

struct Case {
  const char* why;
  std::vector<Interval> intervals;
};

std::vector<Case> cases() {
  // The cases cover empty input, touching against a one-cycle gap, reversed and contained
  // intervals, repeated starts, and intervals of no length inside a gap and at run edges.
  return {
      {"none", {}},
      {"one", {{3, 9}}},
      {"one of no length", {{4, 4}}},
      {"overlapping", {{0, 10}, {5, 15}}},
      {"touching", {{0, 10}, {10, 20}}},
      {"a gap of one cycle", {{0, 10}, {11, 20}}},
      {"out of order", {{20, 30}, {0, 10}}},
      {"contained", {{0, 100}, {10, 20}}},
      {"equal", {{7, 9}, {7, 9}, {7, 9}}},
      {"ties on start", {{5, 6}, {5, 12}, {5, 8}}},
      {"no length inside a gap", {{0, 10}, {15, 15}, {20, 30}}},
      {"no length at an edge", {{10, 10}, {10, 20}, {20, 20}}},
  };
}

TEST(IntervalUnion, LengthAndRunsAgreeWithThePlainReading) {
  // `c` is a copy, and each function gets a fresh copy of the intervals, since union_length and
  // normalise_runs overwrite what they are given.
  for (Case c : cases()) {
    const std::uint64_t expected = naive_length(c.intervals);
    std::vector<Interval> copy = c.intervals;
    EXPECT_EQ(union_length(copy), expected) << c.why;
    copy = c.intervals;
    const std::size_t count = normalise_runs(copy);
    const std::span<const Interval> runs = std::span<const Interval>(copy).first(count);
    EXPECT_THAT(with_length(runs), ElementsAreArray(naive_runs(c.intervals))) << c.why;
    // Touching neighbours fail too: the check is b.start <= a.end.
    EXPECT_TRUE(std::adjacent_find(runs.begin(), runs.end(),
                                   [](const Interval& a, const Interval& b) {
                                     return b.start <= a.end;
                                   }) == runs.end())
        << c.why << ": runs overlap or touch";
    EXPECT_EQ(runs_length(runs), expected) << c.why;
  }
}

// Two lists sorted by start, each case split in two at every place.
TEST(IntervalUnion, MergingTwoSortedListsGivesTheUnionsRunList) {
  for (const Case& c : cases()) {
    std::vector<Interval> sorted = c.intervals;
    std::sort(sorted.begin(), sorted.end());
    // A cut of 0 puts everything in left, testing the one-list path; higher cuts send each odd
    // index below the cut to right. For four intervals and cut 3, indices 0, 2 and 3 go left and 1
    // goes right.
    for (std::size_t cut = 0; cut <= sorted.size(); ++cut) {
      std::vector<Interval> left;
      std::vector<Interval> right;
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        (i % 2 == 0 || i >= cut ? left : right).push_back(sorted[i]);
      }
      // sorted.size() is the room merge_runs needs for both lists together.
      std::vector<Interval> out(sorted.size());
      const std::size_t count = merge_runs(left, right, out);
      out.resize(count);
      EXPECT_THAT(with_length(out), ElementsAreArray(naive_runs(c.intervals)))
          << c.why << ", cut at " << cut;
      // The same two lists through union_of_runs, which merges them in one level.
      EXPECT_EQ(union_of_runs({left, right}), naive_length(c.intervals)) << c.why;
    }
  }
}

// Two long lists sorted by start, interleaving at random, each possibly
// overlapping itself: the merge's stretch where both lists have runs ahead.
TEST(IntervalUnion, MergingLongInterleavedListsAgreesOnRandomLists) {
  // A fixed seed makes a failing round reproducible.
  std::mt19937_64 random(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<Interval> left;
    std::vector<Interval> right;
    const auto fill = [&random](std::vector<Interval>& list) {
      // Sizes from 0 let either list be empty; with starts in 1..400 and lengths up to 25, the
      // lists overlap themselves and each other.
      const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 30)(random);
      for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t start = std::uniform_int_distribution<std::uint64_t>(1, 400)(random);
        const std::uint64_t length = std::uniform_int_distribution<std::uint64_t>(0, 25)(random);
        list.push_back({start, start + length});
      }
      std::sort(list.begin(), list.end());
    };
    fill(left);
    fill(right);
    std::vector<Interval> all = left;
    all.insert(all.end(), right.begin(), right.end());
    // `out` is sized for every interval, then cut to the count returned.
    std::vector<Interval> out(all.size());
    out.resize(merge_runs(left, right, out));
    EXPECT_THAT(with_length(out), ElementsAreArray(naive_runs(all))) << "round " << round;
  }
}

// Many lists, as the tiles of chunks give them: each a run list, lists
// overlapping each other, some empty.
TEST(IntervalUnion, UnionOfManyRunListsAgreesOnRandomLists) {
  std::mt19937_64 random(24);
  for (int round = 0; round < 200; ++round) {
    // Zero lists and one list can come up, covering union_of_runs' early cases.
    const std::size_t list_count = std::uniform_int_distribution<std::size_t>(0, 9)(random);
    std::vector<std::vector<Interval>> lists(list_count);
    std::vector<Interval> all;
    for (std::vector<Interval>& list : lists) {
      const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 12)(random);
      for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t start = std::uniform_int_distribution<std::uint64_t>(0, 300)(random);
        const std::uint64_t length = std::uniform_int_distribution<std::uint64_t>(0, 40)(random);
        list.push_back({start, start + length});
      }
      // `all` keeps the raw intervals, taken before each list is normalised into a run list.
      all.insert(all.end(), list.begin(), list.end());
      list.resize(normalise_runs(list));
    }
    std::vector<std::span<const Interval>> spans(lists.begin(), lists.end());
    EXPECT_EQ(union_of_runs(spans), naive_length(all)) << "round " << round;
  }
}

// Adds the lists to a RunUnion, one after another, and returns its run list.
std::vector<Interval> union_of_lists(const std::vector<std::vector<Interval>>& lists) {
  RunUnion runs(std::pmr::new_delete_resource());
  std::vector<Interval> scratch;
  for (const std::vector<Interval>& list : lists) {
    for (const Interval& interval : list) {
      add_interval(runs, interval);
    }
    end_list(runs, scratch);
  }
  // The span points into runs.held, which is destroyed on return, so its runs are copied out.
  const std::span<const Interval> held = finish_union(runs, scratch);
  return {held.begin(), held.end()};
}

bool is_run_list(std::span<const Interval> runs) {
  return std::adjacent_find(runs.begin(), runs.end(), [](const Interval& a, const Interval& b) {
           return b.start <= a.end;
         }) == runs.end();
}

// Each case's second list meets the runs the first one left in one way.
TEST(RunUnion, EachWayALaterListMeetsTheHeldRunsGivesTheUnion) {
  struct ListsCase {
    const char* why;
    std::vector<std::vector<Interval>> lists;
  };
  // The first list of each case becomes the held runs, since end_list joins at once while none are
  // held; the second then takes one path of add_interval: widening in place, a gap, after every
  // run, galloping or out of order.
  const std::vector<ListsCase> cases = {
      {"none", {}},
      {"one list", {{{0, 5}, {5, 8}, {10, 12}}}},
      {"inside a run", {{{10, 20}}, {{12, 18}}}},
      {"widens a run at both ends", {{{10, 20}, {40, 50}}, {{5, 25}}}},
      {"touches the run before its own", {{{10, 20}, {30, 40}}, {{20, 25}}}},
      {"reaches the next run", {{{10, 20}, {30, 40}}, {{15, 30}}}},
      {"spans several runs", {{{10, 20}, {30, 40}, {50, 60}}, {{5, 70}}}},
      {"in a gap", {{{10, 20}, {30, 40}}, {{22, 28}, {24, 29}}}},
      {"before every run", {{{10, 20}}, {{0, 3}, {4, 6}}}},
      {"after every run", {{{10, 20}}, {{30, 40}, {35, 45}}}},
      {"skips many runs",
       {{{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 11}, {12, 13}}, {{11, 14}}}},
      {"out of order", {{{10, 20}, {30, 40}}, {{32, 35}, {12, 25}, {1, 2}}}},
      {"out of order among gaps", {{{10, 20}, {30, 40}}, {{25, 27}, {22, 24}, {21, 29}}}},
      {"no length", {{{10, 20}}, {{25, 25}, {20, 20}, {15, 15}}}},
      {"a gap filled by a third list", {{{0, 10}, {20, 30}}, {{12, 14}}, {{9, 21}}}},
  };
  for (const ListsCase& c : cases) {
    std::vector<Interval> all;
    for (const std::vector<Interval>& list : c.lists) {
      all.insert(all.end(), list.begin(), list.end());
    }
    const std::vector<Interval> runs = union_of_lists(c.lists);
    EXPECT_TRUE(is_run_list(runs)) << c.why;
    EXPECT_THAT(with_length(runs), ElementsAreArray(naive_runs(all))) << c.why;
  }
}

// Lists as tiles give them: mostly in order, lined up with one another or
// not, so that intervals take every path and the waiting runs join the held
// ones many times.
TEST(RunUnion, AgreesWithThePlainReadingOnRandomLists) {
  std::mt19937_64 random(22);
  const auto draw = [&random](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  for (int round = 0; round < 300; ++round) {
    // Even rounds start every list near 0, so lists line up over the held runs; odd rounds start
    // them anywhere up to 600, sending more intervals to the waiting lists.
    const bool lined_up = round % 2 == 0;
    std::vector<std::vector<Interval>> lists(draw(0, 12));
    std::vector<Interval> all;
    for (std::vector<Interval>& list : lists) {
      std::uint64_t at = lined_up ? draw(0, 5) : draw(0, 600);
      const std::size_t size = draw(0, 20);
      for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t length = draw(0, 12);
        // About one interval in 20 starts up to `at` cycles back, out of order; draw(0, at) keeps
        // its start at or above 0.
        if (draw(0, 19) == 0) {
          const std::uint64_t back = draw(0, at);
          list.push_back({at - back, at - back + length});  // out of order
        } else {
          list.push_back({at, at + length});
          // A gap of 0 makes the next interval touch this one.
          at += length + draw(0, 8);
        }
      }
      all.insert(all.end(), list.begin(), list.end());
    }
    const std::vector<Interval> runs = union_of_lists(lists);
    EXPECT_TRUE(is_run_list(runs)) << "round " << round;
    EXPECT_THAT(with_length(runs), ElementsAreArray(naive_runs(all))) << "round " << round;
  }
}

}  // namespace
}  // namespace zerin_profile
