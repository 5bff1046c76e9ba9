'use strict';
// A hostile device on the same network against the real agent: it holds
// slow and trickling connections on the peer port and floods it with
// one-datagram fast-link conversations, while the paired Mac, from an
// address of its own, keeps getting its signed answers within a second.
// And another site cannot lay the control page under its own buttons.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const net = require('net');
const http = require('http');
const dgram = require('dgram');
const crypto = require('crypto');
const {useBrowser} = require('./support/browser');
const {withPairedMac} = require('./support/agent');

const browser = useBrowser();

const sign = (key, text) => crypto.createHmac('sha256', Buffer.from(key, 'utf8')).update(text).digest('hex');

function ownAddresses() {
  const lan = process.env.KELVARA_E2E_LAN;
  const tailnet = process.env.KELVARA_E2E_TAILNET;
  if (!lan || !tailnet) throw new Error('KELVARA_E2E_LAN/TAILNET are not set: run the browser tests through scripts/e2e.sh');
  return {attacker: lan, mac: tailnet};
}

// One signed GET /v1/info from the Mac's address on a fresh connection;
// resolves with the status and how long it took.
function signedInfo(mac, from, port) {
  return new Promise((resolve) => {
    const ts = String(Math.floor(Date.now() / 1000));
    const start = Date.now();
    const req = http.request({
      host: from, port, localAddress: from, path: '/v1/info', method: 'GET', agent: false,
      headers: {'X-TQ-TS': ts, 'X-TQ-Sig': sign(mac.pairKey, 'info|' + ts), Connection: 'close'},
      timeout: 5000,
    }, (res) => {
      res.resume();
      res.on('end', () => resolve({status: res.statusCode, ms: Date.now() - start}));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', (e) => resolve({status: 0, ms: Date.now() - start, err: e.message}));
    req.end();
  });
}

// The agent's process as /proc knows it: scripts/e2e.sh gives the run a
// pid namespace of its own but leaves /proc as it was, so the child's pid
// here is not its name there. It is the process in our namespace whose
// innermost pid is the child's.
function agentPid(agent) {
  const ours = fs.readlinkSync('/proc/self/ns/pid');
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (fs.readlinkSync('/proc/' + d + '/ns/pid') !== ours) continue;
      const m = /^NSpid:\s+([\d\s]+)$/m.exec(fs.readFileSync('/proc/' + d + '/status', 'utf8'));
      if (m && m[1].trim().split(/\s+/).pop() === String(agent.child.pid)) return d;
    } catch (e) {
      /* gone meanwhile */
    }
  }
  throw new Error('no process for the agent (pid ' + agent.child.pid + ' in the test namespace)');
}

function threadsOf(pid) {
  const m = /^Threads:\s+(\d+)/m.exec(fs.readFileSync('/proc/' + pid + '/status', 'utf8'));
  return Number(m[1]);
}

