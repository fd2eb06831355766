// The .zpc file: round trips, the writer's faults, the reader's index and
// blocks, and loading through the profile loader (by magic, from pipes,
// within limits, with any number of threads).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/compact_profile.h"
#include "io/profile_file.h"
#include "io/zpc_reader.h"
#include "io/zpc_writer.h"
#include "profile/reference/random_profile.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_io {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using zerin_package::profile::StepKind;
using zerin_profile::compact_profile;
using zerin_profile::CompactProfileBuilder;

constexpr std::array kEncodings{ZpcEncoding::Raw, ZpcEncoding::Zstd};

const char* encoding_name(ZpcEncoding encoding) {
  return encoding == ZpcEncoding::Raw ? "raw" : "zstd";
}

// Returns the .zpc bytes of a profile.
std::string zpc_bytes(const CompactProfile& profile, ZpcEncoding encoding) {
  std::ostringstream out;
  const Result<std::uint64_t> written = write_zpc(out, profile, encoding);
  EXPECT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(written.value(), out.str().size());
  return out.str();
}

std::string json_text(const CompactProfile& profile) {
  std::ostringstream out;
  const Result<std::uint64_t> written = write_profile(out, profile);
  EXPECT_TRUE(written.has_value()) << written.error().message;
  return out.str();
}

// Returns the profile in `bytes`, through the loader every front end uses.
CompactProfile loaded(const std::string& bytes, const LoadLimits& limits = {}) {
  Result<CompactProfile> result = parse_profile(bytes, "test.zpc", {}, limits);
  EXPECT_TRUE(result.has_value()) << result.error().message;
  return result ? std::move(result).value() : CompactProfile{};
}

ProfileStep named_step(std::string kernel) {
  ProfileStep step;
  step.kind = StepKind::Compute;
  step.kernel = std::move(kernel);
  step.metadata = {{"rows", "4"}};
  return step;
}

// A tile of `count` samples whose counter wraps halfway, with steps 0 to 2.
TileColumns counted_tile(std::uint32_t physical, std::size_t count) {
  TileColumns tile{physical, {}, {}, {}};
  std::uint32_t cycle = 0xFFFFFFFFU - static_cast<std::uint32_t>(count * 5);
  for (std::size_t i = 0; i < count; ++i) {
    tile.steps.push_back(static_cast<StepId>(i % 3));
    tile.start_cycles.push_back(cycle);
    cycle += 3 + static_cast<std::uint32_t>(i % 7);
    tile.end_cycles.push_back(cycle);
    cycle += static_cast<std::uint32_t>(i % 2);
  }
  return tile;
}

// Tiles on either side of the block size (65,536 samples), an empty one and
// a repeated physical number; a step table with a repeated and an unused
// entry, kept as it is.
CompactProfile block_edges() {
  CompactProfileBuilder builder(1'330'000'000);
  builder.add_step(named_step("a"));
  builder.add_step(named_step("a"));
  builder.add_step(named_step("b"));
  builder.add_step(named_step("unused"));
  for (const auto& [physical, count] : std::vector<std::pair<std::uint32_t, std::size_t>>{
           {3, 0}, {3, 1}, {0, 65535}, {1, 65536}, {2, 65537}, {4, (2 * 65536) + 5}}) {
    builder.add_tile(counted_tile(physical, count));
  }
  return std::move(builder).build().value();
}

TEST(ZpcRoundTrip, RandomProfilesComeBackEqualAndAsJson) {
  const struct {
    const char* why = nullptr;
    zerin_reference::RandomProfileOptions options;
  } variants[] = {
      {"the differential tests' profiles: wraps, crops, empty and repeated tiles, no tiles", {}},
      {"one step run by every sample",
       {.most_tiles = 6, .most_samples_per_tile = 80, .distinct_steps = 1}},
  };
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.why);
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(seed);
      const CompactProfile profile =
          compact_profile(zerin_reference::random_profile(seed, variant.options));
      const std::string json = json_text(profile);
      const CompactProfile from_json = loaded(json);
      for (const ZpcEncoding encoding : kEncodings) {
        SCOPED_TRACE(encoding_name(encoding));
        EXPECT_TRUE(loaded(zpc_bytes(profile, encoding)) == profile);
        EXPECT_EQ(json_text(loaded(zpc_bytes(from_json, encoding))), json);
      }
    }
  }
}

