// Writing profile files: the distinct steps of the profile go into one table,
// and every sample becomes a [step index, start_cycle, end_cycle] triple. The
// text is produced in chunks and, for zstd, compressed chunk by chunk, so the
// whole file never sits in memory.
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <simdjson.h>
#include <zstd.h>

#include "io/format_text.h"
#include "io/profile_file.h"

namespace zerin_io {
namespace {

using zerin_package::profile::CycleSample;
using zerin_package::profile::ProfileExchangeActivity;
using zerin_package::profile::ProfileMetadata;
using zerin_package::profile::ProfileStep;
using zerin_package::profile::TileProfile;

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr int kZstdLevel = 3;

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6U) + (seed >> 2U));
}

struct StepHash {
  std::size_t operator()(const ProfileStep* step) const {
    const std::hash<std::string_view> text;
    std::size_t hash = mix(step->local_index, step->phase);
    hash = mix(hash, step->epoch);
    hash = mix(hash, static_cast<std::size_t>(step->kind));
    hash = mix(hash, text(step->operation));
    hash = mix(hash, text(step->kernel));
    hash = mix(hash, step->exchange_event_cycles);
    for (const ProfileMetadata& entry : step->metadata) {
      hash = mix(mix(hash, text(entry.name)), text(entry.value));
    }
    for (const ProfileExchangeActivity& activity : step->exchange_activities) {
      hash = mix(hash, activity.start_cycle);
      hash = mix(hash, activity.end_cycle);
      hash = mix(hash, static_cast<std::size_t>(activity.kind));
    }
    return hash;
  }
};

struct StepEqual {
  bool operator()(const ProfileStep* left, const ProfileStep* right) const {
    return *left == *right;
  }
};

// The distinct steps of a profile in order of first use, and the index of
// every sample's step in profile order.
struct StepTable {
  std::vector<const ProfileStep*> steps;
  std::vector<std::pair<std::size_t, std::size_t>> first_use;  // (tile, sample)
  std::vector<std::uint32_t> sample_steps;
};

StepTable step_table(const ProfileReport& report) {
  StepTable table;
  std::unordered_map<const ProfileStep*, std::uint32_t, StepHash, StepEqual> index;
  std::size_t samples = 0;
  for (const TileProfile& tile : report.tiles) {
    samples += tile.samples.size();
  }
  table.sample_steps.reserve(samples);
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    const std::vector<CycleSample>& tile_samples = report.tiles[t].samples;
    for (std::size_t s = 0; s < tile_samples.size(); ++s) {
      const ProfileStep* step = &tile_samples[s].step;
      const auto [entry, added] =
          index.try_emplace(step, static_cast<std::uint32_t>(table.steps.size()));
      if (added) {
        table.steps.push_back(step);
        table.first_use.emplace_back(t, s);
      }
      table.sample_steps.push_back(entry->second);
    }
  }
  return table;
}

// Returns the place of the first text of the table that is not UTF-8, named by
// the sample that first uses its step.
std::optional<std::string> invalid_text(const StepTable& table) {
  for (std::size_t i = 0; i < table.steps.size(); ++i) {
    const ProfileStep& step = *table.steps[i];
    const std::string place = "tiles[" + std::to_string(table.first_use[i].first) + "].samples[" +
                              std::to_string(table.first_use[i].second) + "].step.";
    if (!simdjson::validate_utf8(step.operation)) {
      return place + "operation";
    }
    if (!simdjson::validate_utf8(step.kernel)) {
      return place + "kernel";
    }
    for (std::size_t m = 0; m < step.metadata.size(); ++m) {
      if (!simdjson::validate_utf8(step.metadata[m].name)) {
        return place + "metadata[" + std::to_string(m) + "].name";
      }
      if (!simdjson::validate_utf8(step.metadata[m].value)) {
        return place + "metadata[" + std::to_string(m) + "].value";
      }
    }
  }
  return std::nullopt;
}

