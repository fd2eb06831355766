// The records of a what-if answer: the changes, the spans and gain, and the
// barriers that gain most.
#pragma once

#include <cstdint>
#include <vector>

#include "profile/phases/what_if.h"
#include "report/fields.h"

namespace zerin_report {

// The changes of a what-if, each factor as the nearest double to the exact
// one.
std::vector<Field<zerin_profile::phases::WhatIfChanges>> changes_fields();

// A what-if answer's spans and gain; its barriers are listed apart.
std::vector<Field<zerin_profile::phases::WhatIf>> what_if_fields(std::uint64_t clock_hz);

// One barrier of a what-if answer.
std::vector<Field<zerin_profile::phases::BarrierGain>> barrier_gain_fields();

// What `what-if` reports: the answer, with the barriers it lists.
struct WhatIfReport {
  std::uint64_t clock_hz = 0;
  zerin_profile::phases::WhatIfChanges changes;
  zerin_profile::phases::WhatIf answer;
  std::vector<zerin_profile::phases::BarrierGain> listed;
};

std::vector<Field<WhatIfReport>> what_if_report_fields(std::uint64_t clock_hz);

}  // namespace zerin_report
