// The montage panel as a player uses it at a desktop (1366x768) and a phone (390x844): after
// "Render montage" or "Make my reel" the progress and then the result come into view; a vertical
// result plays in its own shape; every render plays its own file (a draft after a full render
// reports the draft's size); a deleted montage is asked about first and leaves the screen; the
// reel takes the form's music level and ducking; a music file can be chosen and uploaded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { api, launchBrowser, makeClip, openPage, openReview, restoredJob, scratch, screenshot, someCandidates, startService, waitFor } from './support.mjs';

// Whether an element is shown wholly inside the window and any panel around it that scrolls:
// null when it is, else where it is.
const insideWindow = (page, selector) => page.$eval(selector, (el) => {
  const r = el.getBoundingClientRect();
  let bottom = window.innerHeight, top = 0;
  for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
    if (!/(auto|scroll)/.test(getComputedStyle(p).overflowY)) continue;
    const box = p.getBoundingClientRect();
    top = Math.max(top, box.top);
    bottom = Math.min(bottom, box.bottom);
  }
  return r.height > 0 && r.top >= top && r.bottom <= bottom ? null
    : `${el.id}: top ${Math.round(r.top)}, bottom ${Math.round(r.bottom)}, visible from ${Math.round(top)} to ${Math.round(bottom)}`;
});

// Clicks `button`, then sees the render's progress, then its result, each inside the window.
async function renderInView(page, button) {
  await page.click(button);
  await waitFor(async () => (await page.$eval('#render-progress', (el) => !el.hidden)) &&
    (await insideWindow(page, '#render-progress')) === null, { what: 'the progress in view', timeout: 60000 });
  await page.waitForSelector('#montage-result:not([hidden])', { timeout: 240000 });
  await waitFor(() => page.$eval('#montage-video', (v) => v.readyState >= 1 && v.videoWidth > 0), { what: 'the result to load', timeout: 30000 });
  // Its shape is known now; the result is brought into view once it has it.
  await waitFor(async () => (await insideWindow(page, '#montage-result')) === null, { what: 'the result in view', timeout: 5000 })
    .catch(async () => assert.fail(await insideWindow(page, '#montage-result')));
}

const player = (page) => page.$eval('#montage-video', (v) => {
  const r = v.getBoundingClientRect();
  return { videoWidth: v.videoWidth, videoHeight: v.videoHeight, duration: v.duration, width: r.width, height: r.height,
    panel: v.parentElement.getBoundingClientRect().width, src: v.getAttribute('src') || '' };
});

