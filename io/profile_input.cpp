// Reading a profile's JSON text; see profile_input.h.
#include "io/profile_input.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "io/format_text.h"

namespace zerin_io::detail {
namespace {

constexpr std::size_t kReadChunk = std::size_t{1} << 20U;
// The most output one call of the zstd decoder may make, so that reading
// reports progress while a small file expands into a large text.
constexpr std::size_t kDecodeStep = std::size_t{1} << 17U;
// The longest zstd frame header: magic, descriptor, window, dictionary id and
// content size.
constexpr std::size_t kMaxFrameHeader = 18;
constexpr std::array<unsigned char, 3> kUtf8Bom{0xEF, 0xBB, 0xBF};

constexpr std::string_view kSizeAdvice = "; --max-input-size raises it";

std::string system_message(int error_number) {
  return std::generic_category().message(error_number);
}

[[noreturn]] void fail(std::string_view name, const std::string& problem) {
  throw LoadFailure{std::string(name) + ": " + problem};
}

// Calls `read(at, room)` until `size` bytes have come or it gives 0; returns
// the bytes read.
template <typename Read>
std::size_t fill(char* target, std::size_t size, const Read& read) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t count = read(target + done, size - done);
    if (count == 0) {
      break;
    }
    done += count;
  }
  return done;
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::uint8_t byte_at(std::string_view text, std::size_t index) {
  return static_cast<std::uint8_t>(text[index]);
}

// Returns the largest capacity the buffer needs under the limit: one byte
// more than it, so that a text of exactly the limit still shows its end.
std::size_t capacity_limit(const LoadLimits& limits) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::size_t>::max() / 2;
  return static_cast<std::size_t>(std::min(limits.max_input_size, kLargest) + 1);
}

// Refuses a text whose first bytes cannot begin a profile, as soon as they
// arrive: after an optional UTF-8 byte-order mark and whitespace, a profile
// begins with '{'. An empty text, or one of whitespace only, is left to the
// parser, which reports it as such.
class StartCheck {
 public:
  explicit StartCheck(std::string_view name) : name_(name) {}

  std::size_t bom() const { return bom_; }
  bool done() const { return done_; }

  // Looks at the bytes of `text` (all of the text so far) not looked at yet.
  void check(std::string_view text) {
    if (done_ || text.empty()) {
      return;
    }
    if (position_ == 0 && !marks(text)) {
      return;  // too few bytes to tell a byte-order mark yet
    }
    for (; position_ < text.size(); ++position_) {
      const char c = text[position_];
      if (c == '{') {
        done_ = true;
        return;
      }
      if (!is_space(c)) {
        refuse(byte_at(text, position_));
      }
      if (c == '\n') {
        ++line_;
        line_start_ = position_ + 1;
      }
    }
  }

 private:
  // Steps over a UTF-8 byte-order mark and refuses a UTF-16 one; returns
  // false while the bytes so far may still be the start of a mark.
  bool marks(std::string_view text) {
    const auto matches = [&](std::size_t count) {
      for (std::size_t i = 0; i < count && i < text.size(); ++i) {
        if (byte_at(text, i) != kUtf8Bom.at(i)) {
          return false;
        }
      }
      return true;
    };
    if (text.size() < kUtf8Bom.size() && matches(text.size())) {
      return false;
    }
    if (matches(kUtf8Bom.size())) {
      bom_ = kUtf8Bom.size();
      position_ = bom_;
      line_start_ = 0;
      return true;
    }
    const std::uint8_t first = byte_at(text, 0);
    if (first == 0xFE || first == 0xFF) {
      if (text.size() < 2) {
        return false;
      }
      const std::uint8_t second = byte_at(text, 1);
      if ((first == 0xFE && second == 0xFF) || (first == 0xFF && second == 0xFE)) {
        fail(name_,
             "the text is UTF-16 (it begins with a UTF-16 byte-order mark); a profile is UTF-8");
      }
    }
    return true;
  }

