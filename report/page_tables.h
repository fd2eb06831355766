// The tables of the HTML pages, made of the catalogue's fields. A page table
// shows the fields of a record that a reader of the page wants, each with the
// catalogue's name (the column's key), header, unit and meaning, and the
// section of the docs that defines it. Where the catalogue's tables show a
// figure only as a rounded display, the page takes the field itself under the
// display's header; the few columns that are the page's own (a barrier as one
// sortable [epoch, phase] pair, a what-if question, an arrival's place) are
// declared here too, so that the pages list no fields of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "profile/check.h"
#include "profile/diff.h"
#include "profile/kernel_spread.h"
#include "profile/phases/arrivals.h"
#include "profile/phases/critical_path.h"
#include "profile/phases/waits.h"
#include "profile/phases/what_if.h"
#include "profile/query.h"
#include "report/fields.h"

namespace zerin_report {

// One column of a page table: its field and the section of the docs that
// defines it ("metrics.md#waits", relative to docs/).
template <typename Record>
struct PageColumn {
  Field<Record> field;
  std::string doc;
};

template <typename Record>
using PageTable = std::vector<PageColumn<Record>>;

// The profile page. The group tables name their group column as the
// grouping does.
PageTable<zerin_profile::GroupSummary> page_group_table(zerin_profile::GroupBy group_by);
PageTable<zerin_profile::SampleRecord> page_sample_table();
// Barriers as their tiles arrive (the barrier charts' table).
PageTable<zerin_profile::phases::BarrierArrival> page_barrier_table();
PageTable<zerin_profile::Finding> page_finding_table();
PageTable<zerin_profile::phases::BarrierWait> page_barrier_wait_table();
PageTable<zerin_profile::phases::TileWait> page_tile_wait_table();
PageTable<zerin_profile::phases::KernelWait> page_kernel_wait_table();
// The shares of an opened barrier's wait.
PageTable<zerin_profile::phases::WaitBlame> page_blame_table();
// Shares of the path are of its span.
PageTable<zerin_profile::phases::PathKind> page_path_kind_table(std::uint64_t path_span);
PageTable<zerin_profile::phases::PathKernel> page_path_kernel_table(std::uint64_t path_span);
PageTable<zerin_profile::phases::PathSegment> page_path_segment_table();

// A what-if question and its answer.
struct WhatIfRow {
  std::string question;
  zerin_profile::phases::WhatIf answer;
};
PageTable<WhatIfRow> page_what_if_table();

// A tile's arrival at an opened barrier, with its place in the arrival order
// (from 1).
struct ArrivalRow {
  std::size_t rank = 0;
  zerin_profile::phases::TileArrival tile;
};
PageTable<ArrivalRow> page_arrival_table();

// An opened kernel's tiles.
PageTable<zerin_profile::KernelTile> page_kernel_tile_table();

// The before/after page: a compared group under its key as one text.
struct GroupDiffRow {
  std::string label;
  const zerin_profile::GroupDiff* group = nullptr;
};
PageTable<GroupDiffRow> page_group_diff_table();
PageTable<zerin_profile::BarrierDiff> page_barrier_diff_table();
PageTable<zerin_profile::TileDiff> page_tile_diff_table();

// Every page table's columns (the groups' under GroupBy::Kernel), by table:
// what the tests check against the docs and the page's script.
struct PageTableInfo {
  std::string table;
  std::vector<FieldInfo> columns;
  std::vector<std::string> docs;  // of each column
};
std::vector<PageTableInfo> page_tables();

}  // namespace zerin_report
