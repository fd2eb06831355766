// The generator simulates the run on one 64-bit global clock: each tile keeps
// its own time, compute moves it forward, and a barrier releases all tiles at
// once after the last arrival. Counter values are the global time plus one
// base chosen at the end, so that the 32-bit counter wraps inside the run.
// Samples go straight into per-tile columns; each distinct step is interned in
// the profile's step table once. The streamed profile runs the simulation
// twice, with the same draws: first for the base and the order of the steps,
// then to hand out the samples.
#include "synthetic/synthetic_profile.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zerin_synthetic {
namespace {

using zerin_package::profile::ExchangeActivityKind;
using zerin_package::profile::ProfileExchangeActivity;
using zerin_package::profile::ProfileMetadata;
using zerin_package::profile::ProfileReport;
using zerin_package::profile::ProfileStep;
using zerin_package::profile::StepKind;
using zerin_profile::CompactProfile;
using zerin_profile::CompactProfileBuilder;
using zerin_profile::OwnedTileColumns;
using zerin_profile::StepId;

constexpr std::uint64_t kCounterRange = std::uint64_t{1} << 32U;
constexpr std::uint64_t kMaxEntrySkew = 2500;
constexpr std::string_view kRemainderKernel = "repeat-remainder";

// Returns round(length x scale), half up, and at least 1. Exact: a compute
// sample is below 2^17 cycles, 2^24 after one factor of at most 100, and a
// term at most kMostScaleTerm (below 2^30), so the product fits in 64 bits.
std::uint64_t scaled(std::uint64_t length, const std::optional<Scale>& scale) {
  if (!scale) {
    return length;
  }
  const std::uint64_t rounded =
      (length * scale->numerator + scale->denominator / 2) / scale->denominator;
  return std::max<std::uint64_t>(rounded, 1);
}

// Draws from mt19937_64, whose output the standard fixes; the reduction to a
// range is done here, so the same seed gives the same draws everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  // Returns a number in [low, high]; low <= high < 2^64 - 1.
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    return low + engine_() % (high - low + 1);
  }

  std::uint32_t between32(std::uint64_t low, std::uint64_t high) {
    return static_cast<std::uint32_t>(between(low, high));
  }

  // Returns true with a chance of `percent` in 100.
  bool percent(std::uint64_t percent) { return between(1, 100) <= percent; }

 private:
  std::mt19937_64 engine_;
};

struct Kernel {
  std::string name;
  std::string family;
  std::uint64_t cycles = 0;  // one invocation on a typical tile
  std::vector<ProfileMetadata> geometry;
};

// One compute position of a round.
struct Slot {
  std::size_t kernel = 0;
  std::uint32_t invocations = 1;
  bool merged = false;   // carries "invocations"
  bool uniform = false;  // carries "uniformInvocations" = "true"
  bool remainder = false;
  std::uint32_t useful_percent = 100;
};

// One round of the loop body; every epoch runs it again.
struct Round {
  std::uint32_t phase = 0;
  std::vector<Slot> slots;
  bool synchronized = false;
  std::uint32_t event_cycles = 0;
  std::uint64_t exchange_bytes = 0;
  std::vector<std::vector<ProfileExchangeActivity>> activity_variants;
};

std::vector<Kernel> make_kernels(std::size_t count, Random& random) {
  static constexpr std::array<std::string_view, 8> kFamilies{
      "matmul", "conv", "softmax", "layernorm", "reduce", "gather", "gelu", "transpose"};
  std::vector<Kernel> kernels;
  for (std::size_t k = 0; k < std::max<std::size_t>(count, 1); ++k) {
    Kernel kernel;
    kernel.family = std::string(kFamilies.at(k % kFamilies.size()));
    kernel.name = kernel.family + "_" + std::to_string(k);
    kernel.cycles = random.between(300, 6000);
    kernel.geometry = {{"rows", std::to_string(std::uint64_t{1} << random.between(3, 8))},
                       {"columns", std::to_string(std::uint64_t{1} << random.between(3, 8))},
                       {"dtype", random.percent(70) ? "half" : "float"}};
    kernels.push_back(std::move(kernel));
  }
  return kernels;
}

