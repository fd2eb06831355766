/*
 * Describes the barrier-wait analysis as field lists: per-barrier waits with their nested blame
 * shares, per-tile waits, per-kernel blamed wait, and the report's totals. waits_report wraps the
 * library's WaitReport with the clock and the count of participating tiles, and waits_fields nests
 * barrier_wait_fields, tile_wait_fields and kernel_wait_fields as lists read from it. blame_rows
 * and blame_row_fields flatten every barrier's blame shares into rows of their own, keyed by the
 * barrier's epoch and phase. Shared helpers label a share without a kernel "(other)" and keep
 * means from dividing by zero tiles.
 */
#include "report/waits.h"

#include "profile/time_base.h"

namespace zerin_report {

using zerin_profile::phases::BarrierWait;
using zerin_profile::phases::KernelWait;
using zerin_profile::phases::TileWait;
using zerin_profile::phases::WaitBlame;

namespace {

// The kernel of a blame share: "(other)" for the part no kernel explains.
std::string blamed_kernel(const std::optional<std::string>& kernel) {
  // Blame shares, the most-blamed columns and the kernel list all use this helper, so the
  // unexplained part carries the same "(other)" label everywhere.
  return kernel ? *kernel : std::string("(other)");
}

// Cycles summed over `count` tiles, per tile; 0 without tiles.
double mean_of(std::uint64_t cycles, std::size_t count) {
  // For example 900 cycles over 4 tiles give 225.0; with no tiles the result is 0 instead of a
  // division by zero.
  return count == 0 ? 0.0 : static_cast<double>(cycles) / static_cast<double>(count);
}

// These key fields are shared by barrier_wait_fields and, through lifting, by blame_row_fields, so
// a barrier row and a blame row carry the same epoch and phase columns.
std::vector<Field<BarrierWait>> barrier_key_fields() {
  using R = BarrierWait;
  return {
      field<R>("epoch", Unit::Id, "", "The barrier's epoch.", &R::epoch),
      field<R>("phase", Unit::Id, "", "The barrier's phase.", &R::phase),
  };
}

}  // namespace

std::vector<Field<WaitBlame>> blame_fields() {
  using R = WaitBlame;
  return {
      field<R>("operation", Unit::Text, "operation", "The blamed operation; absent for `(other)`.",
               &R::operation),
      field<R>("kernel", Unit::Text, "kernel",
               "The blamed kernel; `(other)` for the wait that no kernel's excess explains.",
               [](const R& share) { return blamed_kernel(share.kernel); }),
      field<R>("blamed_wait_tile_cycles", Unit::TileCycles, "blamed wait (tile-cycles)",
               "The share of the barrier's wait blamed on it.", &R::blamed_wait_tile_cycles),
  };
}

std::vector<Field<BarrierWait>> barrier_wait_fields(std::uint64_t clock_hz) {
  using R = BarrierWait;
  const Views flat{false, true, true};
  // A figure of the largest blame share; absent when nobody waited.
  const auto most_blamed = [](auto read) {
    // Turns a reader of one blame share into a reader of a barrier. It relies on the blame list
    // being ordered largest first, so front() is the largest share. The optional's type T follows
    // the reader's return type, so one helper serves the text, cycle and rounded figures.
    return [read](const R& barrier) {
      using T = decltype(read(barrier.blame.front()));
      // An empty blame list, a barrier where nobody waited, yields an empty optional rather than
      // reading front() of an empty vector.
      return barrier.blame.empty() ? std::optional<T>()
                                   : std::optional<T>(read(barrier.blame.front()));
    };
  };
  // Starting from the key fields puts epoch and phase first; everything else is appended after
  // them.
  std::vector<Field<R>> fields = barrier_key_fields();
  append(
      fields,
      {
          display<R>("epoch/phase", Unit::Text, "The barrier.",
                     [](const R& barrier) { return barrier_text(barrier.epoch, barrier.phase); }),
          field<R>("participants", Unit::Count, "tiles", "Tiles that take part.", &R::participants),
          field<R>("first_arrival", Unit::Cycles, "first arrival",
                   "The earliest arrival: the exchanges' first entry, unless some of the barrier's "
                   "samples were dropped by the crop or have zero length, which the exchanges "
                   "count as entries.",
                   &R::first_arrival),
          field<R>(
              "last_arrival", Unit::Cycles, "last arrival",
              "The largest arrival. It is the exchanges' last entry unless a tile reached the "
              "barrier through a marked synchronization step and then ran its exchange step, or "
              "ran a barrier sample of zero length after its kept ones: the exchanges take the "
              "latest start of any sample, the wait analysis the earliest start of each tile's "
              "kept samples (see the last tile by arrival, under `exchanges`).",
              &R::last_arrival),
          field<R>("last_exit", Unit::Cycles, "", "The latest exit.", &R::last_exit),
          field<R>(
              "last_arriving_tile", Unit::Id, "last tile",
              "The tile that arrived at the last arrival; on a tie, the first in profile order. "
              "The exchanges' `last by arrival` shows it where their own last tile differs.",
              &R::last_arriving_tile),
          field<R>("spread_cycles", Unit::Cycles, "spread", "`last arrival − first arrival`.",
                   &R::spread_cycles),
          field<R>(
              "slack_cycles", Unit::Cycles, "slack",
              "`last arrival − the second-largest arrival`; 0 with one tile or a tie for last. "
              "Making the last tile x cycles faster moves the barrier by `min(x, slack)`.",
              &R::slack_cycles),
          field<R>("lateness_cycles", Unit::Cycles, "lateness",
                   "`last arrival − the lower median of the arrivals` (index ⌊(n − 1) / 2⌋ of the "
                   "ascending arrivals).",
                   &R::lateness_cycles),
          field<R>("wait_tile_cycles", Unit::TileCycles, "wait (tile-cycles)",
                   "The barrier's wait: the sum over its tiles of `last arrival − arrival`.",
                   &R::wait_tile_cycles),
          field<R>("wait_tile_ms", Unit::TileMs, "wait (tile-ms)", "The wait in tile-milliseconds.",
                   [clock_hz](const R& barrier) {
                     // Converts the whole barrier wait, summed over its tiles, so the result is in
                     // tile-milliseconds.
                     return zerin_profile::cycles_to_ms(barrier.wait_tile_cycles, clock_hz);
                   }),
          field<R>("mean_wait_cycles", Unit::Cycles, "",
                   "`wait / tiles`: a tile's mean wait at the barrier.",
                   [](const R& barrier) {
                     // Divides by the participating tiles: a wait of 900 tile-cycles over 3 tiles
                     // gives a mean of 300 cycles, and a barrier without participants gives 0.
                     return mean_of(barrier.wait_tile_cycles, barrier.participants);
                   }),
          display<R>("mean wait", Unit::Cycles, "The mean wait, rounded to whole cycles.",
                     [](const R& barrier) {
                       // Only the table view gets the rounded value; the field above keeps the
                       // exact mean.
                       return rounded_cycles(
                           mean_of(barrier.wait_tile_cycles, barrier.participants));
                     }),
          field<R>("most_blamed_operation", Unit::Text, "",
                   "The operation of the largest share of the blame; absent for `(other)` or when "
                   "nobody waited (JSON has `blame`).",
                   most_blamed([](const WaitBlame& share) { return share.operation; }),
                   {.views = flat}),
          field<R>("most_blamed_kernel", Unit::Text, "most blamed",
                   "The kernel of the largest share of the blame, or `(other)` for wait that no "
                   "kernel explains; absent when nobody waited (JSON has `blame`).",
                   most_blamed([](const WaitBlame& share) { return blamed_kernel(share.kernel); }),
                   {.views = flat}),
          field<R>(
              "most_blamed_tile_cycles", Unit::TileCycles, "",
              "That share; absent when nobody waited (JSON has `blame`).",
              most_blamed([](const WaitBlame& share) { return share.blamed_wait_tile_cycles; }),
              {.views = flat}),
          display<R>("blamed (tile-cycles)", Unit::TileCycles,
                     "That share, rounded to whole cycles.",
                     most_blamed([](const WaitBlame& share) {
                       // Rounds the largest share for tables; the unrounded share is the
                       // most_blamed_tile_cycles field.
                       return rounded_cycles(share.blamed_wait_tile_cycles);
                     })),
          list_of<R>("blame",
                     "Every non-zero share, largest first, with `operation` absent and `kernel` "
                     "`(other)` for the unexplained part. The shares add up to the wait.",
                     blame_fields(), &R::blame),
      });
  return fields;
}

std::vector<Field<BlameRow>> blame_row_fields() {
  // lifted adapts the barrier's key fields to a BlameRow by following its barrier pointer, so each
  // blame row starts with its barrier's epoch and phase.
  std::vector<Field<BlameRow>> fields = lifted<BlameRow>(
      barrier_key_fields(), [](const BlameRow& row) -> const BarrierWait& { return *row.barrier; });
  // Then the share's own fields, read through the share pointer, follow the key.
  append(fields, lifted<BlameRow>(blame_fields(), [](const BlameRow& row) -> const WaitBlame& {
           return *row.share;
         }));
  return fields;
}

// Rows follow the barrier order, then each barrier's blame order, and a barrier without shares
// adds no row. Each row points into `barriers` and its blame lists, so that vector must outlive
// the rows and stay unchanged while they are used.
std::vector<BlameRow> blame_rows(const std::vector<BarrierWait>& barriers) {
  std::vector<BlameRow> rows;
  for (const BarrierWait& barrier : barriers) {
    for (const WaitBlame& share : barrier.blame) {
      rows.push_back({&barrier, &share});
    }
  }
  return rows;
}

std::vector<Field<TileWait>> tile_wait_fields(std::uint64_t clock_hz) {
  using R = TileWait;
  return {
      field<R>("physical_tile", Unit::Id, "tile", "The tile.", &R::physical_tile),
      field<R>("barriers", Unit::Count, "barriers", "Barriers it takes part in.", &R::barriers),
      field<R>("times_last", Unit::Count, "times last", "Barriers where it is the last tile.",
               &R::times_last),
      field<R>("last_share", Unit::Ratio, "last", "`times last / barriers`.", &R::last_share),
      field<R>("wait_endured_cycles", Unit::Cycles, "wait endured",
               "Sum of its own waits, `last arrival − arrival`: one tile's time.",
               &R::wait_endured_cycles),
      field<R>("wait_imposed_tile_cycles", Unit::TileCycles, "wait imposed (tile-cycles)",
               "Sum of the waits of the barriers where it was last: the other tiles' time.",
               &R::wait_imposed_tile_cycles),
      field<R>("wait_imposed_tile_ms", Unit::TileMs, "imposed (tile-ms)",
               "The wait imposed in tile-milliseconds.",
               [clock_hz](const R& tile) {
                 // Converts the wait this tile imposed on the others, which is a sum over tiles,
                 // hence tile-milliseconds.
                 return zerin_profile::cycles_to_ms(tile.wait_imposed_tile_cycles, clock_hz);
               }),
  };
}

std::vector<Field<KernelWait>> kernel_wait_fields(std::uint64_t clock_hz) {
  using R = KernelWait;
  return {
      field<R>("operation", Unit::Text, "operation", "The operation; absent for `(other)`.",
               &R::operation),
      field<R>("kernel", Unit::Text, "kernel", "The kernel, or `(other)`.",
               [](const R& kernel) { return blamed_kernel(kernel.kernel); }),
      field<R>("blamed_wait_tile_cycles", Unit::TileCycles, "",
               "Sum of its shares over all barriers.", &R::blamed_wait_tile_cycles),
      display<R>("blamed wait (tile-cycles)", Unit::TileCycles,
                 "The blamed wait, rounded to whole cycles.",
                 [](const R& kernel) { return rounded_cycles(kernel.blamed_wait_tile_cycles); }),
      field<R>(
          "blamed_wait_tile_ms", Unit::TileMs, "blamed (tile-ms)",
          "The blamed wait in tile-milliseconds.",
          [clock_hz](const R& kernel) { return ms_of(kernel.blamed_wait_tile_cycles, clock_hz); }),
      field<R>("share_of_wait", Unit::Ratio, "of all wait",
               "`blamed wait / the wait of every barrier`; absent when nothing waited.",
               &R::share_of_wait),
      field<R>("barriers_blamed", Unit::Count, "barriers", "Barriers where its share is not 0.",
               &R::barriers_blamed),
  };
}

// The tile count is read before `waits` is moved into the result, so it never comes from a
// moved-from vector. It counts the tiles listed in the wait report.
WaitsReport waits_report(std::uint64_t clock_hz, zerin_profile::phases::WaitReport waits) {
  const std::size_t tiles = waits.tiles.size();
  return {clock_hz, std::move(waits), tiles};
}

std::vector<Field<WaitsReport>> waits_fields(std::uint64_t clock_hz) {
  using R = WaitsReport;
  return {
      field<R>("clock_hz", Unit::Hz, "Hz", "The tiles' clock frequency.", &R::clock_hz),
      field<R>("participations", Unit::Count, "participations", "(tile, barrier) pairs.",
               [](const R& report) { return report.waits.participations; }),
      field<R>("participating_tiles", Unit::Count, "tiles", "Tiles that take part in some barrier.",
               &R::participating_tiles),
      field<R>("wait_tile_cycles", Unit::TileCycles, "wait", "Sum of every barrier's wait.",
               [](const R& report) { return report.waits.wait_tile_cycles; }),
      field<R>("wait_tile_ms", Unit::TileMs, "wait", "The same in tile-milliseconds.",
               [](const R& report) {
                 // Uses the report's own clock_hz rather than the clock passed to waits_fields, so
                 // this total follows the report it reads.
                 return zerin_profile::cycles_to_ms(report.waits.wait_tile_cycles, report.clock_hz);
               }),
      field<R>("mean_wait_cycles", Unit::Cycles, "mean per tile",
               "`wait / tiles`: how long a tile waited over the run, on average; 0 without "
               "tiles. Tables round it.",
               [](const R& report) {
                 // A mean over participating tiles: a total wait of 1200 tile-cycles over 4 tiles
                 // gives 300 cycles, and a report without tiles gives 0.
                 return mean_of(report.waits.wait_tile_cycles, report.participating_tiles);
               }),
      list_of<R>(
          "barriers", "Every barrier, by wait, largest first, then by epoch and phase.",
          barrier_wait_fields(clock_hz),
          [](const R& report) -> const std::vector<BarrierWait>& { return report.waits.barriers; }),
      list_of<R>(
          "tiles",
          "Tiles that take part in a barrier, by wait imposed, then wait endured (largest "
          "first), then in profile order.",
          tile_wait_fields(clock_hz),
          [](const R& report) -> const std::vector<TileWait>& { return report.waits.tiles; }),
      list_of<R>(
          "kernels",
          "Every kernel blamed somewhere, and `(other)`, by blamed wait (largest first), "
          "then by operation and kernel, `(other)` last.",
          kernel_wait_fields(clock_hz),
          [](const R& report) -> const std::vector<KernelWait>& { return report.waits.kernels; }),
  };
}

}  // namespace zerin_report
