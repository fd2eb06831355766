// The phase and exchange analyses spread over ranks (threads of this process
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
#include <vector>

#include "core/archive.h"
#include "core/compact_profile.h"
#include "core/in_process_ranks.h"
#include "core/parallel.h"
#include "profile/exchange.h"
#include "profile/phases/arrivals.h"
#include "profile/phases/phase_work.h"
#include "profile/reference/random_profile.h"
#include "profile/time_base.h"

namespace zerin_profile::phases {
namespace {

// What phases and exchanges report, but the texts around them.
struct Answers {
  std::vector<PhaseWork> phases;
  std::vector<BarrierArrival> arrivals;
  std::vector<ExchangeBoundary> barriers;
  ExchangeActivitySummary summary;
  std::string refused;  // what a rank threw instead, ArchiveError's text

  bool operator==(const Answers&) const = default;
};

// gtest finds a printer by this name.
void PrintTo(const Answers& answers, std::ostream* out) {  // NOLINT(readability-identifier-naming)
  *out << answers.phases.size() << " phases, " << answers.arrivals.size() << " arrivals, "
       << answers.barriers.size() << " barriers, " << answers.summary.exchange_samples
       << " exchange samples, refused: \"" << answers.refused << '"';
}

Answers analyse(const CompactProfile& profile, bool shared_clock, Threads threads) {
  Answers answers;
  try {
    answers.phases = phase_work(profile, shared_clock, threads);
    answers.arrivals = barrier_arrivals(profile, shared_clock, threads);
    answers.barriers = exchange_boundaries(profile, time_axis(profile, shared_clock), threads);
    answers.summary = exchange_activity_summary(profile, threads);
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
  };
  std::size_t barriers = 0;  // the profiles must have some
  for (const Shape& shape : shapes) {
    for (std::uint64_t seed = 0; seed < shape.seeds; ++seed) {
      const ProfileReport report = zerin_reference::random_profile(seed, shape.options);
      const CompactProfile profile =
          compact_profile(shape.distinct ? distinct_tiles(report) : report);
      const bool shared_clock = seed % 2 == 1;
      const Answers expected = analyse(profile, shared_clock, Threads{1});
      barriers += expected.arrivals.size();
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
}

// Each exchange of the analyses, its bytes from one rank cut short, lengthened
// or overwritten: every rank refuses them with one message (or, for an
// overwrite that still reads as some partial, every rank finishes alike),
// never a crash, a hang or ranks that disagree.
TEST(SpreadPhases, DamagedPartialsAreRefusedByEveryRank) {
  const CompactProfile profile = compact_profile(zerin_reference::random_profile(
      7, {.most_tiles = 40, .most_samples_per_tile = 150, .distinct_steps = 40}));
  const Answers expected = analyse(profile, false, Threads{1});
  ASSERT_FALSE(expected.phases.empty());
  ASSERT_FALSE(expected.arrivals.empty());
  // The exchanges analyse() makes: the barriers and the phase work for the
  // phases, the arrivals, the barriers again, and the activity sums and
  // barriers for the summary.
  constexpr std::size_t kExchanges = 6;
  constexpr std::size_t kRanks = 3;
  std::size_t refused = 0;
  testing_ranks::on_damaged_ranks(
      kRanks, 1, kExchanges,
      [&](ChunkDistribution& distribution) {
        return analyse(testing_ranks::share_of(profile, kRanks, distribution.rank()), false,
                       Threads{1, &distribution});
      },
      [&](const testing_ranks::Damage& damage, std::size_t exchange,
          const std::vector<Answers>& answers, const std::vector<std::string>& thrown) {
        SCOPED_TRACE(testing::Message() << "exchange " << exchange << ": " << damage.why);
        EXPECT_THAT(thrown, testing::Each(std::string()));
        EXPECT_THAT(answers, testing::Each(answers.front()));
        if (damage.refused) {
          EXPECT_THAT(answers.front().refused, testing::StartsWith("archive: "));
        }
        refused += answers.front().refused.empty() ? 0U : 1U;
      });
  EXPECT_GT(refused, kExchanges * 3);
}

}  // namespace
}  // namespace zerin_profile::phases
