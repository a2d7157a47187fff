import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  costLine,
  dollarLimitApplies,
  dollarLimitLine,
  freeAllowanceLine,
  guardrailChips,
  guardrailChoices,
  modelList,
  planParagraph,
  requestVerb,
  tierLine,
} from '../../src/approval-wording.js';

const roleInfo = { writer: { side: 'writing' }, editor: { side: 'writing' }, critic: { side: 'checking' } };
function planWith(models) {
  return {
    stages: [
      { id: 'draft', owner_role: 'writer' },
      { id: 'edit', owner_role: 'editor' },
      ...(models.critic ? [{ id: 'check', owner_role: 'critic' }] : []),
    ],
    team: Object.entries(models).map(([role, model]) => ({ role, model })),
  };
}

describe('approval board wording', () => {
  test('who writes and who checks: same maker, a different AI, or no checker; the guardrail chip agrees', () => {
    const SECOND_PASS = 'Checked in a second pass rather than an independent opinion';
    const cases = [
      // models by role, the board's paragraph, the guardrail strip's first chip
      [
        { writer: 'anthropic/a', editor: 'anthropic/b', critic: 'anthropic/c' },
        ' Written by anthropic/a and 1 other. Checked by anthropic/c, from the same maker, so the check is a second pass rather than an independent opinion.',
        SECOND_PASS,
      ],
      [
        { writer: 'fern-local-1', editor: 'fern-local-1', critic: 'fern-local-1' },
        ' Written by fern-local-1. Checked by fern-local-1, from the same maker, so the check is a second pass rather than an independent opinion.',
        SECOND_PASS,
      ],
      [{ writer: 'anthropic/a', editor: 'anthropic/a', critic: 'mistralai/m' }, ' Written by anthropic/a. Checked by mistralai/m, a different AI.', 'Checked by a second AI'],
      [{ writer: 'anthropic/a', editor: 'openai/b' }, ' Written by anthropic/a and 1 other. ', 'Checked by a second AI'],
    ];
    for (const [models, text, chip] of cases) {
      const plan = planWith(models);
      assert.equal(planParagraph(plan, roleInfo), text);
      const view = { plan, role_info: roleInfo, policy: { guardrails: { send_outside: 'never', delete_files: 'never' } }, gate: 'allowed' };
      assert.equal(guardrailChips(view)[0].text, chip, JSON.stringify(models));
    }
    assert.equal(modelList([]), 'no model');
    assert.equal(modelList(['x/a', 'y/b', 'z/c'], (m) => (m === 'x/a' ? 'Maker: Model A' : null)), 'Model A and 2 others');
  });

  test('the Install software choice only for plans that build something', () => {
    assert.deepEqual(guardrailChoices([{ id: 'draft' }]).map((c) => c.label), ['Send anything outside this computer', 'Delete files']);
    assert.equal(guardrailChoices([{ id: 'build_app' }]).at(-1).label, 'Install software');
  });

  test('cost lines and the free allowance', () => {
    const cases = [
      [{ estimated_usd: 0.5, max_usd: 0 }, "Cost: free. Every step uses OpenRouter's free allowance."],
      [{ estimated_usd: null, max_usd: null }, "Cost: unknown, because at least one model's price is not known."],
      [{ estimated_usd: 0.00025, max_usd: 0.002 }, 'Cost: under $0.001, at most $0.002.'],
      [{ estimated_usd: 0.05, max_usd: 1.5 }, 'Cost: about $0.05, at most $1.50.'],
    ];
    for (const [estimate, text] of cases) assert.equal(costLine(estimate), text);
    assert.match(freeAllowanceLine({ free_short: true, free_requests: 20, free_remaining: 1 }).text, /and 1 is left today/);
    assert.match(freeAllowanceLine({ free_short: true, free_requests: 20, free_remaining: 0 }).text, /and 0 are left today/);
    assert.match(freeAllowanceLine({ free_short: false, free_requests: 3, free_remaining: null }).text, /^3 steps use OpenRouter's free allowance/);
    assert.equal(freeAllowanceLine({ free_short: false, free_requests: 3, free_remaining: 9 }), null);
  });
});

describe('action request wording and the guardrail strip', () => {
  test('action words and tier lines', () => {
    const verbs = [
      ['dependency_install', 'wants to install software:'],
      ['shell', 'wants to shell:'],
      ['external_send', 'wants to send outside this computer:'],
      ['open_browser_tab', 'wants to open browser tab:'],
    ];
    for (const [tool, text] of verbs) assert.equal(requestVerb(tool), text);
    assert.equal(tierLine('reversible'), 'This can be undone. Only this exact action is approved.');
    assert.equal(tierLine('consequential'), 'This reaches outside the project. Only this exact action is approved.');
  });

  test('chips: varies by role, limits, approval; none without a plan', () => {
    const view = {
      plan: {
        stages: [{ id: 'a', owner_role: 'writer' }],
        team: [{ role: 'writer', route: 'R12', model: 'anthropic/claude-haiku-5.5' }],
        privacy: 'no_retention',
      },
      role_info: roleInfo,
      policy: { guardrails: { send_outside: 'varies_by_role', delete_files: 'varies_by_role' } },
      project_limit: { cap: 5 },
      budget: { limit: 300000 },
      gate: 'plan_changed',
    };
    assert.deepEqual(guardrailChips(view), [
      { text: 'Checked by a second AI', tone: null },
      { text: 'Asks: varies by role', tone: null },
      { text: 'Asks: varies by role', tone: null },
      { text: 'Never runs commands', tone: null },
      { text: 'Providers keep nothing', tone: null },
      { text: 'Paid models stop at $5.00', tone: null },
      { text: 'Stops at 300,000 tokens', tone: null },
      { text: 'Changed since approval', tone: 'warn' },
    ]);
    assert.equal(guardrailChips({ ...view, plan: null }), null);
    // A plan held to no dollar limit has no such chip: the own service, a free model, or no step.
    for (const team of [
      [{ role: 'writer', route: 'R13', model: 'llama3' }],
      [{ role: 'writer', route: 'R12', model: 'meta-llama/llama-4:free' }],
      [{ role: 'writer', route: 'R3', model: 'claude-sonnet-5-5' }],
    ]) {
      const texts = guardrailChips({ ...view, plan: { ...view.plan, team } }).map((c) => c.text);
      assert.equal(texts.includes('Paid models stop at $5.00'), false, team[0].route);
    }
    assert.equal(guardrailChips({ ...view, plan: { ...view.plan, stages: [] } }).some((c) => c.text.startsWith('Paid')), false);
    const plain = guardrailChips({ plan: {}, policy: { guardrails: { send_outside: 'never', delete_files: 'ask_each_time' } }, gate: 'allowed' });
    assert.deepEqual(plain.map((c) => c.text), ['Never sends outside', 'Asks before deleting', 'Never runs commands', 'Approved']);
    assert.equal(plain.at(-1).tone, 'ok');
  });
});

describe('the dollar limit of a project', () => {
  const limit = { cap: 5, spent: 1.25, held: 0.5 };
  const plan = (route, model, uses = null) => ({
    stages: [
      { id: 'a', owner_role: 'writer' },
      { id: 'b', owner_role: 'writer', ...(uses ? { uses } : {}) },
    ],
    team: [{ role: 'writer', route, model }],
  });
  test('it bears only on paid OpenRouter models, a step of its own included', () => {
    const cases = [
      [plan('R12', 'openai/gpt-6-mini'), true],
      [plan('R12', 'openrouter/free'), false],
      [plan('R13', 'llama3'), false],
      [plan('R13', 'llama3', { route: 'R12', model: 'openai/gpt-6-mini' }), true],
      [plan('R12', 'openai/gpt-6-mini', { route: 'R13', model: 'llama3' }), true],
      [{ stages: [], team: [] }, false],
      [null, false],
    ];
    for (const [p, applies] of cases) assert.equal(dollarLimitApplies(p), applies, JSON.stringify(p));
  });
  test('the board says the cap where it bears, and otherwise what is true of the plan', () => {
    assert.equal(dollarLimitLine(limit, plan('R12', 'openai/gpt-6-mini')), 'Paid models in this project stop at $5.00; $1.75 is used so far.');
    assert.equal(
      dollarLimitLine(limit, plan('R13', 'llama3')),
      'Your own AI service has no prices, so its use is counted in tokens, not dollars: the $5.00 limit for paid OpenRouter models does not apply to this plan.',
    );
    assert.equal(
      dollarLimitLine(limit, plan('R3', 'claude-sonnet-5-5')),
      'No step of this plan uses a paid OpenRouter model, so the $5.00 limit for paid models does not apply to it.',
    );
  });
});
