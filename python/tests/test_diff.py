"""zp.diff() against `zerin-profile diff --format json`: every section, with
one or several runs per side, each grouping and the base calibration; the
groups --fail-on-regression names; and what diff() refuses. The before/after
page of zp.report(vs=...) against `zerin-profile report --vs`, under the same
comparisons."""

import json

import pytest

import zerin_profile as zp
from conftest import EXAMPLE, cli_json, generate, rows, run_cli

WRAP = 2**32


def slowed_copy(source, target, kernel, factor, active_only=False):
    """Writes `source` with every sample of `kernel` `factor` times as long (with
    `active_only`, its inactive calls as they are); the samples after it on its
    tile move by as much, so none overlap."""
    profile = json.loads(open(source, encoding="utf-8").read())
    slowed = {i for i, step in enumerate(profile["steps"]) if step.get("kernel") == kernel
              and not (active_only and ["active", "false"] in step.get("metadata", []))}
    for tile in profile["tiles"]:
        shift = 0
        for sample in tile["samples"]:
            step, start, end = sample
            start = (start + shift) % WRAP
            length = (end - sample[1]) % WRAP
            if step in slowed:
                extra = int(length * (factor - 1))
                shift += extra
                length += extra
            sample[1], sample[2] = start, (start + length) % WRAP
    with open(target, "w", encoding="utf-8") as file:
        json.dump(profile, file)
    return str(target)


@pytest.fixture(name="files", scope="module")
def files_fixture(tmp_path_factory):
    """The profiles compared: the example, a copy with matmul 30% slower, three
    generated runs of different seeds, and calibration files of the example."""
    folder = tmp_path_factory.mktemp("diff")
    files = {"EXAMPLE": EXAMPLE,
             "SLOW": slowed_copy(EXAMPLE, folder / "slow.json", "matmul_0", 1.3),
             "FAST": slowed_copy(EXAMPLE, folder / "fast.json", "matmul_0", 0.6, active_only=True)}
    for seed in (1, 2, 3):
        files[f"SEED{seed}"] = generate(folder / f"seed{seed}.json", "--tiles", "4", "--samples",
                                        "64", "--seed", str(seed))
    files["CALIBRATION"] = str(folder / "calibration.json")
    run_cli("calibrate", EXAMPLE, "--target", "t", "--build-id", "b", "-o",
            files["CALIBRATION"], "--quiet")
    files["OTHER_CLOCK_CALIBRATION"] = str(folder / "other-clock.json")
    other = generate(folder / "other-clock-profile.json", "--tiles", "2", "--samples", "8",
                     "--clock-hz", "1000")
    run_cli("calibrate", other, "--target", "t", "--build-id", "b", "-o",
            files["OTHER_CLOCK_CALIBRATION"], "--quiet")
    files["NOT_A_DATABASE"] = str(folder / "not-a-database.json")
    with open(files["NOT_A_DATABASE"], "w", encoding="utf-8") as file:
        file.write('{"database": []}')
    files["NOT_JSON"] = str(folder / "not-json.json")
    with open(files["NOT_JSON"], "w", encoding="utf-8") as file:
        file.write("calibration")
    files["MISSING"] = str(folder / "missing.json")
    return files


# Comparisons: (note, base runs, new runs, keywords); the command gets the
# keywords as its options.
COMPARISONS = [
    ("a run against itself: every group unchanged", ["EXAMPLE"], ["EXAMPLE"], {}),
    ("matmul 30% slower: slower, the rest unchanged", ["EXAMPLE"], ["SLOW"], {}),
    ("other seeds: added, removed and slower groups", ["SEED1"], ["SEED2"], {}),
    ("the other way round: faster", ["SEED2"], ["SEED1"], {}),
    ("several runs per side, by kernel", ["SEED1", "SEED3"], ["SEED2", "SEED3", "SEED1"],
     {"by": "kernel"}),
    ("by kind, a threshold of 50% keeps the 30% slowdown unchanged", ["EXAMPLE"], ["SLOW"],
     {"by": "kind", "threshold": 50}),
    ("by phase on a shared clock", ["SEED1"], ["SEED3"], {"by": "phase", "shared_clock": True}),
    ("with the base calibration: the bands", ["EXAMPLE"], ["SLOW"],
     {"base_calibration": "CALIBRATION"}),
    ("with the base calibration, matmul's active calls 40% faster", ["EXAMPLE"], ["FAST"],
     {"base_calibration": "CALIBRATION"}),
    ("a threshold of 0", ["SEED1", "SEED1"], ["SEED2"], {"threshold": 0}),
]


