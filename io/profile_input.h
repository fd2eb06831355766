// Reading the JSON text of a profile into memory: from a regular file, a pipe,
// a FIFO, standard input or a block of memory, plain or zstd-compressed,
// within the limits of a load. Internal to the profile reader.
//
// Hostile input is contained here, before any parsing: a text larger than the
// limit is refused as soon as that is known (a file's size, a zstd frame's
// declared content size, or the output so far), a zstd frame that needs a
// larger window than allowed is refused at its header, and a text whose first
// bytes cannot begin a profile (after an optional UTF-8 byte-order mark and
// whitespace, a profile begins with '{') is refused after its first chunk, so
// a small compressed file that expands to gigabytes of anything else costs
// almost nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "io/profile_file.h"

namespace zerin_io::detail {

// Ends a load; the public functions turn it into an Error.
struct LoadFailure {
  std::string message;
};

// Returns a byte count in the largest binary unit it reaches: "16 GiB",
// "1.5 KiB", "100 bytes"; one decimal, rounded down, where it is not whole.
std::string unit_text(std::uint64_t bytes);

// Returns a byte count for a message: "17179869184 bytes (16 GiB)"; the part
// in parentheses only from 1 KiB up.
std::string size_text(std::uint64_t bytes);

// Calls the caller's progress function at a modest rate on one fixed scale:
// reading counts the input's bytes once, parsing once more. For an input of
// unknown size (a pipe) the scale is fixed, and the first call made, once all
// of it has been read.
class ProgressMeter {
 public:
  ProgressMeter(const Progress& progress, std::optional<std::uint64_t> input_size);

  // Reports that `bytes` of the input have been read (or consumed by the
  // decompressor); ignored while the size is unknown.
  void reading(std::uint64_t bytes);

  // Fixes the scale of an input of unknown size once all of it (`bytes`) is read.
  void read_all(std::uint64_t bytes);

  // Reports that parsing has reached `offset` of a JSON text of `size` bytes.
  void parsing(std::uint64_t offset, std::uint64_t size);

  void finish();

 private:
  void report(std::uint64_t done);

  const Progress& progress_;
  std::optional<std::uint64_t> input_size_;
  std::uint64_t total_ = 0;
  std::uint64_t step_ = 1;
  std::uint64_t reported_ = 0;
};

// A growable byte buffer followed by the zeroed padding that simdjson reads
// past the end of its input. Grows with realloc, which moves large blocks
// without copying them, so growing never holds two copies of the text.
class PaddedBuffer {
 public:
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void set_size(std::size_t size) { size_ = size; }

  // Makes room for at least `wanted` bytes; throws LoadFailure when memory
  // runs out.
  void grow_to(std::size_t wanted, std::string_view name);

  // Gives back the room past the size when that is most of the buffer.
  void shrink_to_fit();

  // Returns the text, its padding zeroed.
  simdjson::padded_string_view view();

 private:
  void advise_huge_pages();

  struct Free {
    void operator()(char* block) const;
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Where the bytes of a profile come from.
class InputSource {
 public:
  // Opens the file at `path`; "-" stands for standard input, which is read
  // but never closed. Throws LoadFailure, naming `name`, when it cannot be
  // opened or is a directory.
  InputSource(const std::filesystem::path& path, std::string_view name);

  // Reads the bytes of a block of memory.
  explicit InputSource(std::string_view contents);

  // Reads the `size` bytes at `offset` of the open file `descriptor`, which
  // stays open and must outlive the source; failures name `name`.
  InputSource(int descriptor, std::uint64_t offset, std::uint64_t size, std::string_view name);

  ~InputSource();
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;
  InputSource(InputSource&&) = delete;
  InputSource& operator=(InputSource&&) = delete;

  // Returns the size of a regular file or of a block of memory; nothing for a
  // pipe, a FIFO or a device, whose size shows only once it is read.
  std::optional<std::uint64_t> size() const { return size_; }

  // Reads up to `size` bytes into `target`; returns 0 at the end. Throws
  // LoadFailure when reading fails.
  std::size_t read(char* target, std::size_t size);

  // Fills `target` as far as the input goes; returns the bytes read.
  std::size_t read_fully(char* target, std::size_t size);

  // Returns up to `size` bytes from the current position (fewer at the end)
  // without consuming them: the next reads return them again.
  std::string_view peek(std::size_t size);

 private:
  std::size_t read_descriptor(char* target, std::size_t size);

  std::string name_;
  int descriptor_ = -1;
  bool owned_ = false;
  std::string_view contents_;
  std::size_t position_ = 0;
  std::optional<std::uint64_t> range_end_;  // of a stretch of a file read in place
  std::string peeked_;  // read from the descriptor by peek() and not yet returned
  std::optional<std::uint64_t> size_;
};

// The JSON text read from an input.
struct InputText {
  PaddedBuffer buffer;
  std::size_t bom = 0;  // bytes of a UTF-8 byte-order mark at the start: 0 or 3
};

// Reads all of the source into a padded buffer, decompressing a zstd stream
// (recognised by its magic bytes), within `limits`. Throws LoadFailure, naming
// `name`, for every fault of the input and every limit it passes.
InputText read_input(InputSource& source, std::string_view name, const LoadLimits& limits,
                     ProgressMeter& meter);

// Reads the JSON text of a source a piece at a time, decompressing a zstd
// stream, with the checks and limits of read_input, for a reader that never
// holds all of it. Only the first bytes, up to the opening brace, are kept
// for the check of the text's start.
class TextReader {
 public:
  // Reads the source's first bytes; throws LoadFailure, naming `name`, as
  // read_input does.
  TextReader(InputSource& source, std::string_view name, const LoadLimits& limits);
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  TextReader(TextReader&&) = delete;
  TextReader& operator=(TextReader&&) = delete;

  // Reads up to `size` bytes of text into `target`; returns 0 at its end.
  // Throws LoadFailure for every fault of the input and every limit it passes.
  std::size_t read(char* target, std::size_t size);

  // Fills `target` as far as the text goes; returns the bytes read.
  std::size_t read_fully(char* target, std::size_t size);

  // The bytes of a UTF-8 byte-order mark at the start, once the text's first
  // three bytes have been read: 0 or 3.
  std::size_t bom() const;

  // Returns the bytes of the input read so far.
  std::uint64_t consumed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Loads the .zpc file whose magic bytes begin `source` (io/zpc_reader.h): a
// regular file through its path, anything else (a pipe, standard input) read
// into memory whole, within limits.max_input_size. Throws LoadFailure, naming
// `name`.
CompactProfile load_columnar(InputSource& source, const std::filesystem::path& path,
                             std::string_view name, const Progress& progress,
                             const LoadLimits& limits);

}  // namespace zerin_io::detail
