// The Settings screen in Chromium: both sections over the preview, and over the lab page's fake bridge
// the key rows, the own service, the OpenRouter allowance, the notices and the update line.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { labSuite, screenshotPath } from './harness.js';

const lab = labSuite();

// A key-like text built at run time, so that no key-shaped literal sits in the sources.
const keyText = (seed) => `${seed}-${'x'.repeat(20)}`;

const NOT_SET = (route) => ({ route, state: 'not_configured' });
const READY = (route, extra = {}) => ({ route, state: 'ready', ...extra });
const ROUTES_NONE = ['R12', 'R3', 'R5', 'R9', 'R13'].map(NOT_SET);

/** Settings in the shell: over the preview, or over the fake bridge with `answers`. */
async function settings({ bridge = false, answers = {}, colorScheme = 'light' } = {}) {
  const page = await lab.browser.newPage({ paused: true, colorScheme });
  await page.addInitScript((answers) => {
    window.presetAnswers = answers;
    window.keysChanged = 0;
    window.addEventListener('fernhive-keys-changed', () => {
      window.keysChanged += 1;
    });
  }, answers);
  await page.goto(`${lab.server.url}/lab.html?show=shell${bridge ? '&bridge' : ''}`);
  await page.locator('.shell').waitFor();
  await page.locator('nav.sidebar').getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('tabpanel').waitFor();
  return page;
}

/** A screenshot of the whole screen: the window grows to the content's height first. */
async function wholeShot(page, name) {
  const height = await page.locator('main.content').evaluate((el) => el.scrollHeight + 60);
  await page.setViewportSize({ width: 1120, height });
  await page.screenshot({ path: screenshotPath(name) });
  await page.setViewportSize({ width: 1120, height: 780 });
}

const sent = (page, command) => page.evaluate((command) => window.calls.filter(([c]) => c === command).map(([, a]) => a), command);
const keyRow = (page, name) => page.locator('.key-row').filter({ has: page.getByRole('textbox', { name: `${name} API key` }) });
const keyField = (page, name) => page.getByLabel(`${name} API key`);
const workspace = (page) => page.getByRole('tab', { name: 'Your workspace' }).click();

test('the preview: opens on AI connections, checks key text, saves as typed and tells the pickers', async () => {
  const page = await settings();
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Settings');
  assert.equal(await page.getByRole('tab', { selected: true }).textContent(), 'AI connections');
  assert.deepEqual(await page.getByRole('tablist', { name: 'Settings sections' }).getByRole('tab').allTextContents(), [
    'Your workspace',
    'AI connections',
  ]);
  assert.equal(await page.getByRole('tabpanel').getAttribute('aria-labelledby'), 'settings-section-connections');
  assert.deepEqual(
    await page.locator('.key-row strong').allTextContents(),
    ['OpenRouter · recommended', 'Anthropic (Claude) API', 'OpenAI API', 'Google Gemini API'],
  );
  await page.getByText('Fernhive 2.0.0.', { exact: true }).waitFor();
  const row = keyRow(page, 'OpenRouter · recommended');
  await row.getByText('Create your account and API key at openrouter.ai/keys.').waitFor();
  const save = row.getByRole('button', { name: 'Check and save' });
  for (const [typed, enabled] of [
    ['', false],
    ['    ', false],
    ['\t \t', false],
    [' k ', true],
  ]) {
    await keyField(page, 'OpenRouter · recommended').fill(typed);
    assert.equal(await save.isEnabled(), enabled, JSON.stringify(typed));
  }
  const typed = `  ${keyText('or')}  `;
  await keyField(page, 'OpenRouter · recommended').fill(typed);
  await save.click();
  await row.getByText('Ready', { exact: true }).waitFor();
  assert.deepEqual(await sent(page, 'save_key'), [{ route: 'R12', key: typed }], 'the key is sent as typed');
  assert.equal(await keyField(page, 'OpenRouter · recommended').inputValue(), '', 'the field is cleared');
  assert.equal(await keyField(page, 'OpenRouter · recommended').getAttribute('placeholder'), 'Paste a new key to replace it');
  await row.getByText('Saved in the keyring. Requests count against the token limit in Usage & limits.').waitFor();
  await row.getByRole('button', { name: 'Check OpenRouter allowance' }).waitFor();
  // The preview refuses the allowance check; the refusal shows in the block.
  await row.getByRole('button', { name: 'Check OpenRouter allowance' }).click();
  await row.getByRole('alert').filter({ hasText: 'Check allowances in the native app.' }).waitFor();
  await wholeShot(page, 'settings-connections-light.png');
  await page.emulateMedia({ colorScheme: 'dark' });
  await wholeShot(page, 'settings-connections-dark.png');

  await row.getByRole('button', { name: 'Remove' }).click();
  await row.getByText('Not set up', { exact: true }).waitFor();
  // The own service: saved, then removed; each success tells the pickers.
  await page.getByLabel('Address').fill('http://localhost:11434/v1');
  await page.getByLabel('Model name').fill('llama3.3');
  await page.locator('.own-service').getByRole('button', { name: 'Check and save' }).click();
  await page.getByText('It answered and offers: llama3.3, qwen3:8b.').waitFor();
  await page.locator('.own-service').getByRole('button', { name: 'Remove' }).click();
  await page.locator('.own-service').getByText('Not set up').waitFor();
  await page.waitForFunction(() => window.keysChanged === 4);
  // The checks run through the guard and show their chips.
  await page.getByRole('button', { name: 'Run the checks' }).click();
  await page.locator('.preflight-row').first().waitFor();
  assert.deepEqual(await page.locator('.preflight-row .chip').allTextContents(), ['Failed', 'Pass', 'Warning']);
  assert.equal(await page.getByText('Blocked', { exact: true }).count(), 1);
  assert.deepEqual(page.errors, []);
});