test('desktop: progress and result in view, a vertical result stands tall, each render plays its own file, a delete asks first',
  { timeout: 420000 }, async () => {
    const dir = scratch('montage-result');
    const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 20 });
    const svc = await startService({ workRoot: path.join(dir, 'jobs') });
    const browser = await launchBrowser();
    try {
      // Enough cards that the list is longer than the window and the panel beside it.
      const id = await restoredJob(svc, clip, someCandidates([2, 3.5, 5, 6.5, 8, 9.5, 11, 12.5, 14, 15.5, 17, 18.5]));
      const { page, errors } = await openPage(browser, { viewport: { width: 1366, height: 768 } });
      await openReview(page, svc, id);
      await page.locator('#cards .card[data-id="event-003"] .keep').click();
      await page.waitForSelector('#render-start:not([disabled])');
      await page.selectOption('#m-aspect', '9:16');

      await renderInView(page, '#render-start');
      const full = await player(page);
      assert.deepEqual([full.videoWidth, full.videoHeight], [1080, 1920]);
      // Its own shape, not a 16:9 box: at least 360 px tall, as wide as 9:16 makes it.
      assert.ok(full.height >= 360, `vertical player ${full.width}x${full.height}`);
      assert.ok(Math.abs(full.width / full.height - 9 / 16) < 0.02, `vertical player ${full.width}x${full.height}`);
      await screenshot(page, 'montage-result-desktop');

      // The draft plays the draft, not the render before it.
      await renderInView(page, '#render-draft');
      await waitFor(async () => (await player(page)).videoWidth === 360, { what: 'the draft in the player', timeout: 10000 })
        .catch(async () => assert.fail(`the player plays ${JSON.stringify(await player(page))} after the draft`));
      const draft = await player(page);
      assert.deepEqual([draft.videoWidth, draft.videoHeight], [360, 640]);
      const { montages } = await api(svc, 'GET', `/api/highlights/${id}/montages`);
      assert.equal(montages.length, 2);
      assert.ok(Math.abs(draft.duration - montages[0].length) < 0.2, `draft ${draft.duration} s, listed ${montages[0].length} s`);
      assert.ok(draft.src.includes(montages[0].montage_id), draft.src);
      assert.equal(await page.textContent('#montage-download'), 'Download the draft');

      // Deleting the draft asks first; "Keep it" keeps it.
      const item = page.locator('#montage-list li', { hasText: montages[0].filename });
      await item.locator('button:has-text("Delete")').click();
      assert.equal((await api(svc, 'GET', `/api/highlights/${id}/montages`)).montages.length, 2, 'one click deleted nothing');
      await item.locator('button:has-text("Keep it")').click();
      await item.locator('button:has-text("Delete")').click();
      await item.locator('button:has-text("Delete for good")').click();
      await waitFor(async () => (await api(svc, 'GET', `/api/highlights/${id}/montages`)).montages.length === 1,
        { what: 'the draft to be deleted' });
      // Nothing of it stays: no player, no download of a file that is gone.
      await page.waitForSelector('#montage-result', { state: 'hidden' });
      assert.equal(await page.$eval('#montage-video', (v) => v.getAttribute('src')), null);
      assert.equal(await page.textContent('#montage-note'), `Deleted ${montages[0].filename}.`);
      await waitFor(async () => (await page.locator('#montage-list li').count()) === 1, { what: 'the list without the draft' });
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
      await svc.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

test('phone: the reel takes the form\'s music level and ducking, plays full width in view, and a music file can be uploaded',
  { timeout: 420000 }, async () => {
    const dir = scratch('montage-phone');
    const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 20 });
    const music = path.join(dir, 'My Music', 'beat.wav');
    fs.mkdirSync(path.dirname(music));
    const made = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=20',
      '-ar', '44100', '-y', music]);
    assert.equal(made.status, 0, String(made.stderr));
    const svc = await startService({ workRoot: path.join(dir, 'jobs') });
    const browser = await launchBrowser();
    try {
      const id = await restoredJob(svc, clip, someCandidates([5, 14]));
      const { page, errors } = await openPage(browser, { viewport: { width: 390, height: 844 } });
      await openReview(page, svc, id);
      await page.locator('#cards .card[data-id="event-001"] .keep').click();
      await page.waitForSelector('#make-reel:not([disabled])');
      // The path as a file manager copies it, in quotes; -10 dB and no ducking.
      await page.fill('#m-music-path', `'${music}'`);
      await page.fill('#m-music-gain', '-10');
      await page.uncheck('#m-music-duck');

      await renderInView(page, '#make-reel');
      const reel = await player(page);
      assert.deepEqual([reel.videoWidth, reel.videoHeight], [1080, 1920]);
      assert.ok(Math.abs(reel.width - reel.panel) <= 1, `phone player ${reel.width} px in a ${reel.panel} px panel`);
      assert.ok(Math.abs(reel.width / reel.height - 9 / 16) < 0.02, `phone player ${reel.width}x${reel.height}`);
      const { montages } = await api(svc, 'GET', `/api/highlights/${id}/montages`);
      assert.equal(montages.length, 1);
      assert.deepEqual(montages[0].settings.music, { path: music, gain_db: -10, duck: false });
      await screenshot(page, 'montage-result-phone');

      // A file chosen in the page goes into the analysis; its path fills the field.
      // The picker offers the types the service declares for its music upload.
      const accept = await page.getAttribute('#m-music-file', 'accept');
      for (const ext of ['.mp3', '.m4a', '.wav', '.flac', '.ogg', '.opus', '.aac']) assert.ok(accept.split(',').includes(ext), accept);
      await page.setInputFiles('#m-music-file', music);
      await waitFor(async () => (await page.inputValue('#m-music-path')).endsWith('/music/beat.wav'), { what: 'the uploaded path' });
      const uploaded = await page.inputValue('#m-music-path');
      assert.ok(uploaded.startsWith(path.join(dir, 'jobs', id)), uploaded);
      assert.equal(fs.readFileSync(uploaded).length, fs.statSync(music).size);
      await waitFor(async () => (await api(svc, 'GET', `/api/highlights/${id}/review`)).review.montage?.settings?.music?.path === uploaded,
        { what: 'the uploaded path kept with the review' });
      // A file the service does not take is refused in its words.
      const notMusic = path.join(dir, 'notes.txt');
      fs.writeFileSync(notMusic, 'la la');
      await page.$eval('#m-music-file', (el) => el.removeAttribute('accept'));
      await page.setInputFiles('#m-music-file', notMusic);
      await waitFor(async () => (await page.textContent('#m-music-note')) === 'Choose an MP3, M4A, AAC, WAV, FLAC, OGG or Opus music file.',
        { what: 'the refusal of a text file' });
      assert.equal(await page.inputValue('#m-music-path'), uploaded);
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
      await svc.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
