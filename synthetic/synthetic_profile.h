// Synthetic profiles: deterministic, of any size, and shaped like real runs,
// for examples, tests and benchmarks.
//
// Every tile runs the same program: a loop body of rounds, repeated once per
// epoch. A round is a few compute steps followed by an exchange barrier:
//
//   compute     kernels with geometry metadata ("rows", "columns", "dtype") and
//               useful-work metadata ("usefulCycles" <= "physicalWorkCycles");
//               some merge several invocations ("invocations", mostly with
//               "uniformInvocations" = "true"); on some tiles a step is inactive
//               ("active" = "false") or an idle step takes its place; some
//               rounds end their compute with a "repeat-remainder" step;
//   barrier     an Exchange step with the round's phase and epoch, its
//               exchange_event_cycles (0 for a few) and send, receive and
//               partner-busy activities; some barriers are first reached
//               through a Synchronization step with "reason" = "ExchangeBarrier".
//
// Every loop body has at least one merged uniform call, one repeat
// remainder, one synchronization barrier, one exchange without timeline and
// all three activity kinds; which tiles run a step inactive or idle is drawn
// per sample.
//
// Tiles take different times for their compute, so they arrive at a barrier
// apart and leave it together. All tiles count on one clock but start
// recording at different times, so their first samples differ; the counter
// starts close enough to 2^32 that it wraps once within the run (runs longer
// than 2^32 cycles wrap more often). Samples that run the same step share one
// entry of the step table; the table holds the steps that samples run, in the
// order of their first use (tiles in order, samples in order), so that
// generate() equals compact_profile() of its own records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/compact_profile.h"
#include "core/result.h"
#include "package/profile.h"

namespace zerin_synthetic {

// A factor on durations, exact: numerator / denominator.
struct Scale {
  std::uint64_t numerator = 1;
  std::uint64_t denominator = 1;
};

// The compute samples of a kernel (by name, "repeat-remainder" included)
// last `scale` times as long.
struct KernelScale {
  std::string kernel;
  Scale scale;
};

// Every compute sample of a tile lasts `scale` times as long.
struct TileScale {
  std::uint32_t physical_tile = 0;
  Scale scale;
};

// The least and greatest factor of a Scale, 1/100 and 100, and the largest
// numerator or denominator.
inline constexpr std::uint64_t kScaleRange = 100;
inline constexpr std::uint64_t kMostScaleTerm = 1'000'000'000;

struct SyntheticOptions {
  std::size_t tiles = 16;
  std::size_t samples_per_tile = 256;  // every tile gets exactly this many
  std::size_t kernels = 8;             // distinct kernel names; 0 counts as 1
  std::uint64_t seed = 1;
  std::uint64_t clock_hz = 1'330'000'000;
  // Controlled changes, for a known regression: a scaled compute sample lasts
  // round(length x factor) cycles, at least 1; one of a scaled kernel on a
  // scaled tile takes the kernel's factor, then the tile's. What follows on
  // the tile moves with it, and a barrier waits for its last arrival as
  // always. Every random draw stays as it was, so the profile differs from
  // the unscaled one only by the longer (or shorter) samples and the times
  // they move.
  // The braces keep g++ from warning of designated initializers that leave
  // them out. NOLINTNEXTLINE(readability-redundant-member-init)
  std::vector<KernelScale> kernel_scales{};
  std::vector<TileScale> tile_scales{};  // NOLINT(readability-redundant-member-init): as above
};

// Returns the kernels that the compute samples of generate(options) run
// ("repeat-remainder" among them), in the order they first run; the options'
// scales play no part.
std::vector<std::string> kernels_run(const SyntheticOptions& options);

// Returns why the scales of the options cannot apply: a kernel no compute
// sample runs, a tile the profile does not have, one named twice, or a factor
// outside 1/100 to 100 (or a term of it 0 or above kMostScaleTerm); absent
// when they apply.
std::optional<zerin_profile::Error> check_scales(const SyntheticOptions& options);

// Returns a profile of `tiles` tiles (physical numbers 0, 1, ...) with
// `samples_per_tile` samples each. The same options give the same profile on
// every platform. The scales must pass check_scales.
zerin_profile::CompactProfile generate(const SyntheticOptions& options);

// Receives a sample of a tile (its place among the tiles, which is also its
// physical number): its step id and its start and end cycles.
using SampleSink = std::function<void(std::size_t tile, zerin_profile::StepId step,
                                      std::uint32_t start_cycle, std::uint32_t end_cycle)>;

// Asked between the run's steps; true stops a streamed run.
using StopQuery = std::function<bool()>;

// Makes generate(options) without holding its samples: hands each sample to
// `sink` as the run makes it, round by round (a sample of every tile, tiles in
// order, in each round), so each tile's samples come in order, with the step
// ids and counter values of generate(options); returns its step table. It
// runs the simulation twice, the first time for the run's length (which sets
// the counter's base) and each step's first use (which sets its id), so it
// takes about twice the time of generate() and memory for the step table and
// a few words a tile.
//
// When `stop` is given and returns true (asked after each round step of the
// second run, i.e. every `tiles` samples), the run ends there: the sink has
// then had a prefix of the samples, and the step table is still returned
// whole. A writer that has failed thus stops the run instead of letting it
// finish for nothing.
std::vector<zerin_profile::ProfileStep> generate_streamed(const SyntheticOptions& options,
                                                          const SampleSink& sink,
                                                          const StopQuery& stop = {});

// Returns the records of generate(options), for callers that work on records.
zerin_package::profile::ProfileReport generate_profile(const SyntheticOptions& options);

}  // namespace zerin_synthetic
