/*
 * Checks that the archive gives back every kind of value bit for bit, that integers are laid out
 * little-endian on any machine, and that short, overlong or damaged input throws ArchiveError.
 * Values are written in one order and read back in that same order, and finish() confirms that
 * nothing is left over.
 */
#include "core/archive.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zerin_profile {
namespace {

// Blue's 200 sets the high bit of its one-byte underlying type.
enum class Colour : std::uint8_t { Red = 1, Blue = 200 };

TEST(Archive, EveryValueReadsBackBitForBit) {
  // -0.0 and NaN defeat ==, so the reals are compared by their bits further down.
  const std::vector<double> reals{0.0,
                                  -0.0,
                                  1.0 / 3.0,
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -1e308};
  // An empty text, one with an embedded NUL that only the length prefix preserves, and one longer
  // than 255 bytes.
  const std::string texts[] = {"", std::string("a\0b", 3), std::string(300, 'x')};
  const std::vector<std::uint32_t> numbers{0, 1, 0xFFFFFFFFU, 0x01020304U};
  // Signed values take the per-element path, not the one-block copy.
  const std::vector<std::int16_t> signed_numbers{-1, std::numeric_limits<std::int16_t>::min(), 7};

  ArchiveWriter writer;
  writer.integer(std::uint8_t{0xAB});
  writer.integer(std::int32_t{-2});
  writer.integer(std::numeric_limits<std::uint64_t>::max());
  writer.integer(std::numeric_limits<std::int64_t>::min());
  writer.integer(Colour::Blue);
  writer.integer(true);
  for (const double real : reals) {
    writer.real(real);
  }
  for (const std::string& text : texts) {
    writer.text(text);
  }
  writer.integers(std::span<const std::uint32_t>(numbers));
  writer.integers(std::span<const std::int16_t>(signed_numbers));
  // An empty span, whose data() may be null, exercises the guard around the block copy.
  writer.integers(std::span<const std::uint64_t>());
  const std::string bytes = writer.take();

  ArchiveReader reader(bytes);
  EXPECT_EQ(reader.integer<std::uint8_t>(), 0xAB);
  EXPECT_EQ(reader.integer<std::int32_t>(), -2);
  EXPECT_EQ(reader.integer<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(reader.integer<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(reader.integer<Colour>(), Colour::Blue);
  EXPECT_TRUE(reader.integer<bool>());
  for (const double real : reals) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(reader.real()), std::bit_cast<std::uint64_t>(real));
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(reader.text(), text);
  }
  EXPECT_EQ(reader.integers<std::uint32_t>(), numbers);
  EXPECT_EQ(reader.integers<std::int16_t>(), signed_numbers);
  EXPECT_TRUE(reader.integers<std::uint64_t>().empty());
  EXPECT_NO_THROW(reader.finish());
}

TEST(Archive, LittleEndianWhateverTheMachine) {
  ArchiveWriter writer;
  writer.integer(std::uint32_t{0x01020304U});
  // 0x01020304 comes out low byte first.
  EXPECT_EQ(writer.take(), std::string("\x04\x03\x02\x01", 4));
  // A list (copied as one block where the machine allows) is stored alike.
  const std::vector<std::uint16_t> list{0x0102U, 0x0304U};
  writer.integers(std::span<const std::uint16_t>(list));
  const std::string bytes = writer.take();
  // The 8-byte count 2 comes first, then 0x0102 as 02 01 and 0x0304 as 04 03, which makes 12
  // bytes.
  EXPECT_EQ(bytes, std::string("\x02\0\0\0\0\0\0\0\x02\x01\x04\x03", 12));
  ArchiveReader reader(bytes);
  EXPECT_EQ(reader.integers<std::uint16_t>(), list);
}

TEST(Archive, ShortLongAndDamagedInputIsRefused) {
  ArchiveWriter writer;
  writer.integer(std::uint64_t{5});
  writer.text("hello");
  const std::string whole = writer.take();

  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases{
      {"ends inside an integer", whole.substr(0, 3)},
      {"ends inside a text", whole.substr(0, whole.size() - 1)},
      {"bytes left over", whole + "!"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(
        {
          ArchiveReader reader(c.bytes);
          reader.integer<std::uint64_t>();
          reader.text();
          reader.finish();
        },
        ArchiveError)
        << c.what;
  }
  // A length past the input is refused before anything is allocated for it.
  ArchiveWriter huge;
  // Read as a count of 4-byte items with 0 bytes left, length() throws before the vector is sized.
  huge.integer(std::numeric_limits<std::uint64_t>::max() / 2);
  const std::string bytes = huge.take();
  ArchiveReader reader(bytes);
  EXPECT_THROW(reader.integers<std::uint32_t>(), ArchiveError);
}

}  // namespace
}  // namespace zerin_profile
