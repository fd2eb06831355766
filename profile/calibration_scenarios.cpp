// Self-check scenarios of the calibration database.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "profile/calibration.h"
#include "selfcheck/fixture.h"
#include "selfcheck/scenario.h"

namespace zerin_profile {

using zerin_selfcheck::sample;

ZERIN_SCENARIO(calibration_excludes_merged_calls_without_uniform_geometry) {
  CycleSample unproven = sample(0, StepKind::Compute, "reduction", 0, 1000);
  unproven.step.metadata.push_back({"invocations", "2"});
  CycleSample mixed = unproven;
  mixed.step.metadata.push_back({"uniformInvocations", "false"});
  const CycleSample single = sample(1, StepKind::Compute, "reduction", 1000, 1600);

  const std::vector<ProfileReport> reports{
      ProfileReport{1500000000, {TileProfile{0, {unproven, mixed, single}}}}};
  const Result<CalibrationDatabase> result = calibrate_profiles(reports, "zerin21", "test");

  ASSERT_TRUE(result.has_value()) << "calibration failed: " << result.error().message;
  const CalibrationDatabase& database = result.value();
  ASSERT_EQ(database.measurements.size(), 1U);
  const CalibrationMeasurement& measurement = database.measurements.front();
  ASSERT_EQ(measurement.samples, 1U);
  ASSERT_EQ(measurement.minimum_cycles, 600U);
  ASSERT_EQ(measurement.key.kernel, "reduction");
  ASSERT_EQ(measurement.key.dimensions, (std::map<std::string, std::string>{{"block", "1"}}));
  ASSERT_EQ(measurement.median_cycles, 600U);
  ASSERT_EQ(measurement.p95_cycles, 600U);
  ASSERT_EQ(measurement.maximum_cycles, 600U);
}

ZERIN_SCENARIO(calibration_normalizes_merged_invocations_and_excludes_graph_metadata) {
  CycleSample first = sample(0, StepKind::Compute, "gemm-f16", 10, 50);
  first.step.metadata.push_back({"kernelSpec", "Gemm"});
  first.step.metadata.push_back({"invocations", "2"});
  first.step.metadata.push_back({"uniformInvocations", "true"});
  first.step.metadata.push_back({"reason", "OperatorKernel"});
  CycleSample second = first;
  second.start_cycle = 100;
  second.end_cycle = 160;

  const std::vector<ProfileReport> reports{
      ProfileReport{1500000000, {TileProfile{0, {first, second}}}}};
  const Result<CalibrationDatabase> result = calibrate_profiles(reports, "zerin21", "test-build");

  ASSERT_TRUE(result.has_value()) << "calibration failed: " << result.error().message;
  const CalibrationDatabase& database = result.value();
  ASSERT_EQ(database.measurements.size(), 1U);
  const CalibrationMeasurement& measurement = database.measurements.front();
  ASSERT_EQ(measurement.samples, 2U);
  ASSERT_EQ(measurement.minimum_cycles, 20U);
  ASSERT_EQ(measurement.maximum_cycles, 30U);
  ASSERT_TRUE(!measurement.key.dimensions.contains("reason"))
      << R"(assertion failed: !measurement.key.dimensions.contains_key("reason"))";
  ASSERT_TRUE(!measurement.key.dimensions.contains("invocations"))
      << R"(assertion failed: !measurement.key.dimensions.contains_key("invocations"))";
  ASSERT_EQ(measurement.key.kernel, "gemm-f16");
  ASSERT_EQ(measurement.key.dimensions,
            (std::map<std::string, std::string>{{"block", "0"}, {"kernelSpec", "Gemm"}}));
  ASSERT_EQ(measurement.median_cycles, 20U);
  ASSERT_EQ(measurement.p95_cycles, 20U);
  ASSERT_EQ(database.schema_version, 1U);
  ASSERT_EQ(database.target, "zerin21");
  ASSERT_EQ(database.build_id, "test-build");
  ASSERT_EQ(database.clock_hz, 1500000000U);
}

}  // namespace zerin_profile
