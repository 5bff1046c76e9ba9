'use strict';
// A fake Mac for the browser tests: the other end of the peer protocol,
// written here from the wire format with node's crypto. It greets, pairs with
// a code of its own, answers the PC's signed /v1/info probes and takes signed
// /v1/msg/ messages, so the real agent can pair with it and find it online.

const http = require('http');
const crypto = require('crypto');

const sha = (text) => crypto.createHash('sha256').update(text).digest('hex');
// HMAC-SHA-256 keyed with the bytes of the key text, lower-case hex.
const sign = (key, text) => crypto.createHmac('sha256', Buffer.from(key, 'utf8')).update(text).digest('hex');
const codeKey = (code) => sha('tesmora-code-v1|' + code);
const pairKeyFor = (code, responderId, joinerId) => sha('tesmora-pair-v1|' + code + '|' + responderId + '|' + joinerId);
// A sealed field: AES-256-GCM under SHA-256(seal label + pair key), nonce
// first and the tag last, in standard Base64.
function seal(pairKey, text) {
  const key = crypto.createHash('sha256').update('tesmora-seal-v1|' + pairKey).digest();
  const nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce);
  const ct = Buffer.concat([c.update(text, 'utf8'), c.final()]);
  return Buffer.concat([nonce, ct, c.getAuthTag()]).toString('base64');
}
// A sealed picture: the same cipher over raw bytes, not Base64.
function sealBytes(pairKey, bytes) {
  const key = crypto.createHash('sha256').update('tesmora-seal-v1|' + pairKey).digest();
  const nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce);
  return Buffer.concat([nonce, c.update(bytes), c.final(), c.getAuthTag()]);
}
function unsealBytes(pairKey, raw) {
  try {
    const key = crypto.createHash('sha256').update('tesmora-seal-v1|' + pairKey).digest();
    const d = crypto.createDecipheriv('aes-256-gcm', key, raw.subarray(0, 12));
    d.setAuthTag(raw.subarray(raw.length - 16));
    return Buffer.concat([d.update(raw.subarray(12, raw.length - 16)), d.final()]);
  } catch (e) {
    return null;
  }
}
function unseal(pairKey, b64) {
  try {
    const raw = Buffer.from(String(b64), 'base64');
    const key = crypto.createHash('sha256').update('tesmora-seal-v1|' + pairKey).digest();
    const d = crypto.createDecipheriv('aes-256-gcm', key, raw.subarray(0, 12));
    d.setAuthTag(raw.subarray(raw.length - 16));
    return Buffer.concat([d.update(raw.subarray(12, raw.length - 16)), d.final()]).toString('utf8');
  } catch (e) {
    return null;
  }
}
// The sharing credentials the PC hands its Mac: "user\npassword", sealed
// like a field but under the credentials' own label.
function openCred(pairKey, b64) {
  try {
    const raw = Buffer.from(String(b64), 'base64');
    const key = crypto.createHash('sha256').update('tesmora-cred-v1|' + pairKey).digest();
    const d = crypto.createDecipheriv('aes-256-gcm', key, raw.subarray(0, 12));
    d.setAuthTag(raw.subarray(raw.length - 16));
    const text = Buffer.concat([d.update(raw.subarray(12, raw.length - 16)), d.final()]).toString('utf8');
    const nl = text.indexOf('\n');
    return nl < 0 ? null : {user: text.slice(0, nl), password: text.slice(nl + 1)};
  } catch (e) {
    return null;
  }
}
const now = () => Math.floor(Date.now() / 1000);

function sameHex(a, b) {
  const x = Buffer.from(String(a || ''), 'utf8');
  const y = Buffer.from(String(b || ''), 'utf8');
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
  });
}

const send = (res, status, type, body, headers) => {
  res.writeHead(status, {'Content-Type': type, ...(headers || {})});
  res.end(body);
};

