// The in-page responder answers from its own copies of the core's role catalog and use cases, and
// the source list tells an unread source by the core's note. These tests hold those copies to the
// core's tables, read from the JSON that the catalog export (tests/tools) writes before the suite
// runs; the file's path comes in FERNHIVE_CORE_CATALOG.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { NO_TEXT_NOTE } from '../../src/picker-wording.js';
import { roleCatalog, useCaseList } from '../../src/preview/catalogs.js';

const CATALOG = process.env.FERNHIVE_CORE_CATALOG;
const skip = CATALOG ? false : 'FERNHIVE_CORE_CATALOG is not set: ctest exports the core catalog and sets it';

let core = null;
const coreCatalog = () => (core ??= JSON.parse(readFileSync(CATALOG, 'utf8')));

// The in-page catalogs in the export's shape: checkers are the "checking" side, and a step without
// extra waits has an empty `after`, as the core writes it.
const pageRoles = () =>
  roleCatalog().map((r) => ({ id: r.role, label: r.label, description: r.does, checks: r.side === 'checking' }));
const pageUseCases = () =>
  useCaseList().map(({ record, stageIds, waits }) => ({
    id: record.id,
    name: record.name,
    promise: record.promise,
    steps: stageIds.map((id, i) => ({ id, title: record.steps[i], owner: record.owners[i], after: waits[id] ?? [] })),
    team: record.team.map((r) => r.role),
  }));

describe('the in-page catalogs agree with the core', { skip }, () => {
  test('the same roles in catalog order, each with the core label, description and side', () => {
    const page = pageRoles();
    const { roles } = coreCatalog();
    assert.deepEqual(
      page.map((r) => r.id),
      roles.map((r) => r.id),
    );
    for (const [i, role] of roles.entries()) assert.deepEqual(page[i], role, role.id);
  });

  test('the same use cases in order, each with the core name, promise, steps, waits and team', () => {
    const page = pageUseCases();
    const { use_cases: useCases } = coreCatalog();
    assert.deepEqual(
      page.map((u) => u.id),
      useCases.map((u) => u.id),
    );
    for (const [i, useCase] of useCases.entries()) {
      const { steps, ...rest } = page[i];
      const { steps: coreSteps, ...coreRest } = useCase;
      assert.deepEqual(rest, coreRest, useCase.id);
      assert.deepEqual(
        steps.map((s) => s.id),
        coreSteps.map((s) => s.id),
        `${useCase.id}: step ids`,
      );
      for (const [j, step] of coreSteps.entries()) assert.deepEqual(steps[j], step, `${useCase.id}: step ${step.id}`);
    }
  });

  test("the note that marks a source without text is the core's", () => {
    assert.equal(NO_TEXT_NOTE, coreCatalog().notes.no_text);
  });
});
