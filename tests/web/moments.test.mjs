// The review's choices over the moments of an analysis.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chosenClips, momentLabel, momentsOf, multiKillLabels, signalLevels, sortMoments } from '../../web/moments.js';

const MOMENTS = [
  { id: 'event-002', time: 40, score: 0.9, reason: 'elimination' },
  { id: 'event-001', time: 12, score: 0.6, reason: 'knock' },
  { id: 'manual-001', time: 25, reason: 'manual' },
  { id: 'event-003', time: 55, score: 0.9, reason: 'knock' },
];
const ids = (list) => list.map((c) => String(c.id));

test('only objects count as moments, also in a restored document', () => {
  assert.deepEqual(momentsOf({ candidates: [null, 3, 'x', MOMENTS[0], false, MOMENTS[1]] }), [MOMENTS[0], MOMENTS[1]]);
  for (const result of [null, {}, { candidates: 'none' }, { candidates: {} }]) {
    assert.deepEqual(momentsOf(result), [], `momentsOf(${JSON.stringify(result)})`);
  }
});

test('sorting by time, or strongest first with ties in time order, without touching the list', () => {
  const copy = MOMENTS.slice();
  assert.deepEqual(ids(sortMoments(MOMENTS, 'time')), ['event-001', 'manual-001', 'event-002', 'event-003']);
  assert.deepEqual(ids(sortMoments(MOMENTS, 'score')), ['event-002', 'event-003', 'event-001', 'manual-001']);
  assert.deepEqual(MOMENTS, copy);
});

test('the montage takes the kept moments, else every one not rejected, in time order with their trims', () => {
  const trims = { 'event-001': [8, 14], 'event-002': [36, 42], 'manual-001': [21, 27], 'event-003': [51, 57] };
  const cases = [
    [{}, ['event-001', 'manual-001', 'event-002', 'event-003']],
    [{ 'event-003': 'keep', 'event-001': 'keep', 'event-002': 'reject' }, ['event-001', 'event-003']],
    [{ 'event-002': 'reject', 'manual-001': 'reject' }, ['event-001', 'event-003']],
    [{ 'manual-001': 'keep', 'event-001': 'reject' }, ['manual-001']],
    [{ 'event-001': 'reject', 'event-002': 'reject', 'event-003': 'reject', 'manual-001': 'reject' }, []],
  ];
  for (const [decisions, want] of cases) {
    const clips = chosenClips(MOMENTS, decisions, (id) => trims[id]);
    const what = `decisions ${JSON.stringify(decisions)}`;
    assert.deepEqual(ids(clips), want, what);
    for (const c of clips) assert.deepEqual([c.start, c.end], trims[c.id], `${what}: trim of ${c.id}`);
  }
  // Ids the page gets as numbers go to the service as text.
  assert.deepEqual(chosenClips([{ id: 7, time: 3 }], {}, () => [0, 5]), [{ id: '7', start: 0, end: 5 }]);
});

test('signal levels follow the page\'s list, held to 0..1', () => {
  const list = [['kill_feed', 'Kill feed'], ['audio', 'Audio'], ['scope', 'Scope'], ['knock', 'Knock'], ['damage', 'Damage']];
  const got = signalLevels({ audio: 1.7, kill_feed: 0.25, scope: -0.2, knock: 'x', overall: 0.9 }, list);
  assert.deepEqual(got.map((s) => [s.key, s.name, s.value]),
    [['kill_feed', 'Kill feed', 0.25], ['audio', 'Audio', 1], ['scope', 'Scope', 0], ['knock', 'Knock', 0], ['damage', 'Damage', 0]]);
  assert.deepEqual(signalLevels(null, list).map((s) => s.value), [0, 0, 0, 0, 0]);
});

test('a moment\'s label names its reason, time and score', () => {
  const cases = [
    [{ reason: 'knock', time: 83.46, score: 0.876 }, 'knock at 1:23.5, score 0.88'],
    [{ reason: 'manual', time: 5 }, 'manual at 0:05.0'],
    [{ time: 5, score: 0 }, 'moment at 0:05.0, score 0.00'],
  ];
  for (const [c, want] of cases) assert.equal(momentLabel(c), want, JSON.stringify(c));
});

