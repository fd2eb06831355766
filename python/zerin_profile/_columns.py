"""The column layouts of every frame the module returns, in their fixed order.

Each layout lists its columns once: name, type and meaning. The same list
orders a frame's columns, gives them their dtypes and writes the "Columns"
part of the docstring of the function that returns the frame, so the three
cannot drift apart. Names follow the command line's JSON and CSV names
(docs/metrics.md defines each with its formula); durations and amounts of
cycles end in ``_cycles`` or ``_ms``, and offsets (``offset``, ``start``,
``end``, ``first_entry``, ...) are cycles on the profile's time axis.

Types:
  int       int64: counts, cycles and numbers, never absent
  uint32    uint32: the sample frame's compact columns (tile, step, counters)
  float     float64; NaN where the value is absent
  nint      pandas' nullable Int64; <NA> where the value is absent
  kind      categorical of the step kinds (STEP_KINDS), fixed categories
  change    categorical of the changes of diff() (CHANGES), fixed categories
  sides     categorical of the sides a row of diff() is on (SIDES), fixed categories
  bool      bool
  category  categorical of the column's distinct texts
  text      Python str
  object    a nested value per row (list or dict), described in the meaning
"""

import textwrap
from typing import NamedTuple

import numpy as np
import pandas as pd

# The step kinds, in the order of their values in the profile format, and the
# text of a kind outside them.
STEP_KINDS = ("exchange", "compute", "synchronization", "idle", "unknown")

# How a group of diff() changed, and which runs a barrier or tile of it is in,
# as the command line writes them.
CHANGES = ("added", "removed", "slower", "faster", "unchanged")
SIDES = ("both", "base", "new")

_FIXED_CATEGORIES = {"kind": STEP_KINDS, "change": CHANGES, "sides": SIDES}


class Column(NamedTuple):
    """One column of a frame: its name, type (see the module) and meaning."""

    name: str
    type: str
    meaning: str


def frame(layout, columns, frame_type=pd.DataFrame):
    """Returns the frame of the native module's `columns` in `layout`'s order and types."""
    data = {}
    for column in layout:
        data[column.name] = _typed(column, columns[column.name])
    return frame_type(data, columns=[column.name for column in layout], copy=False)


def _typed(column, values):
    if column.type in ("int", "uint32", "float", "bool"):
        if isinstance(values, np.ndarray):
            return values  # already of the right dtype
        # A list of Python numbers, None standing for NaN.
        return np.array(values, dtype=_DTYPES[column.type])
    if column.type == "nint":
        return pd.array(values, dtype="Int64")
    if column.type in _FIXED_CATEGORIES:
        categories = _FIXED_CATEGORIES[column.type]
        unknown = set(values) - set(categories)
        if unknown:
            raise ValueError(f"{column.name}: unexpected values {sorted(unknown)}")
        return pd.Categorical(values, categories=categories)
    if column.type == "category":
        return pd.Categorical(values)
    # Texts and nested values: an object array, filled one by one so that a
    # list per row stays one element.
    array = np.empty(len(values), dtype=object)
    for row, value in enumerate(values):
        array[row] = value
    return array


def describe(layout, indent):
    """Returns the docstring lines that list a layout's columns, `indent` spaces in."""
    width = max(len(column.name) for column in layout)
    lines = []
    for column in layout:
        lines.extend(
            textwrap.wrap(
                f"{_TYPE_NAMES[column.type]}: {column.meaning}",
                width=indent + 88,
                initial_indent=" " * indent + f"{column.name:<{width}}  ",
                subsequent_indent=" " * (indent + width + 4),
            )
        )
    return "\n".join(lines)


_DTYPES = {"int": np.int64, "uint32": np.uint32, "float": np.float64, "bool": np.bool_}

_TYPE_NAMES = {
    "int": "int64",
    "uint32": "uint32",
    "float": "float64",
    "nint": "Int64 (nullable)",
    "kind": "category",
    "change": "category",
    "sides": "category",
    "bool": "bool",
    "category": "category",
    "text": "str",
    "object": "object",
}

