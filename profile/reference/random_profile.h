// Seeded random profiles for differential tests: small, and full of the cases
// that break fast paths. Counters wrap and start far apart (so the crop cuts
// and drops samples), barriers are reached through marked synchronization
// steps too, metadata names repeat, kinds lie outside the named ones, tiles
// are empty or share a physical number, samples overlap or run backwards,
// work annotations are missing, malformed or inconsistent, and steps are
// shared by many samples.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/profile.h"

namespace zerin_reference {

struct RandomProfileOptions {
  std::size_t most_tiles = 12;
  std::size_t most_samples_per_tile = 60;
  std::size_t distinct_steps = 24;
};

// Returns the same profile for the same seed and options, on every platform.
zerin_package::profile::ProfileReport random_profile(std::uint64_t seed,
                                                     const RandomProfileOptions& options = {});

}  // namespace zerin_reference