// Collects the text in a chunk and hands full chunks to the stream, through a
// zstd compressor when asked to.
class Output {
 public:
  Output(std::ostream& out, Compression compression) : out_(out) {
    buffer_.reserve(kChunk + 4096);
    if (compression == Compression::Zstd) {
      context_.reset(ZSTD_createCCtx());
      if (!context_ ||
          ZSTD_isError(
              ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, kZstdLevel)) != 0 ||
          ZSTD_isError(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_checksumFlag, 1)) != 0) {
        fail("cannot set up zstd compression");
      }
      compressed_.resize(ZSTD_CStreamOutSize());
    }
  }

  void append(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kChunk) {
      flush(false);
    }
  }

  void append(char c) { buffer_.push_back(c); }

  void number(std::uint64_t value) {
    std::array<char, 24> digits{};
    const auto result = std::to_chars(digits.begin(), digits.end(), value);
    buffer_.append(digits.data(), static_cast<std::size_t>(result.ptr - digits.data()));
  }

  // Appends a JSON string: quotes, backslashes and control characters escaped;
  // all other bytes (UTF-8 already checked) as they are.
  void text(std::string_view value) {
    constexpr std::string_view kHex = "0123456789abcdef";
    buffer_.push_back('"');
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte == '"' || byte == '\\') {
        buffer_.push_back('\\');
        buffer_.push_back(c);
      } else if (byte == '\n') {
        buffer_.append("\\n");
      } else if (byte == '\t') {
        buffer_.append("\\t");
      } else if (byte == '\r') {
        buffer_.append("\\r");
      } else if (byte < 0x20) {
        buffer_.append("\\u00");
        buffer_.push_back(kHex[byte >> 4U]);
        buffer_.push_back(kHex[byte & 0xFU]);
      } else {
        buffer_.push_back(c);
      }
    }
    buffer_.push_back('"');
  }

  // Writes what is left and ends the zstd frame; returns the bytes written or
  // the first error.
  Result<std::uint64_t> finish() {
    flush(true);
    if (error_) {
      return Error{*error_};
    }
    return written_;
  }

 private:
  void flush(bool end) {
    if (error_) {
      buffer_.clear();
      return;
    }
    if (!context_) {
      emit(buffer_.data(), buffer_.size());
      buffer_.clear();
      return;
    }
    ZSTD_inBuffer in{buffer_.data(), buffer_.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{compressed_.data(), compressed_.size(), 0};
      const std::size_t remaining =
          ZSTD_compressStream2(context_.get(), &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(remaining) != 0) {
        fail(std::string("zstd compression failed: ") + ZSTD_getErrorName(remaining));
        break;
      }
      emit(compressed_.data(), out.pos);
      if (end ? remaining == 0 : in.pos == in.size) {
        break;
      }
    }
    buffer_.clear();
  }

  void emit(const char* data, std::size_t size) {
    if (size == 0 || error_) {
      return;
    }
    out_.write(data, static_cast<std::streamsize>(size));
    if (!out_) {
      fail("writing failed");
      return;
    }
    written_ += size;
  }

  void fail(std::string message) {
    if (!error_) {
      error_ = std::move(message);
    }
  }

  std::ostream& out_;
  std::string buffer_;
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context_{nullptr, &ZSTD_freeCCtx};
  std::vector<char> compressed_;
  std::uint64_t written_ = 0;
  std::optional<std::string> error_;
};

template <std::size_t N>
void write_kind(Output& output, std::uint16_t value, const std::array<std::string_view, N>& names) {
  if (value < N) {
    output.text(names.at(value));
  } else {
    output.number(value);  // a value outside the named kinds stays a number
  }
}

