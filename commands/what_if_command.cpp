// what-if: the run's span if some compute were faster or the load balanced,
// predicted from the barrier chains, beside the measured one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/numbers.h"
#include "commands/progress.h"
#include "commands/terminal.h"
#include "profile/phases/what_if.h"
#include "report/what_if.h"

namespace zerin_commands {
namespace {

using zerin_profile::phases::BarrierGain;
using zerin_profile::phases::KernelSpeedup;
using zerin_profile::phases::TileSpeedup;
using zerin_profile::phases::WhatIf;
using zerin_profile::phases::WhatIfChanges;

// A NAME=F option split at its last '=', the factor parsed; or why not.
struct Assignment {
  std::string name;
  zerin_profile::Fraction factor;
};

zerin_profile::Result<Assignment> parse_assignment(const std::string& option,
                                                   const std::string& text, std::string_view form) {
  // Taking the last '=' keeps a name that holds '=' whole: "a=b=2" gives the name "a=b" and the
  // factor text "2".
  const std::size_t equals = text.rfind('=');
  // No '=' at all, or one at position 0 as in "=2", leaves no name to speed up.
  if (equals == std::string::npos || equals == 0) {
    return zerin_profile::Error{
        fmt::format("{}: expected {}=F such as {}=2 or {}=1.5, found \"{}\"", option, form, form,
                    form, terminal_text(text))};
  }
  // The factor must fall between kMinimumFactor and kMaximumFactor with at most kFactorDecimals
  // decimals; parse_decimal gives the reason when it does not.
  const auto factor =
      parse_decimal(std::string_view(text).substr(equals + 1),
                    {zerin_profile::phases::kMinimumFactor, zerin_profile::phases::kMaximumFactor,
                     zerin_profile::phases::kFactorDecimals});
  if (!factor) {
    return zerin_profile::Error{fmt::format("{}: the factor of \"{}\": {}", option,
                                            terminal_text(text), factor.error().message)};
  }
  // "slow=1.5" yields the name "slow" with the factor parsed from "1.5".
  return Assignment{text.substr(0, equals), factor.value()};
}

// Returns the changes the options ask for, or prints why they are wrong.
std::optional<WhatIfChanges> changes_of(const WhatIfOptions& options) {
  WhatIfChanges changes;
  changes.balance = options.balance;
  for (const std::string& text : options.speedups) {
    const auto parsed = parse_assignment("--speedup", text, "KERNEL");
    if (!parsed) {
      complain(parsed.error().message);
      return std::nullopt;
    }
    changes.kernels.push_back({parsed.value().name, parsed.value().factor});
  }
  for (const std::string& text : options.tiles) {
    const auto parsed = parse_assignment("--tile", text, "TILE");
    // A tile must be a whole number from 0 to 4294967295, so the cast to std::uint32_t below loses
    // nothing. A failed split is carried into `tile` so both share one error path.
    const auto tile = parsed ? parse_whole_number(parsed.value().name, {0, 4294967295U})
                             : zerin_profile::Result<std::uint64_t>(parsed.error());
    if (!parsed || !tile) {
      // When the split worked, the tile number is what failed, and the message names the whole
      // option text.
      complain(parsed ? fmt::format("--tile: the tile of \"{}\": {}", text, tile.error().message)
                      : parsed.error().message);
      return std::nullopt;
    }
    changes.tiles.push_back({static_cast<std::uint32_t>(tile.value()), parsed.value().factor});
  }
  return changes;
}

// Returns why a change does not fit the profile, naming its option; absent
// when they all do.
std::optional<std::string> misfit(const zerin_profile::CompactProfile& profile,
                                  const WhatIfOptions& options, const WhatIfChanges& changes) {
  // Each kernel change is checked alone, without balancing, so an error can name the one option
  // that caused it.
  for (std::size_t i = 0; i < changes.kernels.size(); ++i) {
    if (const auto error =
            zerin_profile::phases::check_changes(profile, {{changes.kernels[i]}, {}, false})) {
      return fmt::format("--speedup {}: {}", options.speedups[i], error->message);
    }
  }
  for (std::size_t i = 0; i < changes.tiles.size(); ++i) {
    if (const auto error =
            zerin_profile::phases::check_changes(profile, {{}, {changes.tiles[i]}, false})) {
      return fmt::format("--tile {}: {}", options.tiles[i], error->message);
    }
  }
  // Each fits alone; together their factors must still multiply.
  if (const auto error = zerin_profile::phases::check_changes(profile, changes)) {
    // A failure only of the combination belongs to no single option, so the message goes out
    // unprefixed.
    return error->message;
  }
  return std::nullopt;
}

// Returns the changes as one line: "kernel slow x2, tile 5 x1.5, balanced".
std::string changes_line(const WhatIfChanges& changes) {
  std::vector<std::string> parts;
  // The extra slot is for the balance part.
  parts.reserve(changes.kernels.size() + changes.tiles.size() + 1);
  for (const KernelSpeedup& speedup : changes.kernels) {
    parts.push_back(
        fmt::format("kernel {} x{}", speedup.kernel, zerin_profile::decimal_text(speedup.factor)));
  }
  for (const TileSpeedup& speedup : changes.tiles) {
    parts.push_back(fmt::format("tile {} x{}", speedup.physical_tile,
                                zerin_profile::decimal_text(speedup.factor)));
  }
  if (changes.balance) {
    parts.emplace_back("compute balanced over each barrier's tiles");
  }
  // No kernels, no tiles and no balance leave nothing to list.
  if (parts.empty()) {
    return "no change: the model gives the measured run back";
  }
  std::string line = "changes: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    line += (i == 0 ? "" : ", ") + parts[i];
  }
  return line;
}

// The results of the subcommand: where every analysis call of it is.
struct WhatIfResults {
  AxisFacts axis;
  zerin_profile::Result<WhatIf> answer;
};

// Both the axis facts and the prediction are computed here, in one place.
WhatIfResults what_if_results(const zerin_profile::CompactProfile& profile, bool shared_clock,
                              const WhatIfChanges& changes, zerin_profile::Threads threads) {
  return {axis_facts(profile, shared_clock),
          zerin_profile::phases::what_if(profile, shared_clock, changes, threads)};
}

}  // namespace