TEST(ZpcRoundTrip, TilesAcrossBlockEdgesComeBackEqual) {
  const CompactProfile profile = block_edges();
  for (const ZpcEncoding encoding : kEncodings) {
    SCOPED_TRACE(encoding_name(encoding));
    const std::string bytes = zpc_bytes(profile, encoding);
    EXPECT_TRUE(loaded(bytes) == profile);

    const Result<ZpcReader> reader = ZpcReader::open_memory(bytes, "edges.zpc");
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    const ZpcIndex& index = reader.value().index();
    std::vector<std::uint32_t> block_counts;
    for (std::size_t t = 0; t < index.tiles.size(); ++t) {
      const ZpcTile& tile = index.tiles[t];
      block_counts.push_back(tile.block_count);
      EXPECT_EQ(tile.physical_tile, profile.tiles()[t].physical_tile);
      EXPECT_EQ(tile.sample_count, profile.tiles()[t].size());
      for (std::size_t k = 0; k < tile.block_count; ++k) {
        const ZpcBlock& block = index.blocks[tile.first_block + k];
        EXPECT_EQ(block.first_sample, 65536 * k);
        EXPECT_EQ(block.first_start, profile.tiles()[t].start_cycles[block.first_sample]);
      }
    }
    EXPECT_THAT(block_counts, ElementsAre(0, 1, 1, 1, 2, 3));
    EXPECT_EQ(index.sample_count, profile.sample_count());
    EXPECT_EQ(first_start(index, 0), std::nullopt);
    EXPECT_EQ(first_start(index, 2), profile.tiles()[2].start_cycles[0]);
  }
}

// A tile given in pieces of any size is stored as the same bytes as the whole
// tile: blocks are cut at 65,536 samples either way.
TEST(ZpcWriter, TilesInPiecesAreWrittenAsWholeTiles) {
  const CompactProfile profile = block_edges();
  for (const ZpcEncoding encoding : kEncodings) {
    SCOPED_TRACE(encoding_name(encoding));
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{65536}, std::size_t{70001}}) {
      SCOPED_TRACE(piece);
      std::ostringstream out;
      ZpcWriter writer(out, profile.clock_hz(), encoding);
      for (const TileColumns& tile : profile.tiles()) {
        writer.begin_tile(tile.physical_tile);
        for (std::size_t first = 0; first < tile.size(); first += piece) {
          const std::size_t count = std::min(piece, tile.size() - first);
          writer.append(std::span(tile.steps).subspan(first, count),
                        std::span(tile.start_cycles).subspan(first, count),
                        std::span(tile.end_cycles).subspan(first, count));
        }
        writer.end_tile();
      }
      ASSERT_TRUE(writer.finish(profile.steps()).has_value());
      EXPECT_TRUE(out.str() == zpc_bytes(profile, encoding));
    }
  }
}

