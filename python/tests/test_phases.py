"""Profile.phases() against `zerin-profile phases --format json`."""

import pandas as pd
import pytest

import zerin_profile as zp
from conftest import cli_json, rows

# The closing barrier's fields as the frame's columns: column -> barrier field.
BARRIER_COLUMNS = {
    "last_arriving_tile": "last_arriving_tile",
    "last_tile_by_arrival": "last_tile_by_arrival",
    "exchange_last_entry": "last_entry",
    "exchange_first_entry": "first_entry",
    "exchange_last_exit": "last_exit",
    "exchange_arrival_spread_cycles": "arrival_spread_cycles",
    "exchange_arrival_spread_ms": "arrival_spread_ms",
    "exchange_after_last_arrival_cycles": "after_last_arrival_cycles",
    "exchange_scheduled_event_cycles": "scheduled_event_cycles",
}
NESTED = ("kernels", "late_tile_kernels", "exchange")


def flat_phase(phase):
    """Returns a phase of the command line's JSON as the frame's row."""
    row = {name: value for name, value in phase.items() if name not in NESTED}
    barrier = phase["exchange"] or {}
    row.update({column: barrier.get(field) for column, field in BARRIER_COLUMNS.items()})
    return row


def kernel_rows(phases, member):
    """Returns the kernels of every phase as rows keyed by the phase."""
    return [
        {"epoch": phase["epoch"], "next_exchange_phase": phase["next_exchange_phase"], **kernel}
        for phase in phases
        for kernel in phase[member]
    ]


@pytest.mark.parametrize("shared_clock", [False, True])
def test_phases_and_their_kernels_are_the_command_lines(example, shared_clock):
    options = ["--shared-clock"] if shared_clock else []
    expected = cli_json("phases", example, *options)["phases"]
    phases = zp.load(example).phases(shared_clock=shared_clock)
    assert isinstance(phases, pd.DataFrame)
    assert rows(phases) == [flat_phase(phase) for phase in expected]
    assert rows(phases.kernels) == kernel_rows(expected, "kernels")
    assert rows(phases.late_tile_kernels) == kernel_rows(expected, "late_tile_kernels")
    assert len(phases.late_tile_kernels) > 0


def test_the_column_order_follows_the_command_lines_csv(example):
    phases = zp.load(example).phases()
    csv_header = [
        "epoch", "next_exchange_phase", "start", "end", "span_cycles", "span_ms", "work_cycles",
        "active_tiles", "occupancy", "last_arriving_tile", "last_tile_by_arrival",
        "exchange_last_entry",
        "exchange_occupancy", "unattributed_before_barrier_cycles", "exposed_preparation_cycles",
    ]
    assert list(phases.columns[: len(csv_header)]) == csv_header
    kernel_header = ["epoch", "next_exchange_phase", "operation", "kernel", "samples", "tiles",
                     "work_cycles", "maximum_cycles", "start", "end"]
    assert list(phases.kernels.columns) == kernel_header


def test_an_open_phase_has_no_barrier(example):
    phases = zp.load(example).phases()
    open_phases = phases[phases.next_exchange_phase.isna()]
    assert len(open_phases) > 0
    assert open_phases.exchange_last_entry.isna().all()
    assert open_phases.exchange_arrival_spread_ms.isna().all()


def test_frames_made_from_a_phase_frame_are_plain(example):
    phases = zp.load(example).phases()
    derived = phases.head(2)
    assert type(derived) is pd.DataFrame  # pylint: disable=unidiomatic-typecheck
    assert not hasattr(derived, "kernels")