std::vector<ProfileExchangeActivity> make_activities(std::uint32_t event_cycles, Random& random) {
  std::vector<ProfileExchangeActivity> activities;
  if (event_cycles == 0) {
    return activities;
  }
  const std::uint64_t count = random.between(1, 4);
  for (std::uint64_t i = 0; i < count; ++i) {
    ProfileExchangeActivity activity;
    activity.fanout = static_cast<std::uint16_t>(random.between(1, 8));
    activity.paired = random.percent(50);
    activity.kind = static_cast<ExchangeActivityKind>(random.between(0, 2));
    activity.start_cycle = random.between32(0, event_cycles - 1);
    activity.end_cycle = random.between32(activity.start_cycle + 1, event_cycles);
    activities.push_back(activity);
  }
  return activities;
}

// Makes sure that every loop body (at least four rounds) shows each feature
// once: a merged uniform call, a repeat remainder, a synchronization barrier,
// an exchange without timeline and all three activity kinds.
void guarantee_features(std::vector<Round>& body, Random& random) {
  Slot& merged = body[0].slots[0];
  merged.merged = true;
  merged.uniform = true;
  merged.invocations = std::max<std::uint32_t>(merged.invocations, 2);
  // Repeat remainders cut compute off from its barrier, so keep them rare.
  const bool has_remainder = std::any_of(
      body.begin(), body.end(), [](const Round& round) { return round.slots.back().remainder; });
  if (!has_remainder) {
    Slot remainder;
    remainder.remainder = true;
    body[1].slots.push_back(remainder);
  }
  body.back().synchronized = true;
  Round& untimed = body[2];
  untimed.event_cycles = 0;
  for (auto& activities : untimed.activity_variants) {
    activities.clear();
  }
  Round& described = body[3];
  if (described.event_cycles == 0) {
    described.event_cycles = random.between32(200, 3000);
  }
  auto& activities = described.activity_variants[0];
  while (activities.size() < 3) {
    activities.push_back(make_activities(described.event_cycles, random).front());
  }
  for (std::size_t k = 0; k < 3; ++k) {
    activities[k].kind = static_cast<ExchangeActivityKind>(k);
  }
}

std::vector<Round> make_body(const std::vector<Kernel>& kernels, Random& random) {
  std::vector<Round> body(random.between(4, 10));
  for (std::size_t r = 0; r < body.size(); ++r) {
    Round& round = body[r];
    round.phase = static_cast<std::uint32_t>(r + 1);
    const std::uint64_t slots = random.between(1, 4);
    for (std::uint64_t s = 0; s < slots; ++s) {
      Slot slot;
      slot.kernel = random.between(0, kernels.size() - 1);
      slot.merged = random.percent(17);
      if (slot.merged) {
        slot.invocations = random.between32(2, 8);
        slot.uniform = random.percent(67);
      }
      slot.useful_percent = random.between32(40, 100);
      round.slots.push_back(slot);
    }
    if (random.percent(12)) {
      Slot remainder;
      remainder.remainder = true;
      round.slots.push_back(remainder);
    }
    round.synchronized = random.percent(25);
    round.event_cycles = random.percent(10) ? 0 : random.between32(200, 3000);
    round.exchange_bytes = random.between(64, 65536);
    const std::uint64_t variants = random.between(1, 3);
    for (std::uint64_t v = 0; v < variants; ++v) {
      round.activity_variants.push_back(make_activities(round.event_cycles, random));
    }
  }
  guarantee_features(body, random);
  return body;
}

// A step of a round and its id in the profile's step table, interned on its
// first use, so that the table holds only steps that some sample runs.
struct RoundStep {
  ProfileStep step;
  std::optional<StepId> id;
};