TEST(ZpcWriter, RefusesCallsOutOfOrderAndBadColumns) {
  const std::vector<ProfileStep> steps{named_step("a"), named_step("b")};
  const std::vector<StepId> two_ids{0, 1};
  const std::vector<std::uint32_t> two{1, 2};
  const std::vector<std::uint32_t> one{1};
  const struct {
    const char* why;
    std::function<void(ZpcWriter&)> calls;
    std::string message;
  } cases[] = {
      {"columns of different lengths",
       [&](ZpcWriter& w) {
         w.add_tile({0, two_ids, one, two});
       },
       "tile 0: its columns differ in length (2 step ids, 1 start cycles, 2 end cycles)"},
      {"a piece with columns of different lengths",
       [&](ZpcWriter& w) {
         w.begin_tile(0);
         w.append(two_ids, two, one);
       },
       "tile 0: its columns differ in length (2 step ids, 2 start cycles, 1 end cycles)"},
      {"samples outside a tile", [&](ZpcWriter& w) { w.append(two_ids, two, two); },
       "samples were appended outside a tile"},
      {"a tile begun inside another",
       [&](ZpcWriter& w) {
         w.begin_tile(0);
         w.begin_tile(1);
       },
       "a tile was begun before the one before it was ended"},
      {"a whole tile inside another",
       [&](ZpcWriter& w) {
         w.begin_tile(0);
         w.add_tile({1, two_ids, two, two});
       },
       "a tile was added before the one before it was ended"},
      {"a tile ended that was not begun", [&](ZpcWriter& w) { w.end_tile(); },
       "a tile was ended that was not begun"},
      {"a tile left open", [&](ZpcWriter& w) { w.begin_tile(0); },
       "the last tile was begun but not ended"},
      {"the first fault is kept",
       [&](ZpcWriter& w) {
         w.end_tile();
         w.append(two_ids, two, one);
       },
       "a tile was ended that was not begun"},
      {"a step id outside the table, named by a sample that has it",
       [&](ZpcWriter& w) {
         w.add_tile({4, two_ids, two, two});
         w.add_tile({9, {1, 0, 5, 2}, {1, 2, 3, 4}, {1, 2, 3, 4}});
       },
       "tile 1 (physical 9), sample 2 refers to step 5, but the step table has 2 steps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    for (const ZpcEncoding encoding : kEncodings) {
      std::ostringstream out;
      ZpcWriter writer(out, 1000, encoding);
      c.calls(writer);
      const Result<std::uint64_t> finished = writer.finish(steps);
      ASSERT_FALSE(finished.has_value());
      EXPECT_EQ(finished.error().message, c.message);
    }
  }

  std::vector<ProfileStep> bad_text = steps;
  bad_text[1].kernel = "\xff";
  std::ostringstream out;
  ZpcWriter writer(out, 1000, ZpcEncoding::Zstd);
  EXPECT_EQ(writer.finish(bad_text).error().message,
            "steps[1].kernel: the text is not valid UTF-8");
  EXPECT_EQ(writer.finish(steps).error().message, "finish() was called twice");
}

class ZpcFiles : public testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("zerin-zpc-test-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path path(const std::string& name) const { return directory_ / name; }

  static void put(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }

  static std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  }

 private:
  std::filesystem::path directory_;
};

TEST_F(ZpcFiles, FailedSaveLeavesTheOldFileWholeAndNoTemporary) {
  const auto file = path("profile.zpc");
  put(file, "the previous profile");
  ZpcWriter writer(file, 1000, ZpcEncoding::Zstd);
  writer.add_tile({0, {0, 1}, {1, 2}, {2, 3}});
  const Result<std::uint64_t> finished = writer.finish({});
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message,
            file.string() +
                ": tile 0 (physical 0), sample 1 refers to step 1, but the step table has 0 steps");
  EXPECT_EQ(contents(file), "the previous profile");
  EXPECT_THAT(names(), ElementsAre("profile.zpc"));

  const auto nowhere = path("no-such-directory") / "out.zpc";
  EXPECT_EQ(save_zpc(nowhere, block_edges(), ZpcEncoding::Raw).error().message,
            nowhere.string() + ": cannot open for writing: No such file or directory");
}

TEST_F(ZpcFiles, LoadedByMagicWhateverTheName) {
  const CompactProfile profile = zerin_synthetic::generate({.tiles = 5, .samples_per_tile = 700});
  for (const ZpcEncoding encoding : kEncodings) {
    SCOPED_TRACE(encoding_name(encoding));
    for (const char* name : {"profile.zpc", "profile.json", "profile.json.zst"}) {
      const auto file = path(name);
      const Result<std::uint64_t> saved = save_zpc(file, profile, encoding);
      ASSERT_TRUE(saved.has_value()) << saved.error().message;
      EXPECT_EQ(saved.value(), std::filesystem::file_size(file));
      const Result<CompactProfile> read = load_profile(file);
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_TRUE(read.value() == profile);
    }
  }
  // Tiles of many blocks, read from a file.
  const CompactProfile edges = block_edges();
  for (const ZpcEncoding encoding : kEncodings) {
    const auto file = path("edges.zpc");
    ASSERT_TRUE(save_zpc(file, edges, encoding).has_value());
    const Result<CompactProfile> read = load_profile(file, {}, {.threads = {2}});
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_TRUE(read.value() == edges);
  }
  // And JSON named .zpc is JSON.
  const auto json = path("json.zpc");
  ASSERT_TRUE(save_profile(json, profile).has_value());
  EXPECT_TRUE(load_profile(json).value() == profile);
}

