// What the player did to a review is kept by the service: decisions, trims, a moment added by hand
// (kept from the start) and the montage settings come back after a restart of the service, in
// another tab and after a reload; a review an earlier page kept in the browser is handed to the
// service once; "My analyses" is one list from the service. The cards label their signal bars.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  api, decisionOf, launchBrowser, makeClip, openPage, openReview, restoredJob, scratch, screenshot, someCandidates,
  startService, waitFor,
} from './support.mjs';

const card = (page, id) => page.locator(`#cards .card[data-id="${id}"]`);
const review = async (svc, id) => (await api(svc, 'GET', `/api/highlights/${id}/review`));

async function montageForm(page) {
  await page.waitForSelector('#render-start');
  return {
    aspect: await page.inputValue('#m-aspect'),
    quality: await page.inputValue('#m-quality'),
    name: await page.inputValue('#m-name'),
    title: await page.inputValue('#m-title-text'),
  };
}

test('a review outlives a restart, a reload and the browser that first kept it', { timeout: 240000 }, async () => {
  const dir = scratch('kept');
  const workRoot = path.join(dir, 'jobs');
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 20 });
  let svc = await startService({ workRoot });
  const browser = await launchBrowser();
  try {
    const id = await restoredJob(svc, clip, someCandidates([4, 10, 15]));
    const { page, context, errors } = await openPage(browser);
    await openReview(page, svc, id);

    // The signal bars carry the titles the service gives its signals, visibly.
    const doc = await api(svc, 'GET', '/openapi.json');
    const signals = doc.components.schemas.EventCandidate.properties.signals;
    const named = signals.$ref ? doc.components.schemas[signals.$ref.split('/').pop()] : signals;
    const titles = Object.entries(named.properties)
      .filter(([key]) => key !== 'overall' && key !== 'player_name').map(([, s]) => s.title);
    const labels = await card(page, 'event-001').locator('.signal-name').evaluateAll((els) =>
      els.map((e) => ({ text: e.textContent, shown: e.getBoundingClientRect().width > 0, cut: e.scrollWidth > e.clientWidth })));
    assert.deepEqual(labels.map((l) => l.text), titles);
    assert.ok(labels.every((l) => l.shown && !l.cut), `labels shown whole: ${JSON.stringify(labels)}`);

    // Decisions, a trim, a moment added by hand and the montage settings.
    await card(page, 'event-001').locator('.reject').click();
    await card(page, 'event-002').locator('.keep').click();
    await card(page, 'event-002').locator('.meta').click();
    await page.focus('#trim-end');
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowLeft');
    const trim = [Number(await page.inputValue('#trim-start')), Number(await page.inputValue('#trim-end'))];
    await page.fill('#moment-time', '0:12.5');
    await page.click('#moment-form button[type=submit]');
    await page.waitForSelector('#cards .card[data-id="manual-001"]');
    assert.equal(await decisionOf(page, 'manual-001'), 'keep', 'a moment added by hand is kept');
    await page.waitForSelector('#render-start');
    await page.selectOption('#m-aspect', '9:16-stack');
    await page.selectOption('#m-quality', 'small');
    await page.fill('#m-name', 'squad wipe');
    await page.fill('#m-title-text', 'Erangel, round 3');
    const settings = await montageForm(page);
    await waitFor(async () => (await review(svc, id)).review.montage?.settings?.title?.text === 'Erangel, round 3',
      { what: 'the montage settings saved' });
    const saved = (await review(svc, id)).review;
    assert.deepEqual(saved.decisions, { 'event-001': 'reject', 'event-002': 'keep', 'manual-001': 'keep' });
    assert.deepEqual(saved.trims['event-002'], trim);
    assert.deepEqual(saved.added.map((a) => a.id), ['manual-001']);
    assert.equal(saved.montage.settings.aspect, '9:16-stack');
    await waitFor(async () => (await page.textContent('#save-state')) === 'Saved', { what: 'the page to say it is saved' });

    // Another tab opens the same review with the same settings.
    const other = await context.newPage();
    await openReview(other, svc, id);
    assert.deepEqual(await montageForm(other), settings);
    await other.close();

    // A restart on the same work root; the page reloads.
    await svc.stop();
    svc = await startService({ workRoot, port: svc.port });
    await page.reload();
    await page.waitForSelector('#cards .card[data-id="manual-001"]');
    assert.deepEqual([await decisionOf(page, 'event-001'), await decisionOf(page, 'event-002'),
      await decisionOf(page, 'event-003'), await decisionOf(page, 'manual-001')], ['reject', 'keep', '', 'keep']);
    await card(page, 'event-002').locator('.meta').click();
    assert.deepEqual([Number(await page.inputValue('#trim-start')), Number(await page.inputValue('#trim-end'))], trim);
    assert.deepEqual(await montageForm(page), settings);
    await screenshot(page, 'kept-after-restart');

    // A review the earlier page kept in this browser: handed to the service once, then dropped;
    // one kept for an analysis the service no longer has goes when the list is shown.
    const second = await restoredJob(svc, clip, someCandidates([3, 8]));
    await page.evaluate(([jobId]) => localStorage.setItem('trovik.reviews', JSON.stringify({
      [jobId]: { jobId, filename: 'match.mp4', decisions: { 'event-001': 'reject', 'event-002': 'keep' }, trims: { 'event-002': [5, 10] } },
      ['0'.repeat(32)]: { jobId: '0'.repeat(32), filename: 'gone.mp4', decisions: {}, trims: {} },
    })), [second]);
    await openReview(page, svc, second);
    await waitFor(async () => (await review(svc, second)).revision === 1, { what: 'the old review handed over' });
    const handed = (await review(svc, second)).review;
    assert.deepEqual(handed.decisions, { 'event-001': 'reject', 'event-002': 'keep' });
    assert.deepEqual(handed.trims, { 'event-002': [5, 10] });
    assert.equal(await decisionOf(page, 'event-001'), 'reject');
    const left = await page.evaluate(() => Object.keys(JSON.parse(localStorage.getItem('trovik.reviews') || '{}')));
    assert.deepEqual(left, ['0'.repeat(32)]);

    // One list: every analysis of the service with its name, date and moments, to open or delete.
    await page.goto(`${svc.base}/#/library`);
    await page.waitForSelector(`#library-jobs li[data-job="${second}"]`);
    assert.equal(await page.locator('#library-jobs li').count(), 2);
    assert.match(await page.textContent(`#library-jobs li[data-job="${id}"]`), /match\.mp4.*4 moments/);
    assert.equal(await page.evaluate(() => localStorage.getItem('trovik.reviews')), null, 'the stale entry is dropped');
    await screenshot(page, 'kept-library');
    const del = page.locator(`#library-jobs li[data-job="${second}"] button.danger`);
    await del.click();
    await del.click();
    await waitFor(async () => (await page.locator('#library-jobs li').count()) === 1, { what: 'the deleted entry to go' });
    await page.locator(`#library-jobs li[data-job="${id}"] button.primary`).click();
    await page.waitForSelector('#cards .card[data-id="manual-001"]');
    assert.equal(await decisionOf(page, 'event-002'), 'keep');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
