// The project screen in Chromium over a fake bridge: the frame, the run-all loop and its project
// binding, the approval board, the action requests and the approval dialog.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { labSuite, screenshotPath, settled } from './harness.js';
import { bridgedShell, openFromHome, openProject, stateView } from './project-kit.js';

const lab = labSuite();

const bridged = (options) => bridgedShell(lab.browser, lab.server, options);

const sent = (page, ...commands) =>
  page.evaluate((commands) => window.calls.filter(([c]) => commands.includes(c)).map(([c, a]) => [c, a.stageId ?? a.stageIds ?? a.outcome ?? a.name ?? null]), commands);
const LOOP = ['ready_stages', 'run_stage', 'run_wave', 'notify_run', 'open_project'];

describe('run-all loop', () => {
  test('four ready steps: a wave of three, then the fourth, then finished; a repeat offer is not rerun', async () => {
    const page = await bridged();
    await page.evaluate(() => {
      window.answers.ready_stages = { sequence: [['a', 'b', 'c', 'd'], ['d', 'a'], ['a']] };
    });
    await openProject(page, 'alpha');
    await page.getByRole('button', { name: 'Run all steps' }).click();
    await page.waitForFunction(() => window.calls.some(([c, a]) => c === 'notify_run' && a.outcome === 'finished'));
    assert.deepEqual(await sent(page, ...LOOP), [
      ['open_project', 'alpha'],
      ['ready_stages', null],
      ['run_wave', ['a', 'b', 'c']],
      ['ready_stages', null],
      ['run_stage', 'd'],
      ['ready_stages', null],
      ['notify_run', 'finished'],
    ]);
    assert.deepEqual(page.errors, []);
  });

  test('a wave with a failed entry ends failed and shows only that line', async () => {
    const page = await bridged();
    await page.evaluate(() => {
      window.answers.ready_stages = ['a', 'b'];
      window.answers.run_wave = [
        { stage: 'a', ok: true, note: 'done' },
        { stage: 'b', ok: false, note: 'the provider refused' },
      ];
    });
    await openProject(page, 'alpha');
    await page.getByRole('button', { name: 'Run all steps' }).click();
    const alert = page.locator('.project-frame .notice.error');
    await alert.waitFor();
    assert.equal(await alert.locator('span').first().textContent(), 'b: the provider refused');
    assert.deepEqual((await sent(page, 'notify_run')).at(-1), ['notify_run', 'failed']);
  });

  test('Stop or Ctrl+. mid-batch from another tab: stop_run, no next batch, stopped even when the batch fails', async () => {
    for (const how of ['button', 'keys']) {
      const page = await bridged();
      await page.evaluate(() => {
        window.answers.ready_stages = ['a'];
        window.holds.run_stage = true;
      });
      await openProject(page, 'alpha');
      await page.getByRole('button', { name: 'Run all steps' }).click();
      await page.waitForFunction(() => window.waiting.run_stage?.length === 1);
      await page.evaluate(() => window.emit('run_stage', { event: 'started', engine: 'live', what: 'stage a' }));
      await page.getByText('Working: stage a on live').waitFor();
      await page.getByRole('tab', { name: 'Sources' }).click();
      if (how === 'button') await page.locator('.toolbar').getByRole('button', { name: /^Stop/ }).click();
      else await page.keyboard.press('Control+.');
      await page.waitForFunction(() => window.calls.some(([c]) => c === 'stop_run'));
      await page.evaluate(() => window.release('run_stage', 'stopped: by the person', true));
      await page.waitForFunction(() => window.calls.some(([c]) => c === 'notify_run'));
      assert.deepEqual(await sent(page, 'ready_stages', 'run_stage', 'notify_run'), [
        ['ready_stages', null],
        ['run_stage', 'a'],
        ['notify_run', 'stopped'],
      ], how);
    }
  });

  test('each retry line shows after "Working: " and asks for the waiting alert once', async () => {
    const page = await bridged();
    await page.evaluate(() => {
      window.answers.ready_stages = ['a'];
      window.holds.run_stage = true;
    });
    await openProject(page, 'alpha');
    await page.getByRole('button', { name: 'Run all steps' }).click();
    await page.waitForFunction(() => window.waiting.run_stage?.length === 1);
    const line = 'The service is busy. Retrying in 2 seconds.';
    await page.evaluate((line) => window.emit('run_stage', { event: 'progress', line }), line);
    await page.getByText(`Working: ${line}`).waitFor();
    await page.evaluate(() => window.emit('run_stage', { event: 'progress', line: 'Reading the sources' }));
    await page.evaluate(() => window.emit('run_stage', { event: 'progress', line: 'Still busy. Retrying in 1 second.' }));
    await page.getByText('Working: Still busy. Retrying in 1 second.').waitFor();
    assert.deepEqual(await sent(page, 'notify_run'), [
      ['notify_run', 'waiting'],
      ['notify_run', 'waiting'],
    ]);
    await page.evaluate(() => window.release('run_stage', 'replay'));
  });
});

