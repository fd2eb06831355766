// Barrier arrivals: worked out by hand on small profiles, and against a plain
// reading of the definition on random ones.
#include "profile/phases/arrivals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "profile/exchange.h"
#include "profile/reference/random_profile.h"
#include "profile/time_base.h"
#include "selfcheck/fixture.h"

namespace zerin_profile::phases {
namespace {

using zerin_selfcheck::barrier_sync;
using zerin_selfcheck::sample;
using zerin_selfcheck::with_epoch;

// Builds an Exchange-kind sample in the given phase, which the cases below count as a barrier
// sample; they expect it in epoch 0 unless with_epoch sets another.
CycleSample exchange(std::uint32_t phase, std::uint32_t start, std::uint32_t end) {
  return sample(phase, StepKind::Exchange, "exchange", start, end);
}

// A Compute-kind sample in phase 7, a phase no case uses for a barrier; it never counts as an
// arrival and only pushes a tile's barrier sample later.
CycleSample compute(std::uint32_t start, std::uint32_t end) {
  return sample(7, StepKind::Compute, "k", start, end);
}

// Every profile here starts at cycle 0 and has one clock (shared_clock), so
// offsets are the counter values themselves.
TEST(BarrierArrivals, WorkedOutOnSmallProfiles) {
  // why names the case in failure output, and tiles lists (physical number, samples) in profile
  // order; expected is compared whole against the first record.
  struct Case {
    const char* why;
    std::vector<TileProfile> tiles;
    BarrierArrival expected;  // of barrier 0/1
    // The last tile by arrival where the exchanges' own differs.
    std::optional<std::uint32_t> other;
  };
  // Fields of expected run epoch, phase, participants, first_arrival, last_arrival, last_exit,
  // last_arriving_tile, spread, after. In the first case tile 0 arrives at min(10, 50) = 10 and
  // tile 1 at 30, so tile 1 is last, spread is 30 - 10 = 20 and after is 60 - 30 = 30; the
  // exchanges name tile 0 (latest start 50), so other is 1.
  const std::vector<Case> cases = {
      {"tile 0 reaches the barrier through a marked synchronization step at 10: it arrived "
       "then, not when its exchange step started (50, the exchanges' last entry)",
       {{0, {compute(0, 10), barrier_sync(1, 10, 20), exchange(1, 50, 60)}},
        {1, {exchange(1, 30, 60)}}},
       {0, 1, 2, 10, 30, 60, 1, 20, 30},
       1},
      {"a tile that meets the barrier again after another one arrived at its first sample",
       {{0, {exchange(1, 0, 10), exchange(2, 10, 20), exchange(1, 40, 50)}},
        {1, {exchange(1, 20, 50), exchange(2, 50, 55)}}},
       {0, 1, 2, 0, 20, 50, 1, 20, 30},
       1},
      {"one sample per tile: both readings name the same tile",
       {{0, {compute(0, 25), exchange(1, 25, 40)}}, {1, {exchange(1, 5, 40)}}},
       {0, 1, 2, 5, 25, 40, 0, 20, 15},
       std::nullopt},
      {"a tie for last: the first tile in profile order, whatever its number",
       {{5, {exchange(1, 30, 40)}},
        {3, {exchange(1, 30, 45)}},
        {4, {compute(0, 10), exchange(1, 10, 40)}}},
       {0, 1, 3, 10, 30, 45, 5, 20, 15},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ProfileReport report{1000, c.tiles};
    const std::vector<BarrierArrival> arrivals = barrier_arrivals(report, true);
    // ASSERT stops the case before front() is read on an empty result.
    ASSERT_FALSE(arrivals.empty());
    EXPECT_EQ(arrivals.front(), c.expected);
    // Only the 0/1 boundary is checked, because expected and other describe that barrier alone
    // (the second case also has 0/2).
    const std::vector<ExchangeBoundary> exchanges = exchange_boundaries(report);
    for (const ExchangeBoundary& barrier : exchanges) {
      if (barrier.epoch == 0 && barrier.phase == 1) {
        EXPECT_EQ(other_last_tile(barrier, arrivals), c.other);
      }
    }
  }
}

TEST(BarrierArrivals, ComeInEpochAndPhaseOrderAndMarkOnlyTheirOwnBarrier) {
  // Barrier 1/1 completes before 0/2; a barrier the arrivals lack is never
  // marked.
  const ProfileReport report{1000,
                             {{0, {with_epoch(exchange(1, 0, 10), 1), exchange(2, 20, 30)}},
                              {1, {with_epoch(exchange(1, 5, 10), 1), exchange(2, 25, 30)}}}};
  const std::vector<BarrierArrival> arrivals = barrier_arrivals(report, true);
  ASSERT_EQ(arrivals.size(), 2U);
  EXPECT_EQ(std::pair(arrivals[0].epoch, arrivals[0].phase), std::pair(0U, 2U));
  EXPECT_EQ(std::pair(arrivals[1].epoch, arrivals[1].phase), std::pair(1U, 1U));
  // 3/1 has no record in arrivals, so it gives nullopt whatever last_arriving_tile it carries.
  ExchangeBoundary elsewhere;
  elsewhere.epoch = 3;
  elsewhere.phase = 1;
  elsewhere.last_arriving_tile = 7;
  EXPECT_EQ(other_last_tile(elsewhere, arrivals), std::nullopt);
  // An empty report has no barrier samples, so no records.
  EXPECT_EQ(barrier_arrivals(ProfileReport{}, false), std::vector<BarrierArrival>{});
}

// The definition read plainly: per barrier, each tile entry's earliest start
// of its kept barrier samples on the axis (those of non-zero length there),
// the largest of them and the first tile in profile order with it. Counts in
// `cropped` the barrier samples it leaves out that only the crop made empty.
std::map<std::pair<std::uint32_t, std::uint32_t>, BarrierArrival> plain_arrivals(
    const ProfileReport& report, bool shared_clock, std::size_t& cropped) {
  // Same time_axis call as the code under test, so placement and cropping are read the same way.
  const TimeAxis axis = time_axis(report, shared_clock);
  std::map<std::pair<std::uint32_t, std::uint32_t>, BarrierArrival> barriers;
  for (const TileProfile& tile : report.tiles) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint64_t, std::uint64_t>>
        own;  // arrival, exit
    for (const CycleSample& s : tile.samples) {
      if (!is_exchange_boundary(s)) {
        continue;
      }
      const Interval placed = place(axis, s.start_cycle, s.end_cycle);
      if (placed.end <= placed.start) {
        // A sample that had length before placement but none after was emptied by the crop;
        // zero-length samples are dropped without being counted.
        cropped += s.start_cycle != s.end_cycle ? 1U : 0U;
        continue;
      }
      const auto key = std::pair(s.step.epoch, s.step.phase);
      // The first kept sample of a barrier sets arrival and exit; later ones widen them to the
      // earliest start and latest end.
      const auto [found, fresh] = own.try_emplace(key, placed.start, placed.end);
      if (!fresh) {
        found->second.first = std::min(found->second.first, placed.start);
        found->second.second = std::max(found->second.second, placed.end);
      }
    }
    // own is a std::map, so a tile's barriers are folded in ascending (epoch, phase), while tiles
    // come in profile order.
    for (const auto& [key, times] : own) {
      const auto [arrival, exit] = times;
      auto [found, fresh] = barriers.try_emplace(key);
      BarrierArrival& barrier = found->second;
      if (fresh) {
        // participants starts at 0 because the increment below counts this tile too; last_arrival
        // starts at this arrival, so this tile stays last until a strictly later one comes.
        barrier = {key.first, key.second, 0, arrival, arrival, exit, tile.physical_tile, 0, 0};
      }
      ++barrier.participants;
      barrier.first_arrival = std::min(barrier.first_arrival, arrival);
      barrier.last_exit = std::max(barrier.last_exit, exit);
      // Strictly greater: with arrivals 30 and 30 from tiles 5 then 3, tile 5 stays, as the fourth
      // case expects.
      if (arrival > barrier.last_arrival) {
        barrier.last_arrival = arrival;
        barrier.last_arriving_tile = tile.physical_tile;
      }
    }
  }
  // Derived only after every tile is folded in, since both bounds can move until then.
  for (auto& [key, barrier] : barriers) {
    barrier.spread_cycles = barrier.last_arrival - barrier.first_arrival;
    barrier.after_last_arrival_cycles = barrier.last_exit - barrier.last_arrival;
  }
  return barriers;
}

TEST(BarrierArrivals, AgreeWithAPlainReadingOnRandomProfiles) {
  std::size_t marked = 0;
  std::size_t cropped = 0;
  // 300 seeds, each read with both clock settings and with Threads{3}, so chunked scanning must
  // give the same records as the serial reading.
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const ProfileReport report = zerin_reference::random_profile(seed);
    const CompactProfile profile = compact_profile(report);
    for (const bool shared_clock : {true, false}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", shared clock " << shared_clock);
      const TimeAxis axis = time_axis(profile, shared_clock);
      const auto expected = plain_arrivals(report, shared_clock, cropped);
      const std::vector<BarrierArrival> arrivals =
          barrier_arrivals(profile, shared_clock, Threads{3});
      // Equal sizes plus at() finding every record's key (it throws otherwise) means both readings
      // hold the same barriers.
      ASSERT_EQ(arrivals.size(), expected.size());
      for (const BarrierArrival& arrival : arrivals) {
        EXPECT_EQ(arrival, expected.at({arrival.epoch, arrival.phase}));
      }
      for (const ExchangeBoundary& measured : exchange_boundaries(profile)) {
        const ExchangeBoundary barrier = crop_boundary(measured, axis.crop);
        const auto plain = expected.find({barrier.epoch, barrier.phase});
        // Expected: the plain last tile when the plain reading has the barrier and names a tile
        // other than the cropped boundary's, otherwise nullopt.
        const std::optional<std::uint32_t> other = other_last_tile(barrier, arrivals);
        // A barrier whose samples were all dropped has no arrival to differ.
        EXPECT_EQ(other, plain != expected.end() &&
                                 plain->second.last_arriving_tile != barrier.last_arriving_tile
                             ? std::optional(plain->second.last_arriving_tile)
                             : std::nullopt);
        marked += other ? 1U : 0U;
      }
    }
  }
  // Both counts check the test itself: without disagreements or samples emptied by the crop, the
  // comparisons above would not reach those cases.
  EXPECT_GT(marked, 0U) << "the random profiles must hold barriers the two readings disagree on";
  EXPECT_GT(cropped, 0U) << "the random profiles must hold barrier samples the crop drops";
}

