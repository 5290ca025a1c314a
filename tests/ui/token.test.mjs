// With the token on: the page takes it from the address fragment, everything works (API calls
// with the header, frames and video with signed links, no cookie), and neither the token nor a
// link appears in a history entry or a line of the service's log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, makeClip, openPage, scratch, screenshot, startService, waitFor } from './support.mjs';

test('the token stays out of every URL and log line', { timeout: 240000 }, async () => {
  const dir = scratch('token');
  const token = `tk-${crypto.randomBytes(12).toString('hex')}`;
  const clip = await makeClip(path.join(dir, 'short.mp4'), { duration: 8, events: ['4:knock'] });
  const svc = await startService({ workRoot: path.join(dir, 'jobs'), token });
  const browser = await launchBrowser();
  try {
    const { page, requests, errors } = await openPage(browser);
    await page.goto(`${svc.base}/#token=${token}`);
    await page.waitForSelector('#screen-open:not([hidden])');
    assert.ok(!page.url().includes(token), `address after load: ${page.url()}`);
    assert.ok(!(await page.evaluate(() => location.hash)).includes('token'));
    await page.fill('#ign', 'TrovikAce');
    await page.fill('#source-path', clip);
    await page.click('#path-form button[type=submit]');
    await page.waitForSelector('#screen-review:not([hidden])', { timeout: 180000 });
    await page.waitForSelector('#cards[data-frames-ready="yes"]', { timeout: 60000 });
    const width = await page.$eval('#cards .thumb img', (i) => i.naturalWidth);
    assert.ok(width > 0, 'the frame loads with its signed link');
    await page.click('#play-clip');
    await waitFor(() => page.$eval('#player', (v) => v.readyState >= 2), { what: 'the source to load', timeout: 30000 });

    for (const r of requests) assert.ok(!r.url.includes(token), `token in ${r.url}`);
    const scripted = requests.filter((r) => r.url.includes('/api/highlights') && !r.url.includes('/frame/') && !r.url.includes('/source'));
    assert.ok(scripted.length > 0);
    for (const r of scripted) assert.equal(r.headers['x-local-app-token'], token, r.url);
    const media = requests.filter((r) => r.url.includes('/frame/') || r.url.includes('/source'));
    assert.ok(media.length > 0);
    for (const r of media) {
      assert.match(r.url, /[?&]media=\d+\.[0-9a-f]{64}/, r.url);
      assert.equal(r.headers['x-local-app-token'], undefined, r.url);
      assert.equal(r.headers.cookie, undefined, r.url);
    }
    assert.deepEqual(await page.context().cookies(), [], 'the service sets no cookie');

    // Without the token the page asks for it.
    const second = await openPage(browser);
    await second.page.goto(`${svc.base}/`);
    await second.page.waitForSelector('#screen-token:not([hidden])');
    await screenshot(second.page, 'token');
    await second.page.fill('#token-input', token);
    await second.page.click('#token-form button[type=submit]');
    await second.page.waitForSelector('#screen-open:not([hidden])');
    await second.context.close();
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    assert.ok(!svc.output().includes(token), 'the token is in the service log');
    assert.ok(!svc.output().includes('media='), 'a signed link is in the service log');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
