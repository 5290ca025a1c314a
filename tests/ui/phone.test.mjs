// A phone held upright (390x844): the header stays on one line, and nothing on the open screen,
// the list, the review screen or the montage form is wider than its box or the screen; every
// choice of a menu fits its menu (on a desktop too).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, makeClip, openPage, restoredJob, scratch, screenshot, someCandidates, startService } from './support.mjs';

// Every shown element under `root` that is wider than its box or reaches past the screen, every
// link or heading of the header whose text breaks onto a second line, every menu choice cut. A box
// that scrolls sideways by design (the frame strip) may hold more than it shows; what it holds is
// scrolled, not cut.
function layoutFaults(root) {
  const faults = [];
  const vw = document.documentElement.clientWidth;
  const name = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}` +
    (el.textContent ? ` "${el.textContent.trim().slice(0, 30)}"` : '');
  if (document.documentElement.scrollWidth > vw) faults.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} > ${vw}`);
  const ctx = document.createElement('canvas').getContext('2d');
  const scrolls = (el) => ['auto', 'scroll'].includes(getComputedStyle(el).overflowX);
  for (const el of [document.querySelector(root), ...document.querySelectorAll(`${root} *`)]) {
    const box = el.getBoundingClientRect();
    if (!box.width || !box.height || getComputedStyle(el).visibility === 'hidden') continue;
    const scrolled = [...ancestors(el)].some(scrolls);
    if (!scrolled && (box.left < -0.5 || box.right > vw + 0.5)) faults.push(`${name(el)} reaches past the screen: ${box.left}..${box.right}`);
    // Text fields scroll their text by design; everything else shows all it holds.
    if (!['INPUT', 'TEXTAREA'].includes(el.tagName) && !scrolls(el) && el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).display !== 'inline') {
      faults.push(`${name(el)} is wider inside than its box: ${el.scrollWidth} > ${el.clientWidth}`);
    }
    if (el.tagName === 'SELECT') {
      const cs = getComputedStyle(el);
      ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const padding = parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight);
      // The room of the menu's arrow, from a menu as wide as its one choice.
      const probe = document.createElement('select');
      probe.style.cssText = `position: absolute; width: auto; font: ${ctx.font}; padding: ${cs.padding}; border: ${cs.border}`;
      probe.append(new Option('Wide enough'));
      document.body.append(probe);
      const arrow = probe.clientWidth - padding - ctx.measureText('Wide enough').width;
      probe.remove();
      const room = el.clientWidth - padding - arrow;
      for (const o of el.options) {
        const w = ctx.measureText(o.textContent).width;
        if (w > room) faults.push(`${name(el)}: "${o.textContent}" is cut (${Math.round(w)} px in ${Math.round(room)} px)`);
      }
    }
    if (el.closest('.top') && (el.tagName === 'A' || el.classList.contains('brand'))) {
      for (const node of el.childNodes) {
        if (node.nodeType !== Node.TEXT_NODE || !node.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (lines.size > 1) faults.push(`${name(el)} breaks onto ${lines.size} lines`);
      }
    }
  }
  return faults;

  function* ancestors(el) {
    for (let a = el.parentElement; a; a = a.parentElement) yield a;
  }
}

test('the page on a phone held upright', { timeout: 120000 }, async () => {
  const dir = scratch('phone');
  const clip = await makeClip(path.join(dir, 'a rather long recording name from the last match.mp4'), { duration: 20 });
  const svc = await startService({ workRoot: path.join(dir, 'jobs') });
  const browser = await launchBrowser();
  try {
    const id = await restoredJob(svc, clip, someCandidates([4, 10, 15]));
    const { page, errors } = await openPage(browser, { viewport: { width: 390, height: 844 } });
    const check = async (what, roots) => {
      await screenshot(page, `phone-${what}`);
      for (const root of roots) {
        const faults = await page.evaluate(layoutFaults, root);
        assert.deepEqual(faults, [], `${what}, ${root}`);
      }
    };

    await page.goto(`${svc.base}/`);
    await page.waitForSelector('#screen-open:not([hidden])');
    await page.fill('#ign', 'TrovikAce');
    await page.fill('#source-path', '');
    await page.click('#path-form button[type=submit]');
    await page.waitForSelector('#path-error:not(:empty)');
    await check('open', ['.top', '#screen-open']);

    await page.goto(`${svc.base}/#/library`);
    await page.waitForSelector(`#library-jobs li[data-job="${id}"]`);
    await check('library', ['.top', '#screen-library']);

    await page.goto(`${svc.base}/#/review/${id}`);
    await page.waitForSelector('#render-start');
    await page.waitForSelector('#cards[data-frames-ready="yes"]', { timeout: 60000 });
    await page.selectOption('#m-aspect', '9:16-stack');
    await check('review', ['.top', '#screen-review']);
    // The whole strip in view: its eight frames side by side inside the screen, none scrolled away.
    const strip = await page.$eval('#strip', (s) => ({
      scrolls: s.scrollWidth > s.clientWidth,
      tiles: [...s.querySelectorAll('.tile')].map((t) => t.getBoundingClientRect()).map((r) => (r.left >= 0 && r.right <= window.innerWidth ? r.width : 0)),
    }));
    assert.ok(!strip.scrolls && strip.tiles.length === 8 && strip.tiles.every((w) => w >= 36), JSON.stringify(strip));
    await page.$eval('#montage-form', (f) => f.scrollIntoView());
    await check('montage', ['#montage-form']);
    // The montage form's menus fit on a desktop too, where the form has two columns.
    await page.setViewportSize({ width: 1280, height: 800 });
    await check('montage-desktop', ['#montage-form']);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
