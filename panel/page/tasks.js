// Task Manager: the other computer's processes, performance, startup entries
// and services.

const tm = {
  busy: false,
  lastDevice: null,
  perfHistory: {cpu: [], memory: [], disk: [], network: [], gpu: []},
  perfHist: {},
  procSort: 'cpu',
  openGroups: new Set(),
  tmTab: 'procs',
  perfSel: 'cpu',
  serviceItems: [],
  startupLoaded: false,
  servicesBusy: false,
  startupBusy: false,
};

const COLORS = {cpu: '#0a84ff', memory: '#14a3a3', disk: '#16a37f', network: '#e8710a', gpu: '#5d7690'};

function pushSeries(list, v, max) {
  list.push(num(v));
  while (list.length > max) list.shift();
}

// An area graph of a series in a box of w x h units, newest value at the right:
// a soft fill with a line along its top.
function areaGraph(color, w, h) {
  const svg = svgEl('svg', {viewBox: '0 0 ' + w + ' ' + h, preserveAspectRatio: 'none', 'aria-hidden': 'true'});
  svg.classList.add('res-graph');
  svg.append(svgEl('path', {class: 'area', fill: color}), svgEl('path', {class: 'line', stroke: color}));
  return svg;
}
function graphPoints(series, points, max, w, h, top) {
  const n = series.length;
  const step = w / (points - 1);
  return series.map((v, i) => [w - (n - 1 - i) * step, h - Math.min(1, Math.max(0, num(v) / (max || 1))) * top]);
}
function setGraph(svg, series, points, max, top) {
  const vb = svg.viewBox.baseVal;
  const pts = graphPoints(series, points, max, vb.width, vb.height, top);
  const [area, line] = svg.querySelectorAll('path');
  if (!pts.length) {
    area.setAttribute('d', '');
    line.setAttribute('d', '');
    return;
  }
  const xy = (p) => p[0].toFixed(2) + ' ' + p[1].toFixed(2);
  const l = 'M' + pts.map(xy).join('L');
  line.setAttribute('d', l);
  area.setAttribute('d', l + 'L' + vb.width + ' ' + vb.height + 'L' + pts[0][0].toFixed(2) + ' ' + vb.height + 'Z');
}
const seriesMax = (list, floor) => Math.max(floor, ...list.map(num));

// ---- loader ----

function tmSetStatus(text) {
  setText($('deviceControlStatus'), text);
}
// An action's answer in the Task Manager stays a while after it was given.
function tmAnswer(text, kind) {
  answer($('tmMsg'), text, kind);
}

// Whether the other computer can answer the Task Manager, and the sentence
// each tab shows when it cannot.
const tmReachable = (d) => isPaired(d) && isOnline(d) && isTwoWay(d);
function tmUnreachableText(d, what) {
  if (!d) return 'Loading…';
  return isPaired(d) ? 'Can’t reach the other computer.' : 'Pair with the other computer to see its ' + what + '.';
}

// A table body that holds one sentence across all its columns.
function tableSentence(body, text) {
  rebuild(body, ['sentence', text], (tb) => {
    const tr = el('tr', 'empty-row');
    const cols = body.closest('table').querySelectorAll('thead th').length || 1;
    tr.append(el('td', 'row-sub wrap', text, {colspan: cols}));
    tb.append(tr);
  });
}

function drawTmUnreachable(d) {
  $('resourceMetrics').replaceChildren();
  forget($('resourceMetrics'));
  $('procHead').replaceChildren();
  forget($('procHead'));
  tableSentence($('processList'), tmUnreachableText(d, 'processes'));
  tm.lastDevice = null;
  drawPerfEmpty(tmUnreachableText(d, 'performance'));
  if (!tm.startupBusy) tableSentence($('startupList'), tmUnreachableText(d, 'startup apps'));
  tm.serviceItems = [];
  drawServices();
  speakerUnavailable();
}

