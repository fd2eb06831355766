// The parser of a profile's JSON text; see profile_parser.h.
#include "io/detail/profile_parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kinds.h"
#include "io/detail/json_reader.h"
#include "io/format_text.h"

namespace zerin_io::detail {
namespace {

using zerin_package::profile::ExchangeActivityKind;
using zerin_package::profile::ProfileExchangeActivity;
using zerin_package::profile::ProfileMetadata;
using zerin_package::profile::ProfileStep;
using zerin_package::profile::StepKind;
using zerin_profile::CompactProfile;
using zerin_profile::CompactProfileBuilder;
using zerin_profile::OwnedTileColumns;

// Holds the state of one read: the clock, steps and tiles read so far, the arrays the scan took
// and the claims tiles make on them. A failed pass discards and rebuilds this state. Each entry
// point at the end of the file builds a fresh Parser and calls one public method on it.
class Parser {
 public:
  // `text` is the text with the cuts that `map` records; `taken` are the
  // arrays the scan took from it, in the order of the text.
  Parser(std::string_view name, std::string_view text, const TextMap& map, ProgressMeter& meter,
         std::vector<TakenSamples> taken)
      : text_(text), map_(map), meter_(meter), json_(name, text, map), taken_(std::move(taken)) {}

  // The meter is finished only once build has turned the read state into a profile, after every
  // pass has ended.
  CompactProfile parse(ondemand::parser& parser, simdjson::padded_string_view view) {
    passes(parser, view, [&](ondemand::document& document) { read_document(document); });
    CompactProfile profile = build();
    meter_.finish();
    return profile;
  }

  // Reads an outline: a text whose first tiles array has lost the elements
  // before `first_tile`; see parse_outline.
  OutlineParse parse_outline(ondemand::parser& parser, simdjson::padded_string_view view,
                             std::size_t first_tile, bool head_only) {
    // Both are set before any pass because read_document and read_tiles consult them while
    // reading.
    first_tile_ = first_tile;
    head_only_ = head_only;
    passes(parser, view, [&](ondemand::document& document) { read_document(document); });
    // strict is read after the passes, so it reflects the minor version that read_version found.
    OutlineParse outline{build(), json_.strict()};
    return outline;
  }

  // Reads the text's array of steps, elements `first` on of the steps array,
  // into `out`.
  void parse_steps(ondemand::parser& parser, simdjson::padded_string_view view, std::size_t first,
                   bool strict, std::vector<ProfileStep>& out) {
    // Set before passes, which records the strictness at its start and restores it if a pass is
    // retried.
    json_.set_strict(strict);
    counting_ = false;  // the caller reserves room
    // The places chain root, then "steps", then each index, so messages name elements as a load of
    // the whole text would.
    const Place root;
    const Place place{&root, kTopFields[Steps]};
    passes(parser, view, [&](ondemand::document& document) {
      ondemand::value value;
      if (const auto error = document.get_value().get(value)) {
        json_.fail_json(place, error);
      }
      ondemand::array array = json_.get_array(value, place);
      // Numbering starts at `first`, so a fault in the third element of a text that starts at
      // element 10 is named steps[12].
      std::size_t index = first;
      for (auto element : array) {
        const Place step_place{&place, {}, index++};
        ondemand::value step_value = json_.element_value(element, step_place);
        out.push_back(read_step(step_value, step_place));
      }
    });
  }

  // Reads the one tile object of the text, element `index` of the tiles array.
  OwnedTileColumns parse_tile(ondemand::parser& parser, simdjson::padded_string_view view,
                              std::size_t index, std::size_t step_count, bool strict) {
    // read_samples checks step indexes against this count instead of steps_, which stays empty
    // here. With step_count 2, a sample [2, 1, 2] fails as out of range.
    known_steps_ = step_count;
    json_.set_strict(strict);
    const Place root;
    const Place tiles{&root, kTopFields[Tiles]};
    const Place place{&tiles, {}, index};
    passes(parser, view, [&](ondemand::document& document) {
      ondemand::value value;
      if (const auto error = document.get_value().get(value)) {
        json_.fail_json(place, error);
      }
      // While the tile is read, tiles_ is still empty, so any claim read_samples records points at
      // index 0, the slot this push fills.
      tiles_.push_back(read_tile(value, place));
    });
    // The taken columns must be moved in before the tile leaves tiles_.
    claim_taken();
    return std::move(tiles_.front());
  }

