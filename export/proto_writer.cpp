/*
 * Appends protobuf wire-format encodings to a string owned by the caller. put_varint writes
 * seven-bit groups lowest first, with the high bit marking that more follow. Each field writer
 * first appends the key (field << 3 | wire type) through put_tag. put_bytes_field is
 * put_length_prefix followed by the bytes, so a caller can instead write the prefix and append a
 * nested message's bytes itself.
 */
#include "export/proto_writer.h"

#include <bit>

namespace zerin_export::proto {

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80U) {
    out.push_back(static_cast<char>((value & 0x7FU) | 0x80U));
    value >>= 7U;
  }
  out.push_back(static_cast<char>(value));
}

void put_tag(std::string& out, std::uint32_t field, WireType type) {
  put_varint(out, (std::uint64_t{field} << 3U) | static_cast<std::uint64_t>(type));
}

void put_varint_field(std::string& out, std::uint32_t field, std::uint64_t value) {
  put_tag(out, field, WireType::Varint);
  put_varint(out, value);
}

void put_double_field(std::string& out, std::uint32_t field, double value) {
  put_tag(out, field, WireType::Fixed64);
  // The double's bits are written low byte first, whatever the host's byte order.
  auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>(bits & 0xFFU));
    bits >>= 8U;
  }
}

void put_bytes_field(std::string& out, std::uint32_t field, std::string_view bytes) {
  put_length_prefix(out, field, bytes.size());
  out.append(bytes);
}

void put_length_prefix(std::string& out, std::uint32_t field, std::size_t length) {
  put_tag(out, field, WireType::LengthDelimited);
  put_varint(out, length);
}

}  // namespace zerin_export::proto