test('a save on one row disables every row, and its error stays on its row', async () => {
  const page = await settings({
    bridge: true,
    answers: { api_routes: [READY('R12'), READY('R3'), NOT_SET('R5'), NOT_SET('R9'), NOT_SET('R13')], app_info: { version: '2.1.0', built_at: 1767621600 } },
  });
  await page.evaluate(() => {
    window.holds.save_key = true;
  });
  await keyField(page, 'OpenAI API').fill(keyText('oa'));
  await keyRow(page, 'OpenAI API').getByRole('button', { name: 'Check and save' }).click();
  await keyRow(page, 'OpenAI API').getByRole('button', { name: 'Checking the key' }).waitFor();
  await keyField(page, 'Anthropic (Claude) API').fill(keyText('an'));
  for (const name of ['OpenRouter · recommended', 'Anthropic (Claude) API', 'OpenAI API', 'Google Gemini API']) {
    for (const button of await keyRow(page, name).getByRole('button', { name: /^(Check and save|Checking the key|Remove)$/ }).all()) {
      assert.equal(await button.isDisabled(), true, `${name}: ${await button.textContent()}`);
    }
  }
  await page.evaluate(() => window.release('save_key', 'OpenAI refused this key.', true));
  await keyRow(page, 'OpenAI API').getByRole('alert').filter({ hasText: 'OpenAI refused this key.' }).waitFor();
  assert.equal(await page.locator('.key-row [role="alert"]').count(), 1, 'only that row shows the error');
  assert.equal(await keyField(page, 'OpenAI API').inputValue(), keyText('oa'), 'the refused key stays in its field');
  assert.equal(await keyRow(page, 'Anthropic (Claude) API').getByRole('button', { name: 'Check and save' }).isEnabled(), true);
  assert.equal(await page.evaluate(() => window.keysChanged), 0, 'a refusal changes no keys');
  // The footer: the version and the build time in the person's locale.
  await page.getByText('Fernhive 2.1.0. This copy was built on Jan 5, 2026, 8:00 AM.').waitFor();
  // A key page that does not open becomes the row's error.
  await page.evaluate(() => {
    window.answers.open_link = { reject: 'that link is not one Fernhive opens' };
  });
  await keyRow(page, 'Google Gemini API').getByRole('button', { name: 'Open Google AI Studio key settings ↗' }).click();
  await keyRow(page, 'Google Gemini API').getByRole('alert').filter({ hasText: 'that link is not one Fernhive opens' }).waitFor();
  assert.deepEqual((await sent(page, 'open_link')).at(-1), { link: 'R9-key' });
  assert.deepEqual(page.errors, []);
});

