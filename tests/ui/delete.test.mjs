// Deleting an analysis from "My analyses" while its montage renders: the service first only
// cancels the render, so the page says what it waits for, deletes the analysis once the render
// has stopped and drops it from the list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { api, launchBrowser, makeClip, openPage, restoredJob, scratch, screenshot, someCandidates, startService, waitFor } from './support.mjs';

function onPath(program) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const file = path.join(dir || '.', program);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // not in this directory
    }
  }
  throw new Error(`${program} is not on PATH`);
}

test('an analysis deleted during its render is deleted once the render stops', { timeout: 180000 }, async () => {
  const dir = scratch('delete');
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 20 });
  // ffmpeg as the service finds it: every pass that writes into a montage's directory waits
  // until it is stopped (the render runs until it is cancelled); all else is the real ffmpeg.
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'ffmpeg'),
    `#!/bin/sh\nfor a in "$@"; do case "$a" in */montage/*) exec sleep 600;; esac; done\nexec ${onPath('ffmpeg')} "$@"\n`,
    { mode: 0o755 });
  process.env.PATH = `${bin}:${process.env.PATH}`;
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    const id = await restoredJob(svc, clip, someCandidates([5, 14]));
    const other = await restoredJob(svc, clip, someCandidates([5]));
    const started = await api(svc, 'POST', `/api/highlights/${id}/montage`, { clips: [{ id: 'event-001', start: 3, end: 8 }] });
    assert.equal(started.status, 'processing');

    const { page, errors } = await openPage(browser);
    await page.goto(`${svc.base}/#/library`);
    const entry = page.locator(`#library-jobs li[data-job="${id}"]`);
    await entry.waitFor();
    // Everything the list says while the delete goes on.
    await page.evaluate(() => {
      window.said = [];
      const list = document.getElementById('library-jobs');
      new MutationObserver(() => window.said.push(list.textContent)).observe(list, { subtree: true, childList: true, characterData: true });
    });
    const del = entry.locator('button.danger');
    await del.click();
    await del.click();
    await waitFor(async () => (await entry.count()) === 0, { what: 'the analysis to leave the list', timeout: 60000 });

    const said = await page.evaluate(() => window.said.join('\n'));
    assert.match(said, /The render is being cancelled; match\.mp4 will be deleted when it stops\./);
    const gone = await fetch(`${svc.base}/api/highlights/${id}`);
    assert.equal(gone.status, 404);
    assert.ok(!fs.existsSync(path.join(dir, 'jobs', id)), 'its directory went with it');
    assert.equal(await page.locator(`#library-jobs li[data-job="${other}"]`).count(), 1, 'the other analysis stays');
    assert.equal(await page.textContent('#library-error'), '');
    await screenshot(page, 'delete-during-render');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
