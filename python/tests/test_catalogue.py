"""Every frame's columns and dtypes are the report catalogue's layout, as the
native module reports it: the names and order the command line's JSON and CSV
use, and the dtype each field's type stands for."""

import pandas as pd
import pytest

import zerin_profile as zp
from zerin_profile import _native

# The dtype of each catalogue type, written out here rather than read from the
# package's own table, so that a wrong mapping there shows.
DTYPES = {
    "int": "int64",
    "uint32": "uint32",
    "float": "float64",
    "nint": "Int64",
    "bool": "bool",
    "category": "category",
    "text": "object",
    "object": "object",
}


def calibrated(example):
    return zp.calibrate([example], target="t", build_id="b")


# (layout id, how to get the frame from the example profile's path)
FRAMES = [
    ("info.samples", lambda path: zp.load(path).samples()),
    ("info.steps", lambda path: zp.load(path).steps()),
    ("query.groups", lambda path: zp.load(path).query().groups),
    ("query.samples", lambda path: zp.load(path).query(samples=5).samples),
    ("exchanges.barriers", lambda path: zp.load(path).exchanges()),
    ("phases.phases", lambda path: zp.load(path).phases()),
    ("phases.kernels", lambda path: zp.load(path).phases().kernels),
    ("phases.kernels", lambda path: zp.load(path).phases().late_tile_kernels),
    ("waits.barriers", lambda path: zp.load(path).waits().barriers),
    ("waits.blame", lambda path: zp.load(path).waits().blame),
    ("waits.tiles", lambda path: zp.load(path).waits().tiles),
    ("waits.kernels", lambda path: zp.load(path).waits().kernels),
    ("critical-path.kernels", lambda path: zp.load(path).critical_path().kernels),
    ("critical-path.kinds", lambda path: zp.load(path).critical_path().kinds),
    ("critical-path.segments", lambda path: zp.load(path).critical_path().segments),
    ("what-if.barriers", lambda path: zp.load(path).what_if(balance=True).barriers),
    ("check.findings", lambda path: zp.load(path).check().findings),
    ("calibrate.measurements", calibrated),
    ("diff.barriers", lambda path: zp.diff(path, path).barriers),
    ("diff.tiles", lambda path: zp.diff(path, path).tiles),
    ("diff.runs", lambda path: zp.diff(path, path).runs),
] + [
    (f"diff.key.{by}+diff.groups", lambda path, by=by: zp.diff(path, path, by=by).groups)
    for by in ("operation-kernel", "kernel", "kind", "phase")
]


def layout(layout_id):
    """Returns the fields of a layout, or of layouts joined by "+", in order."""
    layouts = _native.layouts()
    return [field for part in layout_id.split("+") for field in layouts[part]]


@pytest.mark.parametrize("layout_id,make", FRAMES, ids=[f"{i}:{n}" for n, (i, _) in
                                                         enumerate(FRAMES)])
def test_each_frame_has_the_catalogues_columns_and_dtypes(example, layout_id, make):
    frame = make(example)
    assert len(frame) > 0, "the example should give rows, or the dtypes of values go unseen"
    fields = layout(layout_id)
    assert list(frame.columns) == [field[0] for field in fields]
    for name, kind, _, categories, _ in fields:
        dtype = frame[name].dtype
        assert str(dtype) == DTYPES[kind], f"{name}: {dtype} for a {kind} field"
        if kind == "category" and categories:
            assert tuple(dtype.categories) == categories, name
        if kind in ("text", "object"):
            assert not frame[name].map(lambda value: isinstance(value, float)).any(), (
                f"{name}: NaN stands for an absent value of a {kind} field"
            )


def test_every_frame_layout_is_tested():
    tested = {part for layout_id, _ in FRAMES for part in layout_id.split("+")}
    # The rest are records Python gives as dicts or attributes, not frames.
    records = {"envelope", "input", "info.profile", "query.report", "exchanges.summary",
               "waits.report", "critical-path.report", "what-if.changes", "what-if.summary",
               "calibrate.database", "check.report", "diff.report", "diff.run"}
    assert set(_native.layouts()) == tested | records


def test_the_summaries_have_the_catalogues_fields(example):
    profile = zp.load(example)
    layouts = _native.layouts()

    def names(layout_id):
        return [field[0] for field in layouts[layout_id]]

    axis = list(profile.axis())
    assert list(profile.info()) == [n for n in names("info.profile") if n not in axis] + axis
    assert list(profile.exchange_summary()) == names("exchanges.summary")
    answer = profile.what_if(balance=True)
    assert [name for name in names("what-if.summary") if not hasattr(answer, name)] == []
    assert isinstance(answer.barriers, pd.DataFrame)
