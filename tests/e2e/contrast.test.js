'use strict';
// Contrast measured on the pixels Chromium draws: the focus ring against the
// same pixels unfocused (3:1) in every look and scheme, and dark-mode texts
// against what lies behind them (4.5:1), glass and glows included.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const {useBrowser, openPage, tick, until, text} = require('./support/browser');
const {withAgent, withRealAgent, withPairedMac} = require('./support/agent');
const fx = require('./support/fixtures');
const {grab, contrast, textContrast} = require('./support/pixels');

const browser = useBrowser();
const LOOKS = [['glass', ''], ['Windows', '?win=10'], ['Mac', '?mac=1']];
// The Mac look is transparent over the Mac window's material; its plain colour stands in.
const MAC_WINDOW = {light: '#ececec', dark: '#2a2a2c'};

// One page per look; the scheme is switched on it.
async function open(agent, query) {
  const page = await openPage(browser(), agent.url, {query, colorScheme: 'light', reducedMotion: 'reduce', viewport: {width: 1180, height: 1000}});
  if (query === '?mac=1') {
    await page.addStyleTag({content: 'html { background: ' + MAC_WINDOW.light + ' !important; } @media (prefers-color-scheme: dark) { html { background: ' + MAC_WINDOW.dark + ' !important; } }'});
  }
  return page;
}

async function openView(page, tab) {
  // A click from the script, not the mouse: focus moved by script then shows
  // its ring as after keyboard use.
  await page.evaluate((t) => document.querySelector('.nav-item[data-tab="' + t + '"]').click(), tab);
  await tick(page, 600);
}

// The ring's contrast: each pixel 1 to 2 px outside the control's box (where a
// 2 px and a 4 px ring both lie), focused against unfocused, along the
// straight middle of each side; the tenth percentile, so a ring missing on
// one side fails too.
async function ringContrast(page, focusSel, boxSel) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur && document.activeElement.blur());
  const box = await page.locator(boxSel || focusSel).boundingBox();
  const pad = 6;
  const rect = {x: box.x - pad, y: box.y - pad, width: box.width + 2 * pad, height: box.height + 2 * pad};
  const before = await grab(page, rect);
  await page.focus(focusSel);
  assert.equal(await page.evaluate((s) => document.querySelector(s).matches(':focus-visible'), focusSel), true, focusSel + ' shows focus');
  const after = await grab(page, rect);
  const left = box.x - after.clip.x;
  const top = box.y - after.clip.y;
  const right = left + box.width;
  const bottom = top + box.height;
  const ratios = [];
  const inBand = (d) => d >= 0.75 && d <= 1.75;
  for (let y = 0; y < before.height; y++) {
    for (let x = 0; x < before.width; x++) {
      const cx = x + 0.5;
      const cy = y + 0.5;
      const midX = cx > left + box.width * 0.25 && cx < right - box.width * 0.25;
      const midY = cy > top + box.height * 0.35 && cy < bottom - box.height * 0.35;
      const side = (midX && (inBand(top - cy) || inBand(cy - bottom))) || (midY && (inBand(left - cx) || inBand(cx - right)));
      if (side) ratios.push(contrast(before.at(x, y), after.at(x, y)));
    }
  }
  ratios.sort((a, b) => a - b);
  return ratios[Math.floor(ratios.length * 0.1)];
}

