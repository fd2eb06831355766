// Time of each analysis on a generated compact profile of 1,472 tiles x 2,000
// samples (the size of a large real run), with 1 and 2 threads (the argument);
// the query by kernel also on ten times the samples per tile, to show that its
// time grows in proportion. A profile is built once, before any timing; every benchmark reports
// samples/s over the whole profile and wall-clock time, since the work is
// spread over threads.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "profile/calibration.h"
#include "profile/check.h"
#include "profile/diff.h"
#include "profile/exchange.h"
#include "profile/phases/critical_path.h"
#include "profile/phases/phase_work.h"
#include "profile/phases/waits.h"
#include "profile/phases/what_if.h"
#include "profile/query.h"
#include "synthetic/synthetic_profile.h"

namespace {

using zerin_profile::CompactProfile;

const CompactProfile& profile() {
  static const CompactProfile generated = zerin_synthetic::generate(
      {.tiles = 1472, .samples_per_tile = 2000, .kernels = 24, .seed = 1});
  return generated;
}

// A second run of the same size, for the comparison of two runs.
const CompactProfile& other_profile() {
  static const CompactProfile generated = zerin_synthetic::generate(
      {.tiles = 1472, .samples_per_tile = 2000, .kernels = 24, .seed = 2});
  return generated;
}

// Ten times the samples per tile (29.4 M samples), made only when a
// benchmark asks: the query's time should grow in proportion.
const CompactProfile& ten_times_profile() {
  static const CompactProfile generated = zerin_synthetic::generate(
      {.tiles = 1472, .samples_per_tile = 20000, .kernels = 24, .seed = 1});
  return generated;
}

zerin_profile::Threads threads_of(const benchmark::State& state) {
  return zerin_profile::Threads{static_cast<std::size_t>(state.range(0))};
}

void count_samples(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(profile().sample_count()) *
                          static_cast<std::int64_t>(state.iterations()));
}

// Runs `analysis(profile, threads)` in the timing loop.
template <typename Analysis>
void run(benchmark::State& state, const Analysis& analysis) {
  const CompactProfile& columns = profile();
  const zerin_profile::Threads threads = threads_of(state);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's idiom
    benchmark::DoNotOptimize(analysis(columns, threads));
  }
  count_samples(state);
}

void query_with(benchmark::State& state, const zerin_profile::Query& query) {
  run(state, [&query](const CompactProfile& columns, zerin_profile::Threads threads) {
    return zerin_profile::query(columns, query, threads);
  });
}

void query_by_kernel(benchmark::State& state) { query_with(state, {}); }

// The same query over ten times the samples per tile.
void query_by_kernel_ten_times_the_samples(benchmark::State& state) {
  const CompactProfile& columns = ten_times_profile();
  const zerin_profile::Threads threads = threads_of(state);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's idiom
    benchmark::DoNotOptimize(zerin_profile::query(columns, {}, threads));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(columns.sample_count()) *
                          static_cast<std::int64_t>(state.iterations()));
}

void query_by_phase_listing_100(benchmark::State& state) {
  zerin_profile::Query query;
  query.group_by = zerin_profile::GroupBy::Phase;
  query.sample_limit = 100;
  query_with(state, query);
}

void query_by_tile(benchmark::State& state) {
  zerin_profile::Query query;
  query.group_by = zerin_profile::GroupBy::Tile;
  query_with(state, query);
}

void query_filtered_at_offset(benchmark::State& state) {
  zerin_profile::Query query;
  query.kind = zerin_profile::StepKind::Compute;
  query.metadata = {{"dtype", "half"}};
  query.at_offset = 1'000'000;
  query_with(state, query);
}

void exchange_boundaries(benchmark::State& state) {
  run(state, [](const CompactProfile& columns, zerin_profile::Threads threads) {
    return zerin_profile::exchange_boundaries(columns, threads);
  });
}

void exchange_activity_summary(benchmark::State& state) {
  run(state, [](const CompactProfile& columns, zerin_profile::Threads threads) {
    return zerin_profile::exchange_activity_summary(columns, threads);
  });
}

