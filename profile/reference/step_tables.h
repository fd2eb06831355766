// Compact profiles whose step tables look nothing like compact_profile's, for
// differential tests: analyses must read steps by content, never by id.
#pragma once

#include "core/compact_profile.h"
#include "package/profile.h"

namespace zerin_reference {

// Returns the report as a compact profile in which every sample has a step of
// its own (equal steps repeat in the table), later samples get lower ids, and
// the table opens with steps no sample uses: a copy of every used step with
// its epoch moved by 7, often a barrier or epoch of its own. profile_report of
// the result equals the report.
zerin_profile::CompactProfile uninterned_profile(
    const zerin_package::profile::ProfileReport& report);

}  // namespace zerin_reference