async function tmLoad() {
  if (S.currentPage !== 'devices' || tm.busy) return;
  const d = S.last;
  if (!tmReachable(d)) {
    drawTmUnreachable(d);
    tmSetStatus(tmUnreachableText(d, 'resources'));
    return;
  }
  tm.busy = true;
  if (!tm.lastDevice) {
    tableSentence($('processList'), 'Loading…');
    drawPerfEmpty('Loading…');
  }
  try {
    const r = await api('/api/device/resources');
    if (!r.ok) throw new Error(str(r.msg) || 'Couldn’t get the list');
    const s = parseMsg(r.msg, null);
    if (!s || typeof s !== 'object') throw new Error('Couldn’t get the list');
    tmSetStatus(peerLabel(S.last, 'Other computer'));
    drawSample(s);
  } catch (e) {
    tmSetStatus(errText(e));
    speakerUnavailable();
    if (!tm.lastDevice) {
      tableSentence($('processList'), errText(e));
      drawPerfEmpty(errText(e));
    }
  } finally {
    tm.busy = false;
  }
}

// The Performance tab before a sample or when none can come: one sentence.
function drawPerfEmpty(text) {
  show($('perfBody'), !text);
  show($('perfEmpty'), !!text);
  setText($('perfEmpty'), text);
}

function selectTmTab(tab) {
  tm.tmTab = tab;
  for (const b of document.querySelectorAll('#tmTabs [data-tm]')) {
    b.setAttribute('aria-selected', b.dataset.tm === tab ? 'true' : 'false');
    b.tabIndex = b.dataset.tm === tab ? 0 : -1;
  }
  for (const p of document.querySelectorAll('[data-tm-panel]')) show(p, p.dataset.tmPanel === tab);
  if (tab === 'perf') {
    if (tm.lastDevice) drawPerf(tm.lastDevice);
    else drawPerfEmpty(tmReachable(S.last) ? 'Loading…' : tmUnreachableText(S.last, 'performance'));
  }
  if (tab === 'startup') loadStartup();
  if (tab === 'services') loadServices();
}

function drawSample(s) {
  tm.lastDevice = s;
  const gpu = s.gpu && typeof s.gpu === 'object' ? s.gpu : null;
  // Performance series, one per resource key.
  const keys = perfResources(s);
  for (const k of keys) {
    if (!tm.perfHist[k.key]) tm.perfHist[k.key] = [];
    pushSeries(tm.perfHist[k.key], k.value, 60);
  }
  if (tm.tmTab === 'perf') drawPerf(s);
  const h = tm.perfHistory;
  pushSeries(h.cpu, s.cpu, 40);
  pushSeries(h.memory, s.memory, 40);
  pushSeries(h.network, s.network, 40);
  pushSeries(h.disk, s.diskIO, 40);
  pushSeries(h.gpu, gpu ? gpu.util : 0, 40);
  drawCards(s);
  drawSpeaker(s.audio);
  drawProcs();
}

// ---- resource cards ----

