// Opens the pages of `zerin-profile report` in Debian's headless Chromium
// through the DevTools protocol and uses them as a reader would: sorts and
// filters tables, opens a kernel and a barrier, zooms and pans the overview,
// and opens the before/after page. Fails on any console message, page error
// or network request other than the page's own file. Keeps a screenshot of
// every section in ARTEFACTS, and prints the page size, the time to make it
// and the time until its script has run (measured, not asserted).
//
// Usage: node report_test.mjs ZERIN_PROFILE CHROMIUM SOURCE_DIR ARTEFACTS
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

const [zp, chromium, source, artefacts] = process.argv.slice(2);
const problems = [];
let checks = 0;
const check = (ok, what) => { ++checks; if (!ok) problems.push(what); };
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "zerin-report-"));
fs.mkdirSync(artefacts, { recursive: true });
const run = (...args) => execFileSync(zp, [...args, "--quiet"], { stdio: ["ignore", "ignore", "inherit"] });
const timed = (...args) => { const t0 = process.hrtime.bigint(); run(...args); return Number(process.hrtime.bigint() - t0) / 1e9; };
const file = (name) => path.join(scratch, name);

// The profiles: the example, a generated one, one with more tiles than the
// overview has rows, a known regression, and the large one for the figures.
run("generate", "--tiles", "96", "--samples", "400", "-o", file("generated.json"));
run("generate", "--tiles", "1100", "--samples", "40", "-o", file("binned.json"));
run("generate", "--tiles", "64", "--samples", "300", "--seed", "2", "-o", file("base2.json"));
run("generate", "--tiles", "96", "--samples", "400", "--scale-kernel", "conv_1=1.4", "-o", file("slower.json"));
run("generate", "--tiles", "1472", "--samples", "2000", "-o", file("large.json"));

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  userDataDir: fs.mkdtempSync(path.join(scratch, "profile-")),
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--hide-scrollbars"],
  defaultViewport: { width: 1400, height: 1000 },
});

// Opens a page with the network out of reach: only the file itself loads.
async function open(html, name) {
  const page = await browser.newPage();
  const url = "file://" + html;
  await page.setRequestInterception(true);
  page.on("request", (request) => {
    if (request.url() === url) { request.continue(); return; }
    problems.push(`${name}: a request for ${request.url()}`);
    request.abort();
  });
  page.on("console", (message) => problems.push(`${name}: console ${message.type()}: ${message.text()}`));
  page.on("pageerror", (error) => problems.push(`${name}: page error: ${error.message}`));
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => document.body.dataset.ready === "true", { timeout: 20000 });
  return page;
}
async function shoot(page, name, selector) {
  const node = await page.$(selector);
  if (!node) { problems.push(`${name}: no ${selector} to photograph`); return; }
  await node.screenshot({ path: path.join(artefacts, `${name}-${selector.replace(/[#.]/g, "")}.png`) });
}
// The values of a column of a table, as shown, of the visible rows.
const column = (page, table, key) => page.$eval(table, (box, key) => {
  const index = [...box.querySelectorAll("th")].findIndex((th) => th.dataset.key === key);
  return [...box.querySelectorAll("tbody tr")].filter((tr) => tr.style.display !== "none")
    .map((tr) => tr.children[index].textContent);
}, key);
const asNumber = (text) => Number(text.replace(/[,+%]/g, "").replace("–", "NaN"));
const ordered = (values, descending) => values.every((v, i) => i === 0 ||
  (descending ? values[i - 1] >= v : values[i - 1] <= v));
