// An output file that a reader never sees half written, and whose every write
// is checked.
//
// A regular file (or a path where nothing exists yet) is written to a
// temporary file beside it, which commit() flushes, syncs and renames over the
// target, so a failure at any point leaves the old file whole and no temporary
// behind. A new file gets the usual permissions (0666 less the umask); a
// replaced one keeps its permission bits (not its owner, and hard links to the
// old file keep the old contents). A symbolic link is followed: the file it
// names is replaced and the link stays.
//
// A target that exists and is not a regular file (a terminal, /dev/null,
// /dev/full, a pipe or FIFO) is written in place, never renamed over: as root a
// rename would replace the device node itself. Standard output is written the
// same way through its descriptor.
//
// Every failure (opening, writing, syncing, closing, renaming) is kept with
// the system's reason and reported by error() and commit(); a failed write
// also sets the stream's badbit, so writers can stop early.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "core/result.h"

namespace zerin_io {

using zerin_profile::Error;
using zerin_profile::Result;

class OutputFile {
 public:
  // Opens the temporary file beside `path`, or `path` itself when it is not a
  // regular file. A failure to open is reported by error() and commit().
  explicit OutputFile(const std::filesystem::path& path);

  // Writes to an open descriptor without taking it over (it is not closed);
  // `name` stands for it in messages, e.g. "standard output".
  OutputFile(int descriptor, std::string name);

  // Removes the temporary file unless commit() renamed it into place.
  ~OutputFile();

  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&&) = delete;
  OutputFile& operator=(OutputFile&&) = delete;

  // Returns the stream that writes to the file.
  std::ostream& stream();

  // Returns the first failure so far, naming the file and the system's reason.
  std::optional<Error> error() const;

  // Flushes and checks everything written, then puts the file in place.
  // Returns the number of bytes written, or the first failure (after which
  // the old file is whole). Call it once; later calls return the same failure
  // or an error.
  Result<std::uint64_t> commit();

 private:
  class Buffer;

  void open_target(const std::filesystem::path& path);
  void fail(const std::string& what, int error_number);
  void discard();

  std::string name_;                 // as given, for messages
  std::filesystem::path target_;     // the file renamed over; empty: in place
  std::filesystem::path temporary_;  // empty once renamed or removed
  int descriptor_ = -1;
  bool owns_descriptor_ = false;
  std::unique_ptr<Buffer> buffer_;
  std::ostream stream_;
  std::optional<Error> error_;
  bool committed_ = false;
};

}  // namespace zerin_io
