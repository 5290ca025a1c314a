// A review kept by the service and changed in several tabs: the merge of a tab's changes into a
// review saved elsewhere, and one tab's saves, polls and 409 answers against a service in memory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ReviewSync, legacyReview, mergeReview, normalise } from '../../web/reviews.js';

const R = (decisions = {}, trims = {}, more = {}) => ({ decisions, trims, added: [], ...more });

test('merging this tab\'s changes into a review another tab saved', () => {
  const base = R({ a: 'keep', b: 'reject' }, { a: [1, 5] }, { montage: { title: 'm' } });
  const cases = [
    ['nothing changed here: the service\'s review as it is',
      base, R({ a: 'reject', c: 'keep' }, { c: [2, 4] }, { montage: { title: 'n' } }),
      R({ a: 'reject', c: 'keep' }, { c: [2, 4] }, { montage: { title: 'n' } })],
    ['a decision changed here wins for its candidate; the other tab\'s candidates stay',
      R({ a: 'reject', b: 'reject' }, { a: [1, 5] }, { montage: { title: 'm' } }),
      R({ a: 'keep', b: 'reject', c: 'keep' }, { a: [1, 5] }, { montage: { title: 'm' } }),
      R({ a: 'reject', b: 'reject', c: 'keep' }, { a: [1, 5] }, { montage: { title: 'm' } })],
    ['both changed one candidate: this tab\'s', R({ a: 'reject', b: 'reject' }, { a: [1, 5] }, { montage: { title: 'm' } }),
      R({ a: 'keep', b: 'keep' }, { a: [1, 5] }, { montage: { title: 'm' } }),
      R({ a: 'reject', b: 'keep' }, { a: [1, 5] }, { montage: { title: 'm' } })],
    ['a decision taken back here is taken back there too',
      R({ a: 'keep' }, { a: [1, 5] }, { montage: { title: 'm' } }),
      R({ a: 'keep', b: 'reject', c: 'reject' }, {}, { montage: { title: 'm' } }),
      R({ a: 'keep', c: 'reject' }, {}, { montage: { title: 'm' } })],
    ['trims go by candidate like decisions',
      R({ a: 'keep', b: 'reject' }, { a: [1, 5], b: [7, 9] }, { montage: { title: 'm' } }),
      R({ a: 'keep', b: 'reject' }, { a: [2, 6] }, { montage: { title: 'm' } }),
      R({ a: 'keep', b: 'reject' }, { a: [2, 6], b: [7, 9] }, { montage: { title: 'm' } })],
    ['montage settings changed here replace the service\'s; unchanged, the service\'s stay',
      R({ a: 'keep', b: 'reject' }, { a: [1, 5] }, { montage: { title: 'x', settings: { aspect: '1:1' } } }),
      R({ a: 'keep', b: 'reject' }, { a: [1, 5] }, { montage: { title: 'y' } }),
      R({ a: 'keep', b: 'reject' }, { a: [1, 5] }, { montage: { title: 'x', settings: { aspect: '1:1' } } })],
    ['moments added on either side are all kept, once each; unknown keys are the service\'s',
      { ...base, added: [{ id: 'manual-002', time: 9 }], note: 'mine' },
      { ...base, added: [{ id: 'manual-001', time: 3 }, { id: 'manual-002', time: 9 }], note: 'theirs' },
      { ...base, added: [{ id: 'manual-001', time: 3 }, { id: 'manual-002', time: 9 }], note: 'theirs' }],
  ];
  for (const [what, local, current, want] of cases) {
    const before = JSON.stringify([local, current]);
    assert.deepEqual(mergeReview(current, base, local), want, what);
    assert.equal(JSON.stringify([local, current]), before, `${what}: the inputs are left alone`);
  }
  // A first save that meets another tab's first save: nothing was read before.
  assert.deepEqual(mergeReview(R({ b: 'keep' }), {}, R({ a: 'reject' })), R({ a: 'reject', b: 'keep' }));
  assert.deepEqual(mergeReview({ decisions: 'odd', trims: null }, undefined, { added: 'odd' }), R());
});

test('a review this browser kept before is taken over in the shapes the service takes', () => {
  const old = {
    jobId: 'j', filename: 'm.mp4', result: { candidates: [] }, savedAt: 1,
    decisions: { a: 'keep', b: 'reject', c: 'maybe', d: null },
    trims: { a: [1, 5], b: [5, 1], c: [-1, 2], d: [1], e: ['1', '2'], f: [0, 3.5] },
  };
  assert.deepEqual(legacyReview(old), { decisions: { a: 'keep', b: 'reject' }, trims: { a: [1, 5], f: [0, 3.5] } });
  for (const odd of [null, 'x', [], { decisions: [], trims: 'x' }]) {
    assert.deepEqual(legacyReview(odd), { decisions: {}, trims: {} }, JSON.stringify(odd));
  }
});

