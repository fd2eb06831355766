/*
 * Describes a health check's findings, and the report that tallies them, as fields, and renders a
 * finding's places as text. In finding_fields, severity and code are text fields with fixed
 * category lists. The places form a nested list that tables and CSV write through places_text.
 * check_report tallies the findings before moving them into the report. check_fields puts the
 * three counts from that tally before the list of findings.
 */
#include "report/check.h"

#include <fmt/format.h>

namespace zerin_report {

using zerin_profile::Finding;
using zerin_profile::FindingPlace;

std::vector<Field<Finding>> finding_fields() {
  using R = Finding;
  using P = FindingPlace;
  // The category lists: the codes copied from kCodes, and the severity names in Info, Warning,
  // Error order.
  std::vector<std::string> severities;
  std::vector<std::string> codes(zerin_profile::finding::kCodes.begin(),
                                 zerin_profile::finding::kCodes.end());
  for (const auto severity : {zerin_profile::Severity::Info, zerin_profile::Severity::Warning,
                              zerin_profile::Severity::Error}) {
    severities.emplace_back(zerin_profile::severity_name(severity));
  }
  // Every part of a place is tested before it is read in places_text, so a part that does not
  // apply to a place is absent.
  const std::vector<Field<P>> place{
      field<P>("tile", Unit::Id, "", "The physical tile.", &P::tile),
      field<P>("sample", Unit::Id, "", "The index of the sample among the tile's samples.",
               &P::sample),
      field<P>("epoch", Unit::Id, "", "With `phase`: the barrier.", &P::epoch),
      field<P>("phase", Unit::Id, "", "With `epoch`: the barrier.", &P::phase),
  };
  Field<R> places = with_text(
      list_of<R>("places",
                 "The first five places, in profile order (tiles in order, samples in order; "
                 "barriers in (epoch, phase) order), each of a `tile`, a `sample`, an `epoch` and "
                 "a `phase`, absent where a part does not apply; tables and CSV write `tile 3 "
                 "sample 17, barrier 0/2, …`.",
                 place, &R::places, {.schema = R"({"maxItems": 5})"}),
      [](const R& finding) { return places_text(finding); });
  // list_of takes no header argument, so the table header of the text column is set here.
  places.info.header = "places";
  return {
      field<R>("severity", Unit::Text, "severity",
               "`error` (analyses give wrong results), `warning` (an analysis leaves part of the "
               "profile out or reads it loosely) or `info`. Errors come first, then warnings, then "
               "notes.",
               [](const R& finding) { return zerin_profile::severity_name(finding.severity); },
               {.type = Type::Text, .categories = severities}),
      field<R>("code", Unit::Text, "code",
               "The finding's stable code; docs/check.md says what each means.", &R::code,
               {.type = Type::Text, .categories = codes}),
      field<R>("count", Unit::Count, "count",
               "Occurrences: samples, tiles, barriers or tile absences, as the explanation says.",
               &R::count, {.schema = R"({"minimum": 1})"}),
      std::move(places),
      field<R>("explanation", Unit::Text, "explanation", "One sentence with the figures.",
               &R::explanation, {.schema = R"({"minLength": 1})"}),
  };
}

// Each place becomes "tile T", then " sample S", then barrier_text of its epoch and phase,
// prefixed by "barrier " when nothing came before it and " at " otherwise. The places are joined
// with ", ". For example, a place with tile 3 and sample 17 gives "tile 3 sample 17".
std::string places_text(const Finding& finding) {
  std::string text;
  for (const FindingPlace& place : finding.places) {
    std::string part;
    if (place.tile) {
      part = fmt::format("tile {}", *place.tile);
    }
    if (place.sample) {
      part += fmt::format(" sample {}", *place.sample);
    }
    // Both epoch and phase must be present; a place with only one of them gets no barrier part.
    if (place.epoch && place.phase) {
      part += fmt::format("{}{}", part.empty() ? "barrier " : " at ",
                          barrier_text(*place.epoch, place.phase));
    }
    text += (text.empty() ? "" : ", ") + part;
  }
  // This marks occurrences that are not listed. With a count of 12 and five places, the text ends
  // in ", ...". An empty text stays empty.
  if (finding.count > finding.places.size() && !text.empty()) {
    text += ", ...";
  }
  return text;
}

CheckReport check_report(std::vector<Finding> findings) {
  // Aggregate initializers run in order, so tally reads the findings before they are moved into
  // the report.
  CheckReport report{zerin_profile::tally(findings), std::move(findings)};
  return report;
}

std::vector<Field<CheckReport>> check_fields() {
  using R = CheckReport;
  // The three counts come from the tally made in check_report; the findings follow in their stored
  // order.
  return {
      field<R>("errors", Unit::Count, "errors",
               "Findings of severity `error`: analyses give wrong results for the profile.",
               [](const R& report) { return report.tally.errors; }),
      field<R>("warnings", Unit::Count, "warnings",
               "Findings of severity `warning`: some analysis leaves part of it out or reads it "
               "loosely.",
               [](const R& report) { return report.tally.warnings; }),
      field<R>("notes", Unit::Count, "notes",
               "Findings of severity `info`: worth knowing, no analysis is misled.",
               [](const R& report) { return report.tally.notes; }),
      list_of<R>("findings", "Every finding, errors first, then warnings, then notes.",
                 finding_fields(), &R::findings),
  };
}

}  // namespace zerin_report
