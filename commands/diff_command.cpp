// diff: what got faster or slower between runs, and whether it is real or
// noise.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/progress.h"
#include "commands/spread_files.h"
#include "core/archive.h"
#include "core/distribution.h"
#include "profile/diff.h"
#include "report/diff.h"

namespace zerin_commands {
namespace {

using zerin_profile::DiffGrouping;
using zerin_profile::GroupDiff;
using zerin_profile::RunSummary;
using zerin_report::RunInput;

// Returns "base a.json 1,000 Hz, new b.json 2,000 Hz": the clock of every run.
std::string clocks_text(const std::vector<RunInput>& inputs,
                        const std::vector<std::uint64_t>& clocks) {
  // clocks is read in step with inputs, so it must have at least as many entries. Two runs with
  // clocks 1000 and 2000 give "base a.json 1,000 Hz, new b.json 2,000 Hz".
  std::string text;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    text += fmt::format("{}{} {} {} Hz", text.empty() ? "" : ", ", inputs[i].side, inputs[i].file,
                        cycles_text(clocks[i]));
  }
  return text;
}

// Returns a group's key as one text: "kernel (operation)", the kernel, the
// kind or epoch/phase.
std::string group_label(DiffGrouping grouping, const zerin_profile::DiffKey& key) {
  return zerin_profile::key_text(grouping, key);
}

// Formats a signed cycle count through the table's Cycles unit, so it reads like the other cycle
// cells.
std::string signed_cycles(std::int64_t cycles) {
  return zerin_report::table_cell(zerin_report::Unit::Cycles, zerin_report::value_of(cycles));
}

// Returns a relative change as a table shows it: "+4.7%".
std::string change_text(std::optional<double> change) {
  return zerin_report::table_cell(zerin_report::Unit::Change, zerin_report::value_of(change));
}

// The run section as a table: one row per figure, base and new side by side.
Table run_table(const zerin_profile::RunDiff& run) {
  // Four columns: the figure's name left-aligned, then base, new and change right-aligned; rows
  // with no meaningful change leave that cell empty.
  Table table{{{"figure", Align::Left},
               {"base", Align::Right},
               {"new", Align::Right},
               {"change", Align::Right}},
              {}};
  const auto whole = [](std::uint64_t value) { return cycles_text(value); };
  table.rows.push_back({"runs", whole(run.base.runs), whole(run.next.runs), ""});
  table.rows.push_back({"clock Hz", whole(run.base.clock_hz), whole(run.next.clock_hz), ""});
  // Both counts are cast to signed before subtracting, so a drop shows as negative rather than
  // wrapping: 100 to 80 samples gives -20.
  table.rows.push_back({"samples", whole(run.base.samples), whole(run.next.samples),
                        signed_cycles(static_cast<std::int64_t>(run.next.samples) -
                                      static_cast<std::int64_t>(run.base.samples))});
  table.rows.push_back({"span cycles, to the last sample's end", whole(run.base.span_cycles),
                        whole(run.next.span_cycles),
                        fmt::format("{} ({})", signed_cycles(run.span_change_cycles),
                                    change_text(run.span_change))});
  // The span range row appears only when either side has more than one run, since a single run has
  // no range.
  if (run.base.runs > 1 || run.next.runs > 1) {
    table.rows.push_back(
        {"span range",
         fmt::format("{}-{}", whole(run.base.span_low_cycles), whole(run.base.span_high_cycles)),
         fmt::format("{}-{}", whole(run.next.span_low_cycles), whole(run.next.span_high_cycles)),
         ""});
  }
  table.rows.push_back({"arrival spreads summed, cycles", whole(run.base.total_spread_cycles),
                        whole(run.next.total_spread_cycles),
                        signed_cycles(run.total_spread_change_cycles)});
  // The share change is printed in percentage points: a change of 0.05 prints as "+5.0 points".
  table.rows.push_back({"exchange share", percent_text(run.base.exchange_share),
                        percent_text(run.next.exchange_share),
                        fmt::format("{:+.1f} points", run.exchange_share_change * 100.0)});
  return table;
}

// Every run, base runs first, each side in the order given.
struct Runs {
  // One entry per run, base runs first, so an input's index here matches its index in clocks.
  std::vector<RunInput> inputs;
  std::vector<std::uint64_t> clocks;  // of each input
  // Summaries of the base runs, kept apart from the new runs for diff_runs.
  std::vector<RunSummary> base;
  std::vector<RunSummary> next;

