// Reading a step table's text in bounded memory; see step_table.h.
#include "io/detail/step_table.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "io/detail/byte_scan.h"
#include "io/detail/profile_parser.h"
#include "io/detail/text_places.h"

namespace zerin_io::detail {
namespace {

using zerin_package::profile::ProfileStep;

// The most text around the steps array that is kept for the outline; more
// is not a step table as this reader writes it, and is parsed whole.
constexpr std::size_t kMaxOutline = std::size_t{1} << 20U;

class StepStream {
 public:
  StepStream(InputSource& source, std::string_view name, const LoadLimits& limits,
             std::size_t window)
      : reader_(source, name, limits), name_(name), window_(std::max<std::size_t>(window, 16)) {
    buffer_.grow_to(window_, name_);
    static_cast<void>(buffer_.view());
  }

  // Room for at most a step a byte of the input is made at once: a table
  // that compresses better grows as it is read, up to `reserve`.
  std::optional<StepTable> read(std::size_t reserve, std::uint64_t input_size) {
    reserve_ = reserve;
    steps_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(reserve, input_size)));
    const std::optional<bool> strict = read_head();
    if (!strict || !read_steps(*strict)) {
      return std::nullopt;
    }
    return read_outline();
  }

 private:
  enum class Scan { Found, More, Odd };

  // Reads more text after the window's, widening a full window first;
  // returns false at the end of the text.
  bool fill() {
    if (buffer_.size() == buffer_.capacity()) {
      buffer_.grow_to(buffer_.capacity() * 2, name_);
    }
    const std::size_t count =
        reader_.read(buffer_.data() + buffer_.size(), buffer_.capacity() - buffer_.size());
    buffer_.set_size(buffer_.size() + count);
    static_cast<void>(buffer_.view());  // the scans stop at the zero after the text
    return count != 0;
  }

  // Drops the window's first `count` bytes, counting their line breaks.
  void drop(std::size_t count) {
    const LineBreaks dropped = count_line_breaks(std::string_view(buffer_.data(), count));
    if (dropped.count != 0) {
      breaks_.count += dropped.count;
      breaks_.last = base_ + dropped.last;
    }
    base_ += count;
    std::memmove(buffer_.data(), buffer_.data() + count, buffer_.size() - count);
    buffer_.set_size(buffer_.size() - count);
    static_cast<void>(buffer_.view());
  }

  // Finds the opening bracket of the steps array, after the format and the
  // version (which say how strictly the steps are read), at `head_end_`.
  Scan scan_head() {
    const char* data = buffer_.data();
    const char* end = data + buffer_.size();
    const char* p = skip_space(data);
    if (p == end) {
      return Scan::More;
    }
    if (*p != '{') {
      return Scan::Odd;
    }
    bool format = false;
    bool version = false;
    for (++p;;) {
      p = skip_space(p);
      if (p == end) {
        return Scan::More;
      }
      if (*p != '"') {
        return Scan::Odd;
      }
      const char* key_end = skip_string(p, end);
      if (key_end == nullptr) {
        return Scan::More;
      }
      const std::string_view key(p + 1, static_cast<std::size_t>(key_end - p - 2));
      if (key.find('\\') != std::string_view::npos) {
        return Scan::Odd;
      }
      p = skip_space(key_end);
      if (p == end) {
        return Scan::More;
      }
      if (*p != ':') {
        return Scan::Odd;
      }
      p = skip_space(p + 1);
      if (p == end) {
        return Scan::More;
      }
      if (key == "steps") {
        if (*p != '[' || !format || !version) {
          return Scan::Odd;
        }
        head_end_ = static_cast<std::size_t>(p - data) + 1;
        return Scan::Found;
      }
      format = format || key == "format";
      version = version || key == "version";
      const char* value_end = skip_value(p, end);
      if (value_end == nullptr) {
        return *p == '}' || *p == ']' || *p == ',' || *p == ':' ? Scan::Odd : Scan::More;
      }
      p = skip_space(value_end);
      if (p == end) {
        return Scan::More;
      }
      if (*p != ',') {
        return Scan::Odd;
      }
      ++p;
    }
  }

  // Reads the text up to the steps array's opening bracket and parses it as
  // the start of a profile; returns whether its steps are read strictly, or
  // nothing when the text is laid out otherwise.
  std::optional<bool> read_head() {
    for (;;) {
      const Scan scan = scan_head();
      if (scan == Scan::Found) {
        break;
      }
      if (scan == Scan::Odd || buffer_.size() > kMaxOutline || !fill()) {
        return std::nullopt;
      }
    }
    head_.assign(buffer_.data(), head_end_);
    PaddedBuffer text;
    text.grow_to(head_.size() + 2, name_);
    std::memcpy(text.data(), head_.data(), head_.size());
    std::memcpy(text.data() + head_.size(), "]}", 2);
    text.set_size(head_.size() + 2);
    std::optional<bool> strict;
    try {
      strict = parse_outline(name_, text.view(), TextMap{}, 0, true).strict;
    } catch (const LoadFailure&) {
      return std::nullopt;  // a whole load names the fault
    }
    drop(head_end_ - 1);  // the window begins at the opening bracket
    elements_start_ = base_ + 1;
    breaks_before_elements_ = breaks_;
    return strict;
  }

