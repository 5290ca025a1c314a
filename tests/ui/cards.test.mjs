// The review's cards as a player uses them: every card's signals and a picture where the kill
// message shows; the strip loads while the cards out of view still wait to be scrolled to; streak
// labels and the clip count follow the service's fights and the clips the render makes, and change
// as soon as a moment is added or a clip trimmed; best first is kills, then score; a default clip
// starts after a menu screen; the killer is who the service decided; and on a phone, compact cards
// with the clip panel under the card it belongs to, the whole strip in view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { api, launchBrowser, makeClip, openPage, openReview, scratch, screenshot, someCandidates, startService, waitFor } from './support.mjs';

const feed = (killer, action, victim, confidence = 0.9) => ({
  text: `${killer} ${action} ${victim}`, killer, action, victim, headshot: false, weapon: null, confidence,
});
const card = (page, id) => page.locator(`#cards .card[data-id="${id}"]`);
const stripShown = '#strip[data-state="sheet"], #strip[data-state="frames"]';

async function setUp(name, duration) {
  const dir = scratch(name);
  const clip = await makeClip(path.join(dir, 'match.mp4'), { duration });
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  return {
    svc, browser,
    async restore(result) {
      const { job_id: id } = await api(svc, 'POST', '/api/highlights/restore', { source_path: clip, ign: 'TrovikAce', result });
      return id;
    },
    async done() {
      await browser.close();
      await svc.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Where every card of the review stands: its picture loaded or not, and on screen or not.
const pictures = (page) => page.$$eval('#cards .card .thumb img', (imgs) => imgs.map((i) => {
  const b = i.getBoundingClientRect();
  return { loaded: !!i.dataset.loaded, inView: b.bottom > 0 && b.top < window.innerHeight };
}));

test('20 cards on a desktop: signals, pictures where the message shows, the strip without scrolling', { timeout: 180000 }, async () => {
  const s = await setUp('cards-desktop', 60);
  try {
    // 21 moments, 20 cards: a long fight from 37.5 s to 52 s is one.
    const times = [...Array.from({ length: 20 }, (_, i) => 2.5 + i * 2.5), 52];
    const candidates = someCandidates(times).map((c, i) => ({
      ...c, preview_time: i === 0 ? c.time + 0.25 : null, group: c.time === 37.5 || c.time === 52 ? 'fight-001' : null,
    }));
    const id = await s.restore({ duration: 60, width: 640, height: 360, candidates });
    const { page, requests, errors } = await openPage(s.browser, { viewport: { width: 1366, height: 768 } });
    await openReview(page, s.svc, id);
    // Pictures load as cards come into view; the strip waits for those in view only.
    await page.waitForSelector(stripShown, { timeout: 30000 });
    const shown = await pictures(page);
    assert.ok(shown.some((p) => !p.inView && !p.loaded), 'cards out of view are still waiting for their pictures');
    assert.ok(shown.filter((p) => p.inView).every((p) => p.loaded), 'the cards in view have theirs');

    // The bars show the service's signals.
    const meter = (signal) => card(page, 'event-001').locator(`li[data-signal="${signal}"] .signal-bar`).getAttribute('aria-valuenow');
    assert.deepEqual([await meter('kill_feed'), await meter('audio'), await meter('knock')], ['0.70', '0.40', '0.90']);
    // The picture is asked where the analysis saw the message; without preview_time, at the moment.
    const frameUrl = (cid) => requests.map((r) => new URL(r.url)).find((u) => u.pathname.endsWith(`/frame/${cid}`));
    assert.equal(frameUrl('event-001').searchParams.get('offset'), '0.25');
    assert.equal(frameUrl('event-002').searchParams.get('offset'), null);
    assert.equal(await card(page, 'event-001').locator('.thumb img').evaluate((i) => i.dataset.loaded), 'yes');
    await screenshot(page, 'cards-desktop');
    assert.equal(await page.locator('#cards .card').count(), 20);

    // The long fight's strip reaches 10 s before its finish: its knock is marked at the strip's
    // start as earlier, the finish where it is; the whole strip in view.
    await card(page, 'event-015').locator('.meta').click();
    await page.waitForSelector(stripShown, { timeout: 30000 });
    const strip = await page.$eval('#strip', (x) => {
      const box = x.getBoundingClientRect();
      const inside = (b) => b.left >= box.left - 6 && b.right <= box.right + 6 && b.width >= 0;
      return {
        box: [box.left, box.top, box.right, box.bottom].map(Math.round),
        tile: Math.round(x.querySelector('.tile').getBoundingClientRect().width),
        whole: box.left >= 0 && box.right <= window.innerWidth && x.scrollWidth <= x.clientWidth,
        marks: [...x.querySelectorAll('.kill-mark')].filter((m) => inside(m.getBoundingClientRect())).map((m) => m.getAttribute('aria-label')),
      };
    });
    console.log(`desktop strip: ${JSON.stringify(strip.box)}, tiles ${strip.tile} px wide`);
    assert.ok(strip.whole, 'the whole strip in view');
    assert.deepEqual(strip.marks, ['Kill moment at 0:37.5, before the strip', 'Kill moment at 0:52.0']);
    assert.deepEqual(errors, []);
  } finally {
    await s.done();
  }
});

test('labels and clip counts by the service\'s fights and clips; best first; a clip off the menu; the killer as decided', { timeout: 180000 }, async () => {
  const s = await setUp('cards-labels', 40);
  try {
    const [a, b, c, d, e] = someCandidates([5, 14, 16, 30, 36]).map((x) => ({ ...x, score: 1, owner: 'player', group: null }));
    const id = await s.restore({
      duration: 40, width: 640, height: 360,
      // A menu screen from 24 s to 27.5 s.
      non_gameplay: [{ start: 24, end: 27.5 }],
      candidates: [
        // The player's own kill, the name misread.
        { ...a, reason: 'knock', feed: feed('OP', 'knocked out', 'Faleon_7', 0.5) },
        // A knock and its finish of one enemy, the name read two ways.
        { ...b, reason: 'knock', group: 'fight-001', feed: feed('TrovikAce', 'knocked out', 'Sniper-X', 0.7) },
        { ...c, reason: 'elimination', group: 'fight-001', feed: feed('TrovikAce', 'finished', 'Sniper_X', 0.9) },
        // A teammate's kill the player kept; a kill whose clip touches it.
        { ...d, reason: 'elimination', owner: 'other', feed: feed('ShadowAce', 'eliminated', 'Kestrel') },
        { ...e, reason: 'knock', feed: null },
      ],
      // A teammate's kill between the first kill and the fight.
      others: someCandidates([8]).map((o) => ({ ...o, id: 'other-001', owner: 'other', group: null, feed: feed('ShadowAce', 'knocked out', 'Zed') })),
    });
    const { page, errors } = await openPage(s.browser, { viewport: { width: 1366, height: 768 } });
    await openReview(page, s.svc, id);
    await page.waitForSelector('#render-start');
    const streak = async (cid) => ((await card(page, cid).locator('.streak').count()) ? card(page, cid).locator('.streak').textContent() : '');

    // One enemy, one kill: no "double kill", named once by the surer reading.
    assert.equal(await card(page, 'event-002').locator('.feed-line').textContent(), 'knocked and finished Sniper_X');
    assert.equal(await streak('event-002'), '');
    // The killer the service decided; a kept teammate's kill marked as theirs.
    assert.equal(await card(page, 'event-001').locator('.feed-line').textContent(), 'TrovikAce knocked out Faleon_7');
    assert.equal(await card(page, 'event-004').locator('.feed-line').textContent(), 'ShadowAce eliminated Kestrel');
    assert.equal(await card(page, 'event-004').locator('.owner-mark').textContent(), 'ShadowAce\'s kill');
    assert.equal(await card(page, 'event-001').locator('.owner-mark').count(), 0);
    assert.deepEqual([await streak('event-004'), await streak('event-005')], ['double kill', 'double kill']);

    // Best first: the two kills of one clip, then score, then time.
    await page.selectOption('#sort', 'score');
    assert.deepEqual(await page.locator('#cards .card').evaluateAll((els) => els.map((x) => x.dataset.id)),
      ['event-004', 'event-005', 'event-001', 'event-002']);
    await page.selectOption('#sort', 'time');

    // The kill after the menu screen: its clip starts where the game comes back.
    await card(page, 'event-004').locator('.meta').click();
    assert.deepEqual([Number(await page.inputValue('#trim-start')), Number(await page.inputValue('#trim-end'))], [27.5, 32]);

    // A kept fight and a kept kill are two clips, as the render makes them.
    await card(page, 'event-001').locator('button.keep').click();
    await card(page, 'event-002').locator('button.keep').click();
    await waitFor(async () => /^2 clips:/.test(await page.textContent('#render-count')), { what: 'the clip count', timeout: 5000 })
      .catch(async () => assert.fail(`clip count: ${await page.textContent('#render-count')}`));

    // A moment added by hand next to the fight is no kill: no streak, and none on the fight.
    await page.fill('#moment-time', '20');
    await page.click('#moment-form button[type=submit]');
    await page.waitForSelector('#cards .card[data-id^="manual-"]');
    const manual = await page.locator('#cards .card[data-id^="manual-"]').getAttribute('data-id');
    assert.deepEqual([await streak(manual), await streak('event-002')], ['', '']);
    // Trimming a clip apart from its neighbour relabels both at once.
    await card(page, 'event-005').locator('.meta').click();
    await page.$eval('#trim-start', (r) => { r.value = '33'; r.dispatchEvent(new Event('input', { bubbles: true })); });
    assert.deepEqual([await streak('event-004'), await streak('event-005')], ['', '']);
    // Keeping the teammate's kill joins the first kill's clip to the fight's: every card of that
    // clip relabelled at once, the kept one marked as the teammate's.
    await page.locator('#others summary').click();
    await page.locator('#others-cards .card[data-id="other-001"] button.keep-other').click();
    await page.waitForSelector('#cards .card[data-id="other-001"] .owner-mark');
    assert.deepEqual([await streak('event-001'), await streak('other-001'), await streak('event-002')],
      ['triple kill', 'triple kill', 'triple kill']);
    assert.deepEqual(errors, []);
  } finally {
    await s.done();
  }
});

test('a phone: compact cards, the clip panel at its card, the strip without scrolling and all of it in view', { timeout: 180000 }, async () => {
  const s = await setUp('cards-phone', 40);
  try {
    const list = someCandidates([4, 10, 13, 22, 31]).map((c) => ({ ...c, group: null }));
    list[1] = { ...list[1], reason: 'knock', group: 'fight-001', feed: feed('TrovikAce', 'knocked out', 'Falcon82') };
    list[2] = { ...list[2], reason: 'elimination', group: 'fight-001', feed: feed('TrovikAce', 'finished', 'Falcon82') };
    const extra = someCandidates([36]).map((c) => ({ ...c, id: 'event-006' }));
    // A phone recording: pictures taller than wide.
    const id = await s.restore({ duration: 40, width: 1080, height: 2400, candidates: [...list, ...extra] });
    const { page, errors } = await openPage(s.browser, { viewport: { width: 390, height: 844 } });
    await openReview(page, s.svc, id);
    await page.waitForSelector(stripShown, { timeout: 30000 });

    const heights = await page.locator('#cards .card').evaluateAll((els) => els.map((x) => Math.round(x.getBoundingClientRect().height)));
    const cardsHeight = await page.$eval('#cards', (x) => Math.round(x.getBoundingClientRect().height));
    console.log(`phone card heights: ${heights.join(', ')} px; the cards ${cardsHeight} px; page ${await page.evaluate(() => document.documentElement.scrollHeight)} px`);
    assert.equal(heights.length, 5);
    assert.ok(heights.every((h) => h <= 300), `compact cards: ${heights}`);

    // The fight's clip panel opens right under its card, with the whole strip and both kills in view.
    const fight = card(page, 'event-002');
    await fight.locator('.meta').click();
    await page.waitForSelector(stripShown, { timeout: 30000 });
    const panel = await page.$eval('#clip-panel', (p) => ({ after: p.previousElementSibling?.dataset.id, top: p.getBoundingClientRect().top }));
    assert.equal(panel.after, 'event-002');
    const fightBottom = (await fight.boundingBox()).y + (await fight.boundingBox()).height;
    assert.ok(Math.abs(panel.top - fightBottom) < 16, `the panel ${panel.top} px under its card ${fightBottom} px`);
    await page.$eval('#strip', (x) => x.scrollIntoView({ block: 'center' }));
    const strip = await page.$eval('#strip', (x) => {
      const r = (el) => el.getBoundingClientRect();
      const box = r(x);
      const inside = (b) => b.left >= box.left - 0.5 && b.right <= box.right + 0.5;
      return {
        box: [box.left, box.top, box.right, box.bottom].map(Math.round),
        scrolls: x.scrollWidth > x.clientWidth,
        tiles: [...x.querySelectorAll('.tile')].filter((t) => inside(r(t))).length,
        marks: [...x.querySelectorAll('.kill-mark')].filter((m) => inside(r(m))).map((m) => m.getAttribute('aria-label')),
      };
    });
    console.log(`phone strip: ${JSON.stringify(strip.box)}`);
    const [left, top, right, bottom] = strip.box;
    assert.ok(left >= 0 && right <= 390 && top >= 0 && bottom <= 844 && !strip.scrolls, `the strip in view: ${JSON.stringify(strip)}`);
    assert.equal(strip.tiles, 8);
    assert.deepEqual(strip.marks, ['Kill moment at 0:10.0', 'Kill moment at 0:13.0']);
    await screenshot(page, 'cards-phone');
    assert.deepEqual(errors, []);
  } finally {
    await s.done();
  }
});
