'use strict';
// A whole-desktop stream from the real Linux agent: it captures an Xvfb
// display of the test's own with Debian's ffmpeg, and what the fake Mac
// receives decodes again to pictures of that screen's size. With an encoder
// that dies at once, the agent tries the next kind and keeps the Mac's
// connection open.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {spawn, execFileSync} = require('child_process');
const {withPairedMac} = require('./support/agent');
const {openStream, signedStream} = require('./support/stream');

const now = () => Math.floor(Date.now() / 1000);
const have = (p) => fs.existsSync(p);

// A display number that no X server's lock file or socket names. The run's
// pid namespace hides the processes of the X servers outside it, so a server
// left to search for a free number itself (-displayfd alone) would take their
// lock files for stale ones, remove them with their sockets and take over
// their displays, such as the Wine tests' shared one.
let nextDisplay = 200 + (process.pid % 500);
function unusedDisplay() {
  for (;; nextDisplay++) {
    const n = nextDisplay;
    if (!have(`/tmp/.X${n}-lock`) && !have(`/tmp/.X11-unix/X${n}`)) {
      nextDisplay++;
      return n;
    }
  }
}

function startXvfbOn(n, width, height) {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', [`:${n}`, '-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', `${width}x${height}x24`], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let err = '';
    x.stderr.on('data', (d) => (err += d));
    let got = '';
    const timer = setTimeout(() => {
      x.kill('SIGKILL');
      reject(new Error('Xvfb did not start: ' + err));
    }, 15000);
    x.stdio[3].on('data', (d) => {
      got += d;
      if (!got.includes('\n')) return;
      clearTimeout(timer);
      resolve({display: ':' + got.trim(), stop: () => x.kill('SIGKILL')});
    });
    x.once('exit', () => {
      clearTimeout(timer);
      reject(new Error('Xvfb ended: ' + err));
    });
  });
}

// An X display of its own; resolves with its name and a stop function. A
// number another server took in the meantime is passed over.
async function startXvfb(width, height) {
  for (let tries = 1; ; tries++) {
    try {
      return await startXvfbOn(unusedDisplay(), width, height);
    } catch (e) {
      if (tries >= 10) throw e;
    }
  }
}

// A signed desktop stream; messages arrive on onMsg once the 200 line has come.
const openDesktop = (port, mac, headers, onMsg) => openStream(port, {...signedStream(mac, now()), ...headers}, onMsg);

// The "H" payload (an AVC decoder configuration record) and "V" payloads
// (key u8, time u32, length-prefixed NAL units) as an Annex B stream.
function annexB(record, pictures) {
  const start = Buffer.from([0, 0, 0, 1]);
  const out = [];
  let at = 5;
  const sps = record[at++] & 0x1f;
  for (let i = 0; i < sps; i++) {
    const n = record.readUInt16BE(at);
    out.push(start, record.subarray(at + 2, at + 2 + n));
    at += 2 + n;
  }
  const pps = record[at++];
  for (let i = 0; i < pps; i++) {
    const n = record.readUInt16BE(at);
    out.push(start, record.subarray(at + 2, at + 2 + n));
    at += 2 + n;
  }
  for (const v of pictures) {
    for (let p = 5; p + 4 <= v.length;) {
      const n = v.readUInt32BE(p);
      out.push(start, v.subarray(p + 4, p + 4 + n));
      p += 4 + n;
    }
  }
  return Buffer.concat(out);
}

const until = async (cond, ms, what) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('timed out waiting for ' + what);
};

test('a desktop stream carries H.264 of the X screen that decodes again', {skip: !have('/usr/bin/ffmpeg') || !have('/usr/bin/Xvfb')}, async () => {
  const x = await startXvfb(320, 240);
  try {
    await withPairedMac({agent: {env: {DISPLAY: x.display}}}, async ({agent, mac}) => {
      let record = null;
      const pictures = [];
      const r = await openDesktop(agent.port, mac, {'X-TQ-FPS': '30', 'X-TQ-Bitrate': '2000'}, (type, payload) => {
        if (type === 'H') record = Buffer.from(payload);
        if (type === 'V' && record) pictures.push(Buffer.from(payload));
      });
      try {
        assert.equal(r.status, 200);
        await until(() => pictures.length >= 10, 15000, 'ten pictures');
      } finally {
        r.sock.destroy();
      }
      assert.equal(pictures[0][0], 1, 'the first picture is a key picture');
      const times = pictures.map((v) => v.readUInt32BE(1));
      assert.ok(times.every((t, i) => i === 0 || t >= times[i - 1]), 'picture times never go back');

      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-h264-'));
      try {
        const file = path.join(dir, 'desktop.h264');
        fs.writeFileSync(file, annexB(record, pictures));
        const probe = JSON.parse(execFileSync('/usr/bin/ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0',
          '-show_entries', 'stream=codec_name,width,height,nb_read_frames', '-of', 'json', file]).toString());
        const s = probe.streams[0];
        assert.equal(s.codec_name, 'h264');
        assert.equal(s.width, 320);
        assert.equal(s.height, 240);
        assert.equal(Number(s.nb_read_frames), pictures.length);
      } finally {
        fs.rmSync(dir, {recursive: true, force: true});
      }
    });
  } finally {
    x.stop();
  }
});

