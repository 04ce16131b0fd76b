/*
 * Holds the viewer page as one raw string: markup, styles and a script that parses the summary
 * JSON from the "data" script element, where __PROFILE_JSON__ stands. The script lays out one
 * canvas row per lane of each tile, a gap after each tile, and fetches chunk files from the data
 * folder only when a row becomes visible. It keeps at most 4 fetches in flight and 8 chunks
 * cached, dropping the least recently used. Shift plus wheel, the buttons or a drag zoom the view,
 * right click undoes, hovering shows details, a click pins them and the filter dims allocations
 * whose label lacks the text.
 */
#include "vyr_codegen/place/profile/viewer.hpp"

namespace vyr_codegen::place::profile::viewer {

namespace {

// Labels come from graph input names and support region names; the script
// only ever shows them as text.
constexpr std::string_view kTemplate = R"VYRHTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>VYR memory placement</title>
<style>
body { font: 13px/1.4 system-ui, sans-serif; margin: 12px; color: #222; }
h1 { font-size: 20px; margin: 0 0 4px; }
#controls { display: flex; gap: 6px; flex-wrap: wrap; align-items: center; margin: 6px 0; }
#legend span { margin-right: 12px; }
#legend i { display: inline-block; width: 12px; height: 12px; border: 1px solid #999; vertical-align: middle;
            margin-right: 4px; }
#viewport { position: relative; border: 1px solid #ccc; height: 70vh; overflow-y: auto; }
canvas { display: block; }
#ruler { border-bottom: 1px solid #ccc; }
#tooltip { position: fixed; pointer-events: none; background: #fffff0; border: 1px solid #999; padding: 4px;
           white-space: pre; display: none; font-family: monospace; }
#panel { margin-top: 6px; white-space: pre; font-family: monospace; }
#status { color: #a33; }
</style>
</head>
<body>
<h1>VYR memory placement</h1>
<div id="header"></div>
<div id="controls">
<label>Tile <input id="tile" type="number" min="0" value="0" style="width:6em"></label><button id="tile-go">Go</button>
<label>Address <input id="address" type="text" value="0x80000" style="width:8em"></label><button id="address-go">Go</button>
<button id="zoom-in">+</button><button id="zoom-out">−</button><button id="fit">Fit</button>
<span id="scale"></span>
<label>Row <select id="row"><option>12</option><option selected>16</option><option>24</option></select> px</label>
<label><input id="reused" type="checkbox" checked> Reused allocations</label>
<label>Highlight <input id="filter" type="text"></label>
<button id="reset">Reset view</button>
<button id="retry" hidden>Retry loading</button>
<span id="status"></span>
</div>
<div id="legend"></div>
<canvas id="ruler" height="20"></canvas>
<div id="viewport"><canvas id="map"></canvas></div>
<div id="panel"><b id="panel-title">Hover a region; click to pin.</b><div id="panel-text"></div>
<button id="clear">Clear selection</button></div>
<div id="tooltip"></div>
<script type="application/json" id="data">__PROFILE_JSON__</script>
<script>
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("data").textContent);
  const tiles = data.tiles;
  const labels = data.labels;
  const span = data.end - data.start;
  const labelWidth = 88;
  const gap = 5;
  const colours = { support: "#6675b5", parameter: "#17854c", activation: "#cf3f4a", scratch: "#c58b24",
                    padding: "#ffffff", empty: "#ffffff" };
  const names = { support: "Support reservation", parameter: "Parameters", activation: "Activations",
                  scratch: "Scratch", padding: "Padding / tail", empty: "Empty" };
  const $ = (id) => document.getElementById(id);
  const num = (n) => n.toLocaleString("en-US");
  const hex = (a) => "0x" + a.toString(16).padStart(5, "0");
  const bytes = (n) => num(n) + " B";

  // Header and legend.
  let allocations = 0, reused = 0;
  for (const t of tiles) { allocations += t.allocation_count; reused += t.reused_count; }
  $("header").textContent = num(tiles.length) + " tiles · " + num(allocations) + " allocations/reservations · " +
      num(reused) + " reused placements · " + hex(data.start) + "–" + hex(data.end);
  for (const kind of Object.keys(names)) {
    const item = document.createElement("span");
    const swatch = document.createElement("i");
    swatch.style.background = colours[kind];
    item.appendChild(swatch);
    item.appendChild(document.createTextNode(names[kind]));
    $("legend").appendChild(item);
  }

  // View state.
  const map = $("map"), ruler = $("ruler"), viewport = $("viewport");
  let rowHeight = 16;
  let showReused = true;
  let bytesPerPixel = 1;
  let left = data.start;  // address at the map's left edge
  const history = [];
  let pinned = null;

  function mapWidth() { return Math.max(1, viewport.clientWidth - labelWidth); }
  function fitScale() { return span / Math.max(1, viewport.clientWidth - labelWidth); }
  function clampScale(s) { return Math.min(Math.max(s, 1), Math.max(1, span / 64)); }
  function setView(scale, leftAddress, remember) {
    if (remember) history.push([bytesPerPixel, left]);
    bytesPerPixel = scale;
    const visible = mapWidth() * bytesPerPixel;
    left = Math.min(Math.max(leftAddress, data.start), Math.max(data.start, data.end - visible));
    $("scale").textContent = (bytesPerPixel < 1 ? bytesPerPixel.toFixed(2) : bytesPerPixel.toFixed(0)) + " B / px";
    draw();
  }
  const xOf = (address) => labelWidth + (address - left) / bytesPerPixel;
  const addressOf = (x) => left + (x - labelWidth) * bytesPerPixel;

  // Rows: one per shown lane of every tile, a gap after each tile.
  let rows = [];
  let tileTop = [];
  function layout() {
    rows = [];
    tileTop = [];
    let y = 0;
    tiles.forEach((t, i) => {
      tileTop.push(y);
      const lanes = showReused ? t.lane_count : 1;
      for (let lane = 0; lane < lanes; lane++) { rows.push({ tile: i, lane: lane, y: y }); y += rowHeight; }
      y += gap;
    });
    map.height = Math.max(1, y);
    map.width = viewport.clientWidth;
  }

  // Chunks: at most 4 requests in flight, at most 8 kept, least recently
  // used dropped first.
  const chunkSize = data.chunk_size;
  const chunks = new Map();  // number -> lanes per tile
  const loading = new Set();
  const failed = new Map();  // number -> message
  const queue = [];
  let useCounter = 0;
  const lastUse = new Map();
  function chunkOf(tileIndex) {
    const k = Math.floor(tileIndex / chunkSize);
    lastUse.set(k, ++useCounter);
    if (chunks.has(k)) return chunks.get(k)[tileIndex - k * chunkSize];
    if (!loading.has(k) && !failed.has(k) && !queue.includes(k)) queue.push(k);
    return null;
  }
  function pump() {
    while (loading.size < 4 && queue.length > 0) {
      const k = queue.shift();
      loading.add(k);
      const url = encodeURIComponent(data.directory) + "/tiles-" + k + ".json";
      fetch(url).then((response) => {
        if (!response.ok) throw new Error("HTTP " + response.status);
        return response.json();
      }).then((lanes) => {
        chunks.set(k, lanes);
        while (chunks.size > 8) {
          let oldest = null;
          for (const c of chunks.keys()) if (oldest === null || lastUse.get(c) < lastUse.get(oldest)) oldest = c;
          chunks.delete(oldest);
        }
      }).catch((error) => {
        failed.set(k, location.protocol === "file:"
            ? "Serve this folder over HTTP, for example with python3 -m http.server."
            : "Tile data unavailable: " + error.message);
      }).finally(() => { loading.delete(k); status(); draw(); });
    }
    status();
  }
  function status() {
    const text = [];
    if (loading.size > 0) text.push("Loading " + loading.size + " tile chunks…");
    if (failed.size > 0) {
      text.push(failed.values().next().value);
      text.push("Some tile data could not be loaded.");
    }
    $("status").textContent = text.join(" ");
    $("retry").hidden = failed.size === 0;
  }
  $("retry").addEventListener("click", () => { failed.clear(); draw(); });

  function matches(a) {
    const needle = $("filter").value.toLowerCase();
    return needle === "" || labels[a.label].toLowerCase().includes(needle);
  }

  function draw() {
    const c = map.getContext("2d");
    c.clearRect(0, 0, map.width, map.height);
    const top = viewport.scrollTop, bottom = top + viewport.clientHeight;
    c.font = "11px monospace";
    for (const row of rows) {
      if (row.y + rowHeight < top || row.y > bottom) continue;
      const t = tiles[row.tile];
      if (row.lane === 0 || rowHeight >= 10) {
        c.fillStyle = "#222";
        const text = row.lane === 0 ? "L" + t.logical + " P" + t.physical : "  ↳ reuse " + row.lane;
        c.fillText(text, 2, row.y + rowHeight - 4);
      }
      const lanes = chunkOf(row.tile);
      if (lanes === null) {
        c.fillStyle = "#ddd";
        c.fillRect(labelWidth, row.y, map.width - labelWidth, rowHeight - 1);
        continue;
      }
      for (const a of lanes[row.lane] || []) {
        const x0 = xOf(a.start), x1 = xOf(a.end);
        if (x1 < labelWidth || x0 > map.width) continue;
        const w = Math.max(1, x1 - x0);
        c.globalAlpha = matches(a) ? 1 : 0.18;
        c.fillStyle = colours[a.kind] || "#fff";
        c.fillRect(x0, row.y, w, rowHeight - 1);
        if (a.payload_end < a.end) {
          const p0 = xOf(a.payload_end);
          c.fillStyle = "#eee";
          c.fillRect(p0, row.y, Math.max(1, x1 - p0), rowHeight - 1);
          c.strokeStyle = "#bbb";
          c.beginPath();
          for (let x = p0; x < x1; x += 6) { c.moveTo(x, row.y + rowHeight - 1); c.lineTo(x + 6, row.y); }
          c.stroke();
        }
        c.strokeStyle = "#666";
        c.strokeRect(x0, row.y, w, rowHeight - 1);
        c.globalAlpha = 1;
      }
    }
    c.setLineDash([4, 3]);
    c.strokeStyle = "#333";
    for (const boundary of data.region_boundaries.concat([data.end])) {
      c.beginPath(); c.moveTo(xOf(boundary), top); c.lineTo(xOf(boundary), bottom); c.stroke();
    }
    c.setLineDash([]);
    drawRuler();
    pump();
  }

  function drawRuler() {
    ruler.width = viewport.clientWidth;
    const c = ruler.getContext("2d");
    c.clearRect(0, 0, ruler.width, ruler.height);
    c.font = "10px monospace";
    c.fillStyle = "#222";
    const step = Math.max(256, Math.pow(2, Math.ceil(Math.log2(90 * bytesPerPixel))));
    for (let a = Math.ceil(left / step) * step; xOf(a) < ruler.width; a += step) {
      c.fillRect(xOf(a), 12, 1, 8);
      c.fillText(hex(a), xOf(a) + 2, 10);
    }
  }

  // Hover, tooltip and pinning.
  function hit(event) {
    const box = map.getBoundingClientRect();
    const x = event.clientX - box.left, y = event.clientY - box.top;
    const row = rows.find((r) => y >= r.y && y < r.y + rowHeight);
    if (!row) return null;
    const lanes = chunkOf(row.tile);
    const address = addressOf(x);
    const found = lanes === null ? null
        : (lanes[row.lane] || []).find((a) => address >= a.start && address < Math.max(a.end, a.start + bytesPerPixel));
    return { row: row, allocation: found || null };
  }
  function describe(h) {
    if (h.allocation === null) return "No allocation in this row.";
    const a = h.allocation, t = tiles[h.row.tile];
    const lines = [labels[a.label],
      "Tile " + t.logical + " · physical " + t.physical + " · " + (h.row.lane === 0 ? "main row" : "reuse row " + h.row.lane),
      hex(a.start) + "–" + hex(a.end) + " (end exclusive) · " + bytes(a.end - a.start),
      a.kind + " · " + (a.kind === "support" ? "reserved capacity " : "payload ") + bytes(a.payload_end - a.start) +
          " · tail/padding " + bytes(a.end - a.payload_end)];
    let lifetime;
    if (a.first === 4294967295) lifetime = "host output exchange";
    else if (a.last === 4294967295 && a.first === 0) lifetime = "whole program";
    else if (a.last === 4294967295) lifetime = a.first + "–host output exchange";
    else lifetime = a.first + "–" + a.last + " (allocator events, inclusive)";
    lines.push("Lifetime: " + lifetime);
    if (a.shards.length === 1) lines.push("Shard " + a.shards[0]);
    else if (a.shards.length > 1) lines.push("Shard aliases " + a.shards.join(", "));
    return lines.join("\n");
  }
  const tooltip = $("tooltip");
  let dragStart = null;
  map.addEventListener("mousemove", (event) => {
    const h = hit(event);
    if (h === null) { tooltip.style.display = "none"; return; }
    tooltip.textContent = describe(h);
    tooltip.style.display = "block";
    tooltip.style.left = event.clientX + 12 + "px";
    tooltip.style.top = event.clientY + 12 + "px";
    if (pinned === null) $("panel-text").textContent = describe(h);
  });
  map.addEventListener("mouseleave", () => { tooltip.style.display = "none"; });
  function unpin() {
    pinned = null;
    $("panel-title").textContent = "Hover a region; click to pin.";
    $("panel-text").textContent = "";
  }
  $("clear").addEventListener("click", unpin);
  document.addEventListener("keydown", (event) => { if (event.key === "Escape") unpin(); });

  // Zoom: buttons, shift + wheel, drag to a range, right click undoes.
  $("fit").addEventListener("click", () => setView(fitScale(), data.start, true));
  function zoomAround(factor, address) {
    const scale = clampScale(bytesPerPixel * factor);
    setView(scale, address - (address - left) * (scale / bytesPerPixel), true);
  }
  const centre = () => left + (mapWidth() * bytesPerPixel) / 2;
  $("zoom-in").addEventListener("click", () => zoomAround(0.5, centre()));
  $("zoom-out").addEventListener("click", () => zoomAround(2, centre()));
  map.addEventListener("wheel", (event) => {
    if (!event.shiftKey) return;
    event.preventDefault();
    const box = map.getBoundingClientRect();
    zoomAround(event.deltaY > 0 ? 1.2 : 1 / 1.2, addressOf(event.clientX - box.left));
  }, { passive: false });
  for (const surface of [map, ruler]) {
    surface.addEventListener("mousedown", (event) => { if (event.button === 0) dragStart = event.clientX; });
    surface.addEventListener("mouseup", (event) => {
      if (dragStart === null) return;
      const box = surface.getBoundingClientRect();
      const a = addressOf(Math.min(dragStart, event.clientX) - box.left);
      const b = addressOf(Math.max(dragStart, event.clientX) - box.left);
      if (Math.abs(event.clientX - dragStart) > 6) {
        setView(Math.max(1, (b - a) / mapWidth()), a, true);
      } else if (surface === map) {
        const h = hit(event);
        if (h !== null && h.allocation !== null) {
          pinned = h;
          $("panel-title").textContent = "Selected allocation";
          $("panel-text").textContent = describe(h);
        }
      }
      dragStart = null;
    });
    surface.addEventListener("contextmenu", (event) => {
      event.preventDefault();
      const previous = history.pop();
      if (previous) setView(previous[0], previous[1], false);
    });
  }
  $("address-go").addEventListener("click", () => {
    const address = Math.min(Math.max(parseInt($("address").value, 16) || data.start, data.start), data.end);
    const scale = Math.min(bytesPerPixel, 16);
    setView(scale, address - (mapWidth() * scale) / 2, true);
  });
  $("tile-go").addEventListener("click", () => {
    const i = Math.min(Math.max(Number($("tile").value) || 0, 0), Math.max(0, tiles.length - 1));
    if (tiles.length > 0) viewport.scrollTop = tileTop[i];
    draw();
  });
  $("row").addEventListener("change", () => { rowHeight = Number($("row").value); layout(); draw(); });
  $("reused").addEventListener("change", () => { showReused = $("reused").checked; layout(); draw(); });
  $("filter").addEventListener("input", draw);
  $("reset").addEventListener("click", () => {
    history.length = 0;
    layout();
    setView(fitScale(), data.start, false);
  });
  viewport.addEventListener("scroll", draw);
  window.addEventListener("resize", () => { layout(); draw(); });

  layout();
  setView(fitScale(), data.start, false);
})();
</script>
</body>
</html>
)VYRHTML";

}  // namespace

// Returns a view of a constant that lives for the whole program. In the page, draw skips rows
// outside the scrolled area, fills rows whose chunk is not loaded in grey and hatches bytes from
// payload_end to end. Each draw ends with pump, which starts queued fetches, and a finished fetch
// redraws. With reused rows hidden, only lane 0 of each tile is laid out. The lifetime text treats
// 4294967295, the largest uint32 value, as the host output exchange. A fetch from a file: page
// records a hint to serve the folder over HTTP, and Retry clears failures so the chunks are queued
// again.
std::string_view page_template() { return kTemplate; }

}  // namespace vyr_codegen::place::profile::viewer