function drawCards(s) {
  const gpu = s.gpu && typeof s.gpu === 'object' ? s.gpu : null;
  const h = tm.perfHistory;
  const cores = s.cores || s.logical;
  const cards = [
    {key: 'cpu', name: 'CPU', value: pct(s.cpu), line: (cores ? cores + ' cores' : '') + (s.uptime ? (cores ? ' · ' : '') + 'up ' + fmtUptime(s.uptime) : ''), max: 100},
    {key: 'memory', name: 'Memory', value: pct(s.memory), line: fmtSize(s.memUsed) + ' / ' + fmtSize(s.memTotal), max: 100},
    {key: 'disk', name: 'Disk', value: s.diskIO === undefined || s.diskIO === null ? '—' : fmtRate(s.diskIO), line: 'System disk ' + pct(s.disk) + ' full', max: seriesMax(h.disk, 1)},
    {key: 'network', name: 'Network', value: fmtNetRate(s.network), line: 'Up: ' + fmtRate(s.netUp) + ' · Down: ' + fmtRate(s.netDown), max: seriesMax(h.network, 1)},
  ];
  if (gpu) {
    const temp = gpu.temp ? Math.round(num(gpu.temp)) + ' °C · ' : '';
    cards.push({key: 'gpu', name: 'GPU', value: pct(gpu.util), line: temp + fmtSize(gpu.memUsed) + ' / ' + fmtSize(gpu.memTotal), max: 100});
  }
  const box = $('resourceMetrics');
  rebuild(box, cards.map((c) => c.key), (b) => {
    for (const c of cards) {
      const card = el('div', 'res-card', null, {'data-key': c.key});
      card.append(el('div', 'res-name', c.name), el('div', 'res-value'), el('div', 'res-line'));
      card.append(areaGraph(COLORS[c.key], 100, 44));
      b.append(card);
    }
  });
  for (const c of cards) {
    const card = box.querySelector('[data-key="' + c.key + '"]');
    if (!card) continue;
    setText(card.querySelector('.res-value'), c.value);
    setText(card.querySelector('.res-line'), c.line);
    setTitle(card, str(s.cpuName));
    setGraph(card.querySelector('svg'), h[c.key], 40, c.max, 42);
  }
}

// ---- speaker ----

function speakerButtons() {
  return [...document.querySelectorAll('[data-audio]'), $('refreshResources')];
}
function speakerUnavailable() {
  setText($('deviceVolume'), 'Speaker unavailable');
  for (const b of speakerButtons()) b.disabled = true;
}
function drawSpeaker(audio) {
  if (!audio || typeof audio !== 'object') {
    speakerUnavailable();
    return;
  }
  const muted = !!audio.muted;
  setText($('deviceVolume'), (muted ? 'Muted · ' : 'Speaker · ') + Math.round(num(audio.volume)) + '%');
  const m = $('togglePeerMute');
  setText(m, muted ? 'Unmute' : 'Mute');
  m.dataset.audio = muted ? 'unmute' : 'mute';
  for (const b of speakerButtons()) b.disabled = false;
}
async function speakerAction(action) {
  try {
    const r = await api('/api/device/audio', {action});
    if (!r.ok) throw new Error(str(r.msg) || 'Failed');
    drawSpeaker(parseMsg(r.msg, null));
  } catch (e) {
    tmSetStatus(errText(e));
  }
}

// ---- processes ----

function processGroups(s) {
  const groups = new Map();
  for (const p of asList(s.processes)) {
    if (!p || typeof p !== 'object') continue;
    const key = str(p.name).toLowerCase();
    let g = groups.get(key);
    if (!g) {
      g = {key, name: str(p.name).replace(/\.exe$/i, ''), members: [], cpu: 0, memory: 0, disk: 0, gpu: 0, app: false};
      groups.set(key, g);
    }
    g.members.push(p);
    g.cpu += num(p.cpu);
    g.memory += num(p.memory);
    g.disk += num(p.disk);
    g.gpu += num(p.gpu);
    if (p.canClose) g.app = true;
  }
  for (const g of groups.values()) g.gpu = Math.min(100, g.gpu);
  return [...groups.values()];
}

function sortGroups(list) {
  const k = tm.procSort;
  if (k === 'name') return list.sort((a, b) => nameCollator.compare(a.name, b.name));
  return list.sort((a, b) => b[k] - a[k] || nameCollator.compare(a.name, b.name));
}

