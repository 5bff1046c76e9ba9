'use strict';
// Shared helpers of the control page: the API client, element building (text
// only: nothing from outside ever becomes markup), formats and redraw guards.

const $ = (id) => document.getElementById(id);
const root = document.documentElement;
const isWinLook = () => root.classList.contains('win');
const isMacRole = () => root.classList.contains('mac');

// ---- API client ----

// Every value goes out as a string: the agent decodes a JSON object of texts
// and reads anything else as empty.
function stringBody(body) {
  const out = {};
  for (const [k, v] of Object.entries(body || {})) {
    out[k] = v === undefined || v === null ? '' : String(v);
  }
  return JSON.stringify(out);
}

async function readJSON(resp) {
  const text = await resp.text();
  let data;
  try {
    data = JSON.parse(text);
  } catch (e) {
    throw new Error(text.trim() || 'HTTP ' + resp.status);
  }
  if (data === null || typeof data !== 'object') throw new Error('Unexpected answer');
  return data;
}

async function api(route, body) {
  const resp = await fetch(route, {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'X-Tesmora': '1'},
    body: stringBody(body),
    cache: 'no-store',
  });
  return readJSON(resp);
}

// A list or object that travels as JSON text inside "msg"; null and junk read as empty.
function parseMsg(msg, fallback) {
  if (typeof msg !== 'string' || msg === '') return fallback;
  try {
    const v = JSON.parse(msg);
    return v === null || v === undefined ? fallback : v;
  } catch (e) {
    return fallback;
  }
}
const asList = (v) => (Array.isArray(v) ? v : []);
const str = (v) => (v === undefined || v === null ? '' : String(v));
const num = (v) => (typeof v === 'number' && isFinite(v) ? v : Number(v) || 0);
// A message as the page shows it: a leading "Error: " from the agent's log
// style is left out, the colour of the line says it failed.
const plainMsg = (text) => str(text).replace(/^\s*Error:\s*/i, '');
const errText = (e) => plainMsg(e && e.message ? e.message : e) || 'Failed';

// ---- elements ----

// Builds an element; `text` always lands as textContent, attributes as attributes.
function el(tag, cls, text, attrs) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      node.setAttribute(k, v === true ? '' : String(v));
    }
  }
  return node;
}

