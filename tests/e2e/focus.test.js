'use strict';
// Keyboard focus: it survives list redraws, the navigation is one Tab stop
// walked with the arrows, the Performance list answers its arrows, and
// leaving a view for another never drops focus onto the page's body.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const {useBrowser, openPage, tick, freeze, until, text} = require('./support/browser');
const {withAgent, withRealAgent, withPairedMac} = require('./support/agent');
const fx = require('./support/fixtures');

const browser = useBrowser();
const active = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return {tag: a.tagName, id: a.id, key: a.dataset ? a.dataset.key || '' : '', tab: a.dataset ? a.dataset.tab || '' : '', inNav: !!a.closest('.nav'), inMain: !!a.closest('main')};
});

test('focus stays on the same clipboard row when the list redraws', async () => {
  const at = Math.floor(new Date('2025-03-14T09:29:30Z').getTime() / 1000);
  const clips = [
    {id: 41, text: 'first copied line', from: 'here', at},
    {id: 42, text: 'second copied line', from: 'peer', at},
    {id: 43, text: 'third copied line', from: 'here', at},
  ];
  await withAgent({status: fx.paired(), clips}, async (agent) => {
    const page = await openPage(browser(), agent.url, {query: '?win=10'});
    await until(async () => (await text(page, '#stateTitle')) === 'Ana’s MacBook Air connected', 'first status');
    await freeze(page);
    await tick(page, 1600);
    await until(async () => (await page.locator('#clipList .item').count()) === 3, 'the clipboard');
    assert.match(await text(page, '#clipList [data-key="42"] .row-sub'), /· now$/);
    await page.focus('#clipList [data-key="42"]');
    // A minute later the ages change and the list is drawn again.
    await tick(page, 60000);
    await until(async () => /· 1 min$/.test(await text(page, '#clipList [data-key="42"] .row-sub')), 'the redraw');
    assert.deepEqual((await active(page)).key, '42', 'the same row keeps focus');
    // A row that went away hands focus to its neighbour in the list.
    agent.fake.clips = clips.filter((c) => c.id !== 42);
    await tick(page, 6000);
    await until(async () => (await page.locator('#clipList .item').count()) === 2, 'the shorter list');
    const a = await active(page);
    assert.ok(['41', '43'].includes(a.key), 'a neighbour row has focus: ' + JSON.stringify(a));
    await page.keyboard.press('Tab');
    assert.notEqual((await active(page)).tab, 'home', 'the next Tab does not start again at Overview');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('the navigation is one Tab stop; the arrows walk it and Enter opens a view', async () => {
  await withRealAgent({}, async (agent) => {
    for (const width of [1180, 600]) {
      const page = await openPage(browser(), agent.url, {query: '?win=10', viewport: {width, height: 800}});
      await until(async () => (await text(page, '#pageTitle')) === 'Pairing', 'first status');
      assert.equal(await page.$$eval('.nav-item[data-tab]', (bs) => bs.filter((b) => b.tabIndex === 0).length), 1, 'one stop');
      await page.evaluate(() => document.activeElement.blur());
      let tabs = 0;
      for (; tabs < 6; tabs++) {
        await page.keyboard.press('Tab');
        if ((await active(page)).inMain) break;
      }
      assert.ok(tabs <= 3, 'content after at most 3 Tab stops, got ' + (tabs + 1) + ' at ' + width);
      // From the navigation's stop: arrows move, Home and End jump, Enter opens.
      await page.focus('.nav-item[aria-current="page"]');
      assert.equal((await active(page)).tab, 'pair');
      await page.keyboard.press('ArrowDown');
      assert.equal((await active(page)).tab, 's-display', 'down crosses into the Settings group');
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('ArrowUp');
      assert.equal((await active(page)).tab, 'doctor');
      await page.keyboard.press('Home');
      assert.equal((await active(page)).tab, 'home');
      await page.keyboard.press('End');
      assert.equal((await active(page)).tab, 's-general');
      await page.keyboard.press('Enter');
      await tick(page, 300);
      assert.equal(await text(page, '#pageTitle'), 'General');
      await page.keyboard.press('Tab');
      const after = await active(page);
      assert.ok(!after.inNav, 'Tab leaves the navigation: ' + JSON.stringify(after));
      assert.equal(await page.$$eval('.nav-item[data-tab]', (bs) => bs.filter((b) => b.tabIndex === 0).map((b) => b.dataset.tab)).then((x) => x.join()), 's-general');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  });
});

test('the Performance list answers its arrow keys; the refused PC terminal takes no focus', async () => {
  await withPairedMac({name: 'Studio', resources: fx.sample()}, async ({agent}) => {
    const page = await openPage(browser(), agent.url, {query: '?win=10'});
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
    await page.evaluate(() => document.querySelector('.nav-item[data-tab="devices"]').click());
    await page.click('#tmTabs [data-tm="perf"]');
    await until(async () => (await page.locator('#perfList [role="option"]').count()) >= 4, 'the resources');
    const sel = () => page.$$eval('#perfList [role="option"]', (os) => ({
      selected: os.filter((o) => o.getAttribute('aria-selected') === 'true').map((o) => o.dataset.key),
      stops: os.filter((o) => o.tabIndex === 0).map((o) => o.dataset.key),
      focused: document.activeElement.dataset.key || '',
      title: document.getElementById('pdTitle').textContent,
    }));
    await page.focus('#perfList [aria-selected="true"]');
    assert.deepEqual(await sel(), {selected: ['cpu'], stops: ['cpu'], focused: 'cpu', title: 'CPU'});
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await sel(), {selected: ['memory'], stops: ['memory'], focused: 'memory', title: 'Memory'});
    await page.keyboard.press('End');
    assert.deepEqual((await sel()).selected, ['net']);
    await page.keyboard.press('Home');
    assert.deepEqual((await sel()).focused, 'cpu');
    // Redraws by the 2-second loader keep focus on the selected resource.
    await tick(page, 4500);
    assert.deepEqual((await sel()).focused, 'cpu');

    await page.evaluate(() => document.querySelector('.nav-item[data-tab="doctor"]').click());
    await page.focus('#doctorActions [data-fix="terminal"]');
    await page.keyboard.press('Enter');
    await until(async () => !['PowerShell', 'Connecting…'].includes(await text(page, '#termState')), 'the refusal');
    await tick(page, 200);
    const a = await page.evaluate(() => ({term: !!document.activeElement.closest('#termBox'), body: document.activeElement === document.body, id: document.activeElement.id}));
    assert.deepEqual(a, {term: false, body: false, id: 'pageTitle'});
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
