// Load plus every analysis, once each, in one process on a profile file given
// on the command line: how large a profile this machine loads and queries, and
// what each step costs at that size. Each benchmark runs once (the profile is
// too large to repeat them in reasonable time) and reports the process's peak
// resident memory so far, in bytes and per sample.
//
//   zerin-profile generate --tiles 1472 --samples 20000 -o big.json
//   zerin-bench-scale --profile=big.json [--threads=N] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "io/profile_file.h"
#include "profile/calibration.h"
#include "profile/exchange.h"
#include "profile/phases/phase_work.h"
#include "profile/query.h"

namespace {

using zerin_profile::CompactProfile;
using zerin_profile::Threads;

std::optional<CompactProfile>& loaded() {
  static std::optional<CompactProfile> profile;
  return profile;
}

double peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

void report(benchmark::State& state) {
  const double samples = loaded() ? static_cast<double>(loaded()->sample_count()) : 0.0;
  state.counters["samples"] = samples;
  state.counters["peak_GB"] = peak_rss_bytes() / 1e9;
  state.counters["peak_B/sample"] = samples > 0 ? peak_rss_bytes() / samples : 0.0;
}

// Registers one analysis of the loaded profile, run once.
template <typename Analysis>
void add(const std::string& name, Threads threads, Analysis analysis) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [threads, analysis](benchmark::State& state) {
                                 if (!loaded()) {
                                   state.SkipWithError("the profile did not load");
                                   return;
                                 }
                                 for (auto _ : state) {  // NOLINT: the loop's idiom
                                   benchmark::DoNotOptimize(analysis(*loaded(), threads));
                                 }
                                 report(state);
                               })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

// Returns the value of --name=value among the arguments, removing it.
std::optional<std::string> take_flag(int& argc, char** argv, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument.starts_with(prefix)) {
      std::string value(argument.substr(prefix.size()));
      for (int j = i; j + 1 < argc; ++j) {
        argv[j] = argv[j + 1];
      }
      --argc;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::string> path = take_flag(argc, argv, "profile");
  const std::optional<std::string> thread_text = take_flag(argc, argv, "threads");
  if (!path) {
    std::cerr << "usage: zerin-bench-scale --profile=FILE [--threads=N] [benchmark flags]\n";
    return EXIT_FAILURE;
  }
  const Threads threads{thread_text ? std::stoul(*thread_text) : 0};
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return EXIT_FAILURE;
  }

  benchmark::RegisterBenchmark("load",
                               [&path](benchmark::State& state) {
                                 for (auto _ : state) {  // NOLINT: the loop's idiom
                                   auto result = zerin_io::load_profile(*path);
                                   if (!result) {
                                     state.SkipWithError(result.error().message.c_str());
                                     return;
                                   }
                                   loaded().emplace(std::move(result).value());
                                 }
                                 report(state);
                               })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  add("query_by_kernel", threads, [](const CompactProfile& profile, Threads t) {
    return zerin_profile::query(profile, {}, t);
  });
  add("query_by_phase_listing_100", threads, [](const CompactProfile& profile, Threads t) {
    zerin_profile::Query query;
    query.group_by = zerin_profile::GroupBy::Phase;
    query.sample_limit = 100;
    return zerin_profile::query(profile, query, t);
  });
  add("query_by_tile", threads, [](const CompactProfile& profile, Threads t) {
    zerin_profile::Query query;
    query.group_by = zerin_profile::GroupBy::Tile;
    return zerin_profile::query(profile, query, t);
  });
  add("exchange_boundaries", threads, [](const CompactProfile& profile, Threads t) {
    return zerin_profile::exchange_boundaries(profile, t);
  });
  add("exchange_activity_summary", threads, [](const CompactProfile& profile, Threads t) {
    return zerin_profile::exchange_activity_summary(profile, t);
  });
  add("phase_work", threads, [](const CompactProfile& profile, Threads t) {
    return zerin_profile::phases::phase_work(profile, false, t);
  });
  add("calibrate_profile", threads, [](const CompactProfile& profile, Threads t) {
    zerin_profile::CalibrationAccumulator accumulator;
    static_cast<void>(zerin_profile::add_profile(accumulator, profile, t));
    return zerin_profile::calibration_database(std::move(accumulator), "target", "build", t);
  });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
