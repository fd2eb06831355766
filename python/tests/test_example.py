"""The example script runs on the example profile, with matplotlib and without."""

import os
import subprocess
import sys

import pytest

from conftest import SOURCE

SCRIPT = str(SOURCE / "examples" / "explore_profile.py")

# Runs the script with matplotlib made unimportable.
WITHOUT_MATPLOTLIB = (
    "import runpy, sys; sys.modules['matplotlib'] = None; sys.argv = sys.argv[1:]; "
    "runpy.run_path(sys.argv[0], run_name='__main__')"
)


def run(*command):
    completed = subprocess.run(
        [sys.executable, *command], capture_output=True, text=True, check=False,
        env={**os.environ, "MPLBACKEND": "Agg"},
    )
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


def test_the_script_shows_the_top_kernels_and_plots_the_spread(tmp_path):
    pytest.importorskip("matplotlib")
    plot = tmp_path / "spread.png"
    out = run(SCRIPT, "--plot", str(plot))
    assert "top kernels" in out and "matmul_0" in out
    assert "widest arrival spreads" in out
    assert "matmul_0 twice as fast: span 162752 -> " in out
    assert f"wrote the plot of barrier arrival spread to {plot}" in out
    assert plot.read_bytes().startswith(b"\x89PNG")


def test_the_script_skips_the_plot_without_matplotlib(tmp_path):
    plot = tmp_path / "spread.png"
    out = run("-c", WITHOUT_MATPLOTLIB, SCRIPT, "--plot", str(plot))
    assert "top kernels" in out
    assert "matplotlib is not installed: skipping the plot" in out
    assert not plot.exists()