test('a failed route list shows every provider as not set up', async () => {
  const page = await settings({ bridge: true, answers: { api_routes: { reject: 'the keyring is locked' } } });
  await page.locator('.key-row').first().waitFor();
  await page.waitForFunction(() => window.calls.some(([c]) => c === 'api_routes'));
  assert.deepEqual(await page.locator('.key-row .chip').allTextContents(), ['Not set up', 'Not set up', 'Not set up', 'Not set up']);
  assert.equal(await page.getByRole('button', { name: 'Check OpenRouter allowance' }).count(), 0);
});

test('a saved key the keyring cannot read is said on its row, never shown as no key', async () => {
  const why = (account) =>
    `The keyring cannot be read, so a key saved for ${account} cannot be used: no keyring is running in this session.`;
  const unreadable = (route, account, extra = {}) => ({ route, state: 'key_unreadable', key_error: why(account), ...extra });
  const page = await settings({
    bridge: true,
    answers: {
      api_routes: [
        NOT_SET('R12'),
        unreadable('R3', 'anthropic-api'),
        NOT_SET('R5'),
        NOT_SET('R9'),
        unreadable('R13', 'custom-ai-api', { address: 'https://ai.example.net/v1', model: 'm1', has_key: null }),
      ],
    },
  });
  const row = keyRow(page, 'Anthropic (Claude) API');
  await row.getByRole('alert').filter({ hasText: why('anthropic-api') }).waitFor();
  assert.equal(await row.locator('.chip').textContent(), 'Key cannot be read');
  const own = page.locator('.own-service');
  await own.getByRole('alert').filter({ hasText: why('custom-ai-api') }).waitFor();
  assert.equal(await own.locator('.chip').first().textContent(), 'Key cannot be read');
  assert.equal(await own.getByText('with no key').count(), 0);
});

test('the own service lists at most 12 offered models, then " and more"', async () => {
  const models = Array.from({ length: 13 }, (_, i) => `m${i + 1}`);
  const saved = READY('R13', { address: 'https://ai.example.net/v1', model: 'm1', has_key: false });
  const page = await settings({
    bridge: true,
    answers: { api_routes: ROUTES_NONE, save_own_ai: { routes: [...ROUTES_NONE.slice(0, 4), saved], models } },
  });
  const own = page.locator('.own-service');
  await page.getByLabel('Address').fill(' https://ai.example.net/v1 ');
  await page.getByLabel('Model name').fill('m1');
  await page.getByLabel('Key (if the service has one)').fill('');
  await own.getByRole('button', { name: 'Check and save' }).click();
  await own.getByText(`It answered and offers: ${models.slice(0, 12).join(', ')} and more.`).waitFor();
  assert.deepEqual(await sent(page, 'save_own_ai'), [{ address: ' https://ai.example.net/v1 ', model: 'm1', key: '' }]);
  await own.getByText('Requests go to https://ai.example.net/v1, using m1, with no key.').waitFor();
  assert.equal(await page.getByLabel('Address').inputValue(), 'https://ai.example.net/v1', 'the saved address fills the field');
  assert.equal(await page.evaluate(() => window.keysChanged), 1);
  // A blank model keeps the button disabled.
  await page.getByLabel('Model name').fill('  ');
  assert.equal(await own.getByRole('button', { name: 'Check and save' }).isDisabled(), true);
});