void write_step(Output& output, const ProfileStep& step) {
  output.append("{\"local_index\": ");
  output.number(step.local_index);
  output.append(", \"phase\": ");
  output.number(step.phase);
  output.append(", \"epoch\": ");
  output.number(step.epoch);
  output.append(", \"operation\": ");
  output.text(step.operation);
  output.append(", \"kind\": ");
  write_kind(output, static_cast<std::uint16_t>(step.kind), format::kStepKinds);
  output.append(", \"kernel\": ");
  output.text(step.kernel);
  output.append(", \"metadata\": [");
  for (std::size_t i = 0; i < step.metadata.size(); ++i) {
    output.append(i == 0 ? "[" : ", [");
    output.text(step.metadata[i].name);
    output.append(", ");
    output.text(step.metadata[i].value);
    output.append(']');
  }
  output.append("], \"exchange_event_cycles\": ");
  output.number(step.exchange_event_cycles);
  output.append(", \"exchange_activities\": [");
  for (std::size_t i = 0; i < step.exchange_activities.size(); ++i) {
    const ProfileExchangeActivity& activity = step.exchange_activities[i];
    output.append(i == 0 ? "{\"fanout\": " : ", {\"fanout\": ");
    output.number(activity.fanout);
    output.append(activity.paired ? R"(, "paired": true, "kind": )"
                                  : R"(, "paired": false, "kind": )");
    write_kind(output, static_cast<std::uint16_t>(activity.kind), format::kActivityKinds);
    output.append(", \"start_cycle\": ");
    output.number(activity.start_cycle);
    output.append(", \"end_cycle\": ");
    output.number(activity.end_cycle);
    output.append('}');
  }
  output.append("]}");
}

void write_document(Output& output, const ProfileReport& report, const StepTable& table) {
  output.append("{\n  \"format\": ");
  output.text(format::kFormatName);
  output.append(",\n  \"version\": ");
  output.text(format::kVersion);
  output.append(",\n  \"clock_hz\": ");
  output.number(report.clock_hz);
  output.append(",\n  \"steps\": [");
  for (std::size_t i = 0; i < table.steps.size(); ++i) {
    output.append(i == 0 ? "\n    " : ",\n    ");
    write_step(output, *table.steps[i]);
  }
  output.append(table.steps.empty() ? "],\n  \"tiles\": [" : "\n  ],\n  \"tiles\": [");
  std::size_t sample_index = 0;
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    const TileProfile& tile = report.tiles[t];
    output.append(t == 0 ? "\n    {\"physical_tile\": " : ",\n    {\"physical_tile\": ");
    output.number(tile.physical_tile);
    output.append(", \"samples\": [");
    for (std::size_t s = 0; s < tile.samples.size(); ++s) {
      output.append(s == 0 ? "\n      [" : ",\n      [");
      output.number(table.sample_steps[sample_index++]);
      output.append(',');
      output.number(tile.samples[s].start_cycle);
      output.append(',');
      output.number(tile.samples[s].end_cycle);
      output.append(']');
    }
    output.append(tile.samples.empty() ? "]}" : "\n    ]}");
  }
  output.append(report.tiles.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

// Returns the step table of a profile whose texts are all valid UTF-8.
Result<StepTable> prepare(const ProfileReport& report) {
  StepTable table = step_table(report);
  if (const auto place = invalid_text(table)) {
    return Error{*place + ": the text is not valid UTF-8"};
  }
  return table;
}

Result<std::uint64_t> write_prepared(std::ostream& out, const ProfileReport& report,
                                     const StepTable& table, Compression compression) {
  Output output(out, compression);
  write_document(output, report, table);
  return output.finish();
}

}  // namespace

Result<std::uint64_t> write_profile(std::ostream& out, const ProfileReport& report,
                                    Compression compression) {
  try {
    const Result<StepTable> table = prepare(report);
    if (!table) {
      return table.error();
    }
    return write_prepared(out, report, table.value(), compression);
  } catch (const std::bad_alloc&) {
    return Error{"out of memory while writing"};
  }
}

Result<std::uint64_t> save_profile(const std::filesystem::path& path, const ProfileReport& report,
                                   Compression compression) {
  const std::string name = path.string();
  try {
    const Result<StepTable> table = prepare(report);
    if (!table) {
      return Error{name + ": " + table.error().message};
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
      return Error{name + ": cannot open for writing: " + std::generic_category().message(errno)};
    }
    Result<std::uint64_t> written = write_prepared(file, report, table.value(), compression);
    file.close();
    if (written && file.fail()) {
      written = Error{"writing failed"};
    }
    if (!written) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      return Error{name + ": " + written.error().message};
    }
    return written;
  } catch (const std::bad_alloc&) {
    return Error{name + ": out of memory while writing"};
  }
}

}  // namespace zerin_io
