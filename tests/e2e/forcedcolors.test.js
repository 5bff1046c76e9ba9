'use strict';
// Windows' contrast themes reach the page as forced colours: every view, in
// each look and in a light and a dark theme, must still draw its switches,
// buttons, selections and status dots, and its switches must turn by keyboard.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const {useBrowser, openPage, tick, until, text} = require('./support/browser');
const {withRealAgent, withPairedMac} = require('./support/agent');
const fx = require('./support/fixtures');
const {grab, contrast, luminance} = require('./support/pixels');

const browser = useBrowser();
const VIEWS = ['home', 'apps', 'files', 'devices', 'doctor', 'pair', 's-display', 's-files', 's-power', 's-security', 's-general'];
const LOOKS = ['?win=10', '', '?mac=1'];
const SHOTS = process.env.KELVARA_E2E_SHOTS || path.resolve(__dirname, '..', '..', 'build', 'e2e-shots');

async function openView(page, tab) {
  await page.evaluate((t) => document.querySelector('.nav-item[data-tab="' + t + '"]').click(), tab);
  await tick(page, 600);
}

// Every shown control of the page whose box the theme would leave undrawn:
// a button or switch track without a border or fill apart from the page, a
// switch knob the colour of its track, a dot without a mark, a selection
// drawn like the items beside it.
function undrawn() {
  const probe = (prop, value) => {
    const p = document.createElement('span');
    p.style[prop] = value;
    document.body.append(p);
    const got = getComputedStyle(p)[prop];
    p.remove();
    return got;
  };
  const canvas = probe('backgroundColor', 'Canvas');
  const linkText = probe('color', 'LinkText');
  const seen = (n) => n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden' && !n.closest('[inert], .page-off');
  const clear = (c) => c === 'transparent' || /rgba\([^)]*,\s*0\)$/.test(c);
  const boxed = (cs) => {
    const border = ['Top', 'Right', 'Bottom', 'Left'].every((s) => parseFloat(cs['border' + s + 'Width']) >= 1 && cs['border' + s + 'Style'] !== 'none' && !clear(cs['border' + s + 'Color']) && cs['border' + s + 'Color'] !== canvas);
    const fill = !clear(cs.backgroundColor) && cs.backgroundColor !== canvas;
    return border || fill;
  };
  const name = (n) => (n.getAttribute('aria-label') || n.textContent || n.id || n.className).trim().slice(0, 40);
  const out = [];
  let buttons = 0;
  for (const b of document.querySelectorAll('button')) {
    if (!seen(b)) continue;
    buttons++;
    const cs = getComputedStyle(b);
    if (b.classList.contains('link')) {
      if (cs.color !== linkText) out.push('link ' + name(b) + ' is ' + cs.color);
    } else if (!boxed(cs)) {
      out.push('button ' + name(b) + ' has no box');
    } else if (cs.color === cs.backgroundColor) {
      out.push('button ' + name(b) + ' has its text in its fill');
    }
  }
  let switches = 0;
  for (const input of document.querySelectorAll('.switch input')) {
    const track = input.nextElementSibling;
    if (!seen(track)) continue;
    switches++;
    const t = getComputedStyle(track);
    const knob = getComputedStyle(track, '::after');
    if (!boxed(t)) out.push('switch ' + name(input) + ' has no track');
    if (clear(knob.backgroundColor) || knob.backgroundColor === (clear(t.backgroundColor) ? canvas : t.backgroundColor)) out.push('switch ' + name(input) + ' has no knob');
  }
  for (const d of document.querySelectorAll('.dot')) {
    if (seen(d) && !boxed(getComputedStyle(d))) out.push('a status dot is not drawn');
  }
  const selections = [['.nav-item[aria-current="page"]', '.nav-item:not([aria-current])'], ['#tmTabs [aria-selected="true"]', '#tmTabs [aria-selected="false"]']];
  for (const [on, off] of selections) {
    const a = document.querySelector(on);
    const b = document.querySelector(off);
    if (a && b && seen(a) && seen(b) && getComputedStyle(a).backgroundColor === getComputedStyle(b).backgroundColor) out.push(on + ' looks like the others');
  }
  return {faults: out, buttons, switches};
}

// The text of a selection stays readable on its fill (a theme's backplate
// could paint it out): its pixels hold two colours 3:1 apart.
async function legible(page, sel, where) {
  const box = await page.locator(sel).first().boundingBox();
  const img = await grab(page, box);
  let lo = null;
  let hi = null;
  for (let y = 0; y < img.height; y++) {
    for (let x = 0; x < img.width; x++) {
      const p = img.at(x, y);
      if (!lo || luminance(p) < luminance(lo)) lo = p;
      if (!hi || luminance(p) > luminance(hi)) hi = p;
    }
  }
  assert.ok(contrast(lo, hi) >= 3, where + ': ' + sel + ' reads ' + contrast(lo, hi).toFixed(2) + ':1');
}