  [[noreturn]] void refuse(std::uint8_t byte) const {
    std::string found;
    if (byte == '[') {
      found = "an array";
    } else if (byte == '"') {
      found = "a string";
    } else if (byte == '-' || (byte >= '0' && byte <= '9')) {
      found = "a number";
    } else if (byte > 0x20 && byte < 0x7F) {
      found = std::string("'") + static_cast<char>(byte) + "'";
    } else {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      found = std::string("the byte 0x") + kHex[byte >> 4U] + kHex[byte & 0xFU];
    }
    fail(name_, "top level: expected an object, found " + found + " (line " +
                    std::to_string(line_) + ", column " +
                    std::to_string(position_ - line_start_ + 1) + ", byte offset " +
                    std::to_string(position_) + ")");
  }

  std::string_view name_;
  std::size_t position_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t bom_ = 0;
  bool done_ = false;
};

[[noreturn]] void fail_too_large(std::string_view name, std::string_view what,
                                 const LoadLimits& limits) {
  fail(name, std::string(what) + " is larger than " + size_text(limits.max_input_size) +
                 ", the limit on the size of a profile's text" + std::string(kSizeAdvice));
}

// Refuses a plain text file larger than the limit before reading it.
void check_file_size(std::optional<std::uint64_t> size, std::string_view name,
                     const LoadLimits& limits) {
  if (size && *size > limits.max_input_size) {
    fail(name, "the file is " + size_text(*size) + ", more than " +
                   size_text(limits.max_input_size) +
                   ", the limit on the size of a profile's text" + std::string(kSizeAdvice));
  }
}

// Grows a full buffer by half, within the limit.
void grow(PaddedBuffer& buffer, std::string_view name, const LoadLimits& limits) {
  const std::size_t capacity = buffer.capacity();
  buffer.grow_to(
      std::min(std::max(capacity + capacity / 2, capacity + kReadChunk), capacity_limit(limits)),
      name);
}

// Reads the rest of a plain JSON text after its first bytes (`prefix`).
// Returns the bytes read.
std::uint64_t read_plain(InputSource& source, std::string_view prefix, std::string_view name,
                         const LoadLimits& limits, ProgressMeter& meter, PaddedBuffer& buffer,
                         StartCheck& start) {
  const std::optional<std::uint64_t> expected = source.size();
  check_file_size(expected, name, limits);
  buffer.grow_to(std::max(expected ? static_cast<std::size_t>(*expected)
                                   : std::min(kReadChunk, capacity_limit(limits)),
                          prefix.size()),
                 name);
  if (!prefix.empty()) {  // an empty input has no buffer yet
    std::memcpy(buffer.data(), prefix.data(), prefix.size());
  }
  std::size_t size = prefix.size();
  for (;;) {
    start.check(std::string_view(buffer.data(), size));
    if (size > limits.max_input_size) {
      fail_too_large(name, "the text", limits);
    }
    if (size == buffer.capacity()) {
      if (expected) {
        // A file that grew while being read gets here; a probe read tells.
        char probe = 0;
        if (source.read(&probe, 1) == 0) {
          break;
        }
        grow(buffer, name, limits);
        buffer.data()[size++] = probe;
        continue;
      }
      grow(buffer, name, limits);
    }
    const std::size_t count =
        source.read(buffer.data() + size, std::min(buffer.capacity() - size, kReadChunk));
    if (count == 0) {
      break;
    }
    size += count;
    meter.reading(size);
  }
  buffer.set_size(size);
  return size;
}

// The facts of a zstd frame header that a load checks before decoding.
struct FrameHeader {
  std::optional<std::uint64_t> content_size;  // as declared, when it is
  std::uint64_t window_size = 0;              // bytes of output the decoder keeps
};

