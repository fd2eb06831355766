// Small literal factories for the samples that scenarios and tests build.
#pragma once

#include <cstdint>
#include <string_view>

#include "package/profile.h"

namespace zerin_selfcheck {

// Returns a sample of the given phase, kind and kernel running from `start` to
// `end`. Its step has local index = phase, epoch 0, operation "operation
// <phase>", one metadata entry "block" = "<phase>", no activities and no event
// timeline. Callers change what they need on the result.
zerin_package::profile::CycleSample sample(std::uint32_t phase,
                                           zerin_package::profile::StepKind kind,
                                           std::string_view kernel, std::uint32_t start,
                                           std::uint32_t end);

// Returns the sample with its step's epoch set.
zerin_package::profile::CycleSample with_epoch(zerin_package::profile::CycleSample sample,
                                               std::uint32_t epoch);

// Returns a synchronization sample of kernel "sync" marked as an exchange
// barrier ("reason" = "ExchangeBarrier" after its "block" entry).
zerin_package::profile::CycleSample barrier_sync(std::uint32_t phase, std::uint32_t start,
                                                 std::uint32_t end);

// Returns an activity of the kind over [start, end) of the event timeline.
zerin_package::profile::ProfileExchangeActivity activity(
    zerin_package::profile::ExchangeActivityKind kind, std::uint32_t start, std::uint32_t end);

}  // namespace zerin_selfcheck