SAMPLES = (
    Column("tile", "uint32", "the physical tile that ran the sample"),
    Column("step", "uint32", "the sample's step: a row of steps()"),
    Column("start_cycle", "uint32", "the tile's counter at the start (wraps modulo 2^32)"),
    Column("end_cycle", "uint32", "the tile's counter at the end"),
    Column("offset", "int", "start on the time axis, cycles"),
    Column(
        "duration_cycles",
        "int",
        "length on the time axis: shorter than end_cycle - start_cycle "
        "(mod 2^32) when the crop cut the sample, 0 when it dropped it",
    ),
)

STEPS = (
    Column("kind", "kind", "exchange, compute, synchronization, idle, or unknown"),
    Column("operation", "category", "the program operation"),
    Column("kernel", "category", 'the kernel the step ran; "" for none'),
    Column("phase", "int", "program phase; on a barrier step it names the barrier"),
    Column("epoch", "int", "repetition count of the phase"),
    Column("local_index", "int", "the producer's numbering of the step"),
    Column(
        "exchange_event_cycles",
        "int",
        "length of the exchange's scheduled event timeline; 0 when unknown",
    ),
    Column("metadata", "object", "list of (name, value) pairs, in the producer's order"),
    Column(
        "exchange_activities",
        "object",
        "list of dicts: kind (send, receive, partner_busy or unknown), "
        "start_cycle, end_cycle, fanout, paired",
    ),
)

GROUPS = (
    Column(
        "name",
        "text",
        'the group: the kernel ("(no kernel)" for none), kind, operation, "phase P/E", '
        '"tile N" or metadata value ("(missing)" for none)',
    ),
    Column(
        "dimensions",
        "object",
        "dict of what the name is made of: phase and epoch, physicalTile, or metadataKey "
        "and metadataValue; empty for the other groupings",
    ),
    Column("sample_count", "int", "matched samples in the group"),
    Column("tile_count", "int", "distinct physical tiles among them"),
    Column("phase_count", "int", "distinct (phase, epoch) pairs among them"),
    Column("phase_cycles", "int", "cycles during which at least one of them was running"),
    Column("phase_ms", "float", "phase_cycles in milliseconds"),
    Column("work_cycles", "int", "sum of their lengths on the axis"),
    Column("average_active_tiles", "float", "work_cycles / phase_cycles; 0 without phase cycles"),
    Column(
        "useful_cycles",
        "float",
        "sum of usefulCycles of the uncut samples whose useful work is available",
    ),
    Column("estimated_work_cycles", "int", "sum of the lengths of those same samples"),
    Column("useful_utilization", "float", "useful_cycles / estimated_work_cycles"),
    Column("work_lane_occupancy", "float", "useful_cycles / sum of their physicalWorkCycles"),
    Column(
        "device_useful_utilization",
        "float",
        "useful_cycles / (phase_cycles * tiles in the profile)",
    ),
    Column("mean_cycles", "float", "work_cycles / sample_count"),
    Column("p50_cycles", "int", "median sample length (lower neighbour)"),
    Column("p95_cycles", "int", "95th percentile sample length (lower neighbour)"),
    Column("maximum_cycles", "int", "the longest sample"),
    Column("first_offset", "int", "the earliest offset of a sample of the group"),
    Column("last_offset", "int", "the latest end of a sample of the group"),
)

LISTED_SAMPLES = (
    Column("physical_tile", "int", "the tile that ran the sample"),
    Column("offset", "int", "start on the time axis"),
    Column(
        "duration_cycles",
        "int",
        "length on the axis: shorter than the sample when the crop cut it",
    ),
    Column("duration_ms", "float", "duration_cycles in milliseconds"),
    Column("epoch", "int", "the step's epoch"),
    Column("phase", "int", "the step's phase"),
    Column("kind", "kind", "exchange, compute, synchronization, idle, or unknown"),
    Column("operation", "text", "the step's operation"),
    Column("kernel", "text", 'the step\'s kernel; "" for none'),
    Column("metadata", "object", "list of the step's (name, value) pairs, in order"),
)

