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

// The stops the keyboard walks through the current view: where a walk from
// its last one starts.
const lastStopInView = (page) => page.evaluate(() => {
  const stops = [...document.querySelectorAll('main button, main input, main select, main textarea, main summary, main a[href], main [tabindex="0"]')]
    .filter((c) => !c.disabled && c.tabIndex >= 0 && c.getClientRects().length > 0 && getComputedStyle(c).visibility !== 'hidden');
  // A view without a control of its own starts from its title.
  const last = stops.pop() || document.getElementById('pageTitle');
  last.focus();
  return document.activeElement === last;
});

// Presses `key` until focus is in the navigation; where it was stuck
// otherwise. The presses go in small batches: once in the navigation, a
// test-only guard holds focus there, so one look per batch is enough.
async function walkToNav(page, key, what) {
  await page.evaluate(() => {
    if (!window.__kvHold) {
      window.__kvHold = true;
      document.addEventListener('keydown', (e) => {
        if (e.key === 'Tab' && window.__kvHolding && document.activeElement.closest('.nav')) e.preventDefault();
      }, true);
    }
    window.__kvHolding = true;
  });
  let last = null;
  for (let i = 0; i < 80; i += 5) {
    for (let k = 0; k < 5; k++) await page.keyboard.press(key);
    const a = await active(page);
    if (a.inNav) {
      await page.evaluate(() => (window.__kvHolding = false));
      return;
    }
    last = a;
  }
  throw new Error(what + ': ' + key + ' never reaches the navigation; focus ends at ' + JSON.stringify(last));
}

async function showView(page, view) {
  if (view === 'terminal') {
    // Reached from the Doctor's repair list, as on this PC.
    await page.evaluate(() => document.querySelector('.nav-item[data-tab="doctor"]').click());
    await tick(page, 300);
    await page.evaluate(() => document.querySelector('#doctorActions [data-fix="terminal"]').click());
    await until(async () => !['PowerShell', 'Connecting…'].includes(await text(page, '#termState')), 'the terminal’s answer');
  } else {
    await page.evaluate((t) => document.querySelector('.nav-item[data-tab="' + t + '"]').click(), view);
  }
  await tick(page, 150);
}