test('moments whose clips overlap or touch are labelled by the size of their clip', () => {
  const cases = [
    { name: 'apart', clips: { a: [0, 6], b: [10, 16] }, labels: { a: '', b: '' } },
    { name: 'overlapping', clips: { a: [18, 24], b: [21.5, 27.5] }, labels: { a: 'double kill', b: 'double kill' } },
    { name: 'touching', clips: { a: [0, 6], b: [6, 12] }, labels: { a: 'double kill', b: 'double kill' } },
    { name: 'three in a row', clips: { a: [0, 6], b: [3, 9], c: [5, 11], d: [30, 36] },
      labels: { a: 'triple kill', b: 'triple kill', c: 'triple kill', d: '' } },
    { name: 'a chain', clips: { a: [0, 6], b: [5, 11], c: [10, 16], d: [15, 21], e: [20, 26], f: [25, 31] },
      labels: { a: '6-kill streak', b: '6-kill streak', c: '6-kill streak', d: '6-kill streak', e: '6-kill streak', f: '6-kill streak' } },
  ];
  for (const k of cases) {
    const moments = Object.keys(k.clips).reverse().map((id) => ({ id, time: k.clips[id][0] + 4 }));
    const labels = multiKillLabels(moments, (id) => k.clips[id]);
    assert.deepEqual(Object.fromEntries(labels), k.labels, k.name);
  }
});

test('a fight\'s card sends each of its moments with the card\'s clip, or one of its own when the clip misses it', () => {
  const entries = [
    { id: 'event-001', time: 10, members: [{ id: 'event-001', time: 10 }, { id: 'event-002', time: 13 }] },
    { id: 'event-003', time: 40, members: [{ id: 'event-003', time: 40 }, { id: 'event-004', time: 58 }] },
    { id: 'event-005', time: 70 },
  ];
  const trims = { 'event-001': [6, 15], 'event-003': [36, 51], 'event-005': [66, 72] };
  const own = (m) => [m.time - 4, m.time + 2];
  assert.deepEqual(chosenClips(entries, { 'event-003': 'keep', 'event-001': 'keep' }, (id) => trims[id], own), [
    { id: 'event-001', start: 6, end: 15 }, { id: 'event-002', start: 6, end: 15 },
    { id: 'event-003', start: 36, end: 51 }, { id: 'event-004', start: 54, end: 60 },
  ]);
  assert.deepEqual(chosenClips(entries, { 'event-001': 'reject' }, (id) => trims[id]).map((c) => c.id),
    ['event-003', 'event-005'], 'without ownTrim a moment outside its card\'s clip is left out');
});

test('a fight counts its kills in the streak: a knock and its finish are one kill', () => {
  const cases = [
    { name: 'a fight alone', moments: [{ id: 'f', kills: 1, clip: [0, 9] }], labels: { f: '' } },
    { name: 'a fight beside a kill', moments: [{ id: 'f', kills: 1, clip: [0, 9] }, { id: 'k', clip: [8, 14] }],
      labels: { f: 'double kill', k: 'double kill' } },
    { name: 'two players in one fight', moments: [{ id: 'f', kills: 2, clip: [0, 9] }, { id: 'k', clip: [20, 26] }],
      labels: { f: 'double kill', k: '' } },
    { name: 'two fights touching', moments: [{ id: 'f', kills: 2, clip: [0, 9] }, { id: 'g', kills: 1, clip: [9, 15] }],
      labels: { f: 'triple kill', g: 'triple kill' } },
    { name: 'a moment added by hand between two kills counts none', moments: [{ id: 'k', clip: [0, 6] },
      { id: 'm', kills: 0, clip: [5, 11] }, { id: 'j', clip: [10, 16] }], labels: { k: 'double kill', m: 'double kill', j: 'double kill' } },
    { name: 'a moment added by hand alone', moments: [{ id: 'm', kills: 0, clip: [0, 6] }, { id: 'k', clip: [6, 12] }],
      labels: { m: '', k: '' } },
  ];
  for (const k of cases) {
    const clips = Object.fromEntries(k.moments.map((m) => [m.id, m.clip]));
    assert.deepEqual(Object.fromEntries(multiKillLabels(k.moments, (id) => clips[id])), k.labels, k.name);
  }
});
