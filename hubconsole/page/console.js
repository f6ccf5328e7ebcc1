// The hub console's page. Everything from the hub is outside text: it goes into
// the page as text nodes (textContent) only, never as markup.
'use strict';

const WIRES = ['uart', 'sdio', 'bus', 'cloud', 'hub', 'console'];
const EVENTS_MAX = 5000;  // kept in the page, for the filters
const ROWS_MAX = 1500;    // rows in the log table
const COLOURS = ['#3a7bd5', '#d5683a', '#2c8a4b', '#8e44ad', '#c0392b', '#16a085', '#b7950b', '#5d6d7e'];

const hc = {
  events: [], byN: new Map(), rows: new Map(), pending: [], lastN: 0,
  received: 0, shown: 0, started: performance.now(), serverLast: 0, folded: 0,
  view: null, chart: null, skew: 0, flushQueued: false, stream: 'connecting',
  filters: { wires: new Set(WIRES), topic: '', method: '', device: '', trace: '', text: '' },
};
window.hubConsole = hc;

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}
function $(sel) { return document.querySelector(sel); }

function clock(t) {
  if (!t) return '';
  const d = new Date(t * 1000);
  const p = (n, w) => String(n).padStart(w, '0');
  return p(d.getHours(), 2) + ':' + p(d.getMinutes(), 2) + ':' + p(d.getSeconds(), 2) + '.' + p(d.getMilliseconds(), 3);
}
function span(seconds) {
  if (!(seconds >= 0)) return '';
  if (seconds < 60) return seconds.toFixed(1) + ' s';
  if (seconds < 3600) return Math.floor(seconds / 60) + ' min ' + Math.floor(seconds % 60) + ' s';
  return Math.floor(seconds / 3600) + ' h ' + Math.floor((seconds % 3600) / 60) + ' min';
}
function num(x, digits) { return x === null || x === undefined || Number.isNaN(x) ? '' : Number(x).toFixed(digits); }

// ---- the view ----

function fillRow(tr, cells) {
  tr.replaceChildren();
  for (const c of cells) {
    const td = el('td', c.text, c.cls);
    if (c.name) td.dataset.name = c.name;
    tr.appendChild(td);
  }
}

function renderPrograms(v) {
  const body = $('#programs tbody');
  body.replaceChildren();
  for (const p of v.programs) {
    const tr = el('tr');
    tr.dataset.program = p.name;
    fillRow(tr, [
      { text: p.name },
      { text: p.up ? 'up' : 'down', cls: p.up ? 'up' : 'down', name: 'state' },
      { text: p.up ? p.pid : '' },
      { text: p.since ? span(v.now - p.since) : '' },
      { text: p.restarts, name: 'restarts' },
      { text: p.lastExit ? p.lastExit + ' at ' + clock(p.exitAt) : '', name: 'exit' },
    ]);
    body.appendChild(tr);
  }
  const mcu = $('tr[data-link="mcu"]');
  mcu.querySelector('.state').textContent = (v.mcu.ready ? 'ready' : 'not ready') + ', ' + (v.mcu.alive ? 'alive' : 'silent');
  mcu.querySelector('.state').className = 'state ' + (v.mcu.alive ? 'up' : 'down');
  mcu.querySelector('.since').textContent = clock(v.mcu.aliveSince || v.mcu.readySince);
  mcu.querySelector('.last').textContent = clock(v.mcu.last);
  mcu.querySelector('.more').textContent = v.mcu.probes + ' idle probes';
  const co = $('tr[data-link="coproc"]');
  const heard = v.coproc.last && v.now - v.coproc.last < 30;
  co.querySelector('.state').textContent = v.coproc.upSince ? (heard ? 'up' : 'quiet') : 'unknown';
  co.querySelector('.state').className = 'state ' + (v.coproc.upSince && heard ? 'up' : 'down');
  co.querySelector('.since').textContent = clock(v.coproc.upSince);
  co.querySelector('.last').textContent = clock(v.coproc.last);
  co.querySelector('.more').textContent = v.coproc.bringUps + ' bring-ups';
  for (const b of v.brokers) {
    const badge = $('#broker-' + b.name);
    if (!b.known) { badge.textContent = b.name + ': not watched'; badge.className = 'badge'; continue; }
    let t = b.name + ' broker ' + (b.up ? 'up' : 'DOWN since ' + clock(b.since));
    if (b.losses > 0) t += ' (' + b.losses + ' restart' + (b.losses > 1 ? 's' : '') + (b.up ? ', last gap ' + span(b.lastGap) : '') + ')';
    badge.textContent = t;
    badge.className = 'badge ' + (b.up ? 'up' : 'down');
    badge.dataset.losses = b.losses;
  }
}

