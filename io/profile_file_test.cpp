/*
 * Tests the profile file writer and reader: profiles go through write_profile, save_profile,
 * parse_profile and load_profile, plain or zstd, and must come back equal. Profiles come in two
 * forms, record reports and compact step tables. Helpers build file text in memory, and a fixture
 * gives each test its own temporary directory for saving and loading by path. Descriptor helpers
 * feed pipes and FIFOs from a thread and swap standard input, so loads from streams of unknown
 * size run too. The load tests check exact error messages (JSON path, line, column, byte offset),
 * the input and zstd window limits, and progress calls whose total the tests expect to be twice
 * the input's size.
 */
#include "io/profile_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/compact_profile.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_io {
namespace {

using testing::Each;
using testing::ElementsAre;
using testing::Field;
using testing::HasSubstr;
using testing::Lt;
using testing::StartsWith;
using zerin_package::profile::CycleSample;
using zerin_package::profile::ExchangeActivityKind;
using zerin_package::profile::ProfileStep;
using zerin_package::profile::StepKind;
using zerin_profile::compact_profile;
using zerin_profile::CompactProfileBuilder;
using zerin_profile::OwnedTileColumns;
using zerin_profile::profile_report;

// The largest 32-bit value, used for counters, indices and tile numbers that must survive the file
// at their upper bound.
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Returns the file text of a profile, compact or records.
template <typename Profile>
std::string written(const Profile& profile, Compression compression) {
  // Writes to memory, so callers compare text and parse it without touching the disk.
  std::ostringstream out;
  const Result<std::uint64_t> bytes = write_profile(out, profile, compression);
  // EXPECT rather than ASSERT, because this helper must still return a string; a failed write is
  // reported and whatever reached the stream is returned.
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message;
  // The count write_profile returns must be exactly the number of bytes it put on the stream.
  EXPECT_EQ(bytes.value(), out.str().size());
  return out.str();
}

// Returns the error message of loading `text`, or "loaded" when it loads.
std::string load_error(const std::string& text, std::string_view name = "bad.json",
                       const LoadLimits& limits = {}) {
  // Parses with no progress function and the given limits; the name only prefixes the messages, as
  // in "bad.json: ...".
  const Result<CompactProfile> loaded = parse_profile(text, name, {}, limits);
  return loaded ? "loaded" : loaded.error().message;
}

// Returns the records of the profile in `text`; empty records when it does not
// load (the test fails).
ProfileReport loaded_records(const std::string& text) {
  // No limits argument, so the loader's defaults apply.
  const Result<CompactProfile> loaded = parse_profile(text, "test.json");
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
  // value() is only taken on success; on failure an empty report is returned, the failure having
  // been recorded above.
  return loaded ? profile_report(loaded.value()) : ProfileReport{};
}

ProfileReport generated() {
  // Six tiles of 300 samples each over five kernels, which the round-trip case names describe as
  // holding shared steps, wraps and activities.
  return zerin_synthetic::generate_profile({.tiles = 6, .samples_per_tile = 300, .kernels = 5});
}

// A profile that holds the extremes of every field.
ProfileReport edge_profile() {
  ProfileStep step;
  // Every 32-bit step field at its maximum, so any narrowing or signed handling on the way through
  // the file would change a value.
  step.local_index = kMax32;
  step.phase = kMax32;
  step.epoch = kMax32;
  // Each class of JSON escape: quote, backslash, slash, tab, newline, an embedded NUL, added
  // through std::string because a literal would end at it, then control bytes and DEL.
  step.operation = "quote \" backslash \\ slash / tab \t newline \n nul " + std::string(1, '\0') +
                   " \x01\x1f\x7f";
  step.kind = StepKind::Synchronization;
  step.kernel = "h\xc3\xa4\xc3\x9flich \xe2\x9c\x93 \xf0\x9d\x84\x9e";  // häßlich ✓ 𝄞
  // An empty name and value and a name given twice: metadata is an ordered list of pairs, so both
  // "reason" entries and their order must come back.
  step.metadata = {{"", ""}, {"reason", "ExchangeBarrier"}, {"reason", "again"}};
  step.exchange_event_cycles = kMax32;
  // Activity fields at 16- and 32-bit extremes, including an end below its start and a kind value,
  // 65535, outside the named kinds.
  step.exchange_activities = {{std::numeric_limits<std::uint16_t>::max(), true,
                               ExchangeActivityKind::PartnerBusy, 0, kMax32},
                              {0, false, ExchangeActivityKind::Send, kMax32, 0},
                              {1, false, static_cast<ExchangeActivityKind>(65535), 1, 2}};
  ProfileStep unknown_kind;
  // A step kind outside the named ones, which the file stores as a number rather than a name.
  unknown_kind.kind = static_cast<StepKind>(4);
  ProfileStep long_text;  // compresses far better than the first guess of the reader
  long_text.kind = StepKind::Compute;
  // 3 << 20 = 3145728 copies of one letter in a single text field.
  long_text.operation = std::string(std::size_t{3} << 20U, 'a');

  ProfileReport report;
  // clock_hz at the 64-bit maximum, 18446744073709551615; one more is refused in the malformed
  // rows below.
  report.clock_hz = std::numeric_limits<std::uint64_t>::max();
  // Tile number kMax32 with two samples of the same step, one at both counters' maximum and one
  // starting at zero.
  report.tiles.push_back({kMax32, {{step, kMax32, kMax32}, {step, 0, kMax32}}});
  // A tile with no samples between two tiles that have some.
  report.tiles.push_back({0, {}});
  // Tile 7 mixes the unknown-kind step, the long text and the extreme step once more, so one step
  // recurs across tiles.
  report.tiles.push_back({7, {{unknown_kind, 5, 1}, {long_text, kMax32, 0}, {step, 1, 0}}});
  return report;
}

// A small profile with every kind of field, for damaging its text.
ProfileReport small_profile() {
  ProfileStep exchange;
  exchange.phase = 3;
  exchange.kind = StepKind::Exchange;
  exchange.metadata = {{"reason", "ExchangeBarrier"}};
  exchange.exchange_event_cycles = 90;
  exchange.exchange_activities = {{2, true, ExchangeActivityKind::Receive, 10, 80}};
  ProfileStep compute;
  compute.kind = StepKind::Compute;
  compute.kernel = "k\u00e9";
  compute.operation = "op";
  // Clock 1000; tile 4 runs compute then exchange, and tile 5 reuses the exchange step with a
  // start of 4294967290 above its end of 3, a pair the file keeps as given.
  return {1000, {{4, {{compute, 1, 50}, {exchange, 50, 140}}}, {5, {{exchange, 4294967290, 3}}}}};
}

TEST(ProfileFileRoundTrip, RecordsThroughTheFileComeBackEqual) {
  // Each case names its purpose, which SCOPED_TRACE prints with any failure inside the loop.
  const struct {
    const char* why = nullptr;
    ProfileReport report;
  } cases[] = {
      {"generated: shared steps, wraps, activities", generated()},
      {"extremes, escapes, UTF-8, unknown kinds, empty tile, long text", edge_profile()},
      {"no tiles", ProfileReport{}},
      {"tiles without samples", ProfileReport{5, {{1, {}}, {2, {}}}}},
  };
  // Every case goes through both compressions; parse_profile gets no compression argument, so it
  // must tell them apart from the bytes alone.
  for (const auto& c : cases) {
    for (const Compression compression : {Compression::None, Compression::Zstd}) {
      SCOPED_TRACE(c.why);
      SCOPED_TRACE(compression == Compression::Zstd ? "zstd" : "plain");
      // Records are turned into a compact profile before writing and the loaded compact profile
      // back into records, so the equality covers both conversions as well as the file.
      const Result<CompactProfile> loaded =
          parse_profile(written(compact_profile(c.report), compression), "rt");
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
      EXPECT_TRUE(profile_report(loaded.value()) == c.report);
    }
  }
}

// A compact profile whose table holds a step twice and one that no sample
// uses, as a file may: the loader keeps the table as it is.
CompactProfile table_as_it_is() {
  ProfileStep step;
  step.kind = StepKind::Compute;
  step.kernel = "k";
  ProfileStep unused;
  unused.operation = "never run";
  CompactProfileBuilder builder(77);
  // Steps 0 and 2 are equal and step 1 is used by no sample; the loaded table must keep all three
  // in this order, neither merged nor dropped.
  builder.add_step(step);
  builder.add_step(unused);
  builder.add_step(step);
  // Tile 9 as columns of equal length: step ids 2, 0, 2, starts 1, 2, 3 and ends 2, 3, kMax32.
  builder.add_tile(OwnedTileColumns{9, {2, 0, 2}, {1, 2, 3}, {2, 3, kMax32}});
  // A tile whose three columns are all empty.
  builder.add_tile(OwnedTileColumns{3, {}, {}, {}});
  // build() returns a result; value() assumes this fixed table is accepted.
  return std::move(builder).build().value();
}

TEST(ProfileFileRoundTrip, CompactThroughTheFileComesBackEqual) {
  const struct {
    const char* why = nullptr;
    CompactProfile profile;
  } cases[] = {
      {"a repeated and an unused step stay in the table", table_as_it_is()},
      {"generated", zerin_synthetic::generate({.tiles = 5, .samples_per_tile = 200, .seed = 2})},
      {"extremes, escapes, UTF-8, unknown kinds, empty tile, long text",
       compact_profile(edge_profile())},
      {"empty", CompactProfile{}},
  };
  for (const auto& c : cases) {
    for (const Compression compression : {Compression::None, Compression::Zstd}) {
      SCOPED_TRACE(c.why);
      SCOPED_TRACE(compression == Compression::Zstd ? "zstd" : "plain");
      const std::string text = written(c.profile, compression);
      const Result<CompactProfile> loaded = parse_profile(text, "rt");
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
      EXPECT_TRUE(loaded.value() == c.profile);
      // Writing the loaded profile again must give the same bytes, plain or zstd, so the text
      // depends only on the profile.
      EXPECT_TRUE(written(loaded.value(), compression) == text) << "written alike again";
    }
  }
}

TEST(ProfileFileRoundTrip, StoresASharedStepOnce) {
  ProfileStep step;
  step.kind = StepKind::Compute;
  step.kernel = "k";
  ProfileStep other = step;
  other.metadata = {{"active", "false"}};
  // Three samples over two distinct steps that differ only in their metadata.
  const std::vector<CycleSample> samples{{step, 0, 1}, {other, 1, 2}, {step, 2, 3}};
  // Both tiles hold the same samples, so step is used four times and other twice.
  const ProfileReport report{1, {{0, samples}, {1, samples}}};

  const std::string text = written(report, Compression::None);
  std::size_t steps = 0;
  // Each step entry in the written table carries one "local_index" key, so counting the key counts
  // the stored steps.
  for (std::size_t at = text.find("\"local_index\""); at != std::string::npos;
       at = text.find("\"local_index\"", at + 1)) {
    ++steps;
  }
  // Two entries for six samples: equal steps share one table index.
  EXPECT_EQ(steps, 2U);
  // Samples are written as [step index, start, end] arrays, one per line; step has index 0 and
  // other index 1.
  EXPECT_THAT(text, HasSubstr("[0,0,1],\n      [1,1,2],\n      [0,2,3]"));
}

TEST(ProfileFileWrite, NamesAStepOfACompactProfileWhoseTextIsNotUtf8) {
  ProfileStep step;
  // \xc3 opens a two-byte UTF-8 sequence that the name ends before its second byte, so the second
  // metadata name is not valid UTF-8.
  step.metadata = {{"ok", "fine"}, {"bad\xc3", "x"}};
  CompactProfileBuilder builder;
  builder.add_step(ProfileStep{});
  builder.add_step(step);  // used by no sample: still written, so still checked
  const CompactProfile profile = std::move(builder).build().value();

  std::ostringstream out;
  const Result<std::uint64_t> bytes = write_profile(out, profile, Compression::None);
  ASSERT_FALSE(bytes.has_value());
  // A compact profile names the place by table index, steps[1], where the records test below names
  // tile and sample.
  EXPECT_EQ(bytes.error().message, "steps[1].metadata[1].name: the text is not valid UTF-8");
  // The check runs before any output, so the stream stays empty.
  EXPECT_TRUE(out.str().empty());
}

TEST(ProfileFileWrite, RefusesATextThatIsNotUtf8BeforeWritingAnything) {
  ProfileReport report = generated();
  // 0xE9 alone is a lead byte with no continuation byte, so the appended value is not valid UTF-8.
  report.tiles[1].samples[4].step.metadata.push_back({"note", "caf\xe9"});

  std::ostringstream out;
  const Result<std::uint64_t> bytes = write_profile(out, report, Compression::Zstd);
  ASSERT_FALSE(bytes.has_value());
  // The appended entry is the last one, so its index is the metadata size minus one.
  const std::string place = "tiles[1].samples[4].step.metadata[" +
                            std::to_string(report.tiles[1].samples[4].step.metadata.size() - 1) +
                            "].value";
  EXPECT_EQ(bytes.error().message, place + ": the text is not valid UTF-8");
  // Even with zstd, no byte, not even a frame header, reaches the stream.
  EXPECT_TRUE(out.str().empty());
}

class ProfileFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the directory unique per test, so parallel runs of this
    // binary and successive tests do not see each other's files.
    directory_ = std::filesystem::temp_directory_path() /
                 ("zerin-io-test-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
  }
  // Removes the directory with everything in it after each test, FIFOs and leftovers included.
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path path(const std::string& name) const { return directory_ / name; }

