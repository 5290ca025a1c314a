// Shared by the browser tests: the real service on a free port with its own work root, clips from
// the gameplay generator, and Debian's chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run the browser tests through ctest (label ui)`);
  return v;
};

const require = createRequire(path.join(env('TROVIK_UI_DIR'), 'package.json'));
const { chromium } = require('playwright-core');

export const ARTIFACTS = env('TROVIK_UI_ARTIFACTS');
fs.mkdirSync(ARTIFACTS, { recursive: true });

export function scratch(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `trovik-ui-${prefix}-`));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function waitFor(pred, { timeout = 20000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// The service binary on the given port (a free one when 0), serving until stop().
export async function startService({ workRoot, port = 0, token } = {}) {
  port = port || (await freePort());
  const childEnv = { ...process.env, TROVIK_WORK_ROOT: workRoot };
  delete childEnv.TROVIK_LOCAL_API_TOKEN;
  if (token) childEnv.TROVIK_LOCAL_API_TOKEN = token;
  const child = spawn(env('TROVIK_SERVER_BINARY'), ['--port', String(port)], {
    env: childEnv, stdio: ['ignore', 'pipe', 'pipe'],
  });
  const output = [];
  child.stdout.on('data', (d) => output.push(d.toString()));
  child.stderr.on('data', (d) => output.push(d.toString()));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    try {
      return (await fetch(`${base}/health`)).ok;
    } catch {
      return false;
    }
  }, { what: 'the service to listen', timeout: 30000 });
  return {
    port,
    base,
    output: () => output.join(''),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

// A synthetic gameplay clip with events at the given times ("2:knock", "6:elimination").
export async function makeClip(file, { duration = 12, events = [], size = '640x360', extra = [] } = {}) {
  const args = [file, '--size', size, '--duration', String(duration), ...events.flatMap((e) => ['--event', e]), ...extra];
  await new Promise((resolve, reject) => {
    const p = spawn(env('TROVIK_CLIP_TOOL'), args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => { err += d; });
    p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`clip generator failed: ${err}`))));
  });
  return file;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.TROVIK_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
}

// A page that records every request URL it makes and fails on script errors.
export async function openPage(browser, { viewport = { width: 1280, height: 800 }, acceptDownloads = false } = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads });
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  page.on('request', (r) => requests.push({ url: r.url(), method: r.method(), headers: r.headers() }));
  page.on('pageerror', (e) => errors.push(String(e)));
  // Refusals the test provokes show as failed resources; anything else is a fault of the page.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text());
  });
  return { context, page, requests, errors };
}

export async function screenshot(page, name) {
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: false });
}

export function jobDirs(workRoot) {
  try {
    return fs.readdirSync(workRoot).filter((n) => /^[0-9a-f]{32}$/.test(n));
  } catch {
    return [];
  }
}

// The service's JSON API from the test itself (the token in its header when there is one).
export async function api(svc, method, route, body, token) {
  const headers = body === undefined ? {} : { 'content-type': 'application/json' };
  if (token) headers['x-local-app-token'] = token;
  const res = await fetch(`${svc.base}${route}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  const data = text ? JSON.parse(text) : null;
  if (!res.ok) throw new Error(`${method} ${route} answered ${res.status}: ${text}`);
  return data;
}

// A finished job without an analysis: the restore route registers `candidates` (each {id, time,
// reason, score, signals}) over a real clip at once.
export async function restoredJob(svc, clip, candidates, { duration = 20 } = {}) {
  const result = { duration, width: 640, height: 360, candidates };
  const { job_id: id } = await api(svc, 'POST', '/api/highlights/restore', { source_path: clip, ign: 'TrovikAce', result });
  return id;
}

// Candidates at the given times with a spread of signal values.
export function someCandidates(times) {
  return times.map((time, i) => ({
    id: `event-${String(i + 1).padStart(3, '0')}`, time, reason: i % 2 ? 'elimination' : 'knock', score: 0.5 + i / 20,
    signals: { overall: 0.8, kill_feed: 0.7, own_feed: 0.6, event_icon: 0.5, knock: 0.9, elimination: 0.1, damage: 0.3,
      audio: 0.4, feed_motion: 0.2, temporal: 0.6, scope: 0, non_gameplay: 0.05, player_name: 0 },
  }));
}

// The review screen of a job with every card in place.
export async function openReview(page, svc, id) {
  await page.goto(`${svc.base}/#/review/${id}`);
  await page.waitForSelector('#screen-review:not([hidden])');
  await page.waitForSelector(`#cards[data-job="${id}"] .card`);
}

// Whether a card shows the decision: 'keep', 'reject' or '' (none).
export async function decisionOf(page, id) {
  const card = page.locator(`#cards .card[data-id="${id}"]`);
  if ((await card.locator('.keep').getAttribute('aria-pressed')) === 'true') return 'keep';
  if ((await card.locator('.reject').getAttribute('aria-pressed')) === 'true') return 'reject';
  return '';
}
