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
#include "io/detail/json_reader.h"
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

// An outline of a profile's text: the text without the elements of its first
// tiles array (or some of them), which a streamed read takes one at a time.
// Its profile holds the clock, the steps and any tiles the text still has;
// `strict` says whether unknown fields are faults, as the version decides.
struct OutlineParse {
  zerin_profile::CompactProfile profile;
  bool strict = true;
};

// Parses the outline `text` as parse_document parses a whole text: the first
// tiles array's elements before `first_tile` are cut out of it (its remaining
// ones are numbered from `first_tile` in messages). With `head_only` the text
// is the start of a profile up to its first tiles array, closed just after
// it: the checks that need the rest (required and unknown fields, the text
// after the tiles) are left out.
OutlineParse parse_outline(std::string_view name, simdjson::padded_string_view text,
                           const TextMap& map, std::size_t first_tile, bool head_only);

// Appends to `steps` the steps that `text` holds: an array whose elements
// are elements `first` on of a profile's steps array, read strictly (no
// unknown fields) or not, with their faults reported as a load of the whole
// text reports them (named "steps[i]"). `map` places the text in the text as
// read (a cut at its start of all before it).
void parse_steps(std::string_view name, simdjson::padded_string_view text, const TextMap& map,
                 std::size_t first, bool strict, ondemand::parser& parser,
                 std::vector<zerin_package::profile::ProfileStep>& steps);

// Returns the tile that `text` holds: element `index` of the tiles array of a
// profile of `step_count` steps, read strictly (no unknown fields) or not,
// with its faults reported as a load of the whole text does. `map` places the
// text in the text as read (a cut at its start of all before it). Scans and
// cuts the text, as a load does, so it changes it.
zerin_profile::OwnedTileColumns parse_tile(std::string_view name, PaddedBuffer& text, TextMap map,
                                           std::size_t index, std::size_t step_count, bool strict,
                                           ondemand::parser& parser);

}  // namespace zerin_io::detail
