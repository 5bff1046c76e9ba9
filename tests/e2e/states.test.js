'use strict';
// What the page says when there is nothing to show, while it waits and when
// a request is refused; the terminal's way out for the keyboard; Esc on the
// first-run sheet. Against the real agent, unpaired or with a fake Mac.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const {useBrowser, openPage, tick, until, text, visible} = require('./support/browser');
const {withRealAgent, withPairedMac} = require('./support/agent');
const {startFakeMac, newPairKey} = require('./support/fakemac');

const browser = useBrowser();
const SHOTS = process.env.KELVARA_E2E_SHOTS || path.resolve(__dirname, '..', '..', 'build', 'e2e-shots');

async function openView(page, tab) {
  await page.evaluate((t) => document.querySelector('.nav-item[data-tab="' + t + '"]').click(), tab);
  await tick(page, 600);
}

async function tmTab(page, tab) {
  await page.click('#tmTab-' + tab);
  await tick(page, 100);
}

test('Task Manager unpaired: each tab says why it is empty, never Loading beside it', async () => {
  await withRealAgent({}, async (agent) => {
    const page = await openPage(browser(), agent.url, {query: '?win=10'});
    await until(async () => (await text(page, '#stateTitle')) === 'Not paired', 'first status');
    await openView(page, 'devices');
    await until(async () => (await text(page, '#deviceControlStatus')) === 'Pair with the other computer to see its resources.', 'the status line');
    const tabs = [
      ['procs', '#processList', 'Pair with the other computer to see its processes.'],
      ['perf', '#perfEmpty', 'Pair with the other computer to see its performance.'],
      ['startup', '#startupList', 'Pair with the other computer to see its startup apps.'],
      ['services', '#serviceList', 'Pair with the other computer to see its services.'],
    ];
    for (const [tab, sel, want] of tabs) {
      await tmTab(page, tab);
      // Startup once sat on Loading: twelve seconds of polls later it still
      // says the same, and nothing else.
      for (let i = 0; i < (tab === 'startup' ? 6 : 1); i++) await tick(page, 2000);
      assert.equal((await text(page, sel)).trim(), want, tab);
      const panel = await text(page, '#tmPanel-' + tab);
      assert.doesNotMatch(panel, /Loading/, tab + ' shows no Loading');
    }
    assert.equal(await visible(page, '#perfBody'), false, 'no lone CPU heading');
    assert.deepEqual(page.postsTo('/api/task/startup'), [], 'nothing asked of a computer that is not there');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('paired with an offline Mac: the disks setting and Task Manager agree with Disks', async () => {
  const mac = await startFakeMac({pairKey: newPairKey(), name: 'Studio'});
  await mac.stop();
  await withRealAgent({mac}, async (agent) => {
    const page = await openPage(browser(), agent.url, {query: '?win=10'});
    await until(async () => (await text(page, '#stateTitle')) === 'Studio offline', 'offline status');
    await openView(page, 'files');
    assert.match(await text(page, '#mounts'), /Studio is offline/);
    await openView(page, 's-files');
    assert.equal(await text(page, '#mountSettingText'), 'Studio is offline. Its shared disks connect when it can be reached.');
    assert.equal(await text(page, '#mountSettingActions'), 'Disconnect', 'automatic connecting can still be turned off');
    await openView(page, 'devices');
    await tmTab(page, 'services');
    assert.equal((await text(page, '#serviceList')).trim(), 'Can’t reach the other computer.');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

// Holds each request to `route` until released, so the working state can be seen.
async function hold(page, route) {
  let release;
  const gate = new Promise((r) => (release = r));
  const match = (url) => url.pathname === route;
  await page.route(match, async (r) => {
    await gate;
    await r.continue();
  });
  return {
    release: async () => {
      const answer = page.waitForResponse((r) => new URL(r.url()).pathname === route);
      release();
      const reply = await (await answer).json();
      await page.unroute(match);
      return reply;
    },
  };
}

const clean = (msg) => String(msg).replace(/^Error:\s*/, '');
// A control at work is marked busy, not disabled, so it keeps the focus.
const busy = async (page, sel) => (await page.getAttribute(sel, 'aria-busy')) === 'true' && (await page.getAttribute(sel, 'aria-disabled')) === 'true';

test('each action shows that it works, then its answer, without a raw Error prefix', async () => {
  await withPairedMac({}, async ({agent}) => {
    const page = await openPage(browser(), agent.url, {query: '?win=10'});
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
    const cases = [
      {
        name: 'Open at login', view: 's-general', route: '/api/autostart',
        press: () => page.focus('#autostart').then(() => page.keyboard.press('Space')),
        working: async () => {
          assert.equal(await text(page, '#autostartMsg'), 'Saving…');
          assert.equal(await page.getAttribute('#autostart', 'aria-busy'), 'true');
        },
        answer: '#autostartMsg',
        // A switch that took says nothing: the refresh shows it.
        quietWhenDone: true,
      },
      {
        name: 'Turn on (Unattended access)', view: 'home', route: '/api/remote/admin',
        press: () => page.click('#uaHomeActions >> text=Turn on'),
        working: async () => assert.equal(await busy(page, '#uaHomeActions >> text=Waiting for approval…'), true),
        answer: '#uaHomeMsg',
      },
      {
        name: 'Check again', view: 'doctor', route: '/api/doctor',
        press: () => page.click('#doctorRun'),
        working: async () => {
          assert.equal(await text(page, '#doctorRun'), 'Checking…');
          assert.equal(await busy(page, '#doctorRun'), true);
        },
        // Its answer is the list of checks itself.
        rows: '#doctorList .item',
      },
      ...[['Refresh connection', 'reconnect'], ['Restart Kelvara on the Mac', 'agent'], ['Wake the Mac', 'wake']].map(([title, fix]) => ({
        name: title, view: 'doctor', route: '/api/doctor/fix',
        press: () => page.click('#doctorActions >> text=' + title),
        working: async () => {
          assert.equal(await text(page, '#doctorActions [data-answer-for="' + fix + '"]'), title + '…');
          assert.equal(await page.locator('#doctorActions button[aria-busy="true"] .row-title').textContent(), title);
          assert.equal(await busy(page, '#doctorActions [data-fix="' + fix + '"]'), true);
        },
        answer: '#doctorActions [data-answer-for="' + fix + '"]',
      })),
      {
        name: 'Turn on sharing', view: 'files', route: '/api/setup',
        press: () => page.click('#btnSetup'),
        working: async () => {
          assert.equal(await text(page, '#setupMsg'), 'Waiting for administrator permission');
          assert.equal(await busy(page, '#btnSetup'), true);
        },
        answer: '#setupMsg',
      },
    ];
    for (const c of cases) {
      await openView(page, c.view);
      if (c.route === '/api/doctor') await until(async () => !(await busy(page, '#doctorRun')), 'the checks of opening the view');
      const held = await hold(page, c.route);
      await c.press();
      await until(async () => {
        await c.working();
        return true;
      }, c.name + ' working');
      const reply = await held.release();
      assert.ok(reply.msg || (c.quietWhenDone && reply.ok), c.name + ': the agent says why (' + JSON.stringify(reply) + ')');
      if (c.rows) {
        assert.ok(reply.ok, c.name + ': ' + JSON.stringify(reply));
        const rows = JSON.parse(reply.msg).length;
        await until(async () => (await page.locator(c.rows).count()) === rows && !(await busy(page, '#doctorRun')), c.name + ' answered');
        continue;
      }
      await until(async () => (await text(page, c.answer)) === clean(reply.msg), c.name + ' answered: ' + clean(reply.msg));
      await tick(page, 2100);
      const shown = await text(page, c.answer);
      assert.equal(shown, clean(reply.msg), c.name + ' keeps its answer');
      assert.equal(await page.getAttribute(c.answer, 'class'), reply.ok ? (c.quietWhenDone ? 'msg' : 'msg ok') : 'msg bad', c.name);
      assert.doesNotMatch(await page.textContent('main'), /Error:/, c.name);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('the refused PC terminal holds no key; with a session it keeps every key but Esc twice', async () => {
  await withPairedMac({}, async ({agent}) => {
    const page = await openPage(browser(), agent.url, {query: '?win=10', colorScheme: 'dark'});
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
    await openView(page, 'doctor');
    await page.keyboard.press('Tab');
    await page.focus('#doctorActions [data-fix="terminal"]');
    await page.keyboard.press('Enter');
    await until(async () => (await page.locator('#termBox .xterm').count()) === 1, 'the terminal');
    await tick(page, 100);
    const inTerm = () => page.evaluate(() => document.activeElement.classList.contains('xterm-helper-textarea'));
    // On the PC the terminal only points to the Mac: opening it takes no focus.
    await until(async () => (await text(page, '#termState')) !== 'Connecting…', 'the answer');
    await tick(page, 100);
    assert.equal(await inTerm(), false, 'the refused terminal takes no focus');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pageTitle', 'the view’s title has it');
    assert.deepEqual(await page.$eval('#pageTitle', (t) => [getComputedStyle(t).outlineStyle, parseFloat(getComputedStyle(t).outlineWidth) >= 2]), ['solid', true], 'and shows it');
    // Its navigation button is hidden here: the Doctor's, which opened it, is the way back.
    assert.deepEqual(await page.$$eval('.nav-item[data-tab]', (bs) => bs.filter((b) => b.tabIndex === 0).map((b) => b.dataset.tab)), ['doctor']);
    // Nothing to type into: no hint, no Tab stop, and clicked into it lets Tab go.
    assert.equal(await page.isVisible('#termHint'), false);
    assert.equal(await page.$eval('.xterm-helper-textarea', (t) => [t.tabIndex, t.getAttribute('aria-describedby')].join()), '-1,');
    fs.mkdirSync(SHOTS, {recursive: true});
    await page.screenshot({path: path.join(SHOTS, 'terminal-pc.png')});
    await page.click('#termBox');
    await until(inTerm, 'focus in the terminal');
    await page.keyboard.press('Tab');
    assert.equal(await inTerm(), false, 'Tab leaves the refused terminal');
    await page.click('#termBox');
    await until(inTerm, 'focus in the terminal again');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'termRestart', 'Shift+Tab too');

    // A session (as the Mac's page gets one): the terminal keeps its keys.
    let endStream;
    const ended = new Promise((r) => (endStream = r));
    await page.route((u) => u.pathname === '/api/term/open', (r) => r.fulfill({contentType: 'application/json', body: JSON.stringify({ok: true, msg: '', id: 'e2e-session'})}));
    // What the page types and resizes goes to that session, which the agent does not know.
    await page.route((u) => u.pathname === '/api/term/input' || u.pathname === '/api/term/close', (r) => r.fulfill({contentType: 'application/json', body: '{"ok":true,"msg":""}'}));
    await page.route((u) => u.pathname === '/api/term/stream', async (r) => {
      await ended;
      await r.fulfill({contentType: 'application/octet-stream', body: ''});
    });
    await page.click('#termRestart');
    await until(async () => (await text(page, '#termState')) === 'Studio — PowerShell', 'the session');
    await until(inTerm, 'the session takes the focus');
    assert.equal(await text(page, '#termHint'), 'Press Esc twice to leave the terminal');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-describedby')), 'termHint');
    for (const keys of [['Tab'], ['Shift+Tab'], ['Control+Tab'], ['Escape'], ['Escape', 'a', 'Escape']]) {
      for (const k of keys) await page.keyboard.press(k);
      assert.equal(await inTerm(), true, keys.join(' ') + ' stays in the terminal');
      await page.waitForTimeout(900);
    }
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'termRestart', 'Esc twice leaves');
    await page.screenshot({path: path.join(SHOTS, 'terminal-way-out.png')});
    // And from there the page's own keys work again.
    await page.keyboard.press('Shift+Tab');
    assert.equal(await inTerm(), false);
    // The session ends: nothing to type into again.
    endStream();
    await until(async () => (await text(page, '#termState')) === 'Session ended', 'the end of the session');
    assert.equal(await page.isVisible('#termHint'), false);
    assert.equal(await page.$eval('.xterm-helper-textarea', (t) => t.tabIndex), -1);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('Esc on the first-run sheet does what Not now does, and then closes it', async () => {
  await withRealAgent({args: ['--first-setup']}, async (agent) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => page.statusCount >= 1, 'a status');
    await tick(page, 700);
    await until(async () => await visible(page, '#firstRun'), 'the sheet');
    await page.keyboard.press('Escape');
    await until(async () => (await text(page, '#firstRun')).includes('Not set up yet'), 'step 3');
    assert.match(await text(page, '#firstRun'), /You can finish setting up later: Turn on sharing in Disks, and Unattended access in the Setup steps under Pairing\./);
    assert.equal(page.postsTo('/api/setup/later').length, 1);
    // The steps put off are not drawn as done.
    assert.deepEqual(await page.$$eval('#firstRun .fr-dots span', (ds) => ds.map((d) => d.className)), ['skipped', 'skipped', 'on']);
    await page.keyboard.press('Escape');
    await until(async () => (await page.locator('#firstRun').count()) === 0, 'closed');
    assert.equal(await page.evaluate(() => document.getElementById('app').inert), false);
    // The sheet opened by itself; focus goes to the navigation's stop, not the body.
    assert.equal(await page.evaluate(() => document.activeElement.matches('.nav-item[aria-current="page"]')), true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
