// Every dialog on a small window and a usual one, in both schemes: the footer stays in view on one row
// with buttons of one height, the text above it scrolls, and the dialog is drawn in its scheme.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { labSuite, screenshotPath } from './harness.js';

const lab = labSuite();

const SIZES = [
  { width: 1024, height: 600 },
  { width: 1280, height: 800 },
];

/** Where the dialog, its footer and the footer's buttons are, and the dialog's background. */
const facts = (dialog) =>
  dialog.evaluate((el) => {
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height };
    };
    const foot = el.querySelector('.gate-actions');
    return {
      dialog: box(el),
      foot: box(foot),
      buttons: [...foot.querySelectorAll('button')].map((b) => ({ text: b.textContent, ...box(b) })),
      background: getComputedStyle(el).backgroundColor,
      window: { width: innerWidth, height: innerHeight },
    };
  });

const lightness = (rgb) => {
  const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).map(Number);
  return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
};

/**
 * Waits until the dialog has come in: a dialog that fades and slides in carries its entrance in its inline
 * style until it stands still (with reduced motion one render after it first shows; the emptied attribute
 * may stay), and where it stands is measured only then.
 */
const cameIn = (dialog) =>
  dialog.page().locator('[role="dialog"]:not([style]), [role="dialog"][style=""]').waitFor();

/** The checks every dialog passes: in the window, its footer one row of buttons of one height, its scheme. */
async function checkDialog(dialog, label, scheme) {
  await cameIn(dialog);
  const f = await facts(dialog);
  const where = `${label} at ${f.window.width}×${f.window.height}, ${scheme}`;
  assert.ok(f.dialog.top >= 0 && f.dialog.bottom <= f.window.height, `${where}: the dialog spans ${f.dialog.top}–${f.dialog.bottom}`);
  assert.ok(f.dialog.left >= 0 && f.dialog.right <= f.window.width, `${where}: the dialog spans ${f.dialog.left}–${f.dialog.right} across`);
  assert.ok(f.foot.top >= f.dialog.top && f.foot.bottom <= f.dialog.bottom, `${where}: the footer at ${f.foot.top}–${f.foot.bottom}`);
  assert.ok(f.buttons.length > 0, where);
  for (const b of f.buttons) {
    assert.deepEqual([Math.round(b.top), Math.round(b.height)], [Math.round(f.buttons[0].top), Math.round(f.buttons[0].height)], `${where}: "${b.text}" on the row of "${f.buttons[0].text}", as tall`);
    assert.ok(b.left >= f.dialog.left && b.right <= f.dialog.right, `${where}: "${b.text}" inside the dialog`);
  }
  const light = lightness(f.background);
  assert.ok(scheme === 'dark' ? light < 0.3 : light > 0.85, `${where}: the dialog's background ${f.background}`);
  return f;
}

/** Scrolls the dialog's scrolling part to its end: its last content shows above the footer, which stays put. */
async function checkScrollsToEnd(dialog, body, label) {
  const before = await facts(dialog);
  const scrolls = await dialog.locator(body).evaluate((el) => {
    el.scrollTop = el.scrollHeight;
    const last = el.lastElementChild.getBoundingClientRect();
    return { overflow: el.scrollHeight > el.clientHeight, lastBottom: last.bottom, bottom: el.getBoundingClientRect().bottom };
  });
  const after = await facts(dialog);
  assert.equal(after.foot.top, before.foot.top, `${label}: the footer stays where it was`);
  assert.ok(scrolls.lastBottom <= scrolls.bottom + 1 && scrolls.bottom <= after.foot.top + 1, `${label}: the end shows above the footer`);
  return scrolls.overflow;
}

/** The preview's launch-notes project, its plan waiting for approval, at `size` in `scheme`. */
async function launchNotes(size, scheme) {
  const page = await lab.browser.newPage({ paused: true, reducedMotion: 'reduce', colorScheme: scheme, viewport: size });
  await page.goto(`${lab.server.url}/lab.html?show=shell&seed=1&keys=R12`);
  await page.locator('.project-list .run-row', { hasText: 'launch-notes' }).first().click();
  await page.getByRole('heading', { level: 1, name: 'launch-notes' }).waitFor();
  return page;
}