// Writes `bytes` to a descriptor from a thread of its own, then closes it.
class Feeder {
 public:
  Feeder(std::string bytes, std::function<int()> open_writer)
      : thread_([bytes = std::move(bytes), open_writer = std::move(open_writer)] {
          sigset_t pipe_signal;
          sigemptyset(&pipe_signal);
          sigaddset(&pipe_signal, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // EPIPE instead
          const int descriptor = open_writer();
          if (descriptor < 0) {
            return;
          }
          std::size_t done = 0;
          while (done < bytes.size()) {
            const ::ssize_t count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
            if (count < 0 && errno == EINTR) {
              continue;
            }
            if (count <= 0) {
              break;
            }
            done += static_cast<std::size_t>(count);
          }
          ::close(descriptor);
        }) {}
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  Feeder(Feeder&&) = delete;
  Feeder& operator=(Feeder&&) = delete;
  ~Feeder() { thread_.join(); }

 private:
  std::thread thread_;
};

// Puts a descriptor in the place of standard input while it lives.
class StandardInputFrom {
 public:
  explicit StandardInputFrom(int descriptor) : saved_(::dup(STDIN_FILENO)) {
    ::dup2(descriptor, STDIN_FILENO);
    ::close(descriptor);
  }
  StandardInputFrom(const StandardInputFrom&) = delete;
  StandardInputFrom& operator=(const StandardInputFrom&) = delete;
  StandardInputFrom(StandardInputFrom&&) = delete;
  StandardInputFrom& operator=(StandardInputFrom&&) = delete;
  ~StandardInputFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

int open_fifo_writer(const std::filesystem::path& fifo) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int descriptor = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor >= 0) {
      ::fcntl(descriptor, F_SETFL, 0);
      return descriptor;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST_F(ZpcFiles, AFileCutShortAfterOpeningIsAFaultNotACrash) {
  for (const ZpcEncoding encoding : kEncodings) {
    const auto file = path("cut.zpc");
    ASSERT_TRUE(save_zpc(file, block_edges(), encoding).has_value());
    const std::uint64_t file_size = std::filesystem::file_size(file);
    const Result<ZpcReader> reader = ZpcReader::open(file);
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    std::filesystem::resize_file(file, 100);
    const Result<CompactProfile> read = reader.value().load();
    ASSERT_FALSE(read.has_value());
    // The first tile with samples past byte 100 is named.
    EXPECT_THAT(read.error().message,
                StartsWith(file.string() + ": tile 2 (physical 0), block 0 (samples 0 to 65534, "
                                           "byte offset "));
    EXPECT_THAT(
        read.error().message,
        HasSubstr("): the file ends at byte offset 100 although it was " +
                  std::to_string(file_size) + " bytes when opened; it changed while being read"));
  }
}

TEST_F(ZpcFiles, ReadFromPipesAndFifosWithinTheLimit) {
  const CompactProfile profile = zerin_synthetic::generate({.tiles = 4, .samples_per_tile = 900});
  const std::string bytes = zpc_bytes(profile, ZpcEncoding::Zstd);
  {
    const auto fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Feeder feeder(bytes, [&] { return open_fifo_writer(fifo); });
    const Result<CompactProfile> read = load_profile(fifo);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_TRUE(read.value() == profile);
  }
  for (const std::uint64_t limit : {std::uint64_t{1} << 30U, std::uint64_t{1000}}) {
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe(ends.data()), 0);
    const Feeder feeder(bytes, [&] { return ends[1]; });
    const StandardInputFrom input(ends[0]);
    const Result<CompactProfile> read = load_profile("-", {}, {.max_input_size = limit});
    if (limit > bytes.size()) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_TRUE(read.value() == profile);
    } else {
      EXPECT_EQ(read.error().message,
                "standard input: the .zpc file is larger than the limit of 1000 bytes on the "
                "size of a profile; --max-input-size raises it");
    }
  }
}