  // Reads the steps array's elements in batches, each a window's whole
  // elements; returns false when the array's structure cannot be followed.
  // The window begins at the opening bracket, and each batch at the bracket
  // or comma before its first element; the steps array's closing bracket is
  // left at the window's start.
  bool read_steps(bool strict) {
    std::size_t scan = 1;       // where the next element, or the space before it, begins
    std::size_t batch_end = 0;  // just past the comma or bracket after the batch's last element
    std::size_t count = 0;      // the batch's elements
    std::size_t first = 0;      // the index of the batch's first element
    for (;;) {
      const char* data = buffer_.data();
      const char* end = data + buffer_.size();
      const char* p = skip_space(data + scan);
      Scan found = Scan::More;
      bool closed = false;
      if (p != end) {
        if (*p == ']' && first == 0 && count == 0) {
          closed = true;  // an empty array
          batch_end = static_cast<std::size_t>(p - data) + 1;
          found = Scan::Found;
        } else if (*p == '}' || *p == ']' || *p == ',' || *p == ':') {
          found = Scan::Odd;
        } else if (const char* value_end = skip_value(p, end); value_end != nullptr) {
          const char* after = skip_space(value_end);
          if (after != end) {
            found = *after == ',' || *after == ']' ? Scan::Found : Scan::Odd;
            closed = *after == ']';
            batch_end = static_cast<std::size_t>(after - data) + 1;
            count += found == Scan::Found ? 1 : 0;
          }
        }
      }
      if (found == Scan::Odd) {
        return false;
      }
      if (closed) {
        if (count != 0) {
          parse_batch(batch_end, first, count, strict);
        }
        drop(batch_end - 1);
        elements_end_ = base_;
        return true;
      }
      if (found == Scan::Found) {
        scan = batch_end;
        continue;
      }
      if (buffer_.size() == buffer_.capacity() && count != 0) {
        parse_batch(batch_end, first, count, strict);
        first += count;
        count = 0;
        drop(batch_end - 1);
        scan = 1;
        continue;
      }
      if (!fill()) {
        return false;  // the text ends inside the array
      }
    }
  }

  // Parses the window's first `length` bytes: `count` whole elements from
  // element `first` on, between the bracket or comma before them and the
  // comma or bracket after them, which stand for the brackets of an array.
  void parse_batch(std::size_t length, std::size_t first, std::size_t count, bool strict) {
    batch_.set_size(0);
    batch_.grow_to(length, name_);
    std::memcpy(batch_.data(), buffer_.data(), length);
    batch_.data()[0] = '[';
    batch_.data()[length - 1] = ']';
    batch_.set_size(length);
    TextMap map;
    map.cut(0, base_, breaks_);
    if (steps_.capacity() - steps_.size() < count) {
      // Doubling, as a vector does, but never past the steps the file says it
      // has, so that a table of the said size fills its room exactly.
      const std::size_t wanted = steps_.size() + count;
      const std::size_t doubled = std::max(wanted, steps_.capacity() * 2);
      steps_.reserve(reserve_ >= wanted ? std::min(reserve_, doubled) : doubled);
    }
    parse_steps(name_, batch_.view(), map, first, strict, parser_, steps_);
  }

  // Reads the rest of the text and parses the text without the steps
  // array's elements; nothing when that text is not a step table's outline.
  std::optional<StepTable> read_outline() {
    while (fill()) {
      if (buffer_.size() > kMaxOutline) {
        return std::nullopt;
      }
    }
    PaddedBuffer text;
    text.grow_to(head_.size() + buffer_.size(), name_);
    std::memcpy(text.data(), head_.data(), head_.size());
    std::memcpy(text.data() + head_.size(), buffer_.data(), buffer_.size());
    text.set_size(head_.size() + buffer_.size());
    LineBreaks inside{breaks_.count - breaks_before_elements_.count, breaks_.last};
    if (inside.count == 0) {
      inside.last = 0;
    }
    TextMap map;
    map.cut(head_.size(), elements_end_ - elements_start_, inside);
    try {
      OutlineParse outline = parse_outline(name_, text.view(), map, 0, false);
      StepTable table;
      table.clock_hz = outline.profile.clock_hz();
      table.tile_count = outline.profile.tiles().size();
      table.steps = std::move(steps_);
      return table;
    } catch (const LoadFailure&) {
      return std::nullopt;  // a whole load names the fault
    }
  }

  TextReader reader_;
  std::string_view name_;
  std::size_t window_;
  PaddedBuffer buffer_;  // the window: text from offset base_ of the text as read
  std::size_t base_ = 0;
  LineBreaks breaks_;  // those of the text before base_
  std::string head_;   // the text up to the steps array's opening bracket, included
  std::size_t head_end_ = 0;
  std::size_t elements_start_ = 0;  // just past the steps array's opening bracket
  std::size_t elements_end_ = 0;    // at its closing bracket
  LineBreaks breaks_before_elements_;
  PaddedBuffer batch_;
  simdjson::ondemand::parser parser_;
  std::size_t reserve_ = 0;  // the steps the file says it has, when that is believable
  std::vector<ProfileStep> steps_;
};

}  // namespace

std::optional<StepTable> stream_step_table(InputSource& source, std::string_view name,
                                           const LoadLimits& limits, std::size_t reserve,
                                           std::size_t window) {
  const std::uint64_t input_size = source.size().value_or(0);
  StepStream stream(source, name, limits, window);
  return stream.read(reserve, input_size);
}

}  // namespace zerin_io::detail
