// Streamed conversion of a JSON profile to a .zpc file; see zpc_convert.h.
//
// A walk over the text, a buffer at a time, follows the top-level object just
// far enough (strings, nesting, the names of its fields) to find the first
// "tiles" array and the elements in it. Everything else goes into the
// outline, the text with that array's contents cut out (a TextMap of the cut
// places what the parser reports in the text as read), which the profile
// parser reads at the end like a whole text: every check of the header, the
// step table and the top level is its own. Each element of the array is an
// object, cut out between its braces and parsed alone (scanned, cut and
// parsed as a load does a whole text) with its number in the array and its
// place in the text, then written.
//
// When the header, the clock and the step table come before the tiles, the
// outline up to the array, closed there, is parsed first for them, so one
// read does. Otherwise the first read only cuts the elements out, and a second
// one parses them, with the step table of the whole outline.
//
// Where the array's structure is not what the walk expects (an element that
// is not an object, a missing comma, a text that ends inside it), the rest of
// the text from the element before goes into the outline as it is, so that the
// parser finds the fault as in a load; the elements before it are cut out,
// and any tiles the parser then reads are written after them.
#include "io/zpc_convert.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "io/detail/byte_scan.h"
#include "io/detail/profile_parser.h"
#include "io/detail/text_places.h"
#include "io/profile_input.h"
#include "io/zpc_format.h"

namespace zerin_io {
namespace {

using detail::InputSource;
using detail::LineBreaks;
using detail::LoadFailure;
using detail::PaddedBuffer;
using detail::TextMap;

// Bytes of text read at a time.
constexpr std::size_t kChunk = std::size_t{1} << 20U;

// A place in the text as read: the offset of a byte and the line breaks
// before it.
struct Spot {
  std::size_t offset = 0;
  std::size_t lines = 0;
  std::size_t last_break = 0;  // the offset of the last of them
};

LineBreaks breaks_between(const Spot& from, const Spot& to) {
  return {to.lines - from.lines, to.last_break};
}

void append(PaddedBuffer& buffer, std::string_view bytes, std::string_view name) {
  if (bytes.empty()) {
    return;
  }
  const std::size_t size = buffer.size();
  if (bytes.size() > buffer.capacity() - size) {
    buffer.grow_to(std::max(size + bytes.size(), buffer.capacity() * 2), name);
  }
  std::memcpy(buffer.data() + size, bytes.data(), bytes.size());
  buffer.set_size(size + bytes.size());
}

// Reports a conversion's progress on one scale, twice the input's size: a
// single read counts its bytes twice, a double read once each time.
class ConvertProgress {
 public:
  ConvertProgress(const Progress& progress, std::uint64_t size)
      : progress_(progress), size_(size), step_(std::max<std::uint64_t>(2 * size / 256, 1)) {
    if (progress_) {
      progress_(0, 2 * size_);
    }
  }

  void reading(std::uint64_t consumed, int read, bool twice) {
    const std::uint64_t done = twice ? (read == 1 ? 0 : size_) + consumed : 2 * consumed;
    if (progress_ && done >= reported_ + step_ && done <= 2 * size_) {
      reported_ = done;
      progress_(done, 2 * size_);
    }
  }

  void finish() const {
    if (progress_) {
      progress_(2 * size_, 2 * size_);
    }
  }

 private:
  const Progress& progress_;
  std::uint64_t size_;
  std::uint64_t step_;
  std::uint64_t reported_ = 0;
};

// What a byte of a JSON text is to its strings.
enum class StringByte : std::uint8_t {
  Outside,  // outside every string (an opening quote included)
  Inside,   // inside one
  Escape,   // a backslash inside one, which escapes the next byte
  Closed,   // the closing quote
};

// Follows the strings of a JSON text a byte at a time.
class Strings {
 public:
  // Starts a string, at its opening quote.
  void open() { inside_ = true; }

