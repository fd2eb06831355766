// Reading .zpc files; see zpc_reader.h and docs/zpc-format.md.
//
// The reader's API and the parallel load of every block; opening and checking
// the index is in detail/zpc_index_read.cpp, reading one block in
// detail/zpc_block_read.cpp, and what they share in detail/zpc_reader_state.h.
#include "io/zpc_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "core/scratch_pool.h"
#include "io/detail/zpc_reader_state.h"
#include "io/profile_input.h"

namespace zerin_io {
namespace {

using detail::Fault;
using detail::multiply;
using detail::system_message;
using zerin_profile::CompactProfileBuilder;
using zerin_profile::TileColumns;

// Asks the kernel to back the buffer of a load's columns, allocated and not
// yet touched, with huge pages: where a page fault is dear (a virtual
// machine), filling a large profile's columns then costs a few hundred faults
// instead of tens of thousands, most of a load's time there. Only a hint.
void advise_huge_pages(std::uint32_t* buffer, std::size_t count) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21U;
  const auto low = reinterpret_cast<std::uintptr_t>(buffer);
  const std::uintptr_t high = low + (count * sizeof(std::uint32_t));
  const std::uintptr_t first = (low + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t last = high / kHugePage * kHugePage;
  if (last > first) {
    auto* const start = reinterpret_cast<char*>(buffer) + (first - low);
    static_cast<void>(::madvise(start, last - first, MADV_HUGEPAGE));
  }
#else
  static_cast<void>(buffer);
  static_cast<void>(count);
#endif
}

// A file mapped read-only into memory, unmapped when the last profile whose
// columns lie in it goes.
class Mapping {
 public:
  // Maps the first `size` bytes of the file open as `descriptor`; nothing
  // when the system will not, or when the file is now shorter (it changed
  // since it was opened: reading it says where). `populate` maps every page
  // at once, for a load that reads them all: one call instead of a page
  // fault every few pages, which is dear where faults are (a virtual
  // machine).
  static std::shared_ptr<const Mapping> map(int descriptor, std::uint64_t size, bool populate) {
    if (size == 0 || size > std::numeric_limits<std::size_t>::max()) {
      return nullptr;
    }
    const auto length = static_cast<std::size_t>(size);
    void* const address = ::mmap(nullptr, length, PROT_READ,
                                 MAP_SHARED | (populate ? MAP_POPULATE : 0), descriptor, 0);
    if (address == MAP_FAILED) {
      return nullptr;
    }
    auto mapping =
        std::make_shared<const Mapping>(Mapping(static_cast<unsigned char*>(address), length));
    // A page past the file's end cannot be read (the process would be
    // killed), so a file cut since it was opened is read, not mapped.
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || static_cast<std::uint64_t>(status.st_size) < size) {
      return nullptr;
    }
    return mapping;
  }

  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping(Mapping&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)), size_(other.size_) {}
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (bytes_ != nullptr) {
      static_cast<void>(::munmap(bytes_, size_));
    }
  }

  // The `count` values of 4 bytes at `offset`, a multiple of 4 within the
  // mapping.
  std::span<const std::uint32_t> values(std::uint64_t offset, std::size_t count) const {
    if (count == 0) {
      return {};
    }
    // The file's columns are little-endian u32 values at offsets that are
    // multiples of 8, and the mapping starts on a page.
    return {reinterpret_cast<const std::uint32_t*>(bytes_ + offset), count};
  }

 private:
  Mapping(unsigned char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

  unsigned char* bytes_;
  std::size_t size_;
};

// Passes how far a load has come to the caller's progress function, from
// any thread, one call at a time and a few hundred calls at most.
class ProgressCount {
 public:
  ProgressCount(const Progress& progress, std::uint64_t total)
      : progress_(progress), total_(total), step_(std::max<std::uint64_t>(total / 256, 1)) {
    if (progress_) {
      progress_(0, total_);
    }
  }

  void add(std::uint64_t bytes) {
    if (!progress_) {
      return;
    }
    const std::scoped_lock lock(mutex_);
    done_ += bytes;
    if (done_ >= reported_ + step_ && done_ < total_) {
      reported_ = done_;
      progress_(done_, total_);
    }
  }

  void finish() {
    if (progress_ && total_ != 0) {
      progress_(total_, total_);
    }
  }

 private:
  const Progress& progress_;
  std::uint64_t total_;
  std::uint64_t step_;
  std::mutex mutex_;
  std::uint64_t done_ = 0;
  std::uint64_t reported_ = 0;
};

