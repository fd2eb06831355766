// The before/after page.
(function () {
  const data = JSON.parse(document.getElementById("report-data").textContent);
  const byId = (id) => document.getElementById(id);
  const R = data.run;
  const base = data.runs.filter((r) => r.side === "base"), next = data.runs.filter((r) => r.side === "new");
  const names = (runs) => runs.map((r) => r.file).join(", ");
  byId("title").textContent = `Before and after: ${names(base)} vs ${names(next)}`;
  document.title = "zerin-profile before/after: " + names(base) + " vs " + names(next);
  const pct = (v) => v === null ? "–" : format(v, "change");
  const counts = data.counts;
  byId("summary").textContent = `The span went from ${num(R.base.span_cycles)} to ${num(R.new.span_cycles)} cycles ` +
    `(${format(R.span_change_cycles, "cycles", true)} cycles, ${pct(R.span_change)}): ` +
    `${num(counts.slower)} groups slower, ${num(counts.faster)} faster, ${num(counts.added)} added, ${num(counts.removed)} removed, ${num(counts.unchanged)} unchanged.`;
  for (const r of data.runs) html("li", byId("runs"), `${r.side}: ${r.file} (${num(r.clock_hz)} Hz)`);

  // The whole run.
  (function () {
    const body = byId("run-body");
    const table = { columns: [
      { key: "figure", header: "figure", unit: "text", doc: "metrics.md#diff" },
      { key: "base", header: "base", unit: "text", doc: "metrics.md#diff" },
      { key: "new", header: "new", unit: "text", doc: "metrics.md#diff" },
      { key: "change", header: "change", unit: "text", doc: "metrics.md#diff" }], rows: [], count: 0 };
    const add = (figure, b, n, change) => table.rows.push([figure, b, n, change]);
    add("runs", num(R.base.runs), num(R.new.runs), "");
    add("span (cycles), to the last sample's end", num(R.base.span_cycles), num(R.new.span_cycles),
      `${format(R.span_change_cycles, "cycles", true)} (${pct(R.span_change)})`);
    if (R.base.runs > 1 || R.new.runs > 1) {
      add("span range (cycles)", `${num(R.base.span_low_cycles)}–${num(R.base.span_high_cycles)}`,
        `${num(R.new.span_low_cycles)}–${num(R.new.span_high_cycles)}`, "");
    }
    add("arrival spreads summed (cycles)", num(R.base.total_spread_cycles), num(R.new.total_spread_cycles),
      format(R.total_spread_change_cycles, "cycles", true));
    add("exchange share", format(R.base.exchange_share, "ratio"), format(R.new.exchange_share, "ratio"),
      signed(R.exchange_share_change, fixed(100 * R.exchange_share_change, 1) + " points"));
    table.count = table.rows.length;
    dataTable(body, table, { id: "run-table", what: "figures" });
  })();

  // The groups: the median change with its 95% interval, relative to the
  // base median.
  (function () {
    const rule = data.rule;
    const note = byId("groups-note");
    note.textContent = `Groups by ${rule.grouping}, the largest impact on the span first. A change is significant when the per-invocation durations differ ` +
      `(two-sided Mann–Whitney U test, p < ${rule.significance}) and the median moved by more than ${fixed(100 * rule.threshold, 0)}%` +
      (rule.calibrated ? ", outside the base calibration's band" : "") + ". The bars are the median's change relative to the base median, with its bootstrap 95% interval; faint bars are not significant. ";
    docLink(note, "metrics.md#diff");
    const body = byId("groups-body");
    const G = records(data.groups).slice(0, data.chart_rows);
    const f = figure(body, "group-changes", "Median change with its 95% interval", "% of the base median", "metrics.md#diff");
    const rel = (g, v) => g.base_p50_cycles ? v / g.base_p50_cycles : null;
    const rows = G.filter((g) => g.median_change !== null).map((g) => ({
      label: `${g.group}`, value: 100 * g.median_change,
      interval: g.median_change_low_cycles === null || !g.base_p50_cycles ? null
        : [100 * rel(g, g.median_change_low_cycles), 100 * rel(g, g.median_change_high_cycles)],
      color: g.change === "slower" ? C.vermillion : g.change === "faster" ? C.blue : C.grey,
      faint: !g.significant,
      tip: `${g.group}: ${g.change}${g.significant ? " (significant)" : ""}, median ${num(g.base_p50_cycles)} → ${num(g.new_p50_cycles)} cycles ` +
        `(${pct(g.median_change)}), 95% interval ${format(g.median_change_low_cycles, "cycles", true)} to ${format(g.median_change_high_cycles, "cycles", true)} cycles, p = ${format(g.p_value, "p-value")}` }));
    signedBars(f, rows, { label: "median changes", axis: "median change (% of the base median)",
      tick: (v) => fixed(v, Math.abs(v) < 10 ? 1 : 0) + "%", format: (v) => fixed(v, 1) + "%", empty: "No group has durations on both sides." });
    legend(f, [{ name: "slower", color: C.vermillion }, { name: "faster", color: C.blue }, { name: "unchanged", color: C.grey },
      { name: "the 95% interval", line: true }]);
    leftOut(f, G.length, data.groups.count, "groups", "the largest impact on the span");
    dataTable(body, data.groups, { id: "groups-table", what: "groups", order: "the largest impact on the span",
      cellClass: (key, value) => key === "change" ? (value === "slower" ? "sev-error" : value === "faster" ? "sev-warning" : "") : "" });
  })();

  // Barriers and tiles.
  (function () {
    const B = records(data.barriers).slice(0, data.chart_rows);
    const bf = figure(byId("barriers-body"), "barrier-changes", "Change of duration, the largest", "cycles", "metrics.md#diff");
    signedBars(bf, B.map((b) => ({ label: `barrier ${barrierText(b.barrier)}`, value: b.duration_change_cycles,
      tip: `barrier ${barrierText(b.barrier)}: ${format(b.base_duration_cycles, "cycles")} → ${format(b.new_duration_cycles, "cycles")} cycles; last tile ${format(b.base_last_arriving_tile, "id")} → ${format(b.new_last_arriving_tile, "id")}` })),
      { label: "barrier changes", axis: "duration change (cycles)", format: (v) => num(v) + " cycles", empty: "No barriers." });
    dataTable(byId("barriers-body"), data.barriers, { id: "barrier-diff-table", what: "barriers", order: "the largest change" });
    const T = records(data.tiles).slice(0, data.chart_rows);
    const tf = figure(byId("tiles-body"), "tile-changes", "Change of end, the largest", "cycles", "metrics.md#diff");
    signedBars(tf, T.map((t) => ({ label: `tile ${t.physical_tile}`, value: t.end_change_cycles,
      tip: `tile ${t.physical_tile}: end ${format(t.base_end, "cycles")} → ${format(t.new_end, "cycles")}, work ${format(t.work_change_cycles, "cycles", true)} cycles` })),
      { label: "tile changes", axis: "end change (cycles)", format: (v) => num(v) + " cycles", empty: "No tiles." });
    dataTable(byId("tiles-body"), data.tiles, { id: "tile-diff-table", what: "tiles", order: "the largest change" });
  })();

  // The two critical paths, on one scale.
  (function () {
    const body = byId("paths-body");
    const sides = [["base", data.paths.base], ["new", data.paths.new]];
    const longest = Math.max(...sides.map(([, p]) => (p && !p.error ? p.span_cycles : 0)), 1);
    const colour = { compute: C.blue, synchronization: C.vermillion, idle: C.grey, unknown: C.purple,
      unaccounted: "#DDDDDD", barrier: C.orange };
    for (const [side, path] of sides) {
      const column = html("div", body);
      column.id = "path-" + side;
      html("h3", column, side === "base" ? "Before" : "After");
      if (!path) { empty(column, "No path."); continue; }
      if (path.error) { html("p", column, `${path.file}: no critical path: ${path.error}.`, "refused"); continue; }
      html("p", column, `${path.file}: ${num(path.span_cycles)} cycles through ${num(path.barriers)} barriers; ` +
        `${num(path.after_path_cycles)} cycles run on after it.`, "note");
      const kf = figure(column, "path-kinds-" + side, "The path by kind", "cycles", "metrics.md#critical-path");
      const W = 520, H = 46;
      const svg = el("svg", { width: W, height: H, viewBox: `0 0 ${W} ${H}`, role: "img", "aria-label": "the path by kind" }, kf);
      let x = 0;
      const kinds = records(path.kinds);
      const total = kinds.reduce((a, k) => a + k.on_path_cycles, 0);
      for (const k of kinds) {
        // Kinds may overlap on a tile: scaled so the bar is the span.
        const w = total > 0 ? k.on_path_cycles / total * path.span_cycles / longest * W : 0;
        const r = el("rect", { x, y: 6, width: w, height: 26, fill: colour[k.kind] || C.green }, svg);
        el("title", {}, r, `${k.kind}: ${num(k.on_path_cycles)} cycles (${format(k.share_of_path, "ratio")} of the path)`);
        x += w;
      }
      el("text", { x: 0, y: 44, class: "muted" }, svg, `${num(path.span_cycles)} cycles (bar length on a scale shared by both sides)`);
      legend(kf, kinds.map((k) => ({ name: `${k.kind} ${format(k.share_of_path, "ratio")}`, color: colour[k.kind] || C.green })));
      const K = records(path.kernels);
      const pf = figure(column, "path-kernels-" + side, "The path by kernel", "cycles", "metrics.md#critical-path");
      barPanels(pf, K.map((k) => `${k.kernel} (${k.operation})`),
        [{ name: "on path", values: K.map((k) => k.on_path_cycles), color: C.blue, unit: "cycles" }],
        { empty: "No compute on the path.", label: "the path by kernel", labelW: 170, panelW: 250 });
      leftOut(pf, K.length, path.kernels.count, "kernels", "the most on the path");
    }
  })();
  byId("footer").textContent = `Each run is on its own time axis (${data.rule.axis === "shared_clock" ? "shared clock" : "cropped"}), so offsets compare as "how far into the run".`;
  document.body.dataset.ready = "true";
})();
