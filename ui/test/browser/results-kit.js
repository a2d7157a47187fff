// Shared set-up of the Results & sharing tests: the preview's launch-notes project opened on the tab,
// with as many of its steps finished as asked, and the calls a page sent.

const STEPS = ['outline', 'draft', 'edit', 'review', 'finish'];

/**
 * The shell over the preview responder with project launch-notes (a writing plan of five steps) opened
 * on Results & sharing; the first `results` steps are finished through the responder's rehearsed runs.
 */
export async function previewResults(browser, server, { results = 0, colorScheme = 'light', query = '' } = {}) {
  const page = await browser.newPage({ paused: true, colorScheme, reducedMotion: 'reduce' });
  await page.addInitScript(() => sessionStorage.setItem('fernhive:tab', 'share'));
  await page.goto(`${server.url}/lab.html?show=shell&seed=1${query}`);
  await page.locator('.shell').waitFor();
  if (results > 0) await finishSteps(page, results);
  await page.locator('.project-list .run-row', { hasText: 'launch-notes' }).first().click();
  await page.locator('.results-tab').waitFor();
  return page;
}

/** Approves launch-notes and finishes its first `count` steps through the responder's rehearsed runs. */
export async function finishSteps(page, count) {
  await page.evaluate(async () => window.labResponder.call('approve', {}));
  for (const stageId of STEPS.slice(0, count)) {
    await page.evaluate((id) => {
      window.stepRun = window.labResponder.rehearseStep('run_stage', { stageId: id, engine: 'live' });
    }, stageId);
    await page.clock.runFor(1000);
    await page.evaluate(() => window.stepRun);
  }
}

/** The arguments of every call of `command` that the page sent. */
export const sent = (page, command) =>
  page.evaluate((c) => window.calls.filter(([name]) => name === c).map(([, a]) => a), command);

/** Picks destination `name` in the chooser and waits for its sheet. */
export async function pickDestination(page, name, heading) {
  await page.getByRole('radiogroup', { name: 'Destination' }).getByRole('radio', { name: new RegExp(`^${name}`) }).click();
  await page.getByRole('heading', { level: 2, name: heading }).waitFor();
}
