// A minimal writer of the protobuf wire format, for trace files that viewers
// read without this program linking a protobuf library.
//
// Messages are appended to a std::string that the caller owns and reuses, so
// writing an event allocates nothing once the buffer has grown. A nested
// message is written by its caller into a second buffer, or measured first
// with the *_size functions and then written in place: the length of a
// length-delimited field precedes its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zerin_export::proto {

// Wire types of the encoding.
enum class WireType : std::uint8_t {
  Varint = 0,
  Fixed64 = 1,
  LengthDelimited = 2,
};

// Returns the number of bytes of `value` as a varint (1 to 10).
constexpr std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80U) {
    value >>= 7U;
    ++size;
  }
  return size;
}

// Returns the number of bytes of the key of field `field`.
constexpr std::size_t tag_size(std::uint32_t field) {
  return varint_size(std::uint64_t{field} << 3U);
}

// Returns the size of a whole varint field.
constexpr std::size_t varint_field_size(std::uint32_t field, std::uint64_t value) {
  return tag_size(field) + varint_size(value);
}

// Returns the size of a whole length-delimited field whose contents are
// `length` bytes.
constexpr std::size_t bytes_field_size(std::uint32_t field, std::size_t length) {
  return tag_size(field) + varint_size(length) + length;
}

// Appends `value` as a varint.
void put_varint(std::string& out, std::uint64_t value);

// Appends the key of a field.
void put_tag(std::string& out, std::uint32_t field, WireType type);

// Appends a varint field.
void put_varint_field(std::string& out, std::uint32_t field, std::uint64_t value);

// Appends a 64-bit float field (wire type fixed64, little-endian).
void put_double_field(std::string& out, std::uint32_t field, double value);

// Appends a length-delimited field holding `bytes` (a string or a message).
void put_bytes_field(std::string& out, std::uint32_t field, std::string_view bytes);

// Appends the key and length of a length-delimited field whose `length`
// bytes the caller appends next.
void put_length_prefix(std::string& out, std::uint32_t field, std::size_t length);

}  // namespace zerin_export::proto
