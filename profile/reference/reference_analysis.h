// The analyses as they were first written: one plain pass over the records,
// sample by sample, as close to the definitions as code gets, with node-based
// sets, full sorts and per-sample lookups. Far too slow for real profiles,
// they are kept only for the tests, as the reference that the compact
// implementations must agree with exactly.
#pragma once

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

QueryReport query(const ProfileReport& report, const Query& query);
std::vector<ExchangeBoundary> exchange_boundaries(const ProfileReport& report);
ExchangeActivitySummary exchange_activity_summary(const ProfileReport& report);
std::vector<KernelWork> kernels(std::span<const PhaseSample> samples);
std::vector<PhaseWork> phase_work(const ProfileReport& report, bool shared_clock);
Result<CalibrationDatabase> calibrate_profiles(std::span<const ProfileReport> reports,
                                               std::string_view target, std::string_view build_id);

}  // namespace zerin_reference
