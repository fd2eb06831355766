/*
 * Builds the JSON pieces of a page table. It clips profile texts and zips field infos with docs by
 * index into column heads. Cells clip text values and hand every other value to the catalogue's
 * JSON. It also writes barrier pairs.
 */
#include "export/report_tables.h"

#include <utility>

namespace zerin_export {

std::string clipped(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) {
    return std::string(text);
  }
  std::size_t end = bytes;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls on a character's start.
  // text[end] exists because size > bytes. For example, with bytes 200 and a two-byte character at
  // 199–200, text[200] is a continuation byte, so end becomes 199.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
    --end;  // a continuation byte: the character starts earlier
  }
  return std::string(text.substr(0, end)) + "\u2026";
}

Json barrier_json(std::uint32_t epoch, std::uint32_t phase) { return Json::array({epoch, phase}); }

Json column_heads(const std::vector<zerin_report::FieldInfo>& fields,
                  const std::vector<std::string>& docs) {
  Json heads = Json::array();
  // docs is indexed by the same c as fields, so it must hold at least as many entries.
  for (std::size_t c = 0; c < fields.size(); ++c) {
    const zerin_report::FieldInfo& field = fields[c];
    heads.push_back(Json{{"key", field.name},
                         {"header", field.header},
                         {"unit", zerin_report::unit_name(field.unit)},
                         {"signed", field.negative},
                         {"meaning", field.meaning},
                         {"doc", docs[c]}});
  }
  return heads;
}

Json page_cell(const zerin_report::Value& value, std::size_t text_bytes) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return clipped(*text, text_bytes);
  }
  return zerin_report::json_value(value);
}

}  // namespace zerin_export