test('the OpenRouter allowance as the person reads it', async () => {
  const unknown = 'Daily free-request allowance is unknown; OpenRouter did not return a complete, consistent counter.';
  const none =
    'OpenRouter reports no daily free requests remaining. Check its limits before retrying. A higher app token cap does not raise the provider allowance.';
  const cases = [
    { daily: { remaining: 0, limit: 1000, used: 1000 }, lines: ['0 daily free requests remaining of 1,000 reported by OpenRouter (1,000 used).', none] },
    { daily: { remaining: 1250, limit: 2000, used: 750 }, lines: ['1,250 daily free requests remaining of 2,000 reported by OpenRouter (750 used).'] },
    { daily: null, lines: [unknown] },
  ];
  const page = await settings({ bridge: true, answers: { api_routes: [READY('R12'), ...ROUTES_NONE.slice(1)] } });
  const row = keyRow(page, 'OpenRouter · recommended');
  for (const c of cases) {
    await page.evaluate((daily) => {
      window.answers.openrouter_limits = { daily, checked_at: 1767621600 };
    }, c.daily);
    await row.getByRole('button', { name: 'Check OpenRouter allowance' }).click();
    await row.locator('.allowance-answer').waitFor();
    const shown = await row.locator('.allowance-answer > p').allTextContents();
    assert.equal(shown[1], 'Checked 1/5/2026, 8:00:00 AM. This tier counter does not confirm per-minute limits or upstream provider availability; provider exceptions may apply.');
    assert.deepEqual([shown[0], ...shown.slice(2)], c.lines, JSON.stringify(c.daily));
  }
});

test('the workspace in the preview: notices cannot be changed, About is up to date', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await settings({ colorScheme });
    await workspace(page);
    await page.getByRole('heading', { name: 'Appearance' }).waitFor();
    await page.getByText('Browser preview. Test desktop alerts in the native app.').waitFor();
    await page.getByText('Fernhive is up to date.').waitFor();
    await page.getByRole('button', { name: 'Check for updates' }).waitFor();
    for (const control of [
      page.getByRole('switch', { name: 'Notify me when input is needed' }),
      page.getByRole('switch', { name: 'Name the project in run alerts' }),
      page.getByRole('button', { name: 'Send a test notification' }),
    ]) {
      assert.equal(await control.isDisabled(), true);
    }
    await wholeShot(page, `settings-workspace-${colorScheme}.png`);
    if (colorScheme === 'dark') break;

    // Google Docs is not in the preview; running code and the privacy switch are.
    await page.getByText('Not available in this version yet.').waitFor();
    const code = page.getByRole('switch', { name: 'Allow projects that write running code' });
    await code.click();
    await page.waitForFunction(() => window.calls.some(([c, a]) => c === 'set_running_code' && a.on === true));
    assert.equal(await code.getAttribute('aria-checked'), 'true');
    const privacy = page.getByRole('switch', { name: 'Hide personal details while I record' });
    await privacy.click();
    assert.equal(await privacy.getAttribute('aria-checked'), 'true');
    assert.deepEqual(await sent(page, 'set_presentation'), [{ on: true }]);
    // The log export's note, and the links.
    await page.getByRole('button', { name: 'Export a log for a bug report' }).click();
    await page.getByRole('status').filter({ hasText: 'Saved and shown in the file manager. Attach it to your email.' }).waitFor();
    for (const name of ['Privacy', 'Terms', 'Website', 'Open-source licenses']) await page.getByRole('button', { name, exact: true }).click();
    assert.deepEqual(await sent(page, 'open_link'), [{ link: 'privacy' }, { link: 'terms' }, { link: 'home' }, { link: 'licenses' }]);
    // The presentation flag lives in the shell: a new Settings shows it still on.
    await page.locator('nav.sidebar').getByRole('button', { name: 'All projects' }).click();
    await page.locator('nav.sidebar').getByRole('button', { name: 'Settings' }).click();
    assert.equal(await page.getByRole('tab', { selected: true }).textContent(), 'AI connections', 'each opening starts on AI connections');
    await workspace(page);
    assert.equal(await page.getByRole('switch', { name: 'Hide personal details while I record' }).getAttribute('aria-checked'), 'true');
    assert.deepEqual(page.errors, []);
  }
});

