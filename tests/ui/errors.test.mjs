// The service's own messages reach the user: beside the path field for a refused path, and on
// the analysis screen for an analysis that fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, scratch, screenshot, startService, waitFor } from './support.mjs';

test('errors from the service are shown to the user', { timeout: 120000 }, async () => {
  const dir = scratch('errors');
  const broken = path.join(dir, 'broken.mp4');
  fs.writeFileSync(broken, Buffer.alloc(4096, 7));
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    const { page, errors } = await openPage(browser);
    await page.goto(`${svc.base}/`);
    await page.fill('#ign', 'TrovikAce');
    const cases = [
      ['relative.mp4', 'The gameplay path must be absolute.'],
      [path.join(dir, 'missing.mp4'), 'The selected gameplay file no longer exists.'],
      [dir, 'The selected gameplay source is not a file.'],
    ];
    for (const [value, message] of cases) {
      await page.fill('#source-path', value);
      await page.click('#path-form button[type=submit]');
      await waitFor(async () => (await page.textContent('#path-error')) === message, { what: message });
    }
    await page.fill('#source-path', broken);
    await page.click('#path-form button[type=submit]');
    await page.waitForSelector('#screen-analysis:not([hidden])');
    await waitFor(async () => (await page.textContent('#analysis-error')).length > 0, { what: 'the analysis error', timeout: 60000 });
    const status = await (await fetch(`${svc.base}/api/highlights`)).json();
    const job = await (await fetch(`${svc.base}/api/highlights/${status.jobs[0].job_id}`)).json();
    assert.equal(job.status, 'error');
    assert.equal(await page.textContent('#analysis-error'), job.error);
    assert.equal(await page.isVisible('#analysis-back'), true);
    await screenshot(page, 'error');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
