// The phase, exchange, wait and critical-path analyses spread over ranks (threads of this process
// standing in for MPI's): every rank finds what one process finds, whether it
// holds the whole profile or only its own chunks' tiles, and bytes damaged on
// the way are refused alike by every rank.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/archive.h"
#include "core/compact_profile.h"
#include "core/in_process_ranks.h"
#include "core/parallel.h"
#include "core/result.h"
#include "profile/exchange.h"
#include "profile/phases/arrivals.h"
#include "profile/phases/critical_path.h"
#include "profile/phases/phase_work.h"
#include "profile/phases/waits.h"
#include "profile/reference/random_profile.h"
#include "profile/time_base.h"

namespace zerin_profile::phases {
namespace {

// What phases, exchanges, waits and critical-path report, but the texts
// around them.
struct Answers {
  std::vector<PhaseWork> phases;
  std::vector<BarrierArrival> arrivals;
  std::vector<ExchangeBoundary> barriers;
  ExchangeActivitySummary summary;
  WaitReport waits;
  CriticalPath path;
  std::string no_path;  // why there is none
  std::string refused;  // what a rank threw instead, ArchiveError's text

  bool operator==(const Answers&) const = default;
};

// gtest finds a printer by this name.
void PrintTo(const Answers& answers, std::ostream* out) {  // NOLINT(readability-identifier-naming)
  *out << answers.phases.size() << " phases, " << answers.arrivals.size() << " arrivals, "
       << answers.barriers.size() << " barriers, " << answers.summary.exchange_samples
       << " exchange samples, " << answers.waits.barriers.size() << " barriers waited at, "
       << answers.waits.tiles.size() << " tiles waiting, wait " << answers.waits.wait_tile_cycles
       << ", a path of " << answers.path.segments.size() << " segments from " << answers.path.start
       << " to " << answers.path.end << " \"" << answers.no_path << "\", refused: \""
       << answers.refused << '"';
}

Answers analyse(const CompactProfile& profile, bool shared_clock, Threads threads) {
  Answers answers;
  try {
    answers.phases = phase_work(profile, shared_clock, threads);
    answers.arrivals = barrier_arrivals(profile, shared_clock, threads);
    answers.barriers = exchange_boundaries(profile, time_axis(profile, shared_clock), threads);
    answers.summary = exchange_activity_summary(profile, threads);
    answers.waits = waits(profile, shared_clock, threads);
    Result<CriticalPath> path = critical_path(profile, shared_clock, threads);
    if (path) {
      answers.path = std::move(path).value();
    } else {
      answers.no_path = path.error().message;
    }
  } catch (const ArchiveError& error) {
    answers = Answers{};
    answers.refused = error.what();
  }
  return answers;
}

// Tiles given distinct physical numbers: the random profiles mostly repeat
// some, whose tiles count once however many entries (and ranks) share them.
ProfileReport distinct_tiles(ProfileReport report) {
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    report.tiles[t].physical_tile = static_cast<std::uint32_t>(100 + t);
  }
  return report;
}

TEST(SpreadPhases, EveryRankFindsWhatOneProcessFinds) {
  struct Shape {
    const char* why;
    zerin_reference::RandomProfileOptions options;
    bool distinct;
    std::uint64_t seeds;
  };
  const std::vector<Shape> shapes = {
      {"default", {}, false, 24},
      {"distinct tiles", {}, true, 8},
      {"fewer tiles than ranks", {.most_tiles = 3}, false, 8},
      {"one huge tile", {.most_tiles = 1, .most_samples_per_tile = 3000}, false, 2},
      {"several tiles a chunk",
       {.most_tiles = 40, .most_samples_per_tile = 150, .distinct_steps = 40},
       false,
       3},
      {"empty", {.most_tiles = 0}, false, 1},
  };
  // The profiles must have barriers, waits blamed on kernels, ties for last,
  // paths through several barriers and barriers met in contradicting orders.
  std::size_t barriers = 0;
  std::size_t blamed = 0;
  std::size_t ties = 0;
  std::size_t paths = 0;
  std::size_t no_paths = 0;
  for (const Shape& shape : shapes) {
    for (std::uint64_t seed = 0; seed < shape.seeds; ++seed) {
      const ProfileReport report = zerin_reference::random_profile(seed, shape.options);
      const CompactProfile profile =
          compact_profile(shape.distinct ? distinct_tiles(report) : report);
      const bool shared_clock = seed % 2 == 1;
      const Answers expected = analyse(profile, shared_clock, Threads{1});
      ASSERT_EQ(expected.refused, "");
      barriers += expected.arrivals.size();
      for (const BarrierWait& barrier : expected.waits.barriers) {
        blamed += barrier.blame.size() > 1 ? 1U : 0U;
        ties += barrier.participants > 1 && barrier.slack_cycles == 0 ? 1U : 0U;
      }
      paths += expected.path.barriers > 1 ? 1U : 0U;
      no_paths += expected.no_path.empty() ? 0U : 1U;
      testing_ranks::on_every_spread(
          profile,
          [&](const CompactProfile& held, Threads threads) {
            return analyse(held, shared_clock, threads);
          },
          [&](const std::string& label, const std::vector<Answers>& answers,
              const std::vector<std::string>& thrown) {
            SCOPED_TRACE(testing::Message() << shape.why << ", seed " << seed << ", " << label);
            EXPECT_THAT(thrown, testing::Each(std::string()));
            EXPECT_THAT(answers, testing::Each(expected));
          });
    }
  }
  EXPECT_GT(barriers, 0U);
  EXPECT_GT(blamed, 0U);
  EXPECT_GT(ties, 0U);
  EXPECT_GT(paths, 0U);
  EXPECT_GT(no_paths, 0U);
}

// Each exchange of the analyses, its bytes from one rank cut short, lengthened
// or overwritten: every rank refuses them with one message (or, for an
// overwrite that still reads as some partial, every rank finishes alike),
// never a crash, a hang or ranks that disagree.
TEST(SpreadPhases, DamagedPartialsAreRefusedByEveryRank) {
  // The exchanges analyse() makes: the barriers and the phase work for the
  // phases, the arrivals, the barriers again, the activity sums and barriers
  // for the summary; the barriers' facts and then the tiles' records with the
  // arrivals and work for the waits; the chains' links, the barriers' facts
  // and the work at the path's barriers for the path (only the first without
  // one).
  constexpr std::size_t kExchanges = 11;
  // Many tiles on 3 ranks, whose barriers admit no path; and the first of
  // the smaller profiles with a path through several barriers, on 2.
  struct Fixture {
    CompactProfile profile;
    std::size_t ranks;
  };
  std::vector<Fixture> fixtures;
  fixtures.push_back(
      {compact_profile(zerin_reference::random_profile(
           7, {.most_tiles = 40, .most_samples_per_tile = 150, .distinct_steps = 40})),
       3});
  for (std::uint64_t seed = 0; fixtures.size() < 2; ++seed) {
    ASSERT_LT(seed, 40U);
    CompactProfile profile = compact_profile(zerin_reference::random_profile(seed));
    if (analyse(profile, false, Threads{1}).path.barriers > 1) {
      fixtures.push_back({std::move(profile), 2});
    }
  }
  for (const Fixture& fixture : fixtures) {
    const Answers expected = analyse(fixture.profile, false, Threads{1});
    ASSERT_FALSE(expected.phases.empty());
    ASSERT_FALSE(expected.arrivals.empty());
    ASSERT_FALSE(expected.waits.barriers.empty());
    std::size_t refused = 0;
    testing_ranks::on_damaged_ranks(
        fixture.ranks, 1, kExchanges,
        [&](ChunkDistribution& distribution) {
          return analyse(
              testing_ranks::share_of(fixture.profile, fixture.ranks, distribution.rank()), false,
              Threads{1, &distribution});
        },
        [&](const testing_ranks::Damage& damage, std::size_t exchange,
            const std::vector<Answers>& answers, const std::vector<std::string>& thrown) {
          SCOPED_TRACE(testing::Message()
                       << fixture.ranks << " ranks, exchange " << exchange << ": " << damage.why);
          EXPECT_THAT(thrown, testing::Each(std::string()));
          EXPECT_THAT(answers, testing::Each(answers.front()));
          if (damage.refused && (exchange < 9 || expected.no_path.empty())) {
            EXPECT_THAT(answers.front().refused, testing::StartsWith("archive: "));
          }
          refused += answers.front().refused.empty() ? 0U : 1U;
        });
    EXPECT_GT(refused, (expected.no_path.empty() ? kExchanges : 9) * 3);
  }
}

}  // namespace
}  // namespace zerin_profile::phases
