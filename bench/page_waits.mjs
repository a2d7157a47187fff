// How long the page's other calls wait while the final files of a long answer are made, whole program
// against whole program. Each program starts in a throw-away home with the fake AI service; a project
// is planned and run with short answers but for its last step, whose result is a long answer (950 KB
// of ordinary Markdown by default), which becomes the final document. The page then asks for the
// final files as five screen visits would (Plan & work, Results, Results again after the project
// list…), and while they are made it sends `get_state` every 250 ms through the page's bridge, as the
// screens do, and the same call from outside the page (plain HTTP with the token, a connection of
// its own): the longest wait of each, and how long the files took. A browser keeps at most six
// connections to one host, so calls that stay open for the length of the work starve the others.
// Run by hand after building, optionally naming a program to compare against (for example one built
// from an earlier commit):
//
//     node bench/page_waits.mjs [/path/to/other/fernhive] [--kib 950]
//
// FERNHIVE_PROGRAM names this build's program (default build/shell/fernhive).
import { parseArgs } from 'node:util';
import { openBrowser } from '../ui/test/browser/harness.js';
import { invoke } from './program_call.mjs';
import { startFakeAi } from '../ui/test/e2e/fake-ai.js';
import { launch, PROGRAM, throwAwayHome } from '../ui/test/e2e/kit.js';

const { values, positionals } = parseArgs({ allowPositionals: true, options: { kib: { type: 'string', default: '950' } } });
const BYTES = Number(values.kib) * 1024;


/** Ordinary Markdown of about `bytes` bytes: sections of paragraphs, a list and a table. */
function longAnswer(bytes) {
  const sentence = 'Callers asked about **claim status** and *payment dates*, and the team answered most within a day. ';
  let text = '# Findings\n\n';
  for (let i = 0; text.length < bytes; i += 1) {
    text += `## Part ${i + 1}\n\n${sentence.repeat(36)}\n\n- first point of part ${i + 1}\n- second point, with [a page](https://e.example/p/${i})\n\n`;
    if (i % 20 === 0) text += '| Week | Calls |\n|---|---|\n| one | 41 |\n| two | 38 |\n\n';
  }
  return text;
}

async function measure(program, browser, label) {
  const place = await throwAwayHome();
  const ai = await startFakeAi();
  const running = await launch(place.env, { program }).catch((error) => {
    throw new Error(`${label}: ${error.message}`);
  });
  try {
    await invoke(running, 'save_own_ai', { address: ai.url, model: 'fern-local-1', key: '' });
    await invoke(running, 'create_project', { name: 'long', brief: 'Write up what callers asked about claims.' });
    await invoke(running, 'use_workflow', {
      name: 'writing',
      author: ['R13', 'fern-local-1', 'medium'],
      reviewer: ['R13', 'fern-local-1', 'high'],
    });
    await invoke(running, 'approve', { by: 'Local user' });
    const state = await invoke(running, 'get_state', { engine: 'live' });
    const stages = state.plan.stages.map((s) => s.id);
    for (const [i, stage] of stages.entries()) {
      if (i === stages.length - 1) ai.defaultText = longAnswer(BYTES);
      await invoke(running, 'run_stage', { engine: 'live', stageId: stage, onEvent: 2 + i });
    }

    const page = await browser.newPage({ fakeClock: false });
    await page.goto(running.url);
    await page.locator('.shell').first().waitFor();
    const start = performance.now();
    // Five screen visits' asks for the final files, each left to settle on its own.
    await page.evaluate(() => {
      window.benchAsks = [];
      for (let i = 0; i < 5; i += 1) window.benchAsks.push(window.__FERNHIVE_BRIDGE__.invoke('final_files', {}));
    });
    // How the making ended. The first ask's answer names this build's work, whose end is then asked
    // for; the earlier program answers the ask itself once the files are made (or refused).
    let ended = null;
    let firstAnswer = null;
    page
      .evaluate(() => window.benchAsks[0].then((answer) => answer, (error) => ({ refused: String(error) })))
      .then((answer) => {
        firstAnswer = answer;
      });
    const kinds = (answer) => `made (${answer.files.map((f) => f.kind).join(', ')})`;
    const made = async () => {
      if (firstAnswer === null) return false;
      if (firstAnswer.work) {
        const record = await invoke(running, 'work_state', { id: firstAnswer.work.id });
        if (record?.state === 'working') return false;
        ended = record?.state === 'made' ? kinds(record.answer) : `refused: ${record?.error}`;
        return true;
      }
      ended = firstAnswer.refused ? `refused: ${firstAnswer.refused}` : kinds(firstAnswer);
      return true;
    };
    // The earlier program answers only once the files are made; this one at once, with its work.
    const pageWaits = [];
    const outsideWaits = [];
    let doneAt = null;
    const outsideDone = page.evaluate(() => Promise.allSettled(window.benchAsks));
    for (;;) {
      const page0 = performance.now();
      const outside = (async () => {
        const t0 = performance.now();
        await invoke(running, 'get_state', { engine: 'live' });
        outsideWaits.push(performance.now() - t0);
      })();
      await page.evaluate(() => window.__FERNHIVE_BRIDGE__.invoke('get_state', { engine: 'live' }));
      pageWaits.push(performance.now() - page0);
      await outside;
      if (doneAt === null && (await made())) doneAt = performance.now();
      if (doneAt !== null) break;
      await new Promise((r) => setTimeout(r, 250));
    }
    await outsideDone;
    await page.close();
    return {
      label,
      ended,
      files: (doneAt - start) / 1000,
      page: Math.max(...pageWaits),
      outside: Math.max(...outsideWaits),
      calls: pageWaits.length,
    };
  } finally {
    await running.stop();
    await ai.close();
    await place.close();
  }
}

const browser = await openBrowser();
try {
  const programs = [[PROGRAM, 'this build'], ...positionals.map((p) => [p, p])];
  for (const [program, label] of programs) {
    const figures = await measure(program, browser, label);
    console.log(
      `${figures.label}: files of a ${values.kib} KB answer ${figures.ended} after ${figures.files.toFixed(1)} s; ` +
        `longest get_state through the page ${Math.round(figures.page)} ms, from outside ${Math.round(figures.outside)} ms ` +
        `(${figures.calls} calls each)`,
    );
  }
} finally {
  await browser.close();
}
