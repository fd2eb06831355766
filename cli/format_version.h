// The format version a profile file declares, read without loading the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zerin_cli {

// Returns the top-level "version" text of the profile file at `path`, plain
// or zstd-compressed, or the "major.minor" in the header of a .zpc file.
// Reads only as far as that member, so a well-formed file costs a few hundred
// bytes; absent when the file cannot be read, is not a regular file (a pipe, a
// FIFO or standard input, which the load has read already) or has no such
// text member (the loader reports why).
std::optional<std::string> format_version(const std::filesystem::path& path);

// Returns the same for a profile held in memory, plain or zstd-compressed.
std::optional<std::string> format_version_in(std::string_view contents);

}  // namespace zerin_cli
