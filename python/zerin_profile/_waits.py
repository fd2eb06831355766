"""The results of the analyses over the barrier chains: waits, critical path, what-if."""

import math
import operator
import re
from collections.abc import Iterable, Mapping
from decimal import Decimal
from fractions import Fraction

from . import _columns, _native


def _attributes(result, report, names):
    for name in names:
        setattr(result, name, report[name])


class WaitsResult:
    """The report of Profile.waits(): how long the tiles waited at each barrier, and for whom.

    Attributes, as in the command's JSON output:
      barriers           DataFrame, one row per barrier by wait, largest first, then
                         by (epoch, phase) (columns below)
      blame              DataFrame, every blame share of every barrier, keyed by the barrier
                         (epoch, phase): the JSON `blame` list of each barrier, in order
      tiles              DataFrame, one row per tile that takes part in a barrier, by wait
                         imposed, then wait endured, largest first, then in profile order
      kernels            DataFrame, the wait blamed on each (operation, kernel) pair over all
                         barriers, largest first, "(other)" last
{summary}

    A wait summed over tiles is in tile-cycles: 8 tiles waiting 100 cycles each
    are 800 tile-cycles, however long the run.

    barriers columns:
{barriers}

    blame columns:
{blame}

    tiles columns:
{tiles}

    kernels columns:
{kernels}
    """

    __slots__ = ("barriers", "blame", "tiles", "kernels") + _columns.names("waits.report")

    def __init__(self, report):
        self.barriers = _columns.frame(_columns.WAIT_BARRIERS, report["barriers"])
        self.blame = _columns.frame(_columns.WAIT_BLAME, report["blame"])
        self.tiles = _columns.frame(_columns.WAIT_TILES, report["tiles"])
        self.kernels = _columns.frame(_columns.WAIT_KERNELS, report["kernels"])
        _attributes(self, report, self.__slots__[4:])

    def __repr__(self):
        return (
            f"<WaitsResult: {len(self.barriers)} barriers, {self.participations} "
            f"participations, wait {self.wait_tile_cycles} tile-cycles>"
        )


class CriticalPathResult:
    """The report of Profile.critical_path(): the chain of late tiles and barriers
    that sets the run's length, and what lies on it.

    Attributes, as in the command's JSON output:
      kernels        DataFrame, the counted compute of each (operation, kernel) pair on the
                     path, largest first, then by (operation, kernel)
      kinds          DataFrame, the path's time by kind, largest first
      segments       DataFrame, every segment of the path in time order (the command lists
                     the longest few; sort by length_cycles for those)
{summary}

    kernels columns:
{kernels}

    kinds columns:
{kinds}

    segments columns:
{segments}
    """

    __slots__ = ("kernels", "kinds", "segments") + _columns.names("critical-path.report")

    def __init__(self, report):
        self.kernels = _columns.frame(_columns.PATH_KERNELS, report["kernels"])
        self.kinds = _columns.frame(_columns.PATH_KINDS, report["kinds"])
        self.segments = _columns.frame(_columns.PATH_SEGMENTS, report["segments"])
        _attributes(self, report, self.__slots__[3:])

    def __repr__(self):
        return (
            f"<CriticalPathResult: path span {self.path_span_cycles} cycles through "
            f"{self.barriers} barriers in {self.segment_count} segments>"
        )


class WhatIfResult:
    """The answer of Profile.what_if(): the run's span under the changes, beside the measured one.

    Attributes, as in the command's JSON output (its `summary` members are
    attributes of their own):
      barriers               DataFrame, one row per barrier, by gain, largest first, then by
                             moved cycles, largest first, then by (epoch, phase)
      changes                dict of the changes: speedups (list of {{kernel, factor}}), tiles
                             (list of {{physical_tile, factor}}) and balance
      clock_hz               the tiles' clock, Hz
{summary}

    barriers columns:
{barriers}
    """

    SUMMARY = _columns.names("what-if.summary")

    __slots__ = ("barriers", "changes", "clock_hz") + SUMMARY

    def __init__(self, answer, changes, limit):
        barriers = _columns.frame(_columns.GAINS, answer["barriers"])
        self.barriers = barriers if limit is None else barriers.head(limit)
        self.changes = changes
        self.clock_hz = answer["clock_hz"]
        _attributes(self, answer["summary"], self.SUMMARY)

    def __repr__(self):
        return (
            f"<WhatIfResult: measured span {self.measured_span_cycles} cycles, predicted "
            f"{self.predicted_span_cycles}, gain {self.gain_cycles}>"
        )


WaitsResult.__doc__ = WaitsResult.__doc__.format(
    summary=_columns.describe(_columns.LAYOUTS["waits.report"], 6, types=False),
    barriers=_columns.describe(_columns.WAIT_BARRIERS, 6),
    blame=_columns.describe(_columns.WAIT_BLAME, 6),
    tiles=_columns.describe(_columns.WAIT_TILES, 6),
    kernels=_columns.describe(_columns.WAIT_KERNELS, 6),
)
CriticalPathResult.__doc__ = CriticalPathResult.__doc__.format(
    summary=_columns.describe(_columns.LAYOUTS["critical-path.report"], 6, types=False),
    kernels=_columns.describe(_columns.PATH_KERNELS, 6),
    kinds=_columns.describe(_columns.PATH_KINDS, 6),
    segments=_columns.describe(_columns.PATH_SEGMENTS, 6),
)
WhatIfResult.__doc__ = WhatIfResult.__doc__.format(
    summary=_columns.describe(_columns.LAYOUTS["what-if.summary"], 6, types=False),
    barriers=_columns.describe(_columns.GAINS, 6)
)

