// A query's chunk result in an archive, for the ranks that merge it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "profile/detail/query_scan.h"

namespace zerin_profile::detail {
namespace {

template <typename T>
std::span<const T> all(const std::pmr::vector<T>& values) {
  return {values.data(), values.size()};
}

template <typename T>
void assign(std::pmr::vector<T>& target, const std::vector<T>& values) {
  target.assign(values.begin(), values.end());
}

}  // namespace

void encode_partial(ArchiveWriter& writer, const ChunkResult& result) {
  writer.integer(result.span_cycles);
  writer.integer(static_cast<std::uint64_t>(result.matched));
  writer.integers(std::span<const std::uint32_t>(result.groups));
  for (const GroupPart& part : result.parts) {
    writer.integer(static_cast<std::uint64_t>(part.sample_count));
    writer.integer(static_cast<std::uint64_t>(part.work_count));
    writer.integer(static_cast<std::uint64_t>(part.runs.size()));
    for (const Interval& run : part.runs) {
      writer.integer(run.start);
      writer.integer(run.end);
    }
    writer.integer(part.counted_cycles);
    writer.integer(static_cast<std::uint64_t>(part.tile_count));
    writer.integers(all(part.tiles));
    writer.integers(all(part.phases));
    writer.integer(part.work_cycles);
    writer.integer(part.estimated_work_cycles);
    writer.integer(part.first_offset);
    writer.integer(part.last_offset);
    writer.integer(part.maximum_cycles);
  }
  writer.integers(std::span<const std::uint32_t>(result.durations));
  writer.integers(std::span<const StepId>(result.work_steps));
  writer.integers(std::span<const std::uint8_t>(result.used_steps));
  writer.integer(static_cast<std::uint64_t>(result.listed.size()));
  for (const Listed& listed : result.listed) {
    writer.integer(listed.duration);
    writer.integer(listed.tile);
    writer.integer(listed.offset);
    writer.integer(static_cast<std::uint64_t>(listed.tile_index));
    writer.integer(static_cast<std::uint64_t>(listed.sample_index));
    writer.integer(listed.step);
  }
}

ChunkResult decode_partial(ArchiveReader& reader, std::type_identity<ChunkResult> /*type*/) {
  ChunkResult result;
  result.span_cycles = reader.integer<std::uint64_t>();
  result.matched = reader.integer<std::uint64_t>();
  result.groups = reader.integers<std::uint32_t>();
  result.parts.reserve(result.groups.size());
  for (std::size_t p = 0; p < result.groups.size(); ++p) {
    GroupPart& part = result.parts.emplace_back(result.memory.get(), result.memory.get());
    part.sample_count = reader.integer<std::uint64_t>();
    part.work_count = reader.integer<std::uint64_t>();
    part.runs.resize(reader.length(2 * sizeof(std::uint64_t)));
    for (Interval& run : part.runs) {
      run.start = reader.integer<std::uint64_t>();
      run.end = reader.integer<std::uint64_t>();
    }
    part.counted_cycles = reader.integer<std::uint64_t>();
    part.tile_count = reader.integer<std::uint64_t>();
    assign(part.tiles, reader.integers<std::uint32_t>());
    assign(part.phases, reader.integers<std::uint32_t>());
    part.work_cycles = reader.integer<std::uint64_t>();
    part.estimated_work_cycles = reader.integer<std::uint64_t>();
    part.first_offset = reader.integer<std::uint64_t>();
    part.last_offset = reader.integer<std::uint64_t>();
    part.maximum_cycles = reader.integer<std::uint32_t>();
  }
  result.durations = reader.integers<std::uint32_t>();
  result.work_steps = reader.integers<StepId>();
  result.used_steps = reader.integers<std::uint8_t>();
  // Each part's durations and work steps are its run of the lists, in part order.
  std::size_t durations = 0;
  std::size_t work_steps = 0;
  for (GroupPart& part : result.parts) {
    if (part.sample_count > result.durations.size() - durations ||
        part.work_count > result.work_steps.size() - work_steps) {
      throw ArchiveError("archive: a query part counts more samples than its chunk holds");
    }
    part.durations =
        std::span<const std::uint32_t>(result.durations).subspan(durations, part.sample_count);
    part.work_steps =
        std::span<const StepId>(result.work_steps).subspan(work_steps, part.work_count);
    durations += part.sample_count;
    work_steps += part.work_count;
  }
  result.listed.resize(reader.length(4 * sizeof(std::uint64_t)));
  for (Listed& listed : result.listed) {
    listed.duration = reader.integer<std::uint32_t>();
    listed.tile = reader.integer<std::uint32_t>();
    listed.offset = reader.integer<std::uint64_t>();
    listed.tile_index = reader.integer<std::uint64_t>();
    listed.sample_index = reader.integer<std::uint64_t>();
    listed.step = reader.integer<StepId>();
  }
  return result;
}

}  // namespace zerin_profile::detail