def options_of(keywords, files):
    """Returns the command's options for diff()'s keywords."""
    options = []
    for name, value in keywords.items():
        if value is True:
            options.append("--" + name.replace("_", "-"))
        else:
            options += ["--" + name.replace("_", "-"), str(files.get(value, value))]
    return options


@pytest.mark.parametrize("note,base,new,keywords", COMPARISONS, ids=[c[0] for c in COMPARISONS])
def test_the_comparison_is_the_command_lines(files, note, base, new, keywords):
    del note
    base = [files[name] for name in base]
    new = [files[name] for name in new]
    expected = cli_json("diff", *base, "--vs", *new, *options_of(keywords, files))
    result = zp.diff(base, new, **{k: files.get(v, v) if isinstance(v, str) else v
                                   for k, v in keywords.items()})
    for section in ("groups", "barriers", "tiles", "runs"):
        frame = getattr(result, section)
        assert rows(frame) == expected[section], section
        if expected[section]:
            assert list(frame.columns) == list(expected[section][0]), section
    assert result.run == expected["run"]
    assert (result.grouping, result.significance, result.threshold) == (
        expected["grouping"], expected["significance"], expected["threshold"])


def test_the_comparisons_show_every_change(files):
    # The table above is worth its rows only if they show each kind of change.
    changes = set()
    for _, base, new, keywords in COMPARISONS[:4]:
        result = zp.diff([files[n] for n in base], [files[n] for n in new], **keywords)
        changes |= set(result.groups["change"])
    assert changes == {"added", "removed", "slower", "faster", "unchanged"}
    slowed = zp.diff(files["EXAMPLE"], files["SLOW"]).groups
    assert slowed.loc[slowed["change"] == "slower", "kernel"].unique().tolist() == ["matmul_0"]


def test_a_speed_up_is_judged_by_the_band_of_its_own_geometry(files):
    # matmul_0's inactive calls measure a few cycles in a geometry of their
    # own; its active calls' speed-up is judged by their band alone.
    groups = zp.diff(files["EXAMPLE"], files["FAST"], base_calibration=files["CALIBRATION"]).groups
    matmul = groups[groups["kernel"] == "matmul_0"]
    assert matmul["change"].tolist() == ["faster"] * len(matmul)
    assert (matmul["new_p50_cycles"] < matmul["base_band_low_cycles"]).all()


def test_profiles_bytes_and_paths_compare_alike(files):
    with open(files["SLOW"], "rb") as file:
        contents = file.read()
    by_path = zp.diff(files["EXAMPLE"], files["SLOW"])
    mixed = zp.diff([zp.load(files["EXAMPLE"])], contents, threads=1)
    for section in ("groups", "barriers", "tiles"):
        assert rows(getattr(mixed, section)) == rows(getattr(by_path, section))
    assert mixed.runs["file"].tolist() == [files["EXAMPLE"], "<bytes>"]


def test_a_database_the_module_writes_is_read_back(files, tmp_path):
    database = zp.calibrate(files["EXAMPLE"], target="t", build_id="b")
    written = tmp_path / "python-calibration.json"
    database.to_json(written)
    results = [zp.diff(files["EXAMPLE"], files["SLOW"], base_calibration=calibration)
               for calibration in (files["CALIBRATION"], written, database)]
    for result in results[1:]:
        assert rows(result.groups) == rows(results[0].groups)
    assert results[0].groups["base_band_low_cycles"].notna().any()