  static void put(const std::filesystem::path& file, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when put() returns; binary mode writes the bytes unchanged.
    std::ofstream(file, std::ios::binary) << bytes;
  }

 private:
  std::filesystem::path directory_;
};

TEST_F(ProfileFiles, RecogniseCompressionByContentNotName) {
  const ProfileReport report = generated();
  // Misleading names on purpose.
  const auto compressed = path("profile.json");
  // Each name suggests the other compression, so a loader that chose by extension would misread
  // both.
  const auto plain = path("profile.json.zst");
  const Result<std::uint64_t> compressed_bytes =
      save_profile(compressed, report, Compression::Zstd);
  const Result<std::uint64_t> plain_bytes = save_profile(plain, report, Compression::None);
  ASSERT_TRUE(compressed_bytes.has_value());
  ASSERT_TRUE(plain_bytes.has_value());
  EXPECT_EQ(compressed_bytes.value(), std::filesystem::file_size(compressed));
  // The zstd file must be under a quarter of the plain size, which also shows the compression was
  // applied.
  EXPECT_LT(compressed_bytes.value() * 4, plain_bytes.value());

  // Both load to the same records: the loader tells zstd from JSON by content.
  for (const auto& file : {compressed, plain}) {
    const Result<CompactProfile> loaded = load_profile(file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_TRUE(profile_report(loaded.value()) == report);
  }
}

TEST_F(ProfileFiles, ProgressRisesSteadilyToTwiceTheFileSize) {
  const auto file = path("profile.zst");
  ASSERT_TRUE(save_profile(file, generated(), Compression::Zstd).has_value());
  const std::uint64_t size = std::filesystem::file_size(file);

  // Each progress call's (done, total) pair, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  ASSERT_TRUE(load_profile(file, [&](std::uint64_t done, std::uint64_t total) {
                calls.emplace_back(done, total);
              }).has_value());
  // At least a first and a last call and at most 300, so progress is not reported per byte or per
  // sample.
  ASSERT_GE(calls.size(), 2U);
  EXPECT_LE(calls.size(), 300U);
  // The first call has done 0 and already gives the total as twice the file size.
  EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, 2 * size));
  // Done reaches the total exactly at the last call.
  EXPECT_EQ(calls.back(), std::make_pair(2 * size, 2 * size));
  // Done never goes back, and the total never changes between calls.
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_LE(calls[i - 1].first, calls[i].first);
    EXPECT_EQ(calls[i].second, 2 * size);
  }
}

// The calls a load makes to its progress function.
using ProgressCalls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST_F(ProfileFiles, ProgressMovesWhileASmallCompressedFileExpands) {
  const auto file = path("expands.zst");
  ASSERT_TRUE(save_profile(file, zerin_synthetic::generate({.tiles = 4, .samples_per_tile = 15000}),
                           Compression::Zstd)
                  .has_value());
  const std::uint64_t size = std::filesystem::file_size(file);
  // With the whole file below one read, progress inside (0, size) cannot come from reads alone; it
  // has to be reported while the text expands.
  ASSERT_LT(size, std::uint64_t{1} << 20U) << "smaller than one read of the input";

  ProgressCalls calls;
  ASSERT_TRUE(load_profile(file, [&](std::uint64_t done, std::uint64_t total) {
                calls.emplace_back(done, total);
              }).has_value());
  // Counts calls whose done lies strictly between 0 and the file size.
  std::size_t while_reading = 0;
  for (const auto& call : calls) {
    while_reading += call.first > 0 && call.first < size ? 1U : 0U;
  }
  // At least four such calls for 4 tiles of 15000 samples.
  EXPECT_GE(while_reading, 4U);
}

