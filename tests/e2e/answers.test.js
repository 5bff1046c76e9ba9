'use strict';
// Every action answers next to the control that asked, and the answer stays
// long enough to be read: the update offer and its reason, Task Manager's
// End task and Services, received files, the pairing code, the account
// sheet's password, the display name, and the page left after quitting.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const {useBrowser, openPage, tick, freeze, until, text, visible} = require('./support/browser');
const {withAgent, withRealAgent, withPairedMac} = require('./support/agent');
const fx = require('./support/fixtures');
const {textContrast} = require('./support/pixels');
const fs = require('fs');
const path = require('path');

const browser = useBrowser();
const SHOTS = process.env.KELVARA_E2E_SHOTS || path.resolve(__dirname, '..', '..', 'build', 'e2e-shots');
const AXE = fs.readFileSync(path.resolve(__dirname, '..', '..', 'panel', 'page', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

async function openView(page, tab) {
  await page.evaluate((t) => document.querySelector('.nav-item[data-tab="' + t + '"]').click(), tab);
  await tick(page, 600);
}

// Whether the answer line lies in the same card as its control and close to it.
function near(page, answerSel, controlSel) {
  return page.evaluate(([a, c]) => {
    const an = document.querySelector(a);
    const cn = document.querySelector(c);
    if (!an || !cn || an.getClientRects().length === 0) return 'not shown';
    const card = cn.closest('.card, .update-offer, .sheet-card, .row');
    if (!card || !card.contains(an)) return 'in another card';
    const ar = an.getBoundingClientRect();
    const cr = cn.getBoundingClientRect();
    const gap = Math.max(0, ar.top - cr.bottom, cr.top - ar.bottom);
    return gap <= 120 ? 'near' : 'far: ' + gap + ' px';
  }, [answerSel, controlSel]);
}

// The controls of the page a box lies over (the box itself and what it holds aside).
function coveredControls(page, boxSel) {
  return page.evaluate((sel) => {
    const box = document.querySelector(sel);
    const b = box.getBoundingClientRect();
    const out = [];
    for (const c of document.querySelectorAll('button, input, select, textarea, summary, .switch')) {
      if (box.contains(c) || c.getClientRects().length === 0) continue;
      const r = c.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (r.left < b.right && r.right > b.left && r.top < b.bottom && r.bottom > b.top) out.push(c.id || c.textContent.trim() || c.className);
    }
    return out;
  }, boxSel);
}

test('the update offer is a solid bar above the view that covers nothing and says why an update failed', async () => {
  const why = 'The update package failed the integrity check';
  await withAgent({status: fx.paired({updateAvailable: '1.4.90', version: '1.4.89'}), routes: {'/api/update': () => [false, why]}}, async (agent) => {
    for (const [look, query] of [['Windows', '?win=10'], ['glass', ''], ['Mac', '?mac=1']]) {
      for (const scheme of ['light', 'dark']) {
        for (const width of [1180, 760, 600]) {
          const page = await openPage(browser(), agent.url, {query, colorScheme: scheme, reducedMotion: 'reduce', viewport: {width, height: 700}});
          const where = look + ' ' + scheme + ' ' + width;
          await until(async () => await visible(page, '#updateOffer'), 'the offer ' + where);
          for (const view of ['home', 'doctor', 's-general']) {
            await openView(page, view);
            const box = await page.evaluate(() => {
              const o = document.getElementById('updateOffer');
              const cs = getComputedStyle(o);
              const bg = cs.backgroundColor.match(/[\d.]+/g).map(Number);
              return {parent: o.parentElement.tagName, first: o.parentElement.firstElementChild === o, position: cs.position, alpha: bg.length === 4 ? bg[3] : 1};
            });
            assert.deepEqual(box, {parent: 'MAIN', first: true, position: 'relative', alpha: 1}, 'a solid bar at the top of the content: ' + where + ' ' + view);
            assert.deepEqual(await coveredControls(page, '#updateOffer'), [], 'covers no control: ' + where + ' ' + view);
            // Scrolled to the end, the last controls are still the topmost thing at their place.
            await page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight));
            const last = view === 's-general' ? '#btnQuit' : view === 'doctor' ? '#doctorActions button.item:last-of-type' : '#openPeerApps';
            const top = await page.evaluate((s) => {
              const n = document.querySelector(s);
              n.scrollIntoView({block: 'center'});
              const r = n.getBoundingClientRect();
              const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
              return !!at && (at === n || n.contains(at));
            }, last);
            assert.equal(top, true, last + ' is not covered: ' + where);
            await page.evaluate(() => window.scrollTo(0, 0));
          }
          await page.context().close();
        }
      }
    }

    // In contrast themes the bar keeps a background and a frame of its own.
    for (const [look, query] of [['Windows', '?win=10'], ['glass', ''], ['Mac', '?mac=1']]) {
      const page = await openPage(browser(), agent.url, {query, reducedMotion: 'reduce', viewport: {width: 760, height: 700}});
      await page.emulateMedia({forcedColors: 'active'});
      await until(async () => await visible(page, '#updateOffer'), 'the offer');
      const drawn = await page.evaluate(() => {
        const cs = getComputedStyle(document.getElementById('updateOffer'));
        const bg = cs.backgroundColor.match(/[\d.]+/g).map(Number);
        return {alpha: bg.length === 4 ? bg[3] : 1, frame: parseFloat(cs.borderTopWidth) >= 1 && cs.borderTopStyle === 'solid'};
      });
      assert.deepEqual(drawn, {alpha: 1, frame: true}, look + ' in forced colours');
      assert.deepEqual(await coveredControls(page, '#updateOffer'), [], look + ' in forced colours covers nothing');
      await page.context().close();
    }

    // The reason shows at the button and in General's Updates row, which
    // names the ready version and, once its install failed, says so.
    const page = await openPage(browser(), agent.url, {query: '?win=10', viewport: {width: 600, height: 700}});
    await until(async () => await visible(page, '#updateOffer'), 'the offer');
    await openView(page, 's-general');
    assert.equal(await text(page, '#aboutLine'), 'Kelvara 1.4.89 · Windows');
    assert.equal(await text(page, '#updateReady'), 'Kelvara 1.4.90 is ready to install');
    await page.click('#updateOffer >> text=Update now');
    await until(async () => (await text(page, '#updateOffer button.primary')) === 'Try again', 'Try again');
    assert.equal(await text(page, '#updateOfferMsg'), why);
    assert.equal(await text(page, '#updateOffer .row-title'), 'Kelvara 1.4.90 could not be installed');
    assert.equal(await text(page, '#updateReady'), 'Kelvara 1.4.90 could not be installed');
    assert.doesNotMatch(await page.evaluate(() => document.getElementById('updateOffer').innerText), /ready|Takes a few seconds/);
    assert.equal(await near(page, '#updateOfferMsg', '#updateOffer button.primary'), 'near');
    assert.equal(await text(page, '#updateMsg'), why);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Try again', 'focus stays on the button');
    await freeze(page);
    await tick(page, 12000);
    assert.equal(await text(page, '#updateOfferMsg'), why, 'a failure stays until the next try');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('End task and Open Services answer beside their controls and the answer outlives the 2-second loader', async () => {
  const procs = [
    {pid: 101, name: 'Safari', birth: 1000, cpu: 4, memory: 400000000, disk: 0, gpu: 0, canClose: true},
    {pid: 300, name: 'kernel_task', birth: 1, cpu: 2, memory: 20000000, disk: 0, gpu: 0, canClose: false},
  ];
  await withPairedMac({name: 'Studio', resources: fx.sample({processes: procs})}, async ({agent}) => {
    const page = await openPage(browser(), agent.url, {query: '?win=10'});
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
    await freeze(page);
    await openView(page, 'devices');
    const end = page.locator('#processList button', {hasText: 'End task'});
    await until(async () => (await end.count()) === 1, 'the End task button');
    await end.click();
    await until(async () => (await text(page, '#tmMsg')) === 'Close request sent.', 'the answer');
    for (let i = 0; i < 3; i++) await tick(page, 2000);
    assert.equal(await text(page, '#tmMsg'), 'Close request sent.', 'still there after three loads');
    assert.equal(await near(page, '#tmMsg', '#processList'), 'near');
    await tick(page, 4000);
    assert.equal(await text(page, '#tmMsg'), '', 'gone a few seconds later');

    await page.click('#tmTabs [data-tm="services"]');
    await page.click('#openServices');
    await until(async () => (await text(page, '#servicesMsg')) !== '' && (await text(page, '#servicesMsg')) !== 'Opening Services…', 'the Services answer');
    // The Mac's answer carries nothing to show; the page says its own sentence.
    assert.equal(await text(page, '#servicesMsg'), 'Services is opening on the Mac.');
    assert.equal(await near(page, '#servicesMsg', '#openServices'), 'near');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('a refused reveal says so beside Received files, Show and the settings row', async () => {
  const received = [{name: 'Budget.numbers', size: 20480, at: 1741944000}];
  await withAgent({status: fx.paired(), received, routes: {'/api/files/reveal': () => [false, 'No file manager answered']}}, async (agent) => {
    const page = await openPage(browser(), agent.url, {query: '?win=10'});
    await until(async () => (await text(page, '#stateTitle')) === 'Ana’s MacBook Air connected', 'first status');
    await tick(page, 1600);
    await until(async () => (await page.locator('#receivedList .item').count()) === 1, 'the received row');
    for (const control of ['#openReceived', '#receivedList button']) {
      await page.evaluate(() => {
        document.getElementById('receivedMsg').textContent = '';
      });
      await page.click(control);
      await until(async () => (await text(page, '#receivedMsg')) === 'No file manager answered', 'the refusal for ' + control);
      assert.equal(await near(page, '#receivedMsg', control), 'near', control);
    }
    await openView(page, 's-files');
    await page.click('#openReceived2');
    await until(async () => (await text(page, '#openReceived2Msg')) === 'No file manager answered', 'the settings row');
    assert.equal(await near(page, '#openReceived2Msg', '#openReceived2'), 'near');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('the pairing code’s refusal shows under the code box; a short new password is not sent; the name’s Saved goes back to its hint', async () => {
  await withRealAgent({}, async (agent) => {
    const page = await openPage(browser(), agent.url, {query: '?win=10'});
    await until(async () => (await text(page, '#pageTitle')) === 'Pairing', 'Pairing first');
    await page.fill('#joinCode', 'abcd2345');
    await page.press('#joinCode', 'Enter');
    await until(async () => (await text(page, '#pairErr')) !== '', 'the refusal');
    assert.equal(await page.evaluate(() => document.getElementById('pairErr').closest('.pair-option').contains(document.getElementById('joinCode'))), true);
    assert.equal(await near(page, '#pairErr', '#btnJoin'), 'near');

    await openView(page, 's-general');
    await page.click('#accountSignIn');
    await page.click('#authToggle');
    assert.equal(await page.getAttribute('#authPassword', 'placeholder'), 'Password (8+ characters)');
    await page.fill('#authEmail', 'ana@example.com');
    await page.fill('#authPassword', 'short');
    await page.click('#authSubmit');
    assert.equal(await text(page, '#authMsg'), 'Use a password of at least 8 characters.');
    assert.deepEqual(page.postsTo('/api/account/signin'), [], 'nothing is sent');
    await page.click('#authCancel');
    await until(async () => !(await visible(page, '#authGate')), 'the sheet closes');

    await freeze(page);
    await page.fill('#deviceName', 'DESKTOP-ANA');
    await page.click('#deviceNameSave');
    await until(async () => (await text(page, '#deviceNameMsg')) === 'Saved', 'Saved');
    await tick(page, 7000);
    assert.equal(await text(page, '#deviceNameMsg'), 'Saved');
    await tick(page, 1100);
    assert.equal(await text(page, '#deviceNameMsg'), 'The other computer sees you by this name');

    // The unpaired Doctor offers only what works without the other computer.
    await openView(page, 'doctor');
    assert.deepEqual(await page.$$eval('#doctorActions [data-fix]', (bs) => bs.map((b) => b.dataset.fix)), ['terminal']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('after Quit the page says how to come back and offers a reload', async () => {
  await withRealAgent({}, async (agent) => {
    const page = await openPage(browser(), agent.url, {query: '?win=10'});
    await until(async () => page.statusCount >= 1, 'a status');
    await openView(page, 's-general');
    await page.click('#btnQuit');
    await until(async () => /Kelvara has quit\./.test(await page.textContent('body')), 'the quit line');
    assert.match(await page.textContent('body'), /open Kelvara from the Start menu/);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Reload');
    await page.context().close();
  });
});

// The real agent offered a release by the Mac whose package is not the one
// its manifest names: the install fails its integrity check.
test('an install that failed says so in the update bar and in General, with its reason, readable in every look', async () => {
  const why = 'The update package failed the integrity check';
  const release = {version: '1.4.95', bytes: Buffer.from('not the package the manifest names'), sha256: '0'.repeat(64)};
  await withPairedMac({name: 'Studio', release}, async ({agent, mac}) => {
    await until(async () => (await agent.post('/api/update/peek')).msg === '1.4.95', 'the Mac’s release found');
    const low = [];
    for (const [look, query] of [['glass', ''], ['Windows', '?win=10']]) {
      for (const scheme of ['light', 'dark']) {
        const where = look + ' ' + scheme;
        const page = await openPage(browser(), agent.url, {query, colorScheme: scheme, reducedMotion: 'reduce'});
        await until(async () => await visible(page, '#updateOffer'), 'the offer ' + where);
        await openView(page, 's-general');
        assert.equal(await text(page, '#updateOffer .row-title'), 'Kelvara 1.4.95 is ready');
        assert.equal(await text(page, '#updateReady'), 'Kelvara 1.4.95 is ready to install');
        const ready = await textContrast(page, '#updateReady');
        if (!(ready >= 4.5)) low.push(where + ' ready line: ' + ready.toFixed(2) + ':1');
        const downloads = mac.messages.filter((m) => m.kind === 'download').length;
        await page.focus('#updateOffer button.primary');
        await page.keyboard.press('Enter');
        await until(async () => (await text(page, '#updateOffer button.primary')) === 'Try again', 'Try again ' + where);
        assert.ok(mac.messages.filter((m) => m.kind === 'download').length > downloads, 'the package was fetched from the Mac');
        assert.deepEqual({
          bar: await text(page, '#updateOffer .row-title'),
          reason: await text(page, '#updateOfferMsg'),
          general: await text(page, '#updateReady'),
          row: await text(page, '#updateMsg'),
          focus: await page.evaluate(() => document.activeElement.textContent),
        }, {bar: 'Kelvara 1.4.95 could not be installed', reason: why, general: 'Kelvara 1.4.95 could not be installed', row: why, focus: 'Try again'}, where);
        assert.doesNotMatch(await page.evaluate(() => document.getElementById('updateOffer').innerText + document.getElementById('updateReady').textContent), /ready|Takes a few seconds/, where);
        await tick(page, 12000);
        assert.equal(await text(page, '#updateOfferMsg'), why, 'the reason stays: ' + where);
        for (const sel of ['#updateOffer .row-title', '#updateOfferMsg', '#updateReady', '#updateMsg']) {
          const ratio = await textContrast(page, sel);
          if (process.env.KV_SHOW_RATIOS) console.log(where, sel, ratio.toFixed(2));
          if (!(ratio >= 4.5)) low.push(where + ' ' + sel + ': ' + ratio.toFixed(2) + ':1');
        }
        if (look === 'Windows' && scheme === 'light') {
          fs.mkdirSync(SHOTS, {recursive: true});
          await page.screenshot({path: path.join(SHOTS, 'update-failed.png'), fullPage: true});
          await page.evaluate(AXE);
          const found = await page.evaluate(async () => (await window.axe.run(document, {resultTypes: ['violations']})).violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => v.id));
          assert.deepEqual(found, [], 'axe finds nothing in the failed state');
        }
        assert.deepEqual(page.errors, []);
        await page.context().close();
      }
    }
    assert.deepEqual(low, []);
  });
});
