'use strict';
// The Mac's app-catalog and game messages answered by the real agent: the
// Linux build has no windows, Start menu or notification area, so its lists
// are empty, while names, refusals and ending a program work as on Windows.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {spawn} = require('child_process');
const {withPairedMac} = require('./support/agent');

test('the Mac’s app messages reach the app catalog, Start menu and game lookups', async () => {
  await withPairedMac({}, async ({agent, mac}) => {
    const send = (kind, values) => mac.sendMsg(agent.port, kind, values);
    const cases = [
      ['apps', {}, 200, '[]\n'],
      ['icon', {exe: 'code.exe'}, 200, '{"png":"","name":""}\n'],
      ['icon', {id: 'Microsoft.WindowsCalculator_8wekyb3d8bbwe!App', exe: 'code.exe'}, 200, '{"png":""}\n'],
      ['appAction', {exe: ' ExPlorer.EXE ', action: 'kill'}, 500, 'This Windows component can’t be ended\n'],
      ['appAction', {exe: 'Kelvara.exe', action: 'close'}, 500, 'Kelvara can’t close itself\n'],
      ['appAction', {exe: 'c:\\tools\\x.exe', action: 'kill'}, 500, 'Invalid app name\n'],
      ['appAction', {exe: 'absent-e2e.exe', action: 'restart'}, 500, 'Not running\n'],
      ['appAction', {exe: 'absent-e2e.exe', action: 'close'}, 500, 'No windows to close\n'],
      ['appAction', {exe: 'absent-e2e.exe', action: 'shrink'}, 500, 'Unknown action\n'],
      ['startapps', {}, 200, '[]\n'],
      ['launch', {id: 'C:\\Windows\\System32\\cmd.exe'}, 500, 'App not found\n'],
      ['trayApps', {}, 200, '[]\n'],
      ['trayOpen', {exe: 'zoom.exe'}, 500, 'This app isn’t in the system tray\n'],
      ['gameCurrent', {}, 200, '{"exe":""}\n'],
      ['gameOpened', {exe: 'cs2.exe'}, 500, 'The game viewer isn’t ready\n'],
    ];
    for (const [kind, values, status, body] of cases) {
      assert.deepEqual(await send(kind, values), {status, body}, kind + ' ' + JSON.stringify(values));
    }
  });
});

test('"kill" from the Mac ends a running program of this session by its name', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-kill-'));
  const exe = path.join(dir, 'kv e2e sleeper.exe');
  fs.copyFileSync('/bin/sleep', exe);
  fs.chmodSync(exe, 0o755);
  const child = spawn(exe, ['120'], {stdio: 'ignore'});
  const ended = new Promise((resolve) => child.once('exit', (code, sig) => resolve(sig || code)));
  try {
    await withPairedMac({}, async ({agent, mac}) => {
      const r = await mac.sendMsg(agent.port, 'appAction', {exe: 'KV E2E Sleeper.exe', action: 'kill'});
      assert.deepEqual(r, {status: 200, body: '{"msg":"Task ended"}\n'});
      assert.equal(await ended, 'SIGKILL');
      assert.deepEqual(await mac.sendMsg(agent.port, 'appAction', {exe: 'kv e2e sleeper.exe', action: 'kill'}),
        {status: 500, body: 'Not running\n'});
    });
  } finally {
    child.kill();
    fs.rmSync(dir, {recursive: true, force: true});
  }
});