 private:
  // Reads the document in passes until one ends without a Recount.
  template <typename Read>
  void passes(ondemand::parser& parser, simdjson::padded_string_view view, const Read& read) {
    // Captured before the first pass, since read_version changes the strictness during a pass and
    // a retry must start from the state before it.
    const bool strict = json_.strict();
    for (;;) {
      ondemand::document document;
      if (const auto error = parser.iterate(view).get(document)) {
        json_.fail_text(error);
      }
      // The pass is told whether elements are being counted; after one Recount, later passes run
      // without counts.
      json_.begin_pass(document, counting_);
      try {
        read(document);
        json_.end_pass();
        return;
      } catch (const Recount&) {
        // Counting elements stops at malformed JSON without telling where;
        // a pass without counts reports the fault at its place.
        if (!counting_) {
          json_.fail_at("malformed JSON", std::nullopt);
        }
        // Everything the failed pass read is dropped, so the next pass does not append to
        // half-read steps, tiles or claims.
        counting_ = false;
        json_.set_strict(strict);
        clock_hz_ = 0;
        steps_.clear();
        tiles_.clear();
        claims_.clear();
      }
    }
  }

  // Each enumerator is the position of its name in kTopFields and the bit it sets in
  // read_document's `seen` mask.
  enum TopField : std::size_t { Format, Version, ClockHz, Steps, Tiles };
  static constexpr std::array<std::string_view, 5> kTopFields{"format", "version", "clock_hz",
                                                              "steps", "tiles"};

  void read_document(ondemand::document& document) {
    const Place root;
    ondemand::object object;
    // A text that is not an object is reported in one of three ways: as unbalanced when it ends
    // inside an array or object, as the wrong type with the token found and its offset, or else as
    // the bare JSON error.
    if (const auto error = document.get_object().get(object)) {
      if (error == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) {
        json_.fail_unbalanced();
      }
      ondemand::json_type type = ondemand::json_type::null;
      if (error == simdjson::INCORRECT_TYPE && document.type().get(type) == simdjson::SUCCESS) {
        const std::string_view token = document.raw_json_token();
        json_.fail(root, "expected an object, found " + describe(type, token),
                   static_cast<std::size_t>(token.data() - text_.data()));
      }
      json_.fail_json(root, error);
    }
    // Bit i marks top field i as read. Five fields fit easily in 32 bits.
    std::uint32_t seen = 0;
    bool steps_pending = false;
    bool tiles_pending = false;
    // Only the first unknown field is kept. It is reported only after the version has set the
    // strictness, and unknown keys are never checked for duplicates.
    std::optional<std::pair<std::string, std::size_t>> unknown;
    for (auto field_result : object) {
      ondemand::field field;
      if (const auto error = std::move(field_result).get(field)) {
        json_.fail_json(root, error);
      }
      const Key key = json_.read_key(field, root);
      const std::size_t index = field_index(kTopFields, key.text);
      // field_index returns kTopFields.size() for a key that is not in the table.
      if (index == kTopFields.size()) {
        if (!unknown) {
          unknown.emplace(std::string(key.text), key.offset);
        }
        continue;
      }
      // A second copy of a known field is rejected at its key, before its value is read.
      if ((seen & (1U << index)) != 0) {
        json_.fail(root, "duplicate field " + quote_text(key.text), key.offset);
      }
      seen |= 1U << index;
      const Place place{&root, kTopFields[index]};
      ondemand::value value = field_value(field);
      // Steps and tiles are read once the header says what the file is.
      const bool header_known =
          (seen & ((1U << Format) | (1U << Version))) == ((1U << Format) | (1U << Version));
      // Steps wait until both format and version are read. Tiles also wait until the steps are
      // read, because read_samples checks each sample's step index against steps_.size().
      switch (index) {
        case Format:
          read_format(value, place);
          break;
        case Version:
          read_version(value, place);
          break;
        case ClockHz:
          clock_hz_ = json_.read_unsigned<std::uint64_t>(value, place);
          break;
        case Steps:
          if (header_known) {
            read_steps(value, place);
          } else {
            steps_pending = true;
          }
          break;
        default:
          if (header_known && !steps_pending && (seen & (1U << Steps)) != 0) {
            read_tiles(value, place);
          } else {
            tiles_pending = true;
          }
          break;
      }
    }
    // If a location is still available after the object's last field, more text follows the
    // closing brace.
    if (const auto trailing = document.current_location(); trailing.error() == simdjson::SUCCESS) {
      json_.fail_at("unexpected text after the profile's closing brace",
                    static_cast<std::size_t>(trailing.value_unsafe() - text_.data()));
    }
    // An outline's head is closed just after its tiles array, so the required and unknown checks
    // below would be premature.
    if (head_only_) {
      return;  // the rest of the profile is still to come
    }
    const auto require = [&](TopField index) {
      if ((seen & (1U << index)) == 0) {
        json_.fail(root, "missing required field " + quote_text(kTopFields.at(index)),
                   std::nullopt);
      }
    };
    // Format and version are required before the unknown-field check, because only the version
    // decides whether an unknown field is a fault.
    require(Format);
    require(Version);
    if (unknown && json_.strict()) {
      json_.fail(root, "unknown field " + quote_text(unknown->first), unknown->second);
    }
    require(ClockHz);
    require(Steps);
    require(Tiles);
    // Fields that came before what they depend on are read in further passes.
    while (steps_pending || tiles_pending) {
      // An on-demand document can only be walked forward, so it is restarted from its first byte.
      document.rewind();
      if (const auto error = document.get_object().get(object)) {
        json_.fail_json(root, error);
      }
      for (auto field_result : object) {
        ondemand::field field;
        if (const auto error = std::move(field_result).get(field)) {
          json_.fail_json(root, error);
        }
        // Keys were checked for duplicates in the first walk, so here they only select which field
        // to read.
        const std::size_t index = field_index(kTopFields, json_.read_key(field, root).text);
        if (index == Steps && steps_pending) {
          const Place place{&root, kTopFields[Steps]};
          ondemand::value value = field_value(field);
          read_steps(value, place);
          steps_pending = false;
        } else if (index == Tiles && tiles_pending && !steps_pending) {
          const Place place{&root, kTopFields[Tiles]};
          ondemand::value value = field_value(field);
          read_tiles(value, place);
          tiles_pending = false;
        }
      }
    }
  }