  StringByte take(char c) {
    if (!inside_) {
      return StringByte::Outside;
    }
    if (escape_) {
      escape_ = false;
      return StringByte::Inside;
    }
    if (c == '\\') {
      escape_ = true;
      return StringByte::Escape;
    }
    if (c == '"') {
      inside_ = false;
      return StringByte::Closed;
    }
    return StringByte::Inside;
  }

 private:
  bool inside_ = false;
  bool escape_ = false;
};

class StreamedConversion {
 public:
  StreamedConversion(const std::filesystem::path& path, std::string_view name, std::ostream& out,
                     std::string_view output_name, ZpcEncoding encoding, const LoadLimits& limits,
                     ConvertProgress& progress)
      : path_(path),
        name_(name),
        out_(out),
        output_name_(output_name),
        limits_(limits),
        progress_(progress),
        encoding_(encoding) {}

  Result<ZpcConversion> run(InputSource& source) {
    read(source);
    if (!found_tiles_ || !parse_elements_) {
      // The first read only cut the elements out, or found none.
      const detail::OutlineParse outline = parse_whole_outline();
      start_writing(outline.profile.clock_hz(), outline.profile.steps().size(), outline.strict);
      if (found_tiles_ && first_tile_ != 0) {
        twice_ = true;
        reset_walk();
        InputSource again(path_, name_);
        read(again);
      }
      return finish(outline);
    }
    return finish(parse_whole_outline());
  }

 private:
  enum class At : std::uint8_t {
    Top,           // the top level, outside the tiles array
    TilesOpen,     // just inside the tiles array
    Element,       // inside an element of it
    AfterElement,  // after an element
    AfterComma,    // after the comma that follows an element
    Rest,          // from a fault of the array's structure on, or after it
  };

  // Reads the text once, walking it.
  void read(InputSource& source) {
    ++reads_;
    detail::TextReader reader(source, name_, limits_);
    const std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(kChunk);
    bool first = true;
    for (;;) {
      const std::size_t count = reader.read_fully(chunk.get(), kChunk);
      std::size_t start = 0;
      if (first) {
        first = false;
        start = std::min(reader.bom(), count);
        if (start != 0 && reads_ == 1) {
          outline_map_.cut(0, start, {});
        }
        spot_.offset = start;
      }
      walk(chunk.get(), count, start);
      progress_.reading(reader.consumed(), reads_, twice_ || (found_tiles_ && !parse_elements_));
      if (count < kChunk || (reads_ == 2 && written_ == first_tile_)) {
        break;
      }
    }
    if (reads_ == 1 && at_ != At::Top && at_ != At::Rest) {
      to_rest();  // the text ends inside the tiles array
    }
  }

  void reset_walk() {
    at_ = At::Top;
    spot_ = {};
    depth_ = 0;
    string_ = {};
    key_next_ = false;
    in_key_ = false;
    value_next_ = false;
    found_tiles_ = false;
    elements_ = 0;
  }

  void walk(const char* text, std::size_t size, std::size_t i) {
    while (i < size) {
      switch (at_) {
        case At::Top:
          i = walk_top(text, size, i);
          break;
        case At::Element:
          i = walk_element(text, size, i);
          break;
        case At::Rest:
          keep({text + i, size - i});
          i = size;
          break;
        default:
          i = walk_between(text, size, i);
          break;
      }
    }
  }

  // Moves the spot over `bytes` of the text.
  void pass(std::string_view bytes) {
    const LineBreaks breaks = detail::count_line_breaks(bytes);
    if (breaks.count != 0) {
      spot_.lines += breaks.count;
      spot_.last_break = spot_.offset + breaks.last;
    }
    spot_.offset += bytes.size();
  }

  // Puts `bytes` in the outline (on the first read) and passes them.
  void keep(std::string_view bytes) {
    if (reads_ == 1) {
      append(outline_, bytes, name_);
    }
    pass(bytes);
  }