test('an encoder that dies at once: the other kind is tried and the Mac stays connected', async () => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-fakeff-'));
  const fake = path.join(bin, 'ffmpeg');
  fs.writeFileSync(fake, '#!/bin/sh\necho "no such encoder" >&2\nexit 1\n', {mode: 0o755});
  try {
    await withPairedMac({agent: {env: {PATH: bin, DISPLAY: ':0'}}}, async ({agent, mac}) => {
      const echoes = [];
      const r = await openDesktop(agent.port, mac, {'X-TQ-Bitrate': '2000'}, (type, payload) => {
        if (type === 'P') echoes.push(payload[0]);
      });
      try {
        assert.equal(r.status, 200);
        const log = () => {
          try {
            return fs.readFileSync(path.join(agent.home, 'tesmora.log'), 'utf8');
          } catch (e) {
            return '';
          }
        };
        const tries = () => [...log().matchAll(/stream: (\w+) encoder produced no picture, trying the next one/g)].map((m) => m[1]);
        // The first four runs: no wait, then 400 ms between each.
        await until(() => tries().length >= 4, 15000, 'four failed runs');
        assert.deepEqual(tries().slice(0, 4), ['qsv', 'nvenc', 'qsv', 'nvenc']);
        assert.match(log(), /stream: ffmpeg: no such encoder/);
        // The connection is still served: a ping comes back.
        r.sock.write(Buffer.from([0x50, 0, 0, 0, 1, 9]));
        await until(() => echoes.includes(9), 10000, 'the ping to come back');
      } finally {
        r.sock.destroy();
      }
    });
  } finally {
    fs.rmSync(bin, {recursive: true, force: true});
  }
});

test('an app stream sends its window list, and starts the app it does not find only once', async () => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-fakeff-'));
  fs.writeFileSync(path.join(bin, 'ffmpeg'), '#!/bin/sh\nexit 1\n', {mode: 0o755});
  try {
    await withPairedMac({agent: {env: {PATH: bin, DISPLAY: ':0'}}}, async ({agent, mac}) => {
      const lists = [];
      const r = await openDesktop(agent.port, mac, {'X-TQ-App': 'NotAnApp', 'X-TQ-Inset': '0,25,0,80'}, (type, payload) => {
        if (type === 'L') lists.push(JSON.parse(payload.toString('utf8')));
      });
      try {
        assert.equal(r.status, 200);
        await until(() => lists.length >= 1, 10000, 'the first window list');
        // This system has no windows of its own to show.
        assert.equal(lists[0].run, false);
        assert.deepEqual(lists[0].w, []);
        const log = () => {
          try {
            return fs.readFileSync(path.join(agent.home, 'tesmora.log'), 'utf8');
          } catch (e) {
            return '';
          }
        };
        const misses = () => log().split('\n').filter((l) => l.includes('app: "notanapp" is not running and was not found'));
        await until(() => misses().length >= 1, 10000, 'the launch to be tried');
        await new Promise((res) => setTimeout(res, 1500));
        assert.equal(misses().length, 1);
        // Nothing changed: the list went once.
        assert.equal(lists.length, 1);
      } finally {
        r.sock.destroy();
      }
    });
  } finally {
    fs.rmSync(bin, {recursive: true, force: true});
  }
});

test('the window lists of an app, the tray and the notifications carry the X screen size', {skip: !have('/usr/bin/Xvfb')}, async () => {
  const x = await startXvfb(1152, 864);
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-fakeff-'));
  fs.writeFileSync(path.join(bin, 'ffmpeg'), '#!/bin/sh\nexit 1\n', {mode: 0o755});
  try {
    await withPairedMac({agent: {env: {PATH: bin, DISPLAY: x.display}}}, async ({agent, mac}) => {
      for (const app of ['NotAnApp', '__windows_tray__', '__windows_notices__']) {
        const lists = [];
        const r = await openDesktop(agent.port, mac, {'X-TQ-App': app}, (type, payload) => {
          if (type === 'L') lists.push(JSON.parse(payload.toString('utf8')));
        });
        try {
          assert.equal(r.status, 200, app);
          await until(() => lists.length >= 1, 10000, 'the window list of ' + app);
          assert.deepEqual([lists[0].dw, lists[0].dh], [1152, 864], app);
        } finally {
          r.sock.destroy();
        }
      }
    });
  } finally {
    fs.rmSync(bin, {recursive: true, force: true});
    x.stop();
  }
});
