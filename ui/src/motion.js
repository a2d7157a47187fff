// Spring motion behind animated values: a damped spring advanced in small fixed steps, the squash
// and stretch that follows its speed, and a follower that moves a value towards its target once per
// display frame (or jumps there when the person prefers reduced motion).

export const GENTLE = { ratio: 0.8, omega: (2 * Math.PI) / 0.35 };
export const LIVELY = { ratio: 0.55, omega: (2 * Math.PI) / 0.45 };
const MAX_STEP = 1 / 240;
const MAX_FRAME = 0.05;

/** Advances a damped spring by `elapsed` seconds in steps of at most 1/240 s. */
export function springStep(position, velocity, target, elapsed, preset) {
  let x = position;
  let v = velocity;
  let left = elapsed;
  while (left > 1e-12) {
    const h = Math.min(MAX_STEP, left);
    const a = -preset.omega * preset.omega * (x - target) - 2 * preset.ratio * preset.omega * v;
    v += a * h;
    x += v * h;
    left -= h;
  }
  return { position: x, velocity: v };
}

export function settled(position, velocity, target, tolerance = 0.001) {
  return Math.abs(position - target) < tolerance && Math.abs(velocity) < tolerance;
}

/** Horizontal stretch from speed, and the vertical squash that keeps the area. */
export function squashStretch(velocity, factor = 0.012, cap = 0.3) {
  const x = 1 + Math.min(Math.abs(velocity) * factor, cap);
  return { x, y: 1 / x };
}

/** True when the person prefers reduced motion; false when the platform cannot tell. */
export function prefersReducedMotion() {
  try {
    return Boolean(globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches);
  } catch {
    return false;
  }
}

/**
 * A value that follows a target once per display frame. `onFrame(position, velocity)` draws it. The
 * frame source and the reduced-motion test can be handed in, so the follower runs without a browser.
 */
export function createFollower({
  initial = 0,
  preset = GENTLE,
  tolerance = 0.001,
  onFrame,
  requestFrame = (cb) => globalThis.requestAnimationFrame(cb),
  cancelFrame = (id) => globalThis.cancelAnimationFrame(id),
  reduced = prefersReducedMotion,
}) {
  let position = initial;
  let velocity = 0;
  let target = initial;
  let frame = null;
  let last = null;

  const stop = () => {
    if (frame !== null) cancelFrame(frame);
    frame = null;
    last = null;
  };
  const tick = (now) => {
    frame = null;
    const elapsed = last === null ? 0 : Math.min(MAX_FRAME, Math.max(0, (now - last) / 1000));
    last = now;
    ({ position, velocity } = springStep(position, velocity, target, elapsed, preset));
    if (settled(position, velocity, target, tolerance)) {
      position = target;
      velocity = 0;
      last = null;
      onFrame(position, velocity);
      return;
    }
    onFrame(position, velocity);
    frame = requestFrame(tick);
  };

  return {
    setTarget(next) {
      target = next;
      if (reduced()) {
        stop();
        position = target;
        velocity = 0;
        onFrame(position, velocity);
        return;
      }
      if (settled(position, velocity, target, tolerance)) {
        if (frame === null && position !== target) {
          position = target;
          onFrame(position, velocity);
        }
        return;
      }
      if (frame === null) frame = requestFrame(tick);
    },
    get position() {
      return position;
    },
    get velocity() {
      return velocity;
    },
    get moving() {
      return frame !== null;
    },
    stop,
  };
}

/** The lowest scale a pop value draws: a scale of 0 would make the element vanish for a frame. */
export const POP_FLOOR = 0.01;

/**
 * A number on screen that glides to each new target with the gentle spring instead of jumping.
 * `onChange(value)` draws it. One frame loop runs while it moves and none at rest; a new target goes
 * on from the current position and speed; under reduced motion the value jumps at once.
 */
export function createAnimatedValue({ initial = 0, onChange, ...frames }) {
  const follower = createFollower({
    initial,
    preset: GENTLE,
    tolerance: 0.001,
    onFrame: (position) => onChange(position),
    ...frames,
  });
  return {
    setTarget: (next) => follower.setTarget(next),
    get value() {
      return follower.position;
    },
    get velocity() {
      return follower.velocity;
    },
    get moving() {
      return follower.moving;
    },
    stop: () => follower.stop(),
  };
}

/**
 * The scale of a flag that pops when it turns on: 1 while the flag is off and 1 for a flag already
 * on at the first display; when the flag turns on later, a lively spring from 0 to 1 that overshoots
 * and settles, never drawn below POP_FLOOR.
 */
export function createPopValue({ on = false, onChange, ...frames }) {
  let flag = Boolean(on);
  let value = 1;
  let follower = null;
  const draw = (position) => {
    value = Math.max(POP_FLOOR, position);
    onChange(value);
  };
  const drop = () => {
    follower?.stop();
    follower = null;
  };
  return {
    setFlag(next) {
      const turned = Boolean(next) && !flag;
      flag = Boolean(next);
      if (!flag) {
        const moved = value !== 1;
        drop();
        value = 1;
        if (moved) onChange(value);
        return;
      }
      if (!turned) return;
      drop();
      follower = createFollower({ initial: 0, preset: LIVELY, tolerance: 0.001, onFrame: draw, ...frames });
      draw(0);
      follower.setTarget(1);
    },
    get value() {
      return value;
    },
    get moving() {
      return follower?.moving ?? false;
    },
    stop: drop,
  };
}