function renderSensors(v) {
  const body = $('#sensors tbody');
  body.replaceChildren();
  for (const s of v.sensors) {
    const tr = el('tr');
    tr.dataset.sensor = s.id;
    fillRow(tr, [
      { text: s.id, name: 'id' }, { text: s.name, name: 'name' }, { text: s.model, name: 'model' },
      { text: s.state, cls: 'state-' + s.state, name: 'state' }, { text: num(s.temp, 1), name: 'temp' },
      { text: num(s.humidity, 0), name: 'humidity' }, { text: s.battery >= 0 ? s.battery + ' %' : '', name: 'battery' },
      { text: s.rssi, name: 'rssi' }, { text: clock(s.at), name: 'at' },
    ]);
    body.appendChild(tr);
  }
  renderChart(v);
}

function renderChart(v) {
  if (!window.Chart) return;
  if (!hc.chart) {
    hc.chart = new Chart($('#chart'), {
      type: 'line',
      data: { datasets: [] },
      options: {
        animation: false, responsive: true, maintainAspectRatio: false, parsing: false,
        scales: { x: { type: 'linear', ticks: { callback: (x) => clock(x).slice(0, 8) } }, y: { title: { display: true, text: '°F' } } },
        plugins: { legend: { position: 'bottom' } },
      },
    });
  }
  const sets = hc.chart.data.datasets;
  const ids = new Set(v.sensors.map((s) => s.id));
  for (let i = sets.length - 1; i >= 0; --i) if (!ids.has(sets[i].label)) sets.splice(i, 1);
  let changed = false;
  for (const s of v.sensors) {
    let d = sets.find((x) => x.label === s.id);
    if (!d) {
      const colour = COLOURS[sets.length % COLOURS.length];
      d = { label: s.id, data: [], pointRadius: 2, borderWidth: 1.5, borderColor: colour, backgroundColor: colour };
      sets.push(d);
      changed = true;
    }
    const last = s.hist.length ? s.hist[s.hist.length - 1][0] : 0;
    if (d.data.length !== s.hist.length || (d.data.length && d.data[d.data.length - 1].x !== last)) {
      d.data = s.hist.map((h) => ({ x: h[0], y: h[1] }));
      changed = true;
    }
  }
  if (changed) hc.chart.update('none');
}

function renderBoot(v) {
  const body = $('#slots tbody');
  body.replaceChildren();
  for (const s of v.boot.slots) {
    const tr = el('tr');
    tr.dataset.slot = s.name;
    fillRow(tr, [{ text: s.name }, { text: s.selected, name: 'selected' }, { text: s.booted, name: 'booted' },
      { text: s.a, name: 'a' }, { text: s.b, name: 'b' }]);
    body.appendChild(tr);
  }
  const r = v.boot.reported;
  const parts = [];
  if (v.boot.selected) parts.push('selected bootcmd_' + v.boot.selected);
  if (v.boot.booted) parts.push('booted bootcmd_' + v.boot.booted);
  parts.push(v.boot.reboots + ' reboots seen');
  if (r) parts.push('the hub reports: ' + Object.keys(r).map((k) => k + ' ' + r[k]).join(', '));
  $('#reported').textContent = parts.join('; ');
  const u = v.update;
  $('#update-head').textContent = u.active
    ? 'update ' + (u.version || '') + ' from ' + (u.url || '?') + ': ' + (u.result || '') + (u.percent >= 0 ? ', the hub reports ' + u.percent + ' %' : '')
    : 'no update since the console started';
  $('#update-head').dataset.result = u.result || '';
  $('#update-head').dataset.started = u.started || 0;
  const ib = $('#images tbody');
  ib.replaceChildren();
  for (const img of u.images) {
    const tr = el('tr');
    tr.dataset.image = img.name;
    fillRow(tr, [{ text: img.name }, { text: img.version }, { text: img.length }, { text: '' }]);
    const bar = el('span', null, 'bar');
    const fill = el('span');
    fill.style.width = Math.min(100, img.percent) + '%';
    bar.appendChild(fill);
    const cell = tr.lastChild;
    cell.appendChild(bar);
    cell.appendChild(el('span', ' ' + img.percent + ' %', 'percent'));
    cell.dataset.percent = img.percent;
    ib.appendChild(tr);
  }
}

function applyView(v) {
  hc.view = v;
  hc.skew = Date.now() / 1000 - v.now;
  renderPrograms(v);
  renderSensors(v);
  renderBoot(v);
}

// ---- the log ----

function matches(e) {
  const f = hc.filters;
  if (!f.wires.has(e.w)) return false;
  const has = (field, want) => !want || (field || '').toLowerCase().includes(want);
  return has(e.tp, f.topic) && has(e.m, f.method) && has(e.dv, f.device) && has(e.tr, f.trace) && has(e.x, f.text);
}

