// The records of the critical path: the chain of late tiles and barriers that
// sets the run's length, and what lies on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "profile/phases/critical_path.h"
#include "report/fields.h"

namespace zerin_report {

// A pair or kind on the critical path; `path_cycles` gives its share.
std::vector<Field<zerin_profile::phases::PathKernel>> path_kernel_fields(std::uint64_t clock_hz,
                                                                         std::uint64_t path_cycles);
std::vector<Field<zerin_profile::phases::PathKind>> path_kind_fields(std::uint64_t clock_hz,
                                                                     std::uint64_t path_cycles);

// One segment of the critical path.
std::vector<Field<zerin_profile::phases::PathSegment>> path_segment_fields(std::uint64_t clock_hz);

// What `critical-path` reports: the path, and the segments it lists (the
// command the longest few, Python every one in time order).
struct CriticalPathReport {
  std::uint64_t clock_hz = 0;
  zerin_profile::phases::CriticalPath path;
  std::vector<zerin_profile::phases::PathSegment> listed;
};

// The report: the path's figures, then its lists.
std::vector<Field<CriticalPathReport>> critical_path_fields(std::uint64_t clock_hz,
                                                            std::uint64_t path_cycles);

}  // namespace zerin_report