  void read_format(ondemand::value& value, const Place& place) {
    // The offset is taken before the value is consumed, so the message points at the value itself.
    const std::size_t offset = json_.value_offset(value);
    const std::string_view text = json_.read_text(value, place);
    if (text != format::kFormatName) {
      json_.fail(place,
                 "expected " + quote_text(format::kFormatName) + ", found " + quote_text(text),
                 offset);
    }
  }

  void read_version(ondemand::value& value, const Place& place) {
    const std::size_t offset = json_.value_offset(value);
    const std::string_view text = json_.read_text(value, place);
    const std::size_t dot = text.find('.');
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    // A part must be non-empty and consist of digits that from_chars consumes to its end. In
    // "1.2.3" the minor part "2.3" stops at the second dot and fails.
    const auto whole = [](std::string_view digits, std::uint32_t& number) {
      const char* end = digits.data() + digits.size();
      return !digits.empty() && digits.front() != '+' &&
             std::from_chars(digits.data(), end, number).ptr == end;
    };
    // "1.0" gives major 1 and minor 0. "1" has no dot and fails.
    if (dot == std::string_view::npos || !whole(text.substr(0, dot), major) ||
        !whole(text.substr(dot + 1), minor)) {
      json_.fail(place, "expected a version \"major.minor\", found " + quote_text(text), offset);
    }
    if (major != format::kMajorVersion) {
      json_.fail(place,
                 "unsupported major version " + std::to_string(major) + "; this reader reads " +
                     std::to_string(format::kMajorVersion) + ".x files",
                 offset);
    }
    // A newer minor version may add fields, which are skipped; an older or
    // equal one must not have fields this reader does not know.
    json_.set_strict(minor <= format::kMinorVersion);
  }