// Options are parsed before the profile is opened, so bad syntax fails without reading a file.
// Problems with the options, the file or the fit return kUsageError; a failed prediction returns
// kAnalysisError.
int run_what_if(const WhatIfOptions& options) {
  const std::optional<WhatIfChanges> changes = changes_of(options);
  if (!changes) {
    return kUsageError;
  }
  const auto opened = output_and_profile(options.common, options.file);
  if (!opened) {
    return kUsageError;
  }
  const zerin_profile::CompactProfile& profile = opened->profile;
  if (const std::optional<std::string> reason = misfit(profile, options, *changes)) {
    complain(*reason);
    return kUsageError;
  }
  Progress progress(show_progress(options.common));
  progress.stage("predicting");
  const WhatIfResults results =
      what_if_results(profile, options.shared_clock, *changes, options.common.threads);
  // The progress line is cleared before any complaint or report is written.
  progress.clear();
  if (!results.answer) {
    complain(results.answer.error().message);
    return kAnalysisError;
  }

  const std::uint64_t clock_hz = profile.clock_hz();
  zerin_report::WhatIfReport report{clock_hz, *changes, results.answer.value(), {}};
  // Both are references into `report`, so filling `barriers` fills report.listed, which the JSON
  // results read.
  const WhatIf& answer = report.answer;
  std::vector<BarrierGain>& barriers = report.listed;
  // Lists the first options.limit barriers in the order the answer holds them; with a limit of 10
  // and 3 barriers, all 3 are listed and the title reads "the 3 of 3".
  barriers.assign(answer.barriers.begin(),
                  answer.barriers.begin() +
                      static_cast<std::ptrdiff_t>(std::min(options.limit, answer.barriers.size())));
  Document document;
  document.input = {{options.file}, results.axis};
  document.lead = {changes_line(*changes)};
  // Any nonzero count of early departures adds a warning to the lead lines.
  if (answer.model_violations != 0) {
    document.lead.push_back(fmt::format(
        "{} times a tile left a barrier before its last arrival, which the model does not "
        "expect: the answer is less certain",
        cycles_text(answer.model_violations)));
  }
  document.sections = {
      record_section("summary", "spans, to the last sample's end",
                     zerin_report::what_if_fields(clock_hz), answer, clock_hz),
      rows_section("barriers",
                   fmt::format("the {} of {} barriers that gain most", barriers.size(),
                               answer.barriers.size()),
                   zerin_report::barrier_gain_fields(), barriers, "no barriers"),
  };
  // Captures `report` by reference, so the results can only be produced while this call is still
  // running, as they are inside emit.
  document.results = [&report, clock_hz] {
    return record_json(zerin_report::what_if_report_fields(clock_hz), report);
  };
  return emit(options.common, *opened->out, document);
}

}  // namespace zerin_commands
