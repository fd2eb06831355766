#include "export/report_tables.h"

#include <optional>
#include <utility>

#include "core/kinds.h"

namespace zerin_export {
namespace {

using zerin_profile::Finding;
using zerin_profile::GroupSummary;
using zerin_profile::KernelTile;
using zerin_profile::SampleRecord;
using zerin_profile::phases::BarrierArrival;
using zerin_profile::phases::BarrierWait;
using zerin_profile::phases::KernelWait;
using zerin_profile::phases::PathKernel;
using zerin_profile::phases::PathKind;
using zerin_profile::phases::PathSegment;
using zerin_profile::phases::TileWait;

template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json share(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? Json(nullptr) : Json(static_cast<double>(part) / static_cast<double>(whole));
}

// Where the docs define each table's figures.
constexpr std::string_view kQueryDoc = "metrics.md#query";
constexpr std::string_view kWaitsDoc = "metrics.md#waits";
constexpr std::string_view kPathDoc = "metrics.md#critical-path";
constexpr std::string_view kWhatIfDoc = "metrics.md#what-if";
constexpr std::string_view kCheckDoc = "check.md";
constexpr std::string_view kDiffDoc = "metrics.md#diff";
constexpr std::string_view kReportDoc = "metrics.md#report";

// "(other)", the wait no kernel's excess explains, has no operation.
Json kernel_text(const std::optional<std::string>& kernel) {
  return kernel ? Json(clipped(*kernel)) : Json("(other)");
}

}  // namespace

std::string clipped(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) {
    return std::string(text);
  }
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
    --end;  // a continuation byte: the character starts earlier
  }
  return std::string(text.substr(0, end)) + "\u2026";
}

Json barrier_json(std::uint32_t epoch, std::uint32_t phase) { return Json::array({epoch, phase}); }

const std::vector<Column<GroupSummary>>& group_columns() {
  static const std::vector<Column<GroupSummary>> columns = {
      {"name", "group", "text", kQueryDoc, [](const auto& g) { return clipped(g.name); }},
      {"samples", "samples", "count", kQueryDoc, [](const auto& g) { return g.sample_count; }},
      {"tiles", "tiles", "count", kQueryDoc, [](const auto& g) { return g.tile_count; }},
      {"phase_cycles", "phase cycles", "cycles", kQueryDoc,
       [](const auto& g) { return g.phase_cycles; }},
      {"work_cycles", "work", "cycles", kQueryDoc, [](const auto& g) { return g.work_cycles; }},
      {"average_active_tiles", "avg active tiles", "number", kQueryDoc,
       [](const auto& g) { return g.average_active_tiles; }},
      {"mean_cycles", "mean", "number", kQueryDoc, [](const auto& g) { return g.mean_cycles; }},
      {"p50_cycles", "p50", "cycles", kQueryDoc, [](const auto& g) { return g.p50_cycles; }},
      {"p95_cycles", "p95", "cycles", kQueryDoc, [](const auto& g) { return g.p95_cycles; }},
      {"maximum_cycles", "max", "cycles", kQueryDoc,
       [](const auto& g) { return g.maximum_cycles; }},
  };
  return columns;
}

const std::vector<Column<SampleRecord>>& sample_columns() {
  static const std::vector<Column<SampleRecord>> columns = {
      {"tile", "tile", "tile", kQueryDoc, [](const auto& s) { return s.physical_tile; }},
      {"offset", "offset", "cycles", kQueryDoc, [](const auto& s) { return s.offset; }},
      {"duration", "duration", "cycles", kQueryDoc, [](const auto& s) { return s.duration; }},
      {"barrier", "epoch/phase", "barrier", kQueryDoc,
       [](const auto& s) { return barrier_json(s.epoch, s.phase); }},
      {"kind", "kind", "text", kQueryDoc, [](const auto& s) { return clipped(s.kind); }},
      {"operation", "operation", "text", kQueryDoc,
       [](const auto& s) { return clipped(s.operation); }},
      {"kernel", "kernel", "text", kQueryDoc, [](const auto& s) { return clipped(s.kernel); }},
      {"metadata", "metadata", "text", kQueryDoc,
       [](const SampleRecord& s) {
         std::string metadata;
         for (const auto& entry : s.metadata) {
           if (metadata.size() > kTextBytes) {
             break;  // enough for what is shown
           }
           metadata += (metadata.empty() ? "" : " ") + entry.name + "=" + entry.value;
         }
         return clipped(metadata);
       }},
  };
  return columns;
}

