'use strict';
// The one place that starts the agent the tests talk to. Today that is the
// fake panel server; set KELVARA_AGENT to the Linux build of Kelvara to run the
// same tests against the real agent (a fresh TESMORA_HOME, free ports). Tests
// that steer the agent's state need `agent.fake` and skip themselves without it.

const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const {spawn} = require('child_process');
const {startFakeAgent} = require('./fakeagent');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const {port} = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPing(url, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    try {
      const r = await fetch(url + 'api/ping');
      if ((await r.text()).trim() === 'tesmora') return;
    } catch (e) { /* not up yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the agent did not answer /api/ping');
}

async function startRealAgent(bin) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-home-'));
  const port = await freePort();
  const uiPort = await freePort();
  const child = spawn(bin, ['--background'], {
    env: {...process.env, TESMORA_HOME: home, TESMORA_PORT: String(port), TESMORA_UI_PORT: String(uiPort)},
    stdio: 'ignore',
  });
  const url = 'http://127.0.0.1:' + uiPort + '/';
  await waitForPing(url, 15000);
  return {
    url,
    home,
    fake: null,
    stop: async () => {
      child.kill('SIGTERM');
      fs.rmSync(home, {recursive: true, force: true});
    },
  };
}

// options.status (and the rest of the fake's initial state) apply to the fake only.
async function startAgent(options) {
  const bin = process.env.KELVARA_AGENT;
  if (bin) return startRealAgent(bin);
  const fake = await startFakeAgent(options || {});
  return {url: fake.url, fake, stop: fake.stop};
}

module.exports = {startAgent};
