// An analysis as a player follows it and finds it again: the analysis screen says each step in a
// player's words with the service's time left, the log one click away and word for word; "My
// analyses" counts moments as the review does, and a failed analysis' button says what it shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { api, launchBrowser, makeClip, openPage, openReview, restoredJob, scratch, screenshot, someCandidates, startService, waitFor } from './support.mjs';

test('the analysis screen shows the service\'s step and time left, and the log behind one click', { timeout: 240000 }, async () => {
  const dir = scratch('progress');
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 40, size: '1280x720', events: ['8:knock', '25:elimination'] });
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    const { page, errors } = await openPage(browser);
    // The status answers pass through as the service gave them, until one of the scan: that one
    // says 115 s are left, and the next poll is held, so the screen stays on it.
    let shown = null;
    let held = null;
    let released = false;
    await page.route((url) => /^\/api\/highlights\/[0-9a-f]{32}$/.test(url.pathname), async (route) => {
      if (route.request().method() !== 'GET' || released) return route.continue();
      if (shown) {
        held = route;
        return undefined;
      }
      const response = await route.fetch();
      const view = await response.json();
      if (view.status === 'processing' && view.progress >= 0.2 && view.progress < 0.54) {
        view.time_left = 115;
        shown = view;
      }
      return route.fulfill({ response, json: view });
    });
    await page.goto(`${svc.base}/`);
    await page.fill('#ign', 'TrovikAce');
    await page.fill('#source-path', clip);
    await page.click('#path-form button[type=submit]');
    await page.waitForSelector('#screen-analysis:not([hidden])');
    assert.equal(await page.isVisible('#analysis-log'), false, 'the log waits behind a click');
    await waitFor(() => held !== null, { what: 'a status answer of the scan', timeout: 120000 });

    assert.notEqual(shown.step, shown.phase, 'the service has a player\'s line for the phase');
    assert.equal(await page.textContent('#analysis-phase'), shown.step);
    assert.equal(await page.textContent('#analysis-left'), 'about 2 min', 'the service\'s 115 s, not a figure of the page');
    await page.click('#analysis-log-box summary');
    assert.equal(await page.isVisible('#analysis-log'), true);
    assert.equal(await page.textContent('#analysis-log'), shown.logs.join('\n'), 'the log as the service keeps it');
    assert.match(shown.logs.join('\n'), /BGMI owned-event analysis started\./);
    await screenshot(page, 'analysis-step');

    released = true;
    await held.continue();
    await page.waitForSelector('#screen-review:not([hidden])', { timeout: 120000 });
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('"My analyses" counts the moments the review shows; a failed analysis\' button says what it shows', { timeout: 180000 }, async () => {
  const dir = scratch('library');
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 20 });
  const broken = path.join(dir, 'broken.mp4');
  fs.writeFileSync(broken, Buffer.alloc(4096, 7));
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    // A fight (a knock and its finish, one group) and two lone kills: three cards of four moments.
    const [a, b, c, d] = someCandidates([3, 10, 13, 16.5]);
    const id = await restoredJob(svc, clip, [a, { ...b, group: 'fight-001' }, { ...c, group: 'fight-001' }, d]);
    const { job_id: failed } = await api(svc, 'POST', '/api/highlights/analyze-path', { source_path: broken, ign: 'TrovikAce' });
    await waitFor(async () => (await api(svc, 'GET', `/api/highlights/${failed}`)).status === 'error', { what: 'the analysis to fail', timeout: 60000 });
    const { page, errors } = await openPage(browser);

    await openReview(page, svc, id);
    const reviewed = Number((await page.textContent('#review-summary')).match(/^(\d+) moments/)[1]);
    assert.equal(reviewed, await page.locator('#cards .card').count());
    await page.goto(`${svc.base}/#/library`);
    const row = page.locator(`#library-jobs li[data-job="${id}"]`);
    await row.waitFor();
    assert.match(await row.textContent(), new RegExp(`${reviewed} moments`), 'the list counts as the review does');

    const failedRow = page.locator(`#library-jobs li[data-job="${failed}"]`);
    const open = failedRow.locator('button.primary');
    assert.equal(await open.textContent(), 'See what went wrong');
    await screenshot(page, 'library-counts');
    await open.click();
    await page.waitForSelector('#screen-analysis:not([hidden])');
    const { error } = await api(svc, 'GET', `/api/highlights/${failed}`);
    await waitFor(async () => (await page.textContent('#analysis-error')) === error, { what: 'the failure\'s message' });
    assert.equal(await page.textContent('#analysis-phase'), 'The analysis stopped');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