const std::vector<Column<BarrierArrival>>& barrier_columns() {
  static const std::vector<Column<BarrierArrival>> columns = {
      {"barrier", "epoch/phase", "barrier", kWaitsDoc,
       [](const auto& b) { return barrier_json(b.epoch, b.phase); }},
      {"participants", "tiles", "count", kWaitsDoc, [](const auto& b) { return b.participants; }},
      {"first_arrival", "first arrival", "cycles", kWaitsDoc,
       [](const auto& b) { return b.first_arrival; }},
      {"last_arrival", "last arrival", "cycles", kWaitsDoc,
       [](const auto& b) { return b.last_arrival; }},
      {"last_exit", "last exit", "cycles", kWaitsDoc, [](const auto& b) { return b.last_exit; }},
      {"last_arriving_tile", "last tile", "tile", kWaitsDoc,
       [](const auto& b) { return b.last_arriving_tile; }},
      {"spread_cycles", "spread", "cycles", kWaitsDoc,
       [](const auto& b) { return b.spread_cycles; }},
      {"after_last_arrival_cycles", "after last arrival", "cycles", kReportDoc,
       [](const auto& b) { return b.after_last_arrival_cycles; }},
  };
  return columns;
}

const std::vector<Column<Finding>>& finding_columns() {
  static const std::vector<Column<Finding>> columns = {
      {"severity", "severity", "text", kCheckDoc,
       [](const auto& f) { return std::string(zerin_profile::severity_name(f.severity)); }},
      {"code", "code", "text", kCheckDoc, [](const auto& f) { return std::string(f.code); }},
      {"count", "count", "count", kCheckDoc, [](const auto& f) { return f.count; }},
      {"places", "first places", "text", kCheckDoc,
       [](const Finding& f) {
         std::string text;
         for (const auto& place : f.places) {
           std::string one;
           if (place.tile) {
             one = "tile " + std::to_string(*place.tile);
             if (place.sample) {
               one += " sample " + std::to_string(*place.sample);
             }
           }
           if (place.epoch && place.phase) {
             one += (one.empty() ? "" : " ") + std::string("barrier ") +
                    std::to_string(*place.epoch) + "/" + std::to_string(*place.phase);
           }
           text += (text.empty() ? "" : ", ") + one;
         }
         return text;
       }},
      {"explanation", "explanation", "text", kCheckDoc,
       [](const auto& f) { return clipped(f.explanation, kSentenceBytes); }},
  };
  return columns;
}

const std::vector<Column<BarrierWait>>& barrier_wait_columns() {
  static const std::vector<Column<BarrierWait>> columns = {
      {"barrier", "epoch/phase", "barrier", kWaitsDoc,
       [](const auto& b) { return barrier_json(b.epoch, b.phase); }},
      {"participants", "tiles", "count", kWaitsDoc, [](const auto& b) { return b.participants; }},
      {"last_arrival", "last arrival", "cycles", kWaitsDoc,
       [](const auto& b) { return b.last_entry; }},
      {"last_arriving_tile", "last tile", "tile", kWaitsDoc,
       [](const auto& b) { return b.last_arriving_tile; }},
      {"spread_cycles", "spread", "cycles", kWaitsDoc,
       [](const auto& b) { return b.spread_cycles; }},
      {"slack_cycles", "slack", "cycles", kWaitsDoc, [](const auto& b) { return b.slack_cycles; }},
      {"lateness_cycles", "lateness", "cycles", kWaitsDoc,
       [](const auto& b) { return b.lateness_cycles; }},
      {"wait_tile_cycles", "wait", "tile-cycles", kWaitsDoc,
       [](const auto& b) { return b.total_wait_cycles; }},
      {"mean_wait_cycles", "mean wait", "number", kWaitsDoc,
       [](const BarrierWait& b) {
         return b.participants == 0 ? 0.0
                                    : static_cast<double>(b.total_wait_cycles) /
                                          static_cast<double>(b.participants);
       }},
      {"most_blamed_kernel", "most blamed", "text", kWaitsDoc,
       [](const BarrierWait& b) {
         return b.blame.empty() ? Json(nullptr) : kernel_text(b.blame.front().kernel);
       }},
      {"most_blamed_tile_cycles", "blamed", "tile-cycles", kWaitsDoc,
       [](const BarrierWait& b) {
         return b.blame.empty() ? Json(nullptr) : Json(b.blame.front().blamed_wait_cycles);
       }},
  };
  return columns;
}

