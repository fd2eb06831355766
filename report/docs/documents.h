// The documents made from the report catalogue: docs/fields.md, the field
// tables of docs/metrics.md and the JSON Schemas in docs/schemas/. Each
// returns the whole text of its file, so the tool can write it or check the
// committed one against it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerin_report::docs {

// One generated file: its path under the source directory and its text.
struct Document {
  std::string path;
  std::string text;
};

// docs/fields.md: every layout's fields, with their types and views.
std::string fields_document();

// Returns docs/metrics.md with the field table of every marked block made
// anew from the catalogue. A block is
//
//   <!-- fields LAYOUT[: NAME NAME ...] -->
//   ...
//   <!-- end fields -->
//
// and holds the named fields of the layout (all its fields in JSON, CSV or a
// table when no names are given), in that order. Returns the error (an
// unknown layout or field, a block without its end) with its line instead.
struct Filled {
  std::string text;
  std::optional<std::string> error;
};
Filled metrics_document(std::string_view current);

// docs/schemas/*.schema.json: one schema per command and the envelope's
// shared parts.
std::vector<Document> schema_documents();

}  // namespace zerin_report::docs
