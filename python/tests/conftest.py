"""What the module's tests share: the built command line, the example profile,
and turning frames into the plain values the command line's JSON holds.

The tests run under ctest, which sets PYTHONPATH to the built package and
names the built zerin-profile (ZERIN_PROFILE_EXE), the source tree
(ZERIN_SOURCE_DIR), the build tree (ZERIN_BUILD_DIR) and cmake (ZERIN_CMAKE).
"""

import json
import math
import os
import pathlib
import subprocess

import numpy as np
import pandas as pd
import pytest

SOURCE = pathlib.Path(os.environ.get("ZERIN_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
EXAMPLE = str(SOURCE / "examples" / "small-profile.json")


def executable():
    """Returns the path of the built zerin-profile."""
    path = os.environ.get("ZERIN_PROFILE_EXE")
    if not path:
        pytest.fail("ZERIN_PROFILE_EXE must name the built zerin-profile (ctest sets it)")
    return path


def run_cli(*arguments, check=True):
    """Runs zerin-profile with the arguments; returns the completed process."""
    completed = subprocess.run(
        [executable(), *arguments], capture_output=True, text=True, check=False
    )
    if check and completed.returncode != 0:
        pytest.fail(f"zerin-profile {' '.join(arguments)} failed: {completed.stderr}")
    return completed


def cli_json(*arguments):
    """Returns the command line's JSON output for the arguments."""
    return json.loads(run_cli(*arguments, "--format", "json", "--quiet").stdout)


def generate(path, *options):
    """Writes a synthetic profile to `path` with the generator's options; returns the path."""
    run_cli("generate", "-o", str(path), "--quiet", *options)
    return str(path)


def plain(value):
    """Returns a frame's cell as JSON would hold it: None for NaN and <NA>, lists for tuples."""
    if value is None or value is pd.NA:
        return None
    if isinstance(value, (float, np.floating)):
        return None if math.isnan(value) else float(value)
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    return value


def rows(frame):
    """Returns the frame's rows as dicts of plain values, in column order."""
    return [
        {name: plain(value) for name, value in zip(frame.columns, row)}
        for row in frame.astype(object).itertuples(index=False, name=None)
    ]


@pytest.fixture(name="example")
def example_fixture():
    """The path of the example profile."""
    return EXAMPLE