// The service's review route in memory: a save must name the saved revision.
function fakeService() {
  const svc = { revision: 0, review: {}, saves: 0, conflicts: 0, failNext: 0 };
  const answer = () => JSON.parse(JSON.stringify({ revision: svc.revision, review: svc.review }));
  svc.load = async () => answer();
  svc.save = async (revision, review) => {
    const during = svc.during;
    svc.during = null;
    if (during) during();  // something the user does while the request is on its way
    await new Promise((r) => setTimeout(r, 2));
    if (svc.failNext > 0) {
      svc.failNext--;
      throw Object.assign(new Error('The service cannot be reached.'), { status: 0 });
    }
    if (revision !== svc.revision) {
      svc.conflicts++;
      throw Object.assign(new Error('conflict'), { status: 409, current: answer() });
    }
    svc.saves++;
    svc.revision++;
    svc.review = JSON.parse(JSON.stringify(review));
    return answer();
  };
  return svc;
}

const tab = (svc, extra = {}) => new ReviewSync({ load: svc.load, save: svc.save, delay: 5, retryMs: 10, ...extra }).open();

test('two tabs on one review: saves, a conflict merged and saved again, polls that take the newer one', async () => {
  const svc = fakeService();
  const remote = [];
  const a = await tab(svc);
  const b = await tab(svc, { onRemote: (r) => remote.push(JSON.parse(JSON.stringify(r))) });

  // Quick changes go in one save.
  a.update((r) => { r.decisions.e1 = 'keep'; });
  a.update((r) => { r.trims.e1 = [1, 4]; });
  await a.flush();
  assert.equal(svc.saves, 1);
  assert.deepEqual(normalise(svc.review), R({ e1: 'keep' }, { e1: [1, 4] }));
  assert.equal(a.dirty, false);

  // B has not polled: its save meets revision 1, merges, saves on top of it.
  b.update((r) => { r.decisions.e2 = 'reject'; r.montage = { title: 'b' }; });
  await b.flush();
  assert.equal(svc.conflicts, 1);
  assert.equal(svc.revision, 2);
  assert.deepEqual(normalise(svc.review), R({ e1: 'keep', e2: 'reject' }, { e1: [1, 4] }, { montage: { title: 'b' } }));
  assert.deepEqual(remote.at(-1).decisions, { e1: 'keep', e2: 'reject' }, 'B repaints what A saved');

  // A polls: takes revision 2 and keeps its own change not saved yet.
  a.update((r) => { r.decisions.e3 = 'keep'; });
  await a.poll();
  assert.equal(a.revision, 2);
  assert.deepEqual(a.review.decisions, { e1: 'keep', e2: 'reject', e3: 'keep' });
  await a.flush();
  assert.equal(svc.conflicts, 1, 'a save after the poll meets no conflict');
  assert.deepEqual(normalise(svc.review).decisions, { e1: 'keep', e2: 'reject', e3: 'keep' });

  // A poll that finds nothing newer changes nothing.
  const seen = remote.length;
  await b.poll();
  assert.equal(b.revision, 3);
  await b.poll();
  assert.equal(remote.length, seen + 1, 'one repaint for revision 3, none for the same again');
  a.close();
  b.close();
});

test('a change made while its save is on the way goes in the next save', async () => {
  const svc = fakeService();
  const a = await tab(svc);
  a.update((r) => { r.decisions.e1 = 'keep'; });
  svc.during = () => a.update((r) => { r.decisions.e2 = 'reject'; });
  await a.flush();
  assert.deepEqual(normalise(svc.review).decisions, { e1: 'keep' }, 'the first save had left already');
  await new Promise((r) => setTimeout(r, 40));
  await a.chain;
  assert.deepEqual(normalise(svc.review).decisions, { e1: 'keep', e2: 'reject' });
  assert.equal(svc.saves, 2);
  assert.equal(a.dirty, false);
  a.close();
});

test('a failed save is tried again; a job that is gone is not', async () => {
  const svc = fakeService();
  const states = [];
  const a = await tab(svc, { onState: (s) => states.push(s) });
  svc.failNext = 2;
  a.update((r) => { r.decisions.e1 = 'keep'; });
  await a.flush();
  assert.equal(states.at(-1), 'failed');
  await new Promise((r) => setTimeout(r, 80));
  await a.chain;
  assert.equal(states.at(-1), 'saved');
  assert.deepEqual(normalise(svc.review).decisions, { e1: 'keep' });

  let calls = 0;
  const gone = await new ReviewSync({
    load: async () => ({ revision: 0, review: {} }),
    save: async () => { calls++; throw Object.assign(new Error('Analysis job not found.'), { status: 404 }); },
    delay: 5, retryMs: 5,
  }).open();
  gone.update((r) => { r.decisions.e1 = 'keep'; });
  await gone.flush();
  await new Promise((r) => setTimeout(r, 40));
  assert.equal(calls, 1);
  a.close();
  gone.close();
});

test('leaving the page sends what is not saved yet at once', async () => {
  const svc = fakeService();
  const a = await tab(svc, { delay: 10000 });
  a.flushOnExit();
  await new Promise((r) => setTimeout(r, 10));
  assert.equal(svc.saves, 0, 'nothing to send');
  a.update((r) => { r.trims.e1 = [2, 8]; });
  a.flushOnExit();
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(normalise(svc.review).trims, { e1: [2, 8] });
  a.close();
});
