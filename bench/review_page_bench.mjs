// Driven by bench/review_page_bench.sh.
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, makeClip, scratch, startService } from '../tests/ui/support.mjs';

const loads = Number(process.argv[2] || 15);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const dir = scratch('bench');
const svc = await startService({ workRoot: path.join(dir, 'jobs') });
const browser = await launchBrowser();
try {
  // Cold loads of /: a new context (empty cache) each time.
  const rows = [];
  for (let i = 0; i < loads; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(`${svc.base}/`, { waitUntil: 'load' });
    await page.waitForSelector('html[data-ready="yes"]');
    rows.push(await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const paint = Object.fromEntries(performance.getEntriesByType('paint').map((p) => [p.name, p.startTime]));
      const resources = performance.getEntriesByType('resource');
      return {
        fp: paint['first-paint'], fcp: paint['first-contentful-paint'], interactive: nav.domInteractive,
        dcl: nav.domContentLoadedEventEnd, load: nav.loadEventEnd,
        // The page's own "ready": modules run, session opened, first screen shown and usable.
        ready: performance.getEntriesByName('ready')[0].startTime,
        transferred: nav.transferSize + resources.reduce((a, r) => a + (r.transferSize || 0), 0),
        requests: resources.length + 1,
      };
    }));
    await context.close();
  }
  const pick = (k) => median(rows.map((r) => r[k])).toFixed(1);
  console.log(`/ over ${loads} cold loads (median ms): first paint ${pick('fp')}, first contentful paint ${pick('fcp')}, ` +
    `DOM interactive ${pick('interactive')}, DOMContentLoaded ${pick('dcl')}, load ${pick('load')}, ` +
    `ready (session opened, screen shown) ${pick('ready')}`);
  console.log(`/ transferred: ${rows[0].transferred} bytes in ${rows[0].requests} requests`);

  // 20 candidates: 20 events 6 s apart.
  const events = Array.from({ length: 20 }, (_, i) => `${5 + i * 6}:${i % 3 === 1 ? 'elimination' : 'knock'}`);
  const clip = await makeClip(path.join(dir, 'twenty.mp4'), { duration: 5 + 20 * 6, events });
  const context = await browser.newContext({ viewport: { width: 1920, height: 2200 } });
  const page = await context.newPage();
  await page.goto(`${svc.base}/`);
  await page.fill('#ign', 'TrovikAce');
  await page.fill('#source-path', clip);
  const started = Date.now();
  await page.click('#path-form button[type=submit]');
  await page.waitForSelector('#screen-review:not([hidden])', { timeout: 600000 });
  const analysisSeconds = (Date.now() - started) / 1000;
  await page.waitForSelector('#cards[data-frames-ready="yes"]', { timeout: 120000 });
  const r = await page.evaluate(() => ({
    cards: document.querySelectorAll('#cards .card').length,
    loaded: [...document.querySelectorAll('#cards .thumb img')].filter((i) => i.naturalWidth > 0).length,
    ms: performance.measure('cards', 'analysis-done', 'cards-ready').duration,
  }));
  console.log(`analysis of a ${5 + 20 * 6} s clip: ${analysisSeconds.toFixed(1)} s; ${r.cards} cards, ${r.loaded} frames`);
  console.log(`"analysis done" to every card with its frame: ${r.ms.toFixed(0)} ms (${r.cards} candidates, cold frame cache)`);
  await context.close();
} finally {
  await browser.close();
  await svc.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
