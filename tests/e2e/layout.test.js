'use strict';
// The layout down to 320 px: the compact navigation, no sideways scrolling,
// tables that keep their action column in reach, labels that never wrap one
// letter per line; the drawing faults (icons, the terminal bar, contrast
// themes, the Mac look's canvas); tile and column names; the Mac app's
// sections kept in the document and hidden here; and screenshots of the
// Windows look.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const {useBrowser, openPage, tick, until, text} = require('./support/browser');
const {withRealAgent, withPairedMac} = require('./support/agent');
const {grab, contrast, parseColour} = require('./support/pixels');
const fx = require('./support/fixtures');

const browser = useBrowser();
const AXE = fs.readFileSync(path.resolve(__dirname, '..', '..', 'panel', 'page', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
const SHOTS = path.resolve(__dirname, '..', '..', 'build', 'e2e-shots');
const VIEWS = ['home', 'apps', 'files', 'devices', 'terminal', 'doctor', 'pair', 's-display', 's-files', 's-power', 's-security', 's-general'];
const LOOKS = [['Windows', '?win=10'], ['glass', ''], ['Mac', '?mac=1']];
const MAC = fx.mac();

async function openView(page, tab) {
  await page.evaluate((t) => document.querySelector('.nav-item[data-tab="' + t + '"]').click(), tab);
  await tick(page, 400);
}

// Names and labels cut short instead of wrapping, and Performance items the
// strip cuts off.
function cutTexts(page) {
  return page.evaluate(() => {
    const out = [];
    for (const n of document.querySelectorAll('main .tile-name, main .meter-head > span, main .pair-name, main .perf-item .row-title, main .perf-item .row-sub, main .bridge-name, main .res-line')) {
      if (n.getClientRects().length === 0) continue;
      if (n.scrollWidth > n.clientWidth + 1) out.push('"' + n.textContent.trim().slice(0, 30) + '" is cut');
    }
    const strip = document.getElementById('perfList');
    if (strip.getClientRects().length) {
      const s = strip.getBoundingClientRect();
      for (const it of strip.children) {
        const r = it.getBoundingClientRect();
        if (r.left < s.left - 1 || r.right > s.right + 1) out.push('the Performance item "' + it.textContent.trim().slice(0, 20) + '" is cut by its strip');
      }
    }
    return out;
  });
}

// A table's action column: it covers no text of its row, scrolled to either
// end, and the header's last cell goes with it.
function actFaults(page, bodySel) {
  return page.evaluate((sel) => {
    const body = document.querySelector(sel);
    const wrap = body.closest('.table-wrap');
    const out = [];
    const last = body.closest('table').querySelector('thead tr').lastElementChild;
    if (!last.classList.contains('act')) out.push('the header’s last cell is no action cell');
    for (const left of [0, wrap.scrollWidth]) {
      wrap.scrollLeft = left;
      for (const tr of body.querySelectorAll('tr')) {
        const act = tr.querySelector('td.act');
        if (!act) continue;
        const a = act.getBoundingClientRect();
        for (const td of tr.children) {
          if (td === act || td.getClientRects().length === 0) continue;
          const range = document.createRange();
          range.selectNodeContents(td);
          for (const t of range.getClientRects()) {
            if (t.width > 0 && t.right > a.left + 0.5 && t.left < a.right - 0.5 && t.bottom > a.top + 0.5 && t.top < a.bottom - 0.5) {
              out.push('the action cell covers "' + td.textContent.trim().slice(0, 20) + '" scrolled to ' + (left ? 'the end' : 'the start'));
              break;
            }
          }
        }
      }
    }
    wrap.scrollLeft = 0;
    return out;
  }, bodySel);
}

// Sideways scrolling, and texts broken into more lines than they have words.
function layoutFaults(page) {
  return page.evaluate(() => {
    const out = [];
    const doc = document.scrollingElement;
    if (doc.scrollWidth > doc.clientWidth + 1) out.push('page scrolls sideways: ' + doc.scrollWidth + ' > ' + doc.clientWidth);
    const work = document.querySelector('main.work');
    if (work.scrollWidth > work.clientWidth + 1) out.push('view scrolls sideways');
    for (const n of document.querySelectorAll('main .row-title, main .row-sub, main .field-label, main h2, main .sec-sub, main .state-title, main .tile-name, main button:not(.tile)')) {
      if (n.getClientRects().length === 0 || n.closest('.sr-only, .table-wrap')) continue;
      const words = n.textContent.trim().split(/\s+/).filter(Boolean).length;
      if (!words) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (lines.size > words + 1) out.push('"' + n.textContent.trim().slice(0, 30) + '" wraps into ' + lines.size + ' lines');
    }
    return out;
  });
}

test('at 760 px and below the navigation is a rail of icons, no view scrolls sideways and no label wraps letter by letter', async () => {
  fs.mkdirSync(SHOTS, {recursive: true});
  await withPairedMac(MAC, async ({agent, mac}) => {
    fx.macLists(mac);
    for (const [look, query] of LOOKS) {
      for (const width of [1180, 760, 600, 360, 320]) {
        const page = await openPage(browser(), agent.url, {query, reducedMotion: 'reduce', viewport: {width, height: 760}});
        await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
        const rail = await page.evaluate(() => {
          const side = document.querySelector('.sidebar').getBoundingClientRect();
          const work = document.querySelector('main.work').getBoundingClientRect();
          const labels = [...document.querySelectorAll('.nav-item[data-tab] > span')].filter((s) => s.getClientRects().length && s.getBoundingClientRect().width > 2).length;
          const names = [...document.querySelectorAll('.nav-item[data-tab]')].filter((b) => b.getClientRects().length).every((b) => b.title && b.textContent.trim() === b.title);
          const check = document.getElementById('updateButton').getBoundingClientRect();
          return {width: side.width, beside: work.left >= side.right - 1, labels, names, check: check.width >= 24 && check.right <= side.right};
        });
        if (width <= 760) {
          assert.ok(rail.width <= 64 && rail.beside && rail.labels === 0 && rail.names && rail.check, look + ' ' + width + ': a rail beside the view ' + JSON.stringify(rail));
        } else {
          assert.ok(rail.width >= 240 && rail.labels > 0, look + ' ' + width + ': the full sidebar');
        }
        for (const view of VIEWS) {
          await openView(page, view);
          if (view === 'devices') await until(async () => (await page.locator('#processList tr').count()) > 2, 'processes');
          if (view === 'apps') await until(async () => (await page.locator('#macAppList .tile').count()) === 2, 'the Dock');
          if (view === 'home') await until(async () => (await page.locator('#peerStats .meter').count()) >= 4, 'the Mac’s card');
          assert.deepEqual(await layoutFaults(page), [], look + ' ' + width + ' ' + view);
          assert.deepEqual(await cutTexts(page), [], look + ' ' + width + ' ' + view);
        }
        // Task Manager's other tabs, the Startup table's action column among them.
        await openView(page, 'devices');
        for (const tab of ['perf', 'startup', 'services']) {
          await page.click('#tmTab-' + tab);
          if (tab === 'perf') await until(async () => (await page.locator('#perfList [role="option"]').count()) >= 4, 'the resources');
          if (tab === 'startup') await until(async () => (await page.locator('#startupList tr[data-key]').count()) === 3, 'the startup rows');
          if (tab === 'services') await until(async () => (await page.locator('#serviceList tr').count()) === 2, 'the services');
          await tick(page, 100);
          assert.deepEqual(await layoutFaults(page), [], look + ' ' + width + ' ' + tab);
          assert.deepEqual(await cutTexts(page), [], look + ' ' + width + ' ' + tab);
          if (tab === 'startup') {
            assert.deepEqual(await actFaults(page, '#startupList'), [], look + ' ' + width + ' startup');
            if (look === 'Windows' && (width === 600 || width === 360)) await page.locator('section.tm').screenshot({path: path.join(SHOTS, 'startup-' + width + '.png')});
          }
        }
        await page.click('#tmTab-procs');
        await tick(page, 100);
        assert.deepEqual(await actFaults(page, '#processList'), [], look + ' ' + width + ' processes');
        // The process table scrolls inside its box; its End task stays in view at the right.
        await openView(page, 'devices');
        const end = await page.evaluate(() => {
          const wrap = document.querySelector('#tmPanel-procs .table-wrap');
          const b = [...document.querySelectorAll('#processList button.ghost')].find((x) => x.getClientRects().length > 0);
          b.scrollIntoView({block: 'center', inline: 'nearest'});
          wrap.scrollLeft = 0;
          const w = wrap.getBoundingClientRect();
          const r = b.getBoundingClientRect();
          const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return {inside: r.left >= w.left - 1 && r.right <= w.right + 1 && r.right <= window.innerWidth, top: at === b, tabStop: wrap.tabIndex === 0};
        });
        assert.deepEqual(end, {inside: true, top: true, tabStop: true}, look + ' ' + width + ': End task in reach');
        assert.deepEqual(page.errors, []);
        await page.context().close();
      }
    }
  });
});

test('icons draw, the terminal bar reads, contrast themes keep the done step, the Mac look has a canvas, tiles and columns are named by what they show', async () => {
  await withPairedMac(MAC, async ({agent}) => {
    for (const [look, query] of LOOKS) {
      for (const scheme of ['light', 'dark']) {
        const where = look + ' ' + scheme;
        const page = await openPage(browser(), agent.url, {query, colorScheme: scheme, reducedMotion: 'reduce'});
        await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
        await openView(page, 'apps');
        await until(async () => (await page.locator('#macWindowList .item').count()) === 2, 'the windows');
        await page.fill('#macAppSearch', 'n');
        await until(async () => (await page.locator('#macAppResults .item .row-title').count()) >= 1, 'search results');
        const icons = await page.$$eval('#macWindowList img, #macAppResults img, #macAppList img', (is) => is.map((i) => {
          const r = i.getBoundingClientRect();
          return i.naturalWidth > 0 && r.width >= 16 && r.height >= 16;
        }));
        assert.ok(icons.length >= 3 && icons.every(Boolean), where + ': icons drawn ' + JSON.stringify(icons));

        // Names that hold what the control shows (axe's own check, which it leaves out by default).
        if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(AXE);
        const mismatch = await page.evaluate(async () => {
          const r = await window.axe.run(document, {runOnly: ['label-content-name-mismatch']});
          return r.violations.flatMap((v) => v.nodes.map((n) => n.target.join(' ')));
        });
        assert.deepEqual(mismatch, [], where + ': names match their text');
        await page.focus('#macAppList .tile');
        await page.keyboard.press('Shift+Tab');
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#macAppList .tile .hover-text')).display), 'inline', where + ': the hint shows on focus');

        await openView(page, 'devices');
        await until(async () => (await page.locator('#procHead button').count()) >= 4, 'the header');
        const head = await page.evaluate(() => ({
          sorts: [...document.querySelectorAll('#procHead button')].map((b) => b.textContent),
          action: document.querySelector('#procHead th:last-child').textContent,
        }));
        assert.deepEqual(head, {sorts: ['Name', 'CPU', 'Memory', 'Disk'], action: 'Action'});
        if (look === 'Windows' && scheme === 'light') {
          // Four cards fill the row: no empty fifth slot while their lines are cut.
          const cards = await page.$$eval('#resourceMetrics .res-card', (cs) => cs.map((c) => c.getBoundingClientRect().width));
          const row = await page.$eval('#resourceMetrics', (r) => r.getBoundingClientRect().width);
          assert.ok(cards.length === 4 && cards.every((w) => w > row / 4.6), 'cards fill the row: ' + cards + ' of ' + row);
        }

        // "New session" on the terminal bar.
        await openView(page, 'terminal');
        const ns = await page.evaluate(() => {
          const b = document.getElementById('termRestart');
          b.focus();
          b.blur();
          return getComputedStyle(b).color;
        });
        const box = await page.locator('#termRestart').boundingBox();
        const shot = await grab(page, {x: box.x + 3, y: box.y + 3, width: 4, height: 4});
        const ratio = contrast(parseColour(ns), shot.at(1, 1));
        assert.ok(ratio >= 4.5, where + ': New session reads ' + ratio.toFixed(2) + ':1');

        if (look === 'Mac' && scheme === 'dark') {
          const blank = await grab(page, {x: 1162, y: 840, width: 4, height: 4});
          const [r, g, b] = blank.at(1, 1);
          assert.ok(r + g + b < 200, 'the Mac look in dark draws a dark canvas: ' + [r, g, b]);
        }
        assert.deepEqual(page.errors, []);
        await page.context().close();
      }
    }
  });
});

test('in contrast themes the done step keeps its mark filled', async () => {
  await withPairedMac(MAC, async ({agent}) => {
    for (const [look, query] of LOOKS) {
      const page = await openPage(browser(), agent.url, {query, reducedMotion: 'reduce'});
      await page.emulateMedia({forcedColors: 'active'});
      await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
      await openView(page, 'pair');
      const mark = await page.evaluate(() => {
        const m = document.querySelector('#setupList .step.done .step-mark');
        const cs = getComputedStyle(m);
        return {bg: cs.backgroundColor, fg: cs.color, page: getComputedStyle(document.body).backgroundColor};
      });
      assert.notEqual(mark.bg, mark.page, look + ': the done mark is filled');
      assert.notEqual(mark.bg, mark.fg, look + ': its ✓ stands out');
      await page.context().close();
    }
  });
});

test('the Mac app’s sections are in the document and hidden on this agent', async () => {
  const ids = ['quickSection', 'controlSection', 'noticeSection', 'winApps', 'winAppsOnMac', 'winAppsPC', 'macSharing', 'remoteOpts', 'remoteQuality', 'remoteFPS', 'pcScreen', 'deskDockRow'];
  await withPairedMac(MAC, async ({agent}) => {
    for (const query of ['?win=10', '?mac=1']) {
      const page = await openPage(browser(), agent.url, {query});
      await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
      assert.deepEqual(await page.evaluate((list) => list.filter((id) => !document.getElementById(id)), ids), [], 'present in the document');
      assert.deepEqual(await page.evaluate(() => [document.getElementById('winAppsOnMacLabel').textContent, document.getElementById('winAppsPCLabel').textContent]), ['On this Mac', 'Only on the PC']);
      assert.deepEqual(await page.evaluate(() => [...document.getElementById('remoteQuality').options].map((o) => o.value)), ['', 'max', 'high', 'balanced', 'low']);
      assert.deepEqual(await page.evaluate(() => [...document.getElementById('remoteFPS').options].map((o) => o.value)), ['0', '60', '120']);
      for (const view of VIEWS) {
        await openView(page, view);
        assert.deepEqual(await page.evaluate((list) => list.filter((id) => document.getElementById(id).getClientRects().length > 0), ids), [], 'hidden in ' + view);
      }
      await openView(page, 's-display');
      assert.equal(await page.isVisible('#remoteOptsNone'), true);
      await page.context().close();
    }
  });
});

test('screenshots of the Windows look at 1180 and 600 px, light and dark', async () => {
  fs.mkdirSync(SHOTS, {recursive: true});
  await withPairedMac(MAC, async ({agent}) => {
    for (const width of [1180, 600]) {
      for (const scheme of ['light', 'dark']) {
        const page = await openPage(browser(), agent.url, {query: '?win=10', colorScheme: scheme, reducedMotion: 'reduce', viewport: {width, height: 860}});
        await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
        for (const view of ['home', 'devices', 's-general']) {
          await openView(page, view);
          if (view === 'devices') await until(async () => (await page.locator('#processList tr').count()) > 2, 'processes');
          const file = path.join(SHOTS, 'win-' + view + '-' + width + '-' + scheme + '.png');
          await page.screenshot({path: file, fullPage: true});
          assert.ok(fs.statSync(file).size > 5000, file);
        }
        await page.context().close();
      }
    }
  });
});