// Writes bytes to a pipe or FIFO from a thread for as long as a reader takes
// them; a reader that stops early makes the writes fail, never hang.
class Feeder {
 public:
  // `open_writer` returns the descriptor to write to, or -1.
  Feeder(std::string bytes, std::function<int()> open_writer)
      : thread_([bytes = std::move(bytes), open_writer = std::move(open_writer)] {
          // Only this thread's signal mask changes, so the test's own thread keeps its SIGPIPE
          // handling.
          sigset_t pipe_signal;
          sigemptyset(&pipe_signal);
          sigaddset(&pipe_signal, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // EPIPE instead
          // Opened inside the thread: for a FIFO the open waits for the loader, which runs on the
          // test's thread.
          const int descriptor = open_writer();
          // Without a descriptor the thread ends at once, writing nothing.
          if (descriptor < 0) {
            return;
          }
          std::size_t done = 0;
          // Loops because write() may take fewer bytes than asked, as when a pipe is full.
          while (done < bytes.size()) {
            const ::ssize_t count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
            // A write interrupted by a signal is retried.
            if (count < 0 && errno == EINTR) {
              continue;
            }
            // An error such as EPIPE, or a write of nothing, ends the feed; closing the descriptor
            // then gives the reader end of input.
            if (count <= 0) {
              break;
            }
            done += static_cast<std::size_t>(count);
          }
          ::close(descriptor);
        }) {}
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  // Joining waits for the thread, so the reader must have taken every byte or closed its end
  // first; otherwise a blocked write would hang here.
  ~Feeder() { thread_.join(); }

 private:
  std::thread thread_;
};

// Puts a descriptor in the place of standard input while it lives, and closes
// it.
class StandardInputFrom {
 public:
  // Keeps a duplicate of the current standard input for the destructor, then puts descriptor in
  // its place and closes the original number, so this object owns it.
  explicit StandardInputFrom(int descriptor) : saved_(::dup(STDIN_FILENO)) {
    ::dup2(descriptor, STDIN_FILENO);
    ::close(descriptor);
  }
  StandardInputFrom(const StandardInputFrom&) = delete;
  StandardInputFrom& operator=(const StandardInputFrom&) = delete;
  // Restoring standard input closes the descriptor that stood in for it; for a pipe that is the
  // read end, so any pending write in a Feeder fails.
  ~StandardInputFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  // Duplicate of the standard input in force before construction.
  int saved_;
};

// Opens a FIFO for writing once a reader has it open; gives up after a while
// (a loader that never opens it fails the test rather than hanging it).
int open_fifo_writer(const std::filesystem::path& fifo) {
  // 1000 tries 10 ms apart give the loader about ten seconds to open the FIFO.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // O_NONBLOCK makes this open fail at once while no reader has the FIFO open, where a blocking
    // open would wait without end.
    const int descriptor = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor >= 0) {
      ::fcntl(descriptor, F_SETFL, 0);  // blocking writes from here on
      return descriptor;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // -1 makes the Feeder give up without writing.
  return -1;
}

TEST_F(ProfileFiles, ReadStandardInputPipesAndFifos) {
  // One profile loaded five ways below, each compared with the original.
  const CompactProfile profile = zerin_synthetic::generate({.tiles = 6, .samples_per_tile = 3000});
  enum class Way { StandardInputPipe, DevStdinPipe, Fifo, StandardInputFile };
  const struct {
    const char* why = nullptr;
    Way way = Way::StandardInputPipe;
    Compression compression = Compression::None;
  } cases[] = {
      {"\"-\" on a pipe, plain: no size to ask for", Way::StandardInputPipe, Compression::None},
      {"\"-\" on a pipe, zstd", Way::StandardInputPipe, Compression::Zstd},
      {"/dev/stdin on a pipe, a path that is no regular file", Way::DevStdinPipe,
       Compression::None},
      {"a FIFO", Way::Fifo, Compression::Zstd},
      {"\"-\" on a regular file, whose size is known", Way::StandardInputFile, Compression::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The expected progress total below is twice this text's length, even where the source's size
    // is unknown in advance.
    const std::string bytes = written(profile, c.compression);
    ProgressCalls calls;
    const Progress progress = [&](std::uint64_t done, std::uint64_t total) {
      calls.emplace_back(done, total);
    };
    // Holds the result past each branch's scope, at whose end the Feeder and the standard input
    // swap are destroyed.
    std::optional<Result<CompactProfile>> loaded;
    if (c.way == Way::Fifo) {
      const auto fifo = path("fifo");
      // The FIFO is made inside the test's directory, which TearDown removes.
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      // The Feeder opens the write end from its thread once the loader has opened the FIFO for
      // reading.
      const Feeder feeder(bytes, [&] { return open_fifo_writer(fifo); });
      loaded.emplace(load_profile(fifo, progress));
    } else if (c.way == Way::StandardInputFile) {
      const auto file = path("input.json");
      put(file, bytes);
      // Standard input becomes a regular file, so its size can be known up front.
      const StandardInputFrom input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      loaded.emplace(load_profile("-", progress));
    } else {
      // ends[0] is the read end, ends[1] the write end, which the Feeder writes to and closes.
      std::array<int, 2> ends{};
      ASSERT_EQ(::pipe(ends.data()), 0);
      const Feeder feeder(bytes, [&] { return ends[1]; });
      // Declared after the Feeder, so it is destroyed first: standard input is restored and the
      // read end closed before the Feeder's destructor joins its thread.
      const StandardInputFrom input(ends[0]);
      // /dev/stdin is a path the loader opens like a file, yet it leads to the pipe, which is no
      // regular file.
      loaded.emplace(load_profile(c.way == Way::DevStdinPipe ? "/dev/stdin" : "-", progress));
    }
    ASSERT_TRUE(loaded->has_value()) << loaded->error().message;
    EXPECT_TRUE(loaded->value() == profile);
    ASSERT_FALSE(calls.empty());
    // Whatever the source, the last call reports twice the text length as both done and total.
    EXPECT_EQ(calls.back(), std::make_pair(2 * bytes.size(), 2 * bytes.size()));
  }

  // Standard input is named as such, and a pipe stops at the limit.
  std::array<int, 2> ends{};
  ASSERT_EQ(::pipe(ends.data()), 0);
  // The whole profile, far more than 5000 bytes, so the Feeder is still writing when the loader
  // stops; destroying input first makes those writes fail with EPIPE rather than block.
  const Feeder feeder(written(profile, Compression::None), [&] { return ends[1]; });
  const StandardInputFrom input(ends[0]);
  // A pipe has no size to check up front, so the limit is met while reading; the message names
  // "standard input" instead of "-" and gives 5000 bytes as 4.8 KiB, since 5000 / 1024 = 4.88.
  EXPECT_EQ(load_profile("-", {}, {.max_input_size = 5000}).error().message,
            "standard input: the text is larger than 5000 bytes (4.8 KiB), the limit on the size "
            "of a profile's text; --max-input-size raises it");
}

TEST_F(ProfileFiles, ReportUnreadableFilesByName) {
  const auto missing = path("missing.json");
  // Errors begin with the path and add the system's text for the open's errno.
  EXPECT_EQ(load_profile(missing).error().message,
            missing.string() + ": cannot open: No such file or directory");
  // path("") is the test directory itself, so the open fails with EISDIR.
  EXPECT_EQ(load_profile(path("")).error().message,
            path("").string() + ": cannot open: Is a directory");
}

TEST_F(ProfileFiles, FailedSaveLeavesNoFile) {
  ProfileReport report = generated();
  // 0xFF never occurs in UTF-8, so the first sample's kernel fails the check.
  report.tiles[0].samples[0].step.kernel = "\xff";
  const auto file = path("out.json");
  const Result<std::uint64_t> bytes = save_profile(file, report, Compression::None);
  ASSERT_FALSE(bytes.has_value());
  // save_profile puts the path before the writer's own place and message.
  EXPECT_EQ(bytes.error().message,
            file.string() + ": tiles[0].samples[0].step.kernel: the text is not valid UTF-8");
  // No file remains after the refused save.
  EXPECT_FALSE(std::filesystem::exists(file));

  // The parent directory does not exist, so opening for writing fails with ENOENT.
  const auto nowhere = path("no-such-directory") / "out.json";
  EXPECT_EQ(save_profile(nowhere, generated()).error().message,
            nowhere.string() + ": cannot open for writing: No such file or directory");
}

// Lowers the limit on the size of files this process writes while it lives;
// a write past it fails with EFBIG, as on a full disk.
class FileSizeLimit {
 public:
  // Saves the limit and ignores SIGXFSZ before lowering it, so a write past the limit fails
  // instead of the signal ending the process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit is lowered; the hard limit stays, so the destructor can raise it back.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores the limit, then the signal action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  FileSizeLimit(FileSizeLimit&&) = delete;
  FileSizeLimit& operator=(FileSizeLimit&&) = delete;

 private:
  // The limit in force before construction, restored on destruction.
  rlimit saved_{};
  // The SIGXFSZ action in force before construction, restored on destruction.
  void (*previous_)(int) = nullptr;
};

TEST_F(ProfileFiles, FailedOverwriteLeavesTheOldFileWhole) {
  const auto file = path("profile.json");
  put(file, "the previous profile");
  // Starts as a success of 0, so the result can be set inside the limit's scope and read after it.
  Result<std::uint64_t> saved = std::uint64_t{0};
  {
    // 4096 bytes, below the generated profile's plain text, so the save fails part way through.
    const FileSizeLimit limit(4096);
    saved = save_profile(file, generated(), Compression::None);
  }
  // The limit ended with the block above, so nothing below runs under it.
  ASSERT_FALSE(saved.has_value());
  // The message begins with the path and carries the system's text for EFBIG.
  EXPECT_THAT(saved.error().message, StartsWith(file.string() + ": "));
  EXPECT_THAT(saved.error().message, HasSubstr("File too large"));
  std::ifstream in(file, std::ios::binary);
  // The old text is still there, byte for byte.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the previous profile");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  // The directory must hold the original file alone; anything the failed save made has been
  // removed.
  EXPECT_THAT(names, ElementsAre("profile.json")) << "no temporary file left";
}

TEST_F(ProfileFiles, TruncatedZstdStreamsAreErrors) {
  const auto file = path("cut.zst");
  const std::string whole = written(generated(), Compression::Zstd);
  for (const std::size_t size :
       {std::size_t{4}, std::size_t{9}, whole.size() / 2, whole.size() - 1}) {
    // Cuts after the first 4 bytes, after 9, halfway and one byte short of the end must all give
    // the same message.
    SCOPED_TRACE(size);
    put(file, whole.substr(0, size));
    EXPECT_EQ(load_profile(file).error().message,
              file.string() + ": the zstd stream ends inside a frame; the file is truncated");
  }
}

// Rows of malformed input: each changes one part of a valid profile of two
// steps and one tile, and gives one exact message.
struct Parts {
  // The three parts make a 343-byte text that loads; each malformed row replaces one part, so the
  // columns and byte offsets in the messages count from this layout.
  std::string head = R"("format": "zerin-profile", "version": "1.0", "clock_hz": 1000)";
  // Step 0 is compute and step 1 exchange with one activity; with two steps, index 2 is the first
  // out of range.
  std::string steps =
      R"({"phase": 1, "epoch": 0, "kind": "compute"}, {"phase": 2, "epoch": 0, "kind": "exchange", )"
      R"("exchange_event_cycles": 10, "exchange_activities": [{"kind": "send", "start_cycle": 0, "end_cycle": 5}]})";
  // Tile 3 with two samples, on steps 0 and 1.
  std::string tiles = R"({"physical_tile": 3, "samples": [[0, 10, 20], [1, 20, 40]]})";
};

std::string text(const Parts& parts) {
  return "{" + parts.head + ", \"steps\": [" + parts.steps + "], \"tiles\": [" + parts.tiles + "]}";
}

TEST(ProfileFileLoad, TheBaseOfTheMalformedRowsLoads) {
  const Result<CompactProfile> loaded = parse_profile(text({}), "good.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_EQ(loaded.value().tiles().size(), 1U);
  // The tile's step column holds the step indices of its two samples.
  EXPECT_THAT(loaded.value().tiles()[0].steps, ElementsAre(0, 1));
  EXPECT_EQ(loaded.value().step(1).exchange_activities.size(), 1U);
}

TEST(ProfileFileLoad, MalformedInputGivesOneExactMessage) {
  // Builds the base parts, lets the row change one, and joins them.
  const auto with = [](auto change) {
    Parts parts;
    change(parts);
    return text(parts);
  };
  // The unchanged text, which the first rows cut or extend.
  const std::string good = text({});
  const struct {
    const char* why = nullptr;
    std::string input;
    std::string message;
  } cases[] = {
      {"empty file", "", "bad.json: the file holds no JSON text"},
      {"not an object", "[1, 2]",
       "bad.json: top level: expected an object, found an array (line 1, column 1, byte offset 0)"},
      {"truncated between values", good.substr(0, good.find("[1, 20")),
       "bad.json: the JSON text ends inside an object or array; the file may be truncated (line 1, "
       "column 329, byte offset 328)"},
      {"truncated inside a string", good.substr(0, 200),
       "bad.json: a string is not closed; the file may be truncated (line 1, column 194, byte "
       "offset 193)"},
      {"text after the profile", good + " {}",
       "bad.json: unexpected text after the profile's closing brace (line 1, column 345, byte "
       "offset 344)"},
      {"missing comma between samples", with([](Parts& p) {
         // No comma after [0, 10, 20]: the second sample's bracket moves from byte 328 to 327,
         // where the fault is reported.
         p.tiles = R"({"physical_tile": 3, "samples": [[0, 10, 20] [1, 20, 40]]})";
       }),
       "bad.json: tiles[0].samples[1]: malformed JSON: a comma, colon, bracket or brace is missing "
       "or out of place (line 1, column 328, byte offset 327)"},
      {"double comma between samples", with([](Parts& p) {
         // "]" sits at 325 and the first comma at 326, so the fault is the second comma, at byte
         // 327, already inside samples[1].
         p.tiles = R"({"physical_tile": 3, "samples": [[0, 10, 20],, [1, 20, 40]]})";
       }),
       "bad.json: tiles[0].samples[1]: malformed JSON: a comma, colon, bracket or brace is missing "
       "or out of place (line 1, column 328, byte offset 327)"},
      {"missing comma between fields",
       with([](Parts& p) { p.tiles = R"({"physical_tile": 3 "samples": []})"; }),
       "bad.json: tiles[0]: malformed JSON: a comma, colon, bracket or brace is missing or out of "
       "place (line 1, column 303, byte offset 302)"},
      {"another format",
       with([](Parts& p) { p.head = R"("format": "other", "version": "1.0", "clock_hz": 1000)"; }),
       "bad.json: format: expected \"zerin-profile\", found \"other\" (line 1, column 12, byte "
       "offset 11)"},
      {"unknown major version", with([](Parts& p) {
         p.head = R"("format": "zerin-profile", "version": "2.0", "clock_hz": 1000)";
       }),
       "bad.json: version: unsupported major version 2; this reader reads 1.x files (line 1, "
       "column 40, byte offset 39)"},
      {"version without minor", with([](Parts& p) {
         p.head = R"("format": "zerin-profile", "version": "1", "clock_hz": 1000)";
       }),
       "bad.json: version: expected a version \"major.minor\", found \"1\" (line 1, column 40, "
       "byte offset 39)"},
      {"no clock",
       with([](Parts& p) { p.head = R"("format": "zerin-profile", "version": "1.0")"; }),
       "bad.json: top level: missing required field \"clock_hz\""},
      {"no format in an empty object", "{}",
       "bad.json: top level: missing required field \"format\""},
      {"unknown top-level field of a 1.0 file", with([](Parts& p) { p.head += R"(, "extra": 1)"; }),
       "bad.json: top level: unknown field \"extra\" (line 1, column 65, byte offset 64)"},
      {"clock out of 64 bits", with([](Parts& p) {
         // 2^64, one above the largest unsigned 64-bit value, so it cannot be read as clock_hz.
         p.head =
             R"("format": "zerin-profile", "version": "1.0", "clock_hz": 18446744073709551616)";
       }),
       "bad.json: clock_hz: expected an unsigned 64-bit integer, found 18446744073709551616 (line "
       "1, column 59, byte offset 58)"},
      {"step without kind", with([](Parts& p) {
         p.steps = R"({"phase": 1, "epoch": 0, "kind": "compute"}, {"phase": 2, "epoch": 0})";
       }),
       "bad.json: steps[1]: missing required field \"kind\" (line 1, column 120, byte offset 119)"},
      {"phase as a string", with([](Parts& p) {
         p.steps =
             R"({"phase": "1", "epoch": 0, "kind": "compute"}, {"phase": 2, "epoch": 0, "kind": "idle"})";
       }),
       "bad.json: steps[0].phase: expected an unsigned 32-bit integer, found a string (line 1, "
       "column 85, byte offset 84)"},
      {"unknown step kind", with([](Parts& p) {
         p.steps =
             R"({"phase": 1, "epoch": 0, "kind": "compote"}, {"phase": 2, "epoch": 0, "kind": "idle"})";
       }),
       "bad.json: steps[0].kind: unknown step kind \"compote\" (known: \"exchange\", \"compute\", "
       "\"synchronization\" or \"idle\") (line 1, column 108, byte offset 107)"},
      {"step kind number out of 16 bits", with([](Parts& p) {
         p.steps =
             R"({"phase": 1, "epoch": 0, "kind": 70000}, {"phase": 2, "epoch": 0, "kind": "idle"})";
       }),
       "bad.json: steps[0].kind: expected an unsigned 16-bit integer, found 70000 (line 1, column "
       "108, byte offset 107)"},
      {"unknown activity kind", with([](Parts& p) {
         p.steps =
             R"({"phase": 1, "epoch": 0, "kind": "compute"}, {"phase": 2, "epoch": 0, "kind": "exchange", )"
             R"("exchange_activities": [{"kind": "sned", "start_cycle": 0, "end_cycle": 5}]})";
       }),
       "bad.json: steps[1].exchange_activities[0].kind: unknown activity kind \"sned\" (known: "
       "\"send\", \"receive\" or \"partner_busy\") (line 1, column 198, byte offset 197)"},
      {"fanout out of 16 bits", with([](Parts& p) {
         p.steps =
             R"({"phase": 1, "epoch": 0, "kind": "compute"}, {"phase": 2, "epoch": 0, "kind": "exchange", )"
             R"("exchange_event_cycles": 10, "exchange_activities": [{"fanout": 65536, "kind": "send", )"
             R"("start_cycle": 0, "end_cycle": 5}]})";
       }),
       "bad.json: steps[1].exchange_activities[0].fanout: expected an unsigned 16-bit integer, "
       "found 65536 (line 1, column 229, byte offset 228)"},
      {"paired as a string", with([](Parts& p) {
         p.steps = R"({"phase": 1, "epoch": 0, "kind": "exchange", "exchange_activities": )"
                   R"([{"paired": "yes", "kind": "send", "start_cycle": 0, "end_cycle": 5}]})";
         // An empty tiles part, so the faulty step is the only content after the header.
         p.tiles = "";
       }),
       "bad.json: steps[0].exchange_activities[0].paired: expected true or false, found a string "
       "(line 1, column 155, byte offset 154)"},
      {"metadata entry of one text", with([](Parts& p) {
         p.steps = R"({"phase": 1, "epoch": 0, "kind": "compute", "metadata": [["a"]]})";
         p.tiles = "";
       }),
       "bad.json: steps[0].metadata[0]: expected a [name, value] pair, found 1 value (line 1, "
       "column 132, byte offset 131)"},
      {"metadata value as a number", with([](Parts& p) {
         p.steps = R"({"phase": 1, "epoch": 0, "kind": "compute", "metadata": [["a", 5]]})";
         p.tiles = "";
       }),
       "bad.json: steps[0].metadata[0][1]: expected a string, found 5 (line 1, column 138, byte "
       "offset 137)"},
      {"kernel as null", with([](Parts& p) {
         p.steps = R"({"phase": 1, "epoch": 0, "kind": "compute", "kernel": null})";
         p.tiles = "";
       }),
       "bad.json: steps[0].kernel: expected a string, found null (line 1, column 129, byte offset "
       "128)"},
      {"misspelt field of a 1.0 file", with([](Parts& p) {
         p.steps = R"({"phase": 1, "epoch": 0, "kind": "compute", "kernal": "k"})";
         p.tiles = "";
       }),
       "bad.json: steps[0]: unknown field \"kernal\" (line 1, column 119, byte offset 118)"},
      {"field given twice", with([](Parts& p) {
         p.steps = R"({"phase": 1, "epoch": 0, "kind": "compute", "phase": 2})";
         p.tiles = "";
       }),
       "bad.json: steps[0]: duplicate field \"phase\" (line 1, column 119, byte offset 118)"},
      {"raw byte that is not UTF-8", with([](Parts& p) {
         // \xff inside a string: the UTF-8 fault is reported without a JSON path, at the byte
         // itself.
         p.steps = "{\"phase\": 1, \"epoch\": 0, \"kind\": \"compute\", \"operation\": \"a\xff\"}";
         p.tiles = "";
       }),
       "bad.json: the text is not valid UTF-8 (line 1, column 134, byte offset 133)"},
      {"escaped lone surrogate", with([](Parts& p) {
         p.steps = R"({"phase": 1, "epoch": 0, "kind": "compute", "operation": "\ud800"})";
         p.tiles = "";
       }),
       "bad.json: steps[0].operation: malformed escape sequence in a string (an unknown escape or "
       "a lone surrogate) (line 1, column 132, byte offset 131)"},
      {"raw control character in a string", with([](Parts& p) {
         // A raw 0x01 byte in a string, which JSON requires to be escaped.
         p.steps = "{\"phase\": 1, \"epoch\": 0, \"kind\": \"compute\", \"operation\": \"a\x01\"}";
         p.tiles = "";
       }),
       "bad.json: a string holds an unescaped control character (line 1, column 134, byte offset "
       "133)"},
      {"tile without physical number", with([](Parts& p) { p.tiles = R"({"samples": []})"; }),
       "bad.json: tiles[0]: missing required field \"physical_tile\" (line 1, column 283, byte "
       "offset 282)"},
      {"samples as an object",
       with([](Parts& p) { p.tiles = R"({"physical_tile": 3, "samples": {}})"; }),
       "bad.json: tiles[0].samples: expected an array, found an object (line 1, column 315, byte "
       "offset 314)"},
      {"negative counter", with([](Parts& p) {
         p.tiles = R"({"physical_tile": 3, "samples": [[0, 10, 20], [1, -4, 40]]})";
       }),
       "bad.json: tiles[0].samples[1][1]: expected an unsigned 32-bit integer, found -4 (line 1, "
       "column 333, byte offset 332)"},
      {"counter out of 32 bits", with([](Parts& p) {
         // 4294967296 is 2^32, one past kMax32.
         p.tiles = R"({"physical_tile": 3, "samples": [[0, 10, 20], [1, 20, 4294967296]]})";
       }),
       "bad.json: tiles[0].samples[1][2]: expected an unsigned 32-bit integer, found 4294967296 "
       "(line 1, column 337, byte offset 336)"},
      {"fractional counter",
       with([](Parts& p) { p.tiles = R"({"physical_tile": 3, "samples": [[0, 1.5, 20]]})"; }),
       "bad.json: tiles[0].samples[0][1]: expected an unsigned 32-bit integer, found 1.5 (line 1, "
       "column 320, byte offset 319)"},
      {"misspelt literal", with([](Parts& p) {
         p.tiles = R"({"physical_tile": 3, "samples": [[0, 10, 20], [1, 20, tru]]})";
       }),
       "bad.json: tiles[0].samples[1][2]: expected an unsigned 32-bit integer, found tru (line 1, "
       "column 337, byte offset 336)"},
      {"step index past the table",
       with([](Parts& p) { p.tiles = R"({"physical_tile": 3, "samples": [[2, 10, 20]]})"; }),
       "bad.json: tiles[0].samples[0][0]: step index 2 is out of range: the profile has 2 steps "
       "(line 1, column 317, byte offset 316)"},
      {"sample of two values",
       with([](Parts& p) { p.tiles = R"({"physical_tile": 3, "samples": [[0, 10]]})"; }),
       "bad.json: tiles[0].samples[0]: expected [step, start_cycle, end_cycle], found 2 values "
       "(line 1, column 316, byte offset 315)"},
      {"sample of four values",
       with([](Parts& p) { p.tiles = R"({"physical_tile": 3, "samples": [[0, 10, 20, 30]]})"; }),
       "bad.json: tiles[0].samples[0]: expected [step, start_cycle, end_cycle], found 4 values "
       "(line 1, column 316, byte offset 315)"},
      // Arrays the fast path of the loader leaves to the parser, which reports
      // them as ever.
      {"leading zero in a counter",
       with([](Parts& p) { p.tiles = R"({"physical_tile": 3, "samples": [[0, 010, 20]]})"; }),
       "bad.json: tiles[0].samples[0][1]: expected an unsigned 32-bit integer, found 010 (line 1, "
       "column 320, byte offset 319)"},
      {"exponent in a counter",
       with([](Parts& p) { p.tiles = R"({"physical_tile": 3, "samples": [[0, 1e3, 20]]})"; }),
       "bad.json: tiles[0].samples[0][1]: expected an unsigned 32-bit integer, found 1e3 (line 1, "
       "column 320, byte offset 319)"},
      {"negative zero step",
       with([](Parts& p) { p.tiles = R"({"physical_tile": 3, "samples": [[-0, 1, 2]]})"; }),
       "bad.json: tiles[0].samples[0][0]: expected an unsigned 32-bit integer, found -0 (line 1, "
       "column 317, byte offset 316)"},
      {"counter of eleven digits", with([](Parts& p) {
         // 42949672950 = 10 × 4294967295: eleven digits can exceed 32 bits, so the whole number
         // has to be checked.
         p.tiles = R"({"physical_tile": 3, "samples": [[0, 42949672950, 2]]})";
       }),
       "bad.json: tiles[0].samples[0][1]: expected an unsigned 32-bit integer, found 42949672950 "
       "(line 1, column 320, byte offset 319)"},
      {"step as a string",
       with([](Parts& p) { p.tiles = R"({"physical_tile": 3, "samples": [["0", 1, 2]]})"; }),
       "bad.json: tiles[0].samples[0][0]: expected an unsigned 32-bit integer, found a string "
       "(line 1, column 317, byte offset 316)"},
      {"empty sample", with([](Parts& p) { p.tiles = R"({"physical_tile": 3, "samples": [[]]})"; }),
       "bad.json: tiles[0].samples[0]: expected [step, start_cycle, end_cycle], found 0 values "
       "(line 1, column 316, byte offset 315)"},
      {"comma after the last value of a sample",
       with([](Parts& p) { p.tiles = R"({"physical_tile": 3, "samples": [[0, 10, 20,]]})"; }),
       "bad.json: tiles[0].samples[0]: expected [step, start_cycle, end_cycle], found 4 values "
       "(line 1, column 316, byte offset 315)"},
      {"comma after the last sample",
       with([](Parts& p) { p.tiles = R"({"physical_tile": 3, "samples": [[0, 10, 20],]})"; }),
       "bad.json: tiles[0].samples[1]: malformed JSON: a comma, colon, bracket or brace is missing "
       "or out of place (line 1, column 328, byte offset 327)"},
      {"vertical tab, which JSON does not count as space",
       with([](Parts& p) { p.tiles = "{\"physical_tile\": 3, \"samples\": [[0,\v10, 20]]}"; }),
       "bad.json: tiles[0].samples[0][1]: malformed JSON: a comma, colon, bracket or brace is "
       "missing or out of place (line 1, column 319, byte offset 318)"},
      {"step index past the table after a good tile", with([](Parts& p) {
         p.tiles = R"({"physical_tile": 3, "samples": [[0, 10, 20]]}, )"
                   R"({"physical_tile": 4, "samples": [[1, 20, 40], [2, 1, 1]]})";
       }),
       "bad.json: tiles[1].samples[1][0]: step index 2 is out of range: the profile has 2 steps "
       "(line 1, column 378, byte offset 377)"},
      {"fault lines below a good multi-line array", with([](Parts& p) {
         p.tiles =
             "{\"physical_tile\": 3, \"samples\": [\n  [0, 10, 20],\n  [1, 20, 40]\n]},\n"
             "{\"physical_tile\": 4, \"samples\": [\n  [0, 1, -2]\n]}";
       }),
       "bad.json: tiles[1].samples[0][2]: expected an unsigned 32-bit integer, found -2 (line 6, "
       "column 10, byte offset 392)"},
      {"sample cut short after a good multi-line tile", with([](Parts& p) {
         p.tiles =
             "{\"physical_tile\": 3, \"samples\": [\n[0, 10, 20]\n]}, "
             "{\"physical_tile\": 4, \"samples\": [[0,";
       }),
       "bad.json: tiles[1].samples[0][1]: malformed JSON: a comma, colon, bracket or brace is "
       "missing or out of place (line 3, column 41, byte offset 368)"},
      {"step index past a table whose texts hold brackets, commas and quotes", with([](Parts& p) {
         // Step texts hold "\"]," and "}, {", which a scan for sample arrays must not take for
         // structure; index 2 in the second sample is still found.
         p.steps = R"({"phase": 1, "epoch": 0, "kind": "compute", "operation": "\"],"}, )"
                   R"({"phase": 2, "epoch": 0, "kind": "idle", "kernel": "}, {"})";
         p.tiles = R"({"physical_tile": 3, "samples": [[1, 10, 20], [2, 20, 40]]})";
       }),
       "bad.json: tiles[0].samples[1][0]: step index 2 is out of range: the profile has 2 steps "
       "(line 1, column 259, byte offset 258)"},
      {"a zero byte where the profile begins", std::string(1, '\0') + good,
       "bad.json: top level: expected an object, found the byte 0x00 (line 1, column 1, byte "
       "offset 0)"},
      {"a word after blank lines", "\n\n  profile",
       "bad.json: top level: expected an object, found 'p' (line 3, column 3, byte offset 4)"},
      {"a UTF-16 byte-order mark", std::string("\xff\xfe{\0", 4),
       "bad.json: the text is UTF-16 (it begins with a UTF-16 byte-order mark); a profile is "
       "UTF-8"},
      {"a UTF-8 byte-order mark alone", "\xef\xbb\xbf", "bad.json: the file holds no JSON text"},
      {"a fault after a UTF-8 byte-order mark, whose bytes count", "\xef\xbb\xbf{\"format\": 5}",
       "bad.json: format: expected a string, found 5 (line 1, column 15, byte offset 14)"},
      {"a fault after a byte-order mark and a taken multi-line array",
       "\xef\xbb\xbf" + with([](Parts& p) {
         p.tiles =
             "{\"physical_tile\": 3, \"samples\": [\n  [0, 10, 20],\n  [1, 20, 40]\n]},\n"
             "{\"physical_tile\": 4, \"samples\": [[0, 1, 2]], \"extra\": 1}";
       }),
       "bad.json: tiles[1]: unknown field \"extra\" (line 5, column 46, byte offset 397)"},
      {"bytes that are not UTF-8 after a taken array", with([](Parts& p) {
         p.tiles =
             "{\"physical_tile\": 3, \"samples\": [\n  [0, 10, 20]\n]}, {\"physical_tile\": 4, "
             "\"x\xff\": 1}";
       }),
       "bad.json: the text is not valid UTF-8 (line 3, column 28, byte offset 357)"},
      {"line and column on a later line",
       "{\n  \"format\": \"zerin-profile\",\n  \"version\": \"1.0\",\n  \"clock_hz\": true\n}",
       "bad.json: clock_hz: expected an unsigned 64-bit integer, found true (line 4, column 15, "
       "byte offset 65)"},
  };
  // Each row must give exactly its message under the default name "bad.json".
  for (const auto& c : cases) {
    EXPECT_EQ(load_error(c.input), c.message) << c.why;
  }
}

TEST(ProfileFileLoad, ReadsFieldsInAnyOrder) {
  // Every object lists its fields in the reverse of the usual order.
  const ProfileReport loaded = loaded_records(
      R"({"tiles": [{"samples": [[0, 1, 2]], "physical_tile": 3}], )"
      R"("steps": [{"kind": "idle", "epoch": 4, "phase": 5}], "clock_hz": 5, "version": "1.0", )"
      R"("format": "zerin-profile"})");
  ASSERT_EQ(loaded.tiles.size(), 1U);
  const CycleSample& sample = loaded.tiles[0].samples.at(0);
  EXPECT_EQ(sample.step.kind, StepKind::Idle);
  EXPECT_EQ(sample.step.phase, 5U);
  EXPECT_EQ(sample.step.epoch, 4U);
  EXPECT_EQ(sample.end_cycle, 2U);

  // The tiles are read after the steps, so the index check still applies.
  EXPECT_EQ(load_error(R"({"tiles": [{"physical_tile": 3, "samples": [[1, 1, 2]]}], )"
                       R"("steps": [{"phase": 1, "epoch": 0, "kind": "compute"}], )"
                       R"("clock_hz": 5, "version": "1.0", "format": "zerin-profile"})"),
            "bad.json: tiles[0].samples[0][0]: step index 1 is out of range: the profile has 1 "
            "step (line 1, column 46, byte offset 45)");
}

// An idle step with the given phase and every other field at its default, for building expected
// records.
ProfileStep idle_step(std::uint32_t phase) {
  ProfileStep step;
  step.phase = phase;
  step.kind = StepKind::Idle;
  return step;
}

// The loader parses well-formed sample arrays on a fast path and leaves the
// rest to the full parser; every layout must give the same profile.
TEST(ProfileFileLoad, ReadsEveryLayoutOfSamplesAlike) {
  // clock_hz 5 and two idle steps with phases 1 and 2.
  const std::string head = R"("format": "zerin-profile", "version": "1.0", "clock_hz": 5)";
  const std::string two_steps =
      R"("steps": [{"phase": 1, "epoch": 0, "kind": "idle"}, {"phase": 2, "epoch": 0, "kind": "idle"}])";
  const ProfileStep one = idle_step(1);
  const ProfileStep two = idle_step(2);
  // What the step with bracketed texts loads as: step one's fields plus these two texts.
  ProfileStep odd_texts = one;
  odd_texts.operation = "\"],";
  odd_texts.kernel = "}, {";
  const struct {
    const char* why = nullptr;
    std::string text;
    ProfileReport expected;
  } cases[] = {
      {"every kind of space inside and between samples",
       "{" + head + ", " + two_steps +
           ", \"tiles\": [{\"physical_tile\": 1, \"samples\": [\t[ 0 ,\r1\n,2 ] ,[1,0,0]\r\n]}]}",
       {5, {{1, {{one, 1, 2}, {two, 0, 0}}}}}},
      {"extremes of the counters and the last step id",
       "{" + head + ", " + two_steps +
           R"(, "tiles": [{"physical_tile": 1, "samples": [[1,4294967295,0],[0,0,4294967295]]}]})",
       {5, {{1, {{two, kMax32, 0}, {one, 0, kMax32}}}}}},
      {"samples before the tile's number, then a tile without samples",
       "{" + head + ", " + two_steps +
           R"(, "tiles": [{"samples": [[0,1,2]], "physical_tile": 1}, )"
           R"({"physical_tile": 2, "samples": [ ]}]})",
       {5, {{1, {{one, 1, 2}}}, {2, {}}}}},
      {"tiles before the steps table",
       "{" + head + R"(, "tiles": [{"physical_tile": 1, "samples": [[1, 3, 4]]}], )" + two_steps +
           "}",
       {5, {{1, {{two, 3, 4}}}}}},
      {"texts of the steps table holding brackets, commas and quotes",
       "{" + head +
           R"(, "steps": [{"phase": 1, "epoch": 0, "kind": "idle", "operation": "\"],", )"
           R"("kernel": "}, {"}, {"phase": 2, "epoch": 0, "kind": "idle"}], )"
           R"("tiles": [{"physical_tile": 1, "samples": [[1, 3, 4], [0, 5, 6]]}]})",
       {5, {{1, {{two, 3, 4}, {odd_texts, 5, 6}}}}}},
      {"a samples array inside an unknown field of a newer file",
       R"({"format": "zerin-profile", "version": "1.3", "clock_hz": 5, "x": {"tiles": [1]}, )" +
           two_steps +
           R"(, "tiles": [{"physical_tile": 1, "more": {"samples": [[5, 5, 5]]}, )"
           R"("samples": [[0, 1, 2]]}]})",
       {5, {{1, {{one, 1, 2}}}}}},
      {"a UTF-8 byte-order mark before the text",
       "\xef\xbb\xbf {" + head + ", " + two_steps +
           R"(, "tiles": [{"physical_tile": 1, "samples": [[1, 1, 2]]}]})",
       {5, {{1, {{two, 1, 2}}}}}},
      {"an escaped field name",
       "{" + head + ", " + two_steps +
           R"(, "tiles": [{"physical_tile": 1, "s\u0061mples": [[1, 1, 2]]}]})",
       {5, {{1, {{two, 1, 2}}}}}},
  };
  // Each layout must load to exactly the expected records.
  for (const auto& c : cases) {
    EXPECT_TRUE(loaded_records(c.text) == c.expected) << c.why;
  }
}

