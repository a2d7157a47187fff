// A step cut short when the program ends mid-run: after the next start, Home, the sidebar and the
// project's own page give the step, and the project, one status. After Ctrl+C and a start at the
// same address, the tab of the first start says that Fernhive was restarted, and the step's card
// says what holds now.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { openBrowser, screenshotPath } from '../browser/harness.js';
import { startFakeAi } from './fake-ai.js';
import { approveAndStart, launch, newProject, ownServiceByCall, pageErrors, throwAwayHome } from './kit.js';

const ended = [];
after(async () => {
  for (const end of ended.reverse()) await end();
});

/** A page of the program at `url`, signed in through the address. */
async function pageOf(browser, url) {
  const page = await browser.newPage({ fakeClock: false, viewport: { width: 1280, height: 800 } });
  await page.goto(url);
  await page.locator('.shell').first().waitFor();
  return page;
}

test('a step cut short by the program ending reads as failed on Home, in the sidebar and on its page', async () => {
  const ai = await startFakeAi();
  ended.push(() => ai.close());
  const place = await throwAwayHome();
  ended.push(() => place.close());
  const browser = await openBrowser();
  ended.push(() => browser.close());

  const first = await launch(place.env);
  ended.push(() => first.stop());
  const page = await pageOf(browser, first.url);
  await ownServiceByCall(page, ai);
  await newProject(page, { card: /Quick brainstorm/, brief: 'Should we offer a yearly plan at a discount?', name: 'yearly' });
  // The first step asks the service, which does not answer before the program is gone.
  ai.script({ text: 'Too late.', delayMs: 3_600_000 });
  const asked = ai.chats().length;
  await approveAndStart(page);
  await ai.untilChats(asked + 1);
  await page.close();
  const gone = new Promise((done) => first.child.once('exit', (code, signal) => done(signal)));
  first.child.kill('SIGKILL');
  assert.equal(await gone, 'SIGKILL');

  const second = await launch(place.env);
  ended.push(() => second.stop());
  const again = await pageOf(browser, second.url);
  const row = again.locator('.project-list .project-row', { hasText: 'yearly' });
  await row.locator('.status-pill').waitFor();
  assert.equal(await row.locator('.status-pill').textContent(), 'Failed');
  assert.equal(await row.locator('.status-pill').getAttribute('title'), '1 step failed');
  await again.screenshot({ path: screenshotPath('e2e-interrupted-home.png') });

  await row.locator('.run-row').click();
  await again.getByRole('tablist', { name: 'Project sections' }).waitFor();
  const step = again.locator('.crew .node.failed');
  await step.waitFor();
  assert.equal(await step.count(), 1, 'the one step that was running');
  await again.locator('nav.sidebar .run-row.sel .meta', { hasText: '1 step failed' }).waitFor();

  await again.locator('nav.sidebar').getByRole('button', { name: 'All projects' }).click();
  await row.locator('.status-pill', { hasText: 'Failed' }).waitFor();
  assert.equal(await row.locator('.status-pill').getAttribute('title'), '1 step failed', 'Home reads as it did before the project opened');
  assert.deepEqual(pageErrors(again), []);
});

test('after Ctrl+C and a start at the same address, the old tab and the step\'s card tell what holds now', async () => {
  const ai = await startFakeAi();
  ended.push(() => ai.close());
  const place = await throwAwayHome();
  ended.push(() => place.close());
  const browser = await openBrowser();
  ended.push(() => browser.close());

  const first = await launch(place.env);
  ended.push(() => first.stop());
  const old = await pageOf(browser, first.url);
  await ownServiceByCall(old, ai);
  await newProject(old, { card: /Quick brainstorm/, brief: 'Should we open a second shop?', name: 'shop' });
  ai.script({ text: 'Too late.', delayMs: 3_600_000 });
  const asked = ai.chats().length;
  await approveAndStart(old);
  await ai.untilChats(asked + 1);
  // Ctrl+C: the request in progress is cancelled, and its charge cannot be known.
  const gone = new Promise((done) => first.child.once('exit', (code, signal) => done({ code, signal })));
  first.child.kill('SIGINT');
  assert.deepEqual(await gone, { code: 0, signal: null });

  const port = new URL(first.url).port;
  const second = await launch(place.env, { args: ['--port', port] });
  ended.push(() => second.stop());
  assert.equal(new URL(second.url).port, port);
  await old.getByText('Fernhive was restarted', { exact: false }).waitFor({ timeout: 120_000 });
  assert.equal(
    await old.getByRole('alert').first().textContent(),
    'Fernhive was restarted, so this tab no longer reaches it. Paste the new address it printed when it started into the address bar.',
  );

  const again = await pageOf(browser, second.url);
  await again.locator('.project-list .project-row', { hasText: 'shop' }).locator('.run-row').click();
  await again.locator('.crew .node.failed .node-btn').click();
  const card = again.locator('.step-failed');
  await card.waitFor();
  const said = await card.textContent();
  assert.match(said, /cannot tell whether the request was charged/);
  assert.match(said, /AI work is no longer on hold and this step can run again\./);
  assert.match(said, /The most the request could have cost stays counted in your usage/);
  assert.doesNotMatch(said, /all AI work is on hold|quit Fernhive and open it again/);
  assert.deepEqual(pageErrors(again), []);
});
