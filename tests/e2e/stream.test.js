'use strict';
// The Mac's /v1/stream against the real agent: the signature is checked
// first, a PC without the media tool says so, and the account heartbeat
// reports the stream host's sessions. The Linux agent finds Debian's ffmpeg
// on the search path; without one on it, it has none.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const {withPairedMac} = require('./support/agent');
const {openStream, signedStream, sign} = require('./support/stream');

const now = () => Math.floor(Date.now() / 1000);

const signed = signedStream;

// The first heartbeat goes 5 s after the start, then every 15 s.
async function heartbeatWith(agent, fn) {
  const until = Date.now() + 40000;
  while (Date.now() < until) {
    const beat = agent.account.calls.find((c) => c.path === '/v1/heartbeat' && fn(c.body));
    if (beat) return beat;
    await new Promise((r) => setTimeout(r, 100));
  }
  return null;
}

test('stream requests: refusals in order, and the heartbeat counts no session', async () => {
  const agentOpts = {config: {accountToken: 'e2e-token'}, env: {PATH: '/nonexistent'}};
  await withPairedMac({agent: agentOpts}, async ({agent, mac}) => {
    const ts = now();
    const cases = [
      {name: 'unsigned', headers: {}, status: 401, body: 'unauthorized'},
      {name: 'wrong key', headers: {'X-TQ-TS': String(ts), 'X-TQ-Sig': sign('other', 'stream|' + ts)}, status: 401, body: 'unauthorized'},
      {name: 'another label', headers: {'X-TQ-TS': String(ts), 'X-TQ-Sig': sign(mac.pairKey, 'info|' + ts)}, status: 401, body: 'unauthorized'},
      {name: 'too old', headers: signed(mac, ts - 700), status: 401, body: 'unauthorized'},
      {name: 'desktop', headers: signed(mac, ts), status: 503, body: 'ffmpeg not found'},
      {name: 'app', headers: {...signed(mac, ts), 'X-TQ-App': 'notepad.exe'}, status: 503, body: 'ffmpeg not found'},
      {name: 'window', headers: {...signed(mac, ts), 'X-TQ-Window': '4242'}, status: 503, body: 'ffmpeg not found'},
    ];
    for (const c of cases) {
      const r = await openStream(agent.port, c.headers);
      r.sock.destroy();
      assert.equal(r.status, c.status, c.name);
      assert.equal(r.body.trim(), c.body, c.name);
    }

    const beat = await heartbeatWith(agent, () => true);
    assert.ok(beat, 'a heartbeat came');
    assert.equal(beat.body.streaming, 0);
    assert.deepEqual(beat.body.apps, []);
  });
});

test('an open desktop stream is counted by the heartbeat', async () => {
  await withPairedMac({agent: {config: {accountToken: 'e2e-token'}}}, async ({agent, mac}) => {
    const r = await openStream(agent.port, signed(mac, now()));
    assert.equal(r.status, 200);
    // The Mac's pings keep the stream open past the read deadline.
    const ping = setInterval(() => r.sock.write(Buffer.from([0x50, 0, 0, 0, 1, 1])), 2000);
    let closed = false;
    r.sock.on('close', () => (closed = true));
    r.sock.on('data', () => {});
    try {
      const beat = await heartbeatWith(agent, (b) => b.streaming === 1);
      assert.ok(beat, 'a heartbeat counted the stream');
      assert.deepEqual(beat.body.apps, ['Desktop']);
      assert.equal(closed, false);
    } finally {
      clearInterval(ping);
      r.sock.destroy();
    }
  });
});