describe('the loop stays with its project', () => {
  test('opening B during a slow batch on A: nothing more is sent for A, which ends stopped', async () => {
    const page = await bridged();
    await page.evaluate(() => {
      window.answers.ready_stages = ['a'];
      window.holds.run_stage = true;
    });
    await openProject(page, 'alpha');
    await page.getByRole('button', { name: 'Run all steps' }).click();
    await page.waitForFunction(() => window.waiting.run_stage?.length === 1);
    await openProject(page, 'beta');
    await page.evaluate(() => window.release('run_stage', 'replay'));
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'notify_run'));
    const calls = await sent(page, ...LOOP);
    const openedB = calls.findIndex(([c, n]) => c === 'open_project' && n === 'beta');
    assert.deepEqual(calls.slice(openedB), [
      ['open_project', 'beta'],
      ['notify_run', 'stopped'],
    ]);
  });

  test('a refused switch keeps A on screen with the sentence, and A goes on; Stop shows on every return', async () => {
    const page = await bridged();
    await page.evaluate(() => {
      window.answers.ready_stages = { sequence: [['a'], ['b'], []] };
      window.holds.run_stage = true;
    });
    await openProject(page, 'alpha');
    await page.getByRole('button', { name: 'Run all steps' }).click();
    await page.waitForFunction(() => window.waiting.run_stage?.length === 1);
    await page.evaluate(() => {
      window.answers.open_project = { reject: 'Finish or stop the current work before opening another project' };
    });
    // The palette opens beta without leaving alpha's screen.
    await page.keyboard.press('Control+k');
    await page.getByRole('option', { name: /beta/ }).click();
    await page.getByText('Finish or stop the current work before opening another project').waitFor();
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'alpha');

    // Between tabs and after Home, the run bar shows Stop and no run button.
    await page.getByRole('tab', { name: 'Sources' }).click();
    await page.getByRole('tab', { name: /Plan & work/ }).click();
    const runbar = page.locator('#plan-approval');
    await runbar.getByRole('button', { name: /^Stop/ }).waitFor();
    assert.equal(await runbar.getByRole('button', { name: /Run all steps|Run the rest/ }).count(), 0);
    await page.evaluate(() => {
      window.answers.open_project = ({ name }) => {
        window.openName = name;
        return null;
      };
    });
    await openProject(page, 'alpha');
    await runbar.getByRole('button', { name: /^Stop/ }).waitFor();
    assert.equal(await runbar.getByRole('button', { name: /Run all steps|Run the rest/ }).count(), 0);

    await page.evaluate(() => window.release('run_stage', 'replay'));
    await page.waitForFunction(() => window.waiting.run_stage?.length === 1);
    await page.evaluate(() => window.release('run_stage', 'replay'));
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'notify_run'));
    assert.deepEqual((await sent(page, 'run_stage', 'notify_run')).map(([c, x]) => `${c} ${x}`), ['run_stage a', 'run_stage b', 'notify_run finished']);
  });

  test('a refused approve on "Approve and start" starts no loop', async () => {
    const page = await bridged({ views: { alpha: stateView('alpha', { gate: 'not_approved' }) } });
    await page.evaluate(() => {
      window.answers.approve = { reject: 'Name the person approving' };
      window.answers.plan_preflight = { steps: 4, models: [], free_requests: 0, free_remaining: null, free_short: false, estimated_usd: 0, max_usd: 0 };
    });
    await openProject(page, 'alpha');
    await page.getByRole('button', { name: 'Review and approve' }).click();
    await page.getByRole('button', { name: /Approve and start/ }).click();
    await page.getByText('Name the person approving').waitFor();
    assert.deepEqual(await sent(page, 'approve', 'ready_stages', 'run_stage', 'run_wave'), [['approve', null]]);
  });

  test('a state view of another project: the sentence, no tabs, and Ctrl+. still stops', async () => {
    const page = await bridged({ views: { beta: stateView('alpha') } });
    await openFromHome(page, 'beta');
    await page.getByText('Another project is open. Open beta again from the sidebar or Home.').waitFor();
    assert.equal(await page.getByRole('tablist', { name: 'Project sections' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Start over' }).count(), 0);
    await page.keyboard.press('Control+.');
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'stop_run'));
  });
});