function drawProcHead(s, hasGpu) {
  const gpu = s.gpu && typeof s.gpu === 'object' ? s.gpu : null;
  const cols = [
    ['name', 'Name', ''],
    ['cpu', 'CPU', pct(s.cpu)],
    ['memory', 'Memory', pct(s.memory)],
    ['disk', 'Disk', s.diskIO === undefined || s.diskIO === null ? '—' : fmtRate(s.diskIO)],
  ];
  if (hasGpu) cols.push(['gpu', 'GPU', pct(gpu && gpu.util)]);
  rebuild($('procHead'), [cols, tm.procSort], (row) => {
    for (const [key, label, total] of cols) {
      const th = el('th', key === 'name' ? '' : 'num', null, {scope: 'col'});
      if (tm.procSort === key) th.setAttribute('aria-sort', key === 'name' ? 'ascending' : 'descending');
      // The button is named by its column alone; the machine's total above it
      // is a figure of its own, read with the column's header.
      if (key !== 'name') th.append(el('span', 'total', total));
      const b = el('button', '', label, {type: 'button', 'data-sort': key});
      b.addEventListener('click', () => {
        tm.procSort = key;
        drawProcs(true);
        const again = $('procHead').querySelector('[data-sort="' + key + '"]');
        if (again) again.focus();
      });
      th.append(b);
      row.append(th);
    }
    const act = el('th', 'act', null, {scope: 'col'});
    act.append(el('span', 'sr-only', 'Action'));
    row.append(act);
  });
}

function tint(td, share) {
  share = Math.max(0, Math.min(1, share));
  if (share >= 0.02) td.style.backgroundColor = 'rgba(255, 196, 0, ' + (0.1 + 0.45 * share).toFixed(3) + ')';
}

function processIcon(g) {
  if (isWinLook()) {
    const first = g.members[0] || {};
    const src = iconSrc(first.iconUrl);
    if (src) {
      const img = imgIcon(src, 'tiny');
      img.addEventListener('error', () => img.replaceWith(appIcon('exe:' + g.key, {exe: str(first.name)}, g.name, 'tiny', true)));
      return img;
    }
    return appIcon('exe:' + g.key, {exe: str(first.name)}, g.name, 'tiny', true);
  }
  return appIcon('exe:' + g.key, {exe: str((g.members[0] || {}).name)}, g.name, 'tiny');
}

const narrowProcs = window.matchMedia('(max-width: 600px)');
narrowProcs.addEventListener('change', () => {
  forget($('processList'));
  drawProcs(true);
});

function drawProcs(force) {
  const s = tm.lastDevice;
  if (!s) return;
  const gpu = s.gpu && typeof s.gpu === 'object';
  drawProcHead(s, gpu);
  const body = $('processList');
  const table = body.closest('table');
  if (!force && table.contains(document.activeElement)) return;
  const q = fold($('processSearch').value).trim();
  let groups = processGroups(s);
  if (q) {
    groups = groups.filter((g) => fold(g.name).includes(q) || g.members.some((p) => String(Math.trunc(num(p.pid))).includes(q)));
  }
  groups = sortGroups(groups);
  const memTotal = num(s.memTotal) || Math.max(1, processGroups(s).reduce((a, g) => a + g.memory, 0));
  const span = gpu ? 6 : 5;
  const sig = [q, tm.procSort, [...tm.openGroups], gpu, narrowProcs.matches, groups.map((g) => [g.key, g.cpu, g.memory, g.disk, g.gpu, g.app, g.members.map((p) => [p.pid, p.memory, str(p.iconUrl).length])])];
  rebuild(body, sig, (tb) => {
    if (!groups.length) {
      const tr = el('tr', 'empty-row');
      tr.append(el('td', 'row-sub wrap', q ? 'No processes match this search.' : 'No processes to show.', {colspan: span}));
      tb.append(tr);
      return;
    }
    const parts = [['Apps', groups.filter((g) => g.app)], ['Background processes', groups.filter((g) => !g.app)]];
    for (const [title, list] of parts) {
      if (!list.length) continue;
      const head = el('tr', 'group-head');
      head.append(el('td', '', title + ' (' + list.length + ')', {colspan: span}));
      tb.append(head);
      for (const g of list) {
        tb.append(procRow(g, gpu, memTotal, false));
        if (g.members.length > 1 && tm.openGroups.has(g.key)) {
          const kids = [...g.members].sort((a, b) => num(b.memory) - num(a.memory));
          for (const p of kids) tb.append(procRow({...g, name: g.name + ' · ' + Math.trunc(num(p.pid)), members: [p], cpu: num(p.cpu), memory: num(p.memory), disk: num(p.disk), gpu: Math.min(100, num(p.gpu)), app: !!p.canClose, child: true}, gpu, memTotal, true));
        }
      }
    }
  });
}

