#include "cli/format_version.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <fstream>
#include <istream>
#include <memory>
#include <streambuf>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/zpc_format.h"

namespace zerin_cli {
namespace {

constexpr std::array<unsigned char, 4> kZstdMagic{0x28, 0xB5, 0x2F, 0xFD};

// Decompresses a zstd stream on demand, one block at a time, so a reader that
// stops early decompresses only what it read.
class ZstdReader : public std::streambuf {
 public:
  explicit ZstdReader(std::istream& source)
      : source_(source), stream_(ZSTD_createDStream(), ZSTD_freeDStream) {}

 protected:
  int_type underflow() override {
    if (stream_ == nullptr) {
      return traits_type::eof();
    }
    while (true) {
      if (input_.pos == input_.size) {
        source_.read(compressed_.data(), static_cast<std::streamsize>(compressed_.size()));
        const auto count = static_cast<std::size_t>(source_.gcount());
        if (count == 0) {
          return traits_type::eof();
        }
        input_ = ZSTD_inBuffer{compressed_.data(), count, 0};
      }
      ZSTD_outBuffer output{plain_.data(), plain_.size(), 0};
      if (ZSTD_isError(ZSTD_decompressStream(stream_.get(), &output, &input_)) != 0U) {
        return traits_type::eof();
      }
      if (output.pos > 0) {
        setg(plain_.data(), plain_.data(), plain_.data() + output.pos);
        return traits_type::to_int_type(plain_.front());
      }
    }
  }

 private:
  std::istream& source_;
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream_;
  std::vector<char> compressed_ = std::vector<char>(ZSTD_DStreamInSize());
  std::vector<char> plain_ = std::vector<char>(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input_{nullptr, 0, 0};
};

// Catches the top-level "version" string and stops the parse there.
class VersionCatcher {
 public:
  using Json = nlohmann::json;

  std::optional<std::string> version;

  bool null() { return value(); }
  bool boolean(bool /*value*/) { return value(); }
  bool number_integer(Json::number_integer_t /*value*/) { return value(); }
  bool number_unsigned(Json::number_unsigned_t /*value*/) { return value(); }
  bool number_float(Json::number_float_t /*value*/, const std::string& /*text*/) { return value(); }
  bool string(std::string& text) {
    if (depth_ == 1 && in_version_) {
      version = text;
      return false;
    }
    return value();
  }
  bool binary(Json::binary_t& /*value*/) { return value(); }
  bool start_object(std::size_t /*elements*/) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*elements*/) { return open(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    in_version_ = depth_ == 1 && name == "version";
    return true;
  }
  static bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                          const nlohmann::detail::exception& /*error*/) {
    return false;
  }

 private:
  // A version member that holds anything but a text is no version.
  bool value() const { return depth_ != 1 || !in_version_; }
  bool open() {
    if (!value()) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool in_version_ = false;
};

// Reads a text in memory as a stream, without copying it.
class MemoryReader : public std::streambuf {
 public:
  explicit MemoryReader(std::string_view text) {
    // The get area is only ever read.
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

bool has_zstd_magic(std::string_view head) {
  return head.size() >= kZstdMagic.size() &&
         std::equal(kZstdMagic.begin(), kZstdMagic.end(), head.begin(),
                    [](unsigned char magic, char byte) {
                      return static_cast<unsigned char>(byte) == magic;
                    });
}

// Returns "major.minor" of a .zpc header at the start of `head`, if it is one.
std::optional<std::string> zpc_version(std::string_view head) {
  if (!zerin_io::zpc::has_magic(head) || head.size() < zerin_io::zpc::kHeaderMinor + 2) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
  return std::to_string(zerin_io::zpc::load<std::uint16_t>(bytes + zerin_io::zpc::kHeaderMajor)) +
         "." +
         std::to_string(zerin_io::zpc::load<std::uint16_t>(bytes + zerin_io::zpc::kHeaderMinor));
}

// Returns the version in the JSON text that `in` holds, or holds compressed.
std::optional<std::string> version_in(std::istream& in, bool zstd) {
  VersionCatcher catcher;
  if (zstd) {
    ZstdReader reader(in);
    std::istream plain(&reader);
    nlohmann::json::sax_parse(plain, &catcher);
  } else {
    nlohmann::json::sax_parse(in, &catcher);
  }
  return catcher.version;
}

}  // namespace

std::optional<std::string> format_version(const std::filesystem::path& path) {
  // The load has read a pipe or FIFO already; opening a FIFO again would wait
  // for a writer that never comes.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  std::array<char, zerin_io::zpc::kHeaderSize> head{};
  file.read(head.data(), head.size());
  const std::string_view read(head.data(), static_cast<std::size_t>(file.gcount()));
  if (zerin_io::zpc::has_magic(read)) {
    return zpc_version(read);
  }
  const bool zstd = has_zstd_magic(read);
  file.clear();
  file.seekg(0);
  if (!file) {
    return std::nullopt;
  }
  return version_in(file, zstd);
}

std::optional<std::string> format_version_in(std::string_view contents) {
  if (zerin_io::zpc::has_magic(contents)) {
    return zpc_version(contents);
  }
  MemoryReader reader(contents);
  std::istream in(&reader);
  return version_in(in, has_zstd_magic(contents));
}

}  // namespace zerin_cli