describe('the frame', () => {
  test('badges, the stored tab, Ctrl+. with no work, and the Start over question', async () => {
    const review = {
      a: { findings: [{ id: 'x', decision: null }, { id: 'y', decision: 'accept' }, { id: 'z', decision: 'reject' }] },
      b: { findings: [{ id: 'p', decision: null }, { id: 'q', decision: null }, { id: 'r', decision: null }] },
    };
    const page = await bridged({ views: { alpha: stateView('alpha', { review, sources: [{ id: 'src-1', name: 'claims.pdf' }] }) } });
    await page.evaluate(() => sessionStorage.setItem('fernhive:tab', 'material'));
    await openFromHome(page, 'alpha');
    const selected = page.getByRole('tablist', { name: 'Project sections' }).getByRole('tab', { selected: true });
    await selected.waitFor();
    assert.equal(await selected.textContent(), 'Sources1');
    assert.equal(await page.getByRole('tab', { name: /Plan & work/ }).locator('.tab-badge').textContent(), '4');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('fernhive:tab')), null);

    assert.equal(await page.locator('.toolbar').getByRole('button', { name: /^Stop/ }).count(), 0);
    await page.keyboard.press('Control+.');
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'stop_run'));

    await page.getByRole('button', { name: 'Start over' }).click();
    const dialog = page.getByRole('dialog', { name: 'Start over with this brief?' });
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /your brief and 1 source\. You can change/);
    await page.keyboard.press('Escape');
    assert.equal(await dialog.count(), 0);

    const other = await bridged();
    await other.evaluate(() => sessionStorage.setItem('fernhive:tab', 'settings'));
    await openFromHome(other, 'alpha');
    await other.getByRole('tab', { selected: true, name: 'Plan & work' }).waitFor();
  });

  test('Start over is disabled between two batches of a running loop', async () => {
    const page = await bridged();
    await page.evaluate(() => {
      window.answers.ready_stages = { sequence: [['a'], ['b'], []] };
      window.holds.ready_stages = false;
      window.holds.run_stage = true;
    });
    await openProject(page, 'alpha');
    await page.getByRole('button', { name: 'Run all steps' }).click();
    await page.waitForFunction(() => window.waiting.run_stage?.length === 1);
    await page.evaluate(() => {
      window.holds.ready_stages = true;
      window.release('run_stage', 'replay');
    });
    await page.waitForFunction(() => window.waiting.ready_stages?.length === 1);
    const startOver = page.getByRole('button', { name: 'Start over' });
    assert.equal(await startOver.isDisabled(), true);
    assert.equal(await startOver.getAttribute('title'), 'Finish or stop the current work before starting over');
    assert.equal(await page.locator('.busy').count(), 0, 'the busy text is empty between batches');
  });

  test('inbox hand-off: a write item opens Results & sharing; another project\u2019s item stays; non-JSON goes', async () => {
    const cases = [
      [JSON.stringify({ project: 'alpha', kind: 'write', stage: 'a', anchor: 'step-a' }), 'Results & sharing', null],
      [JSON.stringify({ project: 'beta', kind: 'write' }), 'Plan & work', 'kept'],
      ['{not json', 'Plan & work', null],
    ];
    for (const [value, tab, left] of cases) {
      const page = await bridged();
      await page.evaluate((v) => {
        sessionStorage.setItem('fernhive:decision', v);
        // Results & sharing takes the write hand-over at once, so the test keeps what was handed over.
        const set = Storage.prototype.setItem;
        window.handedOver = [];
        Storage.prototype.setItem = function (key, text) {
          if (key === 'fernhive:write-decision') window.handedOver.push(text);
          return set.call(this, key, text);
        };
      }, value);
      await openFromHome(page, 'alpha');
      await page.getByRole('tab', { selected: true, name: tab }).waitFor();
      const stored = await page.evaluate(() => sessionStorage.getItem('fernhive:decision'));
      assert.equal(stored === null ? null : 'kept', left, value);
      if (tab === 'Results & sharing') {
        assert.deepEqual(JSON.parse(await page.evaluate(() => window.handedOver[0])).kind, 'write');
        await page.locator('.results-tab').waitFor();
        assert.equal(await page.evaluate(() => sessionStorage.getItem('fernhive:write-decision')), null);
      }
    }
  });
});