function procRow(g, gpu, memTotal, child) {
  // Keyed, so a redraw while a row's control has focus gives it back to that row.
  const tr = el('tr', child ? 'child' : '', null, {'data-key': child ? g.key + ':' + Math.trunc(num((g.members[0] || {}).pid)) : g.key});
  const nameCell = el('td');
  const wrap = el('span', 'cell-name');
  if (!child && g.members.length > 1) {
    const open = tm.openGroups.has(g.key);
    const caret = el('button', 'caret', open ? '▾' : '▸', {type: 'button', 'aria-expanded': open ? 'true' : 'false', 'aria-label': (open ? 'Collapse ' : 'Expand ') + g.name});
    caret.addEventListener('click', () => {
      if (tm.openGroups.has(g.key)) tm.openGroups.delete(g.key);
      else tm.openGroups.add(g.key);
      drawProcs(true);
    });
    wrap.append(caret);
  }
  wrap.append(processIcon(g), el('span', '', g.name + (!child && g.members.length > 1 ? ' (' + g.members.length + ')' : '')));
  nameCell.append(wrap);
  tr.append(nameCell);
  const cells = [
    [g.cpu.toFixed(1) + '%', g.cpu / 25],
    [fmtSize(g.memory), (g.memory * 4) / memTotal],
    [g.disk > 0 ? fmtRate(g.disk) : '0 MB/s', g.disk / 20000000],
  ];
  if (gpu) cells.push([g.gpu.toFixed(1) + '%', g.gpu / 25]);
  for (const [text, share] of cells) {
    const td = el('td', 'num', text);
    tint(td, share);
    tr.append(td);
  }
  const act = el('td', 'num act');
  const closable = g.members.filter((p) => p.canClose);
  if (closable.length) {
    // In narrow windows, where the figures scroll sideways, the button stands
    // under the name, where it covers none of them.
    const b = endTaskButton(g.name, closable);
    if (narrowProcs.matches) {
      b.classList.add('under-name');
      nameCell.append(b);
    } else {
      act.append(b);
    }
  }
  tr.append(act);
  return tr;
}

function endTaskButton(name, members) {
  const b = el('button', 'ghost small', 'End task', {type: 'button'});
  b.addEventListener('click', async () => {
    if (isBusy(b)) return;
    if (!window.confirm('Close ' + name + ' on the ' + peerRole(S.last) + '?')) return;
    setBusy(b, true);
    let lastErr = '';
    for (const p of members) {
      try {
        const r = await api('/api/device/close', {pid: String(Math.trunc(num(p.pid))), birth: String(Math.trunc(num(p.birth)))});
        if (!r.ok) lastErr = str(r.msg) || 'Failed';
      } catch (e) {
        lastErr = errText(e);
      }
    }
    // The answer has a line of its own, which the 2-second loader leaves alone.
    tmAnswer(lastErr || 'Close request sent.', lastErr ? 'bad' : 'ok');
    setBusy(b, false);
    setTimeout(tmLoad, 1200);
  });
  return b;
}

// ---- performance ----