  void read_steps(ondemand::value& value, const Place& place) {
    ondemand::array array = json_.get_array(value, place);
    // Room for the array's elements is reserved before they are read.
    steps_.reserve(json_.count_elements(array));
    std::size_t index = 0;
    for (auto element : array) {
      const Place step_place{&place, {}, index++};
      ondemand::value step_value = json_.element_value(element, step_place);
      steps_.push_back(read_step(step_value, step_place));
    }
  }

  ProfileStep read_step(ondemand::value& value, const Place& place) {
    static constexpr std::array<std::string_view, 9> kFields{"local_index",
                                                             "phase",
                                                             "epoch",
                                                             "operation",
                                                             "kind",
                                                             "kernel",
                                                             "metadata",
                                                             "exchange_event_cycles",
                                                             "exchange_activities"};
    // Bits 1, 2 and 4 make phase, epoch and kind required. The other six fields may be left out
    // and keep their defaults.
    constexpr std::uint32_t kRequired = (1U << 1) | (1U << 2) | (1U << 4);
    ProfileStep step;
    // read_object calls the lambda with each field's position in kFields, so the default case is
    // index 8, exchange_activities.
    json_.read_object(
        value, place, kFields, kRequired,
        [&](std::size_t index, ondemand::value& field, const Place& field_place) {
          switch (index) {
            case 0:
              step.local_index = json_.read_unsigned<std::uint32_t>(field, field_place);
              break;
            case 1:
              step.phase = json_.read_unsigned<std::uint32_t>(field, field_place);
              break;
            case 2:
              step.epoch = json_.read_unsigned<std::uint32_t>(field, field_place);
              break;
            case 3:
              step.operation = json_.read_text(field, field_place);
              break;
            case 4:
              // The step kind is the position of its name in kStepKindNames.
              step.kind = static_cast<StepKind>(
                  json_.read_kind(field, field_place, zerin_profile::kStepKindNames, "step kind"));
              break;
            case 5:
              step.kernel = json_.read_text(field, field_place);
              break;
            case 6:
              read_metadata(field, field_place, step.metadata);
              break;
            case 7:
              step.exchange_event_cycles = json_.read_unsigned<std::uint32_t>(field, field_place);
              break;
            default:
              read_activities(field, field_place, step.exchange_activities);
              break;
          }
        });
    return step;
  }

  // Reads a step's metadata through a scratch list, so that the step's own
  // holds exactly its entries: a step table holds millions of them.
  void read_metadata(ondemand::value& value, const Place& place,
                     std::vector<ProfileMetadata>& out) {
    // The scratch list is reused across steps, so its capacity is kept from step to step.
    std::vector<ProfileMetadata>& metadata = metadata_scratch_;
    metadata.clear();
    ondemand::array array = json_.get_array(value, place);
    std::size_t index = 0;
    for (auto element : array) {
      const Place entry_place{&place, {}, index++};
      ondemand::value entry = json_.element_value(element, entry_place);
      const std::size_t offset = json_.value_offset(entry);
      ondemand::array pair = json_.get_array(entry, entry_place);
      ProfileMetadata item;
      // Every element is walked so that `count` is the true length. Only the first two are read,
      // so [name, value, extra] reaches the check below with a count of 3.
      std::size_t count = 0;
      for (auto part : pair) {
        const Place part_place{&entry_place, {}, count};
        ondemand::value text = json_.element_value(part, part_place);
        if (count < 2) {
          (count == 0 ? item.name : item.value) = json_.read_text(text, part_place);
        }
        ++count;
      }
      if (count != 2) {
        json_.fail(entry_place, "expected a [name, value] pair, found " + values_text(count),
                   offset);
      }
      metadata.push_back(std::move(item));
    }
    // The entries are moved out, leaving the scratch list's capacity for the next step.
    out.assign(std::make_move_iterator(metadata.begin()), std::make_move_iterator(metadata.end()));
  }

