// The chunk loop: the pass over a profile's samples that every analysis
// makes, written once.
//
// A profile's tiles are cut into chunks of whole tiles (tile_chunks in
// parallel.h), which depend only on the profile. An analysis gives the loop a
// scan, which turns one chunk into a partial result, and a merge, which folds
// the partials into its answer; the loop does the rest. It hands the chunks
// out in order to up to thread_count(threads) workers, lends each worker a
// scratch of its own, and merges the partials one at a time, in chunk order.
// So an answer is the same, bit for bit, with any number of threads, as long
// as a scan reads nothing but its chunk, its scratch and what stays unchanged
// during the loop.
//
// A merge runs while later chunks are still being scanned, on the worker that
// handed in the partial completing the merged prefix, so it must not touch
// what the scans read or write. No worker starts a chunk more than a few
// chunks per worker past the merged prefix: the partials waiting for their
// merge stay few, whatever the size of the profile.
//
// A scan reaches its samples through Chunk::tiles, which is valid during that
// scan only. A worker's scratch is made by make_scratch() when the worker
// starts its first chunk, and serves all its chunks: a scan leaves it as it
// found it, or only adds to sums whose order does not matter, which drain()
// reads once per scratch after the last merge, in no particular order.
//
// An exception thrown by a scan, a merge or make_scratch stops the loop: no
// chunk is started after it, and it is rethrown to the caller.
//
// On a partial profile (compact_profile.h) a rank may scan only the chunks
// whose samples it loaded: its own, in a loop spread over as many ranks as it
// was loaded for. Starting any other chunk throws std::logic_error, since its
// scan would read empty tiles where the profile has samples. A loop given the
// tiles its scan reads (run_own_chunks with a flag per tile) starts only the
// chunks that hold one, asks only those tiles to be loaded, and tells the
// scan which they are (Chunk::reads): a scan that skips the others never
// meets a tile left out of the load.
//
// On a streamed profile (compact_profile.h), the worker that starts a chunk
// has its source read the chunk's tiles that the scan reads, scans them, and
// frees them before it hands in the partial: a loop holds at most one chunk's
// samples per worker. A loop that passes twice over the profile reads it
// twice. When the source cannot read a chunk the loop throws
// TileSourceFailure with its message.
//
// When scans or merges of several chunks throw, the loop rethrows the
// exception of the earliest chunk, whatever the threads did: every chunk
// before it was started, and is finished before the loop returns.
//
// Spread over ranks (Threads::distribution), a loop whose partial can be
// written to an archive and read back (PartialCodec: the free functions
// encode_partial and decode_partial, found beside the partial) scans only
// this rank's chunks (chunk_owners), sends their partials to every rank, and
// merges every chunk's partial in chunk order on every rank: each rank ends
// with the answer of one process. A loop whose partial has no codec, or that
// has a drain or no partial, scans every chunk on every rank.
#pragma once

#include <algorithm>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/archive.h"
#include "core/compact_profile.h"
#include "core/debug_check.h"
#include "core/distribution.h"
#include "core/parallel.h"

namespace zerin_profile {

// One chunk as its scan sees it.
struct Chunk {
  std::size_t index = 0;               // in chunk order, from 0
  std::size_t first_tile = 0;          // the profile's index of tiles[0]
  std::span<const TileColumns> tiles;  // consecutive tiles of the profile
  // Per tile of `tiles`, whether the scan reads it; empty: every tile.
  std::span<const std::uint8_t> read_flags;

  // Returns whether the scan reads the chunk's tile `i` (counted in `tiles`).
  bool reads(std::size_t i) const { return read_flags.empty() || read_flags[i] != 0; }

  // Returns the samples of the chunk's tiles that the scan reads.
  std::size_t sample_count() const {
    std::size_t samples = 0;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      samples += reads(i) ? tiles[i].size() : 0;
    }
    return samples;
  }
};