// The steps of one round in one epoch, in a fixed layout.
struct RoundSteps {
  struct Compute {
    RoundStep active;
    RoundStep inactive;
    RoundStep idle;
  };
  std::vector<Compute> slots;
  RoundStep synchronization;
  std::vector<RoundStep> exchanges;  // one per activity variant
};

RoundSteps round_steps(const Round& round, std::uint32_t epoch, std::size_t body_index,
                       const std::vector<Kernel>& kernels) {
  RoundSteps steps;
  auto local = static_cast<std::uint32_t>(body_index * 64);
  const std::string block = "block" + std::to_string(body_index);
  const auto base = [&](StepKind kind, std::string operation, std::string kernel) {
    ProfileStep step;
    step.local_index = local++;
    step.phase = round.phase;
    step.epoch = epoch;
    step.operation = std::move(operation);
    step.kind = kind;
    step.kernel = std::move(kernel);
    return step;
  };
  for (const Slot& slot : round.slots) {
    RoundSteps::Compute compute;
    ProfileStep& active = compute.active.step;
    if (slot.remainder) {
      active = base(StepKind::Compute, block + "/repeat", std::string(kRemainderKernel));
    } else {
      const Kernel& kernel = kernels[slot.kernel];
      active = base(StepKind::Compute, block + "/" + kernel.family, kernel.name);
      active.metadata = kernel.geometry;
      const std::uint64_t physical = kernel.cycles * slot.invocations;
      const std::uint64_t useful = physical * slot.useful_percent / 100;
      active.metadata.push_back({"physicalWorkCycles", std::to_string(physical)});
      active.metadata.push_back({"usefulCycles", std::to_string(useful)});
      if (slot.merged) {
        active.metadata.push_back({"invocations", std::to_string(slot.invocations)});
        if (slot.uniform) {
          active.metadata.push_back({"uniformInvocations", "true"});
        }
      }
    }
    compute.inactive.step = active;
    compute.inactive.step.local_index = local++;
    compute.inactive.step.metadata.push_back({"active", "false"});
    compute.idle.step = base(StepKind::Idle, block + "/idle", "");
    steps.slots.push_back(std::move(compute));
  }
  steps.synchronization.step = base(StepKind::Synchronization, block + "/sync", "");
  steps.synchronization.step.metadata = {{"reason", "ExchangeBarrier"}};
  for (const auto& activities : round.activity_variants) {
    RoundStep exchange{base(StepKind::Exchange, block + "/exchange", ""), std::nullopt};
    exchange.step.metadata = {{"exchangeBytes", std::to_string(round.exchange_bytes)}};
    exchange.step.exchange_event_cycles = round.event_cycles;
    exchange.step.exchange_activities = activities;
    steps.exchanges.push_back(std::move(exchange));
  }
  return steps;
}

// The run being simulated: per tile its time on the global clock. Each
// sample goes to the recorder with its tile, its index within the tile, its
// round step and its global start and end times.
template <typename Recorder>
class Run {
 public:
  Run(const SyntheticOptions& options, Random& random, Recorder& recorder)
      : target_(options.samples_per_tile), random_(random), recorder_(recorder) {
    now_.resize(options.tiles);
    tile_scales_.resize(options.tiles);
    for (const TileScale& scale : options.tile_scales) {
      tile_scales_.at(scale.physical_tile) = scale.scale;
    }
    for (std::uint64_t& now : now_) {
      now = random_.between(0, kMaxEntrySkew);
    }
  }

  // Returns whether every tile has all its samples (all tiles always hold the
  // same number).
  // A recorder whose consumer has failed stops the run early.
  bool full() const { return now_.empty() || recorded_ >= target_ || recorder_.stopped(); }

  // Returns the latest time of any tile.
  std::uint64_t length() const {
    return now_.empty() ? 0 : *std::max_element(now_.begin(), now_.end());
  }