const SVGNS = 'http://www.w3.org/2000/svg';
function svgEl(tag, attrs) {
  const node = document.createElementNS(SVGNS, tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
  return node;
}

function setText(node, text) {
  if (!node) return;
  text = str(text);
  if (node.textContent !== text) node.textContent = text;
}
function setTitle(node, text) {
  if (!node) return;
  text = str(text);
  if (text === '') {
    if (node.hasAttribute('title')) node.removeAttribute('title');
  } else if (node.getAttribute('title') !== text) {
    node.setAttribute('title', text);
  }
}
function show(node, on) {
  if (!node) return;
  on = !!on;
  if (node.hidden === on) node.hidden = !on;
}
function setClass(node, cls, on) {
  if (node && node.classList.contains(cls) !== !!on) node.classList.toggle(cls, !!on);
}
// A message line: text plus an ok / bad colour.
function setMsg(node, text, kind) {
  if (!node) return;
  setText(node, text);
  setClass(node, 'ok', kind === 'ok');
  setClass(node, 'bad', kind === 'bad');
}
// A field is never overwritten while the user is in it.
function setValue(input, value) {
  if (!input || document.activeElement === input) return;
  value = str(value);
  if (input.value !== value) input.value = value;
}
function setChecked(input, on) {
  // A switch whose change is still on its way keeps what the user chose.
  if (input && input.getAttribute('aria-busy') !== 'true' && input.checked !== !!on) input.checked = !!on;
}
function setDot(node, kind) {
  if (!node) return;
  const want = 'dot' + (kind ? ' ' + kind : '');
  if (node.className !== want) node.className = want;
}

// Rebuilds a container only when the signature of what it shows changed.
// Keyboard focus inside it survives: it goes back to the row of the same key
// (data-key), else to the control at the same place, else to the nearest
// control of its card, never to the page's body.
const signatures = new WeakMap();
function rebuild(container, data, build) {
  if (!container) return false;
  const sig = JSON.stringify(data);
  if (signatures.get(container) === sig) return false;
  signatures.set(container, sig);
  const had = container.contains(document.activeElement) ? document.activeElement : null;
  const mark = had ? focusMark(container, had) : null;
  container.replaceChildren();
  build(container);
  if (mark) restoreFocus(container, mark);
  return true;
}

const FOCUSABLE = 'button, input, select, textarea, summary, a[href], [tabindex="0"]';
const focusables = (box) => [...box.querySelectorAll(FOCUSABLE)].filter((c) => !c.disabled && c.getClientRects().length > 0);

function focusMark(container, node) {
  const row = node.closest('[data-key]');
  const key = row && container.contains(row) ? row.dataset.key : null;
  const inRow = row ? focusables(row).indexOf(node) : -1;
  return {key, inRow, at: focusables(container).indexOf(node), card: container.closest('.card, .sheet-card') || container};
}

function restoreFocus(container, mark) {
  let to = null;
  if (mark.key !== null) {
    const row = [...container.querySelectorAll('[data-key]')].find((r) => r.dataset.key === mark.key);
    if (row) {
      const inside = focusables(row);
      to = row.matches(FOCUSABLE) && mark.inRow < 0 ? row : inside[Math.max(0, mark.inRow)] || (row.matches(FOCUSABLE) ? row : null);
    }
  }
  if (!to) {
    const all = focusables(container);
    if (all.length) to = all[Math.min(Math.max(0, mark.at), all.length - 1)];
  }
  if (!to) to = focusables(mark.card)[0] || null;
  if (to) to.focus({preventScroll: true});
}

// An action's answer beside its control, one rule everywhere: a success
// goes after 8 s, a failure stays until the next answer in the same place.
// "wait" marks a line that stands while the action runs. opts.rest is the
// text the line goes back to (a hint it stood in for), opts.ms the time a
// success has left when it is drawn again after a redraw.
const answerTimers = new WeakMap();
const ANSWER_MS = 8000;
function answer(node, text, kind, opts) {
  if (!node) return;
  opts = opts || {};
  clearTimeout(answerTimers.get(node));
  const rest = opts.rest || '';
  text = str(text);
  setMsg(node, text || rest, text ? kind : '');
  if (text && kind !== 'bad' && kind !== 'wait') {
    answerTimers.set(node, setTimeout(() => {
      if (node.textContent === text) setMsg(node, rest, '');
    }, opts.ms === undefined ? ANSWER_MS : Math.max(0, opts.ms)));
  }
}

// Answers kept by key across the redraws of a list whose rows are rebuilt:
// the new row's line gets the answer with whatever time a success had left.
function keptAnswers() {
  const store = new Map();
  return {
    say(key, node, text, kind) {
      text = str(text);
      const until = text && kind !== 'bad' && kind !== 'wait' ? Date.now() + ANSWER_MS : Infinity;
      store.set(key, {text, kind, until});
      answer(node, text, kind);
    },
    draw(key, node) {
      const a = store.get(key);
      if (!a || !a.text || Date.now() >= a.until) return;
      answer(node, a.text, a.kind, {ms: a.until === Infinity ? undefined : a.until - Date.now()});
    },
  };
}

// One answer line that stands right under the row or tile that asked: after
// the last tile of the same grid row, or after the list row. A redraw of the
// list puts it back under the row of the same key, or home when that is gone.
function answerBeside(line, anchor, text, kind) {
  if (!line.answerHome) line.answerHome = {parent: line.parentNode, next: line.nextSibling};
  line.dataset.for = anchor ? anchor.dataset.key || '' : '';
  if (anchor) placeUnder(line, anchor);
  else answerHome(line);
  answer(line, text, kind);
}
function placeUnder(line, anchor) {
  let last = anchor;
  const top = anchor.offsetTop;
  for (let n = anchor.nextElementSibling; n && n !== line && n.offsetTop === top; n = n.nextElementSibling) last = n;
  if (last.nextElementSibling !== line) last.after(line);
}
function answerHome(line) {
  const home = line.answerHome;
  if (!home) return;
  if (line.parentNode !== home.parent) home.parent.insertBefore(line, home.next && home.next.parentNode === home.parent ? home.next : null);
}
// After `box` was rebuilt: the line goes under the row it answered, if that
// row is still there.
function answerFollow(line, box) {
  if (!line.answerHome) return;
  const key = line.dataset.for || '';
  const row = key ? [...box.querySelectorAll('[data-key]')].find((r) => r.dataset.key === key) : null;
  if (row) placeUnder(line, row);
  else if (line.parentNode === box || !line.isConnected) answerHome(line);
}

function forget(container) {
  signatures.delete(container);
}

// Removes a one-shot animation class when its animation ends, so a section
// hidden and shown again does not replay it.
function playOnce(node, cls, holdMs) {
  if (!node) return;
  node.classList.remove(cls);
  void node.offsetWidth;
  node.classList.add(cls);
  const done = () => node.classList.remove(cls);
  if (holdMs) {
    setTimeout(done, holdMs);
  } else {
    node.addEventListener('animationend', function end(ev) {
      if (ev.target !== node) return;
      node.removeEventListener('animationend', end);
      done();
    });
  }
}

// A control busy with its action keeps the keyboard focus: it is marked
// busy, not disabled, and its clicks are ignored until it is given back.
function setBusy(node, on, label) {
  if (!node) return;
  if (on) {
    node.setAttribute('aria-disabled', 'true');
    node.setAttribute('aria-busy', 'true');
  } else {
    node.removeAttribute('aria-disabled');
    node.removeAttribute('aria-busy');
  }
  if (label !== undefined) setText(node, label);
}
const isBusy = (node) => !!node && node.getAttribute('aria-busy') === 'true';

// An action button made by the script: busy while the action runs, then it
// refreshes the status and gives itself back if it is still in the page.
function btn(label, cls, action, opts) {
  opts = opts || {};
  const b = el('button', cls, label, {type: 'button'});
  if (opts.title) b.title = opts.title;
  if (opts.label) b.setAttribute('aria-label', opts.label);
  b.addEventListener('click', async (ev) => {
    ev.stopPropagation();
    if (isBusy(b) || b.disabled) return;
    if (opts.confirm && !window.confirm(opts.confirm)) return;
    setBusy(b, true, opts.busy);
    try {
      await action(b);
    } catch (e) {
      if (opts.onError) opts.onError(e);
    }
    try {
      await refresh();
    } catch (e) { /* the poll shows its own failure */ }
    if (b.isConnected) {
      setBusy(b, false, label);
      keepFocusNear(b);
    }
  });
  return b;
}

// ---- case folding and sorting without locale rules ----

// Lower case by the Unicode default mapping, accents removed: a capital I
// always finds "Illustrator", whatever the system's language.
function fold(s) {
  return str(s).toLowerCase().normalize('NFD').replace(/\p{M}+/gu, '');
}
const nameCollator = new Intl.Collator('en', {sensitivity: 'base', numeric: true});

// ---- formats ----

function fmtSize(n) {
  n = num(n);
  if (n >= 1073741824) return (n / 1073741824).toFixed(1) + ' GB';
  if (n >= 104857600) return Math.round(n / 1048576) + ' MB';
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
  if (n >= 1024) return Math.round(n / 1024) + ' KB';
  return Math.round(n) + ' B';
}

// "18.2 / 29.8 GB" when both share a unit, else each with its own.
function fmtPair(used, total) {
  const a = fmtSize(used);
  const b = fmtSize(total);
  const ua = a.split(' ')[1];
  const ub = b.split(' ')[1];
  return ua === ub ? a.split(' ')[0] + ' / ' + b : a + ' / ' + b;
}

function fmtAge(at) {
  const secs = Math.max(0, Date.now() / 1000 - num(at));
  if (secs < 60) return 'now';
  if (secs < 3600) return Math.floor(secs / 60) + ' min';
  if (secs < 86400) return Math.floor(secs / 3600) + ' h';
  return Math.floor(secs / 86400) + ' d';
}

function fmtUptime(secs) {
  secs = Math.max(0, Math.floor(num(secs)));
  const d = Math.floor(secs / 86400);
  const h = Math.floor((secs % 86400) / 3600);
  const m = Math.floor((secs % 3600) / 60);
  return (d ? d + 'd ' : '') + h + 'h ' + m + 'm';
}

const pct = (v) => (v === undefined || v === null || v === '' || !isFinite(Number(v)) ? '—' : Math.round(Number(v)) + '%');

// Network rates in decimal units.
function fmtNetRate(v) {
  if (v === undefined || v === null || !isFinite(Number(v))) return '—';
  v = Number(v);
  if (v >= 1000000) return (v / 1000000).toFixed(1) + ' MB/s';
  return Math.round(v / 1000) + ' KB/s';
}
const fmtRate = (v) => fmtSize(v) + '/s';

const osName = (os) => (os === 'darwin' ? 'Mac' : os === 'windows' ? 'Windows' : str(os));

// Only pictures the page can show without going anywhere: Base64 PNG or JPEG.
const SAFE_ICON = /^data:image\/(png|jpeg);base64,[A-Za-z0-9+/]+={0,2}$/;
function iconSrc(value) {
  const v = str(value).trim();
  if (v === '') return '';
  if (SAFE_ICON.test(v)) return v;
  // Bare Base64 as the Mac sends it: accept it only when it decodes to a PNG or JPEG header.
  if (/^[A-Za-z0-9+/]+={0,2}$/.test(v)) {
    if (v.startsWith('iVBORw0KGgo')) return 'data:image/png;base64,' + v;
    if (v.startsWith('/9j/')) return 'data:image/jpeg;base64,' + v;
  }
  return '';
}

// A letter placeholder in the accent gel, or a plain window glyph.
function letterIcon(name, size) {
  const letter = str(name).trim().charAt(0).toUpperCase() || '?';
  // The letter is drawn by the style sheet, so it is no part of a tile's text.
  return el('span', 'app-icon letter-icon' + (size ? ' ' + size : ''), null, {'aria-hidden': 'true', 'data-letter': letter});
}
function imgIcon(src, size) {
  return el('img', 'app-icon' + (size ? ' ' + size : ''), null, {src: src, alt: '', draggable: 'false'});
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ---- modal sheets ----

// A sheet shown over the page: announced as a modal dialog, the page behind
// made inert so focus stays inside, and focus handed back to whatever opened
// it when it closes.
function modalOpen(node, label, focus) {
  node.setAttribute('role', 'dialog');
  node.setAttribute('aria-modal', 'true');
  if (label) node.setAttribute('aria-label', label);
  const from = document.activeElement;
  if (!node.modalOpener) node.modalOpener = from && from !== document.body && !node.contains(from) ? from : null;
  $('app').inert = true;
  if (focus) focus.focus();
}

function modalClose(node) {
  const opener = node.modalOpener;
  node.modalOpener = null;
  const others = [...document.querySelectorAll('.sheet[role="dialog"]')].filter((s) => s !== node && !s.hidden && s.isConnected);
  if (others.length === 0) $('app').inert = false;
  if (opener && opener.isConnected && !opener.closest('[inert]') && opener.getClientRects().length > 0) {
    opener.focus();
    return;
  }
  // A sheet that opened by itself hands focus to the navigation's stop, so
  // the next Tab goes on from the view the user is in.
  if (others.length === 0 && (document.activeElement === document.body || document.activeElement === null || !document.activeElement.isConnected)) {
    const here = document.querySelector('.nav-item[aria-current="page"]');
    if (here) here.focus();
  }
}

// Keeps keyboard focus in the panel an action changed: when the control that
// had focus went away, the first control still shown in its card takes it.
function keepFocusNear(node) {
  if (document.activeElement !== document.body && document.activeElement !== null && document.activeElement !== node) return;
  if (node.getClientRects().length > 0 && !node.disabled) {
    node.focus();
    return;
  }
  const card = node.closest('.card, .sheet-card');
  if (!card) return;
  const next = [...card.querySelectorAll('button, input, select, textarea, summary, a[href]')]
    .find((c) => !c.disabled && c.getClientRects().length > 0);
  if (next) next.focus();
}

// Tab and Shift+Tab go round the open sheet's controls instead of leaving it.
document.addEventListener('keydown', (ev) => {
  if (ev.key !== 'Tab') return;
  const open = [...document.querySelectorAll('.sheet[aria-modal="true"]')].filter((s) => !s.hidden && s.isConnected).pop();
  if (!open) return;
  const stops = [...open.querySelectorAll('button, input, select, textarea, a[href], [tabindex="0"]')]
    .filter((c) => !c.disabled && c.getClientRects().length > 0);
  if (stops.length === 0) {
    ev.preventDefault();
    return;
  }
  const at = stops.indexOf(document.activeElement);
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (at === -1 || (ev.shiftKey && at === 0) || (!ev.shiftKey && at === stops.length - 1)) {
    ev.preventDefault();
    (ev.shiftKey ? last : first).focus();
  }
});
