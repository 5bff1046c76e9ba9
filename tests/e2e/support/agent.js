'use strict';
// The agents the tests talk to.
//
// startRealAgent: the Linux build of Kelvara (KELVARA_AGENT, set by
// scripts/e2e.sh) with a fresh TESMORA_HOME, free ports, `--background`, an
// account service of our own on loopback and, when asked, config.json
// pre-paired with a fake Mac. scripts/e2e.sh runs the whole suite in a
// network namespace of its own, so the agent's beacons stay inside it.
//
// startFakeAgent (support/fakeagent.js): a stand-in panel server whose status
// the test writes, for views the agent cannot produce yet. Each test says
// which it uses.

const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const http = require('http');
const dgram = require('dgram');
const {spawn} = require('child_process');
const {startFakeAgent} = require('./fakeagent');
const {startFakeMac, newPairKey} = require('./fakemac');

// Ports for the agents. A port the kernel hands out for listen(0) comes from
// the range it also gives outgoing connections, and four test files run at
// once: between a test finding such a port free and its agent binding it,
// another file's probe or any client socket could take it, and the test then
// talks to the wrong server or to nobody. So agents get ports below that
// range, each claimed once per run by creating a file of its number
// exclusively in a folder the whole run shares (KELVARA_E2E_PORTS, made by
// scripts/e2e.sh), and checked to be free before it is used.
const portsDir = process.env.KELVARA_E2E_PORTS || path.join(os.tmpdir(), 'kv-e2e-ports-' + process.ppid);
const lowPort = 20000;
const portSpan = 12000; // up to 31999, below the kernel's 32768
let nextPort = lowPort + Math.floor(Math.random() * portSpan);

function bindable(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, '::', () => srv.close(() => resolve(true)));
  });
}

async function freePort() {
  fs.mkdirSync(portsDir, {recursive: true});
  for (let tried = 0; tried < portSpan; tried++) {
    const port = nextPort;
    nextPort = lowPort + ((nextPort - lowPort + 1) % portSpan);
    try {
      fs.closeSync(fs.openSync(path.join(portsDir, String(port)), 'wx'));
    } catch (e) {
      if (e.code === 'EEXIST') continue; // another test file has it
      throw e;
    }
    if (await bindable(port)) return port;
  }
  throw new Error('no free port left for the agent');
}

async function waitForPing(url, ms, exited) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (exited()) throw new Error('the agent ended before it answered /api/ping');
    try {
      const r = await fetch(url + 'api/ping');
      if ((await r.text()).trim() === 'tesmora') return;
    } catch (e) {
      /* not up yet */
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the agent did not answer /api/ping');
}

