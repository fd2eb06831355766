"use strict";
// Shared by both pages: formatting by unit, sortable and filterable tables,
// and the SVG charts. Every figure names its unit and links to the section of
// the docs that defines it.
const NS = "http://www.w3.org/2000/svg";
// Okabe-Ito colours, readable with the common colour-vision deficiencies.
const C = { orange: "#E69F00", sky: "#56B4E9", green: "#009E73", yellow: "#F0E442",
  blue: "#0072B2", vermillion: "#D55E00", purple: "#CC79A7", grey: "#BBBBBB" };
// The docs ship with zerin-profile's sources, in docs/: links are relative to
// a page written in the source tree's root.
const DOCS = "docs/";

// One formatter for every number: toLocaleString makes a new one per call,
// which costs more than the rest of a table's cell.
const NUMBER = new Intl.NumberFormat("en-US");
const num = (v) => NUMBER.format(Number(v));
const fixed = (v, d) => Number(v).toFixed(d);
const signed = (v, text) => (v > 0 ? "+" : "") + text;
const short = (v) => {
  const a = Math.abs(v);
  if (a >= 1e9) return fixed(v / 1e9, 1) + "G";
  if (a >= 1e6) return fixed(v / 1e6, 1) + "M";
  if (a >= 1e4) return fixed(v / 1e3, 0) + "k";
  if (a >= 1e3) return fixed(v / 1e3, 1) + "k";
  return Number.isInteger(v) ? String(v) : fixed(v, a < 1 ? 3 : 2);
};
const barrierText = (b) => `${b[0]}/${b[1]}`;

