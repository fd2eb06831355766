/*
 * Builds a compact profile from a report with one step entry per sample, none shared, and step ids
 * that run against sample order. It first adds one decoy step per sample, shifted in epoch so that
 * it matches no real step and is named by no tile. It then numbers the real steps after the decoys
 * in reverse sample order, and adds them last.
 */
#include "profile/reference/step_tables.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace zerin_reference {

using zerin_package::profile::CycleSample;
using zerin_package::profile::ProfileReport;
using zerin_package::profile::ProfileStep;
using zerin_package::profile::TileProfile;
using zerin_profile::CompactProfileBuilder;
using zerin_profile::OwnedTileColumns;
using zerin_profile::StepId;

zerin_profile::CompactProfile uninterned_profile(const ProfileReport& report) {
  CompactProfileBuilder builder(report.clock_hz);
  std::size_t samples = 0;
  for (const TileProfile& tile : report.tiles) {
    for (const CycleSample& sample : tile.samples) {
      ProfileStep unused = sample.step;
      // The shifted epoch keeps each decoy distinct from the real step it was copied from.
      unused.epoch += 7;
      builder.add_step(std::move(unused));
      ++samples;
    }
  }
  // The real steps' ids begin right after the decoys, one per sample.
  const auto first = static_cast<StepId>(builder.step_count());
  std::vector<ProfileStep> steps(samples);
  std::size_t next = samples;  // the first sample takes the highest id
  for (const TileProfile& tile : report.tiles) {
    OwnedTileColumns columns;
    columns.physical_tile = tile.physical_tile;
    for (const CycleSample& sample : tile.samples) {
      --next;
      steps[next] = sample.step;
      // steps[next] is added at position first + next, so this id names the step just stored.
      columns.steps.push_back(first + static_cast<StepId>(next));
      columns.start_cycles.push_back(sample.start_cycle);
      columns.end_cycles.push_back(sample.end_cycle);
    }
    builder.add_tile(std::move(columns));
  }
  for (ProfileStep& step : steps) {
    builder.add_step(std::move(step));
  }
  // Every id lies in the table, so the checks cannot fail.
  return std::move(builder).build().value();
}

}  // namespace zerin_reference
