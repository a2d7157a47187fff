// Time from starting the program to Home drawn with real data, in the browser mode with Chromium.
// A throw-away home is filled once with projects made by the program itself; then, for each round,
// the program starts over that home and a new Chromium page (the browser is already running) opens
// its address and waits until Home lists every project. Run by hand after building the program:
//
//     node bench/app_start.mjs [--projects 30] [--rounds 7]
//
// FERNHIVE_PROGRAM names another program (default build/shell/fernhive). Prints the median and the
// range of: start → address line, and start → Home drawn (with the full splash and with reduced
// motion's short one).
import { parseArgs } from 'node:util';
import { openBrowser } from '../ui/test/browser/harness.js';
import { invoke } from './program_call.mjs';
import { launch, PROGRAM, throwAwayHome } from '../ui/test/e2e/kit.js';

const { values } = parseArgs({
  options: { projects: { type: 'string', default: '30' }, rounds: { type: 'string', default: '7' } },
});
const PROJECTS = Number(values.projects);
const ROUNDS = Number(values.rounds);


const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const describe = (list) => `median ${median(list)} ms (${Math.min(...list)}–${Math.max(...list)} ms)`;

const place = await throwAwayHome();
const browser = await openBrowser();
try {
  const filling = await launch(place.env);
  for (let i = 1; i <= PROJECTS; i += 1) {
    await invoke(filling, 'create_project', { name: `project-${i}`, brief: `The brief of project ${i}: a short note on the quarter's numbers.` });
  }
  await filling.stop();

  // Each round with the splash as people see it (2.6 s), and with reduced motion (its short form),
  // which shows the program's and the page's own share.
  const series = async (reducedMotion) => {
    const toLine = [];
    const toHome = [];
    for (let round = 0; round < ROUNDS; round += 1) {
      const page = await browser.newPage({ fakeClock: false, reducedMotion });
      const start = performance.now();
      const program = await launch(place.env);
      toLine.push(Math.round(performance.now() - start));
      await page.goto(program.url);
      await page.waitForFunction((n) => document.querySelectorAll('.project-list .run-row').length >= n, PROJECTS);
      toHome.push(Math.round(performance.now() - start));
      await page.context().close();
      const how = await program.stop();
      if (how.code !== 0) throw new Error(`the program ended with ${JSON.stringify(how)}: ${program.output()}`);
    }
    return { toLine, toHome };
  };
  const full = await series('no-preference');
  const short = await series('reduce');
  console.log(`program: ${PROGRAM}`);
  console.log(`home with ${PROJECTS} projects, ${ROUNDS} rounds, Chromium already running`);
  console.log(`start → address line: ${describe([...full.toLine, ...short.toLine])}`);
  console.log(`start → Home drawn with every project, full splash: ${describe(full.toHome)}`);
  console.log(`start → Home drawn with every project, reduced motion: ${describe(short.toHome)}`);
} finally {
  await browser.close();
  await place.close();
}
