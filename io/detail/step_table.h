// Reading a profile's text that holds a step table and no samples (a .zpc
// file's step table) in bounded memory: the text streams through a window,
// the steps array is cut into batches of whole elements at the byte level
// (byte_scan.h), and each batch is parsed by the profile parser's step reader
// into one growing table. What lies around the steps array (the header, the
// clock, an empty tiles array) is parsed as an outline of the text, with the
// steps array's elements cut out, so that every check of a whole load still
// applies to it.
//
// A step table's text costs a window and one batch of it, whatever its size;
// the steps themselves are all that grows.
//
// Internal to the .zpc reader; visible for testing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "io/profile_file.h"
#include "io/profile_input.h"
#include "package/profile.h"

namespace zerin_io::detail {

// The bytes of text a step table is read through at a time: a window, and a
// batch of the steps array's whole elements within it. A step longer than the
// window widens it.
inline constexpr std::size_t kStepWindow = std::size_t{4} << 20U;

// What a step table's text holds.
struct StepTable {
  std::uint64_t clock_hz = 0;
  std::vector<zerin_package::profile::ProfileStep> steps;
  std::size_t tile_count = 0;  // tiles listed beside the steps
};

// Reads the profile text of `source` (plain or zstd, with the checks and
// limits of a load) a window of `window` bytes at a time; `name` stands for
// the text in messages, `reserve` the number of steps it is said to hold:
// room for them is made as they come (at once for as many as the input has
// bytes), never past that number until they are all there. Returns nothing when the text is not
// laid out as a stream can follow it (the format and version not before the steps, a byte-order
// mark, an escaped field name, brackets that do not match, or anything a load of the whole text
// would refuse outside the steps): the caller then parses it whole, which reads it as it is or
// names its fault. Throws LoadFailure for a fault of the input and for the first faulty step, with
// the message a load of the whole text gives.
std::optional<StepTable> stream_step_table(InputSource& source, std::string_view name,
                                           const LoadLimits& limits, std::size_t reserve,
                                           std::size_t window = kStepWindow);

}  // namespace zerin_io::detail