// Returns the header of the zstd data frame at the start of `bytes`; nothing
// when they hold no whole header of one (a skippable frame, a bad magic
// number or a reserved bit set, which the decoder reports or skips itself).
std::optional<FrameHeader> frame_header(std::string_view bytes) {
  const auto magic = format::kZstdMagic;
  if (bytes.size() < magic.size() + 1 ||
      !std::equal(magic.begin(), magic.end(), bytes.begin(),
                  [](unsigned char m, char b) { return m == static_cast<unsigned char>(b); })) {
    return std::nullopt;
  }
  const std::uint8_t descriptor = byte_at(bytes, 4);
  const bool single_segment = (descriptor & 0x20U) != 0;
  if ((descriptor & 0x08U) != 0) {
    return std::nullopt;
  }
  constexpr std::array<std::size_t, 4> kDictionaryBytes{0, 1, 2, 4};
  const unsigned content_flag = descriptor >> 6U;
  const std::size_t content_bytes =
      content_flag == 0 ? (single_segment ? 1 : 0) : (std::size_t{1} << content_flag);
  std::size_t at = 5;
  FrameHeader header;
  if (!single_segment) {
    const std::uint8_t window = byte_at(bytes, at++);
    const std::uint64_t base = std::uint64_t{1} << (10U + (window >> 3U));
    header.window_size = base + base / 8 * (window & 7U);
  }
  at += kDictionaryBytes.at(descriptor & 3U);
  if (bytes.size() < at + content_bytes) {
    return std::nullopt;
  }
  if (content_bytes > 0) {
    std::uint64_t value = 0;
    for (std::size_t i = content_bytes; i-- > 0;) {
      value = (value << 8U) | byte_at(bytes, at + i);
    }
    header.content_size = content_bytes == 2 ? value + 256 : value;
  }
  if (single_segment) {
    header.window_size = header.content_size.value_or(0);  // always there in this case
  }
  return header;
}

// Fails for a frame whose window (`needed` bytes, when known) is larger than
// the limit, naming the window log that would take it.
[[noreturn]] void fail_window(std::string_view name, std::optional<std::uint64_t> needed,
                              const LoadLimits& limits) {
  const std::uint64_t allowed = std::uint64_t{1} << limits.max_zstd_window_log;
  const std::string limit = "the limit of " + std::to_string(allowed) + " bytes (" +
                            unit_text(allowed) + ", window log " +
                            std::to_string(limits.max_zstd_window_log) + ")";
  if (!needed) {
    fail(name, "the zstd frame needs a window larger than " + limit +
                   "; --max-zstd-window-log raises the limit (up to " +
                   std::to_string(kMaxZstdWindowLog) + ")");
  }
  const auto needed_log = static_cast<std::uint32_t>(std::bit_width(*needed - 1));
  fail(name, "the zstd frame needs a window of " + size_text(*needed) + ", more than " + limit +
                 "; " +
                 (needed_log <= kMaxZstdWindowLog
                      ? "--max-zstd-window-log " + std::to_string(needed_log) +
                            " raises the limit that far"
                      : "no window log up to " + std::to_string(kMaxZstdWindowLog) + " is enough"));
}

// Checks a frame's header before it is decoded, when `bytes` hold all of it:
// its window, and its declared size with the `output` of earlier frames.
void check_frame(std::string_view bytes, std::uint64_t output, std::string_view name,
                 const LoadLimits& limits) {
  const std::optional<FrameHeader> header = frame_header(bytes);
  if (!header) {
    return;
  }
  if (header->window_size > (std::uint64_t{1} << limits.max_zstd_window_log)) {
    fail_window(name, header->window_size, limits);
  }
  if (header->content_size && *header->content_size > limits.max_input_size - output) {
    fail(name, "a zstd frame declares " + size_text(*header->content_size) + " of text" +
                   (output == 0 ? "" : " after " + size_text(output)) +
                   ", more than the limit of " + size_text(limits.max_input_size) +
                   " on the size of a profile's text" + std::string(kSizeAdvice));
  }
}