BARRIERS = (
    Column("epoch", "int", "the barrier's epoch"),
    Column("phase", "int", "the barrier's phase"),
    Column("first_entry", "int", "earliest start of its samples: the first arrival"),
    Column("last_entry", "int", "latest start of any of its samples"),
    Column("last_exit", "int", "latest end"),
    Column(
        "last_arriving_tile",
        "int",
        "the tile whose sample started at last_entry (the first in profile order on a tie)",
    ),
    Column(
        "last_tile_by_arrival",
        "nint",
        "the last tile by arrival (a tile arrives at its first kept sample of the barrier, as "
        "waits() reads it) where it differs from last_arriving_tile; <NA> where they agree",
    ),
    Column("arrival_spread_cycles", "int", "last_entry - first_entry"),
    Column("arrival_spread_ms", "float", "arrival_spread_cycles in milliseconds"),
    Column("after_last_arrival_cycles", "int", "last_exit - last_entry"),
    Column("scheduled_event_cycles", "nint", "largest non-zero exchange_event_cycles of its steps"),
)

PHASES = (
    Column("epoch", "int", "the epoch of the closing barrier, or of the open phase's compute"),
    Column("next_exchange_phase", "nint", "the closing barrier's phase; <NA> for an open phase"),
    Column(
        "start",
        "int",
        "earliest start of the counted compute (the barrier's last entry if none)",
    ),
    Column("end", "int", "latest end of the counted compute (the same fallback)"),
    Column("span_cycles", "int", "end - start"),
    Column("span_ms", "float", "span_cycles in milliseconds"),
    Column("work_cycles", "int", "sum of the counted samples' lengths"),
    Column("active_tiles", "int", "tiles with a counted sample"),
    Column(
        "occupancy",
        "float",
        "work_cycles / (span_cycles * tiles in the profile); 0 if either is 0",
    ),
    Column("last_arriving_tile", "nint", "the closing barrier's last-arriving tile"),
    Column(
        "last_tile_by_arrival",
        "nint",
        "the closing barrier's last tile by arrival where it differs from last_arriving_tile; "
        "<NA> where they agree or for an open phase",
    ),
    Column("exchange_last_entry", "nint", "the closing barrier's last entry"),
    Column(
        "exchange_occupancy",
        "float",
        "cycles spent sending or receiving in the barrier / "
        "(scheduled cycles * tiles in the profile)",
    ),
    Column(
        "unattributed_before_barrier_cycles",
        "int",
        "on the last-arriving tile: last entry - end of its last counted compute "
        "(or of its previous barrier), floored at 0",
    ),
    Column(
        "exposed_preparation_cycles",
        "nint",
        "last entry - last exit of the one barrier before it, floored at 0; "
        "<NA> unless exactly one earlier barrier precedes it",
    ),
    Column("exchange_first_entry", "nint", "the closing barrier's first entry"),
    Column("exchange_last_exit", "nint", "the closing barrier's last exit"),
    Column("exchange_arrival_spread_cycles", "nint", "the closing barrier's arrival spread"),
    Column("exchange_arrival_spread_ms", "float", "the same in milliseconds"),
    Column(
        "exchange_after_last_arrival_cycles",
        "nint",
        "the closing barrier's time after its last arrival",
    ),
    Column("exchange_scheduled_event_cycles", "nint", "the closing barrier's scheduled cycles"),
)

KERNELS = (
    Column("epoch", "int", "the phase's epoch"),
    Column("next_exchange_phase", "nint", "the phase's closing barrier; <NA> for an open phase"),
    Column("operation", "text", "the steps' operation"),
    Column("kernel", "text", "the steps' kernel"),
    Column("samples", "int", "counted samples of the (operation, kernel) pair"),
    Column("tiles", "int", "distinct tiles among them"),
    Column("work_cycles", "int", "sum of their lengths"),
    Column("maximum_cycles", "int", "the longest of them"),
    Column("start", "int", "the earliest start"),
    Column("end", "int", "the latest end"),
)

