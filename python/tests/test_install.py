"""`cmake --install` puts a working package into the interpreter's path."""

import os
import pathlib
import subprocess
import sys

import pytest

from conftest import EXAMPLE


def test_the_installed_package_loads_a_profile(tmp_path):
    build, cmake = os.environ.get("ZERIN_BUILD_DIR"), os.environ.get("ZERIN_CMAKE")
    if not build or not cmake:
        pytest.fail("ZERIN_BUILD_DIR and ZERIN_CMAKE must be set (ctest sets them)")
    # Staged under DESTDIR, the package lands where the interpreter looks.
    subprocess.run(
        [cmake, "--install", build, "--component", "python"],
        env={**os.environ, "DESTDIR": str(tmp_path)}, check=True, capture_output=True,
    )
    packages = [p.parent for p in tmp_path.rglob("zerin_profile/__init__.py")]
    assert len(packages) == 1
    site = packages[0].parent
    assert any(str(site).endswith(entry) for entry in sys.path if entry), site
    installed = {p.name for p in packages[0].iterdir()}
    assert {"__init__.py", "_calibration.py", "_columns.py", "_profile.py"} <= installed
    assert any(name.startswith("_native.") and name.endswith(".so") for name in installed)
    script = "import zerin_profile as zp; print(zp.__file__, len(zp.load(%r)))" % EXAMPLE
    completed = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True,
        env={**os.environ, "PYTHONPATH": str(site)}, cwd=pathlib.Path(tmp_path),
    )
    assert completed.stdout.startswith(str(packages[0]))
    assert completed.stdout.split()[-1] == "512"
