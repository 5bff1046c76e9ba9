'use strict';
// A stand-in for the agent's control-panel server: serves the page exactly as
// the build assembles it, keeps the agent's request rules (Host filter, POST
// plus X-Tesmora for actions) and answers /api/* from a state the test drives.

const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {execFileSync} = require('child_process');

const REPO = path.resolve(__dirname, '..', '..', '..');
const PAGE_DIR = path.join(REPO, 'panel', 'page');
const XTERM = path.join(PAGE_DIR, 'node_modules', '@xterm', 'xterm');

let builtPage = null;

// The page through the same assembler the build uses, so its CSP hashes are real.
function buildPage() {
  if (builtPage) return builtPage;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-page-'));
  const out = path.join(dir, 'page.html');
  const csp = path.join(dir, 'csp.txt');
  execFileSync('cmake', ['-DPAGE_DIR=' + PAGE_DIR, '-DOUT=' + out, '-DCSP_OUT=' + csp, '-P', path.join(REPO, 'cmake', 'embed_page.cmake')]);
  builtPage = {html: fs.readFileSync(out), csp: fs.readFileSync(csp, 'utf8')};
  fs.rmSync(dir, {recursive: true, force: true});
  return builtPage;
}

const ASSETS = {
  '/logo.png': [path.join(PAGE_DIR, 'logo.png'), 'image/png'],
  '/xterm.js': [path.join(XTERM, 'lib', 'xterm.js'), 'text/javascript'],
  '/xterm.css': [path.join(XTERM, 'css', 'xterm.css'), 'text/css'],
};

function reply(res, status, type, body, extra) {
  res.writeHead(status, {'Content-Type': type, ...(extra || {})});
  res.end(body);
}
const json = (res, obj) => reply(res, 200, 'application/json; charset=utf-8', JSON.stringify(obj) + '\n');
const action = (res, ok, msg) => json(res, {msg: msg === undefined ? '' : String(msg), ok: !!ok});

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
  });
}

// Default answers of the action routes; a test overrides any of them through `routes`.
function defaultRoutes(fake) {
  return {
    '/api/update/peek': () => [true, ''],
    '/api/update': () => [true, ''],
    '/api/pair/start': () => {
      fake.status = {...fake.status, pairCode: 'K7QF-2M9D', pairSecs: 600};
      return [true, ''];
    },
    '/api/pair/cancel': () => {
      fake.status = {...fake.status, pairCode: '', pairSecs: 0};
      return [true, ''];
    },
    '/api/pair/join': () => [false, 'Wrong code, or the other computer isn’t reachable'],
    '/api/device/name': (b) => {
      fake.status = {...fake.status, device: {...fake.status.device, name: b.name}};
      return [true, ''];
    },
    '/api/remote/settings': (b) => {
      fake.status = {...fake.status, remote: {...fake.status.remote, clip: b.clip === '1'}};
      return [true, ''];
    },
    '/api/files/received': () => [true, JSON.stringify(fake.received)],
    '/api/clip/history': () => [true, JSON.stringify(fake.clips)],
    '/api/clip/copy': (b) => (fake.clips.some((c) => String(c.id) === b.id) ? [true, 'Copied'] : [false, 'not found']),
    '/api/device/resources': () => (fake.resources ? [true, JSON.stringify(fake.resources)] : [false, 'Can’t reach the other computer right now']),
    '/api/doctor': () => [true, JSON.stringify(fake.doctor)],
    '/api/term/open': () => [false, 'Open the terminal from Kelvara on the Mac'],
  };
}

async function startFakeAgent(initial) {
  const fake = {
    status: initial.status,
    received: initial.received || null,
    clips: initial.clips || [],
    resources: initial.resources || null,
    doctor: initial.doctor || [],
    calls: [],
    sent: [],
    // Values an action body carried that were not strings: the page must never send one.
    nonStrings: [],
    statusCount: 0,
    csp: initial.csp || null,
  };
  fake.routes = {...defaultRoutes(fake), ...(initial.routes || {})};
  const page = buildPage();

  const server = http.createServer(async (req, res) => {
    const host = req.headers.host || '';
    if (!(host.startsWith('127.0.0.1:') || host.startsWith('localhost:'))) return reply(res, 403, 'text/plain', 'forbidden');
    const url = new URL(req.url, 'http://' + host);
    const p = url.pathname;
    if (ASSETS[p]) {
      const [file, type] = ASSETS[p];
      return reply(res, 200, type, fs.readFileSync(file), {'Cache-Control': 'max-age=86400'});
    }
    if (p === '/') {
      const extra = {'Cache-Control': 'no-store'};
      if (fake.csp) extra['Content-Security-Policy'] = fake.csp;
      return reply(res, 200, 'text/html; charset=utf-8', page.html, extra);
    }
    if (p === '/api/ping') return reply(res, 200, 'text/plain', 'tesmora');
    if (p === '/api/status') {
      fake.statusCount++;
      const doc = fake.status;
      return json(res, typeof doc === 'function' ? doc() : doc);
    }
    if (!p.startsWith('/api/')) return reply(res, 404, 'text/plain', '404 page not found');
    if (req.method !== 'POST' || req.headers['x-tesmora'] !== '1') return reply(res, 403, 'text/plain', 'forbidden');
    const raw = await readBody(req);
    if (p === '/api/send') {
      const name = decodeURIComponent(req.headers['x-tq-name'] || '');
      fake.sent.push({name, size: raw.length});
      return action(res, true, name);
    }
    let body = {};
    try {
      body = JSON.parse(raw.toString('utf8') || '{}');
    } catch (e) {
      body = {};
    }
    for (const [k, v] of Object.entries(body || {})) {
      if (typeof v !== 'string') fake.nonStrings.push({route: p, key: k, value: v});
    }
    fake.calls.push({route: p, body});
    const handler = fake.routes[p];
    if (!handler) return action(res, true, '');
    const [ok, msg] = await handler(body);
    return action(res, ok, msg);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  fake.url = 'http://127.0.0.1:' + server.address().port + '/';
  fake.callsTo = (route) => fake.calls.filter((c) => c.route === route);
  fake.stop = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(() => resolve());
  });
  return fake;
}

module.exports = {startFakeAgent, buildPage};