// Decodes a zstd stream (one frame or several) a piece at a time, checking
// each frame's header before decoding it (its window, and its declared size
// with the text before it).
class ZstdDecoder {
 public:
  // `prefix` holds the first bytes, already read from `source`.
  ZstdDecoder(InputSource& source, std::string_view prefix, std::string_view name,
              const LoadLimits& limits)
      : source_(source),
        name_(name),
        limits_(limits),
        context_(ZSTD_createDCtx(), &ZSTD_freeDCtx),
        // Not zeroed: only what is read into it is looked at.
        owned_input_(std::make_unique_for_overwrite<char[]>(kReadChunk)),
        input_(owned_input_.get(), kReadChunk) {
    if (!context_) {
      fail(name, "out of memory while reading");
    }
    if (ZSTD_isError(ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax,
                                            static_cast<int>(limits.max_zstd_window_log))) != 0) {
      fail(name, "cannot set up zstd decompression");
    }
    std::memcpy(input_.data(), prefix.data(), prefix.size());
    input_size_ = prefix.size() +
                  source.read_fully(input_.data() + prefix.size(), input_.size() - prefix.size());
    exhausted_ = input_size_ < input_.size();
  }

  // Returns the checked header of the first frame, when it is a whole one,
  // before anything is decoded.
  std::optional<FrameHeader> first_frame() {
    if (input_size_ < kMaxFrameHeader && !exhausted_) {
      refill();
    }
    const std::string_view header(input_.data(), input_size_);
    check_frame(header, 0, name_, limits_);
    return frame_header(header);
  }

  // Decodes up to `size` bytes of text into `target`, `produced` bytes of it
  // having come before; returns 0 at the end of the stream.
  std::size_t decode(char* target, std::size_t size, std::uint64_t produced) {
    for (;;) {
      if (frame_start_ && position_ < input_size_) {
        if (input_size_ - position_ < kMaxFrameHeader && !exhausted_) {
          refill();
        }
        check_frame(std::string_view(input_.data() + position_, input_size_ - position_), produced,
                    name_, limits_);
        frame_start_ = false;
      }
      if (position_ == input_size_ && !output_full_) {
        if (!exhausted_) {
          refill();
        }
        if (position_ == input_size_) {
          if (pending_ != 0) {
            fail(name_, "the zstd stream ends inside a frame; the file is truncated");
          }
          return 0;
        }
        continue;
      }
      ZSTD_outBuffer out{target, size, 0};
      ZSTD_inBuffer in{input_.data(), input_size_, position_};
      const std::size_t result = ZSTD_decompressStream(context_.get(), &out, &in);
      if (ZSTD_isError(result) != 0) {
        const ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
        if (code == ZSTD_error_frameParameter_windowTooLarge) {
          fail_window(name_, std::nullopt, limits_);
        }
        if (code == ZSTD_error_memory_allocation) {
          fail(name_, "out of memory while decompressing");
        }
        fail(name_, "corrupt zstd stream near compressed byte " +
                        std::to_string(consumed_ + in.pos) + ": " + ZSTD_getErrorName(result));
      }
      // The decoder always moves while it has input and room for output; a
      // call that does neither would otherwise repeat for ever.
      idle_calls_ = in.pos == position_ && out.pos == 0 ? idle_calls_ + 1 : 0;
      if (idle_calls_ > 1) {
        fail(name_, "corrupt zstd stream near compressed byte " +
                        std::to_string(consumed_ + in.pos) + ": the decoder makes no progress");
      }
      position_ = in.pos;
      if (out.pos > limits_.max_input_size - std::min(produced, limits_.max_input_size)) {
        fail_too_large(name_, "the decompressed text", limits_);
      }
      pending_ = result;
      // A full output may hide more, unless the frame is complete or the
      // call produced nothing (the decoder then wants input).
      output_full_ = out.pos == out.size && result != 0 && out.pos != 0;
      frame_start_ = result == 0;
      if (out.pos != 0) {
        return out.pos;
      }
    }
  }

  // Returns the bytes of the input consumed so far.
  std::uint64_t consumed() const { return consumed_ + position_; }

 private:
  void refill() {
    std::memmove(input_.data(), input_.data() + position_, input_size_ - position_);
    consumed_ += position_;
    input_size_ -= position_;
    position_ = 0;
    const std::size_t count =
        source_.read_fully(input_.data() + input_size_, input_.size() - input_size_);
    exhausted_ = input_size_ + count < input_.size();
    input_size_ += count;
  }

  InputSource& source_;
  std::string_view name_;
  const LoadLimits& limits_;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context_;
  std::unique_ptr<char[]> owned_input_;
  std::span<char> input_;
  std::size_t input_size_ = 0;
  bool exhausted_ = false;
  std::uint64_t consumed_ = 0;  // input bytes before input_[0]
  std::size_t position_ = 0;    // of the decoder in input_
  bool frame_start_ = true;
  bool output_full_ = false;
  std::size_t pending_ = 0;  // ZSTD_decompressStream's hint: 0 once a frame is complete
  int idle_calls_ = 0;
};

