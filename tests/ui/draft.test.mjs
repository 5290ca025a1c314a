// "Render draft" beside the full render: the same clips, small and fast; the draft plays in the
// page and is listed among the montages with a "Draft" tag.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { api, launchBrowser, makeClip, openPage, openReview, restoredJob, scratch, screenshot, someCandidates, startService, waitFor } from './support.mjs';

test('a draft render from the form is listed with its tag and plays', { timeout: 300000 }, async () => {
  const dir = scratch('draft');
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 20 });
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    const doc = await api(svc, 'GET', '/openapi.json');
    const body = doc.paths['/api/highlights/{job_id}/montage'].post.requestBody.content['application/json'].schema;
    const ref = (s) => (s && s.$ref ? doc.components.schemas[s.$ref.split('/').pop()] : s);
    const settings = ref(ref(body).properties.settings);
    const declared = ref(settings.anyOf ? settings.anyOf.find((v) => ref(v).type !== 'null') : settings);
    assert.equal(declared.properties.draft?.type, 'boolean', 'the settings declare draft');
    const id = await restoredJob(svc, clip, someCandidates([5, 14]));
    const { page, errors } = await openPage(browser);
    await openReview(page, svc, id);
    await page.locator('#cards .card[data-id="event-001"] .keep').click();
    await page.waitForSelector('#render-draft');
    // Beside the full render, and not one of the settings kept with the review.
    assert.equal(await page.locator('.render-buttons button').count(), 2);
    assert.equal(await page.locator('#m-draft').count(), 0);
    await page.fill('#m-name', 'first look');
    await page.click('#render-draft');
    await page.waitForSelector('#montage-result:not([hidden])', { timeout: 240000 });
    await waitFor(() => page.$eval('#montage-video', (v) => v.readyState >= 1 && v.videoWidth > 0),
      { what: 'the draft to load', timeout: 30000 });
    assert.equal(await page.textContent('#montage-download'), 'Download the draft');

    const { montages } = await api(svc, 'GET', `/api/highlights/${id}/montages`);
    assert.equal(montages.length, 1);
    assert.match(montages[0].filename, /-draft\.mp4$/);
    assert.equal(montages[0].settings.draft, true);
    const item = page.locator('#montage-list li');
    await item.first().waitFor();
    assert.equal(await item.count(), 1);
    assert.equal(await item.locator('.tag.draft').textContent(), 'Draft');
    assert.match(await item.locator('strong').textContent(), /-draft\.mp4 Draft$/);
    // The list's Play plays it too.
    await page.$eval('#montage-video', (v) => { v.removeAttribute('src'); v.load(); });
    await item.locator('button:has-text("Play")').click();
    await waitFor(() => page.$eval('#montage-video', (v) => v.readyState >= 1 && v.src.includes(`/montages/`)),
      { what: 'the listed draft to load', timeout: 30000 });
    const saved = (await api(svc, 'GET', `/api/highlights/${id}/review`)).review.montage;
    assert.ok(!saved || !saved.settings || !('draft' in saved.settings), 'a draft is no setting of the review');
    await screenshot(page, 'draft');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