  // Keeps run i of the base files followed by the new files.
  void add(std::size_t i, std::size_t base_count, const std::string& file, const AxisFacts& axis,
           RunSummary summary) {
    // Whether a run is base or new is decided only by i: with base_count 2, files 0 and 1 are base
    // and file 2 is new.
    inputs.push_back({i < base_count ? "base" : "new", file, axis});
    // The clock is read before the summary is moved into its list.
    clocks.push_back(summary.totals.clock_hz);
    (i < base_count ? base : next).push_back(std::move(summary));
  }
};

// Returns the base files followed by the new files.
std::vector<std::string> every_file(const std::vector<std::string>& base_files,
                                    const std::vector<std::string>& new_files) {
  std::vector<std::string> files = base_files;
  files.insert(files.end(), new_files.begin(), new_files.end());
  return files;
}

// Loads and summarises every run in turn, one profile in memory at a time:
// each is summarised and dropped before the next one loads. Returns kSuccess,
// or the exit status after saying why not.
int summarize_here(const DiffCommandOptions& options, const std::vector<std::string>& base_files,
                   const std::vector<std::string>& new_files, Runs& runs) {
  // Files are processed in base-then-new order so that i matches the convention in Runs::add.
  const std::vector<std::string> files = every_file(base_files, new_files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The first file that fails to load stops the loop with kUsageError; summaries already made
    // are left unused by the caller.
    const auto profile = load_or_complain(files[i], options.common.quiet);
    if (!profile) {
      return kUsageError;
    }
    Progress progress(show_progress(options.common));
    progress.stage("summarising " + files[i]);
    runs.add(i, base_files.size(), files[i], axis_facts(*profile, options.shared_clock),
             zerin_profile::summarize_run(*profile, options.comparison.grouping,
                                          options.shared_clock, options.common.threads));
  }
  return kSuccess;
}

// The same spread over ranks: each rank summarises its run of the files, and
// every rank reads the summaries (with each run's axis) in file order.
int summarize_on_ranks(const DiffCommandOptions& options,
                       const std::vector<std::string>& base_files,
                       const std::vector<std::string>& new_files,
                       zerin_profile::ChunkDistribution& ranks, Runs& runs) {
  using zerin_profile::ArchiveReader;
  using zerin_profile::ArchiveWriter;
  // A copy, so the caller's options keep their distribution for diff_runs later.
  zerin_profile::Threads threads = options.common.threads;
  threads.distribution = nullptr;  // the ranks summarise different runs
  const std::vector<std::string> files = every_file(base_files, new_files);
  FileSteps steps;
  // Writes the shared-clock flag, origin, crop, dropped and cut counts, then the summary; read
  // must decode in exactly this order and with matching types.
  steps.measure = [&](std::size_t /*file*/, const zerin_profile::CompactProfile& profile,
                      ArchiveWriter& writer) {
    const AxisFacts facts = axis_facts(profile, options.shared_clock);
    writer.integer(facts.shared_clock);
    writer.integer(facts.axis.origin);
    writer.integer(facts.axis.crop);
    writer.integer(static_cast<std::uint64_t>(facts.effect.dropped_samples));
    writer.integer(static_cast<std::uint64_t>(facts.effect.cut_samples));
    encode_partial(writer, zerin_profile::summarize_run(profile, options.comparison.grouping,
                                                        options.shared_clock, threads));
    return false;
  };
  // Decodes in the order measure wrote. The file index places each run on the correct side through
  // base_files.size().
  steps.read = [&](std::size_t file, ArchiveReader& reader) -> std::optional<int> {
    AxisFacts facts;
    facts.shared_clock = reader.integer<bool>();
    facts.axis.origin = reader.integer<std::uint32_t>();
    facts.axis.crop = reader.integer<std::uint64_t>();
    facts.effect.dropped_samples = reader.integer<std::uint64_t>();
    facts.effect.cut_samples = reader.integer<std::uint64_t>();
    runs.add(file, base_files.size(), files[file], facts,
             decode_partial(reader, std::type_identity<RunSummary>{}));
    return std::nullopt;
  };
  // Each rank measures its share of files; read then sees every file's record, so every rank ends
  // with the full Runs.
  return spread_files("diff", files, options.common.quiet, ranks, steps);
}

}  // namespace

