// The byte-level scanner of the profile reader; see byte_scan.h.
#include "io/detail/byte_scan.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace zerin_io::detail {

const char* skip_string(const char* p, const char* end) {
  for (++p; p < end; ++p) {
    if (*p == '\\') {
      ++p;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return nullptr;
}

const char* skip_value(const char* p, const char* end) {
  if (*p == '"') {
    return skip_string(p, end);
  }
  if (*p != '[' && *p != '{') {
    const char* start = p;
    while (p < end && !is_space(*p) && *p != ',' && *p != ']' && *p != '}') {
      ++p;
    }
    return p == start || p == end ? nullptr : p;
  }
  std::size_t depth = 0;
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      p = skip_string(p, end);
      if (p == nullptr) {
        return nullptr;
      }
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return p + 1;
    }
    ++p;
  }
  return nullptr;
}

// Counts 16 bytes at a time (the compiler's vector extension: SSE2 or NEON),
// in byte lanes emptied before they can overflow.
LineBreaks count_line_breaks(std::string_view stretch) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  constexpr Bytes kLineBreaks = {'\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
                                 '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'};
  constexpr Bytes kOneEach = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  constexpr int kLaneRounds = 255;
  LineBreaks breaks;
  const auto empty_lanes = [&breaks](Bytes& lanes) {
    for (int i = 0; i < 16; ++i) {
      breaks.count += lanes[i];
    }
    lanes = Bytes{};
  };
  Bytes lanes{};
  int rounds = 0;
  const char* p = stretch.data();
  const char* to = p + stretch.size();
  for (; to - p >= 16; p += 16) {
    Bytes bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    lanes += reinterpret_cast<Bytes>(bytes == kLineBreaks) & kOneEach;
    if (++rounds == kLaneRounds) {
      empty_lanes(lanes);
      rounds = 0;
    }
  }
  empty_lanes(lanes);
  breaks.count += static_cast<std::size_t>(std::count(p, to, '\n'));
  if (breaks.count != 0) {
    breaks.last = stretch.rfind('\n');
  }
  return breaks;
}

TripleScan scan_triples(const char* p, const char* end, std::size_t step_count,
                        std::size_t max_triples, zerin_profile::OwnedTileColumns& out) {
  // Where the scan stops: the window's end stops it only there, since the
  // zero after the window is no byte that a triple may hold; every other
  // stop is at a byte inside the window.
  const char* triple = p;
  const auto stop = [&triple, end](const char* at) {
    return at == end ? TripleScan{TripleStatus::Incomplete, triple}
                     : TripleScan{TripleStatus::NotPlain, at};
  };
  const char* q = skip_space(p);
  for (std::size_t read = 0; read < max_triples; ++read) {
    triple = q;
    std::uint32_t step = 0;
    std::uint32_t start = 0;
    std::uint32_t stop_cycle = 0;
    if (*q != '[') {
      return stop(q);
    }
    // A number that read_number refuses starts inside the window unless the
    // window ends before it.
    const char* number = skip_space(q + 1);
    if ((q = read_number(number, step)) == nullptr) {
      return stop(number);
    }
    if (step >= step_count) {
      return {TripleStatus::NotPlain, number};
    }
    if (*(q = skip_space(q)) != ',') {
      return stop(q);
    }
    number = skip_space(q + 1);
    if ((q = read_number(number, start)) == nullptr) {
      return stop(number);
    }
    if (*(q = skip_space(q)) != ',') {
      return stop(q);
    }
    number = skip_space(q + 1);
    if ((q = read_number(number, stop_cycle)) == nullptr) {
      return stop(number);
    }
    if (*(q = skip_space(q)) != ']') {
      return stop(q);
    }
    // A triple counts once what follows it is known, so that a window that
    // ends just after it resumes at its start.
    q = skip_space(q + 1);
    if (*q != ']' && *q != ',') {
      return stop(q);
    }
    out.steps.push_back(step);
    out.start_cycles.push_back(start);
    out.end_cycles.push_back(stop_cycle);
    if (*q == ']') {
      return {TripleStatus::Closed, q + 1};
    }
    q = skip_space(q + 1);
  }
  return {TripleStatus::Paused, q};
}

}  // namespace zerin_io::detail
