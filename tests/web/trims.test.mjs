// Where a clip may lie around its moment and how the trim handles move.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FALLBACK_RULES as RULES } from '../../web/rules.js';
import { bounds, clampTrim, defaultTrim, nearerEdge, parseStripTimes, selectionBox, stripTimes } from '../../web/trims.js';

// The service refuses clips outside these, with 0.05 s of slack on lengths.
const SLACK = 0.05 + 1e-9;

function assertClipRules([start, end], time, duration, rules, what) {
  const [lo, hi] = bounds(time, duration, rules);
  assert.ok(start >= lo && end <= hi, `${what}: [${start}, ${end}] inside [${lo}, ${hi}]`);
  // A fight's clip holds its kills as far as the longest clip allows (its last kill always).
  const kills = Array.isArray(time) ? time : [time];
  const last = Math.max(...kills);
  for (const t of kills.filter((k) => last - k <= rules.maxClip - 2)) {
    assert.ok(start <= t + SLACK && end >= t - SLACK, `${what}: [${start}, ${end}] contains ${t}`);
  }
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
    const last = Math.round(random() * (duration || 100) * 100) / 100;
    // Every third round a fight: an earlier kill up to 6 s before the last, inside the video.
    const time = round % 3 ? last : [Math.max(0, Math.round((last - random() * 6) * 100) / 100), last];
    const anchor = Array.isArray(time) ? time[1] : time;
    let trim = defaultTrim(time, duration, rules);
    assertClipRules(trim, time, duration, rules, `default of ${time} in ${duration}`);
    for (let move = 0; move < 25; move++) {
      const which = random() < 0.5 ? 'start' : 'end';
      // What a range input sends: a step of 0.1 over the strip, sometimes beyond it.
      const value = Math.round((anchor - rules.spanBefore - 3 + random() * (rules.spanBefore + rules.spanAfter + 6)) * 10) / 10;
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

test('a fight\'s clip holds every kill, and its strip is reckoned from the last one', () => {
  const cases = [
    // kills, duration, default trim, bounds
    [[30, 33], 120, [26, 35], [23, 37]],
    [[30, 42], 120, [32, 44], [32, 46]],   // the strip reaches 10 s before the last kill
    [[1, 4], 60, [0, 6], [0, 8]],
    [[55, 59], 60, [51, 60], [49, 60]],
  ];
  for (const [kills, duration, trim, span] of cases) {
    assert.deepEqual(defaultTrim(kills, duration, RULES), trim, `defaultTrim([${kills}], ${duration})`);
    assert.deepEqual(bounds(kills, duration, RULES), span, `bounds([${kills}], ${duration})`);
  }
  assert.deepEqual(defaultTrim([30, 33], 120, { ...RULES, maxClip: 8 }), [27, 35], 'at most the longest clip, its end kept');
  // Neither handle may pass a kill.
  assert.deepEqual(clampTrim([26, 35], 'start', 31, [30, 33], 120, RULES), [30, 35]);
  assert.deepEqual(clampTrim([26, 35], 'end', 31, [30, 33], 120, RULES), [26, 33]);
  assert.deepEqual(selectionBox([23, 37], [30, 33], RULES), { left: 0, width: 100 });
});

test('a click on the strip moves the handle on its side of the kill, the nearer one between kills', () => {
  const cases = [
    // t, kills, trim, handle
    [27, 30, [26, 32], 'start'],
    [20, 30, [26, 32], 'start'],   // outside the clip, before the kill
    [31, 30, [26, 32], 'end'],
    [34, 30, [26, 32], 'end'],
    [30, 30, [26, 32], 'end'],     // on the kill: the nearer handle
    [30, 30, [28, 34], 'start'],
    [31, [30, 33], [29, 35], 'start'],
    [31, [30, 33], [26, 35], 'end'],
    [32.5, [30, 33], [26, 35], 'end'],
    [29, [30, 33], [26, 35], 'start'],
  ];
  for (const [t, kills, trim, want] of cases) assert.equal(nearerEdge(t, kills, trim), want, `nearerEdge(${t}, ${kills}, [${trim}])`);
});

test('the strip\'s tile times as the service takes them, held inside the video', () => {
  assert.deepEqual(stripTimes(30, -10, 4, 8, 120), [20, 22, 24, 26, 28, 30, 32, 34]);
  assert.deepEqual(stripTimes(3, -10, 4, 8, 120), [0, 0, 0, 0, 1, 3, 5, 7]);
  assert.deepEqual(stripTimes(59, -10, 4, 8, 60), [49, 51, 53, 55, 57, 59, 60, 60]);
  assert.deepEqual(stripTimes(10, -2, 1, 4, 0), [8, 9, 10, 11]);
  assert.deepEqual(stripTimes(10.1, -1, 1, 3, 0), [9.1, 10.1, 11.1]);
  const cases = [
    ['20,22.5,25', 3, [20, 22.5, 25]],
    [' 1 , 2 ', 2, [1, 2]],
    ['1,2', 3, null],
    ['1,x,3', 3, null],
    ['', 2, null],
    [null, 2, null],
  ];
  for (const [header, count, want] of cases) assert.deepEqual(parseStripTimes(header, count), want, `parseStripTimes(${header})`);
});
