// Load throughput of profile files: a generated profile of 1,472 tiles x 2,000
// samples is saved as JSON, plain and zstd-compressed, and as .zpc, raw and
// zstd, to a temporary directory and loaded again and again (a .zpc file on 1
// and on 2 threads); so is a tiny zstd file whose one step, of 8,000 metadata
// entries, is run by all of its 8,000 samples (a file that would expand
// enormously if every sample held a copy of its step). Besides time, each
// benchmark reports MB/s of the file, samples/s, the file and the JSON text
// per sample and two memory figures per sample, measured in a fresh process
// (this program started again with --measure-load=FILE) so that the
// generator's own memory does not count: the peak of one load, and the memory
// the loaded profile keeps. open_zpc times what `info` needs of a .zpc file:
// opening it and reading its index (clock, tiles, sample counts, first
// starts, steps), without a sample.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compact_profile.h"
#include "io/profile_file.h"
#include "io/zpc_reader.h"
#include "io/zpc_writer.h"
#include "synthetic/synthetic_profile.h"

namespace {

using zerin_io::CompactProfile;

constexpr zerin_synthetic::SyntheticOptions kOptions{
    .tiles = 1472, .samples_per_tile = 2000, .kernels = 24, .seed = 1};
constexpr std::size_t kAmplifiedCount = 8000;
constexpr std::string_view kMeasureFlag = "--measure-load=";

// Returns one step of kAmplifiedCount empty metadata entries, run by
// kAmplifiedCount samples of one tile.
CompactProfile amplified_profile() {
  zerin_profile::ProfileStep step;
  step.metadata.assign(kAmplifiedCount, {"", ""});
  zerin_profile::CompactProfileBuilder builder(1);
  builder.add_step(step);
  builder.add_tile({0, std::vector<zerin_profile::StepId>(kAmplifiedCount, 0),
                    std::vector<std::uint32_t>(kAmplifiedCount, 0),
                    std::vector<std::uint32_t>(kAmplifiedCount, 0)});
  return std::move(builder).build().value();
}

void save_or_exit(const std::filesystem::path& path, const CompactProfile& profile,
                  zerin_io::Compression compression) {
  const auto written = zerin_io::save_profile(path, profile, compression);
  if (!written) {
    std::cerr << written.error().message << '\n';
    std::exit(EXIT_FAILURE);
  }
}

void save_zpc_or_exit(const std::filesystem::path& path, const CompactProfile& profile,
                      zerin_io::ZpcEncoding encoding) {
  const auto written = zerin_io::save_zpc(path, profile, encoding);
  if (!written) {
    std::cerr << written.error().message << '\n';
    std::exit(EXIT_FAILURE);
  }
}

// One file to load and what it holds.
struct File {
  std::filesystem::path path;
  std::uint64_t samples = 0;
  std::uint64_t json_bytes = 0;  // the JSON text, after decompression
};

// The files, written once on first use and removed at exit.
struct Files {
  std::filesystem::path directory;
  File plain;
  File zstd;
  File zpc_raw;
  File zpc_zstd;
  File amplified;

