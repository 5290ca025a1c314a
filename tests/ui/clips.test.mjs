// "Download the clips (zip)" beside the montage's download: the kept clips, each rendered alone at the
// preset's size, arrive as one zip; the export is kept among the job's montages, downloadable, not played.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, makeClip, openPage, openReview, restoredJob, scratch, someCandidates, startService, waitFor } from './support.mjs';

test('the kept clips download as one zip of MP4s at the preset\'s size', { timeout: 420000 }, async () => {
  const dir = scratch('clips');
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 20 });
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    const id = await restoredJob(svc, clip, someCandidates([5, 14]));
    const { page, errors } = await openPage(browser, { acceptDownloads: true });
    await openReview(page, svc, id);
    for (const card of ['event-001', 'event-002']) await page.locator(`#cards .card[data-id="${card}"] .keep`).click();
    await page.waitForSelector('#render-start:not([disabled])');
    await page.selectOption('#m-preset', 'status');
    await page.click('#render-start');
    await page.waitForSelector('#montage-result:not([hidden])', { timeout: 240000 });
    assert.equal(await page.textContent('#clips-export'), 'Download the clips (zip)');

    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 240000 }), page.click('#clips-export')]);
    assert.match(download.suggestedFilename(), /-clips\.zip$/);
    const zip = path.join(dir, 'clips.zip');
    fs.copyFileSync(await download.path(), zip);
    const out = path.join(dir, 'unpacked');
    const read = spawnSync('python3', ['-c',
      'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\nz.extractall(sys.argv[2])\nprint(" ".join(z.namelist()))',
      zip, out]);
    assert.equal(read.status, 0, String(read.stderr));
    const names = String(read.stdout).trim().split(' ');
    assert.deepEqual(names.map((n) => n.replace(/-\dm\d\ds\.mp4$/, '')), ['01-event-001', '02-event-002']);
    for (const name of names) {
      const probe = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height',
        '-of', 'csv=p=0', path.join(out, name)]);
      assert.equal(String(probe.stdout).trim(), '720,1280', name);
    }
    // Kept among the montages as a download; it is no video to play.
    const entry = page.locator('#montage-list li', { hasText: download.suggestedFilename() });
    await waitFor(async () => (await entry.count()) === 1, { what: 'the export in the list' });
    assert.match(await entry.textContent(), /Each clip as its own file/);
    assert.equal(await entry.locator('button:has-text("Play")').count(), 0);
    assert.match(await entry.locator('a:has-text("Download")').getAttribute('href'), new RegExp(`/clips/[0-9a-f]{32}/download`));
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
