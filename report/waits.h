// The records of the wait analysis: how long the tiles waited at each
// barrier, for whom, and the kernels to blame.
#pragma once

#include <cstdint>
#include <vector>

#include "profile/phases/waits.h"
#include "report/fields.h"

namespace zerin_report {

// One barrier of the wait analysis; its blame shares are nested. Waits summed
// over tiles are in tile-cycles, with the mean per tile beside them.
std::vector<Field<zerin_profile::phases::BarrierWait>> barrier_wait_fields(std::uint64_t clock_hz);

// One share of a barrier's wait.
std::vector<Field<zerin_profile::phases::WaitBlame>> blame_fields();

// A blame share as a row of its own, keyed by its barrier (Python only).
struct BlameRow {
  const zerin_profile::phases::BarrierWait* barrier = nullptr;
  const zerin_profile::phases::WaitBlame* share = nullptr;
};
std::vector<Field<BlameRow>> blame_row_fields();

// Returns every share of every barrier as rows, in the barriers' order.
std::vector<BlameRow> blame_rows(const std::vector<zerin_profile::phases::BarrierWait>& barriers);

// One tile of the wait analysis.
std::vector<Field<zerin_profile::phases::TileWait>> tile_wait_fields(std::uint64_t clock_hz);

// One kernel (or "(other)") of the wait analysis.
std::vector<Field<zerin_profile::phases::KernelWait>> kernel_wait_fields(std::uint64_t clock_hz);

// What `waits` reports. The lists may be cut short; the totals cover every
// row.
struct WaitsReport {
  std::uint64_t clock_hz = 0;
  zerin_profile::phases::WaitReport waits;
  std::size_t participating_tiles = 0;  // before any list is cut
};

// Returns the report of the analysis, every row of it.
WaitsReport waits_report(std::uint64_t clock_hz, zerin_profile::phases::WaitReport waits);

// The report: its totals, then its lists.
std::vector<Field<WaitsReport>> waits_fields(std::uint64_t clock_hz);

}  // namespace zerin_report
