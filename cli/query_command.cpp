// query: select, group and summarise samples; list the longest of them.
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "profile/query.h"
#include "profile/time_base.h"

namespace zerin_cli {
namespace {

using zerin_profile::GroupBy;
using zerin_profile::SortBy;
using zerin_profile::StepKind;

struct QueryOptions {
  std::string file;
  zerin_profile::Query query;
  std::optional<std::string> metadata_key;
  std::vector<std::string> metadata_filters;
  Format format = Format::Table;
};

// "name" filters on the name alone, "name=value" on the pair; the value may
// itself hold '=' (only the first one splits).
zerin_profile::MetadataFilter parse_metadata_filter(const std::string& text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) {
    return {text, std::nullopt};
  }
  return {text.substr(0, equals), text.substr(equals + 1)};
}

Table groups_table(const zerin_profile::QueryReport& report) {
  Table table{{{"group", Align::Left},
               {"samples"},
               {"tiles"},
               {"phase cycles"},
               {"phase ms"},
               {"work cycles"},
               {"active tiles"},
               {"useful"},
               {"lane occupancy"},
               {"device useful"},
               {"p50"},
               {"p95"},
               {"max"}},
              {}};
  for (const auto& group : report.groups) {
    table.rows.push_back(
        {group.name, cycles_text(group.sample_count), std::to_string(group.tile_count),
         cycles_text(group.phase_cycles), ms_text(group.phase_ms), cycles_text(group.work_cycles),
         fmt::format("{:.2f}", group.average_active_tiles), percent_text(group.useful_utilization),
         percent_text(group.work_lane_occupancy), percent_text(group.device_useful_utilization),
         cycles_text(group.p50_cycles), cycles_text(group.p95_cycles),
         cycles_text(group.maximum_cycles)});
  }
  return table;
}

// One CSV row per group, every field of the summary.
Table groups_csv(const zerin_profile::QueryReport& report) {
  Table table;
  for (const char* header :
       {"name", "sample_count", "tile_count", "phase_count", "phase_cycles", "phase_ms",
        "work_cycles", "average_active_tiles", "useful_cycles", "estimated_work_cycles",
        "useful_utilization", "work_lane_occupancy", "device_useful_utilization", "mean_cycles",
        "p50_cycles", "p95_cycles", "maximum_cycles", "first_offset", "last_offset"}) {
    table.columns.push_back({header});
  }
  const auto number = [](double value) { return fmt::format("{}", value); };
  for (const auto& group : report.groups) {
    table.rows.push_back({group.name, std::to_string(group.sample_count),
                          std::to_string(group.tile_count), std::to_string(group.phase_count),
                          std::to_string(group.phase_cycles), number(group.phase_ms),
                          std::to_string(group.work_cycles), number(group.average_active_tiles),
                          number(group.useful_cycles), std::to_string(group.estimated_work_cycles),
                          csv_value(group.useful_utilization), csv_value(group.work_lane_occupancy),
                          csv_value(group.device_useful_utilization), number(group.mean_cycles),
                          std::to_string(group.p50_cycles), std::to_string(group.p95_cycles),
                          std::to_string(group.maximum_cycles), std::to_string(group.first_offset),
                          std::to_string(group.last_offset)});
  }
  return table;
}

Table samples_table(const zerin_profile::QueryReport& report) {
  Table table{{{"tile"},
               {"offset"},
               {"duration"},
               {"ms"},
               {"phase/epoch", Align::Left},
               {"kind", Align::Left},
               {"operation", Align::Left},
               {"kernel", Align::Left}},
              {}};
  for (const auto& sample : report.samples) {
    table.rows.push_back({std::to_string(sample.physical_tile), cycles_text(sample.offset),
                          cycles_text(sample.duration),
                          ms_text(zerin_profile::cycles_to_ms(sample.duration, report.clock_hz)),
                          fmt::format("{}/{}", sample.phase, sample.epoch), sample.kind,
                          sample.operation, sample.kernel.empty() ? "-" : sample.kernel});
  }
  return table;
}

void print_report(const zerin_profile::QueryReport& report) {
  std::cout << fmt::format("{} tiles, {} samples, {} matched; span {} cycles ({} ms at {} Hz)",
                           report.tile_count, cycles_text(report.sample_count),
                           cycles_text(report.matched_sample_count),
                           cycles_text(report.profile_span_cycles), ms_text(report.profile_span_ms),
                           cycles_text(report.clock_hz));
  if (report.at_offset) {
    std::cout << "; at offset " << cycles_text(*report.at_offset);
  }
  std::cout << "\n\n";
  if (report.groups.empty()) {
    std::cout << "no group matched\n";
  } else {
    print_table(std::cout, groups_table(report));
  }
  if (!report.samples.empty()) {
    std::cout << "\nlongest samples\n";
    print_table(std::cout, samples_table(report));
  }
}

int run_query(QueryOptions& options) {
  const auto profile = load_or_complain(options.file);
  if (!profile) {
    return kUsageError;
  }
  options.query.metadata_key = options.metadata_key;
  for (const std::string& filter : options.metadata_filters) {
    options.query.metadata.push_back(parse_metadata_filter(filter));
  }
  Progress progress(stderr_is_terminal());
  progress.stage("querying");
  const zerin_profile::QueryReport report = zerin_profile::query(*profile, options.query);
  progress.clear();
  switch (options.format) {
    case Format::Json:
      std::cout << to_json(report).dump(2) << '\n';
      break;
    case Format::Csv:
      print_csv(std::cout, groups_csv(report));
      break;
    case Format::Table:
      print_report(report);
      break;
  }
  return kSuccess;
}

}  // namespace

void add_query_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<QueryOptions>();
  zerin_profile::Query& query = options->query;
  CLI::App* command = app.add_subcommand(
      "query", "Select samples, group them and summarise each group; list the longest samples.");
  command->add_option("file", options->file, "Profile file")->required()->check(CLI::ExistingFile);

  const std::map<std::string, GroupBy> group_by{
      {"kind", GroupBy::Kind},   {"kernel", GroupBy::Kernel}, {"operation", GroupBy::Operation},
      {"phase", GroupBy::Phase}, {"tile", GroupBy::Tile},     {"metadata", GroupBy::Metadata}};
  add_choice_option(*command, "-g,--group-by", query.group_by, group_by,
                    "Group by kind, kernel (default), operation, phase, tile or metadata (the "
                    "value of --metadata-key)");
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
  command->add_option("--tile", query.tiles, "Only this physical tile (repeatable)");
  command->add_option("--phase", query.phases, "Only this phase, in any epoch (repeatable)");
  command->add_option("--metadata", options->metadata_filters,
                      "Only steps with metadata NAME, or NAME=VALUE (repeatable; all must hold)");
  command->add_option("--at", query.at_offset,
                      "Only samples running at this cycle of the (cropped) time axis");
  command->add_flag("--shared-clock", query.shared_clock,
                    "The tiles share one clock: keep the initial entry span instead of "
                    "cropping it");
  command->add_option("--limit", query.limit, "Show at most this many groups");
  command->add_option("-n,--samples", query.sample_limit,
                      "List this many of the longest matching samples (default 0)");
  add_format_option(*command, options->format);
  command->callback([options, &action] { action = [options] { return run_query(*options); }; });
}

}  // namespace zerin_cli