function perfResources(s) {
  const gpu = s.gpu && typeof s.gpu === 'object' ? s.gpu : null;
  const out = [];
  const ghz = num(s.cpuMHz) > 0 ? (num(s.cpuMHz) / 1000).toFixed(2) + ' GHz' : '';
  out.push({
    key: 'cpu', title: 'CPU', color: COLORS.cpu, value: num(s.cpu), floor: 100, fixedMax: true,
    line: pct(s.cpu) + (ghz ? ' ' + ghz : ''), sub: str(s.cpuName),
    stats: [['Utilization', pct(s.cpu)], ['Speed', ghz || '—'], ['Processes', statNum(s.procCount)], ['Threads', statNum(s.threads)], ['Cores', statNum(s.cores)], ['Logical processors', statNum(s.logical)], ['Up time', s.uptime ? fmtUptime(s.uptime) : '—']],
  });
  const memLine = num(s.memTotal) > 0 ? fmtSize(s.memUsed) + '/' + fmtSize(s.memTotal) + ' (' + pct(s.memory) + ')' : pct(s.memory);
  out.push({
    key: 'memory', title: 'Memory', color: COLORS.memory, value: num(s.memory), floor: 100, fixedMax: true,
    line: memLine, sub: num(s.memTotal) > 0 ? fmtSize(s.memTotal) : '',
    stats: [['In use', sizeOrDash(s.memUsed)], ['Available', sizeOrDash(s.memAvail)], ['Swap', num(s.swapTotal) > 0 ? fmtSize(s.swapUsed) + ' / ' + fmtSize(s.swapTotal) : '—'], ['Total', sizeOrDash(s.memTotal)]],
  });
  for (const disk of asList(s.disks)) {
    if (!disk || typeof disk !== 'object') continue;
    const rw = num(disk.read) + num(disk.write);
    const known = num(disk.total) > 0;
    out.push({
      key: 'disk:' + str(disk.name), title: 'Disk ' + str(disk.name), color: COLORS.disk, value: rw, floor: 1048576,
      line: fmtRate(rw) + (known ? ' · ' + Math.round(num(disk.used)) + '% full' : ''),
      sub: known ? fmtSize(disk.free) + ' free of ' + fmtSize(disk.total) : '',
      stats: [['Read', fmtRate(disk.read)], ['Write', fmtRate(disk.write)], ['Used', known ? pct(disk.used) : '—'], ['Free space', known ? fmtSize(disk.free) : '—'], ['Capacity', known ? fmtSize(disk.total) : '—']],
    });
  }
  out.push({
    key: 'net', title: 'Network', color: COLORS.network, value: num(s.netUp) + num(s.netDown), floor: 131072,
    line: 'Up: ' + fmtRate(s.netUp) + ' Down: ' + fmtRate(s.netDown), sub: '',
    stats: [['Sent', fmtRate(s.netUp)], ['Received', fmtRate(s.netDown)]],
  });
  if (gpu) {
    out.push({
      key: 'gpu', title: 'GPU', color: COLORS.gpu, value: num(gpu.util), floor: 100, fixedMax: true,
      line: pct(gpu.util) + (gpu.temp ? ' (' + Math.round(num(gpu.temp)) + ' °C)' : ''), sub: str(gpu.name),
      stats: [['Utilization', pct(gpu.util)], ['Video encode', gpu.encoder === undefined || gpu.encoder === null ? '—' : pct(gpu.encoder)], ['GPU memory', num(gpu.memTotal) > 0 ? fmtSize(gpu.memUsed) + ' / ' + fmtSize(gpu.memTotal) : '—'], ['Temperature', gpu.temp ? Math.round(num(gpu.temp)) + ' °C' : '—'], ['Power', gpu.power ? Math.round(num(gpu.power)) + ' W' : '—']],
    });
  }
  return out;
}
const statNum = (v) => (v === undefined || v === null || v === '' ? '—' : Math.trunc(num(v)).toLocaleString('en-US'));
const sizeOrDash = (v) => (v === undefined || v === null ? '—' : fmtSize(v));