describe('dialogs on small and usual windows', () => {
  for (const size of SIZES) {
    for (const scheme of ['light', 'dark']) {
      const at = `${size.width}×${size.height} ${scheme}`;

      test(`the approval board and Start over, ${at}`, async () => {
        const page = await launchNotes(size, scheme);
        await page.getByRole('button', { name: 'Review and approve' }).click();
        const board = page.getByRole('dialog', { name: 'Review the plan' });
        await board.locator('.board-card').first().waitFor();
        await board.getByText(/^Cost: /).waitFor();
        await board.getByRole('button', { name: 'See every step' }).click();
        const f = await checkDialog(board, 'the approval board', scheme);
        assert.deepEqual(
          f.buttons.map((b) => b.text),
          ['Cancel Esc', 'Approve only', 'Approve and start Ctrl+⏎'],
        );
        if (size.width === 1024 && scheme === 'light') await page.screenshot({ path: screenshotPath('dialog-board-1024x600.png') });
        const overflowed = await checkScrollsToEnd(board, '.board-body', `the approval board, ${at}`);
        if (size.height === 600) assert.equal(overflowed, true, 'the cards are taller than the room, so they scroll');
        await page.keyboard.press('Escape');
        await board.waitFor({ state: 'detached' });

        await page.getByRole('button', { name: 'Start over' }).click();
        const restart = page.getByRole('dialog', { name: 'Start over with this brief?' });
        await restart.waitFor();
        await checkDialog(restart, 'Start over', scheme);
        await checkScrollsToEnd(restart, '.gate-body', `Start over, ${at}`);
        assert.deepEqual(page.errors, []);
        await page.close();
      });

      test(`a plan change from the coordinator, with what it sends, ${at}`, async () => {
        const page = await launchNotes(size, scheme);
        await page.getByRole('button', { name: 'Ask your coordinator' }).click();
        const panel = page.getByRole('region', { name: 'Talk to the coordinator' });
        await panel.getByLabel('Your message').fill('Make the note shorter, please.');
        await panel.getByRole('button', { name: /^Send/ }).click();
        await page.getByText(/^Working: /).waitFor();
        await page.clock.runFor(600);
        await panel.getByRole('button', { name: 'Review the plan change' }).click();
        const dialog = page.getByRole('dialog', { name: 'Apply this plan change?' });
        await dialog.waitFor();
        await checkDialog(dialog, 'the plan change', scheme);
        await checkScrollsToEnd(dialog, '.gate-body', `the plan change, ${at}`);
        await page.close();
      });

      test(`the model picker, ${at}`, async () => {
        const page = await lab.browser.newPage({ reducedMotion: 'reduce', colorScheme: scheme, viewport: size });
        await page.goto(`${lab.server.url}/lab.html?show=shell&keys=R12`);
        await page.locator('nav.sidebar').getByRole('button', { name: /New project/ }).click();
        await page.getByRole('radio', { name: /Writing/ }).click();
        await page.getByLabel('What would you like to achieve?').fill('Write the note');
        await page.getByRole('button', { name: 'Customize the crew' }).click();
        await page.locator('.customize-models > summary').click();
        await page.locator('.model-button').first().click();
        const dialog = page.getByRole('dialog', { name: 'Choose a model for the writing side' });
        await dialog.getByRole('group', { name: 'Recommended' }).waitFor();
        await checkDialog(dialog, 'the model picker', scheme);
        await checkScrollsToEnd(dialog, '.gate-body', `the model picker, ${at}`);
        const list = await dialog.locator('.picker-list').evaluate((el) => el.getBoundingClientRect().height);
        assert.ok(list >= 159, `the model list keeps room for a few rows: ${list} px`);
        await page.close();
      });
    }
  }
});