// Decompresses a zstd stream into the buffer, a bounded step of output per
// decoder call. The size a frame declares only seeds the first allocation,
// capped by a multiple of the compressed size; the buffer then grows as real
// output arrives. Returns the bytes read.
std::uint64_t read_zstd(InputSource& source, std::string_view prefix, std::string_view name,
                        const LoadLimits& limits, ProgressMeter& meter, PaddedBuffer& buffer,
                        StartCheck& start) {
  ZstdDecoder decoder(source, prefix, name, limits);
  // The first allocation: the declared size, one byte more so that a full
  // buffer means more output, capped by the compressed size.
  const std::optional<FrameHeader> first = decoder.first_frame();
  const std::optional<std::uint64_t> compressed = source.size();
  std::uint64_t wanted = compressed ? *compressed * 8 : kReadChunk;
  if (first && first->content_size) {
    wanted = *first->content_size + 1;
  }
  if (compressed) {
    wanted = std::min(wanted, *compressed * 32);
  }
  wanted = std::max<std::uint64_t>(wanted, kReadChunk);
  buffer.grow_to(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, capacity_limit(limits))),
                 name);
  for (;;) {
    if (buffer.size() == buffer.capacity()) {
      grow(buffer, name, limits);
    }
    const std::size_t count =
        decoder.decode(buffer.data() + buffer.size(),
                       std::min(buffer.capacity() - buffer.size(), kDecodeStep), buffer.size());
    if (count == 0) {
      break;
    }
    buffer.set_size(buffer.size() + count);
    start.check(std::string_view(buffer.data(), buffer.size()));
    meter.reading(decoder.consumed());
  }
  return decoder.consumed();
}

}  // namespace

std::string unit_text(std::uint64_t bytes) {
  constexpr std::array<std::string_view, 7> kUnits{"bytes", "KiB", "MiB", "GiB",
                                                   "TiB",   "PiB", "EiB"};
  std::size_t unit = 0;
  while (unit + 1 < kUnits.size() && bytes >> (10U * (unit + 1)) != 0) {
    ++unit;
  }
  const auto shift = static_cast<unsigned>(10 * unit);
  const std::uint64_t whole = bytes >> shift;
  const std::uint64_t rest = bytes - (whole << shift);
  std::string text = std::to_string(whole);
  if (rest != 0) {
    // Tenths, rounded down, so that a size just below a limit never reads as it.
    const auto tenths = static_cast<unsigned>(static_cast<double>(rest) /
                                              static_cast<double>(std::uint64_t{1} << shift) * 10);
    text += "." + std::to_string(tenths);
  }
  return text + " " + std::string(kUnits.at(unit));
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  }
  return std::to_string(bytes) + " bytes (" + unit_text(bytes) + ")";
}

ProgressMeter::ProgressMeter(const Progress& progress, std::optional<std::uint64_t> input_size)
    : progress_(progress), input_size_(input_size) {
  if (input_size_) {
    total_ = 2 * *input_size_;
    step_ = std::max<std::uint64_t>(total_ / 256, 1);
    if (progress_) {
      progress_(0, total_);
    }
  }
}

void ProgressMeter::reading(std::uint64_t bytes) {
  if (input_size_) {
    report(std::min(bytes, *input_size_));
  }
}

void ProgressMeter::read_all(std::uint64_t bytes) {
  if (input_size_) {
    return;
  }
  input_size_ = bytes;
  total_ = 2 * bytes;
  step_ = std::max<std::uint64_t>(total_ / 256, 1);
  reported_ = bytes;
  if (progress_) {
    progress_(bytes, total_);
  }
}

void ProgressMeter::parsing(std::uint64_t offset, std::uint64_t size) {
  if (!progress_ || !input_size_ || size == 0) {
    return;
  }
  const double fraction = static_cast<double>(std::min(offset, size)) / static_cast<double>(size);
  report(*input_size_ + static_cast<std::uint64_t>(fraction * static_cast<double>(*input_size_)));
}

void ProgressMeter::finish() { report(total_); }

void ProgressMeter::report(std::uint64_t done) {
  const bool last = done == total_ && reported_ != total_;
  if (!progress_ || (done < reported_ + step_ && !last)) {
    return;
  }
  reported_ = done;
  progress_(done, total_);
}

void PaddedBuffer::Free::operator()(char* block) const { std::free(block); }

void PaddedBuffer::grow_to(std::size_t wanted, std::string_view name) {
  if (wanted <= capacity_) {
    return;
  }
  if (wanted > std::numeric_limits<std::size_t>::max() - simdjson::SIMDJSON_PADDING) {
    fail(name, "out of memory while reading");
  }
  void* grown = std::realloc(data_.get(), wanted + simdjson::SIMDJSON_PADDING);
  if (grown == nullptr) {
    fail(name, "out of memory while reading");
  }
  static_cast<void>(data_.release());
  data_.reset(static_cast<char*>(grown));
  capacity_ = wanted;
  advise_huge_pages();
}

