"""The column layouts of every frame the module returns, in their fixed order.

The layouts are the report catalogue's (the native module's layouts()), the
same field lists the command line's JSON and CSV come from: each column has
its name, type and meaning once. A layout orders a frame's columns, gives them
their dtypes and writes the "Columns" part of the docstring of the function
that returns the frame, so the three cannot drift apart, nor drift from the
command line. docs/metrics.md defines each figure with its formula; durations
and amounts of cycles end in ``_cycles`` or ``_ms``, and offsets (``offset``,
``start``, ``end``, ``first_entry``, ...) are cycles on the profile's time axis.

Types:
  int       int64: counts, cycles and numbers, never absent
  uint32    uint32: the sample frame's compact columns (tile, step, counters)
  float     float64; NaN where the value is absent
  nint      pandas' nullable Int64; <NA> where the value is absent
  bool      bool
  category  categorical: of the column's fixed categories where the catalogue
            lists them (step kinds, diff()'s changes and sides), else of its
            distinct texts
  text      Python str
  object    a nested value per row (list, dict, or list of tuples), described
            in the meaning
"""

import textwrap
from typing import NamedTuple

import numpy as np
import pandas as pd

from . import _native


class Column(NamedTuple):
    """One column of a frame: its name, type (see the module), meaning, fixed categories and,
    for nested records, their fields."""

    name: str
    type: str
    meaning: str
    categories: tuple = ()
    fields: tuple = ()


# Every layout of the catalogue, by id ("waits.barriers": the command, then
# the record).
LAYOUTS = {
    layout_id: tuple(Column(*field) for field in fields)
    for layout_id, fields in _native.layouts().items()
}


def names(layout_id):
    """Returns the names of a layout's fields, in order: a record's attributes."""
    return tuple(column.name for column in LAYOUTS[layout_id])


def _column(layout_id, name):
    return next(column for column in LAYOUTS[layout_id] if column.name == name)


# The step kinds, in the order of their values in the profile format, then the
# text of a kind outside them; how a group of diff() changed, and which runs a
# barrier or tile of it is in, as the command line writes them.
STEP_KINDS = _column("info.steps", "kind").categories
CHANGES = _column("diff.groups", "change").categories
SIDES = _column("diff.barriers", "sides").categories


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
    if column.type == "category":
        if not column.categories:
            return pd.Categorical(values)
        unknown = set(values) - set(column.categories)
        if unknown:
            raise ValueError(f"{column.name}: unexpected values {sorted(unknown)}")
        return pd.Categorical(values, categories=column.categories)
    # Texts and nested values: an object array, filled one by one so that a
    # list per row stays one element.
    array = np.empty(len(values), dtype=object)
    for row, value in enumerate(values):
        array[row] = value
    return array


def describe(layout, indent, types=True):
    """Returns the docstring lines that list a layout's columns (a record's members without
    `types`), `indent` spaces in."""
    width = max(len(column.name) for column in layout)
    lines = []
    for column in layout:
        meaning = column.meaning
        if column.fields:
            meaning += f" Each: {', '.join(column.fields)}."
        lines.extend(
            textwrap.wrap(
                f"{_TYPE_NAMES[column.type]}: {meaning}" if types else meaning,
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
    "bool": "bool",
    "category": "category",
    "text": "str",
    "object": "object",
}

# The members of Profile.axis() and the rest of Profile.info().
AXIS = tuple(column for column in LAYOUTS["info.profile"] if column.name in names("input"))
INFO = tuple(column for column in LAYOUTS["info.profile"] if column not in AXIS)

# The frames' layouts.
SAMPLES = LAYOUTS["info.samples"]
STEPS = LAYOUTS["info.steps"]
GROUPS = LAYOUTS["query.groups"]
LISTED_SAMPLES = LAYOUTS["query.samples"]
BARRIERS = LAYOUTS["exchanges.barriers"]
PHASES = LAYOUTS["phases.phases"]
KERNELS = LAYOUTS["phases.kernels"]
MEASUREMENTS = LAYOUTS["calibrate.measurements"]
WAIT_BARRIERS = LAYOUTS["waits.barriers"]
WAIT_BLAME = LAYOUTS["waits.blame"]
WAIT_TILES = LAYOUTS["waits.tiles"]
WAIT_KERNELS = LAYOUTS["waits.kernels"]
PATH_KERNELS = LAYOUTS["critical-path.kernels"]
PATH_KINDS = LAYOUTS["critical-path.kinds"]
PATH_SEGMENTS = LAYOUTS["critical-path.segments"]
GAINS = LAYOUTS["what-if.barriers"]
FINDINGS = LAYOUTS["check.findings"]
DIFF_KEYS = {
    layout_id.removeprefix("diff.key."): layout
    for layout_id, layout in LAYOUTS.items()
    if layout_id.startswith("diff.key.")
}
DIFF_GROUPS = LAYOUTS["diff.groups"]
DIFF_BARRIERS = LAYOUTS["diff.barriers"]
DIFF_TILES = LAYOUTS["diff.tiles"]
DIFF_RUNS = LAYOUTS["diff.runs"]
