// The analysis results as JSON: every field of every record, named as in the
// library, absent optional values as null, in the records' field order.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "profile/calibration.h"
#include "profile/exchange.h"
#include "profile/phases/phase_work.h"
#include "profile/query.h"

namespace zerin_cli {

using Json = nlohmann::ordered_json;

Json to_json(const zerin_profile::CalibrationDatabase& database);
Json to_json(const zerin_profile::QueryReport& report);
Json to_json(const std::vector<zerin_profile::ExchangeBoundary>& barriers,
             const zerin_profile::ExchangeActivitySummary& summary);
Json to_json(const std::vector<zerin_profile::phases::PhaseWork>& phases);

}  // namespace zerin_cli
