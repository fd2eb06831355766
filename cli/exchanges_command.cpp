// exchanges: every exchange barrier with its arrival skew, and the
// profile-wide exchange summary.
#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "profile/exchange.h"
#include "profile/time_base.h"

namespace zerin_cli {
namespace {

struct ExchangesOptions {
  std::string file;
  Format format = Format::Table;
};

Table barriers_table(const std::vector<zerin_profile::ExchangeBoundary>& barriers,
                     std::uint64_t clock_hz) {
  Table table{{{"epoch"},
               {"phase"},
               {"first entry"},
               {"last entry"},
               {"last exit"},
               {"last tile"},
               {"arrival spread"},
               {"spread ms"},
               {"after last arrival"},
               {"scheduled"}},
              {}};
  for (const auto& barrier : barriers) {
    table.rows.push_back(
        {std::to_string(barrier.epoch), std::to_string(barrier.phase),
         cycles_text(barrier.first_entry), cycles_text(barrier.last_entry),
         cycles_text(barrier.last_exit), std::to_string(barrier.last_arriving_tile),
         cycles_text(barrier.arrival_spread_cycles),
         ms_text(zerin_profile::cycles_to_ms(barrier.arrival_spread_cycles, clock_hz)),
         cycles_text(barrier.after_last_arrival_cycles),
         optional_text(barrier.scheduled_event_cycles)});
  }
  return table;
}

// One CSV row per barrier, every field of the record.
Table barriers_csv(const std::vector<zerin_profile::ExchangeBoundary>& barriers) {
  Table table;
  for (const char* header :
       {"epoch", "phase", "first_entry", "last_entry", "last_exit", "last_arriving_tile",
        "arrival_spread_cycles", "after_last_arrival_cycles", "scheduled_event_cycles"}) {
    table.columns.push_back({header});
  }
  for (const auto& barrier : barriers) {
    table.rows.push_back({std::to_string(barrier.epoch), std::to_string(barrier.phase),
                          std::to_string(barrier.first_entry), std::to_string(barrier.last_entry),
                          std::to_string(barrier.last_exit),
                          std::to_string(barrier.last_arriving_tile),
                          std::to_string(barrier.arrival_spread_cycles),
                          std::to_string(barrier.after_last_arrival_cycles),
                          csv_value(barrier.scheduled_event_cycles)});
  }
  return table;
}

void print_summary(const zerin_profile::ExchangeActivitySummary& summary, std::uint64_t clock_hz) {
  const auto cycles_and_ms = [clock_hz](std::uint64_t cycles) {
    return cycles_text(cycles) + " cycles (" +
           ms_text(zerin_profile::cycles_to_ms(cycles, clock_hz)) + " ms)";
  };
  Table table{{{"summary", Align::Left}, {"value", Align::Left}}, {}};
  table.rows = {
      {"exchange samples", cycles_text(summary.exchange_samples)},
      {"described samples", cycles_text(summary.described_samples)},
      {"send / receive / partner-busy intervals",
       cycles_text(summary.send_intervals) + " / " + cycles_text(summary.receive_intervals) +
           " / " + cycles_text(summary.partner_busy_intervals)},
      {"estimated send", cycles_and_ms(summary.estimated_send_work_cycles)},
      {"estimated receive", cycles_and_ms(summary.estimated_receive_work_cycles)},
      {"estimated simultaneous", cycles_and_ms(summary.estimated_simultaneous_work_cycles)},
      {"estimated partner busy", cycles_and_ms(summary.estimated_partner_busy_work_cycles)},
      {"estimated idle", cycles_and_ms(summary.estimated_idle_work_cycles)},
      {"measured after last arrival", cycles_and_ms(summary.measured_phase_cycles)},
      {"scheduled", cycles_and_ms(summary.scheduled_event_cycles)},
      {"arrival wait", cycles_and_ms(summary.arrival_wait_cycles)},
      {"overrun past schedule", cycles_and_ms(summary.phase_boundary_cycles)},
  };
  print_table(std::cout, table);
}

int run_exchanges(const ExchangesOptions& options) {
  const auto profile = load_or_complain(options.file);
  if (!profile) {
    return kUsageError;
  }
  Progress progress(stderr_is_terminal());
  progress.stage("analysing exchanges");
  const auto barriers = zerin_profile::exchange_boundaries(*profile);
  const auto summary = zerin_profile::exchange_activity_summary(*profile);
  progress.clear();
  switch (options.format) {
    case Format::Json:
      std::cout << to_json(barriers, summary).dump(2) << '\n';
      break;
    case Format::Csv:
      print_csv(std::cout, barriers_csv(barriers));
      break;
    case Format::Table:
      std::cout << barriers.size() << " exchange barriers, in order of completion\n\n";
      if (!barriers.empty()) {
        print_table(std::cout, barriers_table(barriers, profile->clock_hz));
        std::cout << '\n';
      }
      print_summary(summary, profile->clock_hz);
      break;
  }
  return kSuccess;
}

}  // namespace

void add_exchanges_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<ExchangesOptions>();
  CLI::App* command = app.add_subcommand(
      "exchanges",
      "List every exchange barrier (arrival spread, last-arriving tile, time after the last "
      "arrival, scheduled cycles) and the profile-wide exchange summary.");
  command->add_option("file", options->file, "Profile file")->required()->check(CLI::ExistingFile);
  add_format_option(*command, options->format);
  command->callback([options, &action] { action = [options] { return run_exchanges(*options); }; });
}

}  // namespace zerin_cli