describe('the diagram', () => {
  test('steps without after lists: a column each and the one-after-another caption; shared columns otherwise', async () => {
    const page = await bridged();
    await openProject(page, 'alpha');
    await page.getByRole('button', { name: 'Diagram' }).click();
    await page.getByText('Each step runs after the one before it.').waitFor();
    assert.equal(await page.locator('.dnode').count(), 4);

    const stages = [
      { id: 'a', title: 'Gather every figure from the claims system and the site reports', owner_role: 'writer' },
      { id: 'b', title: 'Draft', owner_role: 'writer', after: ['a'] },
      { id: 'c', title: 'Chart', owner_role: 'writer', after: ['a'] },
    ];
    const shared = await bridged({ views: { alpha: stateView('alpha', { plan: { brief: '', stages, team: [] } }) } });
    await openProject(shared, 'alpha');
    await shared.getByRole('button', { name: 'Diagram' }).click();
    await shared.getByText('Steps stacked in one column do not wait for each other, so they run at the same time.').waitFor();
    const lines = await shared.locator('.dnode').first().locator('text.title').allTextContents();
    assert.equal(lines.length, 3);
    assert.ok(lines[2].endsWith('…'));
  });
});

describe('the approval board', () => {
  const estimate = (extra = {}) => ({ steps: 4, models: [['anthropic/claude-haiku-5.5', 4]], free_requests: 0, free_remaining: null, free_short: false, estimated_usd: 0.00025, max_usd: 0.002, ...extra });

  async function board(extra = {}, view = {}) {
    const page = await bridged({ views: { alpha: stateView('alpha', { gate: 'not_approved', ...view }) }, ...extra.options });
    await page.evaluate((e) => {
      window.answers.plan_preflight = e;
    }, estimate(extra.estimate));
    await openProject(page, 'alpha');
    await page.getByRole('button', { name: 'Review and approve' }).click();
    const dialog = page.getByRole('dialog', { name: 'Review the plan' });
    await dialog.waitFor();
    return { page, dialog };
  }

  test('cost lines, the free allowance and the token limit', async () => {
    const { page, dialog } = await board();
    await dialog.getByText('Cost: under $0.001, at most $0.002.').waitFor();
    await dialog.getByText('No token limit is set for this project; the limit shared by all projects still applies.').waitFor();
    assert.equal(await dialog.getByText('Checked by').count(), 0, 'no checkers');
    await page.screenshot({ path: screenshotPath('approval-board-light.png'), animations: 'disabled' });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.screenshot({ path: screenshotPath('approval-board-dark.png'), animations: 'disabled' });

    for (const [left, verb] of [
      [1, 'is'],
      [0, 'are'],
    ]) {
      const short = await board({ estimate: { free_short: true, free_requests: 20, free_remaining: left, max_usd: 0 } });
      await short.dialog.getByText("Cost: free. Every step uses OpenRouter's free allowance.").waitFor();
      await short.dialog.getByText(`and ${left} ${verb} left today`, { exact: false }).waitFor();
    }
  });

  test('install software for a build step, Run commands always disabled, a refused privacy change, Escape and busy keys', async () => {
    const stages = [
      { id: 'draft', title: 'Draft', owner_role: 'writer' },
      { id: 'build_app', title: 'Build the app', owner_role: 'writer' },
    ];
    const matrix = { writer: { read: 'allow', shell: 'deny', external_send: 'ask' } };
    const { page, dialog } = await board({}, { plan: { brief: 'b', stages, team: [] }, policy: { guardrails: { send_outside: 'ask_each_time', delete_files: 'never', install_software: 'ask_each_time', checkers_read_only: true }, matrix, pending: [] } });
    await dialog.getByRole('group', { name: 'Install software' }).waitFor();
    await dialog.getByText('Set per role').click();
    assert.equal(await dialog.getByLabel('Writer: Run commands').isDisabled(), true);
    assert.equal(await dialog.getByLabel('Writer: Read sources').isDisabled(), false);

    await page.evaluate(() => {
      window.answers.save_plan = { reject: ['step draft runs on R12, which cannot promise to keep nothing', 'there is no plan'] };
    });
    await dialog.getByRole('radio', { name: 'Nothing' }).dispatchEvent('click');
    await dialog.getByText('Not changed:').waitFor();
    await dialog.getByText('there is no plan').waitFor();

    await page.keyboard.press('Escape');
    assert.equal(await dialog.count(), 0);
    assert.deepEqual(await sent(page, 'approve'), []);
  });

  test('Ctrl+Enter while a run is busy does nothing', async () => {
    const page = await bridged();
    await page.evaluate((e) => {
      window.answers.plan_preflight = e;
      window.answers.ready_stages = ['a'];
      window.holds.run_stage = true;
    }, estimate());
    await openProject(page, 'alpha');
    await page.getByRole('button', { name: 'Run all steps' }).click();
    await page.waitForFunction(() => window.waiting.run_stage?.length === 1);
    // The plan changes under the running step; the screen, opened again, offers the board.
    await page.evaluate(() => {
      window.views.alpha.gate = 'plan_changed';
    });
    await openProject(page, 'alpha');
    await page.getByRole('button', { name: 'Review and approve' }).click();
    const dialog = page.getByRole('dialog', { name: 'Review the plan' });
    await dialog.waitFor();
    await page.evaluate(() => window.emit('run_stage', { event: 'started', engine: 'live', what: 'stage a' }));
    await page.getByText('Working: stage a on live').waitFor();
    await page.keyboard.press('Control+Enter');
    assert.equal(await dialog.getByRole('button', { name: /Approve and start/ }).isDisabled(), true);
    assert.deepEqual(await sent(page, 'approve'), []);
    await page.keyboard.press('Escape');
    assert.equal(await dialog.count(), 0);
    assert.deepEqual(await sent(page, 'approve'), [], 'Escape closes it unapproved');
  });
});

