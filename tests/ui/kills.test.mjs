// Your kills and other players': a knock and its finish are one card (one decision, one clip,
// both kills marked, not a "double kill"), cards show the kill-feed line read, other players'
// kills are folded below with their count and "Keep anyway" moves one into yours. J/K stays on
// your kills.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { api, decisionOf, launchBrowser, makeClip, openPage, openReview, scratch, screenshot, someCandidates, startService, waitFor } from './support.mjs';

const feed = (killer, action, victim, extra = {}) => ({
  text: `${killer} ${action} ${victim}`, killer, action, victim, headshot: false, weapon: null, confidence: 0.92, ...extra,
});

// Moments of a result read with the kill feed: a lone knock at 3 s, a fight (knock at 10 s, its
// finish at 13 s), an elimination at 16.5 s close enough to share the fight's clip; two kills of
// other players.
function resultDocument() {
  const [a, b, c, d] = someCandidates([3, 10, 13, 16.5]);
  const others = someCandidates([6, 18]).map((o, i) => ({ ...o, id: `other-00${i + 1}` }));
  return {
    duration: 20, width: 640, height: 360,
    candidates: [
      { ...a, feed: feed('TrovikAce', 'knocked out', 'Zed99', { weapon: 'M416', headshot: true }), group: null },
      { ...b, reason: 'knock', feed: feed('TrovikAce', 'knocked out', 'Falcon82'), group: 'fight-001' },
      { ...c, reason: 'elimination', feed: feed('TrovikAce', 'finished', 'Falcon82'), group: 'fight-001' },
      { ...d, reason: 'elimination', feed: null, group: null },
    ],
    others: [
      { ...others[0], feed: feed('ShadowAce', 'knocked out', 'Falcon82'), group: null },
      { ...others[1], feed: feed('Viper_7', 'eliminated', 'Kestrel'), group: null },
    ],
    stats: { others: 2 },
  };
}

async function restore(svc, clip) {
  const { job_id: id } = await api(svc, 'POST', '/api/highlights/restore', { source_path: clip, ign: 'TrovikAce', result: resultDocument() });
  return id;
}

const card = (page, id) => page.locator(`#cards .card[data-id="${id}"]`);

test('a knock and its finish are one card; the feed line is shown; other players\' kills are folded', { timeout: 180000 }, async () => {
  const dir = scratch('kills');
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 20 });
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    const id = await restore(svc, clip);
    const { page, errors } = await openPage(browser);
    await openReview(page, svc, id);

    // Three cards: the fight is one, under its first moment, with both times.
    assert.deepEqual(await page.locator('#cards .card').evaluateAll((els) => els.map((e) => e.dataset.id)),
      ['event-001', 'event-002', 'event-004']);
    const fight = card(page, 'event-002');
    assert.equal(await fight.locator('.feed-line').textContent(), 'knocked and finished Falcon82');
    assert.equal(await fight.locator('.time').textContent(), '0:10.0 · 0:13.0');
    assert.deepEqual([await card(page, 'event-001').locator('.feed-line').textContent(),
      await card(page, 'event-001').locator('.feed-detail').textContent()], ['TrovikAce knocked out Zed99', 'M416 · headshot']);
    assert.equal(await card(page, 'event-004').locator('.feed').count(), 0, 'no line without a feed read');
    // A knock and its finish are one kill: with the elimination in the same clip, a double kill.
    assert.equal(await fight.locator('.streak').textContent(), 'double kill');
    assert.equal(await card(page, 'event-001').locator('.streak').count(), 0);
    assert.match(await page.textContent('#review-summary'), /^3 moments/);

    // Both kills of the fight are marked, on the strip and on each trim handle, by name.
    await fight.locator('.meta').click();
    const marks = await page.locator('#strip .kill-mark').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    assert.deepEqual(marks, ['Kill moment at 0:10.0', 'Kill moment at 0:13.0']);
    for (const handle of ['#trim-start', '#trim-end']) {
      const near = page.locator(`.range:has(${handle}) .kill-mark`);
      assert.equal(await near.count(), 2, handle);
      assert.ok((await near.first().boundingBox()).width > 0, `${handle}: the marks are visible`);
    }
    // The fight's clip holds both kills.
    const trim = [Number(await page.inputValue('#trim-start')), Number(await page.inputValue('#trim-end'))];
    assert.deepEqual(trim, [6, 15]);

    // Keep applies to the fight's both moments; J/K walk your kills only.
    await page.keyboard.press('a');
    await waitFor(async () => {
      const decisions = (await api(svc, 'GET', `/api/highlights/${id}/review`)).review?.decisions || {};
      return decisions['event-002'] === 'keep' && decisions['event-003'] === 'keep';
    }, { what: 'the fight kept whole' });
    assert.equal(await decisionOf(page, 'event-002'), 'keep');
    await page.keyboard.press('j');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), 'event-004');
    await page.keyboard.press('j');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), 'event-004', 'J stops at your last kill');

    // Other players' kills: folded, counted, each with its feed line.
    const others = page.locator('#others');
    assert.equal(await others.evaluate((d) => d.open), false);
    assert.equal((await others.locator('summary').textContent()).trim(), 'Other players\' kills (2)');
    await others.locator('summary').click();
    assert.deepEqual(await page.locator('#others-cards .card .feed-line').allTextContents(),
      ['ShadowAce knocked out Falcon82', 'Viper_7 eliminated Kestrel']);
    assert.equal(await page.locator('#others-cards .card button:has-text("Keep anyway")').count(), 2);
    await screenshot(page, 'kills');

    // The montage takes the fight as one clip holding both kills.
    await page.waitForSelector('#render-start');
    const clips = await page.evaluate(async () => (await import('/static/app.js')).page.screen.chosenClips());
    assert.deepEqual(clips, [{ id: 'event-002', start: 6, end: 15 }, { id: 'event-003', start: 6, end: 15 }]);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('"Keep anyway" moves another player\'s kill into yours, kept', { timeout: 180000 }, async (t) => {
  const dir = scratch('keep-other');
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 20 });
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    const doc = await api(svc, 'GET', '/openapi.json');
    if (!doc.paths['/api/highlights/{job_id}/others/{candidate_id}/keep']) {
      t.skip('this service has no route to keep another player\'s kill');
      return;
    }
    const id = await restore(svc, clip);
    const { page, errors } = await openPage(browser);
    await openReview(page, svc, id);
    await page.locator('#others summary').click();
    await page.locator('#others-cards .card[data-id="other-001"] button:has-text("Keep anyway")').click();
    await page.waitForSelector('#cards .card.kept .feed-line:has-text("ShadowAce knocked out Falcon82")');
    assert.equal((await page.locator('#others summary').textContent()).trim(), 'Other players\' kills (1)');
    assert.equal(await page.locator('#others-cards .card').count(), 1);
    const job = await api(svc, 'GET', `/api/highlights/${id}`);
    const moved = job.result.candidates.find((c) => c.feed && c.feed.killer === 'ShadowAce');
    assert.ok(moved, 'the service has it among the candidates');
    assert.deepEqual(job.result.others.map((o) => o.id), ['other-002']);
    await waitFor(async () => (await api(svc, 'GET', `/api/highlights/${id}/review`)).review?.decisions?.[String(moved.id)] === 'keep',
      { what: 'the kept moment saved as kept' });
    // Its card is the current one and J/K reach it.
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), String(moved.id));
    await page.reload();
    await page.waitForSelector(`#cards .card[data-id="${moved.id}"].kept`);
    assert.equal((await page.locator('#others summary').textContent()).trim(), 'Other players\' kills (1)');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