void PaddedBuffer::shrink_to_fit() {
  if (size_ >= capacity_ / 2) {
    return;
  }
  // A failed shrink keeps the larger block, which serves as well.
  if (void* shrunk = std::realloc(data_.get(), size_ + simdjson::SIMDJSON_PADDING)) {
    static_cast<void>(data_.release());
    data_.reset(static_cast<char*>(shrunk));
    capacity_ = size_;
  }
}

// Asks the kernel to back the buffer with huge pages where they fit: a large
// profile then costs a few dozen page faults instead of tens of thousands,
// which is most of the time of reading it on some systems. Only a hint.
void PaddedBuffer::advise_huge_pages() {
#ifdef MADV_HUGEPAGE
  constexpr std::size_t kHugePage = std::size_t{1} << 21U;
  const auto start = reinterpret_cast<std::uintptr_t>(data_.get());
  const std::size_t skip = (kHugePage - start % kHugePage) % kHugePage;
  if (capacity_ > skip + kHugePage) {
    const std::size_t length = (capacity_ - skip) / kHugePage * kHugePage;
    static_cast<void>(::madvise(data_.get() + skip, length, MADV_HUGEPAGE));
  }
#endif
}

simdjson::padded_string_view PaddedBuffer::view() {
  if (!data_) {
    grow_to(1, "");
  }
  std::memset(data_.get() + size_, 0, simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(data_.get(), size_, capacity_ + simdjson::SIMDJSON_PADDING);
}

InputSource::InputSource(const std::filesystem::path& path, std::string_view name) : name_(name) {
  if (path == "-") {
    descriptor_ = STDIN_FILENO;
  } else {
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0) {
      fail(name_, "cannot open: " + system_message(errno));
    }
    owned_ = true;
  }
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) {
    fail(name_, "cannot open: " + system_message(errno));
  }
  if (S_ISDIR(status.st_mode)) {
    fail(name_, "cannot open: " + system_message(EISDIR));
  }
  if (S_ISREG(status.st_mode)) {
    size_ = static_cast<std::uint64_t>(status.st_size);
  }
}

InputSource::InputSource(std::string_view contents) : contents_(contents), size_(contents.size()) {}

InputSource::InputSource(int descriptor, std::uint64_t offset, std::uint64_t size,
                         std::string_view name)
    : name_(name),
      descriptor_(descriptor),
      position_(static_cast<std::size_t>(offset)),
      range_end_(offset + size),
      size_(size) {}

InputSource::~InputSource() {
  if (owned_) {
    static_cast<void>(::close(descriptor_));
  }
}

std::size_t InputSource::read(char* target, std::size_t size) {
  if (!peeked_.empty()) {
    const std::size_t count = std::min(size, peeked_.size());
    std::memcpy(target, peeked_.data(), count);
    peeked_.erase(0, count);
    return count;
  }
  if (descriptor_ < 0) {
    const std::size_t count = std::min(size, contents_.size() - position_);
    std::memcpy(target, contents_.data() + position_, count);
    position_ += count;
    return count;
  }
  return read_descriptor(target, size);
}

std::size_t InputSource::read_descriptor(char* target, std::size_t size) {
  if (range_end_) {
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *range_end_ - position_));
    if (size == 0) {
      return 0;
    }
  }
  for (;;) {
    const ::ssize_t count =
        range_end_ ? ::pread(descriptor_, target, size, static_cast<::off_t>(position_))
                   : ::read(descriptor_, target, size);
    if (count >= 0) {
      position_ += range_end_ ? static_cast<std::size_t>(count) : 0;
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      fail(name_, "cannot read: " + system_message(errno));
    }
  }
}

std::size_t InputSource::read_fully(char* target, std::size_t size) {
  return fill(target, size, [this](char* at, std::size_t room) { return read(at, room); });
}

std::string_view InputSource::peek(std::size_t size) {
  if (descriptor_ < 0) {
    return contents_.substr(position_, size);
  }
  if (peeked_.size() < size) {
    const std::size_t had = peeked_.size();
    peeked_.resize(size);
    std::size_t count = had;
    while (count < size) {
      const std::size_t got = read_descriptor(peeked_.data() + count, size - count);
      if (got == 0) {
        break;
      }
      count += got;
    }
    peeked_.resize(count);
  }
  return std::string_view(peeked_).substr(0, size);
}