const std::vector<Column<TileWait>>& tile_wait_columns() {
  static const std::vector<Column<TileWait>> columns = {
      {"physical_tile", "tile", "tile", kWaitsDoc, [](const auto& t) { return t.physical_tile; }},
      {"barriers", "barriers", "count", kWaitsDoc, [](const auto& t) { return t.barriers; }},
      {"times_last", "times last", "count", kWaitsDoc, [](const auto& t) { return t.times_last; }},
      {"last_share", "last", "ratio", kWaitsDoc, [](const auto& t) { return t.last_share; }},
      {"wait_endured_cycles", "wait endured", "cycles", kWaitsDoc,
       [](const auto& t) { return t.wait_endured_cycles; }},
      {"wait_imposed_tile_cycles", "wait imposed", "tile-cycles", kWaitsDoc,
       [](const auto& t) { return t.wait_imposed_cycles; }},
  };
  return columns;
}

const std::vector<Column<KernelWait>>& kernel_wait_columns() {
  static const std::vector<Column<KernelWait>> columns = {
      {"operation", "operation", "text", kWaitsDoc,
       [](const KernelWait& k) {
         return k.operation ? Json(clipped(*k.operation)) : Json(nullptr);
       }},
      {"kernel", "kernel", "text", kWaitsDoc,
       [](const KernelWait& k) { return kernel_text(k.kernel); }},
      {"blamed_wait_tile_cycles", "blamed wait", "tile-cycles", kWaitsDoc,
       [](const auto& k) { return k.blamed_wait_cycles; }},
      {"share_of_wait", "of all wait", "ratio", kWaitsDoc,
       [](const auto& k) { return optional_json(k.share_of_wait); }},
      {"barriers_blamed", "barriers", "count", kWaitsDoc,
       [](const auto& k) { return k.barriers_blamed; }},
  };
  return columns;
}

std::vector<Column<PathKind>> path_kind_columns(std::uint64_t path_span) {
  return {
      {"kind", "kind", "text", kPathDoc, [](const auto& k) { return k.kind; }},
      {"on_path_cycles", "on path", "cycles", kPathDoc,
       [](const auto& k) { return k.on_path_cycles; }},
      {"share_of_path", "of path", "ratio", kPathDoc,
       [path_span](const auto& k) { return share(k.on_path_cycles, path_span); }},
      {"imbalance_cycles", "imbalance", "number", kPathDoc,
       [](const auto& k) { return k.imbalance_cycles; }},
  };
}

std::vector<Column<PathKernel>> path_kernel_columns(std::uint64_t path_span) {
  return {
      {"operation", "operation", "text", kPathDoc,
       [](const auto& k) { return clipped(k.operation); }},
      {"kernel", "kernel", "text", kPathDoc, [](const auto& k) { return clipped(k.kernel); }},
      {"on_path_cycles", "on path", "cycles", kPathDoc,
       [](const auto& k) { return k.on_path_cycles; }},
      {"share_of_path", "of path", "ratio", kPathDoc,
       [path_span](const auto& k) { return share(k.on_path_cycles, path_span); }},
      {"imbalance_cycles", "imbalance", "number", kPathDoc,
       [](const auto& k) { return k.imbalance_cycles; }},
  };
}

