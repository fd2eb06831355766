/*
 * Tests `metrics_document` against the catalogue's `check.report` layout. Refilling replaces a
 * block's old rows with a fresh table and keeps the prose around it byte for byte, down to a last
 * line with no newline. Refilling its own output changes nothing. Each kind of broken marker is
 * refused with an error that names the offending line: for an unterminated block, that is the line
 * where the block starts.
 */
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "report/catalogue.h"
#include "report/docs/documents.h"

namespace zerin_report::docs {
namespace {

using ::testing::HasSubstr;

TEST(MetricsBlocks, RefillsEachBlockAndKeepsTheProseAround) {
  const std::string stale =
      "# Title\n\nProse before.\n\n<!-- fields check.report -->\n| stale | table |\n"
      "<!-- end fields -->\n\nProse after, no newline at the end";
  const Filled filled = metrics_document(stale);
  ASSERT_FALSE(filled.error) << *filled.error;
  EXPECT_THAT(filled.text, ::testing::StartsWith("# Title\n\nProse before.\n\n"
                                                 "<!-- fields check.report -->\n| Table |"));
  EXPECT_THAT(filled.text,
              ::testing::EndsWith("<!-- end fields -->\n\nProse after, no newline at the end"));
  // The old rows between the markers are dropped, not kept beside the new table.
  EXPECT_THAT(filled.text, ::testing::Not(HasSubstr("stale")));
  // One row per field of the layout, each naming it.
  for (const FieldInfo& field : find_layout("check.report")->fields) {
    // Each row's name cell is the field's name in backquotes, between cell separators.
    EXPECT_THAT(filled.text, HasSubstr("| `" + field.name + "` |"));
  }
  // Filling is idempotent: a current file is left as it is.
  EXPECT_EQ(metrics_document(filled.text).text, filled.text);
}

TEST(MetricsBlocks, RefusesBrokenMarkersNamingTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"a\n<!-- fields no.such -->\n<!-- end fields -->\n",
       "line 2: no layout `no.such` in the catalogue"},
      {"<!-- fields check.report -->\nrows\n", "line 1: the field table of `check.report` has no"},
      {"<!-- fields check.report -->\n<!-- fields check.findings -->\n",
       "line 2: a field table starts inside another"},
      {"x\ny\n<!-- end fields -->\n", "line 3: `<!-- end fields -->` without its start"},
      {"<!-- fields check.report\n", "line 1: a field table's marker is"},
  };
  for (const Case& c : cases) {
    const Filled filled = metrics_document(c.text);
    // `ASSERT` ends the test at the first case with no error, since the next line dereferences
    // that error.
    ASSERT_TRUE(filled.error) << c.text;
    EXPECT_THAT(*filled.error, HasSubstr(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace zerin_report::docs
