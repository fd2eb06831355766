"""Loading a profile, and the profile with every analysis as DataFrames."""

import collections
import operator
import os
import warnings
from collections.abc import Iterable, Mapping

import pandas as pd

from . import _columns, _native, _waits
from ._waits import CriticalPathResult, WaitsResult, WhatIfResult

ProfileError = _native.ProfileError
ProfileError.__doc__ = """A profile (or a calibration database file) could not be loaded or
analysed.

The message is the library's, as the command line prints it: it names the
input and, for a fault in a file, the place (JSON path, line, column).
"""

_UINT32_MAX = 2**32 - 1
_UINT64_MAX = 2**64 - 1

# The names each choice keyword takes, with the command line's spelling
# (phase-cycles) accepted as well as the Python one (phase_cycles).
_GROUPINGS = ("kind", "kernel", "operation", "phase", "tile", "metadata")
_ORDERS = ("phase_cycles", "work_cycles", "maximum_cycles", "samples", "name")
_KINDS = ("exchange", "compute", "synchronization", "idle")
_TRACE_FORMATS = ("perfetto", "json")


def integer(name, value):
    """Returns `value` as an int (bools refused); raises TypeError naming `name` otherwise."""
    if isinstance(value, bool):
        raise TypeError(f"{name}: expected a whole number, found {value!r}")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: expected a whole number, found {value!r}") from None


def whole_number(name, value, maximum=_UINT64_MAX):
    """Returns `value` as an int from 0 to `maximum`; raises naming `name` otherwise."""
    number = integer(name, value)
    if not 0 <= number <= maximum:
        raise ValueError(f"{name}: expected a whole number from 0 to {maximum}, found {number}")
    return number


def thread_count(threads):
    """Returns the native thread count of a `threads` keyword: 0 (every core) for None."""
    return 0 if threads is None else whole_number("threads", threads)


def _text(name, value, optional=True):
    if value is None and optional:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{name}: expected a text, found {value!r}")
    return value


def _choice(name, value, choices):
    if not isinstance(value, str):
        raise TypeError(f"{name}: expected one of {', '.join(choices)}, found {value!r}")
    normalised = value.replace("-", "_")
    if normalised not in choices:
        raise ValueError(f"{name}: expected one of {', '.join(choices)}, found {value!r}")
    return normalised


def _number_set(name, values):
    if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
        raise TypeError(f"{name}: expected a collection of whole numbers, found {values!r}")
    return {whole_number(f"{name}[{i}]", v, _UINT32_MAX) for i, v in enumerate(values)}


def _metadata_filters(metadata):
    """Returns the filters as (name, value or None) pairs."""
    if isinstance(metadata, Mapping):
        pairs = list(metadata.items())
    elif isinstance(metadata, (str, bytes)) or not isinstance(metadata, Iterable):
        raise TypeError(
            "metadata: expected a dict {NAME: VALUE or None} or a list of \"NAME\", "
            f"\"NAME=VALUE\" or (NAME, VALUE), found {metadata!r}"
        )
    else:
        pairs = []
        for entry in metadata:
            if isinstance(entry, str):
                name, equals, value = entry.partition("=")
                pairs.append((name, value if equals else None))
            elif isinstance(entry, tuple) and len(entry) == 2:
                pairs.append(entry)
            else:
                raise TypeError(
                    f'metadata: expected "NAME", "NAME=VALUE" or (NAME, VALUE), found {entry!r}'
                )
    return [(_text("metadata name", n, False), _text(f"metadata[{n!r}]", v)) for n, v in pairs]


def _path(name, value):
    """Returns a file path keyword as the file system's bytes."""
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{name}: expected a path, found {value!r}")
    return os.fsencode(os.fspath(value))


def _title(source):
    """Returns the title of a trace or report: the file name of the profile's source."""
    return os.path.basename(source) or source


def _shared_clock(value):
    if not isinstance(value, bool):
        raise TypeError(f"shared_clock: expected True or False, found {value!r}")
    return value


