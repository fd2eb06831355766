// The report of one profile.
(function () {
  const data = JSON.parse(document.getElementById("report-data").textContent);
  const P = data.profile;
  const KINDS = [
    { name: "no sample", color: "#F3F4F6" }, { name: "exchange", color: C.orange },
    { name: "compute", color: C.blue }, { name: "synchronization", color: C.vermillion },
    { name: "idle", color: C.grey }, { name: "unknown kind", color: C.purple }];
  const hasClock = P.clock_hz > 0;
  const ms = (cycles) => cycles * 1000 / P.clock_hz;
  const timeUnit = hasClock ? "ms" : "cycles";
  const timeOf = (cycles) => hasClock ? ms(cycles) : cycles;
  const byId = (id) => document.getElementById(id);

  // The paragraph.
  byId("title").textContent = "Profile report: " + P.title;
  document.title = "zerin-profile report: " + P.title;
  const span = hasClock ? `${num(P.span_cycles)} cycles (${fixed(P.span_ms, 3)} ms at ${num(P.clock_hz)} Hz)`
    : `${num(P.span_cycles)} cycles (the clock is unknown)`;
  const axisText = P.axis === "shared_clock"
    ? "The tiles share one clock, so the axis keeps the first-sample spread (no crop)."
    : `The axis is cropped by the first-sample spread of ${num(P.crop_cycles)} cycles, because the tiles' counters are not aligned` +
      (P.dropped_samples + P.cut_samples > 0 ? `: the crop drops ${num(P.dropped_samples)} and cuts ${num(P.cut_samples)} samples.` : ".");
  byId("summary").textContent =
    `${num(P.tiles)} tiles ran ${num(P.samples)} samples of ${num(P.distinct_steps)} distinct steps over ${span}. ` + axisText;
  for (const w of P.warnings) html("li", byId("warnings"), w);

  // The health check.
  (function () {
    const K = data.check;
    const body = byId("check-body");
    const line = html("p", body, undefined, K.errors + K.warnings > 0 ? "refused" : "note");
    line.textContent = K.findings.count === 0
      ? "No findings: nothing in the profile would mislead the analyses."
      : `${num(K.errors)} errors, ${num(K.warnings)} warnings and ${num(K.notes)} notes.` +
        (K.errors > 0 ? " With errors, the analyses below give wrong results for this profile." : "");
    docLink(line, "check.md", "what each finding means and what to do");
    if (K.findings.count > 0) {
      dataTable(body, K.findings, { id: "check-table", what: "findings",
        cellClass: (key, value) => key === "severity" ? "sev-" + value : "" });
    }
  })();

  // The waits, and the barriers that open.
  const W = data.waits;
  const opened = new Map(W.opened.map((o) => [barrierText(o.barrier), o]));
  function openBarrier(barrier) {
    const panel = clear(byId("barrier-detail"));
    const detail = opened.get(barrierText(barrier));
    if (!detail) return;
    const arrivals = records(detail.arrivals);
    const last = arrivals[arrivals.length - 1];
    html("h3", panel, `Barrier ${barrierText(barrier)}: its tiles in arrival order`);
    html("p", panel, `${num(detail.arrivals.count)} tiles arrived; the last, tile ${last.physical_tile}, at cycle ${num(last.arrival)}. ` +
      "A tile's wait is the barrier's last arrival less its own arrival, in cycles of its own time.", "note");
    const grid = html("div", panel, undefined, "grid");
    const order = figure(grid, "barrier-arrivals", "Wait by arrival order", "cycles", "metrics.md#waits");
    histogram(order, arrivals.map((a) => [a.rank, a.physical_tile, a.wait_cycles]), {
      label: "wait by arrival order", color: C.vermillion, xlabel: "arrival order (1 = first)",
      ylabel: "wait (cycles)", xtick: (b) => String(b[0]),
      tip: (b) => `#${b[0]}: tile ${b[1]} waited ${num(b[2])} cycles` });
    leftOut(order, arrivals.length, detail.arrivals.count, "tiles", "every k-th in arrival order and the last ten");
    const blame = figure(grid, "barrier-blame", "Blame by kernel", "tile-cycles", "metrics.md#waits");
    const shares = records(detail.blame);
    barPanels(blame, shares.map((b) => b.kernel + (b.operation ? ` (${b.operation})` : "")),
      [{ name: "blamed wait", values: shares.map((b) => b.blamed_wait_tile_cycles), color: C.orange,
        unit: "tile-cycles", format: "number" }], { empty: "Nobody waited." });
    leftOut(blame, shares.length, detail.blame.count, "shares", "the largest");
    dataTable(panel, detail.arrivals, { id: "arrivals-table", what: "tiles", order: "every k-th in arrival order" });
    panel.scrollIntoView({ block: "nearest" });
  }
  (function () {
    const mean = hasClock ? ` (${fixed(ms(W.mean_wait_cycles), 3)} ms)` : "";
    byId("waits-note").textContent = W.participations === 0 ? "The profile has no barrier: nobody waited."
      : `${num(W.barriers.count)} barriers, ${num(W.participations)} participations of ${num(W.participating_tiles)} tiles; ` +
        `the tiles waited ${num(W.wait_tile_cycles)} tile-cycles in all (summed over tiles, no stretch of the run), ` +
        `a mean of ${num(Math.round(W.mean_wait_cycles))} cycles${mean} per tile. Click a barrier to see its tiles' arrival order and waits.`;
    const charts = byId("waits-charts");
    const top = 15;
    const B = records(W.barriers).slice(0, top);
    const bf = figure(charts, "wait-barriers", "Wait per barrier, the largest", "tile-cycles", "metrics.md#waits");
    barPanels(bf, B.map((b) => `${barrierText(b.barrier)}, last tile ${b.last_arriving_tile}`),
      [{ name: "wait", values: B.map((b) => b.wait_tile_cycles), color: C.vermillion, unit: "tile-cycles" }],
      { empty: "No barriers.", open: (i) => openBarrier(B[i].barrier), label: "wait per barrier" });
    const T = records(W.tiles).slice(0, top);
    const tf = figure(charts, "wait-tiles", "Wait per tile: imposed on the others, endured", "tile-cycles, cycles", "metrics.md#waits");
    barPanels(tf, T.map((t) => "tile " + t.physical_tile), [
      { name: "wait imposed", values: T.map((t) => t.wait_imposed_tile_cycles), color: C.vermillion, unit: "tile-cycles" },
      { name: "wait endured", values: T.map((t) => t.wait_endured_cycles), color: C.sky, unit: "cycles" }],
      { empty: "No tiles take part in a barrier.", label: "wait per tile", panelW: 150 });
    const K = records(W.kernels).slice(0, top);
    const kf = figure(charts, "wait-kernels", "Blame by kernel", "tile-cycles", "metrics.md#waits");
    barPanels(kf, K.map((k) => k.kernel + (k.operation ? ` (${k.operation})` : "")),
      [{ name: "blamed wait", values: K.map((k) => k.blamed_wait_tile_cycles), color: C.orange,
        unit: "tile-cycles", format: "number" }], { empty: "Nobody waited.", label: "blame by kernel" });
    const tables = byId("waits-tables");
    html("h3", tables, "Barriers by wait");
    dataTable(tables, W.barriers, { id: "wait-barrier-table", what: "barriers", order: "the largest wait",
      open: (r) => openBarrier(r.barrier), opens: (r) => opened.has(barrierText(r.barrier)) });
    if (W.opened.length < W.barriers.count && W.opened.length > 0) {
      html("p", tables, `The ${num(W.opened.length)} barriers of the largest wait open to their tiles (the rows that highlight).`, "note");
    }
    html("h3", tables, "Tiles by wait imposed");
    dataTable(tables, W.tiles, { id: "wait-tile-table", what: "tiles", order: "the largest wait imposed" });
    html("h3", tables, "Blame by kernel");
    dataTable(tables, W.kernels, { id: "wait-kernel-table", what: "kernels", order: "the largest blame" });
  })();

  // The critical path.
  const path = data.critical_path;
  (function () {
    const body = byId("path-body");
    if (path.error) {
      byId("path-note").textContent = "";
      html("p", body, "No critical path: " + path.error + ". The health check names the barriers (contradicting-barrier-order).", "refused");
      return;
    }
    const msText = (c) => hasClock ? ` (${fixed(ms(c), 3)} ms)` : "";
    byId("path-note").textContent = path.barriers === 0 ? "The profile has no barrier, so no path through them."
      : `The chain of late tiles and barriers that sets the run's length: ${num(path.span_cycles)} cycles${msText(path.span_cycles)} ` +
        `from ${num(path.start)} to ${num(path.end)}, the final barrier's last exit, through ${num(path.barriers)} barriers in ${num(path.segment_count)} segments; ` +
        `${num(path.after_path_cycles)} cycles run on after it to the last sample's end, off the path.`;
    const grid = html("div", body, undefined, "grid");
    const kinds = records(path.kinds);
    const colour = { compute: C.blue, synchronization: C.vermillion, idle: C.grey, unknown: C.purple,
      unaccounted: "#F3F4F6", barrier: C.orange };
    const kf = figure(grid, "path-kinds", "The path by kind", "cycles", "metrics.md#critical-path");
    stackedBar(kf, kinds.map((k) => ({ name: k.kind, value: k.on_path_cycles, color: colour[k.kind] || C.green })),
      { unit: "cycles", empty: "Nothing on the path.", label: "the path by kind" });
    dataTable(kf, path.kinds, { id: "path-kind-table", what: "kinds" });
    const K = records(path.kernels).slice(0, 15);
    const pf = figure(grid, "path-kernels", "The path by kernel: on the path and imbalance", "cycles", "metrics.md#critical-path");
    barPanels(pf, K.map((k) => `${k.kernel} (${k.operation})`), [
      { name: "on path", values: K.map((k) => k.on_path_cycles), color: C.blue, unit: "cycles" },
      { name: "imbalance", values: K.map((k) => k.imbalance_cycles), color: C.vermillion, unit: "cycles", format: "number" }],
      { empty: "No compute on the path.", label: "the path by kernel", panelW: 150 });
    html("h3", body, "Kernels on the path");
    dataTable(body, path.kernels, { id: "path-kernel-table", what: "kernels", order: "the most on the path" });
    html("h3", body, "The longest segments");
    dataTable(body, path.segments, { id: "path-segment-table", what: "segments", order: "the longest" });
  })();

  // What-if.
  (function () {
    const Q = data.what_if;
    const body = byId("what-if-body");
    if (Q.error) {
      html("p", body, "No what-if answers: " + Q.error + ".", "refused");
      return;
    }
    byId("what-if-note").textContent = "The span the run would have under each change, predicted by replaying every tile's chain of barriers: the gain is the measured span less the predicted one (both to the last sample's end).";
    const rows = records(Q.answers);
    const f = figure(body, "what-if-gains", "Gain of each change", "cycles", "metrics.md#what-if");
    signedBars(f, rows.map((r) => ({ label: r.question, value: r.gain_cycles, color: r.gain_cycles >= 0 ? C.green : C.vermillion,
      tip: `${r.question}: ${num(r.measured_span_cycles)} → ${num(r.predicted_span_cycles)} cycles, gain ${format(r.gain_share, "change")}` })),
      { label: "what-if gains", axis: "gain (cycles): measured − predicted span", format: (v) => num(v) + " cycles" });
    dataTable(body, Q.answers, { id: "what-if-table", what: "questions" });
    for (const r of Q.refused) html("p", body, `${r.question}: no answer: ${r.error}`, "refused");
  })();

  // The overview: rows of cells at the embedded resolution; the view
  // re-bins the visible range to the canvas's columns.
  (function () {
    const H = data.heatmap;
    const rows = H.rows.length;
    const VIEW = Math.min(1200, Math.max(H.bins, 600));
    const rowLabel = (r) => H.tiles_per_row === 1 ? "tile " + H.tiles[r] : `tiles ${H.tiles[r]}–${H.last_tiles[r]}`;
    const rowH = Math.max(1, Math.min(22, Math.floor(520 / Math.max(rows, 1))));
    const L = H.tiles_per_row === 1 ? 74 : 124, T = 16, B = 40, R = 12;
    const canvas = byId("heatmap");
    canvas.width = L + VIEW + R;
    canvas.height = T + rows * rowH + B;
    const ctx = canvas.getContext("2d");
    // Each kind's pixel as one 32-bit word in the image's byte order.
    const little = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
    const pixel = KINDS.map((k) => {
      const [r, g, b] = [1, 3, 5].map((i) => parseInt(k.color.slice(i, i + 2), 16));
      return (little ? (255 << 24) | (b << 16) | (g << 8) | r : (r << 24) | (g << 16) | (b << 8) | 255) >>> 0;
    });
    const codes = H.rows.map((row) => {
      const cells = new Uint8Array(row.length);
      for (let i = 0; i < row.length; ++i) cells[i] = Math.min(5, row.charCodeAt(i) - 48);
      return cells;
    });
    const smallest = Math.min(H.bins, 16);
    const view = { from: 0, to: H.bins };
    const status = html("span", byId("heatmap-controls"), "", "count");
    status.id = "overview-range";
    // The cell of a column: the code that most of the base bins it covers
    // show (the lowest code on a tie), or the one under its middle.
    // Each column's first and last held bins, for the view being drawn.
    const firstBin = new Int32Array(VIEW), lastBin = new Int32Array(VIEW);
    function draw() {
      ctx.fillStyle = "#ffffff";
      ctx.fillRect(0, 0, canvas.width, canvas.height);
      const width = view.to - view.from;
      const per = width / VIEW;
      if (rows > 0) {
        const image = ctx.createImageData(VIEW, rows * rowH);
        const words = new Uint32Array(image.data.buffer);
        for (let x = 0; x < VIEW; ++x) {
          const a = view.from + x * per;
          firstBin[x] = per <= 1 ? Math.min(H.bins - 1, Math.floor(a + per / 2)) : Math.floor(a);
          lastBin[x] = per <= 1 ? firstBin[x] + 1 : Math.min(H.bins, Math.ceil(a + per));
        }
        const counts = [0, 0, 0, 0, 0, 0];
        for (let r = 0; r < rows; ++r) {
          const row = codes[r];
          for (let x = 0; x < VIEW; ++x) {
            let code;
            const first = firstBin[x], last = lastBin[x];
            if (last - first === 1) {
              code = row[first];
            } else {
              counts[0] = counts[1] = counts[2] = counts[3] = counts[4] = counts[5] = 0;
              for (let i = first; i < last; ++i) ++counts[row[i]];
              code = 0;
              for (let k = 1; k < 6; ++k) if (counts[k] > counts[code]) code = k;
            }
            const word = pixel[code];
            for (let y = 0; y < rowH; ++y) words[(r * rowH + y) * VIEW + x] = word;
          }
        }
        ctx.putImageData(image, L, T);
      }
      const xOf = (bin) => L + (bin - view.from) / per;
      const visible = H.release_bins.filter((b) => b >= view.from && b < view.to);
      const through = Math.max(0.12, Math.min(0.55, 60 / Math.max(1, visible.length)));
      // Two paths, the ticks above and the lines through the rows: a stroke
      // per barrier costs more than the rest of the drawing.
      ctx.lineWidth = 1;
      const ticksAbove = new Path2D(), lines = new Path2D();
      for (const bin of visible) {
        const x = Math.round(xOf(bin + 0.5)) + 0.5;
        ticksAbove.moveTo(x, 2); ticksAbove.lineTo(x, T - 2);
        lines.moveTo(x, T); lines.lineTo(x, T + rows * rowH);
      }
      ctx.strokeStyle = "rgba(0,0,0,0.7)";
      ctx.stroke(ticksAbove);
      ctx.strokeStyle = `rgba(0,0,0,${through})`;
      ctx.stroke(lines);
      ctx.fillStyle = "#5b6475";
      ctx.font = "11px system-ui, sans-serif";
      ctx.textAlign = "right";
      const labelEvery = Math.max(1, Math.ceil(14 / rowH));
      const step = [1, 2, 4, 8, 16, 32, 64, 128, 256, 512].find((s) => s >= labelEvery) || labelEvery;
      for (let r = 0; r < rows; r += step) ctx.fillText(rowLabel(r), L - 6, T + r * rowH + Math.min(rowH, 10) / 2 + 4);
      ctx.textAlign = "center";
      const c0 = view.from * H.bin_cycles, c1 = view.to * H.bin_cycles;
      const range = timeOf(c1 - c0);
      for (const v of ticks(range, 8)) {
        const x = L + v / range * VIEW;
        if (x > L + VIEW + 0.5) continue;
        ctx.fillRect(Math.round(x), T + rows * rowH, 1, 4);
        ctx.fillText(short(timeOf(c0) + v), x, T + rows * rowH + 16);
      }
      ctx.fillText(`time (${timeUnit}) on the axis`, L + VIEW / 2, T + rows * rowH + 32);
      const zoom = H.bins / width;
      status.textContent = `Showing cycles ${num(Math.round(c0))}–${num(Math.round(c1))}` +
        (hasClock ? ` (${fixed(ms(c0), 3)}–${fixed(ms(c1), 3)} ms)` : "") + `, zoom ${fixed(zoom, zoom < 10 ? 1 : 0)}×.`;
      canvas.dataset.from = String(view.from);
      canvas.dataset.to = String(view.to);
    }
    function setView(from, to) {
      let width = Math.max(smallest, Math.min(H.bins, to - from));
      from = Math.max(0, Math.min(H.bins - width, from));
      view.from = from; view.to = from + width;
      draw();
    }
    const zoomAt = (factor, at) => {
      const width = (view.to - view.from) / factor;
      const anchor = view.from + at * (view.to - view.from);
      setView(anchor - at * width, anchor - at * width + width);
    };
    const pan = (fraction) => setView(view.from + fraction * (view.to - view.from), view.to + fraction * (view.to - view.from));
    const controls = byId("heatmap-controls");
    for (const [label, title, act] of [["+", "Zoom in", () => zoomAt(2, 0.5)], ["−", "Zoom out", () => zoomAt(0.5, 0.5)],
      ["←", "Pan earlier", () => pan(-0.25)], ["→", "Pan later", () => pan(0.25)], ["Reset", "Show the whole run", () => setView(0, H.bins)]]) {
      const button = html("button", undefined, label);
      button.title = title;
      button.setAttribute("aria-label", title);
      button.dataset.action = title;
      button.addEventListener("click", act);
      controls.insertBefore(button, status);
    }
    const within = (e) => (e.clientX - canvas.getBoundingClientRect().left - L) / VIEW;
    canvas.addEventListener("wheel", (e) => {
      const at = within(e);
      if (at < 0 || at > 1) return;
      e.preventDefault();
      zoomAt(e.deltaY < 0 ? 1.25 : 0.8, at);
    }, { passive: false });
    let drag = null;
    canvas.addEventListener("pointerdown", (e) => {
      drag = { x: e.clientX, from: view.from, to: view.to };
      canvas.classList.add("dragging");
      canvas.setPointerCapture(e.pointerId);
    });
    canvas.addEventListener("pointerup", () => { drag = null; canvas.classList.remove("dragging"); });
    const tip = byId("tip");
    canvas.addEventListener("pointermove", (e) => {
      const rect = canvas.getBoundingClientRect();
      if (drag) {
        const shift = (drag.x - e.clientX) / VIEW * (drag.to - drag.from);
        setView(drag.from + shift, drag.to + shift);
        tip.style.display = "none";
        return;
      }
      const x = e.clientX - rect.left - L, y = e.clientY - rect.top - T;
      const r = Math.floor(y / rowH);
      if (r < 0 || r >= rows || x < 0 || x >= VIEW) { tip.style.display = "none"; return; }
      const bin = Math.min(H.bins - 1, Math.floor(view.from + x / VIEW * (view.to - view.from)));
      const kind = KINDS[codes[r][bin]];
      const from = bin * H.bin_cycles;
      tip.textContent = `${rowLabel(r)} · ${hasClock ? fixed(ms(from), 4) + " ms" : num(from) + " cycles"} · ${kind.name}`;
      tip.style.display = "block";
      tip.style.left = (e.clientX - rect.left + 14) + "px";
      tip.style.top = (e.clientY - rect.top + 10) + "px";
    });
    canvas.addEventListener("pointerleave", () => { tip.style.display = "none"; });
    const box = byId("heatmap-legend");
    for (const k of KINDS) {
      const s = html("span", box); const i = html("i", s); i.style.background = k.color;
      s.appendChild(document.createTextNode(k.name));
    }
    const s = html("span", box); html("i", s, undefined, "line");
    s.appendChild(document.createTextNode("barrier release"));
    const note = byId("heatmap-note");
    note.textContent = (H.tiles_per_row === 1 ? `One row per tile (${num(rows)})`
        : `One row per ${num(H.tiles_per_row)} tiles in physical order (${num(H.tile_count)} tiles in ${num(rows)} rows)`) +
      `. The page holds ${num(H.bins)} columns of ${num(H.bin_cycles)} cycles` +
      (hasClock ? ` (${fixed(ms(H.bin_cycles) * 1000, 3)} µs)` : "") +
      `, each the step kind that covers most of the ${H.tiles_per_row === 1 ? "tile's time" : "row's tile-time"} in it; ` +
      `the view shows ${num(VIEW)} columns at a time, each the kind most of its columns show, so zooming in past ${fixed(H.bins / VIEW, 1)}× draws each held column wider. ` +
      "Zoom with the wheel or the buttons, drag to pan, hover for details. Vertical lines mark where barriers released their tiles. ";
    docLink(note, "metrics.md#report");
    draw();
  })();

  // The kernels, and the kernel that opens.
  const KT = data.kernels;
  const K = records(KT);
  const details = new Map(KT.detail.map((d) => [d.name, d]));
  function openKernel(name) {
    const panel = clear(byId("kernel-detail"));
    const d = details.get(name);
    if (!d) return;
    html("h3", panel, `Kernel ${name}`);
    const onPath = d.path === null ? "There is no critical path to share."
      : `On the critical path: ${num(d.path.on_path_cycles)} cycles, ${format(d.path.share_of_path, "ratio")} of the path.`;
    const note = html("p", panel, `${num(d.samples)} compute samples on ${num(d.tile_count)} tiles. ${onPath} `, "note");
    docLink(note, "metrics.md#report");
    const grid = html("div", panel, undefined, "grid");
    const hf = figure(grid, "kernel-histogram", "Duration distribution", "samples per duration bin, cycles", "metrics.md#report");
    histogram(hf, d.durations, { label: "duration distribution", xlabel: "sample duration (cycles)", ylabel: "samples",
      tip: (b) => `${num(b[0])}–${num(b[1] - 1)} cycles: ${num(b[2])} samples` });
    const per = d.tiles_per_bar;
    const tf = figure(grid, "kernel-tiles", per === 1 ? "Work per tile" : `Work per tile, a mean over ${num(per)} tiles a bar`, "cycles", "metrics.md#report");
    histogram(tf, d.tile_bars, { label: "work per tile", color: C.green, xlabel: "tile (physical order)", ylabel: "work (cycles)",
      xtick: (b) => String(b[0]), tip: (b) => (b[0] === b[1] ? `tile ${b[0]}` : `tiles ${b[0]}–${b[1]}`) + `: ${num(Math.round(b[2]))} cycles` });
    html("h3", panel, "The tiles with the most work");
    dataTable(panel, d.busiest, { id: "kernel-tile-table", what: "tiles", order: "the most work" });
    panel.scrollIntoView({ block: "nearest" });
  }
  (function () {
    const charts = byId("kernel-charts");
    const cf = figure(charts, "kernel-cycles", "Phase cycles and work", "cycles", "metrics.md#query");
    barPanels(cf, K.map((k) => k.name), [
      { name: "phase cycles", values: K.map((k) => k.phase_cycles), color: C.blue, unit: "cycles" },
      { name: "work", values: K.map((k) => k.work_cycles), color: C.green, unit: "cycles" }],
      { empty: "No compute samples.", open: (i) => openKernel(K[i].name), label: "phase cycles and work", panelW: 170 });
    const df = figure(charts, "kernel-durations", "Sample durations: median, 95th percentile, longest", "cycles", "metrics.md#query");
    distributions(df, K);
    leftOut(charts, K.length, KT.count, "kernels", "the largest phase cycles");
    dataTable(byId("kernel-table"), KT, { id: "kernels-table", what: "kernels", order: "the largest phase cycles",
      open: (r) => openKernel(r.name), opens: (r) => details.has(r.name) });
  })();
  function distributions(parent, kernels) {
    if (kernels.length === 0) return empty(parent, "No compute samples.");
    const labelW = 150, W = 560, rowH = 20, T = 10, B = 46;
    const H = T + kernels.length * rowH + B;
    const svg = el("svg", { width: W, height: H, viewBox: `0 0 ${W} ${H}`, role: "img",
      "aria-label": "Sample durations per kernel" }, parent);
    const max = Math.max(...kernels.map((k) => k.maximum_cycles), 0);
    const tv = ticks(max, 5);
    const xs = (v) => labelW + (tv[tv.length - 1] > 0 ? v / tv[tv.length - 1] : 0) * (W - labelW - 16);
    const g = el("g", { class: "grid" }, svg);
    for (const v of tv) el("line", { x1: xs(v), x2: xs(v), y1: T, y2: T + kernels.length * rowH }, g);
    kernels.forEach((k, i) => {
      const y = T + i * rowH + rowH / 2;
      el("text", { x: labelW - 8, y: y + 4, "text-anchor": "end" }, svg, cut(k.name, 22));
      el("line", { x1: xs(k.p50_cycles), x2: xs(k.maximum_cycles), y1: y, y2: y, stroke: "#9aa3b2", "stroke-width": 2 }, svg);
      el("rect", { x: xs(k.p50_cycles), y: y - 5, width: Math.max(1, xs(k.p95_cycles) - xs(k.p50_cycles)),
        height: 10, fill: C.sky, "fill-opacity": 0.55, stroke: C.blue }, svg);
      el("circle", { cx: xs(k.p50_cycles), cy: y, r: 4, fill: C.blue }, svg);
      el("path", { d: `M${xs(k.p95_cycles)},${y - 6} l5,6 l-5,6 l-5,-6 z`, fill: C.green }, svg);
      el("line", { x1: xs(k.maximum_cycles), x2: xs(k.maximum_cycles), y1: y - 7, y2: y + 7,
        stroke: C.vermillion, "stroke-width": 3 }, svg);
      const hit = el("rect", { x: labelW, y: y - rowH / 2, width: W - labelW, height: rowH, fill: "transparent" }, svg);
      el("title", {}, hit, `${k.name}: median ${num(k.p50_cycles)}, p95 ${num(k.p95_cycles)}, max ${num(k.maximum_cycles)} cycles`);
      hit.style.cursor = "pointer";
      hit.addEventListener("click", () => openKernel(k.name));
    });
    const ay = T + kernels.length * rowH;
    const axis = el("g", { class: "axis" }, svg);
    el("line", { x1: labelW, x2: W - 16, y1: ay, y2: ay }, axis);
    for (const v of tv) el("text", { x: xs(v), y: ay + 15, "text-anchor": "middle", class: "muted" }, svg, short(v));
    el("text", { x: W - 16, y: ay + 28, "text-anchor": "end", class: "muted" }, svg, "cycles");
    legend(parent, [{ name: "median", color: C.blue }, { name: "95th percentile", color: C.green },
      { name: "longest", color: C.vermillion }, { name: "median to 95th percentile", color: C.sky }]);
  }

  // The barriers.
  (function () {
    const BT = data.barriers.table;
    const Bs = records(BT);
    const count = BT.count;
    byId("barrier-note").textContent = count === 0 ? "The profile has no exchange barrier."
      : `${num(count)} barrier occurrences, placed at the time they released their tiles (last exit). A tile arrives when its first kept sample of the barrier starts, as in the waits and the critical path. The arrival spread is how long the first tile waited for the last; the time after the last arrival is the exchange's own time once everyone had arrived. Points of the barriers with the largest wait open them.`;
    const charts = byId("barrier-charts");
    const label = (b) => `barrier ${barrierText(b.barrier)}, last tile ${b.last_arriving_tile}`;
    const opener = (b) => opened.has(barrierText(b.barrier)) ? () => { openBarrier(b.barrier); byId("waits").scrollIntoView(); } : undefined;
    const sf = figure(charts, "barrier-spread", "Arrival spread: first to last arrival", "cycles", "metrics.md#waits");
    scatter(sf, Bs.map((b) => [timeOf(b.last_exit), b.spread_cycles, `${label(b)}: spread ${num(b.spread_cycles)} cycles`, opener(b)]),
      { color: C.vermillion, xlabel: `release time (${timeUnit})`, ylabel: "arrival spread (cycles)", empty: "No barriers.", label: "arrival spread" });
    const af = figure(charts, "barrier-after", "Time after the last arrival", "cycles", "metrics.md#report");
    scatter(af, Bs.map((b) => [timeOf(b.last_exit), b.after_last_arrival_cycles, `${label(b)}: ${num(b.after_last_arrival_cycles)} cycles after the last arrival`, opener(b)]),
      { color: C.orange, xlabel: `release time (${timeUnit})`, ylabel: "after last arrival (cycles)", empty: "No barriers.", label: "after the last arrival" });
    leftOut(charts, Bs.length, count, "barriers in the two charts of arrivals", "evenly in completion order");
    const LT = data.barriers.last_arriving_tiles;
    const lf = figure(charts, "barrier-last-tiles", "Tiles that arrive last most often", "barriers", "metrics.md#report");
    barPanels(lf, LT.map((t) => "tile " + t.tile),
      [{ name: "barriers where it arrived last", values: LT.map((t) => t.barriers), color: C.vermillion, unit: "barriers" }],
      { empty: "No barriers.", label: "last-arriving tiles" });
    leftOut(lf, LT.length, data.barriers.last_arriving_tile_count, "last-arriving tiles", "the most often last");
    dataTable(byId("barrier-table"), BT, { id: "barriers-table", what: "barriers", order: "every k-th in completion order" });
  })();

  // The phases.
  (function () {
    const charts = byId("phase-charts");
    const of = figure(charts, "phase-occupancy", "Occupancy per barrier over time", "%", "metrics.md#phases");
    scatter(of, data.phases.list.map((p) => [timeOf(p.start), 100 * p.occupancy, `phase before barrier ${p.epoch}/${p.phase}: occupancy ${fixed(100 * p.occupancy, 1)}%, ${num(p.active_tiles)} tiles`]),
      { color: C.blue, xlabel: `phase start (${timeUnit})`, ylabel: "occupancy (%)", ymax: 100,
        yfmt: (v) => v + "%", empty: "No barrier closes any compute.", label: "occupancy" });
    leftOut(of, data.phases.list.length, data.phases.count, "phases", "evenly in order");
    const roles = data.barriers.roles;
    const rf = figure(charts, "exchange-roles", "Exchange role split", "cycles", "metrics.md#exchanges");
    stackedBar(rf, [
      { name: "send only", value: roles.send_only, color: C.blue },
      { name: "receive only", value: roles.receive_only, color: C.sky },
      { name: "send and receive", value: roles.simultaneous, color: C.green },
      { name: "partner busy", value: roles.partner_busy, color: C.orange },
      { name: "idle", value: roles.idle, color: C.grey }],
      { unit: "cycles", empty: "No exchange has a scheduled timeline with activities.", label: "Exchange role split" });
  })();

  // The tables.
  dataTable(byId("groups-table"), data.groups, { id: "groups", what: "groups", order: "the largest phase cycles" });
  dataTable(byId("samples-table"), data.samples, { id: "samples", what: "samples", order: "the longest" });
  byId("footer").textContent =
    `Axis origin: counter cycle ${num(P.origin)}. Offsets and times are on the axis; durations are in cycles of the tiles' clock.`;
  document.body.dataset.ready = "true";
})();
