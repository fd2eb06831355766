/*
 * Spreads a subcommand's per-file work over ranks and then replays the results in file order on
 * every rank. measure_mine loads only the files that item_owner gives this rank and encodes them
 * in one archive string, one record per file: a "file follows" flag, the file index, a load-failed
 * flag followed by either the error text or a note flag and note text, then whatever measure
 * wrote; a closing false flag ends the string. spread_files gathers every rank's string and reads
 * them in rank order, checking that the indices run 0, 1, 2 and so on without a gap.
 */
#include "commands/spread_files.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands/commands.h"

namespace zerin_commands {
namespace {

using zerin_profile::ArchiveError;
using zerin_profile::ArchiveReader;
using zerin_profile::ArchiveWriter;

// This rank's files, each with its load outcome and note and then what
// `measure` wrote, up to the first that fails or stops.
std::string measure_mine(const std::vector<std::string>& files, bool quiet,
                         const zerin_profile::ChunkDistribution& ranks, const FileSteps& steps) {
  ArchiveWriter writer;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (zerin_profile::item_owner(i, files.size(), ranks.ranks()) != ranks.rank()) {
      continue;
    }
    writer.integer(true);  // a file follows
    writer.integer(static_cast<std::uint64_t>(i));
    auto loaded = zerin_io::load_profile(files[i], {}, load_limits());
    writer.integer(!loaded);
    if (!loaded) {
      writer.text(loaded.error().message);
      // After a load failure this rank sends no further files; the reading side returns at this
      // record, so later files are never needed.
      break;
    }
    const std::optional<std::string> note =
        quiet ? std::nullopt : health_note(files[i], loaded.value());
    writer.integer(note.has_value());
    // The note text is written even when there is none (as empty), so the record layout is the
    // same either way, and has_note alone decides whether it is shown.
    writer.text(note.value_or(""));
    if (steps.measure(i, loaded.value(), writer)) {
      break;
    }
  }
  writer.integer(false);
  return writer.take();
}

}  // namespace

int spread_files(std::string_view command, const std::vector<std::string>& files, bool quiet,
                 zerin_profile::ChunkDistribution& ranks, const FileSteps& steps) {
  std::string sent;
  try {
    sent = measure_mine(files, quiet, ranks, steps);
  } catch (const zerin_profile::DistributedFailure&) {
    throw;
  } catch (const std::exception& error) {
    ranks.fail(error.what());
  }
  const std::vector<std::string> received = ranks.all_gather(sent);

  std::size_t next = 0;  // the file due
  for (std::size_t rank = 0; rank < received.size(); ++rank) {
    try {
      ArchiveReader reader(received[rank]);
      while (reader.integer<bool>()) {
        const auto file = reader.integer<std::uint64_t>();
        // Indices must continue exactly from the previous rank; for example, if rank 0 sent files
        // 0 to 2 and rank 1 begins at 5, this reports "file 5 came where file 3 was due".
        if (file != next) {
          throw ArchiveError(fmt::format("file {} came where file {} was due", file, next));
        }
        ++next;
        if (reader.integer<bool>()) {
          complain(reader.text());
          return kUsageError;
        }
        const bool has_note = reader.integer<bool>();
        const std::string note = reader.text();
        if (has_note) {
          complain(note);
        }
        if (const std::optional<int> status = steps.read(file, reader)) {
          return *status;
        }
      }
      reader.finish();
    } catch (const ArchiveError& error) {
      complain(fmt::format("{}: the results of rank {} cannot be read: {}", command, rank,
                           error.what()));
      return kAnalysisError;
    }
  }
  // This catches ranks that all ended cleanly yet together covered fewer files than were given.
  if (next != files.size()) {
    complain(fmt::format("{}: the ranks sent the results of {} of the {} files", command, next,
                         files.size()));
    return kAnalysisError;
  }
  return kSuccess;
}

}  // namespace zerin_commands