function pairLink(n, text) {
  const a = el('a', text, 'pair');
  a.addEventListener('click', () => {
    for (const r of document.querySelectorAll('#log tr.hl')) r.classList.remove('hl');
    const row = hc.rows.get(n);
    if (row) { row.classList.add('hl'); row.scrollIntoView({ block: 'center' }); }
  });
  return a;
}

function pairCell(e) {
  const td = el('td');
  td.dataset.name = 'pair';
  if (e.p) {
    td.appendChild(pairLink(e.p, (e.w === 'uart' ? 'acks #' : 'answers #') + e.p));
    td.appendChild(el('span', ' ' + e.ms.toFixed(1) + ' ms' + (e.ak ? ' (' + e.ak + ' frames)' : '')));
  }
  if (e.answeredBy) {
    td.appendChild(pairLink(e.answeredBy, (e.w === 'uart' ? 'acked by #' : 'answered by #') + e.answeredBy));
    td.appendChild(el('span', ' ' + e.answerMs.toFixed(1) + ' ms'));
  }
  if (e.re) td.appendChild(el('span', ' again, first #' + e.re));
  if (e.f) td.appendChild(el('span', ' (' + e.f + ' idle probes folded before)'));
  return td;
}

function makeRow(e) {
  const tr = el('tr', null, 'w-' + e.w);
  tr.dataset.n = e.n;
  if (e.tr) tr.dataset.trace = e.tr;
  if (e.m) tr.dataset.method = e.m;
  for (const [text, name] of [[e.n], [clock(e.t)], [e.w, 'wire'], [e.d || ''], [e.tp || (e.k || ''), 'topic'],
    [e.m || '', 'method'], [e.tr || '', 'trace'], [e.dv || '', 'device']]) {
    const td = el('td', text);
    if (name) td.dataset.name = name;
    tr.appendChild(td);
  }
  tr.appendChild(pairCell(e));
  const msg = el('td', null, 'msg');
  msg.appendChild(el('div', (e.x || '') + (e.cut ? '  … (' + e.cut + ' bytes, cut)' : '')));
  msg.dataset.name = 'message';
  msg.addEventListener('click', () => msg.classList.toggle('open'));
  tr.appendChild(msg);
  return tr;
}

function keep(e) {
  hc.events.push(e);
  hc.byN.set(e.n, e);
  // Trimmed in steps: shifting one at a time would move the whole array each event.
  if (hc.events.length > EVENTS_MAX + EVENTS_MAX / 10) {
    for (const old of hc.events.splice(0, hc.events.length - EVENTS_MAX)) hc.byN.delete(old.n);
  }
  if (e.p) {
    const req = hc.byN.get(e.p);
    if (req) {
      req.answeredBy = e.n;
      req.answerMs = e.ms;
      const row = hc.rows.get(req.n);
      if (row) row.replaceChild(pairCell(req), row.querySelector('td[data-name="pair"]'));
    }
  }
  if (e.w === 'uart' && e.f) hc.folded += e.f;
}

function addRows(list) {
  const body = $('#log tbody');
  const frag = document.createDocumentFragment();
  for (let i = list.length - 1; i >= 0; --i) {
    const row = makeRow(list[i]);
    hc.rows.set(list[i].n, row);
    frag.appendChild(row);
  }
  body.insertBefore(frag, body.firstChild);
  while (body.rows.length > ROWS_MAX) {
    const last = body.lastChild;
    hc.rows.delete(Number(last.dataset.n));
    last.remove();
  }
}

function flush() {
  hc.flushQueued = false;
  const batch = hc.pending;
  hc.pending = [];
  const shown = [];
  for (const e of batch) {
    if (e.n <= hc.lastN && !e.gap) continue;
    if (!e.gap) hc.lastN = e.n;
    keep(e);
    if (e.gap || matches(e)) shown.push(e);
  }
  hc.shown += batch.length;
  // Rows beyond the table's bound would be dropped at once: only the newest are made.
  if (shown.length) addRows(shown.length > ROWS_MAX ? shown.slice(-ROWS_MAX) : shown);
  $('#folded').textContent = hc.view ? hc.view.mcu.probes + ' idle probes and their acks folded' : '';
  const secs = (performance.now() - hc.started) / 1000;
  $('#stats').textContent = hc.shown + ' events shown (' + (hc.shown / secs).toFixed(0) + '/s), #' + hc.lastN;
}

function queue(list) {
  for (const e of list) hc.pending.push(e);
  hc.received += list.length;
  if (!hc.flushQueued) {
    hc.flushQueued = true;
    setTimeout(flush, 40);
  }
}

function rerender() {
  const body = $('#log tbody');
  body.replaceChildren();
  hc.rows.clear();
  const list = hc.events.filter((e) => e.gap || matches(e)).slice(-ROWS_MAX);
  addRows(list);
}