  Files() {
    directory =
        std::filesystem::temp_directory_path() / ("zerin-bench-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const CompactProfile profile = zerin_synthetic::generate(kOptions);
    plain = {directory / "profile.json", profile.sample_count(), 0};
    zstd = {directory / "profile.json.zst", profile.sample_count(), 0};
    save_or_exit(plain.path, profile, zerin_io::Compression::None);
    save_or_exit(zstd.path, profile, zerin_io::Compression::Zstd);
    plain.json_bytes = std::filesystem::file_size(plain.path);
    zstd.json_bytes = plain.json_bytes;
    zpc_raw = {directory / "profile.zpc", profile.sample_count(), plain.json_bytes};
    zpc_zstd = {directory / "profile-zstd.zpc", profile.sample_count(), plain.json_bytes};
    save_zpc_or_exit(zpc_raw.path, profile, zerin_io::ZpcEncoding::Raw);
    save_zpc_or_exit(zpc_zstd.path, profile, zerin_io::ZpcEncoding::Zstd);

    const CompactProfile small = amplified_profile();
    amplified = {directory / "amplified.json.zst", small.sample_count(), 0};
    save_or_exit(amplified.path, small, zerin_io::Compression::Zstd);
    const std::filesystem::path text = directory / "amplified.json";
    save_or_exit(text, small, zerin_io::Compression::None);
    amplified.json_bytes = std::filesystem::file_size(text);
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

// Returns the bytes that malloc has handed out and not yet been given back.
std::uint64_t allocated_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// In the fresh process: loads the file and prints how far the peak resident
// memory rose, then how much memory the loaded profile holds.
int measure_load(const std::filesystem::path& path) {
  const std::uint64_t before = peak_rss_bytes();
  const std::uint64_t allocated = allocated_bytes();
  const auto loaded = zerin_io::load_profile(path);
  if (!loaded) {
    std::cerr << loaded.error().message << '\n';
    return EXIT_FAILURE;
  }
  std::cout << peak_rss_bytes() - before << ' ' << allocated_bytes() - allocated << '\n';
  return EXIT_SUCCESS;
}

// The two memory figures of one load, in bytes; 0 when the measuring process
// fails.
struct Memory {
  double peak = 0;
  double kept = 0;
};

Memory measured(const std::filesystem::path& path) {
  const std::string command = "'" + std::filesystem::read_symlink("/proc/self/exe").string() +
                              "' '" + std::string(kMeasureFlag) + path.string() + "'";
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  unsigned long long peak = 0;
  unsigned long long kept = 0;
  // The child prints the two counts it measured itself.
  // NOLINTNEXTLINE(bugprone-unchecked-string-to-number-conversion)
  if (!pipe || std::fscanf(pipe.get(), "%llu %llu", &peak, &kept) != 2) {
    return {};
  }
  return {static_cast<double>(peak), static_cast<double>(kept)};
}

void load(benchmark::State& state, const File& file, const zerin_io::LoadLimits& limits = {}) {
  const auto samples = static_cast<double>(file.samples);
  const Memory memory = measured(file.path);

  std::optional<zerin_io::Result<CompactProfile>> loaded;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's idiom
    state.PauseTiming();
    // Freeing the last profile is not part of a load; handing its memory back
    // makes every load pay for fresh pages, as the first one in a process does.
    loaded.reset();
    malloc_trim(0);
    state.ResumeTiming();
    loaded.emplace(zerin_io::load_profile(file.path, {}, limits));
    if (!loaded->has_value()) {
      state.SkipWithError(loaded->error().message.c_str());
      break;
    }
  }
  const auto file_bytes = std::filesystem::file_size(file.path);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_bytes));
  state.counters["samples/s"] =
      benchmark::Counter(samples, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_B"] = static_cast<double>(file_bytes);
  state.counters["file_B/sample"] = static_cast<double>(file_bytes) / samples;
  state.counters["json_B/sample"] = static_cast<double>(file.json_bytes) / samples;
  state.counters["peak_B/sample"] = memory.peak / samples;
  state.counters["kept_B/sample"] = memory.kept / samples;
}

void load_plain(benchmark::State& state) { load(state, files().plain); }
void load_zstd(benchmark::State& state) { load(state, files().zstd); }
void load_amplified(benchmark::State& state) { load(state, files().amplified); }

// The argument is the number of threads.
zerin_io::LoadLimits on_threads(const benchmark::State& state) {
  zerin_io::LoadLimits limits;
  limits.threads.count = static_cast<std::size_t>(state.range(0));
  return limits;
}
void load_zpc_raw(benchmark::State& state) { load(state, files().zpc_raw, on_threads(state)); }
void load_zpc_zstd(benchmark::State& state) { load(state, files().zpc_zstd, on_threads(state)); }

// Opens a .zpc file and reads what `info` shows of it from the index.
void open_zpc(benchmark::State& state, const File& file) {
  std::uint64_t checked = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's idiom
    const auto reader = zerin_io::ZpcReader::open(file.path);
    if (!reader) {
      state.SkipWithError(reader.error().message.c_str());
      break;
    }
    const zerin_io::ZpcIndex& index = reader.value().index();
    for (std::size_t t = 0; t < index.tiles.size(); ++t) {
      checked += index.tiles[t].sample_count + zerin_io::first_start(index, t).value_or(0);
    }
    checked += reader.value().steps().size() + index.clock_hz;
    benchmark::DoNotOptimize(checked);
  }
  state.counters["file_B"] = static_cast<double>(std::filesystem::file_size(file.path));
}
void open_zpc_raw(benchmark::State& state) { open_zpc(state, files().zpc_raw); }
void open_zpc_zstd(benchmark::State& state) { open_zpc(state, files().zpc_zstd); }

BENCHMARK(load_plain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(load_zstd)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(load_zpc_raw)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();
BENCHMARK(load_zpc_zstd)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();
BENCHMARK(open_zpc_raw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(open_zpc_zstd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(load_amplified)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) try {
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
} catch (const std::exception& error) {
  std::cerr << "load_benchmark: " << error.what() << '\n';
  return EXIT_FAILURE;
}