  std::size_t walk_top(const char* text, std::size_t size, std::size_t from) {
    for (std::size_t i = from; i < size; ++i) {
      const char c = text[i];
      const StringByte in_string = string_.take(c);
      if (in_string == StringByte::Escape) {
        key_plain_ = false;
      } else if (in_string == StringByte::Closed && in_key_) {
        in_key_ = false;
        name_key();
      } else if (in_string == StringByte::Inside && in_key_ && key_plain_) {
        key_ += c;
        key_plain_ = key_.size() <= kLongestKey;
      }
      if (in_string != StringByte::Outside) {
        continue;
      }
      switch (c) {
        case '"':
          string_.open();
          if (depth_ == 1 && key_next_) {
            in_key_ = true;
            key_.clear();
            key_plain_ = true;
            key_next_ = false;
          }
          value_next_ = false;
          break;
        case '[':
        case '{':
          if (c == '[' && depth_ == 1 && value_next_ && key_ == "tiles" && !found_tiles_) {
            keep({text + from, i + 1 - from});
            open_tiles();
            return i + 1;
          }
          value_next_ = false;
          if (++depth_ == 1) {
            key_next_ = true;
          }
          break;
        case ']':
        case '}':
          --depth_;
          value_next_ = false;
          break;
        case ',':
          key_next_ = depth_ == 1;
          value_next_ = false;
          break;
        case ':':
          value_next_ = depth_ == 1;
          break;
        case ' ':
        case '\n':
        case '\r':
        case '\t':
          break;
        default:
          value_next_ = false;
          break;
      }
    }
    keep({text + from, size - from});
    return size;
  }

  // Notes a field name of the top level, as far as the choice of one read or
  // two goes: the tiles are parsed at once when the header, the clock and
  // then the steps come before them (the parser then reads them at once too,
  // with the same table). A name with escapes counts as no known name.
  void name_key() {
    if (!key_plain_) {
      key_.clear();
    }
    if (key_ == "format") {
      seen_format_ = true;
    } else if (key_ == "version") {
      seen_version_ = true;
    } else if (key_ == "clock_hz") {
      seen_clock_ = true;
    } else if (key_ == "steps") {
      steps_after_header_ = seen_format_ && seen_version_ && !seen_steps_;
      seen_steps_ = true;
    }
  }

  void open_tiles() {
    found_tiles_ = true;
    cut_start_ = spot_;
    between_.clear();
    elements_ = 0;
    at_ = At::TilesOpen;
    if (reads_ == 2) {
      parse_elements_ = true;  // with the table of the whole outline
      return;
    }
    parse_elements_ = seen_format_ && seen_version_ && seen_clock_ && steps_after_header_;
    if (parse_elements_) {
      parse_head();
    }
  }

  // Parses the outline so far, closed after an empty tiles array, for the
  // clock and the step table, and starts writing.
  void parse_head() {
    PaddedBuffer head;
    append(head, {outline_.data(), outline_.size()}, name_);
    append(head, "]}", name_);
    const detail::OutlineParse parsed =
        detail::parse_outline(name_, head.view(), outline_map_, 0, true);
    start_writing(parsed.profile.clock_hz(), parsed.profile.steps().size(), parsed.strict);
  }

  std::size_t walk_between(const char* text, std::size_t size, std::size_t i) {
    for (; i < size; ++i) {
      const char c = text[i];
      if (detail::is_space(c)) {
        between_ += c;
        pass({&c, 1});
        continue;
      }
      if (c == ']' && at_ != At::AfterComma) {
        close_tiles();
        return i + 1;
      }
      if (c == '{' && at_ != At::AfterElement) {
        element_start_ = spot_;
        element_.set_size(0);
        element_depth_ = 0;
        element_string_ = {};
        at_ = At::Element;
        return i;
      }
      if (c == ',' && at_ == At::AfterElement) {
        between_ += c;
        pass({&c, 1});
        at_ = At::AfterComma;
        continue;
      }
      to_rest();
      return i;
    }
    return i;
  }

