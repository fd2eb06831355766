// query: select, group and summarise samples; list the longest of them.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/progress.h"
#include "profile/query.h"
#include "report/query.h"

namespace zerin_commands {
namespace {

// "name" filters on the name alone, "name=value" on the pair; the value may
// itself hold '=' (only the first one splits).
zerin_profile::MetadataFilter parse_metadata_filter(const std::string& text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) {
    return {text, std::nullopt};
  }
  return {text.substr(0, equals), text.substr(equals + 1)};
}

std::string plural(std::size_t count, std::string_view noun) {
  return fmt::format("{} {}{}", cycles_text(count), noun, count == 1 ? "" : "s");
}

// The line above the tables: the profile's size, what matched, what the crop
// dropped, and the span.
std::string summary_line(const zerin_profile::QueryReport& report, const AxisFacts& axis) {
  std::string line =
      fmt::format("{}, {}, {} matched", plural(report.tile_count, "tile"),
                  plural(report.sample_count, "sample"), cycles_text(report.matched_sample_count));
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
  std::size_t groups_left_out = 0;  // by --limit
};

// The groups are cut to --limit here rather than in the library, so that
// the table can say how many there are.
QueryResults query_results(const ProfileOnAxis& input, const zerin_profile::Query& query,
                           zerin_profile::Threads threads) {
  zerin_profile::Query every_group = query;
  every_group.limit.reset();
  QueryResults results{
      input.axis, zerin_profile::query(input.profile, every_group, threads, input.span_cycles), 0};
  results.groups_left_out = keep_first(results.report.groups, query.limit);
  return results;
}

}  // namespace

int run_query(QueryOptions& options) {
  if (options.query.group_by == zerin_profile::GroupBy::Metadata && !options.metadata_key) {
    complain(
        "--group-by metadata needs --metadata-key NAME: the metadata whose value names "
        "each group");
    return kUsageError;
  }
  const auto out = open_output(options.common);
  if (!out) {
    return kUsageError;
  }
  zerin_profile::Query& query = options.query;
  // Spread over ranks, each may load only its share, and with --tile only
  // those tiles of it: the query scans nothing else.
  const auto input =
      load_share_or_complain(options.file, options.common.quiet, query.shared_clock, query.tiles);
  if (!input) {
    return kUsageError;
  }
  query.metadata_key = options.metadata_key;
  for (const std::string& filter : options.metadata_filters) {
    query.metadata.push_back(parse_metadata_filter(filter));
  }
  Progress progress(show_progress(options.common));
  progress.stage("querying");
  const QueryResults results = query_results(*input, query, options.common.threads);
  progress.clear();

  const zerin_profile::QueryReport& report = results.report;
  Document document;
  document.input = {{options.file}, results.axis};
  document.lead = {summary_line(report, results.axis)};
  document.sections = {
      limited_section("groups", "groups", zerin_report::group_fields(query.group_by), report.groups,
                      results.groups_left_out, "no group matched"),
      rows_section("samples", "longest samples", zerin_report::sample_fields(report.clock_hz),
                   report.samples),
  };
  document.results = [&report, &query] {
    return record_json(zerin_report::report_fields(query.group_by, report.clock_hz), report);
  };
  return emit(options.common, *out, document);
}

}  // namespace zerin_commands
