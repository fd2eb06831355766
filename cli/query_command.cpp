// query: select, group and summarise samples; list the longest of them.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/numbers.h"
#include "cli/progress.h"
#include "cli/records.h"
#include "profile/query.h"

namespace zerin_cli {
namespace {

using zerin_profile::GroupBy;
using zerin_profile::SortBy;
using zerin_profile::StepKind;

// Filled in by CLI11 during parsing. The metadata filters are held as raw text and are only turned
// into the query when run_query runs.
struct QueryOptions {
  std::string file;
  zerin_profile::Query query;
  std::optional<std::string> metadata_key;
  std::vector<std::string> metadata_filters;
  CommonOptions common;
};

// "name" filters on the name alone, "name=value" on the pair; the value may
// itself hold '=' (only the first one splits).
zerin_profile::MetadataFilter parse_metadata_filter(const std::string& text) {
  // Only the first '=' splits: "a=b=c" filters on name "a" with value "b=c", "a" filters on the
  // name alone, and "=x" gives an empty name.
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) {
    return {text, std::nullopt};
  }
  return {text.substr(0, equals), text.substr(equals + 1)};
}

// Counts go through cycles_text for separators; only a count of exactly 1 is singular, so 0 gives
// "0 tiles".
std::string plural(std::size_t count, std::string_view noun) {
  return fmt::format("{} {}{}", cycles_text(count), noun, count == 1 ? "" : "s");
}

// The line above the tables: the profile's size, what matched, what the crop
// dropped, and the span.
std::string summary_line(const zerin_profile::QueryReport& report, const AxisFacts& axis) {
  std::string line =
      fmt::format("{}, {}, {} matched", plural(report.tile_count, "tile"),
                  plural(report.sample_count, "sample"), cycles_text(report.matched_sample_count));
  // The crop count is shown only when the tiles do not share a clock, because with --shared-clock
  // the initial entry span is kept rather than cropped.
  if (!axis.shared_clock) {
    line += fmt::format("; {} dropped by the crop", cycles_text(axis.effect.dropped_samples));
  }
  line += fmt::format("; span {} cycles ({} ms at {} Hz)", cycles_text(report.profile_span_cycles),
                      ms_text(report.profile_span_ms), cycles_text(report.clock_hz));
  if (report.at_offset) {
    line += "; at offset " + cycles_text(*report.at_offset);
  }
  return line;
}

// The results of one query: where every analysis call of the subcommand is.
struct QueryResults {
  AxisFacts axis;
  zerin_profile::QueryReport report;
};

QueryResults analyse(const zerin_profile::CompactProfile& profile,
                     const zerin_profile::Query& query, zerin_profile::Threads threads) {
  // The query's own shared_clock also drives axis_facts, so the reported axis matches the query's
  // view of time.
  return {axis_facts(profile, query.shared_clock), zerin_profile::query(profile, query, threads)};
}

int run_query(QueryOptions& options) {
  const auto out = open_output(options.common);
  if (!out) {
    return kUsageError;
  }
  const auto profile = load_or_complain(options.file, options.common.quiet);
  if (!profile) {
    return kUsageError;
  }
  // The filters are appended to the query stored in the options themselves, so each call to
  // run_query adds them again.
  zerin_profile::Query& query = options.query;
  query.metadata_key = options.metadata_key;
  for (const std::string& filter : options.metadata_filters) {
    query.metadata.push_back(parse_metadata_filter(filter));
  }
  Progress progress(show_progress(options.common));
  progress.stage("querying");
  const QueryResults results = analyse(*profile, query, options.common.threads);
  progress.clear();

  const zerin_profile::QueryReport& report = results.report;
  Document document;
  document.input = {{options.file}, results.axis};
  document.lead = {summary_line(report, results.axis)};
  document.sections = {
      rows_section("groups", "groups", group_fields(query.group_by), report.groups,
                   "no group matched"),
      rows_section("samples", "longest samples", sample_fields(report.clock_hz), report.samples),
  };
  // report refers into the local results and query into options, both by reference, so this lambda
  // may only run inside emit below.
  document.results = [&report, &query] {
    return record_json(report_fields(query.group_by), report);
  };
  return emit(options.common, *out, document);
}

}  // namespace