// The tiles of each barrier read plainly: every tile entry's earliest start
// and latest end of its kept samples of it, ordered by arrival, ties in
// profile order. Asked for every barrier of the plain reading, one that no
// sample has, and one twice.
TEST(BarrierTiles, AgreeWithAPlainReadingOnRandomProfiles) {
  // Counts barriers where more than one tile waited 0, so the profile-order tie rule is known to
  // be reached.
  std::size_t ties = 0;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const ProfileReport report = zerin_reference::random_profile(seed);
    const CompactProfile profile = compact_profile(report);
    for (const bool shared_clock : {true, false}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", shared clock " << shared_clock);
      const TimeAxis axis = time_axis(profile, shared_clock);
      std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<TileArrival>> expected;
      for (const TileProfile& tile : report.tiles) {
        std::map<std::pair<std::uint32_t, std::uint32_t>, TileArrival> own;
        for (const CycleSample& s : tile.samples) {
          const Interval placed = place(axis, s.start_cycle, s.end_cycle);
          // Unlike plain_arrivals, this filter counts no cropped samples.
          if (!is_exchange_boundary(s) || placed.end <= placed.start) {
            continue;
          }
          // On a fresh key the min and max below leave the placed values unchanged.
          const auto [found, fresh] =
              own.try_emplace(std::pair(s.step.epoch, s.step.phase),
                              TileArrival{tile.physical_tile, placed.start, placed.end, 0});
          found->second.arrival = std::min(found->second.arrival, placed.start);
          found->second.exit = std::max(found->second.exit, placed.end);
        }
        // Pushing tile by tile in report order lists each barrier's tiles in profile order before
        // the sort.
        for (const auto& [key, arrival] : own) {
          expected[key].push_back(arrival);
        }
      }
      std::vector<BarrierName> asked;
      for (auto& [key, tiles] : expected) {
        std::uint64_t last = 0;
        for (const TileArrival& tile : tiles) {
          last = std::max(last, tile.arrival);
        }
        std::size_t last_tiles = 0;
        for (TileArrival& tile : tiles) {
          // Wait is measured against the barrier's largest arrival, so a tile that arrived last
          // waits 0.
          tile.wait_cycles = last - tile.arrival;
          last_tiles += tile.wait_cycles == 0 ? 1U : 0U;
        }
        ties += last_tiles > 1 ? 1U : 0U;
        // stable_sort keeps profile order among equal arrivals, which barrier_tiles must match.
        std::stable_sort(tiles.begin(), tiles.end(),
                         [](const auto& a, const auto& b) { return a.arrival < b.arrival; });
        asked.push_back({key.first, key.second});
      }
      // Asked after the sorted keys; the check compares it with expected.find, which gives empty
      // tiles when no kept sample has that barrier.
      asked.push_back({99, 99});
      if (!expected.empty()) {
        // The first barrier is asked again, so a repeat must be answered again in the order asked.
        asked.push_back(asked.front());
      }
      const std::vector<BarrierTiles> found =
          barrier_tiles(profile, shared_clock, asked, Threads{3});
      ASSERT_EQ(found.size(), asked.size());
      for (std::size_t b = 0; b < asked.size(); ++b) {
        EXPECT_EQ(std::pair(found[b].epoch, found[b].phase),
                  std::pair(asked[b].epoch, asked[b].phase));
        const auto plain = expected.find({asked[b].epoch, asked[b].phase});
        EXPECT_EQ(found[b].tiles,
                  plain == expected.end() ? std::vector<TileArrival>{} : plain->second);
      }
    }
  }
  EXPECT_GT(ties, 0U) << "the random profiles must hold barriers with a tie for last";
}

}  // namespace
}  // namespace zerin_profile::phases
