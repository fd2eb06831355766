// The tables of the HTML pages: every table's columns in one place, each with
// its key, header, unit and the section of docs/metrics.md that defines it,
// and the value it takes from a record.
//
// A table reaches the page as {"columns": [{key, header, unit, doc}], "rows":
// [[value, ...], ...], "count": N}: rows are arrays in column order (the
// page turns them into records by key), and count is how many rows there were
// before the page kept its first ones. The page formats each value by its
// unit: "cycles", "tile-cycles", "count", "tile", "text", "barrier" ([epoch,
// phase]), "ratio" (shown in percent), "signed-cycles", "signed-ratio",
// "number" (a real) and "p-value"; null is an absent value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "profile/check.h"
#include "profile/diff.h"
#include "profile/kernel_spread.h"
#include "profile/phases/arrivals.h"
#include "profile/phases/critical_path.h"
#include "profile/phases/waits.h"
#include "profile/phases/what_if.h"
#include "profile/query.h"

namespace zerin_export {

using Json = nlohmann::ordered_json;

// Texts from the profile (names, metadata) and the title are cut to this many
// bytes, at a character's start, with "…" added.
inline constexpr std::size_t kTextBytes = 200;

// Sentences (the check's explanations, the analyses' refusals), which quote
// texts from the profile, are cut to this many bytes.
inline constexpr std::size_t kSentenceBytes = 1000;

// Returns the text cut to `bytes` bytes at the start of a UTF-8 character,
// with "…" added; shorter texts as they are.
std::string clipped(std::string_view text, std::size_t bytes = kTextBytes);

template <typename Row>
struct Column {
  std::string_view key;
  std::string_view header;
  std::string_view unit;
  std::string_view doc;  // the section of docs/metrics.md (or docs/check.md): "metrics.md#waits"
  std::function<Json(const Row&)> value;
};

// Returns the table of the first `keep` rows of [first, last), with the
// number of all of them.
template <typename Row, typename Iterator>
Json table_json(const std::vector<Column<Row>>& columns, Iterator first, Iterator last,
                std::size_t keep) {
  Json heads = Json::array();
  for (const Column<Row>& column : columns) {
    heads.push_back(Json{{"key", column.key},
                         {"header", column.header},
                         {"unit", column.unit},
                         {"doc", column.doc}});
  }
  Json rows = Json::array();
  std::size_t count = 0;
  for (; first != last; ++first, ++count) {
    if (count < keep) {
      Json row = Json::array();
      for (const Column<Row>& column : columns) {
        row.push_back(column.value(*first));
      }
      rows.push_back(std::move(row));
    }
  }
  return Json{{"columns", std::move(heads)}, {"rows", std::move(rows)}, {"count", count}};
}

template <typename Row, typename Rows>
Json table_json(const std::vector<Column<Row>>& columns, const Rows& rows, std::size_t keep) {
  return table_json(columns, rows.begin(), rows.end(), keep);
}

// One (epoch, phase) pair, as the "barrier" unit takes it.
Json barrier_json(std::uint32_t epoch, std::uint32_t phase);

// The profile page.
const std::vector<Column<zerin_profile::GroupSummary>>& group_columns();
const std::vector<Column<zerin_profile::SampleRecord>>& sample_columns();
const std::vector<Column<zerin_profile::phases::BarrierArrival>>& barrier_columns();
const std::vector<Column<zerin_profile::Finding>>& finding_columns();
const std::vector<Column<zerin_profile::phases::BarrierWait>>& barrier_wait_columns();
const std::vector<Column<zerin_profile::phases::TileWait>>& tile_wait_columns();
const std::vector<Column<zerin_profile::phases::KernelWait>>& kernel_wait_columns();
// Shares of the path are of its span.
std::vector<Column<zerin_profile::phases::PathKind>> path_kind_columns(std::uint64_t path_span);
std::vector<Column<zerin_profile::phases::PathKernel>> path_kernel_columns(std::uint64_t path_span);
const std::vector<Column<zerin_profile::phases::PathSegment>>& path_segment_columns();

// A what-if question and its answer.
struct WhatIfRow {
  std::string question;
  zerin_profile::phases::WhatIf answer;
};
const std::vector<Column<WhatIfRow>>& what_if_columns();

// A tile's arrival at a barrier, with its place in the arrival order (from 1).
struct ArrivalRow {
  std::size_t rank = 0;
  zerin_profile::phases::TileArrival tile;
};
const std::vector<Column<ArrivalRow>>& arrival_columns();
const std::vector<Column<zerin_profile::KernelTile>>& kernel_tile_columns();

// The before/after page.
struct GroupDiffRow {
  std::string label;  // the group's key as one text
  const zerin_profile::GroupDiff* group = nullptr;
};
const std::vector<Column<GroupDiffRow>>& group_diff_columns();
const std::vector<Column<zerin_profile::BarrierDiff>>& barrier_diff_columns();
const std::vector<Column<zerin_profile::TileDiff>>& tile_diff_columns();

}  // namespace zerin_export
