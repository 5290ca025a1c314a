// Driven by bench/player_road_bench.sh.
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, makeClip, scratch, startService } from '../tests/ui/support.mjs';

const KILLS = 20;
const seconds = (from) => ((Date.now() - from) / 1000).toFixed(1);

// The service's time left, sampled while a piece of work runs, beside the time it really took:
// read(view) picks the analysis' or the render's {status, time_left} from the job's status view.
function sampleTimeLeft(svc, read) {
  const samples = [];
  let jobId = null;
  let stop = false;
  const loop = (async () => {
    while (!stop) {
      try {
        if (!jobId) jobId = (await (await fetch(`${svc.base}/api/highlights`)).json()).jobs[0]?.job_id ?? null;
        if (jobId) {
          const got = read(await (await fetch(`${svc.base}/api/highlights/${jobId}`)).json());
          if (got && got.status === 'processing') samples.push({ at: Date.now(), left: got.time_left });
        }
      } catch { /* the next sample */ }
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  })();
  return async (endedAt) => {
    stop = true;
    await loop;
    const told = samples.filter((x) => typeof x.left === 'number');
    if (!told.length) return `no estimate in ${samples.length} samples`;
    const first = samples[0].at;
    const total = (endedAt - first) / 1000;
    const marks = [0.25, 0.5, 0.75, 0.9].map((f) => {
      const x = told.find((y) => y.at - first >= f * total * 1000);
      return x ? `${Math.round(f * 100)}%: ${x.left} s for ${((endedAt - x.at) / 1000).toFixed(0)} s` : null;
    }).filter(Boolean);
    const ratios = told.map((x) => x.left / Math.max(0.5, (endedAt - x.at) / 1000)).sort((a, b) => a - b);
    return `time left told ${told.length} of ${samples.length} samples; told/actual median ${ratios[Math.floor(ratios.length / 2)].toFixed(2)}; ${marks.join(', ')}`;
  };
}
const dir = scratch('road-bench');
// A 3-minute 1080p match with 20 kills, knocks and eliminations, 8.5 s apart.
const events = Array.from({ length: KILLS }, (_, i) => `${6 + i * 8.5}:${i % 3 === 1 ? 'elimination' : 'knock'}`);
let made = Date.now();
const clip = await makeClip(path.join(dir, 'match.mp4'), { duration: 180, size: '1920x1080', events });
console.log(`generated ${path.basename(clip)}: 180 s, 1920x1080, ${KILLS} kills, ${(fs.statSync(clip).size / 1048576).toFixed(1)} MB in ${seconds(made)} s`);
const svc = await startService({ workRoot: path.join(dir, 'jobs') });
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  const page = await context.newPage();
  await page.goto(`${svc.base}/`);
  await page.waitForSelector('html[data-ready="yes"]');
  await page.fill('#ign', 'TrovikAce');
  await page.fill('#source-path', clip);

  // From opening the recording to the first card with its picture on screen.
  const opened = Date.now();
  const analysisLeft = sampleTimeLeft(svc, (view) => view);
  await page.click('#path-form button[type=submit]');
  await page.waitForSelector('#screen-review:not([hidden])', { timeout: 900000 });
  const analysisTold = await analysisLeft(Date.now());
  const reviewAt = seconds(opened);
  await page.waitForFunction(() => [...document.querySelectorAll('#cards .thumb img')].some((i) => i.complete && i.naturalWidth > 0),
    null, { timeout: 120000, polling: 50 });
  const firstCard = seconds(opened);
  const cards = await page.locator('#cards .card').count();

  // From "Make my reel" to a file the page's player can play.
  await page.waitForSelector('#make-reel:not([disabled])');
  const clicked = Date.now();
  const renderLeft = sampleTimeLeft(svc, (view) => view.render);
  await page.click('#make-reel');
  await page.waitForSelector('#montage-result:not([hidden])', { timeout: 900000 });
  const renderTold = await renderLeft(Date.now());
  await page.waitForFunction(() => {
    const v = document.getElementById('montage-video');
    return v.readyState >= 2 && v.duration > 0;
  }, null, { timeout: 60000, polling: 50 });
  const playable = seconds(clicked);
  const reel = await page.$eval('#montage-video', (v) => `${v.videoWidth}x${v.videoHeight}, ${v.duration.toFixed(1)} s`);

  console.log(`opening the recording to the first card with a picture: ${firstCard} s (the review after ${reviewAt} s; ${cards} cards)`);
  console.log(`"Make my reel" to a playable file: ${playable} s (${reel})`);
  console.log(`analysis: ${analysisTold}`);
  console.log(`render: ${renderTold}`);
  await context.close();
} finally {
  await browser.close();
  await svc.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