  // `scale` is the slot's kernel's, if it has one.
  void compute(RoundSteps::Compute& steps, const Slot& slot, std::uint64_t kernel_cycles,
               const std::optional<Scale>& scale) {
    for (std::size_t t = 0; t < now_.size(); ++t) {
      std::uint64_t length = 0;
      RoundStep* step = &steps.active;
      if (slot.remainder) {
        length = random_.between(20, 240);
      } else if (random_.percent(4)) {
        step = &steps.idle;
        length = random_.between(60, 400);
      } else if (random_.percent(8)) {
        step = &steps.inactive;
        length = random_.between(8, 40);
      } else {
        length = kernel_cycles * slot.invocations * random_.between(90, 115) / 100 +
                 random_.between(0, 30);
      }
      if (step != &steps.idle) {
        length = scaled(scaled(length, scale), tile_scales_[t]);
      }
      recorder_.record(t, recorded_, *step, now_[t], now_[t] + length);
      now_[t] += length + random_.between(0, 6);
    }
    ++recorded_;
  }

  // Every tile waits in the step from its arrival until the release after the
  // last arrival, and leaves a few cycles apart.
  void barrier(RoundStep& step, std::uint64_t hold) {
    const std::uint64_t release = length() + hold;
    for (std::size_t t = 0; t < now_.size(); ++t) {
      const std::uint64_t end = release + random_.between(0, 3);
      recorder_.record(t, recorded_, step, now_[t], end);
      now_[t] = end + random_.between(0, 5);
    }
    ++recorded_;
  }

  void exchange(RoundSteps& steps, const Round& round) {
    const std::uint64_t hold =
        (round.event_cycles != 0 ? round.event_cycles : random_.between(150, 900)) +
        random_.between(4, 24);
    const std::uint64_t release = length() + hold;
    for (std::size_t t = 0; t < now_.size(); ++t) {
      RoundStep& step = steps.exchanges[random_.between(0, steps.exchanges.size() - 1)];
      const std::uint64_t end = release + random_.between(0, 3);
      recorder_.record(t, recorded_, step, now_[t], end);
      now_[t] = end + random_.between(0, 5);
    }
    ++recorded_;
  }

 private:
  std::size_t target_;
  std::size_t recorded_ = 0;
  Random& random_;
  Recorder& recorder_;
  std::vector<std::optional<Scale>> tile_scales_;  // by tile
  std::vector<std::uint64_t> now_;
};

// Simulates the run of `options`, handing every sample to `recorder`, and
// returns the counter base: added to the global times, it makes the counter
// wrap somewhere in the middle of the run. The same options give the same
// draws and samples whatever the recorder.
template <typename Recorder>
std::uint32_t simulate(const SyntheticOptions& options, Recorder& recorder) {
  Random random(options.seed);
  const std::vector<Kernel> kernels = make_kernels(options.kernels, random);
  const std::vector<Round> body = make_body(kernels, random);
  // Each slot's factor is its kernel's, looked up once per kernel.
  std::vector<std::optional<Scale>> kernel_scales(kernels.size());
  std::optional<Scale> remainder_scale;
  for (const KernelScale& scale : options.kernel_scales) {
    if (scale.kernel == kRemainderKernel) {
      remainder_scale = scale.scale;
    }
    for (std::size_t k = 0; k < kernels.size(); ++k) {
      if (kernels[k].name == scale.kernel) {
        kernel_scales[k] = scale.scale;
      }
    }
  }
  Run<Recorder> run(options, random, recorder);
  for (std::uint32_t epoch = 0; !run.full(); ++epoch) {
    for (std::size_t b = 0; b < body.size() && !run.full(); ++b) {
      const Round& round = body[b];
      RoundSteps steps = round_steps(round, epoch, b, kernels);
      for (std::size_t s = 0; s < round.slots.size() && !run.full(); ++s) {
        const Slot& slot = round.slots[s];
        run.compute(steps.slots[s], slot, slot.remainder ? 0 : kernels[slot.kernel].cycles,
                    slot.remainder ? remainder_scale : kernel_scales[slot.kernel]);
      }
      if (round.synchronized && !run.full()) {
        run.barrier(steps.synchronization, random.between(12, 60));
      }
      if (!run.full()) {
        run.exchange(steps, round);
      }
    }
  }
  const std::uint64_t length = run.length();
  const std::uint64_t wrap_at =
      length >= 16 ? random.between(length / 8, length - length / 8) : random.between(0, 15);
  return static_cast<std::uint32_t>(kCounterRange - wrap_at % kCounterRange);
}