// A partial that can travel between ranks: encode_partial(ArchiveWriter&,
// const Partial&) writes it, and decode_partial(ArchiveReader&,
// std::type_identity<Partial>) reads it back, equal in everything a merge
// reads.
template <typename Partial>
concept PartialCodec = requires(ArchiveWriter& writer, ArchiveReader& reader,
                                const Partial& partial) {
  encode_partial(writer, partial);
  { decode_partial(reader, std::type_identity<Partial>{}) } -> std::same_as<Partial>;
};

namespace detail {

// Returns whether the scan reads tile `t`, by the loop's flags per tile
// (`reads`; empty: every tile).
inline bool reads_tile(std::span<const std::uint8_t> reads, std::size_t t) {
  return reads.empty() || reads[t] != 0;
}

// Returns whether the scan reads a tile of the chunk.
inline bool reads_any(std::span<const std::uint8_t> reads, const TileChunk& chunk) {
  if (reads.empty()) {
    return true;
  }
  for (std::size_t t = chunk.first_tile; t < chunk.last_tile; ++t) {
    if (reads_tile(reads, t)) {
      return true;
    }
  }
  return false;
}

// Throws unless the samples of every tile of the chunk that the scan reads
// are loaded.
inline void check_loaded(const CompactProfile& profile, std::size_t index, const TileChunk& chunk,
                         std::span<const std::uint8_t> reads) {
  if (!profile.partial()) {
    return;
  }
  for (std::size_t t = chunk.first_tile; t < chunk.last_tile; ++t) {
    if (reads_tile(reads, t) && !profile.tile_extent(t).loaded) {
      throw std::logic_error("chunk " + std::to_string(index) +
                             " of a partial profile was scanned, but tile " + std::to_string(t) +
                             " of it was not loaded");
    }
  }
}

// Returns the chunk's tiles, read from a streamed profile's source; throws
// TileSourceFailure when they cannot be.
inline SourcedTiles read_chunk(const TileSource& source, const TileChunk& chunk,
                               std::span<const std::uint8_t> reads) {
  Result<SourcedTiles> read = source.read(chunk.first_tile, chunk.last_tile, reads);
  if (!read) {
    throw TileSourceFailure(read.error().message);
  }
  ZERIN_DCHECK(read.value().tiles.size() == chunk.last_tile - chunk.first_tile);
  return std::move(read).value();
}

// The exception of the earliest chunk (by position in the loop's order)
// whose scan or merge threw, among several workers.
class EarliestFailure {
 public:
  void keep(std::size_t position, std::exception_ptr error) {
    const std::scoped_lock lock(mutex_);
    if (!error_ || position < position_) {
      position_ = position;
      error_ = std::move(error);
    }
  }

  void rethrow() const {
    if (error_) {
      std::rethrow_exception(error_);
    }
  }

 private:
  std::mutex mutex_;
  std::size_t position_ = 0;
  std::exception_ptr error_;
};

// A worker starts no chunk more than this many chunks per worker past the
// merged prefix.
inline constexpr std::size_t kChunksAheadPerWorker = 4;

struct NoScratch {};
struct NoPartial {};

// Hands the chunks of one loop to its workers in order, and merges the
// partials handed back in chunk order, one merge at a time.
template <typename Partial>
class ChunkOrder {
 public:
  ChunkOrder(std::size_t chunks, std::size_t window) : waiting_(chunks), window_(window) {}

  // Returns the next chunk to scan, first waiting while it lies a whole
  // window past the merged prefix; absent when none is left or the loop
  // failed.
  std::optional<std::size_t> take() {
    std::unique_lock lock(mutex_);
    advanced_.wait(
        lock, [this] { return failed_ || next_ == waiting_.size() || next_ < merged_ + window_; });
    if (failed_ || next_ == waiting_.size()) {
      return std::nullopt;
    }
    return next_++;
  }