test('the focus ring stands 3:1 from its surroundings in every look and scheme', async () => {
  await withRealAgent({}, async (agent) => {
    const low = [];
    for (const [look, query] of LOOKS) {
      const page = await open(agent, query);
      await until(async () => (await text(page, '#stateTitle')) === 'Not paired', 'first status');
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({colorScheme: scheme});
        const controls = [
          ['pair', '#btnPairStart'],
          ['s-general', '.nav-item[data-tab="s-general"]'],
          ['s-general', '#autostart', '#autostart + span'],
          ['s-general', '#btnQuit'],
          ['s-general', '#updateButton'],
          ['terminal', '#termRestart'],
        ];
        let shown = '';
        for (const [tab, sel, boxSel] of controls) {
          if (tab !== shown) {
            if (tab === 'terminal') {
              // Reached from the Doctor's repair list, as on this agent.
              await openView(page, 'doctor');
              await page.evaluate(() => document.querySelector('#doctorActions [data-fix="terminal"]').click());
              await until(async () => (await page.locator('#termBox .xterm').count()) === 1, 'the terminal');
              await tick(page, 100);
            } else {
              await openView(page, tab);
            }
            shown = tab;
          }
          const ratio = await ringContrast(page, sel, boxSel);
          if (process.env.KV_SHOW_RATIOS) console.log(look, scheme, sel, ratio.toFixed(2));
          if (!(ratio >= 3)) low.push(look + ' ' + scheme + ' ' + sel + ': ' + ratio.toFixed(2) + ':1');
        }
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
    assert.deepEqual(low, []);
  });
});

test('dark-mode texts read 4.5:1 against the pixels behind them in every look', async () => {
  await withPairedMac({}, async ({agent}) => {
    const low = [];
    for (const [look, query] of LOOKS) {
      const page = await open(agent, query);
      await page.emulateMedia({colorScheme: 'dark'});
      await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
      const texts = [
        ['home', '.bridge-dev:last-child .bridge-label'],
        ['home', '.bridge-dev:first-child .bridge-label'],
        ['s-general', '#btnQuit'],
        ['s-general', '#btnUninstall'],
        ['s-general', '.nav-group'],
        ['pair', '.pair-check path'],
      ];
      let shown = '';
      for (const [tab, sel] of texts) {
        if (tab !== shown) await openView(page, tab);
        shown = tab;
        const ratio = await textContrast(page, sel);
        if (process.env.KV_SHOW_RATIOS) console.log(look, sel, ratio.toFixed(2));
        if (!(ratio >= 4.5)) low.push(look + ' ' + sel + ': ' + ratio.toFixed(2) + ':1');
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
    assert.deepEqual(low, []);
  });
});

test('status texts on lists and tables and the terminal bar read 4.5:1 in every look and scheme', async () => {
  const services = [{name: 'Spooler', display: 'Print Spooler', state: 'running', pid: 120}];
  await withAgent({status: fx.paired(), resources: fx.sample(), routes: {'/api/task/services': () => [true, JSON.stringify(services)]}}, async (agent) => {
    const low = [];
    for (const [look, query] of LOOKS) {
      const page = await open(agent, query);
      await until(async () => (await text(page, '#stateTitle')) === 'Ana’s MacBook Air connected', 'first status');
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({colorScheme: scheme});
        await openView(page, 'files');
        const texts = [['#mounts .row-sub.bad-text'], ['#mounts .item-right.ok-text']];
        await openView(page, 'devices');
        await page.click('#tmTabs [data-tm="services"]');
        await until(async () => (await page.locator('#serviceList td.ok-text').count()) === 1, 'the services');
        texts.push(['#serviceList td.ok-text']);
        await page.evaluate(() => document.querySelector('.nav-item[data-tab="terminal"]').click());
        await tick(page, 300);
        texts.push(['#termRestart']);
        let view = '';
        for (const [sel] of texts) {
          const tab = sel.startsWith('#mounts') ? 'files' : sel.startsWith('#service') ? 'devices' : 'terminal';
          if (tab !== view) {
            await page.evaluate((t) => document.querySelector('.nav-item[data-tab="' + t + '"]').click(), tab);
            await tick(page, 600);
            view = tab;
          }
          const ratio = await textContrast(page, sel);
          if (process.env.KV_SHOW_RATIOS) console.log(look, scheme, sel, ratio.toFixed(2));
          if (!(ratio >= 4.5)) low.push(look + ' ' + scheme + ' ' + sel + ': ' + ratio.toFixed(2) + ':1');
        }
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
    assert.deepEqual(low, []);
  });
});