int run_diff(const DiffCommandOptions& options) {
  std::vector<std::string> base_files = options.files;
  std::vector<std::string> new_files = options.versus;
  // Without --vs, the last of exactly two files is the new run: "diff a b" gives base {a} and new
  // {b}.
  if (new_files.empty()) {
    if (base_files.size() != 2) {
      complain(
          fmt::format("diff: expected BASE NEW, or BASE... --vs NEW...; found {} files and no --vs",
                      base_files.size()));
      return kUsageError;
    }
    new_files = {base_files.back()};
    base_files.pop_back();
  }
  const std::optional<zerin_profile::DiffOptions> compared_by =
      diff_options_or_complain(options.comparison);
  if (!compared_by) {
    return kUsageError;
  }
  const zerin_profile::DiffOptions& diff_options = *compared_by;
  const auto out = open_output(options.common);
  if (!out) {
    return kUsageError;
  }

  zerin_report::DiffReport report;
  report.grouping = options.comparison.grouping;
  report.threshold = diff_options.threshold;
  Runs runs;
  zerin_profile::ChunkDistribution* ranks = options.common.threads.distribution;
  // Summaries are split across ranks only when a distribution with more than one rank is set;
  // otherwise every file is summarised in this process.
  const int summarised = ranks != nullptr && ranks->ranks() > 1
                             ? summarize_on_ranks(options, base_files, new_files, *ranks, runs)
                             : summarize_here(options, base_files, new_files, runs);
  if (summarised != kSuccess) {
    return summarised;
  }
  // inputs is moved into the report, so the references below read report.runs, not runs.inputs.
  report.runs = std::move(runs.inputs);
  const std::vector<RunInput>& inputs = report.runs;
  const std::vector<std::uint64_t>& clocks = runs.clocks;
  const std::vector<RunSummary>& base = runs.base;
  const std::vector<RunSummary>& next = runs.next;
  Progress progress(show_progress(options.common));
  progress.stage("comparing");
  auto compared = zerin_profile::diff_runs(base, next, diff_options, options.common.threads);
  progress.clear();
  if (!compared) {
    complain("diff: " + compared.error().message);
    return kAnalysisError;
  }
  report.diff = std::move(compared).value();
  zerin_profile::ProfileDiff& diff = report.diff;

  // Over every group, before --limit cuts the lists.
  std::size_t regressions = 0;
  std::string regressed;
  // A percentage becomes a fraction: --fail-on-regression 5 gives 0.05. The value_or(0) result is
  // used only when the option was given.
  const double limit = static_cast<double>(options.fail_on_regression_percent.value_or(0)) / 100.0;
  if (options.fail_on_regression_percent) {
    report.fail_on_regression = limit;
  }
  // One count per Change value; at() checks the index against the five slots.
  std::array<std::size_t, 5> counts{};  // indexed by Change
  for (const GroupDiff& group : diff.groups) {
    ++counts.at(static_cast<std::size_t>(group.change));
    // Regressions are counted over every group here, before keep_first trims the lists for
    // display.
    if (options.fail_on_regression_percent && zerin_profile::exceeds_regression(group, limit)) {
      ++regressions;
      regressed += fmt::format(
          "{}{} ({})", regressed.empty() ? "" : ", ",
          group_label(options.comparison.grouping, group.key),
          group.median_change ? change_text(group.median_change) : "from a median of 0");
    }
  }
  // Each keep_first trims its list to the row limit and returns how many rows it dropped, which
  // the section reports.
  const std::optional<std::size_t> rows = row_limit(options.common, options.limit);
  const std::size_t groups_left_out = keep_first(diff.groups, rows);
  const std::size_t barriers_left_out = keep_first(diff.barriers, rows);
  const std::size_t tiles_left_out = keep_first(diff.tiles, rows);

  Document document;
  // No single axis is given here; each run's axis gets its own lead line below.
  document.input = {every_file(base_files, new_files), std::nullopt};
  for (const RunInput& input : inputs) {
    const AxisFacts& facts = input.axis;
    // A shared-clock run reports only its origin; a cropped run also reports the crop length and
    // the dropped and cut sample counts.
    document.lead.push_back(
        facts.shared_clock
            ? fmt::format("{} {}: shared clock, from counter cycle {}; no crop", input.side,
                          input.file, facts.axis.origin)
            : fmt::format("{} {}: cropped, from counter cycle {}; crop {} cycles ({} dropped, {} "
                          "cut)",
                          input.side, input.file, facts.axis.origin, cycles_text(facts.axis.crop),
                          facts.effect.dropped_samples, facts.effect.cut_samples));
  }
  document.lead.push_back(
      fmt::format("groups by {}; a change is significant when the per-invocation durations differ "
                  "(Mann-Whitney p < {}) and the median moved by more than {}%{}",
                  zerin_profile::grouping_name(options.comparison.grouping),
                  zerin_profile::kSignificance, options.comparison.threshold_percent,
                  diff_options.base_calibration ? ", outside the base calibration's band" : ""));
  // The note appears when any clock differs from the first run's; cycles are then compared without
  // conversion.
  if (std::any_of(clocks.begin(), clocks.end(),
                  [&clocks](std::uint64_t clock) { return clock != clocks.front(); })) {
    document.lead.push_back(fmt::format("the clocks differ ({}): cycles are compared as they are",
                                        clocks_text(inputs, clocks)));
  }
  using zerin_profile::Change;
  document.lead.push_back(fmt::format(
      "span {} -> {} cycles ({}); {} slower, {} faster, {} added, {} removed, {} unchanged",
      cycles_text(diff.run.base.span_cycles), cycles_text(diff.run.next.span_cycles),
      change_text(diff.run.span_change), counts.at(static_cast<std::size_t>(Change::Slower)),
      counts.at(static_cast<std::size_t>(Change::Faster)),
      counts.at(static_cast<std::size_t>(Change::Added)),
      counts.at(static_cast<std::size_t>(Change::Removed)),
      counts.at(static_cast<std::size_t>(Change::Unchanged))));

  // Range columns are added when either side has several runs; band columns are added only when a
  // base calibration is set.
  const bool ranges = base.size() > 1 || next.size() > 1;
  const bool band = diff_options.base_calibration.has_value();
  std::vector<Field<GroupDiff>> groups = zerin_report::diff_key_fields(options.comparison.grouping);
  zerin_report::append(groups, zerin_report::group_diff_fields(ranges, band));
  document.sections = {
      limited_section("groups",
                      fmt::format("groups by {}, largest impact on the span first",
                                  zerin_profile::grouping_name(options.comparison.grouping)),
                      groups, diff.groups, groups_left_out, "no groups"),
      limited_section("barriers", "barriers, largest change of duration first",
                      zerin_report::barrier_diff_fields(), diff.barriers, barriers_left_out,
                      "no barriers"),
      limited_section("tiles", "tiles, largest change of end first",
                      zerin_report::tile_diff_fields(), diff.tiles, tiles_left_out, "no tiles"),
      Section{"run", "the whole run",
              [&diff](Format format) {
                // CSV gets the run as one row through the field list; other formats get the
                // side-by-side run_table.
                return format == Format::Csv
                           ? rows_table(zerin_report::run_diff_fields(),
                                        std::span<const zerin_profile::RunDiff>(&diff.run, 1),
                                        format)
                           : run_table(diff.run);
              },
              ""},
  };
  // Captures report by reference; it stays valid because emit calls it before run_diff returns.
  document.results = [&report, &options] {
    return record_json(zerin_report::diff_fields(options.comparison.grouping), report);
  };
  const int written = emit(options.common, *out, document);
  // A failed emit returns its own status first; kRegression is returned only after a successful
  // emit with at least one regression found.
  if (written != kSuccess || regressions == 0) {
    return written;
  }
  complain(fmt::format("diff: {} significant slowdown{} beyond {}%: {}", regressions,
                       regressions == 1 ? "" : "s", *options.fail_on_regression_percent,
                       regressed));
  return kRegression;
}

}  // namespace zerin_commands
