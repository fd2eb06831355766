/*
 * Turns the catalogue's field lists into the HTML pages' tables, one `PageTable` per record type.
 * `Columns` holds one record's catalogue fields and builds the table in call order. Its methods
 * pick a field by name (optionally under a new header), insert the sortable barrier pair, or
 * append a column borrowed from another record's catalogue or owned by the page. Each column keeps
 * the docs section that defines it. A name the catalogue lacks throws `std::logic_error` while a
 * table is being built, so `page_tables()` surfaces every stale name, since it builds each table
 * once and keeps only the columns' descriptions and docs.
 */
#include "report/page_tables.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "report/check.h"
#include "report/critical_path.h"
#include "report/diff.h"
#include "report/query.h"
#include "report/waits.h"
#include "report/what_if.h"

namespace zerin_report {

using zerin_profile::BarrierDiff;
using zerin_profile::Finding;
using zerin_profile::GroupDiff;
using zerin_profile::GroupSummary;
using zerin_profile::KernelTile;
using zerin_profile::SampleRecord;
using zerin_profile::TileDiff;
using zerin_profile::phases::BarrierArrival;
using zerin_profile::phases::BarrierWait;
using zerin_profile::phases::KernelWait;
using zerin_profile::phases::PathKernel;
using zerin_profile::phases::PathKind;
using zerin_profile::phases::PathSegment;
using zerin_profile::phases::TileWait;
using zerin_profile::phases::WaitBlame;

namespace {

// Where the docs define each table's figures.
constexpr std::string_view kQueryDoc = "metrics.md#query";
constexpr std::string_view kWaitsDoc = "metrics.md#waits";
constexpr std::string_view kPathDoc = "metrics.md#critical-path";
constexpr std::string_view kWhatIfDoc = "metrics.md#what-if";
constexpr std::string_view kCheckDoc = "check.md";
constexpr std::string_view kDiffDoc = "metrics.md#diff";
// Doc section for figures the page computes itself rather than takes from an analysis catalogue,
// such as the after-last-arrival column and the kernel tile columns.
constexpr std::string_view kReportDoc = "metrics.md#report";

// The catalogue's table header of a barrier's display column.
constexpr std::string_view kBarrierHeader = "epoch/phase";

// Linear search that returns a reference into `infos`, so the caller must keep that vector alive
// while it reads the result. With `by_header`, only nameless entries (the catalogue's displays)
// are matched, by their header; otherwise the match is by name.
const FieldInfo& find_info(const std::vector<FieldInfo>& infos, std::string_view name,
                           bool by_header = false) {
  const auto found = std::find_if(infos.begin(), infos.end(), [&](const FieldInfo& info) {
    // A named field that happens to share the header is skipped in header mode, so `epoch/phase`
    // finds the display rather than any field titled the same.
    return by_header ? info.name.empty() && info.header == name : info.name == name;
  });
  if (found == infos.end()) {
    // A page table names a field the catalogue no longer has: a fault of
    // this file, which the page tables' test makes every table to find.
    throw std::logic_error("page tables: the catalogue has no field " + std::string(name));
  }
  return *found;
}

// A column the catalogue describes for another record: its name, header,
// unit and meaning, with the value `read` takes from this one.
// Under `header` where the catalogue's tables show none.
template <typename R, typename Read>
PageColumn<R> borrowed(const std::vector<FieldInfo>& infos, std::string_view name, Read read,
                       std::string_view doc, std::string_view header = {}) {
  // Name, unit and meaning come from the other record's catalogue entry, and only the reader is
  // this record's. For example, `last_exit` comes from the barrier waits with an empty catalogue
  // header, so the barrier table passes "last exit".
  const FieldInfo& info = find_info(infos, name);
  return {field<R>(info.name, info.unit, header.empty() ? info.header : std::string(header),
                   info.meaning, std::move(read)),
          std::string(doc)};
}

// A column that is the page's own.
template <typename R, typename Read>
PageColumn<R> own(std::string name, Unit unit, std::string header, std::string meaning, Read read,
                  std::string_view doc) {
  // All three view flags are false, so the field is not switched on for any catalogue view; it
  // exists only as a page column.
  return {field<R>(std::move(name), unit, std::move(header), std::move(meaning), std::move(read),
                   {.views = {false, false, false}}),
          std::string(doc)};
}

// The barrier of a record with an epoch and a phase as one [epoch, phase]
// pair, which the page shows as epoch/phase and sorts in order, under the
// header and meaning of the catalogue's epoch/phase display.
template <typename R>
PageColumn<R> barrier_column(const std::vector<FieldInfo>& infos, std::string_view doc) {
  // Header and meaning are reused from the catalogue's `epoch/phase` display among `infos`, so the
  // page's barrier column reads like the tables' barrier text but holds a value.
  const FieldInfo& shown = find_info(infos, kBarrierHeader, true);
  return own<R>(
      "barrier", Unit::Barrier, shown.header, shown.meaning,
      [](const R& row) {
        // A two-element array sorts numerically by epoch, then phase. Text would put "10/1" before
        // "2/0".
        return Json::array({row.epoch, row.phase});
      },
      doc);
}

// A page table made of the catalogue's fields of one record.
template <typename R>
class Columns {
 public:
  // `infos_` is computed from `fields_` after the move; this works because `fields_` is declared
  // before `infos_`, and reordering the members would read a moved-from vector. `doc_` is a view,
  // so `doc` must outlive the builder; every caller here passes one of the constants above.
  Columns(std::vector<Field<R>> fields, std::string_view doc)
      : fields_(std::move(fields)), infos_(infos(fields_)), doc_(doc) {}

