// Time to make the HTML report of the profile that `zerin-profile generate
// --tiles 1472 --samples 2000` writes (the size of a large real run): its
// figures (report_data) and the page written from them, with 1 and 2 threads
// (the argument). The profile is built once, outside the timed loop.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <sstream>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "export/html_report.h"
#include "synthetic/synthetic_profile.h"

namespace {

using zerin_profile::CompactProfile;

const CompactProfile& profile() {
  static const CompactProfile generated =
      zerin_synthetic::generate({.tiles = 1472, .samples_per_tile = 2000});
  return generated;
}

void make_report(benchmark::State& state) {
  const CompactProfile& columns = profile();
  const zerin_profile::Threads threads{static_cast<std::size_t>(state.range(0))};
  const zerin_export::ReportOptions options;
  std::size_t bytes = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's idiom
    std::ostringstream page;
    zerin_export::write_html_report(page, zerin_export::report_data(columns, options, threads));
    bytes = page.view().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(make_report)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
