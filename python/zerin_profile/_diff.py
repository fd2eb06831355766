"""Comparing runs: what got faster or slower between base runs and new runs."""

import math
import os

from . import _columns, _native
from ._calibration import CalibrationFrame
from ._profile import Profile, _path, _shared_clock, load, thread_count

_GROUPINGS = ("operation-kernel", "kernel", "kind", "phase")
_SINGLE = (str, bytes, bytearray, memoryview, os.PathLike, Profile)


class DiffResult:
    """The comparison of diff(): per group, barrier and tile the change from the base runs to
    the new runs, and the whole run's.

    Attributes, as in the command's JSON output:
      groups        DataFrame, one row per group, largest |phase_change_cycles| first, then by
                    key (columns below: the key columns of the grouping, then the figures)
      barriers      DataFrame, one row per barrier, largest |duration_change_cycles| first
      tiles         DataFrame, one row per tile, largest |end_change_cycles| first
      run           dict of the whole run's figures: base_runs, new_runs, base_clock_hz,
                    new_clock_hz, base_samples, new_samples, base_span_cycles,
                    new_span_cycles, base_span_low_cycles, new_span_low_cycles,
                    base_span_high_cycles, new_span_high_cycles, span_change_cycles,
                    span_change (None for a base span of 0), base_total_spread_cycles,
                    new_total_spread_cycles, total_spread_change_cycles, base_exchange_share,
                    new_exchange_share, exchange_share_change; a span runs to the last
                    sample's end, and total spread sums the barriers' arrival spreads
      runs          DataFrame, each compared profile and its time axis, base runs first
      grouping      "operation-kernel", "kernel", "kind" or "phase"
      significance  the p-value below which a change can be significant (0.01)
      threshold     the fraction of the base median a significant change must exceed

    `base_...` columns are <NA> or NaN for a group, barrier or tile that only the
    new runs have, `new_...` columns for one that only the base runs have.

    groups key columns, by grouping:
{keys}

    groups columns after the key:
{groups}

    barriers columns:
{barriers}

    tiles columns:
{tiles}

    runs columns:
{runs}
    """

    __slots__ = ("groups", "barriers", "tiles", "run", "runs", "grouping", "significance",
                 "threshold")

    def __init__(self, compared, runs, grouping, threshold):
        self.groups = _columns.frame(
            _columns.DIFF_KEYS[grouping] + _columns.DIFF_GROUPS, compared["groups"]
        )
        self.barriers = _columns.frame(_columns.DIFF_BARRIERS, compared["barriers"])
        self.tiles = _columns.frame(_columns.DIFF_TILES, compared["tiles"])
        self.run = compared["run"]
        self.runs = _columns.frame(_columns.DIFF_RUNS, runs)
        self.grouping = grouping
        self.significance = _native.significance
        self.threshold = threshold

    def regressions(self, percent):
        """Returns the rows of `groups` that are significant slowdowns whose median rose by more
        than `percent` percent of the base median (any rise from a base median of 0 counts).

        These are the groups that `zerin-profile diff --fail-on-regression PCT`
        names; the command exits with status 3 when there is any.
        """
        fraction = _percent("percent", percent, 100000) / 100.0
        groups = self.groups
        slower = (groups["change"] == "slower") & groups["median_change_cycles"].notna()
        beyond = groups["median_change"].isna() | (groups["median_change"] > fraction)
        return groups[slower & beyond]

    def __repr__(self):
        counts = self.groups["change"].value_counts()
        return (
            f"<DiffResult by {self.grouping}: span {self.run['base_span_cycles']} -> "
            f"{self.run['new_span_cycles']} cycles; "
            + ", ".join(f"{counts[change]} {change}" for change in _columns.CHANGES)
            + ">"
        )


DiffResult.__doc__ = DiffResult.__doc__.format(
    keys="\n".join(
        f"      {grouping}:\n{_columns.describe(layout, 8)}"
        for grouping, layout in _columns.DIFF_KEYS.items()
    ),
    groups=_columns.describe(_columns.DIFF_GROUPS, 6),
    barriers=_columns.describe(_columns.DIFF_BARRIERS, 6),
    tiles=_columns.describe(_columns.DIFF_TILES, 6),
    runs=_columns.describe(_columns.DIFF_RUNS, 6),
)