function resMax(r) {
  return r.fixedMax ? 100 : seriesMax(tm.perfHist[r.key] || [], r.floor);
}

function drawPerf(s) {
  drawPerfEmpty('');
  const res = perfResources(s);
  if (!res.some((r) => r.key === tm.perfSel)) tm.perfSel = 'cpu';
  const list = $('perfList');
  rebuild(list, res.map((r) => r.key), (box) => {
    for (const r of res) {
      const item = el('div', 'perf-item', null, {role: 'option', 'data-key': r.key, tabindex: '-1'});
      const g = areaGraph(r.color, 100, 100);
      const t = el('div', 'row-text');
      t.append(el('div', 'row-title', r.title), el('div', 'row-sub'));
      item.append(g, t);
      item.addEventListener('click', () => {
        tm.perfSel = r.key;
        if (tm.lastDevice) drawPerf(tm.lastDevice);
      });
      box.append(item);
    }
  });
  for (const r of res) {
    const item = list.querySelector('[data-key="' + CSS.escape(r.key) + '"]');
    if (!item) continue;
    item.setAttribute('aria-selected', r.key === tm.perfSel ? 'true' : 'false');
    // One Tab stop: the selected resource; the arrows move the selection.
    item.tabIndex = r.key === tm.perfSel ? 0 : -1;
    setText(item.querySelector('.row-sub'), r.line);
    setGraph(item.querySelector('svg'), tm.perfHist[r.key] || [], 60, resMax(r), 98);
  }
  const sel = res.find((r) => r.key === tm.perfSel);
  setText($('pdTitle'), sel.title);
  setText($('pdSub'), sel.sub);
  const graph = $('pdGraph');
  rebuild(graph, [sel.key], (box) => {
    const svg = areaGraph(sel.color, 100, 100);
    box.append(svg, el('span', 'pd-scale'));
  });
  const max = resMax(sel);
  setText(graph.querySelector('.pd-scale'), sel.fixedMax ? '100%' : fmtRate(max));
  setGraph(graph.querySelector('svg'), tm.perfHist[sel.key] || [], 60, max, 98);

  const cores = sel.key === 'cpu' ? asList(s.cpuCores) : [];
  const coreBox = $('pdCores');
  rebuild(coreBox, [sel.key, cores.length], (box) => {
    for (let i = 0; i < cores.length; i++) {
      const c = el('div', 'pd-core');
      c.append(el('span'));
      box.append(c);
    }
  });
  [...coreBox.children].forEach((c, i) => {
    const v = Math.max(0, Math.min(100, num(cores[i])));
    c.firstChild.style.height = v + '%';
    setTitle(c, Math.round(v) + '%');
  });
  rebuild($('pdStats'), sel.stats, (box) => {
    for (const [label, value] of sel.stats) {
      const st = el('div', 'pd-stat');
      st.append(el('div', 'row-sub', label), el('div', 'stat-value', value));
      box.append(st);
    }
  });
}

// The resources list answers its arrow keys as a list box does: Up/Down (and
// Left/Right in the narrow strip), Home and End select and focus.
function wirePerfKeys() {
  const list = $('perfList');
  list.addEventListener('keydown', (ev) => {
    const items = [...list.querySelectorAll('[role="option"]')];
    const i = items.indexOf(ev.target.closest('[role="option"]'));
    if (i < 0) return;
    const to = {ArrowDown: i + 1, ArrowRight: i + 1, ArrowUp: i - 1, ArrowLeft: i - 1, Home: 0, End: items.length - 1}[ev.key];
    if (to === undefined) return;
    ev.preventDefault();
    const next = items[Math.max(0, Math.min(items.length - 1, to))];
    tm.perfSel = next.dataset.key;
    if (tm.lastDevice) drawPerf(tm.lastDevice);
    const again = list.querySelector('[data-key="' + CSS.escape(tm.perfSel) + '"]');
    if (again) again.focus();
  });
}