namespace {

// The first bytes of an input, which tell a zstd stream by its magic number,
// once the limits are known to be sound.
struct InputHead {
  std::array<char, format::kZstdMagic.size()> bytes{};
  std::size_t size = 0;
  bool zstd = false;

  std::string_view prefix() const { return {bytes.data(), size}; }
};

InputHead read_head(InputSource& source, std::string_view name, const LoadLimits& limits) {
  if (limits.max_zstd_window_log < kMinZstdWindowLog ||
      limits.max_zstd_window_log > kMaxZstdWindowLog) {
    fail(name, "the limit on zstd windows must be a window log from " +
                   std::to_string(kMinZstdWindowLog) + " to " + std::to_string(kMaxZstdWindowLog) +
                   ", not " + std::to_string(limits.max_zstd_window_log));
  }
  InputHead head;
  head.size = source.read_fully(head.bytes.data(), head.bytes.size());
  head.zstd = head.size == head.bytes.size() &&
              std::equal(head.bytes.begin(), head.bytes.end(), format::kZstdMagic.begin(),
                         [](char byte, unsigned char magic) {
                           return static_cast<unsigned char>(byte) == magic;
                         });
  return head;
}

}  // namespace

InputText read_input(InputSource& source, std::string_view name, const LoadLimits& limits,
                     ProgressMeter& meter) {
  const InputHead head = read_head(source, name, limits);
  InputText text;
  StartCheck start(name);
  const std::uint64_t read =
      head.zstd ? read_zstd(source, head.prefix(), name, limits, meter, text.buffer, start)
                : read_plain(source, head.prefix(), name, limits, meter, text.buffer, start);
  meter.read_all(read);
  text.bom = start.bom();
  return text;
}

struct TextReader::State {
  State(InputSource& input, std::string_view input_name, const LoadLimits& input_limits)
      : source(input),
        name(input_name),
        limits(input_limits),
        head(read_head(input, input_name, input_limits)),
        start(name) {
    if (head.zstd) {
      zstd.emplace(source, head.prefix(), name, limits);
      static_cast<void>(zstd->first_frame());
    } else {
      check_file_size(source.size(), name, limits);
    }
  }

  InputSource& source;
  std::string name;
  LoadLimits limits;
  InputHead head;
  std::optional<ZstdDecoder> zstd;
  std::size_t prefix_left = head.size;  // bytes of a plain text's head not yet given
  std::uint64_t consumed = 0;           // of a plain input
  std::uint64_t produced = 0;
  StartCheck start;
  std::string start_text;  // the text from its start, until its start is checked
};

TextReader::TextReader(InputSource& source, std::string_view name, const LoadLimits& limits)
    : state_(std::make_unique<State>(source, name, limits)) {}

TextReader::~TextReader() = default;

std::size_t TextReader::read(char* target, std::size_t size) {
  State& state = *state_;
  std::size_t count = 0;
  if (state.zstd) {
    count = state.zstd->decode(target, size, state.produced);
  } else if (state.prefix_left != 0) {
    count = std::min(size, state.prefix_left);
    std::memcpy(target, state.head.bytes.data() + (state.head.size - state.prefix_left), count);
    state.prefix_left -= count;
  } else {
    count = state.source.read(target, size);
  }
  if (!state.zstd) {
    state.consumed += count;
    if (count > state.limits.max_input_size - state.produced) {
      fail_too_large(state.name, "the text", state.limits);
    }
  }
  state.produced += count;
  if (!state.start.done() && count != 0) {
    state.start_text.append(target, count);
    state.start.check(state.start_text);
    if (state.start.done()) {
      state.start_text = std::string();
    }
  }
  return count;
}

std::size_t TextReader::read_fully(char* target, std::size_t size) {
  return fill(target, size, [this](char* at, std::size_t room) { return read(at, room); });
}

std::size_t TextReader::bom() const { return state_->start.bom(); }

std::uint64_t TextReader::consumed() const {
  return state_->zstd ? state_->zstd->consumed() : state_->consumed;
}

}  // namespace zerin_io::detail
