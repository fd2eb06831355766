// A subcommand over many files, spread over ranks: each file is loaded and
// measured on one rank (item_owner: contiguous runs of the files), what each
// file gave travels to every rank, and every rank then meets the files'
// outcomes in file order, as one process would have met them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive.h"
#include "core/compact_profile.h"
#include "core/distribution.h"

namespace zerin_commands {

// What a subcommand does with its files. Every step is called on every rank
// the same way, except `measure`, called only on the rank that loaded the file.
struct FileSteps {
  // Writes what the subcommand keeps of file i; returns true to stop this
  // rank's files there (`read` must then stop at that file or before). Runs on
  // this rank alone: analyses get threads without the distribution.
  std::function<bool(std::size_t file, const zerin_profile::CompactProfile& profile,
                     zerin_profile::ArchiveWriter& writer)>
      measure;
  // Reads what `measure` wrote of file i, after the file's load failure or
  // health note is said; returns an exit status to stop with, or nothing.
  std::function<std::optional<int>(std::size_t file, zerin_profile::ArchiveReader& reader)> read;
};

// Runs the steps over `files` on the ranks. Returns kSuccess, or the exit
// status after saying why not: a file that cannot be loaded (the first in
// file order, with the message one process gives, kUsageError), what `read`
// returned, or a rank's results that cannot be read (kAnalysisError, named
// after `command`). A failure on any rank while measuring stops every rank
// with its message (DistributedFailure).
int spread_files(std::string_view command, const std::vector<std::string>& files, bool quiet,
                 zerin_profile::ChunkDistribution& ranks, const FileSteps& steps);

}  // namespace zerin_commands