function setupFilters() {
  const box = $('#wires');
  for (const w of WIRES) {
    const label = el('label');
    const cb = el('input');
    cb.type = 'checkbox';
    cb.checked = true;
    cb.dataset.wire = w;
    cb.addEventListener('change', () => {
      if (cb.checked) hc.filters.wires.add(w); else hc.filters.wires.delete(w);
      rerender();
    });
    label.appendChild(cb);
    label.appendChild(document.createTextNode(' ' + w));
    box.appendChild(label);
  }
  for (const name of ['topic', 'method', 'device', 'trace', 'text']) {
    $('#f-' + name).addEventListener('input', (ev) => { hc.filters[name] = ev.target.value.toLowerCase(); rerender(); });
  }
}

// ---- controls ----

function buildControls(list, enabled) {
  const box = $('#controls');
  box.replaceChildren();
  $('#controls-note').textContent = enabled ? '' : 'Read-only: start hubconsole with --control to use these.';
  for (const k of list) {
    const form = el('form', null, 'control');
    form.dataset.control = k.id;
    const h = el('h3', k.label + ' ');
    h.appendChild(el('span', k.what || k.group, 'group'));
    form.appendChild(h);
    for (const f of k.fields) {
      const label = el('label', f.name + (f.required ? '' : ' (optional)'));
      const input = el('input');
      input.name = f.name;
      input.value = f.initial;
      if (f.kind === 'number') input.inputMode = 'decimal';
      label.appendChild(input);
      form.appendChild(label);
    }
    const button = el('button', 'send');
    button.type = 'submit';
    button.disabled = !enabled;
    form.appendChild(button);
    const result = el('div', null, 'result');
    form.appendChild(result);
    form.addEventListener('submit', (ev) => { ev.preventDefault(); runControl(k, form, result); });
    box.appendChild(form);
  }
}

async function runControl(k, form, result) {
  const fields = {};
  for (const input of form.querySelectorAll('input')) fields[input.name] = input.value;
  result.replaceChildren(el('span', 'sending…'));
  let answer;
  try {
    const r = await fetch('/api/control', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ id: k.id, fields }),
    });
    answer = await r.json();
  } catch (err) {
    answer = { ok: false, error: String(err) };
  }
  if (!answer.ok) {
    result.replaceChildren(el('span', 'refused: ' + answer.error, 'error'));
    return;
  }
  const sent = el('div', 'sent on ' + answer.wire + ' ' + answer.topic + ': ' + answer.sent, 'sent');
  const reply = el('div', answer.traceId ? 'waiting for the answer…' : '', 'answer');
  result.replaceChildren(sent, reply);
  if (answer.traceId) watchAnswer(answer.traceId, reply);
}

// The hub's answer: the message that pairs with ours on the wire we sent it on.
function watchAnswer(trace, box) {
  const started = Date.now();
  const look = () => {
    const hit = hc.events.find((e) => e.tr === trace && e.p && (e.w === 'cloud' || e.w === 'bus'));
    if (hit) {
      box.textContent = 'answer (#' + hit.n + ', ' + hit.ms.toFixed(1) + ' ms): ' + hit.x;
      box.dataset.answered = hit.n;
      return;
    }
    if (Date.now() - started > 30000) { box.textContent = 'no answer within 30 s'; return; }
    setTimeout(look, 200);
  };
  look();
}

// ---- the stream ----

function openStream() {
  const es = new EventSource('/api/events?from=' + hc.lastN);
  const status = (text, cls) => { hc.stream = text; $('#stream').textContent = text; $('#stream').className = 'badge ' + cls; };
  es.addEventListener('open', () => status('live', 'up'));
  es.addEventListener('error', () => status('console unreachable, retrying', 'down'));
  es.addEventListener('log', (m) => {
    const list = JSON.parse(m.data);
    if (list.length) hc.serverLast = list[list.length - 1].n;
    queue(list);
  });
  es.addEventListener('view', (m) => applyView(JSON.parse(m.data)));
  es.addEventListener('run', (m) => { if (JSON.parse(m.data).run !== hc.run) location.reload(); });
  es.addEventListener('gap', (m) => {
    const lost = JSON.parse(m.data).lost;
    queue([{ n: hc.lastN, gap: true, w: 'console', t: Date.now() / 1000, x: lost + ' events lost: the page fell behind the ring' }]);
  });
}

async function start() {
  setupFilters();
  const s = await (await fetch('/api/state')).json();
  hc.run = s.run;
  $('#mode').textContent = (s.control ? 'controls on' : 'read-only') + (s.sim ? ', simulator' : '') + ', ring ' + s.ring;
  buildControls(s.controls, s.control);
  applyView(s.view);
  queue(s.events);
  flush();
  hc.lastN = s.last;
  openStream();
}

document.addEventListener('DOMContentLoaded', start);