  void read_activities(ondemand::value& value, const Place& place,
                       std::vector<ProfileExchangeActivity>& out) {
    // Reused across steps for the same reason as metadata_scratch_.
    std::vector<ProfileExchangeActivity>& activities = activity_scratch_;
    activities.clear();
    static constexpr std::array<std::string_view, 5> kFields{"fanout", "paired", "kind",
                                                             "start_cycle", "end_cycle"};
    // Bits 2, 3 and 4 make kind, start_cycle and end_cycle required. fanout and paired may be left
    // out.
    constexpr std::uint32_t kRequired = (1U << 2) | (1U << 3) | (1U << 4);
    ondemand::array array = json_.get_array(value, place);
    std::size_t index = 0;
    for (auto element : array) {
      const Place activity_place{&place, {}, index++};
      ondemand::value activity_value = json_.element_value(element, activity_place);
      ProfileExchangeActivity activity;
      json_.read_object(
          activity_value, activity_place, kFields, kRequired,
          [&](std::size_t field_index, ondemand::value& field, const Place& field_place) {
            switch (field_index) {
              case 0:
                activity.fanout = json_.read_unsigned<std::uint16_t>(field, field_place);
                break;
              case 1:
                activity.paired = json_.read_bool(field, field_place);
                break;
              case 2:
                activity.kind = static_cast<ExchangeActivityKind>(json_.read_kind(
                    field, field_place, zerin_profile::kActivityKindNames, "activity kind"));
                break;
              case 3:
                activity.start_cycle = json_.read_unsigned<std::uint32_t>(field, field_place);
                break;
              default:
                activity.end_cycle = json_.read_unsigned<std::uint32_t>(field, field_place);
                break;
            }
          });
      activities.push_back(activity);
    }
    out.assign(activities.begin(), activities.end());
  }

  void read_tiles(ondemand::value& value, const Place& place) {
    ondemand::array array = json_.get_array(value, place);
    tiles_.reserve(json_.count_elements(array));
    // Only the first tiles array of an outline lost elements; a second one is
    // a duplicate field, reported once this one is read.
    std::size_t index = std::exchange(first_tile_, 0);
    for (auto element : array) {
      const Place tile_place{&place, {}, index++};
      ondemand::value tile_value = json_.element_value(element, tile_place);
      tiles_.push_back(read_tile(tile_value, tile_place));
      // Progress is reported once per tile, in addition to read_samples' checks within long sample
      // arrays.
      report_progress();
    }
  }

  OwnedTileColumns read_tile(ondemand::value& value, const Place& place) {
    static constexpr std::array<std::string_view, 2> kFields{"physical_tile", "samples"};
    // 3 sets bits 0 and 1, so both physical_tile and samples are required.
    constexpr std::uint32_t kRequired = 3;
    OwnedTileColumns tile;
    json_.read_object(
        value, place, kFields, kRequired,
        [&](std::size_t field_index, ondemand::value& field, const Place& field_place) {
          if (field_index == 0) {
            tile.physical_tile = json_.read_unsigned<std::uint32_t>(field, field_place);
          } else {
            read_samples(field, field_place, tile);
          }
        });
    return tile;
  }

