// The tables of the HTML pages as the page's script reads them. Their
// columns are the report catalogue's (report/page_tables.h); this is how a
// table reaches the page, and how texts from the profile are cut to keep the
// page small.
//
// A table is {"columns": [{key, header, unit, signed, meaning, doc}], "rows":
// [[value, ...], ...], "count": N}: rows are arrays in column order (the page
// turns them into records by key), and count is how many rows there were
// before the page kept its first ones. `unit` is the catalogue's unit name
// (zerin_report::unit_name), by which the page formats and sorts each value;
// `signed` says a figure may be below 0 (shown with its sign); `meaning` is
// the column header's tooltip and `doc` the section of docs/ that defines it.
// null is an absent value; a barrier is [epoch, phase].
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/page_tables.h"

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

// Returns the column heads of a table.
Json column_heads(const std::vector<zerin_report::FieldInfo>& fields,
                  const std::vector<std::string>& docs);

// Returns a cell of the page: the value's JSON, texts cut to `text_bytes`.
Json page_cell(const zerin_report::Value& value, std::size_t text_bytes);

// Returns the table of the first `keep` rows of [first, last), with the
// number of all of them; texts cut to `text_bytes`.
template <typename Row, typename Iterator>
Json table_json(const zerin_report::PageTable<Row>& columns, Iterator first, Iterator last,
                std::size_t keep, std::size_t text_bytes = kTextBytes) {
  std::vector<zerin_report::FieldInfo> fields;
  std::vector<std::string> docs;
  for (const zerin_report::PageColumn<Row>& column : columns) {
    fields.push_back(column.field.info);
    docs.push_back(column.doc);
  }
  Json rows = Json::array();
  std::size_t count = 0;
  for (; first != last; ++first, ++count) {
    if (count < keep) {
      Json row = Json::array();
      for (const zerin_report::PageColumn<Row>& column : columns) {
        const zerin_report::Field<Row>& field = column.field;
        row.push_back(field.text ? Json(clipped(field.text(*first), text_bytes))
                                 : page_cell(field.value(*first), text_bytes));
      }
      rows.push_back(std::move(row));
    }
  }
  return Json{{"columns", column_heads(fields, docs)}, {"rows", std::move(rows)}, {"count", count}};
}

template <typename Row, typename Rows>
Json table_json(const zerin_report::PageTable<Row>& columns, const Rows& rows, std::size_t keep,
                std::size_t text_bytes = kTextBytes) {
  return table_json(columns, rows.begin(), rows.end(), keep, text_bytes);
}

// One (epoch, phase) pair, as a barrier column holds it.
Json barrier_json(std::uint32_t epoch, std::uint32_t phase);

}  // namespace zerin_export
