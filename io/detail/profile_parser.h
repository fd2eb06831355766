// The parser of a profile's JSON text: the document's structure (the header,
// which says what the file is, then the steps table, then the tiles, in
// whatever order the fields come), each step and each tile, read and checked
// field by field through JsonReader (json_reader.h), then built into a compact
// profile. A samples array that the scan before it took (sample_scan.h) is
// empty in the text it parses and claimed for its tile by its offset; any
// other it reads itself, one [step, start_cycle, end_cycle] triple per sample.
//
// Internal to the profile reader; visible for testing.
#pragma once

#include <string_view>
#include <vector>

#include <simdjson.h>

#include "core/compact_profile.h"
#include "io/detail/sample_scan.h"
#include "io/detail/text_places.h"
#include "io/profile_input.h"

namespace zerin_io::detail {

// Returns the profile that `text` holds, `text` being the text as read with
// the cuts that `map` records, and `taken` the arrays the scan took from it
// (their offsets in `text`, in its order). `name` stands for the file in
// messages. Reports its progress to `meter` and finishes it. Throws
// LoadFailure, with the place of the fault in the text as read, for the first
// fault it finds.
zerin_profile::CompactProfile parse_document(std::string_view name,
                                             simdjson::padded_string_view text, const TextMap& map,
                                             ProgressMeter& meter, std::vector<TakenSamples> taken);

}  // namespace zerin_io::detail
