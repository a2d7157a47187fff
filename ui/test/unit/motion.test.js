import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { GENTLE, LIVELY, createFollower, settled, springStep, squashStretch } from '../../src/motion.js';

describe('motion', () => {
  test('a spring step integrates in steps of at most 1/240 s and comes to rest at the target', () => {
    const one = springStep(0, 0, 1, 1 / 240, GENTLE);
    const a = -(GENTLE.omega ** 2) * (0 - 1);
    assert.ok(Math.abs(one.velocity - a / 240) < 1e-12);
    assert.ok(Math.abs(one.position - a / 240 / 240) < 1e-12);
    // One call over 0.1 s equals 24 calls of 1/240 s.
    let s = { position: 0, velocity: 0 };
    for (let i = 0; i < 24; i += 1) s = springStep(s.position, s.velocity, 1, 1 / 240, GENTLE);
    const whole = springStep(0, 0, 1, 0.1, GENTLE);
    assert.ok(Math.abs(whole.position - s.position) < 1e-9);
    const rest = springStep(0, 0, 1, 3, LIVELY);
    assert.ok(settled(rest.position, rest.velocity, 1), 'settled after three seconds');
  });

  test('the lively spring overshoots, the gentle one barely does', () => {
    const peak = (preset) => {
      let s = { position: 0, velocity: 0 };
      let max = 0;
      for (let i = 0; i < 200; i += 1) {
        s = springStep(s.position, s.velocity, 1, 1 / 60, preset);
        max = Math.max(max, s.position);
      }
      return max;
    };
    assert.ok(peak(LIVELY) > 1.1);
    assert.ok(peak(GENTLE) < 1.02);
  });

  test('settled and squash-and-stretch', () => {
    assert.equal(settled(1.0005, 0.0005, 1), true);
    assert.equal(settled(1.0005, 0.002, 1), false);
    assert.equal(settled(1.005, 0, 1, 0.01), true);
    assert.deepEqual(squashStretch(0), { x: 1, y: 1 });
    const s = squashStretch(-10);
    assert.ok(Math.abs(s.x - 1.12) < 1e-12 && Math.abs(s.x * s.y - 1) < 1e-12);
    assert.equal(squashStretch(1000).x, 1.3);
    assert.equal(squashStretch(100, 0.006, 0.3).x, 1.3);
  });

  // A frame source driven by the test: each flush runs the waiting frame at the given time.
  function frames() {
    let next = null;
    let id = 0;
    return {
      requestFrame: (cb) => {
        next = cb;
        id += 1;
        return id;
      },
      cancelFrame: () => {
        next = null;
      },
      pending: () => next !== null,
      run(ms) {
        const cb = next;
        next = null;
        cb(ms);
      },
    };
  }

  test('a follower that starts at its target schedules no frame', () => {
    const f = frames();
    const drawn = [];
    const follower = createFollower({ initial: 5, onFrame: (x) => drawn.push(x), ...f, reduced: () => false });
    follower.setTarget(5);
    assert.equal(f.pending(), false);
    assert.deepEqual(drawn, []);
  });

  test('a follower moves frame by frame, caps long frames, and snaps to the target when settled', () => {
    const f = frames();
    const drawn = [];
    const follower = createFollower({ initial: 0, onFrame: (x, v) => drawn.push([x, v]), ...f, reduced: () => false });
    follower.setTarget(10);
    let t = 0;
    f.run(t);
    f.run((t += 16));
    const afterOne = follower.position;
    assert.ok(afterOne > 0 && afterOne < 10);
    // A 2 s pause between frames advances by at most 0.05 s.
    const expected = springStep(follower.position, follower.velocity, 10, 0.05, GENTLE).position;
    f.run((t += 2000));
    assert.ok(Math.abs(follower.position - expected) < 1e-9);
    let guard = 0;
    while (f.pending() && guard < 1000) {
      f.run((t += 16));
      guard += 1;
    }
    assert.ok(guard < 1000, 'came to rest');
    assert.deepEqual(drawn.at(-1), [10, 0]);
    assert.equal(follower.moving, false);
  });

  test('a new target while moving continues from the current position and speed', () => {
    const f = frames();
    const follower = createFollower({ initial: 0, preset: LIVELY, tolerance: 0.01, onFrame: () => {}, ...f, reduced: () => false });
    follower.setTarget(18);
    f.run(0);
    f.run(16);
    f.run(32);
    const { position, velocity } = follower;
    assert.ok(velocity > 0);
    follower.setTarget(0);
    f.run(48);
    const expected = springStep(position, velocity, 0, 0.016, LIVELY);
    assert.ok(Math.abs(follower.position - expected.position) < 1e-9, 'no jump');
  });

  test('with reduced motion the follower jumps to its target', () => {
    const f = frames();
    const drawn = [];
    const follower = createFollower({ initial: 0, onFrame: (x) => drawn.push(x), ...f, reduced: () => true });
    follower.setTarget(18);
    assert.equal(f.pending(), false);
    assert.deepEqual(drawn, [18]);
    assert.equal(follower.position, 18);
  });
});
