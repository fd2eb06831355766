"""Kernel calibration over several profiles of one build."""

import os

import pandas as pd

from . import _columns, _native
from ._profile import Profile, load, thread_count


class CalibrationFrame(pd.DataFrame):
    """The calibration database of calibrate(): its measurements as a DataFrame.

    One row per kernel and geometry, in ascending order of kernel, then
    geometry. The database's own fields are attributes:

      schema_version  version of the database layout (1)
      target          the target label given to calibrate()
      build_id        the build identifier given to calibrate()
      clock_hz        the clock every calibrated profile shares, Hz
      files           the calibrated inputs: paths as given, or profiles' sources

    to_json(path) writes the database file, the same file as
    `zerin-profile calibrate ... -o FILE.json`. Operations on the frame give
    plain DataFrames without these attributes.

    Columns:
{measurements}
    """

    _metadata = ["schema_version", "target", "build_id", "clock_hz", "files", "_database"]

    @property
    def _constructor(self):
        return pd.DataFrame

    def to_json(self, path=None):
        """Writes the database file to `path`; returns its text when `path` is None.

        The file is the command line's: the JSON envelope (schema_version,
        tool, input.files) with the database in `database`, as calibrated
        (edits to this frame do not change it). An existing file is replaced
        only once the new one is complete. Raises OSError when it cannot be
        written.
        """
        if path is None:
            return self._database.json(self.files)
        self._database.save(self.files, os.fsencode(os.fspath(path)))
        return None


CalibrationFrame.__doc__ = CalibrationFrame.__doc__.format(
    measurements=_columns.describe(_columns.MEASUREMENTS, 6)
)


def calibrate(profiles_or_paths, *, target, build_id, threads=None):
    """Builds the kernel calibration database of profiles of one build.

    As `zerin-profile calibrate FILES --target T --build-id B`: per-invocation
    cycles of every kernel in every geometry. Only compute samples with a
    kernel are measured; a sample's geometry is its metadata less the names
    about scheduling and work (reason, value, invocations,
    uniformInvocations, usefulCycles, physicalWorkCycles, workEstimateBasis).

    profiles_or_paths  Profiles, paths or bytes (or one of them); paths and bytes
                       are loaded one at a time, so only one is in memory at once
    target             label of the target the profiles ran on
    build_id           identifier of the profiled build
    threads            threads to use (default None: one per core); the results are
                       the same with any number

    Returns a CalibrationFrame. Raises ProfileError when an input cannot be
    loaded or the profiles' clocks differ, ValueError for no profiles.
    """
    if not isinstance(target, str):
        raise TypeError(f"target: expected a text, found {target!r}")
    if not isinstance(build_id, str):
        raise TypeError(f"build_id: expected a text, found {build_id!r}")
    threads = thread_count(threads)
    single = (str, bytes, bytearray, memoryview, os.PathLike, Profile)
    items = [profiles_or_paths] if isinstance(profiles_or_paths, single) else profiles_or_paths
    accumulator = _native.CalibrationAccumulator()
    files = []
    for item in items:
        profile = item if isinstance(item, Profile) else load(item, threads=threads)
        accumulator.add(profile._native, threads)  # pylint: disable=protected-access
        files.append(profile.source)
        del profile  # before the next one loads
    if not files:
        raise ValueError("calibrate: at least one profile is required")
    database = accumulator.database(target, build_id, threads)
    result = _columns.frame(_columns.MEASUREMENTS, database.measurements(), CalibrationFrame)
    result.schema_version = database.schema_version
    result.target = database.target
    result.build_id = database.build_id
    result.clock_hz = database.clock_hz
    result.files = files
    result._database = database  # pylint: disable=protected-access
    return result