// Each shown switch turns with Space (the change it reports is the one the
// page acts on; the agent may turn a refused one back soon after).
async function switchesTurnByKeyboard(page, where) {
  await page.evaluate(() => {
    if (window.__turns) return;
    window.__turns = [];
    document.addEventListener('change', (ev) => window.__turns.push([ev.target.id, ev.target.checked]), true);
  });
  const ids = await page.evaluate(() => [...document.querySelectorAll('.switch input')]
    .filter((i) => i.nextElementSibling.getClientRects().length > 0 && !i.closest('.page-off'))
    .map((i, n) => {
      if (!i.id) i.id = 'kv-switch-' + n;
      return i.id;
    }));
  for (const id of ids) {
    const sel = '#' + id;
    await until(async () => (await page.getAttribute(sel, 'aria-busy')) === null, 'an earlier change of ' + id);
    const was = await page.isChecked(sel);
    await page.focus(sel);
    await page.keyboard.press('Space');
    assert.deepEqual(await page.evaluate(() => window.__turns.at(-1)), [id, !was], where + ': Space turns ' + id);
  }
  return ids.length;
}

async function checkLook(page, query, scheme, views, paired) {
  await page.emulateMedia({forcedColors: 'active', colorScheme: scheme});
  assert.equal(await page.evaluate(() => matchMedia('(forced-colors: active)').matches), true);
  const faults = [];
  let buttons = 0;
  let switches = 0;
  for (const tab of views) {
    await openView(page, tab);
    if (tab === 'devices' && paired) await until(async () => (await page.locator('#processList button').count()) > 0, 'the process table');
    const where = (query || 'glass') + ' ' + scheme + ' ' + tab;
    const r = await page.evaluate(undrawn);
    faults.push(...r.faults.map((f) => where + ': ' + f));
    buttons += r.buttons;
    switches += await switchesTurnByKeyboard(page, where);
    if (tab === 's-general') await legible(page, '.nav-item[aria-current="page"] span', where);
    if (tab === 'devices') await legible(page, '#tmTabs [aria-selected="true"]', where);
  }
  assert.deepEqual(page.errors, []);
  return {faults, buttons, switches};
}

// One page per look, in a light and then a dark contrast theme.
async function openLook(agent, query, ready) {
  const page = await openPage(browser(), agent.url, {query, reducedMotion: 'reduce', viewport: {width: 1180, height: 900}});
  await until(ready(page), 'first status');
  return page;
}

test('in contrast themes every view draws its switches, buttons, selections and dots in each look', async () => {
  await withPairedMac({resources: fx.sample(), audiobridge: true}, async ({agent}) => {
    const ready = (page) => async () => (await text(page, '#stateTitle')) === 'Studio connected';
    for (const query of LOOKS) {
      const page = await openLook(agent, query, ready);
      for (const scheme of ['light', 'dark']) {
        const {faults, buttons, switches} = await checkLook(page, query, scheme, VIEWS, true);
        assert.deepEqual(faults, []);
        // The paired views hold the four audio switches, the clipboard's and
        // General's, and dozens of buttons: the check saw them.
        assert.ok(switches >= (query === '?mac=1' ? 6 : 7), query + ' ' + scheme + ': ' + switches + ' switches');
        assert.ok(buttons > 40, query + ' ' + scheme + ': ' + buttons + ' buttons');
        if (query === '?win=10') {
          await openView(page, 's-general');
          fs.mkdirSync(SHOTS, {recursive: true});
          await page.screenshot({path: path.join(SHOTS, 'general-contrast-' + scheme + '.png'), fullPage: true});
        }
      }
      await page.context().close();
    }
  });
});

test('in contrast themes the unpaired Pairing view and Task Manager are drawn', async () => {
  await withRealAgent({}, async (agent) => {
    const ready = (page) => async () => (await text(page, '#stateTitle')) === 'Not paired';
    const page = await openLook(agent, '?win=11', ready);
    for (const scheme of ['light', 'dark']) {
      const {faults, buttons} = await checkLook(page, '?win=11', scheme, ['pair', 'devices', 'home'], false);
      assert.deepEqual(faults, []);
      assert.ok(buttons > 10, scheme + ': ' + buttons + ' buttons');
    }
    await page.context().close();
  });
});