describe('where the focus goes', () => {
  const inView = (page, selector) =>
    page.locator(selector).evaluate((el) => {
      const r = el.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= innerHeight;
    });
  const selectedTab = (page) => page.getByRole('tab', { selected: true }).textContent();

  test('"Change limits" on the approval board opens this project\u2019s limit on Usage & limits, its first field focused', async () => {
    const cases = [
      // the project's token budget, the field that takes the focus
      [null, 'Limit in tokens'],
      [{ limit: 300000, spent: 1000, available: 299000, paused: false }, 'New limit'],
    ];
    for (const [budget, field] of cases) {
      const page = await bridged({ views: { alpha: stateView('alpha', { gate: 'not_approved', budget }) }, reducedMotion: 'reduce' });
      await page.evaluate(() => {
        window.answers.plan_preflight = { steps: 4, models: [], free_requests: 0, free_remaining: null, free_short: false, estimated_usd: 0, max_usd: 0 };
      });
      await openProject(page, 'alpha');
      await page.getByRole('button', { name: 'Review and approve' }).click();
      const dialog = page.getByRole('dialog', { name: 'Review the plan' });
      await dialog.getByRole('button', { name: 'Change limits' }).click();
      await dialog.waitFor({ state: 'detached' });
      await page.locator('#project-limit').waitFor();
      await settled(page);
      assert.match(await selectedTab(page), /^Usage & limits/);
      assert.equal(await page.locator('#project-limit').evaluate((el) => el.open), true);
      const focused = await page.evaluate(() => {
        const el = document.activeElement;
        return [el.tagName, el.getAttribute('aria-label') ?? el.closest('label')?.firstChild.textContent.trim()];
      });
      assert.deepEqual(focused, ['INPUT', field]);
      assert.equal(await page.evaluate(() => document.activeElement.getBoundingClientRect().bottom <= innerHeight), true, 'the field is in view');
      await page.close();
    }
  });

  test('"Details" on the guardrail strip shows the run bar of Plan & work from every tab', async () => {
    const page = await bridged({ reducedMotion: 'reduce' });
    await openProject(page, 'alpha');
    for (const tab of ['Sources', 'Your crew', 'Results & sharing', 'Usage & limits', 'Plan & work']) {
      await page.getByRole('tab', { name: new RegExp(`^${tab}`) }).click();
      await page.locator('.content').evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await page.locator('.guard-strip').getByRole('button', { name: 'Details' }).click();
      await page.locator('#plan-approval').waitFor();
      await settled(page);
      assert.match(await selectedTab(page), /^Plan & work/, `from ${tab}`);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'plan-approval', `from ${tab}`);
      assert.equal(await inView(page, '#plan-approval'), true, `from ${tab}`);
    }
    assert.deepEqual(page.errors, []);
  });
});

