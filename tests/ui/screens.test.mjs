// A screen that is left takes its requests and its loop with it: what it still waited for is
// aborted (so no late answer can land on the screen shown next) and it asks nothing more.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, makeClip, openPage, restoredJob, scratch, someCandidates, startService, waitFor } from './support.mjs';

test('a screen left while it waits for the service aborts what it asked', { timeout: 120000 }, async () => {
  const dir = scratch('screens');
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 12 });
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    const id = await restoredJob(svc, clip, someCandidates([3, 8]), { duration: 12 });
    const api = `/api/highlights/${id}`;
    const cases = [
      // [what, the screen, the request it waits for]; the player goes to the open screen meanwhile.
      ['the list', '#/library', '/api/highlights'],
      ['an analysis', `#/analysis/${id}`, api],
      ['a review', `#/review/${id}`, `${api}/review`],
    ];
    for (const [what, screen, held] of cases) {
      const { page, requests, errors } = await openPage(browser);
      await page.goto(`${svc.base}/#/`);
      await page.waitForSelector('html[data-ready="yes"]');
      let route = null;
      await page.route((url) => url.pathname === held, (r) => {
        if (r.request().method() === 'GET' && !route) route = r;
        else r.continue();
      });
      await page.evaluate((hash) => { location.hash = hash; }, screen);
      await waitFor(() => route !== null, { what: `${what}: its request` });
      const failed = page.waitForEvent('requestfailed', { predicate: (r) => new URL(r.url()).pathname === held, timeout: 5000 })
        .catch(() => null);
      await page.evaluate(() => { location.hash = '#/'; });
      const aborted = await failed;
      await route.continue().catch(() => {});
      assert.ok(aborted, `${what}: the request it waited for is aborted when it is left`);
      assert.match(aborted.failure().errorText, /ABORTED/, what);

      // Nothing more asked once it is left: no loop of the left screen goes on.
      const seen = requests.length;
      await new Promise((resolve) => setTimeout(resolve, 2500));
      const later = requests.slice(seen).map((r) => new URL(r.url).pathname).filter((p) => p.startsWith('/api/'));
      assert.deepEqual(later, [], `${what}: nothing asked after it was left`);
      assert.deepEqual(errors, [], what);
      await page.context().close();
    }
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
