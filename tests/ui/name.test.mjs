// The player's name as the service counts it: Unicode characters after trimming, so a name of an
// emoji and a letter is refused on the page before anything is sent, as the service refuses it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, openPage, scratch, startService, waitFor } from './support.mjs';

test('the start screen counts a name\'s characters as the service does', { timeout: 120000 }, async () => {
  const dir = scratch('name');
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    const { page, errors, requests } = await openPage(browser);
    await page.goto(`${svc.base}/`);
    // The rules come from the service's description, read at start.
    await waitFor(async () => requests.some((r) => r.url.endsWith('/openapi.json')), { what: 'the description read' });
    const sent = () => requests.filter((r) => r.url.endsWith('/analyze-path')).length;
    await page.fill('#source-path', path.join(dir, 'match.mp4'));
    const message = 'Enter your in-game name (at least 3 characters).';
    for (const [name, refused] of [['😀a', true], ['  ab ', true], ['a😀b', false]]) {
      const before = sent();
      await page.fill('#ign', name);
      await page.click('#path-form button[type=submit]');
      if (refused) {
        await waitFor(async () => (await page.textContent('#ign-error')) === message, { what: `${name} refused` });
        assert.equal(sent(), before, `${JSON.stringify(name)} is never sent`);
      } else {
        await waitFor(async () => sent() > before, { what: `${name} sent` });
        assert.equal(await page.textContent('#ign-error'), '');
      }
    }
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
  }
});