// The panel can answer before the peer server has bound its port (on a
// busy machine the gap is long enough for a test's first request to be
// refused). Waits until the port takes a connection; a port that never
// opens is left for the test itself to report; an agent that ended is
// reported here, so its start can be tried afresh.
async function waitForPeerPort(port, ms, exited) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (exited()) throw new Error('the agent ended before its peer port opened');
    const open = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => {
        s.destroy();
        resolve(true);
      });
      s.once('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The account service the agent is pointed at: answers sign-in with a
// refusal and a reset request with success, and records every call.
let account = null;
async function accountService() {
  if (account) return account;
  const calls = [];
  const answers = {
    '/v1/auth/login': () => ({ok: false, code: 'bad_credentials', error: 'Wrong email or password.'}),
    '/v1/auth/reset/request': () => ({ok: true}),
    '/v1/heartbeat': () => ({ok: true, commands: []}),
  };
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      let body = null;
      try {
        body = JSON.parse(Buffer.concat(parts).toString('utf8'));
      } catch (e) {
        body = null;
      }
      calls.push({path: req.url, body});
      const a = answers[req.url];
      res.writeHead(200, {'Content-Type': 'application/json'});
      res.end(JSON.stringify(a ? a(body) : {ok: false, error: 'Not here'}));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.unref();
  // answers is the test's to change: path -> function of the body.
  account = {url: 'http://127.0.0.1:' + server.address().port, calls, answers};
  return account;
}

function requireOwnNetwork() {
  if (process.env.KELVARA_E2E_NETNS === '1') return;
  const outside = Object.values(os.networkInterfaces()).flat().filter((a) => !a.internal);
  if (outside.length) {
    throw new Error('the real agent sends discovery beacons: run the browser tests through scripts/e2e.sh, which gives them a network of their own');
  }
}

// opts: args (besides --background), mac (a fake Mac to be paired with),
// peer (fields over its peer record), config (more config.json keys), env.
async function startRealAgent(opts) {
  opts = opts || {};
  const bin = process.env.KELVARA_AGENT;
  if (!bin) throw new Error('KELVARA_AGENT is not set: run the browser tests through scripts/e2e.sh');
  requireOwnNetwork();
  const acct = await accountService();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-home-'));
  const cfg = {deviceId: 'pc7a3e19c04b5d', deviceName: 'DESKTOP-KV', ...(opts.config || {})};
  if (opts.mac) {
    cfg.pairKey = opts.mac.pairKey;
    cfg.peer = {...opts.mac.peerRecord(), ...(opts.peer || {})};
  }
  fs.writeFileSync(path.join(home, 'config.json'), JSON.stringify(cfg, null, 2));
  const agent = {home, fake: null, account: acct, child: null};
  const env = {
    ...process.env,
    TESMORA_HOME: home,
    // Received files land in <home>/Downloads/Kelvara, inside the test's folder.
    USERPROFILE: home,
    KELVARA_API: acct.url,
    // Sanitizer reports of the ASan build go to the agent's log folder.
    ASAN_OPTIONS: 'detect_leaks=0:log_path=' + path.join(home, 'asan'),
    ...(opts.env || {}),
  };

  agent.start = async () => {
    const child = spawn(bin, ['--background', ...(opts.args || [])], {env, stdio: 'ignore'});
    agent.child = child;
    let code = null;
    child.exited = new Promise((resolve) => child.once('exit', (c, sig) => {
      code = c === null ? sig : c;
      resolve(code);
    }));
    await waitForPing(agent.url, 45000, () => code !== null);
    await waitForPeerPort(agent.port, 20000, () => code !== null);
  };
  // Ends the agent as a crash would and waits until it is gone.
  agent.kill = async () => {
    const child = agent.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGKILL');
    await child.exited;
  };
  // Ends the agent; a sanitizer report it wrote fails the test.
  agent.stop = async () => {
    await agent.kill();
    const reports = fs.readdirSync(home).filter((f) => f.startsWith('asan'));
    const text = reports.map((f) => fs.readFileSync(path.join(home, f), 'utf8')).join('\n');
    fs.rmSync(home, {recursive: true, force: true});
    if (reports.length) throw new Error('the agent reported a memory fault:\n' + text);
  };
  // A POST as the page sends it (the same user, so the agent answers).
  agent.post = async (route, body) => {
    const r = await fetch(agent.url + route.replace(/^\//, ''), {method: 'POST', headers: {'X-Tesmora': '1'}, body: JSON.stringify(body || {})});
    return r.json();
  };
  agent.status = async () => (await fetch(agent.url + 'api/status')).json();
  // A discovery beacon from an address of the test's own network.
  agent.beacon = (id, name) => new Promise((resolve, reject) => {
    const from = process.env.KELVARA_E2E_LAN;
    if (!from) return reject(new Error('KELVARA_E2E_LAN is not set: run the browser tests through scripts/e2e.sh'));
    const s = dgram.createSocket('udp4');
    s.bind(0, from, () => {
      s.send(JSON.stringify({tq: 1, id, name, port: 47800}), agent.port, from, (err) => {
        s.close();
        if (err) reject(err);
        else resolve();
      });
    });
  });

  // A port found free can be taken by someone else before the agent binds
  // it; the panel port then fails at once and the agent ends. Try afresh.
  for (let attempt = 1; ; attempt++) {
    agent.port = await freePort();
    agent.uiPort = await freePort();
    agent.url = 'http://127.0.0.1:' + agent.uiPort + '/';
    env.TESMORA_PORT = String(agent.port);
    env.TESMORA_UI_PORT = String(agent.uiPort);
    try {
      await agent.start();
      return agent;
    } catch (e) {
      if (attempt === 3 || agent.child.exitCode === null) {
        await agent.stop().catch(() => {});
        throw e;
      }
    }
  }
}

// The stand-in panel server; options.status and the rest are its initial state.
async function startAgent(options) {
  const fake = await startFakeAgent(options || {});
  return {url: fake.url, fake, stop: fake.stop};
}

// Runs fn(agent) with the agent start(opts) gives and stops it afterwards,
// so the real agent's sanitizer report fails the test even when fn threw.
async function withStarted(start, opts, fn) {
  const agent = await start(opts);
  try {
    return await fn(agent);
  } finally {
    await agent.stop();
  }
}
const withAgent = (options, fn) => withStarted(startAgent, options, fn);
const withRealAgent = (opts, fn) => withStarted(startRealAgent, opts, fn);

// Runs fn({agent, mac}) with a fake Mac (startFakeMac's options) and a real
// agent paired with it beforehand; opts.agent are the agent's own options.
// Both stop afterwards.
async function withPairedMac(opts, fn) {
  const {agent: agentOpts, ...macOpts} = opts || {};
  const mac = await startFakeMac({pairKey: newPairKey(), ...macOpts});
  try {
    return await withRealAgent({...agentOpts, mac}, (agent) => fn({agent, mac}));
  } finally {
    await mac.stop();
  }
}

module.exports = {startAgent, startRealAgent, withAgent, withRealAgent, withPairedMac};
