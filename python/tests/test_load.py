"""Loading: every form of input, info() and axis() against the command line, and
the errors a bad input or a bad keyword gives."""

import pathlib

import pytest

import zerin_profile as zp
from conftest import EXAMPLE, cli_json, generate, run_cli

EXAMPLE_OPTIONS = ("--tiles", "8", "--samples", "64", "--kernels", "4", "--seed", "7")


@pytest.fixture(name="zstd_example", scope="module")
def zstd_example_fixture(tmp_path_factory):
    """The example profile, compressed: the generator makes exactly the example file."""
    path = tmp_path_factory.mktemp("zstd") / "small-profile.json.zst"
    return generate(path, *EXAMPLE_OPTIONS, "--zstd")


@pytest.fixture(name="inputs", scope="module")
def inputs_fixture(zstd_example, tmp_path_factory):
    """The example in every file format: JSON plain and zstd, .zpc raw and zstd."""
    directory = tmp_path_factory.mktemp("zpc")
    raw = str(directory / "small-profile.zpc")
    packed = str(directory / "small-profile-zstd.zpc")
    run_cli("convert", EXAMPLE, "-o", raw, "--quiet")
    run_cli("convert", EXAMPLE, "-o", packed, "--zstd", "--quiet")
    return {"plain": EXAMPLE, "zstd": zstd_example, "zpc": raw, "zpc-zstd": packed}


# Each way of handing over the input: (note, how to make it from the path).
FORMS = [
    ("a str path", str),
    ("a pathlib path", pathlib.Path),
    ("bytes", lambda path: pathlib.Path(path).read_bytes()),
    ("a bytearray", lambda path: bytearray(pathlib.Path(path).read_bytes())),
    ("a memoryview", lambda path: memoryview(pathlib.Path(path).read_bytes())),
]


@pytest.mark.parametrize("stored", ["plain", "zstd", "zpc", "zpc-zstd"])
@pytest.mark.parametrize("note,form", FORMS, ids=[note for note, _ in FORMS])
def test_every_form_of_input_gives_the_same_profile(example, inputs, stored, note, form):
    del note
    profile = zp.load(form(inputs[stored]))
    reference = zp.load(example)
    assert len(profile) == 512
    assert profile.info() == reference.info()
    assert profile.samples().equals(reference.samples())


@pytest.mark.parametrize("shared_clock", [False, True])
def test_info_and_axis_agree_with_the_command_line(example, shared_clock):
    options = ["--shared-clock"] if shared_clock else []
    expected = cli_json("info", example, *options)
    axis = dict(expected["input"])
    del axis["files"]
    results = {k: v for k, v in expected.items() if k not in ("schema_version", "tool", "input")}
    profile = zp.load(example)
    assert profile.axis(shared_clock) == axis
    assert profile.info(shared_clock=shared_clock) == {**results, **axis}
    assert list(profile.info(shared_clock)) == [*results, *axis]


def test_a_profile_states_its_source_size_and_clock(example):
    profile = zp.load(example, threads=1)
    assert (profile.source, len(profile), profile.tile_count, profile.clock_hz) == (
        example,
        512,
        8,
        1330000000,
    )
    assert profile.threads == 1
    assert repr(profile) == (
        f"<zerin_profile.Profile {example!r}: 8 tiles, 512 samples, 108 steps, clock 1330000000 Hz>"
    )
    assert zp.load(b'{"format": "zerin-profile", "version": "1.0", "clock_hz": 1, "steps": [], '
                   b'"tiles": []}', name="mine").source == "mine"


def test_a_bad_file_gives_the_loaders_message_as_the_command_line_does(tmp_path):
    path = tmp_path / "bad.json"
    path.write_text(
        '{"format": "zerin-profile", "version": "1.0", "clock_hz": 1, "steps": [],\n'
        ' "tiles": [{"physical_tile": 0, "samples": [[0, 1, 2]]}]}\n'
    )
    completed = run_cli("info", str(path), check=False)
    assert completed.returncode == 2
    with pytest.raises(zp.ProfileError) as raised:
        zp.load(path)
    assert completed.stderr == f"zerin-profile: {raised.value}\n"
    assert "tiles[0].samples[0][0]: step index 0 is out of range" in str(raised.value)


# Inputs the loader refuses: (note, contents or None for a missing file, what
# the message must say).
BAD_INPUTS = [
    ("missing file", None, "cannot open: No such file or directory"),
    ("not JSON", b"not json", "input.json: "),
    ("empty", b"", "input.json: "),
    ("truncated", b'{"format": "zerin-profile", "version": "1.0", "clock_hz": 1, "steps": [', ""),
    ("unknown major version", b'{"format": "zerin-profile", "version": "2.0", "clock_hz": 1, '
     b'"steps": [], "tiles": []}', "unsupported major version 2"),
    ("truncated zstd", b"\x28\xb5\x2f\xfd\x00", "zstd"),
]


@pytest.mark.parametrize("note,contents,message", BAD_INPUTS, ids=[n for n, _, _ in BAD_INPUTS])
def test_a_bad_input_raises_profile_error_naming_it(tmp_path, note, contents, message):
    del note
    path = tmp_path / "input.json"
    if contents is not None:
        path.write_bytes(contents)
    with pytest.raises(zp.ProfileError, match="^" + str(path).replace(".", r"\.")) as raised:
        zp.load(str(path))
    assert message in str(raised.value)
    if contents is not None:
        with pytest.raises(zp.ProfileError, match="^given bytes: ") as from_bytes:
            zp.load(contents, name="given bytes")
        assert str(from_bytes.value).removeprefix("given bytes") == str(
            raised.value
        ).removeprefix(str(path))


# Keyword values load() refuses: (note, arguments, keywords, exception, message).
BAD_ARGUMENTS = [
    ("not a path", (42,), {}, TypeError, "load: expected a path or the profile's bytes, found int"),
    ("negative threads", (), {"threads": -1}, ValueError, "threads: expected a whole number"),
    ("threads as text", (), {"threads": "2"}, TypeError, "threads: expected a whole number"),
    ("threads as bool", (), {"threads": True}, TypeError, "threads: expected a whole number"),
    ("name not a text", (b"{}",), {"name": 3}, TypeError, "name: expected a text"),
]


@pytest.mark.parametrize(
    "note,arguments,keywords,error,message", BAD_ARGUMENTS, ids=[b[0] for b in BAD_ARGUMENTS]
)
def test_bad_arguments_are_refused_naming_them(example, note, arguments, keywords, error, message):
    del note
    with pytest.raises(error) as raised:
        zp.load(*(arguments or (example,)), **keywords)
    assert message in str(raised.value)


def test_profile_error_is_an_exception_of_the_package():
    assert issubclass(zp.ProfileError, Exception)
    assert zp.ProfileError.__module__.startswith("zerin_profile")
