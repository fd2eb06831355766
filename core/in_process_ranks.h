// For tests: ranks that are threads of one process, exchanging through
// shared memory, so that an analysis spread over ranks can be compared with
// one process without MPI.
#pragma once

#include <barrier>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/distribution.h"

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
  };

 private:
  std::barrier<> sync_;
  std::vector<std::pair<bool, std::string>> slots_;
};

// Runs body(distribution) on `ranks` threads, one rank each; returns what each
// returned, or the text of what each threw.
template <typename Body>
auto on_ranks(std::size_t ranks, Body body) {
  using Answer = std::invoke_result_t<Body&, ChunkDistribution&>;
  SharedExchange shared(ranks);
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

}  // namespace zerin_profile::testing_ranks
