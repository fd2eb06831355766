// The analyses as they were first written: one plain pass over the records,
// sample by sample, as close to the definitions as code gets, with node-based
// sets, full sorts and per-sample lookups. Far too slow for real profiles,
// they are kept only for the tests, as the reference that the compact
// implementations must agree with exactly.
//
// What the reference re-derives on purpose is what the compact code does
// differently: the walk over the records instead of the chunk loop and the
// facts per distinct step; groups found by name in a map instead of the
// plan's group ids; sets, full sorts and sorted lists instead of the run
// lists, bounded top-k and rank selection; the barriers' measurement, the
// phase-work rule (the backward walk over each tile), the kernel tables and
// the invocation rule of calibration. A fault in any of those shows as a
// disagreement.
//
// What it shares with the library is each rule of one step or one number,
// which has a table test of its own and would only be copied here: the time
// axis and placement (time_base.h), the query's filters, group names and
// dimensions, declared work and listing record (detail/query_rules.h), the
// order of groups (compare_groups), is_exchange_boundary,
// exchange_role_cycles, crop_boundary, a step's calibration geometry
// (calibration_key, once the reference's own rule has chosen to measure the
// step), the metadata lookups and number parsing (metadata.h), and the
// union length and percentile of a plain list (interval_union.h,
// rank_select.h), each tested against a plain version of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "profile/calibration.h"
#include "profile/exchange.h"
#include "profile/phases/phase_work.h"
#include "profile/query.h"

namespace zerin_reference {

using zerin_profile::CalibrationDatabase;
using zerin_profile::ExchangeActivitySummary;
using zerin_profile::ExchangeBoundary;
using zerin_profile::ProfileReport;
using zerin_profile::Query;
using zerin_profile::QueryReport;
using zerin_profile::Result;
using zerin_profile::phases::KernelWork;
using zerin_profile::phases::PhaseSample;
using zerin_profile::phases::PhaseWork;

// Returns whether the sample meets every filter of the query. `tile` is the
// physical tile holding the sample; `offset` and `sample_duration` are its
// cropped start and length.
bool matches_query(const Query& query, std::uint32_t tile, const zerin_profile::CycleSample& sample,
                   std::uint64_t offset, std::uint32_t sample_duration);

QueryReport query(const ProfileReport& report, const Query& query);
std::vector<ExchangeBoundary> exchange_boundaries(const ProfileReport& report);
ExchangeActivitySummary exchange_activity_summary(const ProfileReport& report);
std::vector<KernelWork> kernels(std::span<const PhaseSample> samples);
std::vector<PhaseWork> phase_work(const ProfileReport& report, bool shared_clock);
Result<CalibrationDatabase> calibrate_profiles(std::span<const ProfileReport> reports,
                                               std::string_view target, std::string_view build_id);

}  // namespace zerin_reference
