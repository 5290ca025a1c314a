// One review open in two tabs: each tab's decisions and trims reach the other within a few
// seconds without taking the focus or moving a handle being held, a reload loses nothing (also a change made just before it),
// and two saves made before either tab saw the other's both survive (the second is refused with
// 409 and merged).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  ARTIFACTS, api, decisionOf, launchBrowser, makeClip, openPage, openReview, restoredJob, scratch, screenshot,
  someCandidates, startService, waitFor,
} from './support.mjs';

const card = (page, id) => page.locator(`#cards .card[data-id="${id}"]`);
const savedReview = async (svc, id) => (await api(svc, 'GET', `/api/highlights/${id}/review`));
const trimOf = async (page) => [Number(await page.inputValue('#trim-start')), Number(await page.inputValue('#trim-end'))];

test('two tabs keep one review in step', { timeout: 240000 }, async (t) => {
  const dir = scratch('tabs');
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 20 });
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  const figures = [];
  const note = (line) => { figures.push(line); t.diagnostic(line); };
  try {
    const id = await restoredJob(svc, clip, someCandidates([4, 10, 15, 18]));
    const { page: a, context, errors } = await openPage(browser);
    const b = await context.newPage();
    b.on('pageerror', (e) => errors.push(String(e)));
    await openReview(a, svc, id);
    await openReview(b, svc, id);

    // The time from a click in one tab to the change showing in the other (a figure for the log:
    // a 300 ms pause before the save plus up to one 2 s poll).
    const seen = async (from, to, cardId, want, what) => {
      const t0 = Date.now();
      await card(from, cardId).locator(want === 'keep' ? '.keep' : '.reject').click();
      const clicked = Date.now();
      await waitFor(async () => (await decisionOf(to, cardId)) === want, { what, timeout: 30000, interval: 20 });
      note(`${what}: seen ${Date.now() - clicked} ms after the click (${clicked - t0} ms to click)`);
    };

    // A keeps the first moment, rejects the second and trims the first; B keeps the third.
    await seen(a, b, 'event-001', 'keep', 'A\'s keep in B');
    await card(b, 'event-003').locator('.keep').click();
    const focused = await b.evaluate(() => document.activeElement.getAttribute('aria-label'));
    await card(a, 'event-002').locator('.reject').click();
    await card(a, 'event-001').locator('.meta').click();
    await a.focus('#trim-start');
    for (let i = 0; i < 5; i++) await a.keyboard.press('ArrowRight');
    const trimmed = await trimOf(a);
    const trimAt = Date.now();
    await waitFor(async () => (await decisionOf(a, 'event-003')) === 'keep', { what: 'B\'s keep in A', timeout: 30000 });
    await waitFor(async () => (await decisionOf(b, 'event-002')) === 'reject', { what: 'A\'s reject in B', timeout: 30000 });
    // B shows the first moment in its clip panel: A's trim lands there.
    await waitFor(async () => JSON.stringify(await trimOf(b)) === JSON.stringify(trimmed), { what: 'A\'s trim in B', timeout: 30000, interval: 20 });
    note(`A's trim in B: seen ${Date.now() - trimAt} ms after the last key press`);
    assert.equal(await b.evaluate(() => document.activeElement.getAttribute('aria-label')), focused, 'B keeps its focus');
    for (const page of [a, b]) {
      assert.deepEqual([await decisionOf(page, 'event-001'), await decisionOf(page, 'event-002'), await decisionOf(page, 'event-003')],
        ['keep', 'reject', 'keep']);
    }
    await screenshot(b, 'tabs-b');

    // A trim that arrives while B holds a handle waits until the handle is let go.
    const held = await trimOf(b);
    const box = await b.locator('#trim-start').boundingBox();
    const [min, max] = await b.$eval('#trim-start', (r) => [Number(r.min), Number(r.max)]);
    const thumb = 16;  // pressed anywhere on the thumb, a handle does not jump
    await b.mouse.move(box.x + thumb / 2 + ((held[0] - min) / (max - min)) * (box.width - thumb), box.y + box.height / 2);
    await b.mouse.down();
    assert.deepEqual(await trimOf(b), held, 'pressing the handle moves nothing');
    await a.focus('#trim-start');
    for (let i = 0; i < 5; i++) await a.keyboard.press('ArrowRight');
    const moved = await trimOf(a);
    await card(a, 'event-002').locator('.reject').click();  // takes the rejection back: a sign B has polled
    await waitFor(async () => (await decisionOf(b, 'event-002')) === '', { what: 'A\'s change while B holds the handle', timeout: 30000 });
    assert.deepEqual(await trimOf(b), held, 'the held handle stays put');
    await b.mouse.up();
    await waitFor(async () => JSON.stringify(await trimOf(b)) === JSON.stringify(moved), { what: 'A\'s trim once the handle is let go' });

    await seen(b, a, 'event-004', 'keep', 'B\'s keep in A');
    await seen(a, b, 'event-004', 'reject', 'A\'s reject in B');

    // A change just before a reload is not lost.
    await card(a, 'event-003').locator('.reject').click();
    await a.reload();
    await a.waitForSelector('#cards .card');
    await waitFor(async () => (await decisionOf(a, 'event-003')) === 'reject', { what: 'the change made before the reload' });
    assert.deepEqual([await decisionOf(a, 'event-001'), await decisionOf(a, 'event-002'), await decisionOf(a, 'event-004')],
      ['keep', '', 'reject']);
    await card(a, 'event-001').locator('.meta').click();
    assert.deepEqual(await trimOf(a), moved, 'the trim after the reload');
    let saved = await savedReview(svc, id);
    assert.deepEqual(saved.review.trims['event-001'], moved);

    // Both tabs change before either polls (their reads of the review are held back): A saves
    // first, B's save is refused with the current review, merged and saved on top of it.
    await waitFor(async () => (await decisionOf(b, 'event-003')) === 'reject', { what: 'the reload\'s change in B', timeout: 30000 });
    const holdReads = (route) => (route.request().method() === 'GET' ? route.abort() : route.continue());
    const conflicts = [];
    b.on('response', (r) => { if (r.url().endsWith('/review') && r.status() === 409) conflicts.push(r.url()); });
    await a.route('**/review', holdReads);
    await b.route('**/review', holdReads);
    const before = (await savedReview(svc, id)).revision;
    await card(a, 'event-004').locator('.keep').click();
    await waitFor(async () => (await savedReview(svc, id)).revision === before + 1, { what: 'A\'s save' });
    await card(b, 'event-002').locator('.keep').click();
    await waitFor(async () => (await savedReview(svc, id)).revision === before + 2, { what: 'B\'s merged save' });
    assert.equal(conflicts.length, 1, 'B met one conflict');
    saved = await savedReview(svc, id);
    assert.deepEqual(saved.review.decisions, { 'event-001': 'keep', 'event-002': 'keep', 'event-003': 'reject', 'event-004': 'keep' });
    assert.deepEqual(saved.review.trims['event-001'], moved);
    assert.equal(await decisionOf(b, 'event-004'), 'keep', 'B shows A\'s change as soon as it merged');
    await a.unroute('**/review');
    await b.unroute('**/review');
    await waitFor(async () => (await decisionOf(a, 'event-002')) === 'keep', { what: 'B\'s merged change in A', timeout: 30000 });
    assert.deepEqual(errors, []);
  } finally {
    fs.writeFileSync(path.join(ARTIFACTS, 'tabs-latency.txt'), `${figures.join('\n')}\n`);
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