def _percent(name, value, maximum):
    """Returns a percent keyword as a float from 0 to `maximum`; raises naming it otherwise."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name}: expected a number of percent, found {value!r}")
    if not (math.isfinite(value) and 0 <= value <= maximum):
        raise ValueError(
            f"{name}: expected a number of percent from 0 to {maximum}, found {value}"
        )
    return float(value)


def _inputs(side, value, command="diff"):
    """Returns the profiles, paths or bytes of one side as a list."""
    items = [value] if isinstance(value, _SINGLE) else value
    try:
        items = list(items)
    except TypeError:
        raise TypeError(
            f"{side}: expected a Profile, a path, bytes or a list of them, found {value!r}"
        ) from None
    if not items:
        raise ValueError(f"{command}: {side}: at least one run is required")
    return items


def _grouping(by):
    """Returns the grouping of a `by` keyword; raises naming it otherwise."""
    grouping = by.replace("_", "-") if isinstance(by, str) else by
    if grouping not in _GROUPINGS:
        raise ValueError(f"by: expected one of {', '.join(_GROUPINGS)}, found {by!r}")
    return grouping


def _runs(sides, threads):
    """Yields (side, Profile) for every run of the sides in turn, loading paths and bytes one
    at a time; the caller drops each before it asks for the next."""
    for side, items in sides:
        for item in items:
            profile = item if isinstance(item, Profile) else load(item, threads=threads)
            yield side, profile
            del profile


def _calibration(value):
    """Returns the native database of a base_calibration keyword, or None."""
    if value is None:
        return None
    if isinstance(value, CalibrationFrame):
        return value._database  # pylint: disable=protected-access
    if isinstance(value, (str, os.PathLike)):
        return _native.read_calibration(os.fsencode(os.fspath(value)))
    raise TypeError(
        "base_calibration: expected the path of a calibration database file or the "
        f"CalibrationFrame of calibrate(), found {value!r}"
    )


def diff(base, new, *, by="operation-kernel", threshold=2, shared_clock=False,
         base_calibration=None, threads=None):
    """Compare runs: per kernel (or kind, or phase) the change of the per-invocation
    durations, significant only when a Mann-Whitney U test says so and the median moved
    beyond the threshold; per barrier and per tile the change of time; the whole run's span,
    summed arrival spreads and exchange share. Rows come largest impact on the span first.

    The same comparison as `zerin-profile diff BASE NEW`, or, with lists,
    `diff B1 B2 ... --vs N1 N2 ...`: with several runs per side the
    durations pool over the side's runs and every other figure is the mean
    over them. Runs are aligned on meaning (groups by key, barriers by
    (epoch, phase), tiles by physical number), each on its own time axis.

    base              The base run: a Profile, a path or a profile's bytes, or a list of them
                      (several base runs). Paths and bytes are loaded one at a time and
                      dropped once summarised, so one profile is in memory at once
    new               The new runs, in the same forms
    by                Group samples by "operation-kernel" (the default), "kernel", "kind" or
                      "phase" (the command's --by)
    threshold         Percent the median must move by, beyond, for a significant change
                      (default 2; from 0 to 1000)
    shared_clock      The tiles share one clock: keep the initial entry span instead of
                      cropping it
    base_calibration  The calibration database of the base build: the path of the file
                      that `zerin-profile calibrate -o FILE.json` (or
                      CalibrationFrame.to_json) writes, or the CalibrationFrame of
                      calibrate(). A new median inside the band of the geometry it was
                      measured in is never significant
    threads           Threads to use (default None: one per core); the results are the same
                      with any number

    The command's --fail-on-regression PCT is an exit status; here
    result.regressions(PCT) gives the groups it would name.

    Returns a DiffResult: .groups, .barriers, .tiles and .runs DataFrames, .run
    as a dict (see DiffResult). Raises ProfileError when a profile or the
    calibration file cannot be read, or when the calibration's clock differs
    from the first base run's; ValueError for no runs on a side or a bad
    keyword value; TypeError for a value of the wrong type.
    """
    grouping = _grouping(by)
    fraction = _percent("threshold", threshold, 1000) / 100.0
    shared_clock = _shared_clock(shared_clock)
    threads = thread_count(threads)
    sides = [("base", _inputs("base", base)), ("new", _inputs("new", new))]
    calibration = _calibration(base_calibration)

    # One profile in memory at a time: each is summarised and dropped before
    # the next one loads.
    runs = _native.DiffRuns(grouping, shared_clock)
    axes = []
    for side, profile in _runs(sides, threads):
        runs.add(profile._native, side == "base", threads)  # pylint: disable=protected-access
        axes.append({"side": side, "file": profile.source, **profile.axis(shared_clock)})
        del profile
    columns = {column.name: [axis[column.name] for axis in axes] for column in _columns.DIFF_RUNS}
    return DiffResult(runs.compare(fraction, calibration, threads), columns, grouping, fraction)


def report(base, path, *, vs=None, by=None, threshold=None, shared_clock=False,
           base_calibration=None, threads=None):
    """Write a self-contained HTML page: the report of one profile or, with `vs`, the
    before/after page of base runs against new runs.

    The same pages as `zerin-profile report FILE -o PATH` and `zerin-profile report B1 B2 ...
    --vs N1 N2 ... -o PATH`; they need nothing but themselves (no network). The file is
    replaced only once the new one is complete.

    base              The profile: a Profile, a path or a profile's bytes; with `vs`, the base
                      runs, one or a list of them
    path              The HTML file to write
    vs                The new runs, in the same forms: write the before/after page, compared
                      as diff() compares them. Paths and bytes are loaded one at a time and
                      dropped once summarised
    by                With `vs`: group samples by "operation-kernel" (the default), "kernel",
                      "kind" or "phase", as diff()'s `by`
    threshold         With `vs`: percent the median must move by, beyond, for a significant
                      change (default 2; from 0 to 1000), as diff()'s
    shared_clock      The tiles share one clock: keep the initial entry span instead of
                      cropping it
    base_calibration  With `vs`: the calibration database of the base build, as diff()'s
    threads           Threads to use (default None: one per core); the page is the same with
                      any number

    Returns the number of bytes written. Raises OSError when the file cannot be written,
    ProfileError when a profile or the calibration cannot be read or the runs cannot be
    compared (diff()'s errors), ValueError for `by`, `threshold` or `base_calibration`
    without `vs`, for several profiles without `vs`, or for a bad keyword value, and
    TypeError for a value of the wrong type.
    """
    target = _path("path", path)
    shared_clock = _shared_clock(shared_clock)
    threads = thread_count(threads)
    if vs is None:
        for name, value in (("by", by), ("threshold", threshold),
                            ("base_calibration", base_calibration)):
            if value is not None:
                raise ValueError(f"{name}: compares runs: give the new runs with vs=")
        items = _inputs("base", base, "report")
        if len(items) != 1:
            raise ValueError(
                f"report: expected one profile, or base runs with vs=; found {len(items)} "
                "profiles and no vs"
            )
        profile = items[0] if isinstance(items[0], Profile) else load(items[0], threads=threads)
        return profile.report(path, shared_clock=shared_clock)
    grouping = _grouping("operation-kernel" if by is None else by)
    fraction = _percent("threshold", 2 if threshold is None else threshold, 1000) / 100.0
    sides = [("base", _inputs("base", base, "report")), ("new", _inputs("new", vs, "report"))]
    calibration = _calibration(base_calibration)
    page = _native.DiffPage(grouping, shared_clock)
    for side, profile in _runs(sides, threads):
        page.add(profile._native, side == "base", threads)  # pylint: disable=protected-access
        del profile
    return page.write(target, fraction, calibration, threads)