// A file of a few hundred bytes can hold a profile whose records would take
// gigabytes: every sample runs one step of thousands of metadata entries. The
// loaded profile keeps that step once.
TEST(ProfileFileLoad, KeepsAStepThatManySamplesShareOnce) {
  // 8000 samples of one step with 8000 empty metadata pairs: as records that is 64 million pairs.
  constexpr std::size_t kCount = 8000;
  ProfileStep step;
  step.metadata.assign(kCount, {"", ""});
  CompactProfileBuilder builder(1);
  builder.add_step(step);
  // One tile of 8000 samples, each on step 0 with start and end 0.
  builder.add_tile(OwnedTileColumns{0, std::vector<zerin_profile::StepId>(kCount, 0),
                                    std::vector<std::uint32_t>(kCount, 0),
                                    std::vector<std::uint32_t>(kCount, 0)});
  const CompactProfile profile = std::move(builder).build().value();
  const std::string file = written(profile, Compression::Zstd);
  // Such repetition compresses to under 400 bytes.
  EXPECT_LT(file.size(), 400U);

  const Result<CompactProfile> loaded = parse_profile(file, "amplified.zst");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  // The loaded profile must equal the built one, whose table holds the single step.
  EXPECT_TRUE(loaded.value() == profile);
}

TEST(ProfileFileLoad, OptionalFieldsTakeTheirDefaults) {
  const ProfileReport loaded =
      loaded_records(R"({"format": "zerin-profile", "version": "1.0", "clock_hz": 7, "steps": [)"
                     R"({"phase": 1, "epoch": 2, "kind": "exchange", "exchange_activities": )"
                     R"([{"kind": "receive", "start_cycle": 3, "end_cycle": 4}]}], )"
                     R"("tiles": [{"physical_tile": 9, "samples": [[0, 5, 6]]}]})");
  // Fields absent from the file keep ProfileStep's defaults: kernel, operation, metadata and
  // exchange_event_cycles here.
  ProfileStep expected;
  expected.phase = 1;
  expected.epoch = 2;
  expected.kind = StepKind::Exchange;
  // The activity gave no fanout or paired, which load as 0 and false.
  expected.exchange_activities = {{0, false, ExchangeActivityKind::Receive, 3, 4}};
  EXPECT_TRUE(loaded == (ProfileReport{7, {{9, {{expected, 5, 6}}}}}));
}

