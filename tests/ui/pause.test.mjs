// Space on the review plays the clip, pauses it and resumes it where it stopped; P plays it from
// its start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, makeClip, openPage, openReview, restoredJob, scratch, someCandidates, startService, waitFor } from './support.mjs';

test('Space pauses and resumes the clip; P plays it from its start', { timeout: 120000 }, async () => {
  const dir = scratch('pause');
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 20 });
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    const id = await restoredJob(svc, clip, someCandidates([8, 15]));
    const { page, errors } = await openPage(browser);
    await openReview(page, svc, id);
    await page.locator('#cards .card').first().locator('.meta').click();
    await page.$eval('#player', (v) => { v.muted = true; });
    const start = Number(await page.inputValue('#trim-start'));
    const player = () => page.$eval('#player', (v) => ({ paused: v.paused, t: v.currentTime }));

    await page.keyboard.press(' ');
    await waitFor(async () => { const p = await player(); return !p.paused && p.t > start + 1; }, { what: 'the clip to play a second', timeout: 30000 });
    const before = (await player()).t;
    await page.keyboard.press(' ');
    await waitFor(async () => (await player()).paused, { what: 'Space to pause it' });
    const pausedAt = (await player()).t;
    assert.ok(pausedAt >= before - 0.05 && pausedAt < before + 1, `paused at ${pausedAt}, where it was (${before}), not restarted`);
    await new Promise((resolve) => setTimeout(resolve, 600));
    const still = await player();
    assert.ok(still.paused && Math.abs(still.t - pausedAt) < 0.01, `it stays where it paused: ${JSON.stringify(still)}`);

    await page.keyboard.press(' ');
    await waitFor(async () => { const p = await player(); return !p.paused && p.t > pausedAt + 0.2; }, { what: 'Space to resume it', timeout: 10000 });
    const resumed = await player();
    assert.ok(resumed.t >= pausedAt, `resumed from ${pausedAt}, not from the start (${start}): at ${resumed.t}`);

    await page.keyboard.press('p');
    await waitFor(async () => { const p = await player(); return !p.paused && p.t < pausedAt - 0.5; }, { what: 'P to play it from its start', timeout: 10000 });
    assert.ok((await player()).t >= start - 0.05);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
