// The light scan before parsing; see sample_scan.h.
#include "io/detail/sample_scan.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "io/detail/byte_scan.h"

namespace zerin_io::detail {
namespace {

using zerin_profile::OwnedTileColumns;
using zerin_profile::StepId;

class SampleScan {
 public:
  SampleScan(const char* text, std::size_t size, std::size_t start, ProgressMeter& meter)
      : text_(text), end_(text + size), start_(start), meter_(meter) {}

  std::vector<TakenSamples> run() {
    scan_document();
    return std::move(taken_);
  }

  // One tile object at the start of the text, in a profile of `step_count` steps.
  std::vector<TakenSamples> run_tile(std::size_t step_count) {
    step_count_ = step_count;
    if (*text_ == '{') {
      static_cast<void>(scan_tile(text_));
    }
    return std::move(taken_);
  }

 private:
  // The top-level object. Tiles are taken only once the steps table has been
  // counted, since only then can their step ids be checked; the parser reads
  // tiles after the steps too, so both see the same table.
  void scan_document() {
    const char* p = skip_space(text_ + start_);
    if (*p != '{') {
      return;
    }
    p = skip_space(p + 1);
    bool steps_seen = false;
    bool tiles_seen = false;
    while (*p == '"') {
      std::string_view key;
      p = read_key(p, key);
      if (p == nullptr || *(p = skip_space(p)) != ':') {
        return;
      }
      p = skip_space(p + 1);
      if (key == "steps" && !steps_seen) {
        steps_seen = true;
        p = count_steps(p);
      } else if (key == "tiles" && !tiles_seen) {
        tiles_seen = true;
        p = step_count_ ? scan_tiles(p) : skip_value(p, end_);
      } else {
        p = skip_value(p, end_);
      }
      if (p == nullptr || *(p = skip_space(p)) != ',') {
        return;
      }
      p = skip_space(p + 1);
    }
  }

  // Reads a field name; one with escapes comes back empty, which matches no
  // name the scan looks for (the parser compares names unescaped).
  const char* read_key(const char* p, std::string_view& key) const {
    const char* start = p + 1;
    const char* end = skip_string(p, end_);
    if (end == nullptr) {
      return nullptr;
    }
    const std::string_view raw(start, static_cast<std::size_t>(end - 1 - start));
    key = raw.find('\\') == std::string_view::npos ? raw : std::string_view();
    return end;
  }

  // Counts the elements of the steps array: one more than its commas at the
  // array's own depth. When the parser reads the table without a fault, its
  // count is the same.
  const char* count_steps(const char* p) {
    if (*p != '[') {
      return skip_value(p, end_);
    }
    const char* end = skip_value(p, end_);
    if (end == nullptr) {
      return nullptr;
    }
    std::size_t count = 0;
    std::size_t depth = 0;
    for (const char* q = p; q < end; ++q) {
      const char c = *q;
      if (c == '"') {
        q = skip_string(q, end_);  // closed: skip_value got past it
        if (q == nullptr) {
          return nullptr;
        }
        --q;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        --depth;
      } else if (c == ',' && depth == 1) {
        ++count;
      }
    }
    step_count_ = *skip_space(p + 1) == ']' ? 0 : count + 1;
    return end;
  }

  const char* scan_tiles(const char* p) {
    if (*p != '[') {
      return skip_value(p, end_);
    }
    p = skip_space(p + 1);
    if (*p == ']') {
      return p + 1;
    }
    for (;;) {
      if (*p != '{' || (p = scan_tile(p)) == nullptr) {
        return nullptr;
      }
      p = skip_space(p);
      if (*p == ']') {
        return p + 1;
      }
      if (*p != ',') {
        return nullptr;
      }
      p = skip_space(p + 1);
    }
  }

  const char* scan_tile(const char* p) {
    p = skip_space(p + 1);
    if (*p == '}') {
      return p + 1;
    }
    for (;;) {
      std::string_view key;
      if (*p != '"' || (p = read_key(p, key)) == nullptr || *(p = skip_space(p)) != ':') {
        return nullptr;
      }
      p = skip_space(p + 1);
      p = key == "samples" && *p == '[' ? take_samples(p) : skip_value(p, end_);
      if (p == nullptr) {
        return nullptr;
      }
      p = skip_space(p);
      if (*p == '}') {
        return p + 1;
      }
      if (*p != ',') {
        return nullptr;
      }
      p = skip_space(p + 1);
    }
  }

  // Takes the array at `p` when it holds only plain triples; otherwise leaves
  // it to the parser. Returns the array's end.
  const char* take_samples(const char* p) {
    const char* open = p;
    const char* q = skip_space(p + 1);
    if (*q == ']') {
      return q + 1;  // nothing to take
    }
    scratch_.steps.clear();
    scratch_.start_cycles.clear();
    scratch_.end_cycles.clear();
    for (;;) {
      const TripleScan scan =
          scan_triples(q, end_, *step_count_, kSamplesPerProgressCheck, scratch_);
      q = scan.next;
      if (scan.status == TripleStatus::Closed) {
        break;
      }
      if (scan.status != TripleStatus::Paused) {
        return skip_value(open, end_);
      }
      meter_.parsing(offset(q), text_size());
    }
    const char* close = q - 1;
    // Exact-size copies: the scratch columns keep their room for the next tile.
    LineBreaks breaks = count_line_breaks({open + 1, static_cast<std::size_t>(close - open - 1)});
    if (breaks.count != 0) {
      breaks.last += offset(open + 1);
    }
    taken_.push_back(TakenSamples{
        offset(open), offset(close), breaks,
        OwnedTileColumns{
            0, std::vector<StepId>(scratch_.steps.begin(), scratch_.steps.end()),
            std::vector<std::uint32_t>(scratch_.start_cycles.begin(), scratch_.start_cycles.end()),
            std::vector<std::uint32_t>(scratch_.end_cycles.begin(), scratch_.end_cycles.end())}});
    meter_.parsing(offset(close), text_size());
    return q;
  }

  std::size_t offset(const char* p) const { return static_cast<std::size_t>(p - text_); }
  std::size_t text_size() const { return offset(end_); }

  const char* text_;
  const char* end_;
  std::size_t start_;
  ProgressMeter& meter_;
  std::optional<std::size_t> step_count_;
  OwnedTileColumns scratch_;
  std::vector<TakenSamples> taken_;
};

}  // namespace

std::vector<TakenSamples> scan_samples(const char* text, std::size_t size, std::size_t start,
                                       ProgressMeter& meter) {
  return SampleScan(text, size, start, meter).run();
}

std::vector<TakenSamples> scan_tile_samples(const char* text, std::size_t size,
                                            std::size_t step_count, ProgressMeter& meter) {
  return SampleScan(text, size, 0, meter).run_tile(step_count);
}

std::size_t cut_taken(char* text, std::size_t size, std::size_t bom,
                      std::vector<TakenSamples>& taken, TextMap& map) {
  std::size_t kept = 0;  // bytes of the new text so far
  std::size_t read = 0;  // of the old text, up to the next cut
  const auto cut = [&](std::size_t from, std::size_t to, LineBreaks breaks) {
    std::memmove(text + kept, text + read, from - read);
    kept += from - read;
    map.cut(kept, to - from, breaks);
    read = to;
  };
  if (bom != 0) {
    cut(0, bom, {});
  }
  for (TakenSamples& samples : taken) {
    cut(samples.offset + 1, samples.end, samples.breaks);
    samples.offset = kept - 1;
  }
  std::memmove(text + kept, text + read, size - read);
  return kept + size - read;
}

}  // namespace zerin_io::detail