// A streamed profile's source: reads a chunk's tiles from the file's
// blocks into one buffer that the chunk's columns lie in.
class ZpcTileSource final : public zerin_profile::TileSource {
 public:
  ZpcTileSource(std::shared_ptr<const ZpcReader> reader, std::uint64_t max_bytes)
      : reader_(std::move(reader)), max_bytes_(max_bytes) {}

  Result<zerin_profile::SourcedTiles> read(std::size_t first, std::size_t last,
                                           std::span<const std::uint8_t> reads) const override {
    const ZpcIndex& index = reader_->index();
    ZERIN_DCHECK(first <= last && last <= index.tiles.size());
    ZERIN_DCHECK(reads.empty() || reads.size() == last - first);
    const auto wanted = [&](std::size_t t) { return reads.empty() || reads[t - first] != 0; };
    std::uint64_t samples = 0;
    for (std::size_t t = first; t < last; ++t) {
      samples += wanted(t) ? index.tiles[t].sample_count : 0;
    }
    // The index's counts add up to what the file holds, but compressed
    // blocks may be small: the limit keeps a chunk's buffer within bounds.
    const std::optional<std::uint64_t> bytes = multiply(samples, zpc::kSampleBytes);
    if (!bytes || *bytes > max_bytes_) {
      return Error{reader_->name() + ": tiles " + std::to_string(first) + " to " +
                   std::to_string(last - 1) + " hold " + std::to_string(samples) +
                   " samples, more than the limit of " + detail::size_text(max_bytes_) +
                   " on the size of a profile allows at once; --max-input-size raises it"};
    }
    try {
      zerin_profile::SourcedTiles sourced;
      sourced.tiles.reserve(last - first);
      std::unique_ptr<std::uint32_t[]> buffer;
      if (samples != 0) {
        buffer =
            std::make_unique_for_overwrite<std::uint32_t[]>(static_cast<std::size_t>(3 * samples));
      }
      std::uint32_t* next = buffer.get();
      const auto scratch = scratches_.take();
      for (std::size_t t = first; t < last; ++t) {
        const ZpcTile& tile = index.tiles[t];
        if (!wanted(t)) {
          sourced.tiles.push_back({tile.physical_tile, {}, {}, {}});
          continue;
        }
        const auto count = static_cast<std::size_t>(tile.sample_count);
        const std::span<std::uint32_t> steps(next, count);
        const std::span<std::uint32_t> starts(next + count, count);
        const std::span<std::uint32_t> ends(next + (2 * count), count);
        next += 3 * count;
        for (std::uint32_t k = 0; k < tile.block_count; ++k) {
          const ZpcBlock& block = index.blocks[static_cast<std::size_t>(tile.first_block) + k];
          const auto at = static_cast<std::size_t>(block.first_sample);
          const std::size_t size = block.sample_count;
          if (std::optional<Error> error = reader_->read_block(
                  t, k, {steps.subspan(at, size), starts.subspan(at, size), ends.subspan(at, size)},
                  *scratch)) {
            return std::move(*error);
          }
        }
        sourced.tiles.push_back({tile.physical_tile, steps, starts, ends});
      }
      if (buffer) {
        sourced.owner = std::shared_ptr<const std::uint32_t[]>(std::move(buffer));
      }
      return sourced;
    } catch (const std::bad_alloc&) {
      return Error{reader_->name() + ": out of memory while reading tiles " +
                   std::to_string(first) + " to " + std::to_string(last - 1)};
    }
  }

 private:
  std::shared_ptr<const ZpcReader> reader_;
  std::uint64_t max_bytes_;
  mutable zerin_profile::ScratchPool<ZpcScratch> scratches_{[] { return ZpcScratch(); }};
};

}  // namespace

ZpcScratch::ZpcScratch() : state_(std::make_unique<State>()) {}
ZpcScratch::~ZpcScratch() = default;
ZpcScratch::ZpcScratch(ZpcScratch&&) noexcept = default;
ZpcScratch& ZpcScratch::operator=(ZpcScratch&&) noexcept = default;

template <typename Setup>
Result<ZpcReader> ZpcReader::opened(std::string_view name, const LoadLimits& limits, ZpcOpen what,
                                    const Setup& setup) {
  try {
    auto state = std::make_unique<State>();
    state->name = std::string(name);
    state->limits = limits;
    state->what = what;
    setup(*state);
    state->open();
    return ZpcReader(std::move(state));
  } catch (Fault& fault) {
    return Error{std::move(fault.message)};
  } catch (const std::bad_alloc&) {
    return Error{std::string(name) + ": out of memory while opening"};
  }
}

