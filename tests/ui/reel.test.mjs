// One click from a review to a vertical reel: "Make my reel" renders the kept moments as 9:16,
// shows the render's progress, plays the result in the page and lists it among the analysis'
// montages, where it can be deleted. Two kills 3 s apart are one clip: their cards say so, and
// the reel shows their footage once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { api, launchBrowser, makeClip, openPage, openReview, restoredJob, scratch, screenshot, someCandidates, startService, waitFor } from './support.mjs';

test('"Make my reel" makes a playable vertical reel in one click', { timeout: 300000 }, async () => {
  const dir = scratch('reel');
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 20 });
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    const id = await restoredJob(svc, clip, someCandidates([5, 8]));
    const { page, errors } = await openPage(browser);
    await openReview(page, svc, id);
    for (const card of ['event-001', 'event-002']) {
      assert.equal(await page.textContent(`#cards .card[data-id="${card}"] .streak`), 'double kill');
    }
    await page.waitForSelector('#make-reel:not([disabled])');
    const clicked = Date.now();
    await page.click('#make-reel');
    await page.waitForSelector('#montage-result:not([hidden])', { timeout: 240000 });
    const took = (Date.now() - clicked) / 1000;
    await waitFor(() => page.$eval('#montage-video', (v) => v.readyState >= 1), { what: 'the reel to load', timeout: 30000 });
    const size = await page.$eval('#montage-video', (v) => [v.videoWidth, v.videoHeight, v.duration]);
    assert.deepEqual(size.slice(0, 2), [1080, 1920]);
    const listed = await api(svc, 'GET', `/api/highlights/${id}/montages`);
    assert.equal(listed.montages.length, 1);
    assert.equal(listed.montages[0].settings.aspect, 'auto');  // framed by the recording's shape
    const render = await api(svc, 'GET', `/api/highlights/${id}/montage`);
    assert.deepEqual(render.plan, [{ start: 1, end: 10, ids: ['event-001', 'event-002'] }]);
    // The title, the merged clip less one crossfade, and each moment's 0.8 s slowed to half speed.
    assert.ok(Math.abs(size[2] - (2 + 9 - 0.3 + 2 * 0.8)) < 0.15, `reel length ${size[2]}`);
    await page.waitForSelector('#montage-list li');
    assert.equal(await page.locator('#montage-list li').count(), 1);
    fs.writeFileSync(path.join(process.env.TROVIK_UI_ARTIFACTS || dir, 'reel-timing.txt'),
      `from "Make my reel" to a playable file: ${took.toFixed(1)} s; reel length ${size[2].toFixed(2)} s, ` +
      `${listed.montages[0].size} bytes\n`);
    await screenshot(page, 'reel');
    // "My analyses" says the analysis has a montage.
    await page.goto(`${svc.base}/#/library`);
    await page.waitForSelector(`#library-jobs li[data-job="${id}"]`);
    assert.match(await page.textContent(`#library-jobs li[data-job="${id}"]`), /0:20\.0 · 2 moments · 1 montage(?!s)/);
    // Its picture: the earliest moment's frame.
    await waitFor(() => page.$eval(`#library-jobs li[data-job="${id}"] img.list-thumb`, (i) => i.complete && i.naturalWidth > 0),
      { what: 'the analysis picture' });
    await openReview(page, svc, id);
    await page.waitForSelector('#montage-list li');

    // Deleted from the list (asked first): gone from the service too.
    await page.click('#montage-list li button:has-text("Delete")');
    await page.click('#montage-list li button:has-text("Delete for good")');
    await waitFor(async () => (await api(svc, 'GET', `/api/highlights/${id}/montages`)).montages.length === 0,
      { what: 'the reel to be deleted' });
    await page.waitForSelector('#montages-title[hidden]', { state: 'attached' });
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The reel's length and preset sit beside its button, from the service's published rules; the
// reel fills the length asked with its best moments and the page lists what it took and why.
test('the reel takes the length asked and shows its picks with their reasons', { timeout: 300000 }, async () => {
  const dir = scratch('reel-length');
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 40 });
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    // A double kill (5 s, 8 s) and a single kill with a headshot that scores higher (30 s).
    const candidates = someCandidates([5, 8, 30]);
    candidates[2].score = 0.95;
    candidates[2].feed = { text: 'You eliminated Rex by headshot', killer: 'You', action: 'eliminated', headshot: true,
      weapon: null, victim: 'Rex', confidence: 0.9 };
    const id = await restoredJob(svc, clip, candidates, { duration: 40 });
    const { page, errors } = await openPage(browser);
    await openReview(page, svc, id);
    await page.waitForSelector('#make-reel:not([disabled])');
    assert.equal(await page.inputValue('#reel-length'), '30');
    const presets = await page.$$eval('#reel-preset option', (os) => os.map((o) => o.value));
    assert.deepEqual(presets, ['', 'shorts', 'reels', 'status', 'youtube']);
    // A Status reel is at most 60 s: the length follows the preset.
    await page.selectOption('#reel-preset', 'status');
    await page.fill('#reel-length', '90');
    await page.selectOption('#reel-preset', '');
    await page.selectOption('#reel-preset', 'status');
    assert.equal(await page.inputValue('#reel-length'), '60');
    // 14 s hold the title card and the double kill (1-10 s, 10.7 s with the blend, 12.3 s with its two
    // kills slowed), not the single kill as well.
    await page.selectOption('#reel-preset', '');
    await page.fill('#reel-length', '14');
    await page.click('#make-reel');
    await page.waitForSelector('#reel-picks li');
    const picks = await page.$$eval('#reel-picks li', (lis) => lis.map((li) => [li.dataset.ids, li.textContent]));
    assert.deepEqual(picks, [['event-001 event-002', '0:01.0–0:10.0 · double kill']]);
    assert.match(await page.textContent('#reel-summary'), /1 moment, 12\.3 s of 14 s/);
    await page.waitForSelector('#montage-result:not([hidden])', { timeout: 240000 });
    const render = await api(svc, 'GET', `/api/highlights/${id}/montage`);
    assert.deepEqual(render.plan, [{ start: 1, end: 10, ids: ['event-001', 'event-002'] }]);
    // With the default length the headshot comes too, in time order.
    await page.fill('#reel-length', '30');
    await page.click('#make-reel');
    await waitFor(async () => (await page.locator('#reel-picks li').count()) === 2, { what: 'two picks' });
    assert.deepEqual(await page.$$eval('#reel-picks li', (lis) => lis.map((li) => li.textContent)),
      ['0:01.0–0:10.0 · double kill', '0:26.0–0:32.0 · kill · headshot']);
    await page.waitForSelector('#montage-result:not([hidden])', { timeout: 240000 });
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