describe('action requests and the approval dialog', () => {
  const pending = [
    { id: 'r1', tier: 'reversible', action: { stage: 'writer', tool: 'dependency_install', target: 'left-pad' } },
    { id: 'r2', tier: 'reversible', action: { stage: 'writer', tool: 'shell', target: 'ls' } },
    { id: 'r3', tier: 'destructive', action: { stage: 'writer', tool: 'delete', target: 'notes.md' } },
  ];
  const policy = (list, guardrails = { send_outside: 'varies_by_role', delete_files: 'varies_by_role', checkers_read_only: true }) => ({ guardrails, matrix: {}, pending: list });

  test('the strip and the requests: varies by role, approve all that can be undone', async () => {
    const page = await bridged({ views: { alpha: stateView('alpha', { policy: policy(pending) }), beta: stateView('beta', { policy: policy(pending.slice(0, 1)), plan: null }) } });
    await openProject(page, 'alpha');
    assert.equal(await page.locator('.guard-chip', { hasText: 'Asks: varies by role' }).count(), 2);
    const requests = page.getByRole('region', { name: 'Waiting for you' });
    assert.equal(await requests.locator('#decision-r1 strong').textContent(), 'Writer wants to install software:');
    assert.equal(await requests.locator('#decision-r2 strong').textContent(), 'Writer wants to shell:');
    await requests.getByRole('button', { name: 'Approve all 2 that can be undone' }).click();
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'decide_actions'));
    assert.deepEqual(await page.evaluate(() => window.calls.find(([c]) => c === 'decide_actions')[1]), { ids: ['r1', 'r2'], approve: true, by: 'Local user' });

    await openProject(page, 'beta').catch(() => {});
    await page.getByRole('heading', { name: 'Let’s turn your brief into a plan' }).waitFor();
    assert.equal(await page.locator('.guard-strip').count(), 0, 'no plan, no strip');

    const single = await bridged({ views: { alpha: stateView('alpha', { policy: policy(pending.slice(0, 1)) }) } });
    await openProject(single, 'alpha');
    await single.locator('#decision-r1').waitFor();
    assert.equal(await single.getByRole('button', { name: /Approve all/ }).count(), 0);
  });

  test('the dialog: Tab cycles inside, Escape rejects, focus returns; under reduced motion it shows at once', async () => {
    const page = await bridged({ reducedMotion: 'reduce' });
    await openProject(page, 'alpha');
    const opener = page.getByRole('button', { name: 'Start over' });
    await opener.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Start over with this brief?' });
    await dialog.waitFor();
    const style = await dialog.evaluate((el) => [getComputedStyle(el).opacity, getComputedStyle(el).transform]);
    assert.deepEqual(style, ['1', 'none']);
    const focused = () => page.evaluate(() => document.activeElement.textContent);
    await page.keyboard.press('Tab');
    assert.match(await focused(), /^Keep working/);
    await page.keyboard.press('Tab');
    assert.match(await focused(), /^Open fresh setup/);
    await page.keyboard.press('Tab');
    assert.match(await focused(), /^Keep working/, 'Tab on the last goes to the first');
    await page.keyboard.press('Shift+Tab');
    assert.match(await focused(), /^Open fresh setup/, 'Shift+Tab on the first goes to the last');
    await page.screenshot({ path: screenshotPath('approval-dialog-light.png'), animations: 'disabled' });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.screenshot({ path: screenshotPath('approval-dialog-dark.png'), animations: 'disabled' });
    await page.keyboard.press('Escape');
    assert.equal(await dialog.count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Start over');
  });
});