TileColumns = collections.namedtuple("TileColumns", ["steps", "start_cycles", "end_cycles"])
TileColumns.__doc__ = """The three columns of one tile, as Profile.tile_columns() returns them:
read-only numpy uint32 views of the loaded profile's memory (step ids, start cycles, end
cycles), equally long."""


class QueryResult:
    """The report of Profile.query().

    Attributes, as in the command's JSON output:
      groups                DataFrame, one row per group in report order (columns below)
      samples               DataFrame of the longest matched samples, longest first
      clock_hz              the tiles' clock, Hz
      tile_count            tiles in the profile, empty ones included
      sample_count          samples in the profile, matched or not
      matched_sample_count  samples that met every filter with a non-zero length on the axis
      profile_span_cycles   the latest end of any sample on the axis
      profile_span_ms       the same in milliseconds
      at_offset             the `at` keyword, echoed; None without it

    groups columns:
{groups}

    samples columns (equal lengths by tile, then offset):
{samples}
    """

    __slots__ = ("groups", "samples") + _columns.names("query.report")

    def __init__(self, report):
        self.groups = _columns.frame(_columns.GROUPS, report["groups"])
        self.samples = _columns.frame(_columns.LISTED_SAMPLES, report["samples"])
        for name in self.__slots__[2:]:
            setattr(self, name, report[name])

    def __repr__(self):
        return (
            f"<QueryResult: {len(self.groups)} groups, {len(self.samples)} samples listed; "
            f"{self.matched_sample_count} of {self.sample_count} samples matched>"
        )


QueryResult.__doc__ = QueryResult.__doc__.format(
    groups=_columns.describe(_columns.GROUPS, 6),
    samples=_columns.describe(_columns.LISTED_SAMPLES, 6),
)


class CheckResult:
    """The findings of Profile.check(): what in the profile the analyses would read wrongly or
    leave out.

    Attributes, as in the command's JSON output:
      findings  DataFrame, errors first, then warnings, then notes (columns below);
                empty for a healthy profile
      errors    findings of severity "error": analyses give wrong results for the profile
      warnings  findings of severity "warning": some analysis leaves part of it out or reads
                it loosely
      notes     findings of severity "info": worth knowing, no analysis is misled

    findings columns:
{findings}
    """

    __slots__ = ("findings",) + _columns.names("check.report")

    def __init__(self, report):
        self.findings = _columns.frame(_columns.FINDINGS, report["findings"])
        for name in self.__slots__[1:]:
            setattr(self, name, report[name])

    def __bool__(self):
        """True when no finding is an error, as the command's exit status 0."""
        return self.errors == 0

    def __repr__(self):
        return (
            f"<CheckResult: {self.errors} errors, {self.warnings} warnings, {self.notes} notes>"
        )


CheckResult.__doc__ = CheckResult.__doc__.format(
    findings=_columns.describe(_columns.FINDINGS, 6)
)


class PhaseFrame(pd.DataFrame):
    """The DataFrame of Profile.phases(), with its kernels as two more frames.

    Attributes:
      kernels            DataFrame, every (operation, kernel) pair of each phase's counted
                         compute, keyed by the phase (epoch, next_exchange_phase)
      late_tile_kernels  the same over the closing barrier's last-arriving tile only

    Operations on the frame give plain DataFrames without these attributes.
    """

    _metadata = ["kernels", "late_tile_kernels"]

    @property
    def _constructor(self):
        return pd.DataFrame