# A factor as the command line takes it: digits with an optional fraction.
_FACTOR_TEXT = re.compile(r"[0-9]+(\.[0-9]+)?")
_UINT32_MAX = 2**32 - 1


def _decimal_text(fraction):
    """Returns a fraction whose decimal ends as that decimal, as the command line writes it."""
    text = format(Decimal(fraction.numerator) / Decimal(fraction.denominator), "f")
    return text.rstrip("0").rstrip(".") if "." in text else text


_FACTOR_LEAST = Fraction(*_native.factor_minimum)
_FACTOR_MOST = Fraction(*_native.factor_maximum)
_FACTOR_RANGE = (
    f"from {_decimal_text(_FACTOR_LEAST)} to {_decimal_text(_FACTOR_MOST)} with at most "
    f"{_native.factor_decimals} decimals"
)


def _factor(keyword, name, value):
    """Returns `value` as an exact speed factor, a Fraction, as the command line reads it.

    A float stands for its shortest decimal text (repr), so 1.2 is 6/5 as
    "1.2" is on the command line; raises naming the keyword and the entry.
    """
    if isinstance(value, bool) or not isinstance(value, (str, int, float)):
        raise TypeError(f"{keyword}: the factor of {name!r}: expected a number, found {value!r}")
    if isinstance(value, str):
        factor = Fraction(value) if _FACTOR_TEXT.fullmatch(value) else None
    elif isinstance(value, float):
        factor = Fraction(repr(value)) if math.isfinite(value) else None
    else:
        factor = Fraction(value)
    if (
        factor is None
        or not _FACTOR_LEAST <= factor <= _FACTOR_MOST
        or 10**_native.factor_decimals % factor.denominator != 0
    ):
        raise ValueError(
            f"{keyword}: the factor of {name!r}: expected a number {_FACTOR_RANGE}, "
            f"found {value!r}"
        )
    return factor


def _entries(keyword, form, value):
    """Returns the (name, factor, label) of each entry of a change keyword.

    `value` is None, a dict {NAME: F}, or a collection of "NAME=F" texts (as the
    command line's option takes them) and (NAME, F) pairs; the label is the
    entry as the command line would show it, for messages.
    """
    if value is None:
        return []
    if isinstance(value, Mapping):
        pairs = list(value.items())
    elif isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError(
            f'{keyword}: expected a dict {{{form}: F}} or a list of "{form}=F" or ({form}, F), '
            f"found {value!r}"
        )
    else:
        pairs = []
        for entry in value:
            if isinstance(entry, str):
                name, equals, factor = entry.rpartition("=")
                if not equals or not name:
                    raise ValueError(
                        f"{keyword}: expected {form}=F such as {form}=2 or {form}=1.5, "
                        f'found "{entry}"'
                    )
                pairs.append((name, factor))
            elif isinstance(entry, tuple) and len(entry) == 2:
                pairs.append(entry)
            else:
                raise TypeError(
                    f'{keyword}: expected "{form}=F" or ({form}, F), found {entry!r}'
                )
    return [(name, _factor(keyword, name, factor), f"{keyword} {name}={factor}")
            for name, factor in pairs]


def _tile_number(name):
    """Returns a tile of the tiles keyword (a number, or digits in a "T=F" text) as an int."""
    if isinstance(name, str) and name.isdigit() and name.isascii():
        name = int(name)
    if isinstance(name, bool):
        raise TypeError(f"tiles: expected a tile number, found {name!r}")
    try:
        number = operator.index(name)
    except TypeError:
        raise TypeError(f"tiles: expected a tile number, found {name!r}") from None
    if not 0 <= number <= _UINT32_MAX:
        raise ValueError(f"tiles: expected a tile number from 0 to {_UINT32_MAX}, found {number}")
    return number


def what_if_changes(native_arguments, speedups, tiles, balance):
    """Fills the native arguments with the checked changes; returns them as JSON states them."""
    kernels = _entries("speedups", "KERNEL", speedups)
    for name, _, _ in kernels:
        if not isinstance(name, str):
            raise TypeError(f"speedups: expected a kernel name, found {name!r}")
    tiles = [(_tile_number(name), factor, label)
             for name, factor, label in _entries("tiles", "TILE", tiles)]
    if not isinstance(balance, bool):
        raise TypeError(f"balance: expected True or False, found {balance!r}")
    native_arguments.kernels = [(name, _terms(factor)) for name, factor, _ in kernels]
    native_arguments.kernel_labels = [label for _, _, label in kernels]
    native_arguments.tiles = [(number, _terms(factor)) for number, factor, _ in tiles]
    native_arguments.tile_labels = [label for _, _, label in tiles]
    native_arguments.balance = balance
    return {
        "speedups": [{"kernel": name, "factor": float(factor)} for name, factor, _ in kernels],
        "tiles": [{"physical_tile": number, "factor": float(factor)}
                  for number, factor, _ in tiles],
        "balance": balance,
    }


def _terms(factor):
    """Returns a factor as the native part takes it: (numerator, denominator)."""
    return (factor.numerator, factor.denominator)
