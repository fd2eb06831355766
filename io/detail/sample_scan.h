// The light scan that comes before parsing a profile's JSON text. It walks
// the few levels of the text that the format fixes, counts the steps table
// and takes every tile's "samples" array that holds only plain triples
// (byte_scan.h), straight into columns. The loader then cuts the contents of
// the taken arrays out of the text, so that the parser, which checks the rest
// field by field, finds empty arrays there and claims each for its tile by
// its offset. Whatever the scan does not take (any fault, or tiles placed
// before the steps table) the parser reads itself, so faults are reported
// exactly as without the scan.
//
// Internal to the profile reader; visible for testing.
#pragma once

#include <cstddef>
#include <vector>

#include "core/compact_profile.h"
#include "io/detail/text_places.h"
#include "io/profile_input.h"

namespace zerin_io::detail {

// Samples between two progress reports, while scanning or parsing.
inline constexpr std::size_t kSamplesPerProgressCheck = 4096;

// One "samples" array that the scan took: where it is, the line breaks
// between its brackets and its columns (the physical tile is filled in later).
struct TakenSamples {
  std::size_t offset = 0;  // of the opening bracket
  std::size_t end = 0;     // of the closing bracket
  LineBreaks breaks;       // `last` an offset in the text
  zerin_profile::OwnedTileColumns columns;
};

// Scans the `size` bytes of `text` from `start` on (past a byte-order mark)
// and returns the arrays taken, in the order of the text. Never fails: where
// the text is not what a well-formed profile has, it stops (or leaves that one
// array alone). The text must be followed by kWindowPadding bytes, the first
// of them zero. Reports its progress through the samples to `meter`.
std::vector<TakenSamples> scan_samples(const char* text, std::size_t size, std::size_t start,
                                       ProgressMeter& meter);

// Scans the tile object at the start of `text` (one element of a tiles array,
// `size` bytes followed by padding as above) in a profile of `step_count`
// steps, as scan_samples scans each tile of a whole text.
std::vector<TakenSamples> scan_tile_samples(const char* text, std::size_t size,
                                            std::size_t step_count, ProgressMeter& meter);

// Cuts the byte-order mark (`bom` bytes) and the contents of the taken arrays
// out of the text, moving what stays together, and records each cut in `map`.
// The taken arrays' offsets become offsets in the new text. Returns its size.
// Only the bytes that stay move: a large profile's samples are most of it.
std::size_t cut_taken(char* text, std::size_t size, std::size_t bom,
                      std::vector<TakenSamples>& taken, TextMap& map);

}  // namespace zerin_io::detail