MEASUREMENTS = (
    Column("kernel", "text", "the kernel"),
    Column(
        "dimensions",
        "object",
        "dict of the geometry: the step's metadata less the names about scheduling and work",
    ),
    Column("samples", "int", "samples measured for the kernel and geometry"),
    Column("minimum_cycles", "int", "the shortest per-invocation duration"),
    Column("median_cycles", "int", "the lower median"),
    Column("p95_cycles", "int", "the 95th percentile (lower neighbour)"),
    Column("maximum_cycles", "int", "the longest"),
)

WAIT_BARRIERS = (
    Column("epoch", "int", "the barrier's epoch"),
    Column("phase", "int", "the barrier's phase"),
    Column("participants", "int", "tiles with samples of the barrier"),
    Column("first_arrival", "int", "the earliest arrival: a tile's first start at the barrier"),
    Column("last_arrival", "int", "the latest arrival"),
    Column("last_exit", "int", "the latest end of the barrier's samples"),
    Column(
        "last_arriving_tile",
        "int",
        "the tile that arrived last (the first in profile order on a tie)",
    ),
    Column("spread_cycles", "int", "last_arrival - first_arrival"),
    Column(
        "slack_cycles",
        "int",
        "last_arrival - the second-latest arrival: how much faster the last tile can get "
        "before another one is last",
    ),
    Column("lateness_cycles", "int", "last_arrival - the lower median arrival"),
    Column(
        "wait_tile_cycles",
        "int",
        "tile-cycles: sum over the participants of last_arrival - their arrival",
    ),
    Column("wait_tile_ms", "float", "wait_tile_cycles in tile-milliseconds"),
    Column("mean_wait_cycles", "float", "wait_tile_cycles / participants: a tile's mean wait"),
    Column(
        "most_blamed_operation",
        "text",
        "operation of the largest blame share; None for \"(other)\" or when nobody waited",
    ),
    Column(
        "most_blamed_kernel",
        "text",
        'kernel of the largest blame share, "(other)" for the wait no kernel explains; '
        "None when nobody waited",
    ),
    Column(
        "most_blamed_tile_cycles",
        "float",
        "the largest blame share, in tile-cycles; NaN when nobody waited",
    ),
)

WAIT_BLAME = (
    Column("epoch", "int", "the barrier's epoch"),
    Column("phase", "int", "the barrier's phase"),
    Column("operation", "text", 'the blamed operation; None for "(other)"'),
    Column("kernel", "text", 'the blamed kernel; "(other)" for the wait no kernel explains'),
    Column(
        "blamed_wait_tile_cycles",
        "float",
        "the share of the barrier's wait_tile_cycles blamed on it",
    ),
)

WAIT_TILES = (
    Column("physical_tile", "int", "the tile"),
    Column("barriers", "int", "barriers it took part in"),
    Column("times_last", "int", "barriers it arrived last at"),
    Column("last_share", "float", "times_last / barriers"),
    Column("wait_endured_cycles", "int", "sum of its waits for the last tile"),
    Column(
        "wait_imposed_tile_cycles",
        "int",
        "tile-cycles: sum of the wait_tile_cycles of the barriers it arrived last at",
    ),
    Column("wait_imposed_tile_ms", "float", "wait_imposed_tile_cycles in tile-milliseconds"),
)

WAIT_KERNELS = (
    Column("operation", "text", 'the operation; None for "(other)"'),
    Column("kernel", "text", 'the kernel; "(other)" for the wait no kernel explains'),
    Column("blamed_wait_tile_cycles", "float", "tile-cycles of wait blamed on it over every barrier"),
    Column("blamed_wait_tile_ms", "float", "blamed_wait_tile_cycles in tile-milliseconds"),
    Column(
        "share_of_wait",
        "float",
        "blamed_wait_tile_cycles / the wait of every barrier; NaN without wait",
    ),
    Column("barriers_blamed", "int", "barriers where its share is not 0"),
)

_ON_PATH = (
    Column("on_path_cycles", "int", "its time on the critical path"),
    Column("on_path_ms", "float", "on_path_cycles in milliseconds"),
    Column(
        "share_of_path",
        "float",
        "on_path_cycles / path_span_cycles; NaN for a path span of 0",
    ),
    Column(
        "imbalance_cycles",
        "float",
        "on_path_cycles less the mean of the same over the participants of the path's "
        "barriers, floored at 0",
    ),
)

