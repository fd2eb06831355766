// Profile records: one profiled run of a program on the many-tile accelerator.
//
// A producer outside this library fills these records; the analyses only read
// them. Every record owns its contents, so copying a sample copies its step,
// texts and lists (a deep copy). The two enumerations are 16-bit values written
// by the producer and may hold values outside the named ones: analyses treat
// an unknown step kind as neither compute nor barrier, and an unknown activity
// kind as no role at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zerin_package::profile {

// What sort of step a sample executed.
enum class StepKind : std::uint16_t {
  Exchange = 0,
  Compute = 1,
  Synchronization = 2,
  Idle = 3,
};

// The tile's role during one exchange activity interval.
enum class ExchangeActivityKind : std::uint16_t {
  Send = 0,
  Receive = 1,
  PartnerBusy = 2,
};

// One named value of a step. Names may repeat within a step.
struct ProfileMetadata {
  std::string name;
  std::string value;

  bool operator==(const ProfileMetadata&) const = default;
};

// One activity interval of an exchange step, in cycles from the start of the
// step's scheduled event timeline; [start_cycle, end_cycle).
struct ProfileExchangeActivity {
  std::uint16_t fanout = 0;  // carried unchanged from the producer
  bool paired = false;       // carried unchanged from the producer
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  bool operator==(const ProfileExchangeActivity&) const = default;
};

// The step that a sample executes.
struct ProfileStep {
  std::uint32_t local_index = 0;  // the producer's numbering; no analysis reads it
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string operation;
  StepKind kind = StepKind::Exchange;
  std::string kernel;  // empty when the step ran no kernel
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> exchange_activities;
  // Length of the exchange's scheduled event timeline; 0 when none is known.
  std::uint32_t exchange_event_cycles = 0;

  bool operator==(const ProfileStep&) const = default;
};

// One executed step, stamped with the tile's free-running 32-bit counter. The
// counter wraps, so end_cycle may be below start_cycle.
struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  bool operator==(const CycleSample&) const = default;
};

// One tile's samples in execution order.
struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;

  bool operator==(const TileProfile&) const = default;
};

// One profiled run: the tiles in the producer's order.
struct ProfileReport {
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;

  bool operator==(const ProfileReport&) const = default;
};

}  // namespace zerin_package::profile
