// Internal to the analysis library: the order in which the tiles meet the
// barriers, shared by the what-if model, the critical path and the health
// check.
//
// Each tile meets its barriers in the order of its first samples of them
// (samples of non-zero length on the axis); a link says that a tile met
// barrier `after` next after barrier `before`. The barriers can be taken one
// after another in an order that every tile follows exactly when the links
// make no cycle. A barrier on a cycle is one that some tile meets after a
// barrier which other tiles lead from it back to: the tiles meet those
// barriers in contradicting orders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/compact_profile.h"
#include "profile/detail/barrier_table.h"

namespace zerin_profile {

struct BarrierLink {
  std::uint32_t before = 0;  // barrier ids
  std::uint32_t after = 0;
  std::uint32_t tile = 0;  // index of the tile entry that met them so
};

// A barrier on a cycle of links: tile entry `tile` meets `barrier` right
// after `before`, and links of other tiles lead from `barrier` back to
// `before`.
struct OrderConflict {
  std::uint32_t barrier = 0;
  std::uint32_t before = 0;
  std::uint32_t tile = 0;

  bool operator==(const OrderConflict&) const = default;
};

struct BarrierOrder {
  // Every barrier id, each after all the barriers linked before it; when
  // there are conflicts, only the barriers that such an order reaches.
  std::vector<std::uint32_t> order;
  // One per barrier on a cycle, in id order. For each, `before` is the
  // smallest id on the same cycles that links to it, and `tile` the tile of
  // the first such link given.
  std::vector<OrderConflict> conflicts;
};

// Returns the order of barriers 0 .. barrier_count - 1 under the links, which
// may repeat at will. Callers give them tile by tile in file order, so that
// the tiles named are the first in file order whatever else the order of
// the links.
BarrierOrder barrier_order(std::size_t barrier_count, std::span<const BarrierLink> links);

// Returns "tile 3 meets 0/2 after 0/1, and other tiles lead from 0/2 back to
// 0/1": the conflict, with the tile by its physical number.
std::string order_conflict_text(const CompactProfile& profile, std::span<const BarrierKey> keys,
                                const OrderConflict& conflict);

// Returns "the tiles meet the barriers in no single order: " with the
// conflict's text, then "; " and `need` (what needs the order, such as "the
// critical path needs one order").
std::string order_conflict_message(const CompactProfile& profile, std::span<const BarrierKey> keys,
                                   const OrderConflict& conflict, std::string_view need);

}  // namespace zerin_profile
