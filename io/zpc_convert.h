// Converting a profile file to a .zpc file in bounded memory.
//
// A JSON profile (plain or zstd) is read as a stream: its text passes through
// a fixed buffer, the part outside its tiles array (the header and the step
// table) is kept, and each element of the tiles array is parsed alone,
// written and dropped. So the conversion holds the step table, one tile's
// text and columns, and the writer's block, whatever the profile's size. When
// the tiles come before the step table, the clock or the header, the file is
// read twice: once for everything but the tiles, then for the tiles.
//
// Every check of a load (io/profile_file.h) is made, with its limits and its
// messages: a fault is reported as a load of the same file reports it, with
// the same place in the text. (A file with several faults may have a
// different one named first.) A text that is not a regular file (standard
// input, a pipe) cannot be read twice, and a .zpc file is already columnar:
// those are loaded whole and then written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string_view>

#include "core/result.h"
#include "io/profile_file.h"
#include "io/zpc_writer.h"

namespace zerin_io {

// What a conversion wrote.
struct ZpcConversion {
  std::size_t tiles = 0;
  std::uint64_t samples = 0;
  std::uint64_t bytes = 0;
};

// Writes the profile in the file at `path` (as load_profile reads it; "-" is
// standard input) to `out` as a .zpc file, the bytes write_zpc writes for the
// loaded profile. A fault of the input gives load_profile's message; a fault
// of writing is named by `output_name`. On failure, part of a file may have
// been written to `out`: write through OutputFile and commit only on success.
Result<ZpcConversion> convert_to_zpc(const std::filesystem::path& path, std::ostream& out,
                                     std::string_view output_name, ZpcEncoding encoding,
                                     const Progress& progress = {}, const LoadLimits& limits = {});

}  // namespace zerin_io