test('from every view Tab and Shift+Tab reach the navigation and, from there, another view', async () => {
  const views = ['home', 'apps', 'files', 'devices', 'terminal', 'doctor', 'pair', 's-display', 's-files', 's-power', 's-security', 's-general'];
  await withPairedMac(fx.mac(), async ({agent}) => {
    // Both looks, both widths and both schemes, two pages between them: the
    // scheme changes no focus order and the width only the sidebar's
    // drawing and where End task stands, so walking every pair would only
    // walk the same stops again.
    for (const [look, query, width, scheme] of [['Windows', '?win=10', 1180, 'light'], ['glass', '', 600, 'dark']]) {
      const page = await openPage(browser(), agent.url, {query, colorScheme: scheme, reducedMotion: 'reduce', viewport: {width, height: 800}});
      await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
      for (const view of views) {
        const where = look + ' ' + scheme + ' ' + width + ' ' + view;
        for (const [key, move] of [['Tab', 'ArrowDown'], ['Shift+Tab', 'ArrowUp']]) {
          await showView(page, view);
          const title = await text(page, '#pageTitle');
          // Forward from the view's title through all it holds; backward from its last control.
          if (key === 'Tab') await page.focus('#pageTitle');
          else assert.ok(await lastStopInView(page), where + ': a control to start from');
          await walkToNav(page, key, where);
          // The one stop of the navigation leads to another view.
          await page.keyboard.press(move);
          await page.keyboard.press('Enter');
          await tick(page, 100);
          assert.notEqual(await text(page, '#pageTitle'), title, where + ': ' + key + ' then ' + move + ' and Enter open another view');
        }
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  });
});

// Where the keyboard's focus is, by the control's id or its row's key.
const focusAt = (page) => page.evaluate(() => {
  const a = document.activeElement;
  const row = a.closest('[data-key]');
  return {id: a.id, row: row ? row.dataset.key : '', body: a === document.body};
});

// The vertical gap between an answer and its control, when both are shown
// in the same card.
const gap = (page, answerSel, controlSel) => page.evaluate(([a, c]) => {
  const an = document.querySelector(a);
  const cn = document.querySelector(c);
  if (!an || !cn || an.getClientRects().length === 0 || an.textContent.trim() === '') return 'not shown';
  const card = cn.closest('.card');
  if (!card || !card.contains(an)) return 'in another card';
  const ar = an.getBoundingClientRect();
  const cr = cn.getBoundingClientRect();
  return Math.round(Math.max(0, ar.top - cr.bottom, cr.top - ar.bottom));
}, [answerSel, controlSel]);

test('each control used by the keyboard keeps the focus, and its answer stands beside it: a success for 8 s, a failure until the next', async () => {
  await withPairedMac(fx.mac(), async ({agent, mac}) => {
    fx.macLists(mac);
    const page = await openPage(browser(), agent.url, {query: '?win=10', reducedMotion: 'reduce'});
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
    await freeze(page);
    const isBusy = (sel) => page.evaluate((s) => {
      const n = document.querySelector(s);
      return !n || n.getAttribute('aria-busy') === 'true';
    }, sel);
    const used = [];
    // Enter on the control; once its action is over and a poll has redrawn
    // the view, focus is on it or on its row.
    async function press(sel, done, what) {
      await page.focus(sel);
      const was = await focusAt(page);
      await page.keyboard.press('Enter');
      await until(done, what);
      await tick(page, 2100);
      await until(async () => !(await isBusy(sel)), what + ' given back');
      const now = await focusAt(page);
      const same = await page.evaluate((s) => document.activeElement.matches(s), sel);
      assert.ok(same || (was.row !== '' && now.row === was.row), what + ': focus ' + JSON.stringify(now) + ', was ' + JSON.stringify(was));
      used.push(what);
    }
    const answered = (sel, want) => async () => {
      const t = (await text(page, sel)).trim();
      return want instanceof RegExp ? want.test(t) : t === want;
    };
    const stays = async (sel, ms, what) => {
      const before = await text(page, sel);
      await tick(page, ms);
      assert.equal(await text(page, sel), before, what + ' stays');
    };
    // After press: the answer came 2.1 s ago.
    const goesAfter8s = async (sel, what) => {
      const before = await text(page, sel);
      await tick(page, 7000 - 2100);
      assert.equal(await text(page, sel), before, what + ' still there after 7 s');
      await tick(page, 1200);
      assert.notEqual(await text(page, sel), before, what + ' gone after 8 s');
    };
    const near = async (answerSel, controlSel, what) => {
      const g = await gap(page, answerSel, controlSel);
      assert.ok(typeof g === 'number' && g <= 40, what + ': the answer is ' + g + (typeof g === 'number' ? ' px' : '') + ' from its control');
    };

    // Overview: a clipboard row and the Unattended-access reminder.
    await mac.sendClip(agent.port, 'copied on the Mac');
    await tick(page, 6100);
    await until(async () => (await page.locator('#clipList .item').count()) >= 1, 'the clipboard row');
    const clipKey = await page.getAttribute('#clipList .item', 'data-key');
    const clipRow = '#clipList [data-key="' + clipKey + '"]';
    await press(clipRow, answered(clipRow + ' .item-right', /^(Copied|Failed)$/), 'a clipboard row');
    await press('#uaHomeActions button.primary', answered('#uaHomeMsg', /./), 'Turn on (Overview)');
    assert.equal(await page.getAttribute('#uaHomeMsg', 'class'), 'msg bad');
    await near('#uaHomeMsg', '#uaHomeActions button.primary', 'Turn on (Overview)');
    await stays('#uaHomeMsg', 12000, 'the Unattended-access failure');

    // Disks.
    await showView(page, 'files');
    await press('#btnSetup', async () => !(await isBusy('#btnSetup')), 'Turn on sharing');
    await press('#btnPass', answered('#passMsg', /./), 'Save and connect');

    // Apps: a tile, a window and the list's refresh.
    await showView(page, 'apps');
    await until(async () => (await page.locator('#macWindowList .item').count()) === 2, 'the windows');
    const tile = '#macAppList [data-key="/Applications/Safari.app"]';
    await press(tile, answered('#macAppAnswer', /./), 'a Mac app tile');
    await near('#macAppAnswer', tile, 'the tile');
    assert.equal(await page.getAttribute('#macAppAnswer', 'class'), 'msg bad');
    await stays('#macAppAnswer', 10000, 'the tile’s failure');
    await near('#macAppAnswer', tile, 'the tile after the Dock was fetched again');
    const win = '#macWindowList [data-key="9"]';
    await press(win, answered('#macWindowAnswer', /./), 'a Mac window row');
    await near('#macWindowAnswer', win, 'the window row');
    await press('#loadMacWindows', async () => (await page.locator('#macWindowList .item').count()) === 2 && !(await isBusy('#loadMacWindows')), 'Refresh list');
    await near('#macWindowAnswer', win, 'the window row after the list came back');

    // Task Manager: End task, Startup's Disable and Enable, Open Services app.
    await showView(page, 'devices');
    const end = '#processList tr[data-key="safari"] td.act button.ghost';
    await until(async () => (await page.locator(end).count()) === 1, 'End task');
    await press(end, answered('#tmMsg', 'Close request sent.'), 'End task');
    await goesAfter8s('#tmMsg', 'End task’s answer');
    await page.click('#tmTab-startup');
    await until(async () => (await page.locator('#startupList tr[data-key]').count()) === 3, 'the startup rows');
    assert.deepEqual(await page.$$eval('.table.startup thead th', (ths) => ths.map((t) => t.className)), ['', 'src', '', 'act']);
    await press('#startupList tr[data-key="user:OneDrive"] button', answered('#startupList tr[data-key="user:OneDrive"] td:nth-child(3)', 'Disabled'), 'Disable');
    await press('#startupList tr[data-key="folder-all:Spotify"] button', answered('#startupList tr[data-key="folder-all:Spotify"] td:nth-child(3)', 'Enabled'), 'Enable');
    await page.click('#tmTab-services');
    await press('#openServices', answered('#servicesMsg', 'Services is opening on the Mac.'), 'Open Services app');
    await near('#servicesMsg', '#openServices', 'Open Services app');
    assert.equal(await page.getAttribute('#servicesMsg', 'class'), 'msg ok');
    await goesAfter8s('#servicesMsg', 'the Services sentence');

    // Doctor: Check again, a check's fix and the repair rows.
    await showView(page, 'doctor');
    await until(async () => (await page.locator('#doctorList [data-key="Disks"] button').count()) === 1, 'the Disks check');
    await press('#doctorRun', async () => !(await isBusy('#doctorRun')), 'Check again');
    const disks = '#doctorList [data-key="Disks"] button';
    await press(disks, answered('#doctorList [data-key="Disks"] + .msg', 'Reconnecting disks'), 'a check’s fix');
    await near('#doctorList [data-key="Disks"] + .msg', disks, 'the check’s fix');
    // The checks run again 2.5 s later; the answer stays under the row until its 8 s are over.
    await goesAfter8s('#doctorList [data-key="Disks"] + .msg', 'Reconnecting disks');
    const reconnect = '#doctorActions [data-fix="reconnect"]';
    await press(reconnect, answered('#doctorActions [data-answer-for="reconnect"]', 'Retrying the connection'), 'Refresh connection');
    await near('#doctorActions [data-answer-for="reconnect"]', reconnect, 'Refresh connection');
    await goesAfter8s('#doctorActions [data-answer-for="reconnect"]', 'Retrying the connection');
    await page.focus('#doctorActions [data-fix="wake"]');
    await page.keyboard.press('Enter');
    await until(answered('#doctorActions [data-answer-for="wake"]', /network adapter address/), 'the wake answer');
    await near('#doctorActions [data-answer-for="wake"]', '#doctorActions [data-fix="wake"]', 'Wake the Mac');
    await stays('#doctorActions [data-answer-for="wake"]', 12000, 'the wake failure');

    // Security: the answer in the row of its button, kept until the next.
    await showView(page, 's-security');
    await until(answered('#uaMsg', /./), 'the failure carried over from the Overview');
    await press('#securityActions button.primary', answered('#uaMsg', /./), 'Turn on (Security)');
    await near('#uaMsg', '#securityActions button.primary', 'Turn on (Security)');
    await stays('#uaMsg', 12000, 'the Unattended-access failure');

    // General: Save, Check, and the sidebar's Check for updates.
    await showView(page, 's-general');
    await press('#deviceNameSave', answered('#deviceNameMsg', 'Saved'), 'Save');
    await goesAfter8s('#deviceNameMsg', 'Saved');
    assert.equal(await text(page, '#deviceNameMsg'), 'The other computer sees you by this name');
    await press('#updateButton2', async () => !(await isBusy('#updateButton2')), 'Check');
    await press('#updateButton', async () => !(await isBusy('#updateButton')), 'Check for updates');
    assert.equal(used.length, 18, used.join(', '));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
