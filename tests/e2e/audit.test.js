'use strict';
// Every view in both states and both themes: axe-core run inside the page, and
// the layout at the widths between and around the page's breakpoints.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const fs = require('fs');
const {useBrowser, openPage, tick, until, text} = require('./support/browser');
const {withRealAgent, withPairedMac} = require('./support/agent');
const {startFakeMac, newPairKey} = require('./support/fakemac');
const fx = require('./support/fixtures');

const browser = useBrowser();
const AXE = fs.readFileSync(path.resolve(__dirname, '..', '..', 'panel', 'page', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
const VIEWS = ['home', 'apps', 'files', 'devices', 'terminal', 'doctor', 'pair', 's-display', 's-files', 's-power', 's-security', 's-general'];
const WIDTHS = [600, 700, 760, 900, 1180];

async function openView(page, tab) {
  // Narrow windows hide the sidebar's labels, not its buttons.
  await page.evaluate((t) => document.querySelector('.nav-item[data-tab="' + t + '"]').click(), tab);
  await tick(page, 600);
}

async function axe(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(AXE);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, {resultTypes: ['violations']});
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => v.id + ': ' + v.nodes.slice(0, 3).map((n) => n.target.join(' ') + ' ' + (n.failureSummary || '').split('\n').slice(1, 2).join('')).join(' | '));
  });
  return found;
}

// Sideways scrolling of the page or any view, and controls that end outside
// the card that holds them.
async function layoutFaults(page) {
  return page.evaluate(() => {
    const out = [];
    const doc = document.scrollingElement;
    if (doc.scrollWidth > doc.clientWidth + 1) out.push('page scrolls sideways: ' + doc.scrollWidth + ' > ' + doc.clientWidth);
    const work = document.querySelector('main.work');
    if (work.scrollWidth > work.clientWidth + 1) out.push('view scrolls sideways: ' + work.scrollWidth + ' > ' + work.clientWidth);
    const shown = (n) => n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden';
    for (const card of document.querySelectorAll('main .card')) {
      if (!shown(card)) continue;
      const box = card.getBoundingClientRect();
      for (const c of card.querySelectorAll('button, input, select, textarea, summary, .switch, .bridge-name')) {
        if (!shown(c) || c.closest('.table-wrap, .tm-scroll, [data-scroll-x]')) continue;
        const r = c.getBoundingClientRect();
        if (r.width === 0) continue;
        if (r.left < box.left - 1 || r.right > box.right + 1) out.push((c.id || c.className || c.tagName) + ' ends outside its card');
        if (c.classList.contains('bridge-name') && c.scrollWidth > c.clientWidth + 1) out.push(c.id + ' is cut short');
      }
    }
    return out;
  });
}

// The Mac look draws on a transparent page over the Mac window's frosted
// material; the audit stands that material in with its plain colour.
const MAC_WINDOW = {light: '#ececec', dark: '#2a2a2c'};

