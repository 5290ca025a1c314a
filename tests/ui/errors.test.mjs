// The service's own messages reach the user: beside the path field for a refused path, and on
// the analysis screen for an analysis that fails. A blank path is answered by the page itself, and
// a path too short to be one gets a sentence rather than a validator's words.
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
    const { page, errors, requests } = await openPage(browser);
    await page.goto(`${svc.base}/`);
    await page.fill('#ign', 'TrovikAce');
    // The page empties the message as the form is sent, so the one awaited is the new one.
    const showFor = async (value, message) => {
      await page.fill('#source-path', value);
      await page.click('#path-form button[type=submit]');
      await waitFor(async () => (await page.textContent('#path-error')) === message,
        { what: `${JSON.stringify(value)}: ${message}, not ${await page.textContent('#path-error')}` });
    };
    const hint = 'Enter the full path of a video on this computer, for example /home/me/Videos/match.mp4.';
    const sent = () => requests.filter((r) => r.url.endsWith('/analyze-path')).length;
    for (const blank of ['', '   ']) {
      const before = sent();
      await showFor(blank, hint);
      assert.equal(sent(), before, 'a blank path is never sent');
    }
    await showFor('ab', hint);
    // Refused paths: the service's sentence, word for word.
    const text = path.join(dir, 'notes.txt');
    fs.writeFileSync(text, 'not a video');
    for (const value of ['relative.mp4', path.join(dir, 'missing.mp4'), dir, text]) {
      const res = await fetch(`${svc.base}/api/highlights/analyze-path`, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ source_path: value, ign: 'TrovikAce' }),
      });
      const { detail } = await res.json();
      assert.equal(typeof detail, 'string', `${value}: ${res.status}`);
      assert.doesNotMatch(detail, /upload/i, `${value}: a local file is no upload`);
      await showFor(value, detail);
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
