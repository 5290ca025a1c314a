// The whole road in a real browser: open a recording by path, follow the analysis, review the
// cards, reject and keep with the keyboard, trim, play a clip, add a missed moment, render a 9:16
// montage, play and download it, restart the service, reopen the analysis from the list with its
// review as the service kept it, and delete it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { api, launchBrowser, makeClip, openPage, scratch, screenshot, startService, waitFor } from './support.mjs';

const EVENTS = ['4:knock', '10:elimination', '15:knock'];

test('the whole road on a generated clip', { timeout: 540000 }, async () => {
  const dir = scratch('road');
  const workRoot = path.join(dir, 'jobs');
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 20, events: EVENTS });
  let svc = await startService({ workRoot });
  const browser = await launchBrowser();
  try {
    const { page, requests, errors } = await openPage(browser, { acceptDownloads: true });
    await page.goto(`${svc.base}/`);
    await page.fill('#ign', 'TrovikAce');
    await page.fill('#source-path', clip);
    await screenshot(page, 'open');
    await page.click('#path-form button[type=submit]');
    await page.waitForSelector('#screen-analysis:not([hidden])');
    await screenshot(page, 'analysis');

    await page.waitForSelector('#screen-review:not([hidden])', { timeout: 240000 });
    await page.waitForSelector('#cards[data-frames-ready="yes"]', { timeout: 60000 });
    const cards = page.locator('#cards .card');
    assert.equal(await cards.count(), EVENTS.length, 'one card per event');
    const frames = await page.$$eval('#cards .thumb img', (imgs) => imgs.map((i) => i.complete && i.naturalWidth));
    assert.ok(frames.every((w) => w > 0), `every card shows its frame: ${frames}`);
    await screenshot(page, 'review');
    const jobId = new URL(page.url()).hash.split('/')[2];
    assert.match(jobId, /^[0-9a-f]{32}$/);

    // Keyboard: next, reject; previous, keep.
    await cards.nth(0).locator('.meta').click();
    await page.keyboard.press('j');
    await page.keyboard.press('r');
    await page.keyboard.press('k');
    await page.keyboard.press('a');
    assert.equal(await cards.nth(1).locator('.reject').getAttribute('aria-pressed'), 'true');
    assert.equal(await cards.nth(0).locator('.keep').getAttribute('aria-pressed'), 'true');
    assert.match(await page.textContent('#review-summary'), /1 kept · 1 rejected/);

    // Trim the first clip: five steps of 0.1 s later start.
    const before = await page.inputValue('#trim-start');
    await page.focus('#trim-start');
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowRight');
    const after = Number(await page.inputValue('#trim-start'));
    assert.ok(Math.abs(after - (Number(before) + 0.5)) < 1e-6, `start moved from ${before} to ${after}`);
    const review = async () => (await api(svc, 'GET', `/api/highlights/${jobId}/review`)).review;
    await waitFor(async () => (await review()).trims?.['event-001']?.[0] === after, { what: 'the trim saved by the service' });

    // Play the clip from the source (byte ranges let the element seek).
    await page.click('#play-clip');
    await waitFor(() => page.$eval('#player', (v) => v.readyState >= 2 && v.currentTime > 0), { what: 'the clip to play', timeout: 30000 });

    // A moment the analysis missed.
    await page.fill('#moment-time', '0:17.5');
    await page.click('#moment-form button[type=submit]');
    await waitFor(async () => (await cards.count()) === EVENTS.length + 1, { what: 'the added card' });
    const manual = page.locator('#cards .card[data-id="manual-001"]');
    assert.equal(await manual.locator('.keep').getAttribute('aria-pressed'), 'true', 'an added moment is kept');
    await waitFor(() => manual.locator('img').evaluate((i) => i.complete && i.naturalWidth > 0), { what: 'the manual frame', timeout: 30000 });

    // A 9:16 montage of the two kept clips.
    await page.waitForSelector('#render-start');
    await page.selectOption('#m-aspect', '9:16');
    await page.selectOption('#m-quality', 'small');
    await page.fill('#m-name', 'road test');
    const { trims } = await review();
    await page.click('#render-start');
    await page.waitForSelector('#montage-result:not([hidden])', { timeout: 300000 });
    await page.$eval('#montage-result', (el) => el.scrollIntoView());
    await waitFor(() => page.$eval('#montage-video', (v) => v.readyState >= 1 && v.duration > 0), { what: 'the montage metadata', timeout: 30000 });
    const first = trims['event-001'];
    const expected = (first[1] - first[0]) + 6;  // the manual clip keeps its default 6 s
    const duration = await page.$eval('#montage-video', (v) => v.duration);
    assert.ok(Math.abs(duration - expected) < 0.75, `montage lasts ${duration} s, clips ${expected} s`);
    await page.$eval('#montage-video', (v) => { v.muted = true; return v.play(); });
    await waitFor(() => page.$eval('#montage-video', (v) => v.currentTime > 0.2), { what: 'the montage to play', timeout: 30000 });
    const size = await page.$eval('#montage-video', (v) => [v.videoWidth, v.videoHeight]);
    assert.deepEqual(size, [1080, 1920]);
    await screenshot(page, 'montage');

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#montage-download')]);
    assert.equal(download.suggestedFilename(), 'road-test.mp4');
    const file = await download.path();
    const bytes = fs.readFileSync(file);
    assert.equal(bytes.subarray(4, 8).toString(), 'ftyp');

    // Restart: the analysis is taken back and shows in the list.
    await svc.stop();
    svc = await startService({ workRoot, port: svc.port });
    await page.goto(`${svc.base}/#/library`);
    const row = page.locator(`#library-jobs li[data-job="${jobId}"]`);
    await row.waitFor();
    assert.match(await row.textContent(), /match\.mp4.*4 moments/);
    await screenshot(page, 'library');
    await row.locator('button.primary').click();
    await page.waitForSelector('#screen-review:not([hidden])');
    await waitFor(async () => (await cards.count()) === 4, { what: 'the reopened cards' });
    assert.match(await page.locator('#cards .card[data-id="event-002"]').getAttribute('class'), /\brejected\b/);

    assert.match(await page.locator('#cards .card[data-id="event-001"]').getAttribute('class'), /\bkept\b/);
    assert.match(await page.locator('#cards .card[data-id="manual-001"]').getAttribute('class'), /\bkept\b/);
    assert.equal(await page.evaluate(() => localStorage.getItem('trovik.reviews')), null, 'the browser keeps no review');

    // Delete it from the list: gone from the service, its files and the list.
    await page.goto(`${svc.base}/#/library`);
    const del = row.locator('button.danger');
    await del.click();
    await del.click();
    await waitFor(async () => (await row.count()) === 0, { what: 'the deleted row to go' });
    assert.ok(!fs.existsSync(path.join(workRoot, jobId)));
    assert.equal(await page.locator('#library-jobs li').count(), 1, 'one list, now empty');
    assert.match(await page.textContent('#library-jobs'), /No analyses yet/);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
