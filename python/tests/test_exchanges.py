"""Profile.exchanges() and exchange_summary() against `zerin-profile exchanges
--format json`."""

import pytest

import zerin_profile as zp
from conftest import cli_json, rows


@pytest.mark.parametrize("shared_clock", [False, True])
def test_barriers_are_the_command_lines(example, shared_clock):
    options = ["--shared-clock"] if shared_clock else []
    expected = cli_json("exchanges", example, *options)
    barriers = zp.load(example).exchanges(shared_clock=shared_clock)
    assert rows(barriers) == expected["barriers"]
    assert list(barriers.columns) == list(expected["barriers"][0])


def test_the_summary_is_the_command_lines(example):
    expected = cli_json("exchanges", example)["summary"]
    summary = zp.load(example).exchange_summary()
    assert summary == expected
    assert list(summary) == list(expected)


def test_a_barrier_without_a_schedule_is_missing_not_a_number(example):
    barriers = zp.load(example).exchanges()
    scheduled = barriers.scheduled_event_cycles
    assert str(scheduled.dtype) == "Int64"
    assert scheduled.isna().any() and scheduled.notna().any()
    assert (scheduled.dropna() > 0).all()


def test_the_crop_moves_barriers_onto_the_axis(example):
    profile = zp.load(example)
    crop = profile.axis()["crop_cycles"]
    cropped, shared = profile.exchanges(), profile.exchanges(shared_clock=True)
    # Barriers after the crop keep their order and lose exactly the crop.
    late = shared.first_entry >= crop
    assert (cropped.first_entry[late] == shared.first_entry[late] - crop).all()
    assert late.any()