// Keeps every sample in per-tile columns with the low 32 bits of its global
// times (the base is added last); steps go into the builder's table once, on
// first use.
class ColumnRecorder {
 public:
  explicit ColumnRecorder(const SyntheticOptions& options) : builder_(options.clock_hz) {
    tiles_.resize(options.tiles);
    for (std::size_t t = 0; t < options.tiles; ++t) {
      OwnedTileColumns& tile = tiles_[t];
      tile.physical_tile = static_cast<std::uint32_t>(t);
      tile.steps.reserve(options.samples_per_tile);
      tile.start_cycles.reserve(options.samples_per_tile);
      tile.end_cycles.reserve(options.samples_per_tile);
    }
  }

  void record(std::size_t tile, std::size_t /*sample*/, RoundStep& step, std::uint64_t start,
              std::uint64_t end) {
    if (!step.id) {
      step.id = builder_.intern_step(step.step);
    }
    OwnedTileColumns& columns = tiles_[tile];
    columns.steps.push_back(*step.id);
    columns.start_cycles.push_back(static_cast<std::uint32_t>(start));
    columns.end_cycles.push_back(static_cast<std::uint32_t>(end));
  }

  static bool stopped() { return false; }

  // Turns global times into counter values and returns the profile.
  CompactProfile finish(std::uint32_t base) && {
    for (OwnedTileColumns& tile : tiles_) {
      for (std::uint32_t& cycle : tile.start_cycles) {
        cycle += base;
      }
      for (std::uint32_t& cycle : tile.end_cycles) {
        cycle += base;
      }
    }
    return ordered_profile();
  }

 private:
  // Returns the profile with its steps in the order of their first use, tiles
  // in order and samples in order, as compact_profile() gives for the records:
  // the steps were interned in the order of the simulated clock, across tiles.
  CompactProfile ordered_profile() {
    // Every id came from the builders themselves, so their checks cannot fail.
    const CompactProfile interned = std::move(builder_).build().value();
    constexpr StepId kUnseen = std::numeric_limits<StepId>::max();
    std::vector<StepId> new_ids(interned.steps().size(), kUnseen);
    CompactProfileBuilder ordered(interned.clock_hz());
    for (OwnedTileColumns& tile : tiles_) {
      for (StepId& id : tile.steps) {
        if (new_ids[id] == kUnseen) {
          new_ids[id] = ordered.add_step(interned.step(id));
        }
        id = new_ids[id];
      }
      ordered.add_tile(std::move(tile));
    }
    return std::move(ordered).build().value();
  }

  std::vector<OwnedTileColumns> tiles_;
  CompactProfileBuilder builder_;
};

// A growing list of steps kept in large blocks of room, each constructed into
// as steps come: growing never moves the steps or holds them twice, and each
// block, larger than the allocator's largest threshold for mapping memory of
// its own, goes back to the system as soon as it is emptied.
class StepBlocks {
 public:
  StepBlocks() = default;
  StepBlocks(const StepBlocks&) = delete;
  StepBlocks& operator=(const StepBlocks&) = delete;
  StepBlocks(StepBlocks&&) = delete;
  StepBlocks& operator=(StepBlocks&&) = delete;
  ~StepBlocks() {
    drain([](ProfileStep&& /*step*/) {});
  }

  std::size_t size() const { return size_; }

  ProfileStep& operator[](std::size_t i) { return blocks_[i / kBlockSteps][i % kBlockSteps]; }

  void push_back(const ProfileStep& step) {
    if (size_ == blocks_.size() * kBlockSteps) {
      blocks_.push_back(std::allocator<ProfileStep>().allocate(kBlockSteps));
    }
    std::construct_at(&(*this)[size_], step);
    ++size_;
  }

