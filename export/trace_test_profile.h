// The hand-made profile the trace and report tests share.
#pragma once

#include "core/compact_profile.h"

namespace zerin_export::testing_profile {

using zerin_package::profile::CycleSample;
using zerin_package::profile::ProfileReport;
using zerin_package::profile::ProfileStep;
using zerin_package::profile::StepKind;
using zerin_profile::compact_profile;

// Returns a sample of a step with the given facts, [start, end).
inline CycleSample sample(StepKind kind, const char* operation, const char* kernel,
                          std::uint32_t epoch, std::uint32_t phase, std::uint32_t start,
                          std::uint32_t end) {
  CycleSample result;
  result.step.kind = kind;
  result.step.operation = operation;
  result.step.kernel = kernel;
  result.step.epoch = epoch;
  result.step.phase = phase;
  result.start_cycle = start;
  result.end_cycle = end;
  return result;
}

// Two tiles, listed 7 before 3, at 500 MHz (a cycle is 2 ns), both starting at
// cycle 100 so the axis has no crop and starts there. Each computes, meets at
// barrier 0/1, computes again and meets at barrier 1/2; tile 3 arrives last at
// 0/1, tile 7 at 1/2.
inline ProfileReport two_tiles() {
  CycleSample matmul = sample(StepKind::Compute, "mm", "matmul", 0, 1, 100, 150);
  matmul.step.metadata = {{"dtype", "half"}, {"rows", "4"}};
  CycleSample matmul_short = matmul;
  matmul_short.start_cycle = 100;
  matmul_short.end_cycle = 160;
  return ProfileReport{500'000'000,
                       {{7,
                         {matmul, sample(StepKind::Exchange, "exch", "", 0, 1, 150, 170),
                          sample(StepKind::Compute, "relu", "", 1, 2, 170, 230),
                          sample(StepKind::Exchange, "exch", "", 1, 2, 230, 240)}},
                        {3,
                         {matmul_short, sample(StepKind::Exchange, "exch", "", 0, 1, 160, 170),
                          sample(StepKind::Compute, "relu", "", 1, 2, 170, 200),
                          sample(StepKind::Idle, "wait", "", 1, 2, 200, 220),
                          sample(StepKind::Exchange, "exch", "", 1, 2, 220, 240)}}}};
}

}  // namespace zerin_export::testing_profile
