// Writing profile files: the step table of the compact profile goes into the
// file as it is, and every sample becomes a [step index, start_cycle,
// end_cycle] triple from its tile's columns. The text is produced in chunks
// and, for zstd, compressed chunk by chunk, so the whole file never sits in
// memory.
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>
#include <zstd.h>

#include "core/kinds.h"
#include "io/format_text.h"
#include "io/output_file.h"
#include "io/profile_file.h"

namespace zerin_io {
namespace {

using zerin_package::profile::ProfileExchangeActivity;
using zerin_package::profile::ProfileStep;
using zerin_profile::StepId;
using zerin_profile::TileColumns;

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr int kZstdLevel = 3;

// A text of the step table that is not valid UTF-8: the step and the field
// within it (e.g. "metadata[2].value").
struct TextFault {
  StepId step = 0;
  std::string field;
};

// Returns the first text of the step table that is not valid UTF-8.
std::optional<TextFault> invalid_text(const CompactProfile& profile) {
  const auto steps = profile.steps();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const ProfileStep& step = steps[i];
    const auto id = static_cast<StepId>(i);
    if (!simdjson::validate_utf8(step.operation)) {
      return TextFault{id, "operation"};
    }
    if (!simdjson::validate_utf8(step.kernel)) {
      return TextFault{id, "kernel"};
    }
    for (std::size_t m = 0; m < step.metadata.size(); ++m) {
      if (!simdjson::validate_utf8(step.metadata[m].name)) {
        return TextFault{id, "metadata[" + std::to_string(m) + "].name"};
      }
      if (!simdjson::validate_utf8(step.metadata[m].value)) {
        return TextFault{id, "metadata[" + std::to_string(m) + "].value"};
      }
    }
  }
  return std::nullopt;
}

// Names a faulty text of a compact profile by its place in the step table.
std::string table_place(const CompactProfile& /*profile*/, const TextFault& fault) {
  return "steps[" + std::to_string(fault.step) + "]." + fault.field;
}

// Names a faulty text of records by the first sample that uses its step.
std::string sample_place(const CompactProfile& profile, const TextFault& fault) {
  const auto tiles = profile.tiles();
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    const std::span<const StepId> steps = tiles[t].steps;
    for (std::size_t s = 0; s < steps.size(); ++s) {
      if (steps[s] == fault.step) {
        return "tiles[" + std::to_string(t) + "].samples[" + std::to_string(s) + "].step." +
               fault.field;
      }
    }
  }
  return table_place(profile, fault);  // a step no sample uses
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
  write_kind(output, static_cast<std::uint16_t>(step.kind), zerin_profile::kStepKindNames);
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
    write_kind(output, static_cast<std::uint16_t>(activity.kind),
               zerin_profile::kActivityKindNames);
    output.append(", \"start_cycle\": ");
    output.number(activity.start_cycle);
    output.append(", \"end_cycle\": ");
    output.number(activity.end_cycle);
    output.append('}');
  }
  output.append("]}");
}

void write_document(Output& output, const CompactProfile& profile) {
  output.append("{\n  \"format\": ");
  output.text(format::kFormatName);
  output.append(",\n  \"version\": ");
  output.text(format::kVersion);
  output.append(",\n  \"clock_hz\": ");
  output.number(profile.clock_hz());
  output.append(",\n  \"steps\": [");
  const auto steps = profile.steps();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    output.append(i == 0 ? "\n    " : ",\n    ");
    write_step(output, steps[i]);
  }
  output.append(steps.empty() ? "],\n  \"tiles\": [" : "\n  ],\n  \"tiles\": [");
  const auto tiles = profile.tiles();
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    const TileColumns& tile = tiles[t];
    output.append(t == 0 ? "\n    {\"physical_tile\": " : ",\n    {\"physical_tile\": ");
    output.number(tile.physical_tile);
    output.append(", \"samples\": [");
    for (std::size_t s = 0; s < tile.size(); ++s) {
      output.append(s == 0 ? "\n      [" : ",\n      [");
      output.number(tile.steps[s]);
      output.append(',');
      output.number(tile.start_cycles[s]);
      output.append(',');
      output.number(tile.end_cycles[s]);
      output.append(']');
    }
    output.append(tile.size() == 0 ? "]}" : "\n    ]}");
  }
  output.append(tiles.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

// Names the place of a faulty text for a message.
using Namer = std::string (*)(const CompactProfile&, const TextFault&);

Result<std::uint64_t> write_checked(std::ostream& out, const CompactProfile& profile,
                                    Compression compression, Namer namer) {
  try {
    if (const auto fault = invalid_text(profile)) {
      return Error{namer(profile, *fault) + ": the text is not valid UTF-8"};
    }
    Output output(out, compression);
    write_document(output, profile);
    return output.finish();
  } catch (const std::bad_alloc&) {
    return Error{"out of memory while writing"};
  }
}

// Saves through an OutputFile: the text goes to a temporary file beside the
// target, renamed over it only once all of it is written, so a failure leaves
// the old file whole (a device or FIFO is written in place, never replaced).
Result<std::uint64_t> save_checked(const std::filesystem::path& path, const CompactProfile& profile,
                                   Compression compression, Namer namer) {
  const std::string name = path.string();
  try {
    if (const auto fault = invalid_text(profile)) {
      return Error{name + ": " + namer(profile, *fault) + ": the text is not valid UTF-8"};
    }
    OutputFile file(path);
    if (auto failure = file.error()) {
      return std::move(*failure);
    }
    Result<std::uint64_t> written = write_checked(file.stream(), profile, compression, namer);
    if (!written) {
      // The file's own failure names the system's reason.
      return file.error().value_or(Error{name + ": " + written.error().message});
    }
    const Result<std::uint64_t> committed = file.commit();
    if (!committed) {
      return committed.error();
    }
    return written;
  } catch (const std::bad_alloc&) {
    return Error{name + ": out of memory while writing"};
  }
}

}  // namespace

Result<std::uint64_t> write_profile(std::ostream& out, const CompactProfile& profile,
                                    Compression compression) {
  return write_checked(out, profile, compression, &table_place);
}

Result<std::uint64_t> save_profile(const std::filesystem::path& path, const CompactProfile& profile,
                                   Compression compression) {
  return save_checked(path, profile, compression, &table_place);
}

Result<std::uint64_t> write_profile(std::ostream& out, const ProfileReport& report,
                                    Compression compression) {
  try {
    return write_checked(out, zerin_profile::compact_profile(report), compression, &sample_place);
  } catch (const std::bad_alloc&) {
    return Error{"out of memory while writing"};
  }
}

Result<std::uint64_t> save_profile(const std::filesystem::path& path, const ProfileReport& report,
                                   Compression compression) {
  try {
    return save_checked(path, zerin_profile::compact_profile(report), compression, &sample_place);
  } catch (const std::bad_alloc&) {
    return Error{path.string() + ": out of memory while writing"};
  }
}

}  // namespace zerin_io
