import { test } from 'node:test';
import assert from 'node:assert/strict';

import { Screen } from '../../web/screen.js';

const tick = (ms = 0) => new Promise((resolve) => setTimeout(resolve, ms));

test('a disposed screen: what it waited for never lands, its listeners and loop are gone', async () => {
  let left = 0;
  const s = new (class extends Screen { left() { left++; } })();
  let release;
  const landed = [];
  s.wait(new Promise((resolve) => { release = resolve; })).then((v) => landed.push(['answer', v]), (e) => landed.push(['error', e]));
  s.wait(Promise.reject(new Error('before'))).catch((e) => landed.push(['early', e.message]));
  await tick();
  assert.deepEqual(landed, [['early', 'before']], 'a live screen gets its answers');

  const target = new EventTarget();
  let heard = 0;
  s.on(target, 'ping', () => heard++);
  let ticks = 0;
  s.poll(async () => { ticks++; return 5; });
  await tick(30);
  assert.ok(ticks >= 2, 'the loop runs while the screen lives');
  const bound = s.bound(() => 'ran');

  s.dispose();
  s.dispose();
  const ticksThen = ticks;
  release('late');
  target.dispatchEvent(new Event('ping'));
  await tick(30);
  assert.deepEqual(landed, [['early', 'before']], 'the late answer does not land');
  assert.equal(heard, 0, 'its listeners are gone');
  assert.equal(ticks, ticksThen, 'its loop stopped');
  assert.equal(s.signal.aborted, true, 'its requests are aborted');
  assert.equal(bound(), undefined);
  assert.equal(left, 1, 'left once');
});

test('the loop stops when a tick says so, and a new loop replaces a running one', async () => {
  const s = new Screen();
  const seen = [];
  s.poll(async () => { seen.push('a'); return seen.length < 3 ? 1 : null; });
  await tick(30);
  assert.deepEqual(seen, ['a', 'a', 'a']);
  seen.length = 0;
  s.poll(async () => { seen.push('b'); return 1; });
  s.poll(async () => { seen.push('c'); return 1; });
  await tick(20);
  s.dispose();
  assert.equal(seen.filter((x) => x === 'b').length, 1, 'the replaced loop ran once');
  assert.ok(seen.filter((x) => x === 'c').length > 1);
});