class Profile:
    """A loaded profile: made by zerin_profile.load(), never changed afterwards.

    Every method runs the library with the interpreter's lock released, so
    other threads run meanwhile, and any number of threads may analyse one
    profile at once. `threads` (from load()) is how many threads each analysis
    may use; the results are the same with any number.

    len(profile) is the number of samples. Offsets in every frame are cycles on
    the profile's time axis: by default the initial sample entry span is
    cropped from the front, because the tiles' counters are not aligned;
    shared_clock=True keeps it, for tiles that share one clock. axis() states
    the axis. docs/metrics.md defines every column with its formula.
    """

    __slots__ = ("_native", "_threads")

    def __init__(self, native, threads=None):
        self._native = native
        self._threads = thread_count(threads)

    @property
    def threads(self):
        """Threads each analysis may use; 0 stands for one per core."""
        return self._threads

    @property
    def source(self):
        """The path the profile was loaded from, or the name given to its bytes."""
        return self._native.source

    @property
    def clock_hz(self):
        """The tiles' clock frequency, Hz."""
        return self._native.clock_hz

    @property
    def tile_count(self):
        """The number of tiles, empty ones included."""
        return self._native.tile_count

    def __len__(self):
        return self._native.sample_count

    def __repr__(self):
        return (
            f"<zerin_profile.Profile {self.source!r}: {self.tile_count} tiles, "
            f"{len(self)} samples, {self._native.step_count} steps, clock {self.clock_hz} Hz>"
        )

    def axis(self, shared_clock=False):
        """Returns the time axis as a dict, as the command line's JSON `input` states it.

{axis}
        """
        return _native.axis(self._native, _shared_clock(shared_clock))

    def info(self, shared_clock=False):
        """Returns what the profile holds, as `zerin-profile info --format json`, as a dict.

{info}

        followed by the members of axis(shared_clock).
        """
        shared_clock = _shared_clock(shared_clock)
        return {**_native.info(self._native, shared_clock), **self.axis(shared_clock)}

    def samples(self, shared_clock=False):
        """Returns every sample as a DataFrame, one row per sample, tiles in profile order.

        The numeric columns are filled straight from the profile's compact
        columns, one copy each: no Python object is made per sample. Join the
        step facts with `samples.join(profile.steps(), on="step")`.
        tile_columns(i) gives one tile's step, start and end columns without
        a copy.

        Columns:
{samples}
        """
        columns = _native.samples(self._native, _shared_clock(shared_clock), self._threads)
        return _columns.frame(_columns.SAMPLES, columns)

    def tile_columns(self, index):
        """Returns the columns of the tile at `index` (profile order, as physical_tiles()) as
        read-only numpy uint32 arrays, without a copy: a TileColumns(steps, start_cycles,
        end_cycles) named tuple, one element per sample of the tile in execution order.

        The arrays are views of the loaded profile's memory (for a raw .zpc
        file, the file itself, mapped into memory): reading them costs nothing
        whatever the profile's size, and each keeps the profile, and so that
        memory, alive (its `base`), so they stay valid after the Profile is
        deleted.
        They are read-only because the profile is never changed and other
        threads may be analysing it; copy one (`array.copy()`) to change it.
        start_cycles and end_cycles are the tile's own counter values (modulo
        2^32), as samples() gives them; samples() places them on the axis.

        A negative index counts from the last tile. Raises IndexError for an
        index outside the tiles, TypeError for one that is not a whole number.
        """
        position = integer("index", index)
        if position < 0:
            position += self.tile_count
        if position < 0:
            raise IndexError(
                f"tile index {index} is out of range: the profile has {self.tile_count} tiles"
            )
        return TileColumns(*_native.tile_columns(self._native, position))

    def physical_tiles(self):
        """Returns the physical number of every tile in profile order, as a numpy uint32 array:
        element i is the tile of tile_columns(i). Numbers may repeat, and a tile without samples
        is listed too."""
        return _native.physical_tiles(self._native)

    def steps(self):
        """Returns the step table as a DataFrame indexed by step id (index name "step").

        A sample refers to its step by id (the `step` column of samples()), so
        `samples.join(profile.steps(), on="step")` gives each sample its step's
        facts. The table holds every entry the input has, unused ones included.

        Columns:
{steps}
        """
        result = _columns.frame(_columns.STEPS, _native.steps(self._native))
        result.index = pd.RangeIndex(len(result), name="step")
        return result

    def query(
        self,
        group_by="kernel",
        *,
        kind=None,
        kernel=None,
        operation=None,
        tiles=(),
        phases=(),
        metadata=None,
        metadata_key=None,
        at=None,
        shared_clock=False,
        sort_by="phase_cycles",
        limit=None,
        samples=0,
    ):
        """Select samples, group them and summarise each group; list the longest samples.

        The same report as `zerin-profile query FILE`; each keyword is the
        command's option of the same name.

        Keywords:
          group_by      Group by "kind", "kernel" (default), "operation", "phase"
                        (epoch/phase), "tile" or "metadata" (the value of metadata_key)
          metadata_key  Metadata name whose value names the group with group_by="metadata"
          sort_by       Order groups by "phase_cycles" (default), "work_cycles",
                        "maximum_cycles", "samples" (largest first) or "name"; the command
                        line's spelling ("phase-cycles") is accepted too
          kind          Only steps of this kind: "exchange", "compute", "synchronization"
                        or "idle"
          kernel        Only steps of exactly this kernel ("" selects steps without one)
          operation     Only steps whose operation contains this text (case-sensitive)
          tiles         Only these physical tiles (a collection of numbers; empty: all)
          phases        Only these phases, in any epoch (a collection of numbers)
          metadata      Only steps with this metadata, all of it: a dict {NAME: VALUE}, with
                        None for any value, or a list of "NAME", "NAME=VALUE" or
                        (NAME, VALUE)
          at            Only samples running at this cycle of the time axis
          shared_clock  The tiles share one clock: keep the initial entry span instead of
                        cropping it
          limit         Return at most this many groups (None: all)
          samples       List this many of the longest matching samples

        Returns a QueryResult: .groups and .samples DataFrames and the report's
        figures as attributes (see QueryResult). Raises TypeError or ValueError,
        naming the keyword, for a bad value.
        """
        arguments = _native.QueryArguments()
        arguments.group_by = _choice("group_by", group_by, _GROUPINGS)
        arguments.sort_by = _choice("sort_by", sort_by, _ORDERS)
        arguments.kind = None if kind is None else _choice("kind", kind, _KINDS)
        arguments.kernel = _text("kernel", kernel)
        arguments.operation = _text("operation", operation)
        arguments.tiles = _number_set("tiles", tiles)
        arguments.phases = _number_set("phases", phases)
        arguments.metadata = _metadata_filters({} if metadata is None else metadata)
        arguments.metadata_key = _text("metadata_key", metadata_key)
        arguments.at = None if at is None else whole_number("at", at)
        arguments.shared_clock = _shared_clock(shared_clock)
        arguments.limit = None if limit is None else whole_number("limit", limit)
        arguments.samples = whole_number("samples", samples)
        return QueryResult(_native.query(self._native, arguments, self._threads))

    def exchanges(self, shared_clock=False):
        """Returns every exchange barrier as a DataFrame, in order of completion.

        As the barriers of `zerin-profile exchanges`: a barrier is one
        occurrence of an exchange, keyed by (epoch, phase); its samples are the
        exchange steps of that epoch and phase and the synchronization steps
        marked reason=ExchangeBarrier. Ordered by last_exit, then epoch, then
        phase; offsets are on the time axis like every other frame's.

        Columns:
{barriers}
        """
        columns = _native.exchanges(self._native, _shared_clock(shared_clock), self._threads)
        return _columns.frame(_columns.BARRIERS, columns)

    def exchange_summary(self):
        """Returns the profile-wide exchange summary, as `zerin-profile exchanges`, as a dict.

{summary}

        The estimated cycles add up the windows of many samples (one per tile),
        so they are tile-cycles, no stretch of time.
        """
        return _native.exchange_summary(self._native, self._threads)

    def phases(self, shared_clock=False):
        """Returns the compute leading up to every barrier as a PhaseFrame.

        As `zerin-profile phases`: each tile's samples are cut at its barrier
        samples, and a counted compute sample belongs to the barrier that
        follows it on its tile. One row per barrier, and per open phase (compute
        no barrier closes, next_exchange_phase <NA>), in order of start, then
        epoch, then barrier phase (open first).

        Columns:
{phases}

        The frame's .kernels and .late_tile_kernels attributes list every
        (operation, kernel) pair of each phase (of its last-arriving tile only),
        heaviest work first, keyed by the phase:
{kernels}
        """
        result = _native.phases(self._native, _shared_clock(shared_clock), self._threads)
        phases = _columns.frame(_columns.PHASES, result["phases"], PhaseFrame)
        phases.kernels = _columns.frame(_columns.KERNELS, result["kernels"])
        phases.late_tile_kernels = _columns.frame(_columns.KERNELS, result["late_tile_kernels"])
        return phases

    def check(self, shared_clock=False):
        """Check a profile's health: list what the analyses would read wrongly or leave out, each
        finding with its code, severity, count, first places and an explanation (docs/check.md).

        The same findings as `zerin-profile check FILE`. The result is false
        when there are errors, as the command's exit status is 1 then.

        Keywords:
          shared_clock  The tiles share one clock: the analyses will not crop the initial
                        entry span, so the crop raises no finding

        Returns a CheckResult: the .findings DataFrame and the counts of errors,
        warnings and notes as attributes (see CheckResult).
        """
        return CheckResult(_native.check(self._native, _shared_clock(shared_clock), self._threads))

    def waits(self, shared_clock=False):
        """How long the tiles waited at each barrier: per barrier (spread, slack, wait summed
        over its tiles and per tile, last tile, most-blamed kernel), per tile (times last, wait
        endured and imposed) and per kernel (wait blamed on it).

        The same report as `zerin-profile waits FILE`, every row of it (the
        command's --limit cuts the lists; head() does here). A tile arrives at
        a barrier when its first kept sample of the barrier starts (samples of
        zero length on the axis are dropped); each tile waits from its arrival
        to the last arrival. The wait is blamed on the kernels
        whose compute before the barrier ran longer on the last tile than on a
        typical one; "(other)" is the wait that no kernel's excess explains.

        Keywords:
          shared_clock  The tiles share one clock: keep the initial entry span instead of
                        cropping it

        Returns a WaitsResult: .barriers, .blame, .tiles and .kernels DataFrames
        and the report's totals as attributes (see WaitsResult).
        """
        report = _native.waits(self._native, _shared_clock(shared_clock), self._threads)
        return WaitsResult(report)

    def critical_path(self, shared_clock=False):
        """The chain of late tiles and barriers that sets the run's length: its span up to the
        final barrier's last exit, the time on it per kernel and per kind with their imbalance,
        and its longest segments.

        The same report as `zerin-profile critical-path FILE`, walked back from
        the barrier with the latest last exit: each barrier from its last
        arrival until the path leaves it, and before it its last-arriving tile
        from the barrier before on its chain up to its arrival. Every segment
        is listed, in time order (the command's --segments lists the longest).

        Keywords:
          shared_clock  The tiles share one clock: keep the initial entry span instead of
                        cropping it

        Returns a CriticalPathResult: .kernels, .kinds and .segments DataFrames
        and the path's figures as attributes (see CriticalPathResult). No
        segments and zeros for a profile without barriers. Raises ProfileError,
        naming two barriers and a tile, when the tiles meet the barriers in no
        single order.
        """
        report = _native.critical_path(self._native, _shared_clock(shared_clock), self._threads)
        return CriticalPathResult(report)

    def what_if(self, *, speedups=None, tiles=None, balance=False, shared_clock=False, limit=None):
        """The run's span if kernels or tiles ran faster, or the compute were balanced over the
        tiles of each barrier: measured and predicted span, the gain, the barriers that gain
        most and the model violations.

        The same answer as `zerin-profile what-if FILE`; each keyword is the
        command's option of the same name (speedups and tiles gather the
        repeatable --speedup and --tile). With no change the model gives the
        measured run back.

        Keywords:
          speedups      KERNEL=F: the compute of this kernel (or OPERATION:KERNEL) runs F
                        times as fast; F below 1 is slower. A dict {KERNEL: F}, or a list
                        of "KERNEL=F" texts or (KERNEL, F) pairs
          tiles         T=F: the compute of physical tile T runs F times as fast. A dict
                        {T: F}, or a list of "T=F" texts or (T, F) pairs
          balance       Spread each barrier's compute evenly over its tiles (after any
                        factors)
          shared_clock  The tiles share one clock: keep the initial entry span instead of
                        cropping it
          limit         List this many of the barriers that gain most (None: all)

        A factor F is a number from 0.000001 to 1000000 with at most 12
        decimals, taken exactly as the command line takes its text: a float
        stands for its shortest decimal (repr), so 1.2 is 6/5. Factors of
        several changes that match one compute multiply exactly. Returns a
        WhatIfResult: the .barriers DataFrame and the spans and gain as
        attributes (see WhatIfResult). Raises TypeError or ValueError naming
        the keyword for a bad value, ValueError naming the change for a kernel
        no counted compute runs or a tile number no tile has (and for factors
        whose product has terms beyond 64 bits), and ProfileError when the
        tiles meet the barriers in no single order or a predicted time passes
        2^63 - 1 cycles.
        """
        arguments = _native.WhatIfArguments()
        changes = _waits.what_if_changes(arguments, speedups, tiles, balance)
        arguments.shared_clock = _shared_clock(shared_clock)
        limit = None if limit is None else whole_number("limit", limit)
        answer = _native.what_if(self._native, arguments, self._threads)
        return WhatIfResult(answer, changes, limit)

    def trace(
        self,
        path,
        *,
        format=None,  # pylint: disable=redefined-builtin
        tiles=(),
        epoch=None,
        from_cycle=None,
        to_cycle=None,
        shared_clock=False,
    ):
        """Write the profile as a timeline for trace viewers (the Perfetto UI, chrome://tracing):
        one track per tile, a slice per sample, barriers and the number of compute-active
        tiles over time.

        The same file as `zerin-profile trace FILE -o PATH`; each keyword is the
        command's option of the same name. The file is replaced only once the
        new one is complete.

        Keywords:
          format        "perfetto" (protobuf, the default) or "json" (Chrome trace events;
                        the default for a path ending in .json)
          tiles         Only these physical tiles (a collection of numbers, such as
                        range(64); empty: all)
          epoch         Only steps and barriers of this epoch
          from_cycle    Only samples running at or after this cycle of the time axis
                        (the command's --from)
          to_cycle      Only samples starting before this cycle of the time axis (--to)
          shared_clock  The tiles share one clock: keep the initial entry span instead of
                        cropping it

        Returns what the file holds, as a dict: tile_tracks, slices,
        barrier_slices, counter_points, events (the last three and slices
        summed) and bytes. Warns (UserWarning) when a JSON trace holds more
        events than its viewers handle comfortably. Raises ValueError with the
        command's message for an empty window or a tile the profile does not
        have, ProfileError for a profile whose clock is 0, and OSError when the
        file cannot be written.
        """
        target = _path("path", path)
        arguments = _native.TraceArguments()
        if format is None:
            arguments.json = os.fsdecode(target).endswith(".json")
        else:
            arguments.json = _choice("format", format, _TRACE_FORMATS) == "json"
        arguments.tiles = _number_set("tiles", tiles)
        arguments.epoch = None if epoch is None else whole_number("epoch", epoch, _UINT32_MAX)
        if from_cycle is not None:
            arguments.from_cycle = whole_number("from_cycle", from_cycle)
        if to_cycle is not None:
            arguments.to_cycle = whole_number("to_cycle", to_cycle)
        arguments.shared_clock = _shared_clock(shared_clock)
        arguments.title = _title(self.source)
        summary = _native.trace(self._native, target, arguments, self._threads)
        if arguments.json and summary["events"] > _native.json_event_limit:
            warnings.warn(
                f"the JSON trace holds {summary['events']:,} events; its viewers slow down past "
                f"about {_native.json_event_limit:,}: the protobuf form (format=\"perfetto\") "
                "opens faster and is smaller",
                stacklevel=2,
            )
        return summary

    def report(self, path, *, shared_clock=False, vs=None, by=None, threshold=None,
               base_calibration=None):
        """Write a self-contained HTML report: the profile in a paragraph, the check's
        findings, the waits, critical path and what-if answers, a zoomable tile x time
        overview, kernel, barrier and phase charts and sortable tables; or, with `vs`, the
        before/after page of this profile against the new runs.

        The same pages as `zerin-profile report FILE -o PATH` and `zerin-profile
        report FILE --vs NEW... -o PATH`; they need nothing but themselves (no
        network). The file is replaced only once the new one is complete.
        zerin_profile.report() takes several base runs.

        Keywords:
          shared_clock      The tiles share one clock: keep the initial entry span instead
                            of cropping it
          vs                The new runs: a Profile, a path or a profile's bytes, or a list
                            of them; the page compares them as diff() does
          by, threshold, base_calibration
                            With `vs`: as diff()'s keywords

        Returns the number of bytes written. Raises OSError when the file cannot
        be written; with `vs`, diff()'s errors; ValueError for `by`, `threshold`
        or `base_calibration` without `vs`.
        """
        if vs is not None or by is not None or threshold is not None or \
                base_calibration is not None:
            from ._diff import report  # pylint: disable=import-outside-toplevel,cyclic-import
            return report(self, path, vs=vs, by=by, threshold=threshold,
                          shared_clock=shared_clock, base_calibration=base_calibration,
                          threads=self._threads)
        target = _path("path", path)
        return _native.report(
            self._native, target, _shared_clock(shared_clock), _title(self.source), self._threads
        )


