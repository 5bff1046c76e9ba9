'use strict';
// Start with Windows and the removal against the real agent. On Linux the
// Run key lives in the settings folder's registry file, and a test copy
// (TESMORA_HOME set) removes only the program's own files there.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const {useBrowser, openPage, until, text} = require('./support/browser');
const os = require('os');
const {withRealAgent} = require('./support/agent');

const browser = useBrowser();

test('the Open at login switch turns start with the computer on and off', async () => {
  await withRealAgent({}, async (agent) => {
    assert.equal((await agent.status()).autostart, false);
    const page = await openPage(browser(), agent.url);
    await page.click('.nav-item[data-tab="s-general"]');
    await until(async () => (await page.isChecked('#autostart')) === false, 'off at first');
    await page.click('#autostart');
    await until(async () => (await agent.status()).autostart === true, 'the agent turned it on');
    const reg = JSON.parse(fs.readFileSync(path.join(agent.home, 'registry.json'), 'utf8'));
    const run = reg['software\\microsoft\\windows\\currentversion\\run'];
    assert.equal(run.kelvara.data, '"' + process.env.KELVARA_AGENT + '" --background');
    await page.click('#autostart');
    await until(async () => (await agent.status()).autostart === false, 'and off again');
    await page.context().close();
  });
});

test('Uninstall removes the program’s own files, leaves the rest and ends the agent', async () => {
  // The runner's copy goes to the temporary folder: one of the test's own.
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-uninstall-'));
  try {
    await removeWith(tmp);
  } finally {
    fs.rmSync(tmp, {recursive: true, force: true});
  }
});

async function removeWith(tmp) {
  await withRealAgent({env: {TMPDIR: tmp}}, async (agent) => {
    fs.writeFileSync(path.join(agent.home, 'notes.txt'), 'not ours');
    assert.equal((await agent.post('/api/autostart', {on: '1'})).ok, true);
    assert.equal((await agent.status()).autostart, true);

    const page = await openPage(browser(), agent.url);
    await page.click('.nav-item[data-tab="s-general"]');
    await page.click('#btnUninstall');
    await until(async () => (await text(page, 'body')).includes('Kelvara has been removed from this computer.'), 'the answer');
    assert.equal(await agent.child.exited, 0);
    await until(() => !fs.existsSync(path.join(agent.home, 'config.json')), 'the runner removed the settings', 30000);
    assert.equal(fs.readFileSync(path.join(agent.home, 'notes.txt'), 'utf8'), 'not ours');
    assert.ok(fs.existsSync(agent.home), 'the settings folder itself stays');
    assert.ok(fs.existsSync(process.env.KELVARA_AGENT), 'the build’s executable stays');
    assert.ok(!fs.existsSync(path.join(agent.home, 'registry.json')), 'the Run value went with the registry file');
    assert.ok(fs.readdirSync(tmp).some((f) => /^Kelvara-remove-[0-9a-f]{16}\.exe$/.test(f)), 'the runner ran from a copy');
    await page.context().close();
  });
}
