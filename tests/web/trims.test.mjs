// Where a clip may lie around its moment and how the trim handles move.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FALLBACK_RULES as RULES } from '../../web/rules.js';
import { bounds, clampTrim, defaultTrim, selectionBox } from '../../web/trims.js';

// The service refuses clips outside these, with 0.05 s of slack on lengths.
const SLACK = 0.05 + 1e-9;

function assertClipRules([start, end], time, duration, rules, what) {
  const [lo, hi] = bounds(time, duration, rules);
  assert.ok(start >= lo && end <= hi, `${what}: [${start}, ${end}] inside [${lo}, ${hi}]`);
  assert.ok(start <= time + SLACK && end >= time - SLACK, `${what}: [${start}, ${end}] contains ${time}`);
  assert.ok(end - start <= rules.maxClip + SLACK, `${what}: [${start}, ${end}] at most ${rules.maxClip} s`);
  // Only a video shorter than the shortest clip gets a shorter one: all of itself.
  if (hi - lo >= rules.minClip) assert.ok(end - start >= rules.minClip - SLACK, `${what}: [${start}, ${end}] at least ${rules.minClip} s`);
  else assert.deepEqual([start, end], [lo, hi], `${what}: the whole short video`);
}

test('bounds: the strip\'s span around the moment, cut to the video', () => {
  const cases = [
    [30, 120, [20, 34]], [3, 120, [0, 7]], [118, 120, [108, 120]], [30.04, 120, [20, 34]],
    [5, 0, [0, 9]],  // unknown duration: only the start is known
  ];
  for (const [time, duration, want] of cases) {
    assert.deepEqual(bounds(time, duration, RULES), want, `bounds(${time}, ${duration})`);
  }
});

test('default trims in the middle, near either end and for very short videos', () => {
  const cases = [
    // time, duration, trim
    [30, 120, [26, 32]],
    [30, 0, [26, 32]],
    [2, 120, [0, 4]],
    [0.5, 120, [0, 3]],        // stretched forward to the shortest clip
    [0, 120, [0, 3]],
    [119.5, 120, [115.5, 120]],
    [120, 120, [116, 120]],    // a moment on the last frame
    [3.5, 4, [0, 4]],
    [1, 3.2, [0, 3]],
    [1, 2, [0, 2]],            // shorter than any clip: all of it
    [12.34, 60, [8.3, 14.3]],
  ];
  for (const [time, duration, want] of cases) {
    const got = defaultTrim(time, duration, RULES);
    assert.deepEqual(got, want, `defaultTrim(${time}, ${duration})`);
    assertClipRules(got, time, duration, RULES, `defaultTrim(${time}, ${duration})`);
  }
});

test('moving a handle clamps it and leaves the other one', () => {
  const short = { ...RULES, maxClip: 10 };
  const cases = [
    // trim, handle, value, time, duration, rules, result
    [[26, 32], 'start', 27.3, 30, 120, RULES, [27.3, 32]],
    [[26, 32], 'start', 31, 30, 120, RULES, [29, 32]],      // at least 3 s
    [[26, 32], 'start', 10, 30, 120, RULES, [20, 32]],      // not before the strip
    [[26, 34], 'start', 30.5, 30, 120, RULES, [30, 34]],    // the moment stays in
    [[26, 32], 'start', 'junk', 30, 120, RULES, [26, 32]],
    [[26, 32], 'end', 33.3, 30, 120, RULES, [26, 33.3]],
    [[26, 32], 'end', 50, 30, 120, RULES, [26, 34]],        // not past the strip
    [[26, 32], 'end', 27, 30, 120, RULES, [26, 30]],
    [[20, 32], 'end', 21, 30, 120, RULES, [20, 30]],
    [[22, 34], 'start', 20, 30, 120, short, [24, 34]],      // at most maxClip
    [[20, 30], 'end', 34, 30, 120, short, [20, 30]],
    [[0, 3], 'start', -5, 1, 60, RULES, [0, 3]],            // not before the video
    [[0, 3], 'end', 2, 1, 60, RULES, [0, 3]],
    [[55, 60], 'end', 64, 59, 60, RULES, [55, 60]],         // not past the video
    [[55, 60], 'start', 58, 59, 60, RULES, [57, 60]],
    [[0, 2], 'start', 0.5, 1, 2, RULES, [0, 2]],            // a 2 s video stays whole
    [[0, 2], 'end', 1.5, 1, 2, RULES, [0, 2]],
    [[8.3, 14.3], 'end', 12, 12.34, 60, RULES, [8.3, 12.3]], // a moment off the 0.1 s grid
  ];
  for (const [trim, which, value, time, duration, rules, want] of cases) {
    const what = `clampTrim([${trim}], ${which}, ${value}, ${time}, ${duration}, max ${rules.maxClip})`;
    assert.deepEqual(clampTrim(trim, which, value, time, duration, rules), want, what);
  }
});

test('any sequence of handle moves keeps the clip within the service\'s rules', () => {
  let seed = 42;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const ruleSets = [RULES, { ...RULES, maxClip: 8 }, { ...RULES, minClip: 5, spanBefore: 6, spanAfter: 6 }];
  for (let round = 0; round < 300; round++) {
    const rules = ruleSets[round % ruleSets.length];
    const duration = [0, 2, 3.5, 20, 600][round % 5];
    const time = Math.round(random() * (duration || 100) * 100) / 100;
    let trim = defaultTrim(time, duration, rules);
    assertClipRules(trim, time, duration, rules, `default of ${time} in ${duration}`);
    for (let move = 0; move < 25; move++) {
      const which = random() < 0.5 ? 'start' : 'end';
      // What a range input sends: a step of 0.1 over the strip, sometimes beyond it.
      const value = Math.round((time - rules.spanBefore - 3 + random() * (rules.spanBefore + rules.spanAfter + 6)) * 10) / 10;
      const before = trim;
      trim = clampTrim(trim, which, value, time, duration, rules);
      const what = `round ${round}, ${which} to ${value} from [${before}] (moment ${time}, video ${duration})`;
      assertClipRules(trim, time, duration, rules, what);
      assert.equal(which === 'start' ? trim[1] : trim[0], which === 'start' ? before[1] : before[0], `${what}: the other handle stays`);
    }
  }
});

test('the selection drawn over the strip matches the clip\'s place in the span', () => {
  const near = (a, b) => Math.abs(a - b) < 1e-9;
  const cases = [
    [[20, 34], 30, { left: 0, width: 100 }],
    [[26, 32], 30, { left: 600 / 14, width: 600 / 14 }],
    [[0, 3], 1, { left: 900 / 14, width: 300 / 14 }],  // the strip starts before the video
  ];
  for (const [trim, time, want] of cases) {
    const got = selectionBox(trim, time, RULES);
    assert.ok(near(got.left, want.left) && near(got.width, want.width), `selectionBox([${trim}], ${time}): ${JSON.stringify(got)}`);
  }
});
