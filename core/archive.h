// A small binary archive for partial results that travel between processes:
// little-endian integers, doubles as their bits, strings and vectors with a
// 64-bit length before them. A value read back is the value written, bit for
// bit, so a merge of decoded partials gives what the merge of the originals
// gives.
//
// A reader checks every length against what is left and throws ArchiveError on
// short input; finish() throws when bytes are left over.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zerin_profile {

// Input that does not hold what its reader expects.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A whole number or an enumeration of one: stored in little-endian order.
template <typename T>
concept ArchiveInteger = std::is_integral_v<T> || std::is_enum_v<T>;

// The unsigned type a whole number is stored as: its own width, one byte for
// a bool.
template <typename T>
struct StoredAs {
  using Type = std::make_unsigned_t<T>;
};
template <>
struct StoredAs<bool> {
  using Type = std::uint8_t;
};
template <typename T>
requires std::is_enum_v<T>
struct StoredAs<T> {
  using Type = StoredAs<std::underlying_type_t<T>>::Type;
};

// Whether a whole number is stored as its bytes in memory are (unsigned, on a
// little-endian machine), so that a list of them can be copied as one block.
template <typename T>
inline constexpr bool kStoredAsInMemory =
    std::endian::native == std::endian::little&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

class ArchiveWriter {
 public:
  template <ArchiveInteger T>
  void integer(T value) {
    using Unsigned = StoredAs<T>::Type;
    auto bits = static_cast<Unsigned>(value);
    for (std::size_t byte = 0; byte < sizeof(Unsigned); ++byte) {
      bytes_.push_back(static_cast<char>(bits & 0xFFU));
      if constexpr (sizeof(Unsigned) > 1) {
        bits = static_cast<Unsigned>(bits >> 8U);
      }
    }
  }

  void real(double value) { integer(std::bit_cast<std::uint64_t>(value)); }

  void text(std::string_view value) {
    integer(static_cast<std::uint64_t>(value.size()));
    bytes_.append(value);
  }

  template <ArchiveInteger T>
  void integers(std::span<const T> values) {
    integer(static_cast<std::uint64_t>(values.size()));
    if constexpr (kStoredAsInMemory<T>) {
      // Long lists (a partial's durations) go in as one block; an empty
      // span's data() may be null.
      if (!values.empty()) {
        bytes_.append(reinterpret_cast<const char*>(values.data()),  // NOLINT
                      values.size() * sizeof(T));
      }
    } else {
      for (const T value : values) {
        integer(value);
      }
    }
  }

  // Returns the bytes written, leaving the writer empty.
  std::string take() { return std::move(bytes_); }

  std::size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

class ArchiveReader {
 public:
  explicit ArchiveReader(std::string_view bytes) : bytes_(bytes) {}

  template <ArchiveInteger T>
  T integer() {
    using Unsigned = StoredAs<T>::Type;
    const std::string_view stored = take(sizeof(Unsigned));
    Unsigned bits = 0;
    for (std::size_t byte = sizeof(Unsigned); byte-- > 0;) {
      if constexpr (sizeof(Unsigned) > 1) {
        bits = static_cast<Unsigned>(bits << 8U);
      }
      bits = static_cast<Unsigned>(bits | static_cast<unsigned char>(stored[byte]));
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (bits > 1) {
        throw ArchiveError("archive: " + std::to_string(bits) + " is no truth value");
      }
      return bits == 1;
    } else {
      return static_cast<T>(bits);
    }
  }

  double real() { return std::bit_cast<double>(integer<std::uint64_t>()); }

  std::string text() { return std::string(take(length(1))); }

  template <ArchiveInteger T>
  std::vector<T> integers() {
    std::vector<T> values(length(sizeof(T)));
    if constexpr (kStoredAsInMemory<T>) {
      const std::string_view stored = take(values.size() * sizeof(T));
      // An empty list has no data() to copy into: memcpy must not see null.
      if (!stored.empty()) {
        std::memcpy(values.data(), stored.data(), stored.size());
      }
    } else {
      for (T& value : values) {
        value = integer<T>();
      }
    }
    return values;
  }

  // Reads a count of items of at least `item_bytes` bytes each, refusing one
  // that the rest of the input could not hold (so a damaged count never
  // makes a huge allocation).
  std::size_t length(std::size_t item_bytes) {
    const auto count = integer<std::uint64_t>();
    if (item_bytes != 0 && count > (bytes_.size() - position_) / item_bytes) {
      throw ArchiveError("archive: a length of " + std::to_string(count) +
                         " runs past the end of the input");
    }
    return static_cast<std::size_t>(count);
  }

  // Throws unless every byte has been read.
  void finish() const {
    if (position_ != bytes_.size()) {
      throw ArchiveError("archive: " + std::to_string(bytes_.size() - position_) +
                         " bytes left over at the end of the input");
    }
  }

 private:
  std::string_view take(std::size_t count) {
    if (count > bytes_.size() - position_) {
      throw ArchiveError("archive: the input ends " +
                         std::to_string(count - (bytes_.size() - position_)) +
                         " bytes short of a value");
    }
    const std::string_view taken = bytes_.substr(position_, count);
    position_ += count;
    return taken;
  }

  std::string_view bytes_;
  std::size_t position_ = 0;
};

}  // namespace zerin_profile
