// info: what a profile holds and how it is placed on the time axis, before
// any analysis.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "io/format_version.h"
#include "report/info.h"

namespace zerin_cli {

int run_info(const InfoOptions& options) {
  // The output is opened before the profile is loaded, so an unusable output is refused before the
  // input file is read at all.
  const auto out = open_output(options.common);
  if (!out) {
    return kUsageError;
  }
  const auto profile = load_or_complain(options.file, options.common.quiet);
  if (!profile) {
    return kUsageError;
  }
  Progress progress(show_progress(options.common));
  progress.stage("measuring");
  zerin_report::ProfileInfo info = zerin_report::profile_info(*profile, options.shared_clock);
  // The format version is read again from the file by its path, not taken from the loaded profile,
  // and it overwrites what profile_info set.
  info.format_version = zerin_io::format_version(options.file);
  progress.clear();

  Document document;
  document.input = {{options.file}, info.axis};
  document.sections = {
      record_section("profile", "", zerin_report::info_fields(), info, info.clock_hz)};
  // The lambda holds info by reference, so it may only run while this function is still inside
  // emit.
  document.results = [&info] { return record_json(zerin_report::info_fields(), info); };
  return emit(options.common, *out, document);
}

}  // namespace zerin_cli