  // Hands in the partial of chunk `index`, then, unless another worker is
  // merging, merges every partial whose chunks before it are all merged.
  template <typename Merge>
  void hand_in(std::size_t index, Partial partial, Merge& merge) {
    std::unique_lock lock(mutex_);
    waiting_[index].emplace(std::move(partial));
    if (merging_) {
      return;  // that worker finds this partial when it comes to it
    }
    merging_ = true;
    while (merged_ < waiting_.size() && waiting_[merged_]) {
      Partial ready = std::move(*waiting_[merged_]);
      waiting_[merged_].reset();
      lock.unlock();
      merge(std::move(ready));
      lock.lock();
      ++merged_;
      advanced_.notify_all();
    }
    merging_ = false;
  }

  // Stops the loop: no more chunks are handed out, and waiting workers go.
  void fail() {
    const std::scoped_lock lock(mutex_);
    failed_ = true;
    advanced_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable advanced_;
  std::vector<std::optional<Partial>> waiting_;  // handed in, not yet merged
  std::size_t window_;
  std::size_t next_ = 0;    // the next chunk to hand out
  std::size_t merged_ = 0;  // chunks [0, merged_) are merged
  bool merging_ = false;
  bool failed_ = false;
};

// The loop over the chunks `selected` (indices of `chunks`, ascending): the
// partials are merged in that order. `reads` flags the tiles the scan reads
// (empty: every tile).
template <typename MakeScratch, typename Scan, typename Merge, typename Drain>
void run_selected_chunks(const CompactProfile& profile, Threads threads,
                         std::span<const TileChunk> chunks, std::span<const std::size_t> selected,
                         MakeScratch& make_scratch, Scan& scan, Merge& merge, Drain& drain,
                         std::span<const std::uint8_t> reads = {}) {
  using Scratch = std::invoke_result_t<MakeScratch&>;
  using Result = std::invoke_result_t<Scan&, const Chunk&, Scratch&>;
  using Partial = std::conditional_t<std::is_void_v<Result>, NoPartial, Result>;

  const std::span<const TileColumns> tiles = profile.tiles();
  const TileSource* const source = profile.tile_source();
  const std::size_t workers =
      std::min({thread_count(threads), thread_count(Threads{}), selected.size()});
  ChunkOrder<Partial> order(selected.size(),
                            kChunksAheadPerWorker * std::max<std::size_t>(1, workers));
  std::vector<std::optional<Scratch>> scratches(workers);
  EarliestFailure failure;
  parallel_for(threads, workers, [&](std::size_t worker) {
    std::size_t at = 0;
    try {
      while (const std::optional<std::size_t> position = order.take()) {
        at = *position;
        const std::size_t c = selected[*position];
        const TileChunk& bounds = chunks[c];
        ZERIN_DCHECK(bounds.first_tile <= bounds.last_tile && bounds.last_tile <= tiles.size());
        const std::size_t count = bounds.last_tile - bounds.first_tile;
        const std::span<const std::uint8_t> chunk_reads =
            reads.empty() ? reads : reads.subspan(bounds.first_tile, count);
        std::optional<Scratch>& scratch = scratches[worker];
        if (!scratch) {
          scratch.emplace(make_scratch());
        }
        std::optional<Partial> partial;
        {
          // Read back from a streamed profile's source; freed before the
          // hand-in, whose merges may take a while.
          std::optional<SourcedTiles> sourced;
          if (source != nullptr) {
            sourced = read_chunk(*source, bounds, chunk_reads);
          } else {
            check_loaded(profile, c, bounds, reads);
          }
          const Chunk chunk{c, bounds.first_tile,
                            sourced ? std::span<const TileColumns>(sourced->tiles)
                                    : tiles.subspan(bounds.first_tile, count),
                            chunk_reads};
          if constexpr (std::is_void_v<Result>) {
            scan(chunk, *scratch);
          } else {
            partial.emplace(scan(chunk, *scratch));
          }
        }
        if constexpr (std::is_void_v<Result>) {
          auto nothing = [](NoPartial) {};
          order.hand_in(*position, NoPartial{}, nothing);
        } else {
          order.hand_in(*position, std::move(*partial), merge);
        }
      }
    } catch (...) {
      failure.keep(at, std::current_exception());
      order.fail();
    }
  });
  failure.rethrow();
  for (std::optional<Scratch>& scratch : scratches) {
    if (scratch) {
      drain(*scratch);
    }
  }
}

// Spread over ranks: scans this rank's chunks, encodes their partials in
// chunk order, sends them to every rank and merges every chunk's partial, in
// chunk order, from what the ranks sent. A failure here, or the news of one
// on another rank, makes every rank throw the same DistributedFailure.
template <typename MakeScratch, typename Scan, typename Merge>
void run_distributed_chunks(const CompactProfile& profile, Threads threads,
                            std::span<const TileChunk> chunks, MakeScratch& make_scratch,
                            Scan& scan, Merge& merge) {
  using Scratch = std::invoke_result_t<MakeScratch&>;
  using Partial = std::invoke_result_t<Scan&, const Chunk&, Scratch&>;
  ChunkDistribution& distribution = *threads.distribution;
  const std::vector<std::size_t> owners = chunk_owners(profile, chunks, distribution.ranks());
  std::vector<std::size_t> mine;
  for (std::size_t c = 0; c < owners.size(); ++c) {
    if (owners[c] == distribution.rank()) {
      mine.push_back(c);
    }
  }
  std::string bytes;
  try {
    ArchiveWriter writer;
    auto encode = [&writer](Partial&& partial) { encode_partial(writer, partial); };
    auto drain = [](Scratch&) {};
    run_selected_chunks(profile, threads, chunks, mine, make_scratch, scan, encode, drain);
    bytes = writer.take();
  } catch (const DistributedFailure&) {
    throw;
  } catch (const std::exception& error) {
    distribution.fail(error.what());
  }
  const std::vector<std::string> sent = distribution.all_gather(bytes);
  std::vector<ArchiveReader> readers(sent.begin(), sent.end());
  for (const std::size_t owner : owners) {
    merge(decode_partial(readers[owner], std::type_identity<Partial>{}));
  }
  for (const ArchiveReader& reader : readers) {
    reader.finish();
  }
}

// The loop itself; see the functions below for what each part is given. A
// loop with a drain is never spread over ranks: the drained sums would hold
// this rank's chunks only.
template <bool kWithDrain, typename MakeScratch, typename Scan, typename Merge, typename Drain>
void run_chunk_loop(const CompactProfile& profile, Threads threads, MakeScratch& make_scratch,
                    Scan& scan, Merge& merge, Drain& drain) {
  using Scratch = std::invoke_result_t<MakeScratch&>;
  using Result = std::invoke_result_t<Scan&, const Chunk&, Scratch&>;
  const std::vector<TileChunk> chunks = tile_chunks(profile);
  if constexpr (!kWithDrain && !std::is_void_v<Result> && PartialCodec<Result>) {
    if (threads.distribution != nullptr && threads.distribution->ranks() > 1) {
      run_distributed_chunks(profile, threads, chunks, make_scratch, scan, merge);
      return;
    }
  }
  std::vector<std::size_t> every(chunks.size());
  for (std::size_t c = 0; c < every.size(); ++c) {
    every[c] = c;
  }
  run_selected_chunks(profile, threads, chunks, every, make_scratch, scan, merge, drain);
}

}  // namespace detail

// Runs scan(const Chunk&, Scratch&) -> Partial on every chunk of the profile
// on up to `threads` threads, with a scratch per worker from make_scratch();
// calls merge(Partial&&) on the partials in chunk order, and then drain(Scratch&)
// on every scratch made. A scan that returns nothing has no merge.
template <typename MakeScratch, typename Scan, typename Merge, typename Drain>
void run_chunks(const CompactProfile& profile, Threads threads, MakeScratch&& make_scratch,
                Scan&& scan, Merge&& merge, Drain&& drain) {
  detail::run_chunk_loop<true>(profile, threads, make_scratch, scan, merge, drain);
}

// The same without a drain.
template <typename MakeScratch, typename Scan, typename Merge>
void run_chunks(const CompactProfile& profile, Threads threads, MakeScratch&& make_scratch,
                Scan&& scan, Merge&& merge) {
  auto drain = [](auto&) {};
  detail::run_chunk_loop<false>(profile, threads, make_scratch, scan, merge, drain);
}

// The same without a scratch: scan(const Chunk&) -> Partial.
template <typename Scan, typename Merge>
requires std::invocable<Scan&, const Chunk&>
void run_chunks(const CompactProfile& profile, Threads threads, Scan&& scan, Merge&& merge) {
  auto make_scratch = [] { return detail::NoScratch{}; };
  auto scan_alone = [&scan](const Chunk& chunk, detail::NoScratch&) { return scan(chunk); };
  auto drain = [](auto&) {};
  detail::run_chunk_loop<false>(profile, threads, make_scratch, scan_alone, merge, drain);
}

// Runs scan(const Chunk&, Scratch&) -> Partial on this rank's chunks
// (chunk_owners: a contiguous run of chunks), or on every chunk without
// ranks, with a scratch per worker from make_scratch() (see run_chunks), and
// calls merge(Partial&&) on their partials in chunk order: for an analysis
// that folds a rank's chunks into one partial and exchanges that itself, so
// that a rank sends what it merged rather than each chunk. Spread over ranks,
// a failure here is told to every rank (ChunkDistribution::fail), so each one
// throws the same DistributedFailure at its next exchange.
//
// Given `reads`, a flag per tile of the profile (empty: every tile), the scan
// reads only the flagged tiles (Chunk::reads says which), and a chunk without
// one is not started: a partial profile need hold only the flagged tiles of
// this rank's chunks.
//
// Given a drain, drain(Scratch&) is then called on every scratch made, as in
// run_chunks: its sums are of this rank's chunks, like the merged partials.
template <typename MakeScratch, typename Scan, typename Merge, typename Drain>
requires std::invocable<MakeScratch&>
void run_own_chunks(const CompactProfile& profile, Threads threads,
                    std::span<const std::uint8_t> reads, MakeScratch&& make_scratch, Scan&& scan,
                    Merge&& merge, Drain&& drain) {
  ZERIN_DCHECK(reads.empty() || reads.size() == profile.tiles().size());
  const std::vector<TileChunk> chunks = tile_chunks(profile);
  ChunkDistribution* distribution = threads.distribution;
  const bool spread = distribution != nullptr && distribution->ranks() > 1;
  const std::vector<std::size_t> owners = spread
                                              ? chunk_owners(profile, chunks, distribution->ranks())
                                              : std::vector<std::size_t>(chunks.size(), 0);
  std::vector<std::size_t> mine;
  for (std::size_t c = 0; c < owners.size(); ++c) {
    if ((!spread || owners[c] == distribution->rank()) && detail::reads_any(reads, chunks[c])) {
      mine.push_back(c);
    }
  }
  if (!spread) {
    detail::run_selected_chunks(profile, threads, chunks, mine, make_scratch, scan, merge, drain,
                                reads);
    return;
  }
  try {
    detail::run_selected_chunks(profile, threads, chunks, mine, make_scratch, scan, merge, drain,
                                reads);
  } catch (const DistributedFailure&) {
    throw;
  } catch (const std::exception& error) {
    distribution->fail(error.what());
  }
}

// The same without a drain.
template <typename MakeScratch, typename Scan, typename Merge>
requires std::invocable<MakeScratch&>
void run_own_chunks(const CompactProfile& profile, Threads threads,
                    std::span<const std::uint8_t> reads, MakeScratch&& make_scratch, Scan&& scan,
                    Merge&& merge) {
  run_own_chunks(profile, threads, reads, make_scratch, scan, merge, [](auto&) {});
}

// The same, reading every tile.
template <typename MakeScratch, typename Scan, typename Merge>
requires std::invocable<MakeScratch&>
void run_own_chunks(const CompactProfile& profile, Threads threads, MakeScratch&& make_scratch,
                    Scan&& scan, Merge&& merge) {
  run_own_chunks(profile, threads, std::span<const std::uint8_t>{}, make_scratch, scan, merge);
}

// The same without a scratch: scan(const Chunk&) -> Partial.
template <typename Scan, typename Merge>
requires std::invocable<Scan&, const Chunk&>
void run_own_chunks(const CompactProfile& profile, Threads threads, Scan&& scan, Merge&& merge) {
  run_own_chunks(
      profile, threads, [] { return detail::NoScratch{}; },
      [&scan](const Chunk& chunk, detail::NoScratch&) { return scan(chunk); }, merge);
}

// Sends this rank's partial (of its own chunks, say, from run_own_chunks) to
// every rank, and calls merge(Partial&&) on every rank's, read back, in rank
// order: chunk order for partials of contiguous runs of chunks. Bytes that do
// not read back as one whole partial throw ArchiveError, the same on every
// rank, since every rank reads the same bytes.
template <PartialCodec Partial, typename Merge>
void merge_ranks_partials(ChunkDistribution& distribution, const Partial& mine, Merge&& merge) {
  ArchiveWriter writer;
  encode_partial(writer, mine);
  const std::vector<std::string> sent = distribution.all_gather(writer.take());
  for (const std::string& bytes : sent) {
    ArchiveReader reader(bytes);
    Partial partial = decode_partial(reader, std::type_identity<Partial>{});
    reader.finish();
    merge(std::move(partial));
  }
}

// Returns the partials of scan(const Chunk&, Scratch&) in chunk order, for an
// analysis whose merge needs them all at once.
template <typename MakeScratch, typename Scan>
auto collect_chunks(const CompactProfile& profile, Threads threads, MakeScratch&& make_scratch,
                    Scan&& scan) {
  using Scratch = std::invoke_result_t<MakeScratch&>;
  std::vector<std::invoke_result_t<Scan&, const Chunk&, Scratch&>> partials;
  auto merge = [&partials](auto&& partial) {
    partials.push_back(std::forward<decltype(partial)>(partial));
  };
  auto drain = [](auto&) {};
  detail::run_chunk_loop<false>(profile, threads, make_scratch, scan, merge, drain);
  return partials;
}

// The same without a scratch: scan(const Chunk&) -> Partial.
template <typename Scan>
auto collect_chunks(const CompactProfile& profile, Threads threads, Scan&& scan) {
  return collect_chunks(
      profile, threads, [] { return detail::NoScratch{}; },
      [&scan](const Chunk& chunk, detail::NoScratch&) { return scan(chunk); });
}

// Runs scan(const Chunk&) on every chunk, for a scan that writes its results
// to places of its own (the chunk's tiles' entries of a table, say).
template <typename Scan>
requires std::invocable<Scan&, const Chunk&>
void for_each_chunk(const CompactProfile& profile, Threads threads, Scan&& scan) {
  auto make_scratch = [] { return detail::NoScratch{}; };
  auto scan_alone = [&scan](const Chunk& chunk, detail::NoScratch&) { scan(chunk); };
  auto merge = [](auto&&) {};
  auto drain = [](auto&) {};
  detail::run_chunk_loop<false>(profile, threads, make_scratch, scan_alone, merge, drain);
}

// The same with a scratch per worker: scan(const Chunk&, Scratch&), and then
// drain(Scratch&) on every scratch made (none when absent).
template <typename MakeScratch, typename Scan, typename Drain>
void for_each_chunk(const CompactProfile& profile, Threads threads, MakeScratch&& make_scratch,
                    Scan&& scan, Drain&& drain) {
  auto merge = [](auto&&) {};
  detail::run_chunk_loop<true>(profile, threads, make_scratch, scan, merge, drain);
}

template <typename MakeScratch, typename Scan>
requires std::invocable<MakeScratch&>
void for_each_chunk(const CompactProfile& profile, Threads threads, MakeScratch&& make_scratch,
                    Scan&& scan) {
  auto merge = [](auto&&) {};
  auto drain = [](auto&) {};
  detail::run_chunk_loop<false>(profile, threads, make_scratch, scan, merge, drain);
}

}  // namespace zerin_profile
