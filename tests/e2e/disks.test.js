'use strict';
const {test} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const {useBrowser, openPage, tick, until, text, visible} = require('./support/browser');
const {withPairedMac} = require('./support/agent');

const browser = useBrowser();

test('the Mac’s disks, its sign-in details, connecting and unpairing', async () => {
  await withPairedMac({shares: [{name: 'Macintosh HD', label: 'Macintosh HD'}, {name: 'Projects', label: 'Work'}]}, async ({agent}) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
    await page.click('.nav-item[data-tab="files"]');
    const rows = page.locator('#mounts .item');
    await until(async () => (await rows.count()) === 2, 'the Mac’s shares');
    assert.deepEqual(await page.locator('#mounts .row-title').allTextContents(), ['Macintosh HD  (Macintosh HD)', 'Work  (Projects)']);
    assert.deepEqual(await page.locator('#mounts .row-sub.bad-text').allTextContents(), ['No password entered', 'No password entered']);
    assert.deepEqual(await page.locator('#mounts .item-right').allTextContents(), ['not connected', 'not connected']);

    assert.equal(await text(page, '#passTitle'), 'Studio sign-in details');
    assert.equal(await text(page, '#passText'), 'The short user name and password of the account you use on the Mac. The password is stored only on this computer, encrypted.');
    assert.equal(await page.inputValue('#loginUser'), 'ana', 'the Mac’s own user name');
    await page.fill('#loginUser', ' ana ');
    await page.fill('#loginPass', 'pass word ');
    await page.click('#btnPass');
    await until(async () => (await text(page, '#passMsg')) === 'Saved. Connecting disks', 'saved');
    assert.match(await page.getAttribute('#passMsg', 'class'), /\bok\b/);
    assert.equal(await page.inputValue('#loginPass'), '');
    assert.deepEqual(page.postsTo('/api/password'), [{user: ' ana ', password: 'pass word '}]);
    assert.ok(fs.existsSync(path.join(agent.home, 'secret.bin')), 'the password kept protected');
    assert.doesNotMatch(fs.readFileSync(path.join(agent.home, 'secret.bin'), 'latin1'), /pass word/);
    await tick(page, 2000);
    await until(async () => (await page.getAttribute('#loginPass', 'placeholder')) === 'Saved (type to change)', 'the saved placeholder');

    await until(async () => (await page.locator('#mountActions button').textContent()) === 'Disconnect disks', 'the disconnect button');
    await page.click('#mountActions button');
    await until(async () => (await agent.status()).autoMount === false, 'mounting off');
    await tick(page, 2000);
    await until(async () => (await page.locator('#mountActions button').textContent()) === 'Connect disks', 'the connect button');
    // A pass that began before the click may still report its mapping error once.
    await until(async () => {
      await tick(page, 2000);
      return (await page.locator('#mounts .row-sub').allTextContents()).join() === 'Disconnected,Disconnected';
    }, 'the disks disconnected', 15000);
    await page.click('.nav-item[data-tab="s-files"]');
    assert.equal(await text(page, '#mountSettingText'), 'Currently disconnected');
    await page.click('.nav-item[data-tab="files"]');
    await page.click('#mountActions button');
    await until(async () => (await agent.status()).autoMount === true, 'mounting on');

    await page.click('.nav-item[data-tab="pair"]');
    await until(async () => await visible(page, '#btnUnpair'), 'the unpair button');
    page.dialogAnswer = false;
    await page.click('#btnUnpair');
    assert.equal(page.dialogs.at(-1), 'Unpair? Connected disks will be disconnected.');
    assert.equal(page.postsTo('/api/unpair').length, 0, 'declining sends nothing');
    page.dialogAnswer = true;
    await page.click('#btnUnpair');
    await until(async () => (await agent.status()).paired === false, 'unpaired');
    await tick(page, 2000);
    await until(async () => await visible(page, '#pairIdle'), 'the idle block');
    assert.equal(fs.existsSync(path.join(agent.home, 'secret.bin')), false, 'the saved password is gone');
    assert.deepEqual(page.nonStrings(), []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('a setting that could not be saved says so beside its control, in the page’s words', async () => {
  await withPairedMac({shares: [{name: 'Macintosh HD', label: 'Macintosh HD'}]}, async ({agent}) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
    // A folder where the settings' temporary file goes: every save fails.
    fs.mkdirSync(path.join(agent.home, 'config.json.tmp'));
    const notSaved = 'Kelvara could not save this.';

    await page.click('.nav-item[data-tab="files"]');
    await until(async () => (await page.locator('#mountActions button').count()) === 1, 'the disks button');
    const before = await page.locator('#mountActions button').textContent();
    await page.click('#mountActions button');
    await until(async () => (await text(page, '#mountMsg')) === notSaved, 'the refusal under the button');
    assert.match(await page.getAttribute('#mountMsg', 'class'), /\bbad\b/);
    await tick(page, 2000);
    assert.equal(await page.locator('#mountActions button').textContent(), before, 'the setting stays as stored');

    await page.fill('#loginUser', 'anna');
    await page.fill('#loginPass', 'pw');
    await page.click('#btnPass');
    await until(async () => (await text(page, '#passMsg')) === notSaved, 'the refusal under the form');
    assert.equal(fs.existsSync(path.join(agent.home, 'secret.bin')), false, 'no password kept without its user name');

    await page.click('.nav-item[data-tab="s-files"]');
    await page.click('#mountSettingActions button');
    await until(async () => (await text(page, '#mountSettingMsg')) === notSaved, 'the refusal in the settings row');
    const clip = await page.isChecked('#clipSync');
    await page.click('#clipSync');
    await until(async () => (await text(page, '#clipSyncMsg')) === notSaved, 'the refusal under the switch');
    await tick(page, 2000);
    await until(async () => (await page.isChecked('#clipSync')) === clip, 'the switch shows what is stored');
    for (const node of ['#mountMsg', '#passMsg', '#mountSettingMsg', '#clipSyncMsg']) {
      assert.doesNotMatch(await text(page, node), /config\.json|\//, 'never a path');
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
