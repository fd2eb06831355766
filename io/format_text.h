// The fixed texts of the profile file format, shared by its reader and writer.
// The kind texts are those of core/kinds.h, which the whole library shares.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zerin_io::format {

inline constexpr std::string_view kFormatName = "zerin-profile";
inline constexpr std::uint32_t kMajorVersion = 1;
inline constexpr std::uint32_t kMinorVersion = 0;
inline constexpr std::string_view kVersion = "1.0";

// The first four bytes of every zstd frame.
inline constexpr std::array<unsigned char, 4> kZstdMagic{0x28, 0xB5, 0x2F, 0xFD};

}  // namespace zerin_io::format