@pytest.mark.parametrize("percent", [0, 20, 40, 1000])
def test_regressions_are_the_groups_fail_on_regression_names(files, percent):
    completed = run_cli("diff", files["EXAMPLE"], files["SLOW"], "--fail-on-regression",
                        str(percent), "--quiet", check=False)
    regressions = zp.diff(files["EXAMPLE"], files["SLOW"]).regressions(percent)
    assert completed.returncode == (3 if len(regressions) else 0), completed.stderr
    for operation, kernel in zip(regressions["operation"], regressions["kernel"]):
        assert f"{kernel} ({operation})" in completed.stderr
    if len(regressions):
        assert f"diff: {len(regressions)} significant slowdown" in completed.stderr


# Calls diff() refuses: (note, base, new, keywords, exception, message); names
# of the files fixture stand for their paths.
BAD_CALLS = [
    ("a missing profile", "EXAMPLE", "MISSING", {}, zp.ProfileError,
     "MISSING: cannot open: No such file or directory"),
    ("an unknown grouping", "EXAMPLE", "SLOW", {"by": "tile"}, ValueError,
     "by: expected one of operation-kernel, kernel, kind, phase, found 'tile'"),
    ("no base runs", [], "SLOW", {}, ValueError, "diff: base: at least one run is required"),
    ("not a profile", "EXAMPLE", [42], {}, TypeError,
     "load: expected a path or the profile's bytes"),
    ("a threshold beyond 1000%", "EXAMPLE", "SLOW", {"threshold": 1001}, ValueError,
     "threshold: expected a number of percent from 0 to 1000, found 1001"),
    ("a threshold as text", "EXAMPLE", "SLOW", {"threshold": "2"}, TypeError,
     "threshold: expected a number of percent"),
    ("a calibration file without its database", "EXAMPLE", "SLOW",
     {"base_calibration": "NOT_A_DATABASE"}, zp.ProfileError,
     "NOT_A_DATABASE: database: expected an object"),
    ("a calibration file that is not JSON", "EXAMPLE", "SLOW", {"base_calibration": "NOT_JSON"},
     zp.ProfileError, "NOT_JSON: is not JSON"),
    ("a missing calibration file", "EXAMPLE", "SLOW", {"base_calibration": "MISSING"},
     zp.ProfileError, "MISSING: cannot be read"),
    ("a calibration of another clock", "EXAMPLE", "SLOW",
     {"base_calibration": "OTHER_CLOCK_CALIBRATION"}, zp.ProfileError, "diff: "),
    ("a calibration that is neither a path nor a frame", "EXAMPLE", "SLOW",
     {"base_calibration": 42}, TypeError, "base_calibration: expected the path"),
]


@pytest.mark.parametrize("note,base,new,keywords,error,message", BAD_CALLS,
                         ids=[call[0] for call in BAD_CALLS])
def test_bad_calls_are_refused_naming_the_fault(files, note, base, new, keywords, error,
                                                message):
    del note

    def path(value):
        if isinstance(value, list):
            return [path(item) for item in value]
        return files.get(value, value) if isinstance(value, str) else value

    with pytest.raises(error) as raised:
        zp.diff(path(base), path(new), **{k: path(v) for k, v in keywords.items()})
    for name in sorted(files, key=len, reverse=True):
        message = message.replace(name, files[name])
    assert message in str(raised.value)


@pytest.mark.parametrize("calibration", ["NOT_A_DATABASE", "OTHER_CLOCK_CALIBRATION"])
def test_calibration_faults_read_as_on_the_command_line(files, calibration):
    completed = run_cli("diff", files["EXAMPLE"], files["SLOW"], "--base-calibration",
                        files[calibration], "--quiet", check=False)
    assert completed.returncode != 0
    with pytest.raises(zp.ProfileError) as raised:
        zp.diff(files["EXAMPLE"], files["SLOW"], base_calibration=files[calibration])
    assert completed.stderr == f"zerin-profile: {raised.value}\n"