const std::vector<Column<PathSegment>>& path_segment_columns() {
  static const std::vector<Column<PathSegment>> columns = {
      {"kind", "segment", "text", kPathDoc,
       [](const PathSegment& s) {
         return s.kind == zerin_profile::phases::PathSegmentKind::Tile ? "tile" : "barrier";
       }},
      {"barrier", "epoch/phase", "barrier", kPathDoc,
       [](const auto& s) { return barrier_json(s.epoch, s.phase); }},
      {"tile", "tile", "tile", kPathDoc, [](const auto& s) { return optional_json(s.tile); }},
      {"start", "start", "cycles", kPathDoc, [](const auto& s) { return s.start; }},
      {"end", "end", "cycles", kPathDoc, [](const auto& s) { return s.end; }},
      {"length_cycles", "length", "cycles", kPathDoc,
       [](const auto& s) { return s.length_cycles; }},
  };
  return columns;
}

const std::vector<Column<WhatIfRow>>& what_if_columns() {
  static const std::vector<Column<WhatIfRow>> columns = {
      {"question", "what if", "text", kWhatIfDoc, [](const auto& w) { return w.question; }},
      {"measured_span_cycles", "measured span", "cycles", kWhatIfDoc,
       [](const auto& w) { return w.answer.measured_span_cycles; }},
      {"predicted_span_cycles", "predicted span", "cycles", kWhatIfDoc,
       [](const auto& w) { return w.answer.predicted_span_cycles; }},
      {"gain_cycles", "gain", "signed-cycles", kWhatIfDoc,
       [](const auto& w) { return w.answer.gain_cycles; }},
      {"gain_share", "gain of span", "signed-ratio", kWhatIfDoc,
       [](const auto& w) { return optional_json(w.answer.gain_share); }},
      {"model_violations", "model violations", "count", kWhatIfDoc,
       [](const auto& w) { return w.answer.model_violations; }},
  };
  return columns;
}

const std::vector<Column<ArrivalRow>>& arrival_columns() {
  static const std::vector<Column<ArrivalRow>> columns = {
      {"rank", "order", "count", kWaitsDoc, [](const auto& a) { return a.rank; }},
      {"physical_tile", "tile", "tile", kWaitsDoc,
       [](const auto& a) { return a.tile.physical_tile; }},
      {"arrival", "arrival", "cycles", kWaitsDoc, [](const auto& a) { return a.tile.arrival; }},
      {"exit", "exit", "cycles", kWaitsDoc, [](const auto& a) { return a.tile.exit; }},
      {"wait_cycles", "wait", "cycles", kWaitsDoc,
       [](const auto& a) { return a.tile.wait_cycles; }},
  };
  return columns;
}

const std::vector<Column<KernelTile>>& kernel_tile_columns() {
  static const std::vector<Column<KernelTile>> columns = {
      {"physical_tile", "tile", "tile", kReportDoc, [](const auto& t) { return t.physical_tile; }},
      {"samples", "samples", "count", kReportDoc, [](const auto& t) { return t.samples; }},
      {"work_cycles", "work", "cycles", kReportDoc, [](const auto& t) { return t.work_cycles; }},
  };
  return columns;
}

