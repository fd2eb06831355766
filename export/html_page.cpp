// The pages' frame: the style, the page's markup, its figures as inline JSON,
// then the shared script and the page's own (all from export/page/).
#include <ostream>
#include <string>

#include "export/html_report.h"
#include "page_text.h"

namespace zerin_export {

void write_html_report(std::ostream& out, const nlohmann::ordered_json& data) {
  std::string text = data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // '<' occurs only inside strings: escaped, no text can close the script.
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '<') {
      escaped += "\\u003c";
    } else {
      escaped.push_back(c);
    }
  }
  const bool diff = data.value("page", "") == "diff";
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>zerin-profile report</title>\n<style>\n"
      << page::kStyle << "</style>\n</head>\n<body>\n<main>\n"
      << (diff ? page::kDiffBody : page::kProfileBody)
      << "</main>\n<script type=\"application/json\" id=\"report-data\">" << escaped
      << "</script>\n<script>\n"
      << page::kCommonScript << (diff ? page::kDiffScript : page::kProfileScript)
      << "</script>\n</body>\n</html>\n";
}

}  // namespace zerin_export