  // Moves every step to `take`, in order, giving back each block once it is
  // emptied; the list is then empty.
  template <typename Take>
  void drain(const Take& take) {
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const std::size_t count = std::min(kBlockSteps, size_ - (b * kBlockSteps));
      for (std::size_t i = 0; i < count; ++i) {
        take(std::move(blocks_[b][i]));
        std::destroy_at(&blocks_[b][i]);
      }
      std::allocator<ProfileStep>().deallocate(blocks_[b], kBlockSteps);
    }
    blocks_.clear();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kBlockSteps = std::size_t{1} << 18U;  // 36 MiB of records
  std::vector<ProfileStep*> blocks_;
  std::size_t size_ = 0;
};

// The step table of a run in the order of first use (tiles in order, then
// samples in order), and the id in it of each round step in the order the run
// first meets them.
struct StepOrder {
  std::vector<ProfileStep> steps;
  std::vector<StepId> met;
};

// Keeps no sample: only each round step, where it is first used, and the
// order in which the run meets them. Every round step differs from every
// other (by its local index within its epoch, or by its epoch), so each is a
// step of its own, as interning gives in generate().
class FirstUseRecorder {
 public:
  void record(std::size_t tile, std::size_t sample, RoundStep& step, std::uint64_t /*start*/,
              std::uint64_t /*end*/) {
    if (!step.id) {
      step.id = static_cast<StepId>(steps_.size());
      steps_.push_back(step.step);
      first_use_.push_back({tile, sample});
    }
    // Samples come in order, each round's tiles in order: a step's first use
    // on a tile is the first the run meets there.
    Use& use = first_use_[*step.id];
    if (tile < use.tile) {
      use = {tile, sample};
    }
  }

  static bool stopped() { return false; }

  StepOrder finish() && {
    std::vector<StepId> by_use(steps_.size());
    std::iota(by_use.begin(), by_use.end(), StepId{0});
    // No two steps share a first use: a sample runs one step.
    std::sort(by_use.begin(), by_use.end(), [this](StepId a, StepId b) {
      return std::pair(first_use_[a].tile, first_use_[a].sample) <
             std::pair(first_use_[b].tile, first_use_[b].sample);
    });
    first_use_ = {};
    StepOrder order;
    order.met.resize(by_use.size());
    for (std::size_t k = 0; k < by_use.size(); ++k) {
      order.met[by_use[k]] = static_cast<StepId>(k);
    }
    // Moved into place cycle by cycle, then into a table of exactly their
    // number block by block, so that the table is never held twice.
    std::vector<StepId> place = order.met;
    for (std::size_t i = 0; i < place.size(); ++i) {
      while (place[i] != i) {
        const StepId j = place[i];
        std::swap(steps_[i], steps_[j]);
        std::swap(place[i], place[j]);
      }
    }
    order.steps.reserve(steps_.size());
    steps_.drain([&](ProfileStep&& step) { order.steps.push_back(std::move(step)); });
    return order;
  }

 private:
  struct Use {
    std::size_t tile = 0;
    std::size_t sample = 0;
  };

  StepBlocks steps_;            // in the order met
  std::vector<Use> first_use_;  // of each of them
};

// Hands every sample to the sink with its counter values and its step's id
// in the first-use order.
class SampleEmitter {
 public:
  SampleEmitter(const std::vector<StepId>& met, std::uint32_t base, const SampleSink& sink,
                const StopQuery& stop)
      : met_(met), base_(base), sink_(sink), stop_(stop) {}

  bool stopped() const { return stop_ && stop_(); }

  void record(std::size_t tile, std::size_t /*sample*/, RoundStep& step, std::uint64_t start,
              std::uint64_t end) {
    if (!step.id) {
      step.id = met_.at(next_++);
    }
    sink_(tile, *step.id, static_cast<std::uint32_t>(start) + base_,
          static_cast<std::uint32_t>(end) + base_);
  }

