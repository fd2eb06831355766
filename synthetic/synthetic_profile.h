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

#include "core/compact_profile.h"
#include "package/profile.h"

namespace zerin_synthetic {

struct SyntheticOptions {
  std::size_t tiles = 16;
  std::size_t samples_per_tile = 256;  // every tile gets exactly this many
  std::size_t kernels = 8;             // distinct kernel names; 0 counts as 1
  std::uint64_t seed = 1;
  std::uint64_t clock_hz = 1'330'000'000;
};

// Returns a profile of `tiles` tiles (physical numbers 0, 1, ...) with
// `samples_per_tile` samples each. The same options give the same profile on
// every platform.
zerin_profile::CompactProfile generate(const SyntheticOptions& options);

// Returns the records of generate(options), for callers that work on records.
zerin_package::profile::ProfileReport generate_profile(const SyntheticOptions& options);

}  // namespace zerin_synthetic
