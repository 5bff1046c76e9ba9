'use strict';
// What the agent cannot do yet it says in words, and the page shows them where
// the user acted: the Doctor and Unattended access, against the real agent.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const {useBrowser, openPage, tick, freeze, until, text} = require('./support/browser');
const {withRealAgent, withPairedMac} = require('./support/agent');

const browser = useBrowser();

const replyOf = (page, route) => page.waitForResponse((r) => new URL(r.url()).pathname === route).then((r) => r.json());

test('the Doctor shows the agent’s answers and checks again after a fix', async () => {
  await withPairedMac({}, async ({agent}) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
    let checks = replyOf(page, '/api/doctor');
    await page.click('.nav-item[data-tab="doctor"]');
    const answer = await checks;
    if (answer.ok) await until(async () => (await page.locator('#doctorList .item').count()) === JSON.parse(answer.msg).length, 'the checks');
    else await until(async () => (await text(page, '#doctorMsg')) === answer.msg, 'the Doctor’s answer');
    assert.equal(await page.isEnabled('#doctorRun'), true, 'Check again comes back');

    const fixed = replyOf(page, '/api/doctor/fix');
    await page.click('#doctorActions >> text=Refresh connection');
    const fix = await fixed;
    assert.deepEqual(page.postsTo('/api/doctor/fix'), [{action: 'reconnect'}]);
    // A repair row's answer goes under that row.
    await until(async () => (await text(page, '#doctorActions [data-answer-for="reconnect"]')) === fix.msg, 'the fix’s answer');
    checks = replyOf(page, '/api/doctor');
    await tick(page, 2500);
    await checks;
    assert.equal(page.postsTo('/api/doctor').length, 2, 'checked again 2.5 s later');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('Unattended access: the agent’s answer stands in each view, a success for 8 seconds, a failure until the next answer', async () => {
  await withPairedMac({}, async ({agent}) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => (await text(page, '#stateTitle')) === 'Studio connected', 'first status');
    await page.click('.nav-item[data-tab="s-security"]');
    assert.deepEqual(await page.locator('#uaPromises .promise').allTextContents(), ['Off', 'Off', 'Off', 'Off']);
    // The flash's 8 s run on the page's clock, which stands still from here:
    // a busy machine may take longer than that between two looks.
    await freeze(page);
    const turnedOn = replyOf(page, '/api/remote/admin');
    await page.click('#securityActions button');
    const answer = await turnedOn;
    assert.deepEqual(page.postsTo('/api/remote/admin'), [{on: '1'}]);
    await until(async () => (await text(page, '#uaMsg')) === answer.msg, 'the flash');
    assert.match(await page.getAttribute('#uaMsg', 'class'), answer.ok ? /\bok\b/ : /\bbad\b/);
    await page.click('.nav-item[data-tab="apps"]');
    assert.equal(await text(page, '#remoteMsg'), answer.msg, 'also in the remote section');
    await tick(page, 8100);
    if (answer.ok) await until(async () => (await text(page, '#remoteMsg')) === '', 'the flash over');
    else assert.equal(await text(page, '#remoteMsg'), answer.msg, 'a failure stays');
    await page.click('.nav-item[data-tab="s-security"]');
    assert.equal(await text(page, '#uaMsg'), answer.ok ? '' : answer.msg);
    await page.context().close();
  });
});

test('Check for updates shows the agent’s answer and gives the link back', async () => {
  await withRealAgent({}, async (agent) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => page.statusCount >= 1, 'a status');
    const checked = replyOf(page, '/api/update');
    await page.click('#updateButton');
    const answer = await checked;
    const want = answer.ok ? (answer.msg ? 'Installing ' + answer.msg + '. Kelvara will reopen.' : 'No new version found.') : answer.msg;
    await until(async () => (await text(page, '#updateStatus')) === want, 'the answer');
    if (!answer.msg || !answer.ok) assert.equal(await page.isEnabled('#updateButton'), true, 'the link comes back');
    await page.context().close();
  });
});

test('Check for updates: nothing newer, then a manifest nobody signed', async () => {
  await withRealAgent({}, async (agent) => {
    const page = await openPage(browser(), agent.url);
    await until(async () => page.statusCount >= 1, 'a status');
    const check = async (want) => {
      const checked = replyOf(page, '/api/update');
      await page.click('#updateButton');
      await checked;
      await until(async () => (await text(page, '#updateStatus')) === want, want);
      assert.equal(await page.isEnabled('#updateButton'), true, 'the link comes back');
    };
    await check('No new version found.');
    const answers = agent.account.answers;
    answers['/v1/updates/stable'] = () => ({manifest: JSON.stringify({version: '9.0.0', artifacts: null}), sig: 'AAAA'});
    try {
      await check('The update manifest isn’t signed by Kelvara');
    } finally {
      delete answers['/v1/updates/stable'];
    }
    await page.context().close();
  });
});
