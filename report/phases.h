// The records of the phase analysis: the compute leading up to each barrier,
// and its kernels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "profile/phases/arrivals.h"
#include "profile/phases/phase_work.h"
#include "report/fields.h"

namespace zerin_report {

// One phase record; its kernels, barrier and late-tile kernels are nested in
// JSON, and a few of the barrier's figures are flat copies in CSV and
// Python. `arrivals` as for barrier_fields.
std::vector<Field<zerin_profile::phases::PhaseWork>> phase_fields(
    std::uint64_t clock_hz, std::span<const zerin_profile::phases::BarrierArrival> arrivals);

// One kernel of a phase.
std::vector<Field<zerin_profile::phases::KernelWork>> kernel_fields();

// A kernel of a phase as a row of its own: the phase's key, then the kernel.
struct KernelRow {
  const zerin_profile::phases::PhaseWork* phase = nullptr;
  const zerin_profile::phases::KernelWork* kernel = nullptr;
};
std::vector<Field<KernelRow>> kernel_row_fields();

// Returns every kernel of every phase as rows, in phase order: of all its
// counted compute (`&PhaseWork::kernels`) or of its late tile's.
std::vector<KernelRow> kernel_rows(
    const std::vector<zerin_profile::phases::PhaseWork>& phases,
    std::vector<zerin_profile::phases::KernelWork> zerin_profile::phases::PhaseWork::*list);

// What `phases` reports.
struct PhasesReport {
  std::uint64_t clock_hz = 0;
  std::vector<zerin_profile::phases::PhaseWork> phases;
  // What marks the barriers whose last tile by arrival differs.
  std::vector<zerin_profile::phases::BarrierArrival> arrivals;
};

PhasesReport phases_report(const zerin_profile::CompactProfile& profile, bool shared_clock,
                           zerin_profile::Threads threads);

// The report: the clock and the phases. The fields read the report's
// arrivals, so they are valid while it is.
std::vector<Field<PhasesReport>> phases_fields(const PhasesReport& report);

}  // namespace zerin_report
