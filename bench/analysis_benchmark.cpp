// Time of each analysis on a generated profile of 1,472 tiles x 2,000 samples
// (the size of a large real run). The profile is built once; every benchmark
// reports samples/s over the whole profile.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "profile/calibration.h"
#include "profile/exchange.h"
#include "profile/phases/phase_work.h"
#include "profile/query.h"
#include "synthetic/synthetic_profile.h"

namespace {

using zerin_package::profile::ProfileReport;

const ProfileReport& profile() {
  static const ProfileReport report = zerin_synthetic::generate_profile(
      {.tiles = 1472, .samples_per_tile = 2000, .kernels = 24, .seed = 1});
  return report;
}

void count_samples(benchmark::State& state) {
  std::int64_t samples = 0;
  for (const auto& tile : profile().tiles) {
    samples += static_cast<std::int64_t>(tile.samples.size());
  }
  state.SetItemsProcessed(samples * static_cast<std::int64_t>(state.iterations()));
}

// The compact form of profile(), made on first use outside any timing.
const zerin_profile::CompactProfile& compact() {
  static const zerin_profile::CompactProfile compact = zerin_profile::compact_profile(profile());
  return compact;
}

// Runs the query on the compact profile with state.range(0) threads.
void query_with(benchmark::State& state, const zerin_profile::Query& query) {
  const zerin_profile::CompactProfile& columns = compact();
  const zerin_profile::Threads threads{static_cast<std::size_t>(state.range(0))};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's idiom
    benchmark::DoNotOptimize(zerin_profile::query(columns, query, threads));
  }
  count_samples(state);
}

void query_by_kernel(benchmark::State& state) { query_with(state, {}); }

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
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's idiom
    benchmark::DoNotOptimize(zerin_profile::exchange_boundaries(profile()));
  }
  count_samples(state);
}

void exchange_activity_summary(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's idiom
    benchmark::DoNotOptimize(zerin_profile::exchange_activity_summary(profile()));
  }
  count_samples(state);
}

void phase_work(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's idiom
    benchmark::DoNotOptimize(zerin_profile::phases::phase_work(profile(), false));
  }
  count_samples(state);
}

void calibrate_profiles(benchmark::State& state) {
  const std::vector<ProfileReport> reports{profile()};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's idiom
    benchmark::DoNotOptimize(zerin_profile::calibrate_profiles(reports, "target", "build"));
  }
  count_samples(state);
}

constexpr auto kUnit = benchmark::kMillisecond;
// The argument is the number of threads.
BENCHMARK(query_by_kernel)->Unit(kUnit)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(query_by_phase_listing_100)->Unit(kUnit)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(query_by_tile)->Unit(kUnit)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(query_filtered_at_offset)->Unit(kUnit)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(exchange_boundaries)->Unit(kUnit);
BENCHMARK(exchange_activity_summary)->Unit(kUnit);
BENCHMARK(phase_work)->Unit(kUnit);
BENCHMARK(calibrate_profiles)->Unit(kUnit);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  profile();  // generate the profile before any timing starts
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
