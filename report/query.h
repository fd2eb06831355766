// The records of a query: the report's own figures, its groups and its
// longest samples.
#pragma once

#include <cstdint>
#include <vector>

#include "profile/query.h"
#include "report/fields.h"

namespace zerin_report {

// A query report's own figures; its groups and samples are nested.
// `clock_hz` is the report's, which gives the samples' milliseconds.
std::vector<Field<zerin_profile::QueryReport>> report_fields(zerin_profile::GroupBy group_by,
                                                             std::uint64_t clock_hz);

// Returns the table header of the group column under the grouping: "kernel",
// "epoch/phase", ...
std::string group_header(zerin_profile::GroupBy group_by);

// One group of a query; its first table column shows the group as the
// grouping names it (a phase group as epoch/phase).
std::vector<Field<zerin_profile::GroupSummary>> group_fields(zerin_profile::GroupBy group_by);

// One listed sample; `clock_hz` gives its duration in milliseconds.
std::vector<Field<zerin_profile::SampleRecord>> sample_fields(std::uint64_t clock_hz);

// A dict of texts (a group's dimensions, a calibration key's geometry) as
// JSON, and its JSON Schema.
Json dimensions_json(const zerin_profile::Dimensions& dimensions);
inline constexpr const char* kDimensionsSchema =
    R"({"type": "object", "additionalProperties": {"type": "string"}})";

}  // namespace zerin_report
