// Choosing a file in the browser: the upload streams with a visible progress bar, can be
// cancelled (nothing is left behind), and a second upload goes on to the analysis.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { jobDirs, launchBrowser, makeClip, openPage, scratch, screenshot, startService, waitFor } from './support.mjs';

test('upload with progress and cancel', { timeout: 240000 }, async () => {
  const dir = scratch('upload');
  const workRoot = path.join(dir, 'jobs');
  const clip = await makeClip(path.join(dir, 'upload me.mp4'), { duration: 12, events: ['5:knock'], extra: ['--kbps', '1500'] });
  const svc = await startService({ workRoot });
  const browser = await launchBrowser();
  try {
    const { page, context, errors } = await openPage(browser);
    await page.goto(`${svc.base}/`);
    await page.fill('#ign', 'TrovikAce');
    // A slow link, so the upload is seen in flight.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 96 * 1024,
    });
    await page.setInputFiles('#upload-file', clip);
    await page.click('#upload-start');
    await waitFor(() => page.$eval('#upload-bar', (b) => b.value > 0.05 && b.value < 0.9), { what: 'upload progress', timeout: 60000 });
    assert.match(await page.textContent('#upload-text'), /of \d+\.\d MB/);
    await screenshot(page, 'upload');
    await page.click('#upload-cancel');
    await waitFor(async () => (await page.textContent('#upload-error')) === 'Upload cancelled.', { what: 'the cancel message' });
    assert.equal(await page.isHidden('#upload-progress'), true);
    await waitFor(() => jobDirs(workRoot).length === 0, { what: 'the partial upload to be removed' });
    const list = await (await fetch(`${svc.base}/api/highlights`)).json();
    assert.deepEqual(list.jobs, []);

    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await page.click('#upload-start');
    await page.waitForSelector('#screen-analysis:not([hidden])', { timeout: 60000 });
    await waitFor(async () => (await page.textContent('#analysis-file')) === 'upload me.mp4', { what: 'the file name' });
    await page.waitForSelector('#screen-review:not([hidden])', { timeout: 180000 });
    assert.equal(await page.locator('#cards .card').count(), 1);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
