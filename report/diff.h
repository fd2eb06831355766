// The records of a comparison of runs: per group, barrier and tile the change
// from the base runs to the new runs, the whole run's, and the runs compared.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/diff.h"
#include "report/envelope.h"
#include "report/fields.h"

namespace zerin_report {

// Returns the grouping that --by names (zerin_profile::grouping_name gives
// the name of one); absent for any other text.
std::optional<zerin_profile::DiffGrouping> grouping_named(std::string_view name);

// Every grouping, in the order of their values.
inline constexpr std::array<zerin_profile::DiffGrouping, 4> kGroupings{
    zerin_profile::DiffGrouping::OperationKernel, zerin_profile::DiffGrouping::Kernel,
    zerin_profile::DiffGrouping::Kind, zerin_profile::DiffGrouping::Phase};

// The key of a compared group in the columns of its grouping.
std::vector<Field<zerin_profile::GroupDiff>> diff_key_fields(zerin_profile::DiffGrouping grouping);

// A compared group after its key. Tables show each side's run-to-run range
// of work when `ranges`, and the base's calibration band when `band`.
std::vector<Field<zerin_profile::GroupDiff>> group_diff_fields(bool ranges, bool band);

// One compared barrier.
std::vector<Field<zerin_profile::BarrierDiff>> barrier_diff_fields();

// One compared tile.
std::vector<Field<zerin_profile::TileDiff>> tile_diff_fields();

// The compared runs as a whole.
std::vector<Field<zerin_profile::RunDiff>> run_diff_fields();

// One profile of the comparison and its time axis.
struct RunInput {
  std::string side;  // "base" or "new"
  std::string file;
  AxisFacts axis;
};
std::vector<Field<RunInput>> run_input_fields();

// What `diff` reports; the lists may be cut short.
struct DiffReport {
  zerin_profile::DiffGrouping grouping = zerin_profile::DiffGrouping::OperationKernel;
  double threshold = zerin_profile::kDefaultThreshold;
  std::optional<double> fail_on_regression;  // a fraction of the base median
  std::vector<RunInput> runs;
  zerin_profile::ProfileDiff diff;
};

// The report: how it compares, the runs, then the comparison.
std::vector<Field<DiffReport>> diff_fields(zerin_profile::DiffGrouping grouping);

}  // namespace zerin_report
