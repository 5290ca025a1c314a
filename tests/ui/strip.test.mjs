// The strip under the player: frames large enough to judge, one request per card (the strip
// route's contact sheet, where the service has it), the request of a card left behind aborted;
// a click on a frame seeks the player there and moves the nearer end of the clip.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { api, launchBrowser, makeClip, openPage, openReview, restoredJob, scratch, screenshot, someCandidates, startService, waitFor } from './support.mjs';

const STRIP_ROUTE = '/api/highlights/{job_id}/strip/{candidate_id}';
const trimOf = async (page) => [Number(await page.inputValue('#trim-start')), Number(await page.inputValue('#trim-end'))];

async function setUp(name) {
  const dir = scratch(name);
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 20 });
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  const id = await restoredJob(svc, clip, someCandidates([5, 10, 15]));
  return {
    dir, svc, browser, id,
    async done() {
      await browser.close();
      await svc.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

test('a click on a frame seeks there and moves the nearer end of the clip', { timeout: 180000 }, async () => {
  const s = await setUp('strip-click');
  try {
    const { page, errors } = await openPage(s.browser);
    await openReview(page, s.svc, s.id);
    await page.locator('#cards .card[data-id="event-002"] .meta').click();
    await page.waitForSelector('#strip[data-state="sheet"], #strip[data-state="frames"]', { timeout: 60000 });
    const tiles = page.locator('#strip .tile');
    // Eight frames from 10 s before the kill to 4 s after, the whole strip in view at once.
    assert.deepEqual(await tiles.evaluateAll((els) => els.map((e) => Number(e.dataset.time))), [0, 2, 4, 6, 8, 10, 12, 14]);
    const view = await page.$eval('#strip', (s) => {
      const box = s.getBoundingClientRect();
      const inside = (r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.right <= window.innerWidth;
      return { scrolls: s.scrollWidth > s.clientWidth, tiles: [...s.querySelectorAll('.tile')].map((t) => inside(t.getBoundingClientRect()) && t.getBoundingClientRect().width) };
    });
    assert.ok(!view.scrolls && view.tiles.every((w) => w >= 40), `the whole strip in view: ${JSON.stringify(view)}`);
    assert.deepEqual(await trimOf(page), [6, 12]);

    const cases = [
      // tile, trim after the click: before the kill the start moves, after it the end, on it the nearer
      [2, [4, 12]],
      [7, [4, 14]],
      [5, [4, 10]],
      [3, [6, 10]],
    ];
    for (const [i, want] of cases) {
      await tiles.nth(i).scrollIntoViewIfNeeded();
      await tiles.nth(i).click();
      assert.deepEqual(await trimOf(page), want, `after frame ${i}`);
      const t = Number(await tiles.nth(i).getAttribute('data-time'));
      await waitFor(() => page.$eval('#player', (v, at) => v.readyState >= 1 && Math.abs(v.currentTime - at) < 0.1 && v.paused, t),
        { what: `the player at ${t} s`, timeout: 30000 });
    }
    // The selection drawn over the strip follows, and the review keeps the trim.
    const sel = await page.$eval('#strip .selection', (e) => [parseFloat(e.style.left), parseFloat(e.style.width)]);
    assert.ok(Math.abs(sel[0] - (6 / 14) * 100) < 0.01 && Math.abs(sel[1] - (4 / 14) * 100) < 0.01, `selection ${sel}`);
    await waitFor(async () => JSON.stringify((await api(s.svc, 'GET', `/api/highlights/${s.id}/review`)).review?.trims?.['event-002']) === '[6,10]',
      { what: 'the trim saved' });
    // The handles still work.
    await page.focus('#trim-end');
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await trimOf(page), [6, 10.1]);
    await screenshot(page, 'strip');
    assert.deepEqual(errors, []);
  } finally {
    await s.done();
  }
});

// Until the service has the strip route, the page's side is checked against a stand-in answered
// here: the route declared in the description, and a sheet (a frame of the moment) with the
// tiles' times by the route's formula.
async function standInStripRoute(page, svc) {
  await page.route('**/openapi.json', async (route) => {
    const response = await route.fetch();
    const doc = await response.json();
    doc.paths[STRIP_ROUTE] = { get: { parameters: [] } };
    await route.fulfill({ response, json: doc });
  });
  return async (route) => {
    const url = new URL(route.request().url());
    const [, , , job, , candidate] = url.pathname.split('/');
    const frame = await fetch(`${svc.base}/api/highlights/${job}/frame/${candidate}`);
    const { result } = await api(svc, 'GET', `/api/highlights/${job}`);
    const time = result.candidates.find((c) => c.id === candidate).time;
    const [from, to, count] = ['from', 'to', 'count'].map((k) => Number(url.searchParams.get(k)));
    const times = Array.from({ length: count }, (_, i) => Math.min(result.duration, Math.max(0, time + from + (i * (to - from)) / (count - 1))));
    await route.fulfill({ status: 200, contentType: 'image/jpeg', headers: { 'x-strip-times': times.join(',') }, body: Buffer.from(await frame.arrayBuffer()) });
  };
}

test('one strip request per card; leaving a card aborts its strip', { timeout: 180000 }, async () => {
  const s = await setUp('strip-requests');
  try {
    const real = !!(await api(s.svc, 'GET', '/openapi.json')).paths[STRIP_ROUTE];
    const { page, requests, errors } = await openPage(s.browser);
    const answer = real ? (route) => route.continue() : await standInStripRoute(page, s.svc);
    const aborted = [];
    page.on('requestfailed', (r) => { if (r.url().includes('/strip/')) aborted.push(r.url()); });
    // Strips answer slowly here, so that a card can be left while its strip is on the way.
    await page.route('**/strip/**', async (route) => {
      await new Promise((r) => setTimeout(r, 1500));
      await answer(route).catch(() => {});
    });
    const strips = () => requests.filter((r) => r.url.includes('/strip/')).map((r) => new URL(r.url));
    await openReview(page, s.svc, s.id);
    await page.waitForSelector('#cards[data-frames-ready="yes"]', { timeout: 60000 });
    await waitFor(() => strips().length === 1, { what: 'the first card\'s strip requested' });
    // J twice, quickly: the first two strips are left on the way; the last one loads.
    await page.keyboard.press('j');
    await page.keyboard.press('j');
    await page.waitForSelector('#strip[data-state="sheet"]', { timeout: 60000 });
    const asked = strips();
    assert.deepEqual(asked.map((u) => u.pathname.split('/').pop()), ['event-001', 'event-002', 'event-003'], 'one request per card');
    assert.deepEqual(aborted.map((u) => new URL(u).pathname.split('/').pop()), ['event-001', 'event-002'], 'the cards left');
    assert.deepEqual([...asked[2].searchParams].filter(([k]) => k !== 'media'), [['from', '-10'], ['to', '4'], ['count', '8']]);
    assert.equal(requests.filter((r) => /\/frame\/[^?]*\?(.*&)?offset=/.test(r.url)).length, 0, 'no frame-by-frame strip');
    // The tiles take the times the service sent (a frame's time may be a little off the formula's),
    // and show its sheet.
    const sheet = await page.evaluate(async () => {
      const tiles = [...document.querySelectorAll('#strip .tile')];
      return { times: tiles.map((e) => Number(e.dataset.time)), image: tiles.every((e) => e.style.backgroundImage.startsWith('url("blob:')) };
    });
    assert.ok(sheet.image, 'the tiles show the sheet');
    const want = [5, 7, 9, 11, 13, 15, 17, 19];
    assert.ok(sheet.times.every((t, i) => Math.abs(t - want[i]) < 0.05), `tile times ${sheet.times}`);
    assert.deepEqual(errors, []);
  } finally {
    await s.done();
  }
});
