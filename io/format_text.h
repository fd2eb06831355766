// The fixed texts of the profile file format, shared by its reader and writer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zerin_io::format {

inline constexpr std::string_view kFormatName = "zerin-profile";
inline constexpr std::uint32_t kMajorVersion = 1;
inline constexpr std::uint32_t kMinorVersion = 0;
inline constexpr std::string_view kVersion = "1.0";

// Texts of the step kinds, indexed by their enumerator values.
inline constexpr std::array<std::string_view, 4> kStepKinds{"exchange", "compute",
                                                            "synchronization", "idle"};

// Texts of the exchange activity kinds, indexed by their enumerator values.
inline constexpr std::array<std::string_view, 3> kActivityKinds{"send", "receive", "partner_busy"};

// The first four bytes of every zstd frame.
inline constexpr std::array<unsigned char, 4> kZstdMagic{0x28, 0xB5, 0x2F, 0xFD};

}  // namespace zerin_io::format