 private:
  const std::vector<StepId>& met_;
  std::size_t next_ = 0;
  std::uint32_t base_;
  const SampleSink& sink_;
  const StopQuery& stop_;
};

}  // namespace

std::vector<std::string> kernels_run(const SyntheticOptions& options) {
  // The kernels and the loop body are the first draws, so they are known
  // without the run; the run's layout (a sample per slot, barrier and
  // exchange) does not depend on the draws that follow.
  Random random(options.seed);
  const std::vector<Kernel> kernels = make_kernels(options.kernels, random);
  const std::vector<Round> body = make_body(kernels, random);
  std::vector<std::string> names;
  std::size_t samples = 0;
  const auto run = [&](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  };
  // One pass over the body runs every kernel the profile runs.
  for (const Round& round : body) {
    for (const Slot& slot : round.slots) {
      if (options.tiles == 0 || samples++ >= options.samples_per_tile) {
        return names;
      }
      run(slot.remainder ? std::string(kRemainderKernel) : kernels[slot.kernel].name);
    }
    samples += round.synchronized ? 2 : 1;
  }
  return names;
}

std::optional<zerin_profile::Error> check_scales(const SyntheticOptions& options) {
  const auto bad_factor = [](const Scale& scale) {
    return scale.numerator == 0 || scale.denominator == 0 || scale.numerator > kMostScaleTerm ||
           scale.denominator > kMostScaleTerm ||
           scale.numerator * kScaleRange < scale.denominator ||
           scale.numerator > scale.denominator * kScaleRange;
  };
  const auto factor_error = [](const Scale& scale) {
    return zerin_profile::Error{fmt::format("the factor {}/{} is outside 1/{} to {}",
                                            scale.numerator, scale.denominator, kScaleRange,
                                            kScaleRange)};
  };
  const std::vector<std::string> names =
      options.kernel_scales.empty() ? std::vector<std::string>() : kernels_run(options);
  std::set<std::string_view> kernels;
  for (const KernelScale& scale : options.kernel_scales) {
    if (std::find(names.begin(), names.end(), scale.kernel) == names.end()) {
      std::string run;
      for (const std::string& name : names) {
        run += (run.empty() ? "" : ", ") + name;
      }
      return zerin_profile::Error{
          fmt::format("no compute sample runs kernel \"{}\"; this profile runs {}", scale.kernel,
                      run.empty() ? "no kernel" : run)};
    }
    if (!kernels.insert(scale.kernel).second) {
      return zerin_profile::Error{fmt::format("kernel \"{}\" is scaled twice", scale.kernel)};
    }
    if (bad_factor(scale.scale)) {
      return factor_error(scale.scale);
    }
  }
  std::set<std::uint32_t> tiles;
  for (const TileScale& scale : options.tile_scales) {
    if (scale.physical_tile >= options.tiles) {
      return zerin_profile::Error{
          fmt::format("no tile {}: the tiles are 0 to {}", scale.physical_tile, options.tiles - 1)};
    }
    if (!tiles.insert(scale.physical_tile).second) {
      return zerin_profile::Error{fmt::format("tile {} is scaled twice", scale.physical_tile)};
    }
    if (bad_factor(scale.scale)) {
      return factor_error(scale.scale);
    }
  }
  return std::nullopt;
}

CompactProfile generate(const SyntheticOptions& options) {
  ColumnRecorder recorder(options);
  const std::uint32_t base = simulate(options, recorder);
  return std::move(recorder).finish(base);
}

std::vector<ProfileStep> generate_streamed(const SyntheticOptions& options, const SampleSink& sink,
                                           const StopQuery& stop) {
  FirstUseRecorder survey;
  const std::uint32_t base = simulate(options, survey);
  StepOrder order = std::move(survey).finish();
  SampleEmitter emitter(order.met, base, sink, stop);
  simulate(options, emitter);
  return std::move(order.steps);
}

ProfileReport generate_profile(const SyntheticOptions& options) {
  return zerin_profile::profile_report(generate(options));
}

}  // namespace zerin_synthetic
