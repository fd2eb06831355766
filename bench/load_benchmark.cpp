// Load throughput of profile files: a generated profile of 1,472 tiles x 2,000
// samples is saved plain and zstd-compressed to a temporary directory and
// loaded again and again. Besides time, each benchmark reports MB/s of the
// file, samples/s, and the peak memory of one load per sample, measured in a
// fresh process (this program started again with --measure-load=FILE) so that
// the generator's own memory does not count.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/profile_file.h"
#include "synthetic/synthetic_profile.h"

namespace {

constexpr zerin_synthetic::SyntheticOptions kOptions{
    .tiles = 1472, .samples_per_tile = 2000, .kernels = 24, .seed = 1};
constexpr std::string_view kMeasureFlag = "--measure-load=";

// The two files, written once on first use and removed at exit.
struct Files {
  std::filesystem::path directory;
  std::filesystem::path plain;
  std::filesystem::path zstd;
  std::uint64_t samples = 0;

  Files() {
    directory =
        std::filesystem::temp_directory_path() / ("zerin-bench-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    plain = directory / "profile.json";
    zstd = directory / "profile.json.zst";
    const auto report = zerin_synthetic::generate_profile(kOptions);
    for (const auto& tile : report.tiles) {
      samples += tile.samples.size();
    }
    for (const auto& [path, compression] : {std::pair{plain, zerin_io::Compression::None},
                                            std::pair{zstd, zerin_io::Compression::Zstd}}) {
      const auto written = zerin_io::save_profile(path, report, compression);
      if (!written) {
        std::cerr << written.error().message << '\n';
        std::exit(EXIT_FAILURE);
      }
    }
  }
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  ~Files() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
};

const Files& files() {
  static const Files instance;
  return instance;
}

std::uint64_t peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// In the fresh process: loads the file and prints how far the peak resident
// memory rose.
int measure_load(const std::filesystem::path& path) {
  const std::uint64_t before = peak_rss_bytes();
  const auto loaded = zerin_io::load_profile(path);
  if (!loaded) {
    std::cerr << loaded.error().message << '\n';
    return EXIT_FAILURE;
  }
  std::cout << peak_rss_bytes() - before << '\n';
  return EXIT_SUCCESS;
}

// Returns the peak memory that one load of the file needs, in bytes; 0 when
// the measuring process fails.
double measured_peak(const std::filesystem::path& path) {
  const std::string command = "'" + std::filesystem::read_symlink("/proc/self/exe").string() +
                              "' '" + std::string(kMeasureFlag) + path.string() + "'";
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  unsigned long long bytes = 0;
  if (!pipe || std::fscanf(pipe.get(), "%llu", &bytes) != 1) {
    return 0;
  }
  return static_cast<double>(bytes);
}

void load(benchmark::State& state, bool compressed) {
  const Files& f = files();
  const std::filesystem::path& path = compressed ? f.zstd : f.plain;
  const auto samples = static_cast<double>(f.samples);
  const double peak = measured_peak(path);

  std::optional<zerin_io::Result<zerin_io::ProfileReport>> loaded;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's idiom
    state.PauseTiming();
    // Freeing the last profile is not part of a load; handing its memory back
    // makes every load pay for fresh pages, as the first one in a process does.
    loaded.reset();
    malloc_trim(0);
    state.ResumeTiming();
    loaded.emplace(zerin_io::load_profile(path));
    if (!loaded->has_value()) {
      state.SkipWithError(loaded->error().message.c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
  state.counters["samples/s"] =
      benchmark::Counter(samples, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  state.counters["peak_B/sample"] = peak / samples;
}

void load_plain(benchmark::State& state) { load(state, false); }
void load_zstd(benchmark::State& state) { load(state, true); }

BENCHMARK(load_plain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(load_zstd)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with(kMeasureFlag)) {
    return measure_load(std::string_view(argv[1]).substr(kMeasureFlag.size()));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return EXIT_FAILURE;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