test('notices over the bridge: off disables the names switch and the test, errors and the test note', async () => {
  const page = await settings({
    bridge: true,
    answers: {
      attention_status: { enabled: true, names: true, last_error: 'the last alert could not be shown', count: 0, errors: 0, open_inbox: false },
      test_notification: null,
      running_code_allowed: { reject: 'unreadable' },
      google_docs_status: { reject: 'unreadable' },
      check_update: { set_up: false, available: false, version: '' },
    },
  });
  await page.evaluate(() => {
    window.answers.set_notifications = ({ on }) => ({ enabled: on, names: true, last_error: 'the last alert could not be shown' });
  });
  await workspace(page);
  const names = page.getByRole('switch', { name: 'Name the project in run alerts' });
  const testButton = page.getByRole('button', { name: 'Send a test notification' });
  const panel = page.locator('.panel').filter({ has: names });
  await panel.getByRole('alert').filter({ hasText: 'the last alert could not be shown' }).waitFor();
  assert.equal(await names.isEnabled(), true);
  assert.equal(await page.getByText('Browser preview. Test desktop alerts in the native app.').count(), 0);
  await testButton.click();
  await panel.getByRole('status').filter({
    hasText: 'Test requested. Check for the Fernhive notification; your desktop controls whether it appears.',
  }).waitFor();
  await page.getByRole('switch', { name: 'Notify me when input is needed' }).click();
  await page.waitForFunction(() => window.calls.some(([c, a]) => c === 'set_notifications' && a.on === false));
  await page.waitForFunction(() => document.querySelector('[role="switch"][aria-label="Notify me when input is needed"]').getAttribute('aria-checked') === 'false');
  assert.equal(await names.isDisabled(), true);
  assert.equal(await testButton.isDisabled(), true);
  assert.equal(await panel.getByRole('status').count(), 0, 'the note is cleared');
  // A later failure with its own error replaces the status's.
  await page.evaluate(() => {
    window.answers.set_notifications = { reject: 'notifications are not available' };
  });
  await page.getByRole('switch', { name: 'Notify me when input is needed' }).click();
  await panel.getByRole('alert').filter({ hasText: 'notifications are not available' }).waitFor();

  // The failed reads: running code reads as off, Google Docs leaves Connect disabled.
  assert.equal(await page.getByRole('switch', { name: 'Allow projects that write running code' }).getAttribute('aria-checked'), 'false');
  assert.equal(await page.getByRole('button', { name: 'Connect Google Docs' }).isDisabled(), true);
  // This build does not update itself: the address and no button.
  const update = page.locator('.update-line');
  await update.getByText('This build does not update itself. Download new versions from ').waitFor();
  assert.equal(await update.getByRole('button').count(), 0);
  assert.deepEqual(page.errors, []);
});

test('the update line: an available version installs, and a failed install returns with its error', async () => {
  const page = await settings({
    bridge: true,
    answers: {
      check_update: { set_up: true, available: true, version: '2.2.0' },
      install_update: { reject: 'the download was incomplete' },
      google_docs_status: { available: true, connected: true },
      disconnect_google_docs: { available: true, connected: false },
    },
  });
  await workspace(page);
  await page.getByText('Version 2.2.0 is ready.').waitFor();
  await page.getByRole('button', { name: 'Install and restart' }).click();
  await page.getByRole('alert').filter({ hasText: 'the download was incomplete' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Install and restart' }).isEnabled(), true);
  await page.getByText('Your Google sign-in is kept in this computer’s keyring.', { exact: false }).waitFor();
  await page.getByRole('button', { name: 'Disconnect' }).click();
  await page.getByText('Not connected', { exact: true }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Connect Google Docs' }).isEnabled(), true);
});

test('Back returns where Settings opened from, and Settings over Settings comes back to it', async () => {
  const page = await settings();
  await page.getByRole('button', { name: 'Back', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'All projects' }).waitFor();
  await page.locator('nav.sidebar').getByRole('button', { name: 'Settings' }).click();
  await workspace(page);
  await page.keyboard.press('Control+k');
  await page.getByRole('option', { name: 'Open settings' }).click();
  assert.equal(await page.getByRole('tab', { selected: true }).textContent(), 'AI connections', 'a fresh Settings');
  await page.getByRole('button', { name: 'Back', exact: true }).click();
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Settings');
  await page.getByRole('button', { name: 'Back', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'All projects' }).waitFor();
});
