// The fuzz target of the profile reader: any bytes go to parse_profile (JSON,
// plain or zstd, or a .zpc file), and a profile that loads goes through every
// analysis and a write-and-reload round trip in the format it came in. A failed load must give a
// message naming the input; the analyses must agree on one thread and on two; the profile written
// and read again must be equal and written alike. A crash, a sanitizer report, a leak, a hang or a
// broken check (which aborts, naming it) is a finding.
//
// Built for libFuzzer by the `fuzz` preset (scripts/fuzz runs it); every other
// build links it with replay.cpp, which feeds it the seed corpus as a test.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "io/format_text.h"
#include "io/profile_file.h"
#include "io/zpc_format.h"
#include "io/zpc_writer.h"
#include "profile/calibration.h"
#include "profile/exchange.h"
#include "profile/phases/phase_work.h"
#include "profile/query.h"
#include "profile/time_base.h"

namespace {

using zerin_io::CompactProfile;
using zerin_io::Compression;
using zerin_io::Result;
using zerin_profile::Threads;

// Small enough that no input makes the fuzzer run out of memory or time: a
// few kilobytes of zstd can expand to the default limit of 16 GiB.
constexpr zerin_io::LoadLimits kLimits{.max_input_size = std::size_t{4} << 20U,
                                       .max_zstd_window_log = 20};
// The records repeat each sample's step; they are built only when they stay
// this small (in steps, metadata entries and activities).
constexpr std::uint64_t kMaxRecordParts = std::uint64_t{1} << 20U;

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// Returns how many steps, metadata entries and activities the records of the
// profile hold.
std::uint64_t record_parts(const CompactProfile& profile) {
  std::uint64_t parts = 0;
  for (const zerin_profile::TileColumns& tile : profile.tiles()) {
    for (const zerin_profile::StepId id : tile.steps) {
      const zerin_profile::ProfileStep& step = profile.step(id);
      parts += 1 + step.metadata.size() + step.exchange_activities.size();
    }
  }
  return parts;
}

// Runs every analysis of the compact profile on one thread and on two, which
// must agree, then the query over its records when they stay small.
void analyse(const CompactProfile& profile) {
  constexpr Threads kOne{1};
  constexpr Threads kTwo{2};
  for (const bool shared_clock : {false, true}) {
    static_cast<void>(zerin_profile::time_axis(profile, shared_clock));
    check(zerin_profile::phases::phase_work(profile, shared_clock, kOne) ==
              zerin_profile::phases::phase_work(profile, shared_clock, kTwo),
          "phase work differs between one thread and two");
  }
  check(zerin_profile::exchange_boundaries(profile, kOne) ==
            zerin_profile::exchange_boundaries(profile, kTwo),
        "exchange boundaries differ between one thread and two");
  check(zerin_profile::exchange_activity_summary(profile, kOne) ==
            zerin_profile::exchange_activity_summary(profile, kTwo),
        "exchange activity summaries differ between one thread and two");

  zerin_profile::CalibrationAccumulator one;
  zerin_profile::CalibrationAccumulator two;
  check(!zerin_profile::add_profile(one, profile, kOne), "calibration refused one profile");
  check(!zerin_profile::add_profile(two, profile, kTwo), "calibration refused one profile");
  const auto database_one = zerin_profile::calibration_database(one, "fuzz", "fuzz", kOne);
  const auto database_two = zerin_profile::calibration_database(two, "fuzz", "fuzz", kTwo);
  check(database_one.has_value() && database_two.has_value() &&
            database_one.value() == database_two.value(),
        "calibration differs between one thread and two");

  if (record_parts(profile) > kMaxRecordParts) {
    return;
  }
  const zerin_profile::ProfileReport report = zerin_profile::profile_report(profile);
  zerin_profile::Query query;
  query.sample_limit = 3;
  for (const auto group_by : {zerin_profile::GroupBy::Kernel, zerin_profile::GroupBy::Phase,
                              zerin_profile::GroupBy::Metadata}) {
    query.group_by = group_by;
    query.metadata_key = "reason";
    static_cast<void>(zerin_profile::query(report, query));
  }
  query.shared_clock = true;
  query.at_offset = 100;
  static_cast<void>(zerin_profile::query(report, query));
}

// Writes the profile, reads it back and writes it again: the profile and the
// text must come back the same.
void round_trip(const CompactProfile& profile, Compression compression) {
  std::ostringstream first;
  check(zerin_io::write_profile(first, profile, compression).has_value(),
        "a loaded profile cannot be written");
  const Result<CompactProfile> again = zerin_io::parse_profile(
      first.str(), "written", {}, {.max_input_size = std::numeric_limits<std::uint64_t>::max()});
  check(again.has_value(), "a written profile does not load");
  check(again.value() == profile, "a written profile loads different");
  std::ostringstream second;
  check(zerin_io::write_profile(second, again.value(), compression).has_value() &&
            second.str() == first.str(),
        "a reloaded profile is written differently");
}

// Writes the profile as a .zpc file, reads it back and writes it again: the
// profile and the bytes must come back the same, on one thread and on two.
void zpc_round_trip(const CompactProfile& profile, zerin_io::ZpcEncoding encoding) {
  std::ostringstream first;
  check(zerin_io::write_zpc(first, profile, encoding).has_value(),
        "a loaded profile cannot be written as .zpc");
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
    const Result<CompactProfile> again = zerin_io::parse_profile(
        first.str(), "written", {},
        {.max_input_size = std::numeric_limits<std::uint64_t>::max(), .threads = {threads}});
    check(again.has_value(), "a written .zpc file does not load");
    check(again.value() == profile, "a written .zpc file loads different");
  }
  std::ostringstream second;
  check(zerin_io::write_zpc(second, profile, encoding).has_value() && second.str() == first.str(),
        "a profile is written as .zpc differently the second time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Result<CompactProfile> loaded = zerin_io::parse_profile(bytes, "input", {}, kLimits);
  if (!loaded) {
    check(loaded.error().message.starts_with("input: "), "a message does not name the input");
    return 0;
  }
  analyse(loaded.value());
  if (zerin_io::zpc::has_magic(bytes)) {
    // The encoding byte of a header that loaded is 0 or 1.
    zpc_round_trip(loaded.value(),
                   static_cast<zerin_io::ZpcEncoding>(bytes[zerin_io::zpc::kHeaderEncoding]));
    return 0;
  }
  const bool zstd =
      bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == zerin_io::format::kZstdMagic[0];
  round_trip(loaded.value(), zstd ? Compression::Zstd : Compression::None);
  return 0;
}