async function auditLook(state, agent, ready, scheme, found) {
  const page = await openPage(browser(), agent.url, {query: '?mac=1', colorScheme: scheme, reducedMotion: 'reduce'});
  await until(ready(page), 'first status');
  await page.addStyleTag({content: 'html { background: ' + MAC_WINDOW[scheme] + ' !important; }'});
  for (const tab of VIEWS) {
    await openView(page, tab);
    for (const v of await axe(page)) found.push([state, 'mac ' + scheme, tab, v].join(' / '));
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
}

async function auditState(state, agent, ready) {
  const found = [];
  for (const scheme of ['light', 'dark']) {
    await auditLook(state, agent, ready, scheme, found);
    const page = await openPage(browser(), agent.url, {query: '?win=11', colorScheme: scheme, reducedMotion: 'reduce'});
    await until(ready(page), 'first status');
    for (const tab of VIEWS) {
      await openView(page, tab);
      for (const v of await axe(page)) found.push([state, scheme, tab, v].join(' / '));
    }
    // The sign-in sheet is a view of its own.
    await page.evaluate(() => openAuth());
    await tick(page, 400);
    for (const v of await axe(page)) found.push([state, scheme, 'sign-in', v].join(' / '));
    await page.keyboard.press('Escape');
    await tick(page, 400);
    if (scheme === 'light') {
      for (const width of WIDTHS) {
        await page.setViewportSize({width, height: 800});
        for (const tab of VIEWS) {
          await openView(page, tab);
          for (const f of await layoutFaults(page)) found.push([state, width + 'px', tab, f].join(' / '));
        }
      }
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
  assert.deepEqual(found, []);
}

const focusIn = (page, sel) => page.evaluate((s) => !!document.activeElement && !!document.activeElement.closest(s), sel);

// The keyboard paths: the sign-in dialog, Task Manager's tabs, switches and
// the pairing buttons that replace themselves.
async function keyboard(agent) {
  const page = await openPage(browser(), agent.url, {query: '?win=11', reducedMotion: 'reduce'});
  await until(async () => (await text(page, '#stateTitle')) !== 'Loading', 'first status');

  await openView(page, 'files');
  assert.match(await text(page, '#mounts'), /Pair with the other computer/);
  await openView(page, 's-power');
  assert.doesNotMatch(await text(page, '#remotePower'), /false|undefined/);
  await openView(page, 'doctor');
  assert.deepEqual(await page.$$eval('#doctorActions [data-fix]', (bs) => bs.map((b) => b.dataset.fix).filter((f) => ['agent', 'wake', 'restart'].includes(f))), []);

  await openView(page, 's-general');
  assert.deepEqual([await text(page, '#accountWho'), await page.isVisible('#accountSignOut')], ['Not signed in', false]);
  await page.focus('#accountSignIn');
  await page.keyboard.press('Enter');
  await until(() => focusIn(page, '#authGate'), 'focus in the sign-in dialog');
  assert.deepEqual(await page.$eval('#authGate', (g) => [g.getAttribute('role'), g.getAttribute('aria-modal'), document.getElementById(g.getAttribute('aria-labelledby')).textContent]),
    ['dialog', 'true', 'Sign in to Kelvara']);
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await focusIn(page, '#authGate'), 'Tab ' + (i + 1) + ' stays inside the dialog');
  }
  await page.click('#authCancel');
  await until(async () => (await page.evaluate(() => document.activeElement.id)) === 'accountSignIn', 'focus back on Sign in');
  await until(async () => !(await page.isVisible('#authGate')), 'the dialog closes');

  await page.focus('#autostart');
  const before = page.postsTo('/api/autostart').length;
  await page.keyboard.press('Enter');
  await until(() => page.postsTo('/api/autostart').length > before, 'Enter turns the switch');

  await openView(page, 'devices');
  await page.focus('#tmTabs [aria-selected="true"]');
  for (const [key, tab] of [['ArrowRight', 'perf'], ['End', 'services'], ['ArrowRight', 'procs'], ['ArrowLeft', 'services'], ['Home', 'procs']]) {
    await page.keyboard.press(key);
    const got = await page.evaluate(() => {
      const a = document.activeElement;
      const stops = [...document.querySelectorAll('#tmTabs [role="tab"]')].filter((b) => b.tabIndex === 0).length;
      return {tab: a.dataset.tm, selected: a.getAttribute('aria-selected'), panelShown: !document.getElementById(a.getAttribute('aria-controls')).hidden, stops};
    });
    assert.deepEqual(got, {tab, selected: 'true', panelShown: true, stops: 1}, key);
  }

  await openView(page, 'pair');
  for (const [button, shown] of [['#btnPairStart', '#pairCodeBox'], ['#btnPairCancel', '#pairIdle']]) {
    await page.focus(button);
    await page.keyboard.press('Enter');
    await until(() => page.isVisible(shown), shown);
    await until(() => focusIn(page, '[data-page="pair"]'), 'focus stays in the pairing card after ' + button);
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
}

test('unpaired: no serious accessibility fault, no sideways scrolling; the keyboard reaches everything', async () => {
  await withRealAgent({}, async (agent) => {
    await auditState('unpaired', agent, (page) => async () => (await text(page, '#stateTitle')) !== 'Loading');
    await keyboard(agent);
  });
});

test('paired: no serious accessibility fault, no sideways scrolling', async () => {
  const agentOpts = {config: {accountEmail: 'ana@example.com', accountToken: 'tok-e2e'}};
  await withPairedMac({name: 'Review MacBook Pro', resources: fx.sample(), agent: agentOpts}, async ({agent}) => {
    await auditState('paired', agent, (page) => async () => (await text(page, '#stateTitle')) === 'Review MacBook Pro connected');
    // Signed in: only Sign out is offered, and it says who is signed in.
    const page = await openPage(browser(), agent.url, {query: '?win=11'});
    await openView(page, 's-general');
    await until(async () => (await text(page, '#accountWho')) === 'Signed in as ana@example.com', 'account line');
    assert.deepEqual([await page.isVisible('#accountSignIn'), await page.isVisible('#accountSignOut')], [false, true]);
    await page.context().close();
  });
});

test('paired with an offline Mac, the empty views say so', async () => {
  const mac = await startFakeMac({pairKey: newPairKey(), name: 'Review MacBook Pro'});
  await mac.stop();
  await withRealAgent({mac}, async (agent) => {
    const page = await openPage(browser(), agent.url, {query: '?win=11'});
    await until(async () => (await text(page, '#stateTitle')) === 'Review MacBook Pro offline', 'offline status');
    await openView(page, 'files');
    assert.match(await text(page, '#mounts'), /Review MacBook Pro is offline/);
    await openView(page, 'apps');
    await until(async () => /Review MacBook Pro is offline/.test(await text(page, '#remoteState')), 'Apps says the Mac is offline');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
