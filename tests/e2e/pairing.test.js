'use strict';
const {test} = require('node:test');
const assert = require('node:assert/strict');
const {useBrowser, openPage, tick, freeze, until, text, visible} = require('./support/browser');
const {startRealAgent, withAgent, withRealAgent, withPairedMac} = require('./support/agent');
const {startFakeMac} = require('./support/fakemac');
const fx = require('./support/fixtures');

const browser = useBrowser();

const title = (page) => text(page, '#pageTitle');

test('an unpaired agent opens on Pairing; a code is made, shown and cancelled', async () => {
  await withRealAgent({}, async (agent) => {
    await agent.beacon('mac0a1b2c3d4e5f', 'Ana’s MacBook Air');
    await until(async () => ((await agent.status()).seen || []).length === 1, 'the beacon heard');
    const page = await openPage(browser(), agent.url, {query: '?win=10'});
    await until(async () => (await title(page)) === 'Pairing', 'the Pairing view');
    assert.equal(await visible(page, '#pairIdle'), true);
    assert.equal(await text(page, '#seen'), 'Found on this network: Ana’s MacBook Air');
    assert.equal(await text(page, '#pairThereName'), 'Ana’s MacBook Air');
    assert.equal(await text(page, '#stateTitle'), 'Not paired');
    assert.equal(await text(page, '#pairHereName'), 'DESKTOP-KV');

    await page.click('#btnPairStart');
    await until(async () => await visible(page, '#pairCodeBox'), 'the code box');
    const code = (await agent.status()).pairCode;
    assert.match(code, /^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
    assert.equal(await text(page, '#pairCode'), code);
    assert.equal(await page.locator('#pairCode span').count(), 9, 'drawn letter by letter');
    assert.equal(await text(page, '#pairSecs'), 'This code works for 10 more minutes. It is waiting for the other computer.');
    assert.equal(await text(page, '#pairThereName'), 'Waiting for code');
    assert.equal(await page.getAttribute('#pairHero', 'data-state'), 'code');

    await page.click('#btnPairCancel');
    await until(async () => await visible(page, '#pairIdle'), 'the idle block again');
    assert.equal(await visible(page, '#pairCodeBox'), false);
    assert.equal((await agent.status()).pairCode, '');
    assert.deepEqual(page.posts().filter((p) => p.route.startsWith('/api/pair/')).map((p) => p.route), ['/api/pair/start', '/api/pair/cancel']);
    assert.deepEqual(page.nonStrings(), []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

// The seconds left on a code are the agent's clock; the fake sets them exactly.
test('the minutes line rounds up and speaks of one minute in the singular', async () => {
  await withAgent({status: fx.pairing({pairSecs: 61})}, async (agent) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => (await text(page, '#pairSecs')).includes('2 more minutes'), '61 s as 2 minutes');
    agent.fake.status = fx.pairing({pairSecs: 60});
    await tick(page, 2000);
    await until(async () => (await text(page, '#pairSecs')) === 'This code works for 1 more minute. It is waiting for the other computer.', '60 s as 1 minute');
    await page.context().close();
  });
});

test('the code field reshapes what is typed and a failed join shows the agent’s reason', async () => {
  const agent = await startRealAgent();
  const mac = await startFakeMac({code: 'K7QF2M9D'});
  const idle = await startFakeMac();
  const closed = await startFakeMac();
  await closed.stop();
  try {
    const page = await openPage(browser(), agent.url);
    await until(async () => (await title(page)) === 'Pairing', 'the Pairing view');
    const cases = [
      ['abcd1234x', 'ABCD-1234'],
      ['ab-c d', 'ABCD'],
      ['k7qf2', 'K7QF-2'],
      ['éü!?', ''],
    ];
    for (const [typed, shaped] of cases) {
      await page.fill('#joinCode', '');
      await page.locator('#joinCode').pressSequentially(typed);
      assert.equal(await page.inputValue('#joinCode'), shaped, 'typing ' + typed);
    }
    await page.fill('#joinCode', 'abcd1234x');
    assert.equal(await page.inputValue('#joinCode'), 'ABCD-1234', 'pasting');

    await page.click('summary');
    const joins = [
      ['abcd1234', '127.0.0.1:' + mac.port, 'Incorrect code'],
      ['k7qf', '127.0.0.1:' + mac.port, 'The code must be 8 characters'],
      ['k7qf2m9d', '127.0.0.1:' + idle.port, 'Found the other computer, but it isn’t in pairing mode. Click "Create code" there.'],
      ['k7qf2m9d', '127.0.0.1:' + closed.port, 'Couldn’t reach the other computer'],
    ];
    for (const [code, addr, reason] of joins) {
      await page.fill('#joinCode', code);
      await page.fill('#joinAddr', addr);
      const answer = page.waitForResponse((r) => r.url().endsWith('/api/pair/join'));
      await page.press('#joinCode', 'Enter');
      await answer;
      await until(async () => (await text(page, '#pairErr')) === reason, reason);
      assert.equal(await page.isEnabled('#btnJoin'), true, 'the button comes back');
    }
    assert.deepEqual(page.postsTo('/api/pair/join')[0], {code: 'ABCD-1234', addr: '127.0.0.1:' + mac.port});
    assert.equal((await agent.status()).paired, false);
    assert.equal(await title(page), 'Pairing');
    await page.context().close();
  } finally {
    await agent.stop();
    await mac.stop();
    await idle.stop();
  }
});

test('pairing with the Mac’s code completes; a later unpaired status does not move the user', async () => {
  const agent = await startRealAgent();
  const mac = await startFakeMac({code: 'K7QF2M9D', name: 'Ana’s MacBook Air'});
  try {
    const page = await openPage(browser(), agent.url);
    await until(async () => (await title(page)) === 'Pairing', 'the Pairing view');
    await freeze(page);  // the success mark is checked before its 1.6 s are up
    await page.click('summary');
    await page.fill('#joinAddr', '127.0.0.1:' + mac.port);
    await page.locator('#joinCode').pressSequentially('k7qf2m9d');
    await page.click('#btnJoin');
    // The page asks for a status right after the join.
    await until(async () => await visible(page, '#pairPaired'), 'the paired block');
    assert.equal((await agent.status()).paired, true);
    assert.equal(await text(page, '#pairErr'), '');
    assert.equal(await text(page, '#pairedText'), 'Paired with Ana’s MacBook Air. The two computers are connected.');
    assert.equal(await visible(page, '#btnPairDone'), true);
    assert.match(await page.getAttribute('#pairHero', 'class'), /success/);
    await tick(page, 1700);
    assert.doesNotMatch(await page.getAttribute('#pairHero', 'class'), /success/, 'the success plays once');
    await page.click('#btnPairDone');
    assert.equal(await title(page), 'Overview');
    // The agent finds the Mac with the key both sides derived from the code.
    await until(async () => (await agent.status()).mode === 'lan', 'the Mac found', 10000);
    assert.ok(mac.probes > 0);
    await tick(page, 2000);
    await until(async () => (await text(page, '#stateTitle')) === 'Ana’s MacBook Air connected', 'the status card');
    assert.equal(await text(page, '#stateSub'), 'Connected directly over the local network.');
    assert.equal(await page.getAttribute('#bridge', 'data-online'), 'true');

    assert.deepEqual(await agent.post('/api/unpair'), {msg: 'Unpaired', ok: true});
    await tick(page, 2000);
    await until(async () => (await text(page, '#stateTitle')) === 'Not paired', 'unpaired');
    assert.equal(await title(page), 'Overview', 'no move to Pairing after the first status');
    await page.context().close();
  } finally {
    await agent.stop();
    await mac.stop();
  }
});

test('an older status answer never paints over a newer one', async () => {
  await withRealAgent({}, async (agent) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => await visible(page, '#pairIdle'), 'the first status');
    // The next poll's answer (no code yet) is read now and handed over late.
    let release;
    const held = new Promise((r) => {
      release = r;
    });
    let polls = 0;
    let heldReq = null;
    await page.route('**/api/status', async (route) => {
      const n = ++polls;
      const answer = await route.fetch();
      if (n === 1) {
        heldReq = route.request();
        await held;
      }
      await route.fulfill({response: answer});
    });
    await tick(page, 2000);
    await until(async () => heldReq !== null, 'the held poll');
    await agent.post('/api/pair/start');
    await tick(page, 2000);
    await until(async () => await visible(page, '#pairCodeBox'), 'the newer answer');
    const done = page.waitForEvent('requestfinished', (r) => r === heldReq);
    release();
    await done;
    // The stale answer is parsed and dropped right after it arrives.
    await page.waitForTimeout(300);
    assert.equal(await visible(page, '#pairCodeBox'), true);
    assert.equal(await visible(page, '#pairIdle'), false);
    // Polls go on meanwhile: one still inside the handler when the page
    // closes must not fail the file after the test.
    await page.unrouteAll({behavior: 'ignoreErrors'});
    await page.context().close();
  });
});

test('the agent going away and coming back', async () => {
  await withPairedMac({}, async ({agent}) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
    const build = (await agent.status()).build;
    await agent.kill();
    await tick(page, 2000);
    await until(async () => (await text(page, '#stateTitle')) === 'Kelvara isn’t running', 'the stopped row');
    assert.equal(await text(page, '#stateSub'), 'Open the app again.');
    assert.equal(await page.getAttribute('#dot', 'class'), 'dot bad');
    assert.equal(await text(page, '#bridgeThere'), 'Studio', 'the rest stays as drawn');

    await agent.start();
    assert.notEqual((await agent.status()).build, build);
    const reload = page.waitForEvent('load');
    await tick(page, 2000);
    await reload;
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'drawn again');
    await page.context().close();
  });
});