void phase_work(benchmark::State& state) {
  run(state, [](const CompactProfile& columns, zerin_profile::Threads threads) {
    return zerin_profile::phases::phase_work(columns, false, threads);
  });
}

void waits(benchmark::State& state) {
  run(state, [](const CompactProfile& columns, zerin_profile::Threads threads) {
    return zerin_profile::phases::waits(columns, false, threads);
  });
}

void critical_path(benchmark::State& state) {
  run(state, [&state](const CompactProfile& columns, zerin_profile::Threads threads) {
    auto path = zerin_profile::phases::critical_path(columns, false, threads);
    if (!path) {
      state.SkipWithError(path.error().message.c_str());
    }
    return path;
  });
}

// The first kernel of the profile twice as fast, with the compute balanced
// after it.
void what_if_speedup_balanced(benchmark::State& state) {
  std::string kernel;
  for (const zerin_profile::ProfileStep& step : profile().steps()) {
    if (step.kind == zerin_profile::StepKind::Compute && !step.kernel.empty() &&
        step.kernel != zerin_profile::kRepeatRemainder) {
      kernel = step.kernel;
      break;
    }
  }
  const zerin_profile::phases::WhatIfChanges changes{{{kernel, {2, 1}}}, {}, true};
  run(state, [&changes, &state](const CompactProfile& columns, zerin_profile::Threads threads) {
    auto answer = zerin_profile::phases::what_if(columns, false, changes, threads);
    if (!answer) {
      state.SkipWithError(answer.error().message.c_str());
    }
    return answer;
  });
}

// One profile added to an empty accumulator, then the database.
void calibrate_profile(benchmark::State& state) {
  run(state, [&state](const CompactProfile& columns, zerin_profile::Threads threads) {
    zerin_profile::CalibrationAccumulator accumulator;
    if (const auto error = zerin_profile::add_profile(accumulator, columns, threads)) {
      state.SkipWithError(error->message.c_str());
    }
    return zerin_profile::calibration_database(std::move(accumulator), "target", "build", threads);
  });
}

// The health check that every subcommand runs on load.
void check_profile(benchmark::State& state) {
  run(state, [](const CompactProfile& columns, zerin_profile::Threads threads) {
    return zerin_profile::check_profile(columns, false, threads);
  });
}

// One run summarised for a comparison, by (operation, kernel).
void summarize_run(benchmark::State& state) {
  run(state, [](const CompactProfile& columns, zerin_profile::Threads threads) {
    return zerin_profile::summarize_run(columns, zerin_profile::DiffGrouping::OperationKernel,
                                        false, threads);
  });
}

// Two runs compared, from their profiles: both summaries, the U tests and the
// bootstrap intervals (samples/s counts one profile's samples).
void diff_profiles(benchmark::State& state) {
  run(state, [](const CompactProfile& columns, zerin_profile::Threads threads) {
    return zerin_profile::diff_profiles(
        columns, other_profile(), zerin_profile::DiffGrouping::OperationKernel, false, {}, threads);
  });
}

constexpr auto kUnit = benchmark::kMillisecond;
#define ZERIN_BENCHMARK(name) \
  BENCHMARK(name)->ArgName("threads")->Arg(1)->Arg(2)->UseRealTime()->Unit(kUnit)
ZERIN_BENCHMARK(query_by_kernel);
ZERIN_BENCHMARK(query_by_kernel_ten_times_the_samples);
ZERIN_BENCHMARK(query_by_phase_listing_100);
ZERIN_BENCHMARK(query_by_tile);
ZERIN_BENCHMARK(query_filtered_at_offset);
ZERIN_BENCHMARK(exchange_boundaries);
ZERIN_BENCHMARK(exchange_activity_summary);
ZERIN_BENCHMARK(phase_work);
ZERIN_BENCHMARK(waits);
ZERIN_BENCHMARK(critical_path);
ZERIN_BENCHMARK(what_if_speedup_balanced);
ZERIN_BENCHMARK(calibrate_profile);
ZERIN_BENCHMARK(check_profile);
ZERIN_BENCHMARK(summarize_run);
ZERIN_BENCHMARK(diff_profiles);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  profile();  // generate the profiles before any timing starts
  other_profile();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