ZpcReader::ZpcReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZpcReader::~ZpcReader() = default;
ZpcReader::ZpcReader(ZpcReader&&) noexcept = default;
ZpcReader& ZpcReader::operator=(ZpcReader&&) noexcept = default;

Result<ZpcReader> ZpcReader::open(const std::filesystem::path& path, const LoadLimits& limits,
                                  ZpcOpen what) {
  return opened(path.string(), limits, what, [&](State& opening) {
    opening.descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opening.descriptor < 0) {
      opening.fail("cannot open: " + system_message(errno));
    }
    struct stat status {};
    if (::fstat(opening.descriptor, &status) != 0) {
      opening.fail("cannot open: " + system_message(errno));
    }
    if (!S_ISREG(status.st_mode)) {
      opening.fail("cannot open: a .zpc file is read from a regular file or from memory");
    }
    opening.index.file_size = static_cast<std::uint64_t>(status.st_size);
  });
}

Result<ZpcReader> ZpcReader::open_memory(std::string_view contents, std::string_view name,
                                         const LoadLimits& limits, ZpcOpen what) {
  return opened(name, limits, what, [&](State& opening) {
    opening.memory = contents;
    opening.index.file_size = contents.size();
  });
}

const std::string& ZpcReader::name() const { return state_->name; }
const ZpcIndex& ZpcReader::index() const { return state_->index; }
std::span<const ProfileStep> ZpcReader::steps() const { return state_->steps; }

std::optional<Error> ZpcReader::read_block(std::size_t tile, std::size_t block,
                                           const zpc::ColumnsOut& out, ZpcScratch& scratch) const {
  try {
    state_->read_block(tile, block, out, *scratch.state_);
    return std::nullopt;
  } catch (Fault& fault) {
    return Error{std::move(fault.message)};
  } catch (const std::bad_alloc&) {
    return Error{state_->name + ": out of memory while reading " +
                 state_->block_place(tile, block)};
  }
}

Result<CompactProfile> ZpcReader::load(Threads threads, const Progress& progress) const& {
  return load_columns(threads, progress, nullptr);
}

Result<CompactProfile> ZpcReader::load(Threads threads, const Progress& progress) && {
  return load_columns(threads, progress, &state_->steps);
}

Result<CompactProfile> ZpcReader::load_tiles(std::span<const std::uint8_t> wanted, Threads threads,
                                             const Progress& progress) const& {
  if (wanted.size() != state_->index.tiles.size()) {
    return Error{state_->name + ": " + std::to_string(wanted.size()) +
                 " tiles asked for, but the file has " +
                 std::to_string(state_->index.tiles.size())};
  }
  return load_columns(threads, progress, nullptr, wanted);
}

Result<CompactProfile> ZpcReader::load_tiles(std::span<const std::uint8_t> wanted, Threads threads,
                                             const Progress& progress) && {
  if (wanted.size() != state_->index.tiles.size()) {
    return std::as_const(*this).load_tiles(wanted, threads, progress);
  }
  return load_columns(threads, progress, &state_->steps, wanted);
}

Result<CompactProfile> ZpcReader::stream() && {
  if (state_->what != ZpcOpen::Everything) {
    return Error{state_->name + ": opened without its step table, so its samples cannot be loaded"};
  }
  const std::uint64_t max_bytes = state_->limits.max_input_size;
  const std::string name = state_->name;
  try {
    // The step table goes to the profile (blocks are checked against its
    // size, which stays), and the reader to the profile's source.
    CompactProfileBuilder builder(state_->index.clock_hz);
    builder.add_steps(std::move(state_->steps));
    state_->steps.clear();
    const auto reader = std::make_shared<const ZpcReader>(std::move(*this));
    const ZpcIndex& index = reader->index();
    for (std::size_t t = 0; t < index.tiles.size(); ++t) {
      builder.add_left_out_tile(index.tiles[t].physical_tile,
                                static_cast<std::size_t>(index.tiles[t].sample_count),
                                first_start(index, t));
    }
    builder.set_tile_source(std::make_shared<const ZpcTileSource>(reader, max_bytes));
    return std::move(builder).build();
  } catch (const std::bad_alloc&) {
    return Error{name + ": out of memory while opening"};
  }
}

