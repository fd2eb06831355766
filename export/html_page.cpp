// The page of the HTML report: markup, style and the script that draws the
// charts from the report's inline data.
#include <ostream>
#include <string>

#include "export/html_report.h"

namespace zerin_export {
namespace {

constexpr const char* kHead = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>zerin-profile report</title>
<style>
:root { --ink: #1d2330; --muted: #5b6475; --rule: #dfe3ea; --panel: #ffffff; --page: #f4f6f9; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--page); color: var(--ink);
  font: 14px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; }
main { max-width: 1320px; margin: 0 auto; padding: 24px 28px 48px; }
header h1 { font-size: 24px; margin: 0 0 4px; font-weight: 650; }
header .subtitle { color: var(--muted); margin: 0 0 12px; }
section { background: var(--panel); border: 1px solid var(--rule); border-radius: 10px;
  padding: 18px 22px 20px; margin: 18px 0; }
h2 { font-size: 18px; margin: 0 0 4px; font-weight: 650; }
h3 { font-size: 14px; margin: 14px 0 2px; font-weight: 600; }
p.note { color: var(--muted); margin: 0 0 10px; max-width: 900px; }
#summary { font-size: 15px; max-width: 1000px; margin: 6px 0; }
#warnings { margin: 8px 0 0; padding: 8px 12px 8px 30px; background: #fff6e0;
  border: 1px solid #f0d48a; border-radius: 8px; color: #6b4d00; }
#warnings:empty { display: none; }
.grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(560px, 1fr)); gap: 8px 28px; }
figure { margin: 6px 0 0; }
figcaption { font-weight: 600; margin-bottom: 2px; }
svg text { fill: var(--ink); font-size: 11px; }
svg .axis line, svg .axis path { stroke: #8a93a3; }
svg .grid line { stroke: #edf0f4; }
svg .muted { fill: var(--muted); }
.legend { display: flex; flex-wrap: wrap; gap: 4px 16px; margin: 6px 0 8px; color: var(--muted); }
.legend span { display: inline-flex; align-items: center; gap: 6px; }
.legend i { width: 14px; height: 14px; border-radius: 3px; display: inline-block;
  border: 1px solid rgba(0,0,0,.15); }
.legend i.line { width: 2px; height: 14px; border: none; background: #000; }
.heatwrap { position: relative; overflow-x: auto; }
#heatmap { display: block; image-rendering: pixelated; }
#tip { position: absolute; pointer-events: none; background: rgba(29,35,48,.92); color: #fff;
  padding: 4px 8px; border-radius: 5px; font-size: 12px; white-space: nowrap; display: none; }
table { border-collapse: collapse; width: 100%; font-size: 13px; margin-top: 6px; }
th, td { padding: 4px 8px; border-bottom: 1px solid var(--rule); text-align: right; }
th { background: #f0f3f7; font-weight: 600; position: sticky; top: 0; }
td.text, th.text { text-align: left; }
td.text { max-width: 360px; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.empty { color: var(--muted); font-style: italic; }
footer { color: var(--muted); font-size: 12px; margin-top: 12px; }
</style>
</head>
<body>
<main>
<header>
<h1 id="title">Profile report</h1>
<p class="subtitle">zerin-profile · every figure is defined in docs/metrics.md</p>
<p id="summary"></p>
<ul id="warnings"></ul>
</header>
<section id="occupancy">
<h2>Occupancy: every tile over time</h2>
<p class="note" id="heatmap-note"></p>
<div class="legend" id="heatmap-legend"></div>
<div class="heatwrap"><canvas id="heatmap" width="10" height="10"></canvas><div id="tip"></div></div>
</section>
<section id="kernels">
<h2>Kernels</h2>
<p class="note">Compute samples grouped by kernel, the largest phase cycles first: when at least one tile ran the kernel (phase cycles), the cycles of all its samples summed (work), and the spread of its sample durations.</p>
<div class="grid">
<figure id="kernel-cycles"><figcaption>Phase cycles and work</figcaption></figure>
<figure id="kernel-durations"><figcaption>Sample durations: median, 95th percentile, longest</figcaption></figure>
</div>
</section>
<section id="barriers">
<h2>Barriers</h2>
<p class="note" id="barrier-note"></p>
<div class="grid">
<figure id="barrier-spread"><figcaption>Arrival spread: first to last arrival</figcaption></figure>
<figure id="barrier-after"><figcaption>Time after the last arrival</figcaption></figure>
<figure id="barrier-last-tiles"><figcaption>Tiles that arrive last most often</figcaption></figure>
</div>
</section>
<section id="phases">
<h2>Phases</h2>
<p class="note">The compute leading up to each barrier: its occupancy is work / (span × tiles), how full the device was between the phase's first start and last end. The exchange role split sums, over the exchanges with a schedule, the cycles of the scheduled window by the roles open in them.</p>
<div class="grid">
<figure id="phase-occupancy"><figcaption>Occupancy per barrier over time</figcaption></figure>
<figure id="exchange-roles"><figcaption>Exchange role split</figcaption></figure>
</div>
</section>
<section id="tables">
<h2>Top groups</h2>
<p class="note">Samples of every kind grouped by kernel ("(no kernel)" for steps without one), the largest phase cycles first.</p>
<table id="groups-table"></table>
<h2 style="margin-top:18px">Longest samples</h2>
<table id="samples-table"></table>
</section>
<footer id="footer"></footer>
</main>
<script type="application/json" id="report-data">)HTML";

constexpr const char* kScript = R"HTML(</script>
<script>
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("report-data").textContent);
  const P = data.profile;
  const NS = "http://www.w3.org/2000/svg";
  // Okabe-Ito colours, readable with the common colour-vision deficiencies.
  const C = { orange: "#E69F00", sky: "#56B4E9", green: "#009E73", yellow: "#F0E442",
    blue: "#0072B2", vermillion: "#D55E00", purple: "#CC79A7", grey: "#BBBBBB" };
  const KINDS = [
    { name: "no sample", color: "#F3F4F6" }, { name: "exchange", color: C.orange },
    { name: "compute", color: C.blue }, { name: "synchronization", color: C.vermillion },
    { name: "idle", color: C.grey }, { name: "unknown kind", color: C.purple }];

  const num = (v) => Number(v).toLocaleString("en-US");
  const hasClock = P.clock_hz > 0;
  const ms = (cycles) => cycles * 1000 / P.clock_hz;
  const fixed = (v, d) => Number(v).toFixed(d);
  // A time on the axis: milliseconds with the clock, else cycles.
  const timeUnit = hasClock ? "ms" : "cycles";
  const timeOf = (cycles) => hasClock ? ms(cycles) : cycles;
  const short = (v) => {
    const a = Math.abs(v);
    if (a >= 1e9) return fixed(v / 1e9, 1) + "G";
    if (a >= 1e6) return fixed(v / 1e6, 1) + "M";
    if (a >= 1e4) return fixed(v / 1e3, 0) + "k";
    if (a >= 1e3) return fixed(v / 1e3, 1) + "k";
    return Number.isInteger(v) ? String(v) : fixed(v, a < 1 ? 3 : 2);
  };

  function el(tag, attrs, parent, text) {
    const node = document.createElementNS(NS, tag);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
    if (text !== undefined) node.textContent = text;
    if (parent) parent.appendChild(node);
    return node;
  }
  function html(tag, parent, text, cls) {
    const node = document.createElement(tag);
    if (text !== undefined) node.textContent = text;
    if (cls) node.className = cls;
    if (parent) parent.appendChild(node);
    return node;
  }
  // Round tick values from 0 to at least max.
  function ticks(max, count) {
    if (!(max > 0)) return [0, 1];
    const raw = max / count;
    const step0 = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 2.5, 5, 10].map((m) => m * step0).find((s) => s >= raw) || raw;
    const out = [];
    for (let i = 0; ; ++i) {
      out.push(i * step);
      if (i * step >= max * 0.9999) break;
    }
    return out;
  }
  function empty(figure, text) { html("p", figure, text, "empty"); }
  // A line after a chart's or table's last element when the page leaves
  // items out; `node` is the figure, or the table it follows.
  function leftOut(node, shown, count, what, how) {
    if (count <= shown) return;
    const line = html("p", undefined, `${num(shown)} of ${num(count)} ${what} shown (${how}); ` +
      `${num(count - shown)} left out of the page.`, "note");
    if (node.tagName === "FIGURE") node.appendChild(line); else node.after(line);
  }
  function legend(parent, items) {
    const box = html("div", parent, undefined, "legend");
    for (const item of items) {
      const span = html("span", box);
      const swatch = html("i", span, undefined, item.line ? "line" : "");
      if (!item.line) swatch.style.background = item.color;
      span.appendChild(document.createTextNode(item.name));
    }
    return box;
  }

  // Horizontal bars: one row per label, one panel per series, each its own scale.
  function barPanels(figure, labels, series) {
    if (labels.length === 0) return empty(figure, "No compute samples.");
    const labelW = 150, panelW = 190, gap = 26, rowH = 20, top = 26, bottom = 30;
    const width = labelW + series.length * (panelW + gap);
    const height = top + labels.length * rowH + bottom;
    const svg = el("svg", { width, height, viewBox: `0 0 ${width} ${height}`, role: "img",
      "aria-label": figure.querySelector("figcaption").textContent }, figure);
    labels.forEach((label, i) => {
      const t = el("text", { x: labelW - 8, y: top + i * rowH + rowH / 2 + 4, "text-anchor": "end" },
        svg, label.length > 22 ? label.slice(0, 21) + "…" : label);
      el("title", {}, t, label);
    });
    series.forEach((s, p) => {
      const x0 = labelW + p * (panelW + gap);
      const max = Math.max(...s.values, 0);
      const tv = ticks(max, 3);
      const scale = (v) => (tv[tv.length - 1] > 0 ? v / tv[tv.length - 1] : 0) * panelW;
      const g = el("g", { class: "grid" }, svg);
      for (const v of tv) el("line", { x1: x0 + scale(v), x2: x0 + scale(v), y1: top - 4,
        y2: top + labels.length * rowH }, g);
      el("text", { x: x0, y: 14, "font-weight": 600 }, svg, s.name);
      s.values.forEach((v, i) => {
        const r = el("rect", { x: x0, y: top + i * rowH + 3, width: Math.max(scale(v), v > 0 ? 1 : 0),
          height: rowH - 6, fill: s.color, rx: 2 }, svg);
        el("title", {}, r, `${labels[i]}: ${num(v)} ${s.unit}`);
      });
      const axis = el("g", { class: "axis" }, svg);
      const ay = top + labels.length * rowH;
      el("line", { x1: x0, x2: x0 + panelW, y1: ay, y2: ay }, axis);
      for (const v of tv) {
        el("line", { x1: x0 + scale(v), x2: x0 + scale(v), y1: ay, y2: ay + 4 }, axis);
        el("text", { x: x0 + scale(v), y: ay + 15, "text-anchor": "middle", class: "muted" }, svg, short(v));
      }
      el("text", { x: x0 + panelW, y: ay + 28, "text-anchor": "end", class: "muted" }, svg, s.unit);
    });
  }

  // Points over x; x and y in the units the options name.
  function scatter(figure, points, opts) {
    if (points.length === 0) return empty(figure, opts.empty);
    const W = 560, H = 240, L = 64, R = 14, T = 12, B = 40;
    const svg = el("svg", { width: W, height: H, viewBox: `0 0 ${W} ${H}`, role: "img",
      "aria-label": figure.querySelector("figcaption").textContent }, figure);
    const xmax = Math.max(...points.map((p) => p[0]), 0);
    const ymax = Math.max(...points.map((p) => p[1]), 0);
    const xt = ticks(xmax, 6), yt = ticks(opts.ymax || ymax, 4);
    const xs = (v) => L + (xt[xt.length - 1] > 0 ? v / xt[xt.length - 1] : 0) * (W - L - R);
    const ys = (v) => H - B - (yt[yt.length - 1] > 0 ? v / yt[yt.length - 1] : 0) * (H - T - B);
    const g = el("g", { class: "grid" }, svg);
    for (const v of yt) el("line", { x1: L, x2: W - R, y1: ys(v), y2: ys(v) }, g);
    const axis = el("g", { class: "axis" }, svg);
    el("line", { x1: L, x2: W - R, y1: H - B, y2: H - B }, axis);
    el("line", { x1: L, x2: L, y1: T, y2: H - B }, axis);
    for (const v of xt) {
      el("line", { x1: xs(v), x2: xs(v), y1: H - B, y2: H - B + 4 }, axis);
      el("text", { x: xs(v), y: H - B + 16, "text-anchor": "middle", class: "muted" }, svg,
        opts.xfmt ? opts.xfmt(v) : short(v));
    }
    for (const v of yt) el("text", { x: L - 6, y: ys(v) + 4, "text-anchor": "end", class: "muted" }, svg,
      opts.yfmt ? opts.yfmt(v) : short(v));
    el("text", { x: (L + W - R) / 2, y: H - 6, "text-anchor": "middle", class: "muted" }, svg, opts.xlabel);
    el("text", { x: 12, y: (T + H - B) / 2, transform: `rotate(-90 12 ${(T + H - B) / 2})`,
      "text-anchor": "middle", class: "muted" }, svg, opts.ylabel);
    const sorted = points.slice().sort((a, b) => a[0] - b[0]);
    const every = Math.max(1, Math.ceil(sorted.length / 1500));
    sorted.forEach((p, i) => {
      if (i % every !== 0) return;
      const c = el("circle", { cx: xs(p[0]), cy: ys(p[1]), r: 3, fill: opts.color, "fill-opacity": 0.8 }, svg);
      if (p[2]) el("title", {}, c, p[2]);
    });
  }

  function distributions(figure, kernels) {
    if (kernels.length === 0) return empty(figure, "No compute samples.");
    const labelW = 150, W = 560, rowH = 20, T = 10, B = 46;
    const H = T + kernels.length * rowH + B;
    const svg = el("svg", { width: W, height: H, viewBox: `0 0 ${W} ${H}`, role: "img",
      "aria-label": "Sample durations per kernel" }, figure);
    const max = Math.max(...kernels.map((k) => k.maximum_cycles), 0);
    const tv = ticks(max, 5);
    const xs = (v) => labelW + (tv[tv.length - 1] > 0 ? v / tv[tv.length - 1] : 0) * (W - labelW - 16);
    const g = el("g", { class: "grid" }, svg);
    for (const v of tv) el("line", { x1: xs(v), x2: xs(v), y1: T, y2: T + kernels.length * rowH }, g);
    kernels.forEach((k, i) => {
      const y = T + i * rowH + rowH / 2;
      el("text", { x: labelW - 8, y: y + 4, "text-anchor": "end" }, svg,
        k.name.length > 22 ? k.name.slice(0, 21) + "…" : k.name);
      el("line", { x1: xs(k.p50_cycles), x2: xs(k.maximum_cycles), y1: y, y2: y, stroke: "#9aa3b2", "stroke-width": 2 }, svg);
      el("rect", { x: xs(k.p50_cycles), y: y - 5, width: Math.max(1, xs(k.p95_cycles) - xs(k.p50_cycles)),
        height: 10, fill: C.sky, "fill-opacity": 0.55, stroke: C.blue }, svg);
      el("circle", { cx: xs(k.p50_cycles), cy: y, r: 4, fill: C.blue }, svg);
      el("path", { d: `M${xs(k.p95_cycles)},${y - 6} l5,6 l-5,6 l-5,-6 z`, fill: C.green }, svg);
      el("line", { x1: xs(k.maximum_cycles), x2: xs(k.maximum_cycles), y1: y - 7, y2: y + 7,
        stroke: C.vermillion, "stroke-width": 3 }, svg);
      const hit = el("rect", { x: labelW, y: y - rowH / 2, width: W - labelW, height: rowH, fill: "transparent" }, svg);
      el("title", {}, hit, `${k.name}: median ${num(k.p50_cycles)}, p95 ${num(k.p95_cycles)}, max ${num(k.maximum_cycles)} cycles`);
    });
    const ay = T + kernels.length * rowH;
    const axis = el("g", { class: "axis" }, svg);
    el("line", { x1: labelW, x2: W - 16, y1: ay, y2: ay }, axis);
    for (const v of tv) el("text", { x: xs(v), y: ay + 15, "text-anchor": "middle", class: "muted" }, svg, short(v));
    el("text", { x: W - 16, y: ay + 28, "text-anchor": "end", class: "muted" }, svg, "cycles");
    legend(figure, [{ name: "median", color: C.blue }, { name: "95th percentile", color: C.green },
      { name: "longest", color: C.vermillion }, { name: "median to 95th percentile", color: C.sky }]);
  }

  function stackedBar(figure, parts) {
    const total = parts.reduce((a, p) => a + p.value, 0);
    if (total === 0) return empty(figure, "No exchange has a scheduled timeline with activities.");
    const W = 560, H = 70, L = 10, R = 10;
    const svg = el("svg", { width: W, height: H, viewBox: `0 0 ${W} ${H}`, role: "img",
      "aria-label": "Exchange role split" }, figure);
    let x = L;
    for (const p of parts) {
      const w = p.value / total * (W - L - R);
      const r = el("rect", { x, y: 10, width: w, height: 30, fill: p.color }, svg);
      el("title", {}, r, `${p.name}: ${num(p.value)} cycles (${fixed(100 * p.value / total, 1)}%)`);
      if (w > 44) el("text", { x: x + w / 2, y: 29, "text-anchor": "middle", fill: "#fff",
        style: "fill:#fff;font-weight:600" }, svg, fixed(100 * p.value / total, 0) + "%");
      x += w;
    }
    el("text", { x: L, y: 58, class: "muted" }, svg, `${num(total)} cycles in all`);
    legend(figure, parts.map((p) => ({ name: `${p.name} ${fixed(100 * p.value / total, 1)}%`, color: p.color })));
  }

  function table(node, columns, rows) {
    if (rows.length === 0) { html("caption", node, "Nothing to list.", "empty"); return; }
    const head = html("tr", html("thead", node));
    for (const c of columns) html("th", head, c.name, c.text ? "text" : "");
    const body = html("tbody", node);
    for (const r of rows) {
      const tr = html("tr", body);
      for (const c of columns) {
        const td = html("td", tr, c.value(r), c.text ? "text" : "");
        if (c.text) td.title = c.value(r);
      }
    }
  }

  // The paragraph.
  document.getElementById("title").textContent = "Profile report: " + P.title;
  document.title = "zerin-profile report: " + P.title;
  const span = hasClock ? `${num(P.span_cycles)} cycles (${fixed(P.span_ms, 3)} ms at ${num(P.clock_hz)} Hz)`
    : `${num(P.span_cycles)} cycles (the clock is unknown)`;
  const axisText = P.axis === "shared_clock"
    ? "The tiles share one clock, so the axis keeps the first-sample spread (no crop)."
    : `The axis is cropped by the first-sample spread of ${num(P.crop_cycles)} cycles, because the tiles' counters are not aligned` +
      (P.dropped_samples + P.cut_samples > 0 ? `: the crop drops ${num(P.dropped_samples)} and cuts ${num(P.cut_samples)} samples.` : ".");
  document.getElementById("summary").textContent =
    `${num(P.tiles)} tiles ran ${num(P.samples)} samples of ${num(P.distinct_steps)} distinct steps over ${span}. ` + axisText;
  const warnings = document.getElementById("warnings");
  for (const w of P.warnings) html("li", warnings, w);

  // The heatmap: a row per tile, or per run of tiles when there are more
  // tiles than pixel rows.
  (function () {
    const H = data.heatmap;
    const tiles = H.rows.length;
    const rowLabel = (r) => H.tiles_per_row === 1 ? "tile " + H.tiles[r]
      : `tiles ${H.tiles[r]}–${H.last_tiles[r]}`;
    const rowH = Math.max(1, Math.min(22, Math.floor(520 / Math.max(tiles, 1))));
    const L = H.tiles_per_row === 1 ? 74 : 124, T = 16, B = 40, R = 12;
    const canvas = document.getElementById("heatmap");
    canvas.width = L + H.bins + R;
    canvas.height = T + tiles * rowH + B;
    const ctx = canvas.getContext("2d");
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    const image = ctx.createImageData(H.bins, Math.max(1, tiles * rowH));
    const rgb = KINDS.map((k) => [1, 3, 5].map((i) => parseInt(k.color.slice(i, i + 2), 16)));
    H.rows.forEach((row, r) => {
      for (let b = 0; b < H.bins; ++b) {
        const c = rgb[row.charCodeAt(b) - 48] || rgb[5];
        for (let y = 0; y < rowH; ++y) {
          const o = ((r * rowH + y) * H.bins + b) * 4;
          image.data[o] = c[0]; image.data[o + 1] = c[1]; image.data[o + 2] = c[2]; image.data[o + 3] = 255;
        }
      }
    });
    if (tiles > 0) ctx.putImageData(image, L, T);
    // A mark above the rows for every release, and a line through them that
    // fades when there are many, so the kinds beneath stay visible.
    const through = Math.max(0.12, Math.min(0.55, 60 / Math.max(1, H.release_bins.length)));
    ctx.lineWidth = 1;
    for (const bin of H.release_bins) {
      const x = L + bin + 0.5;
      ctx.strokeStyle = "rgba(0,0,0,0.7)";
      ctx.beginPath(); ctx.moveTo(x, 2); ctx.lineTo(x, T - 2); ctx.stroke();
      ctx.strokeStyle = `rgba(0,0,0,${through})`;
      ctx.beginPath(); ctx.moveTo(x, T); ctx.lineTo(x, T + tiles * rowH); ctx.stroke();
    }
    ctx.fillStyle = "#5b6475";
    ctx.font = "11px system-ui, sans-serif";
    ctx.textAlign = "right";
    const labelEvery = Math.max(1, Math.ceil(14 / rowH));
    const step = [1, 2, 4, 8, 16, 32, 64, 128, 256, 512].find((s) => s >= labelEvery) || labelEvery;
    for (let r = 0; r < tiles; r += step) ctx.fillText(rowLabel(r), L - 6, T + r * rowH + Math.min(rowH, 10) / 2 + 4);
    ctx.textAlign = "center";
    const total = H.bins * H.bin_cycles;
    for (const v of ticks(timeOf(total), 8)) {
      const x = L + (hasClock ? v * P.clock_hz / 1000 : v) / H.bin_cycles;
      if (x > L + H.bins) continue;
      ctx.fillRect(Math.round(x), T + tiles * rowH, 1, 4);
      ctx.fillText(short(v), x, T + tiles * rowH + 16);
    }
    ctx.fillText(`time (${timeUnit}) on the axis`, L + H.bins / 2, T + tiles * rowH + 32);
    const box = document.getElementById("heatmap-legend");
    for (const k of KINDS) {
      const s = html("span", box); const i = html("i", s); i.style.background = k.color;
      s.appendChild(document.createTextNode(k.name));
    }
    const s = html("span", box); html("i", s, undefined, "line");
    s.appendChild(document.createTextNode("barrier release"));
    document.getElementById("heatmap-note").textContent =
      (H.tiles_per_row === 1 ? `One row per tile (${num(tiles)})`
        : `One row per ${num(H.tiles_per_row)} tiles in physical order (${num(H.tile_count)} tiles in ${num(tiles)} rows)`) +
      `, one column per ${num(H.bin_cycles)} cycles` +
      (hasClock ? ` (${fixed(ms(H.bin_cycles) * 1000, 3)} µs)` : "") +
      (H.tiles_per_row === 1 ? ": each cell shows the step kind that covers most of the tile's time in it."
        : ": each cell shows the step kind that covers most of the row's tile-time in it.") +
      " Vertical lines mark where barriers released their tiles. Hover for details.";
    const tip = document.getElementById("tip");
    canvas.addEventListener("mousemove", (e) => {
      const rect = canvas.getBoundingClientRect();
      const x = e.clientX - rect.left - L, y = e.clientY - rect.top - T;
      const r = Math.floor(y / rowH), b = Math.floor(x);
      if (r < 0 || r >= tiles || b < 0 || b >= H.bins) { tip.style.display = "none"; return; }
      const kind = KINDS[H.rows[r].charCodeAt(b) - 48] || KINDS[5];
      const from = b * H.bin_cycles;
      tip.textContent = `${rowLabel(r)} · ${hasClock ? fixed(ms(from), 4) + " ms" : num(from) + " cycles"} · ${kind.name}`;
      tip.style.display = "block";
      tip.style.left = (e.clientX - rect.left + 14) + "px";
      tip.style.top = (e.clientY - rect.top + 10) + "px";
    });
    canvas.addEventListener("mouseleave", () => { tip.style.display = "none"; });
  })();

  // The kernels.
  const K = data.kernels.list;
  barPanels(document.getElementById("kernel-cycles"), K.map((k) => k.name), [
    { name: "phase cycles", values: K.map((k) => k.phase_cycles), color: C.blue, unit: "cycles" },
    { name: "work", values: K.map((k) => k.work_cycles), color: C.green, unit: "cycles" }]);
  distributions(document.getElementById("kernel-durations"), K);
  leftOut(document.getElementById("kernel-cycles").parentElement, K.length, data.kernels.count,
    "kernels", "the largest phase cycles");

  // The barriers.
  const Bs = data.barriers.list;
  const barrierCount = data.barriers.count;
  document.getElementById("barrier-note").textContent = barrierCount === 0
    ? "The profile has no exchange barrier."
    : `${num(barrierCount)} barrier occurrences, placed at the time they released their tiles (last exit). A tile arrives when its first kept sample of the barrier starts, as in the waits and the critical path. The arrival spread is how long the first tile waited for the last; the time after the last arrival is the exchange's own time once everyone had arrived.`;
  const label = (b) => `barrier ${b.epoch}/${b.phase}, last tile ${b.last_arriving_tile}`;
  scatter(document.getElementById("barrier-spread"),
    Bs.map((b) => [timeOf(b.last_exit), b.spread_cycles, `${label(b)}: spread ${num(b.spread_cycles)} cycles`]),
    { color: C.vermillion, xlabel: `release time (${timeUnit})`, ylabel: "arrival spread (cycles)", empty: "No barriers." });
  scatter(document.getElementById("barrier-after"),
    Bs.map((b) => [timeOf(b.last_exit), b.after_last_arrival_cycles, `${label(b)}: ${num(b.after_last_arrival_cycles)} cycles after the last arrival`]),
    { color: C.orange, xlabel: `release time (${timeUnit})`, ylabel: "after last arrival (cycles)", empty: "No barriers." });
  leftOut(document.getElementById("barrier-spread").parentElement, Bs.length, barrierCount,
    "barriers in the two charts of arrivals", "evenly in completion order");
  const LT = data.barriers.last_arriving_tiles;
  if (LT.length === 0) empty(document.getElementById("barrier-last-tiles"), "No barriers.");
  else barPanels(document.getElementById("barrier-last-tiles"), LT.map((t) => "tile " + t.tile),
    [{ name: "barriers where it arrived last", values: LT.map((t) => t.barriers), color: C.vermillion, unit: "barriers" }]);
  leftOut(document.getElementById("barrier-last-tiles"), LT.length, data.barriers.last_arriving_tile_count,
    "last-arriving tiles", "the most often last");

  // The phases.
  scatter(document.getElementById("phase-occupancy"),
    data.phases.list.map((p) => [timeOf(p.start), 100 * p.occupancy, `phase before barrier ${p.epoch}/${p.phase}: occupancy ${fixed(100 * p.occupancy, 1)}%, ${num(p.active_tiles)} tiles`]),
    { color: C.blue, xlabel: `phase start (${timeUnit})`, ylabel: "occupancy (%)", ymax: 100,
      yfmt: (v) => v + "%", empty: "No barrier closes any compute." });
  leftOut(document.getElementById("phase-occupancy"), data.phases.list.length, data.phases.count,
    "phases", "evenly in order");
  const roles = data.barriers.roles;
  stackedBar(document.getElementById("exchange-roles"), [
    { name: "send only", value: roles.send_only, color: C.blue },
    { name: "receive only", value: roles.receive_only, color: C.sky },
    { name: "send and receive", value: roles.simultaneous, color: C.green },
    { name: "partner busy", value: roles.partner_busy, color: C.orange },
    { name: "idle", value: roles.idle, color: C.grey }]);

  // The tables.
  const msCol = (get) => ({ name: "ms", value: (r) => hasClock ? fixed(ms(get(r)), 3) : "–" });
  table(document.getElementById("groups-table"), [
    { name: "group", text: true, value: (g) => g.name },
    { name: "samples", value: (g) => num(g.samples) },
    { name: "tiles", value: (g) => num(g.tiles) },
    { name: "phase cycles", value: (g) => num(g.phase_cycles) },
    msCol((g) => g.phase_cycles),
    { name: "work", value: (g) => num(g.work_cycles) },
    { name: "avg active tiles", value: (g) => fixed(g.average_active_tiles, 2) },
    { name: "p50", value: (g) => num(g.p50_cycles) },
    { name: "p95", value: (g) => num(g.p95_cycles) },
    { name: "max", value: (g) => num(g.maximum_cycles) }], data.groups.list);
  leftOut(document.getElementById("groups-table"), data.groups.list.length, data.groups.count,
    "groups", "the largest phase cycles");
  table(document.getElementById("samples-table"), [
    { name: "tile", value: (s) => s.tile },
    { name: "offset", value: (s) => num(s.offset) },
    { name: "duration", value: (s) => num(s.duration) },
    msCol((s) => s.duration),
    { name: "epoch/phase", value: (s) => `${s.epoch}/${s.phase}` },
    { name: "kind", text: true, value: (s) => s.kind },
    { name: "operation", text: true, value: (s) => s.operation },
    { name: "kernel", text: true, value: (s) => s.kernel },
    { name: "metadata", text: true, value: (s) => s.metadata }], data.samples.list);
  leftOut(document.getElementById("samples-table"), data.samples.list.length, data.samples.count,
    "samples", "the longest");
  document.getElementById("footer").textContent =
    `Axis origin: counter cycle ${num(P.origin)}. Offsets and times are on the axis; durations are in cycles of the tiles' clock.`;
})();
</script>
</body>
</html>
)HTML";

}  // namespace

void write_html_report(std::ostream& out, const nlohmann::ordered_json& data) {
  std::string text = data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // '<' occurs only inside strings: escaped, no text can close the script.
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '<') {
      escaped += "\\u003c";
    } else {
      escaped.push_back(c);
    }
  }
  out << kHead << escaped << kScript;
}

}  // namespace zerin_export