  std::size_t walk_element(const char* text, std::size_t size, std::size_t from) {
    for (std::size_t i = from; i < size; ++i) {
      const char c = text[i];
      if (element_string_.take(c) != StringByte::Outside) {
        continue;
      }
      if (c == '"') {
        element_string_.open();
      } else if (c == '{' || c == '[') {
        ++element_depth_;
      } else if ((c == '}' || c == ']') && --element_depth_ == 0) {
        const std::string_view rest(text + from, i + 1 - from);
        append(element_, rest, name_);
        pass(rest);
        end_element();
        return i + 1;
      }
    }
    const std::string_view rest(text + from, size - from);
    append(element_, rest, name_);
    pass(rest);
    return size;
  }

  void end_element() {
    at_ = At::AfterElement;
    between_.clear();
    last_start_ = element_start_;
    const std::size_t index = elements_++;
    if (!parse_elements_ || (reads_ == 2 && index >= first_tile_)) {
      return;
    }
    // The parse cuts the text it reads; the element's text stays whole in
    // case the outline needs it (to_rest).
    work_.set_size(0);
    append(work_, {element_.data(), element_.size()}, name_);
    TextMap map;
    map.cut(0, element_start_.offset, {element_start_.lines, element_start_.last_break});
    const zerin_profile::OwnedTileColumns tile =
        detail::parse_tile(name_, work_, std::move(map), index, step_count_, strict_, parser_);
    writer_->add_tile(zerin_profile::view_of(tile));
    check_writer();
    ++written_;
    samples_ += tile.size();
  }

  void close_tiles() {
    if (reads_ == 1) {
      outline_map_.cut(outline_.size(), spot_.offset - cut_start_.offset,
                       breaks_between(cut_start_, spot_));
      append(outline_, "]", name_);
    }
    pass("]");
    at_ = At::Top;
    value_next_ = false;
    first_tile_ = elements_;
  }

  // Hands the rest of the text, from the element before the fault on (or
  // from where the array's contents start), to the outline: see the top.
  void to_rest() {
    const At was = std::exchange(at_, At::Rest);
    if (reads_ != 1) {
      return;
    }
    Spot from = cut_start_;
    first_tile_ = elements_;
    std::string carried;
    if (was == At::Element || elements_ != 0) {
      // The element being read, or the last one and the text after it.
      from = was == At::Element ? element_start_ : last_start_;
      carried.assign(element_.data(), element_.size());
      if (was != At::Element) {
        --first_tile_;
        carried += between_;
      }
    } else {
      carried = between_;
    }
    outline_map_.cut(outline_.size(), from.offset - cut_start_.offset,
                     breaks_between(cut_start_, from));
    append(outline_, carried, name_);
  }

  detail::OutlineParse parse_whole_outline() {
    return detail::parse_outline(name_, outline_.view(), outline_map_, first_tile_, false);
  }

  void start_writing(std::uint64_t clock_hz, std::size_t step_count, bool strict) {
    step_count_ = step_count;
    strict_ = strict;
    writer_.emplace(out_, clock_hz, encoding_);
    check_writer();
  }

  void check_writer() const {
    if (const auto error = writer_->error()) {
      throw LoadFailure{std::string(output_name_) + ": " + error->message};
    }
  }

  Result<ZpcConversion> finish(const detail::OutlineParse& outline) {
    // Tiles the outline kept (from a fault of the array's structure that the
    // parser let pass) follow the ones written.
    const auto& tiles = outline.profile.tiles();
    for (std::size_t i = written_ - std::min(written_, first_tile_); i < tiles.size(); ++i) {
      writer_->add_tile(tiles[i]);
      ++written_;
      samples_ += tiles[i].size();
    }
    check_writer();
    const Result<std::uint64_t> bytes = writer_->finish(outline.profile.steps());
    if (!bytes) {
      return Error{std::string(output_name_) + ": " + bytes.error().message};
    }
    progress_.finish();
    return ZpcConversion{written_, samples_, bytes.value()};
  }