Result<CompactProfile> ZpcReader::load_columns(Threads threads, const Progress& progress,
                                               std::vector<ProfileStep>* steps_to_take,
                                               std::span<const std::uint8_t> wanted) const {
  const State& state = *state_;
  const ZpcIndex& index = state.index;
  if (state.what != ZpcOpen::Everything) {
    return Error{state.name + ": opened without its step table, so its samples cannot be loaded"};
  }
  const std::optional<std::uint64_t> bytes = multiply(index.sample_count, zpc::kSampleBytes);
  if (!bytes || *bytes > state.limits.max_input_size) {
    return Error{state.name + ": the profile's " + std::to_string(index.sample_count) +
                 " samples take " +
                 (bytes ? detail::size_text(*bytes) : std::string("more than 2^64 bytes")) +
                 " (12 bytes a sample), more than the limit of " +
                 detail::size_text(state.limits.max_input_size) +
                 " on the size of a profile; --max-input-size raises it"};
  }
  const auto loads = [wanted](std::size_t tile) { return wanted.empty() || wanted[tile] != 0; };
  try {
    // The blocks to read, in the index's order, and the tile of each.
    std::vector<std::size_t> block_of;
    std::vector<std::size_t> tile_of;
    std::uint64_t loaded_samples = 0;
    for (std::size_t t = 0; t < index.tiles.size(); ++t) {
      const ZpcTile& tile = index.tiles[t];
      if (!loads(t)) {
        continue;
      }
      loaded_samples += tile.sample_count;
      for (std::uint32_t k = 0; k < tile.block_count; ++k) {
        block_of.push_back(static_cast<std::size_t>(tile.first_block) + k);
        tile_of.push_back(t);
      }
    }

    // A raw file's columns are used where they lie in the mapped file; any
    // other's are read or decoded into one buffer, each tile's three columns
    // one after another, not zero-filled first, as every value is written.
    std::shared_ptr<const void> owner;
    std::vector<TileColumns> tiles(index.tiles.size());
    std::vector<std::uint32_t*> filled(index.tiles.size(), nullptr);
    const std::shared_ptr<const Mapping> mapping =
        index.encoding == ZpcEncoding::Raw && state.descriptor >= 0
            ? Mapping::map(state.descriptor, index.file_size, wanted.empty())
            : nullptr;
    if (mapping) {
      owner = mapping;
      for (std::size_t t = 0; t < tiles.size(); ++t) {
        const ZpcTile& tile = index.tiles[t];
        if (!loads(t)) {
          continue;
        }
        const auto count = static_cast<std::size_t>(tile.sample_count);
        const std::uint64_t column = zpc::aligned(4 * tile.sample_count);
        tiles[t] = {tile.physical_tile, mapping->values(tile.offset, count),
                    mapping->values(tile.offset + column, count),
                    mapping->values(tile.offset + (2 * column), count)};
      }
    } else {
      const auto values = static_cast<std::size_t>(3 * loaded_samples);
      std::unique_ptr<std::uint32_t[]> buffer;
      if (values != 0) {
        buffer = std::make_unique_for_overwrite<std::uint32_t[]>(values);
        advise_huge_pages(buffer.get(), values);
      }
      std::uint32_t* next = buffer.get();
      for (std::size_t t = 0; t < tiles.size(); ++t) {
        if (!loads(t)) {
          continue;
        }
        const auto count = static_cast<std::size_t>(index.tiles[t].sample_count);
        filled[t] = next;
        tiles[t] = {index.tiles[t].physical_tile, std::span(next, count),
                    std::span(next + count, count), std::span(next + (2 * count), count)};
        next += 3 * count;
      }
      if (buffer) {
        owner = std::shared_ptr<const std::uint32_t[]>(std::move(buffer));
      }
    }

    // Blocks after a failed one are skipped, those before it never: so the
    // failure reported is that of the first faulty block, whatever the
    // threads did.
    std::atomic<std::size_t> first_failure{block_of.size()};
    std::mutex failure_mutex;
    std::optional<Error> failure;
    ProgressCount counted(progress, zpc::kSampleBytes * loaded_samples);
    zerin_profile::ScratchPool<ZpcScratch> pool([] { return ZpcScratch(); });
    zerin_profile::parallel_for(threads, block_of.size(), [&](std::size_t j) {
      if (j > first_failure.load(std::memory_order_relaxed)) {
        return;
      }
      const std::size_t t = tile_of[j];
      const std::size_t k = block_of[j] - static_cast<std::size_t>(index.tiles[t].first_block);
      const ZpcBlock& block = index.blocks[block_of[j]];
      const auto first = static_cast<std::size_t>(block.first_sample);
      const std::size_t count = block.sample_count;
      std::optional<Error> error;
      if (mapping) {
        const TileColumns& tile = tiles[t];
        try {
          state.check_raw_block(
              t, k,
              {tile.steps.subspan(first, count), tile.start_cycles.subspan(first, count),
               tile.end_cycles.subspan(first, count)});
        } catch (Fault& fault) {
          error = Error{std::move(fault.message)};
        }
      } else {
        const std::size_t size = tiles[t].size();
        std::uint32_t* const columns = filled[t];
        const zpc::ColumnsOut out{std::span(columns + first, count),
                                  std::span(columns + size + first, count),
                                  std::span(columns + (2 * size) + first, count)};
        const auto scratch = pool.take();
        error = read_block(t, k, out, *scratch);
      }
      if (error) {
        const std::scoped_lock lock(failure_mutex);
        if (j < first_failure.load(std::memory_order_relaxed)) {
          first_failure.store(j, std::memory_order_relaxed);
          failure = std::move(error);
        }
        return;
      }
      counted.add(zpc::kSampleBytes * count);
    });
    if (failure) {
      return std::move(*failure);
    }
    counted.finish();
    CompactProfileBuilder builder(index.clock_hz);
    if (steps_to_take != nullptr) {
      builder.add_steps(std::move(*steps_to_take));
      steps_to_take->clear();
    } else {
      builder.add_steps(state.steps);
    }
    // Every block's step ids were checked against this table as it was read.
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      if (loads(t)) {
        builder.add_tile(tiles[t], owner, zerin_profile::StepIdCheck::ByProducer);
      } else {
        builder.add_left_out_tile(index.tiles[t].physical_tile,
                                  static_cast<std::size_t>(index.tiles[t].sample_count),
                                  first_start(index, t));
      }
    }
    return std::move(builder).build();
  } catch (const std::bad_alloc&) {
    return Error{state.name + ": out of memory while loading"};
  }
}