TEST(ZpcLoad, RefusesColumnsBeyondTheLimitBeforeReadingThem) {
  const CompactProfile profile = block_edges();
  const std::uint64_t columns = 12 * profile.sample_count();
  for (const ZpcEncoding encoding : kEncodings) {
    const std::string bytes = zpc_bytes(profile, encoding);
    EXPECT_TRUE(loaded(bytes, {.max_input_size = columns}) == profile);
    EXPECT_EQ(parse_profile(bytes, "big.zpc", {}, {.max_input_size = columns - 1}).error().message,
              "big.zpc: the profile's 327686 samples take 3932232 bytes (3.7 MiB) (12 bytes a "
              "sample), more than the limit of 3932231 bytes (3.7 MiB) on the size of a "
              "profile; --max-input-size raises it");
  }
}

TEST(ZpcLoad, ProgressCountsColumnBytesUpToTheirTotal) {
  const CompactProfile profile = block_edges();
  const std::uint64_t total = 12 * profile.sample_count();
  for (const std::size_t threads : {1U, 2U}) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    const Result<CompactProfile> read =
        parse_profile(zpc_bytes(profile, ZpcEncoding::Zstd), "p.zpc",
                      [&](std::uint64_t done, std::uint64_t all) { calls.emplace_back(done, all); },
                      {.threads = {threads}});
    ASSERT_TRUE(read.has_value());
    ASSERT_GE(calls.size(), 2U);
    EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, total));
    EXPECT_EQ(calls.back(), std::make_pair(total, total));
    for (std::size_t i = 1; i < calls.size(); ++i) {
      EXPECT_LE(calls[i - 1].first, calls[i].first);
      EXPECT_EQ(calls[i].second, total);
    }
  }
}

// The reader's own view: opening reads the index, never a sample, and a block
// can be read on its own.
TEST(ZpcReaderIndex, OpeningReadsNoSampleAndBlocksReadAlone) {
  const CompactProfile profile = block_edges();
  for (const ZpcEncoding encoding : kEncodings) {
    SCOPED_TRACE(encoding_name(encoding));
    std::string bytes = zpc_bytes(profile, encoding);
    const Result<ZpcReader> opened = ZpcReader::open_memory(bytes, "edges.zpc");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    const ZpcReader& reader = opened.value();
    EXPECT_EQ(reader.index().clock_hz, profile.clock_hz());
    EXPECT_EQ(reader.index().encoding, encoding);
    EXPECT_EQ(reader.index().file_size, bytes.size());
    EXPECT_TRUE(std::equal(reader.steps().begin(), reader.steps().end(), profile.steps().begin(),
                           profile.steps().end()));

    // Block 1 of tile 5: samples 65536 to 131071.
    const TileColumns& tile = profile.tiles()[5];
    std::vector<StepId> steps(65536);
    std::vector<std::uint32_t> starts(65536);
    std::vector<std::uint32_t> ends(65536);
    ZpcScratch scratch;
    ASSERT_EQ(reader.read_block(5, 1, {steps, starts, ends}, scratch), std::nullopt);
    EXPECT_TRUE(std::equal(steps.begin(), steps.end(), tile.steps.begin() + 65536));
    EXPECT_TRUE(std::equal(starts.begin(), starts.end(), tile.start_cycles.begin() + 65536));
    EXPECT_TRUE(std::equal(ends.begin(), ends.end(), tile.end_cycles.begin() + 65536));
    EXPECT_EQ(
        reader.read_block(5, 1, {steps, starts, std::span(ends).first(3)}, scratch)->message,
        "edges.zpc: tile 5 (physical 4), block 1 (samples 65536 to 131071, byte offset " +
            std::to_string(reader.index().blocks[reader.index().tiles[5].first_block + 1].offset) +
            "): the columns to read it into do not hold its 65536 samples");

    // Every sample's bytes wiped: the index still opens alike.
    const ZpcTile& first = reader.index().tiles.front();
    const std::uint64_t data_end =
        reader.index().tiles.back().offset + reader.index().tiles.back().size;
    std::string wiped = bytes;
    std::fill(wiped.begin() + static_cast<std::ptrdiff_t>(first.offset),
              wiped.begin() + static_cast<std::ptrdiff_t>(data_end), '\0');
    const Result<ZpcReader> reopened = ZpcReader::open_memory(wiped, "edges.zpc");
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
    EXPECT_EQ(reopened.value().index(), reader.index());
    EXPECT_THAT(reopened.value().load().error().message, HasSubstr("tile 1 (physical 3), block 0"));
  }
}

}  // namespace
}  // namespace zerin_io