// opts: id, name, user, pairKey (already paired), code (waiting to be typed on
// the PC), host (the address it listens on, 127.0.0.1 unless given), shares.
async function startFakeMac(opts) {
  opts = opts || {};
  const mac = {
    id: opts.id || 'mac5d0c4e7a91b2',
    name: opts.name || 'Studio',
    user: opts.user || 'ana',
    pairKey: opts.pairKey || '',
    code: opts.code || '',
    pcId: '',
    down: false,
    probes: 0,
    messages: [],
    // Pictures the PC pushed to /v1/clipimg, opened.
    pictures: [],
    // Files the PC sent to /v1/file: {name, body, unzip}.
    files: [],
    // kind -> (values) => reply object; the default answers {"ok": true}.
    onMsg: {},
  };
  // The Mac's answers that travel sealed: its resource sample, its apps
  // (opts.macApps: {dock, all}) and its window list (opts.macWindows).
  const sealed = (v) => seal(mac.pairKey, JSON.stringify(v));
  // Without a sample of the test's own it still answers as a Mac does, so
  // the PC can tell its address is the Mac's.
  const resources = opts.resources || {cpu: 5, memory: 30, processes: [], host: 'Studio.local'};
  mac.onMsg.deviceResources = () => ({value: sealed(resources)});
  if (opts.macApps) {
    mac.onMsg.macApps = (v) => ({apps: sealed(v && v.full === '1' ? {all: opts.macApps.all || []} : {dock: opts.macApps.dock || []})});
  }
  if (opts.macWindows) mac.onMsg.macWindowCatalog = () => ({catalog: sealed(opts.macWindows)});
  mac.onMsg.icon = () => ({png: ''});
  // A release the Mac hands on (opts.release: {version, sha256, bytes}): its
  // manifest sealed, its Windows package served at /v1/update/windows-amd64.
  if (opts.release) {
    const rel = opts.release;
    const sum = rel.sha256 || crypto.createHash('sha256').update(rel.bytes).digest('hex');
    mac.onMsg.updateRelease = () => ({release: sealed({version: rel.version, artifacts: {'windows-amd64': {file: 'Kelvara.exe', sha256: sum}}})});
  }
  mac.sealed = sealed;
  mac.unseal = (text) => unseal(mac.pairKey, text);

  const self = () => ({
    id: mac.id,
    name: mac.name,
    os: 'darwin',
    user: mac.user,
    port: mac.port,
    addrs: [],
    shares: opts.shares || null,
    ts: now(),
    ...(opts.audiobridge ? {audiobridge: true} : {}),
  });

  const server = http.createServer(async (req, res) => {
    if (mac.down) {
      req.socket.destroy();
      return;
    }
    const url = new URL(req.url, 'http://127.0.0.1');
    const raw = await readBody(req);
    const body = raw.toString('utf8');
    const p = url.pathname;
    if (p === '/v1/hello') {
      return send(res, 200, 'application/json', JSON.stringify({app: 'tesmora', id: mac.id, name: mac.name, os: 'darwin', pairing: !!mac.code}) + '\n');
    }
    if (p === '/v1/pair') {
      if (req.method !== 'POST') return send(res, 405, 'text/plain', 'method');
      if (!mac.code) return send(res, 403, 'text/plain', 'not pairing');
      const ck = codeKey(mac.code);
      if (!sameHex(req.headers['x-tq-sig'], sign(ck, body))) return send(res, 401, 'text/plain', 'bad code');
      let joiner;
      try {
        joiner = JSON.parse(body);
      } catch (e) {
        return send(res, 400, 'text/plain', 'bad request');
      }
      if (!joiner || !joiner.id) return send(res, 400, 'text/plain', 'bad request');
      if (Math.abs(Number(joiner.ts) - now()) > 600) return send(res, 401, 'text/plain', 'clock skew');
      mac.pcId = joiner.id;
      mac.pairKey = pairKeyFor(mac.code, mac.id, joiner.id);
      mac.code = '';
      const answer = JSON.stringify(self());
      return send(res, 200, 'application/json', answer, {'X-TQ-Sig': sign(ck, answer)});
    }
    if (p === '/v1/info') {
      const ts = String(req.headers['x-tq-ts'] || '');
      let text = 'info|' + ts;
      if (req.method === 'POST') text += '|' + sha(body);
      const fresh = /^-?\d+$/.test(ts) && Math.abs(Number(ts) - now()) <= 600;
      if (!mac.pairKey || !fresh || !sameHex(req.headers['x-tq-sig'], sign(mac.pairKey, text))) return send(res, 401, 'text/plain', 'unauthorized');
      mac.probes++;
      return send(res, 200, 'application/json', JSON.stringify(self()) + '\n');
    }
    if (p.startsWith('/v1/msg/')) {
      const kind = p.slice('/v1/msg/'.length);
      const ts = String(req.headers['x-tq-ts'] || '');
      const fresh = /^-?\d+$/.test(ts) && Math.abs(Number(ts) - now()) < 600;
      const want = sign(mac.pairKey, 'msg|' + kind + '|' + ts + '|' + sha(body));
      if (req.method !== 'POST' || !mac.pairKey || !fresh || !sameHex(req.headers['x-tq-sig'], want)) return send(res, 401, 'text/plain', 'unauthorized');
      let values = null;
      try {
        values = JSON.parse(body);
      } catch (e) {
        values = null;
      }
      mac.messages.push({kind, values});
      const h = mac.onMsg[kind];
      return send(res, 200, 'application/json', JSON.stringify(h ? h(values) : {ok: true}) + '\n');
    }
    if (p === '/v1/file') {
      const ts = String(req.headers['x-tq-ts'] || '');
      const nonce = String(req.headers['x-tq-nonce'] || '');
      let name = '';
      try {
        name = decodeURIComponent(String(req.headers['x-tq-name'] || ''));
      } catch (e) {
        name = '';
      }
      const fresh = /^-?\d+$/.test(ts) && Math.abs(Number(ts) - now()) <= 300;
      const want = sign(mac.pairKey, 'file|' + ts + '|' + nonce + '|' + name);
      if (req.method !== 'POST' || !mac.pairKey || !fresh || nonce.length < 16 || !sameHex(req.headers['x-tq-sig'], want)) return send(res, 401, 'text/plain', 'unauthorized');
      mac.files.push({name, body: raw, unzip: req.headers['x-tq-unzip'] === '1'});
      return send(res, 200, 'application/json', JSON.stringify({ok: true, name}) + '\n');
    }
    if (p === '/v1/clipimg') {
      const ts = String(req.headers['x-tq-ts'] || '');
      const fresh = /^-?\d+$/.test(ts) && Math.abs(Number(ts) - now()) < 600;
      const want = sign(mac.pairKey, 'msg|clipimg|' + ts + '|' + sha(raw));
      if (req.method !== 'POST' || !mac.pairKey || !fresh || !sameHex(req.headers['x-tq-sig'], want)) return send(res, 401, 'text/plain', 'unauthorized');
      const png = unsealBytes(mac.pairKey, raw);
      if (!png) return send(res, 400, 'text/plain', 'bad picture');
      mac.pictures.push(png);
      return send(res, 200, 'application/json', '{"ok":true}\n');
    }
    if (p.startsWith('/v1/update/') && opts.release) {
      mac.messages.push({kind: 'download', values: {path: p}});
      return send(res, 200, 'application/octet-stream', opts.release.bytes);
    }
    return send(res, 404, 'text/plain', '404 page not found');
  });
  mac.host = opts.host || '127.0.0.1';
  await new Promise((resolve) => server.listen(0, mac.host, resolve));
  mac.port = server.address().port;

  // The pairing as this PC keeps it in config.json (a pair made earlier).
  mac.peerRecord = () => ({id: mac.id, name: mac.name, os: 'darwin', user: mac.user, port: mac.port, hosts: [mac.host], shares: []});
  // Its own state pushed to the PC, as a Mac does whose requests get through
  // while the PC's do not.
  mac.pushInfo = async (pcPort) => {
    const body = JSON.stringify(self());
    const ts = String(now());
    const r = await fetch('http://127.0.0.1:' + pcPort + '/v1/info', {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-TQ-TS': ts, 'X-TQ-Sig': sign(mac.pairKey, 'info|' + ts + '|' + sha(body))},
      body,
    });
    return r.status;
  };
  // The PC's own /v1/info as the Mac polls it (GET, signed): {status, info}.
  mac.fetchInfo = async (pcPort) => {
    const ts = String(now());
    const r = await fetch('http://127.0.0.1:' + pcPort + '/v1/info', {headers: {'X-TQ-TS': ts, 'X-TQ-Sig': sign(mac.pairKey, 'info|' + ts)}});
    return {status: r.status, info: r.ok ? await r.json() : null};
  };
  mac.openCred = (text) => openCred(mac.pairKey, text);
  // A signed message to the PC's /v1/msg/<kind>, as the Mac sends one when it
  // reaches the PC directly: {status, body}.
  mac.sendMsg = async (pcPort, kind, values) => {
    const body = JSON.stringify(values || {});
    const ts = String(now());
    const r = await fetch('http://127.0.0.1:' + pcPort + '/v1/msg/' + kind, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-TQ-TS': ts, 'X-TQ-Sig': sign(mac.pairKey, 'msg|' + kind + '|' + ts + '|' + sha(body))},
      body,
    });
    return {status: r.status, body: await r.text()};
  };
  // A text copied on the Mac: the kind "clip" with the text sealed.
  mac.sendClip = (pcPort, text) => mac.sendMsg(pcPort, 'clip', {text: seal(mac.pairKey, text)});
  // A picture copied on the Mac, pushed sealed to the PC's /v1/clipimg.
  mac.sendPicture = async (pcPort, png) => {
    const body = sealBytes(mac.pairKey, png);
    const ts = String(now());
    const r = await fetch('http://127.0.0.1:' + pcPort + '/v1/clipimg', {
      method: 'POST',
      headers: {'Content-Type': 'application/octet-stream', 'X-TQ-TS': ts, 'X-TQ-Sig': sign(mac.pairKey, 'msg|clipimg|' + ts + '|' + sha(body))},
      body,
    });
    return {status: r.status, body: await r.text()};
  };
  // A file sent to the PC's /v1/file as the Mac sends one (a folder goes as
  // a ZIP archive with unzip set): {status, body}.
  mac.sendFile = async (pcPort, name, bytes, opts) => {
    opts = opts || {};
    const ts = String(opts.ts === undefined ? now() : opts.ts);
    const nonce = opts.nonce || crypto.randomBytes(16).toString('hex');
    const headers = {'Content-Type': 'application/octet-stream', 'X-TQ-TS': ts, 'X-TQ-Nonce': nonce, 'X-TQ-Name': encodeURIComponent(name), 'X-TQ-Sig': sign(mac.pairKey, 'file|' + ts + '|' + nonce + '|' + name)};
    if (opts.unzip) headers['X-TQ-Unzip'] = '1';
    const r = await fetch('http://127.0.0.1:' + pcPort + '/v1/file', {method: 'POST', headers, body: bytes});
    return {status: r.status, body: await r.text()};
  };
  mac.stop = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(() => resolve());
  });
  return mac;
}

// A pair key for a pairing made before the test (any 64 hex digits do).
const newPairKey = () => crypto.randomBytes(32).toString('hex');

module.exports = {startFakeMac, newPairKey};