// A value as its unit shows it (the report catalogue's unit names); with
// `sign`, a figure that may be below 0 shows "+" above it. null is an absent
// value.
function format(value, unit, sign) {
  if (value === null || value === undefined) return "–";
  const plus = (text) => (sign && value > 0 ? "+" : "") + text;
  switch (unit) {
    case "text": return String(value);
    case "id": return String(value);
    case "counter value": return String(value);
    case "barrier": return barrierText(value);
    case "ratio": return plus(fixed(100 * value, 1) + "%");
    case "change": return signed(value, fixed(100 * value, 1) + "%");
    case "number": return plus(num(Math.round(value * 100) / 100));
    case "ms": return plus(fixed(value, 3));
    case "tile-ms": return plus(fixed(value, 3));
    case "p-value": return value < 0.0001 ? "<0.0001" : fixed(value, 4);
    case "-": return typeof value === "boolean" ? (value ? "yes" : "no") : String(value);
    // Cycles, tile-cycles, counts and Hz; real tile-cycles (blame) round to
    // whole ones.
    case "cycles": case "tile-cycles": case "count": case "Hz":
    default: return plus(num(Number.isInteger(value) ? value : Math.round(value)));
  }
}
// What a column sorts by: numbers as numbers, barriers by (epoch, phase).
function sortKey(value, unit) {
  if (value === null || value === undefined) return -Infinity;
  if (unit === "barrier") return value[0] * 4294967296 + value[1];
  return typeof value === "boolean" ? Number(value) : value;
}
const isText = (unit) => unit === "text";
// A column's unit as its header's note says it: none for texts, and none
// where the header names it already.
const unitNote = (c) => c.unit === "text" || c.unit === "-" || c.header === c.unit || c.header.includes(`(${c.unit})`) ? "" : ` (${c.unit})`;
// A meaning from the docs, without their code marks.
const plain = (text) => String(text || "").replace(/`/g, "");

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
function docLink(parent, doc, label) {
  const a = html("a", parent, label || "definition", "doc");
  a.href = DOCS + doc;
  a.title = "Defined in " + DOCS + doc + " (zerin-profile's docs)";
  return a;
}
// A figure with its caption, unit and the link to its definition.
function figure(parent, id, caption, unit, doc) {
  const node = html("figure", parent);
  if (id) node.id = id;
  const cap = html("figcaption", node, caption);
  if (unit) html("span", cap, ` (${unit})`, "unit");
  if (doc) docLink(cap, doc);
  return node;
}
function empty(parent, text) { return html("p", parent, text, "empty"); }
function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); return node; }
// Records of a table, by column key.
function records(table) {
  return table.rows.map((row) => Object.fromEntries(table.columns.map((c, i) => [c.key, row[i]])));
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
// A line saying how many items a chart or table leaves out.
function leftOut(parent, shown, count, what, how) {
  if (count <= shown) return;
  html("p", parent, `${num(shown)} of ${num(count)} ${what} shown (${how}); ` +
    `${num(count - shown)} left out of the page.`, "note");
}
// Text made safe to place in markup.
const escaped = (text) => String(text).replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;" })[c]);
const cut = (label, n) => label.length > n ? label.slice(0, n - 1) + "…" : label;

// A table of the page's data: a filter over its text columns, headers that
// sort on click (again: the other way), and rows that open something when
// `open(record, tr)` is given. `what` names the rows in the count line.
function dataTable(parent, table, options) {
  const opts = options || {};
  const box = html("div", parent, undefined, "tablebox");
  if (opts.id) box.id = opts.id;
  if (table.rows.length === 0) { empty(box, opts.empty || "Nothing to list."); return box; }
  const controls = html("div", box, undefined, "controls");
  const filter = html("input", controls, undefined, "filter");
  filter.type = "search";
  filter.placeholder = "Filter rows (any column's text)";
  filter.setAttribute("aria-label", "Filter " + (opts.what || "rows"));
  const counter = html("span", controls, undefined, "count");
  const scroll = html("div", box, undefined, "scroll");
  const node = html("table", scroll);
  const head = html("tr", html("thead", node));
  const body = html("tbody", node);
  const rows = table.rows.map((row, index) => {
    const tr = html("tr", body);
    const cells = table.columns.map((c, i) => {
      const text = format(row[i], c.unit, c.signed);
      const td = html("td", tr, text, isText(c.unit) ? "text" : "");
      if (isText(c.unit)) td.title = text;
      if (opts.cellClass) { const cls = opts.cellClass(c.key, row[i]); if (cls) td.classList.add(cls); }
      return text;
    });
    const record = Object.fromEntries(table.columns.map((c, i) => [c.key, row[i]]));
    if (opts.open && (!opts.opens || opts.opens(record))) {
      tr.classList.add("opens");
      tr.tabIndex = 0;
      const go = () => {
        for (const other of body.querySelectorAll("tr.open")) other.classList.remove("open");
        tr.classList.add("open");
        opts.open(record, tr);
      };
      tr.addEventListener("click", go);
      tr.addEventListener("keydown", (e) => { if (e.key === "Enter") go(); });
    }
    return { tr, row, index, text: cells.join("\u0001").toLowerCase() };
  });
  let sorted = { column: -1, descending: false };
  table.columns.forEach((c, i) => {
    const th = html("th", head, c.header, isText(c.unit) ? "text" : "");
    const unit = c.unit === "text" || c.unit === "-" ? "" : ` Unit: ${c.unit}.`;
    th.title = `${plain(c.meaning)}${unit} Click to sort.`;
    th.dataset.key = c.key;
    th.addEventListener("click", () => {
      const descending = sorted.column === i ? !sorted.descending : !isText(c.unit);
      sorted = { column: i, descending };
      for (const other of head.children) other.removeAttribute("aria-sort");
      th.setAttribute("aria-sort", descending ? "descending" : "ascending");
      const sign = descending ? -1 : 1;
      rows.sort((a, b) => {
        const x = sortKey(a.row[i], c.unit), y = sortKey(b.row[i], c.unit);
        const order = isText(c.unit) ? String(x).localeCompare(String(y)) : (x < y ? -1 : x > y ? 1 : 0);
        return order !== 0 ? sign * order : a.index - b.index;
      });
      for (const r of rows) body.appendChild(r.tr);
    });
  });
  const update = () => {
    const words = filter.value.trim().toLowerCase();
    let shown = 0;
    for (const r of rows) {
      const keep = words === "" || r.text.includes(words);
      r.tr.style.display = keep ? "" : "none";
      shown += keep ? 1 : 0;
    }
    const total = table.count;
    counter.textContent = `${num(shown)} of ${num(table.rows.length)} rows` +
      (total > table.rows.length ? ` (the page keeps the first ${num(table.rows.length)} of ${num(total)} ${opts.what || "rows"}, ${opts.order || "in order"})` : "");
  };
  filter.addEventListener("input", update);
  update();
  const docs = [...new Set(table.columns.map((c) => c.doc))];
  const line = html("p", box, "Columns: ", "note");
  table.columns.forEach((c, i) => {
    line.appendChild(document.createTextNode(`${i ? ", " : ""}${c.header}${unitNote(c)}`));
  });
  line.appendChild(document.createTextNode(". "));
  for (const d of docs) docLink(line, d);
  return box;
}

// Horizontal bars: one row per label, one panel per series, each its own
// scale. Bars may open something: `open(i)`.
function barPanels(parent, labels, series, options) {
  const opts = options || {};
  if (labels.length === 0) return empty(parent, opts.empty || "Nothing to show.");
  const labelW = opts.labelW || 160, panelW = opts.panelW || 190, gap = 26, rowH = 20, top = 26, bottom = 30;
  const width = labelW + series.length * (panelW + gap);
  const height = top + labels.length * rowH + bottom;
  const svg = el("svg", { width, height, viewBox: `0 0 ${width} ${height}`, role: "img",
    "aria-label": opts.label || "bar chart" }, parent);
  labels.forEach((label, i) => {
    const t = el("text", { x: labelW - 8, y: top + i * rowH + rowH / 2 + 4, "text-anchor": "end" },
      svg, cut(label, 24));
    el("title", {}, t, label);
  });
  series.forEach((s, p) => {
    const x0 = labelW + p * (panelW + gap);
    const max = Math.max(...s.values.map((v) => v || 0), 0);
    const tv = ticks(max, 3);
    const scale = (v) => (tv[tv.length - 1] > 0 ? v / tv[tv.length - 1] : 0) * panelW;
    const g = el("g", { class: "grid" }, svg);
    for (const v of tv) el("line", { x1: x0 + scale(v), x2: x0 + scale(v), y1: top - 4,
      y2: top + labels.length * rowH }, g);
    el("text", { x: x0, y: 14, "font-weight": 600 }, svg, s.name);
    s.values.forEach((v, i) => {
      const r = el("rect", { x: x0, y: top + i * rowH + 3, width: Math.max(scale(v || 0), v > 0 ? 1 : 0),
        height: rowH - 6, fill: s.color, rx: 2, class: "bar" }, svg);
      el("title", {}, r, `${labels[i]}: ${format(v, s.format || "count")} ${s.unit}`);
      if (opts.open) { r.style.cursor = "pointer"; r.addEventListener("click", () => opts.open(i)); }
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
  return svg;
}

// Bars left and right of zero, with an optional interval per row
// ([low, high] in the bars' unit) and a colour per row.
function signedBars(parent, rows, options) {
  const opts = options || {};
  if (rows.length === 0) return empty(parent, opts.empty || "Nothing changed.");
  const labelW = 200, W = 620, rowH = 20, T = 10, B = 40, R = 16;
  const H = T + rows.length * rowH + B;
  const svg = el("svg", { width: W, height: H, viewBox: `0 0 ${W} ${H}`, role: "img",
    "aria-label": opts.label || "changes" }, parent);
  const reach = Math.max(...rows.flatMap((r) => [Math.abs(r.value), ...(r.interval ? r.interval.map(Math.abs) : [])]), 0);
  const tv = ticks(reach, 3);
  const top = tv[tv.length - 1] || 1;
  const mid = labelW + (W - labelW - R) / 2;
  const xs = (v) => mid + v / top * (W - labelW - R) / 2;
  const g = el("g", { class: "grid" }, svg);
  for (const v of tv) for (const s of [-1, 1]) el("line", { x1: xs(s * v), x2: xs(s * v), y1: T, y2: T + rows.length * rowH }, g);
  rows.forEach((r, i) => {
    const y = T + i * rowH;
    const t = el("text", { x: labelW - 8, y: y + rowH / 2 + 4, "text-anchor": "end" }, svg, cut(r.label, 30));
    el("title", {}, t, r.label);
    const x = Math.min(xs(0), xs(r.value));
    const bar = el("rect", { x, y: y + 4, width: Math.max(1, Math.abs(xs(r.value) - xs(0))), height: rowH - 8,
      fill: r.color || (r.value > 0 ? C.vermillion : C.blue), "fill-opacity": r.faint ? 0.35 : 0.9, rx: 2 }, svg);
    el("title", {}, bar, r.tip || `${r.label}: ${opts.format ? opts.format(r.value) : num(r.value)}`);
    if (r.interval) {
      const [lo, hi] = r.interval;
      el("line", { x1: xs(lo), x2: xs(hi), y1: y + rowH / 2, y2: y + rowH / 2, stroke: "#1d2330", "stroke-width": 1.5 }, svg);
      for (const v of [lo, hi]) el("line", { x1: xs(v), x2: xs(v), y1: y + 5, y2: y + rowH - 5, stroke: "#1d2330", "stroke-width": 1.5 }, svg);
    }
  });
  const ay = T + rows.length * rowH;
  const axis = el("g", { class: "axis" }, svg);
  el("line", { x1: labelW, x2: W - R, y1: ay, y2: ay }, axis);
  el("line", { x1: xs(0), x2: xs(0), y1: T, y2: ay }, axis);
  for (const v of tv) for (const s of v === 0 ? [1] : [-1, 1]) {
    el("text", { x: xs(s * v), y: ay + 15, "text-anchor": "middle", class: "muted" }, svg,
      opts.tick ? opts.tick(s * v) : short(s * v));
  }
  el("text", { x: W - R, y: ay + 30, "text-anchor": "end", class: "muted" }, svg, opts.axis || "");
  return svg;
}

// Points over x; x and y in the units the options name.
function scatter(parent, points, opts) {
  if (points.length === 0) return empty(parent, opts.empty);
  const W = 560, H = 240, L = 64, R = 14, T = 12, B = 40;
  const svg = el("svg", { width: W, height: H, viewBox: `0 0 ${W} ${H}`, role: "img",
    "aria-label": opts.label || "scatter chart" }, parent);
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
    el("text", { x: xs(v), y: H - B + 16, "text-anchor": "middle", class: "muted" }, svg, short(v));
  }
  for (const v of yt) el("text", { x: L - 6, y: ys(v) + 4, "text-anchor": "end", class: "muted" }, svg,
    opts.yfmt ? opts.yfmt(v) : short(v));
  el("text", { x: (L + W - R) / 2, y: H - 6, "text-anchor": "middle", class: "muted" }, svg, opts.xlabel);
  el("text", { x: 12, y: (T + H - B) / 2, transform: `rotate(-90 12 ${(T + H - B) / 2})`,
    "text-anchor": "middle", class: "muted" }, svg, opts.ylabel);
  // The points as one piece of markup and one listener: a chart holds up to
  // thousands, and an element and a listener made for each cost far more.
  const dots = el("g", {}, svg);
  dots.innerHTML = points.map((p, i) => `<circle cx="${xs(p[0])}" cy="${ys(p[1])}" r="3" fill="${opts.color}" fill-opacity="0.8"` +
    (p[3] ? ` data-point="${i}" style="cursor:pointer"` : "") + ">" + (p[2] ? `<title>${escaped(p[2])}</title>` : "") + "</circle>").join("");
  dots.addEventListener("click", (e) => {
    const point = e.target.closest("circle");
    if (point && point.dataset.point !== undefined) points[Number(point.dataset.point)][3]();
  });
  return svg;
}

// Vertical bars over consecutive ranges: [low, high, value] each.
function histogram(parent, bins, opts) {
  if (bins.length === 0) return empty(parent, opts.empty || "No samples.");
  const W = 560, H = 220, L = 64, R = 14, T = 12, B = 40;
  const svg = el("svg", { width: W, height: H, viewBox: `0 0 ${W} ${H}`, role: "img",
    "aria-label": opts.label || "histogram" }, parent);
  const ymax = Math.max(...bins.map((b) => b[2]), 0);
  const yt = ticks(ymax, 4);
  const ys = (v) => H - B - (yt[yt.length - 1] > 0 ? v / yt[yt.length - 1] : 0) * (H - T - B);
  const w = (W - L - R) / bins.length;
  const g = el("g", { class: "grid" }, svg);
  for (const v of yt) el("line", { x1: L, x2: W - R, y1: ys(v), y2: ys(v) }, g);
  bins.forEach((b, i) => {
    const r = el("rect", { x: L + i * w + 0.5, y: ys(b[2]), width: Math.max(1, w - 1), height: H - B - ys(b[2]),
      fill: opts.color || C.blue, class: "bar" }, svg);
    el("title", {}, r, opts.tip ? opts.tip(b) : `${num(b[0])}–${num(b[1])}: ${num(b[2])}`);
  });
  const axis = el("g", { class: "axis" }, svg);
  el("line", { x1: L, x2: W - R, y1: H - B, y2: H - B }, axis);
  el("line", { x1: L, x2: L, y1: T, y2: H - B }, axis);
  const every = Math.max(1, Math.ceil(bins.length / 6));
  bins.forEach((b, i) => {
    if (i % every !== 0) return;
    el("text", { x: L + i * w, y: H - B + 16, "text-anchor": "start", class: "muted" }, svg,
      opts.xtick ? opts.xtick(b) : short(b[0]));
  });
  for (const v of yt) el("text", { x: L - 6, y: ys(v) + 4, "text-anchor": "end", class: "muted" }, svg, short(v));
  el("text", { x: (L + W - R) / 2, y: H - 6, "text-anchor": "middle", class: "muted" }, svg, opts.xlabel);
  el("text", { x: 12, y: (T + H - B) / 2, transform: `rotate(-90 12 ${(T + H - B) / 2})`,
    "text-anchor": "middle", class: "muted" }, svg, opts.ylabel);
  return svg;
}

// One bar split into parts: {name, value, color}.
function stackedBar(parent, parts, opts) {
  const total = parts.reduce((a, p) => a + p.value, 0);
  if (total === 0) return empty(parent, opts.empty);
  const W = 560, H = 70, L = 10, R = 10;
  const svg = el("svg", { width: W, height: H, viewBox: `0 0 ${W} ${H}`, role: "img",
    "aria-label": opts.label || "shares" }, parent);
  let x = L;
  for (const p of parts) {
    const w = p.value / total * (W - L - R);
    const r = el("rect", { x, y: 10, width: w, height: 30, fill: p.color }, svg);
    el("title", {}, r, `${p.name}: ${num(p.value)} ${opts.unit} (${fixed(100 * p.value / total, 1)}%)`);
    if (w > 44) el("text", { x: x + w / 2, y: 29, "text-anchor": "middle",
      style: "fill:#fff;font-weight:600" }, svg, fixed(100 * p.value / total, 0) + "%");
    x += w;
  }
  el("text", { x: L, y: 58, class: "muted" }, svg, `${num(total)} ${opts.unit} in all`);
  legend(parent, parts.map((p) => ({ name: `${p.name} ${fixed(100 * p.value / total, 1)}%`, color: p.color })));
  return svg;
}
