// A query's totals, and what a pass finds for its percentiles, in an archive,
// for the ranks that merge them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "profile/detail/query_scan.h"

namespace zerin_profile::detail {
namespace {

// Writes the count of runs, then each run's start and end. decode_runs reads them back in this
// order, so the two must change together.
void encode_runs(ArchiveWriter& writer, const std::vector<Interval>& runs) {
  writer.integer(static_cast<std::uint64_t>(runs.size()));
  for (const Interval& run : runs) {
    writer.integer(run.start);
    writer.integer(run.end);
  }
}

std::vector<Interval> decode_runs(ArchiveReader& reader) {
  // The argument is the least one run takes, two 64-bit integers, in the manner of the sizes the
  // other length calls state. The vector is then filled in place.
  std::vector<Interval> runs(reader.length(2 * sizeof(std::uint64_t)));
  for (Interval& run : runs) {
    run.start = reader.integer<std::uint64_t>();
    run.end = reader.integer<std::uint64_t>();
  }
  return runs;
}

}  // namespace

// Writes the totals field by field: each group in index order with its run lists, buckets and
// work, then the used steps, then the listed samples. decode_partial for QueryTotals reads the
// same fields in the same order, so a field added, removed or moved here has to change there too,
// or every later field is read as another.
void encode_partial(ArchiveWriter& writer, const QueryTotals& totals) {
  writer.integer(totals.span_cycles);
  writer.integer(static_cast<std::uint64_t>(totals.matched));
  writer.integer(totals.keep_work_steps);
  writer.integer(static_cast<std::uint64_t>(totals.groups.size()));
  for (const GroupTotals& group : totals.groups) {
    writer.integer(static_cast<std::uint64_t>(group.sample_count));
    writer.integer(static_cast<std::uint64_t>(group.tile_count));
    // Each run list goes out as its own count and runs, so the lists stay apart rather than being
    // merged on the way.
    writer.integer(static_cast<std::uint64_t>(group.run_lists.size()));
    for (const std::vector<Interval>& runs : group.run_lists) {
      encode_runs(writer, runs);
    }
    writer.integer(group.counted_cycles);
    writer.integers(std::span<const std::uint32_t>(group.tiles));
    writer.integers(std::span<const std::uint32_t>(group.phases));
    writer.real(group.useful_cycles);
    writer.real(group.physical_work_cycles);
    writer.integers(std::span<const StepId>(group.work_steps));
    writer.integer(group.work_cycles);
    writer.integer(group.estimated_work_cycles);
    writer.integer(group.first_offset);
    writer.integer(group.last_offset);
    writer.integer(group.maximum_cycles);
    // The buckets are a KeyCounts and go through that type's own encode_partial.
    encode_partial(writer, group.buckets);
  }
  writer.integers(std::span<const std::uint8_t>(totals.used_steps));
  writer.integer(static_cast<std::uint64_t>(totals.listed.size()));
  for (const Listed& listed : totals.listed) {
    writer.integer(listed.duration);
    writer.integer(listed.tile);
    writer.integer(listed.offset);
    writer.integer(static_cast<std::uint64_t>(listed.tile_index));
    writer.integer(static_cast<std::uint64_t>(listed.sample_index));
    writer.integer(listed.step);
  }
}

// The type_identity tag picks this overload, because C++ cannot choose among functions that differ
// only in their return type.
QueryTotals decode_partial(ArchiveReader& reader, std::type_identity<QueryTotals> /*type*/) {
  QueryTotals totals;
  totals.span_cycles = reader.integer<std::uint64_t>();
  totals.matched = reader.integer<std::uint64_t>();
  totals.keep_work_steps = reader.integer<bool>();
  // A group takes more than 100 bytes.
  totals.groups.resize(reader.length(100));
  for (GroupTotals& group : totals.groups) {
    group.sample_count = reader.integer<std::uint64_t>();
    group.tile_count = reader.integer<std::uint64_t>();
    // One run list takes at least its own count, so the size of one 64-bit integer is passed per
    // list.
    group.run_lists.resize(reader.length(sizeof(std::uint64_t)));
    for (std::vector<Interval>& runs : group.run_lists) {
      runs = decode_runs(reader);
    }
    group.counted_cycles = reader.integer<std::uint64_t>();
    group.tiles = reader.integers<std::uint32_t>();
    group.phases = reader.integers<std::uint32_t>();
    group.useful_cycles = reader.real();
    group.physical_work_cycles = reader.real();
    group.work_steps = reader.integers<StepId>();
    group.work_cycles = reader.integer<std::uint64_t>();
    group.estimated_work_cycles = reader.integer<std::uint64_t>();
    group.first_offset = reader.integer<std::uint64_t>();
    group.last_offset = reader.integer<std::uint64_t>();
    group.maximum_cycles = reader.integer<std::uint32_t>();
    // This read goes through the KeyCounts overload, matching the encode_partial call that wrote
    // the buckets last in each group.
    group.buckets = decode_partial(reader, std::type_identity<KeyCounts>{});
  }
  totals.used_steps = reader.integers<std::uint8_t>();
  // Each listed sample is passed as taking at least 32 bytes; its fields follow in the order
  // encode_partial wrote them.
  totals.listed.resize(reader.length(4 * sizeof(std::uint64_t)));
  for (Listed& listed : totals.listed) {
    listed.duration = reader.integer<std::uint32_t>();
    listed.tile = reader.integer<std::uint32_t>();
    listed.offset = reader.integer<std::uint64_t>();
    listed.tile_index = reader.integer<std::uint64_t>();
    listed.sample_index = reader.integer<std::uint64_t>();
    listed.step = reader.integer<StepId>();
  }
  return totals;
}

// gathered and keys are parallel, one entry per search, with entry i of each belonging to the same
// search, so both are written together under one count.
void encode_partial(ArchiveWriter& writer, const SearchCounts& counts) {
  writer.integer(static_cast<std::uint64_t>(counts.gathered.size()));
  for (std::size_t i = 0; i < counts.gathered.size(); ++i) {
    writer.integers(std::span<const std::uint32_t>(counts.gathered[i]));
    encode_partial(writer, counts.keys[i]);
  }
}

SearchCounts decode_partial(ArchiveReader& reader, std::type_identity<SearchCounts> /*type*/) {
  SearchCounts counts;
  // A search takes at least two lengths and a first key.
  const std::size_t searches = reader.length(2 * sizeof(std::uint64_t) + sizeof(std::uint32_t));
  // Both vectors take the same count so that index i stays the same search in each.
  counts.gathered.resize(searches);
  counts.keys.resize(searches);
  for (std::size_t i = 0; i < searches; ++i) {
    counts.gathered[i] = reader.integers<std::uint32_t>();
    counts.keys[i] = decode_partial(reader, std::type_identity<KeyCounts>{});
  }
  return counts;
}

}  // namespace zerin_profile::detail
