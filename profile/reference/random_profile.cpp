/*
 * Builds a pseudo-random ProfileReport from a seed. It first makes a pool of distinct steps with
 * varied kinds, metadata and exchange activities, then up to options.most_tiles tiles whose
 * samples take their steps from that pool. Half the time cycles start near the 32-bit wrap, and
 * now and then samples run backwards, have zero length or overlap the next. Every value comes from
 * one mt19937_64 in a fixed order of draws, so a seed yields the same report, and changing the
 * order of any draw changes everything after it.
 */
#include "profile/reference/random_profile.h"

#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zerin_reference {
namespace {

using zerin_package::profile::CycleSample;
using zerin_package::profile::ExchangeActivityKind;
using zerin_package::profile::ProfileExchangeActivity;
using zerin_package::profile::ProfileReport;
using zerin_package::profile::ProfileStep;
using zerin_package::profile::StepKind;
using zerin_package::profile::TileProfile;

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // A number in [low, high].
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    // Takes exactly one engine draw, reduced modulo the span, so each call advances the sequence
    // by one.
    return low + engine_() % (high - low + 1);
  }
  std::uint32_t between32(std::uint64_t low, std::uint64_t high) {
    return static_cast<std::uint32_t>(between(low, high));
  }
  // True for about chance in 100 calls: 0 never, 100 always.
  bool percent(std::uint64_t chance) { return between(1, 100) <= chance; }
  template <typename T, std::size_t N>
  T pick(const std::array<T, N>& items) {
    return items.at(between(0, N - 1));
  }

 private:
  std::mt19937_64 engine_;
};

constexpr std::array<std::string_view, 6> kKernels{
    "", "gemm", "conv", "(no kernel)", "repeat-remainder", "norm"};
constexpr std::array<std::string_view, 4> kOperations{"", "block0/gemm", "block1/conv",
                                                      "block1/exchange"};
// Work cycle texts that mix plain numbers with a fraction, a negative, non-numeric text, an
// overflowing exponent, NaN and a leading space.
constexpr std::array<std::string_view, 9> kWork{"5",   "10",    "0",   "12.5", "-1",
                                                "abc", "1e400", "NaN", " 7"};

ProfileStep random_step(Random& random) {
  ProfileStep step;
  step.local_index = random.between32(0, 3);
  step.phase = random.between32(0, 5);
  step.epoch = random.between32(0, 2);
  step.operation = std::string(random.pick(kOperations));
  // Of the 21 draws, 8 give kind 1, 5 kind 0, 4 kind 2, 2 kind 3 and 2 kind 7.
  const std::uint64_t kind = random.between(0, 20);
  // Mostly compute and exchange; now and then a kind outside the four.
  step.kind = static_cast<StepKind>(kind < 8    ? 1
                                    : kind < 13 ? 0
                                    : kind < 17 ? 2
                                    : kind < 19 ? 3
                                                : 7);
  step.kernel = std::string(random.pick(kKernels));
  // Zero to four entries; the same key may appear more than once in a step.
  for (std::uint64_t m = random.between(0, 4); m > 0; --m) {
    switch (random.between(0, 7)) {
      case 0:
        step.metadata.push_back({"usefulCycles", std::string(random.pick(kWork))});
        break;
      case 1:
        step.metadata.push_back({"physicalWorkCycles", std::string(random.pick(kWork))});
        break;
      case 2:
        step.metadata.push_back({"reason", random.percent(80) ? "ExchangeBarrier" : "Other"});
        break;
      case 3:
        step.metadata.push_back({"active", random.percent(60) ? "false" : "true"});
        break;
      case 4:
        step.metadata.push_back({"invocations", std::to_string(random.between(0, 3))});
        break;
      case 5:
        step.metadata.push_back({"uniformInvocations", random.percent(70) ? "true" : "no"});
        break;
      default:
        step.metadata.push_back(
            {random.percent(50) ? "dtype" : "rows", std::to_string(random.between(0, 2))});
        break;
    }
  }
  if (random.percent(60)) {
    // Six in ten steps carry exchange cycles, with zero to four activities.
    step.exchange_event_cycles = random.between32(0, 40);
    for (std::uint64_t a = random.between(0, 4); a > 0; --a) {
      ProfileExchangeActivity activity;
      activity.kind = static_cast<ExchangeActivityKind>(random.between(0, 3));
      // Start and end are drawn independently, so an activity may end before it starts.
      activity.start_cycle = random.between32(0, 50);
      activity.end_cycle = random.between32(0, 50);
      activity.fanout = static_cast<std::uint16_t>(random.between(0, 2));
      activity.paired = random.percent(50);
      step.exchange_activities.push_back(activity);
    }
  }
  return step;
}

}  // namespace

ProfileReport random_profile(std::uint64_t seed, const RandomProfileOptions& options) {
  Random random(seed);
  std::vector<ProfileStep> steps;
  steps.reserve(options.distinct_steps);
  for (std::size_t s = 0; s < options.distinct_steps; ++s) {
    // The whole pool is drawn before the report, so changing distinct_steps shifts every later
    // draw.
    steps.push_back(random_step(random));
  }
  ProfileReport report;
  // About one report in ten has no clock rate.
  report.clock_hz = random.percent(10) ? 0 : 1'000'000'000;
  const std::uint64_t tiles = random.between(0, options.most_tiles);
  // Near the wrap, so that some tiles start before it and some after.
  const std::uint64_t base = random.percent(50) ? 0xFFFFFF00ULL : random.between(0, 1000);
  // now stays in 64 bits and is cut to 32 when stored, so from 0xFFFFFF00 a few hundred cycles
  // carry past 2^32 and wrap to small values.
  for (std::uint64_t t = 0; t < tiles; ++t) {
    TileProfile tile;
    // Tile numbers may repeat, and about a tenth are 0.
    tile.physical_tile = random.percent(10) ? 0 : random.between32(0, 40);
    const std::uint64_t count =
        random.percent(10) ? 0 : random.between(1, options.most_samples_per_tile);
    std::uint64_t now = base + random.between(0, 300);
    for (std::uint64_t s = 0; s < count; ++s) {
      CycleSample sample;
      // Samples copy steps from the pool, so equal steps recur across samples and tiles.
      sample.step = steps[random.between(0, steps.size() - 1)];
      if (random.percent(3)) {
        now -= random.between(0, 40);  // out of order
      }
      // Five in a hundred samples have zero length.
      const std::uint64_t length = random.percent(5) ? 0 : random.between(1, 60);
      sample.start_cycle = static_cast<std::uint32_t>(now);
      sample.end_cycle = static_cast<std::uint32_t>(now + length);
      if (!random.percent(5)) {
        now += length;  // else the next sample overlaps this one
      }
      // A gap of 0 to 5 cycles before the next sample.
      now += random.between(0, 5);
      tile.samples.push_back(std::move(sample));
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

}  // namespace zerin_reference
