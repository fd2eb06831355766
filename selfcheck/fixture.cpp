/*
 * Builds literal profile samples for scenarios. sample derives every step field from the phase, so
 * samples of different phases carry different steps; with_epoch and barrier_sync start from a
 * sample and change one part, so calls compose, e.g. with_epoch(barrier_sync(3, 10, 40), 1).
 */
#include "selfcheck/fixture.h"

#include <string>

namespace zerin_selfcheck {

zerin_package::profile::CycleSample sample(std::uint32_t phase,
                                           zerin_package::profile::StepKind kind,
                                           std::string_view kernel, std::uint32_t start,
                                           std::uint32_t end) {
  zerin_package::profile::CycleSample result;
  // Local index and phase are the same number, so two samples share both exactly when they share a
  // phase.
  result.step.local_index = phase;
  result.step.phase = phase;
  result.step.epoch = 0;
  result.step.operation = "operation " + std::to_string(phase);
  result.step.kind = kind;
  result.step.kernel = std::string(kernel);
  // Exactly one metadata entry to start with; barrier_sync appends its "reason" after it.
  result.step.metadata = {{"block", std::to_string(phase)}};
  result.start_cycle = start;
  result.end_cycle = end;
  return result;
}

// Taken by value, so the caller's sample is left unchanged.
zerin_package::profile::CycleSample with_epoch(zerin_package::profile::CycleSample sample,
                                               std::uint32_t epoch) {
  sample.step.epoch = epoch;
  return sample;
}

zerin_package::profile::CycleSample barrier_sync(std::uint32_t phase, std::uint32_t start,
                                                 std::uint32_t end) {
  zerin_package::profile::CycleSample result =
      sample(phase, zerin_package::profile::StepKind::Synchronization, "sync", start, end);
  result.step.metadata.push_back({"reason", "ExchangeBarrier"});
  return result;
}

// Only the kind and the cycle range are set; every other member keeps its default.
zerin_package::profile::ProfileExchangeActivity activity(
    zerin_package::profile::ExchangeActivityKind kind, std::uint32_t start, std::uint32_t end) {
  zerin_package::profile::ProfileExchangeActivity result;
  result.kind = kind;
  result.start_cycle = start;
  result.end_cycle = end;
  return result;
}

}  // namespace zerin_selfcheck
