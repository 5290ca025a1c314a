// Times as the review page reads and writes them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatClock, parseTime, round1, timeLeftText, timeText, uploadText } from '../../web/time.js';

test('parseTime reads seconds, m:ss and h:mm:ss and refuses the rest', () => {
  const cases = [
    ['83.5', 83.5], [' 1:23.5 ', 83.5], ['1:02:03', 3723], ['0:07', 7], ['90', 90], ['0', 0],
    ['12:00:00.25', 43200.25],
    // junk: NaN, never a guess
    ['', NaN], ['   ', NaN], ['abc', NaN], ['1:75', NaN], ['1:02:60', NaN], ['1.5:30', NaN], ['1::2', NaN],
    [':30', NaN], ['1:2:3:4', NaN], ['-5', NaN], ['1e2', NaN], ['1,5', NaN], ['.5', NaN], ['5.', NaN],
    ['0x10', NaN], ['1:23.5s', NaN],
  ];
  for (const [text, want] of cases) assert.equal(parseTime(text), want, `parseTime(${JSON.stringify(text)})`);
});

test('timeText writes m:ss.s, carrying a rounded-up minute', () => {
  const cases = [
    [0, '0:00.0'], [7.25, '0:07.3'], [9.96, '0:10.0'], [59.94, '0:59.9'], [59.96, '1:00.0'], [83.46, '1:23.5'],
    [600, '10:00.0'], [3723, '62:03.0'], [-1, '0:00.0'], [NaN, '0:00.0'],
  ];
  for (const [seconds, want] of cases) assert.equal(timeText(seconds), want, `timeText(${seconds})`);
});

test('what timeText writes, parseTime reads back to the tenth', () => {
  for (const seconds of [0, 0.05, 4.44, 59.95, 61.2, 599.99, 3599.96, 5000.04]) {
    assert.equal(parseTime(timeText(seconds)), round1(seconds), `round trip of ${seconds}`);
  }
});

test('formatClock writes whole seconds as m:ss or h:mm:ss', () => {
  const cases = [[0, '0:00'], [59.4, '0:59'], [59.6, '1:00'], [600, '10:00'], [3599.5, '1:00:00'], [3723, '1:02:03'],
    [36000, '10:00:00'], [-3, '0:00'], [undefined, '0:00']];
  for (const [seconds, want] of cases) assert.equal(formatClock(seconds), want, `formatClock(${seconds})`);
});

test("time left: the service's figure, said as \"about\" a rounded one, and none while it cannot tell", () => {
  const cases = [[null, 'estimating…'], [undefined, 'estimating…'], [NaN, 'estimating…'], [-1, 'estimating…'],
    [0, 'done'], [4, 'a few seconds'], [12, 'about 10 s'], [57.4, 'about 55 s'], [58, 'about 1 min'],
    [115, 'about 2 min'], [3569, 'about 59 min'], [3599, 'about 1:00 h'], [5400, 'about 1:30 h']];
  for (const [seconds, want] of cases) assert.equal(timeLeftText(seconds), want, `timeLeftText(${seconds})`);
});

test('upload text: megabytes sent and, while sending, the time left at the rate so far', () => {
  const MB = 1048576;
  const cases = [
    [0, 10 * MB, 1, '0.0 of 10.0 MB'],
    [5 * MB, 10 * MB, 10, '5.0 of 10.0 MB · 0:10 left'],
    [MB, 121 * MB, 1, '1.0 of 121.0 MB · 2:00 left'],
    [10 * MB, 10 * MB, 3, '10.0 of 10.0 MB'],
  ];
  for (const [sent, total, seconds, want] of cases) {
    assert.equal(uploadText(sent, total, seconds), want, `uploadText(${sent}, ${total}, ${seconds})`);
  }
});