const std::vector<Column<GroupDiffRow>>& group_diff_columns() {
  using zerin_profile::GroupDiff;
  static const auto side = [](const std::optional<zerin_profile::GroupSide>& s) {
    return s && s->p50_cycles ? Json(*s->p50_cycles) : Json(nullptr);
  };
  static const std::vector<Column<GroupDiffRow>> columns = {
      {"group", "group", "text", kDiffDoc, [](const auto& r) { return r.label; }},
      {"change", "change", "text", kDiffDoc,
       [](const auto& r) { return std::string(zerin_profile::change_name(r.group->change)); }},
      {"significant", "significant", "text", kDiffDoc,
       [](const auto& r) { return r.group->significant ? "yes" : "no"; }},
      {"base_p50_cycles", "base p50", "cycles", kDiffDoc,
       [](const auto& r) { return side(r.group->base); }},
      {"new_p50_cycles", "new p50", "cycles", kDiffDoc,
       [](const auto& r) { return side(r.group->next); }},
      {"median_change_cycles", "p50 change", "signed-cycles", kDiffDoc,
       [](const auto& r) { return optional_json(r.group->median_change_cycles); }},
      {"median_change", "p50 change %", "signed-ratio", kDiffDoc,
       [](const auto& r) { return optional_json(r.group->median_change); }},
      {"median_change_low_cycles", "95% low", "signed-cycles", kDiffDoc,
       [](const GroupDiffRow& r) {
         return r.group->median_change_interval ? Json(r.group->median_change_interval->low)
                                                : Json(nullptr);
       }},
      {"median_change_high_cycles", "95% high", "signed-cycles", kDiffDoc,
       [](const GroupDiffRow& r) {
         return r.group->median_change_interval ? Json(r.group->median_change_interval->high)
                                                : Json(nullptr);
       }},
      {"p_value", "p-value", "p-value", kDiffDoc,
       [](const GroupDiffRow& r) {
         return r.group->test ? Json(r.group->test->p_value) : Json(nullptr);
       }},
      {"phase_change_cycles", "phase change", "signed-cycles", kDiffDoc,
       [](const auto& r) { return r.group->phase_change_cycles; }},
  };
  return columns;
}

const std::vector<Column<zerin_profile::BarrierDiff>>& barrier_diff_columns() {
  using zerin_profile::BarrierSide;
  static const auto of = [](const std::optional<BarrierSide>& s, auto member) {
    return s ? Json((*s).*member) : Json(nullptr);
  };
  static const std::vector<Column<zerin_profile::BarrierDiff>> columns = {
      {"barrier", "epoch/phase", "barrier", kDiffDoc,
       [](const auto& b) { return barrier_json(b.epoch, b.phase); }},
      {"base_duration_cycles", "base duration", "cycles", kDiffDoc,
       [](const auto& b) { return of(b.base, &BarrierSide::duration_cycles); }},
      {"new_duration_cycles", "new duration", "cycles", kDiffDoc,
       [](const auto& b) { return of(b.next, &BarrierSide::duration_cycles); }},
      {"duration_change_cycles", "duration change", "signed-cycles", kDiffDoc,
       [](const auto& b) { return b.duration_change_cycles; }},
      {"spread_change_cycles", "spread change", "signed-cycles", kDiffDoc,
       [](const auto& b) { return b.spread_change_cycles; }},
      {"base_last_arriving_tile", "base last tile", "tile", kDiffDoc,
       [](const auto& b) { return of(b.base, &BarrierSide::last_arriving_tile); }},
      {"new_last_arriving_tile", "new last tile", "tile", kDiffDoc,
       [](const auto& b) { return of(b.next, &BarrierSide::last_arriving_tile); }},
  };
  return columns;
}

const std::vector<Column<zerin_profile::TileDiff>>& tile_diff_columns() {
  using zerin_profile::TileSide;
  static const auto of = [](const std::optional<TileSide>& s, auto member) {
    return s ? Json((*s).*member) : Json(nullptr);
  };
  static const std::vector<Column<zerin_profile::TileDiff>> columns = {
      {"physical_tile", "tile", "tile", kDiffDoc, [](const auto& t) { return t.physical_tile; }},
      {"base_end", "base end", "cycles", kDiffDoc,
       [](const auto& t) { return of(t.base, &TileSide::end); }},
      {"new_end", "new end", "cycles", kDiffDoc,
       [](const auto& t) { return of(t.next, &TileSide::end); }},
      {"end_change_cycles", "end change", "signed-cycles", kDiffDoc,
       [](const auto& t) { return t.end_change_cycles; }},
      {"work_change_cycles", "work change", "signed-cycles", kDiffDoc,
       [](const auto& t) { return t.work_change_cycles; }},
  };
  return columns;
}

}  // namespace zerin_export
