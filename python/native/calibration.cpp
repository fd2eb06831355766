// Calibration databases (made, saved and read) and comparing runs, which
// takes one profile at a time.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/chunk_loop.h"
#include "core/compact_profile.h"
#include "core/parallel.h"
#include "export/html_report.h"
#include "io/calibration_file.h"
#include "io/output_file.h"
#include "io/profile_file.h"
#include "profile/calibration.h"
#include "profile/diff.h"
#include "report/calibration.h"
#include "report/diff.h"
#include "report/envelope.h"
#include "report/fields.h"

#include "python/native/common.h"

namespace zerin_python {

using zerin_profile::CalibrationAccumulator;
using zerin_profile::CalibrationDatabase;
using zerin_profile::Threads;
namespace {

// Adds a profile to the accumulator; refuses one whose clock differs.
void add_to_calibration(CalibrationAccumulator& accumulator, const LoadedProfile& loaded,
                        std::size_t threads) {
  const std::optional<std::uint64_t> first_clock = accumulator.clock_hz;
  std::optional<zerin_profile::Error> refused;
  {
    const py::gil_scoped_release unlocked;
    refused = zerin_profile::add_profile(accumulator, loaded.profile, Threads{threads});
  }
  if (refused) {
    std::string message = "calibrate: " + loaded.source + ": " + refused->message;
    if (first_clock) {
      message += " (" + std::to_string(loaded.profile.clock_hz()) + " Hz; the first profile's is " +
                 std::to_string(*first_clock) + " Hz)";
    }
    throw ProfileError(message);
  }
}

CalibrationDatabase calibration_database(const CalibrationAccumulator& accumulator,
                                         const std::string& target, const std::string& build_id,
                                         std::size_t threads) {
  std::optional<zerin_profile::Result<CalibrationDatabase>> database;
  {
    const py::gil_scoped_release unlocked;
    database.emplace(
        zerin_profile::calibration_database(accumulator, target, build_id, Threads{threads}));
  }
  if (!database->has_value()) {
    throw ProfileError("calibrate: " + database->error().message);
  }
  return std::move(*database).value();
}

py::dict measurement_columns(const CalibrationDatabase& database) {
  return field_columns(zerin_report::measurement_fields(), database.measurements);
}

// Returns the database file's text: the command line's JSON output of
// `calibrate` over these files, which is what `calibrate -o FILE.json` writes.
std::string database_json(const CalibrationDatabase& database,
                          const std::vector<std::string>& files) {
  zerin_report::Json json = zerin_report::envelope({files, std::nullopt});
  json["database"] = zerin_report::record_json(zerin_report::database_fields(), database);
  return json.dump(2, ' ', false, zerin_report::Json::error_handler_t::replace) + "\n";
}

// Writes the database file, replacing `path` only once it is complete.
void save_database(const CalibrationDatabase& database, const std::vector<std::string>& files,
                   const py::bytes& path) {
  const std::string contents = database_json(database, files);
  write_file(path, [&contents](std::ostream& out) {
    out << contents;
    return true;
  });
}

// Returns the database in the file whose path is `path` (the file system's
// bytes), as `calibrate -o` writes it.
CalibrationDatabase read_calibration(const py::bytes& path) {
  const std::string file = path;
  std::optional<zerin_profile::Result<CalibrationDatabase>> database;
  {
    const py::gil_scoped_release unlocked;
    database.emplace(zerin_io::read_calibration_file(file));
  }
  if (!database->has_value()) {
    throw ProfileError(database->error().message);
  }
  return std::move(*database).value();
}

// ---- comparing runs ----

zerin_profile::DiffGrouping grouping_named(const std::string& name) {
  const std::optional<zerin_profile::DiffGrouping> grouping = zerin_report::grouping_named(name);
  if (!grouping) {
    throw py::value_error("by: unknown grouping \"" + name + "\"");
  }
  return *grouping;
}

// The runs of a comparison, summarised one at a time as they are added, so
// that the caller holds one profile at a time; compare() then diffs them.
class DiffRuns {
 public:
  DiffRuns(const std::string& grouping, bool shared_clock)
      : grouping_(grouping_named(grouping)), shared_clock_(shared_clock) {}

  // Summarises the profile as a base run (`base`) or a new run.
  void add(const LoadedProfile& loaded, bool base, std::size_t threads) {
    zerin_profile::RunSummary summary;
    {
      const py::gil_scoped_release unlocked;
      summary =
          zerin_profile::summarize_run(loaded.profile, grouping_, shared_clock_, Threads{threads});
    }
    (base ? base_ : next_).push_back(std::move(summary));
  }