  // The field of this name, under its table header, or under `header`
  // where the catalogue's tables show it only as a rounded display (or not
  // at all).
  Columns& pick(std::string_view name, std::string_view header = {}) {
    // Looks up among this record's own fields by name only; displays have no name and cannot be
    // picked.
    const auto found = std::find_if(fields_.begin(), fields_.end(), [name](const Field<R>& field) {
      return field.info.name == name;
    });
    if (found == fields_.end()) {
      throw std::logic_error("page tables: the catalogue has no field " + std::string(name));
    }
    // The column is a copy of the catalogue field, so a header override changes the page only. The
    // reference stays valid only until the next column is added.
    PageColumn<R>& column = columns_.emplace_back(PageColumn<R>{*found, std::string(doc_)});
    if (!header.empty()) {
      column.field.info.header = std::string(header);
    }
    // A field that the catalogue shows only as a display has an empty header. Picking it without
    // an override would give a blank column title, so it throws instead.
    if (column.field.info.header.empty()) {
      throw std::logic_error("page tables: no header for " + std::string(name));
    }
    return *this;
  }

  Columns& barrier() {
    columns_.push_back(barrier_column<R>(infos_, doc_));
    return *this;
  }

  Columns& add(PageColumn<R> column) {
    columns_.push_back(std::move(column));
    return *this;
  }

  // Moves the columns out; the builder is a temporary at the end of each chain, so nothing reads
  // it afterwards.
  PageTable<R> done() { return std::move(columns_); }

