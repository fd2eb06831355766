#!/usr/bin/python3
"""Opens HTML reports in headless Chromium as a reader would.

Usage: report_browser_test.py ZERIN_PROFILE CHROMIUM SOURCE_DIRECTORY [SCREENSHOT_DIRECTORY]

Writes the report of the example profile and of two generated ones (one
with more tiles than the heatmap has rows), loads each from a file:// URL
with the network out of reach, and fails when the page logs anything to
the console (an error in its script included), when a section or chart is
missing from the DOM after the scripts ran, or when a screenshot of it is
blank. The screenshots are kept in SCREENSHOT_DIRECTORY
when one is given.
"""
import html.parser
import pathlib
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

# Flags for a quiet, self-contained headless run as root.
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--hide-scrollbars", "--enable-logging=stderr", "--v=0", "--virtual-time-budget=5000",
]

# Elements the report must hold once its script has run: id -> what it is.
EXPECTED_IDS = {
    "summary": "the profile in one paragraph",
    "occupancy": "the heatmap section",
    "heatmap": "the heatmap canvas",
    "kernels": "the kernels section",
    "kernel-cycles": "the phase cycles and work chart",
    "kernel-durations": "the duration distribution chart",
    "barriers": "the barriers section",
    "barrier-spread": "the arrival spread chart",
    "barrier-after": "the after-last-arrival chart",
    "barrier-last-tiles": "the last-arriving tiles chart",
    "phases": "the phases section",
    "phase-occupancy": "the occupancy chart",
    "exchange-roles": "the exchange role split",
    "groups-table": "the top groups table",
    "samples-table": "the longest samples table",
}

# Figures that must hold a drawn chart (an svg element).
CHARTS = ["kernel-cycles", "kernel-durations", "barrier-spread", "barrier-after",
          "barrier-last-tiles", "phase-occupancy", "exchange-roles"]

# The compute colour of the heatmap: a drawn heatmap shows plenty of it.
COMPUTE_BLUE = (0x00, 0x72, 0xB2)


class Dom(html.parser.HTMLParser):
    """Records, per element id, the tags found inside it, and table rows."""

    def __init__(self):
        super().__init__()
        self.open = []  # (tag, id) of the open elements
        self.inside = {}  # id -> list of tags within it
        self.texts = {}  # id -> text within it

    def handle_starttag(self, tag, attrs):
        element_id = dict(attrs).get("id")
        for _, open_id in self.open:
            if open_id:
                self.inside.setdefault(open_id, []).append(tag)
        if element_id:
            self.inside.setdefault(element_id, [])
            self.texts.setdefault(element_id, "")
        if tag not in ("meta", "br", "img", "input", "link", "hr"):
            self.open.append((tag, element_id))

    def handle_endtag(self, tag):
        while self.open:
            open_tag, _ = self.open.pop()
            if open_tag == tag:
                break

    def handle_data(self, data):
        for _, open_id in self.open:
            if open_id:
                self.texts[open_id] += data


def chromium(executable, profile_dir, arguments, timeout=180):
    return subprocess.run([executable, *CHROMIUM_FLAGS, f"--user-data-dir={profile_dir}",
                           *arguments], capture_output=True, text=True, timeout=timeout)


def check_report(executable, page, screenshot, scratch):
    problems = []
    url = page.resolve().as_uri()
    dumped = chromium(executable, scratch / "dom-profile", ["--dump-dom", url])
    if dumped.returncode != 0:
        return [f"chromium --dump-dom failed ({dumped.returncode}): {dumped.stderr[-2000:]}"]
    console = [line for line in dumped.stderr.splitlines() if "CONSOLE" in line]
    problems += [f"console: {line}" for line in console]
    dom = Dom()
    dom.feed(dumped.stdout)
    for element_id, what in EXPECTED_IDS.items():
        if element_id not in dom.inside:
            problems.append(f"missing {what} (#{element_id})")
    for chart in CHARTS:
        if "svg" not in dom.inside.get(chart, []):
            problems.append(f"#{chart} has no chart (no svg element)")
    if dom.inside.get("groups-table", []).count("tr") < 2:
        problems.append("the top groups table has no rows")
    if "tiles ran" not in dom.texts.get("summary", ""):
        problems.append("the summary paragraph is empty")

    shot = chromium(executable, scratch / "shot-profile",
                    [f"--screenshot={screenshot}", "--window-size=1400,2600", url])
    if shot.returncode != 0 or not screenshot.exists():
        return problems + [f"chromium --screenshot failed: {shot.stderr[-2000:]}"]
    image = Image.open(screenshot).convert("RGB")
    colours = image.getcolors(maxcolors=1 << 20) or []
    if len(colours) < 50:
        problems.append(f"the screenshot is blank or nearly so ({len(colours)} colours)")
    blue = sum(count for count, colour in colours if colour == COMPUTE_BLUE)
    if blue < 2000:
        problems.append(f"the screenshot shows no heatmap ({blue} compute-blue pixels)")
    return problems


def main():
    zerin_profile, executable, source = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
    keep = pathlib.Path(sys.argv[4]) if len(sys.argv) > 4 else None
    if shutil.which(executable) is None:
        print(f"{executable}: not found; scripts/install-deps installs Debian's chromium")
        return 1
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        scratch = pathlib.Path(directory)
        generated = scratch / "generated.json"
        subprocess.run([zerin_profile, "generate", "--tiles", "96", "--samples", "400", "-o",
                        str(generated), "--quiet"], check=True)
        # More tiles than the heatmap has rows: tiles share rows.
        binned = scratch / "binned.json"
        subprocess.run([zerin_profile, "generate", "--tiles", "1100", "--samples", "40", "-o",
                        str(binned), "--quiet"], check=True)
        profiles = {"example": source / "examples" / "small-profile.json", "generated": generated,
                    "binned": binned}
        for name, profile in profiles.items():
            page = scratch / f"{name}.html"
            subprocess.run([zerin_profile, "report", str(profile), "-o", str(page), "--quiet"],
                           check=True)
            screenshot = scratch / f"{name}.png"
            problems = check_report(executable, page, screenshot, scratch)
            for problem in problems:
                print(f"{name}: {problem}")
            failures += len(problems)
            if keep:
                keep.mkdir(parents=True, exist_ok=True)
                shutil.copy(screenshot, keep / f"report-{name}.png")
    print(f"{len(profiles)} reports checked, {failures} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
