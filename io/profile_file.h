// Profile files: profiles stored as "zerin-profile" JSON (docs/profile-format.md),
// plain or zstd-compressed.
//
// Loading never trusts its input. Every fault in a file (unreadable, malformed
// or truncated JSON, a corrupt or truncated zstd stream, a wrong type, a number
// outside its field's range, an unknown kind, a step index out of range, a
// missing required field, a text that is not UTF-8, an unknown major version)
// gives one error whose message starts with the file's name and names the place:
//
//   run.json: tiles[3].samples[17][1]: expected an unsigned 32-bit integer,
//   found 4294967296 (line 24, column 16, byte offset 812)
//
// The line, column and byte offset count in the JSON text (after decompression)
// and are given wherever the fault has a position in it.
//
// A load also stays within its LoadLimits: a text larger than the limit, a zstd
// frame that declares more or needs a larger window than allowed, and a text
// whose first bytes cannot begin a profile are refused as soon as that shows,
// before the rest is read or decompressed.
//
// Loading fills a compact profile (core/compact_profile.h) straight from the
// file's step table and sample triples: the step table is kept as the file has
// it, and every sample costs its 12 bytes of columns; a raw .zpc file's
// columns are used where they lie in the file, mapped (io/zpc_reader.h). Writing stores the step
// table a compact profile already has. Saving a profile and loading it again
// gives back an equal profile, including step and activity kinds outside the
// named enumerators.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string_view>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "core/result.h"
#include "package/profile.h"

namespace zerin_io {

using zerin_package::profile::ProfileReport;
using zerin_profile::CompactProfile;
using zerin_profile::Error;
using zerin_profile::Result;

// How a writer encodes the JSON text.
enum class Compression {
  None,  // plain JSON text
  Zstd,  // one zstd frame with a content checksum
};

// Receives how far a load has come. `total` stays the same for one load (twice
// the size of the input, as reading and parsing count its bytes once each);
// `done` never decreases and its last value equals `total` on success. It is
// called a few hundred times per load at most. The size of a pipe is known
// only once it has been read, so for one the first call comes then.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The default limit on the size of a profile's JSON text: 16 GiB.
inline constexpr std::uint64_t kDefaultMaxInputSize = std::uint64_t{16} << 30U;
// zstd windows are powers of two (with steps of an eighth between them); the
// decoder holds one window of output. 2^27 bytes (128 MiB) is zstd's own
// default; 2^31 (2 GiB) its largest.
inline constexpr std::uint32_t kDefaultMaxZstdWindowLog = 27;
inline constexpr std::uint32_t kMinZstdWindowLog = 10;
inline constexpr std::uint32_t kMaxZstdWindowLog = 31;

// What a load may cost, so that a small hostile file cannot take gigabytes of
// memory. A fault names the limit it passed and the command-line option that
// raises it (--max-input-size, --max-zstd-window-log).
struct LoadLimits {
  // The most bytes of JSON text, after decompression, that a load takes; for
  // a .zpc file, the most bytes of columns (12 a sample).
  std::uint64_t max_input_size = kDefaultMaxInputSize;
  // The largest window a zstd frame may need: 2^max_zstd_window_log bytes,
  // from kMinZstdWindowLog to kMaxZstdWindowLog.
  std::uint32_t max_zstd_window_log = kDefaultMaxZstdWindowLog;
  // The threads that read the blocks of a .zpc file (a JSON text is read on
  // one); 0, the default: one per core.
  zerin_profile::Threads threads{};
};

// Returns the profile stored in the file at `path`, plain or zstd-compressed
// JSON or a columnar .zpc file (io/zpc_reader.h; each recognised by its magic
// bytes, not by the name), or an error naming the file. "-" reads standard
// input (named "standard input" in messages); pipes, FIFOs and devices are
// read like files. A UTF-8 byte-order mark at the start is skipped (positions
// in messages still count its bytes). Holds one copy of the JSON text in
// memory while parsing, besides the profile itself; a .zpc file that is not a
// regular file is held in memory whole while it is read.
Result<CompactProfile> load_profile(const std::filesystem::path& path,
                                    const Progress& progress = {}, const LoadLimits& limits = {});

// Returns the profile held in `contents` (plain or zstd-compressed JSON, or a
// .zpc file), with `name` standing for the file in error messages.
Result<CompactProfile> parse_profile(std::string_view contents, std::string_view name,
                                     const Progress& progress = {}, const LoadLimits& limits = {});

// Writes the profile to `out`, its step table as it is, and returns the number
// of bytes written. Fails, before writing anything, when a text of a step is
// not valid UTF-8 (naming the step as steps[i]); fails when the stream reports
// an error.
Result<std::uint64_t> write_profile(std::ostream& out, const CompactProfile& profile,
                                    Compression compression = Compression::None);

// Writes the profile to the file at `path`, replacing it once all of it is
// written (through OutputFile, io/output_file.h), and returns the number of
// bytes written. On failure a file that was at `path` stays whole, and a new
// one is not left behind; a device or FIFO is written in place.
Result<std::uint64_t> save_profile(const std::filesystem::path& path, const CompactProfile& profile,
                                   Compression compression = Compression::None);

// Writes the records as their compact profile: equal steps are stored once.
// A text that is not UTF-8 is named by the first sample whose step holds it.
Result<std::uint64_t> write_profile(std::ostream& out, const ProfileReport& report,
                                    Compression compression = Compression::None);

// Saves the records as their compact profile, as save_profile above.
Result<std::uint64_t> save_profile(const std::filesystem::path& path, const ProfileReport& report,
                                   Compression compression = Compression::None);

}  // namespace zerin_io