  // Field names longer than this are none the walk looks for.
  static constexpr std::size_t kLongestKey = 16;

  // Members are grouped by size, the smallest last, to pack the object.
  const std::filesystem::path& path_;
  std::string_view name_;
  std::ostream& out_;
  std::string_view output_name_;
  const LoadLimits& limits_;
  ConvertProgress& progress_;

  // The walk: where it stands, how deep in the top level, the last field
  // name there.
  Spot spot_;
  std::int64_t depth_ = 0;
  std::string key_;

  // The tiles array.
  Spot cut_start_;       // just inside its opening bracket
  Spot element_start_;   // of the element being read
  Spot last_start_;      // of the last element read
  std::string between_;  // the text since the last element (or the bracket)
  std::size_t elements_ = 0;
  std::int64_t element_depth_ = 0;
  PaddedBuffer element_;
  PaddedBuffer work_;

  // The outline, and the tiles array's elements it lacks.
  PaddedBuffer outline_;
  TextMap outline_map_;
  std::size_t first_tile_ = 0;

  // Parsing and writing the elements.
  std::size_t step_count_ = 0;
  simdjson::ondemand::parser parser_;
  std::optional<ZpcWriter> writer_;
  std::size_t written_ = 0;
  std::uint64_t samples_ = 0;

  int reads_ = 0;
  ZpcEncoding encoding_;
  At at_ = At::Top;
  Strings string_;
  Strings element_string_;
  bool twice_ = false;
  bool key_next_ = false;
  bool in_key_ = false;
  bool key_plain_ = true;
  bool value_next_ = false;
  bool seen_format_ = false;
  bool seen_version_ = false;
  bool seen_clock_ = false;
  bool seen_steps_ = false;
  bool steps_after_header_ = false;
  bool found_tiles_ = false;
  bool parse_elements_ = false;
  bool strict_ = true;
};

// Loads the profile whole and writes it.
Result<ZpcConversion> convert_loaded(const std::filesystem::path& path, std::ostream& out,
                                     std::string_view output_name, ZpcEncoding encoding,
                                     const Progress& progress, const LoadLimits& limits) {
  const Result<CompactProfile> profile = load_profile(path, progress, limits);
  if (!profile) {
    return profile.error();
  }
  const Result<std::uint64_t> bytes = write_zpc(out, profile.value(), encoding);
  if (!bytes) {
    return Error{std::string(output_name) + ": " + bytes.error().message};
  }
  return ZpcConversion{profile.value().tiles().size(), profile.value().sample_count(),
                       bytes.value()};
}

}  // namespace

Result<ZpcConversion> convert_to_zpc(const std::filesystem::path& path, std::ostream& out,
                                     std::string_view output_name, ZpcEncoding encoding,
                                     const Progress& progress, const LoadLimits& limits) {
  const std::string name = path == "-" ? "standard input" : path.string();
  try {
    std::optional<std::uint64_t> size;
    {
      InputSource probe(path, name);
      size = probe.size();
      if (!size || path == "-" || zpc::has_magic(probe.peek(zpc::kMagic.size()))) {
        size.reset();
      }
    }
    if (!size) {
      return convert_loaded(path, out, output_name, encoding, progress, limits);
    }
    ConvertProgress meter(progress, *size);
    InputSource source(path, name);
    StreamedConversion conversion(path, name, out, output_name, encoding, limits, meter);
    return conversion.run(source);
  } catch (LoadFailure& failure) {
    return Error{std::move(failure.message)};
  } catch (const std::bad_alloc&) {
    return Error{name + ": out of memory while converting"};
  } catch (const std::length_error&) {
    return Error{name + ": out of memory while converting"};
  }
}

}  // namespace zerin_io
