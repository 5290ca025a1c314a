// Back and Forward move between the screens: the open screen, the list and a review, and a
// finished analysis (whose screen moves on to its review by itself) never traps Back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, makeClip, openPage, restoredJob, scratch, someCandidates, startService, waitFor } from './support.mjs';

const SCREENS = ['open', 'analysis', 'review', 'library'];

async function screenOf(page) {
  for (const s of SCREENS) if (await page.isVisible(`#screen-${s}`)) return s;
  return '';
}

async function expectScreen(page, want, what) {
  await waitFor(async () => (await screenOf(page)) === want, { what: `${what}: the ${want} screen`, timeout: 30000 });
}

test('Back and Forward move between the screens', { timeout: 120000 }, async () => {
  const dir = scratch('history');
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 12 });
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    const id = await restoredJob(svc, clip, someCandidates([3, 8]), { duration: 12 });
    const { page, errors } = await openPage(browser);
    await page.goto(`${svc.base}/`);
    await expectScreen(page, 'open', 'first');
    await page.click('[data-nav="library"]');
    await expectScreen(page, 'library', 'the list');
    await page.click(`#library-jobs li[data-job="${id}"] button.primary`);
    await expectScreen(page, 'review', 'opened from the list');
    await page.waitForSelector('#cards .card');

    const steps = [
      ['goBack', 'library'], ['goBack', 'open'], ['goForward', 'library'], ['goForward', 'review'],
      ['goBack', 'library'], ['goForward', 'review'],
    ];
    for (const [how, want] of steps) {
      await page[how]();
      await expectScreen(page, want, how);
    }
    assert.equal(await page.locator('#cards .card').count(), 2, 'the review is whole again after Forward');

    // An analysis that is done moves on to its review in place of its own entry: one Back leaves.
    await page.click('[data-nav="library"]');
    await expectScreen(page, 'library', 'the list again');
    await page.evaluate((job) => { location.hash = `#/analysis/${job}`; }, id);
    await expectScreen(page, 'review', 'a finished analysis');
    assert.equal(new URL(page.url()).hash, `#/review/${id}`);
    await page.goBack();
    await expectScreen(page, 'library', 'Back from the review of a finished analysis');
    await page.goForward();
    await expectScreen(page, 'review', 'Forward to it');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