// Registers the query subcommand. The options live in a shared_ptr that both the callback and the
// action keep, so they outlive this function. The callback only stores the action; nothing runs
// until the caller invokes action after parsing. action is captured by reference, so it must
// outlive the app.
void add_query_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<QueryOptions>();
  zerin_profile::Query& query = options->query;
  CLI::App* command = app.add_subcommand(
      "query", "Select samples, group them and summarise each group; list the longest samples.");
  command->add_option("file", options->file, "Profile file")->required()->check(profile_path());

  // The map keys are the spellings accepted for the option, and each one maps to the GroupBy value
  // it sets.
  const std::map<std::string, GroupBy> group_by{
      {"kind", GroupBy::Kind},   {"kernel", GroupBy::Kernel}, {"operation", GroupBy::Operation},
      {"phase", GroupBy::Phase}, {"tile", GroupBy::Tile},     {"metadata", GroupBy::Metadata}};
  add_choice_option(*command, "-g,--group-by", query.group_by, group_by,
                    "Group by kind, kernel (default), operation, phase (epoch/phase), tile or "
                    "metadata (the value of --metadata-key)");
  command->add_option("--metadata-key", options->metadata_key,
                      "Metadata name whose value names the group with --group-by metadata");
  const std::map<std::string, SortBy> sort_by{{"phase-cycles", SortBy::PhaseCycles},
                                              {"work-cycles", SortBy::WorkCycles},
                                              {"maximum-cycles", SortBy::MaximumCycles},
                                              {"samples", SortBy::Samples},
                                              {"name", SortBy::Name}};
  add_choice_option(*command, "-s,--sort-by", query.sort_by, sort_by,
                    "Order groups by phase-cycles (default), work-cycles, maximum-cycles, samples "
                    "(largest first) or name");

  const std::map<std::string, StepKind> kinds{{"exchange", StepKind::Exchange},
                                              {"compute", StepKind::Compute},
                                              {"synchronization", StepKind::Synchronization},
                                              {"idle", StepKind::Idle}};
  add_choice_option(*command, "--kind", query.kind, kinds,
                    "Only steps of this kind: exchange, compute, synchronization or idle");
  command->add_option("--kernel", query.kernel,
                      "Only steps of exactly this kernel (\"\" selects steps without one)");
  command->add_option("--operation", query.operation_contains,
                      "Only steps whose operation contains this text (case-sensitive)");
  // Repeating --tile or --phase adds values to the list, and each value goes through the numeric
  // option parser.
  add_number_option(*command, "--tile", query.tiles, "Only this physical tile (repeatable)");
  add_number_option(*command, "--phase", query.phases,
                    "Only this phase, in any epoch (repeatable)");
  command->add_option("--metadata", options->metadata_filters,
                      "Only steps with metadata NAME, or NAME=VALUE (repeatable; all must hold)");
  add_number_option(*command, "--at", query.at_offset,
                    "Only samples running at this cycle of the time axis");
  command->add_flag("--shared-clock", query.shared_clock,
                    "The tiles share one clock: keep the initial entry span instead of "
                    "cropping it");
  add_number_option(*command, "--limit", query.limit, "Show at most this many groups");
  add_number_option(*command, "-n,--samples", query.sample_limit,
                    "List this many of the longest matching samples");
  // These names match the section names given to rows_section in run_query.
  add_common_options(*command, options->common, {"groups", "samples"});
  // The action captures the shared_ptr, not a reference to it, so the options stay alive until the
  // action itself is released.
  command->callback([options, &action] { action = [options] { return run_query(*options); }; });
}

}  // namespace zerin_cli