  // The samples of a tile: an array the scan took (now blank) is claimed for
  // the tile by its offset; any other is read here, one [step, start_cycle,
  // end_cycle] triple per sample.
  void read_samples(ondemand::value& value, const Place& place, OwnedTileColumns& tile) {
    // taken_ is in text order, so a binary search by offset finds the array that the scan took at
    // this value, if there is one.
    const std::size_t offset = json_.value_offset(value);
    const auto taken = std::lower_bound(
        taken_.begin(), taken_.end(), offset,
        [](const TakenSamples& samples, std::size_t at) { return samples.offset < at; });
    if (taken != taken_.end() && taken->offset == offset) {
      // The claim records tiles_.size(), because the tile being read is pushed only after
      // read_tile returns. A taken array is blank in the text, so the loop below reads nothing
      // into this tile.
      claims_.push_back({tiles_.size(), static_cast<std::size_t>(taken - taken_.begin())});
    }
    ondemand::array array = json_.get_array(value, place);
    const std::size_t count = json_.count_elements(array);
    tile.steps.reserve(count);
    tile.start_cycles.reserve(count);
    tile.end_cycles.reserve(count);
    std::size_t index = 0;
    for (auto element : array) {
      const Place sample_place{&place, {}, index++};
      ondemand::value sample_value = json_.element_value(element, sample_place);
      ondemand::array triple = json_.get_array(sample_value, sample_place);
      std::array<std::uint32_t, 3> numbers{};
      std::size_t parts = 0;
      for (auto part : triple) {
        const Place part_place{&sample_place, {}, parts};
        ondemand::value number = json_.element_value(part, part_place);
        if (parts < numbers.size()) {
          std::optional<std::size_t> number_offset;
          // Only the step number is range-checked here, so only its offset is needed for the
          // message.
          if (parts == 0) {
            number_offset = json_.value_offset(number);
          }
          numbers.at(parts) = json_.read_unsigned<std::uint32_t>(number, part_place);
          // A lone tile checks against known_steps_; otherwise the check uses the steps already
          // read, which read_document ensures come first. With 2 steps, step index 2 fails with
          // "the profile has 2 steps".
          const std::size_t steps = known_steps_.value_or(steps_.size());
          if (parts == 0 && numbers[0] >= steps) {
            json_.fail(part_place,
                       "step index " + std::to_string(numbers[0]) +
                           " is out of range: the profile has " + std::to_string(steps) +
                           (steps == 1 ? " step" : " steps"),
                       number_offset);
          }
        }
        ++parts;
      }
      // Every element was walked, so [0, 1] and [0, 1, 2, 3] both fail here, with counts 2 and 4.
      if (parts != numbers.size()) {
        json_.fail(sample_place,
                   "expected [step, start_cycle, end_cycle], found " + values_text(parts),
                   json_.value_offset(sample_value));
      }
      tile.steps.push_back(numbers[0]);
      tile.start_cycles.push_back(numbers[1]);
      tile.end_cycles.push_back(numbers[2]);
      // `index` has already been advanced, so the first check comes after kSamplesPerProgressCheck
      // samples, not at the first sample.
      if (index % kSamplesPerProgressCheck == 0) {
        report_progress();
      }
    }
  }

  // Returns the profile of a parse without faults: the steps as the file has
  // them, and every tile with its columns, from the scan or from the parser.
  CompactProfile build() {
    // Tiles must hold their taken columns before the builder copies them in.
    claim_taken();
    CompactProfileBuilder builder(clock_hz_);
    for (ProfileStep& step : steps_) {
      builder.add_step(std::move(step));
    }
    for (OwnedTileColumns& tile : tiles_) {
      builder.add_tile(std::move(tile));
    }
    // The builder's own checks fail with a message that has no place in the text.
    Result<CompactProfile> built = std::move(builder).build();
    if (!built) {
      json_.fail_at(built.error().message, std::nullopt);
    }
    return std::move(built).value();
  }

  // Moves the columns of the arrays the scan took into their tiles.
  void claim_taken() {
    std::vector<bool> claimed(taken_.size(), false);
    for (const Claim& claim : claims_) {
      OwnedTileColumns& tile = tiles_[claim.tile];
      TakenSamples& taken = taken_[claim.taken];
      // A taken array must go to only one tile, and only to a tile the parser found empty. A tile
      // with samples of its own would be overwritten.
      if (claimed[claim.taken] || tile.size() != 0) {
        json_.fail_at("a samples array was read twice; this is a fault of the reader",
                      taken.offset);
      }
      claimed[claim.taken] = true;
      tile.steps = std::move(taken.columns.steps);
      tile.start_cycles = std::move(taken.columns.start_cycles);
      tile.end_cycles = std::move(taken.columns.end_cycles);
    }
    // Any taken array that no tile's samples offset matched is also reported as a reader fault.
    for (std::size_t i = 0; i < taken_.size(); ++i) {
      if (!claimed[i]) {
        json_.fail_at("a samples array was read outside its tile; this is a fault of the reader",
                      taken_[i].offset);
      }
    }
  }

  void report_progress() {
    // Offsets in the cut text are mapped back to the text as read, so progress counts the bytes
    // the scan removed.
    meter_.parsing(map_.original(json_.current_offset()), map_.original(text_.size()));
  }

  // A view of the cut text, used to turn token pointers into offsets.
  std::string_view text_;
  // Referenced, not owned: the map and the meter belong to the caller and must outlive the parser.
  const TextMap& map_;
  ProgressMeter& meter_;
  JsonReader json_;
  // True until a pass throws Recount. After that, passes run without element counts.
  bool counting_ = true;
  // A tile whose samples array the scan took: indexes into tiles_ and taken_.
  struct Claim {
    std::size_t tile = 0;
    std::size_t taken = 0;
  };

