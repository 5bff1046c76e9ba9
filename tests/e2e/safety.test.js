'use strict';
const {test} = require('node:test');
const assert = require('node:assert/strict');
const {useBrowser, openPage, tick, until, text, visible} = require('./support/browser');
const {startRealAgent, withAgent, withPairedMac} = require('./support/agent');
const {startFakeMac} = require('./support/fakemac');
const fx = require('./support/fixtures');

const browser = useBrowser();

const EVIL = '<img src=x onerror="window.__pwned=1">';
// A 1x1 PNG, as the Mac sends icons.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

async function noScriptRan(page) {
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'no injected script ran');
  assert.equal(await page.locator('img[src="x"]').count(), 0, 'no injected element exists');
}

test('a beacon name and the Mac’s name show literally', async () => {
  const agent = await startRealAgent();
  const mac = await startFakeMac({code: 'K7QF2M9D', name: EVIL});
  try {
    await agent.beacon('mac0a1b2c3d4e5f', EVIL);
    const page = await openPage(browser(), agent.url);
    await until(async () => (await text(page, '#seen')) === 'Found on this network: ' + EVIL, 'the beacon name');
    assert.equal(await text(page, '#pairThereName'), EVIL);

    await page.click('summary');
    await page.fill('#joinAddr', '127.0.0.1:' + mac.port);
    await page.fill('#joinCode', 'K7QF2M9D');
    await page.click('#btnJoin');
    await until(async () => await visible(page, '#pairPaired'), 'paired');
    assert.equal(await text(page, '#pairedText'), 'Paired with ' + EVIL + '. The two computers are connected.');
    await page.click('#btnPairDone');
    await until(async () => (await agent.status()).mode === 'lan', 'the Mac found', 10000);
    await tick(page, 2000);
    await until(async () => (await text(page, '#stateTitle')) === EVIL + ' connected', 'the status card');
    assert.equal(await text(page, '#bridgeThere'), EVIL);
    assert.equal(await text(page, '#sendTitle'), 'Send files to ' + EVIL);
    await noScriptRan(page);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await agent.stop();
    await mac.stop();
  }
});

// Clipboard texts and file names from the real agent: overview.test.js and
// files.test.js.
test('outside text shows literally in beacon names', async () => {
  await withAgent({
    status: fx.unpaired({seen: [EVIL]}),
  }, async (agent) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => (await text(page, '#seen')) === 'Found on this network: ' + EVIL, 'the beacon name');
    assert.equal(await text(page, '#pairThereName'), EVIL);

    agent.fake.status = fx.paired({peerName: EVIL, probeErr: EVIL});
    await tick(page, 2000);
    await page.click('.nav-item[data-tab="home"]');
    await tick(page, 6000);
    assert.equal(await text(page, '#bridgeThere'), EVIL);
    assert.equal(await page.getAttribute('#stateSub', 'title'), EVIL);
    await noScriptRan(page);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('Task Manager and Mac app names stay text; only Base64 pictures become icons', async () => {
  const resources = fx.sample({
    processes: [
      {pid: 1, name: EVIL, birth: 1, cpu: 1, memory: 1000, disk: 0, gpu: 0, canClose: true, iconUrl: 'http://127.0.0.1:9/evil.png'},
      {pid: 2, name: 'Finder', birth: 2, cpu: 1, memory: 2000, disk: 0, gpu: 0, canClose: false, iconUrl: 'data:image/png;base64,' + PNG},
      {pid: 3, name: 'Notes', birth: 3, cpu: 1, memory: 3000, disk: 0, gpu: 0, canClose: false, iconUrl: 'data:image/svg+xml;base64,PHN2Zz48L3N2Zz4='},
    ],
  });
  const dock = [
    {path: '/Applications/Evil.app', name: EVIL, running: true, icon: 'http://127.0.0.1:9/evil.png'},
    {path: '/Applications/Notes.app', name: 'Notes', running: false, icon: PNG},
  ];
  await withPairedMac({
    resources,
    macApps: {dock},
    macWindows: {windows: [{id: 7, title: EVIL, app: 'Notes', icon: ''}], titlesAvailable: true},
  }, async ({agent}) => {
    const page = await openPage(browser(), agent.url, {query: '?win=10'});
    await page.click('.nav-item[data-tab="devices"]');
    await until(async () => (await page.locator('#processList tr').count()) >= 4, 'the process table');
    const names = await page.locator('#processList td:first-child').allTextContents();
    assert.ok(names.includes(EVIL), 'the process name as text: ' + names.join(' | '));
    const srcs = await page.locator('#processList img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('src')));
    assert.deepEqual(srcs, ['data:image/png;base64,' + PNG], 'only the PNG address became a picture');

    await page.click('.nav-item[data-tab="apps"]');
    await until(async () => (await page.locator('#macAppList .tile').count()) === 2, 'the Dock tiles');
    const tileSrcs = await page.locator('#macAppList img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('src')));
    assert.deepEqual(tileSrcs, ['data:image/png;base64,' + PNG]);
    assert.equal(await page.locator('#macAppList .tile-name').first().textContent(), EVIL);
    await until(async () => (await page.locator('#macWindowList .item').count()) === 1, 'the window list');
    assert.equal(await text(page, '#macWindowList .row-title'), EVIL + ' · Notes');
    await noScriptRan(page);
    await page.context().close();
  });
});

test('searches fold case without the system’s language rules', async () => {
  await withPairedMac({
    resources: fx.sample(),
    macApps: {
      dock: [],
      all: [{path: '/A/Illustrator.app', name: 'Adobe Illustrator', running: false, icon: ''}, {path: '/A/Ical.app', name: 'iCal', running: false, icon: ''}, {path: '/A/Safari.app', name: 'Safari', running: true, icon: ''}],
    },
  }, async ({agent}) => {
    // A Turkish system would fold "I" to a dotless i under locale rules.
    const page = await openPage(browser(), agent.url, {locale: 'tr-TR'});
    await page.click('.nav-item[data-tab="apps"]');
    await page.focus('#macAppSearch');
    await until(async () => page.postsTo('/api/remote/mac-apps').some((b) => b.full === '1'), 'the full list');
    await page.fill('#macAppSearch', 'ILLU');
    await until(async () => (await page.locator('#macAppResults .row-title').allTextContents()).join() === 'Adobe Illustrator', 'Illustrator found');
    await page.fill('#macAppSearch', 'İcal');
    await until(async () => (await page.locator('#macAppResults .row-title').allTextContents()).join() === 'iCal', 'iCal found');
    await page.fill('#macAppSearch', 'zzz');
    await until(async () => (await text(page, '#macAppResults')) === 'No results', 'no results');

    await page.click('.nav-item[data-tab="devices"]');
    // The real rows, not the "Loading…" line that stands there until the first sample.
    await until(async () => /Illustrator/.test(await text(page, '#processList')), 'processes');
    await page.fill('#processSearch', 'ILLUSTRATOR');
    await until(async () => (await page.locator('#processList tr:not(.group-head)').count()) === 1, 'one process group');
    await page.fill('#processSearch', '23');
    assert.match(await text(page, '#processList'), /Illustrator/, 'a pid finds its group');
    await page.context().close();
  });
});