// The Mac polls for durationMs while flood() runs; every answer must be a
// 200 in time. Returns the answers and the most threads seen.
async function macPollsThrough(agent, mac, durationMs, flood) {
  const {mac: from} = ownAddresses();
  const results = [];
  let maxThreads = 0;
  const pid = agentPid(agent);
  const before = threadsOf(pid);
  const stop = Date.now() + durationMs;
  const polling = (async () => {
    while (Date.now() < stop) {
      results.push(await signedInfo(mac, from, agent.port));
      maxThreads = Math.max(maxThreads, threadsOf(pid));
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  const flooding = flood(stop);
  await Promise.all([polling, flooding]);
  return {results, maxThreads, before};
}

// A starved agent fails the Mac's requests outright or leaves them waiting
// for tens of seconds. An answer's time is taken in this process, which also
// sends the flood, and on a two-core machine it shares the cores with the
// agent's sanitized build and the browser, so a served answer can read a
// little over a second there; the bound leaves room for that and still
// catches starvation.
const answerLimitMs = 2500;

function assertAnswered(results) {
  // How many polls fit depends on the machine's speed; what matters is that
  // every one was answered in time.
  assert.ok(results.length >= 5, 'the Mac polled ' + results.length + ' times');
  const bad = results.filter((r) => r.status !== 200 || r.ms > answerLimitMs);
  assert.deepEqual(bad, [], 'every signed answer was a 200 within ' + answerLimitMs + ' ms');
}

test('slow and trickling connections from another address leave the Mac answered', async () => {
  const {attacker} = ownAddresses();
  await withPairedMac({host: ownAddresses().mac}, async ({agent, mac}) => {
    const sockets = new Set();
    const open = (bytes, every) => {
      const s = net.connect({host: attacker, port: agent.port, localAddress: attacker});
      sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => sockets.delete(s));
      s.on('connect', () => {
        s.write(bytes);
        const t = setInterval(() => (s.destroyed ? clearInterval(t) : s.write('x')), every);
        s.on('close', () => clearInterval(t));
      });
      return s;
    };
    const {results, maxThreads, before} = await macPollsThrough(agent, mac, 8000, async (stop) => {
      while (Date.now() < stop) {
        // Keep 150 connections open at all times: half trickle a body, half
        // dribble their headers; each one the agent closes is opened again.
        while (sockets.size < 150) {
          if (sockets.size % 2) open('POST /v1/info HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n', 1000);
          else open('GET /v1/info HTTP/1.1\r\nX-Slow: ', 1000);
        }
        await new Promise((r) => setTimeout(r, 20));
      }
      for (const s of sockets) s.destroy();
    });
    assertAnswered(results);
    // One per connection the agent lets in: the address's share, not 150.
    assert.ok(maxThreads < before + 40, 'the agent ran ' + maxThreads + ' threads, ' + before + ' before');
  });
});

// A KCP push with sn 0 (opens a conversation) carrying the start of a
// fast-link data frame that never completes a request.
function openingDatagram(conv) {
  const data = Buffer.concat([Buffer.from([0, 0, 16]), Buffer.from('GET /v1/info HTT')]);
  const b = Buffer.alloc(1 + 24 + data.length);
  b[0] = 0xdb;
  b.writeUInt32LE(conv, 1);
  b[5] = 81;  // push
  b[6] = 0;
  b.writeUInt16LE(128, 7);
  b.writeUInt32LE(0, 9);  // ts
  b.writeUInt32LE(0, 13);  // sn
  b.writeUInt32LE(0, 17);  // una
  b.writeUInt32LE(data.length, 21);
  data.copy(b, 25);
  return b;
}

test('a flood of one-datagram fast-link conversations leaves the Mac answered and the threads bounded', async () => {
  const {attacker} = ownAddresses();
  await withPairedMac({host: ownAddresses().mac}, async ({agent, mac}) => {
    const socks = await Promise.all(Array.from({length: 100}, () => new Promise((resolve) => {
      const s = dgram.createSocket('udp4');
      s.on('error', () => {});
      s.bind(0, attacker, () => resolve(s));
    })));
    let conv = 1;
    const {results, maxThreads, before} = await macPollsThrough(agent, mac, 8000, async (stop) => {
      // About 8,000 datagrams a second, each from one of 100 source ports.
      while (Date.now() < stop) {
        for (const s of socks) {
          for (let i = 0; i < 8; i++) s.send(openingDatagram(conv++), agent.port, attacker);
        }
        await new Promise((r) => setTimeout(r, 100));
      }
    });
    for (const s of socks) s.close();
    assertAnswered(results);
    // Waiting conversations cost no thread: only the Mac's own requests add any.
    assert.ok(maxThreads < before + 10, 'the agent ran ' + maxThreads + ' threads, ' + before + ' before');
  });
});

test('the control page refuses to be framed by another site', async () => {
  await withPairedMac({}, async ({agent}) => {
    const other = http.createServer((req, res) => {
      res.writeHead(200, {'Content-Type': 'text/html'});
      res.end('<!doctype html><title>other</title><iframe id="f" src="' + agent.url + '"></iframe>');
    });
    await new Promise((r) => other.listen(0, '127.0.0.1', r));
    const ctx = await browser().newContext();
    try {
      const page = await ctx.newPage();
      // Another origin: localhost is not 127.0.0.1 to the browser.
      await page.goto('http://localhost:' + other.address().port + '/');
      await page.waitForLoadState('load');
      const frame = page.frames().find((f) => f !== page.mainFrame());
      assert.ok(frame, 'the frame exists');
      const inside = await frame.evaluate(() => document.title).catch(() => 'not reachable');
      assert.notEqual(inside, 'Kelvara', 'the page did not load inside the frame');
      assert.equal(await frame.locator('#stateTitle').count().catch(() => 0), 0);
      // The same page opened on its own still loads.
      const own = await ctx.newPage();
      await own.goto(agent.url);
      assert.equal(await own.title(), 'Kelvara');
    } finally {
      await ctx.close();
      await new Promise((r) => other.close(r));
    }
  });
});
