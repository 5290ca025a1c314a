// A path pasted as a file manager copies it, in quotes and with spaces, opens the recording; the
// service reads a "~/" path as its user's home, so the page sends one as it is.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, makeClip, openPage, scratch, startService } from './support.mjs';

test('a quoted path opens its recording; a ~/ path goes to the service as typed', { timeout: 120000 }, async () => {
  const dir = scratch('paths');
  fs.mkdirSync(path.join(dir, 'My Videos'));
  const clip = await makeClip(path.join(dir, 'My Videos', 'match one.mp4'), { duration: 6 });
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    const { page, errors, requests } = await openPage(browser);
    await page.goto(`${svc.base}/`);
    await page.fill('#ign', 'TrovikAce');
    for (const quoted of [`'${clip}'`, ` "${clip}" `]) {
      await page.goto(`${svc.base}/#/open`);
      await page.fill('#source-path', quoted);
      await page.click('#path-form button[type=submit]');
      await page.waitForURL(/#\/analysis\/[0-9a-f]{32}$/, { timeout: 20000 });
      await page.waitForFunction(() => document.getElementById('analysis-file').textContent === 'match one.mp4');
    }
    const sent = requests.filter((r) => r.url.endsWith('/analyze-path'));
    assert.equal(sent.length, 2);
    // "~/" is the service's to read: sent unchanged, answered in the service's words.
    await page.goto(`${svc.base}/#/open`);
    await page.fill('#source-path', '~/trovik-no-such-folder/match.mp4');
    const answer = page.waitForResponse((r) => r.url().endsWith('/analyze-path'));
    await page.click('#path-form button[type=submit]');
    const res = await answer;
    assert.equal(JSON.parse(res.request().postData()).source_path, '~/trovik-no-such-folder/match.mp4');
    assert.equal(res.status(), 404);
    await page.waitForFunction(() => document.getElementById('path-error').textContent === 'The selected gameplay file no longer exists.');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
