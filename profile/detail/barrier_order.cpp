// The barrier order from the links: the links deduplicated into a graph (in
// time linear in the links and barriers), Kahn's algorithm for the order, and Tarjan's strongly
// connected components for the barriers on cycles (a component of more than one barrier: a tile's
// own chain never meets a barrier twice, so there are no self-links).
#include "profile/detail/barrier_order.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>

namespace zerin_profile {
namespace {

// The deduplicated links as adjacency lists: barrier b's successors are
// links[begin[b], begin[b + 1]), each pair (before, after) once, with the
// tile of its first link.
struct Graph {
  std::vector<BarrierLink> links;
  std::vector<std::size_t> begin;
};

Graph graph_of(std::size_t barrier_count, std::span<const BarrierLink> links) {
  // A stable counting sort by `before` keeps the links of one pair in the
  // order given; the first of each pair is kept.
  std::vector<std::size_t> begin(barrier_count + 1);
  for (const BarrierLink& link : links) {
    ++begin[link.before + 1];
  }
  for (std::size_t b = 0; b < barrier_count; ++b) {
    begin[b + 1] += begin[b];
  }
  std::vector<BarrierLink> grouped(links.size());
  std::vector<std::size_t> cursor(begin.begin(), begin.end() - 1);
  for (const BarrierLink& link : links) {
    grouped[cursor[link.before]++] = link;
  }
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> met(barrier_count, kNone);  // by `after`: the last `before` kept
  Graph graph{{}, std::vector<std::size_t>(barrier_count + 1)};
  for (std::size_t b = 0; b < barrier_count; ++b) {
    for (std::size_t e = begin[b]; e < begin[b + 1]; ++e) {
      if (met[grouped[e].after] != b) {
        met[grouped[e].after] = b;
        graph.links.push_back(grouped[e]);
      }
    }
    graph.begin[b + 1] = graph.links.size();
  }
  return graph;
}

std::vector<std::uint32_t> kahn_order(const Graph& graph, std::size_t barrier_count) {
  std::vector<std::size_t> waiting(barrier_count);
  for (const BarrierLink& link : graph.links) {
    ++waiting[link.after];
  }
  std::deque<std::uint32_t> ready;
  for (std::size_t b = 0; b < barrier_count; ++b) {
    if (waiting[b] == 0) {
      ready.push_back(static_cast<std::uint32_t>(b));
    }
  }
  std::vector<std::uint32_t> order;
  order.reserve(barrier_count);
  while (!ready.empty()) {
    const std::uint32_t b = ready.front();
    ready.pop_front();
    order.push_back(b);
    for (std::size_t e = graph.begin[b]; e < graph.begin[b + 1]; ++e) {
      if (--waiting[graph.links[e].after] == 0) {
        ready.push_back(graph.links[e].after);
      }
    }
  }
  return order;
}

// Returns the component of every barrier, and each component's size, by
// Tarjan's algorithm without recursion.
struct Components {
  std::vector<std::size_t> of;
  std::vector<std::size_t> size;
};

Components components(const Graph& graph, std::size_t barrier_count) {
  constexpr std::size_t kUnseen = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> index(barrier_count, kUnseen);
  std::vector<std::size_t> low(barrier_count);
  std::vector<bool> stacked(barrier_count);
  std::vector<std::size_t> stack;
  struct Frame {
    std::size_t barrier;
    std::size_t edge;
  };
  std::vector<Frame> frames;
  Components result{std::vector<std::size_t>(barrier_count), {}};
  std::size_t next = 0;
  const auto enter = [&](std::size_t b) {
    index[b] = low[b] = next++;
    stack.push_back(b);
    stacked[b] = true;
    frames.push_back({b, graph.begin[b]});
  };
  for (std::size_t root = 0; root < barrier_count; ++root) {
    if (index[root] != kUnseen) {
      continue;
    }
    enter(root);
    while (!frames.empty()) {
      Frame& frame = frames.back();
      const std::size_t b = frame.barrier;
      if (frame.edge < graph.begin[b + 1]) {
        const std::size_t to = graph.links[frame.edge++].after;
        if (index[to] == kUnseen) {
          enter(to);
        } else if (stacked[to]) {
          low[b] = std::min(low[b], index[to]);
        }
        continue;
      }
      frames.pop_back();
      if (!frames.empty()) {
        const std::size_t parent = frames.back().barrier;
        low[parent] = std::min(low[parent], low[b]);
      }
      if (low[b] != index[b]) {
        continue;
      }
      const std::size_t component = result.size.size();
      std::size_t members = 0;
      std::size_t member = 0;
      do {
        member = stack.back();
        stack.pop_back();
        stacked[member] = false;
        result.of[member] = component;
        ++members;
      } while (member != b);
      result.size.push_back(members);
    }
  }
  return result;
}

}  // namespace

BarrierOrder barrier_order(std::size_t barrier_count, std::span<const BarrierLink> links) {
  const Graph graph = graph_of(barrier_count, links);
  BarrierOrder result;
  result.order = kahn_order(graph, barrier_count);
  if (result.order.size() == barrier_count) {
    return result;
  }
  const Components parts = components(graph, barrier_count);
  std::vector<std::optional<OrderConflict>> found(barrier_count);
  // Links come by `before`, each pair with its first tile, so the first one
  // into a barrier from its own component has the smallest `before`.
  for (const BarrierLink& link : graph.links) {
    const std::size_t part = parts.of[link.after];
    if (parts.size[part] > 1 && parts.of[link.before] == part && !found[link.after]) {
      found[link.after] = OrderConflict{link.after, link.before, link.tile};
    }
  }
  for (const std::optional<OrderConflict>& conflict : found) {
    if (conflict) {
      result.conflicts.push_back(*conflict);
    }
  }
  return result;
}

std::string order_conflict_text(const CompactProfile& profile, std::span<const BarrierKey> keys,
                                const OrderConflict& conflict) {
  const auto text = [keys](std::uint32_t id) {
    return std::to_string(keys[id].epoch) + "/" + std::to_string(keys[id].phase);
  };
  const std::string here = text(conflict.barrier);
  const std::string there = text(conflict.before);
  return "tile " + std::to_string(profile.tiles()[conflict.tile].physical_tile) + " meets " + here +
         " after " + there + ", and other tiles lead from " + here + " back to " + there;
}

std::string order_conflict_message(const CompactProfile& profile, std::span<const BarrierKey> keys,
                                   const OrderConflict& conflict, std::string_view need) {
  return "the tiles meet the barriers in no single order: " +
         order_conflict_text(profile, keys, conflict) + "; " + std::string(need);
}

}  // namespace zerin_profile
