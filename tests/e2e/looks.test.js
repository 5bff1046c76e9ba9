'use strict';
const {test} = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const {useBrowser, openPage, tick, until, text, visible} = require('./support/browser');
const {withRealAgent, withPairedMac} = require('./support/agent');
const fx = require('./support/fixtures');

const browser = useBrowser();

test('the head script picks the look from the query', async () => {
  await withRealAgent({}, async (agent) => {
    const cases = [
      ['', ''],
      ['?win=10', 'win win10'],
      ['?win=11', 'win win11'],
      ['?win=12', ''],
      ['?win=1O', ''],
      ['?mac=1', 'mac'],
      ['?mac=1&win=10', 'mac win win10'],
    ];
    const page = await openPage(browser(), agent.url);
    for (const [query, classes] of cases) {
      await page.goto(agent.url + query);
      const got = await page.evaluate(() => document.documentElement.className);
      assert.equal(got, classes, 'classes for ' + JSON.stringify(query));
      const term = await page.locator('.nav-item[data-tab="terminal"]').isVisible();
      assert.equal(term, query.includes('mac=1'), 'Terminal button for ' + query);
      const gaming = await page.locator('#pauseWhileGaming').evaluate((n) => getComputedStyle(n.closest('.row')).display !== 'none');
      assert.equal(gaming, !query.includes('mac=1'), 'gaming row for ' + query);
    }
    await page.context().close();
  });
});

test('the Windows look swaps tokens and components', async () => {
  await withRealAgent({}, async (agent) => {
    const page = await openPage(browser(), agent.url, {query: '?win=10'});
    const look = await page.evaluate(() => {
      const cs = getComputedStyle(document.body);
      const sw = getComputedStyle(document.querySelector('.switch'));
      return {bg: cs.backgroundColor, switchW: sw.width, radius: getComputedStyle(document.querySelector('.card')).borderRadius};
    });
    assert.deepEqual(look, {bg: 'rgb(243, 243, 243)', switchW: '40px', radius: '8px'});
    const dark = await openPage(browser(), agent.url, {query: '?win=11', colorScheme: 'dark'});
    assert.equal(await dark.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(32, 32, 32)');
    await page.context().close();
    await dark.context().close();
  });
});

test('with reduced motion a view opens without movement', async () => {
  await withRealAgent({}, async (agent) => {
    for (const [mode, moving] of [['no-preference', true], ['reduce', false]]) {
      const page = await openPage(browser(), agent.url, {reducedMotion: mode});
      await tick(page, 50);
      // Read the style in the same task as the click: the entrance is short.
      const anim = await page.evaluate(() => {
        document.querySelector('.nav-item[data-tab="files"]').click();
        return getComputedStyle(document.querySelector('main [data-page="files"]')).animationName;
      });
      assert.equal(anim !== 'none', moving, 'entrance animation with ' + mode + ': ' + anim);
      await page.context().close();
    }
  });
});

test('the page runs under a strict policy: no inline styles from markup, no blocked script', async () => {
  await withPairedMac({resources: fx.sample()}, async ({agent}) => {
    // The shipped policy keeps style-src open for the terminal emulator; this
    // run swaps in one that allows the page's own style blocks only, by hash.
    const served = await fetch(agent.url);
    const html = await served.text();
    const hashes = [...html.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) => "'sha256-" + crypto.createHash('sha256').update(m[1]).digest('base64') + "'");
    const scripts = served.headers.get('content-security-policy').match(/script-src [^;]*/)[0];
    const csp = "default-src 'none'; " + scripts + "; style-src 'self' " + hashes.join(' ') + "; img-src 'self' data:; connect-src 'self'";
    assert.doesNotMatch(html, /\sstyle=|\son[a-z]+=/i, 'markup carries no style or handler attributes');
    const page = await openPage(browser(), 'about:blank');
    await page.route(agent.url, async (route) => {
      const r = await route.fetch();
      await route.fulfill({response: r, headers: {...r.headers(), 'content-security-policy': csp}});
    });
    await page.goto(agent.url + '?win=10');
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
    for (const tab of ['home', 'apps', 'files', 'devices', 'doctor', 'pair', 's-display', 's-files', 's-power', 's-security', 's-general']) {
      await page.click('.nav-item[data-tab="' + tab + '"]');
      await tick(page, 2100);
    }
    await page.click('.nav-item[data-tab="devices"]');
    await until(async () => (await page.locator('#processList tr').count()) > 0, 'process table');
    const violations = await page.evaluate(() => window.__cspViolations);
    assert.deepEqual(violations, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('screenshots of the Overview in the Windows light and dark looks', async () => {
  const shots = path.resolve(__dirname, '..', '..', 'build', 'e2e-shots');
  fs.mkdirSync(shots, {recursive: true});
  await withPairedMac({name: 'Ana’s MacBook Air', resources: fx.sample(), audiobridge: true}, async ({agent}) => {
    for (const scheme of ['light', 'dark']) {
      const page = await openPage(browser(), agent.url, {query: '?win=10', colorScheme: scheme, reducedMotion: 'reduce'});
      await until(async () => (await text(page, '#stateTitle')) === 'Ana’s MacBook Air connected', 'first status');
      await tick(page, 1600);
      await until(async () => (await page.locator('#peerStats .meter').count()) > 0, 'peer card');
      await until(async () => await visible(page, '#audioBridgeSection'), 'audio devices');
      const file = path.join(shots, 'overview-win-' + scheme + '.png');
      await page.screenshot({path: file, fullPage: true});
      assert.ok(fs.statSync(file).size > 10000);
      await page.context().close();
    }
  });
});
