// Keys in a session without a desktop: no session bus, no keyring. The program is started as
// scripts/run starts it, through scripts/with-keyring, which then runs a private bus and GNOME
// Keyring for it with the keyring kept in the app data folder. A key saved in Settings is still
// there after the program is started again, and goes to the service with the next step's request;
// it never appears in the clear in any file of the home.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { openBrowser } from '../browser/harness.js';
import { FAKE_MODEL, startFakeAi } from './fake-ai.js';
import { REPO_ROOT, approveAndStart, call, launch, newProject, throwAwayHome } from './kit.js';

const WITH_KEYRING = join(REPO_ROOT, 'scripts', 'with-keyring');

/** Every regular file below `folder` whose bytes hold `text`. */
function filesHolding(folder, text) {
  const found = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    const info = statSync(path, { throwIfNoEntry: false });
    if (!info) continue;
    if (info.isDirectory()) found.push(...filesHolding(path, text));
    else if (info.isFile() && readFileSync(path).includes(text)) found.push(path);
  }
  return found;
}

test('a key saved without a desktop session is kept in a keyring of its own across a restart', async () => {
  const ai = await startFakeAi();
  const place = await throwAwayHome({ keyring: false });
  const browser = await openBrowser();
  let program = null;
  const key = `fh-${randomBytes(16).toString('hex')}`;
  try {
    assert.equal(place.env.DBUS_SESSION_BUS_ADDRESS, undefined, 'the session has no bus');
    program = await launch(place.env, { through: WITH_KEYRING });
    let page = await browser.newPage({ fakeClock: false });
    await page.goto(program.url);
    await page.locator('.shell').first().waitFor();
    await page.locator('nav.sidebar').getByRole('button', { name: 'Settings' }).click();
    const own = page.locator('.own-service');
    await page.getByLabel('Address').fill(ai.url);
    await page.getByLabel('Model name').fill(FAKE_MODEL);
    await page.getByLabel('Key (if the service has one)').fill(key);
    await own.getByRole('button', { name: 'Check and save' }).click();
    await own.getByText(`Requests go to ${ai.url}, using ${FAKE_MODEL}, with the key saved in the keyring.`).waitFor();
    await page.close();
    assert.deepEqual(await program.stop(), { code: 0, signal: null }, program.output());
    program = null;

    assert.ok(existsSync(join(place.data, 'keyring', 'keyrings', 'login.keyring')), 'the keyring is kept in the app data folder');
    assert.equal((statSync(join(place.data, 'keyring')).mode & 0o777).toString(8), '700');
    assert.deepEqual(filesHolding(place.home, key), [], 'no file holds the key in the clear');

    // Started again: the key is there, and the next request carries it.
    program = await launch(place.env, { through: WITH_KEYRING });
    page = await browser.newPage({ fakeClock: false });
    await page.goto(program.url);
    await page.locator('.shell').first().waitFor();
    const routes = await call(page, 'api_routes');
    assert.equal(routes.find((r) => r.route === 'R13')?.has_key, true, JSON.stringify(routes));
    await newProject(page, { card: /Quick brainstorm/, brief: 'Should the bakery open on Sundays?', name: 'sundays' });
    await approveAndStart(page);
    await page.getByRole('heading', { name: /All steps have results/ }).waitFor();
    const chats = ai.chats();
    assert.ok(chats.length > 0);
    assert.ok(chats.every((r) => r.headers.authorization === `Bearer ${key}`), 'every request carries the saved key');
    await page.close();
    assert.deepEqual(await program.stop(), { code: 0, signal: null }, program.output());
    program = null;
    assert.deepEqual(filesHolding(place.home, key), [], 'no file holds the key in the clear');
  } finally {
    await program?.stop();
    await browser.close();
    await place.close();
    await ai.close();
  }
});