async function sortsAndFilters(page, name, table, key) {
  await page.click(`${table} th[data-key="${key}"]`);
  const down = (await column(page, table, key)).map(asNumber);
  check(down.length > 1 && ordered(down, true), `${name}: ${table} sorted by ${key} is not descending: ${down.slice(0, 8)}`);
  await page.click(`${table} th[data-key="${key}"]`);
  const up = (await column(page, table, key)).map(asNumber);
  check(ordered(up, false), `${name}: ${table} sorted again by ${key} is not ascending`);
  check(await page.$eval(`${table} th[data-key="${key}"]`, (th) => th.getAttribute("aria-sort")) === "ascending",
    `${name}: ${table}'s header does not say how it sorts`);
}
async function filters(page, name, table, key) {
  const all = await column(page, table, key);
  const word = all[all.length - 1];
  await page.type(`${table} input.filter`, word);
  const kept = await column(page, table, key);
  check(kept.length >= 1 && kept.length <= all.length && kept.every((v) => v.includes(word)),
    `${name}: filtering ${table} by "${word}" kept ${kept.length} of ${all.length} rows`);
  await page.$eval(`${table} input.filter`, (input) => { input.value = ""; input.dispatchEvent(new Event("input")); });
  check((await column(page, table, key)).length === all.length, `${name}: clearing ${table}'s filter did not bring every row back`);
}

const SECTIONS = ["check", "reasons", "occupancy", "kernels", "barriers", "phases", "tables"];
const CHARTS = ["wait-barriers", "wait-tiles", "wait-kernels", "path-kinds", "path-kernels", "what-if-gains",
  "kernel-cycles", "kernel-durations", "barrier-spread", "barrier-after", "barrier-last-tiles",
  "phase-occupancy", "exchange-roles"];

async function profilePage(name, profile) {
  const html = file(`${name}.html`);
  const made = timed("report", profile, "-o", html);
  const page = await open(html, name);
  const ready = await page.evaluate(() => performance.now());
  for (const id of SECTIONS) check(await page.$(`#${id}`) !== null, `${name}: no #${id} section`);
  for (const id of CHARTS) check(await page.$(`#${id} svg`) !== null, `${name}: #${id} has no chart`);
  check((await page.$eval("#summary", (p) => p.textContent)).includes("tiles ran"), `${name}: the summary paragraph is empty`);
  // The overview is drawn: plenty of compute blue.
  const blue = await page.$eval("#heatmap", (canvas) => {
    const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let i = 0; i < pixels.length; i += 4) count += pixels[i] === 0 && pixels[i + 1] === 0x72 && pixels[i + 2] === 0xB2 ? 1 : 0;
    return count;
  });
  check(blue > 2000, `${name}: the overview shows no compute (${blue} blue pixels)`);
  for (const id of SECTIONS) await shoot(page, name, `#${id}`);
  return { page, made, ready, size: fs.statSync(html).size };
}