std::optional<std::uint32_t> first_start(const ZpcIndex& index, std::size_t tile) {
  const ZpcTile& record = index.tiles.at(tile);
  if (record.block_count == 0) {
    return std::nullopt;
  }
  return index.blocks.at(static_cast<std::size_t>(record.first_block)).first_start;
}

Result<CompactProfile> load_zpc(const std::filesystem::path& path, const LoadLimits& limits,
                                const Progress& progress) {
  Result<ZpcReader> reader = ZpcReader::open(path, limits);
  if (!reader) {
    return reader.error();
  }
  return std::move(reader).value().load(limits.threads, progress);
}

Result<CompactProfile> parse_zpc(std::string_view contents, std::string_view name,
                                 const LoadLimits& limits, const Progress& progress) {
  Result<ZpcReader> reader = ZpcReader::open_memory(contents, name, limits);
  if (!reader) {
    return reader.error();
  }
  return std::move(reader).value().load(limits.threads, progress);
}

namespace detail {

CompactProfile load_columnar(InputSource& source, const std::filesystem::path& path,
                             std::string_view name, const Progress& progress,
                             const LoadLimits& limits) {
  Result<CompactProfile> loaded = Error{};
  if (path != "-" && source.size()) {
    loaded = load_zpc(path, limits, progress);
  } else {
    // A pipe cannot be read out of order: the file is held whole.
    std::string contents;
    constexpr std::size_t kChunk = std::size_t{1} << 20U;
    std::size_t count = kChunk;
    while (count == kChunk) {
      const std::size_t had = contents.size();
      contents.resize(had + kChunk);
      count = source.read_fully(contents.data() + had, kChunk);
      contents.resize(had + count);
      if (contents.size() > limits.max_input_size) {
        throw LoadFailure{std::string(name) + ": the .zpc file is larger than the limit of " +
                          size_text(limits.max_input_size) +
                          " on the size of a profile; --max-input-size raises it"};
      }
    }
    loaded = parse_zpc(contents, name, limits, progress);
  }
  if (!loaded) {
    throw LoadFailure{loaded.error().message};
  }
  return std::move(loaded).value();
}

}  // namespace detail

}  // namespace zerin_io
