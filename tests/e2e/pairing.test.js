'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {launch, openPage, tick, until, text, visible} = require('./support/browser');
const {startAgent} = require('./support/agent');
const fx = require('./support/fixtures');

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const title = (page) => text(page, '#pageTitle');

test('an unpaired agent opens on Pairing; a code is made, shown and cancelled', async () => {
  const agent = await startAgent({status: fx.unpaired()});
  try {
    const page = await openPage(browser, agent.url, {query: '?win=10'});
    await until(async () => (await title(page)) === 'Pairing', 'the Pairing view');
    assert.equal(await visible(page, '#pairIdle'), true);
    assert.equal(await text(page, '#seen'), 'Found on this network: Ana’s MacBook Air');
    assert.equal(await text(page, '#pairThereName'), 'Ana’s MacBook Air');
    assert.equal(await text(page, '#stateTitle'), 'Not paired');

    await page.click('#btnPairStart');
    await until(async () => await visible(page, '#pairCodeBox'), 'the code box');
    assert.equal(await text(page, '#pairCode'), 'K7QF-2M9D');
    assert.equal(await page.locator('#pairCode span').count(), 9, 'drawn letter by letter');
    assert.equal(await text(page, '#pairSecs'), 'This code works for 10 more minutes. It is waiting for the other computer.');
    assert.equal(await text(page, '#pairThereName'), 'Waiting for code');
    assert.equal(await page.getAttribute('#pairHero', 'data-state'), 'code');

    await page.click('#btnPairCancel');
    await until(async () => await visible(page, '#pairIdle'), 'the idle block again');
    assert.equal(await visible(page, '#pairCodeBox'), false);
    assert.deepEqual(agent.fake.calls.filter((c) => c.route.startsWith('/api/pair/')).map((c) => c.route), ['/api/pair/start', '/api/pair/cancel']);
    assert.deepEqual(agent.fake.nonStrings, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await agent.stop();
  }
});

test('the minutes line rounds up and speaks of one minute in the singular', async () => {
  const agent = await startAgent({status: fx.pairing({pairSecs: 61})});
  try {
    const page = await openPage(browser, agent.url);
    await until(async () => (await text(page, '#pairSecs')).includes('2 more minutes'), '61 s as 2 minutes');
    agent.fake.status = fx.pairing({pairSecs: 60});
    await tick(page, 2000);
    await until(async () => (await text(page, '#pairSecs')) === 'This code works for 1 more minute. It is waiting for the other computer.', '60 s as 1 minute');
    await page.context().close();
  } finally {
    await agent.stop();
  }
});

test('the code field reshapes what is typed and a failed join shows the reason', async () => {
  const agent = await startAgent({status: fx.unpaired()});
  try {
    const page = await openPage(browser, agent.url);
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
    await page.fill('#joinAddr', '192.168.1.20');
    await page.press('#joinCode', 'Enter');
    await until(async () => (await text(page, '#pairErr')) !== '', 'the error line');
    assert.equal(await text(page, '#pairErr'), 'Wrong code, or the other computer isn’t reachable');
    assert.deepEqual(agent.fake.callsTo('/api/pair/join').map((c) => c.body), [{code: 'ABCD-1234', addr: '192.168.1.20'}]);
    assert.equal(await page.isEnabled('#btnJoin'), true, 'the button comes back');
    assert.equal(await title(page), 'Pairing');
    await page.context().close();
  } finally {
    await agent.stop();
  }
});

test('pairing completes: the picture succeeds, and a later unpaired status does not move the user', async () => {
  const agent = await startAgent({status: fx.pairing()});
  try {
    const page = await openPage(browser, agent.url);
    await until(async () => (await title(page)) === 'Pairing', 'the Pairing view');
    agent.fake.status = fx.paired();
    await tick(page, 2000);
    await until(async () => await visible(page, '#pairPaired'), 'the paired block');
    assert.equal(await text(page, '#pairedText'), 'Paired with Ana’s MacBook Air. The two computers are connected.');
    assert.equal(await visible(page, '#btnPairDone'), true);
    assert.match(await page.getAttribute('#pairHero', 'class'), /success/);
    await page.click('#btnPairDone');
    assert.equal(await title(page), 'Overview');
    await until(async () => (await text(page, '#stateTitle')) === 'Ana’s MacBook Air connected', 'the status card');
    assert.equal(await page.getAttribute('#bridge', 'data-online'), 'true');

    agent.fake.status = fx.unpaired();
    await tick(page, 2000);
    await until(async () => (await text(page, '#stateTitle')) === 'Not paired', 'unpaired');
    assert.equal(await title(page), 'Overview', 'no move to Pairing after the first status');
    await page.context().close();
  } finally {
    await agent.stop();
  }
});

test('an older status answer never paints over a newer one', async () => {
  let releaseFirst;
  const firstHeld = new Promise((r) => {
    releaseFirst = r;
  });
  const agent = await startAgent({status: fx.paired()});
  try {
    // Hold the second status answer (the first poll after load) while a newer one goes through.
    const stale = fx.unpaired();
    const fresh = fx.paired({peerName: 'Studio Mac'});
    agent.fake.statusGate = async (n) => {
      if (n === 2) {
        agent.fake.status = fresh;
        await firstHeld;
      }
    };
    agent.fake.status = stale;
    const page = await openPage(browser, agent.url);
    await until(async () => agent.fake.statusCount >= 2, 'two polls out');
    await tick(page, 2000);
    await until(async () => (await text(page, '#stateTitle')) === 'Studio Mac connected', 'the newer answer');
    releaseFirst();
    await page.waitForTimeout(300);
    assert.equal(await text(page, '#stateTitle'), 'Studio Mac connected');
    await page.context().close();
  } finally {
    await agent.stop();
  }
});

test('the agent going away and coming back', async () => {
  const agent = await startAgent({status: fx.paired()});
  try {
    const page = await openPage(browser, agent.url);
    await until(async () => (await text(page, '#stateTitle')) === 'Ana’s MacBook Air connected', 'first status');
    agent.fake.down = true;
    await tick(page, 2000);
    await until(async () => (await text(page, '#stateTitle')) === 'Kelvara isn’t running', 'the stopped row');
    assert.equal(await text(page, '#stateSub'), 'Open the app again.');
    assert.equal(await page.getAttribute('#dot', 'class'), 'dot bad');
    assert.equal(await text(page, '#bridgeThere'), 'Ana’s MacBook Air', 'the rest stays as drawn');

    agent.fake.down = false;
    agent.fake.status = fx.paired({build: 1734300000000000999});
    const reload = page.waitForEvent('load');
    await tick(page, 2000);
    await reload;
    await page.context().close();
  } finally {
    await agent.stop();
  }
});