def _document(function, types=True, **layouts):
    function.__doc__ = function.__doc__.format(
        **{name: _columns.describe(layout, 10 if types else 8, types) for name, layout in
           layouts.items()}
    )


_document(Profile.axis, False, axis=_columns.AXIS)
_document(Profile.info, False, info=_columns.INFO)
_document(Profile.exchange_summary, False, summary=_columns.LAYOUTS["exchanges.summary"])
_document(Profile.samples, samples=_columns.SAMPLES)
_document(Profile.steps, steps=_columns.STEPS)
_document(Profile.exchanges, barriers=_columns.BARRIERS)
_document(Profile.phases, phases=_columns.PHASES, kernels=_columns.KERNELS)


def load(path_or_bytes, *, threads=None, name="<bytes>"):
    """Loads a profile file, plain or zstd-compressed, and returns its Profile.

    path_or_bytes  a path (str or os.PathLike), or the file's contents as bytes,
                   bytearray or memoryview
    threads        threads each analysis of the profile may use (default None: one
                   per core); the results are the same with any number
    name           what stands for bytes in error messages

    The interpreter's lock is released while the file is read and parsed.
    Raises ProfileError with the loader's message (the file and the place of
    the fault) when the input is not a readable profile.
    """
    threads = thread_count(threads)
    if isinstance(path_or_bytes, (bytes, bytearray, memoryview)):
        native = _native.parse(bytes(path_or_bytes), _text("name", name, False))
    elif isinstance(path_or_bytes, (str, os.PathLike)):
        path = os.fspath(path_or_bytes)
        native = _native.load(os.fsencode(path), os.fsdecode(path))
    else:
        raise TypeError(
            f"load: expected a path or the profile's bytes, found {type(path_or_bytes).__name__}"
        )
    return Profile(native, threads)
