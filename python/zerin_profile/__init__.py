"""zerin_profile: profiles of programs run on a many-tile accelerator, as pandas DataFrames.

    import zerin_profile as zp

    profile = zp.load("examples/small-profile.json")
    top = profile.query(group_by="kernel", kind="compute", limit=5)
    print(top.groups[["name", "phase_cycles", "work_cycles", "p95_cycles"]])

load() reads a profile file (plain or zstd) or its bytes; the Profile it
returns gives the profile itself (info(), samples(), steps(), axis(), and
tile_columns(), one tile's columns as numpy views without a copy) and every
analysis of the `zerin-profile` command line: query(), exchanges(),
exchange_summary(), phases(), waits(), critical_path(), what_if() and
check(); trace() and report() write its timeline for trace viewers and its
HTML report; calibrate() builds a calibration database from several
profiles, diff() compares runs, and report() writes the page of a profile or the
before/after page of runs. Their frames hold exactly what the
command's `--format json` output holds for the same input, under the same
names (a unit added where that name has none); every frame has a fixed column
order, given in its function's help. Absent values are NaN in float columns, <NA> in nullable integer columns
and None in object columns, never a stand-in number.

The library does the work, with the interpreter's lock released; errors in
the input raise ProfileError with the loader's message. This module is built
for the interpreter it was configured with (Debian's /usr/bin/python3 by
default), which provides numpy and pandas.
"""

from . import _native
from ._calibration import CalibrationFrame, calibrate
from ._diff import DiffResult, diff, report
from ._profile import (
    CheckResult,
    PhaseFrame,
    Profile,
    ProfileError,
    QueryResult,
    TileColumns,
    load,
)
from ._waits import CriticalPathResult, WaitsResult, WhatIfResult

__version__ = _native.version

__all__ = [
    "CalibrationFrame",
    "CheckResult",
    "CriticalPathResult",
    "DiffResult",
    "PhaseFrame",
    "Profile",
    "ProfileError",
    "QueryResult",
    "TileColumns",
    "WaitsResult",
    "WhatIfResult",
    "calibrate",
    "diff",
    "load",
    "report",
]