  // Of an outline: the number of the first tiles array's first element, and
  // whether the text ends at that array (parse_outline).
  std::size_t first_tile_ = 0;
  // Set by parse_outline. It skips the checks in read_document that need the rest of the profile.
  bool head_only_ = false;
  // Of a lone tile: the size of the profile's step table.
  std::optional<std::size_t> known_steps_;

  // Stays 0 until clock_hz is read, and is reset to 0 for each retried pass.
  std::uint64_t clock_hz_ = 0;
  // Kept in file order, so a sample's step index is a position in this list.
  std::vector<ProfileStep> steps_;
  // A step's lists as they are read, before they go to the step at their size.
  std::vector<ProfileMetadata> metadata_scratch_;
  std::vector<ProfileExchangeActivity> activity_scratch_;
  // Kept in text order. Claims index into this list.
  std::vector<OwnedTileColumns> tiles_;
  // Kept sorted by offset, which the binary search in read_samples relies on.
  std::vector<TakenSamples> taken_;
  // One entry per tile whose samples offset matched a taken array. claim_taken resolves these
  // entries.
  std::vector<Claim> claims_;
};

}  // namespace

CompactProfile parse_document(std::string_view name, simdjson::padded_string_view text,
                              const TextMap& map, ProgressMeter& meter,
                              std::vector<TakenSamples> taken) {
  // Each call uses its own parser, unlike parse_steps and parse_tile, which reuse the caller's.
  ondemand::parser parser;
  // The view covers only the text's own bytes, not the padding that simdjson reads past them.
  Parser reader(name, std::string_view(text.data(), text.size()), map, meter, std::move(taken));
  return reader.parse(parser, text);
}

OutlineParse parse_outline(std::string_view name, simdjson::padded_string_view text,
                           const TextMap& map, std::size_t first_tile, bool head_only) {
  // Outline reads report no progress, so the meter is given a progress that goes nowhere and no
  // total.
  const Progress none;
  ProgressMeter meter(none, std::nullopt);
  ondemand::parser parser;
  // No arrays are taken here, so every samples array in an outline is read by the parser itself.
  Parser reader(name, std::string_view(text.data(), text.size()), map, meter, {});
  return reader.parse_outline(parser, text, first_tile, head_only);
}

void parse_steps(std::string_view name, simdjson::padded_string_view text, const TextMap& map,
                 std::size_t first, bool strict, ondemand::parser& parser,
                 std::vector<ProfileStep>& steps) {
  const Progress none;
  ProgressMeter meter(none, std::nullopt);
  // Steps have no samples arrays, so nothing is taken.
  Parser reader(name, std::string_view(text.data(), text.size()), map, meter, {});
  reader.parse_steps(parser, text, first, strict, steps);
}

OwnedTileColumns parse_tile(std::string_view name, PaddedBuffer& text, TextMap map,
                            std::size_t index, std::size_t step_count, bool strict,
                            ondemand::parser& parser) {
  const Progress none;
  ProgressMeter meter(none, std::nullopt);
  static_cast<void>(text.view());  // zeroes the padding the scan stops at
  // The scan runs on the uncut tile text and takes its plain samples arrays before the parser sees
  // them.
  std::vector<TakenSamples> taken = scan_tile_samples(text.data(), text.size(), step_count, meter);
  // The scan counts in the tile's text; the map, in the text as read.
  const std::size_t start = map.original(0);
  for (TakenSamples& samples : taken) {
    if (samples.breaks.count != 0) {
      samples.breaks.last += start;
    }
  }
  // Cutting out the taken arrays shrinks the text. The buffer's size follows, so the view below
  // covers only the cut text.
  text.set_size(cut_taken(text.data(), text.size(), 0, taken, map));
  const simdjson::padded_string_view view = text.view();
  Parser reader(name, std::string_view(view.data(), view.size()), map, meter, std::move(taken));
  return reader.parse_tile(parser, view, index, step_count, strict);
}

}  // namespace zerin_io::detail
