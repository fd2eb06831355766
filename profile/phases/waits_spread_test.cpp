// The wait and critical-path analyses spread over ranks (threads of this process standing in
// for MPI's): every rank finds what one process finds, whether it holds the
// whole profile or only its own chunks' tiles, and bytes damaged on the way
// are refused alike by every rank.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/archive.h"
#include "core/compact_profile.h"
#include "core/in_process_ranks.h"
#include "core/parallel.h"
#include "core/result.h"
#include "profile/phases/critical_path.h"
#include "profile/phases/waits.h"
#include "profile/reference/random_profile.h"

namespace zerin_profile::phases {
namespace {

// What the analyses report, or the text of the ArchiveError a rank threw.
struct Answers {
  WaitReport waits;
  CriticalPath path;
  std::string no_path;  // why there is none
  std::string refused;

  bool operator==(const Answers&) const = default;
};

// gtest finds a printer by this name.
void PrintTo(const Answers& answers, std::ostream* out) {  // NOLINT(readability-identifier-naming)
  *out << answers.waits.barriers.size() << " barriers, " << answers.waits.tiles.size() << " tiles, "
       << answers.waits.kernels.size() << " kernels, wait " << answers.waits.wait_tile_cycles
       << ", refused: \"" << answers.refused << '"';
}

Answers analyse(const CompactProfile& profile, bool shared_clock, Threads threads) {
  Answers answers;
  try {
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
// some, which the records name alike.
ProfileReport distinct_tiles(ProfileReport report) {
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    report.tiles[t].physical_tile = static_cast<std::uint32_t>(100 + t);
  }
  return report;
}

TEST(SpreadWaits, EveryRankFindsWhatOneProcessFinds) {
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
  // The profiles must have waits blamed on kernels, ties for last, paths
  // through several barriers and barriers met in contradicting orders.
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
  EXPECT_GT(blamed, 0U);
  EXPECT_GT(ties, 0U);
  EXPECT_GT(paths, 0U);
  EXPECT_GT(no_paths, 0U);
}

// Each exchange of the analyses, its bytes from one rank cut short,
// lengthened or overwritten: every rank refuses them with one message (or,
// for an overwrite that still reads as some partial, every rank finishes
// alike), never a crash, a hang or ranks that disagree.
TEST(SpreadWaits, DamagedPartialsAreRefusedByEveryRank) {
  // The first of these profiles with a path through several barriers, so
  // that every exchange carries something.
  CompactProfile profile;
  Answers expected;
  for (std::uint64_t seed = 0; expected.path.barriers < 2; ++seed) {
    ASSERT_LT(seed, 40U);
    profile = compact_profile(zerin_reference::random_profile(seed));
    expected = analyse(profile, false, Threads{1});
  }
  ASSERT_FALSE(expected.waits.barriers.empty());
  // The exchanges of the waits (the barriers' facts, then the tiles' records
  // with the barriers' arrivals and work) and of the path (the chains'
  // links, the barriers' facts and the work at the path's barriers).
  constexpr std::size_t kExchanges = 5;
  constexpr std::size_t kRanks = 2;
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
