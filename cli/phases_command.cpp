// phases: the compute leading up to every barrier, with its kernels.
#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "profile/phases/phase_work.h"
#include "profile/time_base.h"

namespace zerin_cli {
namespace {

using zerin_profile::phases::PhaseWork;

struct PhasesOptions {
  std::string file;
  bool shared_clock = false;
  Format format = Format::Table;
};

std::string key_text(const PhaseWork& phase) {
  return phase.next_exchange_phase ? fmt::format("{}/{}", phase.epoch, *phase.next_exchange_phase)
                                   : fmt::format("{}/open", phase.epoch);
}

Table phases_table(const std::vector<PhaseWork>& phases, std::uint64_t clock_hz) {
  Table table{{{"epoch/barrier", Align::Left},
               {"start"},
               {"end"},
               {"span"},
               {"span ms"},
               {"work"},
               {"tiles"},
               {"occupancy"},
               {"last tile"},
               {"exchange occupancy"},
               {"unattributed"},
               {"exposed preparation"},
               {"top kernel", Align::Left}},
              {}};
  for (const PhaseWork& phase : phases) {
    table.rows.push_back(
        {key_text(phase), cycles_text(phase.start), cycles_text(phase.end),
         cycles_text(phase.span_cycles),
         ms_text(zerin_profile::cycles_to_ms(phase.span_cycles, clock_hz)),
         cycles_text(phase.work_cycles), std::to_string(phase.active_tiles),
         percent_text(phase.occupancy),
         phase.exchange ? std::to_string(phase.exchange->last_arriving_tile) : std::string(kAbsent),
         percent_text(phase.exchange_occupancy),
         cycles_text(phase.unattributed_before_barrier_cycles),
         optional_text(phase.exposed_preparation_cycles),
         phase.kernels.empty() ? std::string(kAbsent) : phase.kernels.front().kernel});
  }
  return table;
}

Table kernels_table(const std::vector<PhaseWork>& phases) {
  Table table{{{"epoch/barrier", Align::Left},
               {"operation", Align::Left},
               {"kernel", Align::Left},
               {"samples"},
               {"tiles"},
               {"work"},
               {"max"},
               {"start"},
               {"end"}},
              {}};
  for (const PhaseWork& phase : phases) {
    for (const auto& kernel : phase.kernels) {
      table.rows.push_back({key_text(phase), kernel.operation, kernel.kernel,
                            std::to_string(kernel.samples), std::to_string(kernel.tiles),
                            cycles_text(kernel.work_cycles), cycles_text(kernel.maximum_cycles),
                            cycles_text(kernel.start), cycles_text(kernel.end)});
    }
  }
  return table;
}

// One CSV row per phase record.
Table phases_csv(const std::vector<PhaseWork>& phases) {
  Table table;
  for (const char* header :
       {"epoch", "next_exchange_phase", "start", "end", "span_cycles", "work_cycles",
        "active_tiles", "occupancy", "exposed_preparation_cycles", "last_arriving_tile",
        "exchange_last_entry", "exchange_occupancy", "unattributed_before_barrier_cycles",
        "kernels"}) {
    table.columns.push_back({header});
  }
  for (const PhaseWork& phase : phases) {
    table.rows.push_back(
        {std::to_string(phase.epoch), csv_value(phase.next_exchange_phase),
         std::to_string(phase.start), std::to_string(phase.end), std::to_string(phase.span_cycles),
         std::to_string(phase.work_cycles), std::to_string(phase.active_tiles),
         fmt::format("{}", phase.occupancy), csv_value(phase.exposed_preparation_cycles),
         phase.exchange ? std::to_string(phase.exchange->last_arriving_tile) : std::string(),
         phase.exchange ? std::to_string(phase.exchange->last_entry) : std::string(),
         csv_value(phase.exchange_occupancy),
         std::to_string(phase.unattributed_before_barrier_cycles),
         std::to_string(phase.kernels.size())});
  }
  return table;
}

int run_phases(const PhasesOptions& options) {
  const auto profile = load_or_complain(options.file);
  if (!profile) {
    return kUsageError;
  }
  Progress progress(stderr_is_terminal());
  progress.stage("analysing phases");
  const auto phases = zerin_profile::phases::phase_work(*profile, options.shared_clock);
  progress.clear();
  switch (options.format) {
    case Format::Json:
      std::cout << to_json(phases).dump(2) << '\n';
      break;
    case Format::Csv:
      print_csv(std::cout, phases_csv(phases));
      break;
    case Format::Table:
      std::cout << phases.size() << " phases, in order of start\n\n";
      if (!phases.empty()) {
        print_table(std::cout, phases_table(phases, profile->clock_hz));
        std::cout << "\nkernels\n";
        print_table(std::cout, kernels_table(phases));
      }
      break;
  }
  return kSuccess;
}

}  // namespace

void add_phases_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<PhasesOptions>();
  CLI::App* command = app.add_subcommand(
      "phases",
      "For every barrier, the compute that led up to it: span, work, occupancy, kernels, the "
      "last-arriving tile and the exposed preparation time.");
  command->add_option("file", options->file, "Profile file")->required()->check(CLI::ExistingFile);
  command->add_flag("--shared-clock", options->shared_clock,
                    "The tiles share one clock: keep the initial entry span instead of "
                    "cropping it");
  add_format_option(*command, options->format);
  command->callback([options, &action] { action = [options] { return run_phases(*options); }; });
}

}  // namespace zerin_cli
