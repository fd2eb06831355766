// Loading profile files: the input is read (or decompressed) into one padded
// buffer (profile_input.h) and parsed in place in two steps.
//
// First a light scan (detail/sample_scan.h) walks the few levels of the text
// that the format fixes, counts the steps table and takes every tile's
// "samples" array that holds only plain triples with a tight word-at-a-time
// loop (detail/byte_scan.h), straight into columns. The contents of the arrays
// it took (and a byte-order mark) are then cut out of the text, the rest
// moving together, so simdjson's On-Demand parser, which reads the whole
// document next and checks it field by field (detail/profile_parser.h), finds
// empty arrays there. A TextMap of the cuts (detail/text_places.h) turns every
// position the parser reports back into one in the text as read. Whatever the
// scan does not take the parser reads itself, so faults are reported exactly
// as without the scan. The cut keeps the parser's work and its structural
// index small (it would otherwise hold 4 bytes for each of the ~8 structural
// characters of every sample), and lets a text above the parser's 4 GiB limit
// load when the part outside its samples arrays is below it.
//
// A fault anywhere ends the load with one message; nothing half-read is
// returned. This file is the boundary where faults become errors.
#include "io/profile_file.h"

#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "io/detail/json_reader.h"
#include "io/detail/profile_parser.h"
#include "io/detail/sample_scan.h"
#include "io/detail/text_places.h"
#include "io/profile_input.h"
#include "io/zpc_format.h"
#include "io/zpc_reader.h"

namespace zerin_io {
namespace {

using detail::InputSource;
using detail::LoadFailure;
using detail::ProgressMeter;
using detail::TakenSamples;
using detail::TextMap;

// Reads, scans, cuts and parses the input; see the top of this file.
CompactProfile load(InputSource& source, std::string_view name, const Progress& progress,
                    const LoadLimits& limits) {
  ProgressMeter meter(progress, source.size());
  detail::InputText input = detail::read_input(source, name, limits, meter);
  detail::PaddedBuffer& buffer = input.buffer;
  static_cast<void>(buffer.view());  // zeroes the padding the scan stops at
  std::vector<TakenSamples> taken =
      detail::scan_samples(buffer.data(), buffer.size(), input.bom, meter);
  TextMap map;
  buffer.set_size(detail::cut_taken(buffer.data(), buffer.size(), input.bom, taken, map));
  if (buffer.size() > detail::kMaxDocument) {
    throw LoadFailure{std::string(name) + ": " + detail::too_large_message(buffer.size())};
  }
  buffer.shrink_to_fit();
  return detail::parse_document(name, buffer.view(), map, meter, std::move(taken));
}

Result<CompactProfile> guarded(std::string_view name, const auto& body) {
  try {
    return body();
  } catch (LoadFailure& failure) {
    return Error{std::move(failure.message)};
  } catch (const std::bad_alloc&) {
    return Error{std::string(name) + ": out of memory while loading"};
  } catch (const std::length_error&) {
    return Error{std::string(name) + ": out of memory while loading"};
  }
}

}  // namespace

Result<CompactProfile> load_profile(const std::filesystem::path& path, const Progress& progress,
                                    const LoadLimits& limits) {
  const std::string name = path == "-" ? "standard input" : path.string();
  return guarded(name, [&] {
    InputSource source(path, name);
    if (zpc::has_magic(source.peek(zpc::kMagic.size()))) {
      return detail::load_columnar(source, path, name, progress, limits);
    }
    return load(source, name, progress, limits);
  });
}

Result<CompactProfile> parse_profile(std::string_view contents, std::string_view name,
                                     const Progress& progress, const LoadLimits& limits) {
  if (zpc::has_magic(contents)) {
    return parse_zpc(contents, name, limits, progress);
  }
  return guarded(name, [&] {
    InputSource source(contents);
    return load(source, name, progress, limits);
  });
}

}  // namespace zerin_io