  // Returns the comparison's sections as columns (the run as one dict);
  // `threshold` is a fraction of the base median.
  py::dict compare(double threshold, std::optional<CalibrationDatabase> calibration,
                   std::size_t threads) const {
    zerin_profile::DiffOptions options;
    options.threshold = threshold;
    options.base_calibration = std::move(calibration);
    std::optional<zerin_profile::Result<zerin_profile::ProfileDiff>> compared;
    {
      const py::gil_scoped_release unlocked;
      compared.emplace(zerin_profile::diff_runs(base_, next_, options, Threads{threads}));
    }
    if (!compared->has_value()) {
      throw ProfileError("diff: " + compared->error().message);
    }
    const zerin_profile::ProfileDiff& diff = compared->value();
    py::dict result;
    result["run"] = field_dict(zerin_report::run_diff_fields(), diff.run);
    std::vector<zerin_report::Field<zerin_profile::GroupDiff>> groups =
        zerin_report::diff_key_fields(grouping_);
    zerin_report::append(groups, zerin_report::group_diff_fields(false, false));
    result["groups"] = field_columns(groups, diff.groups);
    result["barriers"] = field_columns(zerin_report::barrier_diff_fields(), diff.barriers);
    result["tiles"] = field_columns(zerin_report::tile_diff_fields(), diff.tiles);
    return result;
  }

 private:
  zerin_profile::DiffGrouping grouping_;
  bool shared_clock_;
  std::vector<zerin_profile::RunSummary> base_;
  std::vector<zerin_profile::RunSummary> next_;
};

// The runs of a before/after page, kept as the page needs them as they are
// added (each side's first with its critical path), so that the caller holds
// one profile at a time; write() then compares them and writes the page.
class DiffPage {
 public:
  DiffPage(const std::string& grouping, bool shared_clock) {
    options_.grouping = grouping_named(grouping);
    options_.shared_clock = shared_clock;
  }

  void add(const LoadedProfile& loaded, bool base, std::size_t threads) {
    std::vector<zerin_export::RunFacts>& side = base ? base_ : next_;
    const bool first = side.empty();
    std::optional<zerin_export::RunFacts> facts;
    {
      const py::gil_scoped_release unlocked;
      facts.emplace(zerin_export::run_facts(loaded.profile, loaded.source, options_, first,
                                            Threads{threads}));
    }
    side.push_back(std::move(*facts));
  }

  // Compares the runs, `threshold` a fraction of the base median, and writes
  // the page to `path` (the file system's bytes), replaced only once
  // complete; returns its size in bytes. Raises ProfileError when the runs
  // cannot be compared (nothing is written then).
  std::uint64_t write(const py::bytes& path, double threshold,
                      std::optional<CalibrationDatabase> calibration, std::size_t threads) {
    options_.diff.threshold = threshold;
    options_.diff.base_calibration = std::move(calibration);
    std::optional<zerin_profile::Result<nlohmann::ordered_json>> data;
    {
      const py::gil_scoped_release unlocked;
      data.emplace(zerin_export::diff_report_data(base_, next_, options_, Threads{threads}));
    }
    if (!data->has_value()) {
      throw ProfileError("report: " + data->error().message);
    }
    const std::string target = path;
    return write_file(target,
                      [&data](std::ostream& out) {
                        zerin_export::write_html_report(out, data->value());
                        return true;
                      })
        .value_or(0);
  }

 private:
  zerin_export::DiffReportOptions options_;
  std::vector<zerin_export::RunFacts> base_;
  std::vector<zerin_export::RunFacts> next_;
};

}  // namespace

void bind_calibration(py::module_& module) {
  py::class_<CalibrationAccumulator>(module, "CalibrationAccumulator")
      .def(py::init<>())
      .def("add", &add_to_calibration, py::arg("profile"), py::arg("threads"))
      .def("database", &calibration_database, py::arg("target"), py::arg("build_id"),
           py::arg("threads"));
  py::class_<CalibrationDatabase>(module, "CalibrationDatabase")
      .def_readonly("schema_version", &CalibrationDatabase::schema_version)
      .def_readonly("target", &CalibrationDatabase::target)
      .def_readonly("build_id", &CalibrationDatabase::build_id)
      .def_readonly("clock_hz", &CalibrationDatabase::clock_hz)
      .def("measurements", &measurement_columns)
      .def("json", &database_json, py::arg("files"))
      .def("save", &save_database, py::arg("files"), py::arg("path"));
  module.def("read_calibration", &read_calibration, py::arg("path"));

  module.attr("significance") = zerin_profile::kSignificance;
  py::class_<DiffPage>(module, "DiffPage")
      .def(py::init<const std::string&, bool>(), py::arg("grouping"), py::arg("shared_clock"))
      .def("add", &DiffPage::add, py::arg("profile"), py::arg("base"), py::arg("threads"))
      .def("write", &DiffPage::write, py::arg("path"), py::arg("threshold"), py::arg("calibration"),
           py::arg("threads"));
  py::class_<DiffRuns>(module, "DiffRuns")
      .def(py::init<const std::string&, bool>(), py::arg("grouping"), py::arg("shared_clock"))
      .def("add", &DiffRuns::add, py::arg("profile"), py::arg("base"), py::arg("threads"))
      .def("compare", &DiffRuns::compare, py::arg("threshold"), py::arg("calibration"),
           py::arg("threads"));
}

}  // namespace zerin_python