test('screenshots of Plan & work, list and diagram, light and dark', async () => {
  const stages = [
    { id: 'gather', title: 'Gather the figures', owner_role: 'researcher' },
    { id: 'draft', title: 'Draft the note', owner_role: 'writer', after: ['gather'] },
    { id: 'chart', title: 'Chart the claim times', owner_role: 'writer', after: ['gather'] },
    { id: 'check', title: 'Check every figure against the sources', owner_role: 'reviewer', after: ['draft', 'chart'] },
  ];
  const view = stateView('alpha', {
    plan: { brief: 'Write the note', stages, team: [] },
    role_info: { reviewer: { side: 'checking', label: 'Reviewer' } },
    artifacts: [{ name: 'gather', file: 'gather-00000001.md', from_task: 't1' }],
    timings: { t1: { seconds: 119.6 } },
    usage_rows: [{ stage: 'gather', model: 'anthropic/claude-haiku-5.5', task: 't1', dollars: 0.004 }],
  });
  for (const colorScheme of ['light', 'dark']) {
    const page = await bridged({ views: { alpha: view }, colorScheme });
    await openProject(page, 'alpha');
    await page.getByRole('list', { name: 'Steps' }).waitFor();
    await page.screenshot({ path: screenshotPath(`plan-work-list-${colorScheme}.png`), animations: 'disabled' });
    await page.getByRole('button', { name: 'Diagram' }).click();
    await page.locator('figure.diagram').waitFor();
    await page.screenshot({ path: screenshotPath(`plan-work-diagram-${colorScheme}.png`), animations: 'disabled' });
    assert.deepEqual(page.errors, []);
  }
});