@pytest.mark.parametrize("note,base,new,keywords", COMPARISONS, ids=[c[0] for c in COMPARISONS])
def test_the_before_after_page_is_the_command_lines(files, tmp_path, note, base, new, keywords):
    del note
    ours, theirs = tmp_path / "ours.html", tmp_path / "theirs.html"
    written = zp.report([files[name] for name in base], ours,
                        vs=[files[name] for name in new],
                        **{k: files.get(v, v) if isinstance(v, str) else v
                           for k, v in keywords.items()})
    run_cli("report", *[files[name] for name in base], "--vs", *[files[name] for name in new],
            *options_of(keywords, files), "-o", str(theirs), "--quiet")
    page = ours.read_bytes()
    assert b'"page":"diff"' in page
    assert page == theirs.read_bytes()
    assert written == len(page)


def test_a_profiles_report_compares_it_with_vs(files, tmp_path):
    ours, theirs = tmp_path / "ours.html", tmp_path / "theirs.html"
    zp.load(files["EXAMPLE"]).report(ours, vs=zp.load(files["SLOW"]), by="kernel", threshold=5)
    run_cli("report", files["EXAMPLE"], "--vs", files["SLOW"], "--by", "kernel", "--threshold",
            "5", "-o", str(theirs), "--quiet")
    assert ours.read_bytes() == theirs.read_bytes()


# Pages report() refuses, and nothing is written: (note, base, keywords,
# exception, message). Names of the files fixture stand for their paths.
BAD_PAGES = [
    ("by without vs", "EXAMPLE", {"by": "kernel"}, ValueError,
     "by: compares runs: give the new runs with vs="),
    ("a threshold without vs", "EXAMPLE", {"threshold": 5}, ValueError,
     "threshold: compares runs"),
    ("a calibration without vs", "EXAMPLE", {"base_calibration": "CALIBRATION"}, ValueError,
     "base_calibration: compares runs"),
    ("several profiles without vs", ["EXAMPLE", "SLOW"], {}, ValueError,
     "report: expected one profile, or base runs with vs=; found 2 profiles and no vs"),
    ("an unknown grouping", "EXAMPLE", {"vs": "SLOW", "by": "tile"}, ValueError,
     "by: expected one of operation-kernel, kernel, kind, phase, found 'tile'"),
    ("a threshold beyond 1000%", "EXAMPLE", {"vs": "SLOW", "threshold": 1001}, ValueError,
     "threshold: expected a number of percent from 0 to 1000, found 1001"),
    ("no new runs", "EXAMPLE", {"vs": []}, ValueError, "report: new: at least one run is required"),
    ("a calibration file without its database", "EXAMPLE",
     {"vs": "SLOW", "base_calibration": "NOT_A_DATABASE"}, zp.ProfileError,
     "NOT_A_DATABASE: database: expected an object"),
    ("a calibration of another clock", "EXAMPLE",
     {"vs": "SLOW", "base_calibration": "OTHER_CLOCK_CALIBRATION"}, zp.ProfileError,
     "report: "),
]


@pytest.mark.parametrize("note,base,keywords,error,message", BAD_PAGES,
                         ids=[page[0] for page in BAD_PAGES])
def test_bad_pages_are_refused_and_nothing_is_written(files, tmp_path, note, base, keywords,
                                                      error, message):
    del note

    def path(value):
        if isinstance(value, list):
            return [path(item) for item in value]
        return files.get(value, value) if isinstance(value, str) else value

    target = tmp_path / "page.html"
    with pytest.raises(error) as raised:
        zp.report(path(base), target, **{k: path(v) for k, v in keywords.items()})
    for name in sorted(files, key=len, reverse=True):
        message = message.replace(name, files[name])
    assert message in str(raised.value)
    assert list(tmp_path.iterdir()) == []
