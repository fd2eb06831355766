// Kernel spread: how the samples of a kernel spread over their durations and
// over the tiles, for a look into one kernel at a time.
//
// A kernel's samples are the compute samples that a query with kind compute,
// grouped by kernel, puts in the kernel's group (the same names, "(no
// kernel)" for steps without one), of non-zero length on the query's axis
// (time_axis(profile, shared_clock), place()); a sample's duration is its
// length on that axis, as the query's duration statistics take it.
//
// The durations fall into equal bins of whole cycles from the shortest: with
// n = longest - shortest + 1 and `bins` asked for, each bin is ceil(n / bins)
// cycles wide and there are as many as cover n, at most `bins`. The step
// facts are worked out once per distinct step; the samples are walked in
// chunks of whole tiles, twice (the shortest and longest, then the bins);
// results are the same with any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"

namespace zerin_profile {

// Samples whose durations lie in [low, high).
struct DurationBin {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::uint64_t samples = 0;

  bool operator==(const DurationBin&) const = default;
};

// A tile entry's samples of the kernel.
struct KernelTile {
  std::uint32_t physical_tile = 0;
  std::uint64_t samples = 0;
  std::uint64_t work_cycles = 0;  // their durations summed

  bool operator==(const KernelTile&) const = default;
};

struct KernelSpread {
  std::string kernel;
  std::uint64_t samples = 0;
  std::vector<DurationBin> durations;  // ascending; empty without samples
  std::vector<KernelTile> tiles;       // the tile entries that ran it, in profile order

  bool operator==(const KernelSpread&) const = default;
};

// Returns the spread of each kernel asked for, in the order asked; a name
// that no compute sample has gives no samples, bins or tiles. `bins` of 0
// counts as 1.
std::vector<KernelSpread> kernel_spreads(const CompactProfile& profile, bool shared_clock,
                                         std::span<const std::string> kernels, std::size_t bins,
                                         Threads threads = {});

}  // namespace zerin_profile
