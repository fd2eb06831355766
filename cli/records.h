// The field lists of every record the command line outputs (see fields.h):
// each record's JSON and CSV names, table headers and display kinds are
// listed here once. docs/metrics.md defines each of them for users, and the
// schemas under docs/schemas/ give their JSON shapes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cli/fields.h"
#include "profile/calibration.h"
#include "profile/check.h"
#include "profile/diff.h"
#include "profile/exchange.h"
#include "profile/phases/arrivals.h"
#include "profile/phases/critical_path.h"
#include "profile/phases/phase_work.h"
#include "profile/phases/waits.h"
#include "profile/phases/what_if.h"
#include "profile/query.h"

namespace zerin_cli {

// Returns "epoch/phase" for a barrier, "epoch/open" for an open phase.
std::string barrier_text(std::uint32_t epoch, std::optional<std::uint32_t> phase);

// A query report's own figures; its groups and samples are nested.
std::vector<Field<zerin_profile::QueryReport>> report_fields(zerin_profile::GroupBy group_by);

// One group of a query; its first table column shows the group as the
// grouping names it (a phase group as epoch/phase).
std::vector<Field<zerin_profile::GroupSummary>> group_fields(zerin_profile::GroupBy group_by);

// One listed sample; `clock_hz` gives its duration in milliseconds.
std::vector<Field<zerin_profile::SampleRecord>> sample_fields(std::uint64_t clock_hz);

// One barrier; `clock_hz` gives its arrival spread in milliseconds, and
// `arrivals` (barrier_arrivals) its last tile by arrival where that differs.
std::vector<Field<zerin_profile::ExchangeBoundary>> barrier_fields(
    std::uint64_t clock_hz, std::span<const zerin_profile::phases::BarrierArrival> arrivals);

// Returns the table lines that explain the "last by arrival" column when
// `marked` of the `all` barriers shown have one; none when no barrier has.
std::vector<std::string> last_tile_note(std::size_t marked, std::size_t all);

// The profile-wide exchange summary.
std::vector<Field<zerin_profile::ExchangeActivitySummary>> summary_fields();

// One phase record; its kernels, barrier and late-tile kernels are nested.
// `arrivals` as for barrier_fields.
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

// Returns every kernel of every phase as rows, in phase order.
std::vector<KernelRow> kernel_rows(const std::vector<zerin_profile::phases::PhaseWork>& phases);

// A calibration database; its measurements are nested.
std::vector<Field<zerin_profile::CalibrationDatabase>> database_fields();

// One calibration measurement.
std::vector<Field<zerin_profile::CalibrationMeasurement>> measurement_fields();

// Returns the value of a signed number of cycles: a whole number in JSON and
// CSV, which tables would show without separators (see signed_cycles_text).
Value signed_value(std::int64_t value);

// Returns the cycles as a table shows them, with a sign when negative:
// "-1,234".
std::string signed_cycles_text(std::int64_t cycles);

// One barrier of the wait analysis; its blame shares are nested. Waits summed
// over tiles are in tile-cycles, with the mean per tile beside them.
std::vector<Field<zerin_profile::phases::BarrierWait>> barrier_wait_fields(std::uint64_t clock_hz);

// One tile of the wait analysis.
std::vector<Field<zerin_profile::phases::TileWait>> tile_wait_fields(std::uint64_t clock_hz);

// One kernel (or "(other)") of the wait analysis.
std::vector<Field<zerin_profile::phases::KernelWait>> kernel_wait_fields(std::uint64_t clock_hz);

// A pair or kind on the critical path; `path_cycles` gives its share.
std::vector<Field<zerin_profile::phases::PathKernel>> path_kernel_fields(std::uint64_t clock_hz,
                                                                         std::uint64_t path_cycles);
std::vector<Field<zerin_profile::phases::PathKind>> path_kind_fields(std::uint64_t clock_hz,
                                                                     std::uint64_t path_cycles);

// One segment of the critical path.
std::vector<Field<zerin_profile::phases::PathSegment>> path_segment_fields(std::uint64_t clock_hz);

// A what-if answer's spans and gain; its barriers are listed apart.
std::vector<Field<zerin_profile::phases::WhatIf>> what_if_fields(std::uint64_t clock_hz);

// One barrier of a what-if answer.
std::vector<Field<zerin_profile::phases::BarrierGain>> barrier_gain_fields();
// One finding of a profile's health check; its places are nested in JSON and
// written out as text in tables and CSV.
std::vector<Field<zerin_profile::Finding>> finding_fields();

// Returns the places of a finding as text: "tile 3 sample 17, tile 1 at 0/1",
// with ", ..." when the finding occurs at more places than are listed.
std::string places_text(const zerin_profile::Finding& finding);

// Returns the name of a diff grouping as --by takes it: "operation-kernel",
// "kernel", "kind" or "phase".
std::string_view grouping_name(zerin_profile::DiffGrouping grouping);

// One compared group, its key in the columns of its grouping. Tables show
// each side's run-to-run range of work when `ranges`, and the base's
// calibration band when `band`.
std::vector<Field<zerin_profile::GroupDiff>> group_diff_fields(zerin_profile::DiffGrouping grouping,
                                                               bool ranges, bool band);

// One compared barrier.
std::vector<Field<zerin_profile::BarrierDiff>> barrier_diff_fields();

// One compared tile.
std::vector<Field<zerin_profile::TileDiff>> tile_diff_fields();

// The compared runs as a whole.
std::vector<Field<zerin_profile::RunDiff>> run_diff_fields();

}  // namespace zerin_cli