// The example and the two generated profiles: every section drawn.
for (const [name, profile] of [["example", path.join(source, "examples", "small-profile.json")],
  ["generated", file("generated.json")], ["binned", file("binned.json")]]) {
  const { page } = await profilePage(name, profile);
  if (name !== "generated") { await page.close(); continue; }

  // Sort and filter.
  await sortsAndFilters(page, name, "#groups", "sample_count");
  await sortsAndFilters(page, name, "#wait-barrier-table", "wait_tile_cycles");
  await filters(page, name, "#kernels-table", "name");

  // Open a kernel: its histogram holds every sample, its tiles are drawn.
  await page.click("#kernels-table tbody tr.opens");
  await page.waitForSelector("#kernel-detail h3");
  const kernel = await page.$eval("#kernel-detail h3", (h) => h.textContent);
  check(kernel.startsWith("Kernel "), `${name}: the opened kernel has no heading`);
  check(await page.$$eval("#kernel-histogram rect.bar", (bars) => bars.length) > 1, `${name}: the kernel's histogram has no bars`);
  check(await page.$$eval("#kernel-tiles rect.bar", (bars) => bars.length) > 1, `${name}: the kernel's tiles are not drawn`);
  check((await page.$eval("#kernel-detail", (p) => p.textContent)).includes("of the path"), `${name}: the kernel's share of the critical path is missing`);
  await shoot(page, name, "#kernel-detail");

  // Open a barrier: its tiles in arrival order, the last waiting nothing.
  await page.click("#wait-barrier-table tbody tr.opens");
  await page.waitForSelector("#barrier-arrivals svg");
  const waits = (await column(page, "#arrivals-table", "wait_cycles")).map(asNumber);
  check(waits.length > 1 && ordered(waits, true) && waits[waits.length - 1] === 0,
    `${name}: the barrier's tiles are not in arrival order: ${waits.slice(-5)}`);
  await shoot(page, name, "#barrier-detail");

  // Zoom and pan the overview: buttons, the wheel and a drag.
  const range = () => page.$eval("#heatmap", (c) => [Number(c.dataset.from), Number(c.dataset.to)]);
  const picture = () => page.$eval("#heatmap", (c) => c.toDataURL());
  const [from0, to0] = await range();
  const before = await picture();
  await page.click('#heatmap-controls button[data-action="Zoom in"]');
  const [from1, to1] = await range();
  check(Math.abs((to1 - from1) - (to0 - from0) / 2) < 1e-6, `${name}: zooming in did not halve the view (${from1}-${to1})`);
  check(await picture() !== before, `${name}: zooming in did not redraw the overview`);
  await page.click('#heatmap-controls button[data-action="Pan later"]');
  const [from2] = await range();
  check(from2 > from1, `${name}: panning did not move the view`);
  const box = await (await page.$("#heatmap")).boundingBox();
  await page.mouse.move(box.x + 400, box.y + 100);
  await page.mouse.wheel({ deltaY: -200 });
  const [from3, to3] = await range();
  check(to3 - from3 < to1 - from1, `${name}: the wheel did not zoom in`);
  await page.mouse.down();
  await page.mouse.move(box.x + 250, box.y + 100, { steps: 4 });
  await page.mouse.up();
  const [from4] = await range();
  check(from4 > from3, `${name}: dragging left did not pan later`);
  await shoot(page, name + "-zoomed", "#occupancy");
  await page.click('#heatmap-controls button[data-action="Show the whole run"]');
  const [from5, to5] = await range();
  check(from5 === 0 && to5 === to0, `${name}: reset did not show the whole run`);
  await page.close();
}

// The large profile: the figures.
const large = await profilePage("large", file("large.json"));
await large.page.close();
const load = timed("info", file("large.json"));

// The before/after page: a known regression of conv_1, several runs a side.
const diff = file("diff.html");
run("report", file("generated.json"), file("base2.json"), "--vs", file("slower.json"), "-o", diff);
{
  const name = "diff";
  const page = await open(diff, name);
  for (const id of ["run", "groups", "barriers-changed", "tiles-changed", "paths", "path-base", "path-new"]) {
    check(await page.$(`#${id}`) !== null, `${name}: no #${id}`);
  }
  for (const id of ["group-changes", "barrier-changes", "tile-changes", "path-kinds-base", "path-kinds-new"]) {
    check(await page.$(`#${id} svg`) !== null, `${name}: #${id} has no chart`);
  }
  const groups = await column(page, "#groups-table", "group");
  const changes = await column(page, "#groups-table", "change");
  const conv = groups.findIndex((g) => g.startsWith("conv_1"));
  check(conv >= 0 && changes[conv] === "slower", `${name}: conv_1 is not shown slower (${changes[conv]})`);
  await sortsAndFilters(page, name, "#tile-diff-table", "end_change_cycles");
  await filters(page, name, "#groups-table", "group");
  for (const id of ["run", "groups", "barriers-changed", "tiles-changed", "paths"]) await shoot(page, name, `#${id}`);
  await page.screenshot({ path: path.join(artefacts, "diff-page.png"), fullPage: true });
  await page.close();
}
await browser.close();
fs.rmSync(scratch, { recursive: true, force: true });

console.log(`the large profile (1,472 x 2,000): page ${(large.size / 1e6).toFixed(2)} MB, ` +
  `made in ${large.made.toFixed(2)} s (loading alone ${load.toFixed(2)} s), interactive ${large.ready.toFixed(0)} ms after navigation`);
for (const problem of problems) console.log("FAILED: " + problem);
const failed = problems.length;
console.log(`${checks - Math.min(checks, failed)} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
