/*
 * Produces a self-contained HTML page that shows a memory profile. `page` copies the profile JSON
 * into the page template, escaping it so the script element that holds it cannot close early. The
 * page's script parses that JSON and, for one selected tile, charts standard plus reserve,
 * interleaved, and total plus reserve across all steps against a budget line. It also lists the
 * steps and tabulates the live allocations of the selected step. Every selection, by click, list,
 * number field or peak button, goes through one function that clamps step and tile and redraws
 * chart, details and table.
 */
#include "vyr_codegen/estimate/memory_profile/viewer.hpp"

namespace vyr_codegen::estimate::memory_profile::viewer {

namespace {

// Every name and operation text comes from the profile and may hold anything
// a user typed into a graph, so the script only ever sets them as text.
constexpr std::string_view kTemplate = R"VYRHTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Planner memory profile</title>
<style>
body { font: 13px/1.4 system-ui, sans-serif; margin: 16px; color: #222; }
h1 { font-size: 20px; margin: 0 0 4px; }
#context { color: #555; }
#figures span { margin-right: 14px; }
.pass { color: #17854c; font-weight: bold; }
.fail { color: #cf3f4a; font-weight: bold; }
#invalid { color: #cf3f4a; font-weight: bold; }
svg { width: 100%; max-width: 1000px; border: 1px solid #ddd; background: #fff; }
#controls { margin: 8px 0; display: flex; gap: 8px; flex-wrap: wrap; align-items: center; }
#steps { width: 100%; max-width: 1000px; font-family: monospace; }
#details { margin: 8px 0; font-family: monospace; }
table { border-collapse: collapse; margin-top: 6px; }
th, td { border: 1px solid #ddd; padding: 2px 6px; text-align: right; }
th:first-child, td:first-child, td.text { text-align: left; }
tr.member td { color: #555; font-family: monospace; }
tr.row { cursor: pointer; }
</style>
</head>
<body>
<h1>Planner memory profile</h1>
<div id="context"></div>
<div id="figures"></div>
<div id="invalid" hidden>Invalid layout: memory estimate unavailable.</div>
<h2>Estimated live memory · selected tile</h2>
<svg id="chart" viewBox="0 0 1000 250" xmlns="http://www.w3.org/2000/svg"></svg>
<div id="controls">
<label>Tile <input id="tile" type="number" min="0" step="1" value="0"></label>
<button id="step-peak">Step’s peak tile</button>
<button id="total-peak">Total peak</button>
<button id="standard-peak">Standard peak</button>
<button id="interleaved-peak">Interleaved peak</button>
</div>
<select id="steps" size="10"></select>
<div id="details"><div id="detail-line"></div><div id="detail-usage"></div></div>
<h2>Live allocations</h2>
<div><label><input id="grouped" type="checkbox" checked> Group sequences / values</label>
<label>Filter <input id="filter" type="text"></label></div>
<table id="allocations"><thead><tr><th>Allocation / group</th><th>Class</th><th>Copies</th><th>Payload, B</th>
<th>Padding, B</th><th>Total, B</th></tr></thead><tbody></tbody></table>
<script type="application/json" id="data">__PROFILE_JSON__</script>
<script>
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("data").textContent);
  const values = data.timeline.values;
  const steps = data.timeline.steps;
  const reserve = data.support_reserve_bytes;
  const budget = data.budget_bytes;
  const tileCount = data.tile_count;
  const svgNs = "http://www.w3.org/2000/svg";

  const kib = (b) => (b / 1024).toFixed(1) + " KiB";
  const pair = (list, t) => (list && t < list.length ? list[t] : [0, 0]);
  const total = (u) => u.standard + u.interleaved;
  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function svg(tag, attrs, text) {
    const e = document.createElementNS(svgNs, tag);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = String(text);
    return e;
  }

  // Header.
  document.getElementById("context").textContent = data.scope + " · " + tileCount + " tiles";
  let oldBound = 0;
  for (const s of steps) oldBound = Math.max(oldBound, total(s.coarse_usage));
  oldBound += reserve;
  const figures = document.getElementById("figures");
  const peak = el("span", "Peak " + kib(data.effective_peak_bytes) + " / " + kib(budget) + " ");
  peak.appendChild(el("span", data.fits_budget ? "PASS" : "FAIL", data.fits_budget ? "pass" : "fail"));
  figures.appendChild(peak);
  figures.appendChild(el("span", "Old bound " + kib(oldBound)));
  figures.appendChild(el("span", "Support " + kib(reserve)));
  figures.appendChild(el("span", "Exchange estimate " + kib(data.peak.exchange_rows)));
  figures.appendChild(el("span", "Interleaved limit " + kib(data.interleaved_budget_bytes)));
  if (data.standard_contiguous_overflow_bytes !== 0) {
    figures.appendChild(el("span", "Contiguous overflow " + kib(data.standard_contiguous_overflow_bytes)));
  }
  if (values.some((v) => v.layout_error !== null)) document.getElementById("invalid").hidden = false;

  // Values by root, in value order.
  const byRoot = new Map();
  for (const v of values) {
    if (!byRoot.has(v.root)) byRoot.set(v.root, []);
    byRoot.get(v.root).push(v);
  }

  let position = 0;  // index into steps
  let tile = 0;

  function peakTile(s, key) {
    let best = 0, bestValue = -1;
    s.tile_usage.forEach((u, t) => {
      const v = key(u);
      if (v > bestValue) { best = t; bestValue = v; }
    });
    return best;
  }
  const totalKey = (u) => u[0] + u[1];
  const positionOf = (index) => {
    const p = steps.findIndex((s) => s.index === index);
    return p < 0 ? 0 : p;
  };

  // Chart.
  const chart = document.getElementById("chart");
  const xOf = (i) => 50 + (i * 930) / Math.max(1, steps.length - 1);
  let top = budget;
  for (const s of steps) top = Math.max(top, total(s.usage) + reserve);
  top = top * 1.08 || 1;
  const yOf = (v) => 230 - (v / top) * 210;
  function drawChart() {
    while (chart.firstChild) chart.removeChild(chart.firstChild);
    for (let q = 0; q <= 4; q++) {
      const v = (top * q) / 4;
      chart.appendChild(svg("line", { x1: 50, x2: 980, y1: yOf(v), y2: yOf(v), stroke: "#eee" }));
      chart.appendChild(svg("text", { x: 44, y: yOf(v) + 4, "text-anchor": "end", "font-size": 11 },
                            Math.round(v / 1024) + "K"));
    }
    chart.appendChild(svg("line", { x1: 50, x2: 980, y1: yOf(budget), y2: yOf(budget), stroke: "#999",
                                    "stroke-width": 1.5 }));
    const lines = [
      { f: (u) => u[0] + reserve, dash: "6 4" },
      { f: (u) => u[1], dash: "2 3" },
      { f: (u) => u[0] + u[1] + reserve, dash: "" },
    ];
    for (const line of lines) {
      const points = steps.map((s, i) => xOf(i) + "," + yOf(line.f(pair(s.tile_usage, tile)))).join(" ");
      const attrs = { points: points, fill: "none", stroke: "#3a5fa8", "stroke-width": 1.5 };
      if (line.dash) attrs["stroke-dasharray"] = line.dash;
      chart.appendChild(svg("polyline", attrs));
    }
    if (steps.length > 0) {
      chart.appendChild(svg("line", { x1: xOf(position), x2: xOf(position), y1: 20, y2: 230, stroke: "#cf3f4a" }));
    }
  }
  chart.addEventListener("click", (event) => {
    if (steps.length === 0) return;
    const box = chart.getBoundingClientRect();
    const x = ((event.clientX - box.left) / box.width) * 1000;
    let best = 0;
    for (let i = 1; i < steps.length; i++) if (Math.abs(xOf(i) - x) < Math.abs(xOf(best) - x)) best = i;
    select(best, tile);
  });

  // Step list.
  const list = document.getElementById("steps");
  steps.forEach((s, i) => {
    const source = s.source === null ? "none" : s.source;
    const option = el("option", s.index + ": source " + source + " · " + s.operation.slice(0, 110));
    option.value = String(i);
    list.appendChild(option);
  });
  list.addEventListener("change", () => select(Number(list.value), tile));

  // Details and table.
  const grouped = document.getElementById("grouped");
  const filter = document.getElementById("filter");
  grouped.addEventListener("change", () => drawTable());
  filter.addEventListener("input", () => drawTable());

  function drawDetails() {
    const line = document.getElementById("detail-line");
    const usage = document.getElementById("detail-usage");
    if (steps.length === 0) {
      line.textContent = "Tile " + tile + " · no steps";
      usage.textContent = "";
      return;
    }
    const s = steps[position];
    const source = s.source === null ? "none" : s.source;
    line.textContent = ["Tile " + tile, "step " + s.index, "source " + source, "×" + s.execution_count,
                        s.operation].join(" · ");
    const u = pair(s.tile_usage, tile);
    const scratch = pair(s.tile_scratch, tile);
    usage.textContent = "Standard " + kib(u[0]) + " · Interleaved " + kib(u[1]) + " · Scratch " +
                        kib(scratch[0] + scratch[1]);
  }

  function drawTable() {
    const body = document.querySelector("#allocations tbody");
    while (body.firstChild) body.removeChild(body.firstChild);
    if (steps.length === 0) return;
    const s = steps[position];
    const rows = new Map();
    for (const root of s.live) {
      let chosen = null;
      for (const v of byRoot.get(root) || []) {
        const bytes = v.tile_bytes[tile] || 0;
        if (chosen === null || bytes > (chosen.tile_bytes[tile] || 0)) chosen = v;
      }
      if (chosen === null || !(chosen.tile_bytes[tile] > 0)) continue;
      const payload = chosen.tile_shards[tile] || 0;
      const totalBytes = chosen.tile_bytes[tile];
      const aligned = totalBytes / chosen.copies;
      const cls = chosen.class.replace(/^Vyr21/, "");
      const key = grouped.checked ? "g" + JSON.stringify([chosen.group, cls]) : "r" + root;
      const name = grouped.checked ? chosen.group : "allocation " + root + ": " + chosen.name;
      if (!rows.has(key)) rows.set(key, { name: name, cls: cls, copies: 0, payload: 0, padding: 0, total: 0,
                                          members: [] });
      const row = rows.get(key);
      row.copies += chosen.copies;
      row.payload += payload * chosen.copies;
      row.padding += (aligned - payload) * chosen.copies;
      row.total += totalBytes;
      row.members.push(chosen);
    }
    const needle = filter.value.toLowerCase();
    const shown = [...rows.values()].filter((r) => r.name.toLowerCase().includes(needle));
    shown.sort((a, b) => b.total - a.total);
    for (const r of shown) {
      const tr = el("tr", undefined, "row");
      tr.appendChild(el("td", r.name));
      tr.appendChild(el("td", r.cls, "text"));
      for (const n of [r.copies, r.payload, r.padding, r.total]) tr.appendChild(el("td", n.toLocaleString("en-US")));
      body.appendChild(tr);
      const members = r.members.map((v) => {
        const m = el("tr", undefined, "member");
        m.hidden = true;
        const aliases = (byRoot.get(v.root) || []).map((a) => a.id).join(", ");
        const cell = el("td", "root " + v.root + " · aliases " + aliases + " · origin " + v.origin + " · " +
                              v.precision + " · [" + v.shape.join(", ") + "] · " + v.layout);
        cell.colSpan = 6;
        m.appendChild(cell);
        body.appendChild(m);
        return m;
      });
      tr.addEventListener("click", () => { for (const m of members) m.hidden = !m.hidden; });
    }
  }

  function select(p, t) {
    position = Math.max(0, Math.min(p, Math.max(0, steps.length - 1)));
    tile = Math.max(0, Math.min(t, Math.max(0, tileCount - 1)));
    document.getElementById("tile").value = String(tile);
    if (steps.length > 0) list.value = String(position);
    drawChart();
    drawDetails();
    drawTable();
  }

  const tileInput = document.getElementById("tile");
  tileInput.max = String(Math.max(0, tileCount - 1));
  tileInput.addEventListener("change", () => select(position, Number(tileInput.value) || 0));
  document.getElementById("step-peak").addEventListener("click", () => {
    if (steps.length > 0) select(position, peakTile(steps[position], totalKey));
  });
  function jump(index, key) {
    if (index === null || steps.length === 0) return;
    const p = positionOf(index);
    select(p, peakTile(steps[p], key));
  }
  document.getElementById("total-peak").addEventListener("click", () => jump(data.total_peak_step, totalKey));
  document.getElementById("standard-peak").addEventListener("click", () => jump(data.standard_peak_step, (u) => u[0]));
  document.getElementById("interleaved-peak").addEventListener("click",
                                                               () => jump(data.interleaved_peak_step, (u) => u[1]));

  const start = positionOf(data.total_peak_step === null ? 0 : data.total_peak_step);
  select(start, steps.length > 0 ? peakTile(steps[start], totalKey) : 0);
})();
</script>
</body>
</html>
)VYRHTML";

}  // namespace

// Replaces each occurrence of `placeholder` in `page_template` with the escaped JSON; a template
// without it comes back unchanged.
std::string embed_json(std::string_view page_template, std::string_view json) {
  std::string escaped;
  escaped.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      escaped += "\\u003c";
    } else {
      escaped += c;
    }
  }
  // The reserve covers one substitution; further occurrences grow the string as needed.
  std::string out;
  out.reserve(page_template.size() + escaped.size());
  // `from` marks the first template character not yet copied. Each match copies the text before
  // it, then the JSON, and moves past the placeholder.
  size_t from = 0;
  for (size_t at = page_template.find(placeholder); at != std::string_view::npos;
       at = page_template.find(placeholder, from)) {
    out.append(page_template.substr(from, at - from));
    out += escaped;
    from = at + placeholder.size();
  }
  // Copies the text after the last match, or the whole template when there was no match.
  out.append(page_template.substr(from));
  return out;
}

// Returns the template with its placeholder still in place. Its script reads the profile by key
// name: `timeline.values`, `timeline.steps`, `support_reserve_bytes`, `budget_bytes`,
// `tile_count`, the three peak steps and the per-value and per-step fields. Renaming a key in the
// JSON forms breaks the page without any compile error. The page's "Old bound" is the largest
// coarse total of any step plus the reserve.
std::string_view page_template() { return kTemplate; }

// On load the page selects the total peak step, or the first step when there is none, together
// with the tile that has the largest total at that step. The table picks, for each live root, the
// value with the most bytes on that tile and skips roots with none there. It counts padding as
// total bytes divided by copies, minus the shard size, times copies.
std::string page(std::string_view json) { return embed_json(kTemplate, json); }

}  // namespace vyr_codegen::estimate::memory_profile::viewer
