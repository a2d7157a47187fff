// Panels that a press opens come into view and take the focus, at the window sizes people use, in
// both themes; and an approval given by keyboard leaves the focus on the run bar it started.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { labSuite, screenshotPath } from './harness.js';
import { bridgedShell, openProject, stateView } from './project-kit.js';
import { finishSteps } from './results-kit.js';

const lab = labSuite();

const SIZES = [
  [1280, 800],
  [1024, 700],
  [1024, 600],
];

/**
 * Where `selector` lies in the window (its top, and how much of its height is in view), and whether
 * the focus is inside it.
 */
const placeOf = (page, selector) =>
  page.evaluate((s) => {
    const el = document.querySelector(s);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const shown = Math.max(0, Math.min(r.bottom, window.innerHeight) - Math.max(r.top, 0));
    return { top: Math.round(r.top), shown: Math.round(shown), height: Math.round(r.height), focused: el.contains(document.activeElement) };
  }, selector);

/** Waits until `selector` shows at least 100 px (or all of itself) in the window and holds the focus. */
async function revealed(page, selector, what) {
  try {
    await page.waitForFunction((s) => {
      const el = document.querySelector(s);
      if (!el || !el.contains(document.activeElement)) return false;
      const r = el.getBoundingClientRect();
      const shown = Math.min(r.bottom, window.innerHeight) - Math.max(r.top, 0);
      return r.top >= 0 && shown >= Math.min(100, r.height);
    }, selector);
  } catch {
    assert.fail(`${what}: ${JSON.stringify(await placeOf(page, selector))}, focus on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
  }
}

/** The preview's launch-notes project with every step finished, open on Plan & work (or on `tab`). */
async function finishedProject(width, height, colorScheme, tab = 'work') {
  const page = await lab.browser.newPage({ paused: true, colorScheme, reducedMotion: 'reduce', viewport: { width, height } });
  await page.addInitScript((t) => sessionStorage.setItem('fernhive:tab', t), tab);
  await page.goto(`${lab.server.url}/lab.html?show=shell&seed=1`);
  await page.locator('.shell').waitFor();
  await finishSteps(page, 5);
  await page.locator('.project-list .run-row', { hasText: 'launch-notes' }).first().click();
  if (tab === 'work') await page.getByRole('heading', { name: 'All steps have results' }).waitFor();
  else await page.locator('.results-tab').waitFor();
  return page;
}

describe('a panel opened by a press', () => {
  test('"Ask your coordinator" on a finished project: the panel comes into view with the focus in its message box', async () => {
    for (const colorScheme of ['light', 'dark']) {
      for (const [width, height] of SIZES) {
        const page = await finishedProject(width, height, colorScheme);
        const where = `${width}×${height} ${colorScheme}`;
        const ask = page.locator('#plan-approval').getByRole('button', { name: 'Ask your coordinator' });
        await ask.focus();
        await page.keyboard.press('Enter');
        await revealed(page, '#coordinator-panel', where);
        assert.equal(await page.evaluate(() => document.activeElement.tagName), 'TEXTAREA', where);
        // Its heading and Close sit below the sticky title bar and tab row, in the window.
        const clear = await page.evaluate(() => {
          // Whatever sticks to the top of the window as the page scrolls: the title bar, and any bar below it.
          const stuck = [...document.querySelectorAll('.content *')].filter((el) => getComputedStyle(el).position === 'sticky');
          const bars = Math.max(...stuck.map((el) => el.getBoundingClientRect().bottom).filter((b) => b < window.innerHeight / 2));
          const panel = document.getElementById('coordinator-panel');
          return ['h2', '.sheet-head button'].map((s) => {
            const r = panel.querySelector(s).getBoundingClientRect();
            return { what: s, clear: r.top >= bars && r.bottom <= window.innerHeight, top: Math.round(r.top), bars: Math.round(bars) };
          });
        });
        if (width === 1024 && height === 600) await page.screenshot({ path: screenshotPath(`coordinator-opened-${colorScheme}-1024x600.png`) });
        for (const c of clear) assert.ok(c.clear, `${where}: ${JSON.stringify(c)}`);
        // The message box shows the focus as a ring round the composer, not as a 1 px border.
        const ring = await page.locator('#coordinator-panel .composer').evaluate((el) => {
          const s = getComputedStyle(el);
          return `${s.outlineStyle} ${s.outlineWidth}`;
        });
        assert.equal(ring, 'solid 2px', where);
        // Close gives the focus back to the button that opened the panel.
        await page.locator('#coordinator-panel').getByRole('button', { name: 'Close' }).focus();
        await page.keyboard.press('Enter');
        await page.locator('#coordinator-panel').waitFor({ state: 'detached' });
        assert.equal(await ask.evaluate((el) => el === document.activeElement), true, `${where}: focus after Close`);
        await ask.focus();
        await page.keyboard.press('Enter');
        await revealed(page, '#coordinator-panel', `${where}, opened again`);

        // Asked again from the step's own button while the panel is open but scrolled away: it comes back.
        await page.locator('.content').evaluate((el) => el.scrollTo(0, 0));
        const again = page.locator('.focus').getByRole('button', { name: 'Ask your coordinator' });
        if ((await again.count()) > 0) {
          await again.scrollIntoViewIfNeeded();
          await again.click();
          await revealed(page, '#coordinator-panel', `${where}, asked again`);
        }
        await page.close();
      }
    }
  });

  test('the step drawer, the crew tab\'s drawers and the model of a step open in view with the focus in them', async () => {
    const [width, height] = SIZES[2];
    const page = await finishedProject(width, height, 'light');
    // The step drawer: a note is typed at once; what the step was given is read.
    await page.locator('.content').evaluate((el) => el.scrollTo(0, 0));
    await page.getByRole('button', { name: /^Add a note/ }).click();
    await revealed(page, '[id^="drawer-note-"]', 'Add a note');
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'TEXTAREA');
    await page.locator('.content').evaluate((el) => el.scrollTo(0, 0));
    await page.getByRole('button', { name: 'What it was given' }).click();
    await revealed(page, '[id^="drawer-record-"]', 'What it was given');

    await page.getByRole('tab', { name: /^Your crew/ }).click();
    for (const name of ['Use a ready-made plan', 'Skills and tools']) {
      await page.locator('.content').evaluate((el) => el.scrollTo(0, 0));
      await page.getByRole('button', { name }).click();
      await revealed(page, '.crew-drawers', name);
      await page.getByRole('button', { name }).click();
    }
    await page.locator('.content').evaluate((el) => el.scrollTo(0, 0));
    const change = page.locator('.models-per-step').getByRole('button', { name: 'Change' }).last();
    await change.scrollIntoViewIfNeeded();
    await change.click();
    await revealed(page, '.models-per-step .step-model .drawer', 'a step\'s model');
    await page.close();
  });
});

test('a destination chosen on Results comes into view with the focus; the arrow keys keep it on the choice', async () => {
  const [width, height] = SIZES[2];
  const page = await finishedProject(width, height, 'light', 'share');
  const radios = page.getByRole('radiogroup', { name: 'Destination' }).getByRole('radio');
  const last = radios.last();
  await last.scrollIntoViewIfNeeded();
  await last.click();
  await revealed(page, '.destination-sheet', 'the chosen destination');
  await radios.first().scrollIntoViewIfNeeded();
  await radios.first().focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'radio');
  await page.close();
});

test('the project\'s title shows the focus ring when it takes the focus from the keyboard', async () => {
  const page = await bridgedShell(lab.browser, lab.server);
  // Home asks for the project list whenever it is entered.
  const sidebar = page.locator('nav.sidebar');
  await sidebar.getByRole('button', { name: 'Settings' }).click();
  await sidebar.getByRole('button', { name: 'All projects' }).click();
  const row = page.locator('.project-list .run-row', { hasText: 'alpha' }).first();
  await row.focus();
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { level: 1, name: 'alpha' }).waitFor();
  await page.waitForFunction(() => document.activeElement?.matches('.toolbar h1'));
  const ring = await page.locator('.toolbar h1').evaluate((el) => {
    const s = getComputedStyle(el);
    return { visible: el.matches(':focus-visible'), outline: `${s.outlineStyle} ${s.outlineWidth}` };
  });
  assert.deepEqual(ring, { visible: true, outline: 'solid 2px' });
});

describe('focus after an approval', () => {
  test('"Approve and start" by keyboard leaves the focus on the run bar until the run ends', async () => {
    const page = await bridgedShell(lab.browser, lab.server, { views: { alpha: stateView('alpha', { gate: 'not_approved' }) } });
    await page.evaluate(() => {
      window.answers.approve = () => {
        window.views.alpha.gate = 'allowed';
        return null;
      };
      window.answers.plan_preflight = { steps: 4, models: [], free_requests: 0, free_remaining: null, free_short: false, estimated_usd: 0, max_usd: 0 };
      window.answers.ready_stages = { sequence: [['a'], []] };
      window.holds.run_stage = true;
    });
    await openProject(page, 'alpha');
    await page.getByRole('button', { name: 'Review and approve' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('dialog').waitFor();
    await page.keyboard.press('Control+Enter');
    await page.waitForFunction(() => window.waiting.run_stage?.length === 1);
    const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
    await page.waitForFunction(() => document.activeElement?.id === 'plan-approval');
    assert.equal(await focused(), 'plan-approval', 'while the run goes on');
    await page.evaluate(() => window.release('run_stage', 'replay'));
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'notify_run'));
    assert.equal(await focused(), 'plan-approval', 'after the run');
  });
});
