import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { LEFT_LEAF_PATH, RIBBON_PATH, RIGHT_LEAF_PATH } from '../../src/brand.js';

const file = (name) => readFileSync(new URL(`../../public/brand/${name}`, import.meta.url), 'utf8');

// Bounding box of a path made of absolute M, L, C and Z commands (curves sampled).
function bbox(d) {
  const tokens = d.match(/[MLCZ]|-?\d+(?:\.\d+)?/g);
  const points = [];
  let current = null;
  let i = 0;
  const num = () => Number(tokens[i++]);
  while (i < tokens.length) {
    const command = tokens[i++];
    if (command === 'M' || command === 'L') {
      current = [num(), num()];
      points.push(current);
    } else if (command === 'C') {
      const p = [current, [num(), num()], [num(), num()], [num(), num()]];
      for (let k = 0; k <= 100; k += 1) {
        const t = k / 100;
        const u = 1 - t;
        const w = [u * u * u, 3 * u * u * t, 3 * u * t * t, t * t * t];
        points.push([0, 1].map((axis) => p.reduce((sum, q, j) => sum + w[j] * q[axis], 0)));
      }
      current = p[3];
    }
  }
  const xs = points.map((p) => p[0]);
  const ys = points.map((p) => p[1]);
  return [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)];
}

test('the three outlines fill their boxes in the 272 × 368 mark', () => {
  const cases = [
    [RIBBON_PATH, [20, 107, 219, 347]],
    [LEFT_LEAF_PATH, [107, 59, 163, 126]],
    [RIGHT_LEAF_PATH, [168, 19, 254, 124]],
  ];
  for (const [d, box] of cases) {
    bbox(d).forEach((value, k) => assert.ok(Math.abs(value - box[k]) <= 1, `${value} is not near ${box[k]}`));
  }
});

test('each brand file draws the same outlines in its own colours, named "Fernhive"', () => {
  const cases = [
    ['fernhive-mark.svg', '#233F80', '#F0A76A'],
    ['fernhive-mark-apricot.svg', '#233F80', '#F0A76A'],
    ['fernhive-mark-blue.svg', '#233F80', '#233F80'],
    ['fernhive-mark-green.svg', '#233F80', '#5D8B6C'],
    ['fernhive-mark-white.svg', '#F7F3EC', '#F7F3EC'],
    ['fernhive-icon.svg', '#233F80', '#F0A76A'],
  ];
  for (const [name, ribbon, leaves] of cases) {
    const svg = file(name);
    assert.match(svg, /aria-label="Fernhive"/, name);
    const paths = [...svg.matchAll(/<path fill="([^"]+)" d="([^"]+)"/g)].map((m) => [m[1], m[2]]);
    assert.deepEqual(
      paths,
      [
        [ribbon, RIBBON_PATH],
        [leaves, LEFT_LEAF_PATH],
        [leaves, RIGHT_LEAF_PATH],
      ],
      name,
    );
  }
  assert.equal(file('fernhive-mark.svg'), file('fernhive-mark-apricot.svg'));
  const icon = file('fernhive-icon.svg');
  assert.match(icon, /viewBox="0 0 512 512"/);
  assert.match(icon, /<rect width="512" height="512" rx="112" fill="#F7F3EC"\/>/);
  assert.match(icon, /translate\(120 72\)/);
});
