// For tests: ranks that are threads of one process, exchanging through
// shared memory, so that an analysis spread over ranks can be compared with
// one process without MPI.
#pragma once

#include <barrier>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/compact_profile.h"
#include "core/distribution.h"
#include "core/parallel.h"

namespace zerin_profile::testing_ranks {

// Ranks that are threads of one process.
class SharedExchange {
 public:
  explicit SharedExchange(std::size_t ranks)
      : sync_(static_cast<std::ptrdiff_t>(ranks)), slots_(ranks) {}

  class Rank : public ChunkDistribution {
   public:
    Rank(SharedExchange& shared, std::size_t rank) : shared_(shared), rank_(rank) {}
    std::size_t rank() const override { return rank_; }
    std::size_t ranks() const override { return shared_.slots_.size(); }

   protected:
    Received exchange_bytes(bool failed, std::string_view bytes) override {
      shared_.slots_[rank_] = {failed, std::string(bytes)};
      if (shared_.damage_ && !failed) {
        shared_.damage_(rank_, exchanges_, shared_.slots_[rank_].second);
      }
      ++exchanges_;
      shared_.sync_.arrive_and_wait();
      Received received;
      for (const auto& [slot_failed, slot_bytes] : shared_.slots_) {
        received.failed.push_back(slot_failed);
        received.bytes.push_back(slot_bytes);
      }
      shared_.sync_.arrive_and_wait();  // nobody writes again before all have read
      return received;
    }

   private:
    SharedExchange& shared_;
    std::size_t rank_;
    std::size_t exchanges_ = 0;  // made so far
  };

  // Makes damage(rank, exchange, bytes) change the bytes each rank sends in
  // its exchange number `exchange` (from 0), before any rank reads them.
  void damage_with(std::function<void(std::size_t, std::size_t, std::string&)> damage) {
    damage_ = std::move(damage);
  }

 private:
  std::barrier<> sync_;
  std::function<void(std::size_t, std::size_t, std::string&)> damage_;
  std::vector<std::pair<bool, std::string>> slots_;
};

// Runs body(distribution) on `ranks` threads, one rank each; returns what each
// returned, or the text of what each threw. With `damage`, the ranks' bytes
// are damaged as SharedExchange::damage_with says.
template <typename Body>
auto on_ranks(std::size_t ranks, Body body,
              std::function<void(std::size_t, std::size_t, std::string&)> damage = {}) {
  using Answer = std::invoke_result_t<Body&, ChunkDistribution&>;
  SharedExchange shared(ranks);
  shared.damage_with(std::move(damage));
  std::vector<Answer> answers(ranks);
  std::vector<std::string> thrown(ranks);
  std::vector<std::thread> threads;
  threads.reserve(ranks);
  for (std::size_t r = 0; r < ranks; ++r) {
    threads.emplace_back([&, r] {
      SharedExchange::Rank rank(shared, r);
      try {
        answers[r] = body(rank);
      } catch (const DistributedFailure& failure) {
        thrown[r] = failure.what();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return std::make_pair(answers, thrown);
}

// Returns what rank `rank` of `ranks` loads of the profile: the tiles of
// its own chunks whose physical number `tiles` holds (any, when empty),
// every other tile left out.
inline CompactProfile share_of(const CompactProfile& profile, std::size_t ranks, std::size_t rank,
                               const std::set<std::uint32_t>& tiles = {}) {
  const std::vector<TileChunk> chunks = tile_chunks(profile);
  const std::vector<std::size_t> owners = chunk_owners(profile, chunks, ranks);
  CompactProfileBuilder builder(profile.clock_hz());
  for (const ProfileStep& step : profile.steps()) {
    builder.add_step(step);
  }
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    for (std::size_t t = chunks[c].first_tile; t < chunks[c].last_tile; ++t) {
      const TileExtent extent = profile.tile_extent(t);
      const std::uint32_t physical = profile.tile(t).physical_tile;
      if (owners[c] == rank && (tiles.empty() || tiles.contains(physical))) {
        builder.add_tile(owned_copy(profile.tile(t)));
      } else {
        builder.add_left_out_tile(physical, extent.sample_count, extent.first_start);
      }
    }
  }
  return std::move(builder).build().value();
}

// Runs analyse(profile, threads) on 1 to 4 ranks with 1 and 2 threads each,
// every rank holding the whole profile or only its share (share_of); then
// check(label, answers, thrown), as on_ranks returns them, with a label
// that names the case.
template <typename Analyse, typename Check>
void on_every_spread(const CompactProfile& profile, Analyse analyse, Check check) {
  for (std::size_t ranks = 1; ranks <= 4; ++ranks) {
    for (const std::size_t threads : {1U, 2U}) {
      for (const bool shares : {false, true}) {
        const auto [answers, thrown] = on_ranks(ranks, [&](ChunkDistribution& distribution) {
          return analyse(shares ? share_of(profile, ranks, distribution.rank()) : profile,
                         Threads{threads, &distribution});
        });
        check(std::to_string(ranks) + " ranks, " + std::to_string(threads) + " threads" +
                  (shares ? ", shares" : ""),
              answers, thrown);
      }
    }
  }
}

// A way to damage the bytes a rank sends.
struct Damage {
  const char* why;
  bool refused;  // always refused, rather than perhaps read as something else
  void (*damage)(std::string&);
};

// Cuts, lengthenings and overwrites of bytes at least 16 long.
inline std::vector<Damage> damages() {
  return {
      {"cut by a byte", true, [](std::string& bytes) { bytes.pop_back(); }},
      {"cut to half", true, [](std::string& bytes) { bytes.resize(bytes.size() / 2); }},
      {"a byte more", true, [](std::string& bytes) { bytes.push_back('\0'); }},
      {"the first word made huge", false, [](std::string& bytes) { bytes[7] = '\x7f'; }},
      {"a word overwritten near the start", false,
       [](std::string& bytes) { bytes.replace(8, 4, "\xff\xff\xff\xff"); }},
      {"a word overwritten in the middle", false,
       [](std::string& bytes) { bytes.replace(bytes.size() / 2, 4, "\xff\xff\xff\xff"); }},
      {"a word overwritten near the end", false,
       [](std::string& bytes) { bytes.replace(bytes.size() - 12, 4, "\xff\xff\xff\xff"); }},
  };
}

// Runs body(distribution) on `ranks` ranks once for each exchange number
// below `exchanges` and each of damages(), with the bytes that rank
// `damaged` sends in that exchange damaged (unless they are shorter than 16
// bytes); then check(damage, exchange, answers, thrown), as on_ranks returns
// them.
template <typename Body, typename Check>
void on_damaged_ranks(std::size_t ranks, std::size_t damaged, std::size_t exchanges, Body body,
                      Check check) {
  for (std::size_t exchange = 0; exchange < exchanges; ++exchange) {
    for (const Damage& damage : damages()) {
      const auto [answers, thrown] =
          on_ranks(ranks, body, [&](std::size_t rank, std::size_t made, std::string& bytes) {
            if (rank == damaged && made == exchange && bytes.size() >= 16) {
              damage.damage(bytes);
            }
          });
      check(damage, exchange, answers, thrown);
    }
  }
}

}  // namespace zerin_profile::testing_ranks
