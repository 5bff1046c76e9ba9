// The Terminal view: a shell on the other computer in xterm.js, through the
// panel's terminal routes.

const termState = {term: null, termId: '', loading: null, fitTimer: 0, cols: 0, rows: 0, lastEsc: 0};

// The way out for the keyboard: with a session to type into, Esc twice
// within this time leaves the terminal for "New session"; a single Esc, Tab
// and every other key stay the terminal's. The hint beside it says so, and
// the input names it. Without a session (this PC's peer offers none) there
// is nothing to type into: the input is no Tab stop, Tab passes through and
// the hint is not shown.
const TERM_EXIT_MS = 800;
function termKeyboard() {
  const t = termState.term;
  const live = termState.termId !== '';
  show($('termHint'), live);
  if (!t || !t.textarea) return;
  t.textarea.tabIndex = live ? 0 : -1;
  if (live) t.textarea.setAttribute('aria-describedby', 'termHint');
  else t.textarea.removeAttribute('aria-describedby');
}

function wireTermExit(t) {
  t.attachCustomKeyEventHandler((ev) => {
    if (ev.key === 'Tab' && termState.termId === '') return false;
    if (ev.key !== 'Escape' || ev.ctrlKey || ev.altKey || ev.metaKey || ev.shiftKey) {
      if (ev.type === 'keydown') termState.lastEsc = 0;
      return true;
    }
    if (ev.type !== 'keydown') return true;
    const now = performance.now();
    if (termState.lastEsc && now - termState.lastEsc <= TERM_EXIT_MS) {
      termState.lastEsc = 0;
      ev.preventDefault();
      $('termRestart').focus();
      return false;
    }
    termState.lastEsc = now;
    return true;
  });
}

function loadXterm() {
  if (termState.loading) return termState.loading;
  termState.loading = new Promise((resolve, reject) => {
    if (!document.querySelector('link[data-xterm]')) {
      const link = el('link', '', null, {rel: 'stylesheet', href: '/xterm.css', 'data-xterm': '1'});
      document.head.append(link);
    }
    const script = el('script', '', null, {src: '/xterm.js'});
    script.addEventListener('load', () => resolve());
    script.addEventListener('error', () => reject(new Error('Couldn’t load the terminal')));
    document.head.append(script);
  });
  return termState.loading;
}

function utf8Base64(text) {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

function termCell() {
  try {
    const cell = termState.term._core._renderService.dimensions.css.cell;
    if (cell.width > 0 && cell.height > 0) return cell;
  } catch (e) { /* fall back below */ }
  return {width: 8.4, height: 17};
}

function termSize() {
  const box = $('termBox');
  const cell = termCell();
  return {
    cols: Math.max(20, Math.floor((box.clientWidth - 24) / cell.width)),
    rows: Math.max(5, Math.floor((box.clientHeight - 14) / cell.height)),
  };
}

function fitTerm() {
  const t = termState.term;
  if (!t) return;
  const {cols, rows} = termSize();
  if (cols === termState.cols && rows === termState.rows) return;
  termState.cols = cols;
  termState.rows = rows;
  t.resize(cols, rows);
  if (termState.termId) api('/api/term/input', {id: termState.termId, cols, rows}).catch(() => {});
}

async function ensureTerm() {
  if (termState.term) return termState.term;
  await loadXterm();
  const Terminal = window.Terminal;
  if (typeof Terminal !== 'function') throw new Error('Couldn’t load the terminal');
  const t = new Terminal({
    fontFamily: '"ui-monospace", "SF Mono", Menlo, Consolas, monospace',
    fontSize: 13,
    lineHeight: 1.15,
    cursorBlink: true,
    theme: {background: '#16181d', foreground: '#e6e9ef', cursor: '#7cb7ff', selectionBackground: '#3a4a63'},
    allowProposedApi: true,
    scrollback: 5000,
  });
  t.open($('termBox'));
  wireTermExit(t);
  termState.term = t;
  termKeyboard();
  t.onData((data) => {
    if (termState.termId) api('/api/term/input', {id: termState.termId, data: utf8Base64(data)}).catch(() => {});
  });
  new ResizeObserver(() => {
    clearTimeout(termState.fitTimer);
    termState.fitTimer = setTimeout(fitTerm, 80);
  }).observe($('termBox'));
  return t;
}

async function openTerminal(fresh) {
  let t;
  try {
    t = await ensureTerm();
  } catch (e) {
    setText($('termState'), errText(e));
    return;
  }
  // The terminal takes the keyboard only with a session in it; a refusal
  // (this computer's peer may offer no shell) leaves focus where it was.
  const focusSoon = () => setTimeout(() => {
    fitTerm();
    if (S.currentPage === 'terminal' && termState.termId) t.focus();
  }, 30);
  setTimeout(fitTerm, 30);
  if (termState.termId && !fresh) {
    focusSoon();
    return;
  }
  if (termState.termId) api('/api/term/close', {id: termState.termId}).catch(() => {});
  termState.termId = '';
  termKeyboard();
  t.reset();
  setText($('termState'), 'Connecting…');
  const {cols, rows} = termSize();
  let r;
  try {
    r = await api('/api/term/open', {cols, rows});
  } catch (e) {
    setText($('termState'), errText(e));
    return;
  }
  if (!r.ok) {
    setText($('termState'), str(r.msg) || 'Couldn’t connect');
    return;
  }
  const id = str(r.id);
  termState.termId = id;
  termKeyboard();
  setText($('termState'), peerLabel(S.last, 'PC') + ' — PowerShell');
  focusSoon();
  streamTerm(id, t);
}

async function streamTerm(id, t) {
  try {
    const resp = await fetch('/api/term/stream', {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Tesmora': '1'},
      body: stringBody({id}),
      cache: 'no-store',
    });
    if (!resp.ok || !resp.body) throw new Error('stream');
    const reader = resp.body.getReader();
    for (;;) {
      const {value, done} = await reader.read();
      if (done) break;
      if (termState.termId !== id) return;
      t.write(value);
    }
  } catch (e) {
    // Ends like a closed stream.
  }
  if (termState.termId === id) {
    termState.termId = '';
    termKeyboard();
    setText($('termState'), 'Session ended');
    t.write('\r\n\x1b[90m[Session ended — reopen with New session]\x1b[0m\r\n');
  }
}
