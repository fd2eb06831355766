// Writes the documentation made from the report catalogue into a source
// tree, or checks that the committed files are current:
//
//   zerin-catalogue-docs SOURCE_DIR          writes docs/fields.md, the field
//                                            tables of docs/metrics.md and
//                                            docs/schemas/*.schema.json
//   zerin-catalogue-docs --check SOURCE_DIR  exits 1 when any of them differs
//                                            (or a schema is not the
//                                            catalogue's), naming each and
//                                            saying how to regenerate them
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "report/docs/documents.h"

namespace {

namespace fs = std::filesystem;
using zerin_report::docs::Document;

// Returns the file's whole contents, or absent when it cannot be opened. It reads in binary mode
// so the bytes are compared exactly as stored, with no newline translation. A file that does not
// exist reads as absent, so in `--check` mode it never equals a made text.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream held;
  held << in.rdbuf();
  return held.str();
}

// Reports failure only after `close`, so a write that fails while the stream flushes is still
// caught. Opening fails when the directory is missing, because nothing here creates directories.
bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  // `--check` is recognised only as the first of exactly two arguments. With a single argument,
  // that argument is always the source directory.
  const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::cerr << "usage: zerin-catalogue-docs [--check] SOURCE_DIR\n";
    return 2;
  }
  const fs::path source = argv[argc - 1];
  // The hand-written `docs/metrics.md` is the input for its own refill, since only the marked
  // blocks are replaced. The program stops before making any document when the file is unreadable
  // or its markers are broken.
  const std::optional<std::string> metrics = read_file(source / "docs/metrics.md");
  if (!metrics) {
    std::cerr << "zerin-catalogue-docs: cannot read " << (source / "docs/metrics.md").string()
              << "\n";
    return 1;
  }
  const zerin_report::docs::Filled filled = zerin_report::docs::metrics_document(*metrics);
  if (filled.error) {
    std::cerr << "zerin-catalogue-docs: docs/metrics.md " << *filled.error << "\n";
    return 1;
  }
  // The document order is fields, metrics, then every schema. When writing, the first failure
  // stops the loop, and the files before it stay written.
  std::vector<Document> documents{{"docs/fields.md", zerin_report::docs::fields_document()},
                                  {"docs/metrics.md", filled.text}};
  for (Document& schema : zerin_report::docs::schema_documents()) {
    documents.push_back(std::move(schema));
  }

  if (!check) {
    for (const Document& document : documents) {
      if (!write_file(source / document.path, document.text)) {
        std::cerr << "zerin-catalogue-docs: cannot write " << (source / document.path).string()
                  << "\n";
        return 1;
      }
    }
    return 0;
  }
  // Check mode writes nothing. It names every stale file before exiting, rather than stopping at
  // the first one.
  int stale = 0;
  std::set<std::string> made;
  for (const Document& document : documents) {
    made.insert(document.path);
    // This compares an optional with a string. An unreadable or missing file is absent, so it
    // always counts as stale.
    if (read_file(source / document.path) != document.text) {
      std::cerr << document.path << " is not the catalogue's\n";
      ++stale;
    }
  }
  // The `error_code` overload does not throw. When `docs/schemas` is missing, the loop runs zero
  // times and only the made documents are checked.
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(source / "docs/schemas", error)) {
    const std::string path = "docs/schemas/" + entry.path().filename().string();
    // Only `.schema.json` files count. Any such file the catalogue no longer makes is stale, and
    // other files in the directory are ignored.
    if (path.ends_with(".schema.json") && !made.contains(path)) {
      std::cerr << path << " is no command's: the catalogue makes no such schema\n";
      ++stale;
    }
  }
  if (stale > 0) {
    std::cerr << "regenerate them with `cmake --build --preset release --target "
                 "zerin-catalogue-docs && build/release/report/docs/zerin-catalogue-docs "
              << source.string() << "`\n";
    return 1;
  }
  return 0;
}