PATH_KERNELS = (
    Column("operation", "text", "the operation"),
    Column("kernel", "text", "the kernel"),
) + _ON_PATH

PATH_KINDS = (
    Column(
        "kind",
        "text",
        'a step kind of the tile segments\' samples, "unaccounted" for tile time no sample '
        'covers, or "barrier" for the barrier segments',
    ),
) + _ON_PATH

PATH_SEGMENTS = (
    Column(
        "kind",
        "category",
        '"tile": a late tile running up to its arrival; "barrier": a barrier after its '
        "last arrival",
    ),
    Column("epoch", "int", "the epoch of the barrier the segment leads to, or is"),
    Column("phase", "int", "the phase of that barrier"),
    Column("tile", "nint", "the late tile of a tile segment; <NA> for a barrier segment"),
    Column("start", "int", "where the segment starts: where the one before it ended"),
    Column("end", "int", "where it ends"),
    Column("length_cycles", "int", "end - start, floored at 0"),
    Column("length_ms", "float", "length_cycles in milliseconds"),
)

GAINS = (
    Column("epoch", "int", "the barrier's epoch"),
    Column("phase", "int", "the barrier's phase"),
    Column("last_arrival", "int", "its measured last arrival"),
    Column("predicted_last_arrival", "int", "its last arrival under the changes"),
    Column("moved_cycles", "int", "last_arrival - predicted_last_arrival: earlier by this much"),
    Column(
        "gain_cycles",
        "int",
        "moved_cycles less the move of the barrier before it on its measured last-arriving "
        "tile's chain: what the barrier's own phase adds",
    ),
)

FINDINGS = (
    Column("severity", "text", '"error", "warning" or "info"'),
    Column("code", "text", "the finding's stable code (docs/check.md says what each means)"),
    Column("count", "int", "occurrences, at least 1"),
    Column(
        "places",
        "object",
        "list of the first few places, each a dict of tile (physical number), sample (index "
        "among the tile's samples), epoch and phase (a barrier), None where a part does not "
        "apply",
    ),
    Column("explanation", "text", "one sentence, with the figures"),
)

# ---- diff(): the key columns of each grouping, then the groups' figures ----

DIFF_KEYS = {
    "operation-kernel": (
        Column("operation", "text", "the program operation"),
        Column("kernel", "text", "the kernel"),
    ),
    "kernel": (Column("kernel", "text", "the kernel"),),
    "kind": (Column("kind", "kind", "the step kind"),),
    "phase": (
        Column("epoch", "int", "the steps' epoch"),
        Column("phase", "int", "the steps' phase"),
    ),
}