 private:
  std::vector<Field<R>> fields_;
  std::vector<FieldInfo> infos_;
  std::string_view doc_;
  PageTable<R> columns_;
};

// The `columns` and `docs` vectors run in parallel: entry i of each describes the table's i-th
// column.
template <typename R>
PageTableInfo info_of(std::string table, const PageTable<R>& columns) {
  PageTableInfo info{std::move(table), {}, {}};
  for (const PageColumn<R>& column : columns) {
    info.columns.push_back(column.field.info);
    info.docs.push_back(column.doc);
  }
  return info;
}

}  // namespace

// The name column takes its header from the grouping. `mean_cycles` gets "mean" because the
// catalogue's tables show it only rounded.
PageTable<GroupSummary> page_group_table(zerin_profile::GroupBy group_by) {
  return Columns(group_fields(group_by), kQueryDoc)
      .pick("name", group_header(group_by))
      .pick("sample_count")
      .pick("tile_count")
      .pick("phase_cycles")
      .pick("work_cycles")
      .pick("average_active_tiles")
      .pick("mean_cycles", "mean")
      .pick("p50_cycles")
      .pick("p95_cycles")
      .pick("maximum_cycles")
      .done();
}

// The barrier pair sits after duration; the metadata field gets an explicit header because the
// catalogue supplies none.
PageTable<SampleRecord> page_sample_table() {
  return Columns(sample_fields(0), kQueryDoc)
      .pick("physical_tile")
      .pick("offset")
      .pick("duration")
      .barrier()
      .pick("kind")
      .pick("operation")
      .pick("kernel")
      .pick("metadata", "metadata")
      .done();
}

PageTable<BarrierArrival> page_barrier_table() {
  // The same figures as the wait analysis gives for each barrier.
  using R = BarrierArrival;
  // `BarrierArrival` has no catalogue list of its own here, so its columns borrow the descriptions
  // of the wait analysis's barrier fields.
  const std::vector<FieldInfo> waits = infos(barrier_wait_fields(0));
  // Built from an empty field list: `pick` would throw on every name, so only `add` is used.
  return Columns<R>({}, kWaitsDoc)
      .add(barrier_column<R>(waits, kWaitsDoc))
      .add(borrowed<R>(waits, "participants", &R::participants, kWaitsDoc))
      .add(borrowed<R>(waits, "first_arrival", &R::first_arrival, kWaitsDoc))
      .add(borrowed<R>(waits, "last_arrival", &R::last_arrival, kWaitsDoc))
      .add(borrowed<R>(waits, "last_exit", &R::last_exit, kWaitsDoc, "last exit"))
      .add(borrowed<R>(waits, "last_arriving_tile", &R::last_arriving_tile, kWaitsDoc))
      .add(borrowed<R>(waits, "spread_cycles", &R::spread_cycles, kWaitsDoc))
      .add(own<R>("after_last_arrival_cycles", Unit::Cycles, "after last arrival",
                  "`last exit − last arrival`: the barrier's own time once every tile had arrived.",
                  &R::after_last_arrival_cycles, kReportDoc))
      .done();
}

// Finding columns, each defined in the check docs.
PageTable<Finding> page_finding_table() {
  return Columns(finding_fields(), kCheckDoc)
      .pick("severity")
      .pick("code")
      .pick("count")
      .pick("places")
      .pick("explanation")
      .done();
}

// The barrier pair leads; the mean wait and blamed tile-cycles get headers because the catalogue
// shows them only as displays.
PageTable<BarrierWait> page_barrier_wait_table() {
  return Columns(barrier_wait_fields(0), kWaitsDoc)
      .barrier()
      .pick("participants")
      .pick("last_arrival")
      .pick("last_arriving_tile")
      .pick("spread_cycles")
      .pick("slack_cycles")
      .pick("lateness_cycles")
      .pick("wait_tile_cycles")
      .pick("mean_wait_cycles", "mean wait")
      .pick("most_blamed_kernel")
      .pick("most_blamed_tile_cycles", "blamed (tile-cycles)")
      .done();
}

// One row per tile of the wait analysis, all under the catalogue's own headers.
PageTable<TileWait> page_tile_wait_table() {
  return Columns(tile_wait_fields(0), kWaitsDoc)
      .pick("physical_tile")
      .pick("barriers")
      .pick("times_last")
      .pick("last_share")
      .pick("wait_endured_cycles")
      .pick("wait_imposed_tile_cycles")
      .done();
}

// The blamed-wait figure needs a header here because the catalogue has none for it.
PageTable<KernelWait> page_kernel_wait_table() {
  return Columns(kernel_wait_fields(0), kWaitsDoc)
      .pick("operation")
      .pick("kernel")
      .pick("blamed_wait_tile_cycles", "blamed wait (tile-cycles)")
      .pick("share_of_wait")
      .pick("barriers_blamed")
      .done();
}

// The blame table for an opened barrier uses only the fields the catalogue already titles.
PageTable<WaitBlame> page_blame_table() {
  return Columns(blame_fields(), kWaitsDoc)
      .pick("operation")
      .pick("kernel")
      .pick("blamed_wait_tile_cycles")
      .done();
}

// `path_span` is handed to the catalogue so the share column can divide by the path's span.
PageTable<PathKind> page_path_kind_table(std::uint64_t path_span) {
  return Columns(path_kind_fields(0, path_span), kPathDoc)
      .pick("kind")
      .pick("on_path_cycles")
      .pick("share_of_path")
      .pick("imbalance_cycles", "imbalance")
      .done();
}

// Same columns as the kind table, keyed by operation and kernel instead of kind.
PageTable<PathKernel> page_path_kernel_table(std::uint64_t path_span) {
  return Columns(path_kernel_fields(0, path_span), kPathDoc)
      .pick("operation")
      .pick("kernel")
      .pick("on_path_cycles")
      .pick("share_of_path")
      .pick("imbalance_cycles", "imbalance")
      .done();
}

// Segments list their barrier as the sortable pair between kind and tile.
PageTable<PathSegment> page_path_segment_table() {
  return Columns(path_segment_fields(0), kPathDoc)
      .pick("kind")
      .barrier()
      .pick("tile")
      .pick("start")
      .pick("end")
      .pick("length_cycles")
      .done();
}

// `lifted` re-targets the `WhatIf` catalogue at `WhatIfRow` through `row.answer`. The page's
// question column is added first and the picked answer figures follow it.
PageTable<WhatIfRow> page_what_if_table() {
  using R = WhatIfRow;
  return Columns(lifted<R>(what_if_fields(0),
                           [](const R& row) -> const zerin_profile::phases::WhatIf& {
                             return row.answer;
                           }),
                 kWhatIfDoc)
      .add(own<R>("question", Unit::Text, "what if",
                  "The change asked about: every barrier's compute balanced over its tiles "
                  "(`--balance`), or one kernel of the path twice as fast (`--speedup`).",
                  &R::question, kWhatIfDoc))
      .pick("measured_span_cycles")
      .pick("predicted_span_cycles")
      .pick("gain_cycles", "gain")
      .pick("gain_share")
      .pick("model_violations")
      .done();
}

// Only `physical_tile` has a catalogue entry to borrow (from the tile waits); rank and the three
// times are page columns read through `row.tile`.
PageTable<ArrivalRow> page_arrival_table() {
  using R = ArrivalRow;
  const std::vector<FieldInfo> tiles = infos(tile_wait_fields(0));
  return Columns<R>({}, kWaitsDoc)
      .add(own<R>("rank", Unit::Count, "order",
                  "The tile's place in the barrier's arrival order, from 1; equal arrivals in "
                  "profile order.",
                  &R::rank, kWaitsDoc))
      .add(borrowed<R>(
          tiles, "physical_tile", [](const R& row) { return row.tile.physical_tile; }, kWaitsDoc))
      .add(own<R>(
          "arrival", Unit::Cycles, "arrival",
          "When the tile arrived: the start of its first kept sample of the barrier.",
          [](const R& row) { return row.tile.arrival; }, kWaitsDoc))
      .add(own<R>(
          "exit", Unit::Cycles, "exit", "When it left: the end of its last sample of the barrier.",
          [](const R& row) { return row.tile.exit; }, kWaitsDoc))
      .add(own<R>(
          "wait_cycles", Unit::Cycles, "wait",
          "`the barrier's last arrival − arrival`: the tile's wait, in cycles of its own time.",
          [](const R& row) { return row.tile.wait_cycles; }, kWaitsDoc))
      .done();
}

// Kernel tile columns: the tile id is borrowed from the tile waits, and sample count and work are
// the page's own.
PageTable<KernelTile> page_kernel_tile_table() {
  using R = KernelTile;
  const std::vector<FieldInfo> tiles = infos(tile_wait_fields(0));
  return Columns<R>({}, kReportDoc)
      .add(borrowed<R>(tiles, "physical_tile", &R::physical_tile, kReportDoc))
      .add(own<R>("samples", Unit::Count, "samples", "The kernel's samples on the tile.",
                  &R::samples, kReportDoc))
      .add(own<R>("work_cycles", Unit::Cycles, "work", "Their durations on the axis, summed.",
                  &R::work_cycles, kReportDoc))
      .done();
}

// Figures are read through `row.group`, so each row's pointer must address a compared group that
// outlives the rows. The label column is prepended as the page's own.
PageTable<GroupDiffRow> page_group_diff_table() {
  using R = GroupDiffRow;
  return Columns(lifted<R>(group_diff_fields(false, false),
                           [](const R& row) -> const GroupDiff& { return *row.group; }),
                 kDiffDoc)
      .add(own<R>("group", Unit::Text, "group",
                  "The group's key as one text: `kernel (operation)`, the kernel, the kind or "
                  "epoch/phase, as `--by` groups.",
                  &R::label, kDiffDoc))
      .pick("change")
      .pick("significant", "significant")
      .pick("base_p50_cycles")
      .pick("new_p50_cycles")
      .pick("median_change_cycles")
      .pick("median_change")
      .pick("median_change_low_cycles", "95% low")
      .pick("median_change_high_cycles", "95% high")
      .pick("p_value", "p-value")
      .pick("phase_change_cycles")
      .done();
}

// Durations need headers here; the other change figures use the catalogue's.
PageTable<BarrierDiff> page_barrier_diff_table() {
  return Columns(barrier_diff_fields(), kDiffDoc)
      .barrier()
      .pick("base_duration_cycles", "base duration")
      .pick("new_duration_cycles", "new duration")
      .pick("duration_change_cycles")
      .pick("spread_change_cycles")
      .pick("base_last_arriving_tile")
      .pick("new_last_arriving_tile")
      .done();
}

// Per-tile end and work changes, under the catalogue's headers.
PageTable<TileDiff> page_tile_diff_table() {
  return Columns(tile_diff_fields(), kDiffDoc)
      .pick("physical_tile")
      .pick("base_end")
      .pick("new_end")
      .pick("end_change_cycles")
      .pick("work_change_cycles")
      .done();
}

// Each table is built only to collect its column descriptions, so the arguments that would shape
// values do not matter: the path tables get a span of 0, and the groups use `GroupBy::Kernel`. A
// stale field name anywhere throws here.
std::vector<PageTableInfo> page_tables() {
  return {
      info_of("groups", page_group_table(zerin_profile::GroupBy::Kernel)),
      info_of("samples", page_sample_table()),
      info_of("barriers", page_barrier_table()),
      info_of("findings", page_finding_table()),
      info_of("barrier waits", page_barrier_wait_table()),
      info_of("tile waits", page_tile_wait_table()),
      info_of("kernel waits", page_kernel_wait_table()),
      info_of("blame", page_blame_table()),
      info_of("path kinds", page_path_kind_table(0)),
      info_of("path kernels", page_path_kernel_table(0)),
      info_of("path segments", page_path_segment_table()),
      info_of("what-if", page_what_if_table()),
      info_of("arrivals", page_arrival_table()),
      info_of("kernel tiles", page_kernel_tile_table()),
      info_of("group changes", page_group_diff_table()),
      info_of("barrier changes", page_barrier_diff_table()),
      info_of("tile changes", page_tile_diff_table()),
  };
}

}  // namespace zerin_report