TEST(ProfileFileLoad, NewerMinorVersionSkipsUnknownFields) {
  const ProfileReport loaded = loaded_records(
      R"({"format": "zerin-profile", "version": "1.12", "clock_hz": 7, "added": {"a": [1]}, )"
      R"("steps": [{"phase": 1, "epoch": 0, "kind": "compute", "future": [1, {"x": null}], )"
      R"("exchange_activities": [{"kind": "send", "start_cycle": 0, "end_cycle": 1, "lane": 3}]}], )"
      R"("tiles": [{"physical_tile": 9, "temperature": 40.5, "samples": [[0, 5, 6]]}]})");
  // The known fields around the unknown ones still load.
  ASSERT_EQ(loaded.tiles.size(), 1U);
  EXPECT_EQ(loaded.tiles[0].samples.at(0).step.exchange_activities.size(), 1U);
}

TEST(ProfileFileLoad, KindsOutsideTheNamedOnesAreNumbers) {
  const Result<CompactProfile> loaded = parse_profile(
      R"({"format": "zerin-profile", "version": "1.0", "clock_hz": 7, "steps": [{"phase": 1, )"
      R"("epoch": 0, "kind": 9, "exchange_activities": [{"kind": 2, "start_cycle": 0, "end_cycle": 1}]}], )"
      R"("tiles": [{"physical_tile": 9, "samples": [[0, 5, 6]]}]})",
      "numbers.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_EQ(loaded.value().steps().size(), 1U);
  const ProfileStep& step = loaded.value().step(0);
  // Step kind 9 has no name and stays 9.
  EXPECT_EQ(step.kind, static_cast<StepKind>(9));
  // Activity kind given as the number 2 equals the named kind PartnerBusy.
  EXPECT_EQ(step.exchange_activities.at(0).kind, ExchangeActivityKind::PartnerBusy);
}

TEST(ProfileFileLoad, SurvivesEveryTruncationAndByteChange) {
  const std::string good = written(small_profile(), Compression::None);
  // Prefixes no longer than this offset lack the closing brace, so none can load.
  const std::size_t last_brace = good.rfind('}');
  // Size 0 included, which is refused as an empty file.
  for (std::size_t size = 0; size < last_brace; ++size) {
    // Each prefix must fail with a message that names the file; the size is printed on failure.
    EXPECT_THAT(load_error(good.substr(0, size)), StartsWith("bad.json: ")) << size;
  }
  // Any outcome but a crash (or a sanitizer report) will do for a changed byte.
  std::size_t loaded = 0;
  // Every byte position gets each replacement in turn.
  for (std::size_t at = 0; at < good.size(); ++at) {
    // Replacements cover JSON punctuation, a digit, a minus, a letter, a backslash, a byte never
    // found in UTF-8 and a control byte.
    for (const char replacement : std::string("\"[]{},:0-x\\\xff\x01")) {
      std::string damaged = good;
      damaged[at] = replacement;
      const Result<CompactProfile> result = parse_profile(damaged, "damaged.json");
      loaded += result.has_value() ? 1U : 0U;
      if (!result) {
        // Failures must still begin with the file name.
        EXPECT_THAT(result.error().message, StartsWith("damaged.json: "));
      }
    }
  }
  // At least one changed input must load, so the loop cannot pass only because every input fails.
  EXPECT_GT(loaded, 0U);  // e.g. a digit changed within its range
}

// zstd frames built by hand, so that a test states every field of the header.
// A block is its 3-byte header (type and size; the frame sets the last-block
// flag) and its content.
std::string block_header(std::uint32_t type, std::size_t size) {
  // Bits 1-2 take the block type and bits 3 and up the size; bit 0, the last-block flag, is left
  // for zstd_frame. For a raw block of 343 bytes, 343 << 3 = 2744 = 0x000AB8.
  const auto header = static_cast<std::uint32_t>(type << 1U | size << 3U);
  // Low byte first, so the 343-byte raw block's header is B8 0A 00.
  return {static_cast<char>(header & 0xFFU), static_cast<char>((header >> 8U) & 0xFFU),
          static_cast<char>((header >> 16U) & 0xFFU)};
}

// A block that holds its content as it is (at most the window and 128 KiB).
std::string raw_block(std::string_view content) {
  // Type 0: the content follows the header unchanged.
  return block_header(0, content.size()) + std::string(content);
}

// A block of one byte repeated `count` times (at most the window and 128 KiB).
std::string rle_block(char byte, std::size_t count) { return block_header(1, count) + byte; }

// Exponent 0 and no eighths: window log 10, a 1 KiB window.
constexpr std::uint8_t kWindow1KiB = 0x00;
// Exponent 7 in the top five bits: window log 17, 128 KiB, enough for blocks of kMaxBlock.
constexpr std::uint8_t kWindow128KiB = 7U << 3U;
// 128 KiB, the largest content of a zstd block.
constexpr std::size_t kMaxBlock = std::size_t{128} << 10U;

// Returns a frame of the blocks with a window descriptor byte (window log 10
// plus its top five bits, and eighths) and, when given, an 8-byte declared
// content size.
std::string zstd_frame(const std::vector<std::string>& blocks, std::uint8_t window,
                       std::optional<std::uint64_t> declared) {
  // The four magic bytes that open every zstd frame.
  std::string frame = "\x28\xb5\x2f\xfd";
  // 0xC0 sets the top two bits, which select an 8-byte content size field; 0x00 leaves the size
  // out.
  frame += static_cast<char>(declared ? 0xC0 : 0x00);  // no single segment, no checksum
  // Examples: 18 << 3 gives log 28, 256 MiB; 17 << 3 | 1 gives 128 MiB plus one eighth, 144 MiB;
  // 31 << 3 gives log 41, 2 TiB.
  frame += static_cast<char>(window);
  // The declared size in eight bytes, low byte first; nothing when none is declared.
  for (unsigned shift = 0; declared && shift < 64; shift += 8) {
    frame += static_cast<char>((*declared >> shift) & 0xFFU);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::string block = blocks[i];
    // Sets bit 0 of the first header byte on the final block only, which ends the frame.
    block[0] = static_cast<char>(block[0] | (i + 1 == blocks.size() ? 1 : 0));
    frame += block;
  }
  return frame;
}

// Returns a frame that holds `content` raw and declares `claimed` bytes.
std::string raw_zstd_frame(const std::string& content, std::uint64_t claimed) {
  // One raw block in a 1 KiB window; claimed may differ from the content's length, which the
  // corrupt and limit cases use.
  return zstd_frame({raw_block(content)}, kWindow1KiB, claimed);
}

// Returns `count` bytes of `byte` in RLE blocks.
std::vector<std::string> rle_blocks(char byte, std::size_t count) {
  std::vector<std::string> blocks;
  // Full 128 KiB blocks and a shorter last one: 64 MiB gives 512 blocks, 512 MiB gives 4096, each
  // four bytes long.
  for (std::size_t done = 0; done < count; done += kMaxBlock) {
    blocks.push_back(rle_block(byte, std::min(kMaxBlock, count - done)));
  }
  return blocks;
}

TEST(ProfileFileLoad, ReadsZstdFramesAndRejectsTheirFaults) {
  const std::string good = written(generated(), Compression::Zstd);
  std::string flipped = good;
  // XOR 0x5A changes four bits of the middle byte, so the frame no longer decodes.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5A);

  const std::string small = text({});
  // The 343-byte base text as one raw frame must load, which checks the hand-built frames before
  // the faulty ones.
  ASSERT_EQ(load_error(raw_zstd_frame(small, small.size()), "raw.zst"), "loaded");
  const std::string head = small.substr(0, 100);
  const std::string rest = small.substr(100);
  // Two frames back to back decode to one text: the first 100 bytes, then the rest.
  EXPECT_EQ(load_error(raw_zstd_frame(head, head.size()) + raw_zstd_frame(rest, rest.size()),
                       "two-frames.zst"),
            "loaded");

  EXPECT_THAT(load_error(flipped, "flipped.zst"), StartsWith("flipped.zst: corrupt zstd stream"));
  // The claim seeds the first allocation only; the missing content shows.
  EXPECT_THAT(load_error(raw_zstd_frame(small, std::uint64_t{1} << 30U), "claims.zst"),
              StartsWith("claims.zst: corrupt zstd stream"));
  // Bytes after the last frame that do not form another frame are an error.
  EXPECT_THAT(load_error(good + "garbage", "tail.zst"),
              StartsWith("tail.zst: corrupt zstd stream"));
  // A frame whose text is not an object gets the same message as plain text, with offsets into the
  // decompressed text.
  EXPECT_EQ(load_error(raw_zstd_frame("[1]", 3), "array.zst"),
            "array.zst: top level: expected an object, found an array (line 1, column 1, byte "
            "offset 0)");
}

TEST(ProfileFileLoad, StaysWithinItsLimits) {
  const std::string small = text({});
  // Pins the base text's size, around which the limits below are set.
  ASSERT_EQ(small.size(), 343U);
  const std::string head = small.substr(0, 100);
  const std::string rest = small.substr(100);
  // 64 MiB of spaces in 512 RLE blocks, all whitespace the parser would skip after the opening
  // brace.
  std::vector<std::string> spaces = rle_blocks(' ', std::size_t{64} << 20U);
  // A raw block holding "{" goes first, so the text starts as a profile and only its size stops
  // it.
  spaces.insert(spaces.begin(), raw_block("{"));
  // One raw block of the base text in the given window with no declared size, so only the output
  // shows its length.
  const auto frame = [&](std::uint8_t window) {
    return zstd_frame({raw_block(small)}, window, {});
  };
  const struct {
    const char* why = nullptr;
    std::string input;
    LoadLimits limits;
    std::string message;
  } cases[] = {
      {"plain text above the limit, refused by its size",
       small,
       {.max_input_size = 300},
       "lim.json: the file is 343 bytes, more than 300 bytes, the limit on the size of a "
       "profile's text; --max-input-size raises it"},
      {"plain text of exactly the limit", small, {.max_input_size = 343}, "loaded"},
      {"a frame that declares more than the limit, refused at its header",
       raw_zstd_frame(small, small.size()),
       {.max_input_size = 300},
       "lim.json: a zstd frame declares 343 bytes of text, more than the limit of 300 bytes on "
       "the size of a profile's text; --max-input-size raises it"},
      {"a second frame whose declaration passes the limit with the first frame's text",
       raw_zstd_frame(head, head.size()) + raw_zstd_frame(rest, rest.size()),
       {.max_input_size = 300},
       "lim.json: a zstd frame declares 243 bytes of text after 100 bytes, more than the limit of "
       "300 bytes on the size of a profile's text; --max-input-size raises it"},
      {"undeclared output above the limit",
       frame(kWindow1KiB),
       {.max_input_size = 300},
       "lim.json: the decompressed text is larger than 300 bytes, the limit on the size of a "
       "profile's text; --max-input-size raises it"},
      {"undeclared output of exactly the limit",
       frame(kWindow1KiB),
       {.max_input_size = 343},
       "loaded"},
      {"64 MiB of spaces after the brace stop at the limit",
       zstd_frame(spaces, kWindow128KiB, {}),
       {.max_input_size = std::uint64_t{1} << 20U},
       "lim.json: the decompressed text is larger than 1048576 bytes (1 MiB), the limit on the "
       "size of a profile's text; --max-input-size raises it"},
      {"a window of 256 MiB, above the default",
       frame(18U << 3U),
       {},
       "lim.json: the zstd frame needs a window of 268435456 bytes (256 MiB), more than the limit "
       "of 134217728 bytes (128 MiB, window log 27); --max-zstd-window-log 28 raises the limit "
       "that far"},
      {"a window of 256 MiB with the limit raised",
       frame(18U << 3U),
       {.max_zstd_window_log = 28},
       "loaded"},
      {"a window an eighth above 128 MiB needs the next log",
       frame(17U << 3U | 1U),
       {},
       "lim.json: the zstd frame needs a window of 150994944 bytes (144 MiB), more than the limit "
       "of 134217728 bytes (128 MiB, window log 27); --max-zstd-window-log 28 raises the limit "
       "that far"},
      {"a window above the largest log",
       frame(31U << 3U),
       {.max_zstd_window_log = 31},
       "lim.json: the zstd frame needs a window of 2199023255552 bytes (2 TiB), more than the "
       "limit of 2147483648 bytes (2 GiB, window log 31); no window log up to 31 is enough"},
      {"a window limit outside the decoder's range",
       small,
       {.max_zstd_window_log = 32},
       "lim.json: the limit on zstd windows must be a window log from 10 to 31, not 32"},
  };
  // Each row loads its input under its limits and must give exactly its message.
  for (const auto& c : cases) {
    EXPECT_EQ(load_error(c.input, "lim.json", c.limits), c.message) << c.why;
  }
}

TEST(ProfileFileLoad, RefusesATextThatCannotBeginAProfileAtItsFirstBytes) {
  // 512 MiB of zero bytes in 16 KiB of zstd.
  const std::string zeros =
      zstd_frame(rle_blocks('\0', std::size_t{512} << 20U), kWindow128KiB, {});
  // 4096 RLE blocks of four bytes, 16384 bytes, plus a six-byte frame header stay under 17 KiB.
  ASSERT_LT(zeros.size(), std::size_t{17} << 10U);
  ProgressCalls calls;
  // Records every progress call to see how far the decoder got.
  const Result<CompactProfile> loaded = parse_profile(
      zeros, "zeros.zst",
      [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); });
  ASSERT_FALSE(loaded.has_value());
  // The first decompressed byte, 0x00, already rules out a profile.
  EXPECT_EQ(loaded.error().message,
            "zeros.zst: top level: expected an object, found the byte 0x00 (line 1, column 1, "
            "byte offset 0)");
  // Refused before the decoder took much of its input.
  EXPECT_THAT(calls, Each(Field(&ProgressCalls::value_type::first, Lt(zeros.size() / 8))));
}

}  // namespace
}  // namespace zerin_io