DIFF_GROUPS = (
    Column(
        "change",
        "change",
        '"added" (new runs only), "removed" (base runs only), "slower" / "faster" (a '
        'significant rise / fall of the median), else "unchanged"',
    ),
    Column("significant", "bool", "whether the change is significant"),
    Column("base_samples", "nint", "samples of the group, mean over the side's runs"),
    Column("new_samples", "nint", "the same in the new runs"),
    Column(
        "base_p50_cycles",
        "nint",
        "lower median of the side's pooled per-invocation durations; <NA> without durations",
    ),
    Column("new_p50_cycles", "nint", "the same in the new runs"),
    Column(
        "median_change_cycles",
        "nint",
        "new - base p50; <NA> unless both sides have durations",
    ),
    Column("median_change", "float", "median_change_cycles / base p50; NaN for a base p50 of 0"),
    Column(
        "median_change_low_cycles",
        "nint",
        "low end of the 95% bootstrap interval of the median change",
    ),
    Column("median_change_high_cycles", "nint", "its high end"),
    Column("p_value", "float", "two-sided p-value of the Mann-Whitney U test; NaN without one"),
    Column("u", "float", "U of the base durations: pairs (base x, new y) with x > y, ties 1/2"),
    Column("test", "text", '"exact" or "normal"; None without a test'),
    Column(
        "base_phase_cycles",
        "nint",
        "union of the group's sample intervals on the axis",
    ),
    Column("new_phase_cycles", "nint", "the same in the new runs"),
    Column(
        "phase_change_cycles",
        "int",
        "new - base phase cycles: the impact on the span, which orders the rows",
    ),
    Column("phase_change", "float", "phase_change_cycles / base phase cycles; NaN for 0"),
    Column("base_work_cycles", "nint", "sum of the group's sample lengths on the axis"),
    Column("new_work_cycles", "nint", "the same in the new runs"),
    Column("work_change_cycles", "int", "new - base work cycles"),
    Column("base_work_low_cycles", "nint", "the least work of the group in one base run"),
    Column("base_work_high_cycles", "nint", "the most work of the group in one base run"),
    Column("new_work_low_cycles", "nint", "the least in one new run"),
    Column("new_work_high_cycles", "nint", "the most in one new run"),
    Column("base_durations", "nint", "per-invocation durations pooled over the base runs"),
    Column("new_durations", "nint", "the same over the new runs"),
    Column("base_p95_cycles", "nint", "95th percentile of the base durations"),
    Column("new_p95_cycles", "nint", "the same of the new durations"),
    Column("base_maximum_cycles", "nint", "the longest base duration"),
    Column("new_maximum_cycles", "nint", "the longest new duration"),
    Column(
        "base_band_low_cycles",
        "nint",
        "with base_calibration: the least minimum of the measurements of the new median's "
        "geometries; <NA> without it, without new durations or when the database measures "
        "none of them",
    ),
    Column("base_band_high_cycles", "nint", "with base_calibration: their greatest p95"),
)

DIFF_BARRIERS = (
    Column("epoch", "int", "the barrier's epoch"),
    Column("phase", "int", "the barrier's phase"),
    Column("sides", "sides", '"both", "base" or "new": the runs that have the barrier'),
    Column(
        "base_spread_cycles",
        "nint",
        "last arrival - first arrival (a tile arrives at its first kept sample of the barrier)",
    ),
    Column("new_spread_cycles", "nint", "the same in the new runs"),
    Column("spread_change_cycles", "int", "new - base spread"),
    Column("base_after_last_arrival_cycles", "nint", "last exit - last arrival"),
    Column("new_after_last_arrival_cycles", "nint", "the same in the new runs"),
    Column("after_last_arrival_change_cycles", "int", "new - base"),
    Column("base_duration_cycles", "nint", "last exit - first arrival"),
    Column("new_duration_cycles", "nint", "the same in the new runs"),
    Column(
        "duration_change_cycles",
        "int",
        "new - base duration: the impact on the span, which orders the rows",
    ),
    Column(
        "base_last_arriving_tile",
        "nint",
        "the last tile to arrive, in the first base run that has the barrier",
    ),
    Column("new_last_arriving_tile", "nint", "the same in the new runs"),
)

DIFF_TILES = (
    Column("physical_tile", "int", "the physical tile number"),
    Column("sides", "sides", '"both", "base" or "new": the runs that have the tile'),
    Column("base_samples", "nint", "the tile's samples"),
    Column("new_samples", "nint", "the same in the new runs"),
    Column("base_work_cycles", "nint", "sum of the tile's sample lengths on the axis"),
    Column("new_work_cycles", "nint", "the same in the new runs"),
    Column("work_change_cycles", "int", "new - base work"),
    Column("base_end", "nint", "latest end of a sample of the tile on the axis"),
    Column("new_end", "nint", "the same in the new runs"),
    Column("end_change_cycles", "int", "new - base end: the impact on the span"),
)

DIFF_RUNS = (
    Column("side", "category", '"base" or "new"'),
    Column("file", "text", "the path as given, or the Profile's source"),
    Column("axis", "category", '"cropped", or "shared_clock" with shared_clock=True'),
    Column("origin", "int", "the earliest first-sample start over all tiles (counter value)"),
    Column("crop_cycles", "int", "cycles cut from the front"),
    Column("dropped_samples", "int", "samples wholly inside the cropped span"),
    Column("cut_samples", "int", "samples straddling the crop's edge"),
)
