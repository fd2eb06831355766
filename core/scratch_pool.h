// Scratch space reused by the items of one parallel_for that is not a pass
// over a profile's chunks (those lend scratch through chunk_loop.h), such as
// the block reads of a columnar file.
//
// One scratch per item would cost an allocation each; a pool hands each
// running item a scratch of its own instead, so a loop makes at most one per
// thread. An item must leave its scratch as it found it, or only ever add to
// sums whose order does not matter.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zerin_profile {

template <typename Scratch>
class ScratchPool {
 public:
  // A scratch taken from the pool; gives it back when it goes.
  class Lease {
   public:
    Lease(ScratchPool& pool, std::unique_ptr<Scratch> scratch)
        : pool_(&pool), scratch_(std::move(scratch)) {}
    ~Lease() { pool_->give_back(std::move(scratch_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&&) = delete;
    Lease& operator=(Lease&&) = delete;

    Scratch& operator*() const { return *scratch_; }
    Scratch* operator->() const { return scratch_.get(); }

   private:
    ScratchPool* pool_;
    std::unique_ptr<Scratch> scratch_;
  };

  // `make` builds a fresh scratch when none is free.
  explicit ScratchPool(std::function<Scratch()> make) : make_(std::move(make)) {}

  // Returns a free scratch, made on demand.
  Lease take() {
    {
      const std::scoped_lock lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<Scratch> scratch = std::move(free_.back());
        free_.pop_back();
        return Lease(*this, std::move(scratch));
      }
    }
    return Lease(*this, std::make_unique<Scratch>(make_()));
  }

  // Returns every scratch made so far; call only when no lease is out.
  std::vector<std::unique_ptr<Scratch>>& all() { return free_; }

 private:
  void give_back(std::unique_ptr<Scratch> scratch) {
    const std::scoped_lock lock(mutex_);
    free_.push_back(std::move(scratch));
  }

  std::function<Scratch()> make_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Scratch>> free_;
};

}  // namespace zerin_profile
