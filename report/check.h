// The records of a profile's health check: its findings and their tally.
#pragma once

#include <string>
#include <vector>

#include "profile/check.h"
#include "report/fields.h"

namespace zerin_report {

// One finding; its places are nested in JSON and Python, and written out as
// text in tables and CSV.
std::vector<Field<zerin_profile::Finding>> finding_fields();

// Returns the places of a finding as text: "tile 3 sample 17, tile 1 at 0/1",
// with ", ..." when the finding occurs at more places than are listed.
std::string places_text(const zerin_profile::Finding& finding);

// What `check` reports.
struct CheckReport {
  zerin_profile::FindingTally tally;
  std::vector<zerin_profile::Finding> findings;
};

CheckReport check_report(std::vector<zerin_profile::Finding> findings);

// The report: the tally, then the findings.
std::vector<Field<CheckReport>> check_fields();

}  // namespace zerin_report
