import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  GENTLE,
  LIVELY,
  POP_FLOOR,
  createAnimatedValue,
  createFollower,
  createPopValue,
  settled,
  springStep,
  squashStretch,
} from '../../src/motion.js';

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

  // Runs waiting frames 16 ms apart until none is left; returns the time reached.
  function drain(f, from) {
    let t = from;
    let guard = 0;
    while (f.pending() && guard < 2000) {
      f.run((t += 16));
      guard += 1;
    }
    assert.ok(guard < 2000, 'came to rest');
    return t;
  }

  describe('animated value', () => {
    test('under reduced motion it jumps and asks for no frame', () => {
      const f = frames();
      const drawn = [];
      const value = createAnimatedValue({ initial: 0.2, onChange: (x) => drawn.push(x), ...f, reduced: () => true });
      value.setTarget(0.75);
      assert.equal(f.pending(), false);
      assert.deepEqual(drawn, [0.75]);
      assert.equal(value.value, 0.75);
    });

    test('at rest it asks for no frame; moving, it glides with the gentle spring and settles on the target', () => {
      const f = frames();
      const drawn = [];
      const value = createAnimatedValue({ initial: 3, onChange: (x) => drawn.push(x), ...f, reduced: () => false });
      value.setTarget(3);
      assert.equal(f.pending(), false);
      assert.deepEqual(drawn, []);
      value.setTarget(4);
      assert.equal(f.pending(), true);
      f.run(0);
      f.run(16);
      const expected = springStep(3, 0, 4, 0.016, GENTLE).position;
      assert.ok(Math.abs(value.value - expected) < 1e-9, 'gentle preset');
      drain(f, 16);
      assert.equal(drawn.at(-1), 4);
      assert.equal(value.moving, false);
    });

    test('a new target goes on from the current position and speed, keeping one frame loop', () => {
      const f = frames();
      let requests = 0;
      const counting = { ...f, requestFrame: (cb) => ((requests += 1), f.requestFrame(cb)) };
      const value = createAnimatedValue({ initial: 0, onChange: () => {}, ...counting, reduced: () => false });
      value.setTarget(1);
      f.run(0);
      f.run(16);
      f.run(32);
      const before = { position: value.value, requests };
      const { velocity } = value;
      assert.ok(velocity > 0);
      value.setTarget(0);
      assert.equal(requests, before.requests, 'no second loop');
      f.run(48);
      const expected = springStep(before.position, velocity, 0, 0.016, GENTLE).position;
      assert.ok(Math.abs(value.value - expected) < 1e-9, 'no jump, same speed');
    });
  });

  describe('pop value', () => {
    test('a flag already on at the first display, or off, stays at 1 and asks for no frame', () => {
      for (const on of [true, false]) {
        const f = frames();
        const drawn = [];
        const pop = createPopValue({ on, onChange: (x) => drawn.push(x), ...f, reduced: () => false });
        pop.setFlag(on);
        assert.equal(pop.value, 1);
        assert.equal(f.pending(), false);
        assert.deepEqual(drawn, []);
      }
    });

    test('a flag turned on later rises from the floor, overshoots, never draws below 0.01 and settles at 1', () => {
      const f = frames();
      const drawn = [];
      const pop = createPopValue({ on: false, onChange: (x) => drawn.push(x), ...f, reduced: () => false });
      pop.setFlag(true);
      assert.equal(drawn[0], POP_FLOOR);
      assert.equal(pop.value, POP_FLOOR);
      f.run(0);
      drain(f, 0);
      assert.ok(drawn.every((x) => x >= POP_FLOOR));
      assert.ok(Math.max(...drawn) > 1.05, 'the lively spring overshoots');
      assert.equal(drawn.at(-1), 1);
      // Turning it on again without an off in between does nothing.
      const count = drawn.length;
      pop.setFlag(true);
      assert.equal(drawn.length, count);
      assert.equal(f.pending(), false);
    });

    test('turning the flag off mid-pop stops the loop and shows 1; under reduced motion it pops at once', () => {
      const f = frames();
      const drawn = [];
      const pop = createPopValue({ on: false, onChange: (x) => drawn.push(x), ...f, reduced: () => false });
      pop.setFlag(true);
      f.run(0);
      f.run(16);
      pop.setFlag(false);
      assert.equal(f.pending(), false);
      assert.equal(pop.value, 1);
      assert.equal(drawn.at(-1), 1);

      const g = frames();
      const quick = [];
      const reduced = createPopValue({ on: false, onChange: (x) => quick.push(x), ...g, reduced: () => true });
      reduced.setFlag(true);
      assert.equal(g.pending(), false);
      assert.equal(reduced.value, 1);
    });
  });
});
